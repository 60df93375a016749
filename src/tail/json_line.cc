#include "tail/json_line.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace emberline::tail {

static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING, "a Tailer's lines must be parseable in place");

namespace {
thread_local std::unique_ptr<LineParser> t_parser;
}  // namespace

simdjson::padded_string_view PaddedLine::Copy(std::string_view line) {
  const size_t need = line.size() + simdjson::SIMDJSON_PADDING;
  if (need > capacity_) {
    size_t grown = capacity_ < 4096 ? 4096 : capacity_;
    while (grown < need) grown *= 2;
    data_ = std::make_unique_for_overwrite<char[]>(grown);
    capacity_ = grown;
  }
  if (!line.empty()) std::memcpy(data_.get(), line.data(), line.size());
  // The padding is read, never used; give it defined bytes.
  std::memset(data_.get() + line.size(), ' ', simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(data_.get(), line.size(), capacity_);
}

void PaddedLine::Shrink() noexcept {
  if (capacity_ > kKeepScratch + simdjson::SIMDJSON_PADDING) {
    data_.reset();
    capacity_ = 0;
  }
}

LineParser::LineParser() : parser_(std::make_unique<simdjson::ondemand::parser>()) {}

simdjson::error_code LineParser::Fit(size_t size) {
  if (size <= parser_->capacity()) return simdjson::SUCCESS;
  // Up to the size kept for reuse by doubling; a longer line gets what it needs, in steps of 64 KiB:
  // the parser's buffers take several bytes per byte of input.
  size_t grown = parser_->capacity() < 65536 ? 65536 : 2 * parser_->capacity();
  while (grown < size) grown *= 2;
  if (grown > kKeepScratch) grown = std::max(kKeepScratch, (size + 65535) / 65536 * 65536);
  return parser_->allocate(grown);
}

simdjson::error_code LineParser::Iterate(std::string_view line, simdjson::ondemand::document& doc) {
  if (const simdjson::error_code error = Fit(line.size()); error != simdjson::SUCCESS) return error;
  return parser_->iterate(padded_.Copy(line)).get(doc);
}

simdjson::error_code LineParser::IterateInPlace(std::string_view line, simdjson::ondemand::document& doc) {
  if (const simdjson::error_code error = Fit(line.size()); error != simdjson::SUCCESS) return error;
  return parser_->iterate(simdjson::padded_string_view(line.data(), line.size(), line.size() + kLinePadding))
      .get(doc);
}

void LineParser::Shrink() {
  padded_.Shrink();
  if (parser_->capacity() > kKeepScratch) parser_ = std::make_unique<simdjson::ondemand::parser>();
}

namespace {

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The number written by the two digits at p.
int TwoDigits(const char* p) noexcept { return (p[0] - '0') * 10 + (p[1] - '0'); }

bool IsLeap(int64_t year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int64_t year, int month) noexcept {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Whether p holds "dddd-dd-ddTdd:dd:dd", d a digit.
bool IsStampForm(const char* p) noexcept {
  static constexpr char kForm[] = "0000-00-00T00:00:00";
#if defined(__SSE2__)
  // The first 16 bytes at once: digits where the form has '0', the form's own bytes elsewhere.
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i form = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kForm));
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i digit_place = _mm_cmpeq_epi8(form, zero);
  // x - '0' is at most 9 exactly for a digit, when taken without sign: saturate (x - '0') - 9 to zero.
  const __m128i over = _mm_subs_epu8(_mm_sub_epi8(x, zero), _mm_set1_epi8(9));
  const __m128i digit_ok = _mm_and_si128(digit_place, _mm_cmpeq_epi8(over, _mm_setzero_si128()));
  const __m128i same_ok = _mm_andnot_si128(digit_place, _mm_cmpeq_epi8(x, form));
  if (_mm_movemask_epi8(_mm_or_si128(digit_ok, same_ok)) != 0xFFFF) return false;
  return p[16] == ':' && IsDigit(p[17]) && IsDigit(p[18]);
#else
  for (size_t i = 0; i + 1 < sizeof kForm; ++i) {
    if (kForm[i] == '0' ? !IsDigit(p[i]) : p[i] != kForm[i]) return false;
  }
  return true;
#endif
}

// "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or more digits, and "Z": the civil time it names,
// or none for any other text, which the general reader then decides.
std::optional<base::Civil> ReadUtcStamp(std::string_view text) noexcept {
  if (text.size() < 20 || text.back() != 'Z' || !IsStampForm(text.data())) return std::nullopt;
  const char* const p = text.data();
  base::Civil c;
  c.year = TwoDigits(p) * 100 + TwoDigits(p + 2);
  c.month = TwoDigits(p + 5);
  c.day = TwoDigits(p + 8);
  c.hour = TwoDigits(p + 11);
  c.minute = TwoDigits(p + 14);
  c.second = TwoDigits(p + 17);
  const size_t end = text.size() - 1;  // the 'Z'
  if (end > 19) {
    if (p[19] != '.' || end == 20) return std::nullopt;
    int64_t scale = 100'000'000;  // digits past the ninth count for nothing, as in the general reader
    for (size_t i = 20; i < end; ++i) {
      if (!IsDigit(p[i])) return std::nullopt;
      c.nanosecond += static_cast<int>((p[i] - '0') * scale);
      scale /= 10;
    }
  }
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysIn(c.year, c.month) || c.hour > 23 ||
      c.minute > 59 || c.second > 59) {
    return std::nullopt;
  }
  return c;
}

}  // namespace

base::Time ParseLineTime(std::string_view text) noexcept {
  if (const std::optional<base::Civil> c = ReadUtcStamp(text)) return base::Time::FromCivilUtc(*c);
  if (text.empty()) return {};
  try {
    return base::ParseRfc3339(text);
  } catch (...) {
    return {};
  }
}

LineParser& ThreadParser() {
  if (!t_parser) t_parser = std::make_unique<LineParser>();
  return *t_parser;
}

void ShrinkThreadParser() {
  if (t_parser) t_parser->Shrink();
}

void ReleaseThreadParser() { t_parser.reset(); }

}  // namespace emberline::tail
