#include "tail/activity_log.h"

#include <algorithm>

namespace emberline::tail {

ActivityLog::ActivityLog(int max) : max_(static_cast<size_t>(max > 0 ? max : kDefaultActivityLogMax)) {}

ActivityLog::Record ActivityLog::Pack(const model::Activity& activity, int64_t seq) const {
  Record rec;
  rec.at = activity.at;
  rec.sent = activity.sent;
  rec.kind = activity.kind;
  rec.working = activity.working;
  rec.has_usage = activity.usage.has_value();
  if (activity.usage) rec.usage = *activity.usage;
  rec.model = ModelNumber(activity.model);
  const auto ping = std::lower_bound(pings_.begin(), pings_.end(), seq,
                                     [](const auto& p, int64_t s) { return p.first < s; });
  const bool held = ping != pings_.end() && ping->first == seq;
  rec.has_ping = !activity.ping_id.empty();
  if (rec.has_ping && held) {
    ping->second = activity.ping_id;
  } else if (rec.has_ping) {
    pings_.insert(ping, {seq, activity.ping_id});
  } else if (held) {
    pings_.erase(ping);
  }
  return rec;
}

uint32_t ActivityLog::ModelNumber(const std::string& model) const {
  if (model.empty()) return 0;
  const auto [it, added] = model_numbers_.try_emplace(model, static_cast<uint32_t>(models_.size()));
  if (added) models_.push_back(model);
  return it->second;
}

model::Activity ActivityLog::Unpack(int64_t seq) const {
  const Record& rec = recs_[static_cast<size_t>(seq - First())];
  model::Activity act;
  act.seq = seq;
  act.at = rec.at;
  act.sent = rec.sent;
  act.kind = rec.kind;
  act.working = rec.working;
  act.model = models_[rec.model];
  if (rec.has_usage) act.usage = rec.usage;
  if (rec.has_ping) {
    const auto ping = std::lower_bound(pings_.begin(), pings_.end(), seq,
                                       [](const auto& p, int64_t s) { return p.first < s; });
    act.ping_id = ping->second;
  }
  return act;
}

void ActivityLog::Flush() const {
  if (edit_seq_ == 0) return;
  const int64_t seq = std::exchange(edit_seq_, 0);
  if (recs_.empty() || seq < First() || seq > seq_) return;
  recs_[static_cast<size_t>(seq - First())] = Pack(edit_, seq);
}

void ActivityLog::Add(model::Activity activity) {
  Flush();
  ++seq_;
  recs_.push_back(Pack(activity, seq_));
  if (recs_.size() > max_ + max_ / 4) {
    recs_.erase(recs_.begin(), recs_.begin() + static_cast<std::ptrdiff_t>(recs_.size() - max_));
    while (!pings_.empty() && pings_.front().first < First()) pings_.pop_front();
    // Only the names that held records use stay.
    std::vector<std::string> names = std::exchange(models_, {std::string()});
    model_numbers_.clear();
    for (Record& rec : recs_) rec.model = ModelNumber(names[rec.model]);
  }
}

model::Activity* ActivityLog::Edit(int64_t seq) {
  Flush();
  if (recs_.empty() || seq < First() || seq > seq_) return nullptr;
  edit_ = Unpack(seq);
  edit_seq_ = seq;
  return &edit_;
}

model::Activity* ActivityLog::Get(int64_t seq) { return Edit(seq); }

model::Activity* ActivityLog::Last() { return Edit(seq_); }

std::optional<model::Usage> ActivityLog::UpdateUsage(int64_t seq, const model::Usage& usage, bool working) {
  Flush();
  if (recs_.empty() || seq < First() || seq > seq_) return std::nullopt;
  Record& rec = recs_[static_cast<size_t>(seq - First())];
  if (!rec.has_usage) return std::nullopt;
  const model::Usage old = std::exchange(rec.usage, usage);
  rec.working = working;
  return old;
}

std::vector<model::Activity> ActivityLog::Since(int64_t after) const {
  Flush();
  std::vector<model::Activity> out;
  if (recs_.empty() || after >= published_) return out;
  const int64_t from = std::max(after + 1, First());
  const int64_t to = std::min(published_, seq_);
  if (from > to) return out;
  out.reserve(static_cast<size_t>(to - from + 1));
  for (int64_t seq = from; seq <= to; ++seq) out.push_back(Unpack(seq));
  return out;
}

}  // namespace emberline::tail
