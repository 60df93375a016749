// The operations that the front ends call: plans, pings, the ledger, day statistics and the settings.
#include "scheduler/scheduler.h"

namespace emberline::scheduler {
namespace {

[[noreturn]] void NotBuilt() { throw base::Error("scheduler: not built yet"); }

}  // namespace

model::Plan Service::StartPlan(const base::Context& /*ctx*/, const std::string& /*key*/, double /*hours*/) {
  NotBuilt();
}

model::Plan Service::KeepIndefinitely(const base::Context& /*ctx*/, const std::string& /*key*/) {
  NotBuilt();
}

model::Plan Service::ExtendPlan(const base::Context& /*ctx*/, const std::string& /*key*/, double /*hours*/) {
  NotBuilt();
}

model::Plan Service::ResumePlan(const base::Context& /*ctx*/, const std::string& /*key*/) { NotBuilt(); }

void Service::CancelPlan(const base::Context& /*ctx*/, const std::string& /*key*/) { NotBuilt(); }

model::PingRecord Service::PingNow(const base::Context& /*ctx*/, const std::string& /*key*/) { NotBuilt(); }

model::LedgerPage Service::Ledger(const base::Time& /*from*/, const base::Time& /*to*/) { NotBuilt(); }

std::vector<model::PingRecord> Service::Pings(const std::string& /*key*/, int64_t /*limit*/) { NotBuilt(); }

model::DayStats Service::DayStats(const base::Time& /*day*/) { NotBuilt(); }

model::Settings Service::Settings() {
  std::lock_guard lock(mu_);
  return settings_;
}

model::Settings Service::UpdateSettings(const base::Context& /*ctx*/, const model::Settings& /*settings*/) {
  NotBuilt();
}

}  // namespace emberline::scheduler
