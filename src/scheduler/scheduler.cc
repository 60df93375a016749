#include "scheduler/scheduler.h"

#include <charconv>
#include <cmath>
#include <set>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/random.h"
#include "model/enums.h"
#include "model/errors.h"
#include "proc/proc.h"

namespace emberline::scheduler {
namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultTtl = 5min;
constexpr Duration kJumpSlack = 60s;  // beyond scanSeconds, a gap this long means the clock jumped
constexpr Duration kHoldBack = 10s;   // the newest record with usage waits this long before it counts
constexpr Duration kSweepEvery = 60s;
constexpr Duration kRecentVerified = 5min;  // verified pings this recent are tracked again after a restart
constexpr Duration kLearnStep = 60s;
constexpr Duration kLearnFloor = 5min;
constexpr const char* kTtlPrefix = "ttl:";
constexpr double kTwoTo63 = 9223372036854775808.0;

std::string ReadingStep(model::Harness h) {
  switch (h) {
    case model::Harness::kClaude:
      return "Reading Claude Code transcripts";
    case model::Harness::kCodex:
      return "Reading Codex sessions";
    default:
      return "Reading " + std::string(model::ToString(h)) + " sessions";
  }
}

// A stored lifetime in seconds. Only a finite number above 0 whose nanoseconds fit in a Duration counts;
// anything else ("abc", "0", "-5", "Inf", "1e400") is no lifetime at all.
std::optional<Duration> ParseLearned(std::string_view text) {
  double seconds = 0;
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), last, seconds);
  if (ec != std::errc() || ptr != last || !std::isfinite(seconds) || !(seconds > 0)) return std::nullopt;
  const double ns = seconds * 1e9;
  if (!(ns < kTwoTo63)) return std::nullopt;
  const Duration d(static_cast<int64_t>(ns));
  if (d.count() <= 0) return std::nullopt;
  return d;
}

// Runs one load of the restore and names it in the error: "scheduler: load plans: <cause>".
template <class F>
auto Loading(std::string_view what, F&& load) -> decltype(load()) {
  try {
    return load();
  } catch (const std::exception& e) {
    throw base::Error::wrap(what, e);  // keeps the kind of a base::Error cause
  }
}

Duration FromUnits(double x, double unit_ns) noexcept {
  const double ns = x * unit_ns;
  if (std::isnan(ns)) return Duration(0);
  if (ns >= kTwoTo63) return Duration::max();
  if (ns <= -kTwoTo63) return Duration::min();
  return Duration(static_cast<int64_t>(ns));  // truncates toward zero
}

}  // namespace

// --- helpers

std::string_view HarnessOf(std::string_view key) noexcept { return key.substr(0, key.find(':')); }

void Complete(model::Session& session, model::Harness harness) {
  if (session.harness == model::Harness::kUnset) session.harness = harness;
  if (session.key.empty()) session.key = std::string(model::ToString(session.harness)) + ":" + session.id;
}

std::unordered_map<int64_t, std::string> ByPid(const std::map<std::string, model::Session>& sessions) {
  std::unordered_map<int64_t, std::string> out;
  for (const auto& [key, session] : sessions) {
    if (session.pid > 0) out[session.pid] = key;
  }
  return out;
}

std::string LearnKey(model::Harness harness, std::string_view model) {
  std::string key(model::ToString(harness));
  key += ':';
  key += model;
  return key;
}

std::string NewPingID() { return base::RandomHex(8); }

Duration Seconds(double x) noexcept { return FromUnits(x, 1e9); }
Duration Minutes(double x) noexcept { return FromUnits(x, 60e9); }

