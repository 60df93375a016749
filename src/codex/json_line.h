#pragma once
// Internal to the package: the small readers of members that the agent's JSON lines use (the lines are
// parsed by tail::LineParser). Pure functions; thread-safe.

#include <simdjson.h>

#include <string_view>

#include "base/time.h"

namespace emberline::codex {

namespace ondemand = simdjson::ondemand;

/// Reads a text member: a missing member and null give "", a string gives its unescaped text. Returns
/// false when the member holds anything else or the JSON is broken.
[[nodiscard]] bool TextMember(ondemand::object& object, std::string_view key, std::string_view& out);

/// Reads a text value as TextMember does.
[[nodiscard]] bool TextValue(ondemand::value value, std::string_view& out);

/// Reads an RFC 3339 time; anything unreadable is the zero time.
[[nodiscard]] base::Time ParseTime(std::string_view text) noexcept;

}  // namespace emberline::codex
