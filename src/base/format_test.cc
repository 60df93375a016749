/*
 * Pins the exact text and digits that the helpers in format.h return, mostly through tables of
 * inputs and expected outputs run in one loop. The tests share no state and can run in any order.
 * The cases sit on the edges where the output changes form: malformed UTF-8, the exponent limits,
 * the bytes next to the letters and the cut length.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace emberline::base {
namespace {

TEST(FormatTest, QuoteAsGoPercentQ) {
  struct Case {
    // A std::string rather than a C string, since one input holds a NUL byte and needs its length
    // of 7 given.
    std::string in;
    const char* want;
  };
  // Raw strings spell the expected backslashes as they appear in the output. The non-ASCII text
  // that is kept uses ordinary literals, because there the escapes must become real bytes.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Invalid UTF-8: each bad byte as \x.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      // Printable non-ASCII is kept as it is.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x82\xac 5", "\"\xe2\x82\xac 5\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself
      // Non-printable non-ASCII as \u.
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space
      {"\xc2\x85", R"("\u0085")"},      // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},  // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},  // byte order mark
      {"\xe2\x80\x8b", R"("\u200b")"},  // zero-width space
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FormatTest, FormatGAsGoPercentV) {
  struct Case {
    double in;
    const char* want;
  };
  // 999999 has decimal exponent 5 and stays plain, while 1e6 has 6 and takes the exponent form;
  // likewise 0.0001 at -4 against 1.5e-05 at -5.
  const Case cases[] = {
      {0.5, "0.5"},
      {36, "36"},
      {1e6, "1e+06"},
      {123456, "123456"},
      {999999, "999999"},
      {1.5e-05, "1.5e-05"},
      {0.0001, "0.0001"},
      {-2.25, "-2.25"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1234567.5, "1.2345675e+06"},
      {1e21, "1e+21"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatG(c.in), c.want) << c.want;
}

TEST(FormatTest, FormatFloatFAndE) {
  // The single digit 1 has its point at 22, so the plain form pads it with 21 zeros.
  EXPECT_EQ(FormatFloatF(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloatF(1.5e-05), "0.000015");
  EXPECT_EQ(FormatFloatF(300), "300");
  EXPECT_EQ(FormatFloatF(-0.25), "-0.25");
  // The exponent has at least two digits and grows to three for 1e100.
  EXPECT_EQ(FormatFloatE(300), "3e+02");
  EXPECT_EQ(FormatFloatE(0), "0e+00");
  EXPECT_EQ(FormatFloatE(-1.25e-7), "-1.25e-07");
  EXPECT_EQ(FormatFloatE(1e100), "1e+100");
}

TEST(FormatTest, ShortestDigits) {
  // 0.0125 is 0.125 × 10^-1, hence digits "125" and point -1; the sign is kept apart.
  const ShortestDigits d = Shortest(-0.0125);
  EXPECT_EQ(d.digits, "125");
  EXPECT_EQ(d.point, -1);
  EXPECT_TRUE(d.negative);
  const ShortestDigits z = Shortest(0);
  EXPECT_EQ(z.digits, "0");
  EXPECT_EQ(z.point, 1);
  EXPECT_FALSE(z.negative);
  // Trailing zeros are not part of the digits: 1200 is 0.12 × 10^4.
  EXPECT_EQ(Shortest(1200).digits, "12");
  EXPECT_EQ(Shortest(1200).point, 4);
}

TEST(FormatTest, EqualFoldIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(EqualFold("cacheTtl", "CACHETTL"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_TRUE(EqualFold("a-1_b", "A-1_B"));
  EXPECT_FALSE(EqualFold("cacheTtl", "cacheTt"));
  EXPECT_FALSE(EqualFold("key", "kez"));
  // '@' and '`' sit next to the letters; they are no case variants of anything.
  EXPECT_FALSE(EqualFold("@", "`"));
  // '[' (0x5b) and '{' (0x7b) differ only in bit 0x20, just as 'A' and 'a' do, so a comparison
  // that merely ignored that bit would match them.
  EXPECT_FALSE(EqualFold("[", "{"));
  EXPECT_TRUE(EqualFold("caf\xc3\xa9", "CAF\xc3\xa9"));
}

TEST(FormatTest, TrimSpaceAndLowerAsciiTouchOnlyAscii) {
  EXPECT_EQ(TrimSpace(" \t{}\r\n"), "{}");
  EXPECT_EQ(TrimSpace("\v\fa b\f"), "a b");
  EXPECT_EQ(TrimSpace("  "), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // a no-break space is not ASCII
  EXPECT_EQ(LowerAscii("Claude-OPUS_4.6 [1M]"), "claude-opus_4.6 [1m]");
  EXPECT_EQ(LowerAscii("@[`{CAF\xc3\x89"), "@[`{caf\xc3\x89");
  EXPECT_EQ(LowerAscii(""), "");
}

TEST(FormatTest, CutRunesCountsCodePointsAndMarksTheCut) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  // The mark counts towards the limit: with a limit of 3, "abcd" keeps two code points, and with 1
  // only the mark is left.
  const Case cases[] = {
      {"abc", 3, "abc"},                                      // exactly the limit stays whole
      {"abcd", 3, "ab\u2026"},                                // one more: max - 1 kept and the mark
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},  // never inside a sequence
      {"a\xff\xfe\x62", 3, "a\xff\u2026"},                    // an invalid byte counts as one; \x62 is "b"
      {"", 1, ""},
      {"ab", 1, "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(CutRunes(c.text, c.max), c.want) << c.text;
}

TEST(FormatTest, DecodeAndAppendRunes) {
  size_t size = 0;
  EXPECT_EQ(DecodeRune("A", 0, size), 'A');
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(DecodeRune("x\xe2\x82\xac", 1, size), 0x20ac);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(DecodeRune("\xf0\x9f\x98\x80", 0, size), 0x1f600);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(DecodeRune("\xe2\x82", 0, size), -1);  // cut short at the end
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(DecodeRune("\xf4\x90\x80\x80", 0, size), -1);  // beyond U+10FFFF
  EXPECT_EQ(DecodeRune("\x80", 0, size), -1);

  // The values cover encoded lengths from one to four bytes and end at the highest valid code
  // point. The size check shows that AppendRune wrote one whole sequence and nothing more.
  for (const uint32_t r : {0x41u, 0xe9u, 0x20acu, 0x1f600u, 0x10ffffu}) {
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(DecodeRune(s, 0, size), static_cast<int32_t>(r));
    EXPECT_EQ(size, s.size());
  }
}

}  // namespace
}  // namespace emberline::base
