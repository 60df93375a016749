// The plan state machine: how a live plan moves in each pass and with each transcript record.
#include <string>

#include "model/enums.h"
#include "pricing/pricing.h"
#include "scheduler/scheduler.h"

namespace emberline::scheduler {
namespace {

using namespace std::chrono_literals;
using model::PlanState;

constexpr Duration kRetryGap = 30s;       // between two ping attempts of one plan
constexpr Duration kReturnWait = 10min;   // a return waits this long for its model call
constexpr Duration kStaleWorking = 2h;    // "working" without any sign of it this long is not believed
constexpr int64_t kMissesBeforeExit = 3;  // passes without the session while its process lives

constexpr const char* kWaitWarmText =
    "the cache expired before it could be kept warm; waiting for the session to be used again";
constexpr const char* kResetText =
    "the transcript shows the conversation was restarted or resumed; waiting for it to move again";
constexpr const char* kStaleText =
    "the session has reported working for over 2 hours without transcript activity";

bool Unreachable(const model::Session& s) {
  return s.reach == model::Reach::kNone || s.reach == model::Reach::kUnset;
}

std::string UnreachableText(const model::Session& s) {
  std::string text = "the session cannot be reached";
  if (!s.reach_why.empty()) text += ": " + s.reach_why;
  return text;
}

std::string NoDelivererText(model::Harness h) {
  return "no delivery mechanism for " + std::string(model::ToString(h)) + " sessions";
}

// Whether the record lies after the start of an idle period: a model call by the time its request
// reached the model, anything else by its own time.
bool After(const base::Time& idle_from, const model::Activity& record) {
  if (record.kind == model::ActivityKind::kAssistant) return record.Anchor().After(idle_from);
  return record.at.After(idle_from);
}

// Stored times keep whole milliseconds: a record compared with one is compared at that precision, so
// that a record applied before a restart is not applied again when the transcript is read anew.
bool AfterMs(const base::Time& t, const base::Time& stored) { return t.UnixMilli() > stored.UnixMilli(); }

}  // namespace

std::optional<Job> Service::Advance(const base::Context& ctx, const base::Time& now, PlanRun& run,
                                    bool reevaluate) {
  store::Plan& plan = run.plan;
  const auto found = sessions_.find(plan.key);
  if (found == sessions_.end()) {
    WhenGone(ctx, now, run);
    return std::nullopt;
  }
  const model::Session& session = found->second;
  run.misses = 0;
  run.sess = session;
  if (session.pid > 0 && session.pid != plan.pid) {
    plan.pid = session.pid;
    plan.proc_start = session.proc_start;
  }
  if (reevaluate) run.last_try = base::Time{};
  if (run.pending && now.Sub(run.pending->at) >= kReturnWait) {
    const PendingReturn pending = *run.pending;
    run.pending.reset();
    Book(ctx, run, pending.at, model::kEndedInvalidated, 0, pending.seg, model::Outcome::kWasted);
  }
  plan.blocked.clear();

  const Duration lifetime = TtlOf(session);
  const std::optional<Duration> interval = PingInterval(lifetime);
  const std::string stale = Staleness(run, now, session);
  bool working = session.status == model::Status::kWorking && stale.empty();
  const PingRun* outstanding = Unconsumed(plan.key);
  const bool called = !session.last_call.IsZero();
  const base::Time expiry = session.last_call.Add(lifetime);
  const bool expired = !working && outstanding == nullptr && called && !now.Before(expiry);

  // The experiment may ask for a ping into a session that works quietly; that session then counts as
  // idle for the rest of this step.
  bool busy = false;
  if (ExperimentStep(ctx, now, run, working, lifetime, session) && now.Before(expiry)) {
    busy = Undeliverable(run, session).empty();
  }
  if (busy) working = false;

  if (!(now.Before(plan.until) || plan.state != PlanState::kActive)) {
    // The plan has run its time: no ping is made past Until, and it ends once nothing is left open.
    plan.next_ping = base::Time{};
    if (run.pending) return std::nullopt;
    if (!run.seg) {
      EndPlan(ctx, now, run, PlanState::kDone, model::kEndedExpired, "");
    } else if (expired) {
      EndPlan(ctx, Earliest(now, Latest(expiry, plan.until)), run, PlanState::kDone, model::kEndedExpired,
              "");
    }
    return std::nullopt;
  }

  if (expired) {
    if (run.seg) {
      const store::Segment seg = *run.seg;
      run.seg.reset();
      Book(ctx, run, expiry, model::kEndedCold, 0, seg, model::Outcome::kWasted);
    }
    if (plan.state == PlanState::kActive && !plan.wait_warm) {
      const std::string why = Undeliverable(run, session);
      if (!why.empty()) {
        EndPlan(ctx, now, run, PlanState::kFailed, model::kEndedCold,
                "the cache expired before a ping could be delivered: " + why);
        return std::nullopt;
      }
      plan.wait_warm = true;
      log_.Info("scheduler: cache expired; waiting for the session to be used again",
                {{"plan", plan.id}, {"key", plan.key}});
    }
  }
  if (plan.state != PlanState::kActive) {
    plan.next_ping = base::Time{};
    return std::nullopt;
  }

  plan.next_ping = base::Time{};
  if (called && interval) {
    const base::Time next = Latest(session.last_call, plan.last_ping_at).Add(*interval);
    if (next.Before(plan.until)) plan.next_ping = next;
  }
  const bool due = !plan.next_ping.IsZero() && !now.Before(plan.next_ping);
  const bool may_ping = !working && !run.pending && !plan.next_ping.IsZero();
  if (!stale.empty()) {
    plan.blocked = stale;
  } else if (plan.wait_warm) {
    plan.blocked = kWaitWarmText;
  } else if (may_ping) {
    if (Unreachable(session)) {
      plan.blocked = UnreachableText(session);
    } else if (!deliverers_.contains(session.harness)) {
      plan.blocked = NoDelivererText(session.harness);
    } else if (const auto in = inflight_.find(plan.key); due && in != inflight_.end()) {
      plan.blocked = "ping " + in->second + " is being delivered";
    } else if (due && outstanding != nullptr) {
      plan.blocked = "ping " + outstanding->ping.id + " has not been consumed yet (" +
                     std::string(model::ToString(outstanding->ping.state)) + ")";
    }
  }

  if (!plan.blocked.empty() || !may_ping || !due || now.Sub(run.last_try) < kRetryGap) return std::nullopt;
  if (!cfg_.alive(session.pid, session.proc_start)) {
    plan.blocked = "process " + std::to_string(session.pid) + " is not running";
    return std::nullopt;
  }
  return NewPing(ctx, now, &run, busy, session);
}

void Service::WhenGone(const base::Context& ctx, const base::Time& now, PlanRun& run) {
  const store::Plan& plan = run.plan;
  if (plan.pid > 0) {
    // The process now serves another conversation, unless its start stamp says it is another process.
    if (const auto other = by_pid_.find(plan.pid); other != by_pid_.end() && other->second != plan.key) {
      const model::Session& session = sessions_.at(other->second);
      if (plan.proc_start.empty() || session.proc_start.empty() || plan.proc_start == session.proc_start) {
        EndPlan(ctx, now, run, PlanState::kEnded, model::kEndedSwitched,
                "the process moved to another conversation");
        return;
      }
    }
    // A scan can miss a session for a moment; its living process keeps the plan for a few passes.
    if (run.misses < kMissesBeforeExit && cfg_.alive(plan.pid, plan.proc_start)) {
      ++run.misses;
      return;
    }
  }
  EndPlan(ctx, now, run, PlanState::kEnded, model::kEndedExited, "the session exited");
}

void Service::EndPlan(const base::Context& ctx, const base::Time& at, PlanRun& run, PlanState state,
                      std::string_view ended_by, const std::string& reason) {
  store::Plan& plan = run.plan;
  plan.state = state;
  plan.ended_at = at;
  plan.next_ping = base::Time{};
  plan.blocked.clear();
  // What the store refuses now is held and written by a later pass.
  CloseEpisode(ctx, run, at, "ended", 0, false);
  if (!reason.empty()) plan.reason = reason;
  if (run.pending) {
    const PendingReturn pending = *run.pending;
    run.pending.reset();
    Book(ctx, run, pending.at, ended_by, 0, pending.seg, model::Outcome::kWasted);
  }
  if (run.seg) {
    const store::Segment seg = *run.seg;
    run.seg.reset();
    Book(ctx, run, at, ended_by, 0, seg, model::Outcome::kWasted);
  }
  // A booking writes the plan in its own transaction; when there was none, or it failed, the final
  // state must still reach the store, or a restart would bring the plan back.
  Persist(ctx, run);

  const std::string key = plan.key;
  const model::Plan copy = plan;
  last_plans_[key] = LastPlan{state, at};
  log_.Info("scheduler: plan ended", {{"plan", copy.id},
                                      {"key", key},
                                      {"state", model::ToString(state)},
                                      {"by", ended_by},
                                      {"reason", copy.reason}});
  PlanRun left = std::move(run);
  plans_.erase(key);
  if (!Settled(left)) unwritten_.insert_or_assign(copy.id, std::move(left));
  Publish("plan", copy);
}

void Service::Pause(const base::Context& ctx, PlanRun& run, const std::string& reason) {
  store::Plan& plan = run.plan;
  if (plan.state != PlanState::kActive) return;
  plan.state = PlanState::kPaused;
  plan.reason = reason;
  plan.next_ping = base::Time{};
  plan.blocked.clear();
  log_.Info("scheduler: plan paused", {{"plan", plan.id}, {"key", plan.key}, {"reason", reason}});
  Persist(ctx, run);
}

std::string Service::Staleness(const PlanRun& run, const base::Time& now,
                               const model::Session& session) const {
  if (run.reset) return kResetText;
  if (session.status != model::Status::kWorking) return "";
  base::Time latest = Latest(session.status_since, session.last_call);
  if (const auto it = last_act_.find(session.key); it != last_act_.end()) latest = Latest(latest, it->second);
  if (!latest.IsZero() && now.Sub(latest) > kStaleWorking) return kStaleText;
  return "";
}

std::string Service::Undeliverable(const PlanRun& run, const model::Session& session) const {
  if (!run.delivery_err.empty()) return run.delivery_err;
  if (Unreachable(session)) return UnreachableText(session);
  if (!deliverers_.contains(session.harness)) return NoDelivererText(session.harness);
  return "";
}

model::Session Service::PlanSession(const PlanRun& run) const {
  if (!run.sess.key.empty()) return run.sess;
  if (const auto it = sessions_.find(run.plan.key); it != sessions_.end()) return it->second;
  return run.sess;
}

std::optional<Duration> Service::PingInterval(Duration lifetime) const {
  const Duration interval = pricing::Interval(lifetime, Margin());
  if (interval <= Duration(0)) return std::nullopt;
  return interval;
}

void Service::ApplyActivity(const base::Context& ctx, const base::Time& /*now*/, PlanRun& run,
                            const model::Activity& record) {
  store::Plan& plan = run.plan;
  if (!run.replay_until.IsZero()) {
    if (!AfterMs(record.at, run.replay_until)) return;
    run.replay_until = base::Time{};
  }
  const base::Time previous = plan.last_seen;
  if (AfterMs(record.at, plan.last_seen)) plan.last_seen = record.at;

  if (record.kind == model::ActivityKind::kReset) {
    run.reset = true;
    return;
  }
  run.reset = false;
  switch (record.kind) {
    case model::ActivityKind::kHuman:
      RealActivity(ctx, run, previous, record);
      // Every turn of the user pushes the end of an indefinite plan out, also while it is paused.
      if (plan.indefinite) {
        const base::Time candidate = record.at.Add(HoursDur(Window(PlanSession(run))));
        if (candidate.After(plan.until)) {
          plan.until = candidate;
          plan.hours = base::Hours(plan.until.Sub(plan.started_at));
        }
      }
      break;
    case model::ActivityKind::kAssistant:
      RealActivity(ctx, run, previous, record);
      break;
    default:
      // The system's own pings and their answers are never the user's activity.
      break;
  }
}

void Service::RealActivity(const base::Context& ctx, PlanRun& run, const base::Time& previous,
                           const model::Activity& record) {
  store::Plan& plan = run.plan;
  if (run.seg && !After(run.seg->idle_from, record)) return;
  plan.wait_warm = false;
  // Only what happened after the period's first ping shows the user's return. A record from before it
  // was read late (the newest model call waits until it is 10 s old) and is part of the time before.
  if (run.seg && !run.pending && After(run.seg->opened_at, record)) {
    // The user came back: the first model call with usage tells whether the cache was still warm.
    run.pending = PendingReturn{*run.seg, record.at, previous};
    run.seg.reset();
  }
  if (record.kind != model::ActivityKind::kAssistant || !record.usage) return;
  ReturnEpisode(ctx, run, record);
  if (run.pending) ResolveReturn(ctx, run, record);
  plan.base_from = record.Anchor();
  plan.base_context = record.usage->Context();
  if (!record.model.empty()) plan.base_model = record.model;
  // A call made before the open period's first ping is where its idle time really began.
  if (run.seg) MovePeriodStart(ctx, run);
}

}  // namespace emberline::scheduler
