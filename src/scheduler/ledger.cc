// Idle periods and their booking in the ledger, the per-key totals and the writing of plan rows.
#include "scheduler/scheduler.h"

namespace emberline::scheduler {

// Not built yet: the segment stays in the store as it is, to be booked by a later start.
void Service::Book(const base::Context& /*ctx*/, PlanRun& /*plan*/, const base::Time& /*ended_at*/,
                   std::string_view /*ended_by*/, double /*avoided*/, const store::Segment& /*segment*/,
                   model::Outcome /*outcome*/) {}

// Not built yet: nothing changes a plan, so there is nothing to write.
void Service::Persist(const base::Context& /*ctx*/, PlanRun& /*plan*/) {}

void Service::ReloadTotals(const base::Context& ctx) {
  try {
    totals_ = cfg_.store->TotalsByKey(base::WithoutCancel(ctx));
  } catch (const std::exception& e) {
    log_.Warn("scheduler: reading ledger totals failed", {{"err", e}});
  }
}

}  // namespace emberline::scheduler
