#pragma once
// One outbound HTTP request through libcurl (the update feed, release downloads, the usage hub): the
// body goes to a callback as it arrives, and the transfer ends with the context, with a time-out, or when
// it moves too slowly. Stateless; thread-safe (each call has its own handle). Built as its own library,
// emberline_base_http, so that only its users link libcurl.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace emberline::base {

struct HttpRequest {
  std::string url;  // http or https only
  /// Sent as a POST when set; a GET otherwise.
  std::optional<std::string> post_body;
  /// Extra header lines, "Name: value".
  std::vector<std::string> headers;
  /// Sent as the User-Agent header when not empty.
  std::string user_agent;
  /// Follows up to 10 redirects (to http or https) when true; otherwise a redirect is the answer.
  bool follow_redirects = false;
  /// Whole-transfer limit; 0 means none (the context may still end it).
  Duration timeout{0};
  /// The transfer fails when it moves fewer than `low_speed_bytes` per second for `low_speed_time`; no
  /// limit when either is 0.
  int64_t low_speed_bytes = 0;
  Duration low_speed_time{0};
  /// Receives the body in pieces as it arrives, with the answer's status. Returning false ends the
  /// transfer, which then counts as complete. Unset: the body is read and dropped.
  std::function<bool(int status, std::string_view piece)> on_data;
  /// Receives each header line as it arrives, its line end included; the status line of each answer
  /// (also of a 100 Continue or a redirect) comes first.
  std::function<void(std::string_view line)> on_header;
};

/// Sends the request and returns the HTTP status of the final answer. Throws base::Error with the
/// transport's message ("Couldn't connect to server", "Timeout was reached", ...), or of the context's
/// kind (ErrCanceled, ErrDeadlineExceeded) when the context ended first.
int HttpDo(const Context& ctx, const HttpRequest& request);

}  // namespace emberline::base
