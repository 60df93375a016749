/*
 * Checks the price table in two groups: lookups and cost arithmetic on the built-in rows, and
 * loading of JSON price files. The first group works on `Default()` or on hand-made `Price`
 * values, so its figures follow from the built-in prices. The second writes small files into a
 * temporary directory that each test creates for itself, then compares the resulting table or the
 * text of the thrown `base::Error`. The row counts 38 and 39 and the quoted prices must change
 * together with the built-in table.
 */
#include "pricing/pricing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/files.h"
#include "base/temp_dir.h"

namespace emberline::pricing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// A temporary directory that the tests write price files into.
class TempDir : public base::TempDir {
 public:
  TempDir() : base::TempDir("emberline-pricing") {}
  /// Writes the file into the directory and returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string p = Join(name);
    base::WriteFileAtomic(p, text);
    return p;
  }
};

// Gives "" when no row matches, so an expected "" in a test means that the model must stay
// unpriced.
std::string RowName(const Table& t, const std::string& model) {
  const auto p = t.Lookup(model);
  return p ? p->name : "";
}

TEST(PricingTest, DefaultTableHasThe38RowsInOrder) {
  const Table t = Default();
  ASSERT_EQ(t.Prices().size(), 38u);
  EXPECT_EQ(t.Prices().front().name, "Claude Fable 5.1");
  EXPECT_EQ(t.Prices()[11].name, "Claude Opus 4.6");
  EXPECT_EQ(t.Prices()[21].name, "GPT-6.1 Sol");
  EXPECT_EQ(t.Prices().back().name, "GPT-OSS-20b");
  for (const Price& p : t.Prices()) EXPECT_NE(p.pattern, nullptr) << p.name;
}

