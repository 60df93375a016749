#pragma once
// The follower of one Claude Code transcript: it reads the file as it grows and turns it into the
// session's activities (model calls, pings and their replies, human turns, resets) and a running summary
// (token totals, the newest call, titles, recap, tool state, cache lifetime). Both are published together
// at the end of each poll that leaves no background read running, so readers never see half of a
// catch-up. Thread-safe: Poll from one task at a time, Published and Activity from any task.
//
// A model call answers one of our pings when it follows the ping's own record: each record names the
// record it follows ("parentUuid"), so a call of another process that has the same conversation open
// and appends to the same file is told from the ping's answer even when the two interleave. A record
// whose predecessor is not known (none named, or one the follower never kept) goes by the order of the
// file instead: every call after a ping and before the next turn answers it.
//
// The same chains tell the conversation's lines apart: a process that resumed the conversation goes on
// from the records it loaded, not from what the other process wrote since, so where two records follow
// the same one the conversation parts into two lines, each with its own newest call (and so its own
// context and cache). A compaction boundary names no predecessor but the record it logically follows,
// whose line it goes on. A record whose predecessor is not known goes on the line of the record before it
// in the file. The lines' facts are published beside the summary's, which are those of the newest call
// whatever its line.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "claude/lineage.h"
#include "model/types.h"
#include "tail/activity_log.h"
#include "tail/json_line.h"
#include "tail/seen.h"
#include "tail/tailer.h"

namespace emberline::claude {

/// One line of the conversation and what its own newest call tells (see the file's comment). A line that
/// parted from another takes that one's facts as of the record it goes on from.
struct Line {
  int64_t id = 0;           // the follower's number for it: 1 for the first, never given twice
  model::Usage last_usage;  // of its newest model call; its Context() is the line's context size
  std::string last_model;   // of its newest model call that named one
  base::Time last_call;     // anchor (sent time, else record time) of its newest model call
  base::Duration ttl{0};    // cache lifetime of its newest call that wrote cache; zero while unknown
  base::Time turn_end;      // its newest turn-duration record: when a turn on it last ended
  base::Time moved;         // its newest record

  friend bool operator==(const Line&, const Line&) = default;
};

/// What a transcript tells of its session, as of one moment. All zero at the start and after a reset.
struct Summary {
  model::Usage totals;      // summed over distinct model calls
  model::Usage last_usage;  // of the newest model call; its Context() is the session's context size
  std::string last_model;   // of the newest model call that named one
  base::Time last_call;     // anchor (sent time, else record time) of the newest model call
  base::Time last_human;    // the newest human turn
  std::string custom_title;
  std::string ai_title;
  std::string away_summary;  // the newest recap, without Claude Code's footer
  /// The newest model call stopped to run a tool and no turn-duration record came after it.
  bool tool_pending = false;
  base::Time last_request;   // the newest "api-request" record
  base::Time last_response;  // the newest assistant record with a message
  /// Cache lifetime of the newest call that wrote cache; zero while unknown.
  base::Duration ttl{0};
  /// The conversation's lines held (the newest few), by id; empty until a record takes part in one.
  std::vector<Line> lines;
  /// The id of the line of the newest record; 0 while there is none.
  int64_t newest_line = 0;

  /// The held line of the id; null when none is held.
  [[nodiscard]] const Line* LineOf(int64_t id) const noexcept;
  /// A request is out and unanswered: the newest request came after the newest response, and less than
  /// 30 minutes before now.
  [[nodiscard]] bool Calling(base::Time now) const noexcept;
  /// The later of the newest request and the newest response.
  [[nodiscard]] base::Time QuietSince() const noexcept;
  /// Whether the transcript has shown any request record.
  [[nodiscard]] bool TracksRequests() const noexcept { return !last_request.IsZero(); }

  friend bool operator==(const Summary&, const Summary&) = default;
};

struct TranscriptOptions {
  /// The transcript file. Required.
  std::string path;
  /// The peer name under which emberline's pings arrive. Default "emberline".
  std::string peer_name;
  /// The cache lifetime assumed for cache writes that the transcript does not split into their 5-minute
  /// and 1-hour parts. Default (when 0 or negative) 1 hour.
  base::Duration default_write_ttl{0};
  /// The session's activity log. It belongs to the session rather than to one follower, so that it
  /// outlives a follower that is replaced; while a follower lives, it guards the log with its own lock,
  /// so the log is read only through the follower's Activity. Default: a new log of 20000 activities.
  std::shared_ptr<tail::ActivityLog> log;
  /// Limits of the file follower; zero values take its defaults.
  tail::Options tail;
  /// The wall clock, for the time of a reset that the file itself does not date. Default Time::Now.
  std::function<base::Time()> now;
};

/// The options with their defaults filled in; throws base::Error when the path is empty.
[[nodiscard]] TranscriptOptions WithDefaults(TranscriptOptions options);

class Transcript final : public tail::Handler {
 public:
  /// Opens nothing yet; throws base::Error when the path is empty.
  explicit Transcript(TranscriptOptions options);
  /// Waits for a running background read.
  ~Transcript() override = default;
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  Transcript(Transcript&&) = delete;
  Transcript& operator=(Transcript&&) = delete;

