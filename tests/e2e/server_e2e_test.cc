// The emberline program as its users run it: `emberline serve` as a real process of a temporary user,
// with a fake Claude Code session for it to find, driven over its loopback API.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "claude/fake_claude.h"
#include "server_support.h"
#include "store/store.h"

namespace emberline::e2e {
namespace {

namespace fake = claude::fake;

constexpr const char* kId = "0de4ed90-6e3b-4f11-8372-a790fe2e92fd";
constexpr const char* kKey = "claude:0de4ed90-6e3b-4f11-8372-a790fe2e92fd";
constexpr const char* kCwd = "/home/dev/claude-probe/proj_dir.v2";
// The transcript folder Claude Code makes for kCwd, written out rather than computed.
constexpr const char* kFolder = "-home-dev-claude-probe-proj-dir-v2";

class ServerE2ETest : public ::testing::Test {
 protected:
  // A Claude Code session of the user, idle after one warm call.
  void StartSession() {
    fake::FakeClaudeOptions o;
    o.config_dir = user_.ClaudeDir();
    o.socket_dir = user_.Path("tmp/cc-socks");
    o.session_id = kId;
    o.cwd = kCwd;
    o.transcript_path = user_.ClaudeDir() + "/projects/" + kFolder + "/" + kId + ".jsonl";
    session_.emplace(std::move(o));
    session_->Human("Refactor the parser.");
    session_->Call(model::Usage{3, 12, 14276, 0, 231});
  }

  std::unique_ptr<Program> Serve(std::vector<std::string> args, const std::string& log_name) {
    args.insert(args.begin(), "serve");
    return std::make_unique<Program>(user_, std::move(args), user_.Path(log_name));
  }

  // Waits until the server on the port lists the session; its view.
  base::Json WaitForSession(uint16_t port, const std::string& token) {
    base::Json found;
    const bool ok = WaitFor(
        [&] {
          const Reply r = Call(port, "GET", "/api/sessions", token);
          if (r.status != 200) return false;
          for (const base::Json& view : r.Json()) {
            if (view.value("key", "") == kKey) found = view;
          }
          return !found.is_null();
        },
        20s);
    EXPECT_TRUE(ok) << "the server on port " << port << " never listed the session";
    return found;
  }

  [[nodiscard]] std::string HolderFile() const {
    const std::string dir = user_.LockDir();
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() == ".json") found = entry.path();
    }
    return found;
  }

  User user_;
  std::optional<fake::FakeClaude> session_;
};

TEST_F(ServerE2ETest, ServesSessionsAndRefusesASecondServerForItsDataDir) {
  StartSession();
  auto server = Serve({}, "a.log");
  const uint16_t port = server->ServingPort();
  ASSERT_NE(port, 0);

  EXPECT_EQ(base::ReadFile(user_.DataDir() + "/port"), std::to_string(port) + "\n");
  const base::Json holder = base::Json::parse(base::ReadFile(HolderFile()));
  EXPECT_EQ(holder["pid"], server->pid());
  EXPECT_EQ(holder["port"], port);
  EXPECT_EQ(holder["dataDir"], user_.DataDir());

  const Reply health = Call(port, "GET", "/api/health");
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(health.Json()["name"], "emberline");
  EXPECT_EQ(health.Json()["port"], port);
  EXPECT_EQ(Call(port, "GET", "/api/sessions").status, 401) << "no token, no sessions";

  const base::Json view = WaitForSession(port, TokenOf(user_.DataDir()));
  EXPECT_EQ(view.value("harness", ""), "claude");
  EXPECT_EQ(view.value("pid", int64_t{0}), session_->pid());

  auto second = Serve({}, "b.log");
  EXPECT_EQ(second->ExitCode(), 1);
  EXPECT_NE(second->Log().find(
                "emberline: emberline is already running at http://127.0.0.1:" + std::to_string(port) + "/"),
            std::string::npos)
      << second->Log();
  EXPECT_EQ(Call(port, "GET", "/api/health").status, 200) << "the first server must be untouched";
}

