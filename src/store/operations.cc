// Plans, idle segments, pings and the ledger.

#include <cstdint>
#include <limits>

#include "base/json.h"
#include "model/json.h"
#include "store/sql.h"
#include "store/store.h"

namespace emberline::store {
namespace {

using model::LedgerEntry;

// --- plans

constexpr const char* kPlanSelect =
    "SELECT id, key, pid, proc_start, hours, requested_hours, started_at, until, state, indefinite, "
    "ended_at, "
    "next_ping, pings, ping_cost, reason, last_error, cold_streak, wait_warm, last_seen, base_from, "
    "base_context, base_model, last_ping_at, project FROM plans";

// Reads columns by position, so the indexes here must follow the order of kPlanSelect; a new
// column goes at the end of both.
Plan ScanPlan(const SQLite::Statement& st) {
  Row row(st, "plan");
  Plan p;
  p.id = row.Int(0, "id");
  // The row gets its full name, such as "plan 7", as soon as the id is known, before the other
  // columns are read.
  row.Name("plan " + std::to_string(p.id));
  p.key = row.Text(1, "key");
  p.pid = row.Int(2, "pid");
  p.proc_start = row.Text(3, "proc_start");
  p.hours = row.Real(4, "hours");
  p.requested_hours = row.Real(5, "requested_hours");
  p.started_at = row.Time(6, "started_at");
  p.until = row.Time(7, "until");
  p.state = row.Enum<model::PlanState>(8, "state");
  p.indefinite = row.Bool(9, "indefinite");
  p.ended_at = row.Time(10, "ended_at");
  p.next_ping = row.Time(11, "next_ping");
  p.pings = row.Int(12, "pings");
  p.ping_cost = row.Real(13, "ping_cost");
  p.reason = row.Text(14, "reason");
  p.last_error = row.Text(15, "last_error");
  p.cold_streak = row.Int(16, "cold_streak");
  p.wait_warm = row.Bool(17, "wait_warm");
  p.last_seen = row.Time(18, "last_seen");
  p.base_from = row.Time(19, "base_from");
  p.base_context = row.Int(20, "base_context");
  p.base_model = row.Text(21, "base_model");
  p.last_ping_at = row.Time(22, "last_ping_at");
  p.project = row.Text(23, "project");
  return p;
}

// The 23 columns of a plan without its id, in the order of BindPlan.
int BindPlan(SQLite::Statement& st, const Plan& p) {
  // Returns the index of the next free parameter, here 24, which UpdatePlanOn uses for the id. The
  // column lists of InsertPlan and UpdatePlanOn must keep this order, or values land in the wrong
  // columns.
  return BindFrom(st, 1, p.key, p.pid, p.proc_start, p.hours, p.requested_hours, p.started_at, p.until,
                  p.state, p.indefinite, p.ended_at, p.next_ping, p.pings, p.ping_cost, p.reason,
                  p.last_error, p.cold_streak, p.wait_warm, p.last_seen, p.base_from, p.base_context,
                  p.base_model, p.last_ping_at, p.project);
}

// Works on the pool's connection or inside an open transaction.
void UpdatePlanOn(SQLite::Database& db, const Plan& p) {
  // Writes the whole row, not just what changed: a Plan read earlier overwrites whatever was
  // stored since, ping_cost included.
  SQLite::Statement st(
      db,
      "UPDATE plans SET key = ?, pid = ?, proc_start = ?, hours = ?, requested_hours = ?, "
      "started_at = ?, until = ?, state = ?, indefinite = ?, ended_at = ?, next_ping = ?, "
      "pings = ?, ping_cost = ?, reason = ?, last_error = ?, cold_streak = ?, wait_warm = ?, "
      "last_seen = ?, base_from = ?, base_context = ?, base_model = ?, last_ping_at = ?, "
      "project = ? WHERE id = ?");
  const int next = BindPlan(st, p);
  BindOne(st, next, p.id);
  // SQLite counts the rows that match the WHERE, even if their values stay the same, so 0 means
  // that no plan has this id.
  if (st.exec() == 0) throw base::Error(ErrStoreNotFound);
}

// --- segments

void InsertSegmentOn(SQLite::Database& db, const Segment& s) {
  // A segment that is already open for this plan and idle_from stays as first written; a second
  // insert with another title or context size changes nothing and is no error.
  Exec(db,
       "INSERT INTO segments(plan_id, key, harness, model, title, project, idle_from, context_size, "
       "opened_at) "
       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(plan_id, idle_from) DO NOTHING",
       s.plan_id, s.key, s.harness, s.model, s.title, s.project, s.idle_from, s.context_size, s.opened_at);
}

// The last steps of a booking: write the plan, retire the segment, open the next one.
void FinishSegment(SQLite::Database& db, const std::optional<Plan>& plan, const std::optional<Segment>& next,
                   const LedgerEntry& entry) {
  // The delete must come before the insert. If next had the same plan and idle_from as the entry,
  // inserting first would be ignored as a duplicate, and the delete would then leave no open
  // segment.
  if (plan) UpdatePlanOn(db, *plan);
  Exec(db, "DELETE FROM segments WHERE plan_id = ? AND idle_from = ?", entry.plan_id, entry.idle_from);
  if (next) InsertSegmentOn(db, *next);
}

// Whether a ping counts in the booking of its idle period: failed and withdrawn pings do not.
bool CountsInPeriod(model::PingState state) {
  // CloseSegment applies the same rule in SQL with NOT IN. Both must change together, since
  // UpdatePingOn corrects bookings that were counted by that query.
  return state != model::PingState::kFailed && state != model::PingState::kWithdrawn;
}

// --- ledger

constexpr const char* kLedgerSelect =
    "SELECT id, plan_id, key, harness, title, project, model, idle_from, ended_at, ended_by, outcome, pings, "
    "ping_cost, avoided, net, context_size FROM ledger";

// Runs a statement whose parameters are already bound to its end. The statement must select the
// columns of kLedgerSelect in that order; no rows give an empty list.
std::vector<LedgerEntry> ScanLedgerRows(SQLite::Statement& st) {
  std::vector<LedgerEntry> out;
  while (st.executeStep()) {
    Row row(st, "ledger");
    LedgerEntry e;
    e.id = row.Int(0, "id");
    row.Name("ledger " + std::to_string(e.id));
    e.plan_id = row.Int(1, "plan_id");
    e.key = row.Text(2, "key");
    e.harness = row.Enum<model::Harness>(3, "harness");
    e.title = row.Text(4, "title");
    e.project = row.Text(5, "project");
    e.model = row.Text(6, "model");
    e.idle_from = row.Time(7, "idle_from");
    e.ended_at = row.Time(8, "ended_at");
    e.ended_by = row.Text(9, "ended_by");
    e.outcome = row.Enum<model::Outcome>(10, "outcome");
    e.pings = row.Int(11, "pings");
    e.ping_cost = row.Real(12, "ping_cost");
    e.avoided = row.Real(13, "avoided");
    e.net = row.Real(14, "net");
    e.context_size = row.Int(15, "context_size");
    out.push_back(std::move(e));
  }
  return out;
}

// Adds one ledger row, or a group of rows of one outcome, to the totals. The amounts are already
// sums over the group, so count is not multiplied in; it only raises returns or expired.
void AddTotals(model::Totals& t, bool saved, int64_t count, double net, double ping_cost, int64_t pings) {
  t.net += net;
  t.ping_cost += ping_cost;
  t.pings += pings;
  if (saved) {
    // A saved row can still have a negative net when its pings cost more than they avoided:
    // avoided 1.0 and ping cost 1.5 lower saved by 0.5.
    t.saved += net;
    t.returns += count;
  } else {
    t.wasted -= net;  // a "wasted" row's net is minus its ping cost
    t.expired += count;
  }
}

// --- pings

constexpr const char* kPingSelect =
    "SELECT id, plan_id, key, sent_at, state, calls, usage, cost, cold, error, seg_from, episode_id, "
    "harness, "
    "model, context_tokens FROM pings";

// Positions follow kPingSelect, so each query read by this function must start with it.
Ping ScanPing(const SQLite::Statement& st) {
  Row row(st, "ping");
  Ping p;
  p.id = row.Text(0, "id");
  row.Name("ping " + p.id);
  p.plan_id = row.Int(1, "plan_id");
  p.key = row.Text(2, "key");
  p.sent_at = row.Time(3, "sent_at");
  p.state = row.Enum<model::PingState>(4, "state");
  p.calls = row.Int(5, "calls");
  // Usage is stored as JSON text. It is parsed here, and text that does not parse fails the read
  // with an error naming the ping.
  const std::string usage = row.Text(6, "usage");
  try {
    model::Read(base::ParseJson(usage), p.usage);
  } catch (const base::Error& e) {
    throw base::Error::wrap("ping " + p.id + " usage", e);
  }
  p.cost = row.Real(7, "cost");
  p.cold = row.Bool(8, "cold");
  p.error = row.Text(9, "error");
  p.seg_from = row.Time(10, "seg_from");
  p.episode_id = row.Int(11, "episode_id");
  // Not a column of its own: it follows from episode_id, where 0 stands for no episode.
  p.experiment = p.episode_id != 0;
  p.harness = row.Enum<model::Harness>(12, "harness");
  p.model = row.Text(13, "model");
  p.context_tokens = row.Int(14, "context_tokens");
  return p;
}

// Binds args to the question marks of sql from left to right and returns the pings in the order
// the query gives.
template <class... Args>
std::vector<Ping> QueryPings(SQLite::Database& db, const std::string& sql, const Args&... args) {
  SQLite::Statement st(db, sql);
  Bind(st, args...);
  std::vector<Ping> out;
  while (st.executeStep()) out.push_back(ScanPing(st));
  return out;
}

// The ping row and what a change of its cost or its counting moves into its plan and its booked period.
std::vector<LedgerEntry> UpdatePingOn(SQLite::Database& db, const Ping& ping, const std::string& usage) {
  // The old cost and state must be read before the UPDATE overwrites them, because all corrections
  // below are differences against them.
  double stored = 0;
  bool stored_counts = false;
  {
    SQLite::Statement st(db, "SELECT cost, state FROM pings WHERE id = ?");
    Bind(st, ping.id);
    if (!st.executeStep()) throw base::Error(ErrStoreNotFound);
    const Row row(st, "ping " + ping.id);
    stored = row.Real(0, "cost");
    stored_counts = CountsInPeriod(row.Enum<model::PingState>(1, "state"));
  }
  // Harness, model and context_tokens are not in the list, so they keep the values from InsertPing
  // even if the ping passed in has others.
  Exec(db,
       "UPDATE pings SET plan_id = ?, key = ?, sent_at = ?, state = ?, calls = ?, usage = ?, cost = ?, "
       "cold = ?, error = ?, seg_from = ?, episode_id = ? WHERE id = ?",
       ping.plan_id, ping.key, ping.sent_at, ping.state, ping.calls, usage, ping.cost, ping.cold, ping.error,
       ping.seg_from, ping.episode_id, ping.id);

  std::vector<LedgerEntry> changed;
  // A ping without a plan has neither a plan cost nor a booking to correct.
  if (ping.plan_id == 0) return changed;
  // Adding the difference keeps the costs of the plan's other pings: a change from 0.10 to 0.25
  // adds 0.15. The state plays no part here, so the cost of a failed ping stays in the plan's
  // ping_cost, though not in a booking.
  const double diff = ping.cost - stored;
  if (diff != 0) Exec(db, "UPDATE plans SET ping_cost = ping_cost + ? WHERE id = ?", diff, ping.plan_id);
  // A seg_from of 0 means that the ping belongs to no idle period, so no ledger row can hold it.
  if (Ms(ping.seg_from) == 0) return changed;

  // Every booking of the period, whatever ended it, carries the ping's cost while the ping counts; a
  // ping that stops counting (it failed or was withdrawn after the booking) leaves the booking.
  const bool counts = CountsInPeriod(ping.state);
  // The result is 1, 0 or -1. A counted ping of 0.10 that fails with its cost unchanged gives -1
  // and a cost_diff of -0.10: the booking loses one ping and its net rises by 0.10.
  const int64_t count_diff = int64_t{counts} - int64_t{stored_counts};
  const double cost_diff = (counts ? ping.cost : 0) - (stored_counts ? stored : 0);
  if (count_diff == 0 && cost_diff == 0) return changed;
  // Net moves opposite to the cost, which keeps net = avoided - ping_cost. If the period is not
  // booked yet, no row matches, and CloseSegment later sums the pings with their new values.
  Exec(db,
       "UPDATE ledger SET pings = pings + ?, ping_cost = ping_cost + ?, net = net - ? "
       "WHERE plan_id = ? AND idle_from = ?",
       count_diff, cost_diff, cost_diff, ping.plan_id, ping.seg_from);
  SQLite::Statement st(db, std::string(kLedgerSelect) + " WHERE plan_id = ? AND idle_from = ?");
  Bind(st, ping.plan_id, ping.seg_from);
  // Read before the delete below, so a booking that falls to zero pings is still returned, with
  // pings 0, although its row is then removed.
  changed = ScanLedgerRows(st);
  // A period left without a counted ping has no place in the ledger, as at booking.
  Exec(db, "DELETE FROM ledger WHERE plan_id = ? AND idle_from = ? AND pings <= 0", ping.plan_id,
       ping.seg_from);
  return changed;
}

}  // namespace

// --- plans

Plan Store::InsertPlan(const base::Context& ctx, const Plan& plan) {
  // Any id in the plan passed in is ignored; the returned copy carries the one the database
  // assigned.
  return WithConn(pool_, ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(
        db,
        "INSERT INTO plans(key, pid, proc_start, hours, requested_hours, started_at, until, state, "
        "indefinite, ended_at, next_ping, pings, ping_cost, reason, last_error, cold_streak, "
        "wait_warm, last_seen, base_from, base_context, base_model, last_ping_at, project) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    BindPlan(st, plan);
    st.exec();
    Plan out = plan;
    // The last rowid belongs to the connection, so it has to be read here, on the connection that
    // did the insert.
    out.id = db.getLastInsertRowid();
    return out;
  });
}

void Store::UpdatePlan(const base::Context& ctx, const Plan& plan) {
  // A single statement, so it needs no transaction of its own. An unknown id throws
  // ErrStoreNotFound.
  WithConn(pool_, ctx, [&](SQLite::Database& db) { UpdatePlanOn(db, plan); });
}

std::vector<Plan> Store::OpenPlans(const base::Context& ctx) {
  return WithConn(pool_, ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db, std::string(kPlanSelect) + " WHERE state IN (?, ?) ORDER BY id");
    // Open means active or paused. The result runs from the lowest id to the highest, in order of
    // insertion.
    Bind(st, model::PlanState::kActive, model::PlanState::kPaused);
    std::vector<Plan> out;
    while (st.executeStep()) out.push_back(ScanPlan(st));
    return out;
  });
}

