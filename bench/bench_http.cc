// The local server's edges under load, on a real `emberline serve` of a temporary user with 50 Claude Code
// sessions: the owner's GET api/health (each on a new connection, as the command line and the desktop
// window's watchdog ask) while 1,000 idle connections are held open and while they are being opened, of
// this user and of another one (refused; only when the benchmark runs as root); GET api/sessions paced at
// 1,000 requests a second beside 200 event streams with plan churn, and beside 1,000 idle connections;
// the server's thread count. Aim: p99 under 10 ms in every condition.
//
// The program measured is the `emberline` beside this benchmark's folder; BENCH_HTTP_PEER names another
// build of it (the one before a change, say), which runs the same benchmarks in the same run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/test_support.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "claude/fake_claude.h"
#include "load_support.h"

namespace emberline {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 50;
constexpr int kIdle = 1000;
constexpr int kStreams = 200;
constexpr double kAimP99Ms = 10;
constexpr uid_t kNobody = 65534;

std::string ThisProgram() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "emberline";
  self[n] = '\0';
  return base::DirName(base::DirName(self)) + "/emberline";
}

int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

double Percentile(std::vector<double> ms, double q) {
  if (ms.empty()) return 0;
  const size_t i = std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())));
  std::nth_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(i), ms.end());
  return ms[i];
}

/// `emberline serve` of a temporary user who has 50 idle Claude Code sessions; killed with this object.
class Served {
 public:
  explicit Served(const std::string& program) {
    for (const char* dir : {"home", "state", "claude", "codex", "tmp"}) base::MakePrivateDir(root_.Join(dir));
    for (int i = 0; i < kSessions; ++i) {
      claude::fake::FakeClaudeOptions o;
      o.config_dir = root_.Join("claude");
      o.socket_dir = root_.Join("tmp/cc-socks");
      char id[37];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
      o.session_id = id;
      o.cwd = "/home/dev/project" + std::to_string(i);
      o.transcript_path =
          root_.Join("claude/projects/-home-dev-project" + std::to_string(i) + "/" + id + ".jsonl");
      auto s = std::make_unique<claude::fake::FakeClaude>(std::move(o));
      s->Human("Refactor the parser.");
      s->Call(model::Usage{3, 12, 14276, 0, 231});
      keys_.push_back(std::string("claude:") + id);
      sessions_.push_back(std::move(s));
    }
    const std::vector<std::string> env = {"HOME=" + root_.Join("home"),
                                          "XDG_STATE_HOME=" + root_.Join("state"),
                                          "CLAUDE_CONFIG_DIR=" + root_.Join("claude"),
                                          "CODEX_HOME=" + root_.Join("codex"),
                                          "TMPDIR=" + root_.Join("tmp"),
                                          "PATH=/usr/bin:/bin",
                                          "EMBERLINE_METRICS_URL=http://127.0.0.1:9/",
                                          "https_proxy=http://127.0.0.1:9/",
                                          "no_proxy=127.0.0.1,localhost"};
    const std::string log = root_.Join("server.log");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> a = {const_cast<char*>(program.c_str()), const_cast<char*>("serve"), nullptr};
      std::vector<char*> e;
      for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && !Ready(log)) std::this_thread::sleep_for(100ms);
  }
  ~Served() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  [[nodiscard]] bool ready() const { return port_ != 0 && listed_ == kSessions; }
  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::string& token() const { return token_; }
  [[nodiscard]] const std::vector<std::string>& keys() const { return keys_; }

  [[nodiscard]] std::string Request(std::string_view method, const std::string& target,
                                    std::string_view body = {}) const {
    std::string req = std::string(method) + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nX-Emberline-Token: " + token_ + "\r\n";
    if (method != "GET") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return req + "\r\n" + std::string(body);
  }

 private:
  bool Ready(const std::string& log) {
    if (port_ == 0) {
      std::string text;
      try {
        text = base::ReadFile(log);
        token_ = std::string(base::TrimSpace(base::ReadFile(root_.Join("state/emberline/token"))));
      } catch (const std::exception&) {
        return false;
      }
      const size_t at = text.find("url=http://127.0.0.1:");
      if (at == std::string::npos) return false;
      port_ = static_cast<uint16_t>(std::stoi(text.substr(at + 21)));
    }
    try {
      api::testing::RawClient client(port_);
      const auto res = client.RoundTrip(Request("GET", "/api/sessions"));
      listed_ = res && res->result_int() == 200 ? static_cast<int>(base::Json::parse(res->body()).size()) : 0;
    } catch (const std::exception&) {
      listed_ = 0;
    }
    return ready();
  }

  base::TempDir root_{"emberline-bench-http"};
  std::vector<std::unique_ptr<claude::fake::FakeClaude>> sessions_;
  std::vector<std::string> keys_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string token_;
  int listed_ = 0;
};