Duration HoursDur(double x) noexcept {
  const Duration d = FromUnits(x, 3600e9);
  if (d == Duration::max() || d == Duration::min()) return d;
  int64_t ms = d.count() / 1'000'000;
  const int64_t rest = d.count() % 1'000'000;
  if (rest >= 500'000) ++ms;
  if (rest <= -500'000) --ms;
  // Within half a millisecond of the limits the rounded value no longer fits: hold it there.
  if (ms > Duration::max().count() / 1'000'000) return Duration::max();
  if (ms < Duration::min().count() / 1'000'000) return Duration::min();
  return std::chrono::milliseconds(ms);
}

base::Time Latest(const base::Time& a, const base::Time& b) noexcept { return a.After(b) ? a : b; }
base::Time Earliest(const base::Time& a, const base::Time& b) noexcept { return a.Before(b) ? a : b; }

// --- configuration

Config WithDefaults(Config config) {
  if (config.store == nullptr) throw base::Error("scheduler: Store is required");
  if (!config.pricing) config.pricing = pricing::Default();
  if (!config.log) config.log = base::Logger::Stderr(base::LogLevel::kInfo);
  if (!config.now) config.now = [] { return base::Time::Now(); };
  if (!config.alive) {
    config.alive = [](int64_t pid, const std::string& proc_start) { return proc::Alive(pid, proc_start); };
  }
  if (!config.experiments) config.experiments = [] { return false; };
  return config;
}

void ValidateSettings(const model::Settings& s) {
  const auto within = [](double v, double lo, double hi) { return v >= lo && v <= hi; };  // NaN fails
  if (!within(s.max_hours, 0.5, 168))
    throw base::Error(model::ErrInvalid, "maxHours must be between 0.5 and 168");
  if (!within(s.margin_min, 1, 15))
    throw base::Error(model::ErrInvalid, "marginMin must be between 1 and 15");
  if (!within(s.scan_seconds, 2, 60)) {
    throw base::Error(model::ErrInvalid, "scanSeconds must be between 2 and 60");
  }
}

// --- construction and restore

Service::Service(Config config) : cfg_(WithDefaults(std::move(config))), log_(*cfg_.log) {
  for (const auto& source : cfg_.sources) {
    if (source) sources_[source->Harness()] = source;
  }
  for (const auto& deliverer : cfg_.deliverers) {
    if (deliverer) deliverers_[deliverer->Harness()] = deliverer;
  }
  startup_ = model::Startup{false, "Starting"};
}

std::unique_ptr<Service> Service::New(Config config) {
  std::unique_ptr<Service> service(new Service(std::move(config)));
  service->Restore(base::Context::Background());
  return service;
}

Service::~Service() {
  deliveries_.Wait();
  {
    std::lock_guard lock(life_->mu);
    life_->alive = false;
  }
  std::map<int64_t, std::shared_ptr<base::BoundedQueue<model::Event>>> subs;
  {
    std::lock_guard lock(mu_);
    subs.swap(subs_);
  }
  for (const auto& [n, queue] : subs) queue->Close();
}

// Runs before the service is shared with any other task, so it takes no lock.
void Service::Restore(const base::Context& ctx) {
  store::Store& st = *cfg_.store;

  store::LoadedSettings loaded = st.LoadSettings(ctx);
  if (loaded.error) log_.Warn("scheduler: settings unreadable, using defaults", {{"err", *loaded.error}});
  settings_ = loaded.settings;
  try {
    ValidateSettings(settings_);
  } catch (const base::Error& e) {
    log_.Warn("scheduler: stored settings invalid, using defaults", {{"err", e}});
    settings_ = model::Settings{};
  }

  RestoreLearned(Loading("scheduler: load learned TTLs", [&] { return st.Prefixed(ctx, kTtlPrefix); }));
  RestoreExperiments(ctx);
  for (auto& rule : Loading("scheduler: load project rules", [&] { return st.ProjectRules(ctx); })) {
    std::string project = rule.project;
    rules_[std::move(project)] = std::move(rule);
  }
  totals_ = Loading("scheduler: load totals", [&] { return st.TotalsByKey(ctx); });
  auto open = Loading("scheduler: load plans", [&] { return st.OpenPlans(ctx); });
  auto segments = Loading("scheduler: load segments", [&] { return st.Segments(ctx); });
  RestorePlans(ctx, std::move(open), std::move(segments));
  RestorePings(
      Loading("scheduler: load pings", [&] { return st.UnsettledPings(ctx, Now().Add(-kRecentVerified)); }));

  if (!totals_.empty()) log_.Debug("scheduler: ledger totals loaded", {{"sessions", totals_.size()}});
}

void Service::RestoreLearned(const std::map<std::string, std::string>& rows) {
  const std::string_view prefix = kTtlPrefix;
  for (const auto& [key, value] : rows) {
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    if (const auto lifetime = ParseLearned(value)) learned_[key.substr(prefix.size())] = *lifetime;
  }
}

void Service::RestorePlans(const base::Context& ctx, std::vector<store::Plan> open,
                           std::vector<store::Segment> segments) {
  // Segments come by plan id, then idle start: the last of a plan is its open one.
  std::map<int64_t, std::vector<store::Segment>> by_plan;
  std::set<int64_t> open_ids;
  for (const auto& plan : open) open_ids.insert(plan.id);
  std::vector<store::Segment> orphans;
  for (auto& seg : segments) {
    if (open_ids.contains(seg.plan_id)) {
      by_plan[seg.plan_id].push_back(std::move(seg));
    } else {
      orphans.push_back(std::move(seg));
    }
  }

  for (auto& stored : open) {
    const std::string key = stored.key;
    PlanRun& run = plans_[key];
    run = PlanRun{};
    run.plan = stored;
    run.saved = stored;
    run.replay_until = stored.last_seen;
    // The transcript is read again from its start; the plan skips what it applied before the restart.
    cursors_[key] = 0;
    if (auto it = by_plan.find(stored.id); it != by_plan.end() && !it->second.empty()) {
      std::vector<store::Segment>& list = it->second;
      run.seg = list.back();
      for (size_t i = 0; i + 1 < list.size(); ++i) {
        Book(ctx, run, stored.last_seen, model::kEndedInvalidated, 0, list[i], model::Outcome::kWasted);
      }
    }
    log_.Info("scheduler: resumed plan", {{"plan", stored.id},
                                          {"key", key},
                                          {"state", model::ToString(stored.state)},
                                          {"until", stored.until}});
  }
  RestoreBooked(ctx);
  CloseOrphanSegments(ctx, orphans);
}

// The period that each open plan booked last, from the ledger: a new period of the plan must begin
// after it, so that the booked pings are never counted under a second booking (NewPing). Every period
// of a plan ends after the plan started, so the ledger is read from the earliest start on.
void Service::RestoreBooked(const base::Context& ctx) {
  if (plans_.empty()) return;
  base::Time from = plans_.begin()->second.plan.started_at;
  for (const auto& [key, run] : plans_) from = Earliest(from, run.plan.started_at);
  std::vector<model::LedgerEntry> rows;
  try {
    rows = cfg_.store->Ledger(ctx, from, base::Time{});
  } catch (const std::exception& e) {
    log_.Warn("scheduler: reading the ledger of open plans failed", {{"err", e}});
    return;
  }
  for (const model::LedgerEntry& row : rows) {
    PlanRun* run = PlanByID(row.plan_id);
    if (run == nullptr) continue;
    if (!run->booked || row.idle_from.After(run->booked->idle_from)) {
      run->booked = BookedPeriod{row.idle_from, row.ended_at};
    }
  }
}

// A segment whose plan is no longer open can never close by itself: book it as expired when it opened.
void Service::CloseOrphanSegments(const base::Context& ctx, const std::vector<store::Segment>& orphans) {
  for (const auto& seg : orphans) {
    Unbooked orphan{seg, seg.opened_at, std::string(model::kEndedExpired), model::Outcome::kWasted, 0};
    // A refused one is booked by a later pass.
    if (!BookOrphan(ctx, orphan, false)) orphans_.push_back(std::move(orphan));
  }
}

void Service::RestorePings(std::vector<store::Ping> pings) {
  for (auto& stored : pings) {
    PingRun run;
    run.ping = std::move(stored);
    run.restored = true;
    // The replayed transcript counts the reply calls again.
    run.stored_calls = run.ping.calls;
    run.ping.calls = 0;
    run.ping.usage = model::Usage{};
    if (run.ping.plan_id != 0) {
      if (const PlanRun* plan = PlanByID(run.ping.plan_id)) run.model = plan->plan.base_model;
    }
    if (run.ping.state == model::PingState::kSending) run.ping.state = model::PingState::kDelivered;
    cursors_[run.ping.key] = 0;
    std::string id = run.ping.id;
    pings_[std::move(id)] = std::move(run);
  }
}

// --- the loop

base::Time Service::Now() const { return cfg_.now(); }

model::Startup Service::Startup() const {
  std::lock_guard lock(mu_);
  return startup_;
}

void Service::SetStep(const std::string& text) {
  std::lock_guard lock(mu_);
  if (startup_.ready) return;
  startup_.step = text;
  Publish("startup", startup_);
}

Duration Service::ScanEvery() const {
  std::lock_guard lock(mu_);
  return Seconds(settings_.scan_seconds);
}

void Service::Run(const base::Context& ctx) {
  // However Run leaves, no delivery or sweep task outlives it, and the end of the context stops waking it.
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  };
  Finally wait_for_tasks{[this] { deliveries_.Wait(); }};
  // The context may already have taken the wake-up callback to run on the cancelling thread when Run
  // unregisters it, and the service may be gone by the time it runs: the callback reaches the service
  // only through a gate that Run closes on its way out.
  struct Gate {
    std::mutex mu;
    Service* service = nullptr;  // guarded by mu; null once Run has returned
  };
  auto gate = std::make_shared<Gate>();
  gate->service = this;
  const std::function<void()> off = ctx.OnDone([gate] {
    std::lock_guard open(gate->mu);
    if (gate->service == nullptr) return;
    std::lock_guard lock(gate->service->wake_->mu);
    gate->service->wake_->cv.notify_all();
  });
  Finally unregister{[gate, off] {
    off();
    std::lock_guard close(gate->mu);
    gate->service = nullptr;
  }};

  SetStep("Clearing leftover keepalive messages");
  Sweep(ctx);
  for (;;) {
    Tick(ctx);
    const Duration every = ScanEvery();
    std::unique_lock lock(wake_->mu);
    wake_->cv.wait_for(lock, every, [&] { return wake_->woken || ctx.Done(); });
    if (ctx.Done()) break;
    wake_->woken = false;
  }
  // A last try, after the deliveries have committed, for the writes the store refused so far.
  deliveries_.Wait();
  std::lock_guard lock(mu_);
  RetryWrites(ctx);
  for (auto& [key, plan] : plans_) Persist(ctx, plan);
  if (const HeldRows held = Held(); held.rows > 0) {
    log_.Error("scheduler: stopped with writes the store refused; they are lost",
               {{"plans", held.PlanList()}, {"rows", held.rows}});
  }
}

void Service::Tick(const base::Context& ctx) {
  // Scans may take their time: they run without the lock.
  std::vector<ScanResult> results;
  for (const auto& source : cfg_.sources) {
    if (!source) continue;
    const model::Harness h = source->Harness();
    SetStep(ReadingStep(h));
    try {
      results.push_back(ScanResult{h, source->Scan(ctx)});
    } catch (const std::exception& e) {
      log_.Warn("scheduler: scan failed", {{"harness", model::ToString(h)}, {"err", e}});
    } catch (...) {
      log_.Warn("scheduler: scan failed",
                {{"harness", model::ToString(h)}, {"err", std::current_exception()}});
    }
  }

  std::vector<Job> jobs;
  bool sweep_due = false;
  {
    std::lock_guard lock(mu_);
    // One current time for every step of the pass.
    const base::Time now = Now();
    const bool reevaluate = last_tick_.IsZero() || now.Before(last_tick_) ||
                            now.Sub(last_tick_) > Seconds(settings_.scan_seconds) + kJumpSlack;
    if (reevaluate && !last_tick_.IsZero()) {
      log_.Info("scheduler: clock jump; re-evaluating every plan", {{"last", last_tick_}, {"now", now}});
    }
    last_tick_ = now;

    // What the store refused before goes in before anything new.
    RetryWrites(ctx);
    ApplyScan(ctx, now, std::move(results));
    ConsumeAll(ctx, now);
    SettlePings(ctx, now);
    ApplyRules(ctx);
    for (const std::string& key : SortedKeys(plans_)) {
      auto it = plans_.find(key);
      if (it == plans_.end()) continue;
      if (auto job = Advance(ctx, now, it->second, reevaluate)) jobs.push_back(std::move(*job));
    }
    for (auto& [key, plan] : plans_) Persist(ctx, plan);
    NoteHeld(now);
    RebuildViews(now);
    if (!startup_.ready) {
      startup_ = model::Startup{true, ""};
      Publish("startup", startup_);
    }
    sweep_due = now.Sub(last_sweep_) >= kSweepEvery || now.Before(last_sweep_);
  }

  // Agents are asked nothing while the lock is held: deliveries and the sweep run as tasks of their own.
  for (Job& job : jobs) {
    StartTask("delivery", [this, ctx, job = std::move(job)] {
      const std::optional<base::Error> err = Deliver(ctx, job);
      (void)Commit(ctx, job, err);
    });
  }
  if (sweep_due) StartTask("sweep", [this, ctx] { Sweep(ctx); });
}

void Service::StartTask(const char* what, std::function<void()> fn) {
  deliveries_.Start([this, what, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      log_.Error("scheduler: task failed", {{"task", what}, {"err", std::current_exception()}});
    }
  });
}

