// What the commands share: exit statuses, the --data-dir flag, the server log.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "commands.h"
#include "instance/dirs.h"
#include "update/kind.h"

namespace emberline::cmd {

// Turns failures and ended child processes into exit statuses and text, and opens what several
// commands need. A command body runs under RunCommand, which catches what it throws and lets
// ExitStatus choose the status by error kind, so the helpers simply throw. ChildWaiter leaves the
// waiting to a detached thread that posts the result into a shared End, and ExitText words that
// result.
base::Error NotRunningError(const std::string& data_dir) {
  return base::Error::WithCause("no emberline server is running for " + data_dir, base::Error(ErrNotRunning));
}

int ExitStatus(const std::exception& error) {
  if (base::is(error, ErrUsage)) return 2;
  std::cerr << "emberline: " << error.what() << "\n" << std::flush;
  return base::is(error, ErrNotRunning) ? 3 : 1;
}

int RunCommand(const std::function<void()>& body) {
  try {
    body();
    return 0;
  } catch (const std::exception& e) {
    return ExitStatus(e);
  }
}

struct ChildWaiter::End {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> status;  // guarded by mu; set once
};

ChildWaiter::ChildWaiter(pid_t pid) : end_(std::make_shared<End>()) {
  // The thread holds its own share of End, so a ChildWaiter may be dropped while the child still
  // runs, as StartBackground does on success. Being detached, the thread never makes the
  // destructor wait.
  std::thread([pid, end = end_] {
    int status = 0;
    // A signal can interrupt waitpid before the child has ended, so that case waits again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(end->mu);
      end->status = status;
    }
    end->cv.notify_all();
  }).detach();
}

std::optional<int> ChildWaiter::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(end_->mu);
  // The predicate covers an end posted before this call as well as spurious wakeups. At the
  // deadline the status is still empty and is returned that way.
  end_->cv.wait_until(lock, deadline, [&] { return end_->status.has_value(); });
  return end_->status;
}

int ChildWaiter::Wait() const {
  std::unique_lock lock(end_->mu);
  end_->cv.wait(lock, [&] { return end_->status.has_value(); });
  return *end_->status;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // Null for a number without a description. SIGKILL gives "Killed", which becomes "signal:
    // killed".
    const char* name = ::sigdescr_np(WTERMSIG(status));
    std::string text = name != nullptr ? name : "signal " + std::to_string(WTERMSIG(status));
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + text;
  }
  return "status " + std::to_string(status);
}

void ParseFlags(base::FlagSet& flags, const std::vector<std::string>& args) {
  try {
    flags.Parse(args);
  } catch (const base::Error& e) {
    throw base::Error::wrap(e.message(), base::Error(ErrUsage));
  }
}

std::function<std::string()> DataDirFlag(base::FlagSet& flags) {
  const std::string* value = flags.String(
      "data-dir", "", "state directory (default: $EMBERLINE_DATA_DIR, else the per-user default)");
  // The flag's value is read only when this function is called, so it must run after parsing and
  // while the flag set exists.
  return [value] { return instance::DataDir(*value, DetectedInstallKind()); };
}

std::string DetectedInstallKind() { return update::DetectInstall().kind; }

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

std::string ExecutablePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw base::ErrnoError("executable path", "", errno);
  // readlink writes no terminating zero, so the length has to come from its result.
  return std::string(buf, static_cast<size_t>(n));
}

base::Fd OpenLog(const std::string& data_dir) {
  base::MakePrivateDir(data_dir);
  const std::string path = base::JoinPath(data_dir, "server.log");
  // O_APPEND puts each write at the end of the file, so the starting process and the server do not
  // overwrite each other.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) throw base::ErrnoError("open", path, errno);
  return fd;
}

}  // namespace emberline::cmd
