#pragma once
// Shared by the scheduler's tests: a clock that only moves when told, a scripted session source that
// records what it was asked, deliverers that do what the test scripted (accept, hold, fail, find the
// process moved, run out of time) and record every call, a logger that keeps its lines, fixtures over a
// store in a temporary directory, and a peer that reaches the service's private state.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "model/errors.h"
#include "model/interfaces.h"
#include "scheduler/scheduler.h"
#include "store/store.h"
#include "store/test_support.h"

namespace emberline::model {

inline void PrintTo(const Event& e, std::ostream* os) { *os << e.type << " " << e.data; }

}  // namespace emberline::model

namespace emberline::scheduler {

/// Reaches the private state and steps of a Service; each call takes the service lock where the service
/// itself would hold it.
struct ServicePeer {
  template <class F>
  static auto Locked(Service& s, F&& f) {
    std::lock_guard lock(s.mu_);
    return f(s);
  }
  static std::map<std::string, PlanRun> Plans(Service& s) {
    return Locked(s, [](Service& x) { return x.plans_; });
  }
  static std::map<std::string, PingRun> Pings(Service& s) {
    return Locked(s, [](Service& x) { return x.pings_; });
  }
  static std::map<std::string, int64_t> Cursors(Service& s) {
    return Locked(s, [](Service& x) { return x.cursors_; });
  }
  static std::map<std::string, base::Time> LastAct(Service& s) {
    return Locked(s, [](Service& x) { return x.last_act_; });
  }
  static std::map<std::string, Duration> Learned(Service& s) {
    return Locked(s, [](Service& x) { return x.learned_; });
  }
  static std::map<std::string, model::Session> Sessions(Service& s) {
    return Locked(s, [](Service& x) { return x.sessions_; });
  }
  static std::unordered_map<int64_t, std::string> ByPID(Service& s) {
    return Locked(s, [](Service& x) { return x.by_pid_; });
  }
  static size_t Subscribers(Service& s) {
    return Locked(s, [](Service& x) { return x.subs_.size(); });
  }
  static void Follow(Service& s, const std::string& key) {
    Locked(s, [&](Service& x) { x.Follow(key); });
  }
  static Duration Learn(Service& s, model::Harness h, const std::string& model, Duration lifetime,
                        Duration observed) {
    return Locked(s, [&](Service& x) { return x.Learn(base::Context(), h, model, lifetime, observed); });
  }
  static void SetLearned(Service& s, const std::string& key, Duration d) {
    Locked(s, [&](Service& x) { x.learned_[key] = d; });
  }
  static Duration TtlOf(Service& s, const model::Session& session) {
    return Locked(s, [&](Service& x) { return x.TtlOf(session); });
  }
  static double Window(Service& s, const model::Session& session) {
    return Locked(s, [&](Service& x) { return x.Window(session); });
  }
  static void SetEpisode(Service& s, const std::string& key, std::optional<EpisodeRun> ep) {
    Locked(s, [&](Service& x) { x.plans_.at(key).ep = std::move(ep); });
  }
  static void RebuildViews(Service& s, const base::Time& now) {
    Locked(s, [&](Service& x) { x.RebuildViews(now); });
  }
  static void Poke(Service& s) { s.Poke(); }
  /// Drops a wake-up that waits for the main loop.
  static void Unpoke(Service& s) {
    std::lock_guard lock(s.wake_->mu);
    s.wake_->woken = false;
  }
  /// The fingerprint of the views last published.
  static std::optional<Fingerprint> ViewsFP(Service& s) {
    return Locked(s, [](Service& x) { return x.views_fp_; });
  }
  /// Holds the lock of the main loop's wake-ups until the returned lock goes.
  static std::unique_lock<std::mutex> HoldWake(Service& s) { return std::unique_lock(s.wake_->mu); }