TEST_F(ServerE2ETest, AnOversizedHeaderEndsItsOwnRequestOnlyAndAnOversizedCookieIsDropped) {
  auto server = Serve({}, "a.log");
  const uint16_t port = server->ServingPort();
  ASSERT_NE(port, 0);
  const std::string big(70000, 'a');
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int want;
  };
  const Case cases[] = {
      // A browser sends every cookie of 127.0.0.1 to every port there, one set by another local app too:
      // such a cookie is dropped and the page served.
      {"a cookie on the page", "GET / HTTP/1.1\r\n" + host + "Cookie: other-app=" + big + "\r\n\r\n", 200},
      {"a header on the health route",
       "GET /api/health HTTP/1.1\r\n" + host + "X-Big: " + std::string(65535, 'a') + "\r\n\r\n", 431},
      {"a key on the event stream",
       "GET /api/ws HTTP/1.1\r\n" + host +
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
           big + "\r\n\r\n",
       431},
  };
  for (const Case& c : cases) {
    api::testing::RawClient client(port);
    const auto res = client.RoundTrip(c.request);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->result_int(), c.want) << c.name;
    EXPECT_EQ(Call(port, "GET", "/api/health").status, 200) << "after " << c.name;
  }
  EXPECT_FALSE(server->Wait(0s)) << "the server ended";
}

// The status curl gets for the URL within five seconds; 0 when it got none.
int CurlStatus(const std::string& url) {
  const std::string command =
      "curl -sS --max-time 5 -o /dev/null -w '%{http_code}' '" + url + "' 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return 0;
  char buf[16] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  ::pclose(out);
  return std::atoi(std::string(buf, n).c_str());
}

TEST_F(ServerE2ETest, ClientsThatDoNotReadTheScriptLeaveTheHealthAndThePageAnswered) {
  auto server = Serve({}, "a.log");
  const uint16_t port = server->ServingPort();
  ASSERT_NE(port, 0);
  const std::string page = Call(port, "GET", "/").body;
  const size_t at = page.find("src=\"./assets/");
  ASSERT_NE(at, std::string::npos) << page;
  const std::string script = page.substr(at + 6, page.find('"', at + 6) - at - 6);
  const size_t script_size = Call(port, "GET", script).body.size();
  ASSERT_GT(script_size, 64u << 10);

  // More such clients than the server has workers, each with a receive buffer that takes a sliver of the
  // script. Here the kernel's send buffers still take the script whole; a worker that waited for a client
  // to read would be held only where they cannot (a reply larger than any buffer, or thousands of such
  // clients: the HTTP unit tests and benchmark show those). What this shows is the front door as curl
  // meets it beside them, and the script written whole from where it lies once each client reads.
  const int clients = 4 * static_cast<int>(std::thread::hardware_concurrency()) + 16;
  std::vector<base::Fd> slow;
  const std::string request = "GET " + script + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < clients; ++i) {
    base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 2048;
    ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    slow.push_back(std::move(fd));
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(CurlStatus(base + "/api/health"), 200);
    EXPECT_EQ(CurlStatus(base + "/"), 200);
  }
  // Each of them gets the whole script once it reads.
  for (const base::Fd& fd : slow) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
    const size_t blank = got.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    EXPECT_EQ(got.size() - blank - 4, script_size);
  }
}

TEST_F(ServerE2ETest, SecondDataDirForwardsToTheHolderAndTakesOverWhenItDies) {
  StartSession();
  auto holder = Serve({}, "holder.log");
  const uint16_t holder_port = holder->ServingPort();
  ASSERT_NE(holder_port, 0);

  const std::string other_dir = user_.Path("other");
  auto proxy = Serve({"--data-dir", other_dir}, "proxy.log");
  const uint16_t proxy_port = proxy->ServingPort();
  ASSERT_NE(proxy_port, 0);
  ASSERT_NE(proxy_port, holder_port);
  EXPECT_TRUE(proxy->WaitForLog("forwarding to it"));
  EXPECT_NE(proxy->Log().find("scheduler=false"), std::string::npos);
  const std::string proxy_token = TokenOf(other_dir);
  ASSERT_NE(proxy_token, TokenOf(user_.DataDir()));

  // Its own health; everything else from the holder, under the proxy's own port and token.
  EXPECT_EQ(Call(proxy_port, "GET", "/api/health").Json()["port"], proxy_port);
  WaitForSession(proxy_port, proxy_token);
  EXPECT_EQ(Call(proxy_port, "GET", "/api/info", proxy_token).Json()["dataDir"], user_.DataDir());
  EXPECT_EQ(Call(proxy_port, "GET", "/api/info", TokenOf(user_.DataDir())).status, 401)
      << "the proxy's guard checks its own token";
  const base::Json hello = FirstEvent(proxy_port, proxy_token);
  EXPECT_EQ(hello.value("type", ""), "hello") << hello.dump();
  EXPECT_EQ(hello["data"]["info"]["dataDir"], user_.DataDir()) << hello.dump();

  holder->Signal(SIGKILL);
  ASSERT_TRUE(holder->Wait(5s));
  EXPECT_TRUE(proxy->WaitForLog("took over the scheduler", 20s));
  EXPECT_TRUE(WaitFor(
      [&] {
        return Call(proxy_port, "GET", "/api/info", proxy_token).Json().value("dataDir", "") == other_dir;
      },
      10s));
  WaitForSession(proxy_port, proxy_token);
  EXPECT_TRUE(WaitFor([&] {
    try {
      return base::Json::parse(base::ReadFile(HolderFile()))["pid"] == proxy->pid();
    } catch (const std::exception&) {
      return false;
    }
  }));
  EXPECT_EQ(FirstEvent(proxy_port, proxy_token)["data"]["info"]["dataDir"], other_dir);
}

