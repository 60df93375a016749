/*
 * Exercises the server lookup end to end against small shell scripts that stand in for the program
 * it runs. Each test gets its own temporary directory, which the environment hands on to the
 * scripts, so what they write lands there and is removed afterwards. Results are either an address
 * or a message, and most tests assert which one they hold before std::get, which throws on the
 * other. The tables and literals pin exact message texts, so a change of wording in the lookup
 * shows up here.
 */
#include "server.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace emberline::desktop {
namespace {

/// A temporary directory that is also the HOME, state, cache, agent homes and TMPDIR of every child the
/// test starts.
class DesktopServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar* dir = g_dir_make_tmp("emberline-desktop-XXXXXX", nullptr);
    // A failure here ends SetUp and skips the test body, but TearDown still runs, then with an
    // empty dir_.
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    g_free(dir);
    // These are changed in the test process itself, since children inherit them. GLib keeps the
    // temporary directory it read first, so a later test's directory is not made inside the
    // removed one of an earlier test.
    for (const char* name : {"HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
                             "XDG_RUNTIME_DIR", "TMPDIR", "CLAUDE_CONFIG_DIR", "CODEX_HOME"})
      setenv(name, dir_.c_str(), 1);
  }
  void TearDown() override {
    std::system(("rm -rf '" + dir_ + "'").c_str());
    // Keeps a value set by one test from choosing the program in the next.
    unsetenv("EMBERLINE_BIN");
  }
  /// Writes an executable shell script and returns its path.
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // script is run. An existing script of the same name is replaced.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // A new file from ofstream has no execute bits, so the mode is set separately.
    g_chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

TEST_F(DesktopServerTest, ChecksTheServerAddress) {
  // Port 80 is refused even though it is written out: the parser drops a scheme's default port,
  // which leaves the address looking as if it had none. The message repeats the text as given,
  // still with its ":80".
  const std::pair<const char*, const char*> refused[] = {
      {"https://127.0.0.1:4344/", "https://127.0.0.1:4344/ is not an emberline server on this machine"},
      {"http://127.0.0.2:4344/", "http://127.0.0.2:4344/ is not an emberline server on this machine"},
      {"http://localhost/", "http://localhost/ is not an emberline server on this machine"},
      {"http://localhost:80/", "http://localhost:80/ is not an emberline server on this machine"},
      {"not a url", "bad URL \"not a url\": relative URL without a base"},
      {"", "bad URL \"\": relative URL without a base"},
      {"http://127.0.0.1:99999/", "bad URL \"http://127.0.0.1:99999/\": invalid port number"},
      // A browser reads host example.com here, GUri host 127.0.0.1 with "example.com\" as user.
      {"http://example.com\\@127.0.0.1:4344/",
       "http://example.com\\@127.0.0.1:4344/ is not an emberline server on this machine"},
      {"a\t\"b\\\xcc\x81", "bad URL \"a\\t\\\"b\\\\\\u{301}\": relative URL without a base"},
  };
  for (const auto& [text, message] : refused) {
    const std::variant<Address, std::string> checked = CheckServerUrl(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(checked)) << text;
    EXPECT_EQ(std::get<std::string>(checked), message);
  }
  const std::pair<const char*, const char*> accepted[] = {
      {"http://LOCALHOST:4344", "http://localhost:4344/"},
      {"http://[0:0:0:0:0:0:0:1]:4344/", "http://[::1]:4344/"},
      {"http://127.1:4344", "http://127.0.0.1:4344/"},
      {"\001http:\\\\127.0.0.1:4344\\@example.com/", "http://127.0.0.1:4344/@example.com/"},
  };
  for (const auto& [text, href] : accepted) {
    const std::variant<Address, std::string> checked = CheckServerUrl(text);
    // The message is fetched only when the assertion fails, which is when the variant holds it.
    ASSERT_TRUE(std::holds_alternative<Address>(checked)) << std::get<std::string>(checked);
    EXPECT_EQ(std::get<Address>(checked).href, href);
  }
}

