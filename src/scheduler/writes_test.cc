// Tests of what the front ends are told about a change while the disk is full: an operation either fails
// and changes nothing, or succeeds and the store catches up once space is back, so that what the caller
// was told, what the service shows and what a restart finds in the database agree.
#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "base/poll.h"
#include "base/time.h"
#include "model/errors.h"
#include "model/json.h"
#include "scheduler/scheduler.h"
#include "scheduler/test_support.h"
#include "store/full_disk.h"

namespace emberline::scheduler {
namespace {

using namespace std::chrono_literals;
using model::PingState;
using model::PlanState;
using store::testing::FullDisk;
using testing::Assistant;
using testing::Delivery;
using ::testing::ElementsAre;
using testing::EngineTest;
using testing::ErrorOf;
using testing::Human;
using ::testing::IsEmpty;
using testing::kWarmUsage;
using ::testing::SizeIs;
using testing::T;
using testing::With;

class WritesTest : public EngineTest {
 public:
  base::Context& ctx() { return ctx_; }

  // Steps in the life of the plan of PlanWithOpenPeriod, for the cases of PeriodCaseTest.

  /// The user is back at 13:00; the model call at 13:00:05 reads from the cache what the usage says.
  void Return(const model::Usage& usage) {
    claude_->Append("claude:a", Human(T("13:00:00")));
    claude_->Append("claude:a", Assistant(T("13:00:05"), usage));
    model::Session a = Idle();
    a.last_call = T("13:00:05");
    Scan({a});
    PassAt(T("13:00:30"));
  }
  /// The user is back at 13:00, and no model call follows for 10 minutes.
  void ReturnWithoutACall() {
    claude_->Append("claude:a", Human(T("13:00:00")));
    PassAt(T("13:00:30"));
    PassAt(T("13:10:00"));
  }
  /// The first ping's answer at 12:55, with the usage.
  void AnswerWith(const model::Usage& usage) {
    model::Session a = Idle();
    (void)Answer(a, T("12:55:00"), usage);
    PassAt(T("12:55:20"));
  }
  /// The cache written by the answer at 12:55 runs out at 13:55; a pass finds it cold at 13:56.
  void CacheRunsOut() { PassAt(T("13:56:00")); }
  /// The user's model call of 12:53:55, before the first ping, is read only after it: the period began
  /// there, not at 11:59.
  void LateCall() {
    claude_->Append("claude:a", Assistant(T("12:54:02"), kWarmUsage, T("12:53:55")));
    PassAt(T("12:54:30"));
  }
  /// Pauses the plan of claude:a, as a lost ping would, and stores that.
  void Pause() {
    ServicePeer::EditPlan(*s_, "claude:a", [](PlanRun& run) { run.plan.state = PlanState::kPaused; });
    Pass();
  }

