#pragma once
// Internal to the package: the small readers of members that the agent's JSON lines use (the lines are
// parsed by tail::LineParser). Pure functions; thread-safe.
//
// The lines come from files that anything may have damaged, and simdjson on demand validates only what
// it is made to read. So every object is read in one pass over its fields, in document order and to its
// end, never with find_field_unordered: its search wraps around to the start of the object trusting the
// fields it passed before, and a value missing among those (`"k":}`) takes it past the end of the line.
// Each reader returns false when the document is broken, and only then; a value of another type than
// the one wanted clears a `valid` flag, so that a caller can tell a record of a shape it does not know
// from a line that is no JSON.

#include <simdjson.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "tail/json_line.h"

namespace emberline::codex {

namespace ondemand = simdjson::ondemand;

/// Each field of the object to `on_field(key, value)`, in document order and to the end of the object.
using tail::ForEachField;

/// The value's JSON type; false when the document is broken at the value (a value missing, say).
[[nodiscard]] bool JsonTypeOf(ondemand::value& value, ondemand::json_type& type);

/// Whether the value has the wanted type: `present` is set when it has, null reads as absent and any
/// other type clears `valid`. False when the document is broken.
[[nodiscard]] bool OfType(ondemand::value& value, ondemand::json_type want, bool& present, bool& valid);

/// Opens the value as an object: null reads as absent, any other type clears `valid`; `present` is set
/// for an object. False when the document is broken.
[[nodiscard]] bool OpenObject(ondemand::value value, ondemand::object& out, bool& present, bool& valid);

/// A text value: null gives "", a string its unescaped text (valid until the parser's next line); any
/// other type gives "" and clears `valid`. False when the document is broken.
[[nodiscard]] bool ReadText(ondemand::value value, std::string_view& out, bool& valid);

/// A count: null leaves `out` as it is, a whole number that fits 64 bits is stored; any other value
/// clears `valid`. False when the document is broken.
[[nodiscard]] bool ReadCount(ondemand::value value, int64_t& out, bool& valid);

/// Goes over the object's fields once more, from the first to the end, for a member that came before
/// the field that tells how to read it: the first member named `key` goes to `on_value(value)`. Keys are
/// compared as written, so that the second pass unescapes nothing into the parser's string buffer,
/// which is sized for reading each string once. False when the document is broken or on_value returns
/// false.
template <class OnValue>
[[nodiscard]] bool ReadAgain(ondemand::object& object, std::string_view key, OnValue&& on_value) {
  bool has_fields = false;
  if (object.reset().get(has_fields) != simdjson::SUCCESS) return false;
  if (!has_fields) return true;
  bool found = false;
  for (auto item : object) {
    ondemand::field field;
    if (std::move(item).get(field) != simdjson::SUCCESS) return false;
    if (found || !field.key().is_equal(key)) continue;
    found = true;
    if (!on_value(field.value())) return false;
  }
  return true;
}

}  // namespace emberline::codex
