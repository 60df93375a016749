// The desktop window program as a user meets it, on a virtual display with a session bus of its own
// (the test runs itself under dbus-run-session and xvfb-run): the loading page, the server's page, a
// link to another site handed to the browser, a second start, the end of the server closing the window,
// the window's icon, the dark appearance, a failed start shown on the page, and the real emberline server
// over a fake agent session. Screenshots are kept in the build folder's desktop-shots.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "desktop_support.h"
#include "desktop_x11.h"
#include "instance/ports.h"

namespace emberline::e2e {
namespace {

namespace fake = claude::fake;

/// A web server on 127.0.0.1 standing in for emberline's: "/" is a red page whose upper half is a link to
/// another site and whose lower half a link to one in a new window; "/api/health" answers 200 until Stop.
/// Keeps the request lines it got.
class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("page server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PageServer() { Stop(); }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// Closes the listener: every later connection is refused.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] bool Got(std::string_view request_line) {
    std::lock_guard lock(mu_);
    for (const std::string& line : lines_)
      if (line == request_line) return true;
    return false;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) != 1) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string request;
      char buf[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd in{conn, POLLIN, 0};
        if (::poll(&in, 1, 3000) != 1) break;
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string line = request.substr(0, request.find("\r\n"));
      {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      }
      std::string body = "ok\n", type = "text/plain";
      if (line.starts_with("GET / ")) {
        type = "text/html";
        body =
            "<!doctype html><title>server page</title><body style='margin:0;background:#c33;font:40px "
            "sans-serif'>"
            "<a href='https://example.org/elsewhere?x=1#y' style='display:block;height:50vh;color:#fff'>A "
            "link</a>"
            "<a href='https://example.org/new' target='_blank' style='display:block;height:50vh;color:#fff'>"
            "A new window</a></body>";
      } else if (!line.starts_with("GET /api/health ")) {
        body = "not found\n";
      }
      const std::string reply = std::string(line.starts_with("GET /api/health ") || line.starts_with("GET / ")
                                                ? "HTTP/1.1 200 OK"
                                                : "HTTP/1.1 404 Not Found") +
                                "\r\nContent-Type: " + type +
                                "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(conn, reply.data(), reply.size());
      ::close(conn);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class DesktopE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The browser: records each address it is asked to open.
    user_.Script("xdg-open", "echo \"$@\" >> '" + user_.Path("opened") + "'\n");
  }

  /// A fake emberline whose `open --no-browser` reports progress, waits for the file "go" (two minutes
  /// at most) and prints the address.
  std::string FakeEmberline(const std::string& url) {
    return user_.Script("emberline", "echo \"$@\" > '" + user_.Path("open-args") +
                                         "'\n"
                                         "echo 'status: Looking for the server' >&2\n"
                                         "i=0; while [ ! -e '" +
                                         user_.Path("go") +
                                         "' ] && [ $i -lt 1200 ]; do sleep 0.1; "
                                         "i=$((i+1)); done\n"
                                         "echo 'status: Starting the server' >&2\n"
                                         "echo '" +
                                         url + "'\n");
  }

  std::unique_ptr<Child> StartDesktop(const std::vector<std::string>& args,
                                      const std::vector<std::string>& env, const std::string& log) {
    std::vector<std::string> argv = {EMBERLINE_DESKTOP_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, user_.Env(env), user_.Path(log));
  }

  [[nodiscard]] std::string Opened() const {
    try {
      return base::ReadFile(user_.Path("opened"));
    } catch (const base::Error&) {
      return "";
    }
  }

  DesktopUser user_;
};

bool LoadingPage(const Shot& s) { return s.Luma() > 200 && s.busy > 0.0002 && s.busy < 0.05; }
bool ServerPage(const Shot& s) { return s.r > 150 && s.g < 90 && s.b < 90; }

