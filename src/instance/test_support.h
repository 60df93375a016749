#pragma once
// Test helpers of the instance package: loopback ports that no other program takes, a loopback HTTP
// server that answers every request with fixed bytes and records what it was sent, and a fake socket
// table naming a listener's owner.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"

namespace emberline::instance {

/// The first and the last port of the range the system takes ports from for outgoing connections and
/// for port 0 (/proc/sys/net/ipv4/ip_local_port_range); Linux's default when it cannot be read.
inline std::pair<uint16_t, uint16_t> EphemeralRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned lo = 0, hi = 0;
  if (in >> lo >> hi && lo > 0 && lo <= hi && hi <= 65535) {
    return {static_cast<uint16_t>(lo), static_cast<uint16_t>(hi)};
  }
  return {32768, 60999};
}

/// Consecutive loopback ports that the test holds: each bound (not listening, and without SO_REUSEADDR,
/// so that no one else can bind it, nor listen on it) by the socket `held[i]` for `first + i`.
struct HeldPorts {
  uint16_t first = 0;  // 0 when none were found
  std::vector<base::Fd> held;
};

/// `n` consecutive free loopback ports, held, from 10000 up to the ephemeral range or above it, which
/// also keeps clear of emberline's own ports (4344 to 4393). Outside the ephemeral range no outgoing
/// connection takes a port, and a busy machine leaves no TIME_WAIT there that would keep a test from
/// binding it. Each call looks from another place, and each process from its own, so that tests that run
/// at once do not go for the same ports.
inline HeldPorts HoldPorts(int n) {
  const auto [lo, hi] = EphemeralRange();
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // candidate first ports, inclusive
  const auto add = [&](uint32_t a, uint32_t b) {
    if (b + 1 >= a + static_cast<uint32_t>(n)) spans.emplace_back(a, b + 1 - static_cast<uint32_t>(n));
  };
  if (lo > 10000) add(10000, lo - 1u);
  if (hi < 65535) add(hi + 1u, 65535);
  uint32_t total = 0;
  for (const auto& [a, b] : spans) total += b - a + 1;
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 2654435761u};
  for (int tries = 0; total > 0 && tries < 500; ++tries) {
    uint32_t k = next.fetch_add(static_cast<uint32_t>(n) + 7) % total;
    uint32_t first = 0;
    for (const auto& [a, b] : spans) {
      if (k <= b - a) {
        first = a + k;
        break;
      }
      k -= b - a + 1;
    }
    HeldPorts ports;
    for (uint32_t p = first; p < first + static_cast<uint32_t>(n); ++p) {
      base::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(p));
      if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
      ports.held.push_back(std::move(fd));
    }
    if (ports.held.size() == static_cast<size_t>(n)) {
      ports.first = static_cast<uint16_t>(first);
      return ports;
    }
  }
  return {};
}

/// A loopback port that is free now, for a server that a test starts on it: held until the call returns,
/// from the ports of HoldPorts, so that only a program that asks for this very port could take it first.
/// 0 when none was found.
inline uint16_t FreePort() { return HoldPorts(1).first; }

/// A listening socket on 127.0.0.1 at a port the system chose; `port` is set to that port.
inline base::Fd ListenOnLoopback(uint16_t& port) {
  base::Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener.get(), 16);
  socklen_t len = sizeof addr;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return listener;
}

/// Answers each connection on 127.0.0.1 with `reply` once it has read the request head; with an empty
/// reply it reads and never answers. Thread-safe.
class FakeHttpServer {
 public:
  explicit FakeHttpServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeHttpServer() {
    stop_ = true;
    thread_.join();
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  /// The request heads received so far.
  [[nodiscard]] std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    std::vector<base::Fd> held;  // connections left unanswered
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      base::Fd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn.get(), POLLIN, 0};
        if (poll(&c, 1, 1000) <= 0) break;
        const ssize_t n = read(conn.get(), buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head);
      }
      if (reply_.empty()) {
        held.push_back(std::move(conn));
        continue;
      }
      (void)!write(conn.get(), reply_.data(), reply_.size());
    }
  }

  const std::string reply_;
  base::Fd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::thread thread_;
};

/// An HTTP/1.1 reply with the status line's rest (such as "200 OK"), extra header lines and the body.
inline std::string HttpReply(const std::string& status, const std::string& body,
                             const std::string& headers = "") {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         headers + "Connection: close\r\n\r\n" + body;
}

/// Writes <dir>/net/tcp listing one socket listening on 127.0.0.1 at the port, owned by the uid, in the
/// kernel's format, and an empty <dir>/net/tcp6.
inline void WriteListenerTable(const std::string& dir, uint16_t port, uid_t uid) {
  base::MakePrivateDir(dir + "/net");
  char row[256];
  std::snprintf(row, sizeof row,
                "   0: 0100007F:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000 %5u        0 "
                "22785 1 0000000000000000 100 0 0 10 0\n",
                port, static_cast<unsigned>(uid));
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  base::WriteFileAtomic(dir + "/net/tcp", head + row);
  base::WriteFileAtomic(dir + "/net/tcp6", head);
}

}  // namespace emberline::instance
