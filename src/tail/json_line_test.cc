#include "tail/json_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace emberline::tail {
namespace {

TEST(JsonLineTest, PaddedLineCopiesTheLineAndShrinksAfterALongOne) {
  PaddedLine padded;
  const simdjson::padded_string_view view = padded.Copy(R"({"a":1})");
  EXPECT_EQ(std::string_view(view), R"({"a":1})");
  EXPECT_GE(view.capacity(), view.length() + simdjson::SIMDJSON_PADDING);
  EXPECT_EQ(std::string_view(padded.Copy("")), "");
  (void)padded.Copy(std::string(3 << 20, ' '));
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
  ASSERT_EQ(parser.Iterate(long_line, doc), simdjson::SUCCESS);
  ASSERT_EQ(doc["a"].get_string().get(a), simdjson::SUCCESS);
  EXPECT_EQ(a.size(), 300000u);
  EXPECT_GE(parser.Capacity(), long_line.size());
  parser.Shrink();
  EXPECT_EQ(parser.Capacity(), 0u);
  ASSERT_EQ(parser.Iterate(R"({"a":"c"})", doc), simdjson::SUCCESS);  // and it still parses
  ASSERT_EQ(doc["a"].get_string().get(a), simdjson::SUCCESS);
  EXPECT_EQ(a, "c");

  EXPECT_NE(parser.Iterate("", doc), simdjson::SUCCESS);
}

}  // namespace
}  // namespace emberline::tail
