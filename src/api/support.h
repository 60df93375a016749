#pragma once
// The routes' input checks and the one mapping of errors to HTTP statuses and reply texts. Each check
// that fails writes its own 400 reply. Pure functions over an Exchange; thread-safe.

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "api/http.h"
#include "base/time.h"

namespace emberline::api {

/// One member of a JSON request body and where its value goes. A JSON null leaves the target as it was.
struct BodyField {
  std::string_view name;
  std::variant<std::optional<double>*, std::optional<bool>*, std::optional<std::string>*> target;
};

/// Reads the body as one JSON object into the fields, refusing members no field names. On failure
/// writes 400 {"error": "invalid JSON body: " and the reason} ("... trailing data" when something but
/// white space follows the value) and returns false; the targets are then unchanged.
bool Decode(Exchange& ex, std::span<const BodyField> fields);

/// Greater than 0 and finite; otherwise writes 400 "<name> must be a positive number".
bool Positive(Exchange& ex, std::string_view name, double value);

/// The first value of an optional RFC 3339 query parameter, or `fallback` when empty or absent; nullopt
/// after writing 400 "<name> must be an RFC 3339 time".
std::optional<base::Time> TimeParam(Exchange& ex, std::string_view name, const base::Time& fallback);

/// The status of an error, by its kind through any wrapping: not found 404, invalid 400, locked 403,
/// conflict, unreachable, moved and unavailable 409, cancelled or past its deadline 503, else 500.
[[nodiscard]] http::status StatusOf(const std::exception& error);
/// The text with an ASCII lower-case first letter capitalised; "Request failed." for an empty text.
[[nodiscard]] std::string Sentence(std::string_view text);

}  // namespace emberline::api
