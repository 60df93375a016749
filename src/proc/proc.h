#pragma once
// Questions about other processes of the machine, answered from the Linux process table. Every probe
// reports failure as an empty value and never throws. Thread-safe: the probes share nothing.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
  friend class Lister;

  [[nodiscard]] std::string PathOf(int64_t pid, std::string_view entry) const;
  /// The process as List reads it, given its executable link; none without a command line. The stat
  /// file is read only when the process has one of the wanted names. `text` is a buffer to reuse.
  [[nodiscard]] std::optional<Proc> Read(int64_t pid, std::string exe,
                                         const std::unordered_set<std::string>& wanted,
                                         std::string& text) const;

  std::string root_;
};

/// List of a Table, asked again and again (once per discovery pass), with the same answers while it
/// reads little: a process that was not listed last time is read again only when its entry in the table
/// (the inode of its folder, a new one for every new process with that pid) or the target of its
/// executable link changed; a listed process, and one whose executable link cannot be read, is read
/// whole every time. The one change this cannot see, a process that keeps its executable and its folder
/// and rewrites its first argument to one of the names, shows at the next call that reads everything:
/// the first call, every `full_every`-th one, and every call with other names. Thread-safe.
class Lister {
 public:
  static constexpr int kDefaultFullEvery = 12;

  /// `full_every` 0 or less takes kDefaultFullEvery.
  explicit Lister(Options options = {}, int full_every = 0);

  /// What Table::List gives for the names.
  [[nodiscard]] std::vector<Proc> List(const std::vector<std::string>& names);

 private:
  // What the last call found of one process that it did not list.
  struct Known {
    ino_t ino = 0;    // of the process's folder
    std::string exe;  // the executable link's target; empty for a kernel thread or an ended process
  };

  const Table table_;
  const int full_every_;

  std::mutex mu_;  // guards the rest
  int calls_ = 0;
  std::vector<std::string> names_;               // of the last call
  std::unordered_map<int64_t, Known> unlisted_;  // by pid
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