  /// The experiment's state: the salt, the stopped experiments and the day's counters.
  struct ExperimentState {
    std::string salt;
    std::map<std::string, bool> stopped;
    std::string day;
    int64_t pings = 0;
    double cost = 0;
    int64_t episodes = 0;
  };
  static ExperimentState Experiment(Service& s) {
    return Locked(s, [](Service& x) {
      return ExperimentState{x.exp_salt_,  x.exp_stopped_, x.exp_day_,
                             x.exp_pings_, x.exp_cost_,    x.exp_episodes_};
    });
  }
  static std::map<std::string, model::ProjectRule> Rules(Service& s) {
    return Locked(s, [](Service& x) { return x.rules_; });
  }

  static std::optional<PlanRun> Plan(Service& s, const std::string& key) {
    return Locked(s, [&](Service& x) -> std::optional<PlanRun> {
      const auto it = x.plans_.find(key);
      if (it == x.plans_.end()) return std::nullopt;
      return it->second;
    });
  }
  static std::map<std::string, std::string> Inflight(Service& s) {
    return Locked(s, [](Service& x) { return x.inflight_; });
  }
  static std::map<std::string, model::Totals> Totals(Service& s) {
    return Locked(s, [](Service& x) { return x.totals_; });
  }
  static std::map<std::string, std::optional<LastPlan>> LastPlans(Service& s) {
    return Locked(s, [](Service& x) { return x.last_plans_; });
  }
  /// Lets the test change a plan as the service would under its lock.
  template <class F>
  static void EditPlan(Service& s, const std::string& key, F&& f) {
    Locked(s, [&](Service& x) { f(x.plans_.at(key)); });
  }
  /// Shortens the deadline of one delivery; set before any delivery starts.
  static void SetSendTimeout(Service& s, Duration d) { s.send_timeout_ = d; }
  /// Waits for every delivery and sweep task that passes have started.
  static void WaitTasks(Service& s) { s.deliveries_.Wait(); }
  static void Sweep(Service& s, const base::Context& ctx) { s.Sweep(ctx); }
};

namespace testing {

using store::testing::At;
using store::testing::TempDir;

/// A clock that moves only when the test moves it. Thread-safe.
class FakeClock {
 public:
  explicit FakeClock(base::Time now) : now_(now) {}
  base::Time Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(base::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  base::Time now_;
};

/// A session source that returns what the test scripted and records every question. Thread-safe.
class ScriptedSource : public model::Source {
 public:
  explicit ScriptedSource(model::Harness h) : harness_(h) {}

  std::vector<model::Activity> Activity(const std::string& key, int64_t after) override {
    std::lock_guard lock(mu_);
    asked_.emplace_back(key, after);
    std::vector<model::Activity> out;
    for (const auto& record : records_[key]) {
      if (record.seq > after) out.push_back(record);
    }
    return out;
  }
  model::Harness Harness() const override { return harness_; }
  std::vector<model::Session> Scan(const base::Context& /*ctx*/) override {
    std::lock_guard lock(mu_);
    ++scans_;
    if (fail_) throw base::Error("scan broke");
    return sessions_;
  }

  void SetSessions(std::vector<model::Session> sessions) {
    std::lock_guard lock(mu_);
    sessions_ = std::move(sessions);
  }
  void SetFailing(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  /// Appends a record with the next sequence number of the key.
  void Append(const std::string& key, model::Activity record) {
    std::lock_guard lock(mu_);
    auto& list = records_[key];
    record.seq = list.empty() ? 1 : list.back().seq + 1;
    list.push_back(std::move(record));
  }
  /// The (key, after) pairs of every Activity call, oldest first.
  std::vector<std::pair<std::string, int64_t>> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  void ClearAsked() {
    std::lock_guard lock(mu_);
    asked_.clear();
  }
  int Scans() const {
    std::lock_guard lock(mu_);
    return scans_;
  }

 private:
  const model::Harness harness_;
  mutable std::mutex mu_;
  std::vector<model::Session> sessions_;
  bool fail_ = false;
  std::map<std::string, std::vector<model::Activity>> records_;
  std::vector<std::pair<std::string, int64_t>> asked_;
  int scans_ = 0;
};

/// What one delivery of a fake deliverer does.
struct Delivery {
  enum class Outcome { kAccept, kFail, kMoved, kTimeOut };
  Outcome outcome = Outcome::kAccept;
  std::string error = "the socket broke";  // the text of kFail
  bool hold = false;                       // waits for Release (or the end of its context) first
};

inline Delivery With(Delivery::Outcome outcome, bool hold = false) {
  Delivery d;
  d.outcome = outcome;
  d.hold = hold;
  return d;
}

/// One call of a fake deliverer.
struct DeliveryCall {
  model::Session session;
  std::string id;
  std::string message;
};

/// A deliverer that does what the test scripted, one scripted delivery per call and the default once
/// the script is used up, and records every call. Thread-safe.
class FakeDeliverer : public model::Deliverer {
 public:
  explicit FakeDeliverer(model::Harness h) : harness_(h) {}

