// Scenario tests of the plan state machine and the booking of idle periods: a scripted source, fake
// deliverers, a clock that moves only when told and a database in a temporary directory.
#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/errors.h"
#include "model/json.h"
#include "scheduler/scheduler.h"
#include "scheduler/test_support.h"

namespace emberline::scheduler {
namespace {

using namespace std::chrono_literals;
using model::Outcome;
using model::PingState;
using model::PlanState;
using testing::Assistant;
using testing::Delivery;
using testing::EngineTest;
using ::testing::HasSubstr;
using testing::Human;
using testing::kColdUsage;
using testing::kWarmUsage;
using testing::Reply;
using testing::Shown;
using ::testing::SizeIs;
using testing::T;

// The window of EngineTest::Idle: 19 pings of 55 minutes.
constexpr double kIdleWindow = 19 * 55 / 60.0;

const model::LedgerEntry* EntryOf(const std::vector<model::LedgerEntry>& rows, const std::string& key) {
  for (const auto& row : rows) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

// Starts a plan for each session at 12:00, pings them all at 12:54 and shows each ping with a warm
// answer at 12:54:03; the sessions' latest model call is then that answer.
class PingedTest : public EngineTest {
 protected:
  void StartAndPing(std::vector<model::Session>& sessions, double hours = 2) {
    BeginAt(sessions);
    for (const auto& s : sessions) (void)s_->StartPlan(ctx_, s.key, hours);
    PassAt(T("12:54:00"));
    for (auto& s : sessions) {
      const std::string id = NewestPing(s.key);
      ASSERT_FALSE(id.empty()) << s.key;
      claude_->Append(s.key, Shown(id, T("12:54:01")));
      claude_->Append(s.key, Reply(id, T("12:54:03"), kWarmUsage));
      s.last_call = T("12:54:03");
    }
    Scan(sessions);
    PassAt(T("12:54:20"));
  }
};

TEST_F(PingedTest, AWarmReturnAfterThePingsIsBookedSavedWithTheAvoidedRewrite) {
  model::Session a = Idle();
  BeginAt({a});
  auto sub = s_->Subscribe();
  const model::Plan started = s_->StartPlan(ctx_, "claude:a", 2);
  EXPECT_EQ(started.until, T("14:00:00"));
  EXPECT_EQ(started.next_ping, T("12:54:00"));  // the cache refresh at 11:59 plus 55 minutes

  PassAt(T("12:53:59"));
  EXPECT_TRUE(claude_out_->Calls().empty());
  PassAt(T("12:54:00"));
  ASSERT_THAT(claude_out_->Calls(), SizeIs(1));
  const testing::DeliveryCall call = claude_out_->Calls()[0];
  EXPECT_EQ(call.message, "[emberline id=" + call.id + "] Reply only: pong");
  EXPECT_EQ(call.session.key, "claude:a");
  auto run = PlanOf("claude:a");
  EXPECT_EQ(run->plan.pings, 1);
  EXPECT_EQ(run->plan.last_ping_at, T("12:54:00"));
  ASSERT_TRUE(run->seg.has_value());
  EXPECT_EQ(run->seg->idle_from, T("11:59:00"));
  EXPECT_EQ(run->seg->context_size, 100000);
  EXPECT_EQ(run->seg->opened_at, T("12:54:00"));
  EXPECT_EQ(StoredPings("claude:a").at(0).state, PingState::kDelivered);

  claude_->Append("claude:a", Shown(call.id, T("12:54:01")));
  claude_->Append("claude:a", Reply(call.id, T("12:54:03"), kWarmUsage));
  a.last_call = T("12:54:03");
  Scan({a});
  PassAt(T("12:54:20"));
  const store::Ping verified = StoredPings("claude:a").at(0);
  EXPECT_EQ(verified.state, PingState::kVerified);
  EXPECT_EQ(verified.calls, 1);
  EXPECT_FALSE(verified.cold);
  const double ping_cost = (10 * 3 + 5 * 15 + 100000 * 0.3) / 1e6;
  EXPECT_DOUBLE_EQ(verified.cost, ping_cost);
  EXPECT_DOUBLE_EQ(PlanOf("claude:a")->plan.ping_cost, ping_cost);
  EXPECT_EQ(PlanOf("claude:a")->plan.next_ping, T("13:49:03"));

  // The user comes back long after the cache would have expired and finds it warm.
  claude_->Append("claude:a", Human(T("13:20:00")));
  claude_->Append("claude:a",
                  Assistant(T("13:20:30"), {500, 200, 95000, 0, 1000}, T("13:20:01"), "claude-sonnet-4-5"));
  a.last_call = T("13:20:30");
  Scan({a});
  PassAt(T("13:21:00"));

  const auto rows = Booked();
  ASSERT_THAT(rows, SizeIs(1));
  const model::LedgerEntry& e = rows[0];
  EXPECT_EQ(e.plan_id, started.id);
  EXPECT_EQ(e.key, "claude:a");
  EXPECT_EQ(e.harness, model::Harness::kClaude);
  EXPECT_EQ(e.title, "session a");
  EXPECT_EQ(e.project, "/src/app");
  EXPECT_EQ(e.model, "claude-sonnet-4-5");
  EXPECT_EQ(e.idle_from, T("11:59:00"));
  EXPECT_EQ(e.ended_at, T("13:20:00"));  // the record that showed the return
  EXPECT_EQ(e.ended_by, "returned");
  EXPECT_EQ(e.outcome, Outcome::kSaved);
  EXPECT_EQ(e.pings, 1);
  EXPECT_DOUBLE_EQ(e.ping_cost, ping_cost);
  EXPECT_DOUBLE_EQ(e.avoided, (6 - 0.3) * 95000 / 1e6);  // (1-hour write - read) x tokens read
  EXPECT_DOUBLE_EQ(e.net, e.avoided - ping_cost);
  EXPECT_EQ(e.context_size, 100000);

  EXPECT_DOUBLE_EQ(ServicePeer::Totals(*s_).at("claude:a").saved, e.net);
  EXPECT_EQ(ServicePeer::Totals(*s_).at("claude:a").returns, 1);
  EXPECT_DOUBLE_EQ(s_->Session("claude:a")->saved_total, e.net);
  run = PlanOf("claude:a");
  EXPECT_FALSE(run->seg.has_value());
  EXPECT_FALSE(run->pending.has_value());
  EXPECT_EQ(run->plan.base_from, T("13:20:01"));  // the next idle period starts at that call
  EXPECT_EQ(run->plan.base_context, 96500);

  int ledger_events = 0;
  for (const auto& event : testing::Drain(*sub.events)) {
    if (event.type != "ledger") continue;
    ++ledger_events;
    EXPECT_EQ(event.data, model::ToJson(e));
  }
  EXPECT_EQ(ledger_events, 1);
  EXPECT_THAT(logs_.With("scheduler: ledger"), ::testing::Contains(HasSubstr("net=0.5114")));
  sub.cancel();
}

TEST_F(PingedTest, ReturnsAreBookedByTheirGapAndTheirCacheRead) {
  struct Case {
    const char* id;
    std::vector<model::Activity> records;
    const char* ended_by;
    Outcome outcome;
    base::Time ended_at;
    double avoided;
  };
  const Case cases[] = {
      // Back within the lifetime of the cache written at 11:59: the ping was not needed.
      {"b",
       {Human(T("12:58:00")), Assistant(T("12:58:40"), {1, 1, 95000, 0, 0}, T("12:58:30"))},
       "returned",
       Outcome::kWasted,
       T("12:58:00"),
       0},
      // A gap of exactly the lifetime is still within it.
      {"c",
       {Human(T("12:58:50")), Assistant(T("12:59:05"), {1, 1, 95000, 0, 0}, T("12:59:00"))},
       "returned",
       Outcome::kWasted,
       T("12:58:50"),
       0},
      // One millisecond later, with exactly 80 % of the context read: saved. The model call itself
      // shows the return.
      {"d",
       {Assistant(T("12:59:05"), {1, 1, 80000, 0, 0}, T("12:59:00.001"))},
       "returned",
       Outcome::kSaved,
       T("12:59:05"),
       (6 - 0.3) * 80000 / 1e6},
      // Less than 80 % read: the cache was rewritten all the same.
      {"e",
       {Human(T("13:30:00")), Assistant(T("13:30:10"), {1, 1, 79999, 0, 0}, T("13:30:01"))},
       "invalidated",
       Outcome::kWasted,
       T("13:30:00"),
       0},
      // No model call within ten minutes of the return.
      {"f", {Human(T("13:30:00"))}, "invalidated", Outcome::kWasted, T("13:30:00"), 0},
  };
  std::vector<model::Session> sessions;
  int64_t pid = 100;
  for (const Case& c : cases) sessions.push_back(Idle(c.id, ++pid));
  StartAndPing(sessions);
  const auto append = [&](bool early) {
    for (const Case& c : cases) {
      if (c.records.front().at.Before(T("13:00:00")) != early) continue;
      for (const auto& record : c.records) claude_->Append(std::string("claude:") + c.id, record);
    }
  };
  append(true);
  PassAt(T("12:59:20"));
  append(false);
  PassAt(T("13:30:20"));
  PassAt(T("13:39:59"));
  EXPECT_EQ(EntryOf(Booked(), "claude:f"), nullptr);  // not yet ten minutes
  EXPECT_TRUE(PlanOf("claude:f")->pending.has_value());
  PassAt(T("13:40:00"));

  const auto rows = Booked();
  ASSERT_THAT(rows, SizeIs(std::size(cases)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const model::LedgerEntry* e = EntryOf(rows, std::string("claude:") + c.id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ended_by, c.ended_by);
    EXPECT_EQ(e->outcome, c.outcome);
    EXPECT_EQ(e->ended_at, c.ended_at);
    EXPECT_DOUBLE_EQ(e->avoided, c.avoided);
    EXPECT_EQ(e->pings, 1);
    EXPECT_DOUBLE_EQ(e->net, c.avoided - e->ping_cost);
  }
}

// A user's turn whose model call is still held back when a ping goes out: the call is read after the
// ping, and marks where the idle period began rather than ending it.
class LateCallTest : public EngineTest {
 protected:
  // The booked periods of the key hold their own pings and follow one another; the day's idle minutes
  // are those of the periods.
  void ExpectSoundPeriods(const std::string& key, int64_t idle_minutes) {
    std::vector<model::LedgerEntry> rows = Booked();
    std::sort(rows.begin(), rows.end(),
              [](const auto& x, const auto& y) { return x.idle_from.Before(y.idle_from); });
    const std::vector<store::Ping> pings = StoredPings(key);
    for (size_t i = 0; i < rows.size(); ++i) {
      const model::LedgerEntry& row = rows[i];
      SCOPED_TRACE("row from " + base::FormatRfc3339(row.idle_from));
      if (i > 0) {
        EXPECT_FALSE(row.idle_from.Before(rows[i - 1].ended_at)) << "overlaps the row before";
      }
      int64_t counted = 0;
      for (const store::Ping& p : pings) {
        if (p.seg_from != row.idle_from || p.state == PingState::kFailed) continue;
        ++counted;
        EXPECT_FALSE(p.sent_at.Before(row.idle_from)) << p.id;
        EXPECT_FALSE(p.sent_at.After(row.ended_at)) << p.id;
      }
      EXPECT_EQ(counted, row.pings);
    }
    int64_t minutes = 0;
    for (const auto& sum : s_->DayStats(T("12:00:00")).outcomes) minutes += sum.idle_minutes;
    EXPECT_EQ(minutes, idle_minutes);
  }

  // The user's turn at `at`: the message, and the model call that answers it two seconds later,
  // requested one second after the message. The scans are not told of the call.
  void Turn(const std::string& key, base::Time at) {
    claude_->Append(key, Human(at));
    claude_->Append(key, Assistant(at.Add(2s), {500, 200, 95000, 0, 1000}, at.Add(1s), "claude-sonnet-4-5"));
  }
};

TEST_F(LateCallTest, APingOnRequestDuringTheHoldBackBelongsToThePeriodAfterTheCall) {
  model::Session a = Idle();
  BeginAt({a});
  const model::Plan plan = s_->StartPlan(ctx_, "claude:a", 4);

  Turn("claude:a", T("12:20:00"));
  PassAt(T("12:20:04"));  // the message is read; the call, 2 s old, waits
  clock_->Set(T("12:20:07"));
  (void)s_->PingNow(ctx_, "claude:a");
  EXPECT_EQ(PlanOf("claude:a")->seg->idle_from, T("11:59:00"));
  Answer(a, T("12:20:09"), kWarmUsage);
  PassAt(T("12:20:15"));
  PassAt(T("12:20:30"));
  auto run = PlanOf("claude:a");
  ASSERT_TRUE(run->seg.has_value());
  EXPECT_FALSE(run->pending.has_value());
  EXPECT_EQ(run->seg->idle_from, T("12:20:01"));  // the call, not a return
  EXPECT_EQ(run->seg->context_size, 96500);
  EXPECT_EQ(StoredPings("claude:a").at(0).seg_from, T("12:20:01"));
  EXPECT_TRUE(Booked().empty());

  // A minute later the user is back: the gap from the call is well within the cache's hour.
  Turn("claude:a", T("12:21:07"));
  PassAt(T("12:21:30"));
  auto rows = Booked();
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].idle_from, T("12:20:01"));
  EXPECT_EQ(rows[0].ended_at, T("12:21:07"));
  EXPECT_EQ(rows[0].ended_by, "returned");
  EXPECT_EQ(rows[0].outcome, Outcome::kWasted);
  EXPECT_EQ(rows[0].pings, 1);

  // The plan's own ping 55 minutes after that call, then a model call with no message before it shows
  // the return: the period after it begins where that call's record ends, not where it was requested.
  a.last_call = T("12:21:09");
  Scan({a});
  PassAt(T("13:16:09"));
  EXPECT_EQ(PlanOf("claude:a")->seg->idle_from, T("12:21:08"));
  Answer(a, T("13:16:12"), kWarmUsage);
  PassAt(T("13:16:30"));
  claude_->Append("claude:a", Assistant(T("13:40:05"), {500, 200, 95000, 0, 1000}, T("13:40:00")));
  PassAt(T("13:40:20"));
  a.last_call = T("13:40:05");
  Scan({a});
  PassAt(T("14:35:05"));
  EXPECT_EQ(PlanOf("claude:a")->seg->idle_from, T("13:40:05"));
  clock_->Set(T("14:40:00"));
  s_->CancelPlan(ctx_, "claude:a");

  rows = Booked();
  ASSERT_THAT(rows, SizeIs(3));
  for (const auto& row : rows) EXPECT_EQ(row.plan_id, plan.id);
  // 66 s, 78 min 57 s and 59 min 55 s.
  ExpectSoundPeriods("claude:a", 1 + 78 + 59);
}

TEST_F(LateCallTest, ThePlansOwnPingDueDuringTheHoldBackBelongsToThePeriodAfterTheCall) {
  model::Session a = Idle();
  BeginAt({a});
  (void)s_->StartPlan(ctx_, "claude:a", 2);  // the first ping is due at 12:54

  Turn("claude:a", T("12:53:55"));
  PassAt(T("12:53:58"));
  PassAt(T("12:54:00"));
  ASSERT_THAT(claude_out_->Calls(), SizeIs(1));
  Answer(a, T("12:54:03"), kWarmUsage);
  PassAt(T("12:54:10"));
  PassAt(T("12:54:20"));
  EXPECT_EQ(PlanOf("claude:a")->seg->idle_from, T("12:53:56"));
  EXPECT_TRUE(Booked().empty());

  Turn("claude:a", T("12:55:00"));
  PassAt(T("12:55:20"));
  const auto rows = Booked();
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].idle_from, T("12:53:56"));
  EXPECT_EQ(rows[0].ended_at, T("12:55:00"));
  EXPECT_EQ(rows[0].pings, 1);
  ExpectSoundPeriods("claude:a", 1);
}

