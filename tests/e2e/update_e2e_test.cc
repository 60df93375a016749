// The hand-off after an update, with the real program: this test plays the server that stopped for the
// update (it holds the scheduler lock and relaunches `emberline serve` as that server does), and watches
// the new process wait for the lock, log to the data directory's server.log and take over.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env_guard.h"
#include "base/files.h"
#include "instance/locks.h"
#include "server_support.h"
#include "update/relaunch.h"

namespace emberline::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The NUL-separated fields of a /proc file.
std::vector<std::string> ProcFields(pid_t pid, const char* name) {
  std::vector<std::string> out;
  std::string text;
  try {
    text = base::ReadFile("/proc/" + std::to_string(pid) + "/" + name);
  } catch (const base::Error&) {
    return out;
  }
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The children of this process that run the program.
std::vector<pid_t> ProgramChildren() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::string stat;
    try {
      stat = base::ReadFile("/proc/" + name + "/stat");
    } catch (const base::Error&) {
      continue;
    }
    // "pid (comm) state ppid ..."; comm may hold blanks, so read after its closing parenthesis.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const pid_t ppid = std::stoi(stat.substr(close + 4));
    const std::vector<std::string> argv = ProcFields(pid, "cmdline");
    if (ppid == ::getpid() && !argv.empty() && argv[0] == EMBERLINE_BIN) out.push_back(pid);
  }
  return out;
}

// Ends the relaunched servers of this test, however it ends.
struct Reaper {
  ~Reaper() {
    for (const pid_t pid : ProgramChildren()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(UpdateE2ETest, RelaunchedServerWaitsForTheOldSchedulerLockAndLogsToServerLog) {
  User user;
  Reaper reaper;
  const std::string data_dir = user.DataDir();
  const std::string log_path = data_dir + "/server.log";
  base::MakePrivateDir(data_dir);
  base::WriteFileAtomic(log_path, "earlier server\n");
  const std::string work = user.Path("home/project");
  base::MakePrivateDir(work);

  // The old server: it holds the scheduler lock of the user's agent directories until it has stopped.
  instance::SchedulerLock old_lock =
      instance::AcquireSchedulerLock(user.LockDir(), user.ClaudeDir(), user.Path("codex"));
  const std::vector<std::string> args = {"serve",  "--no-update", "--data-dir",
                                         data_dir, "--log-level", "debug"};
  {
    std::vector<std::unique_ptr<base::EnvGuard>> env;
    for (const std::string& entry : user.Env()) {
      const size_t eq = entry.find('=');
      env.push_back(std::make_unique<base::EnvGuard>(entry.substr(0, eq), entry.substr(eq + 1)));
    }
    for (const char* name : {"PORT", "EMBERLINE_DATA_DIR", "DISPLAY", "WAYLAND_DISPLAY"})
      env.push_back(std::make_unique<base::EnvGuard>(name, std::nullopt));
    char old_cwd[4096];
    ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(::chdir(work.c_str()), 0);
    update::Relaunch(EMBERLINE_BIN, args);
    ASSERT_EQ(::chdir(old_cwd), 0);
  }

  std::vector<pid_t> children;
  ASSERT_TRUE(WaitFor([&] { return (children = ProgramChildren()).size() == 1; }));
  const pid_t pid = children[0];
  std::vector<std::string> want_argv = {EMBERLINE_BIN};
  want_argv.insert(want_argv.end(), args.begin(), args.end());
  EXPECT_EQ(ProcFields(pid, "cmdline"), want_argv);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), work);
  EXPECT_THAT(ProcFields(pid, "environ"),
              ::testing::Contains("EMBERLINE_RELAUNCHED_BY=" + std::to_string(::getpid())));
  EXPECT_EQ(::getsid(pid), pid) << "the new server leads a session of its own";

  // While the old lock is held the new server waits instead of serving in proxy mode.
  std::this_thread::sleep_for(1500ms);
  EXPECT_THAT(base::ReadFile(log_path), Not(HasSubstr("msg=serving")));
  old_lock.Release();

  std::string log;
  ASSERT_TRUE(
      WaitFor([&] { return (log = base::ReadFile(log_path)).find("msg=serving") != std::string::npos; }, 20s))
      << log;
  EXPECT_TRUE(log.starts_with("earlier server\n")) << log;
  const size_t from = log.find("msg=serving");
  const std::string serving = log.substr(from, log.find('\n', from) - from);
  EXPECT_THAT(serving, HasSubstr("scheduler=true"));
  const uint16_t port = ServingPortIn(log);
  ASSERT_NE(port, 0) << serving;
  EXPECT_EQ(Call(port, "GET", "/api/health").status, 200);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(base::ReadFile(log_path), HasSubstr("msg=stopped"));
}

}  // namespace
}  // namespace emberline::e2e