std::optional<Plan> Store::LastPlan(const base::Context& ctx, const std::string& key) {
  return WithConn(pool_, ctx, [&](SQLite::Database& db) -> std::optional<Plan> {
    // Ids grow with each insert, so the highest id is the plan added last for this key, whatever
    // its state.
    SQLite::Statement st(db, std::string(kPlanSelect) + " WHERE key = ? ORDER BY id DESC LIMIT 1");
    Bind(st, key);
    if (!st.executeStep()) return std::nullopt;
    return ScanPlan(st);
  });
}

// --- segments and the ledger

std::vector<Segment> Store::Segments(const base::Context& ctx) {
  return WithConn(pool_, ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(
        db,
        "SELECT plan_id, key, harness, model, title, project, idle_from, context_size, opened_at "
        "FROM segments ORDER BY plan_id, idle_from");
    std::vector<Segment> out;
    while (st.executeStep()) {
      Row row(st, "segment");
      Segment s;
      s.plan_id = row.Int(0, "plan_id");
      // Read ahead of its column order because the row's name needs both parts of the primary key,
      // as in "segment 3/1700000000000".
      s.idle_from = row.Time(6, "idle_from");
      row.Name("segment " + std::to_string(s.plan_id) + "/" + std::to_string(Ms(s.idle_from)));
      s.key = row.Text(1, "key");
      s.harness = row.Enum<model::Harness>(2, "harness");
      s.model = row.Text(3, "model");
      s.title = row.Text(4, "title");
      s.project = row.Text(5, "project");
      s.context_size = row.Int(7, "context_size");
      s.opened_at = row.Time(8, "opened_at");
      out.push_back(std::move(s));
    }
    return out;
  });
}

