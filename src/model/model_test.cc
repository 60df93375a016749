/*
 * Checks the value layer of the model: the ping text and its parser, error kinds, token-count
 * arithmetic, the anchor time of a record and the enum strings. The tests share no state, so they
 * can run in any order. Where a test loops over a table of cases, the case's text, name or input
 * is streamed into the failure message, so that the failing row can be told apart. Expected
 * strings are literals, so a change to the marker or to one of these wire strings must be made
 * here too.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/error.h"
#include "model/enums.h"
#include "model/errors.h"
#include "model/ping.h"
#include "model/types.h"

namespace emberline::model {
namespace {

TEST(PingTest, FormatsTheMessage) {
  EXPECT_EQ(FormatPing("0123456789abcdef"), "[emberline id=0123456789abcdef] Reply only: pong");
}

// The rows fix the marker's grammar. The id part is optional as a whole, so "[emberline]" is found
// with an empty id, but "[emberline id=]" is not found, because an id needs at least one
// character. With two markers the leftmost wins.
TEST(PingTest, ParsesTheMarkerAnywhere) {
  const struct {
    const char* text;
    const char* id;
    bool found;
  } cases[] = {
      {"[emberline id=0123456789abcdef] Reply only: pong", "0123456789abcdef", true},
      {"see [emberline id=a_B-9] in the middle", "a_B-9", true},
      {"[emberline]", "", true},
      {"[emberline id=]", "", false},
      {"[emberline id=a b]", "", false},
      {"emberline id=abc", "", false},
      {"", "", false},
      {"[emberline id=x] then [emberline id=y]", "x", true},
  };
  for (const auto& c : cases) {
    const ParsedPing p = ParsePing(c.text);
    EXPECT_EQ(p.found, c.found) << c.text;
    EXPECT_EQ(p.id, c.id) << c.text;
  }
}

TEST(PingTest, BeginsWithMarkerIgnoresSurroundingWhiteSpaceOnly) {
  EXPECT_TRUE(BeginsWithMarker("  \n[emberline id=1] Reply only: pong"));
  EXPECT_TRUE(BeginsWithMarker("[emberline]"));
  // ParsePing would find this marker; the difference between the two functions is what separates a
  // ping from a turn that quotes one.
  EXPECT_FALSE(BeginsWithMarker("why did [emberline id=1] appear?"));
  EXPECT_FALSE(BeginsWithMarker(""));
}

TEST(PingTest, ContextBuckets) {
  // Covers both sides of a bucket edge and both clamps: 999'999 / 50'000 is 19 in integer
  // division, and 19 * 50'000 is 950'000.
  const std::pair<int64_t, int64_t> cases[] = {
      {49'999, 0}, {50'000, 50'000}, {999'999, 950'000}, {1'000'000, 1'000'000}, {5'000'000, 1'000'000}, {-3, 0},
  };
  for (const auto& [tokens, want] : cases) EXPECT_EQ(PingContextBucketOf(tokens), want) << tokens;
}

TEST(ErrorKindTest, FoundThroughWrappingAndNeverByText) {
  const base::Error detailed(ErrNotFound, "no plan for claude:x");
  EXPECT_EQ(std::string(detailed.what()), "not found: no plan for claude:x");
  const base::Error twice = base::Error::wrap("api", base::Error::wrap("scheduler", detailed));
  EXPECT_TRUE(base::is(twice, ErrNotFound));
  EXPECT_FALSE(base::is(twice, ErrConflict));
  // Equal text is not enough: an error matches a kind only when it was built from that kind,
  // directly or below any wrapping.
  EXPECT_FALSE(base::is(base::Error("not found"), ErrNotFound));
}

TEST(UsageTest, ContextCacheWriteAndAdd) {
  Usage u{10, 20, 300, 4, 5};
  // 10 + 300 + 4 + 5; the 20 output tokens are not part of the context.
  EXPECT_EQ(u.Context(), 319);
  EXPECT_EQ(u.CacheWrite(), 9);
  u.Add(Usage{1, 2, 3, 4, 5});
  EXPECT_EQ(u, (Usage{11, 22, 303, 8, 10}));
}

TEST(UsageTest, SumsSaturateAtTheLimits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // "just fits" reaches the limit by exact addition, which tells a true sum from a saturated one
  // one step further on.
  const struct {
    const char* name;
    Usage a;
    Usage b;
    Usage sum;
  } cases[] = {
      {"two largest counts", {kMax, 0, 0, 0, 0}, {kMax, 0, 0, 0, 0}, {kMax, 0, 0, 0, 0}},
      {"every field", {kMax, kMax, kMax, kMax, kMax}, {1, 2, 3, 4, 5}, {kMax, kMax, kMax, kMax, kMax}},
      {"just fits", {kMax - 1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {kMax, 0, 0, 0, 0}},
      {"negative counts", {kMin, 0, 0, 0, 0}, {-1, 0, 0, 0, 0}, {kMin, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Usage u = c.a;
    u.Add(c.b);
    EXPECT_EQ(u, c.sum) << c.name;
  }
  const Usage full{kMax, kMax, kMax, kMax, kMax};
  EXPECT_EQ(full.Context(), kMax);
  EXPECT_EQ(full.CacheWrite(), kMax);
  EXPECT_EQ(SubtractCounts(kMin, 1), kMin);
  EXPECT_EQ(SubtractCounts(kMax, -1), kMax);
  EXPECT_EQ(SubtractCounts(kMax, kMax), 0);
}

TEST(ActivityTest, AnchorPrefersTheSentTime) {
  Activity a;
  a.at = base::Time::FromUnix(100);
  EXPECT_EQ(a.Anchor(), a.at);
  // The sent time wins although it is the earlier of the two.
  a.sent = base::Time::FromUnix(90);
  EXPECT_EQ(a.Anchor(), a.sent);
}

TEST(EnumTest, WireStringsRoundTrip) {
  for (auto s : {PlanState::kActive, PlanState::kPaused, PlanState::kDone, PlanState::kFailed, PlanState::kCancelled,
                 PlanState::kEnded}) {
    // Parse returns an optional, so an unknown string would fail this comparison as well as a
    // wrong value.
    EXPECT_EQ(Parse<PlanState>(ToString(s)), s);
  }
  EXPECT_EQ(ToString(ActivityKind::kPingReply), "pingReply");
  EXPECT_EQ(ToString(Reach::kNone), "none");
  EXPECT_EQ(ToString(QuietCause::kUnset), "");
  EXPECT_EQ(Parse<PingState>("withdrawn"), PingState::kWithdrawn);
  EXPECT_FALSE(Parse<Harness>("Claude").has_value());
  EXPECT_TRUE(IsLive(PlanState::kPaused));
  EXPECT_FALSE(IsLive(PlanState::kDone));
  EXPECT_TRUE(IsUnsettled(PingState::kSeen));
  EXPECT_FALSE(IsUnsettled(PingState::kVerified));
}

}  // namespace
}  // namespace emberline::model
