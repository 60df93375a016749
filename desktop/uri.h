#pragma once
// Addresses as the window's rules see them: GLib's GUri parses them; what is ours is the little that makes
// the parts compare as a web browser's do. WebKit hands the navigation policy addresses that it has already
// put in that form; an address typed on the command line or printed by `emberline open` has not been.
// Stateless; thread-safe.
//
// Our own pieces, since no library here gives them: the host of an http-like address in a browser's form
// (lower-case domain, an IPv4 address written in short or in hex or octal parts expanded as libc's
// inet_aton reads it, an IPv6 address compressed by GInetAddress), the list of schemes that have an origin
// of scheme, host and port, and the fault texts.

#include <string>
#include <string_view>
#include <variant>

namespace emberline::desktop {

/// An absolute address, parsed and normalized.
struct Address {
  /// Lower case, without ":" ("http", "about", "emberline").
  std::string scheme;
  /// As serialized: "127.0.0.1", "[::1]", "localhost"; empty for an address without one ("mailto:x").
  std::string host;
  /// The explicit port, or -1 when there is none or it is the scheme's default (80 for "http").
  int port = -1;
  /// The whole address ("http://127.0.0.1:4344/" for "http://127.0.0.1:4344").
  std::string href;

  /// The origin serialized: scheme, "://", host and ":port" when there is one for http, https, ws, wss
  /// and ftp; "null" for every other scheme.
  [[nodiscard]] std::string Origin() const;
};

/// Parses an absolute address. On failure, the fault as text: "relative URL without a base", "empty host",
/// "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
/// "invalid international domain name" or "URLs more than 4 GB are not supported".
[[nodiscard]] std::variant<Address, std::string> ParseAddress(std::string_view text);

/// The reference resolved against the base address ("api/health" against "http://h:1/x/" gives
/// "http://h:1/x/api/health"); empty when the base is no absolute address.
[[nodiscard]] std::string ResolveReference(const std::string& base, const char* reference);

}  // namespace emberline::desktop
