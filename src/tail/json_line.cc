#include "tail/json_line.h"

#include <algorithm>
#include <cstring>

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

LineParser& ThreadParser() {
  if (!t_parser) t_parser = std::make_unique<LineParser>();
  return *t_parser;
}

void ShrinkThreadParser() {
  if (t_parser) t_parser->Shrink();
}

void ReleaseThreadParser() { t_parser.reset(); }

}  // namespace emberline::tail
