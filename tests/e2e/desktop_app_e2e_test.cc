// `emberline app` with stand-ins for the desktop window program: one that fails at once (the browser
// takes over), one that ends well at once, one that runs and then ends well or badly.

#include <gtest/gtest.h>

#include "desktop_support.h"
#include "instance/ports.h"

namespace emberline::e2e {
namespace {

class AppE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { user_.Script("xdg-open", "echo \"$@\" >> '" + user_.Path("opened") + "'\n"); }
  void TearDown() override {
    // A server that the browser fallback started in the background.
    try {
      const uint16_t port = instance::ReadPortFile(user_.DataDir());
      (void)Call(port, "POST", "/api/quit", TokenOf(user_.DataDir()), "{}");
      WaitFor([&] { return Call(port, "GET", "/api/health").status == 0; }, 15s);
    } catch (const std::exception&) {
    }
  }
  /// A desktop program that records its arguments and EMBERLINE_BIN, then runs the body.
  void Desktop(const std::string& body) {
    desktop_ = user_.Script("fake-desktop",
                            "echo \"$@ $EMBERLINE_BIN\" > '" + user_.Path("desktop-args") + "'\n" + body);
  }
  /// Runs `emberline app` with the arguments; its exit status, its output in `log`.
  int App(const std::vector<std::string>& args, std::string& log) {
    std::vector<std::string> argv = {EMBERLINE_BIN, "app"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child app(argv, user_.Env({"EMBERLINE_DESKTOP=" + desktop_}), user_.Path("app.log"));
    const int code = app.ExitCode(120s);
    log = app.Log();
    return code;
  }
  [[nodiscard]] std::string Read(const std::string& name) const {
    try {
      return base::ReadFile(user_.Path(name));
    } catch (const base::Error&) {
      return "";
    }
  }

  DesktopUser user_;
  std::string desktop_;
};

TEST_F(AppE2ETest, OpensTheBrowserWhenTheWindowFailsAtOnce) {
  struct Case {
    std::string desktop;  // empty: the fake desktop that exits 1
    std::string message;
  };
  const Case cases[] = {
      {"", "the desktop window did not start (exit status 1); opening the UI in a browser\n"},
      {"/nonexistent/emberline-desktop",
       "could not start the desktop window (start /nonexistent/emberline-desktop: No such file or "
       "directory); "
       "opening the UI in a browser\n"},
  };
  for (const Case& c : cases) {
    Desktop("exit 1\n");
    if (!c.desktop.empty()) desktop_ = c.desktop;
    std::remove(user_.Path("opened").c_str());
    std::string log;
    EXPECT_EQ(App({}, log), 0) << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    const uint16_t port = instance::ReadPortFile(user_.DataDir());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_NE(log.find(url + "\n"), std::string::npos) << log;
    EXPECT_TRUE(WaitFor([&] { return Read("opened") == url + "\n"; }, 30s)) << Read("opened");
  }
}

TEST_F(AppE2ETest, WaitsForTheWindowAndReportsHowItEnded) {
  struct Case {
    std::string body;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"exit 0\n", 0, ""},
      {"sleep 4\nexit 0\n", 0, ""},
      {"sleep 4\nexit 2\n", 1, "emberline: desktop window: exit status 2\n"},
  };
  for (const Case& c : cases) {
    Desktop(c.body);
    std::string log;
    EXPECT_EQ(App({}, log), c.code) << c.body << log;
    EXPECT_EQ(log, c.message) << c.body;
    const std::string self = std::filesystem::canonical(EMBERLINE_BIN).string();
    EXPECT_EQ(Read("desktop-args"), "--data-dir " + user_.DataDir() + " " + self + "\n");
    EXPECT_EQ(Read("opened"), "") << "no browser for a window that started";
  }
}

TEST_F(AppE2ETest, RefusesLeftoverArguments) {
  Desktop("exit 0\n");
  std::string log;
  EXPECT_EQ(App({"extra"}, log), 2);
  EXPECT_EQ(log, "app: unexpected argument \"extra\"\n");
  EXPECT_EQ(Read("desktop-args"), "");
}

}  // namespace
}  // namespace emberline::e2e
