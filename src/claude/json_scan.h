#pragma once
// Package-internal helpers for reading Claude Code's JSON lines fast: byte tests that keep the JSON
// parser away from lines it has no use for, and readers of single values of a parsed line (the parser
// itself is tail::LineParser). Pure functions; thread-safe.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "tail/json_line.h"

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

/// Whether a JSON key names a field: equal without regard to the case of ASCII letters. Inline, as
/// every field of a line meets it: a key that differs in length or first letter is turned down before
/// any of its other bytes are compared.
[[nodiscard]] inline bool KeyIs(std::string_view key, std::string_view name) noexcept {
  if (key.size() != name.size()) return false;
  if (key.empty()) return true;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (lower(key[0]) != lower(name[0])) return false;
  return key == name || base::EqualFold(key, name);
}

// Readers of one value of a document, in the field order of the document. They use error codes rather
// than exceptions, so that a malformed line costs no more than a well-formed one. Each returns false
// when the value has another type (or the document is broken); null reads as the empty value.

[[nodiscard]] bool ReadString(simdjson::ondemand::value& v, std::string_view& out);
/// ReadString of a value whose other types the reader has no use for: a value that is no text reads as
/// the empty text (and is skipped by the walk of its object) rather than failing the document.
[[nodiscard]] bool ReadStringOrNone(simdjson::ondemand::value& v, std::string_view& out);
[[nodiscard]] bool ReadBool(simdjson::ondemand::value& v, bool& out);
/// A whole number that fits 64 bits.
[[nodiscard]] bool ReadInt(simdjson::ondemand::value& v, int64_t& out);

/// Null, or an object whose fields go to `on_field(key, value)` in order, which returns false to fail;
/// `present` is set for an object.
template <class OnField>
[[nodiscard]] bool ReadObject(simdjson::ondemand::value& v, bool& present, OnField on_field) {
  simdjson::ondemand::json_type t{};
  if (v.type().get(t) != simdjson::SUCCESS) return false;
  if (t == simdjson::ondemand::json_type::null) return true;
  if (t != simdjson::ondemand::json_type::object) return false;
  simdjson::ondemand::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  present = true;
  return tail::ForEachField(obj, on_field);
}

/// The top-level object of a document, its fields as ReadObject gives them; false for any other
/// document.
template <class OnField>
[[nodiscard]] bool ReadDocument(simdjson::ondemand::document& doc, OnField on_field) {
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return false;
  return tail::ForEachField(obj, on_field);
}

/// The blocks of a message's content list, in order. A null block is skipped and a block that is no
/// object makes `valid` false; an object block goes to `on_block(type, other)` with the texts of its
/// "type" member and of the member named `other_key` (empty when missing or null), where a member of
/// another type makes `valid` false. False only for a broken document.
template <class OnBlock>
[[nodiscard]] bool ForEachBlock(simdjson::ondemand::array& blocks, std::string_view other_key, bool& valid,
                                OnBlock on_block) {
  for (auto item : blocks) {
    if (item.error() != simdjson::SUCCESS) return false;
    simdjson::ondemand::value& block = item.value_unsafe();
    simdjson::ondemand::json_type bt{};
    if (block.type().get(bt) != simdjson::SUCCESS) return false;
    if (bt == simdjson::ondemand::json_type::null) continue;
    if (bt != simdjson::ondemand::json_type::object) {
      valid = false;  // the list is no list of blocks
      continue;
    }
    std::string_view type;
    std::string_view other;
    bool present = false;
    const bool read = ReadObject(block, present, [&](std::string_view key, simdjson::ondemand::value& fv) {
      if (KeyIs(key, "type")) {
        if (!ReadString(fv, type)) valid = false;
      } else if (KeyIs(key, other_key)) {
        if (!ReadString(fv, other)) valid = false;
      }
      return true;
    });
    if (!read) return false;
    on_block(type, other);
  }
  return true;
}

}  // namespace emberline::claude::internal
