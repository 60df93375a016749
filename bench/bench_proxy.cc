// Proxy mode where it once fell short, on real `emberline serve` processes: a proxy for another data
// directory in front of a real holder of a temporary user with 50 Claude Code sessions (HEAD, and PUT
// api/settings with "Expect: 100-continue", through it; bursts of slow readers of GET api/sessions), and in
// front of stand-in holders of this process (one that sends "103 Early Hints" before its 200, one that never
// answers, one whose reply is 200 MiB).
// Aims, each in its own figure: HEAD, Expect and 103-then-200 each answered right and at once (p99 under
// 10 ms, none wrong); a forward whose client closed lets its upstream connection go within 1 s; a 200 MiB
// reply to a client that reads nothing adds under 16 MB to the proxy; a burst of 2,000 or 4,000 forwards
// whose clients read slowly holds at most the holder's reply per forward (plus a fixed bound) while they
// wait, and leaves the proxy within 10 MB of its idle size a minute after, round after round. The proxy's
// resident memory is given before and after each, for what stays afterwards.
//
// The program measured is the `emberline` beside this benchmark's folder; BENCH_HTTP_PEER names another
// build of it (the one before a change, say), which runs the same benchmarks in the same run.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/test_support.h"
#include "base/json.h"
#include "base/poll.h"
#include "fake_holder.h"
#include "load_support.h"