TEST_F(DesktopServerTest, PageScriptEscapesEveryArgument) {
  EXPECT_EQ(PageScript("ebStatus", {"Loading"}), "window.ebStatus && window.ebStatus(\"Loading\")");
  EXPECT_EQ(PageScript("f", {"a\"b"}), "window.f && window.f(\"a\\\"b\")");
  EXPECT_EQ(PageScript("f", {"<b>&'"}), "window.f && window.f(\"\\u003cb>&'\")");
  // Line feed and carriage return take their short escapes, while tab and other controls take the
  // four-digit form.
  EXPECT_EQ(PageScript("f", {"\t\x01\\\n\r"}), "window.f && window.f(\"\\u0009\\u0001\\\\\\n\\r\")");
  // U+2028 and U+2029 end a line in older JavaScript and would break the literal there; other
  // non-ASCII text passes through as UTF-8.
  EXPECT_EQ(PageScript("f", {"\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9"}),
            "window.f && window.f(\"\\u2028\\u2029\xc3\xa9\")");
  EXPECT_EQ(PageScript("ebError", {"", "x"}), "window.ebError && window.ebError(\"\", \"x\")");
}

TEST_F(DesktopServerTest, LooksForEmberlineInFixedPlacesThenAlongPath) {
  // "/a::/b:" splits into "/a", "", "/b" and ""; the empty entries, which a shell takes as the
  // current directory, add no candidate.
  EXPECT_EQ(EmberlineCandidates("/opt/e/bin", "/a::/b:"),
            (std::vector<std::string>{"/opt/e/bin/emberline", "/opt/e/bin/../../bin/emberline",
                                      "/usr/local/bin/emberline", "/opt/homebrew/bin/emberline",
                                      "/usr/bin/emberline", "/a/emberline", "/b/emberline"}));
  EXPECT_EQ(EmberlineCandidates(std::nullopt, nullptr).size(), 3u);

  // A directory and a file that may not be run are passed over; a link to a program is taken.
  for (const char* d : {"/d1", "/d1/emberline", "/d2", "/d3", "/real"}) g_mkdir((dir_ + d).c_str(), 0755);
  Script("d2/emberline", "", 0644);
  const std::string program = Script("real/prog", "");
  ASSERT_EQ(symlink(program.c_str(), (dir_ + "/d3/emberline").c_str()), 0);
  // The directory d1/emberline has execute bits too, so a check of permission alone would wrongly
  // stop there.
  EXPECT_EQ(FirstExecutable({dir_ + "/none/emberline", dir_ + "/d1/emberline", dir_ + "/d2/emberline",
                             dir_ + "/d3/emberline"}),
            dir_ + "/d3/emberline");
  EXPECT_EQ(FirstExecutable({dir_ + "/d1/emberline", dir_ + "/d2/emberline"}), std::nullopt);
}

