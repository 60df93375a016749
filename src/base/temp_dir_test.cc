/*
 * Creates real directories and looks at them through the file system. TMPDIR is overridden per
 * scope, with an outer temporary directory as the parent where the test needs one it controls. The
 * cases cover a usable TMPDIR, an unset or empty one, and one that names a missing directory.
 */
#include "base/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/env_guard.h"
#include "base/error.h"
#include "base/files.h"

namespace emberline::base {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, MakesAPrivateDirectoryUnderTmpdirAndRemovesItWithItsContents) {
  const TempDir outer("outer");
  std::string path;
  {
    const EnvGuard tmpdir("TMPDIR", outer.path());
    const TempDir dir("unit");
    // Same prefix as the first, so the two paths differ by mkdtemp's suffix alone.
    const TempDir other("unit");
    path = dir.path();
    EXPECT_EQ(DirName(path), outer.path());
    EXPECT_TRUE(BaseName(path).starts_with("unit-")) << path;
    EXPECT_NE(other.path(), path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask also covers the set-user-ID, set-group-ID and sticky bits, which must be clear.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    EXPECT_EQ(dir.Join("a/b.txt"), path + "/a/b.txt");
    // Nested content makes the destructor's removal recursive; a plain rmdir would fail here.
    fs::create_directories(dir.Join("a/deep"));
    std::ofstream(dir.Join("a/b.txt")) << "x";
    std::ofstream(dir.Join("a/deep/c.txt")) << "y";
  }
  EXPECT_FALSE(PathExists(path));
  EXPECT_TRUE(PathExists(outer.path()));
}

TEST(TempDirTest, FallsBackToTmpWithoutTmpdir) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const EnvGuard tmpdir("TMPDIR", value);
    const TempDir dir;
    EXPECT_EQ(DirName(dir.path()), "/tmp");
    EXPECT_TRUE(BaseName(dir.path()).starts_with("emberline-")) << dir.path();
    EXPECT_TRUE(PathExists(dir.path()));
  }
}

TEST(TempDirTest, ThrowsWhenTmpdirIsMissing) {
  const TempDir outer("outer");
  // mkdtemp does not create parent directories, so it fails with ENOENT.
  const EnvGuard tmpdir("TMPDIR", outer.Join("missing"));
  try {
    const TempDir dir("unit");
    ADD_FAILURE() << "made " << dir.path();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrNotExist)) << e.what();
  }
}

}  // namespace
}  // namespace emberline::base
