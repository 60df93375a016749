// Finding the server of a data directory, or starting one in the background under the start lock.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/process.h"
#include "client.h"
#include "commands.h"
#include "instance/locks.h"
#include "instance/probe.h"

namespace emberline::cmd {
namespace {

using namespace std::chrono_literals;

// Gives a command a server to talk to: the one already running for a data directory, or a new
// `serve` process detached from this one. EnsureServer probes, takes the start lock, probes again
// and only then calls StartBackground, which takes no lock itself. That function writes a header
// to server.log, spawns the program and polls until the probe finds a server, the child ends or 20
// s pass. If the child ends early, LogTail supplies the log text for the error.
constexpr auto kStartLockWait = 30s;
constexpr auto kStartWait = 20s;
constexpr auto kLookEvery = 150ms;
constexpr size_t kTailBytes = 2000;

Found FromRunning(const instance::Running& r) { return Found{r.port, r.base_url, r.version}; }

/// Starts the program detached: a session of its own, standard input from /dev/null, standard output
/// and standard error on `log_fd`, the working directory `dir`, this process's environment, and no other
/// descriptor. Throws base::Error.
pid_t SpawnDetached(const std::string& program, const std::vector<std::string>& args, int log_fd,
                    const std::string& dir) {
  // Built before the fork, because the child may not allocate memory. The pointers refer to
  // `program` and `args`, which outlive the exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int err_pipe[2];
  // Reports a failed exec to the parent: success closes the write end through O_CLOEXEC and the
  // parent reads end of file, while failure sends an errno.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw base::ErrnoError("pipe", "", errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, since the close calls may change errno.
    const int err = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    throw base::ErrnoError("fork", "", err);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    const int null_fd = ::open("/dev/null", O_RDONLY);
    // Descriptors made by dup2 do not carry close-on-exec, so 0, 1 and 2 stay open in the new
    // program.
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0 ||
        ::chdir(dir.c_str()) != 0) {
      const int e = errno;
      (void)!::write(err_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // The error pipe must stay open until exec closes it.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across exec, and CmdMCP ignores SIGPIPE, so the server would
    // otherwise inherit that. The calls for SIGKILL and SIGSTOP fail without effect.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(program.c_str(), argv.data());
    const int e = errno;
    (void)!::write(err_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  // The parent's own write end had to be closed before this, or the read would never see end of
  // file.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  // A whole int means the child failed before or at exec. It is reaped here because no ChildWaiter
  // exists for it yet.
  if (n == sizeof child_errno) {
    ::waitpid(pid, nullptr, 0);
    throw base::ErrnoError("exec", program, child_errno);
  }
  return pid;
}

}  // namespace

std::string LogTail(const std::string& data_dir) {
  std::string text;
  try {
    text = base::ReadFile(base::JoinPath(data_dir, "server.log"));
  } catch (const base::Error&) {
    return "";
  }
  // The cut comes before the search, so a header more than 2000 bytes from the end is lost and the
  // plain tail is returned.
  if (text.size() > kTailBytes) text.erase(0, text.size() - kTailBytes);
  if (auto at = text.rfind("--- "); at != std::string::npos) text.erase(0, at);
  return text;
}

Found StartBackground(const base::Context& ctx, const std::string& data_dir, uint16_t port) {
  std::string program = ExecutablePath();
  // Every program started from an AppImage inherits APPIMAGE: only an AppImage install starts it.
  if (const char* appimage = std::getenv("APPIMAGE");
      appimage != nullptr && *appimage != '\0' && DetectedInstallKind() == "appimage") {
    program = appimage;
  }
  base::Fd log;
  try {
    log = OpenLog(data_dir);
  } catch (const base::Error& e) {
    throw base::Error::wrap("server log", e);
  }
  const std::string log_path = base::JoinPath(data_dir, "server.log");
  // LogTail finds the latest start by the leading "--- ", so the two must change together.
  const std::string header =
      "--- " + base::FormatRfc3339(base::Time::Now().Local().Truncate(base::kSecond)) + " starting server\n";
  if (::write(log.get(), header.data(), header.size()) < 0) {
    throw base::Error::wrap("server log", base::ErrnoError("write", log_path, errno));
  }
  std::vector<std::string> args = {"serve", "--data-dir", data_dir, "--idle-exit", "30m0s"};
  if (port != 0) {
    args.push_back("--port");
    args.push_back(std::to_string(port));
  }
  pid_t pid;
  try {
    pid = SpawnDetached(program, args, log.get(), data_dir);
  } catch (const base::Error& e) {
    throw base::Error::wrap("start server", e);
  }
  log.Close();

  // Created only after SpawnDetached has returned, so that just one of them ever waits for this
  // pid.
  const ChildWaiter end(pid);
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (true) {
    if (auto r = instance::FindRunning(ctx, data_dir); r.found) return FromRunning(r);
    // Never later than the deadline: 19.9 s into the wait, the next look comes after 0.1 s instead
    // of 0.15 s.
    const auto next = std::min(deadline, std::chrono::steady_clock::now() + kLookEvery);
    if (const std::optional<int> status = end.WaitUntil(next)) {
      // The child may have ended while another server answers for this directory, so the probe
      // decides before this counts as a failure.
      if (auto r = instance::FindRunning(ctx, data_dir); r.found) return FromRunning(r);
      throw base::Error("the server stopped (" + ExitText(*status) + "); see " + log_path + ":\n" +
                        LogTail(data_dir));
    }
    // Giving up only ends the waiting; the child is not killed and may still come up.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw base::Error("the server did not start within 20 s; see " + log_path);
    }
    ctx.Check();
  }
}

Found EnsureServer(const base::Context& ctx, const std::string& data_dir, uint16_t port,
                   const std::function<void(std::string_view)>& progress) {
  const auto report = [&](std::string_view text) {
    if (progress) progress(text);
  };
  report("Looking for the server");
  if (auto r = instance::FindRunning(ctx, data_dir); r.found) return FromRunning(r);
  // Longer than the 20 s a start may take, so a process waiting here normally outlasts the lock
  // holder's attempt.
  auto limit = base::WithTimeout(ctx, kStartLockWait);
  instance::StartLock lock = [&] {
    try {
      return instance::LockStart(limit.ctx, data_dir);
    } catch (...) {
      limit.cancel();
      throw;
    }
  }();
  limit.cancel();
  // Another process may have started the server while this one waited for the lock; without this
  // second look both would start one.
  if (auto r = instance::FindRunning(ctx, data_dir); r.found) return FromRunning(r);
  report("Starting the server");
  // The lock is held until this returns, so the next holder's probe can find the new server.
  return StartBackground(ctx, data_dir, port);
}

}  // namespace emberline::cmd
