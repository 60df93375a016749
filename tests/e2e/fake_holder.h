#pragma once
// A stand-in, in this process, for the emberline server that runs a user's scheduler, for the tests and
// benchmarks of a real `emberline serve` in proxy mode in front of it: it can answer as no real server
// does (interim answers, a body that never ends, one that breaks off), with what such a stand-in writes
// and what its tests read of the proxy's process. Free of any test framework. Thread-safe as its server is.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/reply.h"
#include "api/test_support.h"
#include "base/files.h"
#include "base/json.h"
#include "instance/locks.h"
#include "instance/token.h"
#include "user.h"

namespace emberline::e2e {

/// Holds the scheduler lock of the user's agent directories, has a token in the user's data directory
/// and publishes itself as the lock's holder, so that a server the user starts for another data
/// directory forwards to it. Answers GET api/health as an emberline server does (the proxy's look-up
/// asks it) and hands every other request to `serve`, on its server's workers. Stops with this object.
class FakeHolder {
 public:
  FakeHolder(const User& user, std::function<void(api::Exchange&)> serve)
      : lock_(instance::AcquireSchedulerLock(user.LockDir(), user.ClaudeDir(), user.Path("codex"))),
        server_(std::make_shared<api::FuncHandler>(std::move(serve), [this](api::Exchange& ex) {
          if (ex.path() != "/api/health") return false;
          api::WriteJSON(ex, api::http::status::ok,
                         base::Json{{"name", "emberline"}, {"version", "fake"}, {"port", server_.port}});
          return true;
        })) {
    (void)instance::Token(user.DataDir());
    lock_.Publish(::getpid(), server_.port, user.DataDir());
  }
  FakeHolder(const FakeHolder&) = delete;
  FakeHolder& operator=(const FakeHolder&) = delete;

  [[nodiscard]] uint16_t port() const { return server_.port; }

 private:
  instance::SchedulerLock lock_;
  api::testing::RunningServer server_;
};

/// The descriptor of a connection that a stand-in's handler takes over, to write on it as it likes, in
/// blocking writes that each give up after 20 s.
inline base::Fd TakeSocket(api::Exchange& ex) {
  api::TakenConnection taken = ex.TakeOver();
  taken.context.cancel();
  boost::system::error_code ec;
  base::Fd fd(taken.socket.release(ec));
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  const timeval limit{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

/// Writes all the bytes; false when the connection failed first (or a write waited too long).
inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

/// The stand-in's long bodies repeat a pattern whose period is prime, so that a piece lost, repeated or
/// out of place shows. The bytes from offset `at` on, for up to kMostAtOnce of them.
inline constexpr size_t kPeriod = 65521;
inline constexpr size_t kMostAtOnce = 1 << 20;
inline const char* PatternFrom(uint64_t at) {
  static const std::string pattern = [] {
    std::string p(kPeriod + kMostAtOnce, '\0');
    for (size_t i = 0; i < p.size(); ++i) {
      p[i] = static_cast<char>('a' + (i % kPeriod * 7 + i % kPeriod / 97) % 26);
    }
    return p;
  }();
  return pattern.data() + at % kPeriod;
}

inline std::string ChunkSize(size_t n) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%zx", n);
  return hex;
}

/// A stand-in's side of long replies: a thread for each, which writes the head and then the body at the
/// pace the proxy takes it. Joined with this object.
class LongReplies {
 public:
  LongReplies() = default;
  LongReplies(const LongReplies&) = delete;
  LongReplies& operator=(const LongReplies&) = delete;
  ~LongReplies() {
    for (std::thread& t : threads_) t.join();
  }
  /// Writes `length` bytes of the pattern, in chunks when `chunked`, and closes after `cut` of them.
  void Start(base::Fd fd, uint64_t length, bool chunked, std::optional<uint64_t> cut = std::nullopt) {
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, fd = std::move(fd), length, chunked, cut] {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                      : "Content-Length: " + std::to_string(length) + "\r\n\r\n";
      bool ok = SendAll(fd.get(), head);
      constexpr uint64_t kBlock = 256 << 10;
      for (uint64_t at = 0; ok && at < cut.value_or(length); at += kBlock) {
        std::string block(PatternFrom(at), std::min(kBlock, length - at));
        if (chunked) block = ChunkSize(block.size()) + "\r\n" + block + "\r\n";
        ok = SendAll(fd.get(), block);
        if (ok) written_ += std::min(kBlock, length - at);
      }
      if (ok && chunked && !cut) ok = SendAll(fd.get(), "0\r\n\r\n");
      if (!ok) ++failed_;
    });
  }
  /// Body bytes written, and replies whose writes failed, so far.
  [[nodiscard]] uint64_t written() const { return written_; }
  [[nodiscard]] int failed() const { return failed_; }

 private:
  std::atomic<uint64_t> written_{0};
  std::atomic<int> failed_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

/// The TCP connections a process has open (listeners left out): its socket descriptors found in the
/// kernel's tables.
inline int TcpConnections(pid_t pid) {
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  // By inode: a table read while sockets come and go can list one twice.
  std::set<std::string> open;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" && inodes.contains(inode)) open.insert(inode);
    }
  }
  return static_cast<int>(open.size());
}

}  // namespace emberline::e2e
