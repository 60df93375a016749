#pragma once
// A keep-alive service for event stream tests and benchmarks: it publishes what it is given to queues of
// 64 events, as the scheduler does, and serves a fixed list of sessions. Thread-safe.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "model/errors.h"
#include "model/interfaces.h"

namespace emberline::api::testing {

/// A service that publishes what the test gives it, to queues of 64 events as the scheduler does.
class FakeService : public model::Service {
 public:
  model::Subscription Subscribe() override {
    auto queue = std::make_shared<base::BoundedQueue<model::Event>>(64);
    std::lock_guard lock(mu_);
    queues_.push_back(queue);
    return {queue, [this, queue] {
              std::lock_guard lock(mu_);
              std::erase(queues_, queue);
              queue->Close();
            }};
  }
  void Publish(const model::Event& event) {
    std::lock_guard lock(mu_);
    for (auto& q : queues_) q->Offer(event);
  }
  /// The service ends every subscription, as it does when it stops.
  void CloseAll() {
    std::lock_guard lock(mu_);
    for (auto& q : queues_) q->Close();
    queues_.clear();
  }
  size_t Subscribers() {
    std::lock_guard lock(mu_);
    return queues_.size();
  }

  std::vector<model::SessionView> Sessions() override {
    std::lock_guard lock(mu_);
    return sessions;
  }
  std::vector<model::SessionView> sessions;  // set before the first stream opens

  [[noreturn]] static void Unused() { throw base::Error(model::ErrInvalid, "not used by the stream"); }
  void CancelPlan(const base::Context&, const std::string&) override { Unused(); }
  model::Plan ExtendPlan(const base::Context&, const std::string&, double) override { Unused(); }
  model::Plan KeepIndefinitely(const base::Context&, const std::string&) override { Unused(); }
  model::LedgerPage Ledger(const model::Time&, const model::Time&) override { Unused(); }
  model::Missed Missed(const model::Time&) override { Unused(); }
  model::PingRecord PingNow(const base::Context&, const std::string&) override { Unused(); }
  std::vector<model::PingRecord> Pings(const std::string&, int64_t) override { Unused(); }
  model::Plan ResumePlan(const base::Context&, const std::string&) override { Unused(); }
  std::optional<model::SessionView> Session(const std::string&) override { Unused(); }
  model::Settings Settings() override { Unused(); }
  model::Plan StartPlan(const base::Context&, const std::string&, double) override { Unused(); }
  model::Settings UpdateSettings(const base::Context&, const model::Settings&) override { Unused(); }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<base::BoundedQueue<model::Event>>> queues_;
};

class FakeProjectsService : public FakeService, public model::Projects {
 public:
  std::vector<model::ProjectRule> ProjectRules() override { return rules; }
  void RemoveProjectRule(const base::Context&, const std::string&) override { Unused(); }
  model::ProjectRule SetProjectRule(const base::Context&, const model::ProjectRule&) override { Unused(); }
  std::vector<model::ProjectRule> rules;
};

}  // namespace emberline::api::testing
