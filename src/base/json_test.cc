/*
 * Pins the exact bytes the JSON writer produces and the behaviour of the reading helpers. Escapes
 * and numbers are checked alone through tables; the writer tests then drive whole call sequences,
 * compact and indented, and compare the complete text, so that a misplaced comma or line break
 * shows. Each test builds its own writer or document and shares nothing with the others.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/error.h"

namespace emberline::base {
namespace {

std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonTest, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The inputs cover both sides of the escaping rule: 0x1f is escaped while 0x7f and '/' are not,
  // and U+2028 is escaped while other valid non-ASCII text stays as bytes.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"say \"hi\" \\ back", R"("say \"hi\" \\ back")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Invalid UTF-8: each bad byte becomes U+FFFD, the valid text around it stays.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.in), c.want) << c.want;
}

TEST(JsonTest, Numbers) {
  struct Case {
    double in;
    const char* want;
  };
  // The pairs 1e-6 and 1e-7, and 1e20 and 1e21, sit on the two limits where the form changes. 1e-7
  // loses the zero of its exponent, while 1e-10 keeps both digits.
  const Case cases[] = {
      {300.0, "300"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789.125, "123456789.125"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  // -0.0 equals 0.0 as a double, so only the text comparison checks the sign.
  for (const Case& c : cases) {
    EXPECT_EQ(JsonNumber(c.in), c.want);
    // The text reads back to the same double.
    EXPECT_EQ(nlohmann::json::parse(JsonNumber(c.in)).get<double>(), c.in) << c.want;
  }
}

TEST(JsonTest, NonFiniteNumbersAreRejected) {
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW((void)JsonNumber(bad), Error);
    JsonWriter w;
    w.BeginArray();
    EXPECT_THROW(w.Double(bad), Error);
    // The failed value leaves nothing behind.
    w.Int(1);
    // A comma before the 1 would show that the rejected value had already marked the array as
    // non-empty.
    w.EndArray();
    EXPECT_EQ(w.str(), "[1]");
  }
}

TEST(JsonTest, CompactWriter) {
  JsonWriter w;
  w.BeginObject();
  w.Key("s");
  w.String("x<y");
  w.Key("i");
  w.Int(-42);
  w.Key("u");
  // The largest uint64_t does not fit in int64_t, so it shows that Uint has its own path.
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Key("d");
  w.Double(300);
  w.Key("b");
  w.Bool(true);
  w.Key("n");
  w.Null();
  w.Key("raw");
  // Raw text is copied as it is: Double would have written 1.5 without the zeros.
  w.Raw("1.500");
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(w.Take(),
            R"({"s":"x\u003cy","i":-42,"u":18446744073709551615,"d":300,"b":true,"n":null,"raw":1.500,)"
            R"("list":[1,{},[]]})");
  // Take empties the writer for the next text.
  EXPECT_EQ(w.str(), "");
  // Reuses the taken writer: a leftover level or key flag would change the text of this second
  // document.
  w.BeginArray();
  w.EndArray();
  EXPECT_EQ(w.Take(), "[]");
}

TEST(JsonTest, IndentedWriterKeepsEmptyContainersCompact) {
  JsonWriter w(2);
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.Key("none");
  w.BeginArray();
  w.EndArray();
  w.Key("nested");
  w.BeginObject();
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.Key("k");
  w.String("v");
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndObject();
  // Only containers with content break before their closing bracket. Inside the list the depth is
  // 3, so its items are indented by 6 spaces and its bracket by 4.
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"nested\": {\n"
            "    \"list\": [\n"
            "      1,\n"
            "      {\n"
            "        \"k\": \"v\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(JsonTest, ValueOfOrderedJsonKeepsKeyOrder) {
  nlohmann::ordered_json v;
  v["zeta"] = 1;
  v["alpha"] = nlohmann::ordered_json::array({0.5, 300.0, "a&b", nullptr, false});
  v["mid"] = nlohmann::ordered_json::object();
  v["mid"]["y"] = -1;
  // Being unsigned, this is stored as number_unsigned and written through Uint, while the -1 above
  // goes through Int.
  v["mid"]["x"] = 18446744073709551615u;
  JsonWriter w;
  w.Value(v);
  EXPECT_EQ(w.str(), R"({"zeta":1,"alpha":[0.5,300,"a\u0026b",null,false],"mid":{"y":-1,"x":18446744073709551615}})");

  // A nested value written after a key, inside the writer's own object.
  JsonWriter outer(2);
  outer.BeginObject();
  outer.Key("data");
  // The parsed document continues at the writer's own depth: its members are indented by 4 spaces
  // because "data" is already one level down.
  outer.Value(nlohmann::ordered_json::parse(R"({"b":[],"a":{}})"));
  outer.EndObject();
  EXPECT_EQ(outer.str(), "{\n  \"data\": {\n    \"b\": [],\n    \"a\": {}\n  }\n}");
}

TEST(JsonTest, ValueRejectsNaNInsideADom) {
  // The valid 1.0 comes first, so the error arises in the middle of the recursive walk and must
  // pass out through Value.
  nlohmann::json v = nlohmann::json::array({1.0, std::nan("")});
  JsonWriter w;
  EXPECT_THROW(w.Value(v), Error);
}

TEST(JsonTest, FindMemberIgnoresCaseAndTheLastMatchWins) {
  // Three keys match without regard to case, with the values 1, 3 and 4, and none is spelled like
  // the name looked up.
  const auto doc = nlohmann::ordered_json::parse(R"({"cacheTtl":1,"other":2,"CACHETTL":3,"CacheTtl":4})");
  const nlohmann::ordered_json* found = FindMember(doc, "cachettl");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, 4);
  ASSERT_NE(FindMember(doc, "OTHER"), nullptr);
  EXPECT_EQ(*FindMember(doc, "OTHER"), 2);
  EXPECT_EQ(FindMember(doc, "missing"), nullptr);
  // A name that is only a prefix of a key must not match.
  EXPECT_EQ(FindMember(doc, "cacheTt"), nullptr);
  EXPECT_EQ(FindMember(nlohmann::ordered_json::array({1}), "cacheTtl"), nullptr);

  // The conversion to plain nlohmann::json makes the calls below use the other FindMember
  // overload.
  const nlohmann::json plain = ParseJson(R"({"Key":"x","pid":7})");
  ASSERT_NE(FindMember(plain, "key"), nullptr);
  EXPECT_EQ(*FindMember(plain, "key"), "x");
  EXPECT_EQ(FindMember(nlohmann::json(5), "key"), nullptr);
}

TEST(JsonTest, ParseJsonThrowsBaseError) {
  EXPECT_EQ(ParseJson(R"({"a":[1,2]})")["a"][1], 2);
  // The inputs cover empty text, an unclosed object, a missing value, a trailing comma, a cut-off
  // literal and text after a complete value.
  for (const char* bad : {"", "{", R"({"a":})", "[1,]", "nul", "{} x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)ParseJson(bad), Error);
  }
}

}  // namespace
}  // namespace emberline::base
