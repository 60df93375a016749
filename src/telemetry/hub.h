#pragma once
// One report posted to the usage hub through libcurl, and what the hub's answer means for the report:
// sent, refused (dropped), or to be retried, possibly after a delay the hub asks for. Stateless;
// thread-safe (each call has its own handle).

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"

namespace emberline::telemetry {

struct HubRequest {
  std::string url;
  std::string body;
  std::string user_agent;
  /// Sent as a bearer token only when not empty.
  std::string token;
  /// Whole-transfer limit.
  base::Duration timeout{0};
};

struct HubResult {
  bool sent = false;     // 200 or 202
  bool refused = false;  // any other status below 500
  /// The delay a 429 asks for (Retry-After in whole seconds, at most 6 h); 0 otherwise.
  base::Duration retry_after{0};
  /// The failure's text: the transport's message, or "HTTP <status>" with a short reply body.
  std::string failure;
};

/// Posts the JSON body. Never throws: a transport failure, the time-out and the context's end are
/// failures to retry.
[[nodiscard]] HubResult PostReport(const base::Context& ctx, const HubRequest& request);

/// The delay of a Retry-After value: a whole number of seconds, clamped to 0 .. 21,600; anything else
/// (an HTTP date included) gives 0.
[[nodiscard]] base::Duration RetryAfter(std::string_view value);

}  // namespace emberline::telemetry
