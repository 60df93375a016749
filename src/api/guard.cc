/*
 * Judges one request in a fixed order (host, fetch metadata, origin, token, content type); the
 * first check that fails writes the error reply and ends the walk. Admit scans the headers once
 * into a Judged and passes it, or values from it, to the checks. FetchSiteOK, SameOrigin and
 * TokenOK scan again but run the same code, so they cannot disagree with Admit. A Judged holds
 * views into the request's fields and must not outlive them. ValidFrameAncestors stands apart and
 * checks a source list by throwing.
 */
#include "api/guard.h"

#include <re2/re2.h>

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <optional>
#include <vector>

#include "api/reply.h"
#include "base/error.h"
#include "base/format.h"

namespace emberline::api {

namespace {

constexpr std::string_view kEventStreamPath = "/api/ws";
constexpr std::string_view kHealthPath = "/api/health";
constexpr std::string_view kTokenHeader = "X-Emberline-Token";

// Method names match by exact bytes, and whatever is not listed counts as unsafe, so a new or
// unknown method gets the strict rules by default.
bool UnsafeMethod(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// The headers the guard judges, each the first value of its name, as the fields' own lookup gives it (an
// absent header reads as empty), found in one pass over the fields: the parser has already named the
// standard ones.
class Judged {
 public:
  explicit Judged(const Request& req) {
    for (const auto& f : req) {
      switch (f.name()) {
        case http::field::host:
          Take(host_, f.value());
          break;
        case http::field::sec_fetch_site:
          Take(site_, f.value());
          break;
        case http::field::sec_fetch_mode:
          Take(mode_, f.value());
          break;
        case http::field::sec_fetch_dest:
          Take(dest_, f.value());
          break;
        case http::field::origin:
          Take(origin_, f.value());
          break;
        case http::field::content_type:
          Take(content_type_, f.value());
          break;
        case http::field::unknown:
          if (boost::beast::iequals(f.name_string(), kTokenHeader)) Take(token_, f.value());
          break;
        default:
          break;
      }
    }
  }

  [[nodiscard]] std::string_view host() const { return host_.value_or(""); }
  [[nodiscard]] std::string_view site() const { return site_.value_or(""); }
  [[nodiscard]] std::string_view mode() const { return mode_.value_or(""); }
  [[nodiscard]] std::string_view dest() const { return dest_.value_or(""); }
  [[nodiscard]] std::string_view origin() const { return origin_.value_or(""); }
  [[nodiscard]] std::string_view content_type() const { return content_type_.value_or(""); }
  [[nodiscard]] std::string_view token() const { return token_.value_or(""); }

 private:
  // An empty value still fills the slot. With an empty token header followed by a good one, the
  // empty one stays, which a plain view tested for emptiness could not express.
  static void Take(std::optional<std::string_view>& slot, std::string_view value) {
    if (!slot) slot = value;
  }

  std::optional<std::string_view> host_, site_, mode_, dest_, origin_, content_type_, token_;
};

bool FetchSite(const Judged& h, std::string_view method, bool api_path, bool strict) {
  const std::string_view site = h.site();
  // Clients that send no fetch metadata pass here and are left to the later checks.
  if (site.empty() || site == "none" || site == "same-origin") return true;
  if (site == "same-site") return !strict;
  if (site == "cross-site") {
    return !api_path && !strict && method == "GET" && h.mode() == "navigate" && h.dest() == "document";
  }
  // Unknown values end here, and so does "Same-Origin", since the comparisons respect case.
  return false;
}

bool Origin(const Judged& h) {
  if (h.origin().empty()) return true;
  // An opaque origin, sent as "null", has no scheme, so parsing fails and it is refused.
  auto url = boost::urls::parse_uri(h.origin());
  if (!url) return false;
  if (!base::EqualFold(url->scheme(), "http")) return false;
  if (!url->encoded_path().empty()) return false;
  return base::EqualFold(url->encoded_host_and_port(), h.host());
}

const RE2& SchemeSource() {
  static const RE2 re("^[A-Za-z][A-Za-z0-9+.-]*:$");
  return re;
}

// An optional scheme, then "*", a name with an optional leading "*.", or a bracketed address, then
// an optional port and path. Labels start and end with a letter or digit, so "-bad.test" fails.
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
  const Judged h(req);
  bool api = IsAPIPath(path);
  bool unsafe = UnsafeMethod(req.method_string());
  // The event stream is requested with GET, yet it gets the same site and origin rules as a write.
  bool strict = unsafe || path == kEventStreamPath;

  // This comes first because Origin compares against the Host header, which proves nothing until
  // it is known to name this server.
  if (!AllowedHost(h.host())) {
    WriteError(ex, http::status::misdirected_request, "this server only answers to 127.0.0.1 and localhost");
    return false;
  }
  if (!FetchSite(h, req.method_string(), api, strict)) {
    WriteError(ex, http::status::forbidden, "cross-site request refused");
    return false;
  }
  if (strict && !Origin(h)) {
    WriteError(ex, http::status::forbidden, "cross-origin request refused");
    return false;
  }
  // Pages and the health path need neither token nor JSON, even for a POST.
  if (!api || path == kHealthPath) return true;
  if (!Token(ex, h.token(), path == kEventStreamPath)) {
    WriteError(ex, http::status::unauthorized, "missing or wrong API token");
    return false;
  }
  if (unsafe && !IsJSON(h.content_type())) {
    WriteError(ex, http::status::unsupported_media_type, "Content-Type must be application/json");
    return false;
  }
  return true;
}

bool Guard::AllowedHost(std::string_view value) const {
  std::string_view host = value;
  std::string_view port;
  bool has_port = false;
  // The last colon starts the port unless the value ends in "]", where it belongs to the address.
  // "[::1]:8080" gives "[::1]" and "8080"; "[::1]" stays whole.
  size_t colon = value.rfind(':');
  if (colon != std::string_view::npos && !value.ends_with("]")) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    has_port = true;
  }
  if (!base::EqualFold(host, "127.0.0.1") && !base::EqualFold(host, "localhost") &&
      !base::EqualFold(host, "[::1]")) {
    return false;
  }
  if (!has_port || port.empty()) return port_ == 80;
  // Text, not numbers: for port 8080, "08080" is refused.
  return port == port_text_;
}

bool Guard::TokenOK(const Exchange& ex, bool query_allowed) const {
  return Token(ex, Judged(ex.request()).token(), query_allowed);
}

bool Guard::Token(const Exchange& ex, std::string_view header, bool query_allowed) const {
  // A header that is present decides alone; a right query token does not rescue a wrong one.
  if (!header.empty()) return ConstantTimeEqual(header, token_);
  if (!query_allowed) return false;
  const std::string query = ex.Query("token");
  return !query.empty() && ConstantTimeEqual(query, token_);
}

bool FetchSiteOK(const Request& req, bool api_path, bool strict) {
  return FetchSite(Judged(req), req.method_string(), api_path, strict);
}

bool SameOrigin(const Request& req) { return Origin(Judged(req)); }

bool IsJSON(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  return base::EqualFold(base::TrimSpace(media), "application/json");
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences pile up in diff without leaving the loop, as an early exit would reveal where the
  // first one lies. Two empty strings compare equal, so Token tests for emptiness itself.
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
      // The count also refuses 'none' given twice.
      if (fields.size() != 1) throw base::Error("'none' cannot be combined with other sources");
      continue;
    }
    if (f == "'self'") continue;
    // In a policy header ";" ends the directive and "," the policy, so a source holding either
    // would cut the list short.
    bool separator = f.find_first_of(";,'\"\\") != std::string_view::npos;
    if (!separator && (RE2::FullMatch(f, SchemeSource()) || RE2::FullMatch(f, HostSource()))) continue;
    throw base::Error(base::Quote(f) + " is not a source expression");
  }
}

}  // namespace emberline::api
