#pragma once
// Shared by the end-to-end tests: the keep-alive engine over a store in a temporary directory with real
// session sources and deliverers, a source wrapper that lets a test act between a scan and the delivery
// that follows it, and a wait for what other tasks do. Everything here is for one test's main thread
// unless its comment says otherwise.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env_guard.h"
#include "base/poll.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "claude/fake_claude.h"
#include "model/interfaces.h"
#include "model/types.h"
#include "scheduler/scheduler.h"
#include "store/store.h"

namespace emberline::e2e {

using base::EnvGuard;
using base::TempDir;
using claude::fake::Clock;
using claude::fake::LogCapture;

/// Polls until the condition holds; false when it still does not after the time-out.
inline bool WaitFor(const std::function<bool()>& done, base::Duration timeout = std::chrono::seconds(10)) {
  return base::PollUntil(done, timeout);
}

/// A session source that hands every question to another one and, once, runs a function of the test's
/// right after a scan: what the agent does between the scheduler's look at it and the ping that look
/// decides on. Thread-safe.
class ScanHook final : public model::Source {
 public:
  explicit ScanHook(std::shared_ptr<model::Source> inner) : inner_(std::move(inner)) {}

  /// Runs `fn` after the next scan returns, on the scanning thread.
  void AfterNextScan(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    after_ = std::move(fn);
  }

  std::vector<model::Activity> Activity(const std::string& key, int64_t after) override {
    return inner_->Activity(key, after);
  }
  model::Harness Harness() const override { return inner_->Harness(); }
  std::vector<model::Session> Scan(const base::Context& ctx) override {
    std::vector<model::Session> sessions = inner_->Scan(ctx);
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = std::exchange(after_, nullptr);
    }
    if (fn) fn();
    return sessions;
  }

 private:
  const std::shared_ptr<model::Source> inner_;
  std::mutex mu_;
  std::function<void()> after_;  // guarded by mu_
};

/// The engine under test: a store in the directory, a service over one source and its deliverer, the
/// clock of the test, and a logger whose lines are shown when the test fails.
class Engine {
 public:
  Engine(const std::string& dir, std::shared_ptr<model::Source> source,
         std::shared_ptr<model::Deliverer> deliverer, std::function<base::Time()> now,
         scheduler::AliveFunc alive = nullptr)
      : store_(store::Store::Open(dir + "/emberline.db")) {
    scheduler::Config c;
    c.store = store_.get();
    c.sources = {std::move(source)};
    c.deliverers = {std::move(deliverer)};
    c.log = log_.Logger();
    c.now = std::move(now);
    c.alive = std::move(alive);
    service_ = scheduler::Service::New(std::move(c));
  }
  /// Waits for the service's tasks, then closes the store.
  ~Engine() {
    service_.reset();
    if (::testing::Test::HasFailure()) {
      for (const std::string& line : log_.Lines()) std::cerr << "  log: " << line << "\n";
    }
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  scheduler::Service& operator*() { return *service_; }
  scheduler::Service* operator->() { return service_.get(); }

  /// One pass; the deliveries it starts run on after it returns.
  void Pass() { service_->Tick(base::Context::Background()); }

  /// The newest ping of the key as stored; none when it has none.
  std::optional<model::PingRecord> Newest(const std::string& key) {
    const std::vector<model::PingRecord> pings = service_->Pings(key, 1);
    if (pings.empty()) return std::nullopt;
    return pings.front();
  }
  /// Waits until the newest ping of the key has left "sending" and its delivery's commit has finished.
  model::PingRecord Committed(const std::string& key) {
    std::optional<model::PingRecord> ping;
    const bool done = WaitFor([&] {
      ping = Newest(key);
      return ping && ping->state != model::PingState::kSending;
    });
    EXPECT_TRUE(done) << "the delivery of the ping was never committed";
    // The commit writes the ping while it holds the service lock, which it keeps to its end: once the
    // lock is free again, all the commit did (the plan it ended, the period it booked) is done.
    (void)service_->Settings();
    return ping.value_or(model::PingRecord{});
  }
  /// The plan of the key as stored last (the live one or the one that ended).
  store::Plan LastPlan(const std::string& key) {
    const std::optional<store::Plan> plan = store_->LastPlan(base::Context::Background(), key);
    EXPECT_TRUE(plan.has_value()) << "no plan for " << key;
    return plan.value_or(store::Plan{});
  }
  /// The live plan of the key as the latest pass left it; none when the key has no live plan.
  std::optional<model::Plan> LivePlan(const std::string& key) {
    const std::optional<model::SessionView> view = service_->Session(key);
    if (!view) return std::nullopt;
    return view->plan;
  }
  std::vector<model::LedgerEntry> Ledger() { return service_->Ledger({}, {}).entries; }

 private:
  LogCapture log_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<scheduler::Service> service_;  // after the store: closed before it
};

}  // namespace emberline::e2e