/// The milliseconds of one GET api/health on a new connection; a negative figure when it failed.
double HealthOnNewConnection(uint16_t port) {
  const auto start = Clock::now();
  try {
    api::testing::RawClient client(port);
    const auto res = client.RoundTrip(api::testing::Get("/api/health", port));
    if (!res || res->result_int() != 200) return -1;
  } catch (const std::exception&) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  std::vector<double> ms;
  int failed = 0;
  void Add(double v) {
    if (v < 0) {
      ++failed;
    } else {
      ms.push_back(v);
    }
  }
};

void Report(benchmark::State& state, const std::string& name, const Figures& f) {
  state.counters[name + "_p50_ms"] = Percentile(f.ms, 0.50);
  state.counters[name + "_p99_ms"] = Percentile(f.ms, 0.99);
  state.counters[name + "_n"] = static_cast<double>(f.ms.size());
  if (f.failed > 0) state.counters[name + "_failed"] = f.failed;
}

// How long one condition is measured at most: a server that answers in seconds gives fewer samples.
constexpr auto kPhaseLimit = 20s;

// Health requests one after another while the connections are held open (another user's are refused,
// and opened again at once).
Figures HealthWhileHeld(uint16_t port, std::optional<uid_t> uid, int samples) {
  bench::IdleConnections idle(port, kIdle, uid);
  idle.Open();
  Figures f;
  const auto end = Clock::now() + kPhaseLimit;
  for (int i = 0; i < samples && Clock::now() < end; ++i) f.Add(HealthOnNewConnection(port));
  return f;
}

// Health requests while bursts of connections are being opened: each burst opens them all at once.
Figures HealthWhileOpening(uint16_t port, std::optional<uid_t> uid, int samples) {
  Figures f;
  const auto end = Clock::now() + kPhaseLimit;
  while (static_cast<int>(f.ms.size()) + f.failed < samples && Clock::now() < end) {
    bench::IdleConnections burst(port, kIdle, uid);
    burst.OpenInBackground();
    const auto until = Clock::now() + 300ms;
    while (Clock::now() < until) f.Add(HealthOnNewConnection(port));
  }
  return f;
}