TEST_F(EngineTest, TwoColdPingsInARowPauseThePlanAndTeachAShorterLifetime) {
  model::Session a = Idle();
  BeginAt({a});
  (void)s_->StartPlan(ctx_, "claude:a", 4);

  PassAt(T("12:54:00"));
  const std::string first = Answer(a, T("12:54:03"), kColdUsage);
  PassAt(T("12:54:20"));

  // The first cold ping books its period and learns 55m3s - 1m from the refresh before it.
  const store::Ping cold = StoredPings("claude:a").at(0);
  EXPECT_TRUE(cold.cold);
  EXPECT_DOUBLE_EQ(cold.cost, (10 * 3 + 5 * 15 + 100000 * 6) / 1e6);
  auto rows = Booked();
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].ended_by, "cold");
  EXPECT_EQ(rows[0].outcome, Outcome::kWasted);
  EXPECT_EQ(rows[0].ended_at, T("12:54:00"));
  EXPECT_EQ(rows[0].idle_from, T("11:59:00"));
  EXPECT_EQ(ServicePeer::Learned(*s_).at("claude:claude-sonnet-4-5"), 54min + 3s);
  EXPECT_EQ(store_->Get(ctx_, "ttl:claude:claude-sonnet-4-5"), std::optional<std::string>("3243"));
  auto run = PlanOf("claude:a");
  EXPECT_EQ(run->plan.state, PlanState::kActive);
  EXPECT_EQ(run->plan.cold_streak, 1);
  EXPECT_EQ(run->plan.last_error, "ping " + first + " found the cache cold; pinging every 49m3s from now on");
  EXPECT_EQ(run->plan.base_from, T("12:54:03"));
  EXPECT_EQ(run->plan.base_context, 100010);
  EXPECT_EQ(run->plan.next_ping, T("13:43:06"));  // the answer at 12:54:03 plus 49m3s

  PassAt(T("13:43:06"));
  const std::string second = NewestPing("claude:a");
  ASSERT_NE(second, first);
  EXPECT_EQ(PlanOf("claude:a")->seg->idle_from, T("12:54:03"));
  claude_->Append("claude:a", Reply(second, T("13:43:09"), kColdUsage));
  PassAt(T("13:43:30"));

  run = PlanOf("claude:a");
  EXPECT_EQ(run->plan.state, PlanState::kPaused);
  EXPECT_EQ(run->plan.reason, "two pings in a row found the cache cold (last: " + second +
                                  "); the cache TTL seems shorter than 48m6s");
  EXPECT_TRUE(run->plan.next_ping.IsZero());
  EXPECT_EQ(run->plan.cold_streak, 2);
  EXPECT_EQ(ServicePeer::Learned(*s_).at("claude:claude-sonnet-4-5"), 48min + 6s);
  rows = Booked();
  ASSERT_THAT(rows, SizeIs(2));
  EXPECT_EQ(rows[1].ended_by, "cold");
  EXPECT_EQ(rows[1].ended_at, T("13:43:06"));
  EXPECT_EQ(rows[1].idle_from, T("12:54:03"));
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:a")->state, PlanState::kPaused);
}

