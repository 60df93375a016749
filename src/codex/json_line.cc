#include "codex/json_line.h"

#include <cstring>
#include <string>

namespace emberline::codex {
namespace {

// A parser and buffer that grew past this for one long line are given back on the next short one, so a
// follower does not keep tens of megabytes for the rest of its life.
constexpr size_t kKeepBytes = size_t{1} << 20;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

simdjson::simdjson_result<ondemand::document> LineParser::Parse(std::string_view text) {
  const size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (parser_ != nullptr && cap_ > kKeepBytes && need <= kKeepBytes) {
    parser_.reset();
    buf_.reset();
    cap_ = 0;
  }
  if (parser_ == nullptr) parser_ = std::make_unique<ondemand::parser>();
  if (need > cap_) {
    buf_ = std::make_unique<char[]>(need);
    cap_ = need;
  }
  if (!text.empty()) std::memcpy(buf_.get(), text.data(), text.size());
  std::memset(buf_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  return parser_->iterate(buf_.get(), text.size(), cap_);
}

std::string_view TrimSpace(std::string_view text) noexcept {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool TextValue(ondemand::value value, std::string_view& out) {
  out = {};
  ondemand::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return false;
  if (type == ondemand::json_type::null) {
    bool null = false;
    return value.is_null().get(null) == simdjson::SUCCESS && null;
  }
  if (type != ondemand::json_type::string) return false;
  return value.get_string().get(out) == simdjson::SUCCESS;
}

bool TextMember(ondemand::object& object, std::string_view key, std::string_view& out) {
  out = {};
  ondemand::value value;
  const auto err = object.find_field_unordered(key).get(value);
  if (err == simdjson::NO_SUCH_FIELD) return true;
  if (err != simdjson::SUCCESS) return false;
  return TextValue(value, out);
}

base::Time ParseTime(std::string_view text) noexcept {
  if (text.empty()) return {};
  try {
    return base::ParseRfc3339(text);
  } catch (...) {
    return {};
  }
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace emberline::codex
