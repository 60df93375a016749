// Scenario tests of the ping life cycle: delivery outside the lock and its outcomes, matching in the
// transcript, the cold test, settling, the queue sweep, and restarts in the middle of a plan and a ping.
#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using ::testing::ElementsAre;
using testing::EngineTest;
using testing::Human;
using testing::kWarmUsage;
using testing::MakeSession;
using testing::Reply;
using testing::Shown;
using ::testing::SizeIs;
using testing::T;
using testing::With;

constexpr double kWarmCost = (10 * 3 + 5 * 15 + 100000 * 0.3) / 1e6;  // kWarmUsage on Claude Sonnet 4.5

// A plan for claude:a started at 12:00 whose first ping is due at 12:54.
class PlanTest : public EngineTest {
 protected:
  void StartPlan(double hours = 4) {
    BeginAt({a_});
    (void)s_->StartPlan(ctx_, "claude:a", hours);
  }
  model::Session a_ = Idle();
};

// The deliverer answers only after the transcript has shown the ping and its reply.
class LateAnswerTest : public PlanTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LateAnswerTest, APingTheTranscriptShowedKeepsItsStateWhateverTheDelivererSaysLater) {
  const bool fails = GetParam();
  StartPlan();
  claude_out_->Then(With(fails ? Delivery::Outcome::kFail : Delivery::Outcome::kAccept, true));
  clock_->Set(T("12:54:00"));
  s_->Tick(ctx_);
  ASSERT_TRUE(claude_out_->WaitHolding());
  const std::string id = NewestPing("claude:a");
  EXPECT_EQ(ServicePeer::Inflight(*s_).at("claude:a"), id);

  claude_->Append("claude:a", Shown(id, T("12:54:01")));
  claude_->Append("claude:a", Reply(id, T("12:54:03"), kWarmUsage));
  clock_->Set(T("12:54:20"));
  s_->Tick(ctx_);
  EXPECT_EQ(StoredPings("claude:a").at(0).state, PingState::kVerified);
  EXPECT_EQ(PlanOf("claude:a")->plan.blocked, "ping " + id + " is being delivered");

  claude_out_->Release();
  ServicePeer::WaitTasks(*s_);
  const store::Ping ping = StoredPings("claude:a").at(0);
  EXPECT_EQ(ping.state, PingState::kVerified);
  EXPECT_DOUBLE_EQ(ping.cost, kWarmCost);
  EXPECT_EQ(ping.error, fails ? "the socket broke" : "");
  EXPECT_TRUE(ServicePeer::Inflight(*s_).empty());
  // The ping reached the session: the plan counts it as delivered either way.
  const auto run = PlanOf("claude:a");
  EXPECT_EQ(run->plan.pings, 1);
  EXPECT_EQ(run->plan.last_ping_at, T("12:54:00"));
  EXPECT_EQ(run->plan.last_error, "");
  EXPECT_EQ(run->delivery_err, "");
  EXPECT_DOUBLE_EQ(run->plan.ping_cost, kWarmCost);
}