Booking Store::CloseSegment(const base::Context& ctx, const std::optional<Plan>& plan,
                            const std::optional<Segment>& next, const LedgerEntry& entry) {
  return InTx(pool_, ctx, [&](SQLite::Database& db) {
    // Starts from the caller's entry, but pings, ping_cost and net are computed again from the
    // stored pings, so the values passed in for them do not matter.
    Booking result{entry, false};
    LedgerEntry& e = result.entry;
    {
      // TOTAL yields 0.0 when no row matches, where SUM would yield NULL, and COALESCE does the
      // same for the newest ping. A period without counted pings thus reads as three zeros.
      SQLite::Statement st(db,
                           "SELECT COUNT(*), TOTAL(cost), COALESCE(MAX(sent_at), 0) FROM pings "
                           "WHERE plan_id = ? AND seg_from = ? AND state NOT IN (?, ?)");
      Bind(st, e.plan_id, e.idle_from, model::PingState::kFailed, model::PingState::kWithdrawn);
      st.executeStep();
      const Row row(st, "segment pings");
      e.pings = row.Int(0, "count");
      e.ping_cost = row.Real(1, "cost");
      // A period never ends before a ping it counts: what closed it may lie before a ping that went
      // out later (a return read only after that ping, a cache expiry before a ping on request).
      if (const Time newest = row.Time(2, "newest ping"); e.pings != 0 && newest.After(e.ended_at)) {
        // With ended_at at 1000 and the newest counted ping sent at 1500, the period is booked as
        // ending at 1500.
        e.ended_at = newest;
      }
    }
    // An outcome other than saved avoided nothing, so its net is just minus the ping cost;
    // AddTotals relies on this. With avoided 2.0 and ping cost 0.5, a saved period nets 1.5 and a
    // wasted one -0.5.
    if (e.outcome != model::Outcome::kSaved) e.avoided = 0;
    e.net = e.avoided - e.ping_cost;

    // A period in which no ping counted leaves no trace in the ledger.
    if (e.pings != 0) {
      // Closing the same period again with the same ended_by adds no second row, and the first
      // booking stays as it is. Another ended_by makes a row of its own.
      const int added = Exec(
          db,
          "INSERT INTO ledger(plan_id, key, harness, title, project, model, idle_from, ended_at, ended_by, "
          "outcome, pings, ping_cost, avoided, net, context_size) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(plan_id, idle_from, ended_by) DO NOTHING",
          e.plan_id, e.key, e.harness, e.title, e.project, e.model, e.idle_from, e.ended_at, e.ended_by,
          e.outcome, e.pings, e.ping_cost, e.avoided, e.net, e.context_size);
      if (added > 0) {
        result.booked = true;
        // Valid only after a real insert, since an ignored one leaves the rowid of some earlier
        // insert. It must also be read before FinishSegment, which may insert a segment and change
        // it.
        e.id = db.getLastInsertRowid();
      } else {
        // Only the id comes from the row already stored; the other fields of the returned entry
        // are the ones computed just now, and booked stays false.
        SQLite::Statement st(db,
                             "SELECT id FROM ledger WHERE plan_id = ? AND idle_from = ? AND ended_by = ?");
        Bind(st, e.plan_id, e.idle_from, e.ended_by);
        if (!st.executeStep()) throw base::Error("store: ledger row vanished during booking");
        e.id = Row(st, "ledger").Int(0, "id");
      }
    }
    // Runs even when nothing was booked, so a period without counted pings still has its segment
    // removed and the plan and next segment written.
    FinishSegment(db, plan, next, e);
    return result;
  });
}

