#pragma once
// Shared by the scheduler's tests: a clock that only moves when told, a scripted session source that
// records what it was asked, a logger that keeps its lines, a fixture over a store in a temporary
// directory, and a peer that reaches the service's private state.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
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
  LogLines logs_;
};

/// Every event waiting in the queue, without waiting for more.
inline std::vector<model::Event> Drain(base::BoundedQueue<model::Event>& queue) {
  std::vector<model::Event> out;
  while (auto e = queue.TryReceive()) out.push_back(std::move(*e));
  return out;
}

}  // namespace testing
}  // namespace emberline::scheduler