namespace emberline {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = boost::asio::ip::tcp;

constexpr auto kReadyLimit = 60s;
// An answer later than this counts as none (a stalled forward must not stall the benchmark).
constexpr auto kAnswerLimit = 5s;
// How long one condition is measured at most: a proxy that answers in seconds gives fewer samples.
constexpr auto kPhaseLimit = 20s;
constexpr int kSamples = 300;
constexpr double kAimP99Ms = 10;

struct Figures {
  std::vector<double> ms;
  int wrong = 0;
};

void Report(benchmark::State& state, const std::string& name, const Figures& f) {
  state.counters[name + "_p50_ms"] = bench::Percentile(f.ms, 0.50);
  state.counters[name + "_p99_ms"] = bench::Percentile(f.ms, 0.99);
  state.counters[name + "_n"] = static_cast<double>(f.ms.size());
  state.counters[name + "_wrong"] = f.wrong;
}

// Runs `one` (true when it was answered right) in turn, timing each.
Figures InTurn(const std::function<bool()>& one) {
  Figures f;
  const auto end = Clock::now() + kPhaseLimit;
  for (int i = 0; i < kSamples && Clock::now() < end; ++i) {
    const auto start = Clock::now();
    bool right = false;
    try {
      right = one();
    } catch (const std::exception&) {
      right = false;
    }
    if (right) {
      f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    } else {
      ++f.wrong;
    }
  }
  return f;
}

double RssMib(pid_t pid) { return static_cast<double>(bench::StatusField(pid, "VmRSS")) / 1024; }

void BM_HeadAndExpectThroughTheProxy(benchmark::State& state, const std::string& program) {
  bench::ServedUser holder(program, 50);
  if (!holder.WaitReady(kReadyLimit)) return state.SkipWithError("the holder did not list its sessions");
  bench::ServedProxy proxy(program, holder.user());
  if (!proxy.WaitReady(kReadyLimit)) return state.SkipWithError("the proxy did not answer");
  const uint16_t port = proxy.port();
  // The length a GET would get, from the holder itself.
  api::testing::RawClient direct(holder.port());
  const auto own =
      direct.RoundTrip("HEAD /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(holder.port()) +
                           "\r\nX-Emberline-Token: " + holder.token() + "\r\n\r\n",
                       true);
  if (!own) return state.SkipWithError("the holder did not answer HEAD");
  const std::string length((*own)[api::http::field::content_length]);
  for (auto _ : state) {
    const auto start = Clock::now();
    state.counters["rss_idle_mib"] = RssMib(proxy.pid());
    Report(state, "head", InTurn([&] {
             api::testing::RawClient c(port);
             c.Send(proxy.Request("HEAD", "/api/sessions"));
             const auto res = c.ReadWithin(kAnswerLimit, true);
             return res && res->result_int() == 200 && res->body().empty() &&
                    (*res)[api::http::field::content_length] == length;
           }));
    int margin = 5;
    Report(state, "expect", InTurn([&] {
             margin = margin == 5 ? 6 : 5;
             const std::string body = R"({"marginMin":)" + std::to_string(margin) + "}";
             api::testing::RawClient c(port);
             c.Send(proxy.Request("PUT", "/api/settings",
                                  "Content-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n"));
             const auto go_on = c.ReadWithin(kAnswerLimit);
             if (!go_on || go_on->result_int() != 100) return false;
             c.Send(body);
             const auto res = c.ReadWithin(kAnswerLimit);
             return res && res->result_int() == 200 && base::Json::parse(res->body())["marginMin"] == margin;
           }));
    state.counters["rss_after_mib"] = RssMib(proxy.pid());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["aim_p99_ms"] = kAimP99Ms;
}

void BM_InterimAnswersThroughTheProxy(benchmark::State& state, const std::string& program) {
  e2e::User user;
  e2e::FakeHolder holder(user, [](api::Exchange& ex) {
    const base::Fd fd = e2e::TakeSocket(ex);
    (void)e2e::SendAll(fd.get(),
                       "HTTP/1.1 103 Early Hints\r\nLink: </app.js>; rel=preload\r\n\r\n"
                       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n[]\n");
  });
  bench::ServedProxy proxy(program, user);
  if (!proxy.WaitReady(kReadyLimit)) return state.SkipWithError("the proxy did not answer");
  for (auto _ : state) {
    const auto start = Clock::now();
    state.counters["rss_idle_mib"] = RssMib(proxy.pid());
    Report(state, "early_hints", InTurn([&] {
             api::testing::RawClient c(proxy.port());
             c.Send(proxy.Request("GET", "/api/sessions"));
             const auto res = c.ReadWithin(kAnswerLimit);
             return res && res->result_int() == 200 && res->body() == "[]\n";
           }));
    state.counters["rss_after_mib"] = RssMib(proxy.pid());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["aim_p99_ms"] = kAimP99Ms;
}

constexpr int kLeaving = 200;
constexpr double kAimLetGoMs = 1000;

void BM_ForwardsWhoseClientsClose(benchmark::State& state, const std::string& program) {
  bench::HeldProxy proxy(program);
  if (!proxy.WaitReady(kReadyLimit)) return state.SkipWithError("the proxy did not answer");
  for (auto _ : state) {
    const auto start = Clock::now();
    state.counters["rss_idle_mib"] = RssMib(proxy.pid());
    auto clients =
        std::make_unique<bench::HeldRequests>(proxy.port(), proxy.Request("GET", "/api/sessions"), kLeaving);
    (void)base::PollUntil([&] { return proxy.held() >= kLeaving; }, kPhaseLimit, 10ms);
    state.counters["reached_holder"] = proxy.held();
    state.counters["connections_held"] = e2e::TcpConnections(proxy.pid());
    const auto closed = Clock::now();
    clients.reset();
    const bool gone = base::PollUntil([&] { return e2e::TcpConnections(proxy.pid()) == 0; }, 10s, 1ms);
    state.counters["let_go_ms"] =
        gone ? std::chrono::duration<double, std::milli>(Clock::now() - closed).count() : -1;
    state.counters["connections_left"] = e2e::TcpConnections(proxy.pid());
    state.counters["rss_after_mib"] = RssMib(proxy.pid());
    proxy.AnswerAll();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["aim_let_go_ms"] = kAimLetGoMs;
}

constexpr uint64_t kLongReply = uint64_t{200} << 20;
constexpr double kAimAddedMib = 16;

void BM_ALongReplyToAClientThatDoesNotRead(benchmark::State& state, const std::string& program) {
  e2e::User user;
  e2e::LongReplies replies;
  e2e::FakeHolder holder(user,
                         [&](api::Exchange& ex) { replies.Start(e2e::TakeSocket(ex), kLongReply, false); });
  bench::ServedProxy proxy(program, user);
  if (!proxy.WaitReady(kReadyLimit)) return state.SkipWithError("the proxy did not answer");
  boost::asio::io_context ioc;
  for (auto _ : state) {
    const auto start = Clock::now();
    const double idle = RssMib(proxy.pid());
    state.counters["rss_idle_mib"] = idle;
    tcp::socket client(ioc);
    client.open(tcp::v4());
    client.set_option(boost::asio::socket_base::receive_buffer_size(64 << 10));
    client.connect({boost::asio::ip::make_address("127.0.0.1"), proxy.port()});
    boost::asio::write(client,
                       boost::asio::buffer(proxy.Request("GET", "/api/long", "Connection: close\r\n")));
    // While the client reads nothing: the most the proxy holds meanwhile.
    double most = idle;
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until) {
      most = std::max(most, RssMib(proxy.pid()));
      std::this_thread::sleep_for(50ms);
    }
    state.counters["added_while_held_mib"] = most - idle;
    state.counters["holder_written_mib"] = static_cast<double>(replies.written()) / (1 << 20);
    // Then it reads everything.
    const auto reading = Clock::now();
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    boost::system::error_code ec;
    while (!ec) got += client.read_some(boost::asio::buffer(buf), ec);
    const double seconds = std::chrono::duration<double>(Clock::now() - reading).count();
    state.counters["read_mib"] = static_cast<double>(got) / (1 << 20);
    state.counters["read_mib_per_s"] = static_cast<double>(got) / (1 << 20) / seconds;
    state.counters["rss_after_mib"] = RssMib(proxy.pid());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["aim_added_mib"] = kAimAddedMib;
}

// A burst of forwards whose clients read slowly: each of the clients, with a receive buffer of 2 KiB,
// sends one GET api/sessions through the proxy, waits, reads the whole reply and closes; three rounds. For
// each, the proxy's most resident memory while its clients wait and read (and that less its idle size, per
// forward), and its resident memory a minute after they closed.
constexpr int kRounds = 3;
constexpr int kReceiveBuffer = 2 << 10;
constexpr auto kClientsWait = 5s;
constexpr auto kReadLimit = 120s;
constexpr auto kSettleTime = 60s;
constexpr double kAimAfterMib = 10;
// What a burst may take beyond the replies it holds, whatever its size: threads and their stacks, the
// allocator's own.
constexpr double kAimFixedMib = 32;

// The most resident memory of a process while it runs, sampled every 10 ms on a thread of its own.
class PeakRss {
 public:
  explicit PeakRss(pid_t pid)
      : pid_(pid), most_(RssMib(pid)), thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            most_ = std::max(most_.load(), RssMib(pid_));
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  [[nodiscard]] double most() const { return most_; }

 private:
  const pid_t pid_;
  std::atomic<double> most_;
  std::jthread thread_;
};

template <int kClients>
void BM_ABurstOfSlowForwards(benchmark::State& state, const std::string& program) {
  bench::ServedUser holder(program, 50);
  if (!holder.WaitReady(kReadyLimit)) return state.SkipWithError("the holder did not list its sessions");
  bench::ServedProxy proxy(program, holder.user());
  if (!proxy.WaitReady(kReadyLimit)) return state.SkipWithError("the proxy did not answer");
  const std::string request = proxy.Request("GET", "/api/sessions");
  api::testing::RawClient first(proxy.port());
  const auto reply = first.RoundTrip(request);
  if (!reply || reply->result_int() != 200) return state.SkipWithError("no sessions through the proxy");
  const double reply_mib = static_cast<double>(reply->body().size()) / (1 << 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    const double idle = RssMib(proxy.pid());
    state.counters["rss_idle_mib"] = idle;
    state.counters["holder_rss_idle_mib"] = RssMib(holder.pid());
    for (int round = 1; round <= kRounds; ++round) {
      const std::string name = "r" + std::to_string(round) + "_";
      double peak = 0;
      int whole = 0;
      {
        const PeakRss sampled(proxy.pid());
        bench::HeldRequests clients(proxy.port(), request, kClients, kReceiveBuffer);
        std::this_thread::sleep_for(kClientsWait);
        whole = clients.ReadAll(std::chrono::duration_cast<std::chrono::seconds>(kReadLimit));
        peak = sampled.most();
      }
      std::this_thread::sleep_for(kSettleTime);
      state.counters[name + "whole"] = whole;
      state.counters[name + "rss_peak_mib"] = peak;
      state.counters[name + "rss_after_mib"] = RssMib(proxy.pid());
      state.counters[name + "added_per_forward_kib"] = (peak - idle) * 1024 / kClients;
    }
    state.counters["holder_rss_after_mib"] = RssMib(holder.pid());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["aim_rss_peak_mib"] = idle + kClients * reply_mib + kAimFixedMib;
    state.counters["aim_rss_after_mib"] = idle + kAimAfterMib;
  }
  state.counters["clients"] = kClients;
  state.counters["reply_kib"] = reply_mib * 1024;
}

// Each benchmark once for every program measured, registered as the program starts, as BENCHMARK does.
[[maybe_unused]] const bool kRegistered = [] {
  const std::vector<std::pair<std::string, bench::ServerBenchmark>> benchmarks = {
      {"BM_HeadAndExpectThroughTheProxy", BM_HeadAndExpectThroughTheProxy},
      {"BM_InterimAnswersThroughTheProxy", BM_InterimAnswersThroughTheProxy},
      {"BM_ForwardsWhoseClientsClose", BM_ForwardsWhoseClientsClose},
      {"BM_ALongReplyToAClientThatDoesNotRead", BM_ALongReplyToAClientThatDoesNotRead},
      {"BM_ABurstOfSlowForwards/2000", BM_ABurstOfSlowForwards<2000>},
      {"BM_ABurstOfSlowForwards/4000", BM_ABurstOfSlowForwards<4000>},
  };
  for (const auto& [name, fn] : benchmarks) bench::RegisterForEachProgram(name, fn);
  return true;
}();

}  // namespace
}  // namespace emberline

BENCHMARK_MAIN();
