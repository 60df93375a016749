// One "sessions" event of 50 session views fanned out to 200 open event streams over loopback: the event
// the scheduler publishes after every pass that changed a view, to every open window and agent. Reported:
// the time from the publish to the last client's receipt (p50, p99) and the server's CPU time per event.
// The clients run in a child process, so the parent's CPU time is the server's alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/http.h"
#include "api/test_support.h"
#include "api/ws.h"
#include "api/ws_fake.h"
#include "base/context.h"
#include "model/json.h"

namespace {

namespace api = emberline::api;
namespace base = emberline::base;
namespace model = emberline::model;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr int kStreams = 200;
constexpr int kViews = 50;

// The steady clock is one monotonic clock for the whole machine on Linux, so a stamp taken in the
// child can be subtracted from one taken in the parent.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// User and system CPU seconds of this process.
std::pair<double, double> CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return {secs(ru.ru_utime), secs(ru.ru_stime)};
}

// Built from constants and the index alone, so the views are the same in every run; the ids all
// have the same length.
std::vector<model::SessionView> Views() {
  std::vector<model::SessionView> views;
  const base::Time now = base::Time::FromUnix(1772884800);
  for (int i = 0; i < kViews; ++i) {
    model::SessionView v;
    v.session.id = "0198c2d4-7a1e-7b3f-9e21-" + std::to_string(100000000000 + i);
    v.session.harness = model::Harness::kClaude;
    v.session.key = "claude:" + v.session.id;
    v.session.pid = 4000 + i;
    v.session.started_at = now;
    v.session.cwd = "/home/dev/src/project-" + std::to_string(i % 7);
    v.session.project = v.session.cwd;
    v.session.title = "Refactor the ledger booking of idle periods, part " + std::to_string(i);
    v.session.model = "claude-sonnet-4-5";
    v.session.status = model::Status::kIdle;
    v.session.status_since = now;
    v.session.reach = model::Reach::kSocket;
    v.session.context_tokens = 80000 + i;
    v.session.last_call = now;
    v.session.last_human = now;
    v.session.cache_ttl = std::chrono::minutes(5);
    v.costs.read_per_m = 0.3;
    v.costs.write_per_m = 3.75;
    v.costs.output_per_m = 15;
    v.costs.recache = 0.3;
    v.costs.ping = 0.024;
    v.costs.ping_interval = std::chrono::minutes(4);
    v.costs.break_even_hours = 1.5;
    v.costs.known = true;
    v.cache_expires_at = now;
    views.push_back(std::move(v));
  }
  return views;
}

