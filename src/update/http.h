#pragma once
// One outbound HTTP GET through libcurl, for the update feed and the release downloads: the body goes to
// a callback as it arrives, the transfer ends with the context, with a time-out, or when it moves too
// slowly. Stateless; thread-safe (each call has its own handle).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace emberline::update {

struct GetRequest {
  std::string url;
  /// Extra header lines, "Name: value".
  std::vector<std::string> headers;
  /// Whole-transfer limit; 0 means none (the context may still end it).
  base::Duration timeout{0};
  /// The transfer fails when it moves fewer than `low_speed_bytes` per second for `low_speed_time`; no
  /// limit when either is 0.
  int64_t low_speed_bytes = 0;
  base::Duration low_speed_time{0};
  /// Receives the body in pieces as it arrives (only for a status of 200). Returning false ends the
  /// transfer, which then counts as complete.
  std::function<bool(std::string_view)> on_data;
};

/// Sends the request and returns the HTTP status. A body of another status than 200 is read and dropped.
/// Throws base::Error with the transport's message ("Couldn't connect to server", "Timeout was reached",
/// ...), or of the context's kind (ErrCanceled, ErrDeadlineExceeded) when the context ended first.
int HttpGet(const base::Context& ctx, const GetRequest& request);

}  // namespace emberline::update
