#pragma once
// The one writer of JSON replies of the server: API routes, the guard, the UI handler and the forwarding
// handler all answer through it. Pure functions over an Exchange; thread-safe.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "api/http.h"
#include "base/json.h"

namespace emberline::api {

/// A response carrying the JSON text and a line feed, with "Content-Type" "application/json;
/// charset=utf-8", "Cache-Control" "no-store" and "X-Content-Type-Options" "nosniff".
[[nodiscard]] Response JsonResponse(http::status status, std::string json);
/// {"error": message} as such a response.
[[nodiscard]] Response ErrorResponse(http::status status, std::string_view message);

/// Encodes the value with `Write(JsonWriter&, value)` (found by argument-dependent lookup, so every
/// record of model and apitypes works) or, for a JSON document, as the document. A failed encoding gives
/// 500 {"error": "encode response: " and the message} instead.
template <class T>
[[nodiscard]] Response EncodeJson(http::status status, const T& value) {
  try {
    base::JsonWriter w;
    if constexpr (std::is_same_v<T, base::Json> || std::is_same_v<T, nlohmann::json>) {
      w.Value(value);
    } else {
      Write(w, value);
    }
    return JsonResponse(status, w.Take());
  } catch (const std::exception& e) {
    return ErrorResponse(http::status::internal_server_error, std::string("encode response: ") + e.what());
  }
}

/// Replies with the value as JSON (see EncodeJson).
template <class T>
bool WriteJSON(Exchange& ex, http::status status, const T& value) {
  return ex.Reply(EncodeJson(status, value));
}

/// Replies with {"error": message}.
bool WriteError(Exchange& ex, http::status status, std::string_view message);

}  // namespace emberline::api
