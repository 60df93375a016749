#include "instance/sockets.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace emberline::instance {
namespace {

// An address in IPv6 form; IPv4 addresses are held IPv4-mapped (::ffff:a.b.c.d) so both tables compare.
using Address = std::array<unsigned char, 16>;

// TCP states as the kernel numbers them.
constexpr int kStateSynRecv = 0x03;
constexpr int kStateTimeWait = 0x06;
constexpr int kStateListen = 0x0A;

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

// A connection's own socket: a listener is none, and neither is a socket in TIME_WAIT or a half-open one
// (the kernel gives those no owner of their own).
bool IsConnection(int state) {
  return state != kStateListen && state != kStateTimeWait && state != kStateSynRecv;
}

// ---- The kernel's socket diagnostics over netlink (one request, one answer) ----

enum class Answer { kDone, kAbsent, kRefused };

Address FromDiag(uint8_t family, const uint32_t (&words)[4]) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(words);
  if (family == AF_INET) return MapV4(bytes);
  Address a{};
  std::memcpy(a.data(), bytes, a.size());
  return a;
}

// This thread's netlink socket, kept between requests: opening one costs more than the request itself.
struct DiagSocket {
  base::Fd fd;
  uint32_t seq = 0;

  bool Open() {
    if (fd.valid()) return true;
    fd = base::Fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) return false;
    // The kernel answers at once; the limit only keeps a wedged kernel from holding the caller.
    const timeval limit{1, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return true;
  }
};

// Sends one request and hands every socket of the answer to `each`. kAbsent: the kernel has no socket by
// that name (only for a lookup of one socket); kRefused: netlink could not be asked or refused the
// request, and the tables must answer instead.
template <class Each>
Answer RoundTrip(DiagSocket& diag, const inet_diag_req_v2& req, bool dump, Each each) {
  const uint32_t seq = ++diag.seq;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  msg.head.nlmsg_seq = seq;
  msg.req = req;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = 0;
  do {
    sent = ::sendto(diag.fd.get(), &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof msg)) return Answer::kRefused;

  alignas(nlmsghdr) std::array<char, 32768> buf;
  for (;;) {
    ssize_t n = 0;
    do {
      n = ::recv(diag.fd.get(), buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return Answer::kRefused;
    // The messages of one read, each checked to lie whole inside what was read before it is looked at.
    const auto got = static_cast<size_t>(n);
    size_t next = 0;
    for (size_t at = 0; at + sizeof(nlmsghdr) <= got; at = next) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data() + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - at) break;
      next = at + NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != seq) continue;  // what is left of an earlier request
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Answer::kRefused;
        const int err = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == 0) return Answer::kDone;
        return !dump && err == -ENOENT ? Answer::kAbsent : Answer::kRefused;
      }
      if (h->nlmsg_type == NLMSG_DONE) {
        int err = 0;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof err)) std::memcpy(&err, NLMSG_DATA(h), sizeof err);
        return err == 0 ? Answer::kDone : Answer::kRefused;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
      if (!dump) return Answer::kDone;
    }
  }
}

template <class Each>
Answer Ask(const inet_diag_req_v2& req, bool dump, Each each) {
  thread_local DiagSocket diag;
  if (!diag.Open()) return Answer::kRefused;
  const Answer answer = RoundTrip(diag, req, dump, each);
  // A socket that failed once starts afresh, with nothing of the failed request left in it.
  if (answer == Answer::kRefused) diag.fd = base::Fd();
  return answer;
}

inet_diag_req_v2 TcpRequest(uint8_t family) {
  inet_diag_req_v2 req{};
  req.sdiag_family = family;
  req.sdiag_protocol = IPPROTO_TCP;
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return req;
}

// The listeners on a port in one address family, through a dump the kernel limits to that port.
Answer DumpListeners(uint8_t family, uint16_t port, std::vector<uid_t>& owners) {
  inet_diag_req_v2 req = TcpRequest(family);
  req.idiag_states = 1U << kStateListen;
  req.id.idiag_sport = htons(port);
  return Ask(req, true, [&](const inet_diag_msg& m) {
    if (m.idiag_state == kStateListen && ntohs(m.id.idiag_sport) == port &&
        LoopbackOrWildcard(FromDiag(m.idiag_family, m.id.idiag_src))) {
      owners.push_back(m.idiag_uid);
    }
  });
}

