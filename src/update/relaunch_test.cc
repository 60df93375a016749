// The relaunch hand-off: the detached new process with its arguments, environment and working
// directory, and the wait for the predecessor's lock.

#include "update/relaunch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/env_guard.h"
#include "base/error.h"
#include "base/files.h"
#include "base/poll.h"
#include "base/temp_dir.h"

namespace emberline::update {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A program that writes what it was started with to "<its directory>/seen" once it has all of it:
// working directory, the relaunch variable, its own pid and session id, what its standard input is, then
// one line per argument.
std::string WriteRecorder(const base::TempDir& dir) {
  const std::string path = dir.Join("recorder");
  // The script writes to a temporary name and renames it at the end, so a reader that sees "seen"
  // sees all of it. Field 6 of /proc/<pid>/stat is the session id; splitting at spaces works
  // because the script's name contains none.
  base::WriteFileAtomic(
      path,
      "#!/bin/sh\n"
      "out=" +
          dir.path() +
          "/seen\n"
          "{ pwd; echo \"$EMBERLINE_RELAUNCHED_BY\"; echo $$; cut -d' ' -f6 /proc/$$/stat;\n"
          "  readlink /proc/$$/fd/0; for a in \"$@\"; do echo \"$a\"; done; } > \"$out.tmp\"\n"
          "mv \"$out.tmp\" \"$out\"\n",
      0700);
  return path;
}

std::vector<std::string> WaitForLines(const std::string& path) {
  // The started program is not waited for, so its output file is the only sign that it ran. A
  // timeout is recorded without aborting, and the empty result then fails the caller's size check.
  EXPECT_TRUE(base::PollUntil([&] { return base::PathExists(path); }, 30s, 10ms))
      << "the started program wrote nothing in 30 s";
  std::vector<std::string> lines;
  if (!base::PathExists(path)) return lines;
  const std::string text = base::ReadFile(path);
  size_t at = 0;
  // Collects text up to each newline; anything after the last newline would be dropped, but the
  // recorder ends every line with one.
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  return lines;
}

TEST(RelaunchTest, StartsTheProgramDetachedWithTheSameArgumentsAndDirectory) {
  base::TempDir dir;
  const std::string program = WriteRecorder(dir);
  // The space in this name, like the one in "/tmp/a b" below, would expose any splitting of the
  // text on its way to the child.
  const std::string work = dir.Join("work dir");
  base::MakePrivateDir(work);
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  // The working directory belongs to the whole process, so it is restored right after the launch,
  // before the checks that could end the test early.
  ASSERT_EQ(::chdir(work.c_str()), 0);
  {
    base::EnvGuard stale(kRelaunchedByVar, "12345");  // an inherited value gives way to this process's id
    Relaunch(program, {"serve", "--data-dir", "/tmp/a b", "--port=4400"});
  }
  ASSERT_EQ(::chdir(old_cwd), 0);

  const std::vector<std::string> seen = WaitForLines(dir.Join("seen"));
  // Five fixed lines plus one for each of the four arguments.
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[0], work);
  EXPECT_EQ(seen[1], std::to_string(::getpid()));
  // A session leader's session id equals its own process id.
  EXPECT_EQ(seen[3], seen[2]) << "the new process leads a session of its own";
  EXPECT_EQ(seen[4], "/dev/null");
  EXPECT_THAT(std::vector<std::string>(seen.begin() + 5, seen.end()),
              ElementsAre("serve", "--data-dir", "/tmp/a b", "--port=4400"));
}

TEST(RelaunchTest, ProgramThatCannotStartIsReported) {
  base::TempDir dir;
  try {
    // The spawn itself reports the missing file, so the error reaches the caller here instead of
    // being lost in a child.
    Relaunch(dir.Join("missing"), {"serve"});
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::is(e, base::ErrNotExist)) << e.what();
  }
}

TEST(RelaunchTest, RelaunchedByReadsAPositiveDecimalId) {
  struct Case {
    std::optional<std::string> value;
    std::optional<pid_t> want;
  };
  // Rejected for different reasons: "0" and "-4" parse but are not above zero, "12x" leaves a
  // rest, "abc" has no digits, and the long number does not fit pid_t.
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{"", std::nullopt}, Case{"0", std::nullopt},
                        Case{"-4", std::nullopt}, Case{"12x", std::nullopt}, Case{"abc", std::nullopt},
                        Case{"99999999999999", std::nullopt}, Case{"4321", 4321}}) {
    base::EnvGuard env(kRelaunchedByVar, c.value);
    EXPECT_EQ(RelaunchedBy(), c.want) << c.value.value_or("(unset)");
  }
}

TEST(WaitForPredecessorTest, WithoutAPredecessorAnswersAtOnceWithoutTrying) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("0"),
        std::optional<std::string>("not a number")}) {
    base::EnvGuard env(kRelaunchedByVar, value);
    int tries = 0;
    // The attempt always fails, so a true result can only come from the early return. An unusable
    // value such as "0" counts as no predecessor.
    EXPECT_TRUE(WaitForPredecessor(
        base::Context::Background(), [&] { return ++tries, false; }, 30s));
    EXPECT_EQ(tries, 0);
  }
}

TEST(WaitForPredecessorTest, TriesUntilTheLockIsFreeAndForgetsTheVariable) {
  base::EnvGuard env(kRelaunchedByVar, "4321");
  int tries = 0;
  // Success on the third try comes after about 200 ms, far below the limit, so the loop ends by
  // the attempt's own answer.
  EXPECT_TRUE(WaitForPredecessor(
      base::Context::Background(), [&] { return ++tries == 3; }, 30s));
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(std::getenv(kRelaunchedByVar), nullptr);
}

TEST(WaitForPredecessorTest, AfterTheLimitAnswersOneLastTry) {
  // Runs once with a final try that fails and once with one that succeeds, to show that its answer
  // is what is returned.
  for (const bool last : {false, true}) {
    base::EnvGuard env(kRelaunchedByVar, "4321");
    int tries = 0;
    const auto start = std::chrono::steady_clock::now();
    bool done = false;
    const bool got = WaitForPredecessor(
        base::Context::Background(),
        [&] {
          ++tries;
          // Overwritten on every try, so after the call it tells whether the last one ran at least
          // a second after the start. Earlier tries return false in both rounds.
          done = std::chrono::steady_clock::now() - start >= 1s;
          return done && last;
        },
        1s);
    EXPECT_EQ(got, last);
    EXPECT_TRUE(done) << "the last try comes after the limit";
    // Roughly ten intervals fit into the second; the low bound leaves room for a slow machine.
    EXPECT_GE(tries, 3);  // at once, every 100 ms, and once at the end
  }
}

TEST(WaitForPredecessorTest, EndsWithTheContext) {
  base::EnvGuard env(kRelaunchedByVar, "4321");
  base::CancelContext c = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the first wait returns at once and the 30 s limit plays no part.
  c.cancel();
  int tries = 0;
  EXPECT_FALSE(WaitForPredecessor(
      c.ctx, [&] { return ++tries, false; }, 30s));
  EXPECT_EQ(tries, 2);  // the first try and the last one
}

}  // namespace
}  // namespace emberline::update