std::vector<LedgerEntry> Store::Ledger(const base::Context& ctx, const Time& from, const Time& to) {
  // A zero end time means no upper limit. Otherwise the range includes from and excludes to, so an
  // entry that ended exactly at the border of two adjacent ranges appears in just one of them.
  const int64_t upper = to.IsZero() ? std::numeric_limits<int64_t>::max() : Ms(to);
  return WithConn(pool_, ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(
        db, std::string(kLedgerSelect) + " WHERE ended_at >= ? AND ended_at < ? ORDER BY ended_at, id");
    Bind(st, Ms(from), upper);
    return ScanLedgerRows(st);
  });
}

std::map<std::string, model::Totals> Store::TotalsByKey(const base::Context& ctx) {
  // The database sums per key and outcome, so one key can come back in several rows, which
  // AddTotals folds into a single entry of the map.
  return WithConn(pool_, ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db,
                         "SELECT key, outcome, COUNT(*), TOTAL(net), TOTAL(ping_cost), SUM(pings) "
                         "FROM ledger GROUP BY key, outcome");
    std::map<std::string, model::Totals> out;
    while (st.executeStep()) {
      Row row(st, "ledger totals");
      const std::string key = row.Text(0, "key");
      row.Name("ledger totals of " + key);
      // Compared as text: any outcome other than the saved one goes to wasted and expired.
      const bool saved = row.Text(1, "outcome") == model::ToString(model::Outcome::kSaved);
      // out[key] creates empty totals the first time a key appears. A group has at least one row
      // and pings is NOT NULL, so SUM(pings) cannot be NULL here.
      AddTotals(out[key], saved, row.Int(2, "count"), row.Real(3, "net"), row.Real(4, "ping_cost"),
                row.Int(5, "pings"));
    }
    return out;
  });
}

