#include "uri.h"

#include <arpa/inet.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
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

/// The host of an http-like address as a browser writes it, for `g_uri_join` (an IPv6 address without
/// brackets), or the fault.
struct Host {
  std::string text;
  const char* fault = nullptr;
};

Host NormalHost(const char* raw) {
  const std::string_view host = raw ? raw : "";
  if (host.empty()) return {"", "empty host"};
  if (host.find(':') != std::string_view::npos) {
    // GUri has checked the brackets' content already, except for a zone ("%eth0"), which browsers refuse.
    std::unique_ptr<GInetAddress, Deleter<g_object_unref>> address(
        host.find('%') == std::string_view::npos ? g_inet_address_new_from_string(raw) : nullptr);
    if (!address) return {"", "invalid IPv6 address"};
    return {Text(g_inet_address_to_string(address.get())).get()};
  }
  // GUri has decoded the host and turned an international name into its ASCII form.
  if (std::any_of(host.begin(), host.end(),
                  [](char c) { return ForbiddenInDomain(static_cast<unsigned char>(c)); }))
    return {"", "invalid domain character"};
  std::string domain(Text(g_ascii_strdown(raw, -1)).get());
  if (!EndsInNumber(domain)) return {std::move(domain)};
  // inet_aton reads the short, hex and octal forms ("127.1", "0x7f.0.0.1") as the URL Standard does.
  if (domain.ends_with('.')) domain.pop_back();
  in_addr ip{};
  char text[INET_ADDRSTRLEN];
  if (inet_aton(domain.c_str(), &ip) == 0 || !inet_ntop(AF_INET, &ip, text, sizeof text))
    return {"", "invalid IPv4 address"};
  return {text};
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
  const std::string input(text);
  GError* error = nullptr;
  UriPtr uri(g_uri_parse(input.c_str(), kFlags, &error));
  if (!uri) {
    std::string fault = FaultOf(error, text);
    g_error_free(error);
    return fault;
  }
  Address out;
  out.scheme = g_uri_get_scheme(uri.get());
  const std::optional<int> default_port = DefaultPort(out.scheme);
  if (!default_port) {
    if (const char* host = g_uri_get_host(uri.get())) out.host = host;
    out.port = g_uri_get_port(uri.get());
    out.href = Text(g_uri_to_string(uri.get())).get();
    return out;
  }
  const Host host = NormalHost(g_uri_get_host(uri.get()));
  if (host.fault) return std::string(host.fault);
  const std::string& bare = host.text;
  out.host = bare.find(':') == std::string::npos ? bare : "[" + bare + "]";
  out.port = g_uri_get_port(uri.get()) == *default_port ? -1 : g_uri_get_port(uri.get());
  const char* path = g_uri_get_path(uri.get());
  out.href =
      Text(g_uri_join(kFlags, out.scheme.c_str(), g_uri_get_userinfo(uri.get()), bare.c_str(), out.port,
                      *path ? path : "/", g_uri_get_query(uri.get()), g_uri_get_fragment(uri.get())))
          .get();
  return out;
}

std::string ResolveReference(const std::string& base, const char* reference) {
  Text resolved(g_uri_resolve_relative(base.c_str(), reference, kFlags, nullptr));
  return resolved ? resolved.get() : "";
}

}  // namespace emberline::desktop
