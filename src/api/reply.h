#pragma once
// The one writer of JSON replies of the server: API routes, the guard, the UI handler and the forwarding
// handler all answer through it; and the kept replies of the read routes with their entity tags and the
// revalidation of If-None-Match. Pure functions over an Exchange, and a cache behind its own lock;
// thread-safe.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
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

/// A reply that is served again and again: the response, with "ETag" set to `etag`, a strong entity tag
/// of its body.
struct TaggedReply {
  Response response;
  std::string etag;
};

/// The response with "ETag" set to a strong tag of its body (the quoted FNV-1a 128 digest in hexadecimal),
/// so that equal bytes always carry equal tags.
[[nodiscard]] std::shared_ptr<const TaggedReply> Tag(Response response);

/// Whether an If-None-Match field value holds the entity tag: "*" alone, or a comma-separated list of
/// entity tags one of which equals the tag under the weak comparison (a "W/" prefix on either side is
/// ignored). A value that is not of that form holds nothing, so it never makes a reply a 304.
[[nodiscard]] bool NoneMatch(std::string_view field_value, std::string_view etag);

/// The reply to a GET or HEAD of a tagged reply: 304 Not Modified, with the "ETag", "Cache-Control" and
/// "X-Content-Type-Options" headers of the reply and no body, when the request's If-None-Match lines
/// (joined as one list) hold its tag; otherwise a copy of the reply.
[[nodiscard]] Response Revalidate(const Request& req, const TaggedReply& reply);

/// The kept reply of one read route, with the service's change count it was made at. Thread-safe; the
/// lock is held only to hand the pointer over.
class ReplyCache {
 public:
  /// The reply kept for this change count or a later one; null when there is none.
  [[nodiscard]] std::shared_ptr<const TaggedReply> Find(uint64_t changes) const;
  /// Keeps the reply made from answers read after the count was `changes`, unless a reply of a later
  /// count is kept already (a slower maker must not put back older bytes).
  void Keep(uint64_t changes, std::shared_ptr<const TaggedReply> reply);

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  uint64_t changes_ = 0;
  std::shared_ptr<const TaggedReply> reply_;
};

}  // namespace emberline::api