// --- the steps of a pass that the core performs itself

void Service::ApplyScan(const base::Context& ctx, const base::Time& now, std::vector<ScanResult> results) {
  std::set<model::Harness> scanned;
  for (const auto& result : results) scanned.insert(result.h);

  // A failed scan keeps its harness's sessions; a successful one replaces them all.
  std::map<std::string, model::Session> next;
  for (auto& [key, session] : sessions_) {
    if (!scanned.contains(session.harness)) next.emplace(key, std::move(session));
  }
  for (auto& result : results) {
    for (auto& session : result.ss) {
      Complete(session, result.h);
      std::string key = session.key;
      next.insert_or_assign(std::move(key), std::move(session));
    }
  }
  sessions_ = std::move(next);
  by_pid_ = ByPid(sessions_);

  // Sightings are written once per key and UTC day; a failed write is tried again by the next pass.
  const std::string day = store::Day(now);
  if (day != sight_day_) {
    sight_day_ = day;
    sighted_.clear();
  }
  for (const auto& [key, session] : sessions_) {
    if (sighted_.contains(key)) continue;
    const std::string write = "sighting of " + key;
    try {
      cfg_.store->RecordSighting(base::WithoutCancel(ctx), day, session.harness, key);
      sighted_.insert(key);
      Landed(write);
    } catch (const std::exception& e) {
      if (FirstRefusal(write)) log_.Warn("scheduler: recording session sighting failed", {{"err", e}});
    }
  }
}

