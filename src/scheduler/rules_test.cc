// Tests of project rules: the checks and the cleaning of the path, the plans a rule starts, re-shapes
// and cancels, and when a rule may start a plan again after the session's last one ended.
#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "model/errors.h"
#include "scheduler/scheduler.h"
#include "scheduler/test_support.h"

namespace emberline::scheduler {
namespace {

using namespace std::chrono_literals;
using model::PlanState;
using model::ProjectRule;
using testing::EngineTest;
using testing::ErrorOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::T;

// The window of EngineTest::Idle: 19 pings of 55 minutes.
constexpr double kIdleWindow = 19 * 55 / 60.0;

ProjectRule Rule(std::string project, double hours, bool indefinite = false) {
  ProjectRule r;
  r.project = std::move(project);
  r.hours = hours;
  r.indefinite = indefinite;
  return r;
}

class RulesTest : public EngineTest {
 protected:
  static std::vector<std::string> Types(const std::vector<model::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type);
    return out;
  }
  // The index of the first event of the type, or the number of events when there is none.
  static size_t First(const std::vector<model::Event>& events, const std::string& type) {
    size_t i = 0;
    while (i < events.size() && events[i].type != type) ++i;
    return i;
  }
};

TEST_F(RulesTest, SetCleansThePathAndChecksTheLength) {
  BeginAt({});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    ProjectRule rule;
    const char* error;
  } refused[] = {
      {Rule("src/app", 2), "invalid: project must be an absolute path"},
      {Rule("", 2), "invalid: project must be an absolute path"},
      {Rule("/src/app", 2, true), "invalid: give either hours or indefinite, not both"},
      {Rule("/src/app", nan, true), "invalid: give either hours or indefinite, not both"},
      {Rule("/src/app", 0), "invalid: hours must be in (0, 36]"},
      {Rule("/src/app", -1), "invalid: hours must be in (0, 36]"},
      {Rule("/src/app", 36.001), "invalid: hours must be in (0, 36]"},
      {Rule("/src/app", nan), "invalid: hours must be in (0, 36]"},
  };
  auto sub = s_->Subscribe();
  for (const auto& c : refused) {
    const base::Error e = ErrorOf([&] { (void)s_->SetProjectRule(ctx_, c.rule); });
    EXPECT_STREQ(e.what(), c.error) << c.rule.project << " " << c.rule.hours;
    EXPECT_TRUE(base::is(e, model::ErrInvalid));
  }
  EXPECT_THAT(store_->ProjectRules(ctx_), IsEmpty());
  EXPECT_THAT(testing::Drain(*sub.events), IsEmpty());

  const ProjectRule lib = s_->SetProjectRule(ctx_, Rule("/src/app/../lib//", 36));
  EXPECT_EQ(lib.project, "/src/lib");
  EXPECT_EQ(lib.hours, 36);
  EXPECT_EQ(lib.created_at, T("12:00:00"));
  clock_->Advance(1min);
  EXPECT_EQ(s_->SetProjectRule(ctx_, Rule("/x/./y/..", 0, true)).project, "/x");
  EXPECT_EQ(s_->SetProjectRule(ctx_, Rule("/..", 1)).project, "/");
  const std::vector<ProjectRule> all = s_->ProjectRules();
  ASSERT_THAT(all, SizeIs(3));
  EXPECT_EQ(all[0].project, "/");
  EXPECT_EQ(all[1], lib);
  EXPECT_EQ(all[2].project, "/x");
  EXPECT_TRUE(all[2].indefinite);
  EXPECT_EQ(store_->ProjectRules(ctx_), all);
  // Without sessions, each set publishes the rules and nothing else.
  EXPECT_EQ(Types(testing::Drain(*sub.events)),
            (std::vector<std::string>{"projects", "projects", "projects"}));

  // Removing cleans the path the same way.
  s_->RemoveProjectRule(ctx_, "/src/lib/");
  EXPECT_THAT(store_->ProjectRules(ctx_), SizeIs(2));
  const base::Error gone = ErrorOf([&] { s_->RemoveProjectRule(ctx_, "/src/lib"); });
  EXPECT_STREQ(gone.what(), "not found: no rule for /src/lib");
  EXPECT_TRUE(base::is(gone, model::ErrNotFound));
  EXPECT_STREQ(ErrorOf([&] { s_->RemoveProjectRule(ctx_, "/a//b/../"); }).what(),
               "not found: no rule for /a");

