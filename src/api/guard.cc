#include "api/guard.h"

#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <vector>

#include "api/reply.h"
#include "base/error.h"
#include "base/format.h"

namespace emberline::api {

namespace {

constexpr std::string_view kEventStreamPath = "/api/ws";
constexpr std::string_view kHealthPath = "/api/health";

bool UnsafeMethod(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

std::string_view Header(const Request& req, std::string_view name) {
  auto it = req.find(name);
  return it == req.end() ? std::string_view() : std::string_view(it->value());
}

const RE2& SchemeSource() {
  static const RE2 re("^[A-Za-z][A-Za-z0-9+.-]*:$");
  return re;
}

const RE2& HostSource() {
  static const RE2 re(
      "^(?:[A-Za-z][A-Za-z0-9+.-]*://)?(?:\\*|(?:\\*\\.)?[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?"
      "(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*|\\[[0-9A-Fa-f:.]+\\])(?::(?:[0-9]{1,5}|\\*))?"
      "(?:/[A-Za-z0-9._~%!$&()*+=:@/-]*)?$");
  return re;
}

}  // namespace

bool IsAPIPath(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

bool Guard::Admit(Exchange& ex) const {
  const Request& req = ex.request();
  const std::string& path = ex.path();
  bool api = IsAPIPath(path);
  bool unsafe = UnsafeMethod(req.method_string());
  bool strict = unsafe || path == kEventStreamPath;

  if (!AllowedHost(Header(req, "Host"))) {
    WriteError(ex, http::status::misdirected_request, "this server only answers to 127.0.0.1 and localhost");
    return false;
  }
  if (!FetchSiteOK(req, api, strict)) {
    WriteError(ex, http::status::forbidden, "cross-site request refused");
    return false;
  }
  if (strict && !SameOrigin(req)) {
    WriteError(ex, http::status::forbidden, "cross-origin request refused");
    return false;
  }
  if (!api || path == kHealthPath) return true;
  if (!TokenOK(ex, path == kEventStreamPath)) {
    WriteError(ex, http::status::unauthorized, "missing or wrong API token");
    return false;
  }
  if (unsafe && !IsJSON(Header(req, "Content-Type"))) {
    WriteError(ex, http::status::unsupported_media_type, "Content-Type must be application/json");
    return false;
  }
  return true;
}

bool Guard::AllowedHost(std::string_view value) const {
  std::string_view host = value;
  std::string_view port;
  bool has_port = false;
  size_t colon = value.rfind(':');
  if (colon != std::string_view::npos && !value.ends_with("]")) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    has_port = true;
  }
  std::string lower = base::LowerAscii(host);
  if (lower != "127.0.0.1" && lower != "localhost" && lower != "[::1]") return false;
  if (!has_port || port.empty()) return port_ == 80;
  return port == std::to_string(port_);
}

bool Guard::TokenOK(const Exchange& ex, bool query_allowed) const {
  std::string value(Header(ex.request(), "X-Emberline-Token"));
  if (value.empty() && query_allowed) value = ex.Query("token");
  if (value.empty()) return false;
  return ConstantTimeEqual(value, token_);
}

bool FetchSiteOK(const Request& req, bool api_path, bool strict) {
  std::string_view site = Header(req, "Sec-Fetch-Site");
  if (site.empty() || site == "none" || site == "same-origin") return true;
  if (site == "same-site") return !strict;
  if (site == "cross-site") {
    return !api_path && !strict && req.method_string() == "GET" &&
           Header(req, "Sec-Fetch-Mode") == "navigate" && Header(req, "Sec-Fetch-Dest") == "document";
  }
  return false;
}

bool SameOrigin(const Request& req) {
  std::string_view origin = Header(req, "Origin");
  if (origin.empty()) return true;
  auto url = boost::urls::parse_uri(origin);
  if (!url) return false;
  if (!base::EqualFold(url->scheme(), "http")) return false;
  if (!url->encoded_path().empty()) return false;
  return base::EqualFold(url->encoded_host_and_port(), Header(req, "Host"));
}

bool IsJSON(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  return base::EqualFold(base::TrimSpace(media), "application/json");
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

void ValidFrameAncestors(std::string_view sources) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < sources.size()) {
    while (i < sources.size() && base::IsAsciiSpace(sources[i])) ++i;
    size_t j = i;
    while (j < sources.size() && !base::IsAsciiSpace(sources[j])) ++j;
    if (j > i) fields.push_back(sources.substr(i, j - i));
    i = j;
  }
  if (fields.empty()) throw base::Error("no sources");
  for (std::string_view f : fields) {
    if (f == "'none'") {
      if (fields.size() != 1) throw base::Error("'none' cannot be combined with other sources");
      continue;
    }
    if (f == "'self'") continue;
    bool separator = f.find_first_of(";,'\"\\") != std::string_view::npos;
    if (!separator && (RE2::FullMatch(f, SchemeSource()) || RE2::FullMatch(f, HostSource()))) continue;
    throw base::Error(base::Quote(f) + " is not a source expression");
  }
}

}  // namespace emberline::api
