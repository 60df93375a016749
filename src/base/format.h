#pragma once
// Text helpers that produce the same text as Go's %q, %g and %v verbs, and small ASCII text helpers.
// Pure functions; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

namespace emberline::base {

/// %q: the text in double quotes with Go's backslash escapes; invalid UTF-8 bytes as \x hex.
[[nodiscard]] std::string Quote(std::string_view text);

/// %g (and %v) of a double: the shortest digits that read back exactly, written with an exponent
/// ("1e+06", "1.5e-05") when the decimal exponent is below -4 or at least 6, else plainly ("0.5", "36").
[[nodiscard]] std::string FormatG(double value);

/// The shortest decimal digits of the value and its decimal point position, as Go's strconv computes
/// them: value = 0.digits × 10^point. Digits of zero are "0" with point 1. Not for NaN or infinities.
struct ShortestDigits {
  std::string digits;
  int point = 0;
  bool negative = false;
};
[[nodiscard]] ShortestDigits Shortest(double value);

/// Go's strconv.FormatFloat(value, 'f', -1, 64) and (value, 'e', -1, 64).
[[nodiscard]] std::string FormatFloatF(double value);
[[nodiscard]] std::string FormatFloatE(double value);

/// ASCII case-insensitive equality.
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b) noexcept;

/// Whether the byte is ASCII white space: blank, tab, line feed, carriage return, vertical tab, form feed.
[[nodiscard]] constexpr bool IsAsciiSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
/// The text without ASCII white space at either end.
[[nodiscard]] std::string_view TrimSpace(std::string_view text) noexcept;
/// The text with ASCII letters in lower case; every other byte as it is.
[[nodiscard]] std::string LowerAscii(std::string_view text);

/// The text if it has at most `max` (at least 1) code points, an invalid byte counting as one;
/// otherwise its first `max` - 1 code points followed by "…".
[[nodiscard]] std::string CutRunes(std::string_view text, size_t max);

/// Decodes one UTF-8 sequence at text[pos]; returns the code point and sets size to its length, or
/// returns -1 with size 1 for an invalid byte.
[[nodiscard]] int32_t DecodeRune(std::string_view text, size_t pos, size_t& size) noexcept;
/// Appends the UTF-8 encoding of the code point.
void AppendRune(std::string& out, uint32_t rune);

}  // namespace emberline::base