  // A rule the store cannot keep changes nothing.
  {
    SQLite::Database raw(path_, SQLite::OPEN_READWRITE);
    raw.exec(
        "CREATE TRIGGER no_rules BEFORE INSERT ON project_rules BEGIN SELECT RAISE(ABORT, 'disk I/O error'); "
        "END");
  }
  const base::Error broken = ErrorOf([&] { (void)s_->SetProjectRule(ctx_, Rule("/src/new", 2)); });
  EXPECT_THAT(broken.what(), ::testing::StartsWith("scheduler: save project rule: "));
  EXPECT_THAT(broken.what(), HasSubstr("disk I/O error"));
  EXPECT_THAT(s_->ProjectRules(), SizeIs(2));
  sub.cancel();
}

TEST_F(RulesTest, ARuleStartsPlansForEveryReachableSessionOfItsProjectAndNoOther) {
  model::Session other = Idle("c", 3);
  other.project = "/src/other";
  model::Session unreachable = Idle("d", 4);
  unreachable.reach = model::Reach::kNone;
  BeginAt({Idle("a", 1), Idle("b", 2), other, unreachable, Idle("e", 5)});
  (void)s_->StartPlan(ctx_, "claude:e", 4);  // the user's own plan
  auto sub = s_->Subscribe();

  (void)s_->SetProjectRule(ctx_, Rule("/src/app", 2));
  for (const char* key : {"claude:a", "claude:b"}) {
    const auto run = PlanOf(key);
    ASSERT_TRUE(run.has_value()) << key;
    EXPECT_EQ(run->plan.project, "/src/app");
    EXPECT_EQ(run->plan.state, PlanState::kActive);
    EXPECT_EQ(run->plan.until, T("14:00:00"));
    EXPECT_EQ(run->plan.requested_hours, 2);
    EXPECT_FALSE(run->plan.indefinite);
  }
  EXPECT_FALSE(PlanOf("claude:c").has_value());
  EXPECT_FALSE(PlanOf("claude:d").has_value());
  EXPECT_THAT(logs_.With("project rule could not start a plan"), IsEmpty());  // not even a word for d
  const auto user = PlanOf("claude:e");
  EXPECT_EQ(user->plan.project, "");
  EXPECT_EQ(user->plan.until, T("16:00:00"));

  // The rules are published before the plans that the rule starts.
  const auto events = testing::Drain(*sub.events);
  EXPECT_LT(First(events, "projects"), First(events, "plan")) << ::testing::PrintToString(Types(events));
  EXPECT_LT(First(events, "plan"), events.size());

  // A session of the project that turns up later gets its plan in the next pass; none gets a second.
  model::Session late = Idle("f", 6);
  Scan({Idle("a", 1), Idle("b", 2), other, unreachable, Idle("e", 5), late});
  PassAt(T("12:00:05"));
  ASSERT_TRUE(PlanOf("claude:f").has_value());
  EXPECT_EQ(PlanOf("claude:f")->plan.project, "/src/app");
  SQLite::Database raw(path_, SQLite::OPEN_READONLY);
  EXPECT_EQ(store::testing::QueryInt(raw, "SELECT COUNT(*) FROM plans"), 4);
  sub.cancel();
}

TEST_F(RulesTest, SettingARuleAgainReshapesThePlansItStarted) {
  model::Session a = Idle("a", 1);
  BeginAt({a, Idle("e", 5)});
  (void)s_->StartPlan(ctx_, "claude:e", 4);
  (void)s_->SetProjectRule(ctx_, Rule("/src/app", 10));
  EXPECT_EQ(PlanOf("claude:a")->plan.until, T("22:00:00"));

  // A shorter rule moves the end earlier; the plan keeps its start and state.
  auto sub = s_->Subscribe();
  clock_->Set(T("13:00:00"));
  (void)s_->SetProjectRule(ctx_, Rule("/src/app", 2));
  const store::Plan two = PlanOf("claude:a")->plan;
  EXPECT_EQ(two.until, T("15:00:00"));
  EXPECT_EQ(two.started_at, T("12:00:00"));
  EXPECT_EQ(two.requested_hours, 2);
  EXPECT_DOUBLE_EQ(two.hours, 3);
  EXPECT_EQ(two.state, PlanState::kActive);
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:a")->until, T("15:00:00"));
  std::vector<model::Event> plans;
  for (auto& e : testing::Drain(*sub.events)) {
    if (e.type == "plan") plans.push_back(e);
  }
  ASSERT_THAT(plans, SizeIs(2));  // the write and the re-shaping itself
  for (const auto& e : plans) EXPECT_THAT(e.data, HasSubstr("\"key\":\"claude:a\""));

  // An indefinite rule keeps the session warm for its window from its latest turn, or from now.
  clock_->Set(T("13:30:00"));
  (void)s_->SetProjectRule(ctx_, Rule("/src/app", 0, true));
  const store::Plan indefinite = PlanOf("claude:a")->plan;
  EXPECT_TRUE(indefinite.indefinite);
  EXPECT_DOUBLE_EQ(indefinite.requested_hours, kIdleWindow);
  EXPECT_EQ(indefinite.until, T("13:30:00").Add(HoursDur(kIdleWindow)));

  // The user's plan is left alone throughout.
  const store::Plan user = PlanOf("claude:e")->plan;
  EXPECT_EQ(user.until, T("16:00:00"));
  EXPECT_FALSE(user.indefinite);
  sub.cancel();
}

