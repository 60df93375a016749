#include "uri.h"

#include <arpa/inet.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace emberline::desktop {
namespace {

// Keep every part as written (percent-encoded) and take what browsers take: a "%zz" in a path is no fault.
constexpr GUriFlags kFlags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED);

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using UriPtr = std::unique_ptr<GUri, Deleter<g_uri_unref>>;
using Text = std::unique_ptr<char, Deleter<g_free>>;

/// The schemes whose addresses have an origin of scheme, host and port, with their default ports.
std::optional<int> DefaultPort(std::string_view scheme) {
  static constexpr std::pair<std::string_view, int> kSpecial[] = {
      {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}};
  for (const auto& [name, port] : kSpecial)
    if (name == scheme) return port;
  return std::nullopt;
}

/// The text as a browser reads it before anything else: without the controls and blanks at either end,
/// and without any tab or line break.
std::string Cleaned(std::string_view text) {
  const auto control_or_blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && control_or_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && control_or_blank(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

/// The length of the scheme the text begins with (a letter, then letters, digits, "+", "-" and ".", up
/// to ":"), or 0 when it begins with none.
size_t SchemeLength(std::string_view text) {
  if (text.empty() || !g_ascii_isalpha(text[0])) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == ':') return i;
    if (!g_ascii_isalnum(text[i]) && text[i] != '+' && text[i] != '-' && text[i] != '.') return 0;
  }
  return 0;
}

/// Appends the part with the controls, DEL, every byte outside ASCII and the characters of `set`
/// written as "%XX", as a browser writes that part.
void AppendEncoded(std::string& out, std::string_view part, std::string_view set) {
  for (char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || set.find(ch) != std::string_view::npos) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
}

/// Characters that a browser refuses in a domain: controls, blank, "%" and the URL's own delimiters.
bool ForbiddenInDomain(unsigned char c) {
  return c <= 0x20 || c == 0x7f ||
         std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

/// Whether the domain's last label is a number, which makes the whole host an IPv4 address to a browser.
bool EndsInNumber(std::string_view domain) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  std::string_view last =
      domain.substr(domain.rfind('.') == std::string_view::npos ? 0 : domain.rfind('.') + 1);
  if (last.empty()) return false;
  if (last.starts_with("0x") || last.starts_with("0X"))
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return g_ascii_isxdigit(c); });
  return std::all_of(last.begin(), last.end(), [](char c) { return g_ascii_isdigit(c); });
}

/// The host of an http-like address as a browser writes it (an IPv6 address without brackets), or the
/// fault.
struct Host {
  std::string text;
  const char* fault = nullptr;
};

Host Ipv6Host(std::string_view written) {
  if (written.size() < 2 || !written.ends_with(']')) return {"", "invalid IPv6 address"};
  // A zone ("%25eth0") is refused by browsers; an address without ":" is no IPv6 address to them.
  const std::string inner(written.substr(1, written.size() - 2));
  std::unique_ptr<GInetAddress, Deleter<g_object_unref>> address(
      inner.find(':') != std::string::npos && inner.find('%') == std::string::npos
          ? g_inet_address_new_from_string(inner.c_str())
          : nullptr);
  if (!address || g_inet_address_get_family(address.get()) != G_SOCKET_FAMILY_IPV6)
    return {"", "invalid IPv6 address"};
  // Written as browsers write it: eight pieces in hex, the first longest run of two or more zero pieces
  // as "::", and an IPv4 tail in hex too ("::ffff:7f00:1", where GLib writes "::ffff:127.0.0.1").
  const guint8* bytes = g_inet_address_to_bytes(address.get());
  unsigned pieces[8];
  for (int i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  int run_start = -1, run_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > run_length) run_start = i, run_length = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == run_start) {
      text += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    char piece[8];
    std::snprintf(piece, sizeof piece, "%x", pieces[i]);
    text += piece;
    if (i < 7) text += ':';
  }
  return {text};
}

