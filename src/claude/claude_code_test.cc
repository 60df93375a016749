#include "claude/claude_code.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace emberline::claude {
namespace {

// Sets or unsets an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ClaudeCodeTest, ConfigDirComesFromTheEnvironmentThenTheHome) {
  struct Case {
    std::optional<std::string> config_dir;
    std::optional<std::string> home;
    std::string want;
  };
  const Case cases[] = {
      {"/tmp/cfg", "/home/a", "/tmp/cfg"},          {"", "/home/a", "/home/a/.claude"},
      {std::nullopt, "/home/a", "/home/a/.claude"}, {std::nullopt, "", ".claude"},
      {std::nullopt, std::nullopt, ".claude"},
  };
  for (const Case& c : cases) {
    EnvGuard config("CLAUDE_CONFIG_DIR", c.config_dir);
    EnvGuard home("HOME", c.home);
    EXPECT_EQ(DefaultConfigDir(), c.want);
  }
}

TEST(ClaudeCodeTest, PathsOfOneSession) {
  EXPECT_EQ(RegistryDir("/c"), "/c/sessions");
  EXPECT_EQ(RegistryFileName(6717), "6717.json");
  EXPECT_EQ(ProjectsDir("/c"), "/c/projects");
  EXPECT_EQ(EncodeProjectFolder("/home/a/my.app"), "-home-a-my-app");
  EXPECT_EQ(EncodeProjectFolder("/home/dev/claude-probe/proj_dir.v2"), "-home-dev-claude-probe-proj-dir-v2");
  EXPECT_EQ(EncodeProjectFolder("/p/\xc3\xa9"), "-p---");  // one "-" per byte of "é"
  EXPECT_EQ(TranscriptPath("/c", "/home/a/my.app", "0de4ed90"), "/c/projects/-home-a-my-app/0de4ed90.jsonl");
  EXPECT_EQ(SubagentsDir("/c/projects/-p/s1.jsonl"), "/c/projects/-p/s1/subagents");
  EXPECT_EQ(SubagentMetaPath("/d/agent-a1.jsonl"), "/d/agent-a1.meta.json");
  EXPECT_TRUE(IsSubagentFileName("agent-a5d1d2240bc3ac56c.jsonl"));
  EXPECT_FALSE(IsSubagentFileName("agent-a5d1d2240bc3ac56c.meta.json"));
  EXPECT_FALSE(IsSubagentFileName("calls.jsonl"));
  EXPECT_FALSE(IsSubagentFileName("agent-a.jsonl.record"));
}

}  // namespace
}  // namespace emberline::claude
