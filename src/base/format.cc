/*
 * Formats floating-point numbers, quotes text with escapes, and offers small ASCII and UTF-8
 * helpers. The float functions deal with NaN and infinities first, then have Shortest break the
 * value into digits and a decimal point position, which FormatE or FormatF lays out. On the text
 * side DecodeRune is the common base: Quote and CutRunes step through a string by the size it
 * reports, and an invalid byte counts as one step, so malformed input still moves them forward.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace emberline::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether Go's strconv.IsPrint holds for the code point, close enough for the texts we quote: the
// controls, the separators other than the ASCII space, and a few format characters are not printable.
bool IsPrint(int32_t r) {
  // Quote decides between copying and escaping by this result; the ASCII range is settled in the
  // first two tests.
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r >= 0x80 && r <= 0xa0) return false;
  if (r == 0xad || r == 0x2028 || r == 0x2029 || r == 0xfeff) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x202a && r <= 0x202f) return false;
  if (r >= 0x2060 && r <= 0x206f) return false;
  if (r == 0x3000 || r == 0x205f || r == 0x1680) return false;
  if (r >= 0xd800 && r <= 0xdfff) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  // Matches the last two code points of every plane, which are noncharacters: 0x1ffff & 0xfffe is
  // 0xfffe, just as for 0xfffe itself.
  if ((r & 0xfffe) == 0xfffe) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  return true;
}

// Writes the sign and at least two digits: 5 gives "e+05", -7 gives "e-07" and 123 gives "e+123".
void AppendExponent(std::string& out, int exp) {
  out += 'e';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// %e with the shortest digits: d.ddde±XX.
std::string FormatE(const ShortestDigits& d) {
  std::string out;
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  // `point` counts the digits before the decimal point, while this notation keeps exactly one
  // there, hence the minus 1: digits "15" with point 3 give "1.5e+02".
  AppendExponent(out, d.digits == "0" ? 0 : d.point - 1);
  return out;
}

// %f with as many decimals as the shortest digits need.
std::string FormatF(const ShortestDigits& d) {
  std::string out;
  if (d.negative) out += '-';
  const int nd = static_cast<int>(d.digits.size());
  if (d.point > 0) {
    // Fills with zeros once the digits run out: "15" with point 4 becomes "1500".
    for (int i = 0; i < d.point; ++i) out += i < nd ? d.digits[static_cast<size_t>(i)] : '0';
  } else {
    out += '0';
  }
  // Negative or zero when the number is whole, and then no decimal point is written.
  const int decimals = nd - d.point;
  if (decimals > 0) {
    out += '.';
    for (int i = 0; i < decimals; ++i) {
      // A negative index stands for a zero between the decimal point and the first digit. For "15"
      // with point -1 there are three decimals, at indexes -1, 0 and 1, which give "0.015".
      const int j = d.point + i;
      out += j >= 0 && j < nd ? d.digits[static_cast<size_t>(j)] : '0';
    }
  }
  return out;
}

std::string NonFinite(double value) {
  // NaN has to be tested first: it compares false with 0 and would come out as "-Inf".
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "+Inf" : "-Inf";
}

}  // namespace

// Expects a finite value, as the search for 'e' below relies on scientific notation; the callers
// here filter out the rest. The value equals 0.DIGITS times ten to the power `point`.
ShortestDigits Shortest(double value) {
  ShortestDigits out;
  // signbit rather than a comparison, so that negative zero keeps its minus sign.
  out.negative = std::signbit(value);
  if (value == 0) {
    out.digits.assign(1, '0');
    out.point = 1;
    return out;
  }
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  // 1234.5 gives "1.2345e+03", hence digits "12345" and point 4.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(end - buf));
  const size_t e = text.find('e');
  for (char ch : text.substr(0, e)) {
    if (ch != '.') out.digits += ch;
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  // Scientific form has one digit before the point, so the position is the exponent plus 1.
  out.point = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;
  return out;
}

std::string FormatFloatF(double value) {
  if (!std::isfinite(value)) return NonFinite(value);
  return FormatF(Shortest(value));
}

std::string FormatFloatE(double value) {
  if (!std::isfinite(value)) return NonFinite(value);
  return FormatE(Shortest(value));
}

std::string FormatG(double value) {
  if (!std::isfinite(value)) return NonFinite(value);
  const ShortestDigits d = Shortest(value);
  const int exp = d.point - 1;
  // Plain form covers exponents -4 to 5: 100000 stays "100000" but 1000000 becomes "1e+06", and
  // 0.0001 stays while 0.00001 becomes "1e-05".
  if (d.digits != "0" && (exp < -4 || exp >= 6)) return FormatE(d);
  return FormatF(d);
}

// Folds only A to Z; bytes of non-ASCII letters must match exactly. Because folding never changes
// the length, differing sizes settle the answer at once.
bool EqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns a view into the caller's storage, which must outlive the result. Text made only of
// spaces gives an empty view.
std::string_view TrimSpace(std::string_view text) noexcept {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string CutRunes(std::string_view text, size_t max) {
  size_t runes = 0;
  size_t cut = 0;  // byte offset after max - 1 code points
  for (size_t i = 0; i < text.size();) {
    size_t size = 1;
    (void)DecodeRune(text, i, size);
    i += size;
    ++runes;
    // The cut is noted in passing because it isn't yet known whether the text is too long. With
    // max 1 it stays 0 and the ellipsis stands alone.
    if (runes + 1 == max) cut = i;
    if (runes > max) return std::string(text.substr(0, cut)) + "\u2026";
  }
  return std::string(text);
}

// `pos` must be inside `s`. On malformed input it returns -1 with `size` left at 1, so a caller
// can skip one byte and try again.
int32_t DecodeRune(std::string_view s, size_t pos, size_t& size) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  size = 1;
  if (b0 < 0x80) return b0;
  int need = 0;
  int32_t r = 0;
  // The smallest code point that needs this many bytes; a lower result is an overlong encoding and
  // is refused below, such as c0 80 for 0.
  int32_t min = 0;
  if ((b0 & 0xe0) == 0xc0) {
    need = 1, r = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    need = 2, r = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // pos + need is the index of the last continuation byte, so this refuses a sequence cut off by
  // the end of the text before it is read.
  if (pos + static_cast<size_t>(need) >= s.size()) return -1;
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + static_cast<size_t>(i)]);
    if ((b & 0xc0) != 0x80) return -1;
    // Each continuation byte adds six bits: c3 a9 gives 3 << 6 | 0x29, which is 0xe9.
    r = (r << 6) | (b & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return -1;
  size = static_cast<size_t>(need) + 1;
  return r;
}

// The reverse of DecodeRune, with no range check of its own. Each byte after the first carries six
// bits: 0x20ac becomes e2 82 ac.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    size_t size = 1;
    const int32_t r = DecodeRune(text, i, size);
    // An invalid byte is shown by its own value, such as \xff, and decoding resumes at the very
    // next byte.
    if (r < 0) {
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    i += size;
    // The position has already moved on, so `continue` goes straight to the next character. The
    // short escapes come before the hex branch, which would otherwise write a newline as \x0a.
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrint(r)) {
      AppendRune(out, static_cast<uint32_t>(r));
    } else if (r < 0x20 || r == 0x7f) {
      // Two digits are enough, as the value is at most 0x7f here.
      out += "\\x";
      out += kHex[r >> 4];
      out += kHex[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    }
  }
  out += '"';
  return out;
}

}  // namespace emberline::base