void BM_HealthBesideIdleConnections(benchmark::State& state, const std::string& program) {
  Served server(program);
  if (!server.ready()) return state.SkipWithError("the server did not list its sessions");
  for (auto _ : state) {
    const auto start = Clock::now();
    Figures alone;
    for (int i = 0; i < 200; ++i) alone.Add(HealthOnNewConnection(server.port()));
    Report(state, "alone", alone);
    Report(state, "held", HealthWhileHeld(server.port(), std::nullopt, 300));
    Report(state, "opening", HealthWhileOpening(server.port(), std::nullopt, 300));
    if (bench::IdleConnections::CanActAsAnotherUser()) {
      Report(state, "refused_held", HealthWhileHeld(server.port(), kNobody, 300));
      Report(state, "refused_opening", HealthWhileOpening(server.port(), kNobody, 300));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["threads"] = Threads(server.pid());
  state.counters["aim_p99_ms"] = kAimP99Ms;
}

// Starts and cancels plans of the sessions in turn, `per_second` changes a second, until stopped: each
// change is a "plan" and a "sessions" event for every stream.
class PlanChurn {
 public:
  PlanChurn(const Served& server, int per_second)
      : thread_([this, &server, per_second] {
          api::testing::RawClient client(server.port());
          const auto step = std::chrono::microseconds(1000000 / per_second);
          auto next = Clock::now();
          for (size_t i = 0; !stop_; ++i) {
            const std::string target = "/api/sessions/" + server.keys()[(i / 2) % 10] + "/plan";
            const auto res = i % 2 == 0 ? client.RoundTrip(server.Request("POST", target, R"({"hours":1})"))
                                        : client.RoundTrip(server.Request("DELETE", target));
            if (!res) return;
            if (res->result_int() < 300) ++changes_;
            next += step;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~PlanChurn() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] int64_t changes() const { return changes_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> changes_{0};
  std::thread thread_;
};

// GET api/sessions at 1,000 requests a second in all, over four keep-alive connections, for `length`;
// the server's largest thread count seen meanwhile goes to `threads`.
Figures PacedSessions(const Served& server, std::chrono::seconds length, int& threads) {
  constexpr int kConnections = 4;
  std::vector<Figures> per(kConnections);
  std::vector<std::thread> clients;
  const auto end = Clock::now() + length;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      api::testing::RawClient client(server.port());
      const std::string request = server.Request("GET", "/api/sessions");
      const auto step = std::chrono::microseconds(1000000 * kConnections / 1000);
      auto next = Clock::now() + step * c / kConnections;
      while (next < end) {
        std::this_thread::sleep_until(next);
        // Timed from when the request was due, so a stalled server is not hidden by a late send.
        const auto due = next;
        next += step;
        const auto res = client.RoundTrip(request);
        per[c].Add(res && res->result_int() == 200
                       ? std::chrono::duration<double, std::milli>(Clock::now() - due).count()
                       : -1);
        if (!res) return;
      }
    });
  }
  while (Clock::now() < end) {
    threads = std::max(threads, Threads(server.pid()));
    std::this_thread::sleep_for(100ms);
  }
  for (auto& t : clients) t.join();
  Figures all;
  for (const Figures& f : per) {
    all.ms.insert(all.ms.end(), f.ms.begin(), f.ms.end());
    all.failed += f.failed;
  }
  return all;
}

void BM_PacedSessionsBesideStreamsAndIdleConnections(benchmark::State& state, const std::string& program) {
  Served server(program);
  if (!server.ready()) return state.SkipWithError("the server did not list its sessions");
  int threads = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    Report(state, "alone", PacedSessions(server, 5s, threads));
    // Each load on its own, to tell what the two together cost.
    {
      PlanChurn churn(server, 20);
      Report(state, "churn_only", PacedSessions(server, 5s, threads));
    }
    {
      bench::EventStreamClients streams(server.port(), server.token(), kStreams);
      Report(state, "streams_only", PacedSessions(server, 5s, threads));
    }
    {
      bench::EventStreamClients streams(server.port(), server.token(), kStreams);
      const int64_t before = streams.messages();
      PlanChurn churn(server, 20);
      Report(state, "streams_churn", PacedSessions(server, 10s, threads));
      state.counters["plan_changes"] = static_cast<double>(churn.changes());
      state.counters["stream_messages"] = static_cast<double>(streams.messages() - before);
      state.counters["streams_open"] = streams.open();
    }
    {
      bench::IdleConnections idle(server.port(), kIdle);
      idle.Open();
      Report(state, "idle_held", PacedSessions(server, 10s, threads));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["max_threads"] = threads;
  state.counters["aim_p99_ms"] = kAimP99Ms;
}

void Register() {
  std::vector<std::pair<std::string, std::string>> programs = {{"this", ThisProgram()}};
  if (const char* peer = std::getenv("BENCH_HTTP_PEER"); peer != nullptr && *peer != '\0') {
    programs.emplace_back("peer", peer);
  }
  for (const auto& [name, path] : programs) {
    benchmark::RegisterBenchmark(("BM_HealthBesideIdleConnections/" + name).c_str(),
                                 BM_HealthBesideIdleConnections, path)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark(("BM_PacedSessionsBesideStreamsAndIdleConnections/" + name).c_str(),
                                 BM_PacedSessionsBesideStreamsAndIdleConnections, path)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
}

}  // namespace
}  // namespace emberline

int main(int argc, char** argv) {
  emberline::Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
