#include "tail/json_line.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace emberline::tail {

static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING, "a Tailer's lines must be parseable in place");

namespace {

thread_local std::unique_ptr<LineParser> t_parser;

// Whether scratch of `capacity` bytes goes back, when the longest line since the last check was `needed`.
bool GiveBack(size_t capacity, size_t needed) noexcept {
  return capacity > kKeepScratch && (needed <= kKeepScratch || capacity > kScratchHighWater);
}

}  // namespace

simdjson::padded_string_view PaddedLine::Copy(std::string_view line) {
  needed_ = std::max(needed_, line.size());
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
  if (GiveBack(capacity_ - std::min(capacity_, simdjson::SIMDJSON_PADDING), needed_)) {
    data_.reset();
    capacity_ = 0;
  }
  needed_ = 0;
}

LineParser::LineParser() : parser_(std::make_unique<simdjson::ondemand::parser>()) {}

simdjson::error_code LineParser::Fit(size_t size) {
  needed_ = std::max(needed_, size);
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
  if (GiveBack(parser_->capacity(), needed_)) parser_ = std::make_unique<simdjson::ondemand::parser>();
  needed_ = 0;
}

namespace {

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The number written by the two digits at text[at].
int TwoDigits(std::string_view text, size_t at) noexcept {
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

bool IsLeap(int64_t year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int64_t year, int month) noexcept {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or more digits, and "Z": the civil time it names,
// or none for any other text, which the general reader then decides.
std::optional<base::Civil> ReadUtcStamp(std::string_view text) noexcept {
  if (text.size() < 20 || text.back() != 'Z') return std::nullopt;
  for (const size_t at :
       {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{6}, size_t{8}, size_t{9}, size_t{11},
        size_t{12}, size_t{14}, size_t{15}, size_t{17}, size_t{18}}) {
    if (!IsDigit(text[at])) return std::nullopt;
  }
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  base::Civil c;
  c.year = TwoDigits(text, 0) * 100 + TwoDigits(text, 2);
  c.month = TwoDigits(text, 5);
  c.day = TwoDigits(text, 8);
  c.hour = TwoDigits(text, 11);
  c.minute = TwoDigits(text, 14);
  c.second = TwoDigits(text, 17);
  const size_t end = text.size() - 1;  // the 'Z'
  if (end > 19) {
    if (text[19] != '.' || end == 20) return std::nullopt;
    int64_t scale = 100'000'000;  // digits past the ninth count for nothing, as in the general reader
    for (size_t i = 20; i < end; ++i) {
      if (!IsDigit(text[i])) return std::nullopt;
      c.nanosecond += static_cast<int>((text[i] - '0') * scale);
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
