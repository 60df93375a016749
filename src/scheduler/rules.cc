// Project rules: automatic plans for every session of a project directory.
#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "model/errors.h"
#include "scheduler/scheduler.h"

namespace emberline::scheduler {
namespace {

constexpr const char* kNoLongerWarm = "the project is no longer kept warm";

// The path cleaned lexically, without asking the file system: repeated separators become one, "."
// elements go, each ".." removes the element before it (at the root it goes), and no separator trails.
// A relative path keeps the ".." it cannot resolve; an empty one becomes ".".
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t unresolved = 0;  // leading ".." of a relative path
  size_t pos = 0;
  while (pos <= path.size()) {
    const size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (parts.size() > unresolved) {
      parts.pop_back();
    } else if (!rooted) {
      parts.push_back(part);
      ++unresolved;
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

std::vector<model::ProjectRule> Service::RuleList() const {
  std::vector<model::ProjectRule> rules;
  rules.reserve(rules_.size());
  for (const auto& [project, rule] : rules_) rules.push_back(rule);  // the map keeps byte order
  return rules;
}

std::vector<model::ProjectRule> Service::ProjectRules() {
  std::lock_guard lock(mu_);
  return RuleList();
}

model::ProjectRule Service::SetProjectRule(const base::Context& ctx, const model::ProjectRule& asked) {
  std::lock_guard lock(mu_);
  model::ProjectRule rule = asked;
  if (rule.project.empty() || rule.project.front() != '/') {
    throw base::Error(model::ErrInvalid, "project must be an absolute path");
  }
  rule.project = CleanPath(rule.project);
  // A number that is not a number is not 0 either.
  if (rule.indefinite && rule.hours != 0) {
    throw base::Error(model::ErrInvalid, "give either hours or indefinite, not both");
  }
  if (!rule.indefinite && (!(rule.hours > 0) || rule.hours > settings_.max_hours)) {
    throw base::Error(model::ErrInvalid, "hours must be in (0, " + base::FormatG(settings_.max_hours) + "]");
  }
  const base::Time now = Now();
  rule.created_at = now;
  try {
    cfg_.store->SaveProjectRule(base::WithoutCancel(ctx), rule);
  } catch (const std::exception& e) {
    throw base::Error::wrap("scheduler: save project rule", e);
  }
  rules_[rule.project] = rule;

  for (const std::string& key : SortedKeys(plans_)) {
    PlanRun& run = plans_.at(key);
    if (run.plan.project == rule.project) ApplyRule(ctx, now, run, rule);
  }
  log_.Info("scheduler: project rule set",
            {{"project", rule.project}, {"hours", rule.hours}, {"indefinite", rule.indefinite}});
  // The rules first, then the plans that the rule starts.
  Publish("projects", RuleList());
  ApplyRules(ctx);
  RebuildViews(now);
  Poke();
  return rule;
}

void Service::RemoveProjectRule(const base::Context& ctx, const std::string& project) {
  std::lock_guard lock(mu_);
  const std::string path = CleanPath(project);
  if (!rules_.contains(path)) throw base::Error(model::ErrNotFound, "no rule for " + path);
  try {
    cfg_.store->DeleteProjectRule(base::WithoutCancel(ctx), path);
  } catch (const std::exception& e) {
    throw base::Error::wrap("scheduler: delete project rule", e);
  }
  rules_.erase(path);
  const base::Time now = Now();

  for (const std::string& key : SortedKeys(plans_)) {
    const auto it = plans_.find(key);
    if (it == plans_.end() || it->second.plan.project != path) continue;
    EndPlan(ctx, now, it->second, model::PlanState::kCancelled, model::kEndedCancelled, kNoLongerWarm);
  }
  log_.Info("scheduler: project rule removed", {{"project", path}});
  Publish("projects", RuleList());
  RebuildViews(now);
}

void Service::ApplyRule(const base::Context& ctx, const base::Time& now, PlanRun& run,
                        const model::ProjectRule& rule) {
  // The state, the start and the ping bookkeeping stay; only the length follows the rule.
  store::Plan& plan = run.plan;
  const model::Session session = PlanSession(run);
  const double window = Window(session);
  plan.indefinite = rule.indefinite;
  if (rule.indefinite) {
    plan.requested_hours = window;
    plan.until = Latest(now, session.last_human).Add(HoursDur(window));
  } else {
    // The end may move earlier than it was.
    plan.requested_hours = rule.hours;
    plan.until = now.Add(HoursDur(std::min(rule.hours, window)));
  }
  plan.hours = base::Hours(plan.until.Sub(plan.started_at));
  Persist(ctx, run);
  Publish("plan", static_cast<const model::Plan&>(plan));
}

void Service::ApplyRules(const base::Context& ctx) {
  if (rules_.empty()) return;
  for (const std::string& key : SortedKeys(sessions_)) {
    const model::Session& session = sessions_.at(key);
    const auto rule = rules_.find(session.project);
    if (rule == rules_.end()) continue;
    // A live plan, whoever started it, keeps the session.
    if (plans_.contains(key)) continue;
    // A session that no ping can reach is skipped without a word; start would refuse it.
    try {
      (void)Reachable(key);
    } catch (const base::Error&) {
      continue;
    }
    if (!RuleMayStart(ctx, rule->second, session)) continue;
    try {
      (void)Start(ctx, key, rule->second.indefinite, rule->second.project, rule->second.hours);
    } catch (const std::exception& e) {
      log_.Warn("scheduler: project rule could not start a plan",
                {{"project", rule->second.project}, {"key", key}, {"err", e}});
    }
  }
}

bool Service::RuleMayStart(const base::Context& ctx, const model::ProjectRule& rule,
                           const model::Session& session) {
  auto known = last_plans_.find(session.key);
  if (known == last_plans_.end()) {
    std::optional<store::Plan> last;
    try {
      last = cfg_.store->LastPlan(ctx, session.key);
    } catch (const std::exception& e) {
      // Nothing is kept: the next pass reads again.
      log_.Warn("scheduler: reading the session's last plan failed", {{"key", session.key}, {"err", e}});
      return false;
    }
    std::optional<LastPlan> seen;
    if (last) seen = LastPlan{last->state, last->ended_at};
    known = last_plans_.emplace(session.key, seen).first;
  }
  const std::optional<LastPlan>& last = known->second;
  // A plan that ended before the rule was (last) set does not hold the rule back.
  if (!last || last->ended_at.Before(rule.created_at)) return true;
  // A cancellation made after that is never overridden.
  if (last->state == model::PlanState::kCancelled) return false;
  // After a plan that ended by itself, the next one waits for a new turn of the user.
  return session.last_human.After(last->ended_at);
}

}  // namespace emberline::scheduler
