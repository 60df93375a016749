#pragma once
// Package-internal helpers for reading Claude Code's JSON lines fast: byte tests that keep the JSON
// parser away from lines it has no use for, and a reusable padded copy of a line for simdjson.
// Pure functions are thread-safe; a PaddedLine belongs to one reader at a time.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace emberline::claude::internal {

/// Whether the text holds the bytes of the needle anywhere.
[[nodiscard]] bool Contains(std::string_view text, std::string_view needle) noexcept;

/// The transcript follower's filter, applied to a line before any parsing. A pair here is the key in
/// JSON quotes, a colon and the value (quoted when it is text) with no blank anywhere, as compact JSON
/// writes it. A line is kept when it does not hold the pair ("isSidechain", true) and holds a pair
/// ("type", v) for v one of "assistant", "user", "attachment", "custom-title", "ai-title",
/// "api-request", or holds ("type", "system") with ("subtype", w) for w one of "turn_duration",
/// "compact_boundary", "away_summary". A line written with blanks around its colons is not kept.
[[nodiscard]] bool KeepTranscriptLine(std::string_view line) noexcept;

/// The first place of the needle in the text, or null. Tests the needle's bytes at offsets a < b (chosen
/// to be rare in the text) for a vector of positions at a time and compares the whole needle only where
/// both match; `allow_avx2` false keeps to the baseline instructions (for tests of both kernels).
[[nodiscard]] const char* FindByProbes(std::string_view text, std::string_view needle, size_t a, size_t b,
                                       bool allow_avx2 = true) noexcept;

/// The text without ASCII white space at either end.
[[nodiscard]] std::string_view TrimSpace(std::string_view text) noexcept;

/// Whether a JSON key names a field: equal without regard to the case of ASCII letters.
[[nodiscard]] bool KeyIs(std::string_view key, std::string_view name) noexcept;

// Readers of one value of a document, in the field order of the document. They use error codes rather
// than exceptions, so that a malformed line costs no more than a well-formed one. Each returns false
// when the value has another type (or the document is broken); null reads as the empty value.

[[nodiscard]] bool ReadString(simdjson::ondemand::value v, std::string_view& out);
[[nodiscard]] bool ReadBool(simdjson::ondemand::value v, bool& out);
/// A whole number that fits 64 bits.
[[nodiscard]] bool ReadInt(simdjson::ondemand::value v, int64_t& out);

/// Null, or an object whose fields go to `on_field(key, value)` in order, which returns false to fail;
/// `present` is set for an object.
template <class OnField>
[[nodiscard]] bool ReadObject(simdjson::ondemand::value v, bool& present, OnField on_field) {
  simdjson::ondemand::json_type t{};
  if (v.type().get(t) != simdjson::SUCCESS) return false;
  if (t == simdjson::ondemand::json_type::null) return true;
  if (t != simdjson::ondemand::json_type::object) return false;
  simdjson::ondemand::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  present = true;
  for (auto item : obj) {
    simdjson::ondemand::field field;
    if (std::move(item).get(field) != simdjson::SUCCESS) return false;
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    if (!on_field(key, field.value())) return false;
  }
  return true;
}

/// The top-level object of a document, its fields as ReadObject gives them; false for any other
/// document.
template <class OnField>
[[nodiscard]] bool ReadDocument(simdjson::ondemand::document& doc, OnField on_field) {
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (auto item : obj) {
    simdjson::ondemand::field field;
    if (std::move(item).get(field) != simdjson::SUCCESS) return false;
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    if (!on_field(key, field.value())) return false;
  }
  return true;
}

/// Scratch memory above this is released by Shrink.
inline constexpr size_t kKeepScratch = size_t{256} << 10;

/// A copy of one line followed by the padding that simdjson reads past the end of its input, in storage
/// that is reused from line to line.
class PaddedLine {
 public:
  /// The line's copy, valid until the next call of Copy or Shrink.
  [[nodiscard]] simdjson::padded_string_view Copy(std::string_view line);
  /// Releases the storage when it grew past kKeepScratch.
  void Shrink() noexcept;
  [[nodiscard]] size_t Capacity() const noexcept { return capacity_; }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;  // bytes of data_, padding included
};

/// Parses one line at a time with simdjson on demand. Its buffers grow by doubling, so that a stream of
/// ever longer lines does not allocate (and fault in fresh pages) at each one; Shrink gives back what
/// one long line made them grow to, once the reader is done with a batch of lines.
class LineParser {
 public:
  LineParser();
  /// Starts the document of a copy of the line. The document, and every string read from it, is valid
  /// until the next call of Iterate or Shrink.
  [[nodiscard]] simdjson::error_code Iterate(std::string_view line, simdjson::ondemand::document& doc);
  /// Releases the buffers when they grew past kKeepScratch.
  void Shrink();
  [[nodiscard]] size_t Capacity() const noexcept { return parser_->capacity(); }

 private:
  PaddedLine padded_;
  std::unique_ptr<simdjson::ondemand::parser> parser_;
};

}  // namespace emberline::claude::internal