// Row order decides between overlapping patterns. An id with an unlisted version, such as
// claude-opus-4-9 or gpt-5.3, must find nothing instead of borrowing the price of a shorter name.
TEST(PricingTest, LookupTakesTheFirstMatchingRow) {
  const Table t = Default();
  const struct {
    const char* model;
    const char* row;
  } cases[] = {
      {"claude-opus-4-6-20260101", "Claude Opus 4.6"},
      {"claude-opus-4-20250514", "Claude Opus 4"},
      {"claude-opus-4-9", ""},
      {"gpt-5.1-codex-mini", "GPT-5.1 Codex mini"},
      {"gpt-5-codex", "GPT-5"},
      {"gpt-5", "GPT-5"},
      {"gpt-5-mini", "GPT-5 mini"},
      {"gpt-5.3", ""},
      {"claude-fable-5-1", "Claude Fable 5.1"},
      {"claude-fable-5", "Claude Fable 5"},
      {"  US.Anthropic.Claude-Sonnet-4-5-20250929-v1:0  ", "Claude Sonnet 4.5"},
      {"claude-opus-4-1[1m]", "Claude Opus 4.1"},
      {"azure/openai/gpt-5-nano", "GPT-5 nano"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RowName(t, c.model), c.row) << c.model;
  EXPECT_EQ(t.Lookup("claude-opus-4-20250514")->output, 75);
  EXPECT_EQ(t.Lookup("claude-fable-5-1")->read, 0.25);
}

// Outer blanks go before the bracketed suffix does, so the blank in front of "[beta]" survives in
// "claude-x ". The prefix "openai/" is tried before "azure/", and neither is tried again:
// "openai/azure/" loses both, while "azure/openai/" loses only "azure/".
TEST(PricingTest, NormalizeRemovesEachPrefixOnceInOrder) {
  EXPECT_EQ(Normalize(" US.Anthropic.Claude-X [beta] "), "claude-x ");
  EXPECT_EQ(Normalize("azure/openai/gpt-5"), "openai/gpt-5");
  EXPECT_EQ(Normalize("openai/azure/gpt-5"), "gpt-5");
  EXPECT_EQ(Normalize("global.anthropic/claude"), "claude");
}

TEST(PricingTest, WorkedCostFigures) {
  const Table t = Default();
  // 100,000 tokens are 0.1M, so one rewrite at 10 per million costs 1.0, and the read part of a
  // ping at 0.5 per million costs 0.05.
  const model::Costs hour = t.Costs("claude-opus-4-6", 100'000, hours(1), minutes(5));
  EXPECT_TRUE(hour.known);
  EXPECT_EQ(hour.ping_interval, minutes(55));
  EXPECT_DOUBLE_EQ(hour.write_per_m, 10);
  EXPECT_DOUBLE_EQ(hour.recache, 1.0);
  EXPECT_DOUBLE_EQ(hour.ping, 0.050125);
  // The write price is worth 10 / 0.5 = 20 reads, and break-even is one less. At 55 minutes a
  // ping, 19 pings last about 17.4 hours.
  EXPECT_EQ(BreakEvenPings(hour.write_per_m, hour.read_per_m), 19);
  EXPECT_NEAR(hour.break_even_hours, 19 * 55 / 60.0, 1e-9);

  const model::Costs five = t.Costs("claude-opus-4-6", 100'000, minutes(5), minutes(5));
  EXPECT_EQ(five.ping_interval, std::chrono::seconds(150));
  EXPECT_DOUBLE_EQ(five.write_per_m, 6.25);
  // 6.25 / 0.5 = 12.5 is rounded down to 12 before one is taken off. 11 pings of 150 seconds make
  // 1650 seconds, or 0.458 hours.
  EXPECT_EQ(BreakEvenPings(five.write_per_m, five.read_per_m), 11);
  EXPECT_NEAR(five.break_even_hours, 0.458, 0.001);

  const model::Costs gpt = t.Costs("gpt-5", 10'000, minutes(30), minutes(5));
  EXPECT_DOUBLE_EQ(gpt.write_per_m, 1.25);
  EXPECT_EQ(BreakEvenPings(gpt.write_per_m, gpt.read_per_m), 9);
  EXPECT_EQ(gpt.ping_interval, minutes(25));
  EXPECT_DOUBLE_EQ(gpt.break_even_hours, 3.75);

  // The interval needs no price, so it is filled in even for an unknown model, while the amounts
  // stay 0.
  const model::Costs unknown = t.Costs("mystery", 10'000, minutes(30), minutes(5));
  EXPECT_FALSE(unknown.known);
  EXPECT_EQ(unknown.ping_interval, minutes(25));
  EXPECT_EQ(unknown.recache, 0);
  EXPECT_EQ(unknown.break_even_hours, 0);
}

// A write price of 0 counts as not set. The fallback runs one way: one hour takes the 5-minute
// price and then the input price, but five minutes never takes the one-hour price.
TEST(PricingTest, WritePriceFallsBackToFiveMinutesThenInput) {
  Price p{"r", "r", 2, 0, 0.1, 6.25, 0, nullptr};
  EXPECT_EQ(p.WritePrice(hours(1)), 6.25);
  p.write_5m = 0;
  EXPECT_EQ(p.WritePrice(hours(1)), 2);
  p.write_1h = 10;
  EXPECT_EQ(p.WritePrice(hours(1)), 10);
  EXPECT_EQ(p.WritePrice(minutes(5)), 2);
}

TEST(PricingTest, CostAndAvoided) {
  // Copied into a local because the temporary table ends with this statement.
  const Price p = *Default().Lookup("claude-opus-4-6");
  // 1M of each kind: input 5, output 25, read 0.5, 5m write 6.25, 1h write 10.
  EXPECT_DOUBLE_EQ(p.Cost(model::Usage{1'000'000, 1'000'000, 1'000'000, 1'000'000, 1'000'000}), 46.75);
  // Avoided is the write price less the read price: 0.1M * (10 - 0.5) = 0.95.
  EXPECT_DOUBLE_EQ(p.Avoided(100'000, hours(1)), 0.95);
  EXPECT_EQ(Price{}.Cost(model::Usage{1, 2, 3, 4, 5}), 0);
}

TEST(PricingTest, IntervalAndBreakEvenNeverDivideByZeroOrGoNegative) {
  // Subtracting the whole margin would leave nothing here, so the interval is half of the first
  // argument.
  EXPECT_EQ(Interval(minutes(5), minutes(5)), std::chrono::seconds(150));
  EXPECT_EQ(Interval(minutes(60), minutes(5)), minutes(55));
  EXPECT_EQ(Interval(base::Duration(0), minutes(5)), base::Duration(0));
  EXPECT_EQ(Interval(-minutes(5), minutes(5)), base::Duration(0));
  EXPECT_EQ(Interval(base::Duration(3), base::Duration(0)), base::Duration(3));
  // The half is taken in whole ticks: 3 / 2 gives 1.
  EXPECT_EQ(Interval(base::Duration(3), minutes(1)), base::Duration(1));

  EXPECT_EQ(BreakEvenPings(10, 0), 0);
  // Equal prices give a quotient of 1, less one is 0; a write cheaper than a read is held at 0
  // too.
  EXPECT_EQ(BreakEvenPings(0.5, 0.5), 0);
  EXPECT_EQ(BreakEvenPings(0.4, 0.5), 0);
  EXPECT_EQ(BreakEvenPings(1, -1), 0);
  EXPECT_EQ(BreakEvenPings(std::nan(""), 1), 0);
  EXPECT_EQ(BreakEvenPings(1, std::nan("")), 0);
  // The quotient overflows to infinity, which must be capped before the conversion to an integer.
  EXPECT_EQ(BreakEvenPings(1e300, 1e-300), std::numeric_limits<int64_t>::max());
  // A quotient just below a whole number in floating point counts as that number: 0.3 / 0.1 is 2.9999...
  EXPECT_EQ(BreakEvenPings(0.3, 0.1), 2);
  // Kept in a variable so that the table outlives the loop over its rows.
  const Table table = Default();
  for (const Price& p : table.Prices()) {
    EXPECT_GE(BreakEvenPings(p.WritePrice(hours(1)), p.read), 0) << p.name;
  }
}

TEST(PricingLoadTest, MissingFileOrEmptyPathGivesTheBuiltInTable) {
  TempDir dir;
  EXPECT_EQ(Load("").Prices().size(), 38u);
  EXPECT_EQ(Load(dir.path() + "/pricing.json").Prices().size(), 38u);
}

// One file row plus the 38 built-in ones makes 39. The keys are written in odd case on purpose:
// they are matched without regard to case.
TEST(PricingLoadTest, FileRowsStandBeforeTheBuiltInOnes) {
  TempDir dir;
  const std::string path = dir.Write(
      "pricing.json", R"({"Prices":[{"NAME":"x","match":"my-model","input":1,"output":2,"cacheread":0.1}]})");
  const Table t = Load(path);
  ASSERT_EQ(t.Prices().size(), 39u);
  const auto mine = t.Lookup("my-model-2");
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->name, "x");
  // The row sets no write price, so both durations fall back to its input price of 1.
  EXPECT_EQ(mine->WritePrice(hours(1)), 1);
  EXPECT_EQ(mine->WritePrice(minutes(5)), 1);
  EXPECT_EQ(RowName(t, "claude-opus-4-6"), "Claude Opus 4.6");
}

// With "replace" and no "prices" the table is empty, which is a valid result and not an error.
TEST(PricingLoadTest, ReplaceDropsTheBuiltInRows) {
  TempDir dir;
  EXPECT_TRUE(Load(dir.Write("a.json", R"({"replace":true})")).Prices().empty());
  EXPECT_FALSE(Load(dir.Write("b.json", R"({"replace":true})")).Lookup("claude-opus-4-6").has_value());
  EXPECT_EQ(
      Load(dir.Write("c.json", R"({"replace":true,"prices":[{"name":"y","match":"y"}]})")).Prices().size(),
      1u);
}

// The whole message is compared, including the escaped quote in a row's name. An empty pattern is
// reported like an absent one, and a good first row does not hide a bad second one.
TEST(PricingLoadTest, ErrorTexts) {
  TempDir dir;
  const struct {
    const char* file;
    const char* body;
    const char* reason;  // what follows "pricing: <path>: "
  } cases[] = {
      {"nomatch.json", R"({"prices":[{"name":"a","input":1}]})", "price \"a\" has no match pattern"},
      {"negative.json", R"({"prices":[{"name":"b\"q","match":"b","cacheRead":-1}]})",
       "price \"b\\\"q\" has an invalid amount"},
      {"badre.json", R"({"prices":[{"name":"c","match":"("}]})", "price \"c\": missing ): ("},
      {"second.json", R"({"prices":[{"name":"ok","match":"ok"},{"name":"d","match":""}]})",
       "price \"d\" has no match pattern"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Write(c.file, c.body);
    try {
      (void)Load(path);
      // Without this, a load that throws nothing would pass unnoticed.
      ADD_FAILURE() << c.file << " loaded";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), "pricing: " + path + ": " + c.reason);
    }
  }
}

// Covers broken syntax, wrong JSON types, a number too large for a double (1e400) and a top-level
// array. Only the start of the message is checked, as the rest is the decoder's wording.
TEST(PricingLoadTest, UndecodableFilesFailWithThePathInFront) {
  TempDir dir;
  for (const char* body :
       {"not json", R"({"prices":{}})", R"({"prices":[{"name":1}]})", R"({"replace":"yes"})",
        R"({"prices":[{"name":"e","match":"e","input":1e400}]})", "[1]"}) {
    const std::string path = dir.Write("bad.json", body);
    try {
      (void)Load(path);
      ADD_FAILURE() << body << " loaded";
    } catch (const base::Error& e) {
      // With a start position of 0, rfind can match only at the beginning, so 0 means that the
      // text starts with the prefix.
      EXPECT_EQ(std::string(e.what()).rfind("pricing: " + path + ": ", 0), 0u) << e.what();
    }
  }
}

TEST(PricingLoadTest, OtherReadErrorsAreReturnedAsTheyAre) {
  TempDir dir;
  // A directory where the file should be cannot be read as a file.
  const std::string path = dir.path() + "/pricing.json";
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  try {
    (void)Load(path);
    ADD_FAILURE() << "loaded a directory";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("pricing: ", 0), std::string::npos) << e.what();
    // A missing file gives the built-in table, so this error must stay distinguishable from that
    // case.
    EXPECT_FALSE(base::is(e, base::ErrNotExist));
  }
}

}  // namespace
}  // namespace emberline::pricing
