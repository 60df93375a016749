#include "tail/json_line.h"

#include <cstring>

namespace emberline::tail {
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

simdjson::error_code LineParser::Iterate(std::string_view line, simdjson::ondemand::document& doc) {
  if (line.size() > parser_->capacity()) {
    size_t grown = parser_->capacity() < 65536 ? 65536 : 2 * parser_->capacity();
    while (grown < line.size()) grown *= 2;
    if (const simdjson::error_code error = parser_->allocate(grown); error != simdjson::SUCCESS) return error;
  }
  return parser_->iterate(padded_.Copy(line)).get(doc);
}

void LineParser::Shrink() {
  padded_.Shrink();
  if (parser_->capacity() > kKeepScratch) parser_ = std::make_unique<simdjson::ondemand::parser>();
}

}  // namespace emberline::tail
