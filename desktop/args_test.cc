/*
 * Checks ParseArgs against a table of argument lists, comparing all four fields of the result each
 * time, so a case also fails when a field that should be unset is filled.
 */
#include "args.h"

#include <gtest/gtest.h>

namespace emberline::desktop {
namespace {

using Outcome = Args::Outcome;

TEST(ArgsTest, ParsesWordsOneAtATime) {
  struct Case {
    std::vector<std::string> argv;
    Outcome outcome;
    std::string error;
    // An unset value differs from an empty one: "--url=" must give an empty string, a missing
    // "--url" no value.
    std::optional<std::string> url, data_dir;
  };
  // Several rows pin an edge of the matching. "--help=x" is still help because the part before "="
  // is compared, but "-h=x" is an error since one dash is never split. "-psn_0_12345" is skipped
  // while "-psn", without the underscore, is refused. "--url" followed by "--data-dir" takes the
  // latter as its URL.
  const Case cases[] = {
      {{}, Outcome::kRun, "", std::nullopt, std::nullopt},
      {{"--help", "extra"}, Outcome::kHelp, "", std::nullopt, std::nullopt},
      {{"help"}, Outcome::kHelp, "", std::nullopt, std::nullopt},
      {{"--bogus", "--help"}, Outcome::kUsageError, "unknown argument --bogus", std::nullopt, std::nullopt},
      {{"--help=x"}, Outcome::kHelp, "", std::nullopt, std::nullopt},
      {{"--version=1"}, Outcome::kVersion, "", std::nullopt, std::nullopt},
      {{"-version"}, Outcome::kVersion, "", std::nullopt, std::nullopt},
      {{"-h=x"}, Outcome::kUsageError, "unknown argument -h=x", std::nullopt, std::nullopt},
      {{"--foo=bar"}, Outcome::kUsageError, "unknown argument --foo=bar", std::nullopt, std::nullopt},
      {{""}, Outcome::kUsageError, "unknown argument ", std::nullopt, std::nullopt},
      {{"--url"}, Outcome::kUsageError, "--url needs a value", std::nullopt, std::nullopt},
      {{"--url", "--data-dir"}, Outcome::kRun, "", "--data-dir", std::nullopt},
      {{"--url="}, Outcome::kRun, "", "", std::nullopt},
      {{"--data-dir=/a", "--data-dir", "/b"}, Outcome::kRun, "", std::nullopt, "/b"},
      {{"-psn_0_12345", "--url=http://127.0.0.1:1/"}, Outcome::kRun, "", "http://127.0.0.1:1/", std::nullopt},
      {{"-psn"}, Outcome::kUsageError, "unknown argument -psn", std::nullopt, std::nullopt},
      {{"--url", "http://127.0.0.1:4344", "--x"},
       Outcome::kUsageError,
       "unknown argument --x",
       std::nullopt,
       std::nullopt},
      {{"--URL=x"}, Outcome::kUsageError, "unknown argument --URL=x", std::nullopt, std::nullopt},
      {{"\xff"}, Outcome::kUsageError, "unknown argument \xff", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Args args = ParseArgs(c.argv);
    // Names the failing row by its first argument only, so rows that begin alike, such as the ones
    // starting with "--url", print the same trace.
    const std::string trace = c.argv.empty() ? "(none)" : c.argv[0];
    EXPECT_EQ(args.outcome, c.outcome) << trace;
    EXPECT_EQ(args.error, c.error) << trace;
    EXPECT_EQ(args.url, c.url) << trace;
    EXPECT_EQ(args.data_dir, c.data_dir) << trace;
  }
}

}  // namespace
}  // namespace emberline::desktop
