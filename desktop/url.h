#pragma once
// A URL parser after the URL Standard (WHATWG): the same parse, reference resolution, serialization and
// origin as a web browser gives, so that the window's navigation policy judges an address exactly as the
// web view will load it. Stateless; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace emberline::desktop {

/// A parsed URL, every part already in its serialized form.
struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // "127.0.0.1", "[::1]", "example.com"; none for "mailto:x"
  std::optional<uint16_t> port;     // none when absent or the scheme's default
  bool opaque_path = false;
  std::vector<std::string> path;  // segments; the one opaque path text when opaque_path
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  /// The whole URL serialized ("http://127.0.0.1:4344/").
  [[nodiscard]] std::string Href() const;
  /// The origin serialized: scheme, "://", host and ":port" when there is one, for http, https, ws,
  /// wss and ftp; "null" for every other scheme.
  [[nodiscard]] std::string Origin() const;
  /// The path serialized ("/api/health").
  [[nodiscard]] std::string Pathname() const;
  /// The explicit port, else the scheme's default port; none for a scheme without one.
  [[nodiscard]] std::optional<uint16_t> PortOrDefault() const;
};

/// Parses `input`, resolved against `base` when one is given. On failure, the fault as text: "empty
/// host", "invalid international domain name", "invalid port number", "invalid IPv4 address", "invalid
/// IPv6 address", "invalid domain character", "relative URL without a base", "URLs more than 4 GB are not
/// supported".
[[nodiscard]] std::variant<Url, std::string> ParseUrl(std::string_view input, const Url* base = nullptr);

}  // namespace emberline::desktop
