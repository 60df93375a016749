#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/temp_dir.h"
#include "base/time.h"

namespace emberline::base {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(d);
  return names;
}

// Gives every directory of the tree its owner's bits back, so that what a test left behind under a
// closed umask can be removed.
void OpenTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  ::chmod(path.c_str(), 0700);
  for (const std::string& name : Entries(path)) OpenTree(path + "/" + name);
}

// A fresh directory under the system's temporary directory, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  void TearDown() override { OpenTree(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  const TempDir temp_{"emberline-files"};
  const std::string dir_ = temp_.path();
};

// Sets the umask for the life of the object.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(FilesTest, WriteFileAtomicCreatesAPrivateFileWhateverTheUmask) {
  const Umask open_umask(0);
  const std::string path = Path("state.json");
  WriteFileAtomic(path, "{\"a\":1}\n");
  EXPECT_EQ(ReadFile(path), "{\"a\":1}\n");
  EXPECT_EQ(ModeOf(path), kPrivateFileMode);
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"state.json"});

  // An explicit mode is honoured too, also against a strict umask.
  const Umask strict(0077);
  WriteFileAtomic(Path("shared.txt"), "x", 0644);
  EXPECT_EQ(ModeOf(Path("shared.txt")), 0644u);
}

TEST_F(FilesTest, WriteFileAtomicReplacesTheWholeFile) {
  const std::string path = Path("config.json");
  WriteFileAtomic(path, std::string(100'000, 'a'));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Loosened by someone else: the replacement is private again.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  WriteFileAtomic(path, "short");
  EXPECT_EQ(ReadFile(path), "short");
  EXPECT_EQ(ModeOf(path), kPrivateFileMode);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A new inode renamed into place, never the old file rewritten.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"config.json"});

  WriteFileAtomic(path, "");
  EXPECT_EQ(ReadFile(path), "");
}

TEST_F(FilesTest, WriteFileAtomicLeavesNoTemporaryFileOnFailure) {
  // The target directory does not exist.
  try {
    WriteFileAtomic(Path("missing/dir/file"), "x");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrNotExist)) << e.what();
  }
  EXPECT_TRUE(Entries(dir_).empty());

  // The target is a directory: the rename fails after the temporary file was written.
  ASSERT_EQ(::mkdir(Path("taken").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("taken/inside").c_str(), 0700), 0);
  EXPECT_THROW(WriteFileAtomic(Path("taken"), "x"), Error);
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"taken"});
  EXPECT_EQ(Entries(Path("taken")), std::set<std::string>{"inside"});
}

// What a process killed between writing its temporary file and renaming it leaves: only exact temporary
// names of the targets asked for, old enough, and regular files go; nothing else is touched.
TEST_F(FilesTest, RemoveAtomicLeftoversRemovesOnlyOldTemporariesOfOurTargets) {
  const Time now = Time::FromUnix(1'700'000'000);
  const auto write = [&](const std::string& name, Duration age) {
    const std::string path = Path(name);
    WriteAll(Fd(::open(path.c_str(), O_WRONLY | O_CREAT, 0600)).get(), "x", path);
    const timespec times[2] = {{now.Add(-age).Unix(), 0}, {now.Add(-age).Unix(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const std::string killed = BaseName(AtomicTempPath(Path("config.json")));
  EXPECT_TRUE(killed.starts_with(".config.json.tmp-")) << killed;
  EXPECT_EQ(killed.size(), std::string(".config.json.tmp-").size() + 16);
  const std::string young = BaseName(AtomicTempPath(Path("config.json")));
  const std::string other_target = BaseName(AtomicTempPath(Path("pricing.json")));
  write("config.json", std::chrono::hours(5));
  write(killed, std::chrono::minutes(61));
  write(young, std::chrono::minutes(59));
  write(other_target, std::chrono::hours(5));
  const std::vector<std::string> not_temporaries = {
      ".config.json.tmp-0123456789abcdeg",  // not hexadecimal
      ".config.json.tmp-0123456789ABCDEF",  // not lower case
      ".config.json.tmp-0123456789abcde",   // one digit short
      "config.json.tmp-0123456789abcdef",   // no leading dot
      ".config.json-0123456789abcdef",      // no ".tmp-"
  };
  for (const std::string& name : not_temporaries) write(name, std::chrono::hours(5));
  const std::string dir_named_like_one = ".config.json.tmp-0123456789abcdef";
  ASSERT_EQ(::mkdir(Path(dir_named_like_one).c_str(), 0700), 0);
  ASSERT_EQ(::symlink("config.json", Path(".config.json.tmp-fedcba9876543210").c_str()), 0);

  RemoveAtomicLeftovers(
      dir_, [](std::string_view name) { return name == "config.json"; }, now.Add(-std::chrono::hours(1)));
  std::set<std::string> want = {"config.json", young, other_target, dir_named_like_one,
                                ".config.json.tmp-fedcba9876543210"};
  want.insert(not_temporaries.begin(), not_temporaries.end());
  EXPECT_EQ(Entries(dir_), want);

  RemoveAtomicLeftovers(
      Path("missing"), [](std::string_view) { return true; }, now);  // nothing thrown
}

TEST_F(FilesTest, ReadFileOfAMissingFileIsNotExist) {
  try {
    (void)ReadFile(Path("nope"));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrNotExist));
    EXPECT_NE(std::string(e.what()).find(Path("nope")), std::string::npos);
  }
}

TEST_F(FilesTest, MakePrivateDirCreatesParentsPrivate) {
  const Umask open_umask(0);
  const std::string deep = Path("a/b/c");
  MakePrivateDir(deep);
  EXPECT_EQ(ModeOf(Path("a")), kPrivateDirMode);
  EXPECT_EQ(ModeOf(Path("a/b")), kPrivateDirMode);
  EXPECT_EQ(ModeOf(deep), kPrivateDirMode);
  // Again: nothing to do, no error.
  MakePrivateDir(deep);
  MakePrivateDir(deep + "/");
  EXPECT_EQ(ModeOf(deep), kPrivateDirMode);

  // A umask that takes the owner's own bits away does not leave new parents closed to their owner.
  {
    const Umask closed(0277);
    MakePrivateDir(Path("p/q"));
  }
  EXPECT_EQ(ModeOf(Path("p")), kPrivateDirMode);
  EXPECT_EQ(ModeOf(Path("p/q")), kPrivateDirMode);
}

TEST_F(FilesTest, MakePrivateDirTightensTheDirectoryButNotItsExistingParents) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("wide").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Path("wide").c_str(), 0755), 0);

  MakePrivateDir(Path("wide"));
  EXPECT_EQ(ModeOf(Path("wide")), kPrivateDirMode);

  // Creating below an existing directory leaves that directory as it was.
  ASSERT_EQ(::mkdir(Path("shared").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Path("shared").c_str(), 0755), 0);
  MakePrivateDir(Path("shared/app/state"));
  EXPECT_EQ(ModeOf(Path("shared/app/state")), kPrivateDirMode);
  EXPECT_EQ(ModeOf(Path("shared/app")), kPrivateDirMode);
  EXPECT_EQ(ModeOf(Path("shared")), 0755u);
  EXPECT_EQ(ModeOf(dir_), 0755u);
}