// Works on the given entries alone, without the database, by the same rule as TotalsByKey. Each
// entry counts as one; an empty list gives default totals.
model::Totals Store::SumTotals(const std::vector<LedgerEntry>& entries) {
  model::Totals t;
  for (const LedgerEntry& e : entries) {
    AddTotals(t, e.outcome == model::Outcome::kSaved, 1, e.net, e.ping_cost, e.pings);
  }
  return t;
}

// --- pings

void Store::InsertPing(const base::Context& ctx, const std::optional<Segment>& segment, const Ping& ping) {
  // Converted before the transaction starts, so the database is not held up by it and a failure
  // here leaves nothing to undo.
  const std::string usage = model::ToJson(ping.usage);
  InTx(pool_, ctx, [&](SQLite::Database& db) {
    // Stored together with the ping, so that CloseSegment can find an open segment for the ping's
    // period. If the segment is already open, this changes nothing.
    if (segment) InsertSegmentOn(db, *segment);
    // A ping id that already exists fails the insert. The plan's ping_cost is not touched here; it
    // changes through UpdatePing or a plan written by the caller.
    Exec(db,
         "INSERT INTO pings(id, plan_id, key, sent_at, state, calls, usage, cost, cold, error, seg_from, "
         "episode_id, harness, model, context_tokens) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         ping.id, ping.plan_id, ping.key, ping.sent_at, ping.state, ping.calls, usage, ping.cost, ping.cold,
         ping.error, ping.seg_from, ping.episode_id, ping.harness, ping.model, ping.context_tokens);
  });
}