TEST_F(EngineTest, AWarmPingBetweenColdOnesStartsTheStreakAgain) {
  model::Session a = Idle();
  a.cache_ttl = 5min;  // 2m30s between pings; the lifetime cannot be lowered
  a.last_call = T("12:00:00");
  BeginAt({a});
  (void)s_->StartPlan(ctx_, "claude:a", 0.4);
  const model::Usage answers[] = {kColdUsage, kWarmUsage, kColdUsage};
  base::Time at = T("12:02:30");
  for (const model::Usage& usage : answers) {
    PassAt(at);
    const std::string id = Answer(a, at.Add(1s), usage);
    PassAt(at.Add(15s));
    at = at.Add(1s + 150s);
  }
  const auto run = PlanOf("claude:a");
  EXPECT_EQ(run->plan.state, PlanState::kActive);
  EXPECT_EQ(run->plan.cold_streak, 1);
  EXPECT_THAT(StoredPings("claude:a"), SizeIs(3));
  EXPECT_TRUE(ServicePeer::Learned(*s_).empty());  // five minutes is never lowered
}

TEST_F(EngineTest, ALostPingPausesThePlanAndItsPeriodIsBookedWhenTheCacheExpires) {
  store_->SaveSettings(ctx_, model::Settings{36, 10, 5, false});  // ping at 12:49, lost five minutes on
  clock_->Set(T("12:00:00"));
  Scan({Idle()});
  Begin();
  Pass();
  (void)s_->StartPlan(ctx_, "claude:a", 2);
  PassAt(T("12:49:00"));
  const std::string id = NewestPing("claude:a");

  PassAt(T("12:53:59"));
  EXPECT_EQ(StoredPings("claude:a").at(0).state, PingState::kDelivered);
  EXPECT_EQ(PlanOf("claude:a")->plan.state, PlanState::kActive);
  PassAt(T("12:54:00"));
  const store::Ping lost = StoredPings("claude:a").at(0);
  EXPECT_EQ(lost.state, PingState::kLost);
  EXPECT_EQ(lost.error, "delivered but never seen in the transcript");
  auto run = PlanOf("claude:a");
  EXPECT_EQ(run->plan.state, PlanState::kPaused);
  EXPECT_EQ(run->plan.reason, "ping " + id + " was delivered but never appeared in the transcript");
  EXPECT_TRUE(ServicePeer::Pings(*s_).empty());

  // Paused, the plan sends nothing more, yet its open period is booked when the cache expires; the lost
  // ping counts in it.
  PassAt(T("12:59:00"));
  EXPECT_THAT(claude_out_->Calls(), SizeIs(1));
  const auto rows = Booked();
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].ended_by, "cold");
  EXPECT_EQ(rows[0].ended_at, T("12:59:00"));
  EXPECT_EQ(rows[0].pings, 1);

  // A paused plan past its end stays paused.
  PassAt(T("15:00:00"));
  EXPECT_EQ(PlanOf("claude:a")->plan.state, PlanState::kPaused);
}

