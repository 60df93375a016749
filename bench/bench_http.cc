// The local server's edges under load, on a real `emberline serve` of a temporary user with 50 Claude Code
// sessions: the owner's GET api/health (each on a new connection, as the command line and the desktop
// window's watchdog ask) while 1,000 idle connections are held open and while they are being opened, of
// this user and of another one (refused; only when the benchmark runs as root), and beside 4,000
// connections that each asked for the app's script and read nothing; GET api/sessions paced at 1,000
// requests a second beside 200 event streams with plan churn, and beside 1,000 idle connections; a server
// in proxy mode whose holder holds 2,000 forwarded requests, with the proxy's own health meanwhile; the
// server's thread count. Aim: p99 under 10 ms in every condition, threads bounded, and every held request
// answered once its client reads or its holder answers.
//
// The program measured is the `emberline` beside this benchmark's folder; BENCH_HTTP_PEER names another
// build of it (the one before a change, say), which runs the same benchmarks in the same run.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/test_support.h"
#include "base/poll.h"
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

using Served = bench::ServedUser;
constexpr auto kReadyLimit = std::chrono::seconds(60);

using bench::Figures;
using bench::HealthOnNewConnection;
using bench::Report;

// How long one condition is measured at most: a server that answers in seconds gives fewer samples.
constexpr auto kPhaseLimit = 20s;

// Health requests one after another, for at most the phase's time.
Figures HealthInTurn(uint16_t port, int samples) {
  Figures f;
  const auto end = Clock::now() + kPhaseLimit;
  for (int i = 0; i < samples && Clock::now() < end; ++i) f.Add(HealthOnNewConnection(port));
  return f;
}

// Health requests one after another while the connections are held open (another user's are refused,
// and opened again at once).
Figures HealthWhileHeld(uint16_t port, std::optional<uid_t> uid, int samples) {
  bench::IdleConnections idle(port, kIdle, uid);
  idle.Open();
  return HealthInTurn(port, samples);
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
  Served server(program, kSessions);
  if (!server.WaitReady(kReadyLimit)) return state.SkipWithError("the server did not list its sessions");
  for (auto _ : state) {
    const auto start = Clock::now();
    Report(state, "alone", HealthInTurn(server.port(), 200));
    Report(state, "held", HealthWhileHeld(server.port(), std::nullopt, 300));
    Report(state, "opening", HealthWhileOpening(server.port(), std::nullopt, 300));
    if (bench::IdleConnections::CanActAsAnotherUser()) {
      Report(state, "refused_held", HealthWhileHeld(server.port(), kNobody, 300));
      Report(state, "refused_opening", HealthWhileOpening(server.port(), kNobody, 300));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["threads"] = static_cast<int>(bench::StatusField(server.pid(), "Threads"));
  state.counters["aim_p99_ms"] = kAimP99Ms;
}

constexpr int kSlowReaders = 4000;
constexpr int kHeldForwards = 2000;
// A receive buffer that takes a sliver of the script: the rest stays in the server until read.
constexpr int kSlowReceiveBuffer = 2048;
constexpr auto kReadLimit = 50s;

void BM_HealthBesideSlowReaders(benchmark::State& state, const std::string& program) {
  Served server(program, kSessions);
  if (!server.WaitReady(kReadyLimit)) return state.SkipWithError("the server did not list its sessions");
  const std::string script = bench::AppScript(server.port());
  if (script.empty()) return state.SkipWithError("the page names no script");
  for (auto _ : state) {
    const auto start = Clock::now();
    Report(state, "alone", HealthInTurn(server.port(), 200));
    bench::HeldRequests readers(server.port(),
                                api::testing::Get(script, server.port(), "Connection: close\r\n"),
                                kSlowReaders, kSlowReceiveBuffer);
    state.counters["slow_readers"] = readers.sent();
    Report(state, "slow_readers", HealthInTurn(server.port(), 300));
    state.counters["threads"] = static_cast<int>(bench::StatusField(server.pid(), "Threads"));
    state.counters["rss_mib"] = static_cast<double>(bench::StatusField(server.pid(), "VmRSS")) / 1024;
    state.counters["answered"] = readers.ReadAll(kReadLimit);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["aim_p99_ms"] = kAimP99Ms;
}

void BM_HealthOnAProxyWhoseHolderHolds(benchmark::State& state, const std::string& program) {
  bench::HeldProxy proxy(program);
  if (!proxy.WaitReady(kReadyLimit)) return state.SkipWithError("the proxy did not answer");
  for (auto _ : state) {
    const auto start = Clock::now();
    Report(state, "alone", HealthInTurn(proxy.port(), 200));
    bench::HeldRequests forwards(proxy.port(), proxy.Request("GET", "/api/sessions"), kHeldForwards);
    state.counters["forwarded"] = forwards.sent();
    // How many reach the holder: all of them, unless something in the proxy holds them back.
    (void)base::PollUntil([&] { return proxy.held() == forwards.sent(); }, kPhaseLimit, 10ms);
    state.counters["reached_holder"] = proxy.held();
    Report(state, "held", HealthInTurn(proxy.port(), 300));
    state.counters["threads"] = static_cast<int>(bench::StatusField(proxy.pid(), "Threads"));
    // The holder answers what reached it, again and again while the proxy still forwards more.
    std::atomic<bool> reading{true};
    std::thread answering([&] {
      while (reading) {
        proxy.AnswerAll();
        std::this_thread::sleep_for(10ms);
      }
    });
    state.counters["answered"] = forwards.ReadAll(kReadLimit);
    reading = false;
    answering.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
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
    threads = std::max(threads, static_cast<int>(bench::StatusField(server.pid(), "Threads")));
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
  Served server(program, kSessions);
  if (!server.WaitReady(kReadyLimit)) return state.SkipWithError("the server did not list its sessions");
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

}  // namespace
}  // namespace emberline

int main(int argc, char** argv) {
  using namespace emberline;
  bench::RegisterForEachProgram("BM_HealthBesideIdleConnections", BM_HealthBesideIdleConnections);
  bench::RegisterForEachProgram("BM_HealthBesideSlowReaders", BM_HealthBesideSlowReaders);
  bench::RegisterForEachProgram("BM_HealthOnAProxyWhoseHolderHolds", BM_HealthOnAProxyWhoseHolderHolds);
  bench::RegisterForEachProgram("BM_PacedSessionsBesideStreamsAndIdleConnections",
                                BM_PacedSessionsBesideStreamsAndIdleConnections);
  return bench::RunBenchmarks(argc, argv);
}
