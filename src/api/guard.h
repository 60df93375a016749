#pragma once
// The request guard in front of every route: it refuses requests addressed to other host names than the
// loopback ones, cross-site and cross-origin browser requests, API requests without the token and unsafe
// API requests that are not JSON. Also the check of a frame-ancestors source list. The guard's values are
// fixed when it is made; it never logs and never changes state. Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "api/http.h"

namespace emberline::api {

/// The request guard of one handler.
class Guard {
 public:
  /// `token` is the API token (never empty); `port` the port the server listens on.
  Guard(uint16_t port, std::string token)
      : port_(port), port_text_(std::to_string(port)), token_(std::move(token)) {}

  /// True when the request may go on to the route table; otherwise the refusal has been written.
  /// Judges `Exchange::path`, the same value the router matches.
  bool Admit(Exchange& ex) const;

  /// The Host header names 127.0.0.1, localhost or [::1] (any case) with this server's port as written
  /// in decimal; a missing or empty port only for port 80.
  [[nodiscard]] bool AllowedHost(std::string_view host) const;
  /// Whether the token header, or on the event stream the query parameter "token" when the header is
  /// empty, holds the token. The comparison takes the same time wherever the first difference lies.
  [[nodiscard]] bool TokenOK(const Exchange& ex, bool query_allowed) const;

 private:
  // The token check on the value of the token header, as TokenOK describes.
  [[nodiscard]] bool Token(const Exchange& ex, std::string_view header, bool query_allowed) const;

  uint16_t port_;
  std::string port_text_;  // the port in decimal, as a Host header must write it
  std::string token_;
};

/// The Sec-Fetch-Site rules: absent, "none" and "same-origin" pass; "same-site" unless strict; "cross-site"
/// only for a top-level GET navigation to a document outside the API.
[[nodiscard]] bool FetchSiteOK(const Request& req, bool api_path, bool strict);
/// No Origin header, or an "http" origin without a path whose host and port equal the Host header.
[[nodiscard]] bool SameOrigin(const Request& req);
/// The media type before any ";" is "application/json", ignoring case and surrounding white space.
[[nodiscard]] bool IsJSON(std::string_view content_type);
/// Byte strings equal, in a time that depends only on their lengths.
[[nodiscard]] bool ConstantTimeEqual(std::string_view a, std::string_view b);

/// The path is "/api" or lies under "/api/".
[[nodiscard]] bool IsAPIPath(std::string_view path);

/// Checks a CSP frame-ancestors source list (fields separated by white space). Throws base::Error with
/// "no sources", "'none' cannot be combined with other sources" or "\"field\" is not a source expression".
void ValidFrameAncestors(std::string_view sources);

}  // namespace emberline::api