TEST_F(EngineTest, SessionsThatGoAwayEndTheirPlans) {
  clock_->Set(T("12:00:00"));
  model::Session switched = Idle("a", 1);
  model::Session lingering = Idle("c", 2);
  model::Session dead = Idle("d", 3);
  model::Session replaced = Idle("e", 4);
  Scan({switched, lingering, dead, replaced});
  Begin();
  Pass();
  for (const char* key : {"claude:a", "claude:c", "claude:d", "claude:e"}) (void)s_->StartPlan(ctx_, key, 2);
  PassAt(T("12:54:00"));  // every plan has a delivered ping in an open period

  // Process 1 now serves claude:b; process 2 lives on without its session; process 3 is gone; pid 4
  // belongs to another process now.
  model::Session b = Idle("b", 1);
  model::Session f = Idle("f", 4);
  f.proc_start = "888";
  SetDead(3, true);
  SetDead(4, true);
  Scan({b, f});
  PassAt(T("12:55:00"));

  EXPECT_FALSE(PlanOf("claude:a").has_value());
  EXPECT_FALSE(PlanOf("claude:d").has_value());
  EXPECT_FALSE(PlanOf("claude:e").has_value());
  const auto a = store_->LastPlan(ctx_, "claude:a");
  EXPECT_EQ(a->state, PlanState::kEnded);
  EXPECT_EQ(a->reason, "the process moved to another conversation");
  EXPECT_EQ(a->ended_at, T("12:55:00"));
  for (const char* key : {"claude:d", "claude:e"}) {
    EXPECT_EQ(store_->LastPlan(ctx_, key)->state, PlanState::kEnded) << key;
    EXPECT_EQ(store_->LastPlan(ctx_, key)->reason, "the session exited") << key;
  }
  EXPECT_EQ(ServicePeer::LastPlans(*s_).at("claude:a")->state, PlanState::kEnded);

  // The living process keeps its plan through three passes and loses it in the fourth.
  for (int pass = 1; pass <= 3; ++pass) {
    ASSERT_TRUE(PlanOf("claude:c").has_value()) << pass;
    EXPECT_EQ(PlanOf("claude:c")->misses, pass);
    PassAt(T("12:55:00").Add(pass * 5s));
  }
  EXPECT_FALSE(PlanOf("claude:c").has_value());
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:c")->reason, "the session exited");

  const auto rows = Booked();
  ASSERT_THAT(rows, SizeIs(4));
  for (const auto& [key, by] : {std::pair{"claude:a", "switched"}, std::pair{"claude:c", "exited"},
                                std::pair{"claude:d", "exited"}, std::pair{"claude:e", "exited"}}) {
    const model::LedgerEntry* e = EntryOf(rows, key);
    ASSERT_NE(e, nullptr) << key;
    EXPECT_EQ(e->ended_by, by) << key;
    EXPECT_EQ(e->outcome, Outcome::kWasted) << key;
    EXPECT_EQ(e->pings, 1) << key;
  }
  EXPECT_EQ(EntryOf(rows, "claude:c")->ended_at, T("12:55:15"));
}

