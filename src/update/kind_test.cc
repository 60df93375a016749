/*
 * Checks install detection against real files in temporary directories, while the profile kind and
 * the environment are passed in as arguments. Layout builds the program tree, Env turns a map into
 * the look-up function, and the tests add or remove kind files step by step, so the order of
 * statements within a test matters. The path check and the package-manager commands are tested
 * without touching the disk.
 */
#include "update/kind.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "base/files.h"
#include "base/temp_dir.h"

namespace emberline::update {
namespace {

// A program at <root>/opt/app/bin/emberline with a "libexec" directory beside "bin".
struct Layout {
  // Declared first because the members below build their paths from it, and members are
  // initialised in declaration order.
  base::TempDir dir{"kind"};
  std::string bin = dir.Join("opt/app/bin");
  std::string libexec = dir.Join("opt/app/libexec");
  std::string program = bin + "/emberline";
  Layout() {
    // Listed from parent to child, so each directory's parent already exists when its turn comes.
    for (const std::string& d : {dir.Join("opt"), dir.Join("opt/app"), bin, libexec}) base::MakePrivateDir(d);
    base::WriteFileAtomic(program, "#!/bin/sh\n", 0755);
  }
};

std::function<std::string(const std::string&)> Env(std::map<std::string, std::string> vars) {
  // Captures the map by value, since the returned function outlives the parameter.
  return [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(KindTest, KindFileBesideTheProgramThenInLibexec) {
  Layout l;
  EXPECT_EQ(DetectInstallFrom("deb", l.program, Env({})).kind, "deb");
  // A profile kind outside the list falls back to "dev" instead of being passed through.
  EXPECT_EQ(DetectInstallFrom("nonsense", l.program, Env({})).kind, "dev");

  // The spaces and the newline check that the content is trimmed before it is compared.
  base::WriteFileAtomic(l.libexec + "/install-kind", "  rpm\n");
  EXPECT_EQ(DetectInstallFrom("deb", l.program, Env({})).kind, "rpm");
  // A file beside the program with another text is passed over.
  base::WriteFileAtomic(l.bin + "/install-kind", "portable\n");
  EXPECT_EQ(DetectInstallFrom("deb", l.program, Env({})).kind, "rpm");
  // Both files now hold a valid kind, "archive" here and "rpm" in libexec, so the result shows
  // that the one beside the program wins.
  base::WriteFileAtomic(l.bin + "/install-kind", "archive");
  const Install in = DetectInstallFrom("deb", l.program, Env({}));
  EXPECT_EQ(in.kind, "archive");
  EXPECT_EQ(in.exe, l.program);
  EXPECT_EQ(in.target, l.program);

  // The file of the unresolved path counts when the resolved one has none.
  base::TempDir links("links");
  base::MakePrivateDir(links.Join("bin"));
  ASSERT_EQ(::symlink(l.program.c_str(), links.Join("bin/emberline").c_str()), 0);
  ::unlink((l.bin + "/install-kind").c_str());
  ::unlink((l.libexec + "/install-kind").c_str());
  // Both files near the real program are gone by now, which leaves this one beside the link as the
  // only candidate.
  base::WriteFileAtomic(links.Join("bin/install-kind"), "brew");
  const Install linked = DetectInstallFrom("deb", links.Join("bin/emberline"), Env({}));
  EXPECT_EQ(linked.kind, "brew");
  // The kind came from the link's directory, yet `exe` still names the file the link points to.
  EXPECT_EQ(linked.exe, l.program);

  // With no program path there is nowhere to look for a kind file, so the profile's kind stands
  // and both paths stay empty.
  const Install unknown = DetectInstallFrom("archive", "", Env({}));
  EXPECT_EQ(unknown.kind, "archive");
  EXPECT_EQ(unknown.exe, "");
  EXPECT_EQ(unknown.target, "");
}

TEST(KindTest, AppImageMountDecidesTheKindAndTarget) {
  Layout l;
  // The profile and the kind file agree on "deb", so an "appimage" result can only come from the
  // environment.
  base::WriteFileAtomic(l.bin + "/install-kind", "deb");
  const std::string image = l.dir.Join("Emberline.AppImage");
  // Running inside the mount: whatever the kind file says.
  Install in =
      DetectInstallFrom("deb", l.program, Env({{"APPIMAGE", image}, {"APPDIR", l.dir.Join("opt/app")}}));
  EXPECT_EQ(in.kind, "appimage");
  EXPECT_EQ(in.target, image);
  EXPECT_EQ(in.exe, l.program);
  // Outside the given mount: unchanged.
  base::TempDir other("mount");
  in = DetectInstallFrom("deb", l.program, Env({{"APPIMAGE", image}, {"APPDIR", other.path()}}));
  EXPECT_EQ(in.kind, "deb");
  EXPECT_EQ(in.target, l.program);
  // No mount named: only a kind that already is "appimage" takes the image as target.
  ::unlink((l.bin + "/install-kind").c_str());
  // With the kind file removed, the profile's kind reaches the APPDIR-less rule unchanged:
  // "appimage" takes the image, "deb" keeps the program.
  EXPECT_EQ(DetectInstallFrom("appimage", l.program, Env({{"APPIMAGE", image}})).target, image);
  EXPECT_EQ(DetectInstallFrom("deb", l.program, Env({{"APPIMAGE", image}})).target, l.program);
}

TEST(KindTest, Within) {
  // The less obvious cases: "/a/bc" shares only text with "/a/b", "/a/b/../c" normalises to
  // "/a/c", a relative path never matches an absolute directory, and "..b" is an ordinary name.
  struct Case {
    const char* path;
    const char* dir;
    bool want;
  } cases[] = {
      {"/a/b/c", "/a/b", true}, {"/a/b", "/a/b", true}, {"/a/b/", "/a/b", true},
      {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},  {"/a/b/../c", "/a/b", false},
      {"a/b", "/a", false},     {"/x/..b", "/x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.dir);
    EXPECT_EQ(Within(c.path, c.dir), c.want);
  }
}

TEST(KindTest, PackageManagerCommands) {
  auto none = [](const std::string&) { return false; };
  // Answers true for this one path only, so the test also pins the location that is probed.
  auto zypper = [](const std::string& p) { return p == "/usr/bin/zypper"; };
  EXPECT_EQ(KindCommand("deb", none), "sudo apt update && sudo apt install --only-upgrade emberline");
  EXPECT_EQ(KindCommand("rpm", none), "sudo dnf upgrade --refresh emberline");
  EXPECT_EQ(KindCommand("rpm", zypper), "sudo zypper update emberline");
  EXPECT_EQ(KindCommand("arch", none), "sudo pacman -Syu emberline");
  EXPECT_EQ(KindCommand("brew", none), "brew upgrade emberline");
  // Kinds without a package manager give nullopt, not an empty command.
  EXPECT_EQ(KindCommand("archive", none), std::nullopt);
  EXPECT_EQ(KindCommand("dev", none), std::nullopt);
}

}  // namespace
}  // namespace emberline::update
