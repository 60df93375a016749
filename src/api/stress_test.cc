// The whole server under a crowd: several clients at once open event streams, ask for the health answer
// and for routes served by the workers, with malformed bytes in between, while extra workers end and
// start again all the time and the owner check runs on its own thread. Every answer must come within a
// deadline: a request left waiting names itself.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/test_support.h"
#include "api/ws_fake.h"

namespace emberline::api {
namespace {

constexpr const char* kToken = "tok-0123456789";
// Far beyond any answer of a sound server, however loaded.
constexpr auto kDeadline = std::chrono::seconds(5);
constexpr int kClients = 4;
constexpr int kRounds = 300;

// One connection whose answers are awaited until the deadline.
class TimedClient {
 public:
  explicit TimedClient(uint16_t port) : client_(port) {}

  // The status of the answer to the bytes: 0 when none came within the deadline, 1 when the server
  // closed the connection without one.
  unsigned Status(std::string_view bytes) {
    client_.Send(bytes);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{client_.socket().native_handle(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) return 0;
      char buf[4096];
      const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n <= 0) return 1;
      head.append(buf, static_cast<size_t>(n));
    }
    // "HTTP/1.1 101 ..."
    return head.size() > 12 ? static_cast<unsigned>(std::atoi(head.c_str() + 9)) : 1;
  }

  // Sends the bytes without reading; the server may have closed the connection already.
  void Throw(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(client_.socket(), boost::asio::buffer(bytes), ec);
  }

 private:
  testing::RawClient client_;
};

// The event stream's service, noting the threads that ask it for sessions: the workers.
class CountingService : public testing::FakeService {
 public:
  std::vector<model::SessionView> Sessions() override {
    {
      std::lock_guard lock(mu_);
      threads_.insert(gettid());
    }
    return FakeService::Sessions();
  }
  size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::set<pid_t> threads_;
};

std::string Upgrade(uint16_t port) {
  return testing::Get("/api/ws", port,
                      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-Emberline-Token: " +
                          std::string(kToken) + "\r\n");
}

// Bytes no sound client sends: noise, a request cut short, an upgrade followed by frames of noise.
std::string Garbage(std::mt19937& rng, uint16_t port) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string noise(std::uniform_int_distribution<int>(1, 200)(rng), '\0');
  for (char& c : noise) c = static_cast<char>(byte(rng));
  switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
    case 0:
      return noise;
    case 1:
      return "GET /api/" + noise;
    case 2:
      return Upgrade(port) + noise;
    default:
      return "POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nContent-Length: 100\r\n\r\n" + noise;
  }
}

TEST(ServerStressTest, EveryAnswerComesWhileWorkersComeAndGo) {
  auto service = std::make_shared<CountingService>();
  ServerOptions so;
  // An injected lookup runs on the lookup thread, as the socket tables do.
  so.peer_owner = [](const tcp::endpoint&, const tcp::endpoint&) { return std::optional<uid_t>(geteuid()); };
  // Extra workers end a millisecond after their last request, so they end and start all the time.
  so.min_workers = 1;
  so.max_workers = 4;
  so.worker_idle = std::chrono::milliseconds(1);
  testing::RunningServer running(nullptr, std::move(so));
  const uint16_t port = running.port;
  Options opts;
  opts.service = service;
  opts.token = kToken;
  opts.port = port;
  opts.log = base::Logger();
  running.server.SetHandler(New(std::move(opts)));

  const std::string upgrade = Upgrade(port);
  const std::string health = testing::Get("/api/health", port);
  const std::string sessions =
      testing::Get("/api/sessions", port, "X-Emberline-Token: " + std::string(kToken) + "\r\n");

  // The clients go through each step together and none starts the next before all are through, so a
  // request left waiting is not rescued by the others' traffic; between steps the workers fall idle.
  std::mutex mu;
  std::condition_variable gate;
  int arrived = 0;  // guarded by mu, like what follows
  uint64_t steps = 0;
  bool failed = false;
  std::vector<std::string> stuck;
  const auto together = [&] {
    std::unique_lock lock(mu);
    const uint64_t step = steps;
    if (++arrived == kClients) {
      arrived = 0;
      ++steps;
      gate.notify_all();
    }
    gate.wait(lock, [&] { return steps != step || failed; });
    return !failed;
  };
  auto client = [&](int id) {
    std::mt19937 rng(id);
    for (int round = 0; round < kRounds; ++round) {
      const auto expect = [&](const char* what, const std::string& bytes, unsigned want) {
        const auto start = std::chrono::steady_clock::now();
        const unsigned got = TimedClient(port).Status(bytes);
        if (got == want) return together();
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::lock_guard lock(mu);
        stuck.push_back("client " + std::to_string(id) + ", round " + std::to_string(round) + ": " + what +
                        (got == 0   ? " unanswered"
                         : got == 1 ? " closed unanswered"
                                    : " answered " + std::to_string(got)) +
                        " after " + std::to_string(waited.count()) + " ms");
        failed = true;
        gate.notify_all();
        return false;
      };
      TimedClient(port).Throw(Garbage(rng, port));
      if (!expect("event stream handshake", upgrade, 101)) return;
      if (!expect("health", health, 200)) return;
      if (!expect("sessions", sessions, 200)) return;
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back(client, i);
  for (auto& t : clients) t.join();
  EXPECT_TRUE(stuck.empty()) << ::testing::PrintToString(stuck);
  // More threads served than the pool holds at once: workers ended and others were started.
  EXPECT_GT(service->Threads(), 4u);
}

}  // namespace
}  // namespace emberline::api
