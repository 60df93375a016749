#include "tail/activity_log.h"

#include <algorithm>

namespace emberline::tail {

ActivityLog::ActivityLog(int max) : max_(static_cast<size_t>(max > 0 ? max : kDefaultActivityLogMax)) {}

void ActivityLog::Add(model::Activity activity) {
  activity.seq = ++seq_;
  acts_.push_back(std::move(activity));
  if (acts_.size() > max_ + max_ / 4) {
    acts_.erase(acts_.begin(), acts_.begin() + static_cast<std::ptrdiff_t>(acts_.size() - max_));
  }
}

model::Activity* ActivityLog::Get(int64_t seq) {
  if (acts_.empty() || seq < First() || seq > seq_) return nullptr;
  return &acts_[static_cast<size_t>(seq - First())];
}

model::Activity* ActivityLog::Last() { return acts_.empty() ? nullptr : &acts_.back(); }

std::vector<model::Activity> ActivityLog::Since(int64_t after) const {
  std::vector<model::Activity> out;
  if (acts_.empty() || after >= published_) return out;
  const int64_t from = std::max(after + 1, First());
  const int64_t to = std::min(published_, seq_);
  if (from > to) return out;
  const auto begin = acts_.begin() + static_cast<std::ptrdiff_t>(from - First());
  out.assign(begin, begin + static_cast<std::ptrdiff_t>(to - from + 1));
  return out;
}

}  // namespace emberline::tail
