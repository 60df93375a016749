// The local API over loopback keep-alive connections: requests per second and the p50/p99 latency of
// "GET api/sessions" with 50 session views and of "GET api/health", from several client connections at
// once, at full speed and paced at 1,000 requests per second in all. The counter "threads" is the
// process's thread count while the server runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/test_support.h"
#include "base/error.h"
#include "model/errors.h"

namespace emberline::api {
namespace {

constexpr const char* kToken = "bench-token-0123456789abcdef";

// Serves 50 fixed session views; the other operations are not used here.
class ViewsService : public model::Service {
 public:
  ViewsService() {
    for (int i = 0; i < 50; ++i) {
      model::SessionView v;
      v.session.key = "claude:" + std::to_string(100000 + i);
      v.session.harness = model::Harness::kClaude;
      v.session.id = std::to_string(100000 + i);
      v.session.pid = 4000 + i;
      v.session.cwd = "/home/dev/src/project-" + std::to_string(i % 7);
      v.session.project = v.session.cwd;
      v.session.title = "Refactor the ledger view and its tests, part " + std::to_string(i);
      v.session.model = "claude-sonnet-4-5";
      v.session.status = model::Status::kIdle;
      v.session.reach = model::Reach::kSocket;
      v.session.context_tokens = 120000 + i;
      v.session.started_at = base::ParseRfc3339("2026-03-07T09:00:00Z");
      v.session.last_call = base::ParseRfc3339("2026-03-07T11:59:00.125Z");
      v.session.cache_ttl = std::chrono::hours(1);
      v.costs.read_per_m = 0.3;
      v.costs.write_per_m = 6;
      v.costs.output_per_m = 15;
      v.costs.known = true;
      v.cache_expires_at = base::ParseRfc3339("2026-03-07T12:59:00.125Z");
      if (i % 2 == 0) {
        model::Plan p;
        p.id = i;
        p.key = v.session.key;
        p.hours = 4;
        p.state = model::PlanState::kActive;
        p.started_at = base::ParseRfc3339("2026-03-07T10:00:00Z");
        p.until = base::ParseRfc3339("2026-03-07T14:00:00Z");
        p.pings = 2;
        p.ping_cost = 0.0421;
        v.plan = p;
      }
      v.saved_total = 1.25 * i;
      views_.push_back(std::move(v));
    }
  }

  void CancelPlan(const base::Context&, const std::string&) override { Unused(); }
  model::Plan ExtendPlan(const base::Context&, const std::string&, double) override { Unused(); }
  model::Plan KeepIndefinitely(const base::Context&, const std::string&) override { Unused(); }
  model::LedgerPage Ledger(const base::Time&, const base::Time&) override { Unused(); }
  model::Missed Missed(const base::Time&) override { Unused(); }
  model::PingRecord PingNow(const base::Context&, const std::string&) override { Unused(); }
  std::vector<model::PingRecord> Pings(const std::string&, int64_t) override { Unused(); }
  model::Plan ResumePlan(const base::Context&, const std::string&) override { Unused(); }
  std::optional<model::SessionView> Session(const std::string&) override { return std::nullopt; }
  std::vector<model::SessionView> Sessions() override {
    std::lock_guard lock(mu_);  // as the scheduler copies its views under its lock
    return views_;
  }
  model::Settings Settings() override { return {}; }
  model::Plan StartPlan(const base::Context&, const std::string&, double) override { Unused(); }
  model::Subscription Subscribe() override {
    auto q = std::make_shared<base::BoundedQueue<model::Event>>(64);
    return {q, [q] { q->Close(); }};
  }
  model::Settings UpdateSettings(const base::Context&, const model::Settings&) override { Unused(); }

 private:
  [[noreturn]] static void Unused() { throw base::Error(model::ErrUnavailable); }

  std::mutex mu_;
  std::vector<model::SessionView> views_;
};

int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// One server for the whole program.
testing::RunningServer& Server() {
  static testing::RunningServer* running = [] {
    auto* r = new testing::RunningServer(nullptr);
    Options opts;
    opts.service = std::make_shared<ViewsService>();
    opts.token = kToken;
    opts.port = r->port;
    opts.info.version = "bench";
    opts.log = base::Logger();
    r->server.SetHandler(New(std::move(opts)));
    return r;
  }();
  return *running;
}

std::string Request(const std::string& target, uint16_t port) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nX-Emberline-Token: " + kToken + "\r\n\r\n";
}

double Percentile(std::vector<double>& micros, double q) {
  if (micros.empty()) return 0;
  size_t i = std::min(micros.size() - 1, static_cast<size_t>(q * static_cast<double>(micros.size())));
  std::nth_element(micros.begin(), micros.begin() + static_cast<std::ptrdiff_t>(i), micros.end());
  return micros[i];
}

// Each benchmark thread is one keep-alive connection. `rate` > 0 paces the connection at that many
// requests per second.
void RunRequests(benchmark::State& state, const std::string& target, double rate) {
  auto& server = Server();
  testing::RawClient client(server.port);
  const std::string request = Request(target, server.port);
  std::vector<double> micros;
  micros.reserve(100000);
  auto interval =
      rate > 0 ? std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate)) : std::chrono::nanoseconds(0);
  auto next = std::chrono::steady_clock::now();
  size_t bytes = 0;
  for (auto _ : state) {
    if (rate > 0) {
      std::this_thread::sleep_until(next);
      next += interval;
    }
    auto start = std::chrono::steady_clock::now();
    auto res = client.RoundTrip(request);
    auto end = std::chrono::steady_clock::now();
    if (!res || res->result() != http::status::ok) {
      state.SkipWithError("request failed");
      break;
    }
    bytes += res->body().size();
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["p50_us"] = benchmark::Counter(Percentile(micros, 0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(Percentile(micros, 0.99), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) state.counters["threads"] = ProcessThreads();
}

void BM_Sessions(benchmark::State& state) { RunRequests(state, "/api/sessions", 0); }
void BM_Health(benchmark::State& state) { RunRequests(state, "/api/health", 0); }
// 1,000 requests per second shared by the connections.
void BM_SessionsAt1000PerSecond(benchmark::State& state) {
  RunRequests(state, "/api/sessions", 1000.0 / static_cast<double>(state.threads()));
}

BENCHMARK(BM_Sessions)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_Health)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_SessionsAt1000PerSecond)->Threads(4)->Iterations(500)->UseRealTime();

}  // namespace
}  // namespace emberline::api

BENCHMARK_MAIN();