std::vector<LedgerEntry> Store::UpdatePing(const base::Context& ctx, const Ping& ping,
                                           const std::optional<Plan>& plan) {
  const std::string usage = model::ToJson(ping.usage);
  return InTx(pool_, ctx, [&](SQLite::Database& db) {
    // This adds the cost difference to the stored plan, and the plan image then replaces the row.
    // With a stored cost of 1.00, a difference of 0.25 and an image of 1.25, this order ends at
    // 1.25; the reverse would end at 1.50.
    std::vector<LedgerEntry> changed = UpdatePingOn(db, ping, usage);
    // Last: the image already holds the plan's cost with this ping's change in it.
    if (plan) UpdatePlanOn(db, *plan);
    return changed;
  });
}

void Store::MoveSegment(const base::Context& ctx, const Plan& plan, const Time& from,
                        const Segment& segment) {
  // Gives an open idle period a new start. Deleting first matters when the start does not change:
  // an insert before it would be ignored as a duplicate, and the delete would then remove the
  // segment.
  InTx(pool_, ctx, [&](SQLite::Database& db) {
    Exec(db, "DELETE FROM segments WHERE plan_id = ? AND idle_from = ?", segment.plan_id, from);
    InsertSegmentOn(db, segment);
    // Pings are tied to their period only by plan_id and seg_from. Left at the old start, they
    // would be missing from the count when CloseSegment books the new one.
    Exec(db, "UPDATE pings SET seg_from = ? WHERE plan_id = ? AND seg_from = ?", segment.idle_from,
         segment.plan_id, from);
    UpdatePlanOn(db, plan);
  });
}

std::vector<Ping> Store::PingsByKey(const base::Context& ctx, const std::string& key, int64_t limit) {
  return WithConn(pool_, ctx, [&](SQLite::Database& db) {
    // SQLite takes a negative LIMIT as no limit, so a limit of 0 or less returns all pings of the
    // key. The newest come first, and rowid puts the later insert first among equal times.
    return QueryPings(db,
                      std::string(kPingSelect) + " WHERE key = ? ORDER BY sent_at DESC, rowid DESC LIMIT ?",
                      key, limit <= 0 ? int64_t{-1} : limit);
  });
}

std::vector<Ping> Store::UnsettledPings(const base::Context& ctx, const Time& since) {
  return WithConn(pool_, ctx, [&](SQLite::Database& db) {
    // Pings in the first three states are returned however old they are; verified ones only if
    // sent at or after since. The arguments must stay in the order of the question marks, with
    // since last.
    return QueryPings(db,
                      std::string(kPingSelect) +
                          " WHERE state IN (?, ?, ?) OR (state = ? AND sent_at >= ?) ORDER BY sent_at, rowid",
                      model::PingState::kSending, model::PingState::kDelivered, model::PingState::kSeen,
                      model::PingState::kVerified, since);
  });
}

}  // namespace emberline::store