TEST_F(DesktopServerTest, RunsOpenAndRelaysProgress) {
  // Only the first and last standard error lines count as statuses: the others lack the blank or
  // differ in case. The carriage return is dropped, as are the blank lines and spaces around the
  // address.
  const std::string program = Script("emberline",
                                     "echo \"$@\" > \"$TMPDIR/args\"\n"
                                     "echo 'status: Looking for the server' >&2\n"
                                     "echo 'status:no blank' >&2\n"
                                     "echo 'Status: capital' >&2\n"
                                     "printf 'status: Starting the server\\r\\n' >&2\n"
                                     "printf '\\n\\n  http://127.0.0.1:4344  \\n'\n");
  std::vector<std::string> statuses;
  const std::variant<Address, std::string> result =
      RunOpen(program, dir_ + "/data", [&](const std::string& s) { statuses.push_back(s); });
  ASSERT_TRUE(std::holds_alternative<Address>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<Address>(result).href, "http://127.0.0.1:4344/");
  EXPECT_EQ(std::get<Address>(result).Origin(), "http://127.0.0.1:4344");
  EXPECT_EQ(statuses, (std::vector<std::string>{"Looking for the server", "Starting the server"}));
  std::ifstream args(dir_ + "/args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "open --no-browser --data-dir " + dir_ + "/data");
}

TEST_F(DesktopServerTest, ReportsWhatTheOpenCommandSaid) {
  // Each call overwrites the same script, so every message below starts with the same path.
  const auto run = [&](const std::string& body) {
    const std::string program = Script("emberline", body);
    std::variant<Address, std::string> result = RunOpen(program, std::nullopt, [](const std::string&) {});
    EXPECT_TRUE(std::holds_alternative<std::string>(result));
    return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "";
  };
  const std::string path = dir_ + "/emberline";
  // The well-formed status line is left out of the message, while "status:x" stays as ordinary
  // error text.
  EXPECT_EQ(run("echo 'status: Looking for the server' >&2\necho 'status:x' >&2\necho 'emberline: boom' "
                ">&2\nexit 1\n"),
            path + " open: status:x\nemberline: boom");
  // Death by a signal counts as failure even with nothing on standard error, which leaves the text
  // after the colon empty.
  EXPECT_EQ(run("kill -9 $$\n"), path + " open: ");
  EXPECT_EQ(run("printf '\\n  \\n'\n"), path + " open printed no URL");
  EXPECT_EQ(run("echo https://127.0.0.1:4344/\n"),
            "https://127.0.0.1:4344/ is not an emberline server on this machine");
  // Output that is not UTF-8 is reported as no URL, not as a bad one.
  EXPECT_EQ(run("printf 'http://127.0.0.1:4344/\\377\\n'\n"), path + " open printed no URL");
}

TEST_F(DesktopServerTest, DrainsStandardErrorPastBadText) {
  // A line that is not UTF-8, then more than a pipe holds: the child must never block on standard error.
  const std::string program =
      Script("emberline",
             "printf 'bad \\377 line\\n' >&2\n"
             "i=0; while [ $i -lt 3000 ]; do echo 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' >&2; "
             "i=$((i+1)); done\n"
             "echo 'status: Starting the server' >&2\n"
             "echo http://127.0.0.1:4344\n");
  std::vector<std::string> statuses;
  const std::variant<Address, std::string> result =
      RunOpen(program, std::nullopt, [&](const std::string& s) { statuses.push_back(s); });
  ASSERT_TRUE(std::holds_alternative<Address>(result)) << std::get<std::string>(result);
  // The status comes after the bad line and over 100,000 bytes of filler, so its arrival shows
  // that reading went on to the end.
  EXPECT_EQ(statuses, std::vector<std::string>{"Starting the server"});
}

TEST_F(DesktopServerTest, TakesEmberlineBinAsItStands) {
  // Set but empty still counts as set: the empty name is run and fails, with no fall back to the
  // candidates.
  setenv("EMBERLINE_BIN", "", 1);
  auto result = ResolveServer(std::nullopt, std::nullopt, [](const std::string&) {});
  EXPECT_EQ(std::get<std::string>(result), "run : No such file or directory");
  setenv("EMBERLINE_BIN", (dir_ + "/missing").c_str(), 1);
  result = ResolveServer(std::nullopt, std::nullopt, [](const std::string&) {});
  EXPECT_EQ(std::get<std::string>(result), "run " + dir_ + "/missing: No such file or directory");
  // A given address is used without running anything.
  const Address given = std::get<Address>(CheckServerUrl("http://127.0.0.1:4344"));
  // EMBERLINE_BIN still names the missing file, so running it would yield a message instead of
  // this address.
  result = ResolveServer(given, std::nullopt, [](const std::string&) {});
  EXPECT_EQ(std::get<Address>(result).href, "http://127.0.0.1:4344/");
}

}  // namespace
}  // namespace emberline::desktop
