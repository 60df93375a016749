// Which session runs the tool, how a target picks sessions, how a session is assessed, and the two
// watching tools agent_status and wait_for_agents.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "base/error.h"
#include "base/format.h"
#include "mcp/internal.h"
#include "model/enums.h"
#include "proc/project.h"

namespace emberline::mcp {
namespace {

// Used when the call gives no stuckAfterMinutes.
constexpr base::Duration kDefaultStuck = std::chrono::minutes(20);
// An idle session's cache is reported as expiring when less than this is left.
constexpr base::Duration kCacheSoon = std::chrono::minutes(10);

// Sort order within a report, most urgent first; working and any other state come last with 4.
int Rank(std::string_view state) {
  if (state == "exited") return 0;
  if (state == "waiting") return 1;
  if (state == "stuck") return 2;
  if (state == "idle") return 3;
  return 4;
}

std::string Money(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

base::Json Problem(std::string code, std::string detail) {
  base::Json p = base::Json::object();
  p["code"] = std::move(code);
  p["detail"] = std::move(detail);
  return p;
}

/// One agent of a status report, with what sorting and comparing need beside its JSON.
struct Agent {
  // The session's key or, for an exited entry, the name as the target gave it.
  std::string key;
  std::string title;
  std::string state;
  bool has_problems = false;
  base::Json json;
};

// The agents stay beside the finished JSON because WaitForAgents compares their states and titles
// from one report to the next.
struct Report {
  std::vector<Agent> agents;
  base::Json json;
};

// Derives one state from what the harness and the session say, then collects the problems. The
// state is settled first because the cache checks apply to idle sessions alone; the reach and plan
// checks apply in any state, so one agent can carry several problems.
Agent Assess(base::Time now, const model::SessionView& v, base::Duration stuck) {
  const model::Session& s = v.session;
  Agent a;
  a.key = s.key;
  a.title = s.title;
  base::Json j = base::Json::object();
  j["key"] = s.key;
  if (!s.title.empty()) j["title"] = s.title;
  if (!s.project.empty()) j["project"] = s.project;
  if (!s.cwd.empty()) j["cwd"] = s.cwd;
  if (!s.model.empty()) j["model"] = s.model;

  base::Json problems = base::Json::array();
  // Taking the later of the two keeps a session that has just started working from looking stuck.
  // With the last call 40 minutes ago and the status 2 minutes old, no_progress is 2 minutes,
  // under the default limit of 20.
  const base::Time progress = std::max(s.last_call, s.status_since);
  const base::Duration no_progress = now.Sub(progress);
  bool background = false;
  // Tested before the working status, so a session that waits for an answer is never counted as
  // working or stuck, however long it waits.
  if (s.harness_status == "waiting") {
    a.state = "waiting";
    problems.push_back(
        Problem("needs_input", "stopped " + Ago(now.Sub(s.status_since)) +
                                   " ago on a permission prompt or a question; it goes on once "
                                   "someone answers in its terminal"));
  } else if (s.status == model::Status::kWorking) {
    // The limit itself counts as stuck: at 20 minutes exactly the default is reached.
    if (no_progress >= stuck) {
      a.state = "stuck";
      problems.push_back(
          Problem("no_progress", "working, but no model call for " + Ago(no_progress) +
                                     ": it may be waiting on a permission prompt or a question, "
                                     "or running a long or hung command"));
    } else {
      a.state = "working";
    }
  } else {
    a.state = "idle";
    background = s.harness_status == "shell";
  }
  const std::string expires = CacheExpiresIn(v, now);
  if (a.state == "idle") {
    // An active or paused plan silences the cache warnings; a failed one does not, so that such a
    // session can show both plan_failed and cache_cold. Without context tokens, known costs and an
    // expiry time there is nothing to warn about.
    const bool kept =
        v.plan && (v.plan->state == model::PlanState::kActive || v.plan->state == model::PlanState::kPaused);
    if (!kept && s.context_tokens > 0 && v.costs.known && !v.cache_expires_at.IsZero()) {
      const base::Duration left = v.cache_expires_at.Sub(now);
      if (left <= base::Duration::zero()) {
        problems.push_back(Problem("cache_cold", "its cache has expired: the next prompt re-writes " +
                                                     std::to_string(s.context_tokens) + " tokens (about $" +
                                                     Money(v.costs.recache) + ")"));
      } else if (left < kCacheSoon) {
        problems.push_back(
            Problem("cache_expiring", "its cache expires in " + Ago(left) +
                                          " and no plan keeps it warm (a re-write costs about $" +
                                          Money(v.costs.recache) + "); keep_alive keeps it"));
      }
    }
  }
  if (s.reach == model::Reach::kNone) {
    problems.push_back(
        Problem("unreachable",
                "keep-alive cannot reach it: " +
                    (s.reach_why.empty() ? std::string("no way to deliver a prompt to it") : s.reach_why)));
  }
  if (v.plan) {
    const model::Plan& p = *v.plan;
    // The plan's own reason comes before its last error, and the fixed text is used only when both
    // are empty. An active plan reports its block before an error, never both.
    if (p.state == model::PlanState::kFailed) {
      problems.push_back(Problem("plan_failed", !p.reason.empty()       ? p.reason
                                                : !p.last_error.empty() ? p.last_error
                                                                        : "its keep-alive plan failed"));
    } else if (p.state == model::PlanState::kPaused) {
      problems.push_back(Problem(
          "plan_paused", (p.reason.empty() ? std::string("its keep-alive plan is paused") : p.reason) +
                             " (keep_alive resumes it)"));
    } else if (p.state == model::PlanState::kActive) {
      if (!p.blocked.empty()) {
        problems.push_back(Problem("plan_blocked", p.blocked));
      } else if (!p.last_error.empty()) {
        problems.push_back(Problem("ping_error", p.last_error));
      }
    }
  }

  j["state"] = a.state;
  if (auto t = Since(now, s.status_since); !t.empty()) j["stateFor"] = t;
  if (auto t = Since(now, s.last_call); !t.empty()) j["lastCallAgo"] = t;
  if (auto t = Since(now, s.last_human); !t.empty()) j["lastPromptAgo"] = t;
  if (!s.summary.empty()) j["summary"] = s.summary;
  if (background) j["backgroundCommands"] = true;
  if (s.context_tokens != 0) j["contextTokens"] = s.context_tokens;
  if (!expires.empty()) j["cacheExpiresIn"] = expires;
  if (v.plan) j["plan"] = Brief(v.plan, now);
  // Must be read before the array is moved into the JSON on the next line.
  a.has_problems = !problems.empty();
  if (a.has_problems) j["problems"] = std::move(problems);
  a.json = std::move(j);
  return a;
}

// Assesses the picked sessions, adds an exited entry for each name that matched none, sorts them,
// and builds the summary and counts from the sorted list. The time is passed in so that all agents
// are measured against the same moment.
Report MakeReport(const Server::World& world, base::Duration stuck, const Server::Target& target,
                  base::Time now) {
  const Server::World::Picked picked = world.Pick(target);
  Report r;
  for (const model::SessionView& s : picked.sessions) r.agents.push_back(Assess(now, s, stuck));
  for (const std::string& name : picked.unmatched) {
    Agent a;
    a.key = name;
    a.state = "exited";
    a.has_problems = true;
    a.json = base::Json::object();
    a.json["key"] = name;
    a.json["state"] = "exited";
    a.json["problems"] = base::Json::array({Problem(
        "exited", "no live session has this key or id: it exited, or switched to another conversation")});
    r.agents.push_back(std::move(a));
  }
  // Agents with problems come first whatever their state, so an idle one with a cold cache
  // precedes a healthy idle or working one. The sort is stable: equals keep the order in which the
  // sessions were listed.
  std::stable_sort(r.agents.begin(), r.agents.end(), [](const Agent& x, const Agent& y) {
    if (x.has_problems != y.has_problems) return x.has_problems;
    return Rank(x.state) < Rank(y.state);
  });
  std::map<std::string, int64_t> counts;
  base::Json agents = base::Json::array();
  base::Json attention = base::Json::array();
  for (const Agent& a : r.agents) {
    ++counts[a.state];
    agents.push_back(a.json);
    if (a.has_problems) attention.push_back(a.key);
  }
  std::string summary;
  // The summary names the states in this fixed order and skips those with no agent, as in "2
  // working, 1 idle; 1 need attention".
  for (const char* state : {"working", "idle", "waiting", "stuck", "exited"}) {
    if (auto it = counts.find(state); it != counts.end()) {
      if (!summary.empty()) summary += ", ";
      summary += std::to_string(it->second) + " " + state;
    }
  }
  if (!attention.empty()) summary += "; " + std::to_string(attention.size()) + " need attention";
  if (r.agents.empty()) summary = "no sessions match";
  base::Json counts_json = base::Json::object();
  for (const auto& [state, n] : counts) counts_json[state] = n;  // std::map: byte order
  r.json = base::Json::object();
  r.json["summary"] = summary;
  r.json["counts"] = std::move(counts_json);
  r.json["agents"] = std::move(agents);
  if (!attention.empty()) r.json["needsAttention"] = std::move(attention);
  return r;
}

base::Duration StuckLimit(const std::optional<double>& minutes) {
  if (!minutes) return kDefaultStuck;
  // Written as a negated comparison so that NaN is refused along with zero and negative numbers.
  if (!(*minutes > 0)) throw base::Error("stuckAfterMinutes must be positive");
  return base::DurationFromUnits(*minutes, base::kMinute);
}

/// Wakes a waiting call when any of the contexts it watches ends. The callbacks share the state, so
/// one that runs while the waiter leaves touches nothing freed.
class Waker {
 public:
  // Can be called again while the waiter lives; every registration is kept until the destructor.
  void Watch(const base::Context& ctx) {
    unregister_.push_back(ctx.OnDone([state = state_] {
      {
        // Setting the flag under the lock keeps a wake-up from falling between the waiter's test
        // of it and its going to sleep.
        std::lock_guard lock(state->mu);
        state->woken = true;
      }
      state->cv.notify_all();
    }));
  }
  ~Waker() {
    for (auto& fn : unregister_) fn();
  }
  /// Waits until woken or the time point; clears the wake-up.
  void WaitUntil(std::chrono::steady_clock::time_point t) {
    std::unique_lock lock(state_->mu);
    // The predicate ignores spurious wake-ups and returns at once when a context ended before the
    // wait began.
    state_->cv.wait_until(lock, t, [&] { return state_->woken; });
    state_->woken = false;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::function<void()>> unregister_;
};

}  // namespace

// An empty path equals nothing, not even another empty one, so sessions without a directory are
// never matched by it.
bool SamePath(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && proc::CleanPath(a) == proc::CleanPath(b);
}

// Compares cleaned paths by text, without looking at the file system, and a directory is under
// itself.
bool Under(std::string_view path, std::string_view dir) {
  if (path.empty() || dir.empty()) return false;
  const std::string p = proc::CleanPath(path);
  const std::string d = proc::CleanPath(dir);
  // A relative path and an absolute one cannot be compared without a base, so they never match.
  if ((p.front() == '/') != (d.front() == '/')) return false;
  if (p == d) return true;
  // The root needs its own case, since appending a slash to it would give "//", which no cleaned
  // path starts with.
  if (d == "/") return true;
  // Every relative path lies under "." unless it climbs out: "src/a" does, "../a" does not, and
  // "..a" does because it is an ordinary name.
  if (d == ".") return p != ".." && !p.starts_with("../");
  // The added slash stops the match at a whole component: "/work/app2" is not under "/work/app".
  return p.starts_with(d + "/");
}

// The start time is part of the key because the system reuses process ids: a new process with an
// old pid must not inherit the cached ancestors of the former one.
std::string AncestryKey(const model::SessionView& s) {
  return std::to_string(s.session.pid) + "@" + std::to_string(s.session.started_at.UnixMilli());
}

// Climbs from the parent upwards, nearest first and without the pid itself. With 50 started by 20
// and 20 by 1, whose parent is 0, the result is 20, 1. Both callers hold mu_, so this must not
// lock it.
std::vector<int64_t> Server::AncestorsOf(int64_t pid) const {
  std::vector<int64_t> out;
  if (!options_.parent) return out;
  // The seen set ends the climb if the parent links form a loop, which would otherwise never end.
  std::set<int64_t> seen{pid};
  for (int64_t p = options_.parent(pid); p > 0 && !seen.contains(p); p = options_.parent(p)) {
    out.push_back(p);
    seen.insert(p);
  }
  return out;
}

// Read once and kept for the life of the server; the flag is separate from the list because an
// empty list is a valid result.
std::vector<int64_t> Server::SelfAncestors() {
  std::lock_guard lock(mu_);
  if (!self_read_) {
    self_anc_ = AncestorsOf(options_.pid);
    self_read_ = true;
  }
  return self_anc_;
}

std::unordered_map<std::string, std::vector<int64_t>> Server::SessionAncestors(
    const std::vector<model::SessionView>& sessions) {
  // Held across the parent lookups too, so concurrent calls do not walk the same sessions twice or
  // overwrite each other's cache midway.
  std::lock_guard lock(mu_);
  std::unordered_map<std::string, std::vector<int64_t>> next;
  for (const model::SessionView& s : sessions) {
    const std::string key = AncestryKey(s);
    if (next.contains(key)) continue;
    auto it = anc_.find(key);
    next[key] = it != anc_.end() ? it->second : AncestorsOf(s.session.pid);
  }
  // The cache is replaced and not extended, so entries of sessions that are gone drop out.
  anc_ = next;
  return next;
}

// Takes one snapshot of the sessions and finds the one that runs this tool: first by process
// ancestry, then by working directory. When neither settles it, self stays unset and self_why
// holds the reason that Pick puts into its error. The index self refers to w.sessions, so that
// vector must not be reordered afterwards.
Server::World Server::Look(const base::Context& ctx) {
  World w;
  w.sessions = options_.backend->Sessions(ctx);
  w.anc = SessionAncestors(w.sessions);
  const std::vector<int64_t> mine = SelfAncestors();
  for (size_t i = 0; i < w.sessions.size(); ++i) {
    const int64_t pid = w.sessions[i].session.pid;
    if (pid > 0 && std::find(mine.begin(), mine.end(), pid) != mine.end()) {
      w.self = i;
      w.self_why = "this tool runs under its process";
      return w;
    }
  }
  if (!options_.cwd.empty()) {
    std::vector<size_t> here;
    for (size_t i = 0; i < w.sessions.size(); ++i) {
      if (SamePath(w.sessions[i].session.cwd, options_.cwd)) here.push_back(i);
    }
    // The directory decides only when it is unambiguous; with two or more sessions there, guessing
    // could act on the wrong one.
    if (here.size() == 1) {
      w.self = here.front();
      w.self_why = "the only session in this tool's working directory";
      return w;
    }
    if (here.size() > 1) {
      w.self_why = std::to_string(here.size()) + " sessions run in " + options_.cwd +
                   " and none is this tool's parent process";
      return w;
    }
  }
  w.self_why = "no live session runs this tool (is the agent's session listed by list_sessions?)";
  return w;
}

// True for descendants at any depth, since the whole ancestor list is searched. A session is not
// its own child, and a pid of 0 or less has none.
bool Server::World::SpawnedBy(int64_t pid, const model::SessionView& s) const {
  if (pid <= 0 || pid == s.session.pid) return false;
  auto it = anc.find(AncestryKey(s));
  return it != anc.end() && std::find(it->second.begin(), it->second.end(), pid) != it->second.end();
}

// The adders (self, spawned_by_me, all, sessions) unite their candidates, and the narrowers
// (project, cwd_prefix, title_contains) must then all hold. Thus spawned_by_me with a project
// gives only the children in that project, while a project alone searches every session.
Server::World::Picked Server::World::Pick(const Target& target) const {
  const bool adders = target.self || target.spawned_by_me || target.all || !target.sessions.empty();
  const bool narrowers =
      !target.project.empty() || !target.cwd_prefix.empty() || !target.title_contains.empty();
  const bool want_self = target.self || (!adders && !narrowers);
  // Checked before anything below dereferences self, and only when the target depends on it; named
  // sessions work without it.
  if ((want_self || target.spawned_by_me) && !self) {
    throw base::Error("cannot tell which session runs this tool: " + self_why +
                      "; name the sessions instead");
  }
  // A set of keys, so a session chosen in several ways is returned once.
  std::set<std::string> chosen;
  Picked out;
  if (target.all || !adders) {
    // With narrowers alone every session is a candidate; with nothing at all only self is.
    if (target.all || narrowers) {
      for (const auto& s : sessions) chosen.insert(s.session.key);
    }
  }
  if (want_self) chosen.insert(sessions[*self].session.key);
  if (target.spawned_by_me) {
    const int64_t me = sessions[*self].session.pid;
    for (const auto& s : sessions) {
      if (SpawnedBy(me, s)) chosen.insert(s.session.key);
    }
  }
  for (const std::string& name : target.sessions) {
    bool matched = false;
    for (const auto& s : sessions) {
      if (s.session.key == name || s.session.id == name) {
        chosen.insert(s.session.key);
        matched = true;
      }
    }
    // Decided before the narrowers run, so a live session that they filter out is left out
    // silently and not reported as exited.
    if (!matched) out.unmatched.push_back(name);
  }
  const std::string title = base::LowerAscii(target.title_contains);
  for (const auto& s : sessions) {
    if (!chosen.contains(s.session.key)) continue;
    // Either path is enough: a session counts when its project or its working directory lies under
    // the wanted one.
    if (!target.project.empty() && !Under(s.session.project, target.project) &&
        !Under(s.session.cwd, target.project)) {
      continue;
    }
    if (!target.cwd_prefix.empty() && !Under(s.session.cwd, target.cwd_prefix)) continue;
    if (!title.empty() && base::LowerAscii(s.session.title).find(title) == std::string::npos) continue;
    out.sessions.push_back(s);
  }
  return out;
}

base::Json Server::AgentStatus(const base::Context& ctx, std::string_view args) {
  std::optional<Target> target;
  std::optional<double> stuck_minutes;
  DecodeArgs(args, {TargetArg("target", target), NumberArg("stuckAfterMinutes", stuck_minutes)});
  // The arguments are checked before Look, so a bad limit fails without asking the backend.
  const base::Duration stuck = StuckLimit(stuck_minutes);
  const World world = Look(ctx);
  return MakeReport(world, stuck, target.value_or(Target{}), Now()).json;
}

namespace {

// What differs from the baseline, with the two facts that end a wait. The alarm covers changed
// agents only, whereas all_idle covers all of them.
struct Compared {
  base::Json changes = base::Json::array();
  bool alarm = false;
  bool all_idle = true;
};

Compared Compare(const std::map<std::string, std::string>& baseline_state,
                 const std::map<std::string, std::string>& baseline_title, const Report& latest) {
  Compared c;
  for (const Agent& a : latest.agents) {
    // Stands before the skip of unchanged agents, because one that has been working all along must
    // also prevent all_idle. An exited agent does not.
    if (a.state != "idle" && a.state != "exited") c.all_idle = false;
    auto it = baseline_state.find(a.key);
    const std::string from = it != baseline_state.end() ? it->second : "";
    if (from == a.state) continue;
    base::Json ch = base::Json::object();
    ch["key"] = a.key;
    std::string title = a.title;
    // The entry of an exited agent has no title, so the one remembered from the baseline is shown.
    if (title.empty()) {
      if (auto t = baseline_title.find(a.key); t != baseline_title.end()) title = t->second;
    }
    if (!title.empty()) ch["title"] = title;
    ch["from"] = from;
    ch["to"] = a.state;
    c.changes.push_back(std::move(ch));
    if (a.state == "waiting" || a.state == "stuck" || a.state == "exited") c.alarm = true;
  }
  return c;
}

}  // namespace

// Takes a baseline, then looks again on each change notice or tick and compares with that
// baseline, not with the previous look. A state that changes and returns between two looks
// therefore goes unreported.
base::Json Server::WaitForAgents(const base::Context& ctx, std::string_view args) {
  std::optional<Target> target;
  std::string until;
  std::optional<double> timeout_seconds;
  std::optional<double> stuck_minutes;
  DecodeArgs(args,
             {TargetArg("target", target), StringArg("until", until),
              NumberArg("timeoutSeconds", timeout_seconds), NumberArg("stuckAfterMinutes", stuck_minutes)});
  bool all_idle_mode;
  if (until.empty() || until == "any_change") {
    all_idle_mode = false;
  } else if (until == "all_idle") {
    all_idle_mode = true;
  } else {
    throw base::Error("until must be any_change or all_idle, not " + base::Quote(until));
  }
  base::Duration limit = std::chrono::seconds(300);
  if (timeout_seconds) {
    if (!(*timeout_seconds >= 1 && *timeout_seconds <= 3600)) {
      throw base::Error("timeoutSeconds must be between 1 and 3600");
    }
    limit = base::DurationFromSeconds(*timeout_seconds);
  }
  const base::Duration stuck = StuckLimit(stuck_minutes);

  auto* notifier = dynamic_cast<Notifier*>(options_.backend.get());
  std::optional<base::Context> changed;
  // Taken before the first look, so a change that happens during the look still wakes the loop.
  if (notifier != nullptr) changed = notifier->Changed();
  // Polling goes on even with a notifier, less often, because an agent becomes stuck just by time
  // passing.
  const base::Duration period = options_.poll > base::Duration::zero()
                                    ? options_.poll
                                    : (notifier ? std::chrono::seconds(15) : std::chrono::seconds(3));

  const World first = Look(ctx);
  Report baseline = MakeReport(first, stuck, target.value_or(Target{}), Now());
  // Names that match no session still give exited entries, so this is reached only when the report
  // is wholly empty.
  if (baseline.agents.empty()) throw base::Error("no live session matches the target");
  std::map<std::string, std::string> base_state;
  std::map<std::string, std::string> base_title;
  // Later looks follow these keys and not the original target: a session that ends shows up as
  // exited instead of vanishing, and new ones that would fit the target do not join.
  Target followed;
  for (const Agent& a : baseline.agents) {
    base_state[a.key] = a.state;
    base_title[a.key] = a.title;
    followed.sessions.push_back(a.key);
  }
  if (all_idle_mode) {
    bool busy = false;
    for (const Agent& a : baseline.agents) {
      if (a.state == "working" || a.state == "stuck" || a.state == "waiting") busy = true;
    }
    if (!busy) {
      return SortedObject(
          {{"reason", "all idle"}, {"changes", base::Json::array()}, {"status", baseline.json}});
    }
  }

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  auto next_tick = start + period;
  Report latest = std::move(baseline);
  Waker waker;
  waker.Watch(ctx);
  if (changed) waker.Watch(*changed);
  while (true) {
    waker.WaitUntil(std::min(deadline, next_tick));
    if (ctx.Done()) ctx.Check();
    const auto now_steady = std::chrono::steady_clock::now();
    // The timeout answers from the last successful look without taking another, so the status can
    // be as old as one period or more if looks failed.
    if (now_steady >= deadline) {
      Compared c = Compare(base_state, base_title, latest);
      return SortedObject({{"reason", "timeout: nothing to report yet"},
                           {"waited", Ago(limit)},
                           {"changes", std::move(c.changes)},
                           {"status", latest.json}});
    }
    const bool woke_by_change = changed && changed->Done();
    // A wake-up with neither a change nor a due tick goes back to waiting. Overdue ticks are then
    // skipped, not made up: with a 3 second period and 7.5 seconds gone, the next tick moves from
    // 3 to 9.
    if (!woke_by_change && now_steady < next_tick) continue;
    while (next_tick <= now_steady) next_tick += period;
    if (notifier != nullptr) {
      // Renewed before the look for the same reason as at the start; the old context has ended and
      // would report a change on every pass.
      changed = notifier->Changed();
      waker.Watch(*changed);
    }
    Report fresh;
    // A failed look does not end the wait: the last good report stays and the next tick or change
    // tries again.
    try {
      fresh = MakeReport(Look(ctx), stuck, followed, Now());
    } catch (const std::exception&) {
      if (ctx.Done()) ctx.Check();
      continue;
    }
    latest = std::move(fresh);
    Compared c = Compare(base_state, base_title, latest);
    // In all_idle mode a new alarm also ends the wait, since an agent that needs an answer may
    // never become idle by itself. One that was already waiting in the baseline raises none.
    const bool done = all_idle_mode ? (c.alarm || c.all_idle) : !c.changes.empty();
    if (!done) continue;
    const char* reason = c.alarm         ? "an agent got stuck, is waiting for an answer, or exited"
                         : all_idle_mode ? "all idle"
                                         : "state changed";
    return SortedObject({{"reason", reason}, {"changes", std::move(c.changes)}, {"status", latest.json}});
  }
}

}  // namespace emberline::mcp
