// `emberline open --no-browser` as the desktop program runs it: finding a running server, starting one
// in the background when there is none or the port file is stale, and two at once starting one server.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <future>

#include "instance/ports.h"
#include "server_support.h"

namespace emberline::e2e {
namespace {

using OpenRun = Ran;

OpenRun RunOpen(const User& user, const std::string& tag) {
  return RunProgram(user, {"open", "--no-browser"}, tag);
}

uint16_t PortOf(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return 0;
  return static_cast<uint16_t>(std::stoi(url.substr(prefix.size())));
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

/// Stops the background server of the user's data directory through the API.
class BackgroundServer {
 public:
  explicit BackgroundServer(const User& user) : user_(user) {}
  ~BackgroundServer() {
    try {
      const uint16_t port = instance::ReadPortFile(user_.DataDir());
      (void)Call(port, "POST", "/api/quit", TokenOf(user_.DataDir()), "{}");
      WaitFor([&] { return Call(port, "GET", "/api/health").status == 0; }, 15s);
    } catch (const std::exception&) {
      // No server was started.
    }
  }

 private:
  const User& user_;
};

TEST(OpenE2ETest, StartsAServerThenFindsIt) {
  User user;
  BackgroundServer cleanup(user);
  const OpenRun first = RunOpen(user, "first");
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "status: Looking for the server\nstatus: Starting the server\n");
  const uint16_t port = PortOf(first.out);
  ASSERT_NE(port, 0) << first.out;
  EXPECT_EQ(first.out, "http://127.0.0.1:" + std::to_string(port) + "/\n");
  EXPECT_EQ(Call(port, "GET", "/api/health").status, 200);
  const std::string log = base::ReadFile(base::JoinPath(user.DataDir(), "server.log"));
  EXPECT_TRUE(log.starts_with("--- ")) << log;
  EXPECT_NE(log.find(" starting server\n"), std::string::npos);

  // A running server is found: one progress line and the same address; nothing is started.
  const OpenRun second = RunOpen(user, "second");
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.err, "status: Looking for the server\n");
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(Count(base::ReadFile(base::JoinPath(user.DataDir(), "server.log")), "--- "), 1u);
}

TEST(OpenE2ETest, StalePortFileStartsANewServer) {
  User user;
  BackgroundServer cleanup(user);
  // Something else listens on the port the file names: it is not taken for the server.
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(other, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t stale = ntohs(addr.sin_port);
  (void)instance::WritePortFile(user.DataDir(), stale);

  const OpenRun r = RunOpen(user, "stale");
  ::close(other);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "status: Looking for the server\nstatus: Starting the server\n");
  const uint16_t port = PortOf(r.out);
  EXPECT_NE(port, 0);
  EXPECT_NE(port, stale);
  EXPECT_EQ(instance::ReadPortFile(user.DataDir()), port);
}

TEST(OpenE2ETest, TwoAtOnceStartOneServer) {
  User user;
  BackgroundServer cleanup(user);
  auto a = std::async(std::launch::async, [&] { return RunOpen(user, "a"); });
  auto b = std::async(std::launch::async, [&] { return RunOpen(user, "b"); });
  const OpenRun ra = a.get();
  const OpenRun rb = b.get();
  ASSERT_EQ(ra.code, 0) << ra.err;
  ASSERT_EQ(rb.code, 0) << rb.err;
  EXPECT_EQ(ra.out, rb.out);
  EXPECT_EQ(Count(ra.err + rb.err, "status: Starting the server"), 1u) << ra.err << rb.err;
  EXPECT_EQ(Count(base::ReadFile(base::JoinPath(user.DataDir(), "server.log")), "--- "), 1u);
}

}  // namespace
}  // namespace emberline::e2e
