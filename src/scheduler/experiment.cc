// The experiment: episodes of quiet working, their arms, the daily budget and the stop rule.
#include "experiment/experiment.h"

#include <cstdio>
#include <string>

#include "base/random.h"
#include "model/enums.h"
#include "pricing/pricing.h"
#include "scheduler/scheduler.h"

namespace emberline::scheduler {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSaltKey = "exp:salt";
constexpr const char* kStoppedPrefix = "exp:stopped:";
constexpr size_t kSaltBytes = 16;

constexpr std::string_view kEndedLeft = "left";
constexpr std::string_view kEndedInterrupted = "interrupted";
constexpr std::string_view kEndedReturned = "returned";

constexpr Duration kLeftWhileWorking = 10min;  // working without a quiet cause this long ends an episode
constexpr Duration kLeftWhileIdle = 1min;      // not working this long ends it
constexpr double kWarmShare = 0.8;             // of the episode's context, read back from the cache

// The day's budget: an experiment ping or an episode needs all three below their limits.
constexpr int64_t kDayPings = 20;
constexpr double kDayCost = 1.0;  // dollars
constexpr int64_t kDayEpisodes = 50;

// The stop rule: this many finished treatment episodes that cost more than re-caching would have.
constexpr int64_t kStopAfter = 5;

std::string StopReason(const store::TreatmentTotal& t) {
  char text[160];
  std::snprintf(text, sizeof text, "%lld treatment episodes cost $%.4f, more than re-caching each ($%.4f)",
                static_cast<long long>(t.count), t.cost, t.recache);
  return text;
}

}  // namespace

void Service::RestoreExperiments(const base::Context& ctx) {
  store::Store& st = *cfg_.store;
  std::optional<std::string> salt;
  try {
    salt = st.Get(ctx, kSaltKey);
  } catch (const std::exception& e) {
    throw base::Error::wrap("scheduler: load experiment salt", e);
  }
  if (!salt) {
    salt = base::RandomHex(kSaltBytes);
    try {
      st.Set(base::WithoutCancel(ctx), kSaltKey, *salt);
    } catch (const std::exception& e) {
      throw base::Error::wrap("scheduler: store experiment salt", e);
    }
  }
  exp_salt_ = *salt;

  std::map<std::string, std::string> stopped;
  try {
    stopped = st.Prefixed(ctx, kStoppedPrefix);
  } catch (const std::exception& e) {
    throw base::Error::wrap("scheduler: load stopped experiments", e);
  }
  const std::string_view prefix = kStoppedPrefix;
  for (const auto& [key, reason] : stopped) {
    if (key.compare(0, prefix.size(), prefix) == 0) exp_stopped_[key.substr(prefix.size())] = true;
  }

  // Episodes of an earlier run never stay open.
  st.CloseOpenEpisodes(base::WithoutCancel(ctx), Now());
}

bool Service::Enrolled() const { return cfg_.experiments && cfg_.experiments(); }

bool Service::ExperimentStep(const base::Context& ctx, const base::Time& now, PlanRun& run, bool working,
                             Duration lifetime, const model::Session& session) {
  const bool quiet = working && session.quiet != model::QuietCause::kUnset;
  if (run.ep) {
    if (!Enrolled()) {
      CloseEpisode(ctx, run, now, kEndedInterrupted, 0, false);
    } else if (quiet) {
      run.ep->loud_since = base::Time{};
    } else {
      EpisodeRun& ep = *run.ep;
      if (ep.loud_since.IsZero()) ep.loud_since = now;
      const Duration limit = working ? kLeftWhileWorking : kLeftWhileIdle;
      if (now.Sub(ep.loud_since) >= limit) {
        // The cache was still warm when the session stopped being quiet when its last model call had
        // not yet run out of lifetime by then.
        const bool warm =
            !session.last_call.IsZero() && ep.loud_since.Before(session.last_call.Add(lifetime));
        const double rewrite = warm ? 0 : ep.episode.recache;
        CloseEpisode(ctx, run, now, kEndedLeft, rewrite, warm);
      }
    }
  }
  if (!run.ep && quiet) OpenEpisode(ctx, now, run, lifetime, session);

  if (!run.ep) return false;
  const EpisodeRun& ep = *run.ep;
  if (ep.episode.arm != experiment::kArmPing || run.plan.state != model::PlanState::kActive || !quiet ||
      ep.pings >= ep.max_pings || exp_stopped_.contains(ep.episode.experiment)) {
    return false;
  }
  if (!BudgetLeft(ctx, now)) return false;
  return Reserve(ep) + exp_cost_ <= kDayCost;
}

