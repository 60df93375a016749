/*
 * Drives the store through its public calls against a real database, then checks the outcome both
 * through the store's own reads and through raw SQL or text dumps of the tables. Plans, pings,
 * open segments and ledger rows depend on each other here: inserting a ping can open its segment,
 * closing the segment books the counted pings into the ledger, and a later change to a ping flows
 * back into the plan and those bookings. Many tests therefore follow that order: plan, ping with
 * segment, close, then update. Failure tests dump the database before the call and compare
 * afterwards, so a partly applied write shows up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "base/error.h"
#include "store/store.h"
#include "store/test_support.h"

namespace emberline::store {
namespace {

using model::LedgerEntry;
using model::Outcome;
using model::PingState;
using model::PlanState;
using testing::At;
using ::testing::HasSubstr;
using testing::QueryInt;
using testing::QueryText;
using ::testing::StartsWith;

// Adds one plan and one idle segment to the base fixture, as most booking tests need both. Tests
// that never call SetUpSegment must not rely on plan_ or seg_, which then hold default values.
class OperationsTest : public testing::StoreTest {
 protected:
  // A plan with one open segment at 10:30 and the given pings in it.
  void SetUpSegment(const std::vector<std::pair<PingState, double>>& pings) {
    // The plan row is stored first because its generated id goes into the segment and the pings.
    plan_ = MakePlan("claude:s1");
    // Only a value at this point. The segment row appears when a ping is inserted with it, so
    // calling SetUpSegment with an empty list leaves no open segment in the store.
    seg_ = MakeSegment(plan_.id, At("2026-03-07T10:30:00Z"));
    int n = 0;
    for (const auto& [state, cost] : pings) {
      // Ids count up from 1 in list order, so a test can address the second ping as PingId(2). The
      // segment goes along on each insert, and from the second ping on the existing row is kept.
      store_->InsertPing(ctx_, seg_, MakePing(PingId(++n), plan_.id, seg_.idle_from, state, cost));
    }
  }

  // Left-pads with zeros to 16 characters, so 7 becomes "0000000000000007". An int has at most 10
  // digits, so the subtraction cannot wrap for the positive numbers used here.
  static std::string PingId(int n) {
    std::string id = std::to_string(n);
    return std::string(16 - id.size(), '0') + id;
  }

  // Snapshot from setup. It does not follow later writes, so tests copy it, edit the copy and pass
  // that as the new plan image.
  Plan plan_;
  Segment seg_;
};

// --- plans

TEST_F(OperationsTest, PlansRoundTripEveryField) {
  // Each field gets a value that differs from its default, so a column left out of the insert or
  // the read breaks the comparison below. A new stored field should be set here too.
  Plan p;
  p.key = "codex:019a";
  p.pid = 77;
  p.hours = 1.5;
  p.started_at = At("2026-03-07T10:00:00.123Z");
  p.until = At("2026-03-07T11:30:00.123Z");
  p.state = PlanState::kPaused;
  p.indefinite = true;
  p.ended_at = At("2026-03-07T11:00:00Z");
  p.next_ping = At("2026-03-07T10:55:00.5Z");
  p.pings = 3;
  p.ping_cost = 0.125;
  p.reason = "paused by the user";
  p.last_error = "socket refused";
  p.blocked = "process 77 is not running";  // never stored
  p.project = "/home/u/p";
  p.proc_start = "99887766";
  p.requested_hours = 2;
  p.cold_streak = 2;
  p.wait_warm = true;
  p.last_seen = At("2026-03-07T10:40:00Z");
  p.base_from = At("2026-03-07T10:20:00Z");
  p.base_context = 123456;
  p.base_model = "m-large";
  p.last_ping_at = At("2026-03-07T10:50:00Z");

  const Plan inserted = store_->InsertPlan(ctx_, p);
  EXPECT_GT(inserted.id, 0);
  // The expected plan differs from the input in two places: the id the store assigned, and
  // `blocked`, which must come back empty.
  Plan want = p;
  want.id = inserted.id;
  want.blocked.clear();
  const auto last = store_->LastPlan(ctx_, "codex:019a");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, want);

  // Finer parts than milliseconds are dropped; unset times stay unset.
  want.started_at = base::Time::FromUnix(want.started_at.Unix(), 123'999'999);
  // Clearing a time that was stored before proves the update overwrites the column instead of
  // skipping unset values.
  want.ended_at = {};
  store_->UpdatePlan(ctx_, want);
  const Plan back = *store_->LastPlan(ctx_, "codex:019a");
  // The nanosecond part 123,999,999 comes back as .123 and not .124: it is cut, not rounded.
  EXPECT_EQ(back.started_at, At("2026-03-07T10:00:00.123Z"));
  EXPECT_TRUE(back.ended_at.IsZero());
  // An unset time is stored as the number 0, not as NULL, so queries on the raw column must test
  // for 0.
  EXPECT_EQ(QueryInt(Raw(), "SELECT ended_at FROM plans"), 0);
}

TEST_F(OperationsTest, PlanQueries) {
  // Two plans share the key "claude:a" and four states occur, so this setup tests the state
  // filter, the order and the choice of the newest plan at once.
  const Plan a = MakePlan("claude:a", PlanState::kActive);
  MakePlan("claude:b", PlanState::kDone);
  const Plan c = MakePlan("claude:a", PlanState::kPaused);
  MakePlan("claude:c", PlanState::kCancelled);

  // Paused plans count as open along with active ones; done and cancelled plans do not. The result
  // is in insertion order.
  const auto open = store_->OpenPlans(ctx_);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].id, a.id);
  EXPECT_EQ(open[1].id, c.id);
  // The later of the two plans with this key wins.
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:a")->id, c.id);
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:none"), std::nullopt);

  // Updating is not an upsert: an id without a row raises the not-found error, which callers can
  // tell apart with base::is.
  Plan ghost = a;
  ghost.id = 999;
  try {
    store_->UpdatePlan(ctx_, ghost);
    FAIL() << "updated a missing plan";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::is(e, ErrStoreNotFound));
    EXPECT_STREQ(e.what(), "store: not found");
  }
}

TEST_F(OperationsTest, NumbersWithoutAStoredFormAreRefusedOnWrite) {
  Plan p;
  p.key = "claude:a";
  p.state = PlanState::kActive;
  // Infinity and NaN have to be stopped at the write, since the read side treats a non-finite cost
  // as damage and the plan would no longer load.
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    p.ping_cost = bad;
    EXPECT_THROW((void)store_->InsertPlan(ctx_, p), base::Error);
  }
  // The refusal leaves no partial row behind.
  EXPECT_EQ(QueryInt(Raw(), "SELECT COUNT(*) FROM plans"), 0);
}

// --- rows that cannot be read

// Each case damages one value of a good row; reading it fails with an error that names the row and the
// column, and never yields a made-up value.
TEST_F(OperationsTest, ADamagedRowIsADecodeErrorNamingIt) {
  // Pairs a raw SQL edit with the store call that has to notice it. The edits bypass the store
  // because its own writes would refuse some of these values.
  struct Case {
    const char* damage;
    std::function<void()> read;
    // Matched as a substring, so the text after the colon is free to change while the row and
    // column prefix is not.
    const char* message;  // null: the row reads
  };
  // The values sit at the limits of conversion: 1e999 overflows to infinity, 1e300 and 9.3e18 lie
  // beyond the int64 maximum of about 9.22e18, and 1.5 has a fraction. By contrast 2.0 is a whole
  // number and reads as a count, and a number in the reason column is accepted.
  const std::vector<Case> cases = {
      {"UPDATE plans SET ping_cost = 1e999", [&] { (void)store_->OpenPlans(ctx_); }, "plan 1 ping_cost: "},
      {"UPDATE plans SET pings = 1e300", [&] { (void)store_->OpenPlans(ctx_); }, "plan 1 pings: "},
      {"UPDATE plans SET until = 1.5", [&] { (void)store_->OpenPlans(ctx_); }, "plan 1 until: "},
      {"UPDATE plans SET pid = 'many'", [&] { (void)store_->LastPlan(ctx_, "claude:s1"); }, "plan 1 pid: "},
      {"UPDATE plans SET state = 'dormant'", [&] { (void)store_->LastPlan(ctx_, "claude:s1"); },
       "plan 1 state: "},
      {"UPDATE plans SET pings = 2.0, reason = 7", [&] { (void)store_->LastPlan(ctx_, "claude:s1"); },
       nullptr},
      {"UPDATE pings SET usage = 'not json' WHERE id = '0000000000000001'",
       [&] { (void)store_->PingsByKey(ctx_, "claude:s1", 0); }, "ping 0000000000000001 usage: "},
      {"UPDATE pings SET usage = '{\"input\": 1e30}' WHERE id = '0000000000000001'",
       [&] { (void)store_->UnsettledPings(ctx_, {}); }, "ping 0000000000000001 usage: "},
      {"UPDATE pings SET cost = -1e999 WHERE id = '0000000000000001'",
       [&] { (void)store_->UnsettledPings(ctx_, {}); }, "ping 0000000000000001 cost: "},
      {"UPDATE pings SET sent_at = 9.3e18 WHERE id = '0000000000000001'",
       [&] { (void)store_->UnsettledPings(ctx_, {}); }, "ping 0000000000000001 sent_at: "},
      {"UPDATE ledger SET net = 1e999", [&] { (void)store_->Ledger(ctx_, {}, {}); }, "ledger 1 net: "},
      {"UPDATE ledger SET net = 1e999", [&] { (void)store_->TotalsByKey(ctx_); },
       "ledger totals of claude:s1 net: "},
      {"UPDATE ledger SET outcome = 'maybe'", [&] { (void)store_->Ledger(ctx_, {}, {}); },
       "ledger 1 outcome: "},
      {"UPDATE segments SET context_size = 2.5", [&] { (void)store_->Segments(ctx_); }, "context_size: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    // Clearing sqlite_sequence as well restarts the generated ids at 1. Without it the second case
    // would get plan 2 and ledger 2, and the expected "plan 1" and "ledger 1" prefixes would not
    // match.
    Raw().exec(
        "DELETE FROM plans; DELETE FROM pings; DELETE FROM segments; DELETE FROM ledger;"
        "DELETE FROM sqlite_sequence");
    // The ping must be verified, because UnsettledPings with an unset start time reads it only in
    // a state that call selects. It also counts, so the close below produces the ledger row that
    // some cases damage.
    SetUpSegment({{PingState::kVerified, 0.02}});
    (void)store_->CloseSegment(ctx_, std::nullopt, std::nullopt, EntryFor(seg_, "cold", Outcome::kWasted, 0));
    // Closing removed the segment row. Inserting another ping with the same segment brings it back
    // for the context_size case, and a failed ping leaves the booking alone.
    store_->InsertPing(ctx_, seg_, MakePing(PingId(2), plan_.id, seg_.idle_from, PingState::kFailed, 0));
    Raw().exec(c.damage);
    if (c.message == nullptr) {
      EXPECT_NO_THROW(c.read());
      continue;
    }
    try {
      c.read();
      ADD_FAILURE() << "a damaged row was read";
    } catch (const base::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

// --- booking idle periods

TEST_F(OperationsTest, CloseSegmentCountsOnlyPingsThatReachedTheSession) {
  // Verified and lost pings count, failed and withdrawn ones do not. The two excluded costs are
  // large, so counting either by mistake would be obvious: 0.02 + 0.01 = 0.03.
  SetUpSegment({{PingState::kVerified, 0.02},
                {PingState::kLost, 0.01},
                {PingState::kFailed, 0.5},
                {PingState::kWithdrawn, 0.7}});
  // The plan image is written as given within the same close, which is why its cost already holds
  // the 0.03 of the counted pings.
  Plan image = plan_;
  image.ping_cost = 0.03;
  image.pings = 2;

  LedgerEntry entry = EntryFor(seg_, "returned", Outcome::kSaved, 0.4);
  entry.pings = 99;  // whatever the caller puts here is replaced
  entry.ping_cost = 9;
  const Booking b = store_->CloseSegment(ctx_, image, std::nullopt, entry);

  EXPECT_TRUE(b.booked);
  EXPECT_GT(b.entry.id, 0);
  EXPECT_EQ(b.entry.pings, 2);
  EXPECT_DOUBLE_EQ(b.entry.ping_cost, 0.03);
  EXPECT_DOUBLE_EQ(b.entry.avoided, 0.4);
  // For a saved period the net is the avoided cost less the ping cost, 0.4 - 0.03 = 0.37.
  EXPECT_DOUBLE_EQ(b.entry.net, 0.4 - 0.03);
  // The returned entry, row id included, equals what a fresh read gives, so callers can use it
  // without reading the ledger again.
  EXPECT_EQ(store_->Ledger(ctx_, {}, {}), std::vector<LedgerEntry>{b.entry});
  EXPECT_TRUE(store_->Segments(ctx_).empty());
  EXPECT_DOUBLE_EQ(store_->LastPlan(ctx_, "claude:s1")->ping_cost, 0.03);
}

TEST_F(OperationsTest, CloseSegmentWithoutCountedPingsWritesNoLedgerRow) {
  for (const Outcome outcome : {Outcome::kSaved, Outcome::kWasted}) {
    SCOPED_TRACE(model::ToString(outcome));
    // The ledger needs no clearing, since neither round may write to it.
    Raw().exec("DELETE FROM plans; DELETE FROM pings; DELETE FROM segments; DELETE FROM sqlite_sequence");
    SetUpSegment({{PingState::kFailed, 0.01}, {PingState::kWithdrawn, 0.02}});
    Plan image = plan_;
    image.state = PlanState::kDone;

    LedgerEntry entry = EntryFor(seg_, "cold", outcome, 0.25);
    // A marker id: with no row inserted, the store must hand it back instead of zero or a
    // generated one.
    entry.id = 41;
    const Booking b = store_->CloseSegment(ctx_, image, std::nullopt, entry);

    EXPECT_FALSE(b.booked);
    EXPECT_EQ(b.entry.id, 41);  // as the caller gave it
    EXPECT_EQ(b.entry.pings, 0);
    EXPECT_EQ(b.entry.ping_cost, 0);
    // The net is worked out even when nothing is booked. With no ping cost, a saved period gives
    // 0.25 - 0 and a wasted one gives 0, although the caller passed 0.25 as avoided in both
    // rounds.
    EXPECT_DOUBLE_EQ(b.entry.net, outcome == Outcome::kSaved ? 0.25 : 0);
    EXPECT_EQ(QueryInt(Raw(), "SELECT COUNT(*) FROM ledger"), 0);
    // The close still takes effect in its other parts: the segment is gone and the plan image is
    // stored.
    EXPECT_TRUE(store_->Segments(ctx_).empty());
    EXPECT_EQ(store_->LastPlan(ctx_, "claude:s1")->state, PlanState::kDone);
  }
}

TEST_F(OperationsTest, CloseSegmentBooksAPeriodOncePerEndingCause) {
  SetUpSegment({{PingState::kVerified, 0.02}});
  // Builds a value without storing it; the first close receives it as the segment to open next.
  const Segment next = MakeSegment(plan_.id, At("2026-03-07T11:30:00Z"));

  const Booking first =
      store_->CloseSegment(ctx_, std::nullopt, next, EntryFor(seg_, "cold", Outcome::kWasted, 0));
  // The segment row is written again, as a restart would find it, and booked again.
  store_->InsertPing(ctx_, seg_, MakePing(PingId(7), plan_.id, seg_.idle_from, PingState::kFailed, 0));
  // Same plan, same idle start and same cause, so the earlier row is found and its id returned.
  // This makes a repeated close after a restart harmless to the totals.
  const Booking again =
      store_->CloseSegment(ctx_, std::nullopt, std::nullopt, EntryFor(seg_, "cold", Outcome::kWasted, 0));
  // Only the cause differs, which is enough for a second row covering the same idle period.
  const Booking other =
      store_->CloseSegment(ctx_, std::nullopt, std::nullopt, EntryFor(seg_, "expired", Outcome::kWasted, 0));

  EXPECT_TRUE(first.booked);
  EXPECT_FALSE(again.booked);
  EXPECT_EQ(again.entry.id, first.entry.id);
  EXPECT_TRUE(other.booked);
  EXPECT_NE(other.entry.id, first.entry.id);
  EXPECT_EQ(QueryInt(Raw(), "SELECT COUNT(*) FROM ledger"), 2);
  // The next segment was opened by the first booking.
  EXPECT_EQ(store_->Segments(ctx_), std::vector<Segment>{next});
}

TEST_F(OperationsTest, AWastedPeriodAvoidsNothing) {
  SetUpSegment({{PingState::kVerified, 0.02}, {PingState::kVerified, 0.03}});
  // The caller passes 0.9 as avoided, but a wasted outcome forces it to 0, so the net is just the
  // negated cost: -(0.02 + 0.03) = -0.05.
  const Booking b = store_->CloseSegment(ctx_, std::nullopt, std::nullopt,
                                         EntryFor(seg_, "returned", Outcome::kWasted, 0.9));
  const auto rows = store_->Ledger(ctx_, {}, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].avoided, 0);
  EXPECT_DOUBLE_EQ(rows[0].net, -0.05);
  EXPECT_DOUBLE_EQ(b.entry.net, -0.05);
}

TEST_F(OperationsTest, CloseSegmentForAMissingPlanChangesNothing) {
  SetUpSegment({{PingState::kVerified, 0.02}});
  Plan ghost = plan_;
  ghost.id = 404;
  // Has to be taken after setup and before the call, so that equality at the end covers the plan,
  // ping, segment and ledger tables together.
  const std::string before = DumpAll();
  try {
    (void)store_->CloseSegment(ctx_, ghost, MakeSegment(plan_.id, At("2026-03-07T12:00:00Z")),
                               EntryFor(seg_, "cold", Outcome::kWasted, 0));
    FAIL() << "booked against a missing plan";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::is(e, ErrStoreNotFound));
  }
  // The close would have removed one segment, opened another and added a ledger row; the missing
  // plan undoes all of it.
  EXPECT_EQ(DumpAll(), before);
}

TEST_F(OperationsTest, ABookedPeriodNeverEndsBeforeAPingItCounts) {
  // The pings of the 10:30 segment go out at 10:34; the period is closed as if it ended at 10:32.
  SetUpSegment({{PingState::kVerified, 0.02}});
  // Sent well after the counted ping, so an end time taken from all pings would become 10:50 and
  // the check below would catch it.
  Ping late_failed = MakePing(PingId(2), plan_.id, seg_.idle_from, PingState::kFailed, 0);
  late_failed.sent_at = At("2026-03-07T10:50:00Z");  // counts for nothing, so it moves nothing
  store_->InsertPing(ctx_, seg_, late_failed);
  LedgerEntry entry = EntryFor(seg_, "returned", Outcome::kWasted, 0);
  entry.ended_at = At("2026-03-07T10:32:00Z");
  const Booking moved = store_->CloseSegment(ctx_, std::nullopt, std::nullopt, entry);
  // The end is raised from 10:32 to 10:34, the send time of the counted ping, in the returned
  // entry as well as in the stored row.
  EXPECT_EQ(moved.entry.ended_at, At("2026-03-07T10:34:00Z"));
  EXPECT_EQ(store_->Ledger(ctx_, {}, {}).at(0).ended_at, At("2026-03-07T10:34:00Z"));

  // A period that ends after its pings keeps its end.
  const Segment later = MakeSegment(plan_.id, At("2026-03-07T11:00:00Z"));
  // A lost ping counts too, so this period has a row to book and a send time to compare with its
  // end.
  store_->InsertPing(ctx_, later, MakePing(PingId(3), plan_.id, later.idle_from, PingState::kLost, 0));
  const Booking kept =
      store_->CloseSegment(ctx_, std::nullopt, std::nullopt, EntryFor(later, "cold", Outcome::kWasted, 0));
  EXPECT_EQ(kept.entry.ended_at, At("2026-03-07T11:30:00Z"));
}

TEST_F(OperationsTest, MoveSegmentTakesItsPingsAndThePlanAlong) {
  SetUpSegment({{PingState::kVerified, 0.02}, {PingState::kDelivered, 0}});
  // Belongs to an earlier idle period of the same plan. It guards against moving pings by plan id
  // alone.
  Ping other = MakePing(PingId(3), plan_.id, At("2026-03-07T09:00:00Z"), PingState::kVerified, 0);
  store_->InsertPing(ctx_, std::nullopt, other);
  // The idle start is what ties pings to a segment, so it cannot change in the segment row alone;
  // the pings would be left pointing at 10:30.
  Segment moved = seg_;
  moved.idle_from = At("2026-03-07T10:33:20.500Z");
  moved.context_size = 120000;
  moved.model = "m-small";
  Plan image = plan_;
  image.base_from = moved.idle_from;
  image.last_seen = At("2026-03-07T10:33:21Z");

  // The old idle start is passed separately because `moved` already carries the new one and could
  // not be used to find the rows.
  store_->MoveSegment(ctx_, image, seg_.idle_from, moved);

  EXPECT_EQ(store_->Segments(ctx_), std::vector<Segment>{moved});
  for (const Ping& p : store_->PingsByKey(ctx_, "claude:s1", 0)) {
    SCOPED_TRACE(p.id);
    // The two pings of the segment follow to the new start, while the 09:00 ping keeps its own.
    EXPECT_EQ(p.seg_from, p.id == other.id ? other.seg_from : moved.idle_from);
  }
  EXPECT_EQ(*store_->LastPlan(ctx_, "claude:s1"), image);

  // Against a plan row that is gone, nothing moves.
  const std::string before = DumpAll();
  Plan ghost = image;
  ghost.id = 404;
  Segment again = moved;
  again.idle_from = At("2026-03-07T10:33:50Z");
  // The plan check covers the segment and ping updates as well, so they are rolled back together.
  try {
    store_->MoveSegment(ctx_, ghost, moved.idle_from, again);
    FAIL() << "moved for a missing plan";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::is(e, ErrStoreNotFound));
  }
  EXPECT_EQ(DumpAll(), before);
}

// --- pings

TEST_F(OperationsTest, InsertPingKeepsAnExistingSegmentAndUndoesItOnADuplicate) {
  SetUpSegment({{PingState::kSending, 0}});
  // Same plan and idle start with a different title: the insert recognises the open segment and
  // must not overwrite it.
  Segment changed = seg_;
  changed.title = "another title";
  store_->InsertPing(ctx_, changed, MakePing(PingId(2), plan_.id, seg_.idle_from, PingState::kSending, 0));
  EXPECT_EQ(store_->Segments(ctx_), std::vector<Segment>{seg_});
  EXPECT_EQ(store_->PingsByKey(ctx_, "claude:s1", 0).size(), 2u);

  const std::string before = DumpAll();
  // A segment that does not exist yet, combined with a ping id already in use. Opening the segment
  // would succeed by itself, so the unchanged dump proves both writes share one transaction.
  const Segment fresh = MakeSegment(plan_.id, At("2026-03-07T11:45:00Z"));
  EXPECT_THROW(
      store_->InsertPing(ctx_, fresh, MakePing(PingId(2), plan_.id, fresh.idle_from, PingState::kSending, 0)),
      base::Error);
  EXPECT_EQ(DumpAll(), before);
}

TEST_F(OperationsTest, PingsRoundTripEveryField) {
  // The plan id 5 has no plan row, and the insert works all the same.
  Ping p = MakePing("0123456789abcdef", 5, At("2026-03-07T10:30:00Z"), PingState::kVerified, 0.0125);
  p.calls = 2;
  p.usage = {10, 20, 30, 40, 50};
  p.cold = true;
  p.error = "late";
  p.episode_id = 9;
  store_->InsertPing(ctx_, std::nullopt, p);
  // Set only on the expected value. The flag is not stored but derived from a non-zero episode id,
  // here 9.
  p.experiment = true;  // read back from the episode
  EXPECT_EQ(store_->PingsByKey(ctx_, "claude:s1", 1), std::vector<Ping>{p});
  // Pins the exact JSON text, including key names and order, since rows already in a database
  // depend on this form.
  EXPECT_EQ(QueryText(Raw(), "SELECT usage FROM pings"),
            R"({"input":10,"output":20,"cacheRead":30,"cacheWrite5m":40,"cacheWrite1h":50})");
}

TEST_F(OperationsTest, UpdatePingWithTheSameCostChangesOnlyThePing) {
  SetUpSegment({{PingState::kDelivered, 0.02}});
  (void)store_->CloseSegment(ctx_, std::nullopt, std::nullopt, EntryFor(seg_, "cold", Outcome::kWasted, 0));
  // Dumped after the close, so that a booking exists which a needless rewrite could disturb.
  const std::string plans = Dump("plans");
  const std::string ledger = Dump("ledger");

  // The cost stays at 0.02 and delivered and verified both count, so there is no difference to
  // carry into the plan or the booking.
  Ping p = MakePing(PingId(1), plan_.id, seg_.idle_from, PingState::kVerified, 0.02);
  p.calls = 1;
  p.harness = model::Harness::kCodex;  // kept from the insert
  p.model = "other";
  p.context_tokens = 5;
  EXPECT_TRUE(store_->UpdatePing(ctx_, p).empty());

  EXPECT_EQ(Dump("plans"), plans);
  EXPECT_EQ(Dump("ledger"), ledger);
  const Ping back = store_->PingsByKey(ctx_, "claude:s1", 0).at(0);
  EXPECT_EQ(back.state, PingState::kVerified);
  EXPECT_EQ(back.calls, 1);
  // Harness, model and context tokens are fixed by the insert; an update silently ignores other
  // values for them.
  EXPECT_EQ(back.harness, model::Harness::kClaude);
  EXPECT_EQ(back.model, "m-large");
  EXPECT_EQ(back.context_tokens, 100000);
}

TEST_F(OperationsTest, RepricingAPingMovesThePlanAndItsBookingsByTheDifference) {
  SetUpSegment({{PingState::kDelivered, 0.02}, {PingState::kVerified, 0.01}});
  Plan image = plan_;
  image.ping_cost = 0.03;
  const Booking cold =
      store_->CloseSegment(ctx_, image, std::nullopt, EntryFor(seg_, "cold", Outcome::kWasted, 0));
  // Reopens the segment row so the same period can be booked under a second cause. A failed ping
  // adds nothing to the counts.
  store_->InsertPing(ctx_, seg_, MakePing(PingId(3), plan_.id, seg_.idle_from, PingState::kFailed, 0));
  const Booking saved = store_->CloseSegment(ctx_, std::nullopt, std::nullopt,
                                             EntryFor(seg_, "returned", Outcome::kSaved, 0.5));
  ASSERT_TRUE(cold.booked && saved.booked);

  // No plan image is passed, so the store adjusts the plan itself.
  const auto changed =
      store_->UpdatePing(ctx_, MakePing(PingId(1), plan_.id, seg_.idle_from, PingState::kVerified, 0.05));

  // The cost rises by 0.05 - 0.02 = 0.03, taking the plan from 0.03 to 0.06. It moves once,
  // although two bookings cover the ping.
  EXPECT_DOUBLE_EQ(store_->LastPlan(ctx_, "claude:s1")->ping_cost, 0.06);
  ASSERT_EQ(changed.size(), 2u);
  const auto rows = store_->Ledger(ctx_, {}, {});
  ASSERT_EQ(rows.size(), 2u);
  for (const LedgerEntry& row : rows) {
    SCOPED_TRACE(row.ended_by);
    EXPECT_DOUBLE_EQ(row.ping_cost, 0.06);
    EXPECT_EQ(row.pings, 2);
    // Each changed row is reported exactly once and in its new form, in no promised order.
    EXPECT_EQ(std::count(changed.begin(), changed.end(), row), 1);
  }
  // Rows are picked by cause, not position. Wasted gives -0.06 and saved gives 0.5 - 0.06 = 0.44.
  EXPECT_DOUBLE_EQ(rows[0].ended_by == "cold" ? rows[0].net : rows[1].net, -0.06);
  EXPECT_DOUBLE_EQ(rows[0].ended_by == "cold" ? rows[1].net : rows[0].net, 0.5 - 0.06);
}

TEST_F(OperationsTest, RepricingBeforeTheBookingMovesOnlyThePlan) {
  SetUpSegment({{PingState::kDelivered, 0.02}});
  EXPECT_TRUE(
      store_->UpdatePing(ctx_, MakePing(PingId(1), plan_.id, seg_.idle_from, PingState::kVerified, 0.07))
          .empty());
  // Inserting a ping does not add its cost to the plan, so the plan starts at 0 and gains only the
  // difference, 0.07 - 0.02 = 0.05.
  EXPECT_DOUBLE_EQ(store_->LastPlan(ctx_, "claude:s1")->ping_cost, 0.05);

  // A ping without a plan moves nothing but itself.
  Ping loose = MakePing(PingId(8), 0, {}, PingState::kDelivered, 0.01);
  // Plan id 0 means no plan, so the rise from 0.01 to 0.2 has nowhere to go and is not an error.
  store_->InsertPing(ctx_, std::nullopt, loose);
  loose.cost = 0.2;
  EXPECT_TRUE(store_->UpdatePing(ctx_, loose).empty());
  EXPECT_DOUBLE_EQ(store_->LastPlan(ctx_, "claude:s1")->ping_cost, 0.05);
}

TEST_F(OperationsTest, APingThatStopsCountingLeavesItsBookedPeriod) {
  // The delivered ping costs nothing, so withdrawing it changes the count but not the cost. A
  // shortcut that skips bookings when the cost is equal would miss this.
  SetUpSegment({{PingState::kDelivered, 0}, {PingState::kVerified, 0.01}});
  const Booking cold =
      store_->CloseSegment(ctx_, std::nullopt, std::nullopt, EntryFor(seg_, "cold", Outcome::kWasted, 0));
  ASSERT_TRUE(cold.booked);
  ASSERT_EQ(cold.entry.pings, 2);

  // The delivered ping is withdrawn after the booking: the row counts one ping.
  auto changed =
      store_->UpdatePing(ctx_, MakePing(PingId(1), plan_.id, seg_.idle_from, PingState::kWithdrawn, 0));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].pings, 1);
  EXPECT_DOUBLE_EQ(changed[0].ping_cost, 0.01);
  EXPECT_EQ(store_->Ledger(ctx_, {}, {}), changed);

  // A verified ping with a cost that fails afterwards takes its cost along; the row, left without a
  // counted ping, goes, and comes back once with pings 0.
  changed = store_->UpdatePing(ctx_, MakePing(PingId(2), plan_.id, seg_.idle_from, PingState::kFailed, 0.01));
  // The entry is returned although its row was deleted, so a caller can tell from pings 0 that it
  // must drop the booking.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].pings, 0);
  EXPECT_DOUBLE_EQ(changed[0].ping_cost, 0);
  EXPECT_DOUBLE_EQ(changed[0].net, 0);
  EXPECT_TRUE(store_->Ledger(ctx_, {}, {}).empty());
  EXPECT_TRUE(store_->TotalsByKey(ctx_).empty());
  EXPECT_DOUBLE_EQ(store_->LastPlan(ctx_, "claude:s1")->ping_cost, 0);  // the plan's cost is untouched

  // A ping that keeps not counting moves no booking.
  EXPECT_TRUE(
      store_->UpdatePing(ctx_, MakePing(PingId(1), plan_.id, seg_.idle_from, PingState::kWithdrawn, 0))
          .empty());
}

TEST_F(OperationsTest, UpdatePingWritesThePlanImageInTheSameTransaction) {
  SetUpSegment({{PingState::kSending, 0}});
  Ping delivered = MakePing(PingId(1), plan_.id, seg_.idle_from, PingState::kDelivered, 0.01);
  // Passing an image replaces the plan outright. Were the difference of 0.01 added on top, the
  // stored cost would be 0.02.
  Plan image = plan_;
  image.pings = 1;
  image.ping_cost = 0.01;  // the cost this write moves into the row is already in the image
  image.last_ping_at = delivered.sent_at;
  (void)store_->UpdatePing(ctx_, delivered, image);
  EXPECT_EQ(*store_->LastPlan(ctx_, "claude:s1"), image);
  EXPECT_EQ(store_->PingsByKey(ctx_, "claude:s1", 0).at(0).state, PingState::kDelivered);

  // A plan row that is gone undoes the ping's write as well.
  const std::string before = DumpAll();
  Plan ghost = image;
  ghost.id = 404;
  delivered.state = PingState::kVerified;
  // The ping is written as verified in this call, yet the dump afterwards still shows it as
  // delivered.
  EXPECT_THROW((void)store_->UpdatePing(ctx_, delivered, ghost), base::Error);
  EXPECT_EQ(DumpAll(), before);
}

TEST_F(OperationsTest, UpdatingAnUnknownPingFails) {
  try {
    (void)store_->UpdatePing(ctx_, MakePing("ffffffffffffffff", 1, {}, PingState::kLost, 1));
    FAIL() << "updated a missing ping";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::is(e, ErrStoreNotFound));
  }
  // An update never creates the ping it failed to find.
  EXPECT_EQ(QueryInt(Raw(), "SELECT COUNT(*) FROM pings"), 0);
}

TEST_F(OperationsTest, PingListsAndTheirOrder) {
  const base::Time t0 = At("2026-03-07T10:00:00Z");
  struct Row {
    const char* id;
    const char* key;
    // Relative to t0, so a negative offset puts the ping before the start time used in the last
    // query.
    int64_t offset_ms;
    PingState state;
  };
  const Row rows[] = {
      {"a", "claude:k", 0, PingState::kVerified},      {"b", "claude:k", 5, PingState::kSending},
      {"c", "claude:k", 5, PingState::kDelivered},  // same millisecond as b, inserted later
      {"d", "claude:k", 9, PingState::kFailed},        {"e", "codex:x", 2, PingState::kSeen},
      {"f", "claude:k", -60000, PingState::kVerified},
  };
  for (const Row& r : rows) {
    Ping p = MakePing(r.id, 1, {}, r.state, 0);
    p.key = r.key;
    p.sent_at = t0.Add(base::kMillisecond * r.offset_ms);
    store_->InsertPing(ctx_, std::nullopt, p);
  }
  // Joins the one-letter ids so that content and order can be compared as a single string.
  auto ids = [](const std::vector<Ping>& ps) {
    std::string out;
    for (const Ping& p : ps) out += p.id;
    return out;
  };
  // Newest first, and on equal times the later insert comes first, hence c before b. A limit of
  // zero or less returns the whole list.
  EXPECT_EQ(ids(store_->PingsByKey(ctx_, "claude:k", 0)), "dcbaf");
  EXPECT_EQ(ids(store_->PingsByKey(ctx_, "claude:k", -3)), "dcbaf");
  EXPECT_EQ(ids(store_->PingsByKey(ctx_, "claude:k", 2)), "dc");
  EXPECT_EQ(ids(store_->PingsByKey(ctx_, "nobody", 0)), "");
  // In flight, plus verified ones from `since` on; oldest first, ties by insertion.
  EXPECT_EQ(ids(store_->UnsettledPings(ctx_, t0)), "aebc");
}

// --- ledger

TEST_F(OperationsTest, LedgerRangesAndTotals) {
  // Three periods of two keys; ledger rows are written by booking, as in use.
  struct Period {
    const char* key;
    const char* idle_from;
    int minutes;
    Outcome outcome;
    double cost;
    double avoided;
  };
  const Period periods[] = {
      {"claude:a", "2026-03-07T10:00:00Z", 20, Outcome::kSaved, 0.02, 0.5},
      {"claude:b", "2026-03-07T10:10:00Z", 30, Outcome::kWasted, 0.03, 0},
      {"claude:b", "2026-03-07T11:00:00Z", 10, Outcome::kWasted, 0.04, 0},
  };
  // One plan serves all three periods, although two of them carry the key "claude:b". The totals
  // therefore have to group by the key in the ledger row, not by the plan's key.
  const Plan plan = MakePlan("claude:a");
  int n = 0;
  std::vector<LedgerEntry> booked;
  for (const Period& p : periods) {
    Segment s = MakeSegment(plan.id, At(p.idle_from));
    s.key = p.key;
    Ping ping = MakePing(PingId(++n), plan.id, s.idle_from, PingState::kVerified, p.cost);
    ping.key = p.key;
    store_->InsertPing(ctx_, s, ping);
    LedgerEntry e = EntryFor(s, p.outcome == Outcome::kSaved ? "returned" : "cold", p.outcome, p.avoided);
    e.ended_at = s.idle_from.Add(base::kMinute * p.minutes);
    // Collects the entries as returned, in order of their end times, to serve as the expected
    // ledger below.
    booked.push_back(store_->CloseSegment(ctx_, std::nullopt, std::nullopt, e).entry);
  }
  // Ended at 10:20, 10:40 and 11:10.
  EXPECT_EQ(store_->Ledger(ctx_, {}, {}), booked);
  // `from` is inclusive, `to` exclusive.
  EXPECT_EQ(store_->Ledger(ctx_, At("2026-03-07T10:20:00Z"), At("2026-03-07T11:10:00Z")),
            (std::vector<LedgerEntry>{booked[0], booked[1]}));
  // An unset end leaves the range open upwards.
  EXPECT_TRUE(store_->Ledger(ctx_, At("2026-03-08T00:00:00Z"), {}).empty());

  const auto totals = store_->TotalsByKey(ctx_);
  ASSERT_EQ(totals.size(), 2u);
  const model::Totals& b = totals.at("claude:b");
  EXPECT_EQ(b.saved, 0);
  EXPECT_EQ(b.returns, 0);
  // The ping costs of both wasted periods, 0.03 + 0.04.
  EXPECT_DOUBLE_EQ(b.wasted, 0.07);
  EXPECT_EQ(b.expired, 2);
  EXPECT_DOUBLE_EQ(b.net, -0.07);
  EXPECT_EQ(b.pings, 2);
  const model::Totals& a = totals.at("claude:a");
  // Savings are counted after the ping cost: 0.5 - 0.02.
  EXPECT_DOUBLE_EQ(a.saved, 0.48);
  EXPECT_EQ(a.returns, 1);
  EXPECT_EQ(a.wasted, 0);

  // Works on entries in memory and must agree with the grouped totals: net 0.48 - 0.07 = 0.41, and
  // ping cost 0.02 + 0.03 + 0.04 = 0.09.
  const model::Totals sum = Store::SumTotals(booked);
  EXPECT_DOUBLE_EQ(sum.net, 0.48 - 0.07);
  EXPECT_DOUBLE_EQ(sum.saved, 0.48);
  EXPECT_DOUBLE_EQ(sum.wasted, 0.07);
  EXPECT_DOUBLE_EQ(sum.ping_cost, 0.09);
  EXPECT_EQ(sum.pings, 3);
  EXPECT_EQ(sum.returns, 1);
  EXPECT_EQ(sum.expired, 2);
}

}  // namespace
}  // namespace emberline::store
