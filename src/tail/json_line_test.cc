/*
 * Checks the growth and release of the line buffers, the reading of record times, and parsing in a
 * Tailer's own buffer. The buffer tests put a short line before a long one, because capacity
 * depends on what was read earlier. The last test runs the whole path: Poll reads a real file and
 * hands its lines to a handler, which parses them with the calling thread's parser. That parser
 * outlives both handler and Tailer.
 */
#include "tail/json_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/temp_dir.h"
#include "tail/tailer.h"

namespace emberline::tail {
namespace {

TEST(JsonLineTest, PaddedLineCopiesTheLineAndShrinksAfterALongOne) {
  PaddedLine padded;
  const simdjson::padded_string_view view = padded.Copy(R"({"a":1})");
  EXPECT_EQ(std::string_view(view), R"({"a":1})");
  EXPECT_GE(view.capacity(), view.length() + simdjson::SIMDJSON_PADDING);
  // An empty line copies no bytes but still gets its padding. The storage is reused, so the
  // earlier view must not be read from here on.
  EXPECT_EQ(std::string_view(padded.Copy("")), "");
  (void)padded.Copy(std::string(3 << 20, ' '));
  // Doubling from 4096 stops at 4 MiB, the first size that holds 3 MiB plus the padding.
  EXPECT_GT(padded.Capacity(), size_t{3} << 20);
  padded.Shrink();
  EXPECT_EQ(padded.Capacity(), 0u);
}

TEST(JsonLineTest, LineParserGrowsByDoublingAndShrinksAfterLongLines) {
  LineParser parser;
  simdjson::ondemand::document doc;
  ASSERT_EQ(parser.Iterate(R"({"a":"b"})", doc), simdjson::SUCCESS);
  std::string_view a;
  ASSERT_EQ(doc["a"].get_string().get(a), simdjson::SUCCESS);
  EXPECT_EQ(a, "b");
  const size_t small = parser.Capacity();
  EXPECT_GE(small, 65536u);
  parser.Shrink();
  EXPECT_EQ(parser.Capacity(), small) << "what a short line needs is kept";

  const std::string long_line = R"({"a":")" + std::string(300000, 'x') + R"("})";
  // The line has 300008 bytes. Doubling from 65536 would reach 524288, past kKeepScratch, so Fit
  // rounds the line up to five steps of 64 KiB, 327680.
  ASSERT_EQ(parser.Iterate(long_line, doc), simdjson::SUCCESS);
  ASSERT_EQ(doc["a"].get_string().get(a), simdjson::SUCCESS);
  EXPECT_EQ(a.size(), 300000u);
  EXPECT_GE(parser.Capacity(), long_line.size());
  parser.Shrink();
  // Shrink replaced the parser, so doc and a are stale until the next Iterate.
  EXPECT_EQ(parser.Capacity(), 0u);
  ASSERT_EQ(parser.Iterate(R"({"a":"c"})", doc), simdjson::SUCCESS);  // and it still parses
  ASSERT_EQ(doc["a"].get_string().get(a), simdjson::SUCCESS);
  EXPECT_EQ(a, "c");

  EXPECT_NE(parser.Iterate("", doc), simdjson::SUCCESS);
}

TEST(JsonLineTest, LineTimesReadAsTheGeneralReaderReadsThem) {
  // The agents' own form takes a short road; every text must come out as the general reader has it.
  for (const std::string_view text : {
           "2026-12-16T10:00:00.123Z",
           "2026-12-16T10:00:00Z",
           "2026-12-16T10:00:00.123456789Z",
           "2026-12-16T10:00:00.1234567891234Z",
           "2024-02-29T23:59:59.999Z",
           "2028-12-31T00:00:00.5Z",
           "2026-12-16T12:00:00.123+02:00",
           "0001-01-01T00:00:00Z",
       }) {
    const base::Time got = ParseLineTime(text);
    const base::Time want = base::ParseRfc3339(text);
    EXPECT_EQ(got, want) << text;
    EXPECT_EQ(got.Offset(), want.Offset()) << text;
  }
  // The byte 0xb2 less '0' is 130 without sign but negative with it, so only an unsigned
  // comparison rejects it as a digit.
  for (const std::string_view text : {
           "",
           "2026-12-16",
           "2026-12-16T10:00:00.Z",
           "2026-12-16T10:00:00.12aZ",
           "2025-02-29T10:00:00Z",
           "2026-13-01T10:00:00Z",
           "2026-12-00T10:00:00Z",
           "2026-12-16T24:00:00Z",
           "2026-12-16T10:60:00Z",
           "2026-12-16T10:00:60Z",
           "2026-12-16 10:00:00Z",
           "2026-12-16T10:00:00",
           "x026-12-16T10:00:00Z",
           "2026-12-16T1a:00:00Z",
           "2026-12-16T10:00:0aZ",
           "2026-12-16T10:00/00Z",
           "2026-1\xb2-16T10:00:00Z",
       }) {
    EXPECT_TRUE(ParseLineTime(text).IsZero()) << text;
  }
}

// Parses each line where the Tailer delivers it, as the transcript follower does.
class InPlace : public Handler {
 public:
  void Line(std::string_view line) override {
    simdjson::ondemand::document doc;
    std::string_view s;
    if (ThreadParser().IterateInPlace(line, doc) != simdjson::SUCCESS ||
        doc["s"].get_string().get(s) != simdjson::SUCCESS) {
      // An empty string gives 0, so -1 marks only a line that failed.
      sizes.push_back(-1);
      return;
    }
    sizes.push_back(static_cast<int64_t>(s.size()));
    // Taken while the read is still running, since the scratch is given back when it ends.
    grown = std::max(grown, ThreadParser().Capacity());
  }
  void Reset() override {}

  std::vector<int64_t> sizes;
  size_t grown = 0;
};

TEST(JsonLineTest, TailerLinesParseInPlaceAndTheThreadsScratchIsGivenBack) {
  const base::TempDir dir("json-line-test");
  const std::string path = dir.Join("t.jsonl");
  // A long line, short ones followed by the next line's bytes, a broken one, and a last line whose
  // padding lies past the end of what was read.
  const std::string content = R"({"s":")" + std::string(400000, 'x') + "\"}\n" +
                              "{\"s\":\"ab\"}\n{\"s\":\n{\"s\":\"\"}\n{\"s\":\"end\"}\n";
  {
    // The enclosing block closes the stream, so the content is written out before Poll reads it.
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  InPlace handler;
  Tailer t(path, handler);
  ASSERT_FALSE(t.Poll().error.has_value());
  // The broken line gives -1 although the bytes after it hold a complete object: parsing must stop
  // at the line's length.
  EXPECT_EQ(handler.sizes, (std::vector<int64_t>{400000, 2, -1, 0, 3}));
  EXPECT_GT(handler.grown, kKeepScratch);
  EXPECT_LE(ThreadParser().Capacity(), kKeepScratch) << "given back when the read ended";
}

}  // namespace
}  // namespace emberline::tail