void Service::OpenEpisode(const base::Context& ctx, const base::Time& now, PlanRun& run, Duration lifetime,
                          const model::Session& session) {
  const store::Plan& plan = run.plan;
  if (plan.state != model::PlanState::kActive || plan.wait_warm || run.pending) return;
  if (session.last_call.IsZero() || session.last_call == run.ep_done) return;
  if (!now.Before(session.last_call.Add(lifetime)) || !Undeliverable(run, session).empty()) return;
  if (!Enrolled()) return;
  const std::optional<experiment::Experiment> row = experiment::ForCause(session.quiet);
  if (!row) return;
  const std::string name(row->name);
  if (exp_stopped_.contains(name) || !BudgetLeft(ctx, now)) return;

  store::Episode ep;
  ep.experiment = name;
  ep.cause = session.quiet;
  ep.plan_id = plan.id;
  ep.key = plan.key;
  ep.harness = session.harness;
  ep.model = plan.base_model.empty() ? session.model : plan.base_model;
  ep.quiet_from = session.last_call;
  ep.started_at = now;
  ep.context_size = plan.base_context != 0 ? plan.base_context : session.context_tokens;

  // Without a price or a context there is nothing to weigh; the next pass tries again.
  const std::optional<pricing::Price> price = cfg_.pricing->Lookup(ep.model);
  if (!price || ep.context_size == 0) return;
  const double write = price->WritePrice(lifetime);
  ep.recache = static_cast<double>(ep.context_size) * write / 1e6;
  ep.arm = std::string(experiment::Arm(exp_salt_, plan.key, ep.quiet_from, name));

  store::EpisodeInsert added;
  try {
    added = cfg_.store->InsertEpisode(base::WithoutCancel(ctx), ep);
  } catch (const std::exception& e) {
    log_.Warn("scheduler: opening experiment episode failed", {{"key", plan.key}, {"err", e}});
    return;
  }
  if (!added.inserted) {
    // The store holds an episode for this quiet start already (from before a restart): it is done.
    run.ep_done = session.last_call;
    return;
  }
  ++exp_episodes_;
  EpisodeRun open;
  open.episode = added.episode;
  open.max_pings = pricing::BreakEvenPings(write, price->read);
  run.ep = std::move(open);
  log_.Info("scheduler: experiment episode opened",
            {{"key", plan.key}, {"experiment", name}, {"arm", run.ep->episode.arm}});
}

void Service::ReturnEpisode(const base::Context& ctx, PlanRun& run, const model::Activity& record) {
  if (!run.ep || record.kind != model::ActivityKind::kAssistant || !record.usage) return;
  const store::Episode& ep = run.ep->episode;
  if (!record.Anchor().After(ep.quiet_from)) return;
  // What the return cost in cache writes alone, at the episode model's price.
  double rewrite = 0;
  if (const auto price = cfg_.pricing->Lookup(ep.model)) {
    model::Usage writes;
    writes.cache_write_5m = record.usage->cache_write_5m;
    writes.cache_write_1h = record.usage->cache_write_1h;
    rewrite = price->Cost(writes);
  }
  const bool warm =
      static_cast<double>(record.usage->cache_read) >= kWarmShare * static_cast<double>(ep.context_size);
  CloseEpisode(ctx, run, record.at, kEndedReturned, rewrite, warm);
}