 protected:
  /// The server stops and starts again over the same database; the new service has made its first pass.
  void Restart() {
    s_.reset();
    store_->Close();
    store_ = store::Store::Open(path_);
    Begin();
    Pass();
  }
  /// A plan for the idle session started at 12:00, with its first ping made and delivered at 12:54, so
  /// that an idle period is open.
  void PlanWithOpenPeriod() {
    BeginAt({Idle()});
    (void)s_->StartPlan(ctx_, "claude:a", 4);
    PassAt(T("12:54:00"));
    ASSERT_THAT(store_->Segments(ctx_), SizeIs(1));
  }
  /// The ledger as "<ended by> <outcome> <idle from>-<ended at> pings=<n> avoided=<dollars>" per row,
  /// times of the fixture's day.
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    for (const model::LedgerEntry& e : Booked()) {
      char avoided[32];
      std::snprintf(avoided, sizeof avoided, "%.4f", e.avoided);
      rows.push_back(e.ended_by + " " + std::string(model::ToString(e.outcome)) + " " + Clock(e.idle_from) +
                     "-" + Clock(e.ended_at) + " pings=" + std::to_string(e.pings) + " avoided=" + avoided);
    }
    return rows;
  }
  static std::string Clock(const base::Time& t) { return base::FormatRfc3339(t).substr(11, 8); }
  std::string EpisodeEnd(int64_t id) {
    SQLite::Database raw(path_, SQLite::OPEN_READONLY);
    SQLite::Statement st(raw, "SELECT ended_by FROM episodes WHERE id = ?");
    st.bind(1, static_cast<int64_t>(id));
    return st.executeStep() ? st.getColumn(0).getString() : "missing";
  }
};

// What the front ends see of the plan of claude:a.
std::string PlanSeen(Service& s) {
  const auto view = s.Session("claude:a");
  if (!view || !view->plan) return "no plan";
  const model::Plan& p = *view->plan;
  return std::string(model::ToString(p.state)) + " until " + base::FormatRfc3339(p.until) +
         (p.indefinite ? " indefinite" : "");
}

std::string RulesSeen(Service& s) { return model::ToJson(s.ProjectRules()) + " " + PlanSeen(s); }

struct WriteCase {
  const char* name;
  void (*before)(WritesTest& t, Service& s);  // with space on the disk
  void (*act)(WritesTest& t, Service& s);     // the route's call while the disk is full
  std::string (*seen)(Service& s);            // what the front ends see of the change
  bool refused;                               // the call fails: nothing may change
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteCaseTest : public WritesTest, public ::testing::WithParamInterface<WriteCase> {};

model::ProjectRule TwoHoursFor(const std::string& project) {
  model::ProjectRule rule;
  rule.project = project;
  rule.hours = 2;
  return rule;
}

// Every call a route makes that writes the store, with the disk full: the call's answer, the service's
// state and the database after a restart agree, and a change the call reported lands once space is back.
TEST_P(WriteCaseTest, WhatTheCallerIsToldIsWhatARestartFinds) {
  const WriteCase& c = GetParam();
  BeginAt({Idle()});
  c.before(*this, *s_);
  const std::string unchanged = c.seen(*s_);

  std::optional<base::Error> answer;
  {
    FullDisk::Scope full;
    try {
      c.act(*this, *s_);
    } catch (const base::Error& e) {
      answer = e;
    }
  }
  const std::string shown = c.seen(*s_);
  if (c.refused) {
    ASSERT_TRUE(answer.has_value());
    // No shared kind: the API answers 500.
    EXPECT_THAT(answer->message(), ::testing::StartsWith("scheduler: "));
    EXPECT_EQ(shown, unchanged);
  } else {
    EXPECT_FALSE(answer.has_value()) << answer->message();
    EXPECT_NE(shown, unchanged);
  }

  Pass();  // space is back
  Restart();
  EXPECT_EQ(c.seen(*s_), shown);
}

const WriteCase kWriteCases[] = {
    {"StartPlan", [](WritesTest&, Service&) {},
     [](WritesTest& t, Service& s) { (void)s.StartPlan(t.ctx(), "claude:a", 2); }, PlanSeen, true},
    {"KeepIndefinitelyWithoutAPlan", [](WritesTest&, Service&) {},
     [](WritesTest& t, Service& s) { (void)s.KeepIndefinitely(t.ctx(), "claude:a"); }, PlanSeen, true},
    {"UpdateSettings", [](WritesTest&, Service&) {},
     [](WritesTest& t, Service& s) {
       model::Settings changed = s.Settings();
       changed.max_hours = 12;
       (void)s.UpdateSettings(t.ctx(), changed);
     },
     [](Service& s) { return model::ToJson(s.Settings()); }, true},
    {"SetProjectRule", [](WritesTest&, Service&) {},
     [](WritesTest& t, Service& s) { (void)s.SetProjectRule(t.ctx(), TwoHoursFor("/src/app")); }, RulesSeen,
     true},
    {"RemoveProjectRule",
     [](WritesTest& t, Service& s) { (void)s.SetProjectRule(t.ctx(), TwoHoursFor("/src/app")); },
     [](WritesTest& t, Service& s) { s.RemoveProjectRule(t.ctx(), "/src/app"); }, RulesSeen, true},
    {"ExtendPlan", [](WritesTest& t, Service& s) { (void)s.StartPlan(t.ctx(), "claude:a", 2); },
     [](WritesTest& t, Service& s) { (void)s.ExtendPlan(t.ctx(), "claude:a", 3); }, PlanSeen, false},
    {"KeepIndefinitelyAPlan", [](WritesTest& t, Service& s) { (void)s.StartPlan(t.ctx(), "claude:a", 2); },
     [](WritesTest& t, Service& s) { (void)s.KeepIndefinitely(t.ctx(), "claude:a"); }, PlanSeen, false},
    {"ResumePlan",
     [](WritesTest& t, Service& s) {
       (void)s.StartPlan(t.ctx(), "claude:a", 2);
       t.Pause();
     },
     [](WritesTest& t, Service& s) { (void)s.ResumePlan(t.ctx(), "claude:a"); }, PlanSeen, false},
    {"CancelPlan", [](WritesTest& t, Service& s) { (void)s.StartPlan(t.ctx(), "claude:a", 2); },
     [](WritesTest& t, Service& s) { s.CancelPlan(t.ctx(), "claude:a"); }, PlanSeen, false},
    {"CancelPausedPlan",
     [](WritesTest& t, Service& s) {
       (void)s.StartPlan(t.ctx(), "claude:a", 2);
       t.Pause();
     },
     [](WritesTest& t, Service& s) { s.CancelPlan(t.ctx(), "claude:a"); }, PlanSeen, false},
};

INSTANTIATE_TEST_SUITE_P(DiskFull, WriteCaseTest, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The user's stop of a plan whose idle period is open: the booking, the end of its experiment episode
// and the final row are all held while the disk is full, tried again in every pass, and land once space
// is back; no restart in between or after brings the plan back.
TEST_F(WritesTest, ACancelOfAPlanWithAnOpenPeriodLandsWhenSpaceIsBack) {
  PlanWithOpenPeriod();
  const int64_t plan_id = PlanOf("claude:a")->plan.id;
  store::Episode e;
  e.experiment = "subagents-v1";
  e.arm = "ping";
  e.cause = model::QuietCause::kSubagents;
  e.plan_id = plan_id;
  e.key = "claude:a";
  e.quiet_from = T("11:59:00");
  e.started_at = T("12:54:00");
  EpisodeRun ep;
  ep.episode = store_->InsertEpisode(ctx_, e).episode;
  ServicePeer::SetEpisode(*s_, "claude:a", ep);

  model::Subscription events = s_->Subscribe();
  {
    FullDisk::Scope full;
    s_->CancelPlan(ctx_, "claude:a");  // the route answers 204
    EXPECT_FALSE(PlanOf("claude:a").has_value());
    EXPECT_EQ(PlanSeen(*s_), "no plan");
    PassAt(T("12:55:00"));  // still full: held again, and not logged again
    EXPECT_THAT(logs_.With("scheduler: ledger write failed"), SizeIs(1));
  }
  EXPECT_THAT(store_->OpenPlans(ctx_), SizeIs(1));

  PassAt(T("12:56:00"));
  EXPECT_THAT(
      logs_.With("scheduler: held write landed"),
      ::testing::Contains(::testing::HasSubstr("write=\"ledger entry of plan " + std::to_string(plan_id))));
  EXPECT_TRUE(store_->OpenPlans(ctx_).empty());
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:a")->state, PlanState::kCancelled);
  EXPECT_TRUE(store_->Segments(ctx_).empty());
  ASSERT_THAT(Booked(), SizeIs(1));
  EXPECT_EQ(Booked()[0].ended_by, "cancelled");
  EXPECT_EQ(Booked()[0].ended_at, T("12:54:00"));  // the time of the stop, not of the write
  EXPECT_EQ(EpisodeEnd(ep.episode.id), "ended");
  EXPECT_EQ(ServicePeer::Totals(*s_).at("claude:a").pings, 1);
  std::vector<std::string> types;
  for (const auto& event : testing::Drain(*events.events)) types.push_back(event.type);
  EXPECT_THAT(types, ::testing::Contains("ledger"));

  Restart();
  EXPECT_EQ(PlanSeen(*s_), "no plan");
  PassAt(T("13:50:00"));  // when the old plan would have pinged again
  EXPECT_THAT(claude_out_->Calls(), SizeIs(1));
}

// A return that waits for its model call is booked with the stop too, and held the same way.
TEST_F(WritesTest, ACancelDuringAPendingReturnBooksItWhenSpaceIsBack) {
  PlanWithOpenPeriod();
  claude_->Append("claude:a", Human(T("13:00:00")));
  PassAt(T("13:00:30"));
  ASSERT_TRUE(PlanOf("claude:a")->pending.has_value());
  {
    FullDisk::Scope full;
    s_->CancelPlan(ctx_, "claude:a");
  }
  Pass();
  Restart();
  EXPECT_EQ(PlanSeen(*s_), "no plan");
  ASSERT_THAT(Booked(), SizeIs(1));
  EXPECT_EQ(Booked()[0].ended_by, "cancelled");
  EXPECT_EQ(Booked()[0].ended_at, T("13:00:00"));
}

// A ping delivered into a session after its plan was stopped, and answered, is priced into the plan row
// that waits to be written: the held write must not undo what the ping's own write moved into it.
TEST_F(WritesTest, AHeldPlanRowKeepsTheCostOfItsLaterPings) {
  PlanWithOpenPeriod();
  model::Session a = Idle();
  {
    FullDisk::Scope full;
    s_->CancelPlan(ctx_, "claude:a");
  }
  (void)Answer(a, T("12:55:00"), kWarmUsage);
  PassAt(T("12:55:20"));
  const double cost = StoredPings("claude:a").at(0).cost;
  ASSERT_GT(cost, 0);
  EXPECT_DOUBLE_EQ(store_->LastPlan(ctx_, "claude:a")->ping_cost, cost);
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:a")->state, PlanState::kCancelled);
}

// A ping whose delivery failed: the route reports the failure, and the ping's row says so once space is
// back; a restart neither counts it as delivered nor waits for its answer.
TEST_F(WritesTest, AFailedPingIsStoredAsFailedOnceSpaceIsBack) {
  BeginAt({Idle()});
  claude_out_->Then(With(Delivery::Outcome::kFail, true));
  std::optional<base::Error> answer;
  std::thread route([&] {
    try {
      (void)s_->PingNow(ctx_, "claude:a");
    } catch (const base::Error& e) {
      answer = e;
    }
  });
  ASSERT_TRUE(claude_out_->WaitHolding());
  {
    FullDisk::Scope full;
    claude_out_->Release();
    route.join();
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->message(), "the socket broke");
  EXPECT_THAT(StoredPings("claude:a"),
              ElementsAre(::testing::Field(&store::Ping::state, PingState::kSending)));

  Pass();
  EXPECT_EQ(StoredPings("claude:a").at(0).state, PingState::kFailed);
  Restart();
  EXPECT_THAT(ServicePeer::Pings(*s_), IsEmpty());
  EXPECT_EQ(s_->Pings("claude:a", 0).at(0).state, PingState::kFailed);
}

// Space that comes back after the last pass: the loop's own end tries the held writes once more.
TEST_F(WritesTest, TheLoopWritesWhatIsHeldWhenItStops) {
  BeginAt({Idle()});
  model::Settings slow = s_->Settings();
  slow.scan_seconds = 60;  // no second pass while the test runs
  (void)s_->UpdateSettings(ctx_, slow);
  (void)s_->StartPlan(ctx_, "claude:a", 2);
  ServicePeer::Unpoke(*s_);  // the loop passes once, then sleeps
  base::CancelContext run = base::WithCancel(ctx_);
  std::thread loop;
  {
    FullDisk::Scope full;
    s_->CancelPlan(ctx_, "claude:a");
    const uint64_t before = s_->Changes();
    loop = std::thread([&] { s_->Run(run.ctx); });
    // The loop's pass (its views rebuilt once the pass is all but done) tried the held row again, and
    // failed: still held, and said once.
    EXPECT_TRUE(base::PollUntil([&] { return s_->Changes() != before; }, 60s));
    EXPECT_TRUE(s_->Unwritten().has_value());
    EXPECT_THAT(logs_.With("scheduler: plan write failed"), SizeIs(1));
  }
  EXPECT_THAT(store_->OpenPlans(ctx_), SizeIs(1));
  run.cancel();
  loop.join();
  EXPECT_TRUE(store_->OpenPlans(ctx_).empty());
  EXPECT_FALSE(s_->Unwritten().has_value());
  EXPECT_THAT(logs_.With("level=ERROR msg=\"scheduler: stopped"), IsEmpty());
}

// A stop while the disk is still full: the loop's last try fails like the ones before it, and what is
// lost is said once, with the plans and the number of rows, for the server to fail with.
TEST_F(WritesTest, AStopWhileTheDiskIsFullSaysWhatIsLost) {
  PlanWithOpenPeriod();
  const std::string id = std::to_string(PlanOf("claude:a")->plan.id);
  model::Settings slow = s_->Settings();
  slow.scan_seconds = 60;
  (void)s_->UpdateSettings(ctx_, slow);
  ServicePeer::Unpoke(*s_);
  base::CancelContext run = base::WithCancel(ctx_);
  {
    FullDisk::Scope full;
    s_->CancelPlan(ctx_, "claude:a");  // its booking and its final row are held
    const uint64_t before = s_->Changes();
    std::thread loop([&] { s_->Run(run.ctx); });
    EXPECT_TRUE(base::PollUntil([&] { return s_->Changes() != before; }, 60s));
    run.cancel();
    loop.join();
  }
  // The refusal was said once, however often the loop tried again; then one line says what is lost.
  EXPECT_THAT(logs_.With("scheduler: ledger write failed"), SizeIs(1));
  const std::vector<std::string> lost = logs_.With("level=ERROR msg=\"scheduler: stopped");
  ASSERT_THAT(lost, SizeIs(1));
  EXPECT_THAT(lost[0], ::testing::HasSubstr(" plans=" + id + " rows=2"));
  const std::optional<base::Error> unwritten = s_->Unwritten();
  ASSERT_TRUE(unwritten.has_value());
  EXPECT_EQ(unwritten->message(),
            "scheduler: 2 rows of plan " + id + " could not be written before the stop");

  // What the stop lost: the restart finds the plan open again.
  Restart();
  EXPECT_EQ(PlanSeen(*s_).substr(0, 6), "active");
}

// A disk that stays full for minutes: each held write is said once when first refused and once when it
// lands, and in between one line a minute at most says how many are held and since when, whatever the
// number of passes.
TEST_F(WritesTest, AFullDiskIsToldOncePerWriteAndOnceAMinute) {
  PlanWithOpenPeriod();
  const std::string id = std::to_string(PlanOf("claude:a")->plan.id);
  {
    FullDisk::Scope full;
    Scan({Idle(), Idle("b", 4243)});  // a session whose sighting cannot be recorded
    PassAt(T("12:54:10"));
    s_->CancelPlan(ctx_, "claude:a");  // the booking and the final row are held
    for (base::Time t = T("12:54:15"); !t.After(T("12:57:10")); t = t.Add(5s)) PassAt(t);
  }
  // The plan row, refused by the first pass, and the booking of the stop.
  EXPECT_THAT(logs_.With("scheduler: plan write failed"), SizeIs(1));
  EXPECT_THAT(logs_.With("scheduler: ledger write failed"), SizeIs(1));
  EXPECT_THAT(logs_.With("scheduler: recording session sighting failed"), SizeIs(1));
  const std::vector<std::string> held = logs_.With("scheduler: writes held while the store refuses them");
  ASSERT_THAT(held, SizeIs(3));  // at 12:55:10, 12:56:10 and 12:57:10
  for (const std::string& line : held) {
    EXPECT_THAT(line, ::testing::HasSubstr("level=WARN"));
    EXPECT_THAT(line, ::testing::HasSubstr("rows=2 plans=" + id + " since=2026-03-07T12:54:10.000Z"));
  }

  PassAt(T("12:57:15"));  // space is back
  EXPECT_THAT(logs_.With("scheduler: held write landed"),
              ::testing::UnorderedElementsAre(::testing::HasSubstr("write=\"plan " + id + "\""),
                                              ::testing::HasSubstr("write=\"sighting of claude:b\""),
                                              ::testing::HasSubstr("write=\"ledger entry of plan " + id +
                                                                   " from 2026-03-07T11:59:00Z\"")));
  EXPECT_FALSE(s_->Unwritten().has_value());
  for (base::Time t = T("12:57:20"); !t.After(T("12:59:00")); t = t.Add(5s)) PassAt(t);
  EXPECT_THAT(logs_.With("scheduler: writes held"), SizeIs(3));
  EXPECT_THAT(logs_.With("level=ERROR"), SizeIs(2));
}

struct PeriodCase {
  const char* name;
  void (*before)(WritesTest& t);  // with space on the disk, after the first ping
  void (*during)(WritesTest& t);  // while the disk is full
  std::vector<std::string> rows;  // the ledger, as Rows writes it
  std::string learned;            // the learned lifetime of the session's model once space is back
};

void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.name; }

class PeriodCaseTest : public WritesTest,
                       public ::testing::WithParamInterface<std::tuple<PeriodCase, bool>> {};

// Every way in which an open idle period of a live plan ends, while the disk is full: the store refuses
// the booking, which is held and written once space is back, once; a restart then finds the plan past
// the period, with none of its own open. A stop while the booking is held restores the plan from before
// the period ended, and the transcript read again books it the same way.
TEST_P(PeriodCaseTest, ABookingTheStoreRefusedIsWrittenOnceSpaceIsBack) {
  const auto& [c, stop_while_full] = GetParam();
  PlanWithOpenPeriod();
  c.before(*this);
  {
    FullDisk::Scope full;
    c.during(*this);
    EXPECT_TRUE(s_->Unwritten().has_value());
    if (stop_while_full) s_.reset();
  }
  if (!stop_while_full) {
    EXPECT_THAT(Rows(), IsEmpty());
    Pass();  // space is back
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_THAT(store_->Segments(ctx_), IsEmpty());
    EXPECT_EQ(store_->Get(ctx_, "ttl:claude:claude-sonnet-4-5").value_or(""), c.learned);
    EXPECT_FALSE(s_->Unwritten().has_value());
  }
  Restart();
  EXPECT_EQ(Rows(), c.rows);
  ASSERT_TRUE(PlanOf("claude:a").has_value());
  EXPECT_FALSE(PlanOf("claude:a")->seg.has_value());
  EXPECT_THAT(store_->Segments(ctx_), IsEmpty());
  s_->CancelPlan(ctx_, "claude:a");
  EXPECT_EQ(Rows(), c.rows);
}

const PeriodCase kPeriodCases[] = {
    // Back after more than the lifetime of 1 hour, to a warm cache: (6 - 0.3) x 100,000 / 1e6 avoided.
    {"WarmReturn",
     [](WritesTest&) {},
     [](WritesTest& t) { t.Return(kWarmUsage); },
     {"returned saved 11:59:00-13:00:00 pings=1 avoided=0.5700"},
     ""},
    {"ColdReturn",
     [](WritesTest&) {},
     [](WritesTest& t) { t.Return(testing::kColdUsage); },
     {"invalidated wasted 11:59:00-13:00:00 pings=1 avoided=0.0000"},
     ""},
    {"ReturnWithoutACall",
     [](WritesTest&) {},
     [](WritesTest& t) { t.ReturnWithoutACall(); },
     {"invalidated wasted 11:59:00-13:00:00 pings=1 avoided=0.0000"},
     ""},
    {"CacheRunsOut",
     [](WritesTest& t) { t.AnswerWith(kWarmUsage); },
     [](WritesTest& t) { t.CacheRunsOut(); },
     {"cold wasted 11:59:00-13:55:00 pings=1 avoided=0.0000"},
     ""},
    // The cold answer also teaches a shorter lifetime: 56 minutes after the cache was written, less one.
    {"ColdPing",
     [](WritesTest&) {},
     [](WritesTest& t) { t.AnswerWith(testing::kColdUsage); },
     {"cold wasted 11:59:00-12:54:00 pings=1 avoided=0.0000"},
     "3300"},
    // The period's start moves to the user's late call; the return 6 minutes after it bought nothing.
    {"LateCallThenReturn",
     [](WritesTest&) {},
     [](WritesTest& t) {
       t.LateCall();
       t.Return(kWarmUsage);
     },
     {"returned wasted 12:53:55-13:00:00 pings=1 avoided=0.0000"},
     ""},
};

INSTANTIATE_TEST_SUITE_P(DiskFull, PeriodCaseTest,
                         ::testing::Combine(::testing::ValuesIn(kPeriodCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "StopWhileFull" : "SpaceBack");
                         });

// A write that landed although the store reported a failure: the held booking, written again, finds its
// row and adds none; the totals count it once.
TEST_F(WritesTest, ABookingThatLandedDespiteItsErrorIsNotBookedTwice) {
  PlanWithOpenPeriod();
  const store::Segment seg = store_->Segments(ctx_).at(0);
  {
    FullDisk::Scope full;
    Return(kWarmUsage);
  }
  (void)store_->CloseSegment(
      ctx_, std::nullopt, std::nullopt,
      store::EntryOf(seg, T("13:00:00"), std::string(model::kEndedReturned), model::Outcome::kSaved, 0.57));
  PassAt(T("13:00:40"));
  EXPECT_EQ(Rows(), std::vector<std::string>{"returned saved 11:59:00-13:00:00 pings=1 avoided=0.5700"});
  EXPECT_EQ(ServicePeer::Totals(*s_).at("claude:a").returns, 1);
  Restart();
  EXPECT_THAT(Booked(), SizeIs(1));
  EXPECT_FALSE(PlanOf("claude:a")->seg.has_value());
}

// An experiment episode of a live plan that ends while the disk is full is ended in the store once space
// is back, as it ended; a restart does not find it open and end it as interrupted.
TEST_F(WritesTest, TheEndOfAnEpisodeOfALivePlanLandsWhenSpaceIsBack) {
  PlanWithOpenPeriod();
  store::Episode e;
  e.experiment = "subagents-v1";
  e.arm = "ping";
  e.cause = model::QuietCause::kSubagents;
  e.plan_id = PlanOf("claude:a")->plan.id;
  e.key = "claude:a";
  e.model = "claude-sonnet-4-5";
  e.context_size = 100000;
  e.quiet_from = T("11:59:00");
  e.started_at = T("12:54:00");
  EpisodeRun ep;
  ep.episode = store_->InsertEpisode(ctx_, e).episode;
  ServicePeer::SetEpisode(*s_, "claude:a", ep);
  {
    FullDisk::Scope full;
    Return(kWarmUsage);  // the user's model call ends the episode
    EXPECT_THAT(logs_.With("scheduler: closing experiment episode failed"), SizeIs(1));
  }
  PassAt(T("13:00:40"));
  EXPECT_EQ(EpisodeEnd(ep.episode.id), "returned");
  Restart();
  EXPECT_EQ(EpisodeEnd(ep.episode.id), "returned");
}

// A segment of a plan that is no longer open, found at a start while the disk is full, is booked once
// space is back, without waiting for the next start.
TEST_F(WritesTest, AnOrphanSegmentIsBookedOnceSpaceIsBack) {
  PlanWithOpenPeriod();
  store::Plan ended = *store_->LastPlan(ctx_, "claude:a");
  ended.state = PlanState::kCancelled;
  store_->UpdatePlan(ctx_, ended);
  {
    FullDisk::Scope full;
    Restart();
    EXPECT_THAT(logs_.With("scheduler: closing orphan segment failed"), ::testing::Not(IsEmpty()));
  }
  Pass();
  EXPECT_EQ(Rows(), std::vector<std::string>{"expired wasted 11:59:00-12:54:00 pings=1 avoided=0.0000"});
  EXPECT_THAT(store_->Segments(ctx_), IsEmpty());
  EXPECT_EQ(ServicePeer::Totals(*s_).at("claude:a").pings, 1);
}

}  // namespace
}  // namespace emberline::scheduler
