#include "codex/json_line.h"

namespace emberline::codex {

bool JsonTypeOf(ondemand::value& value, ondemand::json_type& type) {
  return value.type().get(type) == simdjson::SUCCESS;
}

bool OpenObject(ondemand::value value, ondemand::object& out, bool& present, bool& valid) {
  present = false;
  ondemand::json_type type;
  if (!JsonTypeOf(value, type)) return false;
  if (type == ondemand::json_type::null) return true;
  if (type != ondemand::json_type::object) {
    valid = false;
    return true;
  }
  if (value.get_object().get(out) != simdjson::SUCCESS) return false;
  present = true;
  return true;
}

bool ReadText(ondemand::value value, std::string_view& out, bool& valid) {
  out = {};
  ondemand::json_type type;
  if (!JsonTypeOf(value, type)) return false;
  if (type == ondemand::json_type::null) {
    bool null = false;
    return value.is_null().get(null) == simdjson::SUCCESS && null;
  }
  if (type != ondemand::json_type::string) {
    valid = false;
    return true;
  }
  return value.get_string().get(out) == simdjson::SUCCESS;
}

bool ReadCount(ondemand::value value, int64_t& out, bool& valid) {
  ondemand::json_type type;
  if (!JsonTypeOf(value, type)) return false;
  if (type == ondemand::json_type::null) {
    bool null = false;
    return value.is_null().get(null) == simdjson::SUCCESS && null;
  }
  if (type != ondemand::json_type::number) {
    valid = false;
    return true;
  }
  int64_t n = 0;
  const simdjson::error_code err = value.get_int64().get(n);
  if (err == simdjson::SUCCESS) {
    out = n;
    return true;
  }
  // A fraction or a number beyond 64 bits is a number of the wrong kind; anything else is no number.
  if (err != simdjson::INCORRECT_TYPE && err != simdjson::NUMBER_OUT_OF_RANGE) return false;
  valid = false;
  return true;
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