TEST_F(EngineTest, AMissingSessionWithoutAPidEndsAtOnce) {
  clock_->Set(T("12:00:00"));
  Scan({Idle("a", 0)});
  Begin();
  Pass();
  (void)s_->StartPlan(ctx_, "claude:a", 2);
  Scan({});
  PassAt(T("12:00:05"));
  EXPECT_FALSE(PlanOf("claude:a").has_value());
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:a")->reason, "the session exited");
}

TEST_F(EngineTest, AnIndefinitePlanFollowsTheUsersTurns) {
  clock_->Set(T("12:00:00"));
  Scan({Idle()});
  Begin();
  Pass();
  const model::Plan plan = s_->KeepIndefinitely(ctx_, "claude:a");
  EXPECT_TRUE(plan.indefinite);
  EXPECT_EQ(plan.until, T("12:00:00").Add(HoursDur(kIdleWindow)));
  EXPECT_DOUBLE_EQ(PlanOf("claude:a")->plan.requested_hours, kIdleWindow);

  claude_->Append("claude:a", Human(T("13:00:00")));
  PassAt(T("13:00:10"));
  EXPECT_EQ(PlanOf("claude:a")->plan.until, T("13:00:00").Add(HoursDur(kIdleWindow)));
  EXPECT_NEAR(PlanOf("claude:a")->plan.hours, 1 + kIdleWindow, 1e-6);

  // Paused plans follow too; a turn that would end the plan sooner moves nothing.
  ServicePeer::EditPlan(*s_, "claude:a", [](PlanRun& run) { run.plan.state = PlanState::kPaused; });
  claude_->Append("claude:a", Human(T("14:00:00")));
  claude_->Append("claude:a", Human(T("13:30:00")));
  PassAt(T("14:00:10"));
  EXPECT_EQ(PlanOf("claude:a")->plan.until, T("14:00:00").Add(HoursDur(kIdleWindow)));
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:a")->until, T("14:00:00").Add(HoursDur(kIdleWindow)));
}