TEST_F(DesktopE2ETest, ShowsTheServerPageAndSendsOtherSitesToTheBrowser) {
  PageServer server;
  const std::string fake = FakeEmberline(server.Url());
  auto desktop = StartDesktop({}, {"EMBERLINE_BIN=" + fake}, "desktop.log");

  // The loading page while the open command looks for the server.
  const Shot loading = WaitForShot(user_, "fake-1-loading", LoadingPage);
  ASSERT_TRUE(LoadingPage(loading)) << loading;
  // The fake writes its arguments from a process of its own, which may come after the page.
  const std::string args = user_.Path("open-args");
  EXPECT_TRUE(WaitFor(
      [&] { return base::PathExists(args) && base::TrimSpace(base::ReadFile(args)) == "open --no-browser"; },
      30s))
      << (base::PathExists(args) ? base::ReadFile(args) : "no open-args");

  base::WriteFileAtomic(user_.Path("go"), "", 0600);
  const Shot page = WaitForShot(user_, "fake-2-server-page", ServerPage);
  ASSERT_TRUE(ServerPage(page)) << page;
  EXPECT_TRUE(WaitFor([&] { return server.Got("GET /api/health HTTP/1.0"); }, 30s)) << "no health probe";

  // Clicks on links to another site, in place and in a new window: the browser gets each, the window
  // stays where it was and no second one appears.
  // A click that reaches the page before it takes input is lost: click again until the browser is asked.
  const auto click_until_opened = [&](const char* y, const std::string& url) {
    return WaitFor(
        [&] {
          Capture({"/usr/bin/xdotool", "mousemove", "640", y, "click", "1"}, user_.Env());
          return WaitFor([&] { return Opened().find(url + "\n") != std::string::npos; }, 5s);
        },
        60s);
  };
  EXPECT_TRUE(click_until_opened("200", "https://example.org/elsewhere?x=1#y")) << Opened();
  EXPECT_TRUE(click_until_opened("650", "https://example.org/new")) << Opened();
  std::istringstream opened(Opened());
  for (std::string line; std::getline(opened, line);)
    EXPECT_TRUE(line == "https://example.org/elsewhere?x=1#y" || line == "https://example.org/new") << line;
  const Shot after = Screenshot(user_, "fake-3-after-clicks");
  EXPECT_TRUE(ServerPage(after)) << after;
  EXPECT_EQ(VisibleWindows(user_), 1);
  EXPECT_TRUE(desktop->Running());

  // A second start hands over to the first and ends; one window remains.
  auto second = StartDesktop({"--url", "http://127.0.0.1:1"}, {"EMBERLINE_BIN=" + fake}, "second.log");
  EXPECT_EQ(second->ExitCode(60s), 0) << second->Log();
  EXPECT_EQ(VisibleWindows(user_), 1);
  EXPECT_TRUE(desktop->Running());

  // The server goes away: five failed probes two seconds apart close the window.
  server.Stop();
  EXPECT_EQ(desktop->ExitCode(40s), 0) << desktop->Log();
  // The display server drops the window once it has seen the program go.
  EXPECT_TRUE(WaitFor([&] { return VisibleWindows(user_) == 0; }, 20s));
}

TEST_F(DesktopE2ETest, TheWindowCarriesTheIcon) {
  auto desktop = StartDesktop({}, {"EMBERLINE_BIN=" + FakeEmberline("http://127.0.0.1:1")}, "desktop.log");
  std::vector<unsigned long> windows;
  ASSERT_TRUE(WaitFor([&] { return (windows = EmberlineWindows(user_)).size() == 1; }, 90s))
      << desktop->Log();
  const std::vector<WindowIcon> icons = WindowIcons(windows.front());
  const auto big = std::find_if(icons.begin(), icons.end(),
                                [](const WindowIcon& i) { return i.width == 256 && i.height == 256; });
  ASSERT_NE(big, icons.end()) << icons.size() << " icons, none of 256 x 256";
  // The favicon's drawing with its colours in place: a clear rounded corner, the teal square, the white
  // pulse line.
  EXPECT_EQ(big->At(0, 0) >> 24, 0u);
  EXPECT_EQ(big->At(128, 40), 0xff0f766eu);
  EXPECT_EQ(big->At(64, 136), 0xffffffffu);
}

TEST_F(DesktopE2ETest, ShowsWhyTheServerCouldNotStart) {
  const std::string fake = user_.Script("emberline",
                                        "echo 'status: Looking for the server' >&2\n"
                                        "echo 'emberline: the data directory is not writable' >&2\nexit 1\n");
  auto desktop =
      StartDesktop({"--data-dir", user_.Path("elsewhere")}, {"EMBERLINE_BIN=" + fake}, "desktop.log");
  const std::string message =
      "emberline-desktop: " + fake + " open: emberline: the data directory is not writable\n";
  ASSERT_TRUE(WaitFor([&] { return desktop->Log().find(message) != std::string::npos; }, 60s))
      << desktop->Log();
  // The window stays on the loading page, now showing the failure.
  const Shot failed =
      WaitForShot(user_, "failed", [](const Shot& s) { return s.Luma() > 200 && s.busy > 0.001; });
  EXPECT_GT(failed.busy, 0.001) << failed;
  EXPECT_TRUE(desktop->Running());
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::is_directory(user_.Path("elsewhere/webview")); }, 30s));
}

TEST_F(DesktopE2ETest, FollowsTheDarkAppearance) {
  Child portal({EMBERLINE_FAKE_PORTAL_BIN, "1"}, user_.Env(), user_.Path("portal.log"));
  ASSERT_TRUE(WaitFor([&] { return portal.Log().find("ready") != std::string::npos; }, 30s)) << portal.Log();
  auto desktop = StartDesktop({}, {"EMBERLINE_BIN=" + FakeEmberline("http://127.0.0.1:1")}, "desktop.log");
  const Shot dark =
      WaitForShot(user_, "dark-loading", [](const Shot& s) { return s.Luma() < 80 && s.busy > 0.0002; });
  EXPECT_LT(dark.Luma(), 80) << dark;
  EXPECT_GT(dark.busy, 0.0002) << dark;

  // The desktop switched back to its light style ("no preference"): the page follows.
  portal.Signal(SIGUSR1);
  ASSERT_TRUE(WaitFor([&] { return portal.Log().find("switched") != std::string::npos; }, 30s))
      << portal.Log();
  const Shot light =
      WaitForShot(user_, "light-again", [](const Shot& s) { return s.Luma() > 200 && s.busy > 0.0002; });
  EXPECT_GT(light.Luma(), 200) << light;
}

