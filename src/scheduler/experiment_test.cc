// Tests of the experiment as the scheduler runs it: episodes of quiet working opened, returned, left,
// interrupted and ended, the arm of each, the experiment pings of the "ping" arm, the daily budget and
// the stop rule.
#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>

#include "model/errors.h"
#include "scheduler/scheduler.h"
#include "scheduler/test_support.h"

namespace emberline::scheduler {
namespace {

using namespace std::chrono_literals;
using model::QuietCause;
using testing::Assistant;
using testing::EngineTest;
using ::testing::IsEmpty;
using testing::kWarmUsage;
using testing::Reply;
using testing::SchedulerTest;
using testing::Shown;
using ::testing::SizeIs;
using testing::T;

constexpr const char* kSalt = "0123456789abcdef0123456789abcdef";
constexpr const char* kName = "busy-ping-subagents-1";

// With this salt the quiet starts of "claude:a" fall in these arms, as worked out apart from the code
// (SHA-256 of the salt, the key, the Unix milliseconds and the name, each followed by a zero byte).
base::Time HoldStart() { return T("11:59:00"); }           // 1772884740000: hold
base::Time PingStart() { return T("11:59:00").Add(1ms); }  // 1772884740001: ping

// Claude Sonnet 4.5 over the 100,000 tokens of EngineTest::Idle with a one-hour cache.
constexpr double kRecache = 100000 * 6 / 1e6;    // the 1-hour write price
constexpr double kReserve = 100000 * 0.3 / 1e6;  // one cache read

class ExperimentTest : public EngineTest {
 protected:
  ExperimentTest() { store_->Set(ctx_, "exp:salt", kSalt); }

  void BeginEnrolled() {
    s_.reset();
    Config c = EngineConfig();
    c.experiments = [this] { return enrolled_.load(); };
    s_ = Service::New(c);
  }
  /// EngineTest::Idle, working quietly since its last model call.
  static model::Session Quiet(base::Time last_call, QuietCause cause = QuietCause::kSubagents) {
    model::Session s = Idle();
    s.status = model::Status::kWorking;
    s.status_since = last_call;
    s.quiet = cause;
    s.last_call = last_call;
    return s;
  }
  /// Starts a 2-hour plan for the session at 12:00 and runs the plan's first pass at 12:00:05.
  void StartQuiet(const model::Session& s) {
    clock_->Set(T("12:00:00"));
    Scan({s});
    BeginEnrolled();
    Pass();
    (void)s_->StartPlan(ctx_, s.key, 2);
    PassAt(T("12:00:05"));
  }
  std::optional<EpisodeRun> Open() {
    const auto run = PlanOf("claude:a");
    return run ? run->ep : std::nullopt;
  }
  std::vector<store::Episode> Episodes() {
    SQLite::Database raw(path_, SQLite::OPEN_READONLY);
    SQLite::Statement st(
        raw,
        "SELECT id, experiment, arm, cause, plan_id, key, model, quiet_from, started_at, "
        "context_size, recache, ended_at, ended_by, warm, rewrite FROM episodes ORDER BY id");
    std::vector<store::Episode> out;
    while (st.executeStep()) {
      store::Episode e;
      e.id = st.getColumn(0).getInt64();
      e.experiment = st.getColumn(1).getString();
      e.arm = st.getColumn(2).getString();
      e.cause = *model::Parse<QuietCause>(st.getColumn(3).getString());
      e.plan_id = st.getColumn(4).getInt64();
      e.key = st.getColumn(5).getString();
      e.model = st.getColumn(6).getString();
      e.quiet_from = base::Time::FromUnixMilli(st.getColumn(7).getInt64());
      e.started_at = base::Time::FromUnixMilli(st.getColumn(8).getInt64());
      e.context_size = st.getColumn(9).getInt64();
      e.recache = st.getColumn(10).getDouble();
      const int64_t ended = st.getColumn(11).getInt64();
      if (ended != 0) e.ended_at = base::Time::FromUnixMilli(ended);
      e.ended_by = st.getColumn(12).getString();
      e.warm = st.getColumn(13).getInt64() != 0;
      e.rewrite = st.getColumn(14).getDouble();
      out.push_back(std::move(e));
    }
    return out;
  }
  /// An episode of another plan, started at 08:00 of the fixture's day; ended when `ended_by` is set.
  void SeedEpisode(int64_t plan_id, const char* arm = "ping", const char* ended_by = "", double rewrite = 0,
                   double recache = 0) {
    store::Episode e;
    e.experiment = kName;
    e.arm = arm;
    e.cause = QuietCause::kSubagents;
    e.plan_id = plan_id;
    e.key = "claude:seed";
    e.harness = model::Harness::kClaude;
    e.model = "claude-sonnet-4-5";
    e.quiet_from = T("07:59:00");
    e.started_at = T("08:00:00");
    e.context_size = 1000;
    e.recache = recache;
    const store::EpisodeInsert added = store_->InsertEpisode(ctx_, e);
    ASSERT_TRUE(added.inserted);
    if (*ended_by == '\0') return;
    store::Episode ended = added.episode;
    ended.ended_at = T("08:30:00");
    ended.ended_by = ended_by;
    ended.rewrite = rewrite;
    store_->CloseEpisode(ctx_, ended);
  }
  /// An experiment ping of another session sent at 08:00 of the fixture's day.
  void SeedPing(int n, double cost) {
    store::Ping p;
    p.id = "seed" + std::to_string(n);
    p.key = "claude:seed";
    p.sent_at = T("08:00:00");
    p.state = model::PingState::kVerified;
    p.cost = cost;
    p.episode_id = 999;
    p.harness = model::Harness::kClaude;
    store_->InsertPing(ctx_, std::nullopt, p);
  }

