#pragma once
// A temporary user of the machine for the programs that tests and benchmarks run, and the start of such
// a program as a child process. Free of any test framework, so the benchmarks share it.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/temp_dir.h"

namespace emberline::e2e {

/// One user of the machine as the program sees it: every directory it reads or writes lies in a
/// temporary directory.
class User {
 public:
  User() {
    for (const char* dir : {"home", "state", "claude", "codex", "tmp"}) base::MakePrivateDir(root_.Join(dir));
  }
  [[nodiscard]] std::string Path(std::string_view name) const { return root_.Join(name); }
  /// The per-user default data directory, and its lock directory.
  [[nodiscard]] std::string DataDir() const { return Path("state/emberline"); }
  [[nodiscard]] std::string LockDir() const { return Path("state/emberline/locks"); }
  [[nodiscard]] std::string ClaudeDir() const { return Path("claude"); }
  /// The environment of a child process of this user. Nothing leaves the machine: the usage hub is on
  /// this machine, where nothing listens, and the update feed of the build's profile is reached through
  /// a proxy that is not there either.
  [[nodiscard]] std::vector<std::string> Env() const {
    return {"HOME=" + Path("home"),
            "XDG_STATE_HOME=" + Path("state"),
            "CLAUDE_CONFIG_DIR=" + ClaudeDir(),
            "CODEX_HOME=" + Path("codex"),
            "TMPDIR=" + Path("tmp"),
            "PATH=/usr/bin:/bin",
            "TZ=UTC",
            "EMBERLINE_METRICS_URL=http://127.0.0.1:9/",
            "https_proxy=http://127.0.0.1:9/",
            "http_proxy=http://127.0.0.1:9/",
            "no_proxy=127.0.0.1,localhost"};
  }

 private:
  base::TempDir root_{"emberline-e2e"};
};

/// In a child after fork: standard input from /dev/null, standard output and error onto the
/// descriptors, then argv[0] (a path) with exactly the environment given. Never returns.
[[noreturn]] inline void ExecWith(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                  int out, int err) {
  const int in = ::open("/dev/null", O_RDONLY);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  std::vector<char*> a, e;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  ::execve(a[0], a.data(), e.data());
  ::_exit(127);
}

/// Starts argv[0] (a path) with exactly the environment given, standard input from /dev/null and standard
/// output and standard error on the descriptors given; it dies with this process.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out,
                   int err) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ExecWith(argv, env, out, err);
  }
  return pid;
}

}  // namespace emberline::e2e
