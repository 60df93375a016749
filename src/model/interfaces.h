#pragma once
// The interfaces between the scheduler and the harness adapters, and between the scheduler and the
// front ends. Implementations live in their own packages. Errors are thrown as base::Error.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "model/types.h"

namespace emberline::model {

/// The sessions of one harness and their transcript records.
class Source {
 public:
  virtual ~Source() = default;

  /// Published records of the session with sequence numbers above `after`, oldest first; empty for a key
  /// the source does not follow. Called under the scheduler's lock: must not block.
  [[nodiscard]] virtual std::vector<model::Activity> Activity(const std::string& key, int64_t after) = 0;
  [[nodiscard]] virtual model::Harness Harness() const = 0;
  /// The current sessions of this harness. Called once per pass outside the scheduler's lock; may take
  /// its time. Throws base::Error when the scan failed (the scheduler then keeps the previous sessions).
  [[nodiscard]] virtual std::vector<model::Session> Scan(const base::Context& ctx) = 0;
};

/// Puts ping messages into the sessions of one harness.
class Deliverer {
 public:
  virtual ~Deliverer() = default;

  [[nodiscard]] virtual model::Harness Harness() const = 0;
  /// Puts the message into the session; returning means the harness accepted it. Throws base::Error on
  /// failure: one that wraps ErrMoved also ends the plan, an unreachable session wraps ErrUnreachable.
  virtual void Ping(const base::Context& ctx, const model::Session& session, const std::string& ping_id,
                    const std::string& message) = 0;
};

/// Optional second role of a deliverer (found with dynamic_cast): withdraws stale queued pings.
class Withdrawer {
 public:
  virtual ~Withdrawer() = default;

  /// Withdraws this harness's pings that still wait in the agents' queues and are older than max_age,
  /// for the sessions given; returns how many it withdrew.
  virtual int64_t Sweep(const base::Context& ctx, const std::vector<model::Session>& sessions,
                        Duration max_age) = 0;
};

/// A subscriber's end of the event stream: a queue of 64 events that drops when full, and the function
/// that ends the subscription (safe to call more than once).
struct Subscription {
  std::shared_ptr<base::BoundedQueue<Event>> events;
  std::function<void()> cancel;
};

/// Ledger entries of a range with their totals.
struct LedgerPage {
  std::vector<LedgerEntry> entries;
  Totals totals;
};

/// The scheduler's operations for the front ends.
class Service {
 public:
  virtual ~Service() = default;

  virtual void CancelPlan(const base::Context& ctx, const std::string& key) = 0;
  virtual Plan ExtendPlan(const base::Context& ctx, const std::string& key, double hours) = 0;
  virtual Plan KeepIndefinitely(const base::Context& ctx, const std::string& key) = 0;
  [[nodiscard]] virtual LedgerPage Ledger(const Time& from, const Time& to) = 0;
  [[nodiscard]] virtual model::Missed Missed(const Time& since) = 0;
  virtual PingRecord PingNow(const base::Context& ctx, const std::string& key) = 0;
  /// The newest pings of the key; a limit of 0 or less means 50.
  [[nodiscard]] virtual std::vector<PingRecord> Pings(const std::string& key, int64_t limit) = 0;
  virtual Plan ResumePlan(const base::Context& ctx, const std::string& key) = 0;
  [[nodiscard]] virtual std::optional<SessionView> Session(const std::string& key) = 0;
  [[nodiscard]] virtual std::vector<SessionView> Sessions() = 0;
  [[nodiscard]] virtual model::Settings Settings() = 0;
  virtual Plan StartPlan(const base::Context& ctx, const std::string& key, double hours) = 0;
  [[nodiscard]] virtual Subscription Subscribe() = 0;
  virtual model::Settings UpdateSettings(const base::Context& ctx, const model::Settings& settings) = 0;
};

/// Project rules.
class Projects {
 public:
  virtual ~Projects() = default;

  [[nodiscard]] virtual std::vector<ProjectRule> ProjectRules() = 0;
  virtual void RemoveProjectRule(const base::Context& ctx, const std::string& project) = 0;
  virtual ProjectRule SetProjectRule(const base::Context& ctx, const ProjectRule& rule) = 0;
};

/// Day statistics for the usage reports.
class Stats {
 public:
  virtual ~Stats() = default;

  [[nodiscard]] virtual model::DayStats DayStats(const Time& day) = 0;
};

}  // namespace emberline::model