  std::atomic<bool> enrolled_{true};
};

TEST_F(SchedulerTest, TheSaltIsMadeOnceAndStoppedExperimentsAreRead) {
  store_->Set(ctx_, "exp:stopped:old-experiment", "it cost too much");
  const auto first = ServicePeer::Experiment(*NewService());
  ASSERT_THAT(first.salt, SizeIs(32));
  for (const char c : first.salt) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << first.salt;
  EXPECT_EQ(store_->Get(ctx_, "exp:salt"), first.salt);
  EXPECT_EQ(first.stopped, (std::map<std::string, bool>{{"old-experiment", true}}));
  EXPECT_EQ(ServicePeer::Experiment(*NewService()).salt, first.salt);
}

TEST_F(ExperimentTest, AQuietStretchOfTheTablesCauseOpensOneEpisodeAndLeavingEndsIt) {
  // A tool call or a wait for the user is quiet too, but no experiment asks about it.
  StartQuiet(Quiet(PingStart(), QuietCause::kTool));
  Scan({Quiet(PingStart(), QuietCause::kWaiting)});
  PassAt(T("12:00:10"));
  EXPECT_THAT(Episodes(), IsEmpty());

  Scan({Quiet(PingStart())});
  PassAt(T("12:00:15"));
  const std::vector<store::Episode> rows = Episodes();
  ASSERT_THAT(rows, SizeIs(1));
  const store::Episode& e = rows[0];
  EXPECT_EQ(e.experiment, kName);
  EXPECT_EQ(e.arm, "ping");
  EXPECT_EQ(e.cause, QuietCause::kSubagents);
  EXPECT_EQ(e.plan_id, PlanOf("claude:a")->plan.id);
  EXPECT_EQ(e.key, "claude:a");
  EXPECT_EQ(e.model, "claude-sonnet-4-5");
  EXPECT_EQ(e.quiet_from, PingStart());
  EXPECT_EQ(e.started_at, T("12:00:15"));
  EXPECT_EQ(e.context_size, 100000);
  EXPECT_DOUBLE_EQ(e.recache, kRecache);
  EXPECT_TRUE(e.ended_at.IsZero());
  const auto open = Open();
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->max_pings, 19);  // floor(6 / 0.3 - 1)
  EXPECT_EQ(s_->Session("claude:a")->experiment,
            (model::ExperimentView{kName, "ping", QuietCause::kSubagents, T("12:00:15"), 0}));
  EXPECT_EQ(ServicePeer::Experiment(*s_).episodes, 1);

