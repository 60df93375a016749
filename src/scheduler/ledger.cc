// Idle periods and their booking in the ledger, the per-key totals and the writing of plan rows.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>

#include "scheduler/scheduler.h"

namespace emberline::scheduler {
namespace {

constexpr double kWarmShare = 0.8;  // of the period's context, read from the cache on a warm return

// The plan row as it is written. While a return is pending, the stored last-seen time stays before the
// record that showed it, so that a restart reads that record again and finds the return anew.
store::Plan ImageOf(const PlanRun& run) {
  store::Plan image = run.plan;
  if (run.pending) image.last_seen = run.pending->prev_seen;
  return image;
}

// The names of held writes in the log.
std::string PlanWrite(int64_t id) { return "plan " + std::to_string(id); }
std::string MoveWrite(int64_t id) { return "idle period start of plan " + std::to_string(id); }
std::string BookingWrite(const store::Segment& seg) {
  return "ledger entry of plan " + std::to_string(seg.plan_id) + " from " +
         base::FormatRfc3339(seg.idle_from);
}

std::string Fixed4(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", v);
  return text;
}

}  // namespace

void Service::ResolveReturn(const base::Context& ctx, PlanRun& run, const model::Activity& record) {
  const PendingReturn pending = *run.pending;
  run.pending.reset();
  const store::Segment& seg = pending.seg;

  model::Session session = PlanSession(run);
  if (!seg.model.empty()) session.model = seg.model;
  const Duration lifetime = TtlOf(session);
  const Duration gap = record.Anchor().Sub(seg.idle_from);

  if (gap <= lifetime) {
    // The user came back while the cache would have been warm without any ping.
    Book(ctx, run, pending.at, model::kEndedReturned, 0, seg, model::Outcome::kWasted);
    return;
  }
  const auto cache_read = static_cast<double>(record.usage->cache_read);
  if (cache_read >= kWarmShare * static_cast<double>(seg.context_size)) {
    double avoided = 0;
    if (const auto price = cfg_.pricing->Lookup(session.model)) {
      avoided = price->Avoided(record.usage->cache_read, lifetime);
    }
    Book(ctx, run, pending.at, model::kEndedReturned, avoided, seg, model::Outcome::kSaved);
    return;
  }
  Book(ctx, run, pending.at, model::kEndedInvalidated, 0, seg, model::Outcome::kWasted);
}

bool Service::Book(const base::Context& ctx, PlanRun& run, const base::Time& ended_at,
                   std::string_view ended_by, double avoided, const store::Segment& segment,
                   model::Outcome outcome) {
  Unbooked booking{segment, ended_at, std::string(ended_by), outcome, avoided};
  // Behind what the plan holds already: a restart between two writes must find them in their order.
  if (FlushPlan(ctx, run) && BookNow(ctx, run, booking, false)) return true;
  run.held.push_back(std::move(booking));
  return false;
}

bool Service::BookNow(const base::Context& ctx, PlanRun& run, const Unbooked& booking, bool again) {
  const store::Segment& segment = booking.seg;
  const model::LedgerEntry entry =
      store::EntryOf(segment, booking.ended_at, booking.ended_by, booking.outcome, booking.avoided);
  store::Booking result;
  bool changed = false;
  try {
    changed = WritePlanWith(run, [&](const store::Plan& image) {
      result = cfg_.store->CloseSegment(base::WithoutCancel(ctx), image, std::nullopt, entry);
    });
  } catch (const std::exception& e) {
    if (FirstRefusal(BookingWrite(segment))) {
      log_.Error("scheduler: ledger write failed", {{"plan", segment.plan_id}, {"err", e}});
    }
    return false;
  }
  Landed(BookingWrite(segment));
  // The store may move the end of the period to its newest ping: the next period begins after the end
  // as it was booked.
  run.booked = BookedPeriod{segment.idle_from, result.entry.ended_at};
  if (changed) Publish("plan", static_cast<const model::Plan&>(run.plan));
  if (!result.booked && !(again && result.entry.id != 0)) return true;

  ReloadTotals(ctx);
  const model::LedgerEntry& booked = result.entry;
  log_.Info("scheduler: ledger", {{"key", booked.key},
                                  {"outcome", model::ToString(booked.outcome)},
                                  {"endedBy", booked.ended_by},
                                  {"pings", booked.pings},
                                  {"net", Fixed4(booked.net)}});
  Publish("ledger", booked);
  return true;
}

bool Service::FlushPlan(const base::Context& ctx, PlanRun& run) {
  if (!run.moved && run.held.empty() && unsaved_.empty()) return true;
  if (!LandMove(ctx, run)) return false;
  bool pings = true;
  for (const std::string& id : SortedKeys(unsaved_)) {
    const auto it = unsaved_.find(id);
    if (it == unsaved_.end() || it->second.plan_id != run.plan.id) continue;
    const store::Ping ping = it->second;
    SavePing(ctx, ping, &run);
    pings = pings && !unsaved_.contains(id);
  }
  if (!pings) return false;
  while (!run.held.empty()) {
    if (!BookNow(ctx, run, run.held.front(), true)) return false;
    run.held.erase(run.held.begin());
  }
  return true;
}

bool Service::LandMove(const base::Context& ctx, PlanRun& run) {
  if (!run.moved) return true;
  const HeldMove move = *run.moved;
  bool changed = false;
  try {
    if (RowWaits(run)) {
      // The row as it stands in the store: the plan row waits for the bookings.
      cfg_.store->MoveSegment(base::WithoutCancel(ctx), run.saved, move.from, move.to);
    } else {
      changed = WritePlanWith(run, [&](const store::Plan& image) {
        cfg_.store->MoveSegment(base::WithoutCancel(ctx), image, move.from, move.to);
      });
    }
  } catch (const std::exception& e) {
    if (FirstRefusal(MoveWrite(run.plan.id))) {
      log_.Error("scheduler: moving the start of an idle period failed", {{"plan", run.plan.id}, {"err", e}});
    }
    return false;
  }
  Landed(MoveWrite(run.plan.id));
  run.moved.reset();
  if (changed) Publish("plan", static_cast<const model::Plan&>(run.plan));
  return true;
}

bool Service::RowWaits(const PlanRun& run) { return !run.held.empty() && model::IsLive(run.plan.state); }

void Service::MovePeriodStart(const base::Context& ctx, PlanRun& run) {
  const store::Plan& plan = run.plan;
  const store::Segment seg = *run.seg;
  store::Segment moved = seg;
  moved.idle_from = NewPeriodStart(run.booked, plan.base_from);
  // The period keeps every one of its pings: it may begin no later than its first.
  if (moved.idle_from.UnixMilli() <= seg.idle_from.UnixMilli() ||
      moved.idle_from.UnixMilli() > seg.opened_at.UnixMilli()) {
    return;
  }
  if (plan.base_context > 0) moved.context_size = plan.base_context;
  if (!plan.base_model.empty()) moved.model = plan.base_model;

  // Memory moves at once; the store follows from where it holds the period, now or when it can.
  run.seg = moved;
  const auto follow = [&](store::Ping& ping) {
    if (ping.plan_id == plan.id && ping.seg_from.UnixMilli() == seg.idle_from.UnixMilli()) {
      ping.seg_from = moved.idle_from;
    }
  };
  for (auto& [id, live] : pings_) follow(live.ping);
  for (auto& [id, ping] : unsaved_) follow(ping);
  run.moved = HeldMove{run.moved ? run.moved->from : seg.idle_from, moved};
  (void)LandMove(ctx, run);
}

bool Service::WritePlanWith(PlanRun& run, const std::function<void(const store::Plan&)>& write) {
  const store::Plan image = ImageOf(run);
  const bool changed = !(image == run.saved);
  write(image);
  run.saved = image;
  Landed(PlanWrite(run.plan.id));
  return changed;
}

void Service::Persist(const base::Context& ctx, PlanRun& run) {
  if (ImageOf(run) == run.saved || RowWaits(run)) return;
  try {
    (void)WritePlanWith(
        run, [&](const store::Plan& image) { cfg_.store->UpdatePlan(base::WithoutCancel(ctx), image); });
  } catch (const std::exception& e) {
    // saved stays as it was, so the next pass writes the row again.
    if (FirstRefusal(PlanWrite(run.plan.id))) {
      log_.Error("scheduler: plan write failed", {{"plan", run.plan.id}, {"err", e}});
    }
    return;
  }
  Publish("plan", static_cast<const model::Plan&>(run.plan));
}

void Service::RetryWrites(const base::Context& ctx) {
  for (auto& [key, run] : plans_) (void)FlushPlan(ctx, run);
  // Pings before the bookings of ended plans: a booking counts the pings of its period as the store
  // holds them.
  for (const std::string& id : SortedKeys(unsaved_)) {
    const auto it = unsaved_.find(id);
    if (it == unsaved_.end()) continue;
    const store::Ping ping = it->second;
    SavePing(ctx, ping, WriterOf(ping.plan_id));
  }
  for (auto it = unended_.begin(); it != unended_.end();) {
    it = EndEpisode(ctx, it->second) ? unended_.erase(it) : std::next(it);
  }
  for (const std::string& key : SortedKeys(unset_)) {
    const HeldValue value = unset_.at(key);
    SetValue(ctx, key, value);
  }
  std::erase_if(orphans_, [&](const Unbooked& orphan) { return BookOrphan(ctx, orphan, true); });
  for (auto it = unwritten_.begin(); it != unwritten_.end();) {
    PlanRun& ended = it->second;
    (void)FlushPlan(ctx, ended);
    // The final row goes in even while a booking waits: a restart must find the plan ended.
    Persist(ctx, ended);
    it = Settled(ended) ? unwritten_.erase(it) : std::next(it);
  }
}

bool Service::Settled(const PlanRun& run) const {
  if (!run.held.empty() || run.moved || !(ImageOf(run) == run.saved)) return false;
  // A ping row written later carries the plan's row with it (its cost moves into the plan).
  const int64_t id = run.plan.id;
  return std::none_of(unsaved_.begin(), unsaved_.end(),
                      [id](const auto& entry) { return entry.second.plan_id == id; });
}

PlanRun* Service::WriterOf(int64_t plan_id) {
  if (plan_id == 0) return nullptr;
  if (PlanRun* live = PlanByID(plan_id)) return live;
  const auto it = unwritten_.find(plan_id);
  return it == unwritten_.end() ? nullptr : &it->second;
}

bool Service::BookOrphan(const base::Context& ctx, const Unbooked& orphan, bool again) {
  const model::LedgerEntry entry =
      store::EntryOf(orphan.seg, orphan.ended_at, orphan.ended_by, orphan.outcome, orphan.avoided);
  store::Booking result;
  try {
    result = cfg_.store->CloseSegment(base::WithoutCancel(ctx), std::nullopt, std::nullopt, entry);
  } catch (const std::exception& e) {
    if (FirstRefusal(BookingWrite(orphan.seg))) {
      log_.Warn("scheduler: closing orphan segment failed", {{"plan", orphan.seg.plan_id}, {"err", e}});
    }
    return false;
  }
  Landed(BookingWrite(orphan.seg));
  if (!result.booked && !(again && result.entry.id != 0)) return true;
  ReloadTotals(ctx);
  Publish("ledger", result.entry);
  return true;
}

void Service::SetValue(const base::Context& ctx, const std::string& key, const HeldValue& value) {
  try {
    cfg_.store->Set(base::WithoutCancel(ctx), key, value.value);
  } catch (const std::exception& e) {
    if (FirstRefusal("value " + key)) log_.Warn(value.failed, {{"err", e}});
    unset_.insert_or_assign(key, value);
    return;
  }
  Landed("value " + key);
  unset_.erase(key);
}

bool Service::FirstRefusal(const std::string& write) { return held_notes_.Refused(write, Now()); }

void Service::Landed(const std::string& write) {
  if (held_notes_.Landed(write)) log_.Info("scheduler: held write landed", {{"write", write}});
}

void Service::NoteHeld(const base::Time& now) {
  const HeldRows held = Held();
  if (!held_notes_.Due(held.rows > 0, now)) return;
  log_.Warn("scheduler: writes held while the store refuses them",
            {{"rows", held.rows}, {"plans", held.PlanList()}, {"since", held_notes_.since()}});
}

HeldRows Service::Held() const {
  HeldRows held;
  const auto count = [&](const PlanRun& run) {
    const int64_t n =
        static_cast<int64_t>(run.held.size()) + (run.moved ? 1 : 0) + (ImageOf(run) == run.saved ? 0 : 1);
    if (n > 0) held.plans.insert(run.plan.id);
    held.rows += n;
  };
  for (const auto& [key, run] : plans_) count(run);
  for (const auto& [id, run] : unwritten_) count(run);
  const auto of = [&](int64_t plan_id) {
    if (plan_id != 0) held.plans.insert(plan_id);
    ++held.rows;
  };
  for (const auto& [id, ping] : unsaved_) of(ping.plan_id);
  for (const auto& [id, ended] : unended_) of(ended.episode.plan_id);
  for (const Unbooked& orphan : orphans_) of(orphan.seg.plan_id);
  held.rows += static_cast<int64_t>(unset_.size());
  return held;
}

std::string HeldRows::PlanList() const {
  std::string text;
  for (const int64_t id : plans) {
    if (!text.empty()) text += ",";
    text += std::to_string(id);
  }
  return text;
}

std::optional<base::Error> Service::Unwritten() const {
  std::lock_guard lock(mu_);
  const HeldRows held = Held();
  if (held.rows == 0) return std::nullopt;
  std::string text = "scheduler: " + std::to_string(held.rows) + (held.rows == 1 ? " row" : " rows");
  if (!held.plans.empty()) {
    text += held.plans.size() == 1 ? " of plan " : " of plans ";
    for (const int64_t id : held.plans) {
      if (id != *held.plans.begin()) text += ", ";
      text += std::to_string(id);
    }
  }
  return base::Error(text + " could not be written before the stop");
}

void Service::ReloadTotals(const base::Context& ctx) {
  try {
    totals_ = cfg_.store->TotalsByKey(base::WithoutCancel(ctx));
  } catch (const std::exception& e) {
    log_.Warn("scheduler: reading ledger totals failed", {{"err", e}});
  }
}

}  // namespace emberline::scheduler
