// The experiment: episodes of quiet working, their arms, the daily budget and the stop rule.
#include "scheduler/scheduler.h"

namespace emberline::scheduler {

// Not built yet: no salt is read or made and no episode is open, so experiments never run.
void Service::RestoreExperiments(const base::Context& /*ctx*/) {}

}  // namespace emberline::scheduler
