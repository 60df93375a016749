// Tests of the operations that the front ends call: their checks in order, their exact errors, what
// they do to a plan, and the reads of the ledger, the ping history, the day statistics and the settings.
#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "model/errors.h"
#include "model/json.h"
#include "scheduler/scheduler.h"
#include "scheduler/test_support.h"

namespace emberline::scheduler {
namespace {

using namespace std::chrono_literals;
using model::Harness;
using model::PingState;
using model::PlanState;
using testing::Assistant;
using testing::Delivery;
using testing::EngineTest;
using testing::ErrorOf;
using testing::Human;
using testing::kWarmUsage;
using testing::MakeSession;
using testing::Reply;
using testing::Shown;
using ::testing::SizeIs;
using testing::T;
using testing::With;

class OperationsTest : public EngineTest {
 protected:
  // Draining empties the queue, so a call returns the plan events since the previous drain and
  // discards events of other types.
  std::vector<model::Event> Plans(base::BoundedQueue<model::Event>& events) {
    std::vector<model::Event> out;
    for (auto& e : testing::Drain(events)) {
      if (e.type == "plan") out.push_back(e);
    }
    return out;
  }
  // Makes inserts into one table fail for the rest of the test while reads and updates go on
  // working. The trigger is created through a second connection to the same database file, so the
  // service's own store runs into it.
  static void CreateTrigger(const std::string& path, const std::string& table) {
    SQLite::Database raw(path, SQLite::OPEN_READWRITE);
    raw.exec("CREATE TRIGGER no_" + table + " BEFORE INSERT ON " + table +
             " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  }
};

// The table follows the order of the checks: hours, then the session, then how to reach it, then
// an existing plan. The key claude:b is in no scan, so its rows also show that bad hours are
// reported before a missing session.
TEST_F(OperationsTest, StartPlanRefusesWhatItCannotStart) {
  deliverers_ = {claude_out_};  // Codex sessions have no way in
  model::Session none = Idle("none", 1);
  none.reach = model::Reach::kNone;
  model::Session why = Idle("why", 2);
  why.reach = model::Reach::kNone;
  why.reach_why = "the agent runs without its messaging socket";
  model::Session codex = MakeSession(Harness::kCodex, "x");
  BeginAt({Idle("a", 3), none, why, codex});
  (void)s_->StartPlan(ctx_, "claude:a", 2);

  // NaN compares false with everything, so a plain test for hours <= 0 would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* key;
    double hours;
    const base::ErrorKind* kind;
    const char* message;
  };
  const Case cases[] = {
      {"claude:b", 0, &model::ErrInvalid, "invalid: hours must be in (0, 36]"},
      {"claude:b", -1, &model::ErrInvalid, "invalid: hours must be in (0, 36]"},
      {"claude:b", 36.5, &model::ErrInvalid, "invalid: hours must be in (0, 36]"},
      {"claude:b", nan, &model::ErrInvalid, "invalid: hours must be in (0, 36]"},
      {"claude:zz", 2, &model::ErrNotFound, "not found: no live session claude:zz"},
      {"claude:none", 2, &model::ErrUnreachable, "session cannot be reached"},
      {"claude:why", 2, &model::ErrUnreachable,
       "session cannot be reached: the agent runs without its messaging socket"},
      {"codex:x", 2, &model::ErrUnreachable,
       "session cannot be reached: no delivery mechanism for codex sessions"},
      {"claude:a", 2, &model::ErrConflict, "conflict: the session already has a plan"},
  };
  for (const Case& c : cases) {
    const base::Error e = ErrorOf([&] { (void)s_->StartPlan(ctx_, c.key, c.hours); });
    EXPECT_STREQ(e.what(), c.message) << c.key;
    EXPECT_TRUE(base::is(e, *c.kind)) << c.key;
  }
  // The refused calls added no run; the one plan is the one started before the table.
  EXPECT_THAT(ServicePeer::Plans(*s_), SizeIs(1));

  // A plan whose session vanished from the scan still lives for a few passes; a new start is refused
  // all the same, for want of a session.
  Scan({});
  Pass();
  ASSERT_TRUE(PlanOf("claude:a").has_value());
  const base::Error e = ErrorOf([&] { (void)s_->StartPlan(ctx_, "claude:a", 2); });
  EXPECT_STREQ(e.what(), "not found: no live session claude:a");
}

// Four sessions take the four ways through Start: a warm cache, an expired one, no call yet, and a
// window shorter than the hours asked.
TEST_F(OperationsTest, StartPlanShapesThePlanBySession) {
  model::Session warm = Idle("warm", 1);
  model::Session cold = Idle("cold", 2);
  // Two hours before the start at 12:00, well past the one-hour lifetime, so the plan has to wait
  // for use.
  cold.last_call = T("10:00:00");
  model::Session fresh = Idle("fresh", 3);
  // A zero time means that no call was made: there is nothing to time a ping from and no cache
  // that could have expired.
  fresh.last_call = base::Time{};
  model::Session brief = Idle("brief", 4);  // a 5-minute cache: its window is 11 x 2m30s
  brief.cache_ttl = 5min;
  brief.last_call = T("11:59:30");
  BeginAt({warm, cold, fresh, brief});
  auto sub = s_->Subscribe();

  const model::Plan w = s_->StartPlan(ctx_, "claude:warm", 2);
  EXPECT_EQ(w.state, PlanState::kActive);
  EXPECT_EQ(w.started_at, T("12:00:00"));
  // The last call at 11:59 plus the 55-minute interval, which is the one-hour lifetime less the
  // default margin of 5 minutes.
  EXPECT_EQ(w.next_ping, T("12:54:00"));
  EXPECT_EQ(w.pid, 1);
  EXPECT_EQ(Plans(*sub.events).size(), 2u);  // the next ping made the row differ once more
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:warm")->next_ping, T("12:54:00"));
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:warm")->base_from, T("11:59:00"));
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:warm")->proc_start, "777");

  const model::Plan c = s_->StartPlan(ctx_, "claude:cold", 2);
  EXPECT_TRUE(c.next_ping.IsZero());
  EXPECT_TRUE(PlanOf("claude:cold")->plan.wait_warm);
  // One event is enough here: no next ping is set, so the row does not change after its insert.
  EXPECT_EQ(Plans(*sub.events).size(), 1u);

  const model::Plan f = s_->StartPlan(ctx_, "claude:fresh", 2);
  EXPECT_TRUE(f.next_ping.IsZero());
  EXPECT_FALSE(PlanOf("claude:fresh")->plan.wait_warm);

  const model::Plan b = s_->StartPlan(ctx_, "claude:brief", 10);
  // In hours: 11 intervals of 2.5 minutes are 27.5 minutes, so the plan ends at 12:27:30.
  const double window = 11 * 2.5 / 60;
  EXPECT_EQ(b.until, T("12:00:00").Add(HoursDur(window)));
  EXPECT_NEAR(b.hours, window, 1e-6);
  // The 10 hours asked are kept beside the shorter length that the plan really has.
  EXPECT_DOUBLE_EQ(PlanOf("claude:brief")->plan.requested_hours, 10);
  // The last call at 11:59:30 plus the 2m30s interval of a 5-minute cache.
  EXPECT_EQ(b.next_ping, T("12:02:00"));

  EXPECT_THAT(logs_.With("scheduler: plan started"), SizeIs(4));
  EXPECT_EQ(ServicePeer::Cursors(*s_).count("claude:warm"), 1u);  // its transcript is followed
  ASSERT_TRUE(s_->Session("claude:warm")->plan.has_value());      // and the views show it at once
  sub.cancel();
}

// The insert comes before the run is made and before the event is published, so its failure must
// leave neither in sight.
TEST_F(OperationsTest, AFailedPlanInsertChangesNothing) {
  BeginAt({Idle()});
  // Placed after the setup, so that the trigger affects just the call under test.
  CreateTrigger(path_, "plans");
  auto sub = s_->Subscribe();
  const base::Error e = ErrorOf([&] { (void)s_->StartPlan(ctx_, "claude:a", 2); });
  EXPECT_THAT(e.what(), ::testing::StartsWith("scheduler: save plan: "));
  EXPECT_THAT(e.what(), ::testing::HasSubstr("disk I/O error"));
  EXPECT_FALSE(PlanOf("claude:a").has_value());
  EXPECT_TRUE(Plans(*sub.events).empty());
  sub.cancel();
}

TEST_F(OperationsTest, ExtendPlanMovesTheEndUpToMaxHoursFromNow) {
  BeginAt({Idle()});
  // There is no plan yet, and still this call and the NaN one below answer about the hours: the
  // argument is checked before the plan is looked up.
  const base::Error zero = ErrorOf([&] { (void)s_->ExtendPlan(ctx_, "claude:a", 0); });
  EXPECT_STREQ(zero.what(), "invalid: hours to add must be positive");
  EXPECT_TRUE(base::is(zero, model::ErrInvalid));
  EXPECT_STREQ(ErrorOf([&] { (void)s_->ExtendPlan(ctx_, "claude:a", std::nan("")); }).what(),
               "invalid: hours to add must be positive");
  const base::Error none = ErrorOf([&] { (void)s_->ExtendPlan(ctx_, "claude:a", 1); });
  EXPECT_STREQ(none.what(), "not found: no plan for claude:a");
  EXPECT_TRUE(base::is(none, model::ErrNotFound));

  (void)s_->StartPlan(ctx_, "claude:a", 2);
  // An hour into the plan, so that limits counted from now and lengths counted from the start give
  // different numbers.
  clock_->Set(T("13:00:00"));
  model::Plan p = s_->ExtendPlan(ctx_, "claude:a", 10);
  // The 10 hours are added to the old end at 14:00, not to the clock's 13:00. Counted from the
  // start at 12:00 this makes 12 hours.
  EXPECT_EQ(p.until, T("14:00:00").Add(10h));
  EXPECT_DOUBLE_EQ(p.hours, 12);
  p = s_->ExtendPlan(ctx_, "claude:a", 30);
  // Another 30 hours would end 41 hours from now, so the end is held at 36. The length from 12:00
  // is then 37 hours, which is allowed because the limit concerns the time left.
  EXPECT_EQ(p.until, T("13:00:00").Add(36h));
  EXPECT_DOUBLE_EQ(p.hours, 37);
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:a")->until, p.until);

  // The plan is already at the cap and the clock has not moved, so an extension would gain
  // nothing. It is refused, and the end checked below is unchanged.
  const base::Error max = ErrorOf([&] { (void)s_->ExtendPlan(ctx_, "claude:a", 1); });
  EXPECT_STREQ(max.what(), "invalid: the plan already ends 36 hours from now, the maximum");
  EXPECT_EQ(PlanOf("claude:a")->plan.until, T("13:00:00").Add(36h));
  EXPECT_FALSE(PlanOf("claude:a")->plan.indefinite);
}

// Follows one plan from active through paused and resumed to cancelled, with the refusals that
// belong to the states on the way.
TEST_F(OperationsTest, ResumeAndCancel) {
  model::Session a = Idle();
  BeginAt({a});
  EXPECT_STREQ(ErrorOf([&] { (void)s_->ResumePlan(ctx_, "claude:a"); }).what(),
               "not found: no plan for claude:a");
  (void)s_->StartPlan(ctx_, "claude:a", 4);
  const base::Error active = ErrorOf([&] { (void)s_->ResumePlan(ctx_, "claude:a"); });
  EXPECT_STREQ(active.what(), "conflict: the plan is not paused");
  EXPECT_TRUE(base::is(active, model::ErrConflict));

  // A lost ping pauses the plan; resuming clears what the pause left and, the cache having expired
  // meanwhile, waits for the session to be used.
  claude_out_->Then(With(Delivery::Outcome::kFail));
  // The ping falls due here, 55 minutes after the last call at 11:59, and its delivery fails. The
  // last of the three passes lies past 12:59, when the one-hour cache ran out.
  PassAt(T("12:54:00"));
  PassAt(T("12:54:30"));
  PassAt(T("12:59:30"));
  ASSERT_EQ(PlanOf("claude:a")->plan.state, PlanState::kPaused);
  // Written directly into the run, so that each field resuming has to clear is known to hold
  // something beforehand.
  ServicePeer::EditPlan(*s_, "claude:a", [](PlanRun& run) {
    run.plan.cold_streak = 1;
    run.delivery_err = "the socket broke";
    run.plan.last_error = "ping delivery failed: the socket broke";
  });
  const model::Plan resumed = s_->ResumePlan(ctx_, "claude:a");
  EXPECT_EQ(resumed.state, PlanState::kActive);
  EXPECT_EQ(resumed.reason, "");
  EXPECT_EQ(resumed.last_error, "");
  const auto run = PlanOf("claude:a");
  EXPECT_EQ(run->plan.cold_streak, 0);
  EXPECT_EQ(run->delivery_err, "");
  // The clock stands at 12:59:30, past the end of the lifetime at 12:59, so the resumed plan
  // waits.
  EXPECT_TRUE(run->plan.wait_warm);
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:a")->state, PlanState::kActive);

  s_->CancelPlan(ctx_, "claude:a");
  const auto stored = store_->LastPlan(ctx_, "claude:a");
  EXPECT_EQ(stored->state, PlanState::kCancelled);
  EXPECT_EQ(stored->reason, "cancelled");
  EXPECT_EQ(stored->ended_at, T("12:59:30"));
  const auto rows = Booked();
  ASSERT_THAT(rows, SizeIs(1));  // the lost ping's period was booked cold at 12:59
  EXPECT_EQ(rows[0].ended_by, "cold");
  // The ended plan has left the live plans, so a second cancel finds none, although the store
  // still holds the row.
  const base::Error twice = ErrorOf([&] { s_->CancelPlan(ctx_, "claude:a"); });
  EXPECT_STREQ(twice.what(), "not found: no plan for claude:a");
  EXPECT_TRUE(base::is(twice, model::ErrNotFound));
  EXPECT_FALSE(s_->Session("claude:a")->plan.has_value());
}

// "Ping now" is for the conversation: when the process that the last pass found has quit since, a scan
// made for the ping finds where the conversation is open now (no pass has run in between).
TEST_F(OperationsTest, PingNowGoesToTheProcessThatHasTheConversationNow) {
  deliverers_ = {claude_out_};
  model::Session a = Idle("a", 1);
  BeginAt({a, Idle("b", 3)});
  // Both processes are dead from here on, while the service still knows them from the last pass.
  // This is what makes PingNow scan for itself.
  SetDead(1, true);
  SetDead(3, true);
  model::Session still = a;  // open in a second terminal too
  // The same conversation under another pid and start stamp; b is left out of the scan altogether.
  still.pid = 2;
  still.proc_start = "222";
  Scan({still});

  const model::PingRecord ping = s_->PingNow(ctx_, "claude:a");
  EXPECT_EQ(ping.state, PingState::kDelivered);
  ASSERT_THAT(claude_out_->Calls(), SizeIs(1));
  // Delivery went to the process from the scan, not to pid 1 from the last pass.
  EXPECT_EQ(claude_out_->Calls()[0].session.pid, 2);

  // Open nowhere any more: the answer names the conversation, not the process that quit.
  const base::Error gone = ErrorOf([&] { (void)s_->PingNow(ctx_, "claude:b"); });
  EXPECT_STREQ(gone.what(), "not found: no live session claude:b");
  EXPECT_TRUE(base::is(gone, model::ErrNotFound));
  EXPECT_THAT(claude_out_->Calls(), SizeIs(1));
}

// A plan cancelled two minutes after its ping has an open period. Cancelling must book it at the
// time of the cancel and as wasted, since the user did not come back.
TEST_F(OperationsTest, CancelBooksWhatIsOpen) {
  model::Session a = Idle();
  BeginAt({a});
  (void)s_->StartPlan(ctx_, "claude:a", 4);
  PassAt(T("12:54:00"));
  clock_->Set(T("12:56:00"));
  s_->CancelPlan(ctx_, "claude:a");
  const auto rows = Booked();
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].ended_by, "cancelled");
  EXPECT_EQ(rows[0].ended_at, T("12:56:00"));
  EXPECT_EQ(rows[0].outcome, model::Outcome::kWasted);
  // The service's own record of the last plan has to show the end as well, not just the store.
  EXPECT_EQ(ServicePeer::LastPlans(*s_).at("claude:a")->state, PlanState::kCancelled);
}

// One session for each refusal, so that a message can come from one check alone. The second half
// holds a delivery open to reach the checks on pings that are under way or not yet consumed.
TEST_F(OperationsTest, PingNowChecksInOrder) {
  deliverers_ = {claude_out_};
  model::Session a = Idle("a", 1);
  model::Session working = Idle("working", 2);
  working.status = model::Status::kWorking;
  working.status_since = T("11:59:00");
  model::Session dead = Idle("dead", 3);
  model::Session moved = Idle("moved", 4);
  model::Session other = Idle("other", 4);  // the later key owns pid 4
  model::Session none = Idle("none", 5);
  none.reach = model::Reach::kNone;
  model::Session codex = MakeSession(Harness::kCodex, "x");
  BeginAt({a, working, dead, moved, other, none, codex});
  // The scan still lists the session, so the fresh look finds the same dead process and the answer
  // names its pid.
  SetDead(3, true);

  struct Case {
    const char* key;
    const base::ErrorKind* kind;
    const char* message;
  };
  const Case cases[] = {
      {"claude:zz", &model::ErrNotFound, "not found: no live session claude:zz"},
      {"claude:none", &model::ErrUnreachable, "session cannot be reached"},
      {"codex:x", &model::ErrUnreachable,
       "session cannot be reached: no delivery mechanism for codex sessions"},
      {"claude:working", &model::ErrConflict,
       "conflict: the session is working; pings are only sent while it is idle"},
      {"claude:dead", &model::ErrNotFound, "not found: process 3 is not running"},
      {"claude:moved", &model::ErrMoved, "the process moved to another conversation"},
  };
  for (const Case& c : cases) {
    const base::Error e = ErrorOf([&] { (void)s_->PingNow(ctx_, c.key); });
    EXPECT_STREQ(e.what(), c.message) << c.key;
    EXPECT_TRUE(base::is(e, *c.kind)) << c.key;
  }
  // The error must carry the kind itself, without being wrapped in another one.
  EXPECT_EQ(ErrorOf([&] { (void)s_->PingNow(ctx_, "claude:moved"); }).kind(), &model::ErrMoved);  // bare
  EXPECT_TRUE(claude_out_->Calls().empty());

  // A ping on its way refuses another, whatever the session's state; one not consumed yet does too.
  claude_out_->Then(With(Delivery::Outcome::kAccept, true));
  model::PingRecord first;
  // PingNow blocks until the held delivery is released, so it needs a thread of its own while the
  // test calls the service from this one.
  std::thread ping([&] { first = s_->PingNow(ctx_, "claude:a"); });
  // Without this wait the second call could come before the first ping is in flight, and would
  // then send one itself.
  ASSERT_TRUE(claude_out_->WaitHolding());
  const std::string id = NewestPing("claude:a");
  // The session turns to working while its ping is on the way. The refusal below must still speak
  // of the ping, which shows that the in-flight check comes before the status check.
  a.status = model::Status::kWorking;
  Scan({a, working, dead, moved, other, none, codex});
  Pass();
  EXPECT_STREQ(ErrorOf([&] { (void)s_->PingNow(ctx_, "claude:a"); }).what(),
               ("conflict: ping " + id + " is being delivered").c_str());
  claude_out_->Release();
  ping.join();
  EXPECT_EQ(first.id, id);
  EXPECT_EQ(first.state, PingState::kDelivered);
  // No plan was started for this session, and a ping outside a plan carries the id 0.
  EXPECT_EQ(first.plan_id, 0);
  // The session is still working in the last pass, so this also shows that an unconsumed ping is
  // reported ahead of the status.
  const base::Error unconsumed = ErrorOf([&] { (void)s_->PingNow(ctx_, "claude:a"); });
  EXPECT_STREQ(unconsumed.what(), ("conflict: ping " + id + " has not been consumed yet").c_str());
  EXPECT_TRUE(base::is(unconsumed, model::ErrConflict));
}

// A working status normally forbids a ping. With a plan, records in the transcript can show that
// status to be out of date, and then the ping goes out.
TEST_F(OperationsTest, PingNowPingsAStaleWorkingSessionOfAPlan) {
  model::Session a = Idle();
  BeginAt({a});
  (void)s_->StartPlan(ctx_, "claude:a", 4);
  a.status = model::Status::kWorking;
  Scan({a});
  PassAt(T("12:00:05"));
  EXPECT_STREQ(ErrorOf([&] { (void)s_->PingNow(ctx_, "claude:a"); }).what(),
               "conflict: the session is working; pings are only sent while it is idle");

  // A reset recorded after the session was seen working is what makes the status stale here; the
  // scan itself still says working.
  claude_->Append("claude:a", testing::Record(model::ActivityKind::kReset, T("12:00:06")));
  PassAt(T("12:00:10"));
  const model::PingRecord ping = s_->PingNow(ctx_, "claude:a");
  EXPECT_EQ(ping.state, PingState::kDelivered);
  // The plan is active and has no pending return, so the ping is booked to it and raises its
  // count.
  EXPECT_EQ(ping.plan_id, PlanOf("claude:a")->plan.id);
  EXPECT_EQ(PlanOf("claude:a")->plan.pings, 1);
}

// The two ways for a plan to exist without owning the ping: a is paused, b has a return that waits
// for its model call.
TEST_F(OperationsTest, PingNowOutsideAnActivePlanBelongsToNoPlan) {
  model::Session a = Idle("a", 1);
  model::Session b = Idle("b", 2);
  BeginAt({a, b});
  (void)s_->StartPlan(ctx_, "claude:a", 4);
  (void)s_->StartPlan(ctx_, "claude:b", 4);
  // Set directly, because a pause reached through a lost ping would leave a ping and a period of
  // its own in the store.
  ServicePeer::EditPlan(*s_, "claude:a", [](PlanRun& run) { run.plan.state = PlanState::kPaused; });

  // b: a ping at 12:54, then the user comes back and the return waits for its model call.
  PassAt(T("12:54:00"));
  const std::string plan_ping = NewestPing("claude:b");
  // The reply consumes the plan's ping, so it cannot be what refuses the manual ping later.
  claude_->Append("claude:b", Reply(plan_ping, T("12:54:03"), kWarmUsage));
  b.last_call = T("12:54:03");
  Scan({a, b});
  PassAt(T("12:54:20"));
  claude_->Append("claude:b", Human(T("13:10:00")));
  PassAt(T("13:10:05"));
  // The human message at 13:10 has no model call after it yet, which is the state the loop below
  // needs.
  ASSERT_TRUE(PlanOf("claude:b")->pending.has_value());

  for (const char* key : {"claude:a", "claude:b"}) {
    SCOPED_TRACE(key);
    const model::PingRecord ping = s_->PingNow(ctx_, key);
    EXPECT_EQ(ping.plan_id, 0);
    const store::Ping stored = StoredPings(key).at(0);
    // A zero seg_from shows that the ping is tied to no idle period.
    EXPECT_TRUE(stored.seg_from.IsZero());
    EXPECT_EQ(stored.model, "claude-sonnet-4-5");
    const auto run = PlanOf(key);
    EXPECT_FALSE(run->seg.has_value());
    // The manual ping leaves both counts alone: a has had no ping from its plan, b has the one of
    // 12:54.
    EXPECT_EQ(run->plan.pings, key == std::string("claude:a") ? 0 : 1);
  }
  const auto segments = store_->Segments(ctx_);  // only b's period, which its return closed
  ASSERT_THAT(segments, SizeIs(1));
  EXPECT_EQ(segments[0].idle_from, T("11:59:00"));

  // b's return is booked with its own ping alone.
  claude_->Append("claude:b", Assistant(T("13:10:20"), {5, 5, 95000, 0, 0}, T("13:10:01")));
  PassAt(T("13:10:40"));
  const auto rows = Booked();
  ASSERT_THAT(rows, SizeIs(1));
  // Two pings went to b, but the return counts just the plan's. Counting the manual one too would
  // charge the same idle time twice.
  EXPECT_EQ(rows[0].pings, 1);
  EXPECT_EQ(rows[0].outcome, model::Outcome::kSaved);
}

// Two failures after the checks have passed: a delivery that fails after the ping was recorded,
// and a ping that cannot be recorded.
TEST_F(OperationsTest, PingNowReportsWhatCouldNotBeDoneAfterTheChecks) {
  BeginAt({Idle("a", 1), Idle("b", 2)});
  claude_out_->Then(With(Delivery::Outcome::kFail));
  const base::Error failed = ErrorOf([&] { (void)s_->PingNow(ctx_, "claude:a"); });
  EXPECT_STREQ(failed.what(), "the socket broke");  // the delivery's own error
  // The error is thrown after the commit, so the failed ping is in the store and in the history
  // with its reason.
  EXPECT_EQ(StoredPings("claude:a").at(0).state, PingState::kFailed);
  EXPECT_EQ(s_->Pings("claude:a", 0).at(0).error, "the socket broke");

  CreateTrigger(path_, "pings");
  const base::Error unrecorded = ErrorOf([&] { (void)s_->PingNow(ctx_, "claude:b"); });
  EXPECT_STREQ(unrecorded.what(), "scheduler: the ping could not be recorded");
  // Built from a message alone, so it has no error kind, unlike the refusals.
  EXPECT_EQ(unrecorded.kind(), nullptr);
  EXPECT_THAT(logs_.With("scheduler: recording ping failed"), SizeIs(1));
  // The one call is the failed delivery to a. A ping that could not be recorded must not be sent.
  EXPECT_THAT(claude_out_->Calls(), SizeIs(1));
}

TEST_F(OperationsTest, LedgerPingsAndDayStatsReadTheStore) {
  const base::Time t0 = T("10:00:00");
  // Sixty pings a minute apart, more than the default limit of 50, so that the cut can be seen.
  for (int i = 0; i < 60; ++i) {
    store::Ping p;
    // Padded to 16 characters, so that the ids sort as text in the order of their times: 09 comes
    // before 10.
    p.id = std::string(14, '0') + (i < 10 ? "0" : "") + std::to_string(i);
    p.key = "claude:a";
    p.sent_at = t0.Add(i * 1min);
    p.state = PingState::kVerified;
    store_->InsertPing(ctx_, std::nullopt, p);
  }
  BeginAt({Idle()});
  EXPECT_THAT(s_->Pings("claude:a", 0), SizeIs(50));
  EXPECT_THAT(s_->Pings("claude:a", -5), SizeIs(50));
  const auto three = s_->Pings("claude:a", 3);
  ASSERT_THAT(three, SizeIs(3));
  // The newest come first: of the minutes 0 to 59, a limit of three returns 59, 58 and 57.
  EXPECT_EQ(three[0].sent_at, t0.Add(59min));
  EXPECT_EQ(three[2].sent_at, t0.Add(57min));
  EXPECT_TRUE(s_->Pings("claude:zz", 0).empty());

  // Two booked periods, one on either side of 13:00.
  (void)s_->StartPlan(ctx_, "claude:a", 4);
  PassAt(T("12:54:00"));
  clock_->Set(T("12:58:00"));
  s_->CancelPlan(ctx_, "claude:a");
  (void)s_->StartPlan(ctx_, "claude:a", 4);
  model::Session a = Idle();
  // A later call for the second plan to count from: 12:58 plus 55 minutes puts its ping at 13:53,
  // the time of the pass below.
  a.last_call = T("12:58:00");
  Scan({a});
  PassAt(T("13:53:00"));
  clock_->Set(T("13:54:00"));
  s_->CancelPlan(ctx_, "claude:a");

  const model::LedgerPage all = s_->Ledger({}, {});
  ASSERT_THAT(all.entries, SizeIs(2));
  EXPECT_EQ(all.totals, store::Store::SumTotals(all.entries));
  // Both plans were cancelled with nobody back, so both periods count as expired.
  EXPECT_EQ(all.totals.expired, 2);
  // The periods ended at 12:58 and 13:54, so an upper bound of 13:00 keeps the first, and the
  // totals cover that entry alone.
  const model::LedgerPage early = s_->Ledger({}, T("13:00:00"));
  ASSERT_THAT(early.entries, SizeIs(1));
  EXPECT_EQ(early.entries[0].ended_at, T("12:58:00"));
  EXPECT_EQ(early.totals.pings, 1);

  const model::DayStats day = s_->DayStats(T("15:00:00"));
  EXPECT_EQ(day, store_->DayStats(ctx_, T("15:00:00")));
  EXPECT_EQ(day.plans.started, 2);
  // The 60 inserted at the top and one from each of the two plans.
  EXPECT_EQ(day.pings.sent, 62);

  // With the store closed the reads have to throw; an empty page would look like a day without
  // activity.
  store_->Close();
  EXPECT_THROW((void)s_->Ledger({}, {}), base::Error);
  EXPECT_THROW((void)s_->Pings("claude:a", 0), base::Error);
  EXPECT_THROW((void)s_->DayStats(T("15:00:00")), base::Error);
}

TEST_F(OperationsTest, UpdateSettingsChecksStoresAndAppliesThem) {
  BeginAt({Idle()});
  auto sub = s_->Subscribe();
  // A margin of 0 lies outside 1 to 15. The checks that follow show that neither the live settings
  // nor the stored ones changed, and that no event went out.
  const base::Error bad = ErrorOf([&] { (void)s_->UpdateSettings(ctx_, model::Settings{36, 0, 5, false}); });
  EXPECT_STREQ(bad.what(), "invalid: marginMin must be between 1 and 15");
  EXPECT_TRUE(base::is(bad, model::ErrInvalid));
  EXPECT_EQ(s_->Settings(), model::Settings{});
  EXPECT_EQ(store_->LoadSettings(ctx_).settings, model::Settings{});
  EXPECT_TRUE(testing::Drain(*sub.events).empty());

  const model::Settings next{12, 1, 10, true};
  EXPECT_EQ(s_->UpdateSettings(ctx_, next), next);
  EXPECT_EQ(s_->Settings(), next);
  EXPECT_EQ(store_->LoadSettings(ctx_).settings, next);
  const auto events = testing::Drain(*sub.events);
  ASSERT_FALSE(events.empty());
  // The settings event is published before the views are rebuilt, so it is the first in the queue;
  // events from the rebuild may follow.
  EXPECT_EQ(events[0], (model::Event{"settings", model::ToJson(next)}));
  // The views' figures follow the margin at once: one minute off a one-hour cache.
  EXPECT_EQ(s_->Session("claude:a")->costs.ping_interval, 59min);

  // Saving comes before applying, so when the store refuses, the live settings must still be those
  // of the last successful call.
  store_->Close();
  const base::Error unsaved = ErrorOf([&] { (void)s_->UpdateSettings(ctx_, model::Settings{}); });
  EXPECT_THAT(unsaved.what(), ::testing::StartsWith("scheduler: save settings: "));
  EXPECT_EQ(s_->Settings(), next);
  sub.cancel();
}

// Calls that race each other still leave the stored and the live settings alike. While the test holds
// the service lock, a first call has stored its settings and waits to apply them; a second call must
// not store its own before the first has applied.
TEST_F(OperationsTest, ConcurrentSettingsUpdatesEndAlike) {
  BeginAt({});
  // Polls the store about once a millisecond and returns as soon as it holds the wanted settings.
  // Patience is counted in sleeps, so the real wait can be somewhat longer. It reads the store
  // directly and so works while the service lock is held.
  const auto stored_becomes = [&](const model::Settings& want, Duration patience) {
    for (auto waited = 0ms; waited < patience; waited += 1ms) {
      if (store_->LoadSettings(ctx_).settings == want) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  for (int round = 0; round < 3; ++round) {
    // The first value changes with the round; otherwise settings left by an earlier round could
    // pass for those that this round's first call has stored.
    const model::Settings first{1.0 + round, 2, 5, false};
    const model::Settings second{1.0 + round, 3, 5, false};
    // Declared outside the callback so that they are joined after the lock is released. A join
    // inside would hang, since the first call needs that lock to finish.
    std::thread a, b;
    ServicePeer::Locked(*s_, [&](Service&) {
      a = std::thread([&] { (void)s_->UpdateSettings(ctx_, first); });
      // The second call is not started until the first has stored its settings and so holds
      // settings_mu_; this fixes which of the two goes first.
      EXPECT_TRUE(stored_becomes(first, 10s));
      b = std::thread([&] { (void)s_->UpdateSettings(ctx_, second); });
      // Proves that something does not happen, so it has to wait out its whole patience, kept at
      // 50 ms to keep the rounds short.
      EXPECT_FALSE(stored_becomes(second, 50ms)) << "stored while the first call waits to apply its settings";
      return 0;
    });
    a.join();
    b.join();
    // Compares the two places with each other and not with a fixed value, as agreement between
    // store and service is the rule under test.
    EXPECT_EQ(store_->LoadSettings(ctx_).settings, s_->Settings()) << round;
  }
}

}  // namespace
}  // namespace emberline::scheduler