void Service::CloseEpisode(const base::Context& ctx, PlanRun& run, const base::Time& at,
                           std::string_view ended_by, double rewrite, bool warm) {
  if (!run.ep) return;
  EpisodeRun ep = std::move(*run.ep);
  run.ep.reset();
  run.ep_done = ep.episode.quiet_from;
  store::Episode& e = ep.episode;
  e.ended_at = at;
  e.ended_by = std::string(ended_by);
  e.warm = warm;
  e.rewrite = rewrite;
  // A refused end is written by a later pass; until then the row stays open, and a restart in between
  // ends it as interrupted.
  if (!EndEpisode(ctx, ep)) unended_.insert_or_assign(e.id, std::move(ep));
}

bool Service::EndEpisode(const base::Context& ctx, const EpisodeRun& ep) {
  const store::Episode& e = ep.episode;
  const std::string_view ended_by = e.ended_by;
  const std::string write = "experiment episode " + std::to_string(e.id);
  try {
    cfg_.store->CloseEpisode(base::WithoutCancel(ctx), e);
  } catch (const std::exception& err) {
    if (FirstRefusal(write))
      log_.Warn("scheduler: closing experiment episode failed", {{"key", e.key}, {"err", err}});
    return false;
  }
  Landed(write);
  log_.Info("scheduler: experiment episode closed", {{"key", e.key},
                                                     {"experiment", e.experiment},
                                                     {"arm", e.arm},
                                                     {"by", e.ended_by},
                                                     {"warm", e.warm},
                                                     {"pings", ep.pings}});

  // The stop rule weighs the finished treatment episodes only.
  if (e.arm != experiment::kArmPing || ended_by == kEndedInterrupted || exp_stopped_.contains(e.experiment)) {
    return true;
  }
  store::TreatmentTotal totals;
  try {
    totals = cfg_.store->TreatmentTotals(ctx, e.experiment);
  } catch (const std::exception& err) {
    log_.Warn("scheduler: reading treatment totals failed", {{"err", err}});
    return true;
  }
  if (totals.count < kStopAfter || !(totals.cost > totals.recache)) return true;
  exp_stopped_[e.experiment] = true;
  const std::string reason = StopReason(totals);
  SetValue(ctx, kStoppedPrefix + e.experiment,
           HeldValue{reason, "scheduler: storing stopped experiment failed"});
  log_.Info("scheduler: experiment stopped on this install", {{"experiment", e.experiment}, {"why", reason}});
  return true;
}

bool Service::BudgetLeft(const base::Context& ctx, const base::Time& now) {
  const std::string day = store::Day(now);
  if (day != exp_day_) {
    // The counters of a new UTC day start from what the store holds for it.
    base::Civil midnight = now.UTC().ToCivil();
    midnight.hour = midnight.minute = midnight.second = midnight.nanosecond = 0;
    const base::Time from = base::Time::FromCivilUtc(midnight);
    const base::Time to = from.Add(24h);
    store::Spend spend;
    int64_t episodes = 0;
    try {
      spend = cfg_.store->TreatmentSpend(ctx, from, to);
    } catch (const std::exception& e) {
      log_.Warn("scheduler: reading treatment spend failed", {{"err", e}});
      return false;
    }
    try {
      episodes = cfg_.store->EpisodesStarted(ctx, from, to);
    } catch (const std::exception& e) {
      log_.Warn("scheduler: counting experiment episodes failed", {{"err", e}});
      return false;
    }
    exp_day_ = day;
    exp_pings_ = spend.count;
    exp_cost_ = spend.cost;
    exp_episodes_ = episodes;
  }
  return exp_pings_ < kDayPings && exp_cost_ < kDayCost && exp_episodes_ < kDayEpisodes;
}

double Service::Reserve(const EpisodeRun& episode) const {
  const std::optional<pricing::Price> price = cfg_.pricing->Lookup(episode.episode.model);
  if (!price) return 0;
  return static_cast<double>(episode.episode.context_size) * price->read / 1e6;
}

}  // namespace emberline::scheduler
