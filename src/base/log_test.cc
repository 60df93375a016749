/*
 * Checks the exact text of log lines by sending them to a vector instead of a stream. Capture
 * supplies the write callback and a fixed clock, so a whole line, with its time and newline, can
 * be compared as a string. The remaining tests call LogQuote and ParseLogLevel directly, or use a
 * logger that has no sink.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"

namespace emberline::base {
namespace {

// A logger whose lines land in `lines` and whose clock stands still.
struct Capture {
  // The callback holds its own shared pointer to the vector. It copies each line into a string,
  // because the view points into a buffer that ends with the Log call.
  explicit Capture(LogLevel level = LogLevel::kInfo)
      : lines(std::make_shared<std::vector<std::string>>()),
        logger([sink = lines](std::string_view line) { sink->emplace_back(line); }, level,
               [] { return ParseRfc3339("2026-05-01T10:00:00.5+02:00"); }) {}

  // Must be declared before logger: members are initialised in this order, and the logger's
  // callback copies this pointer.
  std::shared_ptr<std::vector<std::string>> lines;
  Logger logger;
};

// The clock's .5 seconds appear as .500 since the format has three decimals, and the +02:00 offset
// is kept.
constexpr const char* kStamp = "time=2026-05-01T10:00:00.500+02:00";

TEST(LogTest, LineFormat) {
  Capture c;
  // Overload choice matters here: true takes the bool constructor over the integral template, and
  // the literal path takes the const char* one, without which it would convert to bool and print
  // true.
  c.logger.Info("started", {{"port", 8080}, {"ok", true}, {"path", "/tmp/x"}});
  ASSERT_EQ(c.lines->size(), 1u);
  EXPECT_EQ(c.lines->at(0), std::string(kStamp) + " level=INFO msg=started port=8080 ok=true path=/tmp/x\n");
}

TEST(LogTest, LevelNamesAndFiltering) {
  Capture c(LogLevel::kWarn);
  c.logger.Debug("d");
  c.logger.Info("i");
  c.logger.Warn("w");
  c.logger.Error("e");
  c.logger.Log(LogLevel::kError, "l");
  // Debug and Info fall below the threshold, so three of the five calls leave a line.
  ASSERT_EQ(c.lines->size(), 3u);
  EXPECT_EQ(c.lines->at(0), std::string(kStamp) + " level=WARN msg=w\n");
  EXPECT_EQ(c.lines->at(1), std::string(kStamp) + " level=ERROR msg=e\n");
  EXPECT_EQ(c.lines->at(2), std::string(kStamp) + " level=ERROR msg=l\n");
  EXPECT_FALSE(c.logger.Enabled(LogLevel::kInfo));
  EXPECT_TRUE(c.logger.Enabled(LogLevel::kWarn));

  Capture debug(LogLevel::kDebug);
  debug.logger.Debug("d");
  ASSERT_EQ(debug.lines->size(), 1u);
  EXPECT_EQ(debug.lines->at(0), std::string(kStamp) + " level=DEBUG msg=d\n");
}

TEST(LogTest, DefaultLoggerDropsEverything) {
  const Logger quiet;
  EXPECT_FALSE(quiet.Enabled(LogLevel::kError));
  // with copies the null sink along with the new prefix, so the derived logger drops records too;
  // the test passes by not crashing.
  quiet.with("component", "x").Error("nobody hears this");
}

TEST(LogTest, QuotesValuesThatNeedIt) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The byte \xff is quoted as invalid UTF-8, and U+00A0 because Quote escapes it, while a
  // printable é stays bare.
  const Case cases[] = {
      {"bare", "bare"},
      {"claude:abc-1_2/x.y", "claude:abc-1_2/x.y"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"tab\there", R"("tab\there")"},
      {"new\nline", R"("new\nline")"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      // Blanks, "=" and quotes count wherever they stand, also after non-ASCII text.
      {"caf\xc3\xa9 au lait", "\"caf\xc3\xa9 au lait\""},
      {"\xc3\xa9=1", "\"\xc3\xa9=1\""},
      {"\xe2\x82\xac\"", "\"\xe2\x82\xac\\\"\""},
      {"\xe2\x82\xac\n", "\"\xe2\x82\xac\\n\""},
      {"bad\xff", R"("bad\xff")"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
  };
  // The wanted text is added to the failure message to show which case broke.
  for (const Case& c : cases) EXPECT_EQ(LogQuote(c.in), c.want) << c.want;
}

TEST(LogTest, MessageAndValuesAreQuotedInTheLine) {
  Capture c;
  c.logger.Info("plan started", {{"key", ""}, {"title", "fix the build"}, {"q", "a=b"}});
  ASSERT_EQ(c.lines->size(), 1u);
  EXPECT_EQ(c.lines->at(0),
            std::string(kStamp) + R"( level=INFO msg="plan started" key="" title="fix the build" q="a=b")" + "\n");
}

TEST(LogTest, WithAttributesComeBeforeTheRecordsOwn) {
  Capture c;
  // with returns a new logger and leaves its source alone. The later lines from scheduler and
  // c.logger prove it: they carry one attribute and none.
  const Logger scheduler = c.logger.with("component", "scheduler");
  const Logger session = scheduler.with("key", "claude:1");
  session.Warn("ping failed", {{"n", 2}, {"why", "no socket"}});
  scheduler.Info("pass");
  c.logger.Info("bare");
  ASSERT_EQ(c.lines->size(), 3u);
  EXPECT_EQ(c.lines->at(0), std::string(kStamp) +
                                R"( level=WARN msg="ping failed" component=scheduler key=claude:1 n=2 why="no socket")" +
                                "\n");
  EXPECT_EQ(c.lines->at(1), std::string(kStamp) + " level=INFO msg=pass component=scheduler\n");
  EXPECT_EQ(c.lines->at(2), std::string(kStamp) + " level=INFO msg=bare\n");
}

TEST(LogTest, AttributeValues) {
  Capture c;
  const Error err = Error::wrap("store", Error("disk full"));
  // The doubles show both forms of the number format, 0.5 plain and 1e6 as 1e+06. The wrapped
  // error contains blanks and is quoted, whereas boom, taken out of the exception pointer, stays
  // bare.
  c.logger.Info("v", {{"d", 4 * kMinute},
                      {"f", 0.5},
                      {"big", 1e6},
                      {"neg", int64_t{-3}},
                      {"at", ParseRfc3339("2026-05-01T08:00:00Z")},
                      {"err", err},
                      {"ptr", std::make_exception_ptr(std::runtime_error("boom"))}});
  ASSERT_EQ(c.lines->size(), 1u);
  EXPECT_EQ(c.lines->at(0), std::string(kStamp) +
                                " level=INFO msg=v d=4m0s f=0.5 big=1e+06 neg=-3 at=2026-05-01T08:00:00.000Z"
                                R"( err="store: disk full" ptr=boom)"
                                "\n");
}

TEST(LogTest, ParseLogLevel) {
  EXPECT_EQ(ParseLogLevel("debug"), LogLevel::kDebug);
  EXPECT_EQ(ParseLogLevel("INFO"), LogLevel::kInfo);
  EXPECT_EQ(ParseLogLevel("Warn"), LogLevel::kWarn);
  EXPECT_EQ(ParseLogLevel("error"), LogLevel::kError);
  // Input is matched whole and not trimmed, so "info " with its trailing blank is refused just
  // like an unknown word.
  for (const char* bad : {"", "warning", "trace", "info "}) EXPECT_THROW((void)ParseLogLevel(bad), Error);
}

}  // namespace
}  // namespace emberline::base