/// The child: opens the streams, reads each one's snapshot, then reports on the pipe (monotonic
/// nanoseconds) each time every stream has received one more message.
[[noreturn]] void RunClients(uint16_t port, int report_fd) {
  // One thread runs every handler, so the counters below need no lock.
  asio::io_context ioc(1);
  struct Client {
    explicit Client(asio::io_context& ioc) : ws(ioc) {}
    websocket::stream<tcp::socket> ws;
    // Must stay at one address while a read is pending, which is why each client is held by
    // pointer.
    beast::flat_buffer buf;
    int seen = 0;
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kStreams; ++i) {
    auto c = std::make_unique<Client>(ioc);
    beast::get_lowest_layer(c->ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Blocks until the parent's server answers, so the streams open one after another.
    c->ws.handshake("127.0.0.1:" + std::to_string(port), "/api/ws");
    // 64 MiB; a message above the limit would end the stream with an error.
    c->ws.read_message_max(64 << 20);
    clients.push_back(std::move(c));
  }
  // Messages counted per round; the snapshot ("hello", "sessions") is round zero.
  std::vector<int> round_count(1024, 0);
  // The handlers hold references to this function's locals, which stay valid because it ends in
  // _exit and never returns.
  std::function<void(Client*)> read = [&](Client* c) {
    c->ws.async_read(c->buf, [&, c](beast::error_code ec, size_t) {
      // A stream that fails is not read again, and no later round can then reach its full count.
      if (ec) return;
      c->buf.clear();
      // Messages 1 and 2 of a stream give round 0, message 3 gives round 1, message 4 gives round
      // 2.
      int round = ++c->seen <= 2 ? 0 : c->seen - 2;
      if (round >= static_cast<int>(round_count.size())) round_count.resize(round * 2, 0);
      // Round 0 is complete after 400 messages, each later one after 200. Counting per round keeps
      // a fast stream's next message out of a round that others still owe.
      int need = round == 0 ? 2 * kStreams : kStreams;
      // Equality lets only the message that completes the round report, so the parent gets one
      // stamp per round.
      if (++round_count[round] == need) {
        int64_t t = NowNanos();
        if (write(report_fd, &t, sizeof t) != sizeof t) _exit(1);
      }
      read(c);
    });
  };
  // One read is pending per stream; run() returns once none is left.
  for (auto& c : clients) read(c.get());
  ioc.run();
  _exit(0);
}

void BM_SessionsFanOut(benchmark::State& state) {
  int listen_fd = api::testing::ListenLoopback();
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return state.SkipWithError("pipe failed");
  // Forked before the server is created, because only the forking thread would exist in the child.
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    close(listen_fd);
    RunClients(port, pipe_fds[1]);
  }
  // With the parent's write end closed, a child that dies makes the reads below return 0 instead
  // of blocking.
  close(pipe_fds[1]);

  auto service = std::make_shared<api::testing::FakeService>();
  api::EventStreamOptions o;
  o.service = service;
  auto streams = std::make_shared<api::EventStreams>(std::move(o));
  base::CancelContext life = base::WithCancel(base::Context::Background());
  api::ServerOptions so;
  so.base_context = life.ctx;
  auto server = std::make_unique<api::Server>(std::move(so));
  server->SetHandler(
      std::make_shared<api::FuncHandler>([streams](api::Exchange& ex) { streams->Serve(ex); }));
  server->Serve(listen_fd);

  int64_t stamp = 0;
  // Waits for round 0, so that connecting and snapshots stay out of the figures.
  if (read(pipe_fds[0], &stamp, sizeof stamp) != sizeof stamp) return state.SkipWithError("clients failed");

  // Built once, before the CPU time is first read, so making the views is not measured.
  const model::Event event = model::MakeEvent("sessions", Views());
  std::vector<double> latencies;
  const auto cpu_before = CpuSeconds();
  for (auto _ : state) {
    int64_t published = NowNanos();
    service->Publish(event);
    // The next publish waits for this stamp: one event is in flight at a time, and each stamp
    // belongs to the event just published.
    if (read(pipe_fds[0], &stamp, sizeof stamp) != sizeof stamp) return state.SkipWithError("clients failed");
    double secs = static_cast<double>(stamp - published) / 1e9;
    state.SetIterationTime(secs);
    latencies.push_back(secs);
  }
  const auto cpu_after = CpuSeconds();
  const double user = cpu_after.first - cpu_before.first, sys = cpu_after.second - cpu_before.second;

  std::sort(latencies.begin(), latencies.end());
  // Takes the sample at the truncated rank: of 300 sorted latencies, p50 is index 149 (149.5) and
  // p99 is index 296 (296.01).
  auto at = [&](double q) {
    return latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))];
  };
  state.counters["p50_ms"] = at(0.50) * 1e3;
  state.counters["p99_ms"] = at(0.99) * 1e3;
  const auto events = static_cast<double>(latencies.size());
  state.counters["server_cpu_ms_per_event"] = (user + sys) * 1e3 / events;
  state.counters["server_sys_ms_per_event"] = sys * 1e3 / events;
  // Encoded here only for its size, after the last CPU reading.
  state.counters["event_bytes"] = static_cast<double>(model::ToJson(event).size());

  // The child exits once its reads have ended, so the server is taken down before waitpid, which
  // would otherwise keep waiting.
  server.reset();
  life.cancel();
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
}
// Manual time makes the reported time the publish-to-last-receipt span set in the loop; 300 events
// stay within the 1,024 rounds first allotted.
BENCHMARK(BM_SessionsFanOut)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
