/*
 * Runs argument lists through a flag set and checks the values, the leftovers, the printed text
 * and the kind of error thrown. Two tables cover accepted and rejected command lines, with a new
 * Fixture for each row so that no value or output carries over. The remaining tests pin the exact
 * layout of the summary and the difference between a given and a defaulted flag.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace emberline::base {
namespace {

using namespace std::chrono_literals;

// A set shaped like a command's: every kind of flag once.
struct Fixture {
  // Declared before `set`, which keeps a reference to it; the pointers come last because their
  // initializers call into `set`. Reordering the members would break construction.
  std::ostringstream out;
  FlagSet set{"emberline test", out};
  std::string* dir = set.String("data-dir", "", "state directory");
  std::string* level = set.String("log-level", "info", "debug, info, warn or error");
  int64_t* port = set.Int("port", 0, "listen on this port");
  bool* quiet = set.Bool("quiet", false, "say less");
  Duration* idle = set.DurationFlag("idle-exit", 0s, "stop after this long");
};

// One command line and the state expected after it. The rows fill the fields by position, so a new
// field needs its place in every row.
struct Case {
  std::vector<std::string> args;
  std::string dir, level;
  int64_t port;
  bool quiet;
  Duration idle;
  std::vector<std::string> rest;
};

TEST(FlagsTest, ParsesTheCommandLineRules) {
  // Flags a row does not mention are expected at their Fixture defaults, such as "info" for the
  // level, which also catches a value written to the wrong flag.
  const std::vector<Case> cases = {
      {{}, "", "info", 0, false, 0s, {}},
      {{"-port", "5000"}, "", "info", 5000, false, 0s, {}},
      {{"--port=5000"}, "", "info", 5000, false, 0s, {}},
      {{"--data-dir", "/tmp/x", "-log-level=WARN"}, "/tmp/x", "WARN", 0, false, 0s, {}},
      // The value is the next argument whatever it looks like.
      {{"--data-dir", "-port"}, "-port", "info", 0, false, 0s, {}},
      {{"-data-dir="}, "", "info", 0, false, 0s, {}},
      // Booleans stand alone or take a value after "=" only.
      {{"-quiet"}, "", "info", 0, true, 0s, {}},
      {{"--quiet=false"}, "", "info", 0, false, 0s, {}},
      {{"-quiet", "false"}, "", "info", 0, true, 0s, {"false"}},
      {{"-quiet=T", "-port", "0x10"}, "", "info", 16, true, 0s, {}},
      {{"--idle-exit", "30m"}, "", "info", 0, false, 30min, {}},
      {{"--idle-exit=1h30m0s"}, "", "info", 0, false, 90min, {}},
      // The last of a repeated flag wins.
      {{"-port", "1", "--port", "2"}, "", "info", 2, false, 0s, {}},
      // Parsing stops at the first positional argument, at a lone "-", and after "--".
      {{"-port", "1", "extra", "-port", "2"}, "", "info", 1, false, 0s, {"extra", "-port", "2"}},
      {{"-", "-quiet"}, "", "info", 0, false, 0s, {"-", "-quiet"}},
      {{"--", "-quiet"}, "", "info", 0, false, 0s, {"-quiet"}},
      {{"-quiet", "--", "--"}, "", "info", 0, true, 0s, {"--"}},
  };
  for (const Case& c : cases) {
    // Names the argument list in a failure message, since the rows share the same assertions.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Fixture f;
    // ASSERT rather than EXPECT: after a throw the values and leftovers would say nothing useful,
    // so the test stops.
    ASSERT_NO_THROW(f.set.Parse(c.args));
    EXPECT_EQ(*f.dir, c.dir);
    EXPECT_EQ(*f.level, c.level);
    EXPECT_EQ(*f.port, c.port);
    EXPECT_EQ(*f.quiet, c.quiet);
    EXPECT_EQ(*f.idle, c.idle);
    EXPECT_EQ(f.set.Args(), c.rest);
    // A successful parse must print nothing.
    EXPECT_EQ(f.out.str(), "");
  }
}

// The messages show the flag with one dash however many were typed, except for bad syntax, which
// echoes the whole argument. The twenty nines exceed even the unsigned 64-bit range, so the
// failure comes from the digit conversion itself.
TEST(FlagsTest, ReportsProblemsWithTheSummary) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-quiet=maybe"}, "invalid boolean value \"maybe\" for -quiet: parse error"},
      {{"-idle-exit", "soon"}, "invalid value \"soon\" for flag -idle-exit: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    Fixture f;
    try {
      f.set.Parse(args);
      // Records the failure when Parse returns normally; without it, a row that raised no error
      // could get past the checks in the handler.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrFlag));
      EXPECT_FALSE(is(e, ErrHelp));
      // Looks for the message inside what() rather than comparing for equality, so the error may
      // carry other text around it.
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
    // Fixes the order of the output: the message on its own line, then the heading of the summary.
    EXPECT_TRUE(f.out.str().starts_with(message + "\nUsage of emberline test:\n")) << f.out.str();
  }
}

TEST(FlagsTest, HelpPrintsOnlyTheSummary) {
  for (const std::string word : {"-h", "-help", "--help", "--h"}) {
    Fixture f;
    try {
      // Help comes after a flag that was already parsed. The port is 1 by then, yet the summary
      // below shows no default for it, because defaults are kept from the definition.
      f.set.Parse({"-port", "1", word});
      ADD_FAILURE() << "no error for " << word;
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrHelp));
    }
    // A full comparison, so it also proves that no error line comes before the heading, and it
    // fixes the name order, which differs from the order of definition.
    EXPECT_EQ(f.out.str(),
              "Usage of emberline test:\n"
              "  -data-dir string\n"
              "    \tstate directory\n"
              "  -idle-exit duration\n"
              "    \tstop after this long\n"
              "  -log-level string\n"
              "    \tdebug, info, warn or error (default \"info\")\n"
              "  -port int\n"
              "    \tlisten on this port\n"
              "  -quiet\n"
              "    \tsay less\n");
  }
}

TEST(FlagsTest, SummaryShowsDefaultsAndNamedValues) {
  // Must outlive the set, which holds it by reference, so it is declared first.
  std::ostringstream out;
  FlagSet set("", out);
  (void)set.Bool("v", true, "verbose\nsecond line");
  (void)set.DurationFlag("wait", 90s, "wait this `span`");
  (void)set.Int("n", 0, "count");
  // Called directly, so the expected text has no "Usage" heading.
  set.PrintDefaults();
  // Both "n" and "v" have one letter, but only "v" shares its line with the help text: "n" carries
  // the word "int", which makes its line too long. The 90 seconds come back as "1m30s".
  EXPECT_EQ(out.str(),
            "  -n int\n    \tcount\n"
            "  -v\tverbose\n    \tsecond line (default true)\n"
            "  -wait span\n    \twait this span (default 1m30s)\n");
}

TEST(FlagsTest, GivenTellsSetFromDefaulted) {
  Fixture f;
  // Passes the same text as the default, so comparing values could not tell the two cases apart;
  // only the `given` mark can.
  f.set.Parse({"--log-level", "info"});
  EXPECT_TRUE(f.set.Given("log-level"));
  EXPECT_FALSE(f.set.Given("port"));
  // A second definition of a name throws even when the type is the same.
  EXPECT_THROW((void)f.set.Int("port", 1, "again"), Error);
}

}  // namespace
}  // namespace emberline::base
