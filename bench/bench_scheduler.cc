// One scheduler pass over 50 idle sessions that each have a live plan and no new transcript activity:
// the pass the service makes every few seconds all day long, so its CPU time is what an idle machine
// pays for keeping caches warm. Aim: well under 1 ms per pass.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "model/interfaces.h"
#include "scheduler/scheduler.h"
#include "store/store.h"

namespace {

namespace model = emberline::model;
namespace scheduler = emberline::scheduler;
namespace store = emberline::store;
using emberline::base::Context;
using emberline::base::Time;

constexpr int kSessions = 50;

// A source whose sessions never change and whose transcripts hold nothing new.
class IdleSource : public model::Source {
 public:
  explicit IdleSource(std::vector<model::Session> sessions) : sessions_(std::move(sessions)) {}
  std::vector<model::Activity> Activity(const std::string&, int64_t) override { return {}; }
  model::Harness Harness() const override { return model::Harness::kClaude; }
  std::vector<model::Session> Scan(const Context&) override { return sessions_; }

 private:
  std::vector<model::Session> sessions_;
};

// A deliverer that accepts every ping, so that no plan is blocked for want of one.
class AcceptingDeliverer : public model::Deliverer {
 public:
  model::Harness Harness() const override { return model::Harness::kClaude; }
  void Ping(const Context&, const model::Session&, const std::string&, const std::string&) override {}
};

class IdleMachine {
 public:
  IdleMachine() {
    store_ = store::Store::Open(dir_.Join("emberline.db"));

    const Time now = Time::FromUnix(1772884800);  // 2026-03-07T12:00:00Z
    std::vector<model::Session> sessions;
    for (int i = 0; i < kSessions; ++i) {
      model::Session s;
      s.id = "session-" + std::to_string(i);
      s.harness = model::Harness::kClaude;
      s.key = "claude:" + s.id;
      s.pid = 1000 + i;
      s.proc_start = std::to_string(5000 + i);
      s.started_at = now.Add(-std::chrono::hours(3));
      s.cwd = "/home/user/project-" + std::to_string(i % 7);
      s.project = s.cwd;
      s.title = "Refactor the parser of module " + std::to_string(i);
      s.model = i % 2 == 0 ? "claude-opus-4-6" : "claude-sonnet-4-5";
      s.status = model::Status::kIdle;
      s.status_since = now.Add(-std::chrono::minutes(2));
      s.reach = model::Reach::kSocket;
      s.context_tokens = 80000 + 1000 * i;
      s.last_call = now.Add(-std::chrono::minutes(2));
      s.last_human = now.Add(-std::chrono::minutes(3));
      s.cache_ttl = std::chrono::hours(1);
      s.totals = model::Usage{1000, 20000, 500000, 40000, 80000};
      sessions.push_back(s);

      store::Plan p;
      p.key = s.key;
      p.pid = s.pid;
      p.proc_start = s.proc_start;
      p.hours = 8;
      p.requested_hours = 8;
      p.started_at = now.Add(-std::chrono::hours(1));
      p.until = now.Add(std::chrono::hours(7));
      p.state = model::PlanState::kActive;
      p.base_from = s.last_call;
      p.base_context = s.context_tokens;
      p.base_model = s.model;
      (void)store_->InsertPlan(Context(), p);
    }

    scheduler::Config c;
    c.store = store_.get();
    c.sources = {std::make_shared<IdleSource>(std::move(sessions))};
    c.deliverers = {std::make_shared<AcceptingDeliverer>()};
    c.log = emberline::base::Logger();  // drops every line
    c.now = [now] { return now; };
    c.alive = [](int64_t, const std::string&) { return true; };
    service_ = scheduler::Service::New(c);
    service_->Tick(Context());  // the first pass records the day's sightings and publishes the views
  }

  scheduler::Service& Service() { return *service_; }

 private:
  // Destroyed in reverse: the service, then the store, then the directory.
  const emberline::base::TempDir dir_{"bench-scheduler"};
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<scheduler::Service> service_;
};

void BM_IdlePass(benchmark::State& state) {
  IdleMachine machine;
  const Context ctx;
  for (auto _ : state) machine.Service().Tick(ctx);
  state.SetItemsProcessed(state.iterations());
}
// Process CPU time, so that the tasks a pass starts count as well.
BENCHMARK(BM_IdlePass)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