  model::Harness Harness() const override { return harness_; }

  void Ping(const base::Context& ctx, const model::Session& session, const std::string& ping_id,
            const std::string& message) override {
    Delivery d;
    int64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(DeliveryCall{session, ping_id, message});
      if (script_.empty()) {
        d = default_;
      } else {
        d = script_.front();
        script_.erase(script_.begin());
      }
      generation = released_;
      if (d.hold) ++holding_;
    }
    cv_.notify_all();
    if (d.hold) {
      std::unique_lock lock(mu_);
      while (released_ == generation && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(2));
      --holding_;
    }
    switch (d.outcome) {
      case Delivery::Outcome::kAccept:
        return;
      case Delivery::Outcome::kFail:
        throw base::Error(d.error);
      case Delivery::Outcome::kMoved:
        throw base::Error::wrap("claude: deliver to " + session.key, base::Error(model::ErrMoved));
      case Delivery::Outcome::kTimeOut:
        ctx.Wait();
        ctx.Check();
        return;
    }
  }

  void Then(Delivery d) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(d));
  }
  void SetDefault(Delivery d) {
    std::lock_guard lock(mu_);
    default_ = std::move(d);
  }
  /// Lets every delivery that holds go on.
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++released_;
    }
    cv_.notify_all();
  }
  /// Waits until some delivery holds; false after the time-out.
  bool WaitHolding(Duration timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return holding_ > 0; });
  }
  std::vector<DeliveryCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  const model::Harness harness_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Delivery default_;
  std::vector<Delivery> script_;
  std::vector<DeliveryCall> calls_;
  int64_t released_ = 0;
  int holding_ = 0;
};

/// A fake deliverer that also withdraws queued pings, as the Codex one does.
class FakeWithdrawer : public FakeDeliverer, public model::Withdrawer {
 public:
  using FakeDeliverer::FakeDeliverer;