INSTANTIATE_TEST_SUITE_P(Answers, LateAnswerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fails" : "Accepts"; });

// A crash between two writes would leave the plan's count of delivered pings short of its stored pings:
// the delivered ping and its plan are written in one transaction, or neither is.
TEST_F(PlanTest, ADeliveredPingAndItsPlanAreWrittenTogether) {
  StartPlan();
  claude_out_->Then(With(Delivery::Outcome::kAccept, true));
  clock_->Set(T("12:54:00"));
  s_->Tick(ctx_);
  ASSERT_TRUE(claude_out_->WaitHolding());
  {
    SQLite::Database raw(path_, SQLite::OPEN_READWRITE);
    raw.exec("CREATE TRIGGER no_plans BEFORE UPDATE ON plans BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  claude_out_->Release();
  ServicePeer::WaitTasks(*s_);

  EXPECT_THAT(logs_.With("scheduler: ping write failed"), SizeIs(1));
  EXPECT_EQ(StoredPings("claude:a").at(0).state, PingState::kSending);
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:a")->pings, 0);
  EXPECT_EQ(PlanOf("claude:a")->plan.pings, 1);  // in memory the delivery stands
}

struct Failure {
  const char* name;
  Delivery::Outcome outcome;
  const char* error;  // the ping's error
  bool ends_plan;
};

class DeliveryFailureTest : public PlanTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(DeliveryFailureTest, AFailedDeliveryFailsThePing) {
  const Failure& f = GetParam();
  StartPlan();
  ServicePeer::SetSendTimeout(*s_, 50ms);
  claude_out_->Then(With(f.outcome));
  PassAt(T("12:54:00"));

  const store::Ping ping = StoredPings("claude:a").at(0);
  EXPECT_EQ(ping.state, PingState::kFailed);
  EXPECT_EQ(ping.error, f.error);
  EXPECT_TRUE(ServicePeer::Pings(*s_).empty());
  EXPECT_THAT(logs_.With("scheduler: ping delivery failed"), SizeIs(1));
  EXPECT_TRUE(Booked().empty());
  if (f.ends_plan) {
    EXPECT_FALSE(PlanOf("claude:a").has_value());
    const auto stored = store_->LastPlan(ctx_, "claude:a");
    EXPECT_EQ(stored->state, PlanState::kEnded);
    EXPECT_EQ(stored->reason, "the process moved to another conversation");
    EXPECT_TRUE(store_->Segments(ctx_).empty());  // its period held only the failed ping
    return;
  }
  const auto run = PlanOf("claude:a");
  EXPECT_EQ(run->plan.state, PlanState::kActive);
  EXPECT_EQ(run->plan.pings, 0);
  EXPECT_EQ(run->plan.last_error, std::string("ping delivery failed: ") + f.error);
  EXPECT_EQ(run->delivery_err, f.error);
  EXPECT_EQ(run->last_try, T("12:54:00"));
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:a")->last_error, run->plan.last_error);

  // A later delivery that succeeds clears the error.
  PassAt(T("12:54:30"));
  EXPECT_EQ(PlanOf("claude:a")->plan.last_error, "");
  EXPECT_EQ(PlanOf("claude:a")->plan.pings, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DeliveryFailureTest,
    ::testing::Values(Failure{"Error", Delivery::Outcome::kFail, "the socket broke", false},
                      Failure{"TimeOut", Delivery::Outcome::kTimeOut, "context deadline exceeded", false},
                      Failure{"Moved", Delivery::Outcome::kMoved,
                              "claude: deliver to claude:a: the process moved to another conversation",
                              true}),
    [](const auto& info) { return info.param.name; });

TEST_F(EngineTest, TheColdTestLooksAtTheFirstReplyCallAlone) {
  struct Case {
    const char* id;
    std::vector<model::Usage> calls;
    bool cold;
  };
  const Case cases[] = {
      {"half", {{50, 5, 50, 0, 0}}, true},  // input + writes exactly half the context
      {"under", {{49, 5, 51, 0, 0}}, false},
      {"writes", {{0, 5, 50, 30, 20}}, true},                   // both kinds of write count
      {"empty", {{0, 5, 0, 0, 0}}, false},                      // no context at all
      {"later", {{1, 5, 99, 0, 0}, {100, 5, 0, 0, 0}}, false},  // a later cold call changes nothing
  };
  clock_->Set(T("12:00:00"));
  std::vector<model::Session> sessions;
  int64_t pid = 10;
  for (const Case& c : cases) sessions.push_back(Idle(c.id, ++pid));
  Scan(sessions);
  Begin();
  Pass();
  for (const Case& c : cases) {
    const model::PingRecord ping = s_->PingNow(ctx_, std::string("claude:") + c.id);
    int second = 0;
    for (const model::Usage& usage : c.calls) {
      claude_->Append(ping.key, Reply(ping.id, T("12:00:01").Add(second++ * 1s), usage));
    }
  }
  PassAt(T("12:00:30"));
  for (const Case& c : cases) {
    const store::Ping ping = StoredPings(std::string("claude:") + c.id).at(0);
    EXPECT_EQ(ping.cold, c.cold) << c.id;
    EXPECT_EQ(ping.calls, static_cast<int64_t>(c.calls.size())) << c.id;
    EXPECT_EQ(ping.state, PingState::kVerified) << c.id;
    EXPECT_EQ(ping.plan_id, 0) << c.id;
  }
  const store::Ping later = StoredPings("claude:later").at(0);
  EXPECT_EQ(later.usage, (model::Usage{101, 10, 99, 0, 0}));
  EXPECT_DOUBLE_EQ(later.cost, (101 * 3 + 10 * 15 + 99 * 0.3) / 1e6);
}

TEST_F(EngineTest, OnlyTheTranscriptOfThePingsOwnSessionAnswersIt) {
  clock_->Set(T("12:00:00"));
  Scan({Idle("a", 1), Idle("b", 2)});
  Begin();
  Pass();
  const model::PingRecord ping = s_->PingNow(ctx_, "claude:a");
  EXPECT_EQ(ping.state, PingState::kDelivered);
  ServicePeer::Follow(*s_, "claude:b");
  claude_->Append("claude:b", Shown(ping.id, T("12:00:01")));
  claude_->Append("claude:b", Reply(ping.id, T("12:00:02"), kWarmUsage));
  PassAt(T("12:00:30"));
  EXPECT_EQ(StoredPings("claude:a").at(0).state, PingState::kDelivered);

  // Its own transcript shows it; five minutes on, a seen ping is let go as it is, and its session is
  // followed no more.
  claude_->Append("claude:a", Shown(ping.id, T("12:01:00")));
  PassAt(T("12:01:10"));
  EXPECT_EQ(StoredPings("claude:a").at(0).state, PingState::kSeen);
  EXPECT_TRUE(ServicePeer::Cursors(*s_).contains("claude:a"));
  PassAt(T("12:04:59"));
  EXPECT_THAT(ServicePeer::Pings(*s_), SizeIs(1));
  PassAt(T("12:05:00"));
  EXPECT_TRUE(ServicePeer::Pings(*s_).empty());
  EXPECT_EQ(StoredPings("claude:a").at(0).state, PingState::kSeen);
  EXPECT_EQ(StoredPings("claude:a").at(0).error, "");
  PassAt(T("12:05:05"));
  EXPECT_FALSE(ServicePeer::Cursors(*s_).contains("claude:a"));
}

TEST_F(EngineTest, TheSweepWithdrawsQueuedPingsOfSessionsThatAreGone) {
  const auto stored = [&](const char* id, const char* key, Harness h, PingState state) {
    store::Ping p;
    p.id = id;
    p.key = key;
    p.harness = h;
    p.state = state;
    p.sent_at = clock_->Now().Add(-10min);
    store_->InsertPing(ctx_, std::nullopt, p);
  };
  stored("00000000000000c1", "codex:gone", Harness::kCodex, PingState::kSending);
  stored("00000000000000c2", "codex:gone", Harness::kCodex, PingState::kSeen);
  stored("00000000000000a1", "claude:gone", Harness::kClaude, PingState::kDelivered);
  Begin();

  codex_out_->SetFailing(true);
  ServicePeer::Sweep(*s_, ctx_);
  EXPECT_THAT(logs_.With("scheduler: withdrawing queued pings failed"), SizeIs(1));
  EXPECT_THAT(ServicePeer::Pings(*s_), SizeIs(3));

  codex_out_->SetFailing(false);
  codex_out_->SetWithdrawn(2);
  ServicePeer::Sweep(*s_, ctx_);
  EXPECT_THAT(logs_.With("scheduler: withdrew queued pings"),
              ElementsAre(::testing::HasSubstr("harness=codex n=2")));
  ASSERT_THAT(codex_out_->Sweeps(), SizeIs(2));
  EXPECT_TRUE(codex_out_->Sweeps()[1].empty());  // at start no session is known yet
  EXPECT_EQ(codex_out_->MaxAge(), 5min);
  EXPECT_EQ(StoredPings("codex:gone").at(1).state,
            PingState::kWithdrawn);  // sent together: the later insert first
  EXPECT_EQ(StoredPings("codex:gone").at(0).state, PingState::kSeen);
  EXPECT_EQ(StoredPings("claude:gone").at(0).state, PingState::kDelivered);  // no withdrawer for it
  std::vector<std::string> tracked;
  for (const auto& [id, run] : ServicePeer::Pings(*s_)) tracked.push_back(id);
  EXPECT_THAT(tracked, ElementsAre("00000000000000a1", "00000000000000c2"));

  // A ping on its way is never withdrawn, even once its session has gone.
  model::Session c = MakeSession(Harness::kCodex, "c");
  c.pid = 99;
  Scan({c});
  Pass();
  codex_out_->Then(With(Delivery::Outcome::kAccept, true));
  model::PingRecord sent;
  std::thread ping([&] { sent = s_->PingNow(ctx_, "codex:c"); });
  ASSERT_TRUE(codex_out_->WaitHolding());
  Scan({});
  Pass();
  ServicePeer::Sweep(*s_, ctx_);
  codex_out_->Release();
  ping.join();
  EXPECT_EQ(sent.state, PingState::kDelivered);
  ServicePeer::Sweep(*s_, ctx_);
  EXPECT_EQ(StoredPings("codex:c").at(0).state, PingState::kWithdrawn);
}

// After a restart the transcript is read again from its start. Records that the plan applied before
// (their times kept to the millisecond in the store) are not applied again, reply calls already counted
// are not priced again, and a return in progress is found anew: every period is booked once.
TEST_F(PlanTest, ARestartReplaysTheTranscriptWithoutBookingAnythingTwice) {
  StartPlan();
  claude_->Append("claude:a", Human(T("12:10:00.0001")));
  claude_->Append("claude:a", Assistant(T("12:10:00.0005"), kWarmUsage, T("12:10:00.00025")));
  a_.last_call = T("12:10:00.0005");
  Scan({a_});
  PassAt(T("12:10:20"));
  PassAt(T("13:05:01"));
  const std::string id = NewestPing("claude:a");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(PlanOf("claude:a")->seg->idle_from, T("12:10:00.00025"));

  // Mid-ping: the ping is delivered, not yet seen.
  PassAt(T("13:06:00"));
  Begin();
  Pass();
  EXPECT_TRUE(Booked().empty());
  auto run = PlanOf("claude:a");
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->seg.has_value());
  EXPECT_FALSE(run->pending.has_value());
  EXPECT_EQ(run->plan.base_from, T("12:10:00.000"));
  ASSERT_TRUE(ServicePeer::Pings(*s_).contains(id));

  claude_->Append("claude:a", Shown(id, T("13:05:02")));
  claude_->Append("claude:a", Reply(id, T("13:05:03"), kWarmUsage));
  a_.last_call = T("13:05:03");
  Scan({a_});
  PassAt(T("13:06:20"));
  EXPECT_EQ(StoredPings("claude:a").at(0).state, PingState::kVerified);
  EXPECT_DOUBLE_EQ(PlanOf("claude:a")->plan.ping_cost, kWarmCost);

  // Mid-ping again: a verified ping of the last five minutes is tracked again; its reply is counted
  // again without being priced twice.
  PassAt(T("13:07:00"));
  Begin();
  Pass();
  EXPECT_TRUE(ServicePeer::Pings(*s_).at(id).restored);
  EXPECT_EQ(StoredPings("claude:a").at(0).calls, 1);
  EXPECT_DOUBLE_EQ(StoredPings("claude:a").at(0).cost, kWarmCost);
  EXPECT_DOUBLE_EQ(PlanOf("claude:a")->plan.ping_cost, kWarmCost);
  EXPECT_EQ(PlanOf("claude:a")->plan.cold_streak, 0);

  // Mid-return: the user's turn is applied, its model call not yet.
  claude_->Append("claude:a", Human(T("14:00:00")));
  PassAt(T("14:00:05"));
  EXPECT_TRUE(PlanOf("claude:a")->pending.has_value());
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:a")->last_seen, T("13:05:03"));  // before the returning turn
  PassAt(T("14:00:10"));
  Begin();
  Pass();
  EXPECT_TRUE(PlanOf("claude:a")->pending.has_value());  // found again from the transcript
  EXPECT_TRUE(Booked().empty());

  claude_->Append("claude:a", Assistant(T("14:00:20"), {5, 5, 95000, 0, 0}, T("14:00:01")));
  a_.last_call = T("14:00:20");
  Scan({a_});
  PassAt(T("14:00:40"));
  ASSERT_THAT(Booked(), SizeIs(1));

  PassAt(T("14:01:00"));
  Begin();
  Pass();
  const auto rows = Booked();
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].ended_by, "returned");
  EXPECT_EQ(rows[0].outcome, model::Outcome::kSaved);
  EXPECT_EQ(rows[0].ended_at, T("14:00:00"));
  EXPECT_EQ(rows[0].pings, 1);
  EXPECT_DOUBLE_EQ(rows[0].ping_cost, kWarmCost);
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:a")->pings, 1);
  EXPECT_DOUBLE_EQ(store_->LastPlan(ctx_, "claude:a")->ping_cost, kWarmCost);
  EXPECT_DOUBLE_EQ(ServicePeer::Totals(*s_).at("claude:a").net, rows[0].net);
}

// A booking counts the pings of its period that have not failed; one on its way counts. When it fails
// afterwards, or is withdrawn, it leaves the booking again, and a period left without a ping leaves
// the ledger.
TEST_F(PlanTest, APingThatFailsAfterItsPeriodWasBookedLeavesTheBooking) {
  StartPlan();
  auto sub = s_->Subscribe();
  claude_out_->Then(With(Delivery::Outcome::kFail, true));
  clock_->Set(T("12:54:00"));
  s_->Tick(ctx_);
  ASSERT_TRUE(claude_out_->WaitHolding());
  s_->CancelPlan(ctx_, "claude:a");
  ASSERT_THAT(Booked(), SizeIs(1));
  EXPECT_EQ(Booked()[0].pings, 1);
  EXPECT_EQ(ServicePeer::Totals(*s_).at("claude:a").expired, 1);

  claude_out_->Release();
  ServicePeer::WaitTasks(*s_);
  EXPECT_EQ(StoredPings("claude:a").at(0).state, PingState::kFailed);
  EXPECT_TRUE(Booked().empty());
  EXPECT_TRUE(ServicePeer::Totals(*s_).empty());
  std::vector<std::string> ledger;
  for (const auto& e : testing::Drain(*sub.events)) {
    if (e.type == "ledger") ledger.push_back(e.data);
  }
  ASSERT_THAT(ledger, SizeIs(2));
  EXPECT_NE(ledger[1].find("\"pings\":0"), std::string::npos);
  sub.cancel();

  // The same for a queued Codex ping withdrawn after its session exited.
  model::Session c = MakeSession(Harness::kCodex, "c");
  c.pid = 99;
  c.model = "gpt-5";
  c.last_call = T("13:00:00");
  c.cache_ttl = 30min;
  Scan({c});
  PassAt(T("13:00:00"));
  (void)s_->StartPlan(ctx_, "codex:c", 2);
  PassAt(T("13:25:00"));
  ASSERT_EQ(StoredPings("codex:c").at(0).state, PingState::kDelivered);
  Scan({});
  SetDead(99, true);
  PassAt(T("13:25:05"));
  ASSERT_THAT(Booked(), SizeIs(1));
  EXPECT_EQ(Booked()[0].ended_by, "exited");
  ServicePeer::Sweep(*s_, ctx_);
  EXPECT_EQ(StoredPings("codex:c").at(0).state, PingState::kWithdrawn);
  EXPECT_TRUE(Booked().empty());
}

}  // namespace
}  // namespace emberline::scheduler
