// The operations that the front ends call: plans, pings, the ledger, day statistics and the settings.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/format.h"
#include "model/errors.h"
#include "scheduler/scheduler.h"

namespace emberline::scheduler {
namespace {

// Pings uses this row count when the caller passes a limit of zero or less.
constexpr int64_t kDefaultPingLimit = 50;

// The return converts the stored plan to the public type and copies it, so the caller's value
// stays as it was when a later pass changes the run.
model::Plan Public(const PlanRun& run) { return run.plan; }

base::Error NoPlan(const std::string& key) { return base::Error(model::ErrNotFound, "no plan for " + key); }

// Whether two sessions' processes are one, as far as their start stamps tell.
bool SameProcess(const model::Session& a, const model::Session& b) {
  // An empty stamp on either side counts as a match, because it proves nothing: "" and "222" are
  // taken as one process, "111" and "222" are not.
  return a.proc_start.empty() || b.proc_start.empty() || a.proc_start == b.proc_start;
}

}  // namespace

// The caller must hold mu_, since this reads sessions_. The result is a copy, so PingNow can go on
// using it after it has released the lock for a scan.
model::Session Service::Reachable(const std::string& key) const {
  const auto found = sessions_.find(key);
  if (found == sessions_.end()) throw base::Error(model::ErrNotFound, "no live session " + key);
  return Reachable(found->second);
}

// Judges a session by its own fields, so PingNow can also pass one that its scan has just found
// and that sessions_ does not hold. An unset reach is refused like none, and the session's own
// reason comes before the check for a deliverer.
model::Session Service::Reachable(const model::Session& session) const {
  if (session.reach == model::Reach::kNone || session.reach == model::Reach::kUnset) {
    if (session.reach_why.empty()) throw base::Error(model::ErrUnreachable);
    throw base::Error(model::ErrUnreachable, session.reach_why);
  }
  if (!deliverers_.contains(session.harness)) {
    throw base::Error(model::ErrUnreachable, "no delivery mechanism for " +
                                                 std::string(model::ToString(session.harness)) + " sessions");
  }
  return session;
}

// StartPlan and KeepIndefinitely both end here, with mu_ held. The store comes first and plans_
// second, so a refused or failed start leaves no run behind. The hours are not checked here:
// StartPlan does that beforehand, and an indefinite plan ignores them.
model::Plan Service::Start(const base::Context& ctx, const std::string& key, bool indefinite,
                           const std::string& project, double hours) {
  const base::Time now = Now();
  const model::Session session = Reachable(key);
  // A paused plan blocks a new one as well, since the check looks at presence and not at state.
  if (plans_.contains(key)) throw base::Error(model::ErrConflict, "the session already has a plan");
  const double window = Window(session);

  store::Plan plan;
  plan.state = model::PlanState::kActive;
  plan.key = key;
  plan.pid = session.pid;
  plan.proc_start = session.proc_start;
  plan.started_at = now;
  plan.indefinite = indefinite;
  plan.project = project;
  plan.base_from = session.last_call;
  plan.base_context = session.context_tokens;
  plan.base_model = session.model;
  if (indefinite) {
    // The window counts from the later of now and the last human input. KeepIndefinitely works out
    // its candidate end the same way for a plan that already exists.
    plan.requested_hours = window;
    plan.until = Latest(now, session.last_human).Add(HoursDur(window));
  } else {
    // A plan runs no longer than its window, whatever was asked; the ask is kept.
    plan.requested_hours = hours;
    // With 10 hours asked and a window of 27.5 minutes, a plan started at 12:00 ends at 12:27:30
    // while requested_hours stays 10.
    plan.until = now.Add(HoursDur(std::min(hours, window)));
  }
  plan.hours = base::Hours(plan.until.Sub(now));
  const Duration lifetime = TtlOf(session);
  const bool called = !session.last_call.IsZero();
  // The cache counts as expired from the exact end of its lifetime on: a last call at 10:00 with a
  // one-hour lifetime is cold at 11:00. A session that is working or has made no call does not
  // wait.
  plan.wait_warm =
      session.status != model::Status::kWorking && called && !now.Before(session.last_call.Add(lifetime));

  try {
    // Without the caller's cancellation, a front end that hangs up cannot break off the insert.
    // The returned row replaces the local one and carries the id logged below.
    plan = cfg_.store->InsertPlan(base::WithoutCancel(ctx), plan);
  } catch (const std::exception& e) {
    throw base::Error::wrap("scheduler: save plan", e);
  }
  PlanRun& run = plans_[key];
  run = PlanRun{};
  run.plan = plan;
  // The saved copy equals the stored row at this point. Setting next_ping below makes run.plan
  // differ from it, and Persist then has something to write.
  run.saved = plan;
  run.sess = session;
  Follow(key);
  if (!plan.wait_warm && called) {
    // The first ping is timed from the last call and not from now: a call at 11:59 with an
    // interval of 55 minutes gives 12:54. If the lifetime leaves no interval, next_ping stays
    // zero.
    if (const auto interval = PingInterval(lifetime)) run.plan.next_ping = session.last_call.Add(*interval);
  }
  log_.Info("scheduler: plan started", {{"plan", plan.id},
                                        {"key", key},
                                        {"hours", plan.hours},
                                        {"indefinite", indefinite},
                                        {"project", project}});
  Persist(ctx, run);
  Publish("plan", Public(run));
  RebuildViews(now);
  Poke();
  return Public(run);
}

model::Plan Service::StartPlan(const base::Context& ctx, const std::string& key, double hours) {
  std::lock_guard lock(mu_);
  // Written as a negation so that NaN is refused too, because a comparison with NaN is false. The
  // check precedes the key lookup, so bad hours win over an unknown session.
  if (!(hours > 0) || hours > settings_.max_hours) {
    throw base::Error(model::ErrInvalid, "hours must be in (0, " + base::FormatG(settings_.max_hours) + "]");
  }
  return Start(ctx, key, false, "", hours);
}

// An existing plan is changed in place and keeps its id and start; without one a new indefinite
// plan is started.
model::Plan Service::KeepIndefinitely(const base::Context& ctx, const std::string& key) {
  std::lock_guard lock(mu_);
  const auto found = plans_.find(key);
  if (found == plans_.end()) return Start(ctx, key, true, "", 0);

  PlanRun& run = found->second;
  store::Plan& plan = run.plan;
  const base::Time now = Now();
  const model::Session session = PlanSession(run);
  plan.indefinite = true;
  const base::Time candidate = Latest(now, session.last_human).Add(HoursDur(Window(session)));
  // The end moves only forward: a plan that already runs past the candidate keeps its later end.
  if (candidate.After(plan.until)) plan.until = candidate;
  plan.hours = base::Hours(plan.until.Sub(plan.started_at));
  Persist(ctx, run);
  RebuildViews(now);
  return Public(run);
}

// The hours are added to the plan's end, and the result is held at max_hours from now. The limit
// is on the time remaining, so the total length since the start may exceed it: a plan begun at
// 12:00 and extended to the cap at 13:00 lasts 37 hours under a maximum of 36.
model::Plan Service::ExtendPlan(const base::Context& ctx, const std::string& key, double hours) {
  std::lock_guard lock(mu_);
  if (!(hours > 0)) throw base::Error(model::ErrInvalid, "hours to add must be positive");
  const auto found = plans_.find(key);
  if (found == plans_.end()) throw NoPlan(key);

  PlanRun& run = found->second;
  store::Plan& plan = run.plan;
  const base::Time now = Now();
  const base::Time candidate = plan.until.Add(HoursDur(hours));
  const base::Time cap = now.Add(HoursDur(settings_.max_hours));
  const base::Time end = candidate.After(cap) ? cap : candidate;
  // Refuses before anything is changed. This also covers a cap that lies before the current end,
  // for instance after the maximum was lowered: the plan is not shortened.
  if (!end.After(plan.until)) {
    throw base::Error(model::ErrInvalid, "the plan already ends " + base::FormatG(settings_.max_hours) +
                                             " hours from now, the maximum");
  }
  plan.until = end;
  plan.hours = base::Hours(plan.until.Sub(plan.started_at));
  Persist(ctx, run);
  RebuildViews(now);
  Poke();
  return Public(run);
}

model::Plan Service::ResumePlan(const base::Context& ctx, const std::string& key) {
  std::lock_guard lock(mu_);
  const auto found = plans_.find(key);
  if (found == plans_.end()) throw NoPlan(key);
  PlanRun& run = found->second;
  store::Plan& plan = run.plan;
  if (plan.state != model::PlanState::kPaused)
    throw base::Error(model::ErrConflict, "the plan is not paused");

  const base::Time now = Now();
  plan.state = model::PlanState::kActive;
  // What the pause left is wiped together with the state, so that an old error or streak does not
  // count against the resumed plan.
  plan.reason.clear();
  plan.last_error.clear();
  run.delivery_err.clear();
  plan.cold_streak = 0;
  const model::Session session = PlanSession(run);
  // The same test for an expired cache as in Start. It can raise wait_warm but does not clear a
  // flag that was already set.
  if (session.status != model::Status::kWorking && !session.last_call.IsZero() &&
      !now.Before(session.last_call.Add(TtlOf(session)))) {
    plan.wait_warm = true;
  }
  Persist(ctx, run);
  RebuildViews(now);
  Poke();
  return Public(run);
}

void Service::CancelPlan(const base::Context& ctx, const std::string& key) {
  std::lock_guard lock(mu_);
  const auto found = plans_.find(key);
  if (found == plans_.end()) throw NoPlan(key);
  const base::Time now = Now();
  // The run must not be used after this call, because the ended plan leaves plans_.
  EndPlan(ctx, now, found->second, model::PlanState::kCancelled, model::kEndedCancelled, "cancelled");
  RebuildViews(now);
}

model::PingRecord Service::PingNow(const base::Context& ctx, const std::string& key) {
  std::optional<Job> job;
  // The key's session as a scan made for this ping finds it, with the key of its pid in that scan.
  std::optional<model::Session> fresh;
  std::string fresh_owner;
  // At most two rounds. The first judges the session from the last pass; if its process is gone or
  // has moved, a scan fills fresh and the second round repeats the checks with that. The lock is
  // taken anew, so plans and pings that changed during the scan are seen.
  for (;;) {
    std::unique_lock lock(mu_);
    const model::Session session = fresh ? Reachable(*fresh) : Reachable(key);
    const auto found = plans_.find(key);
    PlanRun* run = found == plans_.end() ? nullptr : &found->second;
    // Without a plan there is no staleness to find, so a working session is then refused below.
    const std::string stale = run != nullptr ? Staleness(*run, Now(), session) : "";

    if (const auto in = inflight_.find(key); in != inflight_.end()) {
      throw base::Error(model::ErrConflict, "ping " + in->second + " is being delivered");
    }
    if (const PingRun* outstanding = Unconsumed(key)) {
      throw base::Error(model::ErrConflict, "ping " + outstanding->ping.id + " has not been consumed yet");
    }
    if (session.status == model::Status::kWorking && stale.empty()) {
      throw base::Error(model::ErrConflict, "the session is working; pings are only sent while it is idle");
    }
    const bool alive = cfg_.alive(session.pid, session.proc_start);
    const auto owner = by_pid_.find(session.pid);
    // In the second round by_pid_ still describes the last pass, so ownership is taken from the
    // scan's own pid map instead.
    const bool owned = fresh ? fresh_owner == key : owner != by_pid_.end() && owner->second == key;
    if ((!alive || !owned) && !fresh) {
      // The process that the last pass found has quit since, or went on with another conversation: the
      // ping is for the conversation, which may still be open in another of its processes. A scan made
      // now tells.
      lock.unlock();
      const std::optional<std::map<std::string, model::Session>> now = ScanNow(ctx, key);
      if (now) {
        const std::unordered_map<int64_t, std::string> pids = ByPid(*now);
        if (const auto it = now->find(key); it != now->end()) {
          fresh = it->second;
          fresh_owner = pids.contains(fresh->pid) ? pids.at(fresh->pid) : "";
          continue;
        }
        // No process has the conversation open any more.
        const auto other = pids.find(session.pid);
        // The pid alone is not enough, since the system may have given it to a new process. Only a
        // pid that now holds another conversation, with no contradicting start stamp, counts as
        // moved.
        const bool moved = other != pids.end() && SameProcess(session, now->at(other->second));
        if (!moved) throw base::Error(model::ErrNotFound, "no live session " + key);
        throw base::Error(model::ErrMoved);
      }
      // The scan failed: the last pass's answer stands.
    }
    if (!alive) {
      throw base::Error(model::ErrNotFound, "process " + std::to_string(session.pid) + " is not running");
    }
    if (!owned) throw base::Error(model::ErrMoved);

    // The ping belongs to the plan only while the plan is active and no return is pending: a ping into
    // a pending return would open a second period over the same idle time and be booked twice.
    PlanRun* owner_plan =
        run != nullptr && run->plan.state == model::PlanState::kActive && !run->pending ? run : nullptr;
    job = NewPing(ctx, Now(), owner_plan, false, session);
    break;
  }
  if (!job) throw base::Error("scheduler: the ping could not be recorded");

  // Delivery takes its time without the lock; the in-flight entry keeps a second ping out meanwhile.
  const std::optional<base::Error> err = Deliver(ctx, *job);
  // The outcome is committed before a delivery error is thrown, so a failed ping is on record too.
  model::PingRecord record = Commit(ctx, *job, err);
  if (err) throw *err;
  return record;
}

model::LedgerPage Service::Ledger(const base::Time& from, const base::Time& to) {
  model::LedgerPage page;
  page.entries = cfg_.store->Ledger(base::Context::Background(), from, to);
  // Summed from the entries just read, so the totals match the page even if a period is booked
  // meanwhile.
  page.totals = store::Store::SumTotals(page.entries);
  return page;
}

std::vector<model::PingRecord> Service::Pings(const std::string& key, int64_t limit) {
  if (limit <= 0) limit = kDefaultPingLimit;
  const std::vector<store::Ping> rows = cfg_.store->PingsByKey(base::Context::Background(), key, limit);
  return {rows.begin(), rows.end()};
}

model::DayStats Service::DayStats(const base::Time& day) {
  return cfg_.store->DayStats(base::Context::Background(), day);
}

model::Settings Service::Settings() {
  std::lock_guard lock(mu_);
  return settings_;
}

model::Settings Service::UpdateSettings(const base::Context& ctx, const model::Settings& settings) {
  ValidateSettings(settings);
  {
    // Held across both the save and the apply. Otherwise two calls could store A then B but apply
    // B then A, leaving the store and settings_ different. The order is settings_mu_ first, then
    // mu_, and mu_ is not taken until the write is done.
    std::lock_guard serial(settings_mu_);
    try {
      cfg_.store->SaveSettings(ctx, settings);
    } catch (const std::exception& e) {
      throw base::Error::wrap("scheduler: save settings", e);
    }
    std::lock_guard lock(mu_);
    settings_ = settings;
    Publish("settings", settings_);
    RebuildViews(Now());
  }
  Poke();
  return settings;
}

}  // namespace emberline::scheduler
