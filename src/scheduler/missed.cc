// The missed-savings estimate: what plans would have saved, and what their pings would have wasted, for
// the sessions of the latest scan, replayed from the model calls their sources still hold.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "pricing/pricing.h"
#include "scheduler/scheduler.h"

namespace emberline::scheduler {
namespace {

// What one simulation works with besides the calls.
struct Sim {
  const pricing::Table& table;
  Duration lifetime;  // L: the session's cache lifetime in force
  Duration margin;    // M
  Duration interval;  // I: the ping interval, above 0
  Duration cap;       // the longest plan
};

// The simulated plan after one call: the break-even time of its model and context, at most the cap.
Duration PlanFor(const Sim& sim, const std::string& fallback_model, const model::Activity& call) {
  const std::string& name = call.model.empty() ? fallback_model : call.model;
  const model::Costs costs = sim.table.Costs(name, call.usage->Context(), sim.lifetime, sim.margin);
  if (costs.known && costs.break_even_hours > 0) return std::min(HoursDur(costs.break_even_hours), sim.cap);
  return sim.cap;
}

// Counts one idle gap of the given length after the call into the row.
void Gap(const Sim& sim, model::MissedSession& row, const model::Activity& call, Duration length,
         bool returned) {
  if (length <= sim.interval) return;
  const std::optional<pricing::Price> price = sim.table.Lookup(call.model.empty() ? row.model : call.model);
  if (!price) return;
  row.known = true;

  const Duration plan = PlanFor(sim, row.model, call);
  const int64_t fit = plan.count() / sim.interval.count();
  // The pings the gap needs: one every interval, none at its end. Held at fit before it becomes a whole
  // number, so that a very long gap cannot overflow.
  const double needed = std::ceil(base::Seconds(length) / base::Seconds(sim.interval)) - 1;
  const int64_t pings = needed >= static_cast<double>(fit) ? fit : static_cast<int64_t>(needed);

  const int64_t context = call.usage->Context();
  const double cost =
      (5 * price->output + static_cast<double>(context) * price->read) * static_cast<double>(pings) / 1e6;
  // Both bounds are strict: a return within the lifetime needed no ping, and one at the end of the
  // pings' warmth came to a cold cache.
  if (returned && sim.lifetime < length && length < sim.lifetime + sim.interval * pings) {
    ++row.returns;
    row.saved += price->Avoided(context, sim.lifetime) - cost;
  } else if (pings > 0) {
    ++row.expired;
    row.wasted += cost;
  }
}

// The row of one session: every idle gap between its calls, and the open gap after the last one once
// the simulated plan would have run out.
model::MissedSession Simulate(const Sim& sim, const std::vector<model::Activity>& calls,
                              const model::Session& session, const base::Time& now) {
  model::MissedSession row;
  row.key = session.key;
  row.title = session.title;
  row.project = session.project;
  row.model = session.model;
  for (size_t i = 1; i < calls.size(); ++i) {
    const model::Activity& prev = calls[i - 1];
    // After a call that left the agent working the session was not idle.
    if (!prev.working) Gap(sim, row, prev, calls[i].Anchor().Sub(prev.Anchor()), true);
  }
  if (!calls.empty()) {
    const model::Activity& last = calls.back();
    if (!last.working && session.status != model::Status::kWorking) {
      const Duration elapsed = now.Sub(last.Anchor());
      if (PlanFor(sim, row.model, last) < elapsed) Gap(sim, row, last, elapsed, false);
    }
  }
  row.net = row.saved - row.wasted;
  return row;
}

}  // namespace

model::Missed Service::Missed(const base::Time& since) {
  // A short copy under the lock; the replay reads the sources and the price table without it.
  struct Copy {
    model::Session session;  // with the lifetime in force as its cache_ttl
    std::optional<Duration> interval;
  };
  std::vector<Copy> copies;
  Duration margin{0};
  base::Time now;
  double max_hours = 0;
  {
    std::lock_guard lock(mu_);
    copies.reserve(sessions_.size());
    for (const auto& [key, session] : sessions_) {  // the map keeps the keys in ascending order
      Copy copy{session, std::nullopt};
      copy.session.cache_ttl = TtlOf(session);
      copy.interval = PingInterval(copy.session.cache_ttl);
      copies.push_back(std::move(copy));
    }
    margin = Margin();
    now = Now();
    max_hours = settings_.max_hours;
  }

  model::Missed result;
  result.since = since;
  result.hours = max_hours;
  const Duration cap = HoursDur(max_hours);
  for (const Copy& copy : copies) {
    const model::Session& session = copy.session;
    const auto source = sources_.find(session.harness);
    if (source == sources_.end()) continue;
    // Without room for a ping between two refreshes no gap can be bridged.
    if (!copy.interval) continue;

    std::vector<model::Activity> calls;
    for (auto& record : source->second->Activity(session.key, 0)) {
      if (record.kind != model::ActivityKind::kAssistant || !record.usage) continue;
      if (record.Anchor().Before(since)) continue;
      calls.push_back(std::move(record));
    }
    const Sim sim{*cfg_.pricing, session.cache_ttl, margin, *copy.interval, cap};
    model::MissedSession row = Simulate(sim, calls, session, now);
    if (row.returns + row.expired == 0) continue;
    result.saved += row.saved;
    result.wasted += row.wasted;
    result.returns += row.returns;
    result.expired += row.expired;
    result.sessions.push_back(std::move(row));
  }
  result.net = result.saved - result.wasted;
  std::sort(result.sessions.begin(), result.sessions.end(),
            [](const model::MissedSession& a, const model::MissedSession& b) {
              if (a.net != b.net) return a.net > b.net;
              return a.key < b.key;
            });
  return result;
}

}  // namespace emberline::scheduler
