#pragma once
// Claude Code's session registry: one JSON file per running Claude Code process, named by its pid, in
// the "sessions" directory of the configuration directory. Read by every discovery scan and again
// before each ping. Stateless; thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "proc/watch.h"

namespace emberline::claude {

/// One registry entry as Claude Code wrote it; keys it does not name are ignored.
struct RegEntry {
  int64_t pid = 0;
  std::string session_id;
  std::string cwd;
  int64_t started_at = 0;         // Unix milliseconds; 0 when unknown
  std::string proc_start;         // the process's start stamp as Claude Code recorded it
  std::string kind;               // "interactive" for an interactive session
  std::string entrypoint;         // consulted only when kind is empty
  std::string status;             // Claude Code's own status word ("idle", "shell", "busy", "waiting", ...)
  int64_t status_updated_at = 0;  // Unix milliseconds
  int64_t updated_at = 0;         // Unix milliseconds
  std::string name;
  std::string name_source;  // "user" when the user named the session
  std::string messaging_socket_path;

  /// Whether the entry is an interactive session: kind "interactive", or no kind and an entrypoint that
  /// is empty or "cli".
  [[nodiscard]] bool Interactive() const noexcept;
  /// Whether Claude Code's status lets a message in: empty, "idle" or "shell".
  [[nodiscard]] bool Idle() const noexcept;
  /// When the user last worked in the process, as far as the entry tells (Unix milliseconds): when its
  /// status last changed (Claude Code marks a process busy when a turn begins and idle when it ends), else
  /// when it started; 0 when it tells neither.
  [[nodiscard]] int64_t WorkedAt() const noexcept;

  friend bool operator==(const RegEntry&, const RegEntry&) = default;
};

/// One process of a conversation, as the choice of the process to ping sees it.
struct Candidate {
  const RegEntry* entry = nullptr;
  bool idle = false;       // it may take a message now
  bool reachable = false;  // its messaging socket is there
};

/// The process of one conversation that pings go to, when it is open in several (resumed in a second
/// terminal while the first still runs): an idle one before a working one, a reachable one before one
/// that is not, and among equals the one the user worked in last (RegEntry::WorkedAt), the later in the
/// list between equal times. A process opened with --resume goes on from the records it loaded and never
/// reads the other's later turns, so the cache worth keeping warm is that of the process whose turn
/// ended last: the user's own, or a ping's into the process chosen before. It errs where a status
/// changes without a turn (Claude Code rewrites the status now and then): that process counts as the
/// one worked in until the next turn anywhere; a process just opened with --resume counts as worked in
/// from its start. The index into the candidates, which must not be empty.
[[nodiscard]] size_t PickTarget(const std::vector<Candidate>& candidates);

/// Reads an entry from the text of a registry file. Keys match without regard to case, a null value
/// counts as absent, and a value of the wrong JSON type makes the whole text unreadable. Throws
/// base::Error with the reason (no file name).
[[nodiscard]] RegEntry ParseEntry(std::string_view text);

/// Reads the registry file of a pid from the directory. An entry without "pid" (or with 0) takes the
/// pid. Throws base::Error: the read failure as it is (kind base::ErrNotExist for a missing file);
/// "<file>: <reason>" for unreadable JSON; "<file>: names pid <n>: file does not exist", wrapping
/// base::ErrNotExist, for an entry that names another process.
[[nodiscard]] RegEntry ReadEntry(const std::string& dir, int64_t pid);

struct RegistryRead {
  /// The readable entries with a session id, in the lexical order of their file names.
  std::vector<RegEntry> entries;
  /// What could not be read: a listing error (then alone), or the errors of single files.
  std::vector<base::Error> errors;
};

/// Reads every file of the directory whose name is a number above 0 and ".json" (read under the
/// number's canonical name, so "007.json" is read as "7.json"). A missing directory holds nothing; a
/// file that vanished after the listing is skipped without error; entries without a session id are
/// left out.
[[nodiscard]] RegistryRead ReadRegistry(const std::string& dir);

/// ReadRegistry of one directory, made on every scan, with the same answers while it reads only what
/// changed: nothing when the kernel signalled no change in the directory since the last read, else the
/// listing and the files that changed or are new. Not thread-safe: the scan's own.
class RegistryReader {
 public:
  explicit RegistryReader(std::string dir);

  /// What ReadRegistry gives now. Reads everything when `full` is set, and whatever `watch` cannot vouch
  /// for; the watch must have been polled just before.
  [[nodiscard]] RegistryRead Read(proc::FileWatch& watch, bool full);

 private:
  // What one file gave when it was last read.
  struct File {
    proc::FileWatch::Handle watch = 0;
    std::optional<RegEntry> entry;  // a readable entry (with or without session id)
    std::optional<base::Error> error;
  };

  const std::string dir_;
  proc::FileWatch::Handle dir_watch_ = 0;
  std::optional<RegistryRead> last_;
  std::unordered_map<std::string, File> files_;  // by the name read (the pid's canonical file name)
};

/// Whether a registry entry belongs to a running process, and that process's start stamp.
struct Liveness {
  std::string start;
  bool live = false;
};

/// The start stamp of a pid; empty when there is no such process.
using StartTimeFunc = std::function<std::string(int64_t pid)>;

/// The default liveness test over this machine's process table: not live without a start stamp for the
/// pid; with "procStart", live exactly when it equals that stamp; without it, live unless the system's
/// stamps tell wall-clock time (StartWall) and the process started more than 2 s after "startedAt".
[[nodiscard]] Liveness LiveStart(const RegEntry& entry);
/// The same over the given stamp reader.
[[nodiscard]] Liveness LiveStart(const RegEntry& entry, const StartTimeFunc& start_time);
/// The same over the given stamp reader, as on the named operating system ("linux", "darwin",
/// "windows").
[[nodiscard]] Liveness LiveStartOn(const RegEntry& entry, std::string_view goos,
                                   const StartTimeFunc& start_time);

/// The wall-clock time of a start stamp where the system's stamps tell it: on "darwin" decimal seconds,
/// "." and decimal microseconds since the Unix epoch; on "windows" decimal nanoseconds since the epoch.
/// Never on "linux" (clock ticks after boot). Empty when unknown or unreadable.
[[nodiscard]] std::optional<base::Time> StartWall(std::string_view goos, std::string_view stamp);

/// Whether something exists at the path and is a socket, following links.
[[nodiscard]] bool SocketExists(const std::string& path);

}  // namespace emberline::claude