void Service::ConsumeAll(const base::Context& ctx, const base::Time& now) {
  for (const std::string& key : SortedKeys(cursors_)) ConsumeKey(ctx, now, key);
  // Keys that have neither a live plan nor a tracked ping are followed no more.
  for (auto it = cursors_.begin(); it != cursors_.end();) {
    const auto plan = plans_.find(it->first);
    if ((plan != plans_.end() && model::IsLive(plan->second.plan.state)) || HasPings(it->first)) {
      ++it;
      continue;
    }
    last_act_.erase(it->first);
    it = cursors_.erase(it);
  }
}

void Service::ConsumeKey(const base::Context& ctx, const base::Time& now, const std::string& key) {
  model::Source* source = SourceOf(key);
  if (source == nullptr) return;
  const std::vector<model::Activity> records = source->Activity(key, cursors_[key]);
  for (size_t i = 0; i < records.size(); ++i) {
    const model::Activity& record = records[i];
    base::Time& last = last_act_[key];
    if (record.at.After(last)) last = record.at;
    // The newest model call may still be written to: it waits until it is 10 s old.
    if (i + 1 == records.size() && record.usage && now.Sub(record.at) < kHoldBack) break;
    cursors_[key] = record.seq;
    MatchPing(ctx, now, key, record);
    if (auto it = plans_.find(key); it != plans_.end() && model::IsLive(it->second.plan.state)) {
      ApplyActivity(ctx, now, it->second, record);
    }
  }
}