TEST_F(EngineTest, KeepIndefinitelyTurnsAPlanIntoOneThatFollowsTheUser) {
  clock_->Set(T("12:00:00"));
  Scan({Idle()});
  Begin();
  Pass();
  (void)s_->StartPlan(ctx_, "claude:a", 2);
  clock_->Set(T("12:30:00"));
  const model::Plan plan = s_->KeepIndefinitely(ctx_, "claude:a");
  EXPECT_TRUE(plan.indefinite);
  EXPECT_EQ(plan.state, PlanState::kActive);
  EXPECT_EQ(plan.until, T("12:30:00").Add(HoursDur(kIdleWindow)));
  EXPECT_NEAR(plan.hours, 0.5 + kIdleWindow, 1e-6);
  EXPECT_DOUBLE_EQ(PlanOf("claude:a")->plan.requested_hours, 2);  // the ask stays
  EXPECT_TRUE(store_->LastPlan(ctx_, "claude:a")->indefinite);

  // A plan that already ends later keeps its end.
  (void)s_->ExtendPlan(ctx_, "claude:a", 10);
  const base::Time extended = PlanOf("claude:a")->plan.until;
  EXPECT_EQ(s_->KeepIndefinitely(ctx_, "claude:a").until, extended);
}

TEST_F(EngineTest, ACacheThatExpiresBeforeAPingWaitsForTheSessionToBeUsed) {
  model::Session a = Idle();
  BeginAt({a});
  (void)s_->StartPlan(ctx_, "claude:a", 4);
  SetDead(4242, true);
  PassAt(T("12:54:00"));
  EXPECT_EQ(PlanOf("claude:a")->plan.blocked, "process 4242 is not running");
  EXPECT_TRUE(claude_out_->Calls().empty());

  PassAt(T("12:59:00"));
  auto run = PlanOf("claude:a");
  EXPECT_EQ(run->plan.state, PlanState::kActive);
  EXPECT_TRUE(run->plan.wait_warm);
  EXPECT_EQ(run->plan.blocked,
            "the cache expired before it could be kept warm; waiting for the session to be used again");
  EXPECT_THAT(logs_.With("scheduler: cache expired; waiting for the session to be used again"), SizeIs(1));
  PassAt(T("13:05:00"));
  EXPECT_THAT(logs_.With("scheduler: cache expired; waiting for the session to be used again"), SizeIs(1));
  EXPECT_TRUE(Booked().empty());

  // The user works in the session again: the plan keeps it warm from that call on.
  SetDead(4242, false);
  claude_->Append("claude:a", Human(T("13:10:00")));
  claude_->Append("claude:a", Assistant(T("13:10:30"), kWarmUsage, T("13:10:01")));
  a.last_call = T("13:10:30");
  Scan({a});
  PassAt(T("13:11:00"));
  run = PlanOf("claude:a");
  EXPECT_FALSE(run->plan.wait_warm);
  EXPECT_EQ(run->plan.blocked, "");
  EXPECT_EQ(run->plan.next_ping, T("14:05:30"));
}