/// The "%XX" sequences decoded; others ("%zz") are left as they stand.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && g_ascii_isxdigit(text[i + 1]) &&
        g_ascii_isxdigit(text[i + 2])) {
      out += static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 + g_ascii_xdigit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

/// An international name in its ASCII form. GLib's conversion (after IDNA 2003) and a browser's (UTS 46)
/// part ways where a character is mapped: to nothing (the joiners, a soft hyphen) or to other characters
/// (full-width forms to ASCII ones). Such a name is refused; one that GLib gives back as it was written,
/// only lower-cased and composed, converts alike in both, always to a name with an "xn--" label.
Host InternationalHost(const std::string& domain) {
  if (!g_utf8_validate(domain.data(), static_cast<gssize>(domain.size()), nullptr))
    return {"", "invalid international domain name"};
  Text ascii(g_hostname_to_ascii(domain.c_str()));
  Text back(ascii ? g_hostname_to_unicode(ascii.get()) : nullptr);
  Text composed(g_utf8_normalize(domain.c_str(), -1, G_NORMALIZE_NFC));
  Text lower(composed ? g_utf8_strdown(composed.get(), -1) : nullptr);
  if (!back || !lower || std::strcmp(back.get(), lower.get()) != 0)
    return {"", "invalid international domain name"};
  return {ascii.get()};
}

Host NormalHost(std::string_view written) {
  if (written.empty()) return {"", "empty host"};
  if (written.front() == '[') return Ipv6Host(written);
  std::string domain = PercentDecoded(written);
  if (std::any_of(domain.begin(), domain.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    Host international = InternationalHost(domain);
    if (international.fault) return international;
    domain = std::move(international.text);
  }
  if (std::any_of(domain.begin(), domain.end(),
                  [](char c) { return ForbiddenInDomain(static_cast<unsigned char>(c)); }))
    return {"", "invalid domain character"};
  domain = Text(g_ascii_strdown(domain.c_str(), -1)).get();
  if (!EndsInNumber(domain)) return {std::move(domain)};
  // inet_aton reads the short, hex and octal forms ("127.1", "0x7f.0.0.1") as the URL Standard does.
  if (domain.ends_with('.')) domain.pop_back();
  in_addr ip{};
  char text[INET_ADDRSTRLEN];
  if (inet_aton(domain.c_str(), &ip) == 0 || !inet_ntop(AF_INET, &ip, text, sizeof text))
    return {"", "invalid IPv4 address"};
  return {text};
}

/// The port, as digits only: -1 when there is none; nullopt when it is no port number.
std::optional<int> PortOf(std::string_view written) {
  if (!std::all_of(written.begin(), written.end(), [](char c) { return g_ascii_isdigit(c); }))
    return std::nullopt;
  while (written.size() > 1 && written.front() == '0') written.remove_prefix(1);
  if (written.empty()) return -1;
  if (written.size() > 5) return std::nullopt;
  const int port = std::stoi(std::string(written));
  if (port > 65535) return std::nullopt;
  return port;
}

/// An address of a scheme with an origin, read as a browser reads it (see uri.h). `rest` follows the
/// scheme's ":".
std::variant<Address, std::string> ParseHttpLike(std::string scheme, std::string_view rest) {
  // Any run of "/" and "\" leads to the authority, which ends at the first of "/", "\", "?" and "#".
  rest.remove_prefix(std::min(rest.find_first_not_of("/\\"), rest.size()));
  const size_t authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail = rest.substr(authority_end);

  // The user information runs to the last "@"; the earlier ones belong to it.
  std::string_view userinfo;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  // The host runs to the first ":" outside brackets.
  size_t colon = std::string_view::npos;
  for (size_t i = 0, depth = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
    if (authority[i] == '[') depth = 1;
    if (authority[i] == ']') depth = 0;
    if (authority[i] == ':' && depth == 0) colon = i;
  }
  // The host is read before the port, as a browser reads it, so that the first fault is named.
  const Host host = NormalHost(authority.substr(0, colon));
  if (host.fault) return std::string(host.fault);
  const std::optional<int> port =
      PortOf(colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1));
  if (!port) return std::string("invalid port number");

  Address out;
  out.scheme = std::move(scheme);
  out.host = host.text.find(':') == std::string::npos ? host.text : "[" + host.text + "]";
  out.port = *port == *DefaultPort(out.scheme) ? -1 : *port;

  out.href = out.scheme + "://";
  if (!userinfo.empty()) {
    // The user name runs to the first ":", the password after it; an empty pair is left out.
    constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";
    const size_t split = std::min(userinfo.find(':'), userinfo.size());
    const std::string_view password = userinfo.substr(std::min(split + 1, userinfo.size()));
    std::string written;
    AppendEncoded(written, userinfo.substr(0, split), kUserinfoSet);
    if (!password.empty()) {
      written += ':';
      AppendEncoded(written, password, kUserinfoSet);
    }
    if (!written.empty()) out.href += written + "@";
  }
  out.href += out.host;
  if (out.port >= 0) out.href += ":" + std::to_string(out.port);

  // Path, query and fragment; "\" is a "/" in the path.
  const size_t query_start = std::min(tail.find_first_of("?#"), tail.size());
  std::string path(tail.substr(0, query_start));
  std::replace(path.begin(), path.end(), '\\', '/');
  AppendEncoded(out.href, path.empty() ? "/" : path, " \"#<>?`{}");
  std::string_view after = tail.substr(query_start);
  if (after.starts_with('?')) {
    const size_t fragment_start = std::min(after.find('#'), after.size());
    out.href += '?';
    AppendEncoded(out.href, after.substr(1, fragment_start - 1), " \"#<>'");
    after.remove_prefix(fragment_start);
  }
  if (after.starts_with('#')) {
    out.href += '#';
    AppendEncoded(out.href, after.substr(1), " \"<>`");
  }
  return out;
}

std::string FaultOf(const GError* error, std::string_view text) {
  if (error->code == G_URI_ERROR_BAD_PORT) return "invalid port number";
  if (error->code != G_URI_ERROR_BAD_HOST) return "relative URL without a base";
  const size_t start = text.find("//");
  std::string_view authority = start == std::string_view::npos ? "" : text.substr(start + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('[') != std::string_view::npos) return "invalid IPv6 address";
  // GLib refuses a host that does not convert to an international domain name, and bytes that are not
  // UTF-8; a browser names both the same way.
  if (std::any_of(authority.begin(), authority.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return "invalid international domain name";
  return "invalid domain character";
}

}  // namespace

std::string Address::Origin() const {
  if (!DefaultPort(scheme)) return "null";
  return scheme + "://" + host + (port >= 0 ? ":" + std::to_string(port) : "");
}

std::variant<Address, std::string> ParseAddress(std::string_view text) {
  if (text.size() >= (std::uint64_t{1} << 32)) return std::string("URLs more than 4 GB are not supported");
  const std::string input = Cleaned(text);
  const size_t scheme_length = SchemeLength(input);
  if (scheme_length == 0) return std::string("relative URL without a base");
  std::string scheme(Text(g_ascii_strdown(input.c_str(), static_cast<gssize>(scheme_length))).get());
  if (DefaultPort(scheme))
    return ParseHttpLike(std::move(scheme), std::string_view(input).substr(scheme_length + 1));

  GError* error = nullptr;
  UriPtr uri(g_uri_parse(input.c_str(), kFlags, &error));
  if (!uri) {
    std::string fault = FaultOf(error, input);
    g_error_free(error);
    return fault;
  }
  Address out;
  out.scheme = std::move(scheme);
  if (const char* host = g_uri_get_host(uri.get())) out.host = host;
  out.port = g_uri_get_port(uri.get());
  out.href = Text(g_uri_to_string(uri.get())).get();
  return out;
}

std::string ResolveReference(const std::string& base, const char* reference) {
  Text resolved(g_uri_resolve_relative(base.c_str(), reference, kFlags, nullptr));
  return resolved ? resolved.get() : "";
}

}  // namespace emberline::desktop
