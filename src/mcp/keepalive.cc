// The keep-alive tools: list_sessions, keep_alive, stop_keep_alive and savings.

#include <cmath>
#include <cstdio>

#include "base/error.h"
#include "mcp/internal.h"
#include "model/enums.h"
#include "model/errors.h"

namespace emberline::mcp {
namespace {

// Answers the four keep-alive tools by decoding arguments, matching them to live sessions and
// passing plan requests to the backend. The three session-directed tools take a snapshot with
// Look, let Pick resolve the target against it, then work through the picked sessions in order;
// savings reads the backend directly. Keeping a session warm first looks at the plan in that
// snapshot, to choose between starting, resuming, extending and leaving alone. The snapshot can be
// out of date by the time the backend is called, so a start that conflicts reads the sessions
// again. When plans are changed, a failure for one session becomes its own result row and the rest
// still run.
constexpr const char* kNoSuchSession = "no live session with this key or id";

// The key and ok are present in each row; the title, plan, note and error are left out when empty
// or null.
base::Json PlanResult(const std::string& key, const std::string& title, bool ok, base::Json plan,
                      const std::string& note, const std::string& error) {
  base::Json r = base::Json::object();
  r["key"] = key;
  if (!title.empty()) r["title"] = title;
  r["ok"] = ok;
  if (!plan.is_null()) r["plan"] = std::move(plan);
  if (!note.empty()) r["note"] = note;
  if (!error.empty()) r["error"] = error;
  return r;
}

// Paused counts as running because such a plan can be resumed and extended, where a finished one
// needs a fresh start.
bool Running(const std::optional<model::Plan>& p) {
  return p && (p->state == model::PlanState::kActive || p->state == model::PlanState::kPaused);
}

std::string OneDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

// Without a target the whole snapshot is listed. Names that matched nothing are reported beside
// the list instead of failing the call.
base::Json Server::ListSessions(const base::Context& ctx, std::string_view args) {
  std::optional<Target> target;
  DecodeArgs(args, {TargetArg("target", target)});
  const World world = Look(ctx);
  std::vector<model::SessionView> picked;
  std::vector<std::string> unmatched;
  if (!target) {
    picked = world.sessions;
  } else {
    World::Picked p = world.Pick(*target);
    picked = std::move(p.sessions);
    unmatched = std::move(p.unmatched);
  }
  const base::Time now = Now();
  // Points into world.sessions, not into picked, so the caller is known even when the target
  // leaves its session out.
  const model::SessionView* self = world.self ? &world.sessions[*world.self] : nullptr;
  base::Json list = base::Json::array();
  for (const model::SessionView& v : picked) {
    const model::Session& s = v.session;
    base::Json b = base::Json::object();
    b["key"] = s.key;
    if (self != nullptr && self->session.key == s.key) b["self"] = true;
    if (self != nullptr && world.SpawnedBy(self->session.pid, v)) b["spawnedByMe"] = true;
    b["harness"] = std::string(model::ToString(s.harness));
    if (!s.title.empty()) b["title"] = s.title;
    b["project"] = s.project;
    b["cwd"] = s.cwd;
    if (!s.model.empty()) b["model"] = s.model;
    b["status"] = std::string(model::ToString(s.status));
    if (auto e = CacheExpiresIn(v, now); !e.empty()) b["cacheExpiresIn"] = e;
    b["reachable"] = s.reach != model::Reach::kNone;
    if (v.plan) b["plan"] = Brief(v.plan, now);
    list.push_back(std::move(b));
  }
  std::vector<std::pair<std::string, base::Json>> out = {{"sessions", std::move(list)}};
  // The reason is given only when the calling session was not found, which also explains why no
  // row carries self or spawnedByMe.
  if (self == nullptr) out.emplace_back("selfUnknown", world.self_why);
  if (!unmatched.empty()) out.emplace_back("notFound", unmatched);
  return SortedObject(std::move(out));
}

// Checks the duration arguments before Look, so a bad request reaches no session. An explicit
// untilStopped: false counts as not given: alone it is refused, and next to hours it is accepted.
base::Json Server::KeepAlive(const base::Context& ctx, std::string_view args) {
  std::optional<Target> target;
  std::optional<double> hours;
  bool until_stopped = false;
  DecodeArgs(
      args, {TargetArg("target", target), NumberArg("hours", hours), BoolArg("untilStopped", until_stopped)});
  if (!hours && !until_stopped)
    throw base::Error("give hours (how long to keep the cache warm) or untilStopped: true");
  if (hours && until_stopped) throw base::Error("give hours or untilStopped, not both");
  // Written as a negated test so that NaN, which fails every comparison, is refused along with
  // zero, negatives and infinity.
  if (hours && !(*hours > 0 && std::isfinite(*hours))) throw base::Error("hours must be a positive number");

  const World world = Look(ctx);
  const World::Picked picked = world.Pick(target.value_or(Target{}));
  // Unmatched names alone do not raise this error; they get rows of their own below.
  if (picked.sessions.empty() && picked.unmatched.empty())
    throw base::Error("no live session matches the target");
  base::Json results = base::Json::array();
  for (const model::SessionView& s : picked.sessions) {
    model::Plan plan;
    try {
      // Both helpers fill plan and return the note, which may be empty. A throw skips the success
      // row, so a session gets one row either way.
      const std::string note = until_stopped ? KeepIndefinitely(ctx, s, plan) : KeepFor(ctx, *hours, s, plan);
      results.push_back(PlanResult(s.session.key, s.session.title, true, Brief(plan, Now()), note, ""));
    } catch (const std::exception& e) {
      results.push_back(PlanResult(s.session.key, s.session.title, false, nullptr, "", e.what()));
    }
  }
  for (const std::string& name : picked.unmatched) {
    results.push_back(PlanResult(name, "", false, nullptr, "", kNoSuchSession));
  }
  return SortedObject({{"results", std::move(results)}});
}

// A paused plan is resumed before it is made indefinite. If resuming throws, the second call is
// not made and the caller reports the error.
std::string Server::KeepIndefinitely(const base::Context& ctx, const model::SessionView& s,
                                     model::Plan& plan) {
  std::string note;
  if (s.plan && s.plan->state == model::PlanState::kPaused) {
    (void)options_.backend->ResumePlan(ctx, s.session.key);
    note = "resumed its paused plan";
  }
  plan = options_.backend->KeepIndefinitely(ctx, s.session.key);
  return note;
}

// Aims at an end time, not at an added amount: asking for 3 hours with a plan that has 1 hour left
// adds 2, and asking for less than is left changes nothing.
std::string Server::KeepFor(const base::Context& ctx, double hours, const model::SessionView& s,
                            model::Plan& plan) {
  // Fixed before any backend call, so each path below measures against the same end.
  const base::Time wanted = Now().Add(base::DurationFromUnits(hours, base::kHour));
  if (Running(s.plan)) {
    std::string prefix;
    if (s.plan->state == model::PlanState::kPaused) {
      (void)options_.backend->ResumePlan(ctx, s.session.key);
      prefix = "resumed its paused plan; ";
    }
    // An indefinite plan already covers any number of hours, so extending is skipped. The test
    // comes after the resume, since a paused indefinite plan still has to be woken.
    if (s.plan->indefinite) {
      plan = *s.plan;
      return prefix + "already kept warm until stopped; left as is";
    }
    return Extend(ctx, s.session.key, s.plan, wanted, prefix, plan);
  }
  try {
    plan = options_.backend->StartPlan(ctx, s.session.key, hours);
  } catch (const base::Error& e) {
    // Only a conflict on a reachable session is worth a second look; other failures go to the
    // caller as they are.
    if (!base::is(e, model::ErrConflict) || s.session.reach == model::Reach::kNone) throw;
    // The session gained a plan since it was listed; a conflict reply carries no plan, so read the
    // current one and extend it as if it had been listed.
    std::optional<model::Plan> current;
    for (const model::SessionView& v : options_.backend->Sessions(ctx)) {
      if (v.session.key == s.session.key) current = v.plan;
    }
    // With no running plan to extend, the original conflict is rethrown.
    if (!Running(current)) throw;
    if (current->indefinite) {
      plan = *current;
      return "already kept warm until stopped; left as is";
    }
    return Extend(ctx, s.session.key, current, wanted, "", plan);
  }
  const base::Time now = Now();
  // A gap of up to a minute is ignored, so clock differences between the two sides of the call
  // don't produce a note. Asking for 10 hours and getting 6 does.
  if (!plan.until.IsZero() && wanted.Sub(plan.until) > base::kMinute) {
    return "ends at " + LocalTime(plan.until) + ", " + Ago(plan.until.Sub(now)) +
           " from now and earlier than asked: past " + OneDecimal(s.costs.break_even_hours) +
           " hours of idleness keeping this session warm costs more than re-writing its cache";
  }
  return "";
}

// Brings an existing plan up to the wanted end and returns the note, with prefix telling of an
// earlier resume. The resulting plan goes out through the last parameter.
std::string Server::Extend(const base::Context& ctx, const std::string& key,
                           const std::optional<model::Plan>& base, base::Time wanted,
                           const std::string& prefix, model::Plan& plan) {
  // A plan ending exactly at the wanted time counts as long enough, so the backend is never asked
  // for a zero or negative extension from a set end.
  if (base && !base->until.IsZero() && !base->until.Before(wanted)) {
    plan = *base;
    return prefix + "already kept warm until " + LocalTime(base->until);
  }
  const base::Time from = base && !base->until.IsZero() ? base->until : Now();
  // The backend takes hours to add, not an end time: with until at 14:00 and wanted at 16:30 it is
  // asked for 2.5.
  plan = options_.backend->ExtendPlan(ctx, key, base::Hours(wanted.Sub(from)));
  std::string note = prefix + "extended its plan";
  // The returned end is compared with the wanted one, as the backend may grant less than was
  // asked.
  if (!plan.until.IsZero() && wanted.Sub(plan.until) > base::kMinute) {
    note += " to " + LocalTime(plan.until) + ", the most the settings allow";
  }
  return note;
}

// Unlike KeepAlive, a target that matches nothing is no error here and gives an empty results
// list.
base::Json Server::StopKeepAlive(const base::Context& ctx, std::string_view args) {
  std::optional<Target> target;
  DecodeArgs(args, {TargetArg("target", target)});
  const World world = Look(ctx);
  const World::Picked picked = world.Pick(target.value_or(Target{}));
  base::Json results = base::Json::array();
  for (const model::SessionView& s : picked.sessions) {
    try {
      options_.backend->CancelPlan(ctx, s.session.key);
      results.push_back(PlanResult(s.session.key, s.session.title, true, nullptr, "stopped", ""));
    } catch (const base::Error& e) {
      // Having no plan is the state the caller asked for, so the row says ok, which makes stopping
      // twice harmless.
      if (base::is(e, model::ErrNotFound)) {
        results.push_back(PlanResult(s.session.key, s.session.title, true, nullptr, "had no plan", ""));
      } else {
        results.push_back(PlanResult(s.session.key, s.session.title, false, nullptr, "", e.message()));
      }
    } catch (const std::exception& e) {
      results.push_back(PlanResult(s.session.key, s.session.title, false, nullptr, "", e.what()));
    }
  }
  for (const std::string& name : picked.unmatched) {
    results.push_back(PlanResult(name, "", false, nullptr, "", kNoSuchSession));
  }
  return SortedObject({{"results", std::move(results)}});
}

base::Json Server::Savings(const base::Context& ctx, std::string_view args) {
  // The empty field list means any member is refused as unknown, while an empty object passes.
  DecodeArgs(args, {});
  const model::Totals t = options_.backend->Totals(ctx);
  const std::vector<model::SessionView> sessions = options_.backend->Sessions(ctx);
  base::Json totals = SortedObject({{"savedUsd", Cents(t.saved)},
                                    {"wastedUsd", Cents(t.wasted)},
                                    {"netUsd", Cents(t.net)},
                                    {"pingCostUsd", Cents(t.ping_cost)},
                                    {"pings", t.pings},
                                    {"returns", t.returns},
                                    {"expired", t.expired}});
  base::Json rows = base::Json::array();
  for (const model::SessionView& s : sessions) {
    // Compares the unrounded amounts, so a session that saved 0.004 is still listed, with 0 shown
    // after rounding.
    if (s.saved_total == 0 && s.wasted_total == 0) continue;
    base::Json r = base::Json::object();
    r["key"] = s.session.key;
    if (!s.session.title.empty()) r["title"] = s.session.title;
    r["savedUsd"] = Cents(s.saved_total);
    r["wastedUsd"] = Cents(s.wasted_total);
    rows.push_back(std::move(r));
  }
  return SortedObject({{"totals", std::move(totals)},
                       {"liveSessions", std::move(rows)},
                       {"explanation",
                        "saved: what the avoided cache re-writes would have cost, less the pings; wasted: "
                        "what pings cost for idle "
                        "periods that did not end in a warm return (the plan ended, the session exited, or "
                        "the cache went cold "
                        "anyway). returns and expired count those two outcomes."}});
}

}  // namespace emberline::mcp