TEST_F(EngineTest, ACacheThatExpiresWhileNoPingCanBeDeliveredFailsThePlan) {
  clock_->Set(T("12:00:00"));
  model::Session a = Idle("a", 1);  // its first delivery fails
  model::Session b = Idle("b", 2);  // it cannot be reached any more once its plan runs
  Scan({a, b});
  Begin();
  Pass();
  (void)s_->StartPlan(ctx_, "claude:a", 4);
  (void)s_->StartPlan(ctx_, "claude:b", 4);
  claude_out_->Then(testing::With(Delivery::Outcome::kFail));
  b.reach = model::Reach::kNone;
  b.reach_why = "the socket file is gone";
  Scan({a, b});
  PassAt(T("12:54:00"));
  EXPECT_EQ(PlanOf("claude:a")->plan.last_error, "ping delivery failed: the socket broke");
  EXPECT_EQ(PlanOf("claude:b")->plan.blocked, "the session cannot be reached: the socket file is gone");

  PassAt(T("12:59:00"));
  const std::pair<const char*, const char*> cases[] = {
      {"claude:a", "the cache expired before a ping could be delivered: the socket broke"},
      {"claude:b",
       "the cache expired before a ping could be delivered: the session cannot be reached: the socket file "
       "is "
       "gone"},
  };
  for (const auto& [key, reason] : cases) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(PlanOf(key).has_value());
    const auto stored = store_->LastPlan(ctx_, key);
    EXPECT_EQ(stored->state, PlanState::kFailed);
    EXPECT_EQ(stored->reason, reason);
    EXPECT_EQ(stored->ended_at, T("12:59:00"));
  }
  EXPECT_TRUE(Booked().empty());  // the only ping failed: nothing to book
  EXPECT_TRUE(store_->Segments(ctx_).empty());
}

TEST_F(EngineTest, RetriesWaitThirtySecondsUnlessTheClockJumped) {
  clock_->Set(T("12:00:00"));
  Scan({Idle()});
  Begin();
  Pass();
  (void)s_->StartPlan(ctx_, "claude:a", 4);
  claude_out_->SetDefault(testing::With(Delivery::Outcome::kFail));
  PassAt(T("12:54:00"));
  PassAt(T("12:54:29.9"));
  EXPECT_THAT(claude_out_->Calls(), SizeIs(1));
  PassAt(T("12:54:30"));
  EXPECT_THAT(claude_out_->Calls(), SizeIs(2));
  // The clock going back re-evaluates every plan: the retry gap does not hold.
  PassAt(T("12:54:20"));
  EXPECT_THAT(claude_out_->Calls(), SizeIs(3));
  EXPECT_EQ(PlanOf("claude:a")->plan.pings, 0);
}

TEST_F(EngineTest, APlanPastItsEndWaitsForItsOpenPeriodToExpire) {
  model::Session a = Idle();
  BeginAt({a});
  (void)s_->StartPlan(ctx_, "claude:a", 1);
  PassAt(T("12:54:00"));
  const std::string id = Answer(a, T("12:54:03"), kWarmUsage);
  PassAt(T("12:54:20"));

  PassAt(T("13:00:00"));
  auto run = PlanOf("claude:a");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->plan.state, PlanState::kActive);
  EXPECT_TRUE(run->plan.next_ping.IsZero());

  // A late pass ends it at the expiry of the cache its ping kept warm.
  PassAt(T("14:30:00"));
  EXPECT_FALSE(PlanOf("claude:a").has_value());
  const auto stored = store_->LastPlan(ctx_, "claude:a");
  EXPECT_EQ(stored->state, PlanState::kDone);
  EXPECT_EQ(stored->ended_at, T("13:54:03"));
  EXPECT_EQ(stored->reason, "");
  const auto rows = Booked();
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].ended_by, "expired");
  EXPECT_EQ(rows[0].ended_at, T("13:54:03"));
  EXPECT_THAT(claude_out_->Calls(), SizeIs(1));  // nothing was sent past the end
}

TEST_F(EngineTest, PingsAndRepliesNeverCountAsTheUsersActivityAndResetsBlock) {
  clock_->Set(T("12:00:00"));
  Scan({Idle()});
  Begin();
  Pass();
  (void)s_->StartPlan(ctx_, "claude:a", 4);
  PassAt(T("12:54:00"));
  const std::string id = NewestPing("claude:a");

  ServicePeer::EditPlan(*s_, "claude:a", [](PlanRun& run) { run.plan.wait_warm = true; });
  claude_->Append("claude:a", testing::Record(model::ActivityKind::kReset, T("12:54:01")));
  PassAt(T("12:54:10"));
  EXPECT_EQ(PlanOf("claude:a")->plan.blocked,
            "the transcript shows the conversation was restarted or resumed; waiting for it to move again");

  claude_->Append("claude:a", Shown(id, T("12:54:02")));
  claude_->Append("claude:a", Reply(id, T("12:54:03"), kWarmUsage));
  PassAt(T("12:54:20"));
  const auto run = PlanOf("claude:a");
  EXPECT_TRUE(run->plan.wait_warm);   // only the user's own activity clears it
  EXPECT_TRUE(run->seg.has_value());  // and only that shows a return
  EXPECT_EQ(run->plan.base_from, T("11:59:00"));
  EXPECT_EQ(run->plan.last_seen, T("12:54:03"));
  EXPECT_FALSE(run->reset);  // any other record ends the reset
  EXPECT_EQ(run->plan.blocked,
            "the cache expired before it could be kept warm; waiting for the session to be used again");
}

