#pragma once
// The session source of the Claude Code harness: on each scan it reads Claude Code's session registry,
// keeps per-session state between scans (the transcript follower, the subagent watcher, the activity
// log, the status history), and reports one session per conversation that live interactive Claude Code
// processes run, with its status, quiet cause and reachability. Between scans it serves each session's
// published activities. Thread-safe: scans never overlap; Activity may be called from any task and never
// reads files.
//
// One conversation may be open in several processes at once (resumed in a second terminal while the
// first still runs); they share its transcript. Such a session is working while any of its processes
// is, and shows that one's status; it is delivered to through one of its idle processes, a reachable one
// first, and between equals the one the user worked in last (PickTarget says how that errs). Its
// context, model and last call are those of the shown process's own line of the conversation (see
// Transcript): an idle process's status turns idle just after its turn's end is written, so the line
// whose newest turn ended then is that process's, and it stays so through status changes without a turn.
// While that is not known (the process has not ended a turn since the source began to watch it, or the
// conversation has not parted), they are those of the newest call whatever its line. Where both
// processes end a turn within two seconds of each other, a process may be taken for the other's line.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "claude/registry.h"
#include "claude/subagents.h"
#include "claude/transcript.h"
#include "model/interfaces.h"
#include "proc/watch.h"
#include "tail/activity_log.h"
#include "tail/tailer.h"

namespace emberline::claude {

/// Why a session cannot be reached, as the user reads it.
inline constexpr std::string_view kNoSocketReason =
    "This Claude Code session has no messaging socket (it needs a newer Claude Code).";
inline constexpr std::string_view kSocketMissingReason = "The session's messaging socket is missing.";
inline constexpr std::string_view kLoadingReason =
    "Reading the transcript; this session is available once that finishes.";

struct Options {
  /// Claude Code's configuration directory. Default: DefaultConfigDir().
  std::string config_dir;
  /// Default: standard error at info level. The source adds "harness"="claude".
  std::optional<base::Logger> log;
  /// The clock of scans, status times and warnings. Default: the wall clock.
  std::function<base::Time()> now;
  /// The name under which emberline's pings arrive in transcripts. Default "emberline".
  std::string peer_name;
  /// The cache lifetime assumed when the transcript tells none. Default (0 or less) 1 hour.
  base::Duration default_write_ttl{0};
  /// Capacity of each session's activity log. Default (below 1) 20000.
  int max_activities = 0;
  /// How long a session missing from the registry keeps its state. Default (0 or less) 15 minutes.
  base::Duration retain{0};
  /// Limits of the transcript followers; zero values take the follower's own defaults.
  tail::Options tail;
  /// The liveness test of a registry entry. Default: LiveStart.
  std::function<Liveness(const RegEntry&)> live;
  /// The project root of a working directory. Default: proc::ProjectOf.
  std::function<std::string(const std::string& dir)> project_of;
  /// Every how many scans one reads the registry, the transcripts' status and the sockets again whatever
  /// the kernel signalled (the others read only what changed); 1 reads everything on every scan. Default
  /// (0 or less) 12.
  int full_scan_every = 0;
};

/// The options with every unset field filled.
[[nodiscard]] Options WithDefaults(Options options);

class Source final : public model::Source {
 public:
  /// Reads nothing and starts nothing.
  explicit Source(Options options = {});
  /// Waits for the followers' background reads.
  ~Source() override;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  Source(Source&&) = delete;
  Source& operator=(Source&&) = delete;

  /// The published activities numbered above `after` of the session whose key is "claude:" and its id;
  /// empty for any other key, an unknown session or one whose transcript is not followed.
  [[nodiscard]] std::vector<model::Activity> Activity(const std::string& key, int64_t after) override;
  [[nodiscard]] model::Harness Harness() const override { return model::Harness::kClaude; }
  /// The live interactive sessions, one per session id, in the order of the first registry file of each.
  /// Throws base::Error when the registry cannot be read at all (an unreadable directory, or a lone file
  /// that is damaged: the error begins with that file's name), and the context's error when it ends
  /// during the scan.
  [[nodiscard]] std::vector<model::Session> Scan(const base::Context& ctx) override;