TEST_F(DesktopE2ETest, ShowsTheRealServersUIAndClosesWhenItStops) {
  fake::FakeClaudeOptions o;
  o.config_dir = user_.ClaudeDir();
  o.socket_dir = user_.Path("tmp/cc-socks");
  o.transcript_path =
      user_.ClaudeDir() + "/projects/-home-dev-claude-probe-proj-dir-v2/" + o.session_id + ".jsonl";
  fake::FakeClaude session(std::move(o));
  session.Human("Refactor the parser.");
  session.Call(model::Usage{3, 12, 14276, 0, 231});

  const std::string data_dir = user_.DataDir();
  // The server that `emberline open` starts listens where PORT says: on a port of its own, which no
  // other server on this machine takes once it has stopped and answers the window's probe in its place.
  const uint16_t chosen = FreePort();
  auto desktop =
      StartDesktop({"--data-dir", data_dir},
                   {"EMBERLINE_BIN=" EMBERLINE_BIN, "PORT=" + std::to_string(chosen)}, "desktop.log");
  uint16_t port = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        try {
          port = instance::ReadPortFile(data_dir);
        } catch (const std::exception&) {
          return false;
        }
        return Call(port, "GET", "/api/health").status == 200;
      },
      60s))
      << "no server started";
  EXPECT_EQ(port, chosen);
  const std::string token = TokenOf(data_dir);
  // The server outlives a failed test otherwise.
  struct Quit {
    uint16_t port;
    std::string token;
    ~Quit() { (void)Call(port, "POST", "/api/quit", token, "{}"); }
  } quit{port, token};
  // The web UI fills the window with more than the loading page's spinner and line.
  const Shot ui = WaitForShot(user_, "real-ui", [](const Shot& s) { return s.busy > 0.01; });
  EXPECT_GT(ui.busy, 0.01) << ui;
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::is_directory(data_dir + "/webview"); }, 30s));

  EXPECT_EQ(Call(port, "POST", "/api/quit", token, "{}").status / 100, 2);
  // The server stops in order first, which takes its time on a loaded machine; the window's part starts
  // when the health probe gets no answer.
  ASSERT_TRUE(WaitFor([&] { return Call(port, "GET", "/api/health").status != 200; }, 60s))
      << "the server still answers";
  EXPECT_EQ(desktop->ExitCode(40s), 0) << desktop->Log();
}

}  // namespace
}  // namespace emberline::e2e

/// Runs each test on a virtual display with a session bus of its own: the test program starts itself
/// again under dbus-run-session and xvfb-run (listing the tests needs neither).
int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    listing = listing || std::string_view(argv[i]).starts_with("--gtest_list_tests");
  if (!listing && std::getenv("EMBERLINE_DESKTOP_WRAPPED") == nullptr) {
    // The display server and the bus get a home of their own too.
    char dir[] = "/tmp/emberline-desktop-session-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 1;
    for (const char* name : {"HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
                             "XDG_RUNTIME_DIR", "TMPDIR", "CLAUDE_CONFIG_DIR", "CODEX_HOME"})
      ::setenv(name, dir, 1);
    ::setenv("EMBERLINE_DESKTOP_WRAPPED", dir, 1);
    const std::string display = std::to_string(100 + ::getpid() % 800);
    // The display server's own messages go to a log that a failed run shows. It must not reset when its
    // last client leaves: a reset drops every connection still being set up, so a window or a screenshot
    // that connects just as another program quits would fail to open the display.
    std::vector<std::string> wrapped = {"/usr/bin/dbus-run-session",
                                        "--",
                                        "/usr/bin/xvfb-run",
                                        "-a",
                                        "-n",
                                        display,
                                        "-e",
                                        std::string(dir) + "/display.log",
                                        "-s",
                                        "-screen 0 1280x860x24 -nolisten tcp -noreset"};
    for (int i = 0; i < argc; ++i) wrapped.emplace_back(i == 0 ? "/proc/self/exe" : argv[i]);
    wrapped[wrapped.size() - static_cast<size_t>(argc)] =
        std::filesystem::canonical("/proc/self/exe").string();
    std::vector<char*> args;
    for (std::string& a : wrapped) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::perror("dbus-run-session");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // What the bus and the display server left in the session's home; xvfb-run removes its own folder.
  if (const char* dir = std::getenv("EMBERLINE_DESKTOP_WRAPPED"); dir != nullptr && *dir == '/') {
    if (status != 0) {
      std::ifstream file(std::string(dir) + "/display.log");
      const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      std::cerr << "--- display server:\n" << log << "---\n";
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
      if (!entry.path().filename().string().starts_with("xvfb-run."))
        std::filesystem::remove_all(entry.path(), ec);
  }
  return status;
}
