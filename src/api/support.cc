/*
 * Turns a request's raw body and query text into typed values, and errors into a status and a
 * readable sentence. Decode cuts out the first JSON value, parses it, checks its members against
 * the caller's field list and only then writes the targets. A failed input check has already
 * written its reply to the Exchange when it returns false or nullopt, so the caller must stop
 * there. StatusOf and Sentence write no reply. Nothing is kept between calls but StatusOf's
 * constant table.
 */
#include "api/support.h"

#include <cmath>

#include "api/reply.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "model/errors.h"

namespace emberline::api {

namespace {

// The end of the first JSON value in the text (from its first non-blank byte): balanced brackets outside
// strings, or a scalar up to the next blank or bracket. The value itself is checked by the parser.
size_t FirstValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      char ch = s[i];
      if (in_string) {
        if (ch == '\\') {
          // Skips the escaped character, so the quote in \" does not end the string and a bracket
          // after it is not counted.
          ++i;
        } else if (ch == '"') {
          in_string = false;
        }
      } else if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        // Both bracket kinds share one depth, so "[}" counts as balanced here and is left for the
        // parser to refuse.
        ++depth;
      } else if ((ch == '}' || ch == ']') && --depth == 0) {
        return i + 1;
      }
    }
    // Unclosed input runs to the end. Returning the size rather than i matters, as a final
    // backslash can push i past it.
    return s.size();
  }
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && !base::IsAsciiSpace(s[i]) && s[i] != '{' && s[i] != '[' && s[i] != '"') ++i;
  return i;
}

std::string TypeName(const base::Json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

// Returns false so that Decode can reply and leave in one statement.
bool BadBody(Exchange& ex, std::string_view reason) {
  WriteError(ex, http::status::bad_request, "invalid JSON body: " + std::string(reason));
  return false;
}

}  // namespace

bool Decode(Exchange& ex, std::span<const BodyField> fields) {
  if (ex.body_too_large()) return BadBody(ex, kBodyTooLarge);
  std::string_view body = ex.request().body();
  size_t start = 0;
  while (start < body.size() && base::IsAsciiSpace(body[start])) ++start;
  if (start == body.size()) return BadBody(ex, "empty body");
  size_t end = FirstValueEnd(body, start);
  base::Json value;
  try {
    value = base::ParseJson(body.substr(start, end - start));
  } catch (const std::exception& e) {
    return BadBody(ex, e.what());
  }
  // For `{"a":1} x` the value ends at 7, the blank there passes and the x at 8 is refused.
  for (size_t i = end; i < body.size(); ++i) {
    if (!base::IsAsciiSpace(body[i])) return BadBody(ex, "trailing data");
  }
  if (!value.is_object()) return BadBody(ex, "json: cannot read " + TypeName(value) + " into an object");

  // Check every member before any target changes, so a refused body changes nothing.
  struct Assign {
    const BodyField* field;
    // Points into the parsed value, which must stay alive and unmodified until the targets are
    // written.
    const base::Json* value;
  };
  std::vector<Assign> assigns;
  for (const auto& [key, member] : value.items()) {
    const BodyField* field = nullptr;
    for (const BodyField& f : fields) {
      if (f.name == key) field = &f;
    }
    if (!field) return BadBody(ex, "json: unknown field " + base::Quote(key));
    // Comes after the name check, so a null under an unknown name is still refused.
    if (member.is_null()) continue;
    const char* want = nullptr;
    if (std::holds_alternative<std::optional<double>*>(field->target) && !member.is_number()) want = "number";
    if (std::holds_alternative<std::optional<bool>*>(field->target) && !member.is_boolean()) want = "boolean";
    if (std::holds_alternative<std::optional<std::string>*>(field->target) && !member.is_string())
      want = "string";
    if (want) {
      return BadBody(ex, "json: cannot read " + TypeName(member) + " into field " + base::Quote(key) +
                             " of type " + want);
    }
    assigns.push_back({field, &member});
  }
  for (const Assign& a : assigns) {
    // The target's optional type picks the conversion; the checks above have made sure that the
    // member's type fits it.
    std::visit(
        [&](auto* target) { *target = a.value->get<typename std::decay_t<decltype(*target)>::value_type>(); },
        a.field->target);
  }
  return true;
}

bool Positive(Exchange& ex, std::string_view name, double value) {
  // NaN fails the comparison; infinity passes it and is stopped by isfinite.
  if (value > 0 && std::isfinite(value)) return true;
  WriteError(ex, http::status::bad_request, std::string(name) + " must be a positive number");
  return false;
}

std::optional<base::Time> TimeParam(Exchange& ex, std::string_view name, const base::Time& fallback) {
  std::string text = ex.Query(name);
  if (text.empty()) return fallback;
  try {
    return base::ParseRfc3339(text);
  } catch (const base::Error&) {
    WriteError(ex, http::status::bad_request, std::string(name) + " must be an RFC 3339 time");
    return std::nullopt;
  }
}

http::status StatusOf(const std::exception& error) {
  struct Row {
    const base::ErrorKind& kind;
    http::status status;
  };
  // Rows are tried from the top, so an error matching several kinds gets the first one's status.
  static const Row kTable[] = {
      {model::ErrNotFound, http::status::not_found},
      {model::ErrInvalid, http::status::bad_request},
      {model::ErrLocked, http::status::forbidden},
      {model::ErrConflict, http::status::conflict},
      {model::ErrUnreachable, http::status::conflict},
      {model::ErrMoved, http::status::conflict},
      {model::ErrUnavailable, http::status::conflict},
      {base::ErrCanceled, http::status::service_unavailable},
      {base::ErrDeadlineExceeded, http::status::service_unavailable},
  };
  for (const Row& row : kTable) {
    if (base::is(error, row.kind)) return row.status;
  }
  return http::status::internal_server_error;
}

std::string Sentence(std::string_view text) {
  if (text.empty()) return "Request failed.";
  std::string out(text);
  // A plain range test ignores the locale and leaves bytes of multi-byte characters alone.
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace emberline::api