  /// Sets the function called, from the reading task, when a transcript's background read has ended, so
  /// that a pass can show what it read at once (the scheduler's Waker). Any task, at any time.
  void SetWake(std::function<void()> wake);

  [[nodiscard]] const Options& options() const noexcept { return opts_; }

 private:
  struct Tracked;
  class Stamps;
  // What a transcript file looked like when a poll that left nothing pending began and ended alike.
  struct FileMark {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
  };
  // Whether a process's messaging socket exists, as last looked at.
  struct SocketMark {
    std::string path;
    proc::FileWatch::Handle watch = 0;
    bool exists = false;
    bool link = true;  // the path is a link (or was not looked at yet): looked at on every scan
  };
  // What a scan keeps of one process of a session between scans.
  struct ProcMark {
    SocketMark socket;
    int64_t line = 0;  // the line of the conversation it was last seen ending a turn on; 0 for none
  };
  using ProcMarks = std::unordered_map<int64_t, ProcMark>;  // by pid
  // What a scan works with of one tracked session; all but the follower are touched only by the scan.
  struct Attached {
    std::shared_ptr<Transcript> follower;
    Subagents* watcher = nullptr;
    std::optional<FileMark>* mark = nullptr;
    proc::FileWatch::Handle transcript = 0;  // follows the follower's file
    proc::FileWatch::Handle subagents = 0;   // follows the watcher's directory
    ProcMarks* procs = nullptr;
  };
  // One live registry entry of a scan and its process's start stamp.
  struct LiveEntry {
    const RegEntry* entry = nullptr;
    std::string start;
  };

  /// What a scan works with of a session without transcript follower.
  static Attached Unattached(ProcMarks* procs) {
    Attached at;
    at.procs = procs;
    return at;
  }
  Attached Track(const RegEntry& entry, base::Time now);
  [[nodiscard]] std::string FindTranscript(const std::string& id, const std::string& cwd, bool search) const;
  /// Polls the follower unless its file is as the last poll that read all of it left it (known without
  /// a look at the file when the kernel signalled no change and `full` is not set); whether a background
  /// read runs, and the poll's error.
  Transcript::PollResult PollIfChanged(const Attached& at, bool full);
  /// Whether a subagent of the session runs; the directory is read again only when it may have changed
  /// or `full` is set.
  bool SubagentsRunning(const Attached& at, base::Time since, bool full);
  /// Whether the socket exists; looked at again only when it may have changed or `full` is set.
  bool SocketThere(SocketMark& mark, const std::string& path, bool full);
  void Detach(const std::string& id, const std::shared_ptr<Transcript>& follower);
  /// Called by a follower's reading task when its background read has ended.
  void Ready();
  /// The session of the live processes of one session id, in the order of their registry files.
  model::Session BuildSession(const std::vector<LiveEntry>& procs, const Attached& at, bool loading,
                              bool full, base::Time now);
  void Warn(const std::string& path, std::string_view message, const base::Error& error);
  void Gc(base::Time now);

  const Options opts_;
  const base::Logger log_;
  // Whether the liveness test is the default one, which a scan then makes over stamps_.
  const bool default_live_;

  // Held for a whole Scan; what follows is used only by the scan.
  std::mutex scan_mu_;
  const std::unique_ptr<Stamps> stamps_;
  proc::FileWatch watch_;
  RegistryReader registry_;
  int scans_ = 0;

  // Before the followers, which call Ready until they are gone.
  tail::ReadyHook wake_;

  // Guarded by mu_: the maps and every field of a tracked session. Followers and watchers are made and
  // dropped only by the scan; nothing calls into them with mu_ held.
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Tracked>> by_id_;  // by session id
  std::unordered_map<std::string, base::Time> warned_at_;            // by file path
};

}  // namespace emberline::claude
