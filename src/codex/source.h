#pragma once
// The session source of the Codex harness: on each scan it finds the user's interactive Codex processes,
// ties each to the conversation (thread) it runs through the files it holds open, follows that thread's
// rollout, adds the thread's metadata and reports one session per live process; between scans it serves
// each thread's activities. Thread-safe: Scan and Owns never overlap; Activity may be called from any
// task at any time and never waits for file reads.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/process.h"
#include "base/time.h"
#include "codex/meta.h"
#include "codex/rollout.h"
#include "model/interfaces.h"
#include "proc/proc.h"
#include "proc/watch.h"
#include "tail/activity_log.h"
#include "tail/tailer.h"

namespace emberline::codex {

/// The platform operations that discovery and delivery need; tests replace them. Every operation reports
/// what it cannot find out as an empty value.
struct System {
  /// The processes whose executable's or first argument's base name is one of the names. Default:
  /// proc::Lister, which reads again only the processes that changed since its last call.
  std::function<std::vector<proc::Proc>(const std::vector<std::string>& names)> list;
  /// One variable of a process's environment; none when it is not set or cannot be read.
  std::function<std::optional<std::string>(int64_t pid, std::string_view name)> env;
  /// The paths of the files the process has open.
  std::function<std::vector<std::string>(int64_t pid)> open_files;
  /// Whether open_files works on this system. When it does not, the thread of a process is guessed from
  /// the rollout files instead.
  std::function<bool()> has_open_files;
  /// The process's working directory.
  std::function<std::string(int64_t pid)> cwd;
  /// The process's start stamp.
  std::function<std::string(int64_t pid)> start_time;
  /// The path of an executable on the search path; throws base::Error when there is none.
  std::function<std::string(const std::string& name)> look_path;
  /// The operating system's name. On "windows" and "darwin" paths are compared with back slashes taken
  /// as slashes and without regard to case.
  std::string goos;
};

/// Runs one child program: the context ends it, the environment is given whole ("name=value" entries),
/// and the result carries the combined output and the run's error.
using Runner = std::function<base::ProcessResult(const base::Context& ctx, const std::string& program,
                                                 const std::vector<std::string>& env,
                                                 const std::vector<std::string>& args)>;

struct Options {
  /// The default Codex home, for processes that do not name their own. Default: DefaultHome().
  std::string home;
  /// Default: a logger that drops everything.
  base::Logger log;
  /// The clock. Default: the system clock.
  std::function<base::Time()> now;
  /// Activities kept per thread; 0 or less means 20000.
  int max_activities = 0;
  /// Options of the rollout followers' Tailers; unset values take the Tailer's defaults.
  tail::Options tail;
  /// Default: the probes of proc over /proc, a search of PATH, "linux".
  System sys;
  /// The deliverer's runner of the queue command. Default: base::RunProcess with a 1 s output grace.
  Runner run;
  /// How long one queue command may run. Default 20 s.
  base::Duration queue_timeout{0};
  /// Every how many scans one reads the thread metadata, the session indexes and the rollouts again
  /// whatever the kernel signalled (the others read only what changed); 1 reads everything on every
  /// scan. Default (0 or less) 12.
  int full_scan_every = 0;
};

/// The options with every unset field filled; an unset field of `sys` takes its default on its own.
[[nodiscard]] Options WithDefaults(Options options);

/// The thread ids a process holds, from its open files: rollout files under the home's "sessions"
/// folder (a file removed while open still counts) give the thread with the file's path, lock files in
/// the home's "thread-writer-locks" folder give it with an empty path (unless a rollout gave one). Keys are
/// lower-cased thread ids; files of other homes are left out.
[[nodiscard]] std::unordered_map<std::string, std::string> ThreadFiles(std::string_view goos,
                                                                       const std::string& home,
                                                                       const std::vector<std::string>& files);

/// Whether two paths name the same place once cleaned lexically (see System::goos for other systems).
[[nodiscard]] bool SamePath(std::string_view goos, std::string_view a, std::string_view b);

/// Whether a Codex process is an interactive session: not one of the agent's helper executables and
/// without a non-interactive subcommand among its arguments. A command line of the program alone is the
/// ordinary interactive agent.
[[nodiscard]] bool Interactive(const proc::Proc& p);

/// The text with every run of white space turned into one blank, and without blanks at the ends.
[[nodiscard]] std::string OneLine(std::string_view text);

class Source : public model::Source {
 public:
  explicit Source(Options options = {});
  ~Source() override;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  Source(Source&&) = delete;
  Source& operator=(Source&&) = delete;