TEST_F(EngineTest, WorkingForOverTwoHoursWithoutActivityIsNotBelieved) {
  model::Session a = Idle();
  a.status = model::Status::kWorking;
  a.status_since = T("11:00:00");
  a.last_call = T("11:00:00");
  a.cache_ttl = 5h;
  BeginAt({a});
  (void)s_->StartPlan(ctx_, "claude:a", 4);
  PassAt(T("13:00:00"));
  EXPECT_EQ(PlanOf("claude:a")->plan.blocked, "");
  PassAt(T("13:00:00.000000001"));
  EXPECT_EQ(PlanOf("claude:a")->plan.blocked,
            "the session has reported working for over 2 hours without transcript activity");
  EXPECT_TRUE(claude_out_->Calls().empty());  // a stale session gets no plan ping
}

// A return that waited ten minutes in vain leaves the plan's baseline where it was. The next period must
// not reuse the booked one's start, also after a restart: the store would count the booked pings again
// under it.
class GivenUpReturnTest : public PingedTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GivenUpReturnTest, APeriodAfterAGivenUpReturnIsBookedApart) {
  std::vector<model::Session> sessions = {Idle()};
  StartAndPing(sessions, 4);
  claude_->Append("claude:a", Human(T("13:10:00")));
  PassAt(T("13:10:10"));
  PassAt(T("13:20:00"));
  ASSERT_THAT(Booked(), SizeIs(1));
  EXPECT_EQ(Booked()[0].ended_by, "invalidated");
  if (GetParam()) Begin();

  PassAt(T("13:49:03"));
  const auto run = PlanOf("claude:a");
  ASSERT_TRUE(run->seg.has_value());
  EXPECT_EQ(run->seg->idle_from, T("13:10:00"));  // where the booked period ended
  EXPECT_EQ(run->plan.base_from, T("11:59:00"));

  s_->CancelPlan(ctx_, "claude:a");
  const auto rows = Booked();
  ASSERT_THAT(rows, SizeIs(2));
  EXPECT_EQ(rows[0].pings, 1);
  EXPECT_EQ(rows[1].pings, 1);
  EXPECT_EQ(rows[1].ended_by, "cancelled");
  EXPECT_EQ(rows[1].idle_from, T("13:10:00"));
}

INSTANTIATE_TEST_SUITE_P(Restart, GivenUpReturnTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Restarted" : "Running"; });

// A plan whose last booking cannot be written still records its end, or a restart would revive it.
TEST_F(EngineTest, AnEndedPlanIsStoredEvenWhenItsBookingFails) {
  clock_->Set(T("12:00:00"));
  Scan({Idle()});
  Begin();
  Pass();
  (void)s_->StartPlan(ctx_, "claude:a", 4);
  PassAt(T("12:54:00"));
  {
    SQLite::Database raw(path_, SQLite::OPEN_READWRITE);
    raw.exec("CREATE TRIGGER no_ledger BEFORE INSERT ON ledger BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  s_->CancelPlan(ctx_, "claude:a");
  EXPECT_THAT(logs_.With("scheduler: ledger write failed"), SizeIs(1));
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:a")->state, PlanState::kCancelled);
  EXPECT_TRUE(store_->OpenPlans(ctx_).empty());
  EXPECT_THAT(store_->Segments(ctx_), SizeIs(1));  // held until the store takes its booking
}

// A ping interval of zero or less (a lifetime of a nanosecond, say) allows no ping at all.
TEST_F(EngineTest, ALifetimeWithoutARoomForPingsNeverPings) {
  model::Session a = Idle();
  a.cache_ttl = 1ns;
  a.last_call = T("12:00:00");
  BeginAt({a});
  const model::Plan plan = s_->StartPlan(ctx_, "claude:a", 2);
  EXPECT_TRUE(plan.next_ping.IsZero());
  EXPECT_FALSE(PlanOf("claude:a")->plan.wait_warm);
  for (int i = 0; i < 5; ++i) {
    a.last_call = clock_->Now();  // a session that keeps calling: its cache never looks expired
    Scan({a});
    Pass();
    EXPECT_TRUE(PlanOf("claude:a")->plan.next_ping.IsZero());
    clock_->Advance(1min);
  }
  EXPECT_TRUE(claude_out_->Calls().empty());
}

}  // namespace
}  // namespace emberline::scheduler
