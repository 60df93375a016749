// The ping life cycle: making, delivering and committing pings, matching them in transcripts, settling
// them and withdrawing those still queued for sessions that are gone.
#include <set>
#include <string>

#include "model/errors.h"
#include "model/ping.h"
#include "pricing/pricing.h"
#include "scheduler/scheduler.h"

namespace emberline::scheduler {
namespace {

using namespace std::chrono_literals;
using model::PingState;

constexpr Duration kTracked = 5min;      // a ping not seen by then is lost; a seen one is let go
constexpr Duration kWithdrawAge = 5min;  // queued pings older than this are withdrawn by a sweep
constexpr double kColdShare = 0.5;       // of the context written afresh: the cache was cold

bool Unseen(PingState s) { return s == PingState::kSending || s == PingState::kDelivered; }

// The cold test, on the first reply call alone: at least half of its context was not read from the cache.
bool IsCold(const model::Usage& u) {
  const int64_t context = u.Context();
  if (context < 1) return false;
  return static_cast<double>(u.input + u.cache_write_5m + u.cache_write_1h) >=
         kColdShare * static_cast<double>(context);
}

// Whole seconds, halves away from zero, as the texts show durations.
Duration RoundSeconds(Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const Duration rest = d - s;
  if (rest >= 500ms) return s + 1s;
  if (rest <= -500ms) return s - 1s;
  return s;
}

const model::PingRecord& Record(const store::Ping& ping) { return ping; }

}  // namespace

std::optional<Job> Service::NewPing(const base::Context& ctx, const base::Time& now, PlanRun* run,
                                    bool experiment, const model::Session& session) {
  store::Ping ping;
  ping.id = NewPingID();
  ping.key = session.key;
  ping.sent_at = now;
  ping.state = PingState::kSending;
  ping.context_tokens = session.context_tokens;
  ping.harness = session.harness;
  std::string model = session.model;

  std::optional<store::Segment> opened;
  if (run != nullptr) {
    store::Plan& plan = run->plan;
    run->last_try = now;
    // The ping's row names its period: the period's held start goes first, and a new period opens only
    // after the bookings of the earlier ones.
    const std::string behind = "ping of plan " + std::to_string(plan.id);
    if (!(run->seg ? LandMove(ctx, *run) : FlushPlan(ctx, *run))) {
      if (FirstRefusal(behind)) {
        log_.Error("scheduler: recording ping failed",
                   {{"key", session.key}, {"err", "earlier writes of the plan are not written yet"}});
      }
      return std::nullopt;
    }
    (void)held_notes_.Landed(behind);  // no write of its own: nothing to tell
    ping.plan_id = plan.id;
    if (experiment && run->ep) {
      ping.episode_id = run->ep->episode.id;
      ping.experiment = true;
    }
    if (!run->seg) {
      store::Segment seg;
      seg.plan_id = plan.id;
      seg.key = plan.key;
      seg.harness = session.harness;
      seg.model = plan.base_model.empty() ? session.model : plan.base_model;
      seg.title = session.title;
      seg.project = session.project;
      seg.idle_from = plan.base_from;
      seg.context_size = plan.base_context;
      seg.opened_at = now;
      if (!session.last_call.IsZero() &&
          (seg.idle_from.IsZero() || session.last_call.Before(seg.idle_from))) {
        seg.idle_from = session.last_call;
      }
      // A session that never made a model call has no idle start; the period begins with its first ping,
      // which a stored segment needs (an unset start would tie the ping to no period at all).
      if (seg.idle_from.IsZero()) seg.idle_from = now;
      seg.idle_from = NewPeriodStart(run->booked, seg.idle_from);
      if (seg.context_size == 0) seg.context_size = session.context_tokens;
      opened = seg;
    }
    const store::Segment& seg = run->seg ? *run->seg : *opened;
    ping.seg_from = seg.idle_from;
    model = seg.model;
  }
  ping.model = model;

  try {
    cfg_.store->InsertPing(base::WithoutCancel(ctx), opened, ping);
  } catch (const std::exception& e) {
    log_.Error("scheduler: recording ping failed", {{"key", session.key}, {"err", e}});
    return std::nullopt;
  }
  if (opened) run->seg = opened;

  PingRun live;
  live.ping = ping;
  live.model = model;
  live.sess = session;
  live.prev_refresh = session.last_call;
  if (ping.episode_id != 0) {
    ++run->ep->pings;
    ++exp_pings_;
    live.reserve = Reserve(*run->ep);
    exp_cost_ += live.reserve;
  }
  pings_[ping.id] = live;
  inflight_[session.key] = ping.id;
  Follow(session.key);
  Publish("ping", Record(ping));
  return Job{ping.id, ping.plan_id, session};
}

std::optional<base::Error> Service::Deliver(const base::Context& ctx, const Job& job) {
  const auto it = deliverers_.find(job.sess.harness);
  if (it == deliverers_.end()) {
    return base::Error(
        model::ErrUnreachable,
        "no delivery mechanism for " + std::string(model::ToString(job.sess.harness)) + " sessions");
  }
  base::CancelContext send = base::WithTimeout(ctx, send_timeout_);
  std::optional<base::Error> err;
  try {
    it->second->Ping(send.ctx, job.sess, job.id, model::FormatPing(job.id));
  } catch (const base::Error& e) {
    err = e;
  } catch (const std::exception& e) {
    err = base::Error(e.what());
  } catch (...) {
    err = base::Error(base::ErrorText(std::current_exception()));
  }
  send.cancel();
  return err;
}

model::PingRecord Service::Commit(const base::Context& ctx, const Job& job,
                                  const std::optional<base::Error>& err) {
  std::lock_guard lock(mu_);
  const base::Time now = Now();
  if (const auto in = inflight_.find(job.sess.key); in != inflight_.end() && in->second == job.id) {
    inflight_.erase(in);
  }
  const auto found = pings_.find(job.id);
  if (found == pings_.end()) {
    model::PingRecord only_id;
    only_id.id = job.id;
    return only_id;  // settled or withdrawn meanwhile
  }
  PlanRun* run = job.plan_id != 0 ? PlanByID(job.plan_id) : nullptr;
  store::Ping& live = found->second.ping;
  const store::Ping ping_before = live;

  // A ping that the transcript already showed did reach the session, whatever the deliverer says
  // afterwards: it keeps its state and its cost, and carries the error.
  const bool shown = ping_before.state == PingState::kSeen || ping_before.state == PingState::kVerified;
  bool delivered = !err.has_value() || shown;
  store::Ping ping = live;
  bool saved = false;
  if (err) {
    ping.error = err->message();
    if (!shown) ping.state = PingState::kFailed;
    if (shown) {
      live = ping;
    } else {
      pings_.erase(found);  // `live` dangles from here on
    }
    log_.Warn("scheduler: ping delivery failed",
              {{"key", ping.key}, {"ping", ping.id}, {"context", ping.context_tokens}, {"err", *err}});
    if (run != nullptr) {
      run->last_try = now;
      if (base::is(*err, model::ErrMoved)) {
        // The failed ping is written first: the booking that ends the plan must not count it.
        SavePing(ctx, ping);
        saved = true;
        EndPlan(ctx, now, *run, model::PlanState::kEnded, model::kEndedSwitched,
                "the process moved to another conversation");
        run = nullptr;
        delivered = false;
      } else if (!shown) {
        if (ping.episode_id != 0) {
          if (run->ep && run->ep->episode.id == ping.episode_id) run->ep->max_pings = run->ep->pings;
        } else {
          run->delivery_err = err->message();
          run->plan.last_error = "ping delivery failed: " + err->message();
        }
      }
    }
  } else {
    if (ping.state == PingState::kSending) ping.state = PingState::kDelivered;
    live = ping;
    log_.Info("scheduler: ping delivered",
              {{"key", ping.key}, {"ping", ping.id}, {"context", ping.context_tokens}});
  }
  if (run != nullptr && delivered) {
    run->plan.last_ping_at = ping.sent_at;
    ++run->plan.pings;
    run->delivery_err.clear();
    run->plan.last_error.clear();
  }
  // The ping and what its delivery changed in the plan go in one write: a crash between two writes
  // would leave the plan's count of delivered pings short of its stored pings.
  if (!saved) SavePing(ctx, ping, run);
  if (run != nullptr) Persist(ctx, *run);  // when that write failed
  RebuildViews(now);
  return Record(ping);
}

void Service::SavePing(const base::Context& ctx, const store::Ping& ping, PlanRun* run) {
  std::vector<model::LedgerEntry> changed;
  bool plan_changed = false;
  const bool again = unsaved_.contains(ping.id);
  const std::string write = "ping " + ping.id;
  const PlanRun* owner = run != nullptr ? run : WriterOf(ping.plan_id);
  if (owner != nullptr && owner->moved) {
    // The ping's period has a new start that the store has not taken yet: the row waits behind it.
    unsaved_.insert_or_assign(ping.id, ping);
  } else {
    try {
      if (run == nullptr || RowWaits(*run)) {
        changed = cfg_.store->UpdatePing(base::WithoutCancel(ctx), ping);
      } else {
        plan_changed = WritePlanWith(*run, [&](const store::Plan& image) {
          changed = cfg_.store->UpdatePing(base::WithoutCancel(ctx), ping, image);
        });
      }
      unsaved_.erase(ping.id);
      Landed(write);
    } catch (const std::exception& e) {
      // Memory has moved on: the row is held and written by a later pass.
      if (FirstRefusal(write)) log_.Error("scheduler: ping write failed", {{"ping", ping.id}, {"err", e}});
      unsaved_.insert_or_assign(ping.id, ping);
    }
  }
  // A row written again may have moved its cost into the ledger already, on a try that reported a
  // failure: the totals are read afresh.
  if (!changed.empty() || (again && !unsaved_.contains(ping.id) && ping.plan_id != 0)) ReloadTotals(ctx);
  for (const model::LedgerEntry& entry : changed) Publish("ledger", entry);
  Publish("ping", Record(ping));
  if (plan_changed) Publish("plan", static_cast<const model::Plan&>(run->plan));
}

const PingRun* Service::Unconsumed(const std::string& key) const {
  const PingRun* newest = nullptr;
  for (const auto& [id, live] : pings_) {
    if (live.ping.key != key || !model::IsUnsettled(live.ping.state)) continue;
    if (newest == nullptr || live.ping.sent_at.After(newest->ping.sent_at)) newest = &live;
  }
  return newest;
}

void Service::MatchPing(const base::Context& ctx, const base::Time& now, const std::string& key,
                        const model::Activity& record) {
  if (record.ping_id.empty()) return;
  const auto found = pings_.find(record.ping_id);
  // A record of another session that carries the same id is no answer to this ping.
  if (found == pings_.end() || found->second.ping.key != key) return;
  PingRun& live = found->second;
  store::Ping& ping = live.ping;

  if (record.kind == model::ActivityKind::kPing) {
    if (Unseen(ping.state)) {
      ping.state = PingState::kSeen;
      SavePing(ctx, ping);
    }
    return;
  }
  if (record.kind != model::ActivityKind::kPingReply || !record.usage) return;

  const int64_t prior = ping.calls;
  ++ping.calls;
  ping.usage.Add(*record.usage);
  if (!record.model.empty()) live.model = record.model;
  if (prior == 0) ping.cold = IsCold(*record.usage);
  const bool was_verified = ping.state == PingState::kVerified;
  ping.state = PingState::kVerified;
  ping.error.clear();
  // After a restart the transcript is read again: calls counted and priced before it are not again.
  if (live.restored && ping.calls < live.stored_calls) return;

  PlanRun* run = ping.plan_id != 0 ? PlanByID(ping.plan_id) : nullptr;
  const double old = ping.cost;
  if (const auto price = cfg_.pricing->Lookup(live.model)) ping.cost = price->Cost(ping.usage);
  // Also the row of an ended plan that waits to be written: the store moves the change into the plan
  // row, and that write must not undo it.
  if (PlanRun* writer = WriterOf(ping.plan_id)) writer->plan.ping_cost += ping.cost - old;
  if (ping.episode_id != 0 && store::Day(ping.sent_at) == exp_day_)
    exp_cost_ += ping.cost - old - live.reserve;
  live.reserve = 0;
  SavePing(ctx, ping);
  if (!was_verified && run != nullptr) OnVerified(ctx, now, *run, live, record);
}

void Service::OnVerified(const base::Context& ctx, const base::Time& /*now*/, PlanRun& run,
                         const PingRun& live, const model::Activity& record) {
  store::Plan& plan = run.plan;
  const store::Ping& ping = live.ping;
  if (!ping.cold) {
    if (ping.episode_id == 0) plan.cold_streak = 0;
    return;
  }
  // Stored times keep whole milliseconds: a restored segment and a restored ping meet at that precision.
  if (run.seg && run.seg->idle_from.UnixMilli() == ping.seg_from.UnixMilli()) {
    const store::Segment seg = *run.seg;
    run.seg.reset();
    Book(ctx, run, ping.sent_at, model::kEndedCold, 0, seg, model::Outcome::kWasted);
  }
  // The next idle period starts from the cache that the ping's answer wrote.
  plan.base_from = record.Anchor();
  plan.base_context = record.usage->Context();
  if (ping.episode_id != 0) return;

  ++plan.cold_streak;
  model::Session session = PlanSession(run);
  if (session.key.empty()) session = live.sess;
  const Duration current = TtlOf(session);
  const Duration observed = live.prev_refresh.IsZero() ? Duration(0) : record.Anchor().Sub(live.prev_refresh);
  const Duration lifetime = Learn(ctx, session.harness, session.model, current, observed);
  if (plan.cold_streak >= 2) {
    Pause(ctx, run,
          "two pings in a row found the cache cold (last: " + ping.id +
              "); the cache TTL seems shorter than " + base::format_duration(RoundSeconds(lifetime)));
    return;
  }
  plan.last_error = "ping " + ping.id + " found the cache cold; pinging every " +
                    base::format_duration(RoundSeconds(pricing::Interval(lifetime, Margin()))) +
                    " from now on";
}

void Service::SettlePings(const base::Context& ctx, const base::Time& now) {
  for (const std::string& id : SortedKeys(pings_)) {
    const auto found = pings_.find(id);
    if (found == pings_.end()) continue;
    const store::Ping& tracked = found->second.ping;
    if (const auto in = inflight_.find(tracked.key); in != inflight_.end() && in->second == id) continue;
    if (now.Sub(tracked.sent_at) < kTracked) continue;

    store::Ping ping = tracked;
    pings_.erase(found);
    // A ping seen in the transcript is simply let go; replies that come later are not counted.
    if (!Unseen(ping.state)) continue;
    ping.state = PingState::kLost;
    ping.error = "delivered but never seen in the transcript";
    SavePing(ctx, ping);
    PlanRun* run = ping.plan_id != 0 ? PlanByID(ping.plan_id) : nullptr;
    if (run == nullptr) continue;
    if (ping.episode_id != 0) {
      if (run->ep && run->ep->episode.id == ping.episode_id) run->ep->max_pings = run->ep->pings;
    } else {
      Pause(ctx, *run, "ping " + ping.id + " was delivered but never appeared in the transcript");
    }
  }
}

void Service::Sweep(const base::Context& ctx) {
  std::unique_lock one(sweeping_, std::try_to_lock);
  if (!one.owns_lock()) return;

  std::vector<model::Session> sessions;
  {
    std::lock_guard lock(mu_);
    last_sweep_ = Now();
    sessions.reserve(sessions_.size());
    for (const auto& [key, session] : sessions_) sessions.push_back(session);
  }

  // The agents are asked without the lock.
  std::set<std::string, std::less<>> swept;
  for (const auto& deliverer : cfg_.deliverers) {
    auto* withdrawer = dynamic_cast<model::Withdrawer*>(deliverer.get());
    if (withdrawer == nullptr) continue;
    const std::string harness(model::ToString(deliverer->Harness()));
    try {
      const int64_t n = withdrawer->Sweep(ctx, sessions, kWithdrawAge);
      swept.insert(harness);
      if (n > 0) log_.Info("scheduler: withdrew queued pings", {{"harness", harness}, {"n", n}});
    } catch (const std::exception& e) {
      log_.Warn("scheduler: withdrawing queued pings failed", {{"harness", harness}, {"err", e}});
    }
  }
  if (swept.empty()) return;

  std::lock_guard lock(mu_);
  for (const std::string& id : SortedKeys(pings_)) {
    const auto found = pings_.find(id);
    if (found == pings_.end()) continue;
    const store::Ping& tracked = found->second.ping;
    if (sessions_.contains(tracked.key) || !swept.contains(HarnessOf(tracked.key))) continue;
    if (const auto in = inflight_.find(tracked.key); in != inflight_.end() && in->second == id) continue;
    if (!Unseen(tracked.state)) continue;
    store::Ping ping = tracked;
    ping.state = PingState::kWithdrawn;
    pings_.erase(found);
    SavePing(ctx, ping);
  }
}

}  // namespace emberline::scheduler