  // Idle for a minute: the episode was left, while the cache was still warm.
  model::Session idle = Quiet(PingStart());
  idle.status = model::Status::kIdle;
  Scan({idle});
  PassAt(T("12:01:00"));
  PassAt(T("12:01:59"));
  EXPECT_TRUE(Open().has_value());
  PassAt(T("12:02:00"));
  EXPECT_FALSE(Open().has_value());
  const store::Episode left = Episodes()[0];
  EXPECT_EQ(left.ended_at, T("12:02:00"));
  EXPECT_EQ(left.ended_by, "left");
  EXPECT_TRUE(left.warm);
  EXPECT_EQ(left.rewrite, 0);
  EXPECT_FALSE(s_->Session("claude:a")->experiment.has_value());

  // The same quiet start again opens nothing; a new model call and a new quiet stretch do. Working
  // without a quiet cause for ten minutes leaves that one.
  Scan({Quiet(PingStart())});
  PassAt(T("12:03:00"));
  EXPECT_THAT(Episodes(), SizeIs(1));
  Scan({Quiet(T("12:05:00"))});
  PassAt(T("12:05:05"));
  ASSERT_THAT(Episodes(), SizeIs(2));
  Scan({Quiet(T("12:05:00"), QuietCause::kUnset)});
  PassAt(T("12:06:00"));
  PassAt(T("12:15:59"));
  EXPECT_TRUE(Open().has_value());
  PassAt(T("12:16:00"));
  EXPECT_FALSE(Open().has_value());
  EXPECT_EQ(Episodes()[1].ended_by, "left");
  EXPECT_TRUE(Episodes()[1].warm);
}

TEST_F(ExperimentTest, TheHoldArmNeverPingsAndALeaveAfterTheCacheExpiredIsCold) {
  StartQuiet(Quiet(HoldStart()));
  ASSERT_TRUE(Open().has_value());
  EXPECT_EQ(Open()->episode.arm, "hold");
  PassAt(T("12:54:00"));
  PassAt(T("12:58:00"));
  EXPECT_TRUE(claude_out_->Calls().empty());

  // The cache expired at 12:59; the session stopped working quietly after that.
  model::Session idle = Quiet(HoldStart());
  idle.status = model::Status::kIdle;
  Scan({idle});
  PassAt(T("13:00:00"));
  PassAt(T("13:01:00"));
  const store::Episode left = Episodes()[0];
  EXPECT_EQ(left.ended_by, "left");
  EXPECT_FALSE(left.warm);
  EXPECT_DOUBLE_EQ(left.rewrite, kRecache);
  EXPECT_TRUE(claude_out_->Calls().empty());
}

TEST_F(ExperimentTest, ThePingArmPingsTheWorkingSessionAndHoldsTheCostUntilItIsPriced) {
  StartQuiet(Quiet(PingStart()));
  const int64_t episode = Open()->episode.id;
  PassAt(T("12:54:00"));
  EXPECT_TRUE(claude_out_->Calls().empty());  // the ping interval holds for experiment pings too
  PassAt(T("12:54:01"));
  ASSERT_THAT(claude_out_->Calls(), SizeIs(1));
  const std::string id = claude_out_->Calls()[0].id;
  const store::Ping sent = StoredPings("claude:a")[0];
  EXPECT_EQ(sent.episode_id, episode);
  EXPECT_TRUE(sent.experiment);
  EXPECT_EQ(Open()->pings, 1);
  EXPECT_EQ(s_->Session("claude:a")->experiment->pings, 1);
  auto counters = ServicePeer::Experiment(*s_);
  EXPECT_EQ(counters.pings, 1);
  EXPECT_DOUBLE_EQ(counters.cost, kReserve);

  // The answer's price takes the place of the reservation.
  claude_->Append("claude:a", Shown(id, T("12:54:02")));
  claude_->Append("claude:a", Reply(id, T("12:54:03"), kWarmUsage));
  PassAt(T("12:54:20"));
  EXPECT_EQ(StoredPings("claude:a")[0].state, model::PingState::kVerified);
  counters = ServicePeer::Experiment(*s_);
  EXPECT_NEAR(counters.cost, (10 * 3 + 5 * 15 + 100000 * 0.3) / 1e6, 1e-12);
  EXPECT_EQ(PlanOf("claude:a")->plan.last_error, "");
}

TEST_F(ExperimentTest, TheAgentsNextModelCallEndsTheEpisode) {
  StartQuiet(Quiet(PingStart()));
  // A call anchored at the quiet start itself is not the agent coming back.
  const model::Usage usage{10, 5, 80000, 0, 20000};
  claude_->Append("claude:a", Assistant(T("12:05:00"), usage, PingStart()));
  PassAt(T("12:05:15"));
  ASSERT_TRUE(Open().has_value());

  claude_->Append("claude:a", Assistant(T("12:10:00"), usage, T("12:09:58")));
  PassAt(T("12:10:15"));
  EXPECT_FALSE(Open().has_value());
  const store::Episode back = Episodes()[0];
  EXPECT_EQ(back.ended_by, "returned");
  EXPECT_EQ(back.ended_at, T("12:10:00"));
  EXPECT_TRUE(back.warm);                           // 80,000 read of 100,000 is exactly 80 %
  EXPECT_DOUBLE_EQ(back.rewrite, 20000 * 6 / 1e6);  // the cache writes alone
}

TEST_F(ExperimentTest, LeavingTheExperimentInterruptsAndARestartEndsWhatWasOpen) {
  StartQuiet(Quiet(PingStart()));
  ASSERT_TRUE(Open().has_value());
  enrolled_ = false;
  PassAt(T("12:00:10"));
  EXPECT_FALSE(Open().has_value());
  store::Episode e = Episodes()[0];
  EXPECT_EQ(e.ended_by, "interrupted");
  EXPECT_EQ(e.ended_at, T("12:00:10"));
  EXPECT_FALSE(e.warm);
  EXPECT_EQ(e.rewrite, 0);
  enrolled_ = true;
  PassAt(T("12:00:15"));
  EXPECT_FALSE(Open().has_value());  // that quiet start is done

  // An episode open when the service stops ends at the next start, and its quiet start stays done.
  Scan({Quiet(T("12:05:00"))});
  PassAt(T("12:05:05"));
  ASSERT_TRUE(Open().has_value());
  clock_->Set(T("12:06:00"));
  BeginEnrolled();
  e = Episodes()[1];
  EXPECT_EQ(e.ended_by, "interrupted");
  EXPECT_EQ(e.ended_at, T("12:06:00"));
  PassAt(T("12:06:05"));
  EXPECT_FALSE(Open().has_value());
  EXPECT_THAT(Episodes(), SizeIs(2));
  EXPECT_EQ(ServicePeer::Experiment(*s_).salt, kSalt);
}

// What the store holds for the fixture's day before the service starts, and what the day's budget then
// allows.
struct BudgetCase {
  const char* name;
  int episodes;  // started that day
  int pings;     // experiment pings sent that day
  double cost;   // their cost
  bool opens;    // an episode opens
  bool pinged;   // and gets its experiment ping
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class BudgetTest : public ExperimentTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(BudgetTest, TheDaysBudgetStopsNewEpisodesAndPings) {
  const BudgetCase& c = GetParam();
  for (int i = 0; i < c.episodes; ++i) SeedEpisode(100 + i);
  for (int i = 0; i < c.pings; ++i) SeedPing(i, i == 0 ? c.cost : 0);
  StartQuiet(Quiet(PingStart()));
  EXPECT_EQ(Open().has_value(), c.opens);
  PassAt(T("12:54:01"));
  EXPECT_EQ(claude_out_->Calls().size(), c.pinged ? 1u : 0u);
  const auto counters = ServicePeer::Experiment(*s_);
  EXPECT_EQ(counters.day, "2026-03-07");
  EXPECT_EQ(counters.episodes, c.episodes + (c.opens ? 1 : 0));
  EXPECT_EQ(counters.pings, c.pings + (c.pinged ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Budget, BudgetTest,
    ::testing::Values(BudgetCase{"FiftyEpisodes", 50, 0, 0, false, false},
                      BudgetCase{"TwentyPings", 0, 20, 0, false, false},
                      BudgetCase{"OneDollar", 0, 1, 1.0, false, false},
                      // The episode that opens is the fiftieth: no experiment ping goes in it.
                      BudgetCase{"FortyNineEpisodes", 49, 0, 0, true, false},
                      BudgetCase{"JustBelowEachLimit", 48, 19, 0.5, true, true},
                      // 0.98 + the reservation of 0.03 would pass the dollar.
                      BudgetCase{"NoRoomForTheReservation", 0, 1, 0.98, true, false}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

TEST_F(ExperimentTest, TheBudgetStartsAfreshOnTheNextUtcDay) {
  for (int i = 0; i < 50; ++i) SeedEpisode(100 + i);
  model::Session s = Quiet(T("23:57:00"));
  clock_->Set(T("23:58:00"));
  Scan({s});
  BeginEnrolled();
  Pass();
  (void)s_->StartPlan(ctx_, s.key, 2);
  PassAt(T("23:59:59"));
  EXPECT_FALSE(Open().has_value());
  PassAt(testing::At("2026-03-08T00:00:05Z"));
  EXPECT_TRUE(Open().has_value());
  const auto counters = ServicePeer::Experiment(*s_);
  EXPECT_EQ(counters.day, "2026-03-08");
  EXPECT_EQ(counters.episodes, 1);
}

// Finished treatment episodes in the store, each costing 0.5 against a re-cache of 0.1, and how the
// service's own episode ends.
struct StopCase {
  const char* name;
  int seeded;
  bool ping_arm;
  bool interrupted;
  bool stops;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopRuleTest : public ExperimentTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopRuleTest, TheFifthCostlyTreatmentEpisodeStopsTheExperiment) {
  const StopCase& c = GetParam();
  for (int i = 0; i < c.seeded; ++i) SeedEpisode(100 + i, "ping", i % 2 == 0 ? "returned" : "left", 0.5, 0.1);
  SeedEpisode(200, "ping", "interrupted", 5, 0.1);  // interrupted ones never count
  const base::Time start = c.ping_arm ? PingStart() : HoldStart();
  StartQuiet(Quiet(start));
  ASSERT_TRUE(Open().has_value());
  if (c.interrupted) {
    enrolled_ = false;
    PassAt(T("12:00:10"));
    enrolled_ = true;
  } else {
    model::Session idle = Quiet(start);
    idle.status = model::Status::kIdle;
    Scan({idle});
    PassAt(T("12:01:00"));
    PassAt(T("12:02:00"));  // left, warm: no rewrite
  }
  ASSERT_FALSE(Open().has_value());

  const auto reason = store_->Get(ctx_, std::string("exp:stopped:") + kName);
  EXPECT_EQ(ServicePeer::Experiment(*s_).stopped.contains(kName), c.stops);
  if (!c.stops) {
    EXPECT_FALSE(reason.has_value());
    return;
  }
  EXPECT_EQ(reason, "5 treatment episodes cost $2.0000, more than re-caching each ($1.0000)");
  EXPECT_THAT(logs_.With("scheduler: experiment stopped on this install"), SizeIs(1));

  // No episode of it opens any more, also after a restart.
  Scan({Quiet(T("12:05:00"))});
  PassAt(T("12:05:05"));
  EXPECT_FALSE(Open().has_value());
  BeginEnrolled();
  Scan({Quiet(T("12:10:00"))});
  PassAt(T("12:10:05"));
  EXPECT_FALSE(Open().has_value());
}

INSTANTIATE_TEST_SUITE_P(StopRule, StopRuleTest,
                         ::testing::Values(StopCase{"FifthEpisodeStops", 4, true, false, true},
                                           StopCase{"FourthEpisodeDoesNot", 3, true, false, false},
                                           StopCase{"AnInterruptedOneDoesNot", 4, true, true, false},
                                           StopCase{"AHoldEpisodeDoesNot", 4, false, false, false}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace emberline::scheduler
