// Project rules: automatic plans for every session of a project directory.
#include "model/errors.h"
#include "scheduler/scheduler.h"

namespace emberline::scheduler {

std::vector<model::ProjectRule> Service::ProjectRules() {
  std::lock_guard lock(mu_);
  std::vector<model::ProjectRule> rules;
  rules.reserve(rules_.size());
  for (const auto& [project, rule] : rules_) rules.push_back(rule);  // the map keeps byte order
  return rules;
}

void Service::RemoveProjectRule(const base::Context& /*ctx*/, const std::string& /*project*/) {
  throw base::Error("scheduler: not built yet");
}

model::ProjectRule Service::SetProjectRule(const base::Context& /*ctx*/, const model::ProjectRule& /*rule*/) {
  throw base::Error("scheduler: not built yet");
}

// Not built yet: rules start no plans.
void Service::ApplyRules(const base::Context& /*ctx*/) {}

}  // namespace emberline::scheduler
