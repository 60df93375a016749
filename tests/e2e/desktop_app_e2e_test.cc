// `emberline app` with stand-ins for the desktop window program: one that fails at once (the browser
// takes over), one that ends well at once, one that runs and then ends well or badly; and the desktop
// program's own command line.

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
      // An exception here, as when no port can be read, goes to the handler below and ends the
      // teardown quietly, since several tests never start a server.
      const uint16_t port = instance::ReadPortFile(user_.DataDir());
      (void)Call(port, "POST", "/api/quit", TokenOf(user_.DataDir()), "{}");
      // Status 0 means that nothing answers any more. The wait gives the server time to go before
      // `user_` is destroyed, which happens only after TearDown returns.
      WaitFor([&] { return Call(port, "GET", "/api/health").status == 0; }, 15s);
    } catch (const std::exception&) {
    }
  }
  /// A desktop program that records its arguments and EMBERLINE_BIN, then runs the body.
  void Desktop(const std::string& body) {
    // The recording precedes the body, so a script that exits 1 at once still leaves its
    // arguments. `>` replaces the file, so it describes the latest run only.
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

// Both ways of failing, a program that exits 1 and one that cannot be started at all, must still
// end with exit status 0, because the browser takes the window's place.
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
    // An empty path keeps the script that Desktop() has just written; otherwise its path is
    // replaced by one that does not exist.
    if (!c.desktop.empty()) desktop_ = c.desktop;
    std::remove(user_.Path("opened").c_str());
    std::string log;
    EXPECT_EQ(App({}, log), 0) << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    const uint16_t port = instance::ReadPortFile(user_.DataDir());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_NE(log.find(url + "\n"), std::string::npos) << log;
    // Polled, because the opener may write its line after `app` itself has ended.
    EXPECT_TRUE(WaitFor([&] { return Read("opened") == url + "\n"; }, 30s)) << Read("opened");
  }
}

