#pragma once
// The one JSON encoder of emberline, and helpers for reading JSON with nlohmann.
//
// The writer produces the bytes the rest of the system relies on: keys in the order written,
// `<` `>` `&` U+2028 U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029, invalid UTF-8 as \ufffd,
// numbers in the shortest form that reads back exactly (whole numbers without ".0", an exponent only
// below 1e-6 or from 1e21 on), and optional two-space indentation. Not thread-safe; one writer per text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace emberline::base {

/// The JSON document type of the system: members keep the order they were read in, so a duplicate
/// key's last value wins and case-insensitive look-ups see the document's own order.
using Json = nlohmann::ordered_json;

class JsonWriter {
 public:
  /// indent 0 writes compact JSON; a positive indent writes each member on its own line, nested by that
  /// many spaces per level, with ": " between key and value.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  /// The next member's key; a value call must follow.
  void Key(std::string_view key);

  void String(std::string_view value);
  void Int(int64_t value);
  void Uint(uint64_t value);
  /// Throws base::Error for NaN and infinities, which JSON cannot hold.
  void Double(double value);
  void Bool(bool value);
  void Null();
  /// A value that is already JSON text (for example a number written with fixed decimals).
  void Raw(std::string_view json);
  /// Any nlohmann value, written with the rules above (object keys in the value's own order).
  void Value(const nlohmann::ordered_json& value);
  void Value(const nlohmann::json& value);

  /// The text written so far; the writer is empty afterwards.
  [[nodiscard]] std::string Take();
  [[nodiscard]] const std::string& str() const noexcept { return out_; }

 private:
  struct Level {
    bool array;
    bool empty;
  };
  void BeforeValue();
  void NewLine();
  template <class J>
  void WriteDom(const J& value);

  std::string out_;
  std::vector<Level> stack_;
  int indent_;
  bool after_key_ = false;
};

/// Appends the JSON string literal for the text, quotes included.
void AppendJsonString(std::string& out, std::string_view text);
/// The JSON number text for a double (throws base::Error for NaN and infinities).
[[nodiscard]] std::string JsonNumber(double value);

/// Looks up an object member by name without regard to case (ASCII letters); when several members
/// match, the last one wins, as a decoder assigning them in order would leave it. Null when absent or
/// when `object` is not an object.
[[nodiscard]] const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name);
[[nodiscard]] const nlohmann::ordered_json* FindMember(const nlohmann::ordered_json& object, std::string_view name);

/// Parses JSON text; throws base::Error with the parser's message when it is not valid JSON.
[[nodiscard]] Json ParseJson(std::string_view text);

}  // namespace emberline::base
