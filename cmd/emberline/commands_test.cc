// The command table and the flag rules, run in-process: argument lists and what they print and return.

#include "commands.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "base/env_guard.h"
#include "base/temp_dir.h"
#include "distro/distro.h"
#include "test_support.h"

namespace emberline::cmd {
namespace {

// Every case runs as a user of its own, without a display.
class CommandsTest : public ::testing::Test {
 protected:
  // Must stay the first member: the guards below take their paths from it, and members are built
  // in declaration order and destroyed in reverse.
  base::TempDir root_{"emberline-cmd"};
  base::EnvGuard home_{"HOME", root_.path()};
  base::EnvGuard state_{"XDG_STATE_HOME", root_.Join("state")};
  base::EnvGuard data_{"EMBERLINE_DATA_DIR", std::nullopt};
  // `serve` reads PORT, so a value left in the calling shell would change the results of its
  // cases.
  base::EnvGuard port_{"PORT", std::nullopt};
  // With either display variable set, the cases that have no command word would run `app` instead
  // of `serve`.
  base::EnvGuard display_{"DISPLAY", std::nullopt};
  base::EnvGuard wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(CommandsTest, UsageTextKeepsItsColumns) {
  const std::string usage = UsageText();
  EXPECT_TRUE(usage.starts_with("Usage: emberline <command> [flags]\n\nCommands:\n  app        start"));
  EXPECT_TRUE(usage.ends_with("\n\nRun 'emberline <command> -h' for a command's flags.\n"));
  for (const char* note : {"(usage reports)", "(A/B experiments; docs/experiments.md)", "(self-update)"}) {
    const size_t at = usage.find(note);
    ASSERT_NE(at, std::string::npos) << note;
    // Counted from the newline before it, the first character of a line has distance 1, so a
    // distance of 55 means 54 characters stand before the note.
    EXPECT_EQ(at - usage.rfind('\n', at), 55u) << note << " begins in the fifty-fifth column";
  }
  EXPECT_NE(usage.find("\n             (add it to Claude Code: claude mcp add emberline -- emberline mcp)\n"),
            std::string::npos);
  EXPECT_NE(usage.find("\n  experiments on | off | status"), std::string::npos);
}

TEST_F(CommandsTest, ArgumentsDecideCommandStatusAndOutput) {
  const std::string usage = UsageText();
  // The version number is written out here and has to change together with the build's
  // EMBERLINE_VERSION. The profile and install lines depend on the machine, so they are computed.
  const std::string version =
      "emberline 0.4.4\nprofile: " + distro::Current().name + "\ninstall: " + DetectedInstallKind() + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // the beginning of standard error
  };
  // Help as the first word prints to standard output with status 0 and ignores what follows, while
  // "-h" after `serve` prints to standard error with status 2. Command words are case-sensitive,
  // and an empty first word counts as none.
  const std::vector<Case> cases = {
      {{"-h"}, 0, usage, ""},
      {{"--help", "bogus"}, 0, usage, ""},
      {{"-help"}, 0, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"--version"}, 0, version, ""},
      {{"-version", "x"}, 0, version, ""},
      {{"version"}, 0, version, ""},
      {{"bogus"}, 2, "", "emberline: unknown command \"bogus\"\n\n" + usage},
      {{"Serve"}, 2, "", "emberline: unknown command \"Serve\"\n\n"},
      {{"serve", "-h"}, 2, "", "Usage of emberline serve:\n  -data-dir string\n"},
      {{"serve", "--help"}, 2, "", "Usage of emberline serve:\n"},
      {{"serve", "extra"}, 2, "", "serve: unexpected argument \"extra\"\n"},
      {{"serve", "--no-update", "extra", "--port", "1"}, 2, "", "serve: unexpected argument \"extra\"\n"},
      {{"serve", "--log-level", "loud"}, 2, "", "serve: bad --log-level \"loud\"\n"},
      {{"serve", "--port", "x"},
       2,
       "",
       "invalid value \"x\" for flag -port: parse error\nUsage of emberline serve:\n"},
      {{"serve", "--port", "70000"}, 2, "", "serve: bad --port 70000"},
      {{"serve", "--idle-exit=soon"}, 2, "", "invalid value \"soon\" for flag -idle-exit: parse error\n"},
      {{"serve", "--supervised=maybe"},
       2,
       "",
       "invalid boolean value \"maybe\" for -supervised: parse error\n"},
      {{"serve", "--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of emberline serve:\n"},
      // Without a command word the default runs: serve, as there is no display.
      {{"--log-level", "loud"}, 2, "", "serve: bad --log-level \"loud\"\n"},
      {{"", "--log-level", "loud"}, 2, "", "serve: bad --log-level \"loud\"\n"},
      {{"--data-dir", "/tmp/x", "extra"}, 2, "", "serve: unexpected argument \"extra\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome o = RunCaptured(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    // Only the beginning is compared, since the usage text may follow the message.
    EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    // An empty prefix matches any text, so the cases that expect silence need a check of their
    // own.
    if (c.err.empty()) {
      EXPECT_EQ(o.err, "");
    }
  }
}

TEST_F(CommandsTest, ServeSummaryListsEveryFlagWithItsDefault) {
  // The summary shows this value as a flag default, so the variable has to be set before the
  // command defines its flags.
  base::EnvGuard frames("EMBERLINE_FRAME_ANCESTORS", "https://a.example");
  const Outcome o = RunCaptured({"serve", "-h"});
  // The entries ending in a newline check that no value type is printed after a flag that takes no
  // value.
  for (const char* flag : {"-data-dir string", "-port int", "-pricing string", "-ui-addon string",
                           "-exit-on-stdin-eof\n", "-no-update\n", "-supervised\n", "-idle-exit duration",
                           "(default \"info\")", "(default \"https://a.example\")"}) {
    EXPECT_NE(o.err.find(flag), std::string::npos) << flag << " in\n" << o.err;
  }
}

TEST_F(CommandsTest, BadPortVariableFailsWithStatusOne) {
  base::EnvGuard port("PORT", "abc");
  const Outcome o = RunCaptured({"serve"});
  // A bad environment variable is not a usage error: the message gets the "emberline: " prefix and
  // the status is 1, where a bad `--port` gives 2.
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "emberline: invalid PORT \"abc\"\n");
}

TEST_F(CommandsTest, DisplayMakesTheDesktopCommandTheDefault) {
  base::EnvGuard display("WAYLAND_DISPLAY", "wayland-0");
  // The same arguments run `serve` in the table above, so only the display variable makes the
  // difference. The bad flag ends the command while it is still reading its flags.
  const Outcome o = RunCaptured({"--log-level", "loud"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("Usage of emberline app:"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("emberline serve"), std::string::npos) << o.err;
}

TEST_F(CommandsTest, ErrorKindsGiveTheExitStatus) {
  std::ostringstream err;
  // Until the old buffer is put back, std::cerr writes into the local `err`, and it would keep a
  // dangling pointer if the function ended first. EXPECT, unlike ASSERT, does not return, so a
  // failed check still reaches the restore.
  std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
  EXPECT_EQ(RunCommand([] {}), 0);
  // The kind sits in the cause below a wrapper, so this also checks that wrapping an error keeps
  // its exit status.
  EXPECT_EQ(RunCommand([] { throw base::Error::wrap("flags", base::Error(ErrUsage)); }), 2);
  EXPECT_EQ(err.str(), "") << "a usage error has been printed already";
  EXPECT_EQ(RunCommand([] { throw base::Error::wrap("status", NotRunningError("/d")); }), 3);
  EXPECT_EQ(RunCommand([] { throw base::Error("boom"); }), 1);
  std::cerr.rdbuf(old);
  // Only the last two failures print, and each wrapper adds its own prefix, here "status: ".
  EXPECT_EQ(err.str(), "emberline: status: no emberline server is running for /d\nemberline: boom\n");
}

}  // namespace
}  // namespace emberline::cmd
