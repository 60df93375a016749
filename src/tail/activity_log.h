#pragma once
// The bounded, sequence-numbered list of one session's transcript activities, with a published mark so
// that readers see only what a completed poll has vouched for. Not thread-safe: its owner guards it with
// its own mutex.

#include <cstdint>
#include <deque>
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
  [[nodiscard]] int64_t Len() const noexcept { return static_cast<int64_t>(acts_.size()); }
  /// The held activity with that number, to read or change in place; null when it was cut or not yet
  /// given out. Valid until the next Add.
  [[nodiscard]] model::Activity* Get(int64_t seq);
  /// The newest held activity; null when none is held. Valid until the next Add.
  [[nodiscard]] model::Activity* Last();
  /// Copies, oldest first, of the held activities numbered above `after` and not above the published
  /// mark; an `after` below the oldest held number starts at the oldest. The caller owns the copies.
  [[nodiscard]] std::vector<model::Activity> Since(int64_t after) const;

 private:
  [[nodiscard]] int64_t First() const noexcept { return acts_.front().seq; }

  size_t max_;
  std::deque<model::Activity> acts_;  // oldest first, consecutive numbers
  int64_t seq_ = 0;
  int64_t published_ = 0;
};

}  // namespace emberline::tail
