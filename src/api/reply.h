#pragma once
// The one writer of JSON replies of the server: API routes, the guard, the UI handler and the forwarding
// handler all answer through it; and the kept replies of the read routes with their entity tags and the
// revalidation of If-None-Match. Pure functions over an Exchange, and a cache behind its own lock;
// thread-safe.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

/// A reply that is served again and again, to any number of readers at once: its head, with "ETag" set to
/// `etag`, a strong entity tag of its body, and the body, which every reader is written from in place.
struct TaggedReply {
  Response head;  // its own body is empty
  std::string body;
  std::string etag;
};

/// The response with "ETag" set to a strong tag of its body (the quoted FNV-1a 128 digest in hexadecimal),
/// so that equal bytes always carry equal tags.
[[nodiscard]] std::shared_ptr<const TaggedReply> Tag(Response response);

/// Whether an If-None-Match field value holds the entity tag: "*" alone, or a comma-separated list of
/// entity tags one of which equals the tag under the weak comparison (a "W/" prefix on either side is
/// ignored). A value that is not of that form holds nothing, so it never makes a reply a 304.
[[nodiscard]] bool NoneMatch(std::string_view field_value, std::string_view etag);

/// Answers a GET or HEAD with the tagged reply: 304 Not Modified, with the "ETag", "Cache-Control" and
/// "X-Content-Type-Options" headers of the reply and no body, when the request's If-None-Match lines
/// (joined as one list) hold its tag; otherwise the reply, its body written from the one copy that
/// `reply` holds (kept alive until the write ends), however many readers it has at once.
bool ReplyTagged(Exchange& ex, std::shared_ptr<const TaggedReply> reply);

/// The kept reply of one read route, with the service's change count it was made at. Thread-safe; the
/// lock is held only to hand the pointer over.
class ReplyCache {
 public:
  /// Makes a reply; null for a failure that the maker answers itself.
  using Make = std::function<std::shared_ptr<const TaggedReply>()>;

  /// The reply kept for this change count or a later one; null when there is none. Never waits.
  [[nodiscard]] std::shared_ptr<const TaggedReply> Find(uint64_t changes) const;
  /// The reply for a request that read the count `changes` before asking anything: the one kept for it
  /// or a later count, else the one `make` makes, kept as by Keep. One maker at a time makes the reply of
  /// a count: a request whose count a maker in progress covers waits for that maker (one encoding) rather
  /// than making the same bytes again, so that a crowd of readers of a stale reply costs one copy, not
  /// one each. Null when `make` returned null; what `make` throws passes through. Neither leaves anyone
  /// waiting: the next request makes the reply instead.
  [[nodiscard]] std::shared_ptr<const TaggedReply> FindOrMake(uint64_t changes, const Make& make);
  /// Keeps the reply made from answers read after the count was `changes`, unless a reply of a later
  /// count is kept already (a slower maker must not put back older bytes). Returns the reply to serve:
  /// the one kept already when the new one has the same bytes (the count moves more often than the
  /// bytes do, and readers then go on sharing one copy), else `reply`.
  std::shared_ptr<const TaggedReply> Keep(uint64_t changes, std::shared_ptr<const TaggedReply> reply);

 private:
  mutable std::mutex mu_;
  std::condition_variable made_;  // a maker ended
  // Guarded by mu_.
  uint64_t changes_ = 0;
  std::shared_ptr<const TaggedReply> reply_;
  std::optional<uint64_t> making_;  // the highest count a maker is making a reply for now
};

}  // namespace emberline::api
