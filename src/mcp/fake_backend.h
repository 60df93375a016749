#pragma once
// A scripted Backend for the MCP tests: a session list the test sets, plan operations that answer from
// scripted results or errors, and a record of every call made. Thread-safe.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "mcp/server.h"

namespace emberline::mcp {

class FakeBackend : public Backend {
 public:
  /// What a plan operation does: return a plan or throw. The default answer is a plan in state active.
  using Answer = std::function<model::Plan(const std::string& key, double hours)>;

  void SetSessions(std::vector<model::SessionView> s) {
    std::lock_guard lock(mu_);
    sessions_ = std::move(s);
  }
  void On(const std::string& op, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[op] = std::move(answer);
  }
  /// Makes Sessions throw until cleared with an empty text.
  void FailSessions(std::string message) {
    std::lock_guard lock(mu_);
    fail_sessions_ = std::move(message);
  }
  /// "StartPlan claude:a 2", "CancelPlan claude:a", ... in call order.
  [[nodiscard]] std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  void CancelPlan(const base::Context&, const std::string& key) override {
    (void)Op("CancelPlan", key, 0, false);
  }
  model::Plan ExtendPlan(const base::Context&, const std::string& key, double hours) override {
    return Op("ExtendPlan", key, hours, true);
  }
  model::Plan KeepIndefinitely(const base::Context&, const std::string& key) override {
    return Op("KeepIndefinitely", key, 0, false);
  }
  model::Plan ResumePlan(const base::Context&, const std::string& key) override {
    return Op("ResumePlan", key, 0, false);
  }
  std::vector<model::SessionView> Sessions(const base::Context&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("Sessions");
    if (!fail_sessions_.empty()) throw base::Error(fail_sessions_);
    return sessions_;
  }
  model::Plan StartPlan(const base::Context&, const std::string& key, double hours) override {
    return Op("StartPlan", key, hours, true);
  }
  model::Totals Totals(const base::Context&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("Totals");
    return totals;
  }

  model::Totals totals;

 private:
  model::Plan Op(const std::string& op, const std::string& key, double hours, bool with_hours) {
    Answer answer;
    {
      std::lock_guard lock(mu_);
      std::string call = op + " " + key;
      if (with_hours) {
        char buf[32];
        std::snprintf(buf, sizeof buf, " %.4g", hours);
        call += buf;
      }
      calls_.push_back(call);
      if (auto it = answers_.find(op); it != answers_.end()) answer = it->second;
    }
    if (answer) return answer(key, hours);
    model::Plan p;
    p.key = key;
    p.state = model::PlanState::kActive;
    return p;
  }

  mutable std::mutex mu_;
  std::vector<model::SessionView> sessions_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> calls_;
  std::string fail_sessions_;
};

}  // namespace emberline::mcp
