#include "update/version.h"

#include <charconv>

#include "base/format.h"

namespace emberline::update {

namespace {

// A decimal number that fits 64 bits; leading zeros allowed.
std::optional<int64_t> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

int Sign(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

int CompareIdentifier(const std::string& a, const std::string& b) {
  const auto na = Decimal(a);
  const auto nb = Decimal(b);
  if (na && nb) return Sign(*na, *nb);
  if (na) return -1;
  if (nb) return 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  s = s.substr(0, s.find('+'));
  const size_t dash = s.find('-');
  const std::string_view core = s.substr(0, dash);

  const auto numbers = Split(core, '.');
  if (numbers.size() != 3) return std::nullopt;
  int64_t fields[3];
  for (size_t i = 0; i < 3; ++i) {
    const std::string_view n = numbers[i];
    if (n.size() > 1 && n.front() == '0') return std::nullopt;
    const auto v = Decimal(n);
    if (!v) return std::nullopt;
    fields[i] = *v;
  }
  Version v{fields[0], fields[1], fields[2], {}};
  if (dash != std::string_view::npos) {
    for (std::string_view id : Split(s.substr(dash + 1), '.')) {
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int Version::Compare(const Version& other) const {
  if (int c = Sign(major, other.major)) return c;
  if (int c = Sign(minor, other.minor)) return c;
  if (int c = Sign(patch, other.patch)) return c;
  if (pre.empty() || other.pre.empty()) return Sign(pre.empty(), other.pre.empty());
  for (size_t i = 0; i < pre.size() && i < other.pre.size(); ++i) {
    if (int c = CompareIdentifier(pre[i], other.pre[i])) return c;
  }
  return Sign(pre.size(), other.pre.size());
}

bool Newer(std::string_view candidate, std::string_view current) {
  const auto c = ParseVersion(candidate);
  const auto r = ParseVersion(current);
  if (!c || !r) return false;
  if (!c->pre.empty() && r->pre.empty()) return false;
  return c->Compare(*r) == 1;
}

}  // namespace emberline::update
