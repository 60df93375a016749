#include "url.h"

#include <glib.h>

#include <array>
#include <cstring>
#include <memory>

namespace emberline::desktop {
namespace {

constexpr int kEof = -1;

struct ParseError {
  const char* text;
};

const char* const kEmptyHost = "empty host";
const char* const kIdna = "invalid international domain name";
const char* const kBadPort = "invalid port number";
const char* const kBadIpv4 = "invalid IPv4 address";
const char* const kBadIpv6 = "invalid IPv6 address";
const char* const kBadDomainChar = "invalid domain character";
const char* const kNoBase = "relative URL without a base";
const char* const kTooLong = "URLs more than 4 GB are not supported";

std::optional<uint16_t> DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool IsSpecialScheme(std::string_view scheme) { return DefaultPort(scheme) || scheme == "file"; }

bool IsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsHex(int c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int HexValue(int c) { return IsDigit(c) ? c - '0' : (Lower(static_cast<char>(c)) - 'a' + 10); }

// The percent-encode sets, each a superset of the one before.
enum class Set { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool InSet(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7e) return true;
  if (set == Set::kC0) return false;
  if (set == Set::kFragment) return std::strchr(" \"<>`", c) != nullptr;
  if (std::strchr(" \"#<>", c)) return true;
  if (set == Set::kQuery) return false;
  if (set == Set::kSpecialQuery) return c == '\'';
  if (std::strchr("?`{}", c)) return true;
  if (set == Set::kPath) return false;
  return std::strchr("/:;=@[\\]|^", c) != nullptr;
}

void PercentEncode(std::string& out, unsigned char c, Set set) {
  if (!InSet(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string PercentDecode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && IsHex(in[i + 1]) && IsHex(in[i + 2])) {
      out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool ForbiddenHostChar(unsigned char c) {
  return c == 0 || std::strchr("\t\n\r #/:<>?@[\\]^|", c) != nullptr;
}
bool ForbiddenDomainChar(unsigned char c) {
  return ForbiddenHostChar(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// An IPv4 part: decimal, "0x" hexadecimal or "0" octal; nullopt when it is not a number.
std::optional<uint64_t> ParseIpv4Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : s) {
    int digit = -1;
    if (radix == 16 && IsHex(c)) digit = HexValue(c);
    if (radix == 10 && IsDigit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * radix + digit;
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;  // large enough to fail every range check
  }
  return value;
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool EndsInNumber(std::string_view host) {
  std::vector<std::string_view> parts = SplitDots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ParseIpv4Number(last).has_value();
}

std::string ParseIpv4(std::string_view host) {
  std::vector<std::string_view> parts = SplitDots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) throw ParseError{kBadIpv4};
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    const std::optional<uint64_t> n = ParseIpv4Number(part);
    if (!n) throw ParseError{kBadIpv4};
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) throw ParseError{kBadIpv4};
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) throw ParseError{kBadIpv4};
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::string ParseIpv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto c = [&](size_t at) -> int { return at < in.size() ? static_cast<unsigned char>(in[at]) : kEof; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') throw ParseError{kBadIpv6};
    p += 2;
    compress = ++piece;
  }
  while (c(p) != kEof) {
    if (piece == 8) throw ParseError{kBadIpv6};
    if (c(p) == ':') {
      if (compress >= 0) throw ParseError{kBadIpv6};
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0;
    int length = 0;
    while (length < 4 && IsHex(c(p))) {
      value = value * 16 + HexValue(c(p));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) throw ParseError{kBadIpv6};
      p -= length;
      if (piece > 6) throw ParseError{kBadIpv6};
      int seen = 0;
      while (c(p) != kEof) {
        int ipv4_piece = -1;
        if (seen > 0) {
          if (c(p) == '.' && seen < 4) {
            ++p;
          } else {
            throw ParseError{kBadIpv6};
          }
        }
        if (!IsDigit(c(p))) throw ParseError{kBadIpv6};
        while (IsDigit(c(p))) {
          const int number = c(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            throw ParseError{kBadIpv6};
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) throw ParseError{kBadIpv6};
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) throw ParseError{kBadIpv6};
      break;
    }
    if (c(p) == ':') {
      ++p;
      if (c(p) == kEof) throw ParseError{kBadIpv6};
    } else if (c(p) != kEof) {
      throw ParseError{kBadIpv6};
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress >= 0) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    throw ParseError{kBadIpv6};
  }
  // Serialize: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::string DomainToAscii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char ch : domain) ascii = ascii && ch < 0x80;
  if (!g_utf8_validate(domain.data(), static_cast<gssize>(domain.size()), nullptr)) throw ParseError{kIdna};
  std::string out = domain;
  if (!ascii) {
    std::unique_ptr<gchar, decltype(&g_free)> converted(g_hostname_to_ascii(domain.c_str()), g_free);
    if (!converted) throw ParseError{kIdna};
    out = converted.get();
  }
  for (char& ch : out) ch = Lower(ch);
  if (out.empty()) throw ParseError{kEmptyHost};
  return out;
}

std::string ParseHost(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') throw ParseError{kBadIpv6};
    return ParseIpv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    std::string out;
    for (unsigned char ch : input) {
      if (ForbiddenHostChar(ch)) throw ParseError{kBadDomainChar};
      PercentEncode(out, ch, Set::kC0);
    }
    return out;
  }
  const std::string ascii = DomainToAscii(PercentDecode(input));
  for (unsigned char ch : ascii)
    if (ForbiddenDomainChar(ch)) throw ParseError{kBadDomainChar};
  if (EndsInNumber(ascii)) return ParseIpv4(ascii);
  return ascii;
}

bool IsWindowsDriveLetter(std::string_view s, bool normalized_only = false) {
  return s.size() == 2 && IsAlpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

bool StartsWithDriveLetter(std::string_view rest) {
  if (rest.size() < 2 || !IsAlpha(rest[0]) || (rest[1] != ':' && rest[1] != '|')) return false;
  return rest.size() == 2 || std::strchr("/\\?#", rest[2]) != nullptr;
}

bool IsSingleDot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && Lower(s[2]) == 'e');
}
bool IsDoubleDot(std::string_view s) {
  if (s == "..") return true;
  std::string lower(s);
  for (char& ch : lower) ch = Lower(ch);
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

void ShortenPath(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && IsWindowsDriveLetter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

Url Parse(const std::string& in, const Url* base) {
  Url url;
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_seen = false, inside_brackets = false, password_token_seen = false;
  uint32_t port_value = 0;
  // Signed: a state may step back before the first character, to look at it again from another state.
  ptrdiff_t p = 0;
  const auto size = static_cast<ptrdiff_t>(in.size());
  auto c_at = [&](ptrdiff_t at) -> int {
    return at >= 0 && at < size ? static_cast<unsigned char>(in[at]) : kEof;
  };

  for (;; ++p) {
    const int c = c_at(p);
    const bool special = IsSpecialScheme(url.scheme);
    switch (state) {
      case State::kSchemeStart:
        if (IsAlpha(c)) {
          buffer += Lower(static_cast<char>(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;
      case State::kScheme:
        if (IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.') {
          buffer += Lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (IsSpecialScheme(url.scheme) && base && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (IsSpecialScheme(url.scheme)) {
            state = State::kSpecialAuthoritySlashes;
          } else if (c_at(p + 1) == '/') {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            url.path.assign(1, "");
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          p = -1;
        }
        break;
      case State::kNoScheme:
        if (!base || (base->opaque_path && c != '#')) throw ParseError{kNoBase};
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.path = base->path;
          url.opaque_path = true;
          url.query = base->query;
          url.fragment = "";
          state = State::kFragment;
        } else if (base->scheme != "file") {
          state = State::kRelative;
          --p;
        } else {
          state = State::kFile;
          --p;
        }
        break;
      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && c_at(p + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;
      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;
      case State::kRelative:
        url.scheme = base->scheme;
        if (c == '/') {
          state = State::kRelativeSlash;
        } else if (IsSpecialScheme(url.scheme) && c == '\\') {
          state = State::kRelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            ShortenPath(url);
            state = State::kPath;
            --p;
          }
        }
        break;
      case State::kRelativeSlash:
        if (IsSpecialScheme(url.scheme) && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::kPath;
          --p;
        }
        break;
      case State::kSpecialAuthoritySlashes:
        if (c == '/' && c_at(p + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kSpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;
      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;
      case State::kAuthority:
        if (c == '@') {
          if (at_seen) buffer = "%40" + buffer;
          at_seen = true;
          for (unsigned char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            PercentEncode(password_token_seen ? url.password : url.username, ch, Set::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_seen && buffer.empty()) throw ParseError{kEmptyHost};
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) throw ParseError{kEmptyHost};
          url.host = ParseHost(buffer, special);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) throw ParseError{kEmptyHost};
          url.host = ParseHost(buffer, special);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::kPort:
        if (IsDigit(c)) {
          port_value = port_value * 10 + static_cast<uint32_t>(c - '0');
          if (port_value > 65535) throw ParseError{kBadPort};
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            const uint32_t port = port_value;
            if (DefaultPort(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          throw ParseError{kBadPort};
        }
        break;
      case State::kFile:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!StartsWithDriveLetter(std::string_view(in).substr(static_cast<size_t>(p)))) {
              ShortenPath(url);
            } else {
              url.path.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;
      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!StartsWithDriveLetter(std::string_view(in).substr(static_cast<size_t>(p))) &&
                !base->path.empty() && IsWindowsDriveLetter(base->path[0], true))
              url.path.push_back(base->path[0]);
          }
          state = State::kPath;
          --p;
        }
        break;
      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (IsWindowsDriveLetter(buffer)) {
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::kPathStart;
          } else {
            std::string host = ParseHost(buffer, true);
            if (host == "localhost") host.clear();
            url.host = host;
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::kPathStart:
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;
      case State::kPath:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (IsDoubleDot(buffer)) {
            ShortenPath(url);
            if (!slash) url.path.emplace_back();
          } else if (IsSingleDot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!IsSingleDot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && IsWindowsDriveLetter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          }
          if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          PercentEncode(buffer, static_cast<unsigned char>(c), Set::kPath);
        }
        break;
      case State::kOpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c == ' ' && (c_at(p + 1) == '?' || c_at(p + 1) == '#')) {
          url.path[0] += "%20";
        } else if (c != kEof) {
          PercentEncode(url.path[0], static_cast<unsigned char>(c), Set::kC0);
        }
        break;
      case State::kQuery:
        if (c == '#' || c == kEof) {
          for (unsigned char ch : buffer)
            PercentEncode(*url.query, ch, special ? Set::kSpecialQuery : Set::kQuery);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::kFragment:
        if (c != kEof) PercentEncode(*url.fragment, static_cast<unsigned char>(c), Set::kFragment);
        break;
    }
    // At the end, unless the state stepped back to look at the last characters again.
    if (c == kEof && p >= size) break;
  }
  return url;
}

}  // namespace

std::optional<uint16_t> Url::PortOrDefault() const { return port ? port : DefaultPort(scheme); }

std::string Url::Pathname() const {
  if (opaque_path) return path.empty() ? "" : path[0];
  std::string out;
  for (const std::string& segment : path) out += "/" + segment;
  return out;
}

std::string Url::Href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += Pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::Origin() const {
  if (!DefaultPort(scheme) || !host) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::variant<Url, std::string> ParseUrl(std::string_view raw, const Url* base) {
  if (raw.size() >= (uint64_t{1} << 32)) return std::string(kTooLong);
  // Leading and trailing C0 controls and spaces go, and so does every tab and line break inside.
  size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string in;
  for (char ch : raw.substr(begin, end - begin))
    if (ch != '\t' && ch != '\n' && ch != '\r') in += ch;
  if (!g_utf8_validate(in.data(), static_cast<gssize>(in.size()), nullptr)) {
    std::unique_ptr<gchar, decltype(&g_free)> valid(
        g_utf8_make_valid(in.data(), static_cast<gssize>(in.size())), g_free);
    in = valid.get();
  }
  try {
    return Parse(in, base);
  } catch (const ParseError& e) {
    return std::string(e.text);
  }
}

}  // namespace emberline::desktop
