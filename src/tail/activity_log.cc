/*
 * Keeps a bounded run of activities under consecutive numbers, each packed into a small record,
 * with ping ids and values that do not fit held in side lists sorted by number. Records refer to
 * model names and zone offsets by their index in shared tables, which trimming rebuilds. Edit, Get
 * and Last unpack a record into one shared copy and return a pointer to it. Changes made there
 * reach the record at the next Flush, which Add, Edit, UpdateUsage and Since run first, so only
 * one edit can be open at a time.
 */
#include "tail/activity_log.h"

#include <algorithm>
#include <array>
#include <limits>

namespace emberline::tail {
namespace {

// The stamp of the zero time, which lies before every time that has nanoseconds of its own.
constexpr int64_t kZeroStamp = std::numeric_limits<int64_t>::min();
// Whole seconds whose nanoseconds fit in 64 bits, a margin kept (until the year 2255).
constexpr int64_t kStampSeconds = 9'000'000'000;
constexpr size_t kZones = 16;  // numbers of four bits
constexpr uint32_t kModels = 0xffff;

// The Unix nanoseconds of a time, or false when it lies too far from 1970 for them.
bool Stamp(const base::Time& t, int64_t& out) noexcept {
  if (t.IsZero()) {
    out = kZeroStamp;
    return true;
  }
  // Checked before multiplying, so the product cannot overflow: the largest is 9e18, below the
  // 64-bit limit of about 9.22e18.
  if (t.Unix() < -kStampSeconds || t.Unix() > kStampSeconds) return false;
  out = t.Unix() * 1'000'000'000 + t.Nanosecond();
  return true;
}

base::Time FromStamp(int64_t stamp, int32_t offset) {
  return (stamp == kZeroStamp ? base::Time() : base::Time::FromUnixNano(stamp)).In(offset);
}

// Negative counts are turned away too, as they would wrap to large values in an unsigned field.
bool Fits(int64_t count) noexcept { return count >= 0 && count <= std::numeric_limits<uint32_t>::max(); }

bool FitsCounts(const model::Usage& u) noexcept {
  return Fits(u.input) && Fits(u.output) && Fits(u.cache_read) && Fits(u.cache_write_5m) &&
         Fits(u.cache_write_1h);
}

// Finds the first entry not below seq, by binary search on a list sorted by number. Callers that
// read or erase the result rely on the record's flag to know that the entry exists.
template <class T>
auto Locate(std::deque<std::pair<int64_t, T>>& entries, int64_t seq) {
  return std::lower_bound(entries.begin(), entries.end(), seq,
                          [](const auto& e, int64_t s) { return e.first < s; });
}

template <class T>
void DropBelow(std::deque<std::pair<int64_t, T>>& entries, int64_t seq) {
  while (!entries.empty() && entries.front().first < seq) entries.pop_front();
}

}  // namespace

ActivityLog::ActivityLog(int max) : max_(static_cast<size_t>(max > 0 ? max : kDefaultActivityLogMax)) {}

uint32_t ActivityLog::ModelNumber(const std::string& model) const {
  if (model.empty()) return 0;
  // A session's calls mostly name the model of the call before.
  if (last_model_ < models_.size() && models_[last_model_] == model) return last_model_;
  // The size before the push is the index the new name receives. It may exceed what a record can
  // number; Store deals with that.
  const auto [it, added] = model_numbers_.try_emplace(model, static_cast<uint32_t>(models_.size()));
  if (added) models_.push_back(model);
  last_model_ = it->second;
  return it->second;
}

// Returns -1 for a new offset once all 16 numbers are taken, and the record then goes to the wide
// list.
int ActivityLog::ZoneNumber(int32_t offset) const {
  for (size_t i = 0; i < zones_.size(); ++i) {
    if (zones_[i] == offset) return static_cast<int>(i);
  }
  if (zones_.size() == kZones) return -1;
  zones_.push_back(offset);
  return static_cast<int>(zones_.size() - 1);
}

// The zone table is passed in because trimming decodes records that still hold numbers from the
// old table while a new one is being built.
ActivityLog::Wide ActivityLog::Compact(const Record& rec, const std::vector<int32_t>& zones) {
  Wide f;
  f.at = FromStamp(rec.at, zones[rec.at_zone]);
  f.sent = FromStamp(rec.sent, zones[rec.sent_zone]);
  f.usage = Counts(rec);
  f.model = rec.model;
  return f;
}

model::Usage ActivityLog::Counts(const Record& rec) noexcept {
  return model::Usage{.input = rec.usage[0],
                      .output = rec.usage[1],
                      .cache_read = rec.usage[2],
                      .cache_write_5m = rec.usage[3],
                      .cache_write_1h = rec.usage[4]};
}

ActivityLog::Wide ActivityLog::Fields(const Record& rec, int64_t seq) const {
  return rec.wide ? Locate(wide_, seq)->second : Compact(rec, zones_);
}

// Picks the compact or the wide form and keeps flag and list in step: a number is in wide_ exactly
// when its record has wide set. Zones are looked up only after both times fit.
void ActivityLog::Store(Record& rec, int64_t seq, const Wide& f) const {
  int64_t at = 0;
  int64_t sent = 0;
  int at_zone = -1;
  int sent_zone = -1;
  const bool fits = Stamp(f.at, at) && Stamp(f.sent, sent) && (at_zone = ZoneNumber(f.at.Offset())) >= 0 &&
                    (sent_zone = ZoneNumber(f.sent.Offset())) >= 0 && f.model <= kModels &&
                    FitsCounts(f.usage);
  if (!fits) {
    if (rec.wide) {
      Locate(wide_, seq)->second = f;
    } else {
      wide_.insert(Locate(wide_, seq), {seq, f});
      rec.wide = 1;
    }
    // The compact fields are left unset or stale here; they are not read while the flag is set.
    return;
  }
  if (rec.wide) {
    wide_.erase(Locate(wide_, seq));
    rec.wide = 0;
  }
  rec.at = at;
  rec.sent = sent;
  rec.at_zone = static_cast<uint16_t>(at_zone);
  rec.sent_zone = static_cast<uint16_t>(sent_zone);
  rec.model = static_cast<uint16_t>(f.model);
  StoreCounts(rec, f.usage);
}

void ActivityLog::StoreCounts(Record& rec, const model::Usage& u) noexcept {
  rec.usage[0] = static_cast<uint32_t>(u.input);
  rec.usage[1] = static_cast<uint32_t>(u.output);
  rec.usage[2] = static_cast<uint32_t>(u.cache_read);
  rec.usage[3] = static_cast<uint32_t>(u.cache_write_5m);
  rec.usage[4] = static_cast<uint32_t>(u.cache_write_1h);
}

ActivityLog::Record ActivityLog::Pack(const model::Activity& activity, int64_t seq, const Record* old) const {
  Record rec;
  rec.kind = static_cast<uint16_t>(activity.kind);
  rec.working = activity.working ? 1 : 0;
  rec.has_usage = activity.usage.has_value() ? 1 : 0;
  rec.has_ping = activity.ping_id.empty() ? 0 : 1;
  // The old record tells whether the list already has an id for this number, which decides between
  // replacing, inserting and erasing.
  const bool held_ping = old != nullptr && old->has_ping;
  if (rec.has_ping && held_ping) {
    Locate(pings_, seq)->second = activity.ping_id;
  } else if (rec.has_ping) {
    pings_.insert(Locate(pings_, seq), {seq, activity.ping_id});
  } else if (held_ping) {
    pings_.erase(Locate(pings_, seq));
  }
  // Carried over so that Store replaces or erases the existing wide entry instead of inserting a
  // second one.
  if (old != nullptr) rec.wide = old->wide;
  Store(
      rec, seq,
      Wide{activity.at, activity.sent, activity.usage.value_or(model::Usage{}), ModelNumber(activity.model)});
  return rec;
}

// Expects a number the log holds, since the index is not checked: with 101 as the first, 105 is at
// index 4.
model::Activity ActivityLog::Unpack(int64_t seq) const {
  const Record& rec = recs_[static_cast<size_t>(seq - First())];
  const Wide f = Fields(rec, seq);
  model::Activity act;
  act.seq = seq;
  act.at = f.at;
  act.sent = f.sent;
  act.kind = static_cast<model::ActivityKind>(rec.kind);
  act.working = rec.working != 0;
  act.model = models_[f.model];
  // A missing usage is stored as zeros, so only the flag tells it from real counts of zero.
  if (rec.has_usage) act.usage = f.usage;
  if (rec.has_ping) act.ping_id = Locate(pings_, seq)->second;
  return act;
}

void ActivityLog::Flush() const {
  if (edit_seq_ == 0) return;
  // Closing the edit first makes a repeated flush do nothing. Pack writes under this number, so a
  // changed seq in the copy has no effect.
  const int64_t seq = std::exchange(edit_seq_, 0);
  if (recs_.empty() || seq < First() || seq > seq_) return;
  Record& rec = recs_[static_cast<size_t>(seq - First())];
  rec = Pack(edit_, seq, &rec);
}

void ActivityLog::Add(model::Activity activity) {
  Flush();
  ++seq_;
  recs_.push_back(Pack(activity, seq_, nullptr));
  // The slack of a quarter spreads the cost of trimming: with a maximum of 100, the 126th record
  // cuts the log to 100, and the next cut comes 26 additions later.
  if (recs_.size() > max_ + max_ / 4) {
    recs_.erase(recs_.begin(), recs_.begin() + static_cast<std::ptrdiff_t>(recs_.size() - max_));
    DropBelow(pings_, First());
    DropBelow(wide_, First());
    // Only the names and zones that held records use stay.
    std::vector<std::string> names = std::exchange(models_, {std::string()});
    model_numbers_.clear();
    // The cached number refers to the old table; 0 is the empty name, which stays first.
    last_model_ = 0;
    const std::vector<int32_t> zones = std::exchange(zones_, {0});
    std::array<int, kZones> zone_numbers;  // old number -> new, -1 until first met
    zone_numbers.fill(-1);
    const auto renumber = [&](uint16_t zone) {
      if (zone_numbers[zone] < 0) zone_numbers[zone] = ZoneNumber(zones[zone]);  // never full: a subset
      return static_cast<uint16_t>(zone_numbers[zone]);
    };
    int64_t seq = First();
    for (Record& rec : recs_) {
      if (rec.wide) {
        Wide& f = Locate(wide_, seq)->second;
        // A wide entry carries its times with their own offsets, so only its model number needs
        // renewing.
        f.model = ModelNumber(names[f.model]);
      } else if (const uint32_t model = ModelNumber(names[rec.model]); model > kModels) {
        // Only a log of more than 65,535 activities can name more models than a record numbers.
        Wide f = Compact(rec, zones);
        // The number is now too large for a record, so Store moves the whole record to the wide
        // list.
        f.model = model;
        Store(rec, seq, f);
      } else {
        rec.model = static_cast<uint16_t>(model);
        rec.at_zone = renumber(rec.at_zone);
        rec.sent_zone = renumber(rec.sent_zone);
      }
      ++seq;
    }
  }
}

model::Activity* ActivityLog::Edit(int64_t seq) {
  Flush();
  // An empty log or a number outside the held range gives null, which also covers Last on an empty
  // log.
  if (recs_.empty() || seq < First() || seq > seq_) return nullptr;
  edit_ = Unpack(seq);
  edit_seq_ = seq;
  return &edit_;
}

model::Activity* ActivityLog::Get(int64_t seq) { return Edit(seq); }

model::Activity* ActivityLog::Last() { return Edit(seq_); }

std::optional<model::Usage> ActivityLog::UpdateUsage(int64_t seq, const model::Usage& usage, bool working) {
  // A pending edit goes in first; flushed later, it would overwrite this update.
  Flush();
  if (recs_.empty() || seq < First() || seq > seq_) return std::nullopt;
  Record& rec = recs_[static_cast<size_t>(seq - First())];
  if (!rec.has_usage) return std::nullopt;
  rec.working = working ? 1 : 0;
  if (!rec.wide && FitsCounts(usage)) {
    const model::Usage old = Counts(rec);
    StoreCounts(rec, usage);  // the times and model stay as they are
    return old;
  }
  // Reached when the record is wide or the new counts do not fit. Store may also bring a wide
  // record back to the compact form.
  Wide f = Fields(rec, seq);
  const model::Usage old = std::exchange(f.usage, usage);
  Store(rec, seq, f);
  return old;
}

std::vector<model::Activity> ActivityLog::Since(int64_t after) const {
  Flush();
  std::vector<model::Activity> out;
  if (recs_.empty() || after >= published_) return out;
  // The start is exclusive and the end inclusive, both cut to what is held: after 10, with 15 the
  // first and 20 published, gives 15 to 20, six activities.
  const int64_t from = std::max(after + 1, First());
  const int64_t to = std::min(published_, seq_);
  if (from > to) return out;
  out.reserve(static_cast<size_t>(to - from + 1));
  for (int64_t seq = from; seq <= to; ++seq) out.push_back(Unpack(seq));
  return out;
}

}  // namespace emberline::tail
