#include "proc/project.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/temp_dir.h"

namespace emberline::proc {
namespace {

namespace fs = std::filesystem;

TEST(ProcCleanPathTest, IsLexical) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"a/./b/../c", "a/c"},
      {"/../a", "/a"},     {"../../a", "../../a"},
      {"a/..", "."},       {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// A home directory in a fresh temporary tree and a finder that records every probe.
class ProcProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ + "/home/u";
    fs::create_directories(home_);
  }

  ProjectOptions Recording() {
    return ProjectOptions{
        .home = [this] { return home_; },
        .exists =
            [this](const std::string& path) {
              probes_.push_back(path);
              return fs::exists(path);
            },
    };
  }
  void Mkdir(const std::string& path) { fs::create_directories(path); }

  const base::TempDir temp_{"project-test"};
  const std::string tmp_ = temp_.path();
  std::string home_;
  std::vector<std::string> probes_;
};

TEST_F(ProcProjectTest, NearestMarkedAncestorBelowHome) {
  Mkdir(home_ + "/repo/.git");
  Mkdir(home_ + "/repo/a/b");
  Mkdir(home_ + "/plain/x");
  Mkdir(home_ + "/wt/sub");  // a ".git" file of a work tree counts too
  std::ofstream(home_ + "/wt/.git") << "gitdir: /elsewhere\n";
  Mkdir(home_ + "/jj/.jj");

  ProjectRoots roots(Recording());
  EXPECT_EQ(roots.ProjectOf(home_ + "/repo/a/b"), home_ + "/repo");
  EXPECT_EQ(roots.ProjectOf(home_ + "/repo/a/b/"), home_ + "/repo");  // the root is given cleaned
  EXPECT_EQ(roots.ProjectOf(home_ + "/wt/sub"), home_ + "/wt");
  EXPECT_EQ(roots.ProjectOf(home_ + "/jj"), home_ + "/jj");
  // No marker up to home: the argument exactly as given.
  EXPECT_EQ(roots.ProjectOf(home_ + "/plain/x//"), home_ + "/plain/x//");
  EXPECT_EQ(roots.ProjectOf(""), "");
}

TEST_F(ProcProjectTest, HomeIsNeverProbed) {
  Mkdir(home_ + "/.git");
  Mkdir(home_ + "/notes/deep");
  ProjectRoots roots(Recording());
  EXPECT_EQ(roots.ProjectOf(home_ + "/notes/deep"), home_ + "/notes/deep");
  EXPECT_EQ(roots.ProjectOf(home_), home_);
  for (const std::string& probe : probes_) EXPECT_NE(CleanPath(probe + "/.."), home_) << probe;
  EXPECT_EQ(probes_.size(), 8u);  // four markers in each of notes/deep and notes

  // A home given with a trailing slash still stops the walk.
  ProjectRoots slashed(ProjectOptions{.home = [this] { return home_ + "/"; }, .exists = Recording().exists});
  EXPECT_EQ(slashed.ProjectOf(home_ + "/notes"), home_ + "/notes");
}

TEST_F(ProcProjectTest, OutsideHomeTheWalkReachesTheRoot) {
  std::vector<std::string> probes;
  ProjectRoots roots(ProjectOptions{
      .home = [this] { return home_; },
      .exists =
          [&probes](const std::string& path) {
            probes.push_back(path);
            return false;
          },
  });
  EXPECT_EQ(roots.ProjectOf("/srv/a/../b/"), "/srv/a/../b/");
  const std::vector<std::string> want = {
      "/srv/b/.git", "/srv/b/.hg", "/srv/b/.svn", "/srv/b/.jj", "/srv/.git", "/srv/.hg",
      "/srv/.svn",   "/srv/.jj",   "/.git",       "/.hg",       "/.svn",     "/.jj",
  };
  EXPECT_EQ(probes, want);

  probes.clear();
  EXPECT_EQ(roots.ProjectOf("rel/dir"), "rel/dir");  // relative: up to the current directory
  EXPECT_EQ(probes.size(), 12u);
  EXPECT_EQ(probes.back(), ".jj");
}

TEST_F(ProcProjectTest, AnswersAreCachedForGood) {
  Mkdir(home_ + "/later/inner");
  ProjectRoots roots(Recording());
  EXPECT_EQ(roots.ProjectOf(home_ + "/later/inner"), home_ + "/later/inner");
  const size_t probed = probes_.size();

  Mkdir(home_ + "/later/.git");
  EXPECT_EQ(roots.ProjectOf(home_ + "/later/inner"), home_ + "/later/inner");
  EXPECT_EQ(probes_.size(), probed);
  // Another text for the same directory is a new question.
  EXPECT_EQ(roots.ProjectOf(home_ + "/later/inner/"), home_ + "/later");
}

TEST_F(ProcProjectTest, DanglingMarkerLinkDoesNotCount) {
  Mkdir(home_ + "/dangling/sub");
  fs::create_symlink(tmp_ + "/missing", home_ + "/dangling/.git");
  ProjectRoots roots(ProjectOptions{.home = [this] { return home_; }, .exists = {}});  // real status queries
  EXPECT_EQ(roots.ProjectOf(home_ + "/dangling/sub"), home_ + "/dangling/sub");
}

TEST_F(ProcProjectTest, ProcessWideFinderUsesTheRealFileSystem) {
  // The temporary tree lies outside the real home, so the default walk reaches it.
  Mkdir(tmp_ + "/proj/.hg");
  Mkdir(tmp_ + "/proj/src/lib");
  EXPECT_EQ(ProjectOf(tmp_ + "/proj/src/lib"), tmp_ + "/proj");
}

}  // namespace
}  // namespace emberline::proc
