#pragma once
// Internal to the package: parsing one JSON line on demand, and the small readers of members that the
// agent's files use. Not thread-safe: each follower owns its own parser.

#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/time.h"

namespace emberline::codex {

namespace ondemand = simdjson::ondemand;

/// Parses lines into on-demand documents. The input is copied into a padded buffer of its own, so any
/// bytes can be given; the document and every view taken from it are valid until the next Parse.
class LineParser {
 public:
  LineParser() = default;
  LineParser(const LineParser&) = delete;
  LineParser& operator=(const LineParser&) = delete;

  /// The document of the text; its error is set when the text cannot be read as JSON.
  simdjson::simdjson_result<ondemand::document> Parse(std::string_view text);

 private:
  std::unique_ptr<ondemand::parser> parser_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;  // bytes of buf_, padding included
};

/// The text without surrounding ASCII white space.
[[nodiscard]] std::string_view TrimSpace(std::string_view text) noexcept;

/// Reads a text member: a missing member and null give "", a string gives its unescaped text. Returns
/// false when the member holds anything else or the JSON is broken.
[[nodiscard]] bool TextMember(ondemand::object& object, std::string_view key, std::string_view& out);

/// Reads a text value as TextMember does.
[[nodiscard]] bool TextValue(ondemand::value value, std::string_view& out);

/// Reads an RFC 3339 time; anything unreadable is the zero time.
[[nodiscard]] base::Time ParseTime(std::string_view text) noexcept;

/// The text with ASCII letters in lower case.
[[nodiscard]] std::string LowerAscii(std::string_view text);

}  // namespace emberline::codex
