/*
 * Checks the transcript line filter, the probe search and the JSON value readers against small
 * inputs with known answers. The filter and search tests slide a match over a range of offsets, so
 * that it meets each alignment within a vector and also ends flush with the text. The reader tests
 * parse JSON with simdjson and let ReadDocument drive a callback, which hands each value to
 * ReadInt, ReadString or a nested ReadObject. Values are read in document order while the parser
 * and the padded text are alive, and a callback that returns false fails the read.
 */
#include "claude/json_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace emberline::claude::internal {
namespace {

TEST(ByteFilterTest, KeepsTheTypesOfInterestAndDropsTheRest) {
  struct Case {
    std::string line;
    bool keep;
  };
  // The closing quote is part of the bytes looked for, so "users" does not pass as "user". Inside
  // a string the backslash before each quote breaks the pair. A system line needs a listed
  // subtype, before or after its type, and that subtype counts for nothing beside "mode". A nested
  // "type":"message" must not end the search for a wanted pair further on.
  const Case cases[] = {
      {R"({"type":"user"})", true},
      {R"({"type":"assistant"})", true},
      {R"({"type":"attachment"})", true},
      {R"({"type":"custom-title"})", true},
      {R"({"type":"ai-title"})", true},
      {R"({"type":"api-request"})", true},
      {R"({"type":"api-request-shape"})", false},
      {R"({"type":"users"})", false},
      {R"({"type":"queue-operation","content":"{\"type\":\"user\"}"})", false},  // escaped inside a string
      {R"({"type":"system","subtype":"turn_duration"})", true},
      {R"({"subtype":"compact_boundary","type":"system"})", true},
      {R"({"type":"system","subtype":"away_summary"})", true},
      {R"({"type":"system","subtype":"local_command"})", false},
      {R"({"type":"mode","subtype":"turn_duration"})", false},
      {R"({"message":{"type":"message"},"type":"assistant"})", true},  // the record's type after nested ones
      {R"({"type":"user","isSidechain":true})", false},
      {R"({"type":"user","isSidechain":false})", true},
      {R"({"type" : "user"})", false},
      {R"({"type": "user"})", false},
      {"", false},
      {R"("type":")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(KeepTranscriptLine(c.line), c.keep) << c.line;
}

// The search tests sixteen positions at a time: a pair must be found wherever it falls, up to the last
// byte of the line, and never past it.
TEST(ByteFilterTest, FindsPairsAtEveryOffset) {
  // Forty starts cover each alignment to 16 or 32 bytes, and an `after` of 0 puts the pair's last
  // byte at the end of the text.
  for (size_t before = 0; before < 40; ++before) {
    for (size_t after = 0; after < 40; ++after) {
      const std::string pad_before(before, 'x');
      const std::string pad_after(after, 'x');
      const std::string kept = pad_before + R"("type":"user")" + pad_after;
      EXPECT_TRUE(KeepTranscriptLine(kept)) << kept;
      // The sidechain pair stands behind a wanted type, so a filter that accepted the line at the
      // first matching type would fail here.
      const std::string side =
          pad_before + R"("type":"user")" + pad_after + R"("isSidechain":true)" + pad_after;
      EXPECT_FALSE(KeepTranscriptLine(side)) << side;
      // Cut one byte short: the pair is no longer whole.
      const std::string cut = pad_before + R"("type":"user)";
      EXPECT_FALSE(KeepTranscriptLine(cut)) << cut;
      const std::string side_cut = R"("type":"user")" + pad_after + R"("isSidechain":tru)";
      EXPECT_TRUE(KeepTranscriptLine(side_cut)) << side_cut;
    }
  }
}

TEST(ScanTest, SearchFindsTheFirstPlaceWithEitherKernel) {
  const std::string needle = R"("isSidechain":true)";
  // AVX2 vectors hold 32 bytes, so starts from 0 to 69 reach past two of them.
  for (const bool avx2 : {false, true}) {
    for (size_t before = 0; before < 70; ++before) {
      for (size_t after = 0; after < 70; after += 3) {
        // Near misses before the needle: both probe bytes ('S' and the ':' ten bytes on) match, the
        // whole does not.
        std::string text(before, 'x');
        // The step of 7 keeps the marks apart: an 'S' falls on a multiple of 7, a ':' on 3 past
        // one, so none overwrites another. With 20 bytes before, j takes 0 and 7, and the marks at
        // 7 and 17 look like a needle that starts at 4.
        for (size_t j = 0; j + 10 < before; j += 7) {
          text[j] = 'S';
          text[j + 10] = ':';
        }
        // The second needle catches a search that returns a match other than the first.
        const std::string full = text + needle + std::string(after, 'x') + needle;
        const char* hit = FindByProbes(full, needle, 3, 13, avx2);
        ASSERT_NE(hit, nullptr) << before << " " << after << " " << avx2;
        EXPECT_EQ(static_cast<size_t>(hit - full.data()), before) << after << " " << avx2;
        // Both probe bytes are present but the needle's last byte is not, so a match here would
        // have to run past the end of the text.
        const std::string cut = text + needle.substr(0, needle.size() - 1);
        EXPECT_EQ(FindByProbes(cut, needle, 3, 13, avx2), nullptr) << before << " " << avx2;
      }
    }
  }
}

// The rejected keys fail on length or on the first letter, while the upper-case one gets as far as
// the folding comparison. Two empty keys match before a first letter is looked at.
TEST(ScanTest, KeysMatchWithoutRegardToAsciiCase) {
  EXPECT_TRUE(KeyIs("sessionId", "sessionId"));
  EXPECT_TRUE(KeyIs("SESSIONID", "sessionId"));
  EXPECT_FALSE(KeyIs("session_id", "sessionId"));
  EXPECT_FALSE(KeyIs("sessionIdx", "sessionId"));
  EXPECT_FALSE(KeyIs("tessionId", "sessionId"));
  EXPECT_TRUE(KeyIs("", ""));
}

TEST(ScanTest, FieldsGiveTheirKeysUnescapedWhetherWrittenWithEscapesOrNot) {
  const simdjson::padded_string json(
      std::string(R"({"plain":1,"t\u0079pe":2,"quo\"te":3,"":4,"nested":{"in\\ner":5,"x":6},)") +
      R"("a_key_of_more_than_sixteen_bytes_\u0078":7,"another_key_of_more_than_sixteen_bytes":8})");
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  ASSERT_EQ(parser.iterate(json).get(doc), simdjson::SUCCESS);
  std::vector<std::pair<std::string, int64_t>> got;
  const auto take = [&](std::string_view key, simdjson::ondemand::value v) {
    int64_t n = 0;
    // The nested object is walked to its end before the callback returns, so its members land in
    // `got` between those of the outer object. The key "nested" itself is not recorded.
    if (key == "nested") {
      bool present = false;
      return ReadObject(v, present, [&](std::string_view k, simdjson::ondemand::value iv) {
        got.emplace_back(k, 0);
        return ReadInt(iv, got.back().second);
      });
    }
    got.emplace_back(key, 0);
    if (!ReadInt(v, n)) return false;
    got.back().second = n;
    return true;
  };
  ASSERT_TRUE(ReadDocument(doc, take));
  // The JSON text spells the nested key with two backslashes, which unescape to the single one
  // that this C++ literal also denotes.
  const std::vector<std::pair<std::string, int64_t>> want = {{"plain", 1},
                                                             {"type", 2},
                                                             {"quo\"te", 3},
                                                             {"", 4},
                                                             {"in\\ner", 5},
                                                             {"x", 6},
                                                             {"a_key_of_more_than_sixteen_bytes_x", 7},
                                                             {"another_key_of_more_than_sixteen_bytes", 8}};
  EXPECT_EQ(got, want);
}

TEST(ScanTest, StringsReadTheSameInPlaceOrUnescaped) {
  struct Case {
    std::string json;
    bool ok;
    std::string want;
  };
  const std::string long_text(40, 'w');
  // The surrogate pair d83d, de00 joins to U+1F600, which is the four bytes f0 9f 98 80 in UTF-8.
  const std::vector<Case> cases = {
      {R"("plain")", true, "plain"},
      {R"("")", true, ""},
      {R"("say \"hi\"")", true, "say \"hi\""},
      {R"("\u0041bc")", true, "Abc"},
      {"\"" + long_text + "\"", true, long_text},
      {"\"" + long_text + R"(\n\t\\")", true, long_text + "\n\t\\"},
      {R"("caf\u00e9 \ud83d\ude00")", true, "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"null", true, ""},
      {"12", false, ""},
      {"true", false, ""},
      {"{}", false, ""},
  };
  for (const Case& c : cases) {
    const simdjson::padded_string json(R"({"k":)" + c.json + R"(,"after":"x"})");
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    ASSERT_EQ(parser.iterate(json).get(doc), simdjson::SUCCESS) << c.json;
    // A start value that no case expects shows that null and "" really write the empty text.
    std::string_view got = "unset";
    std::string_view after;
    const bool read = ReadDocument(doc, [&](std::string_view key, simdjson::ondemand::value& v) {
      return key == "k" ? ReadString(v, got) : ReadString(v, after);
    });
    EXPECT_EQ(read, c.ok) << c.json;
    if (!c.ok) continue;
    // `got` is compared after the next string was read, so its text must outlast that read.
    EXPECT_EQ(got, c.want) << c.json;
    EXPECT_EQ(after, "x") << c.json << ": the next field is read after it";
  }
}

}  // namespace
}  // namespace emberline::claude::internal
