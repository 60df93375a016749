// The local API over loopback keep-alive connections: "GET /api/sessions" with the views of 50 sessions
// of the real scheduler (a reply of about 41 KB) against a constant reply of the same bytes from the same
// server in the same run (a handler that only copies a prepared response: what the server itself costs),
// at full speed from 16 connections, and both paced at 1,000 requests per second. The clients run in a
// child process forked before the server starts a thread, so the CPU time and the thread count measured
// here are the server's own. Each figure is printed at the end with its aim and, against the peer, the
// ratio.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/reply.h"
#include "api/test_support.h"
#include "base/context.h"
#include "load_support.h"
#include "scheduler/scheduler.h"
#include "store/store.h"

namespace emberline {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-token-0123456789abcdef";
constexpr int kSessions = 50;
constexpr int kConnections = 16;
constexpr int kPacedConnections = 4;
constexpr double kPacedRate = 1000;
constexpr int kPacedRequests = 5000;
constexpr double kAimRatio = 0.5;
constexpr double kAimP99Us = 2000;

// --- the clients (child process)

enum Target : int32_t { kStop = 0, kSessionsRoute = 1, kConstant = 2 };

struct Command {
  int32_t target = kStop;
  int32_t connections = 0;
  double seconds = 0;  // full speed for this long, when rate is 0
  double rate = 0;     // requests per second over all connections
  int32_t requests = 0;
};

struct Result {
  int64_t requests = 0;
  int64_t failures = 0;
  double seconds = 0;
  double p50_us = 0;
  double p99_us = 0;
  int64_t reply_bytes = 0;  // of the last reply, headers included
};

// A blocking keep-alive connection that reads each reply by its Content-Length: a client cheap enough
// that the server, not the client, sets the pace.
class Conn {
 public:
  explicit Conn(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() { close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One request and its whole reply; false unless the reply was a 200.
  bool RoundTrip(const std::string& request, int64_t* reply_bytes) {
    if (!ok_ ||
        send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return false;
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    const size_t cl = buf_.find("Content-Length: ");
    if (cl == std::string::npos || cl > head_end) return false;
    const size_t need = head_end + 4 + std::stoul(buf_.substr(cl + 16, 12));
    while (buf_.size() < need) {
      if (!Fill()) return false;
    }
    const bool ok = buf_.compare(9, 3, "200") == 0;
    *reply_bytes = static_cast<int64_t>(need);
    buf_.erase(0, need);
    return ok;
  }

 private:
  bool Fill() {
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool ok_ = false;
  std::string buf_;
};

std::string RequestFor(int32_t target, uint16_t port) {
  const std::string path = target == kSessionsRoute ? "/api/sessions" : "/const";
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nX-Emberline-Token: " + kToken + "\r\n\r\n";
}

// The connections outlive the commands, so that no round pays for opening them (the server checks who
// owns every new connection); one that the server closed meanwhile (it ends idle keep-alive connections)
// is opened again once.
std::vector<std::unique_ptr<Conn>> g_conns;

bool Request(size_t c, const std::string& request, uint16_t port, int64_t* reply_bytes) {
  if (g_conns[c]->RoundTrip(request, reply_bytes)) return true;
  g_conns[c] = std::make_unique<Conn>(port);
  return g_conns[c]->RoundTrip(request, reply_bytes);
}

Result RunCommand(const Command& cmd, uint16_t port) {
  const std::string request = RequestFor(cmd.target, port);
  // A new connection is answered only once the server has checked who owns it: one request on each first,
  // outside the figures.
  while (g_conns.size() < static_cast<size_t>(cmd.connections)) {
    g_conns.push_back(std::make_unique<Conn>(port));
    int64_t bytes = 0;
    (void)Request(g_conns.size() - 1, request, port, &bytes);
  }
  struct PerConn {
    int64_t requests = 0, failures = 0, bytes = 0;
    std::vector<double> micros;
  };
  std::vector<PerConn> per(static_cast<size_t>(cmd.connections));
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cmd.seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < cmd.connections; ++c) {
    threads.emplace_back([&, c] {
      PerConn& me = per[static_cast<size_t>(c)];
      const auto mine = static_cast<size_t>(c);
      if (cmd.rate <= 0) {
        while (Clock::now() < deadline) {
          if (!Request(mine, request, port, &me.bytes)) ++me.failures;
          ++me.requests;
        }
        return;
      }
      // Paced: each connection its share of the rate, the connections staggered; the latency counts from
      // when the request was due, so a late reply also delays what it holds up.
      const auto every = std::chrono::duration<double>(static_cast<double>(cmd.connections) / cmd.rate);
      auto due = start + std::chrono::duration_cast<Clock::duration>(
                             every * (static_cast<double>(c) / cmd.connections));
      const int n = cmd.requests / cmd.connections;
      me.micros.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_until(due);
        if (!Request(mine, request, port, &me.bytes)) ++me.failures;
        ++me.requests;
        me.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
        due += std::chrono::duration_cast<Clock::duration>(every);
      }
    });
  }
  for (auto& t : threads) t.join();
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> micros;
  for (const PerConn& p : per) {
    r.requests += p.requests;
    r.failures += p.failures;
    r.reply_bytes = std::max(r.reply_bytes, p.bytes);
    micros.insert(micros.end(), p.micros.begin(), p.micros.end());
  }
  r.p50_us = bench::Percentile(micros, 0.50);
  r.p99_us = bench::Percentile(micros, 0.99);
  return r;
}

[[noreturn]] void ServeCommands(uint16_t port, int cmd_fd, int result_fd) {
  Command cmd;
  while (read(cmd_fd, &cmd, sizeof cmd) == sizeof cmd && cmd.target != kStop) {
    const Result r = RunCommand(cmd, port);
    if (write(result_fd, &r, sizeof r) != sizeof r) _exit(1);
  }
  _exit(0);
}

// --- the server (this process)

int ProcessThreads() { return static_cast<int>(bench::StatusField(::getpid(), "Threads")); }

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// 50 Claude Code sessions as a real machine shows them: most idle, a few working (whose expiry moves with
// every pass, so the views change at every pass), some with a summary.
class BenchSource : public model::Source {
 public:
  BenchSource() {
    // The agents write their times in milliseconds.
    const base::Time now = base::Time::FromUnixMilli(base::Time::Now().UnixMilli());
    for (int i = 0; i < kSessions; ++i) {
      model::Session s;
      s.harness = model::Harness::kClaude;
      s.id = "0198c2d4-7a1e-7b3f-9e21-" + std::to_string(100000000000 + i);
      s.key = "claude:" + s.id;
      s.pid = 40000 + i;
      s.proc_start = std::to_string(900000 + i);
      s.started_at = now.Add(-std::chrono::hours(3));
      s.project = "/home/dev/src/app-" + std::to_string(i % 7);
      s.cwd = s.project;
      s.title = "Refactor the ledger view, part " + std::to_string(i);
      if (i % 10 == 0) s.summary = "Moved the booking of idle periods into one function";
      s.model = "claude-sonnet-4-5";
      s.status = i % 10 == 0 ? model::Status::kWorking : model::Status::kIdle;
      s.status_since = now.Add(-std::chrono::minutes(i));
      s.reach = model::Reach::kSocket;
      s.context_tokens = 80000 + 1000 * i;
      s.last_call = now.Add(-std::chrono::seconds(30 + i));
      s.last_human = now.Add(-std::chrono::minutes(2 + i));
      s.cache_ttl = std::chrono::hours(1);
      s.totals = model::Usage{1200 + i, 45000 + i, 3400000 + i, 12000, 160000};
      sessions_.push_back(std::move(s));
    }
  }
  std::vector<model::Activity> Activity(const std::string&, int64_t) override { return {}; }
  model::Harness Harness() const override { return model::Harness::kClaude; }
  std::vector<model::Session> Scan(const base::Context&) override { return sessions_; }
  [[nodiscard]] const std::vector<model::Session>& sessions() const { return sessions_; }

 private:
  std::vector<model::Session> sessions_;
};

class NullDeliverer : public model::Deliverer {
 public:
  model::Harness Harness() const override { return model::Harness::kClaude; }
  void Ping(const base::Context&, const model::Session&, const std::string&, const std::string&) override {}
};

// The API handler, and beside it the peer: "/const" answered with a copy of a prepared response, as a
// static file server would, without the guard, the router or the service.
class WithConstant : public api::Handler {
 public:
  WithConstant(std::shared_ptr<api::Handler> api, api::Response constant)
      : api_(std::move(api)), constant_(std::move(constant)) {}
  void Serve(api::Exchange& ex) override {
    if (ex.path() == "/const") {
      ex.Reply(constant_);
      return;
    }
    api_->Serve(ex);
  }

 private:
  std::shared_ptr<api::Handler> api_;
  const api::Response constant_;
};

struct Bench {
  std::unique_ptr<store::Store> store;
  std::shared_ptr<scheduler::Service> service;
  base::CancelContext life = base::WithCancel(base::Context::Background());
  std::thread loop;
  std::unique_ptr<api::Server> server;
  size_t body_bytes = 0;
};

Bench* g_bench = nullptr;
pid_t g_clients = 0;
int g_cmd_fd = -1;
int g_result_fd = -1;
int g_listen_fd = -1;
uint16_t g_port = 0;

void StartServer() {
  if (g_bench) return;
  auto* b = new Bench;
  b->store = store::Store::Open(":memory:");
  auto source = std::make_shared<BenchSource>();
  scheduler::Config cfg;
  cfg.store = b->store.get();
  cfg.sources = {source};
  cfg.deliverers = {std::make_shared<NullDeliverer>()};
  cfg.log = base::Logger();
  cfg.alive = [](int64_t, const std::string&) { return true; };
  b->service = scheduler::Service::New(cfg);
  b->service->Tick(b->life.ctx);
  for (size_t i = 0; i < source->sessions().size(); i += 5) {
    (void)b->service->StartPlan(b->life.ctx, source->sessions()[i].key, 4);
  }
  b->loop = std::thread([b] { b->service->Run(b->life.ctx); });

  api::Options opts;
  opts.service = b->service;
  opts.token = kToken;
  opts.port = g_port;
  opts.info.version = "bench";
  opts.log = base::Logger();
  // The peer's bytes are the route's: the views encoded as the route encodes them, with an entity tag.
  const auto tagged = api::Tag(api::EncodeJson(api::http::status::ok, b->service->Sessions()));
  api::Response constant = tagged->head;
  constant.body() = tagged->body;
  b->body_bytes = constant.body().size();
  b->server = std::make_unique<api::Server>();
  b->server->SetHandler(std::make_shared<WithConstant>(api::New(std::move(opts)), std::move(constant)));
  b->server->Serve(g_listen_fd);
  g_bench = b;
}

void StopServer() {
  if (!g_bench) return;
  g_bench->server->Shutdown(std::chrono::seconds(1));
  g_bench->server.reset();
  g_bench->life.cancel();
  g_bench->loop.join();
  g_bench->service.reset();
  g_bench->store.reset();
  delete g_bench;
  g_bench = nullptr;
}

// Has the clients run the command; the most threads this process had while they ran.
Result Run(const Command& cmd, int* max_threads = nullptr) {
  if (write(g_cmd_fd, &cmd, sizeof cmd) != sizeof cmd) return {};
  int most = 0;
  pollfd p{g_result_fd, POLLIN, 0};
  // Threads are counted only when asked for: the reading is work in the measured process.
  while (poll(&p, 1, max_threads ? 100 : -1) == 0) most = std::max(most, ProcessThreads());
  Result r;
  if (read(g_result_fd, &r, sizeof r) != sizeof r) return {};
  if (max_threads) *max_threads = std::max(most, ProcessThreads());
  return r;
}

std::vector<std::string> g_figures;

template <class... A>
void Figure(const char* format, A... args) {
  char line[512];
  std::snprintf(line, sizeof line, format, args...);
  g_figures.emplace_back(line);
}

// Full speed from 16 connections, in rounds of half a second that take turns (route, peer, peer, route,
// ...) so that both see the same load on a shared machine.
void BM_SessionsAgainstConstantReply(benchmark::State& state) {
  StartServer();
  struct Side {
    int64_t requests = 0, failures = 0;
    double seconds = 0, cpu = 0;
  } route, peer;
  for (auto _ : state) {
    for (int round = 0; round < 8; ++round) {
      const bool is_route = (round % 4 == 0) || (round % 4 == 3);
      Side& side = is_route ? route : peer;
      Command cmd{is_route ? kSessionsRoute : kConstant, kConnections, 0.5, 0, 0};
      const double cpu0 = CpuSeconds();
      const Result r = Run(cmd);
      side.cpu += CpuSeconds() - cpu0;
      side.requests += r.requests;
      side.failures += r.failures;
      side.seconds += r.seconds;
    }
  }
  if (route.failures + peer.failures > 0) state.SkipWithError("requests failed");
  const double route_rps = static_cast<double>(route.requests) / route.seconds;
  const double peer_rps = static_cast<double>(peer.requests) / peer.seconds;
  const double route_cpu_us = route.cpu * 1e6 / static_cast<double>(route.requests);
  const double peer_cpu_us = peer.cpu * 1e6 / static_cast<double>(peer.requests);
  state.counters["sessions_rps"] = route_rps;
  state.counters["constant_rps"] = peer_rps;
  state.counters["ratio"] = route_rps / peer_rps;
  state.counters["sessions_cpu_us"] = route_cpu_us;
  state.counters["constant_cpu_us"] = peer_cpu_us;
  state.counters["reply_bytes"] = static_cast<double>(g_bench->body_bytes);
  Figure(
      "GET /api/sessions (%zu bytes, %d connections): %.0f req/s; constant reply of the same bytes: %.0f "
      "req/s; ratio %.2f (aim %.1f or more)",
      g_bench->body_bytes, kConnections, route_rps, peer_rps, route_rps / peer_rps, kAimRatio);
  Figure("server CPU per request: GET /api/sessions %.1f us, constant reply %.1f us; ratio %.2f",
         route_cpu_us, peer_cpu_us, peer_cpu_us / route_cpu_us);
}
BENCHMARK(BM_SessionsAgainstConstantReply)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 requests per second in all from 4 connections, 5,000 requests.
void Paced(benchmark::State& state, int32_t target) {
  StartServer();
  Result r;
  int threads = 0;
  for (auto _ : state) r = Run(Command{target, kPacedConnections, 0, kPacedRate, kPacedRequests}, &threads);
  if (r.failures > 0) state.SkipWithError("requests failed");
  state.counters["p50_us"] = r.p50_us;
  state.counters["p99_us"] = r.p99_us;
  state.counters["threads"] = threads;
  if (target == kSessionsRoute) {
    Figure(
        "GET /api/sessions paced at %.0f req/s: p50 %.2f ms, p99 %.2f ms (aim p99 under %.0f ms); server "
        "threads %d",
        kPacedRate, r.p50_us / 1e3, r.p99_us / 1e3, kAimP99Us / 1e3, threads);
  } else {
    Figure("constant reply paced at %.0f req/s: p50 %.2f ms, p99 %.2f ms; server threads %d", kPacedRate,
           r.p50_us / 1e3, r.p99_us / 1e3, threads);
  }
}
void BM_SessionsPaced(benchmark::State& state) { Paced(state, kSessionsRoute); }
void BM_ConstantPaced(benchmark::State& state) { Paced(state, kConstant); }
BENCHMARK(BM_SessionsPaced)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConstantPaced)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The handler alone, without sockets or threads: what the guard, the router and the kept reply cost per
// request, against the peer's copy of its prepared response. A request as a browser sends it.
api::Request BrowserRequest(const std::string& target) {
  api::Request req{api::http::verb::get, target, 11};
  req.set(api::http::field::host, "127.0.0.1:" + std::to_string(g_port));
  req.set(api::http::field::connection, "keep-alive");
  req.set("X-Emberline-Token", kToken);
  req.set(api::http::field::user_agent,
          "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
          "Safari/537.36");
  req.set(api::http::field::accept, "*/*");
  req.set("Sec-Fetch-Site", "same-origin");
  req.set("Sec-Fetch-Mode", "cors");
  req.set("Sec-Fetch-Dest", "empty");
  req.set(api::http::field::referer, "http://127.0.0.1:" + std::to_string(g_port) + "/");
  req.set(api::http::field::accept_encoding, "gzip, deflate, br");
  req.set(api::http::field::accept_language, "en-GB,en;q=0.9");
  return req;
}

void Handle(benchmark::State& state, const std::string& target) {
  StartServer();
  const std::shared_ptr<api::Handler> handler = g_bench->server->handler();
  const api::Request req = BrowserRequest(target);
  for (auto _ : state) {
    api::testing::FakeExchange ex(req);
    handler->Serve(ex);
    if (!ex.reply || ex.reply->result() != api::http::status::ok) {
      state.SkipWithError("the handler did not answer 200");
      break;
    }
    benchmark::DoNotOptimize(ex.reply->body().data());
  }
}
void BM_HandlerSessions(benchmark::State& state) { Handle(state, "/api/sessions"); }
void BM_HandlerConstant(benchmark::State& state) { Handle(state, "/const"); }
void BM_HandlerHealth(benchmark::State& state) { Handle(state, "/api/health"); }
BENCHMARK(BM_HandlerSessions);
BENCHMARK(BM_HandlerConstant);
BENCHMARK(BM_HandlerHealth);

}  // namespace
}  // namespace emberline

int main(int argc, char** argv) {
  using namespace emberline;
  // The clients' process is forked while this one has no other thread.
  g_listen_fd = api::testing::ListenLoopback();
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(g_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  g_port = ntohs(addr.sin_port);
  int cmd[2], result[2];
  if (pipe(cmd) != 0 || pipe(result) != 0) return 1;
  g_clients = fork();
  if (g_clients == 0) {
    close(cmd[1]);
    close(result[0]);
    close(g_listen_fd);
    ServeCommands(g_port, cmd[0], result[1]);
  }
  close(cmd[0]);
  close(result[1]);
  g_cmd_fd = cmd[1];
  g_result_fd = result[0];

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const Command stop{};
  (void)write(g_cmd_fd, &stop, sizeof stop);
  waitpid(g_clients, nullptr, 0);
  StopServer();
  std::printf("\n== figures\n");
  for (const std::string& f : g_figures) std::printf("%s\n", f.c_str());
  return 0;
}
