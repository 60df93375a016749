#pragma once
// Load conditions for the benchmarks of the local server, beside which its requests are timed: idle TCP
// connections held open to its port, and event-stream clients that read everything the server sends.
// Each runs on threads of its own until it is destroyed. Not thread-safe: one owner each.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace emberline::bench {

/// Holds `count` TCP connections to 127.0.0.1:port that send nothing. A connection the server ends
/// (at its header deadline, say) is opened again, so that `count` stay open. With `uid`, the connections
/// belong to that user: they are opened by a child process that takes that uid (which needs root).
class IdleConnections {
 public:
  IdleConnections(uint16_t port, int count, std::optional<uid_t> uid = std::nullopt);
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  /// Opens them all and returns once they are open (or could not be). Call once.
  void Open();
  /// Opens them in the background; Open's work, without waiting for it.
  void OpenInBackground();
  /// Whether another user's connections can be made here.
  [[nodiscard]] static bool CanActAsAnotherUser();
  /// Connections opened so far, counting the ones opened again.
  [[nodiscard]] int64_t opened() const { return opened_; }

 private:
  void Hold();

  const uint16_t port_;
  const int count_;
  const std::optional<uid_t> uid_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> opened_{0};
  std::atomic<bool> all_open_{false};
  pid_t child_ = -1;
  std::thread thread_;
};

/// Holds `count` event streams ("/api/ws" with the token) open and reads every message on one thread.
class EventStreamClients {
 public:
  EventStreamClients(uint16_t port, std::string token, int count);
  ~EventStreamClients();
  EventStreamClients(const EventStreamClients&) = delete;
  EventStreamClients& operator=(const EventStreamClients&) = delete;

  /// Messages received by all clients together, and the streams still open.
  [[nodiscard]] int64_t messages() const { return messages_; }
  [[nodiscard]] int open() const { return open_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int64_t> messages_{0};
  std::atomic<int> open_{0};
};

}  // namespace emberline::bench
