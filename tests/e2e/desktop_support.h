#pragma once
// Shared by the tests that run the desktop window program: a child process with its own environment and
// log, a tool run for its output, the environment of a desktop session of a temporary user (display and
// session bus passed on), a screenshot with its figures, and the count of visible windows. For one test's
// main thread.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "instance/test_support.h"
#include "server_support.h"

namespace emberline::e2e {

/// A child process: argv[0] is the program's path, standard input from /dev/null, standard output and
/// standard error appended to a log file. Killed with this object unless it has ended.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string log_path)
      : log_path_(std::move(log_path)) {
    const int out = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = Spawn(argv, env, out, out);
    ::close(out);
  }
  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGTERM);
      if (!Wait(5s)) {
        ::kill(pid_, SIGKILL);
        (void)Wait(10s);
      }
    }
    if (::testing::Test::HasFailure()) std::cerr << "--- " << log_path_ << ":\n" << Log() << "---\n";
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// The wait status once the process has ended within the time; nullopt while it still runs.
  std::optional<int> Wait(base::Duration timeout) {
    WaitFor(
        [&] {
          int st = 0;
          if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
          return status_.has_value();
        },
        timeout);
    return status_;
  }
  /// The exit status after a normal exit within the time; -1 otherwise.
  int ExitCode(base::Duration timeout) {
    const std::optional<int> st = Wait(timeout);
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }
  [[nodiscard]] bool Running() {
    int st = 0;
    if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return !status_;
  }
  /// Sends the signal to the process.
  void Signal(int sig) const { ::kill(pid_, sig); }
  [[nodiscard]] std::string Log() const {
    try {
      return base::ReadFile(log_path_);
    } catch (const base::Error&) {
      return "";
    }
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// Runs a tool to its end and returns its standard output; `code` gets its exit status.
inline std::string Capture(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           int* code = nullptr) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = Spawn(argv, env, fds[1], 2);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

/// A temporary user with a desktop session: the display and session bus of this test are passed on;
/// data, cache, config and runtime directories of its own; `bin` first on PATH (for fakes).
class DesktopUser : public User {
 public:
  DesktopUser() {
    for (const char* dir : {"data", "cache", "config", "runtime", "bin"}) base::MakePrivateDir(Path(dir));
  }
  [[nodiscard]] std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env;
    for (const std::string& e : User::Env())
      env.push_back(e.starts_with("PATH=") ? "PATH=" + Path("bin") + ":/usr/bin:/bin" : e);
    env.insert(env.end(),
               {"XDG_DATA_HOME=" + Path("data"), "XDG_CACHE_HOME=" + Path("cache"),
                "XDG_CONFIG_HOME=" + Path("config"), "XDG_RUNTIME_DIR=" + Path("runtime"), "NO_AT_BRIDGE=1"});
    for (const char* name :
         {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    // GTK and WebKit keep some allocations for the life of the process; only this program's are leaks.
    env.push_back("LSAN_OPTIONS=suppressions=" EMBERLINE_LSAN_SUPPRESSIONS);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  /// Writes an executable shell script into `bin` and returns its path.
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string path = Path("bin/" + name);
    base::WriteFileAtomic(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }
};

/// The figures of a screenshot: mean red, green and blue (0 to 255) and the share of pixels that differ
/// clearly from the most common colour.
struct Shot {
  double r = 0, g = 0, b = 0, busy = 0;
  bool ok = false;
  [[nodiscard]] double Luma() const { return 0.299 * r + 0.587 * g + 0.114 * b; }
};

inline std::ostream& operator<<(std::ostream& os, const Shot& s) {
  return os << "r=" << s.r << " g=" << s.g << " b=" << s.b << " busy=" << s.busy;
}

/// Takes a screenshot into the test's folder of screenshots as `name`.png.
inline Shot Screenshot(const DesktopUser& user, const std::string& name) {
  base::MakePrivateDir(EMBERLINE_SHOT_DIR);
  const std::string path = std::string(EMBERLINE_SHOT_DIR) + "/" + name + ".png";
  std::istringstream out(Capture({EMBERLINE_SCREENSHOT_BIN, path}, user.Env()));
  Shot shot;
  std::string field;
  while (out >> field) {
    const size_t eq = field.find('=');
    if (eq == std::string::npos) continue;
    const double value = std::stod(field.substr(eq + 1));
    const std::string key = field.substr(0, eq);
    (key == "r" ? shot.r : key == "g" ? shot.g : key == "b" ? shot.b : shot.busy) = value;
    shot.ok = true;
  }
  return shot;
}

/// Polls screenshots until one satisfies the condition; the last one taken.
inline Shot WaitForShot(const DesktopUser& user, const std::string& name,
                        const std::function<bool(const Shot&)>& ok, base::Duration timeout = 90s) {
  Shot last;
  WaitFor(
      [&] {
        last = Screenshot(user, name);
        if (last.ok && ok(last)) return true;
        std::this_thread::sleep_for(300ms);
        return false;
      },
      timeout);
  return last;
}

// A server of a test that takes a port of its own (FreePort) rather than one of emberline's usual ports
// keeps its port to itself: once it has stopped, no other test's server starts there and answers in its
// place. The port lies outside the range the system hands out to others, so that no outgoing connection
// takes it between the pick and the server's start, however busy the machine's ports are.
using instance::FreePort;

/// The ids of the visible windows titled "emberline".
inline std::vector<unsigned long> EmberlineWindows(const DesktopUser& user) {
  std::vector<unsigned long> ids;
  std::istringstream lines(
      Capture({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^emberline$"}, user.Env()));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) ids.push_back(std::stoul(line));
  return ids;
}

/// The number of visible windows titled "emberline".
inline int VisibleWindows(const DesktopUser& user) { return static_cast<int>(EmberlineWindows(user).size()); }

}  // namespace emberline::e2e
