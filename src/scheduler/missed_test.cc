// Tests of the missed-savings estimate: the gaps it counts and how, the open gap after the last call,
// the order of the rows and the sessions it leaves out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scheduler/scheduler.h"
#include "scheduler/test_support.h"

namespace emberline::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::Assistant;
using testing::EngineTest;
using ::testing::IsEmpty;
using testing::T;

// Claude Sonnet 4.5 (output 15, cache read 0.3, 1-hour write 6 dollars per million) over a context of
// 100,000 tokens with a one-hour cache: a ping costs 5 x 15 + 100,000 x 0.3 per million, a return to a
// warm cache avoids (6 - 0.3) x 100,000 per million. With a margin of 5 minutes the ping interval is
// 55 minutes; the break-even time of 19 pings is capped at 10 hours, so at most 10 pings fit.
constexpr double kPing = (5 * 15 + 100000 * 0.3) / 1e6;
constexpr double kAvoided = (6 - 0.3) * 100000 / 1e6;
constexpr model::Usage kCall{0, 5, 100000, 0, 0};

class MissedTest : public EngineTest {
 protected:
  // A session whose model calls the source holds, each made at the given time; `working` marks the
  // calls after which the agent went on working.
  model::Session WithCalls(const std::string& id, const std::vector<base::Time>& calls,
                           bool working = false) {
    model::Session s = Idle(id, ++pid_);
    s.title = "title " + id;
    s.project = "/src/" + id;
    for (const base::Time& at : calls) {
      model::Activity call = Assistant(at, kCall);
      call.working = working;
      claude_->Append(s.key, call);
    }
    return s;
  }
  // A session with two calls: the gap between them, ending a minute before now (23:00), so that the
  // open gap after it is still covered by the plan.
  model::Session Gap(const std::string& id, Duration gap) {
    return WithCalls(id, {T("22:59:00").Add(-gap), T("22:59:00")});
  }
  void BeginAt(const std::vector<model::Session>& sessions) {
    clock_->Set(T("23:00:00"));
    Scan(sessions);
    Begin();
    (void)s_->UpdateSettings(ctx_, model::Settings{10, 5, 5, false});
    Pass();
  }
  int64_t pid_ = 100;
};

TEST_F(MissedTest, GapsAreCountedWithStrictBoundsOnBothSidesAndRowsSortByNetThenKey) {
  model::Session open_working = WithCalls("o3", {T("12:00:00")});
  open_working.status = model::Status::kWorking;
  model::Session zero = Gap("z", 3h);
  zero.cache_ttl = 1ns;  // no room for a ping between two refreshes
  BeginAt({
      Gap("g1", 50min),                  // within the interval: nothing
      Gap("g2", 58min),                  // 1 ping, but the return was within the lifetime: wasted
      Gap("g3", 60min),                  // exactly the lifetime: wasted
      Gap("g4", 60min + 1ms),            // 1 ping bridged it
      Gap("g5", 3h),                     // 3 pings bridged it
      Gap("g6", 610min - 1ms),           // 10 pings just bridged it
      Gap("g7", 610min),                 // exactly the lifetime past 10 pings: wasted
      Gap("g8", 12h),                    // 10 pings, then cold: wasted
      WithCalls("o1", {T("18:00:00")}),  // open for 5 hours: the plan would still run
      WithCalls("o2", {T("12:00:00")}),  // open for 11 hours: its 10 pings were spent in vain
      open_working,                      // a working session's open gap never counts
      WithCalls("w", {T("12:00:00"), T("15:00:00")}, true),  // no idle gap after a working call
      WithCalls("early", {T("06:00:00"), T("09:00:00")}),    // both calls before since
      zero,
  });

  const model::Missed m = s_->Missed(T("10:00:00"));
  EXPECT_EQ(m.since, T("10:00:00"));
  EXPECT_EQ(m.hours, 10);
  std::vector<std::string> keys;
  for (const auto& row : m.sessions) keys.push_back(row.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"claude:g4", "claude:g5", "claude:g6", "claude:g2", "claude:g3",
                                            "claude:g7", "claude:g8", "claude:o2"}));

  const struct {
    int64_t returns, expired;
    double saved, wasted;
  } want[] = {
      {1, 0, kAvoided - kPing, 0},       // g4
      {1, 0, kAvoided - 3 * kPing, 0},   // g5
      {1, 0, kAvoided - 10 * kPing, 0},  // g6
      {0, 1, 0, kPing},                  // g2
      {0, 1, 0, kPing},                  // g3
      {0, 1, 0, 10 * kPing},             // g7
      {0, 1, 0, 10 * kPing},             // g8
      {0, 1, 0, 10 * kPing},             // o2
  };
  ASSERT_EQ(m.sessions.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const model::MissedSession& row = m.sessions[i];
    SCOPED_TRACE(row.key);
    EXPECT_EQ(row.returns, want[i].returns);
    EXPECT_EQ(row.expired, want[i].expired);
    EXPECT_NEAR(row.saved, want[i].saved, 1e-12);
    EXPECT_NEAR(row.wasted, want[i].wasted, 1e-12);
    EXPECT_NEAR(row.net, want[i].saved - want[i].wasted, 1e-12);
    EXPECT_TRUE(row.known);
    EXPECT_EQ(row.model, "claude-sonnet-4-5");
  }
  EXPECT_EQ(m.sessions[0].title, "title g4");
  EXPECT_EQ(m.sessions[0].project, "/src/g4");
  EXPECT_EQ(m.returns, 3);
  EXPECT_EQ(m.expired, 5);
  EXPECT_NEAR(m.saved, 3 * kAvoided - 14 * kPing, 1e-12);
  EXPECT_NEAR(m.wasted, 32 * kPing, 1e-12);
  EXPECT_NEAR(m.net, m.saved - m.wasted, 1e-12);

  // A plan shorter than the ping interval fits no ping: nothing counts and no session gives a row.
  (void)s_->UpdateSettings(ctx_, model::Settings{0.5, 5, 5, false});
  const model::Missed none = s_->Missed(T("10:00:00"));
  EXPECT_THAT(none.sessions, IsEmpty());
  EXPECT_EQ(none.returns + none.expired, 0);
  EXPECT_EQ(none.net, 0);
}

TEST_F(MissedTest, ACallNamingNoModelIsPricedAsItsSessionAndAnUnknownModelCountsNothing) {
  model::Session unknown = Gap("u", 3h);
  unknown.model = "some-model-nobody-prices";
  model::Session named = WithCalls("n", {});
  named.model = "some-model-nobody-prices";
  model::Activity first = Assistant(T("19:59:00"), kCall, {}, "claude-sonnet-4-5");
  claude_->Append(named.key, first);
  claude_->Append(named.key, Assistant(T("22:59:00"), kCall));
  BeginAt({unknown, named});

  const model::Missed m = s_->Missed({});
  ASSERT_EQ(m.sessions.size(), 1u);
  EXPECT_EQ(m.sessions[0].key, "claude:n");
  EXPECT_EQ(m.sessions[0].returns, 1);
  EXPECT_NEAR(m.sessions[0].saved, kAvoided - 3 * kPing, 1e-12);
}

}  // namespace
}  // namespace emberline::scheduler
