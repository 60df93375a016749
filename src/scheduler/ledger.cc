// Idle periods and their booking in the ledger, the per-key totals and the writing of plan rows.
#include <algorithm>
#include <cstdio>
#include <iterator>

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
  const model::LedgerEntry entry = store::EntryOf(segment, ended_at, std::string(ended_by), outcome, avoided);

  store::Booking booking;
  bool changed = false;
  try {
    changed = WritePlanWith(run, [&](const store::Plan& image) {
      booking = cfg_.store->CloseSegment(base::WithoutCancel(ctx), image, std::nullopt, entry);
    });
  } catch (const std::exception& e) {
    log_.Error("scheduler: ledger write failed", {{"plan", segment.plan_id}, {"err", e}});
    return false;
  }
  // The store may move the end of the period to its newest ping: the next period begins after the end
  // as it was booked.
  run.booked = BookedPeriod{segment.idle_from, booking.entry.ended_at};
  if (changed) Publish("plan", static_cast<const model::Plan&>(run.plan));
  if (!booking.booked) return true;

  ReloadTotals(ctx);
  const model::LedgerEntry& booked = booking.entry;
  log_.Info("scheduler: ledger", {{"key", booked.key},
                                  {"outcome", model::ToString(booked.outcome)},
                                  {"endedBy", booked.ended_by},
                                  {"pings", booked.pings},
                                  {"net", Fixed4(booked.net)}});
  Publish("ledger", booked);
  return true;
}

void Service::MovePeriodStart(const base::Context& ctx, PlanRun& run) {
  const store::Plan& plan = run.plan;
  const store::Segment& seg = *run.seg;
  store::Segment moved = seg;
  moved.idle_from = NewPeriodStart(run.booked, plan.base_from);
  // The period keeps every one of its pings: it may begin no later than its first.
  if (moved.idle_from.UnixMilli() <= seg.idle_from.UnixMilli() ||
      moved.idle_from.UnixMilli() > seg.opened_at.UnixMilli()) {
    return;
  }
  if (plan.base_context > 0) moved.context_size = plan.base_context;
  if (!plan.base_model.empty()) moved.model = plan.base_model;

  bool changed = false;
  try {
    changed = WritePlanWith(run, [&](const store::Plan& image) {
      cfg_.store->MoveSegment(base::WithoutCancel(ctx), image, seg.idle_from, moved);
    });
  } catch (const std::exception& e) {
    // The period keeps its start; its pings and its row stay together.
    log_.Error("scheduler: moving the start of an idle period failed", {{"plan", plan.id}, {"err", e}});
    return;
  }
  for (auto& [id, live] : pings_) {
    if (live.ping.plan_id == plan.id && live.ping.seg_from.UnixMilli() == seg.idle_from.UnixMilli()) {
      live.ping.seg_from = moved.idle_from;
    }
  }
  run.seg = moved;
  if (changed) Publish("plan", static_cast<const model::Plan&>(run.plan));
}

bool Service::WritePlanWith(PlanRun& run, const std::function<void(const store::Plan&)>& write) {
  const store::Plan image = ImageOf(run);
  const bool changed = !(image == run.saved);
  write(image);
  run.saved = image;
  return changed;
}

void Service::Persist(const base::Context& ctx, PlanRun& run) {
  if (ImageOf(run) == run.saved) return;
  try {
    (void)WritePlanWith(
        run, [&](const store::Plan& image) { cfg_.store->UpdatePlan(base::WithoutCancel(ctx), image); });
  } catch (const std::exception& e) {
    // saved stays as it was, so the next pass writes the row again.
    log_.Error("scheduler: plan write failed", {{"plan", run.plan.id}, {"err", e}});
    return;
  }
  Publish("plan", static_cast<const model::Plan&>(run.plan));
}

void Service::RetryWrites(const base::Context& ctx) {
  // Pings first: a booking counts the pings of its period as the store holds them.
  for (const std::string& id : SortedKeys(unsaved_)) {
    const auto it = unsaved_.find(id);
    if (it == unsaved_.end()) continue;
    const store::Ping ping = it->second;
    SavePing(ctx, ping, WriterOf(ping.plan_id));
  }
  for (auto it = unwritten_.begin(); it != unwritten_.end();) {
    Unwritten& ended = it->second;
    if (ended.episode && EndEpisode(ctx, *ended.episode)) ended.episode.reset();
    // In their order; one refused stops the rest until the next try.
    while (!ended.bookings.empty()) {
      const Unbooked& next = ended.bookings.front();
      if (!Book(ctx, ended.run, next.ended_at, next.ended_by, 0, next.seg, model::Outcome::kWasted)) break;
      ended.bookings.erase(ended.bookings.begin());
    }
    // The final row goes in even while a booking waits: a restart must find the plan ended.
    Persist(ctx, ended.run);
    it = Settled(ended) ? unwritten_.erase(it) : std::next(it);
  }
}

bool Service::Settled(const Unwritten& ended) const {
  if (!ended.bookings.empty() || ended.episode || !(ImageOf(ended.run) == ended.run.saved)) return false;
  // A ping row written later carries the plan's row with it (its cost moves into the plan).
  const int64_t id = ended.run.plan.id;
  return std::none_of(unsaved_.begin(), unsaved_.end(),
                      [id](const auto& entry) { return entry.second.plan_id == id; });
}

PlanRun* Service::WriterOf(int64_t plan_id) {
  if (plan_id == 0) return nullptr;
  if (PlanRun* live = PlanByID(plan_id)) return live;
  const auto it = unwritten_.find(plan_id);
  return it == unwritten_.end() ? nullptr : &it->second.run;
}

void Service::ReloadTotals(const base::Context& ctx) {
  try {
    totals_ = cfg_.store->TotalsByKey(base::WithoutCancel(ctx));
  } catch (const std::exception& e) {
    log_.Warn("scheduler: reading ledger totals failed", {{"err", e}});
  }
}

}  // namespace emberline::scheduler
