// The missed-savings estimate: what plans would have saved for the sessions of the latest scan.
#include "scheduler/scheduler.h"

namespace emberline::scheduler {

model::Missed Service::Missed(const base::Time& /*since*/) { throw base::Error("scheduler: not built yet"); }

}  // namespace emberline::scheduler
