#pragma once
// Internal to the scheduler: what the log has said of the writes the store refused, so that a full disk
// is told in a few lines rather than in one per write and pass (the log is often on the same disk). Each
// write is named by a label of its own ("plan 3", "ping 1f..."). Not thread-safe: the service guards it
// with its lock.

#include <set>
#include <string>

#include "base/time.h"

namespace emberline::scheduler {

class HeldNotes {
 public:
  /// How often a line about the writes still held is due at most.
  static constexpr base::Duration kEvery = std::chrono::minutes(1);

  /// The store refused the write at `now`: true the first time, when the refusal is to be logged.
  bool Refused(const std::string& write, const base::Time& now) {
    if (since_.IsZero()) since_ = told_ = now;
    return refused_.insert(write).second;
  }
  /// The write went in: true when it had been refused, when its landing is to be logged.
  bool Landed(const std::string& write) { return refused_.erase(write) > 0; }

  /// Whether a line about the writes held is due now, asked by every pass: a minute after the first
  /// refusal, then a minute after the line before (or at once when the clock went back). A pass that
  /// finds none held starts the count afresh.
  bool Due(bool held, const base::Time& now) {
    if (!held) {
      since_ = {};
      return false;
    }
    if (since_.IsZero()) since_ = told_ = now;  // held behind others, none refused itself
    if (now.Sub(told_) < kEvery && !now.Before(told_)) return false;
    told_ = now;
    return true;
  }
  /// When the writes held now began to be held.
  [[nodiscard]] const base::Time& since() const noexcept { return since_; }

 private:
  std::set<std::string> refused_;  // labels of the writes refused and not landed since
  base::Time since_;               // the first refusal since none were held; unset while none are
  base::Time told_;                // the last line about them (or since_)
};

}  // namespace emberline::scheduler
