#pragma once
// The commands of the emberline program, one function per command (each in its own file), and what
// they share: the exit statuses, the two error kinds that decide them, the --data-dir flag, the server
// log. Commands run on the main thread and write to std::cout and std::cerr.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/flags.h"

namespace emberline::cmd {

/// The version of this build, printed by `version` and reported by the server.
inline constexpr std::string_view kVersion = EMBERLINE_VERSION;  // set by the build

/// Each takes the arguments after its command word and returns the process's exit status.
int CmdApp(const std::vector<std::string>& args);
int CmdServe(const std::vector<std::string>& args);
int CmdOpen(const std::vector<std::string>& args);
int CmdMCP(const std::vector<std::string>& args);
int CmdStatus(const std::vector<std::string>& args);
int CmdStop(const std::vector<std::string>& args);
int CmdMetrics(const std::vector<std::string>& args);
int CmdExperiments(const std::vector<std::string>& args);
int CmdUpdate(const std::vector<std::string>& args);
int CmdVersion(const std::vector<std::string>& args);

/// The dispatcher: picks the command from the arguments after the program name and returns the exit
/// status (0, 1, 2 or 3).
int Run(const std::vector<std::string>& args);
/// The usage text of the command table.
[[nodiscard]] std::string UsageText();

/// The arguments were wrong; what was wrong has been printed already. Exit status 2.
inline constexpr base::ErrorKind ErrUsage{"usage"};
/// No server answers for a data directory. Exit status 3.
inline constexpr base::ErrorKind ErrNotRunning{"no emberline server is running"};
/// "no emberline server is running for " and the directory, of kind ErrNotRunning.
[[nodiscard]] base::Error NotRunningError(const std::string& data_dir);

/// The exit status of a command's failure: 2 for ErrUsage (nothing printed), else "emberline: " and the
/// message on standard error and 3 for ErrNotRunning, 1 for anything else.
int ExitStatus(const std::exception& error);
/// Runs a command's body: 0 when it returns, ExitStatus of what it throws.
int RunCommand(const std::function<void()>& body);
/// How a child process ended, from its wait status: "exit status 1", "signal: killed".
[[nodiscard]] std::string ExitText(int status);

/// The end of a started child, posted once by a waiter task of its own, which reaps it. Thread-safe;
/// copies share the one end.
class ChildWaiter {
 public:
  /// Starts the waiter task for the child.
  explicit ChildWaiter(pid_t pid);
  /// The child's wait status once it has ended, waiting no later than the deadline; none while it runs.
  [[nodiscard]] std::optional<int> WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  /// Waits for the child's end: its wait status.
  [[nodiscard]] int Wait() const;

 private:
  struct End;
  std::shared_ptr<End> end_;
};

/// Parses a command's flags with the set; a problem (already printed by the parser) or "-h" throws
/// ErrUsage.
void ParseFlags(base::FlagSet& flags, const std::vector<std::string>& args);
/// Adds "--data-dir" to a command's flag set; the function it returns, called after parsing, resolves
/// the data directory for the flag's value and the detected install kind. Throws base::Error.
[[nodiscard]] std::function<std::string()> DataDirFlag(base::FlagSet& flags);
/// How this copy was installed ("deb", "archive", ...).
[[nodiscard]] std::string DetectedInstallKind();
/// Whether DISPLAY or WAYLAND_DISPLAY is set to a non-empty value.
[[nodiscard]] bool HasDisplay();
/// The path of the running executable (/proc/self/exe). Throws base::Error.
[[nodiscard]] std::string ExecutablePath();
/// Creates the data directory (0700, with missing parents) and opens its "server.log" for appending,
/// created 0600 when missing. Throws base::Error.
[[nodiscard]] base::Fd OpenLog(const std::string& data_dir);

}  // namespace emberline::cmd
