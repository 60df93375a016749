#pragma once
// Questions about other processes of the machine, answered from the Linux process table. Every probe
// reports failure as an empty value and never throws. Thread-safe: the probes share nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emberline::proc {

/// One process as List reports it. The executable link cannot be read for another user's process or a
/// kernel thread.
struct Proc {
  int64_t pid = 0;
  std::string exe;                // target of the "exe" link; empty when unreadable
  std::vector<std::string> args;  // the command line
  std::string start;              // start stamp; empty when unknown
  int64_t ppid = 0;               // parent's pid; 0 when unknown

  friend bool operator==(const Proc&, const Proc&) = default;
};

struct Options {
  /// Root of the process table. Default "/proc".
  std::string root;
};

/// Fills the defaults of the options.
[[nodiscard]] Options WithDefaults(Options options);

/// What the kernel appends to the "exe" link of a process whose executable was replaced or removed.
inline constexpr std::string_view kDeletedMark = " (deleted)";

/// The program name of an executable path, as List compares names: without a kDeletedMark, without
/// directories (slash or backslash), in lower case, without ".exe".
[[nodiscard]] std::string ProgramName(std::string_view path);

/// The probes over one process table. A start stamp is the text of field 22 of a process's "stat" file
/// (its start time in clock ticks after boot), only ever compared for equality: with the pid it names one
/// process incarnation, as a later process reusing the pid has another stamp.
///
/// Unreadable files and links, processes that end while they are read and permission refusals all give
/// the empty value of what was asked for; callers treat an unknown answer and a vanished process alike.
class Table {
 public:
  explicit Table(Options options = {});

  /// The start stamp of the process; empty for a pid <= 0 or when its "stat" file cannot be read.
  [[nodiscard]] std::string StartTime(int64_t pid) const;
  /// Whether that process incarnation still exists: false when the process has no readable stamp; true
  /// for any live process with that pid when `start` is empty; else whether the stamps are equal.
  [[nodiscard]] bool Alive(int64_t pid, std::string_view start) const;
  /// The processes, in order of their pid as text, whose executable or first argument has one of the
  /// names as its base name (compared without regard to case, with a " (deleted)" mark and an ".exe"
  /// suffix left out). Processes without a readable, non-empty command line are left out.
  [[nodiscard]] std::vector<Proc> List(const std::vector<std::string>& names) const;
  /// The parent's pid; 0 for a pid <= 0 or when unknown.
  [[nodiscard]] int64_t Parent(int64_t pid) const;
  /// The value of one environment variable of the process as it started; none when it has no such entry or
  /// its environment cannot be read. The first entry wins when a name occurs twice.
  [[nodiscard]] std::optional<std::string> Env(int64_t pid, std::string_view key) const;
  /// The process's working directory; empty when unknown.
  [[nodiscard]] std::string Cwd(int64_t pid) const;
  /// What the process's open descriptors point to, as the kernel gives them (sockets and pipes included),
  /// in order of the descriptor number as text ("10" before "2"); empty when they cannot be listed.
  [[nodiscard]] std::vector<std::string> OpenFiles(int64_t pid) const;

  [[nodiscard]] const std::string& Root() const noexcept { return root_; }

 private:
  [[nodiscard]] std::string PathOf(int64_t pid, std::string_view entry) const;

  std::string root_;
};

/// The probes of Table over the real /proc.
[[nodiscard]] std::string StartTime(int64_t pid);
[[nodiscard]] bool Alive(int64_t pid, std::string_view start);
[[nodiscard]] std::vector<Proc> List(const std::vector<std::string>& names);
[[nodiscard]] int64_t Parent(int64_t pid);
[[nodiscard]] std::optional<std::string> Env(int64_t pid, std::string_view key);
[[nodiscard]] std::string Cwd(int64_t pid);
[[nodiscard]] std::vector<std::string> OpenFiles(int64_t pid);

/// Whether this platform can list a process's open files (it can on Linux).
[[nodiscard]] constexpr bool HasOpenFiles() noexcept { return true; }

}  // namespace emberline::proc