void Service::Follow(const std::string& key) {
  if (cursors_.contains(key)) return;
  int64_t cursor = 0;
  if (model::Source* source = SourceOf(key)) {
    const std::vector<model::Activity> records = source->Activity(key, 0);
    if (!records.empty()) {
      cursor = records.back().seq;
      last_act_[key] = records.back().at;
    }
  }
  cursors_[key] = cursor;
}

Duration Service::Learn(const base::Context& ctx, model::Harness harness, const std::string& model,
                        Duration lifetime, Duration observed) {
  const Duration candidate = observed > Duration(0) && observed - kLearnStep < lifetime - kLearnStep
                                 ? observed - kLearnStep
                                 : lifetime - kLearnStep;
  const Duration floor = std::max(lifetime / 2, kLearnFloor);
  const Duration next = std::max(candidate, floor);
  if (next >= lifetime) return lifetime;

  const std::string key = LearnKey(harness, model);
  learned_[key] = next;
  SetValue(ctx, kTtlPrefix + key,
           HeldValue{base::FormatFloatF(base::Seconds(next)), "scheduler: saving learned TTL failed"});
  log_.Info("scheduler: learned a shorter cache TTL",
            {{"harness", model::ToString(harness)}, {"model", model}, {"from", lifetime}, {"to", next}});
  return next;
}