// How a test stops the server: a quit request, or a terminate signal followed by an interrupt during the
// shutdown, which must not cut it short.
enum class Stop { kQuit, kSignals };

class ServerStopTest : public ServerE2ETest, public ::testing::WithParamInterface<Stop> {};

TEST_P(ServerStopTest, StopsInOrder) {
  StartSession();
  auto server = Serve({}, "server.log");
  const uint16_t port = server->ServingPort();
  ASSERT_NE(port, 0);
  const std::string token = TokenOf(user_.DataDir());
  WaitForSession(port, token);

  if (GetParam() == Stop::kQuit) {
    EXPECT_EQ(Call(port, "POST", "/api/quit", token, "{}").status, 202);
    const int again = Call(port, "POST", "/api/quit", token, "{}").status;
    EXPECT_TRUE(again == 202 || again == 0) << again;
  } else {
    server->Signal(SIGTERM);
    server->Signal(SIGINT);
    server->Signal(SIGTERM);
  }
  EXPECT_EQ(server->ExitCode(), 0);
  const std::string log = server->Log();
  EXPECT_NE(log.find("msg=stopped"), std::string::npos);
  EXPECT_EQ(log.find("msg=stopped"), log.rfind("msg=stopped")) << "stopped once";
  EXPECT_FALSE(base::PathExists(user_.DataDir() + "/port"));
  EXPECT_EQ(HolderFile(), "") << "the holder file goes with the lock";

  // The database opens and reads cleanly after the server has gone.
  std::unique_ptr<store::Store> db = store::Store::Open(user_.DataDir() + "/emberline.db");
  EXPECT_FALSE(db->LastPlan(base::Context::Background(), kKey).has_value());
}

INSTANTIATE_TEST_SUITE_P(Stops, ServerStopTest, ::testing::Values(Stop::kQuit, Stop::kSignals));

TEST_F(ServerE2ETest, PlanStartedThroughTheAPISurvivesARestart) {
  StartSession();
  std::string key_path = std::string("/api/sessions/") + kKey;
  int64_t plan_id = 0;
  {
    auto server = Serve({}, "first.log");
    const uint16_t port = server->ServingPort();
    ASSERT_NE(port, 0);
    const std::string token = TokenOf(user_.DataDir());
    WaitForSession(port, token);
    const Reply started = Call(port, "POST", key_path + "/plan", token, R"({"hours": 2})");
    ASSERT_EQ(started.status, 201) << started.body;
    plan_id = started.Json().value("id", int64_t{0});
    ASSERT_NE(plan_id, 0);
    server->Signal(SIGTERM);
    ASSERT_EQ(server->ExitCode(), 0);
  }
  auto server = Serve({}, "second.log");
  const uint16_t port = server->ServingPort();
  ASSERT_NE(port, 0);
  const base::Json view = WaitForSession(port, TokenOf(user_.DataDir()));
  ASSERT_TRUE(view.contains("plan")) << view.dump();
  EXPECT_EQ(view["plan"].value("id", int64_t{0}), plan_id);
  EXPECT_EQ(view["plan"].value("state", ""), "active");
}

}  // namespace
}  // namespace emberline::e2e
