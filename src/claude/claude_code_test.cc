/*
 * Checks how a configuration directory, a working directory and a session id become file paths,
 * and which characters session ids and sender addresses may hold. Expected values are literals, so
 * a change to the naming scheme fails here. The first test sets environment variables; the others
 * pass their inputs as arguments.
 */
#include "claude/claude_code.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/env_guard.h"

namespace emberline::claude {
namespace {

using base::EnvGuard;

TEST(ClaudeCodeTest, ConfigDirComesFromTheEnvironmentThenTheHome) {
  struct Case {
    std::optional<std::string> config_dir;
    std::optional<std::string> home;
    std::string want;
  };
  // An empty CLAUDE_CONFIG_DIR counts as unset and falls through to HOME. With HOME empty or unset
  // too, the result is the relative path ".claude".
  const Case cases[] = {
      {"/tmp/cfg", "/home/a", "/tmp/cfg"},          {"", "/home/a", "/home/a/.claude"},
      {std::nullopt, "/home/a", "/home/a/.claude"}, {std::nullopt, "", ".claude"},
      {std::nullopt, std::nullopt, ".claude"},
  };
  for (const Case& c : cases) {
    // Both guards must be alive during the call, because the result depends on the two variables.
    EnvGuard config("CLAUDE_CONFIG_DIR", c.config_dir);
    EnvGuard home("HOME", c.home);
    EXPECT_EQ(DefaultConfigDir(), c.want);
  }
}

TEST(ClaudeCodeTest, PathsOfOneSession) {
  EXPECT_EQ(RegistryDir("/c"), "/c/sessions");
  EXPECT_EQ(RegistryFileName(6717), "6717.json");
  EXPECT_EQ(ProjectsDir("/c"), "/c/projects");
  // Slash and dot both become "-", so the path cannot be recovered from the name: "/home/a/my/app"
  // would give the same folder.
  EXPECT_EQ(EncodeProjectFolder("/home/a/my.app"), "-home-a-my-app");
  EXPECT_EQ(TranscriptPath("/c", "/home/a/my.app", "0de4ed90"), "/c/projects/-home-a-my-app/0de4ed90.jsonl");
  EXPECT_EQ(SubagentsDir("/c/projects/-p/s1.jsonl"), "/c/projects/-p/s1/subagents");
  EXPECT_EQ(SubagentMetaPath("/d/agent-a1.jsonl"), "/d/agent-a1.meta.json");
  EXPECT_TRUE(IsSubagentFileName("agent-a5d1d2240bc3ac56c.jsonl"));
  EXPECT_FALSE(IsSubagentFileName("agent-a5d1d2240bc3ac56c.meta.json"));
  EXPECT_FALSE(IsSubagentFileName("calls.jsonl"));
  EXPECT_FALSE(IsSubagentFileName("agent-a.jsonl.record"));
}

// The folder names Claude Code made for these working directories (captured).
TEST(ClaudeCodeTest, ProjectFolderIsNamedAsClaudeCodeNamesIt) {
  // The part before the run has 26 characters, so a cut at 200 keeps 174 of the 230 letters.
  const std::string long_cwd = "/home/dev/claude-probe/p4/" + std::string(230, 'L');  // 256 characters
  struct Case {
    std::string cwd;
    std::string want;
  };
  const Case cases[] = {
      {"/home/dev/claude-probe/proj_dir.v2", "-home-dev-claude-probe-proj-dir-v2"},
      // "ø" and "é" are one UTF-16 code unit each, the emoji two.
      {"/home/dev/claude-probe/pr\xc3\xb8j \xc3\xa9.x", "-home-dev-claude-probe-pr-j---x"},
      {"/home/dev/claude-probe/p3/emoji\xf0\x9f\x98\x80"
       "dir",
       "-home-dev-claude-probe-p3-emoji--dir"},
      // Longer than 200: cut, then "-" and the hash in base 36.
      {long_cwd, "-home-dev-claude-probe-p4-" + std::string(174, 'L') + "-uppz94"},
      // Exactly 200 characters stay whole.
      {"/" + std::string(199, 'a'), "-" + std::string(199, 'a')},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeProjectFolder(c.cwd), c.want) << c.cwd;
  // Two paths that differ only after the cut get different names through the hash.
  const std::string b = EncodeProjectFolder("/" + std::string(199, 'a') + "b");
  const std::string c = EncodeProjectFolder("/" + std::string(199, 'a') + "c");
  // 201 is the 200 kept characters plus the "-" before the hash, so the names can differ only in
  // the hash.
  EXPECT_EQ(b.substr(0, 201), "-" + std::string(199, 'a') + "-");
  EXPECT_EQ(c.substr(0, 201), b.substr(0, 201));
  EXPECT_NE(b, c);
}

TEST(ClaudeCodeTest, SessionIdsAndSenderAddresses) {
  EXPECT_TRUE(IsSafeSessionID("0de4ed90-6e3b-4f11-8372-a790fe2e92fd"));
  // TranscriptPath uses the id as a file name, so separators, dots and glob characters are
  // refused.
  for (const char* id : {"", "../x", "a/b", "a*", "a?", "[a]", "a.b", "a b", "a_b"}) {
    EXPECT_FALSE(IsSafeSessionID(id)) << id;
  }
  EXPECT_TRUE(IsReadableSenderAddress("uds:/tmp/emberline-1000/reply.sock"));
  EXPECT_TRUE(IsReadableSenderAddress("/home/dev/a%20b/x_y-z.sock"));
  // Deliverer::ReplySink throws for a socket path that fails this check; DefaultSinkDir falls back
  // to /tmp.
  for (const char* addr : {"", "/tmp/a b/reply.sock", "/tmp/a&b", "/tmp/\xc3\xa9", "/tmp/a\"b", "/tmp/a<b"}) {
    EXPECT_FALSE(IsReadableSenderAddress(addr)) << addr;
  }
}

}  // namespace
}  // namespace emberline::claude
