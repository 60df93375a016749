// The plan state machine: how a live plan moves in each pass and with each transcript record.
#include "scheduler/scheduler.h"

namespace emberline::scheduler {

// Not built yet: no plan moves, so no pass has a ping to deliver.
std::optional<Job> Service::Advance(const base::Context& /*ctx*/, const base::Time& /*now*/,
                                    PlanRun& /*plan*/, bool /*reevaluate*/) {
  return std::nullopt;
}

// Not built yet: transcript records change no plan.
void Service::ApplyActivity(const base::Context& /*ctx*/, const base::Time& /*now*/, PlanRun& /*plan*/,
                            const model::Activity& /*activity*/) {}

}  // namespace emberline::scheduler