Duration Service::TtlOf(const model::Session& session) const {
  Duration lifetime = session.cache_ttl > Duration(0) ? session.cache_ttl : kDefaultTtl;
  if (!learned_.empty()) {
    const auto it = learned_.find(LearnKey(session.harness, session.model));
    if (it != learned_.end() && it->second < lifetime) lifetime = it->second;
  }
  return lifetime;
}

Duration Service::Margin() const { return Minutes(settings_.margin_min); }

model::Costs Service::Costs(const model::Session& session) const {
  return cfg_.pricing->Costs(session.model, session.context_tokens, TtlOf(session), Margin());
}

double Service::Window(const model::Session& session) const {
  const model::Costs costs = Costs(session);
  if (costs.known && costs.break_even_hours > 0 && costs.break_even_hours < settings_.max_hours) {
    return costs.break_even_hours;
  }
  return settings_.max_hours;
}

std::optional<std::map<std::string, model::Session>> Service::ScanNow(const base::Context& ctx,
                                                                      const std::string& key) {
  model::Source* source = SourceOf(key);
  if (source == nullptr) return std::nullopt;
  std::vector<model::Session> scanned;
  try {
    scanned = source->Scan(ctx);
  } catch (const std::exception& e) {
    log_.Warn("scheduler: scan failed", {{"harness", model::ToString(source->Harness())}, {"err", e}});
    return std::nullopt;
  }
  std::map<std::string, model::Session> out;
  for (model::Session& session : scanned) {
    Complete(session, source->Harness());
    std::string k = session.key;
    out.insert_or_assign(std::move(k), std::move(session));
  }
  return out;
}

model::Source* Service::SourceOf(const std::string& key) const {
  const auto harness = model::Parse<model::Harness>(HarnessOf(key));
  if (!harness || *harness == model::Harness::kUnset) return nullptr;
  const auto it = sources_.find(*harness);
  return it == sources_.end() ? nullptr : it->second.get();
}

PlanRun* Service::PlanByID(int64_t id) {
  for (auto& [key, plan] : plans_) {
    if (plan.plan.id == id) return &plan;
  }
  return nullptr;
}

bool Service::HasPings(const std::string& key) const {
  for (const auto& [id, ping] : pings_) {
    if (ping.ping.key == key) return true;
  }
  return false;
}

}  // namespace emberline::scheduler
