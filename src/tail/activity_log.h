#pragma once
// The bounded, sequence-numbered list of one session's transcript activities, with a published mark so
// that readers see only what a completed poll has vouched for. Not thread-safe: its owner guards it with
// its own mutex.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/types.h"

namespace emberline::tail {

inline constexpr int kDefaultActivityLogMax = 20000;

class ActivityLog {
 public:
  /// Keeps the newest `max` activities; a value <= 0 takes 20000.
  explicit ActivityLog(int max = kDefaultActivityLogMax);

  /// Gives the activity the next sequence number (numbers start at 1, rise by one and are never reused)
  /// and appends it. Once more than max + max/4 are held, only the newest max are kept, so cuts happen at
  /// most once every max/4 additions.
  void Add(model::Activity activity);
  /// Lets Since return everything added so far.
  void Publish() noexcept { published_ = seq_; }

  /// The last sequence number given out; 0 before the first Add.
  [[nodiscard]] int64_t Seq() const noexcept { return seq_; }
  [[nodiscard]] int64_t Len() const noexcept { return static_cast<int64_t>(recs_.size()); }
  /// The held activity with that number, to read or change in place; null when it was cut or not yet
  /// given out. Valid until the next call on the log, which keeps what was changed.
  [[nodiscard]] model::Activity* Get(int64_t seq);
  /// The newest held activity; null when none is held. Valid as Get's.
  [[nodiscard]] model::Activity* Last();
  /// The change a further record of a model call makes, without Get's copy: the held activity with that
  /// number, when it has a usage, takes `usage` and `working`, and its former usage is returned. None
  /// when it was cut, not yet given out, or has no usage (nothing changes then).
  std::optional<model::Usage> UpdateUsage(int64_t seq, const model::Usage& usage, bool working);
  /// Copies, oldest first, of the held activities numbered above `after` and not above the published
  /// mark; an `after` below the oldest held number starts at the oldest. The caller owns the copies.
  [[nodiscard]] std::vector<model::Activity> Since(int64_t after) const;

 private:
  // What a record holds in a wider form than its own fields can: its times, usage and model number.
  struct Wide {
    base::Time at;
    base::Time sent;
    model::Usage usage;
    uint32_t model = 0;
  };
  // One activity as held, in 40 bytes: a session keeps thousands. Times are Unix nanoseconds with their
  // zone offsets numbered in zones_; token counts are 32 bits; the model is a number in models_. A record
  // whose values do not fit keeps them in wide_ instead, and its ping id (rare) is in pings_.
  struct Record {
    int64_t at = 0;  // kZeroStamp for the zero time
    int64_t sent = 0;
    uint32_t usage[5] = {};  // input, output, cache read, cache write 5m, cache write 1h
    uint16_t model = 0;
    uint16_t kind : 3 = 0;
    uint16_t has_usage : 1 = 0;
    uint16_t working : 1 = 0;
    uint16_t has_ping : 1 = 0;
    uint16_t wide : 1 = 0;
    uint16_t at_zone : 4 = 0;
    uint16_t sent_zone : 4 = 0;
  };
  static_assert(sizeof(Record) == 40);

  [[nodiscard]] int64_t First() const noexcept { return seq_ - static_cast<int64_t>(recs_.size()) + 1; }
  /// The record of an activity; `old` is the record it replaces, whose entries aside it takes over.
  [[nodiscard]] Record Pack(const model::Activity& activity, int64_t seq, const Record* old) const;
  [[nodiscard]] model::Activity Unpack(int64_t seq) const;
  /// A record's times, usage and model number, wherever they are held.
  [[nodiscard]] Wide Fields(const Record& rec, int64_t seq) const;
  /// Those of a record that holds them itself, its zone offsets numbered in `zones`.
  [[nodiscard]] static Wide Compact(const Record& rec, const std::vector<int32_t>& zones);
  /// Stores them into the record: in its own fields when they fit, else in wide_.
  void Store(Record& rec, int64_t seq, const Wide& fields) const;
  /// The token counts of a record that holds its fields itself, and counts that fit in 32 bits each
  /// into one.
  [[nodiscard]] static model::Usage Counts(const Record& rec) noexcept;
  static void StoreCounts(Record& rec, const model::Usage& usage) noexcept;
  /// Writes what was changed through Get or Last back into its record.
  void Flush() const;
  [[nodiscard]] uint32_t ModelNumber(const std::string& model) const;
  /// The number of a zone offset in zones_; -1 when zones_ is full.
  [[nodiscard]] int ZoneNumber(int32_t offset) const;
  model::Activity* Edit(int64_t seq);

  size_t max_;
  mutable std::deque<Record> recs_;  // oldest first, consecutive numbers ending at seq_
  // The distinct model names and zone offsets of the held records (model 0 is none), and the model
  // numbers; rebuilt at each cut.
  mutable std::vector<std::string> models_{std::string()};
  mutable std::unordered_map<std::string, uint32_t> model_numbers_;
  mutable uint32_t last_model_ = 0;  // the number ModelNumber gave last
  mutable std::vector<int32_t> zones_{0};
  // By rising number: the ping ids of records with has_ping, the fields of records with wide.
  mutable std::deque<std::pair<int64_t, std::string>> pings_;
  mutable std::deque<std::pair<int64_t, Wide>> wide_;
  int64_t seq_ = 0;
  int64_t published_ = 0;
  mutable model::Activity edit_;  // the activity handed out by Get or Last
  mutable int64_t edit_seq_ = 0;  // its number; 0 when none is out
};

}  // namespace emberline::tail