  struct PollResult {
    /// A background read of a large catch-up runs; nothing was published.
    bool loading = false;
    /// The file follower's error, unchanged (kind base::ErrNotExist for a missing file).
    std::optional<base::Error> error;
  };
  /// Reads what was appended since the last call. Unless a background read is left running, publishes
  /// the activities and the summary built so far, also when the read failed.
  PollResult Poll();

  /// The summary as of the last completed poll.
  [[nodiscard]] Summary Published() const;
  /// Copies of the published activities numbered above `after`, oldest first.
  [[nodiscard]] std::vector<model::Activity> Activity(int64_t after) const;
  [[nodiscard]] const std::string& Path() const noexcept { return opt_.path; }

  /// One line of the file; called by the file follower.
  void Line(std::string_view line) override;
  /// The file was replaced or truncated: forgets what it told and records a "reset" at the current
  /// time. Also called once on a new follower for a session whose log already holds activities.
  void Reset() override;

 private:
  struct Record;
  static constexpr size_t kPingsKept = 8;
  // The lines held: two terminals part a conversation once, a few more keep what goes back and forth.
  static constexpr size_t kLinesKept = 4;
  static constexpr size_t kNoLine = SIZE_MAX;

  // One line as the follower keeps it.
  struct HeldLine {
    claude::Line line;        // qualified: Line is also the handler's call
    uint64_t tip = 0;         // the key (Lineage::KeyOf) of its newest record's uuid; 0 for none
    internal::Link tip_link;  // where that record belongs
    int64_t call = -1;        // the sequence number of its newest model call; -1 for none
    uint64_t used = 0;        // when a record last went on it, by the follower's count of records
  };

  /// Parses a line that passed the byte filter; false when it is no readable record.
  [[nodiscard]] bool Decode(std::string_view line, Record& rec);
  /// Takes in one record; takes mu_.
  void Apply(const Record& rec);
  // Each takes in a record of its type and returns the serial of the ping whose exchange it is part of
  // (0 for none), noted for the records that follow it.
  int64_t OnAssistant(const Record& rec, base::Time at);
  int64_t OnUser(const Record& rec, base::Time at);
  int64_t OnSystem(const Record& rec, base::Time at);
  void ResetHere(base::Time at);
  void Append(model::ActivityKind kind, base::Time at, std::string ping_id = {});
  /// The text of a user record, and whether it is a tool result.
  [[nodiscard]] std::pair<std::string_view, bool> UserText(const Record& rec);
  /// The id of the ping that a user record carries (possibly empty), or none when it is no ping of ours.
  [[nodiscard]] std::optional<std::string> PingOf(const Record& rec, std::string_view text) const;
  /// Finds where the record it follows belongs (parent_) and puts the record on its line (at_): that
  /// record's line when that record is the line's newest, a new line parted from it when not, and the
  /// line of the record before it in the file when it is not known.
  void Place(const Record& rec, base::Time at);
  /// The index of a held line that parts from the link's record, made in place of the line used least
  /// recently when kLinesKept are held.
  size_t Part(const internal::Link& from);
  [[nodiscard]] size_t SlotOf(int64_t line) const noexcept;
  /// The serial of the ping whose exchange the record continues (0 for none): that of the record it
  /// follows when known, else that of the ping state.
  [[nodiscard]] int64_t ExchangeOf() const;
  /// Notes where the record belongs, for the records that follow it.
  void Note(const Record& rec, int64_t serial);
  /// The id of the ping of a serial, while it is held.
  [[nodiscard]] std::optional<std::string> PingIdOf(int64_t serial) const;

  const TranscriptOptions opt_;

  // Used only inside Line, whose calls never overlap.
  std::vector<std::string_view> texts_;  // text blocks of the current line
  std::string joined_;                   // their joined text, when there are several

  // Guarded by mu_, with the activity log and the seen-set.
  mutable std::mutex mu_;
  tail::Seen<int64_t> seen_{50000};  // message id -> sequence number of that call's activity
  Summary cur_;                      // being built
  Summary pub_;                      // as of the last completed poll
  std::string session_id_;           // of the newest user or assistant record
  base::Time trigger_;               // latest user or attachment record since the last new call
  base::Time prev_call_at_;          // latest assistant record with usage
  int64_t last_call_ = -1;           // sequence number of the newest model-call activity
  bool in_ping_ = false;             // model calls now answer the ping ping_id_
  std::string ping_id_;
  int64_t ping_serial_ = 0;  // of ping_id_ while in_ping_
  int64_t pings_ = 0;        // pings read so far: the serial of the newest
  // Where the recent records belong: record uuid -> the exchange and line it is part of. It holds
  // enough for the records that two processes interleave within a turn: a record's predecessor is the
  // newest one of its own process (and each line's newest record is held with the line as well).
  internal::BasicLineage<internal::Link> lineage_;
  std::array<std::string, kPingsKept> ping_ids_;  // the newest pings' ids by serial, while held
  std::vector<HeldLine> lines_;                   // at most kLinesKept
  int64_t lines_made_ = 0;                        // the id of the newest line
  uint64_t placed_ = 0;                           // records put on lines so far
  size_t newest_ = kNoLine;                       // the line of the newest record placed
  // Of the record being taken in: where the record it follows belongs, and its line.
  std::optional<internal::Link> parent_;
  size_t at_ = kNoLine;

  // Last: destroyed first, which waits for a background read that still calls this handler.
  tail::Tailer tailer_;
};

}  // namespace emberline::claude
