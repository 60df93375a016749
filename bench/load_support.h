#pragma once
// What the benchmarks of the local server run: a real `emberline serve` of a temporary user with idle
// Claude Code sessions, and the load conditions beside which its requests are timed (idle TCP connections
// held open to its port, and event-stream clients that read everything the server sends). Each load runs
// on threads of its own until it is destroyed. Not thread-safe: one owner each.

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "user.h"

namespace emberline::claude::fake {
class FakeClaude;
}

namespace emberline::bench {

/// The value at quantile `q` (0.5 for the median) of the figures; 0 when there are none.
[[nodiscard]] double Percentile(std::vector<double> values, double q);

/// The number a line of /proc/<pid>/status starts with ("Threads", "VmRSS" in kB); 0 when it has none.
[[nodiscard]] int64_t StatusField(pid_t pid, std::string_view key);

/// The `emberline` program beside the folder of the running benchmark.
[[nodiscard]] std::string ProgramBesideBench();

/// The programs a server benchmark measures, by name: "this", the program beside the benchmark, and
/// "peer", another build named by BENCH_HTTP_PEER (the one before a change, say) when it is set.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> ProgramsToMeasure();

/// A server benchmark: one run against the program named.
using ServerBenchmark = void (*)(benchmark::State& state, const std::string& program);

/// Registers the benchmark as NAME/WHICH for each program it measures (ProgramsToMeasure): one
/// iteration each, timed by the benchmark itself, in seconds.
void RegisterForEachProgram(const std::string& name, ServerBenchmark benchmark);

/// Runs the benchmarks registered, with the command line's options; the exit status of `main`.
int RunBenchmarks(int argc, char** argv);

/// How long a health answer may take before it counts as failed, as the desktop window's watchdog gives
/// up on one: a server that never answers must not stall a benchmark.
inline constexpr int kHealthLimitMs = 5000;

/// The milliseconds of one GET api/health on a new connection; a negative figure when it failed.
[[nodiscard]] double HealthOnNewConnection(uint16_t port);

/// The path of the app's script as the page served on the port names it; empty when it names none.
[[nodiscard]] std::string AppScript(uint16_t port);

/// Timings in milliseconds and the number of tries that failed.
struct Figures {
  std::vector<double> ms;
  int failed = 0;
  /// A negative figure counts as failed.
  void Add(double v) {
    if (v < 0) {
      ++failed;
    } else {
      ms.push_back(v);
    }
  }
};

/// `emberline serve` (the program named) of a temporary user who has `sessions` idle Claude Code sessions,
/// each a process with a registry entry, a socket and a transcript of two turns. It listens on a free port
/// outside the range that servers take by default (on a shared machine, clients of other servers probe that
/// range), and stays offline (the usage hub and any proxy point at a closed port). Killed with this object.
class ServedUser {
 public:
  ServedUser(const std::string& program, int sessions);
  ~ServedUser();
  ServedUser(const ServedUser&) = delete;
  ServedUser& operator=(const ServedUser&) = delete;

  /// Waits until the server answers and lists every session; false when it did not within `limit`.
  [[nodiscard]] bool WaitReady(std::chrono::seconds limit);
  [[nodiscard]] bool ready() const { return listed_ == static_cast<int>(keys_.size()) && port_ != 0; }
  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::string& token() const { return token_; }
  [[nodiscard]] const std::vector<std::string>& keys() const { return keys_; }
  /// The sessions the server listed when last asked.
  [[nodiscard]] int listed() const { return listed_; }
  /// What the server wrote to its standard output and error.
  [[nodiscard]] std::string Log() const;
  /// The user it serves, whose other data directories a proxy may serve.
  [[nodiscard]] const e2e::User& user() const { return user_; }

  /// One request to the server with the token; a body goes as JSON.
  [[nodiscard]] std::string Request(std::string_view method, const std::string& target,
                                    std::string_view body = {}) const;

 private:
  bool Ask();

  e2e::User user_;
  std::vector<std::unique_ptr<claude::fake::FakeClaude>> sessions_;
  std::vector<std::string> keys_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string token_;
  int listed_ = 0;
};

/// Sets the counters NAME_p50_ms, NAME_p99_ms, NAME_n and, when some failed, NAME_failed.
void Report(benchmark::State& state, const std::string& name, const Figures& figures);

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

/// `count` connections to 127.0.0.1:port that each send `request` once and then read nothing until
/// `ReadAll`; with `receive_buffer`, their receive buffers are that small, so a large reply stays mostly
/// unwritten in the server. Opens them all before the constructor returns (the process's soft limit of
/// open files is raised to its hard limit for them).
class HeldRequests {
 public:
  HeldRequests(uint16_t port, std::string request, int count,
               std::optional<int> receive_buffer = std::nullopt);
  ~HeldRequests();
  HeldRequests(const HeldRequests&) = delete;
  HeldRequests& operator=(const HeldRequests&) = delete;

  /// Connections open and sent.
  [[nodiscard]] int sent() const { return static_cast<int>(fds_.size()); }
  /// Reads `per_connection` replies on every connection (requests sent ahead are answered in turn), each
  /// to the end of the body its Content-Length gives, for at most `limit`; the number of whole 200
  /// replies.
  int ReadAll(std::chrono::seconds limit, int per_connection = 1);

 private:
  std::vector<int> fds_;
};

/// `emberline serve` (the program named) for another data directory ("state/proxy") of a user whose
/// scheduler is held by another server: it forwards to that server (proxy mode). Killed with this object.
class ServedProxy {
 public:
  ServedProxy(const std::string& program, const e2e::User& user);
  ~ServedProxy();
  ServedProxy(const ServedProxy&) = delete;
  ServedProxy& operator=(const ServedProxy&) = delete;

  /// Waits until the proxy answers its health and has written its token; false when not within `limit`.
  [[nodiscard]] bool WaitReady(std::chrono::seconds limit);
  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  /// One request to the proxy with its token; `extra` header lines end in "\r\n".
  [[nodiscard]] std::string Request(std::string_view method, const std::string& target,
                                    std::string_view extra = {}) const;

 private:
  const e2e::User& user_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string token_;
};

/// A proxy (as ServedProxy) for a temporary user whose scheduler is held by a server of this process:
/// that holder answers GET api/health as an emberline server does and holds every other request until
/// `AnswerAll`. Killed and stopped with this object.
class HeldProxy {
 public:
  explicit HeldProxy(const std::string& program);
  ~HeldProxy();
  HeldProxy(const HeldProxy&) = delete;
  HeldProxy& operator=(const HeldProxy&) = delete;

  [[nodiscard]] bool WaitReady(std::chrono::seconds limit) { return proxy_.WaitReady(limit); }
  [[nodiscard]] uint16_t port() const { return proxy_.port(); }
  [[nodiscard]] pid_t pid() const { return proxy_.pid(); }
  [[nodiscard]] std::string Request(std::string_view method, const std::string& target) const {
    return proxy_.Request(method, target);
  }
  /// Requests that reached the holder and wait there.
  [[nodiscard]] int held() const;
  /// Answers every held request 200; how many were answered.
  int AnswerAll();

 private:
  struct Holder;

  e2e::User user_;
  std::unique_ptr<Holder> holder_;
  ServedProxy proxy_;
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
