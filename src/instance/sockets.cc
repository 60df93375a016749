#include "instance/sockets.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace emberline::instance {
namespace {

// An address in IPv6 form; IPv4 addresses are held IPv4-mapped (::ffff:a.b.c.d) so both tables compare.
using Address = std::array<unsigned char, 16>;

constexpr int kStateListen = 0x0A;
constexpr int kStateTimeWait = 0x06;

struct Row {
  Address local{};
  uint16_t local_port = 0;
  Address remote{};
  uint16_t remote_port = 0;
  int state = 0;
  uid_t uid = 0;
};

Address MapV4(const unsigned char* v4) {
  Address a{};
  a[10] = 0xff;
  a[11] = 0xff;
  std::copy(v4, v4 + 4, a.begin() + 12);
  return a;
}

std::optional<Address> ParseAddress(const std::string& text) {
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return MapV4(v4);
  Address a{};
  if (inet_pton(AF_INET6, text.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

template <typename T>
bool ParseHex(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// Parses "ADDR:PORT" as the kernel prints it: the address as 32-bit words, each printed as a hex number
// of the word in host order (little-endian here, so the first network byte is the word's low byte);
// the port as a plain hex number.
bool ParseEnd(std::string_view text, Address& address, uint16_t& port) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view hex = text.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return false;
  std::array<unsigned char, 16> bytes{};
  const size_t words = hex.size() / 8;
  for (size_t w = 0; w < words; ++w) {
    uint32_t word = 0;
    if (!ParseHex(hex.substr(w * 8, 8), word)) return false;
    for (size_t b = 0; b < 4; ++b) bytes[w * 4 + b] = static_cast<unsigned char>(word >> (8 * b));
  }
  if (words == 1) {
    address = MapV4(bytes.data());
  } else {
    address = bytes;
  }
  return ParseHex(text.substr(colon + 1), port);
}

std::vector<Row> ReadTable(const std::string& path) {
  std::vector<Row> rows;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the column heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    Row row;
    if (!ParseEnd(local, row.local, row.local_port) || !ParseEnd(remote, row.remote, row.remote_port) ||
        !ParseHex(state, row.state)) {
      continue;
    }
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), row.uid);
    if (ec != std::errc() || end != uid.data() + uid.size()) continue;
    rows.push_back(row);
  }
  return rows;
}

std::vector<Row> ReadTables(const std::string& proc_root) {
  std::vector<Row> rows = ReadTable(proc_root + "/net/tcp");
  std::vector<Row> v6 = ReadTable(proc_root + "/net/tcp6");
  rows.insert(rows.end(), v6.begin(), v6.end());
  return rows;
}

bool IsMapped(const Address& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](unsigned char c) { return c == 0; }) && a[10] == 0xff &&
         a[11] == 0xff;
}

// Loopback (127.0.0.0/8, ::1, their mapped forms) or wildcard (0.0.0.0, ::).
bool LoopbackOrWildcard(const Address& a) {
  if (IsMapped(a)) {
    return a[12] == 127 || (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0);
  }
  const bool zero_head = std::all_of(a.begin(), a.begin() + 15, [](unsigned char c) { return c == 0; });
  return zero_head && (a[15] == 0 || a[15] == 1);
}

std::vector<uid_t> ListenerOwners(uint16_t port, const std::string& proc_root) {
  std::vector<uid_t> owners;
  for (const Row& row : ReadTables(proc_root)) {
    if (row.state == kStateListen && row.local_port == port && LoopbackOrWildcard(row.local)) {
      owners.push_back(row.uid);
    }
  }
  return owners;
}

}  // namespace

std::optional<uid_t> ConnectionOwner(const Endpoint& local, const Endpoint& remote,
                                     const std::string& proc_root) {
  const auto local_address = ParseAddress(local.address);
  const auto remote_address = ParseAddress(remote.address);
  if (!local_address || !remote_address) return std::nullopt;
  for (const Row& row : ReadTables(proc_root)) {
    if (row.state == kStateListen || row.state == kStateTimeWait) continue;
    if (row.local_port == local.port && row.remote_port == remote.port && row.local == *local_address &&
        row.remote == *remote_address) {
      return row.uid;
    }
  }
  return std::nullopt;
}

std::optional<uid_t> ListenerOwner(uint16_t port, const std::string& proc_root) {
  const std::vector<uid_t> owners = ListenerOwners(port, proc_root);
  if (owners.empty()) return std::nullopt;
  return owners.front();
}

bool OwnListener(uint16_t port, const std::string& proc_root) {
  const std::vector<uid_t> owners = ListenerOwners(port, proc_root);
  const uid_t me = geteuid();
  return !owners.empty() && std::all_of(owners.begin(), owners.end(), [me](uid_t u) { return u == me; });
}

}  // namespace emberline::instance
