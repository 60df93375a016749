// Experiment episodes and the day statistics.

#include <map>
#include <string>
#include <tuple>

#include "store/sql.h"
#include "store/store.h"

namespace emberline::store {
namespace {

// Stored in ended_by by CloseOpenEpisodes. ExperimentDay and TreatmentTotals leave out rows with
// this text, while EpisodesStarted and TreatmentSpend still count them or their pings. Rows keep
// the text, so changing it here would let old interrupted episodes into the results.
constexpr std::string_view kInterrupted = "interrupted";
constexpr std::string_view kArmPing = "ping";

// Midnight UTC of the instant's UTC date, and the next midnight, in Unix milliseconds.
struct DayBounds {
  // Inclusive, while "to" is exclusive in the queries, so a row stamped exactly at midnight counts
  // once, in the day that begins.
  int64_t from = 0;
  int64_t to = 0;
};

// 2026-03-07T23:30-05:00 is 04:30 on March 8 in UTC, so it gives March 8 00:00 to March 9 00:00.
DayBounds BoundsOf(const Time& t) {
  base::Civil c = t.UTC().ToCivil();
  c.hour = c.minute = c.second = c.nanosecond = 0;
  const Time start = Time::FromCivilUtc(c);
  // UTC has no daylight saving: a calendar day is always 24 hours.
  return {start.UnixMilli(), start.Add(std::chrono::hours(24)).UnixMilli()};
}

// Sightings are matched by the day's text, not by instants, so the caller must pass the key for
// the same UTC date as the bounds. A harness without sightings gets no entry rather than a zero.
void FillSessions(SQLite::Database& db, const std::string& day, model::DayStats& out) {
  SQLite::Statement st(db, "SELECT harness, COUNT(*) FROM sightings WHERE day = ? GROUP BY harness");
  Bind(st, day);
  while (st.executeStep()) {
    const Row row(st, "sightings of " + day);
    out.sessions[row.Enum<model::Harness>(0, "harness")] = row.Int(1, "count");
  }
}

// An aggregate without GROUP BY gives one row even when nothing matches, so the step's result is
// not tested. SUM over no rows is NULL and needs COALESCE; TOTAL gives 0.0 by itself.
void FillPlans(SQLite::Database& db, const DayBounds& b, model::DayPlans& out) {
  SQLite::Statement st(db,
                       "SELECT COUNT(*), COALESCE(SUM(indefinite <> 0), 0), TOTAL(requested_hours) "
                       "FROM plans WHERE started_at >= ? AND started_at < ?");
  Bind(st, b.from, b.to);
  st.executeStep();
  const Row row(st, "day plans");
  out.started = row.Int(0, "started");
  out.indefinite = row.Int(1, "indefinite");
  out.hours = row.Real(2, "hours");
}

// Each comparison yields 0 or 1, so its SUM is a count. The counts overlap: a verified ping can
// also be cold, and a ping in another state shows up only in sent. The cost covers every state,
// failed included.
void FillPings(SQLite::Database& db, const DayBounds& b, model::DayPings& out) {
  SQLite::Statement st(
      db,
      "SELECT COUNT(*), COALESCE(SUM(state = ?), 0), COALESCE(SUM(cold <> 0), 0), "
      "COALESCE(SUM(state = ?), 0), TOTAL(cost) FROM pings WHERE sent_at >= ? AND sent_at < ?");
  // Values bind in the order of the placeholders in the text, so the two states of the select list
  // come before the range.
  Bind(st, model::PingState::kVerified, model::PingState::kFailed, b.from, b.to);
  st.executeStep();
  const Row row(st, "day pings");
  out.sent = row.Int(0, "sent");
  out.verified = row.Int(1, "verified");
  out.cold = row.Int(2, "cold");
  out.failed = row.Int(3, "failed");
  out.cost_usd = row.Real(4, "cost");
}

// A period counts whole on the day it ended, even if it began before midnight. A grouped query
// gives no rows for an empty day, so the list then stays empty.
void FillOutcomes(SQLite::Database& db, const DayBounds& b, std::vector<model::OutcomeSum>& out) {
  // Each row's idle minutes are truncated before they are summed.
  SQLite::Statement st(
      db,
      "SELECT harness, model, outcome, ended_by, COUNT(*), SUM(pings), TOTAL(ping_cost), "
      "TOTAL(avoided), TOTAL(net), SUM(context_size), SUM((ended_at - idle_from) / 60000) "
      "FROM ledger WHERE ended_at >= ? AND ended_at < ? "
      "GROUP BY harness, model, outcome, ended_by ORDER BY harness, model, outcome, ended_by");
  Bind(st, b.from, b.to);
  while (st.executeStep()) {
    const Row row(st, "day outcomes");
    model::OutcomeSum s;
    s.harness = row.Enum<model::Harness>(0, "harness");
    s.model = row.Text(1, "model");
    s.outcome = row.Enum<model::Outcome>(2, "outcome");
    s.ended_by = row.Text(3, "ended_by");
    s.count = row.Int(4, "count");
    s.pings = row.Int(5, "pings");
    s.ping_cost_usd = row.Real(6, "ping_cost");
    s.avoided_usd = row.Real(7, "avoided");
    s.net_usd = row.Real(8, "net");
    s.context_tokens = row.Int(9, "context_size");
    s.idle_minutes = row.Int(10, "idle minutes");
    out.push_back(std::move(s));
  }
}

// SQL reduces each episode to one row and the map then folds the rows into groups. Grouping the
// join directly would add an episode's rewrite once per ping and could not give the square of each
// episode's cost.
std::vector<model::ExperimentSum> ExperimentDay(SQLite::Database& db, const DayBounds& b) {
  // One row per ended episode with its pings summed; an episode without pings still gives a row. The
  // "+" keeps the planner on the ended_at index: grouping by the bare rowid would make it scan every
  // episode ever opened to spare a sort of one day's rows.
  SQLite::Statement st(db,
                       "SELECT e.id, e.experiment, e.arm, e.harness, e.model, e.ended_by, e.warm, e.rewrite, "
                       "e.context_size, (e.ended_at - e.quiet_from) / 60000, "
                       "COALESCE(SUM(p.id IS NOT NULL AND p.state <> ?), 0), COALESCE(SUM(p.calls), 0), "
                       "TOTAL(p.cost) "
                       "FROM episodes e LEFT JOIN pings p ON p.episode_id = e.id "
                       "WHERE e.ended_at >= ? AND e.ended_at < ? AND e.ended_at <> 0 AND e.ended_by <> ? "
                       "GROUP BY +e.id");
  // The failed state comes first because its placeholder is in the select list. It only keeps
  // failed pings out of the count; their calls and cost are still summed.
  Bind(st, model::PingState::kFailed, b.from, b.to, kInterrupted);

  // Keyed by the four texts in byte order, which is the order of the result.
  std::map<std::tuple<std::string, std::string, std::string, std::string>, model::ExperimentSum> groups;
  while (st.executeStep()) {
    Row row(st, "episode");
    // The id is known only once the row is read, so the row is renamed here and cannot be const.
    row.Name("episode " + std::to_string(row.Int(0, "id")));
    const std::string experiment = row.Text(1, "experiment");
    const std::string arm = row.Text(2, "arm");
    const std::string harness = row.Text(3, "harness");
    const std::string model_name = row.Text(4, "model");
    // A new key starts a zeroed sum, and its labels are set once below. The harness is kept as
    // text in the key, so groups sort by the stored text and not by enum value.
    const auto [it, created] = groups.try_emplace({experiment, arm, harness, model_name});
    model::ExperimentSum& s = it->second;
    if (created) {
      s.experiment = experiment;
      s.arm = arm;
      s.harness = row.Enum<model::Harness>(3, "harness");
      s.model = model_name;
    }
    const double rewrite = row.Real(7, "rewrite");
    const double cost = row.Real(12, "ping cost");
    s.episodes += 1;
    // Warm is counted only within returned, so it can never exceed it. An episode that ended warm
    // in another way adds to episodes alone.
    if (row.Text(5, "ended_by") == model::kEndedReturned) {
      s.returned += 1;
      if (row.Bool(6, "warm")) s.warm += 1;
    }
    s.pings += row.Int(10, "pings");
    s.ping_calls += row.Int(11, "ping calls");
    s.ping_cost_usd += cost;
    s.rewrite_usd += rewrite;
    s.cost_usd += cost + rewrite;
    // Squared per episode before summing; with episodes and cost_usd this is enough to work out a
    // variance. A rewrite of 0.05 and pings of 0.03 add 0.08 to the cost and 0.0064 here.
    s.cost_sq_usd += (cost + rewrite) * (cost + rewrite);
    s.context_tokens += row.Int(8, "context_size");
    s.quiet_minutes += row.Int(9, "quiet minutes");
  }
  std::vector<model::ExperimentSum> out;
  out.reserve(groups.size());
  for (auto& [key, sum] : groups) out.push_back(std::move(sum));
  return out;
}

// With two arguments MIN is SQLite's scalar minimum, not an aggregate. Integer division rounds
// down to the bucket's start: 99,999 gives 50,000, and 2,400,000 is capped to 1,000,000, the
// open-ended last bucket. Pings of every state count.
std::vector<model::PingContextSum> PingContextDay(SQLite::Database& db, const DayBounds& b) {
  // The same buckets as model::PingContextBucketOf; pings made before the harness and context columns
  // existed have neither and count in none.
  SQLite::Statement st(
      db,
      "SELECT harness, model, MIN(context_tokens, 1000000) / 50000 * 50000 AS bucket, COUNT(*) "
      "FROM pings WHERE sent_at >= ? AND sent_at < ? AND context_tokens > 0 AND harness <> '' "
      "GROUP BY harness, model, bucket ORDER BY harness, model, bucket");
  Bind(st, b.from, b.to);
  std::vector<model::PingContextSum> out;
  while (st.executeStep()) {
    const Row row(st, "day ping context");
    model::PingContextSum s;
    s.harness = row.Enum<model::Harness>(0, "harness");
    s.model = row.Text(1, "model");
    s.from_tokens = row.Int(2, "bucket");
    s.pings = row.Int(3, "pings");
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// --- episodes

EpisodeInsert Store::InsertEpisode(const base::Context& ctx, const Episode& episode) {
  // On a conflict the caller gets its own episode back, not the stored row, so it must check
  // inserted before using the id.
  return WithConn(pool_, ctx, [&](SQLite::Database& db) {
    const Episode& e = episode;
    const int added =
        Exec(db,
             "INSERT INTO episodes(experiment, arm, cause, plan_id, key, harness, model, quiet_from, "
             "started_at, context_size, recache) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
             "ON CONFLICT(plan_id, quiet_from, experiment) DO NOTHING",
             e.experiment, e.arm, e.cause, e.plan_id, e.key, e.harness, e.model, e.quiet_from, e.started_at,
             e.context_size, e.recache);
    EpisodeInsert result{episode, added > 0};
    // Read only after a row was added: after DO NOTHING the connection would still report the
    // rowid of some earlier insert.
    if (result.inserted) result.episode.id = db.getLastInsertRowid();
    return result;
  });
}

// An unknown id or an episode already ended changes nothing, and the caller is not told. Since 0
// marks an open episode, ended_at must not be 0 here.
void Store::CloseEpisode(const base::Context& ctx, const Episode& episode) {
  WithConn(pool_, ctx, [&](SQLite::Database& db) {
    // Only while open: the first ending wins.
    Exec(
        db,
        "UPDATE episodes SET ended_at = ?, ended_by = ?, warm = ?, rewrite = ? WHERE id = ? AND ended_at = 0",
        episode.ended_at, episode.ended_by, episode.warm, episode.rewrite, episode.id);
  });
}

// Warm and rewrite keep the values they had, as nothing was observed for them.
void Store::CloseOpenEpisodes(const base::Context& ctx, const Time& at) {
  WithConn(pool_, ctx, [&](SQLite::Database& db) {
    Exec(db, "UPDATE episodes SET ended_at = ?, ended_by = ? WHERE ended_at = 0", at, kInterrupted);
  });
}

// Counts every experiment and arm, whether the episode is open, ended or interrupted.
int64_t Store::EpisodesStarted(const base::Context& ctx, const Time& from, const Time& to) {
  return WithConn(pool_, ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT COUNT(*) FROM episodes WHERE started_at >= ? AND started_at < ?");
    Bind(st, from, to);
    st.executeStep();
    return Row(st, "episodes started").Int(0, "count");
  });
}

// Failed pings are left out of both figures, unlike in TreatmentTotals, which includes their cost.
// Pings of open and interrupted episodes count, because only the ping's own row is looked at.
Spend Store::TreatmentSpend(const base::Context& ctx, const Time& from, const Time& to) {
  return WithConn(pool_, ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db,
                         "SELECT COUNT(*), TOTAL(cost) FROM pings "
                         "WHERE episode_id <> 0 AND state <> ? AND sent_at >= ? AND sent_at < ?");
    Bind(st, model::PingState::kFailed, from, to);
    st.executeStep();
    const Row row(st, "treatment spend");
    return Spend{row.Int(0, "count"), row.Real(1, "cost")};
  });
}

// The pings are summed in a subquery because a join would repeat rewrite and recache for each
// ping. The inner TOTAL matters too: SUM would be NULL for an episode without pings, and the outer
// TOTAL would then skip its rewrite.
TreatmentTotal Store::TreatmentTotals(const base::Context& ctx, const std::string& experiment) {
  return WithConn(pool_, ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db,
                         "SELECT COUNT(*), "
                         "TOTAL(e.rewrite + (SELECT TOTAL(p.cost) FROM pings p WHERE p.episode_id = e.id)), "
                         "TOTAL(e.recache) FROM episodes e "
                         "WHERE e.experiment = ? AND e.arm = ? AND e.ended_at <> 0 AND e.ended_by <> ?");
    Bind(st, experiment, kArmPing, kInterrupted);
    st.executeStep();
    const Row row(st, "treatment totals of " + experiment);
    return TreatmentTotal{row.Int(0, "count"), row.Real(1, "cost"), row.Real(2, "recache")};
  });
}

// --- day statistics

model::DayStats Store::DayStats(const base::Context& ctx, const Time& t) {
  // The bounds and the day key come from the same instant, so all sections describe one UTC date.
  // They date rows differently, though: a ping sent before midnight in an episode that ends after
  // it counts in pings on the first day and in experiments on the second, so the two need not add
  // up.
  const DayBounds bounds = BoundsOf(t);
  model::DayStats out;
  out.day = Day(t);
  WithConn(pool_, ctx, [&](SQLite::Database& db) {
    FillSessions(db, out.day, out);
    FillPlans(db, bounds, out.plans);
    FillPings(db, bounds, out.pings);
    FillOutcomes(db, bounds, out.outcomes);
    out.experiments = ExperimentDay(db, bounds);
    out.ping_context = PingContextDay(db, bounds);
  });
  return out;
}

}  // namespace emberline::store