TEST_F(FilesTest, MakePrivateDirRefusesAFile) {
  WriteFileAtomic(Path("file"), "x");
  EXPECT_THROW(MakePrivateDir(Path("file")), Error);
  EXPECT_THROW(MakePrivateDir(Path("file/sub")), Error);
  EXPECT_THROW(MakePrivateDir(""), Error);
}

TEST_F(FilesTest, ChmodIfExistsAndPathExists) {
  EXPECT_NO_THROW(ChmodIfExists(Path("absent"), 0600));
  EXPECT_FALSE(PathExists(Path("absent")));
  WriteFileAtomic(Path("f"), "x");
  EXPECT_TRUE(PathExists(Path("f")));
  ChmodIfExists(Path("f"), 0640);
  EXPECT_EQ(ModeOf(Path("f")), 0640u);
}

TEST(PathTest, DirNameBaseNameJoinPath) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  };
  const Case cases[] = {
      {"/a/b/c.json", "/a/b", "c.json"},
      {"c.json", ".", "c.json"},
      {"/c", "/", "c"},
      {"a/b/", "a", "b"},
      {"a//b", "a", "b"},
      {"/", "/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirName(c.path), c.dir);
    EXPECT_EQ(BaseName(c.path), c.base);
  }
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FdTest, ClosesWhatItOwnsOnceAndHandsOwnershipOn) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    const Fd read_end(ends[0]);
    Fd write_end(ends[1]);
    EXPECT_EQ(read_end.get(), ends[0]);
    Fd moved(std::move(write_end));
    EXPECT_FALSE(write_end.valid());  // the moved-from owner holds nothing
    EXPECT_EQ(moved.get(), ends[1]);
    EXPECT_EQ(moved.Close(), 0);
    EXPECT_FALSE(moved.valid());
    EXPECT_FALSE(IsOpen(ends[1]));
    EXPECT_EQ(moved.Close(), 0) << "closing again does nothing";
  }
  EXPECT_FALSE(IsOpen(ends[0])) << "closed with its owner";

  ASSERT_EQ(::pipe(ends), 0);
  Fd kept;
  {
    Fd owner(ends[0]);
    kept = std::move(owner);
    Fd giving_up(ends[1]);
    EXPECT_EQ(giving_up.release(), ends[1]);
    EXPECT_FALSE(giving_up.valid());
  }
  EXPECT_TRUE(IsOpen(ends[0])) << "moved on, not closed";
  EXPECT_TRUE(IsOpen(ends[1])) << "released, not closed";
  ASSERT_EQ(::close(ends[1]), 0);
  kept = Fd();
  EXPECT_FALSE(IsOpen(ends[0])) << "an owner assigned anew closes what it held";
  EXPECT_EQ(Fd(ends[1]).Close(), EBADF) << "a failed close gives its errno";
}

}  // namespace
}  // namespace emberline::base
