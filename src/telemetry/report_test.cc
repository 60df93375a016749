/*
 * Follows usage statistics through BuildReport and checks the result as a record, as the exact
 * JSON text from Encode, and again after Decode. Rewrite is checked against the encoding of a
 * report edited by hand. Inputs are small enough to work out by hand, and times are fixed texts,
 * so no result depends on the clock or on another test.
 */
#include "telemetry/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"

namespace emberline::telemetry {
namespace {

using model::Harness;
using ::testing::ElementsAre;

TEST(SanitizeTest, KeepsTheAlphabetAndReplacesEverythingElse) {
  // The limit counts bytes written, not bytes read: after 63 letters there is room for one more
  // character, so the two-byte letter still goes in as a single "_" and the "zz" behind it is cut.
  const std::string a63(63, 'a');
  const std::string a64(64, 'a');
  const struct {
    std::string in, want;
  } cases[] = {
      {"claude-opus-4.5/x:Y_z09", "claude-opus-4.5/x:Y_z09"},
      {"gpt 5 codex", "gpt_5_codex"},
      {"mod\xC3\xA9l\xC3\xA8", "mod_l_"},  // each accented letter is one "_"
      {"\xE6\x97\xA5\xE6\x9C\xAC", "__"},  // two three-byte characters
      {"a\xFF\xFE"
       "b",
       "a__b"},            // invalid bytes count one each
      {"\xE6\x97", "__"},  // a cut-off sequence: two invalid bytes
      {"", "unknown"},
      {std::string(100, 'a'), a64},
      {a63 + "\xC3\xA9" + "zz", a63 + "_"},  // the 64th byte is a replaced character
      {a64 + "\xC3\xA9", a64},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.want) << c.in;
}

TEST(BuildReportTest, AnEmptyDayIsSchemaOneWithEveryKeyButTheOptionalOnes) {
  model::DayStats s;
  s.day = "2026-03-07";
  // A harness with zero sessions must leave no key, hence the empty sessions object below.
  s.sessions[Harness::kClaude] = 0;
  const Report r = BuildReport("0f0e", Build{"1.2.3", "linux", "amd64", "public", "appimage"}, s);
  // Comparing the whole text also fixes the order and spelling of the keys. An empty outcomes list
  // is still written, unlike the two optional lists.
  EXPECT_EQ(
      Encode(r),
      R"({"schema":1,"installId":"0f0e","day":"2026-03-07","version":"1.2.3","os":"linux","arch":"amd64",)"
      R"("profile":"public","installKind":"appimage","sessions":{},)"
      R"("plans":{"started":0,"indefinite":0,"hours":0},)"
      R"("pings":{"sent":0,"verified":0,"cold":0,"failed":0,"costUsd":0},"outcomes":[]})");
  const Report blank = BuildReport("", Build{}, model::DayStats{});
  EXPECT_EQ(blank.install_id, "unknown");
  EXPECT_EQ(blank.version, "unknown");
}

// Makes a row with 2 pings, 0.5 avoided and 100 context tokens, so two merged rows give 4 pings
// and 200 tokens.
model::OutcomeSum Sum(Harness h, std::string model, model::Outcome o, double ping_cost, double net) {
  model::OutcomeSum s;
  s.harness = h;
  s.model = std::move(model);
  s.outcome = o;
  s.ended_by = "returned";
  s.count = 1;
  s.pings = 2;
  s.ping_cost_usd = ping_cost;
  s.avoided_usd = 0.5;
  s.net_usd = net;
  s.context_tokens = 100;
  s.idle_minutes = 7;
  return s;
}

TEST(BuildReportTest, GroupsRoundsClampsAndSorts) {
  model::DayStats s;
  s.day = "2026-03-07";
  // The count of -1 must vanish from the sessions, not appear as 0.
  s.sessions = {{Harness::kCodex, 2}, {Harness::kClaude, 3}, {Harness::kUnset, -1}};
  s.plans = {2, -1, 1.00000049};
  s.pings = {5, 4, -2, 1, 0.0000015};
  s.outcomes = {
      Sum(Harness::kCodex, "gpt-5", model::Outcome::kWasted, -1, -0.25),
      Sum(Harness::kClaude, "op\xC3\xBCs", model::Outcome::kSaved, 0.0000004, 0.1),
      Sum(Harness::kClaude, "op\xC3\xA9s", model::Outcome::kSaved, 0.0000006,
          0.2),  // same key once sanitized
  };
  s.outcomes[2].count = -4;  // counts as 0
  s.outcomes[2].avoided_usd = std::nan("");
  model::ExperimentSum e;
  e.experiment = "keepalive-1";
  e.arm = "ping";
  e.harness = Harness::kClaude;
  e.model = "op";
  e.episodes = 3;
  // Each part rounds to 0.000001, so the cost becomes 0.000002; rounding the plain sum, 0.0000028,
  // would give 0.000003.
  e.ping_cost_usd = 0.0000014;
  e.rewrite_usd = 0.0000014;
  e.cost_usd = 99;
  e.cost_sq_usd = -5;
  model::ExperimentSum hold = e;
  hold.arm = "hold";
  s.experiments = {e, hold};
  // Sizes 49,999, 0 and -7 share the bucket from 0, giving 2 + 4 + 1 = 7 pings. 50,000 opens its
  // own bucket, 1,234,567 falls into the one from 1,000,000, and the row without pings adds
  // nothing.
  s.ping_context = {{Harness::kClaude, "op", 1'234'567, 1}, {Harness::kClaude, "op", 49'999, 2},
                    {Harness::kClaude, "op", 50'000, 3},    {Harness::kClaude, "op", 0, 4},
                    {Harness::kClaude, "op", 60'000, 0},    {Harness::kClaude, "op", -7, 1}};

  const Report r = BuildReport("id", Build{"1", "linux", "amd64", "p", "k"}, s);
  EXPECT_EQ(r.schema, 3);
  EXPECT_EQ(r.sessions, (std::map<std::string, int64_t>{{"claude", 3}, {"codex", 2}}));
  EXPECT_EQ(r.plans, (Plans{2, 0, 1}));
  EXPECT_EQ(r.pings, (Pings{5, 4, 0, 1, 0.000002}));

  ASSERT_EQ(r.outcomes.size(), 2u);
  const Outcome& merged = r.outcomes[0];
  EXPECT_EQ(merged.harness, "claude");
  EXPECT_EQ(merged.model, "op_s");
  EXPECT_EQ(merged.count, 1);
  EXPECT_EQ(merged.pings, 4);
  EXPECT_EQ(merged.ping_cost_usd, 0.000001);  // 0 + 0.000001: each rounded before the sum
  EXPECT_EQ(merged.avoided_usd, 0.5);         // NaN counts as 0
  // In binary, 0.1 + 0.2 is not exactly 0.3, so this sum needs the tolerant comparison.
  EXPECT_DOUBLE_EQ(merged.net_usd, 0.3);
  EXPECT_EQ(merged.context_tokens, 200);
  const Outcome& wasted = r.outcomes[1];
  EXPECT_EQ(wasted.harness, "codex");
  EXPECT_EQ(wasted.ping_cost_usd, 0);
  // Net may be negative, while the ping cost of -1 in the same row became 0.
  EXPECT_EQ(wasted.net_usd, -0.25);

  ASSERT_EQ(r.experiments.size(), 2u);
  EXPECT_EQ(r.experiments[0].arm, "hold");  // sorted
  EXPECT_EQ(r.experiments[1].ping_cost_usd, 0.000001);
  EXPECT_EQ(r.experiments[1].cost_usd, 0.000002);  // rounded parts summed, not the input's 99
  EXPECT_EQ(r.experiments[1].cost_sq_usd, 0);

  std::vector<std::pair<int64_t, int64_t>> buckets;
  for (const PingContext& p : r.ping_context) buckets.emplace_back(p.from_tokens, p.pings);
  EXPECT_THAT(buckets, ElementsAre(std::pair<int64_t, int64_t>{0, 7}, std::pair<int64_t, int64_t>{50'000, 3},
                                   std::pair<int64_t, int64_t>{1'000'000, 1}));

  const std::string bytes = Encode(r);
  EXPECT_NE(bytes.find(R"("netUsd":-0.25,)"), std::string::npos);
  EXPECT_NE(bytes.find(R"(],"experiments":[{"experiment":"keepalive-1","arm":"hold",)"), std::string::npos);
  EXPECT_TRUE(bytes.ends_with(R"({"harness":"claude","model":"op","fromTokens":1000000,"pings":1}]})"))
      << bytes;
  // Equality of doubles is exact here, so the JSON must carry enough digits to restore each
  // amount.
  EXPECT_EQ(Decode(bytes), r);

  s.ping_context.clear();
  EXPECT_EQ(BuildReport("id", Build{}, s).schema, 2);
}

TEST(RewriteTest, DropsRowsAndSetsTheSchemaOrLeavesTheBytesAlone) {
  model::DayStats s;
  s.day = "2026-03-07";
  model::ExperimentSum e;
  e.experiment = "x";
  s.experiments = {e};
  s.ping_context = {{Harness::kClaude, "op", 10, 1}};
  const Report full = BuildReport("id", Build{}, s);
  const std::string bytes = Encode(full);

  // Clearing the rows by hand leaves the schema number as it was, so the test sets the number that
  // Rewrite must reach by itself.
  Report want = full;
  want.ping_context.clear();
  want.schema = 2;
  const std::string without = Rewrite(bytes, DropPingContext);
  EXPECT_EQ(without, Encode(want));
  EXPECT_EQ(Rewrite(without, DropPingContext), without);
  want.experiments.clear();
  want.schema = 1;
  EXPECT_EQ(Rewrite(without, DropExperiments), Encode(want));

  // No JSON at all, JSON that is no object, and a member of the wrong type: each must come back
  // byte for byte.
  for (const std::string junk : {"not json", "[1,2]", R"({"schema":"three"})"})
    EXPECT_EQ(Rewrite(junk, DropPingContext), junk);
}

TEST(DayOfTest, IsTheUtcDate) {
  // 23:30 at two hours behind UTC is 01:30 UTC on the next day.
  EXPECT_EQ(DayOf(base::ParseRfc3339("2026-03-07T23:30:00-02:00")), "2026-03-08");
  EXPECT_EQ(DayOf(base::ParseRfc3339("2026-01-01T00:00:00Z")), "2026-01-01");
}

}  // namespace
}  // namespace emberline::telemetry