TEST_F(AppE2ETest, WaitsForTheWindowAndReportsHowItEnded) {
  struct Case {
    std::string body;
    int code;
    std::string message;
  };
  // The window's own status is not passed on: exit 2 after four seconds becomes exit 1 of `app`
  // with the 2 named in the message. Unlike the immediate failure in the test above, it opens no
  // browser.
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

TEST_F(AppE2ETest, FindsTheWindowProgramBesideItselfOrInItsLibraryDirectory) {
  // An installed copy of the program (a hard link where the file system allows one), and a link to it.
  namespace fs = std::filesystem;
  const fs::path bin = user_.Path("inst/bin");
  fs::create_directories(bin);
  std::error_code ec;
  // Hard links do not work across file systems; the error code then leads to a plain copy.
  fs::create_hard_link(EMBERLINE_BIN, bin / "emberline", ec);
  if (ec) fs::copy_file(EMBERLINE_BIN, bin / "emberline");
  fs::create_directories(user_.Path("links"));
  fs::create_symlink(bin / "emberline", user_.Path("links/emberline"));
  // `$0` comes first in the record, so it shows which of the two possible window programs ran.
  const std::string window =
      "#!/bin/sh\necho \"$0 $@ $EMBERLINE_BIN\" > '" + user_.Path("desktop-args") + "'\n";

  struct Case {
    const char* name;
    std::string program;      // what is run
    std::string beside;       // what stands at inst/bin/emberline-desktop: "file", "dir" or ""
    bool in_lib;              // a window program in inst/lib/emberline
    std::string desktop_env;  // EMBERLINE_DESKTOP, "" for unset
    std::string ran;          // the window program that ran, "" for none
  };
  const std::string beside = (bin / "emberline-desktop").string();
  const std::string in_lib = user_.Path("inst/lib/emberline/emberline-desktop");
  // A file beside the program wins over the library directory, and a directory of that name is
  // passed over. The value "none" turns the window off although both programs exist, and the
  // browser opens instead.
  const Case cases[] = {
      {"beside", (bin / "emberline").string(), "file", true, "", beside},
      {"through a link", user_.Path("links/emberline"), "file", false, "", beside},
      {"beside is a directory", (bin / "emberline").string(), "dir", true, "", in_lib},
      {"none", (bin / "emberline").string(), "file", true, "none", ""},
      {"nowhere", (bin / "emberline").string(), "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears a file or a directory alike; a script left from an earlier case would stand in the
    // way of the directory that "beside is a directory" creates.
    fs::remove_all(beside);
    fs::remove_all(user_.Path("inst/lib"));
    std::remove(user_.Path("desktop-args").c_str());
    std::remove(user_.Path("opened").c_str());
    if (c.beside == "file") base::WriteFileAtomic(beside, window, 0755);
    if (c.beside == "dir") fs::create_directories(beside);
    if (c.in_lib) {
      fs::create_directories(fs::path(in_lib).parent_path());
      base::WriteFileAtomic(in_lib, window, 0755);
    }
    std::vector<std::string> env = user_.Env();
    // App() is not used here because it always sets EMBERLINE_DESKTOP, and these cases need it
    // unset for the search to happen.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("EMBERLINE_DESKTOP="); });
    if (!c.desktop_env.empty()) env.push_back("EMBERLINE_DESKTOP=" + c.desktop_env);
    Child app({c.program, "app"}, env, user_.Path("app.log"));
    EXPECT_EQ(app.ExitCode(120s), 0) << app.Log();
    if (c.ran.empty()) {
      EXPECT_EQ(Read("desktop-args"), "");
      EXPECT_EQ(app.Log().find("desktop window"), std::string::npos) << app.Log();
      EXPECT_TRUE(WaitFor([&] { return !Read("opened").empty(); }, 30s)) << "no browser";
    } else {
      // EMBERLINE_BIN is expected to be inst/bin/emberline even when the program was run through
      // links/emberline, so the link must be resolved.
      EXPECT_EQ(Read("desktop-args"),
                c.ran + " --data-dir " + user_.DataDir() + " " + (bin / "emberline").string() + "\n");
      EXPECT_EQ(Read("opened"), "");
    }
  }
}

TEST_F(AppE2ETest, StartsTheServerFirstForAnExplicitPort) {
  const std::string port = std::to_string(FreePort());

  Desktop("exit 0\n");
  std::string log;
  EXPECT_EQ(App({"--port", port}, log), 0) << log;
  const std::string self = std::filesystem::canonical(EMBERLINE_BIN).string();
  // With an explicit port the window program also gets `--url`; the runs without `--port` above
  // pass only the data directory.
  EXPECT_EQ(Read("desktop-args"),
            "--data-dir " + user_.DataDir() + " --url http://127.0.0.1:" + port + "/ " + self + "\n");
  // The server outlives the window that has already exited; TearDown stops it.
  EXPECT_EQ(Call(static_cast<uint16_t>(std::stoi(port)), "GET", "/api/health").status, 200);
}

TEST_F(AppE2ETest, RefusesLeftoverArguments) {
  Desktop("exit 0\n");
  std::string log;
  EXPECT_EQ(App({"extra"}, log), 2);
  EXPECT_EQ(log, "app: unexpected argument \"extra\"\n");
  // The arguments are refused before the window program is started, so it leaves no record.
  EXPECT_EQ(Read("desktop-args"), "");
}

/// The desktop program's own command line, and its start without a display.
TEST(DesktopProgramTest, AnswersItsCommandLine) {
  const std::string usage =
      "Usage: emberline-desktop [--url URL] [--data-dir DIR]\n\nShows the emberline UI in a window. Without "
      "--url "
      "it runs\n`emberline open --no-browser` to start the server and find it.\nUsually started by "
      "`emberline "
      "app`.\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;
  };
  // Arguments are taken from left to right: `--help` wins over a later "extra", but `--bogus`
  // fails before a later `--help` is reached. `--url` without a value and `--url=` with an empty
  // one give different errors. The last URL is accepted, so that case gets as far as opening the
  // window and exits 1 rather than 2.
  const Case cases[] = {
      {{"--help", "extra"}, 0, usage},
      {{"--version"}, 0, "emberline-desktop 0.4.4\n"},
      {{"--bogus", "--help"}, 2, "emberline-desktop: unknown argument --bogus\n\n" + usage + "\n"},
      {{"--url"}, 2, "emberline-desktop: --url needs a value\n\n" + usage + "\n"},
      {{"--url", "http://127.0.0.2:4344/"},
       2,
       "emberline-desktop: http://127.0.0.2:4344/ is not an emberline server on this machine\n"},
      {{"--url="}, 2, "emberline-desktop: bad URL \"\": relative URL without a base\n"},
      {{"--url", "http://127.0.0.1:4344"}, 1, "emberline-desktop: Failed to initialize gtk backend!\n"},
  };
  DesktopUser user;
  // Without DISPLAY and WAYLAND_DISPLAY, GTK cannot initialize, which the last case relies on even
  // when the tests run on a desktop.
  std::vector<std::string> env;
  for (const std::string& e : user.Env())
    if (!e.starts_with("DISPLAY=") && !e.starts_with("WAYLAND_DISPLAY=")) env.push_back(e);
  for (const Case& c : cases) {
    std::vector<std::string> argv = {EMBERLINE_DESKTOP_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::remove(user.Path("out").c_str());
    Child desktop(argv, env, user.Path("out"));
    EXPECT_EQ(desktop.ExitCode(60s), c.code) << c.args[0];
    EXPECT_EQ(desktop.Log(), c.output) << c.args[0];
  }
}

}  // namespace
}  // namespace emberline::e2e
