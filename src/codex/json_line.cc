#include "codex/json_line.h"

namespace emberline::codex {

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

}  // namespace emberline::codex
