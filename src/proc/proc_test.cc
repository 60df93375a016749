#include "proc/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/temp_dir.h"

namespace emberline::proc {
namespace {

namespace fs = std::filesystem;

// A fake process table in a temporary directory.
class FakeProc {
 public:
  void File(const std::string& rel, const std::string& content) const {
    const fs::path path = fs::path(root_) / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  void Link(const std::string& rel, const std::string& target) const {
    const fs::path path = fs::path(root_) / rel;
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
  }
  // A process with a command line, an executable link (none when empty) and a stat line.
  void Process(int pid, const std::string& cmdline, const std::string& exe, const std::string& stat) const {
    const std::string dir = std::to_string(pid);
    File(dir + "/cmdline", cmdline);
    if (!exe.empty()) Link(dir + "/exe", exe);
    File(dir + "/stat", stat);
  }

  [[nodiscard]] const std::string& Root() const { return root_; }
  [[nodiscard]] Table Probes() const { return Table(Options{.root = root_}); }

 private:
  const base::TempDir dir_{"proc-test"};
  const std::string root_ = dir_.path();
};

// A stat line of a process named `comm` with parent `ppid` and start stamp `start` in field 22.
std::string StatLine(int pid, const std::string& comm, int ppid, const std::string& start) {
  std::string line = std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid);
  for (int field = 5; field < 22; ++field) line += " " + std::to_string(field * 10);
  return line + " " + start + " 4096 77 18446744073709551615\n";
}

TEST(ProcTest, DefaultRootIsTheRealProcessTable) {
  EXPECT_EQ(Table().Root(), "/proc");
  EXPECT_EQ(WithDefaults({}).root, "/proc");
  EXPECT_EQ(WithDefaults({.root = "/tmp/x"}).root, "/tmp/x");
}

TEST(ProcTest, StatLineIsReadAfterTheLastClosingParenthesis) {
  const FakeProc fake;
  struct Case {
    int pid;
    std::string stat;
    std::string start;
    int64_t ppid;
  };
  const std::vector<Case> cases = {
      {10, StatLine(10, "codex", 1, "5550001"), "5550001", 1},
      {11, StatLine(11, "we ird) (name ) x", 42, "5550002"), "5550002", 42},
      {12, StatLine(12, "a)b", 7, "5550003"), "5550003", 7},
      // Fewer than 20 fields after the name: no stamp, still a parent.
      {13, "13 (short) S 99 1 2 3\n", "", 99},
      {14, "14 no parenthesis S 99 " + std::string(60, '1') + "\n", "", 0},
      {15, "15 (bad) S x9 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22\n", "22", 0},
      {16, "", "", 0},
      // A record longer than one read of it: its end is read too.
      {17, StatLine(17, std::string(5000, ')'), 3, "5550004"), "5550004", 3},
  };
  for (const Case& c : cases) fake.File(std::to_string(c.pid) + "/stat", c.stat);
  const Table t = fake.Probes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(t.StartTime(c.pid), c.start);
    EXPECT_EQ(t.Parent(c.pid), c.ppid);
  }
  EXPECT_EQ(t.StartTime(404), "");  // no such process
  EXPECT_EQ(t.Parent(404), 0);
}

TEST(ProcTest, NonPositivePidsAreNeverRead) {
  const FakeProc fake;
  // Even a table that has such directories answers with the empty value.
  fake.File("0/stat", StatLine(0, "zero", 3, "1"));
  fake.File("0/environ", std::string("A=1\0", 4));
  fake.Link("0/cwd", "/somewhere");
  fake.Link("0/fd/1", "/dev/null");
  const Table t = fake.Probes();
  EXPECT_EQ(t.StartTime(0), "");
  EXPECT_EQ(t.Parent(0), 0);
  EXPECT_FALSE(t.Alive(0, ""));
  EXPECT_FALSE(t.Alive(-1, ""));
  EXPECT_FALSE(t.Env(0, "A").has_value());
  EXPECT_EQ(t.Cwd(0), "");
  EXPECT_TRUE(t.OpenFiles(0).empty());
}

TEST(ProcTest, AliveComparesStartStamps) {
  const FakeProc fake;
  fake.File("77/stat", StatLine(77, "agent", 1, "123456"));
  fake.File("78/stat", "78 (broken)\n");  // readable, but without a stamp
  const Table t = fake.Probes();
  EXPECT_TRUE(t.Alive(77, "123456"));
  EXPECT_TRUE(t.Alive(77, ""));         // any live process with that pid
  EXPECT_FALSE(t.Alive(77, "123457"));  // the pid was reused by a later process
  EXPECT_FALSE(t.Alive(78, ""));
  EXPECT_FALSE(t.Alive(79, ""));
}

TEST(ProcTest, ListMatchesExecutableOrFirstArgument) {
  const FakeProc fake;
  using std::string_literals::operator""s;
  // Executable replaced on disk, in upper case with ".EXE": its name is codex.
  fake.Process(200, "node\0/x/cli.js\0"s, "/opt/Tools/Codex.EXE (deleted)", StatLine(200, "node", 1, "900"));
  // Executable link unreadable; the first argument names the program.
  fake.Process(30, "/usr/local/bin/codex\0--yolo\0"s, "", StatLine(30, "codex", 2, "901"));
  // Inner empty arguments stay, trailing NULs go.
  fake.Process(1000, "claude\0\0b\0\0"s, "/usr/bin/other", StatLine(1000, "claude", 3, "902"));
  // Not ours, and a kernel thread without command line.
  fake.Process(4, "bash\0-l\0"s, "/usr/bin/bash", StatLine(4, "bash", 1, "903"));
  fake.Process(5, "", "", StatLine(5, "kworker/0:1", 2, "904"));
  // Matching both by executable and by argument is listed once; the stat file may be missing.
  fake.File("31/cmdline", "codex\0"s);
  fake.Link("31/exe", "/bin/codex");
  // Entries that are not processes.
  fake.File("self/cmdline", "codex\0"s);
  fake.File("12a/cmdline", "codex\0"s);

  const std::vector<Proc> got = fake.Probes().List({"Codex", "CLAUDE"});
  const std::vector<Proc> want = {
      {.pid = 1000, .exe = "/usr/bin/other", .args = {"claude", "", "b"}, .start = "902", .ppid = 3},
      {.pid = 200,
       .exe = "/opt/Tools/Codex.EXE (deleted)",
       .args = {"node", "/x/cli.js"},
       .start = "900",
       .ppid = 1},
      {.pid = 30, .exe = "", .args = {"/usr/local/bin/codex", "--yolo"}, .start = "901", .ppid = 2},
      {.pid = 31, .exe = "/bin/codex", .args = {"codex"}, .start = "", .ppid = 0},
  };
  EXPECT_EQ(got, want);  // in order of the pid as text
}

TEST(ProcTest, ListNamesAreNotCleaned) {
  const FakeProc fake;
  using std::string_literals::operator""s;
  fake.Process(9, "C:\\bin\\codex.exe\0"s, "", StatLine(9, "codex", 1, "1"));
  const Table t = fake.Probes();
  EXPECT_EQ(t.List({"codex"}).size(), 1u);  // backslashes separate, ".exe" goes
  EXPECT_TRUE(t.List({"codex.exe"}).empty());
  EXPECT_TRUE(t.List({"/bin/codex"}).empty());
  EXPECT_TRUE(t.List({}).empty());
}

TEST(ProcTest, ProgramNameDropsTheDeletedMarkDirectoriesCaseAndExe) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/codex", "codex"},
      {"/opt/Tools/Codex.EXE (deleted)", "codex"},
      {"C:\\bin\\codex.exe", "codex"},
      {"codex.exe.exe", "codex.exe"},
      {"codex (deleted) (deleted)", "codex (deleted)"},
      {"/bin/", ""},
      {"", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ProgramName(path), want) << path;
}