  /// The thread's published activities numbered above `after`; empty for a key that is not "codex:"
  /// and a thread not followed.
  [[nodiscard]] std::vector<model::Activity> Activity(const std::string& key, int64_t after) override;
  [[nodiscard]] model::Harness Harness() const override { return model::Harness::kCodex; }
  /// The sessions of the live interactive Codex processes, earliest started first. Throws only the
  /// context's error, when it ended during the scan.
  [[nodiscard]] std::vector<model::Session> Scan(const base::Context& ctx) override;

  /// Whether that process (and incarnation, when `start` is given) holds the thread, by the same test a
  /// scan makes; waits for a running scan. The home is not consulted. The deliverer uses it where open
  /// files cannot be listed.
  [[nodiscard]] bool Owns(int64_t pid, std::string_view start, const std::string& home,
                          std::string_view thread_id);

  /// The executable to queue messages with for a process whose executable is `exe`: that path when it is
  /// an existing file named like the agent, else "codex" on the search path, else empty.
  [[nodiscard]] std::string CodexBin(const std::string& exe) const;

  /// Sets the function called, from the reading task, when a rollout's background read has ended, so
  /// that a pass can show what it read at once (the scheduler's Waker). Any task, at any time.
  void SetWake(std::function<void()> wake);

  [[nodiscard]] const Options& options() const noexcept { return opts_; }

 private:
  struct ThreadState;
  // What the state database gave a home's last scan for its threads, and the follows of the files whose
  // change makes the next scan read again.
  struct HomeMeta {
    std::vector<std::string> ids;  // sorted
    ThreadMetaResult result;
    proc::FileWatch::Handle db = 0;
    proc::FileWatch::Handle wal = 0;
    proc::FileWatch::Handle index = 0;  // the session index
    bool index_settled = false;         // its last poll read it to its end
  };

  // One interactive process of a scan, with the threads it holds (lower-cased id to rollout path, empty
  // when only its lock file showed the thread).
  struct Candidate {
    proc::Proc p;
    std::string home;
    std::unordered_map<std::string, std::string> threads;
  };
  // Where open files cannot be listed: the thread last guessed for a process.
  struct Guess {
    std::string start;  // the process's start stamp
    base::Time at;      // when guessed
    std::string id;
    std::string path;
  };
  struct Match {
    std::string id;
    std::string path;
  };

  std::vector<Candidate> Candidates(base::Time now);
  std::unordered_map<std::string, std::string> GuessThread(const std::string& home, base::Time now,
                                                           std::set<std::string>& claimed,
                                                           const proc::Proc& p);
  std::optional<Match> MatchRollout(const std::string& home, base::Time now,
                                    const std::set<std::string>& claimed, const proc::Proc& p);
  std::optional<MetaHeader> Header(const std::string& path);
  ThreadState& Thread(const std::string& id, const std::string& home, const std::string& path,
                      const ThreadMeta& meta);
  model::Session BuildSession(const Candidate& c, const ThreadState& st, const Summary& sum, bool loading);
  void DropExpired(base::Time now);
  std::string HomeOf(int64_t pid) const;
  /// Called by a rollout's reading task when its background read has ended.
  void Ready();

  const Options opts_;

  // Held for a whole Scan and by Owns; what follows is used only by the scan.
  std::mutex scan_mu_;
  proc::FileWatch watch_;
  int scans_ = 0;
  std::map<std::string, HomeMeta> homes_;  // by Codex home

  // Before the followers, which call Ready until they are gone.
  tail::ReadyHook wake_;

  // Guarded by mu_: the maps and every thread state's fields. Followers are made, replaced and dropped
  // only by the task holding scan_mu_; a follower's background read is waited for without mu_.
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<ThreadState>> threads_;  // lower-cased thread id
  std::unordered_map<std::string, std::unique_ptr<NameIndex>> names_;      // by Codex home
  std::unordered_map<int64_t, Guess> guesses_;                             // by pid; fallback only
  std::unordered_map<std::string, MetaHeader> headers_;                    // by rollout path; fallback only
};

}  // namespace emberline::codex
