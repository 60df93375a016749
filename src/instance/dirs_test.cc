/*
 * Exercises the directory rules against the real environment, working directory and file system.
 * Variables are set through EnvGuard objects held in the scope that needs them, and one test
 * changes the working directory, so these tests share process-wide state and must not run at the
 * same time in one process.
 */
#include "instance/dirs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/env_guard.h"
#include "base/error.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/temp_dir.h"

namespace emberline::instance {
namespace {

using ::testing::StartsWith;

std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf);
}

TEST(DirsTest, DefaultDataDirFollowsAnAbsoluteStateHome) {
  base::EnvGuard home("HOME", "/home/u");
  {
    base::EnvGuard state("XDG_STATE_HOME", "/state");
    EXPECT_EQ(DefaultDataDir(), "/state/emberline");
    EXPECT_EQ(LockDir(), "/state/emberline/locks");
  }
  // A relative state home and an empty one must both lead to the default under HOME.
  for (const char* state_home : {"relative/state", ""}) {
    base::EnvGuard state("XDG_STATE_HOME", state_home);
    EXPECT_EQ(DefaultDataDir(), "/home/u/.local/state/emberline");
  }
  base::EnvGuard no_state("XDG_STATE_HOME", std::nullopt);
  base::EnvGuard no_home("HOME", std::nullopt);
  try {
    (void)DefaultDataDir();
    FAIL() << "no error without a home";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.message(), StartsWith("locate data dir: "));
  }
}

TEST(DirsTest, DataDirPrefersFlagThenEnvironmentThenPortableThenDefault) {
  base::EnvGuard state("XDG_STATE_HOME", "/state");
  // The value is relative and untidy on purpose: it must come out absolute and cleaned, as
  // "/from-env/x" under the working directory.
  base::EnvGuard env("EMBERLINE_DATA_DIR", "from-env/./x/");
  // Cleaning works on the text alone: "/flag/.." cancels out without "/flag" having to exist.
  EXPECT_EQ(DataDir("/flag/../d", "deb"), "/d");
  EXPECT_EQ(DataDir("rel", "deb"), Cwd() + "/rel");
  EXPECT_EQ(DataDir("", "deb"), Cwd() + "/from-env/x");

  // An empty variable counts as unset, which lets the install kind decide in the next checks.
  base::EnvGuard no_env("EMBERLINE_DATA_DIR", "");
  EXPECT_EQ(DataDir("", "deb"), "/state/emberline");
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  EXPECT_EQ(DataDir("", "windows-portable"), base::DirName(std::string(exe, n)) + "/emberline-data");
  // The lock directory ignores the data directory's settings.
  base::EnvGuard other("EMBERLINE_DATA_DIR", "/elsewhere");
  EXPECT_EQ(LockDir(), "/state/emberline/locks");
}

TEST(DirsTest, AgentDirsComeFromTheirVariablesOrTheHome) {
  base::EnvGuard home("HOME", "/home/u");
  {
    base::EnvGuard claude("CLAUDE_CONFIG_DIR", "/c");
    base::EnvGuard codex("CODEX_HOME", "/x");
    const AgentDirs dirs = CurrentAgentDirs();
    EXPECT_EQ(dirs.claude, "/c");
    EXPECT_EQ(dirs.codex, "/x");
  }
  // One variable is empty and the other unset; both must fall back to the home.
  base::EnvGuard claude("CLAUDE_CONFIG_DIR", "");
  base::EnvGuard codex("CODEX_HOME", std::nullopt);
  AgentDirs dirs = CurrentAgentDirs();
  EXPECT_EQ(dirs.claude, "/home/u/.claude");
  EXPECT_EQ(dirs.codex, "/home/u/.codex");
  base::EnvGuard no_home("HOME", std::nullopt);
  dirs = CurrentAgentDirs();
  EXPECT_EQ(dirs.claude, ".claude");
  EXPECT_EQ(dirs.codex, ".codex");
}

TEST(DirsTest, KeyNamesTheDirectoriesHoweverTheyAreSpelled) {
  base::TempDir dir("dirs");
  base::MakePrivateDir(dir.Join("real/claude"));
  base::MakePrivateDir(dir.Join("real/codex"));
  ASSERT_EQ(symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);
  const AgentDirs real{dir.Join("real/claude"), dir.Join("real/codex")};
  const std::string key = real.Key();
  char resolved[4096];
  // The temporary directory may itself lie behind a symbolic link. Key resolves links, so the
  // expected bytes are built from the resolved path.
  ASSERT_NE(realpath(dir.path().c_str(), resolved), nullptr);
  const std::string base = resolved;
  EXPECT_EQ(key, base::Sha256Hex(base + "/real/claude" + std::string(1, '\0') + base + "/real/codex" +
                                 std::string(1, '\0'))
                     .substr(0, 16));
  // The second path cleans to "link/codex", and the link then leads to "real/codex", the directory
  // hashed above.
  EXPECT_EQ((AgentDirs{dir.Join("link/claude"), dir.Join("./real/../link/codex/")}).Key(), key);
  // Swapping the two directories must change the key, since their order is part of the hashed
  // bytes.
  EXPECT_NE((AgentDirs{real.codex, real.claude}).Key(), key);

  const std::string cwd = Cwd();
  // Relative paths are resolved against the working directory, so the test moves into the
  // temporary one; the keys below depend on this until the move back.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ((AgentDirs{"./real/claude", "link/codex"}).Key(), key);
  // Paths that do not exist are compared as absolute, cleaned paths.
  EXPECT_EQ((AgentDirs{"missing//a/", "b"}).Key(), (AgentDirs{base + "/missing/a", base + "/b"}).Key());
  // Empty paths are not turned into the working directory, which leaves just the two zero bytes to
  // hash.
  EXPECT_EQ((AgentDirs{"", ""}).Key(), base::Sha256Hex(std::string(2, '\0')).substr(0, 16));
  // The old working directory is restored so that later tests do not start inside the temporary
  // directory.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

}  // namespace
}  // namespace emberline::instance