// A lookup of one socket answers "no such socket" with the same error as a kernel without TCP
// diagnostics would give for any request, so whether netlink can be used is found once, by a dump.
bool NetlinkUsable() {
  static const bool usable = [] {
    std::vector<uid_t> ignored;
    return DumpListeners(AF_INET, 0, ignored) == Answer::kDone;
  }();
  return usable;
}

std::vector<uid_t> ListenerOwners(uint16_t port, const std::string& proc_root) {
  if (proc_root == kProcRoot) {
    if (auto owners = ListenerOwnersByNetlink(port)) return *owners;
  }
  return ListenerOwnersInTables(port, proc_root);
}

}  // namespace

NetlinkAnswer ConnectionOwnerByNetlink(const Endpoint& local, const Endpoint& remote) {
  const auto local_address = ParseAddress(local.address);
  const auto remote_address = ParseAddress(remote.address);
  if (!local_address || !remote_address) return {true, std::nullopt};
  if (!NetlinkUsable()) return {};
  // Both ends mapped: the kernel looks IPv4 sockets up, and dual-stack sockets holding mapped
  // addresses with them.
  const bool v4 = IsMapped(*local_address) && IsMapped(*remote_address);
  inet_diag_req_v2 req = TcpRequest(v4 ? AF_INET : AF_INET6);
  req.id.idiag_sport = htons(local.port);
  req.id.idiag_dport = htons(remote.port);
  const size_t offset = v4 ? 12 : 0;
  std::memcpy(req.id.idiag_src, local_address->data() + offset, local_address->size() - offset);
  std::memcpy(req.id.idiag_dst, remote_address->data() + offset, remote_address->size() - offset);
  std::optional<uid_t> owner;
  const Answer answer = Ask(req, false, [&](const inet_diag_msg& m) {
    // With no connection of that name the kernel answers with the listener on the port: only the
    // socket of exactly these two ends counts.
    if (IsConnection(m.idiag_state) && ntohs(m.id.idiag_sport) == local.port &&
        ntohs(m.id.idiag_dport) == remote.port &&
        FromDiag(m.idiag_family, m.id.idiag_src) == *local_address &&
        FromDiag(m.idiag_family, m.id.idiag_dst) == *remote_address) {
      owner = m.idiag_uid;
    }
  });
  if (answer == Answer::kRefused) return {};
  return {true, owner};
}

std::optional<uid_t> ConnectionOwnerInTables(const Endpoint& local, const Endpoint& remote,
                                             const std::string& proc_root) {
  const auto local_address = ParseAddress(local.address);
  const auto remote_address = ParseAddress(remote.address);
  if (!local_address || !remote_address) return std::nullopt;
  for (const Row& row : ReadTables(proc_root)) {
    if (!IsConnection(row.state)) continue;
    if (row.local_port == local.port && row.remote_port == remote.port && row.local == *local_address &&
        row.remote == *remote_address) {
      return row.uid;
    }
  }
  return std::nullopt;
}

std::optional<uid_t> ConnectionOwner(const Endpoint& local, const Endpoint& remote,
                                     const std::string& proc_root) {
  if (proc_root == kProcRoot) {
    const NetlinkAnswer answer = ConnectionOwnerByNetlink(local, remote);
    if (answer.asked) return answer.owner;
  }
  return ConnectionOwnerInTables(local, remote, proc_root);
}

std::optional<std::vector<uid_t>> ListenerOwnersByNetlink(uint16_t port) {
  if (!NetlinkUsable()) return std::nullopt;
  std::vector<uid_t> owners;
  for (const uint8_t family : {AF_INET, AF_INET6}) {
    if (DumpListeners(family, port, owners) != Answer::kDone) return std::nullopt;
  }
  return owners;
}

std::vector<uid_t> ListenerOwnersInTables(uint16_t port, const std::string& proc_root) {
  std::vector<uid_t> owners;
  for (const Row& row : ReadTables(proc_root)) {
    if (row.state == kStateListen && row.local_port == port && LoopbackOrWildcard(row.local)) {
      owners.push_back(row.uid);
    }
  }
  return owners;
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
