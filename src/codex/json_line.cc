/*
 * Reads single JSON values in two steps: OfType sorts a value into null, unwanted type or wanted
 * type, and the other readers extract it only when it is present. `valid` is only ever cleared
 * here, so a caller that sets it to true once can gather the verdict over many fields.
 */
#include "codex/json_line.h"

namespace emberline::codex {

bool JsonTypeOf(ondemand::value& value, ondemand::json_type& type) {
  return value.type().get(type) == simdjson::SUCCESS;
}

bool OfType(ondemand::value& value, ondemand::json_type want, bool& present, bool& valid) {
  present = false;
  ondemand::json_type type;
  if (!JsonTypeOf(value, type)) return false;
  if (type == ondemand::json_type::null) {
    bool null = false;
    // The type is judged by the value's first character, so the whole word still has to be
    // checked.
    return value.is_null().get(null) == simdjson::SUCCESS && null;
  }
  if (type != want) {
    valid = false;
    return true;
  }
  present = true;
  return true;
}

bool OpenObject(ondemand::value value, ondemand::object& out, bool& present, bool& valid) {
  if (!OfType(value, ondemand::json_type::object, present, valid)) return false;
  return !present || value.get_object().get(out) == simdjson::SUCCESS;
}

bool ReadText(ondemand::value value, std::string_view& out, bool& valid) {
  out = {};
  bool present = false;
  if (!OfType(value, ondemand::json_type::string, present, valid)) return false;
  return !present || value.get_string().get(out) == simdjson::SUCCESS;
}

bool ReadCount(ondemand::value value, int64_t& out, bool& valid) {
  bool present = false;
  if (!OfType(value, ondemand::json_type::number, present, valid)) return false;
  if (!present) return true;
  // Parsed into a local, so that a number such as 12.5 clears `valid` but leaves `out` as it was.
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

}  // namespace emberline::codex
