#pragma once
// The follower of one Codex rollout file: the conversation of one thread, one JSON record per line. From
// the records it keeps a summary of the conversation and appends the thread's activities (human turns,
// pings, model calls, ping replies, resets) to the thread's activity log. Readers see only what the last
// completed poll published. Thread-safe: Poll is called by one task at a time; Published and Activity
// from any task.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "model/types.h"
#include "tail/activity_log.h"
#include "tail/seen.h"
#include "tail/tailer.h"

namespace emberline::codex {

/// What a rollout has said about its conversation so far.
struct Summary {
  std::string meta_cwd;        // "cwd" of the rollout's own "session_meta"
  base::Time meta_start;       // when that conversation started
  bool subagent = false;       // the rollout is a subagent's thread
  std::string first_human;     // the first human input, trimmed
  std::string model;           // the latest model named by a "turn_context"
  bool busy = false;           // the agent is in a turn
  base::Time busy_since;       // when busy last changed
  base::Time last_call;        // the latest request time of a model call
  base::Time last_human;       // the latest human input
  base::Time last_event;       // the latest line time of any record
  int64_t context_tokens = 0;  // the input tokens of the latest model call
  model::Usage totals;         // summed over every model call

  friend bool operator==(const Summary&, const Summary&) = default;
};

/// The first record of a rollout file, for telling which thread a file holds without following it.
struct MetaHeader {
  std::string id;  // the thread id, in lower case
  std::string cwd;
  base::Time start;
  bool subagent = false;

  friend bool operator==(const MetaHeader&, const MetaHeader&) = default;
};

struct RolloutOptions {
  /// Options of the Tailer over the file; unset values take the Tailer's defaults.
  tail::Options tail;
  /// The time given to the "reset" activity that Reset appends. Default: the system clock.
  std::function<base::Time()> now;
};

/// What one Poll found.
struct RolloutPoll {
  /// A background read of the file runs; nothing was published.
  bool loading = false;
  /// The Tailer's error, unchanged (kind base::ErrNotExist for a missing file). The poll published all
  /// the same.
  std::optional<base::Error> error;
};

class Rollout : public tail::Handler {
 public:
  /// Nothing is read yet. The log is the thread's: it outlives every follower the thread has had, so
  /// sequence numbers keep rising across a change of file. While this follower lives it touches the log
  /// only under its own lock; whoever hands the log on to a new follower destroys this one first (which
  /// waits for a background read).
  Rollout(std::string path, std::shared_ptr<tail::ActivityLog> log, RolloutOptions options = {});
  /// Waits for a running background read.
  ~Rollout() override;
  Rollout(const Rollout&) = delete;
  Rollout& operator=(const Rollout&) = delete;
  Rollout(Rollout&&) = delete;
  Rollout& operator=(Rollout&&) = delete;

  /// Reads what the file gained since the last call. Unless a background read runs, publishes: the log's
  /// published mark moves to its last activity and the published summary becomes the running one, also
  /// when the Tailer reports an error.
  RolloutPoll Poll();
  /// A copy of the summary as the last publishing poll left it.
  [[nodiscard]] Summary Published() const;
  /// Copies of the published activities numbered above `after`, oldest first.
  [[nodiscard]] std::vector<model::Activity> Activity(int64_t after) const;
  [[nodiscard]] const std::string& Path() const noexcept { return path_; }

  /// One line of the file (called by the Tailer).
  void Line(std::string_view line) override;
  /// The file was replaced or truncated, or the thread moved to this file from another: everything
  /// learned is forgotten and a "reset" activity is appended. The published summary stays until the
  /// next poll.
  void Reset() override;

 private:
  struct Record;

  bool ParseRecord(std::string_view line, Record& rec);
  void Apply(const Record& rec);
  void SessionMeta(const Record& rec);
  void Event(const Record& rec);
  void UserInput(const Record& rec);
  void Call(base::Time t, const model::Usage& usage, int64_t input_tokens);
  void ResetHere(base::Time t);

  const std::string path_;
  const std::function<base::Time()> now_;

  // Guarded by mu_, together with the contents of the log.
  mutable std::mutex mu_;
  std::shared_ptr<tail::ActivityLog> log_;
  tail::Seen<> seen_;              // response ids of the model calls already counted
  Summary cur_;                    // changed record by record
  Summary pub_;                    // the copy readers see
  std::string meta_id_;            // the lower-cased id of the rollout's own "session_meta"; empty until read
  base::Time meta_stamp_;          // the line time of that record
  bool replaying_ = false;         // records copied from an earlier conversation are being read
  bool in_ping_ = false;           // the current turn was opened by a ping
  std::string ping_id_;            // the id that ping carried (may be empty)
  base::Time trigger_;             // the latest time since the last call that made the agent send a request
  base::Time prev_call_at_;        // the time of the latest model call
  bool saw_usage_record_ = false;  // per-call usage records are written, so token counts are not used
  int64_t last_total_ = 0;         // the highest cumulative total of a token count taken

  // Last: destroyed first, so that no background read outlives the state it feeds.
  tail::Tailer tl_;
};

/// The first record of the file when it is a "session_meta": only the first line is read, and at most the
/// first 4 MiB of the file. Empty when the file cannot be opened or is not a regular file, when it is
/// empty, or when its first line is anything else or does not parse.
[[nodiscard]] std::optional<MetaHeader> ReadHeader(const std::string& path);

/// Whether a user message's text is context that the agent injects rather than something the user wrote:
/// trimmed, it begins with one of the agent's context markers ("<environment_context", "# AGENTS.md
/// instructions", ...).
[[nodiscard]] bool IsInjected(std::string_view text) noexcept;

}  // namespace emberline::codex