  int64_t Sweep(const base::Context& /*ctx*/, const std::vector<model::Session>& sessions,
                Duration max_age) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> keys;
    for (const auto& s : sessions) keys.push_back(s.key);
    sweeps_.push_back(std::move(keys));
    max_age_ = max_age;
    if (fail_) throw base::Error("queue database is locked");
    return withdrawn_;
  }

  void SetFailing(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  /// How many queued pings each sweep reports withdrawn.
  void SetWithdrawn(int64_t n) {
    std::lock_guard lock(mu_);
    withdrawn_ = n;
  }
  /// The session keys of every sweep, oldest first.
  std::vector<std::vector<std::string>> Sweeps() const {
    std::lock_guard lock(mu_);
    return sweeps_;
  }
  Duration MaxAge() const {
    std::lock_guard lock(mu_);
    return max_age_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> sweeps_;
  Duration max_age_{0};
  bool fail_ = false;
  int64_t withdrawn_ = 0;
};

/// A logger that keeps every line. Thread-safe.
class LogLines {
 public:
  base::Logger Logger() {
    return base::Logger(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        base::LogLevel::kDebug);
  }
  /// The lines that contain the text.
  std::vector<std::string> With(std::string_view text) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline model::Session MakeSession(model::Harness h, const std::string& id) {
  model::Session s;
  s.harness = h;
  s.id = id;
  s.key = std::string(model::ToString(h)) + ":" + id;
  s.title = "session " + id;
  s.status = model::Status::kIdle;
  s.reach = h == model::Harness::kClaude ? model::Reach::kSocket : model::Reach::kQueue;
  return s;
}

inline model::Activity Record(model::ActivityKind kind, base::Time at, bool with_usage = false) {
  model::Activity a;
  a.kind = kind;
  a.at = at;
  if (with_usage) a.usage = model::Usage{10, 5, 1000, 0, 0};
  return a;
}

/// A service over a store in a temporary directory, a fake clock, a Claude Code and a Codex source and
/// a logger whose lines the test can read.
class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() : path_(dir_.Join("emberline.db")), store_(store::Store::Open(path_)) {}

  Config MakeConfig() {
    Config c;
    c.store = store_.get();
    c.sources = {claude_, codex_};
    c.deliverers = deliverers_;
    c.log = logs_.Logger();
    c.now = [clock = clock_] { return clock->Now(); };
    c.alive = [](int64_t, const std::string&) { return true; };
    return c;
  }
  std::unique_ptr<Service> NewService() { return Service::New(MakeConfig()); }

  /// Unix milliseconds, as the store keeps times.
  static base::Time Ms(const char* rfc3339) { return base::Time::FromUnixMilli(At(rfc3339).UnixMilli()); }

  store::Plan InsertPlan(const std::string& key, model::PlanState state) {
    store::Plan p;
    p.key = key;
    p.pid = 100;
    p.hours = 2;
    p.started_at = clock_->Now().Add(-base::kHour);
    p.until = clock_->Now().Add(base::kHour);
    p.state = state;
    return store_->InsertPlan(ctx_, p);
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<store::Store> store_;
  base::Context ctx_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(At("2026-03-07T12:00:00Z"));
  std::shared_ptr<ScriptedSource> claude_ = std::make_shared<ScriptedSource>(model::Harness::kClaude);
  std::shared_ptr<ScriptedSource> codex_ = std::make_shared<ScriptedSource>(model::Harness::kCodex);
  std::vector<std::shared_ptr<model::Deliverer>> deliverers_;  // none unless a test adds them
  LogLines logs_;
};

// --- transcript records

/// A warm answer: the whole context read from the cache.
inline constexpr model::Usage kWarmUsage{10, 5, 100000, 0, 0};
/// A cold answer: the whole context written to the cache again.
inline constexpr model::Usage kColdUsage{10, 5, 0, 0, 100000};

inline model::Activity Human(base::Time at) { return Record(model::ActivityKind::kHuman, at); }

inline model::Activity Assistant(base::Time at, model::Usage usage, base::Time sent = {},
                                 std::string model = "") {
  model::Activity a = Record(model::ActivityKind::kAssistant, at);
  a.usage = usage;
  a.sent = sent;
  a.model = std::move(model);
  return a;
}

/// The ping message as it shows up in the transcript.
inline model::Activity Shown(const std::string& ping_id, base::Time at) {
  model::Activity a = Record(model::ActivityKind::kPing, at);
  a.ping_id = ping_id;
  return a;
}

/// One model call that answers the ping.
inline model::Activity Reply(const std::string& ping_id, base::Time at, model::Usage usage,
                             std::string model = "claude-sonnet-4-5") {
  model::Activity a = Record(model::ActivityKind::kPingReply, at);
  a.ping_id = ping_id;
  a.usage = usage;
  a.model = std::move(model);
  return a;
}

/// A time of the fixture's day, 7 March 2026, in UTC: T("12:54:00").
inline base::Time T(const std::string& hms) { return At(("2026-03-07T" + hms + "Z").c_str()); }

/// The scheduler fixture with a fake deliverer for each harness (the Codex one withdraws queued
/// pings), a liveness test the test controls, and the service made on demand by Begin.
class EngineTest : public SchedulerTest {
 protected:
  EngineTest() { deliverers_ = {claude_out_, codex_out_}; }

  Config EngineConfig() {
    Config c = MakeConfig();
    c.alive = [this](int64_t pid, const std::string& /*proc_start*/) {
      std::lock_guard lock(dead_mu_);
      return !dead_.contains(pid);
    };
    return c;
  }
  /// A new service over the fixture's store; the previous one, if any, is closed first.
  void Begin() {
    s_.reset();
    s_ = Service::New(EngineConfig());
  }
  /// One pass, then every delivery and sweep task that it started.
  void Pass() {
    s_->Tick(ctx_);
    ServicePeer::WaitTasks(*s_);
  }
  void PassAt(base::Time t) {
    clock_->Set(t);
    Pass();
  }
  /// At 12:00, a new service whose scans report the sessions, after its first pass.
  void BeginAt(const std::vector<model::Session>& sessions) {
    clock_->Set(T("12:00:00"));
    Scan(sessions);
    Begin();
    Pass();
  }
  void SetDead(int64_t pid, bool dead) {
    std::lock_guard lock(dead_mu_);
    if (dead) {
      dead_.insert(pid);
    } else {
      dead_.erase(pid);
    }
  }
  /// What the next scans report, split by harness.
  void Scan(const std::vector<model::Session>& sessions) {
    std::vector<model::Session> claude, codex;
    for (const auto& s : sessions) (s.harness == model::Harness::kCodex ? codex : claude).push_back(s);
    claude_->SetSessions(claude);
    codex_->SetSessions(codex);
  }

  /// An idle Claude Code session on a priced model (Claude Sonnet 4.5: input 3, output 15, cache read
  /// 0.3, 1-hour write 6) with a one-hour cache of 100,000 tokens written at 11:59:00: its ping interval
  /// is 55 minutes, its window 19 x 55 minutes.
  static model::Session Idle(const std::string& id = "a", int64_t pid = 4242) {
    model::Session s = MakeSession(model::Harness::kClaude, id);
    s.pid = pid;
    s.proc_start = "777";
    s.model = "claude-sonnet-4-5";
    s.cache_ttl = std::chrono::hours(1);
    s.context_tokens = 100000;
    s.last_call = T("11:59:00");
    s.last_human = T("11:58:00");
    s.project = "/src/app";
    return s;
  }

  std::optional<PlanRun> PlanOf(const std::string& key) { return ServicePeer::Plan(*s_, key); }
  std::vector<store::Ping> StoredPings(const std::string& key) { return store_->PingsByKey(ctx_, key, 0); }
  std::vector<model::LedgerEntry> Booked() { return store_->Ledger(ctx_, {}, {}); }
  /// The id of the newest ping of the key in the store; empty when it has none.
  std::string NewestPing(const std::string& key) {
    const auto pings = StoredPings(key);
    return pings.empty() ? "" : pings.front().id;
  }
  /// Answers the Claude Code session's newest ping in its transcript at `at` with the usage, and has the
  /// next scans show that call; returns the ping's id.
  std::string Answer(model::Session& s, base::Time at, const model::Usage& usage) {
    const std::string id = NewestPing(s.key);
    claude_->Append(s.key, Reply(id, at, usage));
    s.last_call = at;
    Scan({s});
    return id;
  }

  std::shared_ptr<FakeDeliverer> claude_out_ = std::make_shared<FakeDeliverer>(model::Harness::kClaude);
  std::shared_ptr<FakeWithdrawer> codex_out_ = std::make_shared<FakeWithdrawer>(model::Harness::kCodex);
  std::mutex dead_mu_;
  std::set<int64_t> dead_;      // guarded by dead_mu_: pids whose processes no longer run
  std::unique_ptr<Service> s_;  // last: closed before everything it uses
};

/// Runs the call and returns the error it threw; fails the test when it threw none.
template <class F>
base::Error ErrorOf(F&& call) {
  try {
    call();
  } catch (const base::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return base::Error("no error");
}

/// Every event waiting in the queue, without waiting for more.
inline std::vector<model::Event> Drain(base::BoundedQueue<model::Event>& queue) {
  std::vector<model::Event> out;
  while (auto e = queue.TryReceive()) out.push_back(std::move(*e));
  return out;
}

}  // namespace testing
}  // namespace emberline::scheduler
