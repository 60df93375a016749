#pragma once
// Addresses as the window's rules see them, read as a web browser reads them: the window's own web engine
// loads what these rules let in, so an address is taken only where the engine would read the same scheme,
// host and port, and refused where that is not certain. WebKit hands the navigation policy addresses that
// it has already put in its own form; an address typed on the command line or printed by `emberline open`
// has not been. Stateless; thread-safe.
//
// GLib's GUri follows RFC 3986, which parts ways with the URL Standard that browsers follow. For the
// schemes with an origin of scheme, host and port (http, https, ws, wss, ftp) the authority is therefore
// split here as a browser splits it, and GLib reads its pieces; other schemes go to GUri whole. The places
// checked, each with what is done:
//   - controls and blanks at either end, and tabs and line breaks anywhere: dropped first, as a browser
//     drops them;
//   - "\" is a "/" in the authority and path (GUri leaves it to the user information or the path, so
//     "http://example.com\@127.0.0.1:1/" is host 127.0.0.1 to it and example.com to a browser);
//   - any run of "/" and "\" after the scheme leads to the authority ("http:127.0.0.1:1", "http:///h");
//     GUri wants "//" exactly;
//   - the user information runs to the last "@", and ";" in the authority is no delimiter (GUri's relaxed
//     mode ends the host there, so "http://127.0.0.1:1;/" is a port to it and no address to a browser);
//     the user information is written with "@", ":", ";", "\" and the others a browser escapes as "%XX";
//   - the port is ASCII digits, up to 65535, the scheme's default dropped;
//   - "%XX" in a domain is decoded before it is read ("%31%32%37.0.0.1" is 127.0.0.1; GUri refuses it);
//   - a domain that ends in a number is an IPv4 address in short, hex or octal parts, read by libc's
//     inet_aton; a last part "0x" alone (0 to a browser) is refused;
//   - an IPv6 address: no zone, written as browsers write it, an IPv4 tail in hex too;
//   - an international domain: GLib's conversion and a browser's (UTS 46) map some characters apart
//     (the joiners, a soft hyphen, full-width forms), so one is taken only in the lower-case, composed
//     form that GLib gives back from its ASCII form; that form always has an "xn--" label. An ASCII label
//     already in that form is taken as written, where a browser also checks that it decodes;
//   - the path: "\" is "/", and blanks, controls and the characters a browser escapes are written as
//     "%XX" in path, query and fragment; dot segments are left as they stand.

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

/// Parses an absolute address as a browser does, within the limits above. On failure, the fault as text:
/// "relative URL without a base", "empty host", "invalid port number", "invalid IPv4 address", "invalid
/// IPv6 address", "invalid domain character", "invalid international domain name" (also for an
/// international domain that is not taken) or "URLs more than 4 GB are not supported".
[[nodiscard]] std::variant<Address, std::string> ParseAddress(std::string_view text);

/// The reference resolved against the base address ("api/health" against "http://h:1/x/" gives
/// "http://h:1/x/api/health"); empty when the base is no absolute address.
[[nodiscard]] std::string ResolveReference(const std::string& base, const char* reference);

}  // namespace emberline::desktop
