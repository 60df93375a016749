/*
 * Runs real child programs through RunProcess and checks their output, exit status, signal and
 * error, then tests LookPath and Environ. The fixture writes small shell scripts into a temporary
 * directory and starts them with a fixed environment. Scripts report back through their output or
 * through files in that directory, which serve as markers or carry process ids. PidFrom waits for
 * such an id and records it, so that TearDown can kill what a test left running.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env_guard.h"
#include "base/files.h"
#include "base/poll.h"
#include "base/temp_dir.h"

namespace emberline::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process that is gone, or a zombie nobody has reaped yet (its parent, this test's child, has exited).
bool Gone(pid_t pid) {
  // Signal 0 delivers nothing and just tests for the process. ESRCH means it is gone; another
  // error, such as EPERM, means it still exists.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The stat text reads "pid (name) state ...", and the name may itself contain a parenthesis, so
  // the last one is sought. In "12 (a) b) Z 1" the state stands two characters after it. If the
  // file vanished in between, nothing is found and the answer is false until a later call sees
  // ESRCH.
  const size_t close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

// A minute, which a loaded machine meets.
bool Eventually(const std::function<bool()>& done) { return PollUntil(done, 60s, 5ms); }

// A grandchild is not reaped by this process, so its end has to be waited for and cannot be read
// off RunProcess having returned.
bool GoneSoon(pid_t pid) {
  return Eventually([&] { return Gone(pid); });
}

class ProcessTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion as well, so background sleeps do not outlive their test.
  void TearDown() override {
    for (pid_t pid : stragglers_) ::kill(pid, SIGKILL);
  }

  // A shell script in the temporary directory.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    {
      // The inner scope closes the stream before the script is run: that flushes the text, and
      // Linux can refuse to execute a file still open for writing.
      std::ofstream out(path);
      out << "#!/bin/sh\n" << body;
    }
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Every child gets a temporary home and nothing of the test's own environment.
  ProcessOptions Options(const std::string& program, std::vector<std::string> args = {}) {
    ProcessOptions o;
    o.program = program;
    o.args = std::move(args);
    // The scripts need PATH to find commands such as sleep and ls, and HOME tells them where to
    // put their marker files.
    o.env = {"PATH=/usr/bin:/bin", "HOME=" + dir_, "CODEX_HOME=" + dir_, "TMPDIR=" + dir_};
    return o;
  }

  // Retries while the file is missing or still empty. Returns 0 after the timeout, and callers
  // must check for that, since kill with pid 0 would signal the test's own process group.
  pid_t PidFrom(const std::string& file) {
    pid_t pid = 0;
    if (!Eventually([&] {
          std::ifstream in(dir_ + "/" + file);
          return static_cast<bool>(in >> pid) && pid > 0;
        })) {
      return 0;
    }
    stragglers_.push_back(pid);
    return pid;
  }

  const base::TempDir temp_{"emberline-process"};
  // Initialised from temp_, which therefore has to be declared first.
  const std::string dir_ = temp_.path();
  std::vector<pid_t> stragglers_;
};

TEST_F(ProcessTest, PassesArgumentsAsGivenAndInterleavesBothOutputs) {
  const std::string prog = Script("args.sh",
                                  "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n"
                                  "echo to-stderr >&2\n"
                                  "echo to-stdout\n");
  const ProcessResult r =
      RunProcess(Context::Background(), Options(prog, {"queue", "two words", "", "$(touch x); *"}));
  // The message is evaluated just when the assertion fails, so an empty error is not dereferenced.
  ASSERT_FALSE(r.error.has_value()) << r.error->what();
  EXPECT_EQ(r.exit_code, 0);
  // Both outputs share one pipe, which keeps the order of writing: the line for standard error
  // comes before the later one for standard output.
  EXPECT_EQ(r.output, "<queue>\n<two words>\n<>\n<$(touch x); *>\nto-stderr\nto-stdout\n");
  EXPECT_FALSE(PathExists(dir_ + "/x")) << "no shell ever saw the arguments";
}

TEST_F(ProcessTest, EnvironmentIsExactlyTheGivenOneWithLaterEntriesWinning) {
  ProcessOptions o = Options("/usr/bin/env");
  o.env = {"A=1", "B=2", "A=3", "EMPTY="};
  const ProcessResult r = RunProcess(Context::Background(), o);
  ASSERT_FALSE(r.error.has_value()) << r.error->what();
  // A=3 takes the place of A=1 at the front instead of moving behind B=2. The env program is
  // started directly, so no shell adds variables of its own.
  EXPECT_EQ(r.output, "A=3\nB=2\nEMPTY=\n");
}

TEST_F(ProcessTest, ChildGetsNoInputAndNoOtherDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  // The copy made by dup2 has no close-on-exec flag either, so an ordinary exec would pass on both
  // descriptors.
  ASSERT_GE(::dup2(leaked, 57), 0);
  // cat returns at once because standard input is /dev/null; with an inherited terminal or pipe it
  // could block the run.
  const std::string prog = Script("fds.sh",
                                  "cat\n"
                                  "ls /proc/$$/fd\n");
  const ProcessResult r = RunProcess(Context::Background(), Options(prog));
  ::close(leaked);
  ::close(57);
  ASSERT_FALSE(r.error.has_value()) << r.error->what();
  std::istringstream lines(r.output);
  std::set<std::string> fds;
  for (std::string line; std::getline(lines, line);) fds.insert(line);
  // The shell may hold its script open on a descriptor of its own, above 2.
  EXPECT_TRUE(fds.contains("0") && fds.contains("1") && fds.contains("2")) << r.output;
  EXPECT_FALSE(fds.contains("57")) << r.output;
  EXPECT_FALSE(fds.contains(std::to_string(leaked))) << r.output;
}

TEST_F(ProcessTest, FailuresAreReportedInTheResult) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;
    int exit_code;
    int signal;
    std::string output;
  };
  // An exit leaves signal at 0, and a signal leaves exit_code at -1. Output written before the end
  // is kept in both cases.
  const std::vector<Case> cases = {
      {"exit.sh", "echo Error: failed to queue >&2\nexit 3\n", "exit status 3", 3, 0,
       "Error: failed to queue\n"},
      {"signal.sh", "echo bye\nkill -TERM $$\nsleep 5\n", "signal: terminated", -1, SIGTERM, "bye\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = RunProcess(Context::Background(), Options(Script(c.name, c.body)));
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(), c.error);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.output, c.output);
  }

  const ProcessResult missing = RunProcess(Context::Background(), Options(dir_ + "/no-such-program"));
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_TRUE(is(*missing.error, ErrNotExist)) << missing.error->what();
  // rfind with position 0 tests for a prefix; the reason after it is the system's own text and is
  // left open.
  EXPECT_EQ(missing.error->message().rfind("start " + dir_ + "/no-such-program: ", 0), 0u)
      << missing.error->what();
}

TEST_F(ProcessTest, EndedContextStartsNothing) {
  const std::string prog = Script("mark.sh", "touch \"$HOME/started\"\n");
  const CancelContext cc = WithCancel(Context::Background());
  cc.cancel();
  const ProcessResult r = RunProcess(cc.ctx, Options(prog));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(is(*r.error, ErrCanceled));
  // The script would have created this file, so its absence shows that nothing was started, beyond
  // the error being right.
  EXPECT_FALSE(PathExists(dir_ + "/started"));
}

TEST_F(ProcessTest, DeadlineKillsTheChildAndItsProcessGroup) {
  // A non-interactive shell has no job control, so the background sleep stays in the child's
  // process group and the group kill reaches it. Both pid files are written before "waiting" is
  // printed, so seeing that output means they are complete.
  const std::string prog = Script("hang.sh",
                                  "sleep 60 &\n"
                                  "echo $! > \"$HOME/grandchild\"\n"
                                  "echo $$ > \"$HOME/child\"\n"
                                  "echo waiting\n"
                                  "wait\n");
  const CancelContext cc = WithTimeout(Context::Background(), 1s);
  const ProcessResult r = RunProcess(cc.ctx, Options(prog));
  cc.cancel();
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(is(*r.error, ErrDeadlineExceeded)) << r.error->what();
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.output, "waiting\n");
  const pid_t child = PidFrom("child");
  const pid_t grandchild = PidFrom("grandchild");
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  // RunProcess has already reaped the direct child, so one look is enough, unlike for the
  // grandchild.
  EXPECT_TRUE(Gone(child));
  EXPECT_TRUE(GoneSoon(grandchild)) << "the grandchild in the child's group is killed too";
}

TEST_F(ProcessTest, CancelFromAnotherThreadKillsTheChild) {
  // The echo comes before the marker file, so once the file exists the text is already in the pipe
  // and must survive the kill. exec puts sleep in the shell's place, leaving one process.
  const std::string prog = Script("sleep.sh", "echo started\ntouch \"$HOME/started\"\nexec sleep 60\n");
  const CancelContext cc = WithCancel(Context::Background());
  // Cancelling has to come from another thread because RunProcess blocks this one. If the marker
  // does not appear within the minute, cancel is called anyway.
  std::jthread canceller([&] {
    (void)Eventually([&] { return PathExists(dir_ + "/started"); });
    cc.cancel();
  });
  const ProcessResult r = RunProcess(cc.ctx, Options(prog));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(is(*r.error, ErrCanceled)) << r.error->what();
  EXPECT_EQ(r.output, "started\n");
}

TEST_F(ProcessTest, OutputHeldOpenByALeftoverIsClosedAfterTheGrace) {
  // The child exits at once; what it started in the background keeps the output pipe open.
  const std::string prog = Script("leave.sh",
                                  "sleep 60 &\n"
                                  "echo $! > \"$HOME/leftover\"\n"
                                  "echo Queued message 1 for thread t.\n");
  ProcessOptions o = Options(prog);
  // The leftover sleeps for 60 seconds with the pipe open, so end of file would come far too late;
  // the grace period ends the reading after 200 ms instead.
  o.output_grace = 200ms;
  const ProcessResult r = RunProcess(Context::Background(), o);
  EXPECT_FALSE(r.error.has_value()) << r.error->what();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "Queued message 1 for thread t.\n");
  // The context did not end, so nothing killed the leftover. Reading its pid also hands it to
  // TearDown.
  EXPECT_GT(PidFrom("leftover"), 0);
}

TEST_F(ProcessTest, LookPathTakesTheFirstExecutableOfAbsoluteDirectories) {
  fs::create_directories(dir_ + "/a");
  fs::create_directories(dir_ + "/b");
  fs::create_directories(dir_ + "/c/tool");  // a directory of that name is no executable
  {
    std::ofstream(dir_ + "/a/tool") << "#!/bin/sh\n";  // not executable
  }
  const std::string in_b = Script("b/tool", "");
  Script("d-tool", "");
  ASSERT_EQ(::chdir(dir_.c_str()), 0);  // a relative entry would find ./d-tool

  // The search skips the relative d-tool, finds a directory in c and a file without execute
  // permission in a, skips the empty entry and succeeds in b. That entry ends in a slash and gets
  // no second one, so the result equals in_b exactly.
  const EnvGuard path("PATH", "d-tool:" + dir_ + "/c:" + dir_ + "/a::" + dir_ + "/b/");
  EXPECT_EQ(LookPath("tool"), in_b);
  EXPECT_EQ(LookPath(in_b), in_b);
  // d-tool lies in the current directory, which a bare name does not search. The last name
  // contains a slash, so it is checked as it stands and fails for lack of execute permission.
  for (const std::string& name : {std::string("d-tool"), std::string("missing"), dir_ + "/a/tool"}) {
    SCOPED_TRACE(name);
    try {
      (void)LookPath(name);
      ADD_FAILURE() << "found";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrNotExist)) << e.what();
    }
  }
  // The working directory belongs to the whole process, so it is moved out of this test's
  // temporary directory for later tests.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(EnvironTest, HoldsThisProcessesVariables) {
  // The value holds an "=" itself, showing that entries come back whole and are not split.
  const EnvGuard var("EMBERLINE_PROCESS_TEST", "a=b");
  const std::vector<std::string> env = Environ();
  EXPECT_NE(std::find(env.begin(), env.end(), "EMBERLINE_PROCESS_TEST=a=b"), env.end());
}

}  // namespace
}  // namespace emberline::base