TEST(ProcTest, ListOfAMissingTableIsEmpty) {
  EXPECT_TRUE(Table(Options{.root = "/nonexistent/proc-root"}).List({"codex"}).empty());
}

TEST(ProcTest, EnvFindsTheExactKey) {
  const FakeProc fake;
  using std::string_literals::operator""s;
  fake.File("50/environ", "PATHX=1\0PATH=/bin\0PATH=/second\0EMPTY=\0HOME=/h"s);
  const Table t = fake.Probes();
  EXPECT_EQ(t.Env(50, "PATH"), std::optional<std::string>("/bin"));
  EXPECT_EQ(t.Env(50, "EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(t.Env(50, "HOME"), std::optional<std::string>("/h"));  // last entry without its NUL
  EXPECT_FALSE(t.Env(50, "PAT").has_value());
  EXPECT_FALSE(t.Env(50, "MISSING").has_value());
  EXPECT_FALSE(t.Env(51, "PATH").has_value());  // unreadable
}

TEST(ProcTest, CwdAndOpenFilesReadLinks) {
  const FakeProc fake;
  fake.Link("60/cwd", "/home/u/project");
  fake.Link("60/fd/2", "/dev/pts/1");
  fake.Link("60/fd/10", "/home/u/.codex/sessions/rollout.jsonl");
  fake.Link("60/fd/3", "socket:[12345]");
  fake.File("60/fd/4", "not a link");
  const Table t = fake.Probes();
  EXPECT_EQ(t.Cwd(60), "/home/u/project");
  EXPECT_EQ(t.Cwd(61), "");
  const std::vector<std::string> want = {"/home/u/.codex/sessions/rollout.jsonl", "/dev/pts/1",
                                         "socket:[12345]"};
  EXPECT_EQ(t.OpenFiles(60), want);
  EXPECT_TRUE(t.OpenFiles(61).empty());
  EXPECT_TRUE(HasOpenFiles());
}

TEST(ProcTest, RealProcessTableKnowsThisProcess) {
  const int64_t self = ::getpid();
  EXPECT_FALSE(StartTime(self).empty());
  EXPECT_EQ(Parent(self), ::getppid());
  EXPECT_EQ(Cwd(self), fs::current_path().string());

  const std::string exe = fs::read_symlink("/proc/self/exe").filename().string();
  bool listed = false;
  for (const Proc& p : List({exe})) listed = listed || p.pid == self;
  EXPECT_TRUE(listed);

  const std::string path = (fs::temp_directory_path() / ("proc-open-" + std::to_string(self))).string();
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::vector<std::string> files = OpenFiles(self);
  ::close(fd);
  ::unlink(path.c_str());
  EXPECT_NE(std::find(files.begin(), files.end(), path), files.end());
}

TEST(ProcTest, AliveFollowsARealChildProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string stamp = StartTime(child);
  EXPECT_FALSE(stamp.empty());
  EXPECT_TRUE(Alive(child, stamp));
  EXPECT_TRUE(Alive(child, ""));
  EXPECT_FALSE(Alive(child, stamp + "0"));  // another incarnation of that pid
  EXPECT_EQ(Parent(child), ::getpid());

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(Alive(child, stamp));
  EXPECT_EQ(StartTime(child), "");
}

}  // namespace
}  // namespace emberline::proc
