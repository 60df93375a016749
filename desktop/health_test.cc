#include "health.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

namespace emberline::desktop {
namespace {

using namespace std::chrono_literals;

/// Runs this thread's main context until `done` holds or a minute has passed; whether it holds.
bool RunUntil(const std::function<bool()>& done) {
  const gint64 deadline = g_get_monotonic_time() + G_USEC_PER_SEC * 60;
  while (!done() && g_get_monotonic_time() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return done();
}

/// A listener on a loopback address (127.0.0.1 unless told) that takes one connection, keeps its request
/// and answers it with a fixed reply, or with nothing at all until the client closes the connection.
class OneReply {
 public:
  explicit OneReply(std::optional<std::string> reply, const char* ip = "127.0.0.1") : ip_(ip) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &addr.sin_addr);
    listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 1) == 0;
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      conn_ = conn;
      char buf[512];
      ssize_t n = 0;
      while (request_.find("\r\n\r\n") == std::string::npos && (n = read(conn, buf, sizeof buf)) > 0)
        request_.append(buf, static_cast<size_t>(n));
      got_request_ = true;
      if (reply) {
        (void)!write(conn, reply->data(), reply->size());
      } else {
        while (read(conn, buf, sizeof buf) > 0) {
        }
      }
      if (conn_.exchange(-1) >= 0) close(conn);
      closed_ = true;
    });
  }
  ~OneReply() {
    // A silent connection that the client keeps open ends here.
    const int conn = conn_.exchange(-1);
    if (conn >= 0) shutdown(conn, SHUT_RDWR);
    (void)Request();
    if (conn >= 0) close(conn);
    close(fd_);
  }
  [[nodiscard]] std::string Url() const { return "http://" + ip_ + ":" + std::to_string(port_) + "/"; }
  [[nodiscard]] bool listening() const { return listening_; }
  [[nodiscard]] uint16_t port() const { return port_; }
  /// Whether the request has arrived.
  [[nodiscard]] bool GotRequest() const { return got_request_; }
  /// Whether the connection has ended: answered, or closed by the client.
  [[nodiscard]] bool Closed() const { return closed_; }
  /// The request, once the connection has ended.
  std::string Request() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  std::string ip_;
  int fd_;
  bool listening_ = false;
  std::atomic<int> conn_{-1};
  std::atomic<bool> got_request_{false};
  std::atomic<bool> closed_{false};
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

/// One probe of `server`, run to its answer on this thread's main context.
std::optional<bool> ProbeOnce(const std::string& server) {
  HealthProbe probe(server);
  std::optional<bool> answer;
  probe.Start([&](bool healthy) { answer = healthy; });
  EXPECT_FALSE(answer.has_value()) << "answered before Start returned";
  RunUntil([&] { return answer.has_value(); });
  return answer;
}

TEST(HealthTest, JudgesTheHeadOfTheReplyOnly) {
  const std::pair<const char*, bool> replies[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\n\r\n", true},
      {"HTTP/1.9 200 OK\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab", true},
      {"HTTP/1.1 200 OK", true},
      {"HTTP/1.1 404 Not Found\r\n\r\n", false},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", false},
      {"HTTP/1.1 302 Found\r\nLocation: /api/health\r\n\r\n", false},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", false},
      {"ICY 200 OK\r\n\r\n", false},
      {"HTTP/2 200\r\n\r\n", false},
      {"HTTP/1.1 200\r\n\r\n", false},
      {"HTTP/1.1 2000 OK\r\n\r\n", false},
      {"HTTP/1.1 200", false},
      {"", false},
  };
  for (const auto& [reply, healthy] : replies) {
    SCOPED_TRACE(reply);
    OneReply server{std::string(reply)};
    EXPECT_EQ(ProbeOnce(server.Url() + "x/?q=1"), healthy);
    EXPECT_EQ(server.Request(), "GET /x/api/health HTTP/1.0\r\nHost: 127.0.0.1:" +
                                    std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n");
  }
}

TEST(HealthTest, ARedirectIsAFailureAndIsNotFollowed) {
  OneReply elsewhere{std::string("HTTP/1.1 200 OK\r\n\r\n"), "127.0.0.2"};
  ASSERT_TRUE(elsewhere.listening());
  OneReply server{"HTTP/1.1 302 Found\r\nLocation: " + elsewhere.Url() +
                  "api/health\r\nContent-Length: 0\r\n\r\n"};
  EXPECT_EQ(ProbeOnce(server.Url()), false);
  EXPECT_FALSE(elsewhere.GotRequest());
}

TEST(HealthTest, TriesEveryAddressOfTheName) {
  // "localhost" may give ::1 before 127.0.0.1; the server listens on 127.0.0.1 only.
  OneReply server{std::string("HTTP/1.1 200 OK\r\n\r\n")};
  EXPECT_EQ(ProbeOnce("http://localhost:" + std::to_string(server.port()) + "/"), true);
  EXPECT_NE(server.Request().find("Host: localhost:"), std::string::npos);
}

TEST(HealthTest, FailsOnAClosedPortAndOnASilentServer) {
  {
    // A port held by a socket that does not listen: connecting is refused, and no other program can
    // take the port while the probe runs.
    const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
    EXPECT_EQ(ProbeOnce("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"), false);
    close(held);
  }
  // A server that takes the connection and never answers: the read's time limit ends the probe.
  OneReply silent{std::nullopt};
  EXPECT_EQ(ProbeOnce(silent.Url()), false);
}

TEST(HealthTest, AStalledLoopStillHearsAHealthyServer) {
  // The loop does nothing for longer than connecting may take, as on a loaded machine, before the
  // connection is even tried: the limit counts the attempt, not the wait before it.
  OneReply server{std::string("HTTP/1.1 200 OK\r\n\r\n")};
  HealthProbe probe(server.Url());
  std::optional<bool> answer;
  probe.Start([&](bool healthy) { answer = healthy; });
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(RunUntil([&] { return answer.has_value(); }));
  EXPECT_TRUE(*answer);
}

TEST(HealthTest, AnAbandonedProbeNeverAnswers) {
  OneReply silent{std::nullopt};
  bool answered = false;
  {
    HealthProbe probe(silent.Url());
    probe.Start([&](bool) { answered = true; });
    ASSERT_TRUE(RunUntil([&] { return silent.GotRequest(); }));
  }
  // The connection is dropped with the probe; its completion comes and calls nobody.
  EXPECT_TRUE(RunUntil([&] { return silent.Closed(); }));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(answered);
}

TEST(HealthTest, WatchEndsAfterFiveFailuresInARow) {
  const std::vector<bool> answers = {false, false, false, false, true, false,
                                     false, false, false, false, true};
  size_t probes = 0;
  bool in_flight = false, overlapped = false;
  int gone = 0;
  Timer answer_later;
  HealthWatch watch(
      [&](std::function<void(bool)> done) {
        overlapped = overlapped || in_flight;
        in_flight = true;
        const bool healthy = answers.at(probes++);
        answer_later.Start(1ms, [&, done, healthy] {
          in_flight = false;
          done(healthy);
        });
      },
      [&] { ++gone; }, 1ms);
  ASSERT_TRUE(RunUntil([&] { return gone > 0; }));
  EXPECT_EQ(probes, 10u);
  EXPECT_FALSE(overlapped);
  // No probe after the end.
  Timer later;
  bool waited = false;
  later.Start(20ms, [&] { waited = true; });
  ASSERT_TRUE(RunUntil([&] { return waited; }));
  EXPECT_EQ(probes, 10u);
  EXPECT_EQ(gone, 1);
}

}  // namespace
}  // namespace emberline::desktop