TEST_F(RulesTest, RemovingARuleCancelsItsPlansWithTheReason) {
  BeginAt({Idle("a", 1), Idle("b", 2), Idle("e", 5)});
  (void)s_->StartPlan(ctx_, "claude:e", 4);
  (void)s_->SetProjectRule(ctx_, Rule("/src/app", 2));
  auto sub = s_->Subscribe();
  clock_->Set(T("12:30:00"));
  s_->RemoveProjectRule(ctx_, "/src/app");

  for (const char* key : {"claude:a", "claude:b"}) {
    EXPECT_FALSE(PlanOf(key).has_value()) << key;
    const auto stored = store_->LastPlan(ctx_, key);
    EXPECT_EQ(stored->state, PlanState::kCancelled);
    EXPECT_EQ(stored->reason, "the project is no longer kept warm");
    EXPECT_EQ(stored->ended_at, T("12:30:00"));
  }
  EXPECT_EQ(PlanOf("claude:e")->plan.state, PlanState::kActive);
  EXPECT_THAT(s_->ProjectRules(), IsEmpty());
  EXPECT_THAT(store_->ProjectRules(ctx_), IsEmpty());
  const auto events = testing::Drain(*sub.events);
  EXPECT_LT(First(events, "plan"), First(events, "projects")) << ::testing::PrintToString(Types(events));
  EXPECT_LT(First(events, "projects"), events.size());
  EXPECT_THAT(logs_.With("scheduler: project rule removed"), SizeIs(1));

  PassAt(T("12:30:05"));
  EXPECT_FALSE(PlanOf("claude:a").has_value());
  sub.cancel();
}

TEST_F(RulesTest, ARuleRespectsHowTheSessionsLastPlanEnded) {
  model::Session a = Idle("a", 1);
  model::Session b = Idle("b", 2);
  b.project = "/src/lib";
  BeginAt({a, b});

  // A cancellation made after the rule was set holds, also across a restart ...
  (void)s_->SetProjectRule(ctx_, Rule("/src/app", 2));
  ASSERT_TRUE(PlanOf("claude:a").has_value());
  clock_->Set(T("12:10:00"));
  s_->CancelPlan(ctx_, "claude:a");
  PassAt(T("12:10:05"));
  EXPECT_FALSE(PlanOf("claude:a").has_value());
  Begin();
  PassAt(T("12:10:10"));
  EXPECT_FALSE(PlanOf("claude:a").has_value());
  // ... until the rule is set again, which starts the plan in the same call.
  clock_->Set(T("12:20:00"));
  (void)s_->SetProjectRule(ctx_, Rule("/src/app", 2));
  ASSERT_TRUE(PlanOf("claude:a").has_value());
  EXPECT_EQ(PlanOf("claude:a")->plan.started_at, T("12:20:00"));

  // A plan that ended by itself is followed by the next one only after a new turn of the user.
  (void)s_->SetProjectRule(ctx_, Rule("/src/lib", 0.5));
  ASSERT_TRUE(PlanOf("claude:b").has_value());
  PassAt(T("12:50:00"));
  ASSERT_EQ(store_->LastPlan(ctx_, "claude:b")->state, PlanState::kDone);
  PassAt(T("12:55:00"));
  EXPECT_FALSE(PlanOf("claude:b").has_value());
  b.last_human = T("12:56:00");
  Scan({a, b});
  PassAt(T("12:56:05"));
  ASSERT_TRUE(PlanOf("claude:b").has_value());
  EXPECT_EQ(PlanOf("claude:b")->plan.started_at, T("12:56:05"));
}

}  // namespace
}  // namespace emberline::scheduler
