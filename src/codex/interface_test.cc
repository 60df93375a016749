/*
 * Checks the order in which the default home is chosen, the shape of the queue command's arguments
 * and the two path patterns, which are compiled with RE2 and run over sample paths.
 */
#include "codex/interface.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>

#include "base/env_guard.h"

namespace emberline::codex {
namespace {

using base::EnvGuard;

TEST(InterfaceTest, DefaultHomeIsTheVariableElseDotCodexInTheUsersHome) {
  // HOME is fixed for the whole test, so that the expected fallback does not depend on the account
  // that runs it.
  const EnvGuard home("HOME", "/tmp/emberline-test-home");
  {
    const EnvGuard codex("CODEX_HOME", "/srv/agents/codex");
    EXPECT_EQ(DefaultHome(), "/srv/agents/codex");
  }
  {
    // Set but empty has to count as not set, or the home would be an empty path.
    const EnvGuard codex("CODEX_HOME", "");
    EXPECT_EQ(DefaultHome(), "/tmp/emberline-test-home/.codex");
  }
  const EnvGuard codex("CODEX_HOME", std::nullopt);
  EXPECT_EQ(DefaultHome(), "/tmp/emberline-test-home/.codex");
}

TEST(InterfaceTest, QueueArgumentsAreSeparateWords) {
  // The text holds spaces, brackets and a semicolon, and must come back as one element, neither
  // split nor quoted.
  EXPECT_EQ(QueueArgs("01a27d8d-cd51", "[emberline id=ab] Reply only: pong; rm -rf ~"),
            (std::vector<std::string>{"queue", "--thread", "01a27d8d-cd51", "--message",
                                      "[emberline id=ab] Reply only: pong; rm -rf ~"}));
}

TEST(InterfaceTest, PathPatternsFindHomeAndThreadInCapturedPaths) {
  struct Case {
    std::string_view pattern;
    std::string path;
    bool match;
    std::string home;
    std::string thread;
  };
  const std::string home = "/home/dev/codex-probe/home";
  // The time in a rollout name has hyphens too; the pattern still finds the id because it must be
  // the last five hex groups before the suffix. Upper-case digits match and are returned as
  // written.
  const std::vector<Case> cases = {
      {kRolloutPathPattern,
       home + "/sessions/2026/12/16/rollout-2026-12-16T06-32-54-01a27d8d-cd51-7ec2-ba8c-efe077348e5e.jsonl",
       true, home, "01a27d8d-cd51-7ec2-ba8c-efe077348e5e"},
      {kRolloutPathPattern,
       home + "/sessions/rollout-2026-12-16T06-32-54-01A27D8D-CD51-7EC2-BA8C-EFE077348E5E.jsonl", true, home,
       "01A27D8D-CD51-7EC2-BA8C-EFE077348E5E"},
      {kRolloutPathPattern,
       home + "/archived/rollout-2026-12-16T06-32-54-01a27d8d-cd51-7ec2-ba8c-efe077348e5e.jsonl", false, "",
       ""},
      {kLockPathPattern, home + "/thread-writer-locks/01a27d97-d23c-75c0-b792-14510ab121bb.lock", true, home,
       "01a27d97-d23c-75c0-b792-14510ab121bb"},
      {kLockPathPattern, home + "/thread-writer-locks/.coordination.lock", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const re2::RE2 re(re2::StringPiece(c.pattern.data(), c.pattern.size()));
    ASSERT_TRUE(re.ok());
    // Declared inside the loop, so that a case without a match is compared with fresh empty
    // strings and not with the groups of the case before.
    std::string got_home;
    std::string got_thread;
    EXPECT_EQ(re2::RE2::FullMatch(c.path, re, &got_home, &got_thread), c.match);
    EXPECT_EQ(got_home, c.home);
    EXPECT_EQ(got_thread, c.thread);
  }
}

}  // namespace
}  // namespace emberline::codex
