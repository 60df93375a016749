#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/files.h"

extern char** environ;

namespace emberline::base {
namespace {

using Steady = std::chrono::steady_clock;

// How often the child is checked for having exited where the kernel offers no descriptor for it.
constexpr auto kExitPollTick = std::chrono::milliseconds(10);

// The entries with later duplicates of a name replacing earlier ones, each kept at the place of the
// name's first entry.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> at;
  for (const std::string& entry : env) {
    const std::string name = entry.substr(0, entry.find('='));
    if (auto it = at.find(name); it != at.end()) {
      out[it->second] = entry;
      continue;
    }
    at.emplace(name, out.size());
    out.push_back(entry);
  }
  return out;
}

// Wakes the waiting run when the context ends. The context may run the callback on another thread, even
// after it was unregistered, so the descriptor is written only while the run still holds it.
struct Waker {
  std::mutex mu;
  int fd = -1;  // guarded by mu; -1 once the run is over

  void Wake() {
    std::lock_guard lock(mu);
    if (fd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
  void Retire() {
    std::lock_guard lock(mu);
    fd = -1;
  }
};

std::string SignalName(int sig) {
  const char* text = ::strsignal(sig);
  std::string name = text != nullptr ? text : "signal " + std::to_string(sig);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

// A descriptor that becomes readable when the child exits; invalid where the kernel has none.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// Whether the child has exited, without reaping it: until it is reaped its pid, and so its process
// group id, cannot be taken by another process, which keeps killing the group safe.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid;
    }
    if (errno == EINTR) continue;
    return true;  // ECHILD: someone else reaped it (SIGCHLD ignored, say)
  }
}

struct Spawned {
  pid_t pid = -1;
  int error = 0;
};

Spawned Spawn(const ProcessOptions& options, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int err = ::posix_spawn_file_actions_init(&actions); err != 0) return {.pid = -1, .error = err};
  if (int err = ::posix_spawnattr_init(&attr); err != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return {.pid = -1, .error = err};
  }
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  int err = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  // Descriptors this process opened without close-on-exec (by libraries, say) stay out of the child.
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (err == 0) {
    err = ::posix_spawnattr_setflags(&attr,
                                     POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (err == 0) err = ::posix_spawnattr_setpgroup(&attr, 0);
  if (err == 0) err = ::posix_spawnattr_setsigmask(&attr, &none);
  if (err == 0) err = ::posix_spawnattr_setsigdefault(&attr, &all);

  Spawned out;
  if (err == 0) {
    std::vector<std::string> argv_texts;
    argv_texts.reserve(options.args.size() + 1);
    argv_texts.push_back(options.program);
    argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_texts = DedupEnv(options.env);
    std::vector<char*> argv = CStrings(argv_texts);
    std::vector<char*> envp = CStrings(env_texts);
    pid_t pid = -1;
    err = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
    if (err == 0) out.pid = pid;
  }
  out.error = err;
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return out;
}

// Milliseconds for poll() until the time point, rounded up; -1 without one.
int PollTimeout(std::optional<Steady::time_point> until) {
  if (!until) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Steady::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

}  // namespace

std::vector<char*> CStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

ProcessResult RunProcess(const Context& ctx, const ProcessOptions& options) {
  ProcessResult result;
  if (const ErrorKind* kind = ctx.Err()) {
    result.error = Error(*kind);
    return result;
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.error = ErrnoError("start", options.program, errno);
    return result;
  }
  Fd out_r(pipe_fds[0]);
  Fd out_w(pipe_fds[1]);
  const Spawned spawned = Spawn(options, out_w.get());
  out_w.Close();  // the child holds its own copies; end of file comes when it and its children close them
  if (spawned.error != 0) {
    result.error = ErrnoError("start", options.program, spawned.error);
    return result;
  }
  const pid_t pid = spawned.pid;
  ::fcntl(out_r.get(), F_SETFL, ::fcntl(out_r.get(), F_GETFL) | O_NONBLOCK);

  const Fd pid_fd(OpenPidFd(pid));
  Fd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto waker = std::make_shared<Waker>();
  waker->fd = wake_fd.get();
  const std::function<void()> unregister = ctx.OnDone([waker] { waker->Wake(); });

  bool exited = false;
  bool killed = false;
  std::optional<Steady::time_point> grace_end;  // set once the child has exited or the context has ended
  char buf[16 * 1024];
  for (;;) {
    if (!exited) exited = HasExited(pid);
    if (!exited && !killed && ctx.Done()) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    if ((exited || killed) && !grace_end) grace_end = Steady::now() + options.output_grace;
    if (grace_end && Steady::now() >= *grace_end) out_r.Close();
    if (exited && !out_r.valid()) break;

    // Wait for output, the child's exit, the context's end or the end of the grace period.
    std::optional<Steady::time_point> until;
    const auto sooner = [&until](Steady::time_point t) {
      if (!until || t < *until) until = t;
    };
    if (out_r.valid() && grace_end) sooner(*grace_end);
    if (!exited && !killed) {
      if (auto left = ctx.Remaining()) sooner(Steady::now() + *left);
    }
    if (!exited && !pid_fd.valid()) sooner(Steady::now() + kExitPollTick);
    if (!exited && !killed && !wake_fd.valid()) sooner(Steady::now() + kExitPollTick);
    pollfd fds[3];
    nfds_t n = 0;
    const int out_at = out_r.valid() ? static_cast<int>(n++) : -1;
    if (out_at >= 0) fds[out_at] = {.fd = out_r.get(), .events = POLLIN, .revents = 0};
    if (!exited && pid_fd.valid()) fds[n++] = {.fd = pid_fd.get(), .events = POLLIN, .revents = 0};
    if (!exited && !killed && wake_fd.valid())
      fds[n++] = {.fd = wake_fd.get(), .events = POLLIN, .revents = 0};
    if (::poll(fds, n, PollTimeout(until)) < 0 && errno != EINTR) {
      // Not expected; fall back to checking again after a tick rather than spinning.
      ::usleep(static_cast<useconds_t>(std::chrono::microseconds(kExitPollTick).count()));
    }

    if (out_at >= 0 && fds[out_at].revents != 0) {
      for (;;) {
        const ssize_t got = ::read(out_r.get(), buf, sizeof buf);
        if (got > 0) {
          result.output.append(buf, static_cast<size_t>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        out_r.Close();  // end of file, or an error that ends the output all the same
        break;
      }
    }
  }
  out_r.Close();
  unregister();
  waker->Retire();

  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == pid && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    if (result.exit_code != 0) result.error = Error("exit status " + std::to_string(result.exit_code));
  } else if (reaped == pid && WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    if (killed && result.signal == SIGKILL) {
      const ErrorKind* kind = ctx.Err();
      result.error = Error(kind != nullptr ? *kind : ErrCanceled);
    } else {
      result.error = Error("signal: " + SignalName(result.signal));
    }
  } else {
    result.error = Error("wait " + options.program + ": the child's status is unknown");
  }
  return result;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string LookPath(std::string_view name) {
  const auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
           ::access(path.c_str(), X_OK) == 0;
  };
  const std::string wanted(name);
  if (wanted.empty()) throw Error(ErrNotExist, "executable file not found: empty name");
  if (wanted.find('/') != std::string::npos) {
    if (executable(wanted)) return wanted;
    throw Error(ErrNotExist, "executable file not found: " + wanted);
  }
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env != nullptr ? path_env : "";
  for (;;) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // Only absolute directories: a program is never run from wherever the current directory happens to be.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += wanted;
      if (executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw Error(ErrNotExist, "executable file not found in $PATH: " + wanted);
}

}  // namespace emberline::base
