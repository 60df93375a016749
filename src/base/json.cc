/*
 * Writes JSON text piece by piece, and reads it through nlohmann with case-insensitive member
 * look-up. The writer appends to one string and keeps a stack of open containers; a shared step
 * before each key or value decides on the comma and line break, so callers only issue begin, key,
 * value and end calls in document order. Whole nlohmann documents are walked recursively through
 * those same calls and so get the same escaping and number format.
 */
#include "base/json.h"

#include <cmath>

#include "base/error.h"
#include "base/format.h"

namespace emberline::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned code) {
  out += "\\u";
  // For 0x2028 the shifts 12, 8, 4 and 0 give 2, 0, 2, 8. Four digits hold 16 bits, which covers
  // the codes passed here.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 15];
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  // Bytes from `start` up to `i` are plain text not yet copied. They are appended in one go before
  // an escape, `start` then moves past the escaped bytes, and the append after the loop takes the
  // rest.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: AppendU(out, b); break;
      }
      start = ++i;
      continue;
    }
    size_t size = 1;
    const int32_t r = DecodeRune(s, i, size);
    if (r < 0) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      AppendU(out, static_cast<unsigned>(r));
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

std::string JsonNumber(double value) {
  if (!std::isfinite(value)) throw Error("json: unsupported value: " + FormatG(value));
  const double abs = std::fabs(value);
  // Zero is below 1e-6 too, but must come out as "0" and not "0e+00".
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    std::string e = FormatFloatE(value);
    // e-07 is written e-7.
    const size_t n = e.size();
    // In "1e-07" n is 5, so indexes 1 to 3 hold "e-0", and erasing index 3 leaves "1e-7". "1e-10"
    // has '1' there and stays.
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);
    return e;
  }
  return FormatFloatF(value);
}

void JsonWriter::NewLine() {
  out_ += '\n';
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

// Runs before keys as well as values. A key takes the comma and line break for its member and sets
// after_key_; the value that follows only clears the flag. A top-level value has no open container
// and gets no separator.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (indent_ > 0) NewLine();
}

void JsonWriter::BeginObject() {
  BeforeValue();
  // The separator belongs to the parent, so it is written before the new level is pushed.
  out_ += '{';
  stack_.push_back({false, true});
}

void JsonWriter::EndObject() {
  // Needs an open container. The level is popped before the line break, so the closing brace lines
  // up with the parent's depth; an empty object stays "{}".
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ > 0 && !empty) NewLine();
  out_ += '}';
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({true, true});
}

void JsonWriter::EndArray() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ > 0 && !empty) NewLine();
  out_ += ']';
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
}

void JsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::Double(double value) {
  // Converted before anything is written, so a throw for NaN or an infinity leaves the writer as
  // it was.
  std::string text = JsonNumber(value);
  BeforeValue();
  out_ += text;
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
}

template <class J>
void JsonWriter::WriteDom(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        WriteDom(it.value());
      }
      EndObject();
      break;
    case nlohmann::json::value_t::array:
      BeginArray();
      for (const auto& item : v) WriteDom(item);
      EndArray();
      break;
    case nlohmann::json::value_t::string: String(v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::boolean: Bool(v.template get<bool>()); break;
    case nlohmann::json::value_t::number_integer: Int(v.template get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: Uint(v.template get<uint64_t>()); break;
    case nlohmann::json::value_t::number_float: Double(v.template get<double>()); break;
    default: Null(); break;
  }
}

void JsonWriter::Value(const nlohmann::ordered_json& value) { WriteDom(value); }
void JsonWriter::Value(const nlohmann::json& value) { WriteDom(value); }

std::string JsonWriter::Take() {
  std::string out = std::move(out_);
  // A moved-from string has unspecified content, so it is cleared explicitly. The indentation
  // stays for the next text.
  out_.clear();
  stack_.clear();
  after_key_ = false;
  return out;
}

namespace {
template <class J>
const J* Find(const J& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const J* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The loop runs on after a match so that the last one wins. In a plain nlohmann::json members
    // are sorted by key, so there "key" comes after "Key" whatever the text's order. The result
    // points into `object` and lives no longer than it.
    if (EqualFold(it.key(), name)) found = &it.value();
  }
  return found;
}
}  // namespace

const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name) { return Find(object, name); }

const nlohmann::ordered_json* FindMember(const nlohmann::ordered_json& object, std::string_view name) {
  return Find(object, name);
}

Json ParseJson(std::string_view text) {
  try {
    // The whole range must be one JSON value, so text left over after it, as in "{} x", is an
    // error too.
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw Error(std::string("json: ") + e.what());
  }
}

}  // namespace emberline::base
