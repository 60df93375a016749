#pragma once
// Whether any subagent of a Claude Code session still runs, answered from the subagents' transcripts
// beside the session's transcript and cheap enough to ask on every discovery pass: a subagent file is
// read again only when its size or modification time changed, and then from its end in growing windows
// (only the small meta file of a subagent last seen running is read on every pass).
// Not thread-safe: one caller at a time (the discovery pass).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time.h"

namespace emberline::claude {

class Subagents {
 public:
  /// Watches the subagents directory of the transcript; reads nothing yet.
  explicit Subagents(std::string_view transcript_path);

  /// Whether any subagent file modified at or after `since` still runs (a zero `since` takes every
  /// file). Every failure (no directory yet, an unreadable file) counts as not running and is never
  /// reported. Visits every file, so that the cached verdicts stay fresh, and forgets the verdicts of
  /// files that are gone, older than `since` or unreadable.
  [[nodiscard]] bool Running(base::Time since);
  /// The same, answered from the last call without reading anything when `unchanged` (nothing in the
  /// directory changed since that call, as the kernel's signals tell) and `since` is the same.
  [[nodiscard]] bool Running(base::Time since, bool unchanged);

  [[nodiscard]] const std::string& Dir() const noexcept { return dir_; }

 private:
  struct SubFile {
    int64_t size = 0;
    base::Time mod;
    bool running = false;  // the verdict when the file had this size and modification time
  };

  std::string dir_;
  std::unordered_map<std::string, SubFile> files_;  // by file name
  std::optional<base::Time> last_since_;            // of the last call; none before the first
  bool last_ = false;                               // its answer
};

/// How the records at the end of a subagent transcript leave the subagent.
struct SubagentVerdict {
  bool running = false;
  bool decided = false;  // false when no record decides
};

/// Whether the subagent of one transcript still runs, from its last records alone: reads the final 64
/// KiB, then 256 KiB, 1 MiB and 4 MiB until a record decides. False when the file cannot be read or
/// nothing within its final 4 MiB decides.
[[nodiscard]] bool SubagentRunning(const std::string& path);

/// Walks the lines from the last to the first and stops at the first that decides: an API request in
/// flight, a new prompt to the subagent, or a model call that calls a tool (running unless the tool
/// hands the report back), ends its turn, or is made up by the agent (not running). A tool result
/// defers to the call it answers.
[[nodiscard]] SubagentVerdict Decide(std::span<const std::string_view> lines);

/// Whether the subagent's meta file says the user stopped it; false when it cannot be read or parsed.
[[nodiscard]] bool StoppedByUser(const std::string& subagent_path);

}  // namespace emberline::claude
