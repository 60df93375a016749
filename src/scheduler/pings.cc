// The ping life cycle: making, delivering and committing pings, matching them in transcripts, settling
// them and withdrawing those still queued for sessions that are gone.
#include "scheduler/scheduler.h"

namespace emberline::scheduler {

// Not built yet: records that carry a ping id change no ping.
void Service::MatchPing(const base::Context& /*ctx*/, const base::Time& /*now*/, const std::string& /*key*/,
                        const model::Activity& /*activity*/) {}

// Not built yet: tracked pings stay tracked.
void Service::SettlePings(const base::Context& /*ctx*/, const base::Time& /*now*/) {}

// Not built yet: nothing is handed to a deliverer.
std::optional<base::Error> Service::Deliver(const base::Context& /*ctx*/, const Job& /*job*/) {
  return std::nullopt;
}

// Not built yet: the outcome of a delivery changes nothing.
model::PingRecord Service::Commit(const base::Context& /*ctx*/, const Job& job,
                                  const std::optional<base::Error>& /*err*/) {
  model::PingRecord record;
  record.id = job.id;
  return record;
}

// Not built yet: no queued ping is withdrawn.
void Service::Sweep(const base::Context& /*ctx*/) {}

}  // namespace emberline::scheduler
