// The core of the server that holds the scheduler lock: the price table, the database, both agent
// harness adapters, the scheduler over them and the usage reporter over the scheduler's day statistics.

#include <memory>

#include "app/app.h"
#include "base/files.h"
#include "claude/deliver.h"
#include "claude/source.h"
#include "codex/deliver.h"
#include "codex/source.h"
#include "pricing/pricing.h"
#include "scheduler/scheduler.h"
#include "store/store.h"
#include "update/install.h"
#include "update/updater.h"

namespace emberline::app {

namespace {

// Everything the core owns. Members go in reverse order, so the scheduler goes before the adapters it
// calls and the store goes last.
struct Parts {
  std::unique_ptr<store::Store> store;
  std::shared_ptr<claude::Source> claude_source;
  std::shared_ptr<claude::Deliverer> claude_deliverer;
  std::shared_ptr<codex::Source> codex_source;
  std::shared_ptr<codex::Deliverer> codex_deliverer;
  std::unique_ptr<scheduler::Service> service;
  base::Logger log;

  // After the scheduler's Run has returned (it waits for its deliveries): the reply socket, then the
  // database.
  void Close() {
    try {
      if (claude_deliverer) claude_deliverer->Close();
    } catch (const std::exception& e) {
      log.Warn("close claude deliverer", {{"err", e}});
    }
    if (store) store->Close();
  }
};

// The updater over the feed and key of the build's profile.
std::shared_ptr<update::Updater> NewUpdater(const std::string& version, bool off, const base::Logger& log,
                                            apitypes::RestartFunc restart, std::function<void()> quit) {
  const distro::Profile profile = distro::Current();
  update::Options o;
  o.version = version;
  o.feed_url = profile.update_feed_url;
  o.public_key = profile.update_public_key;
  o.disabled = off;
  o.restart = std::move(restart);
  o.quit = std::move(quit);
  o.log = log;
  return update::Updater::New(std::move(o));
}

// The database of the data directory.
std::unique_ptr<store::Store> OpenDatabase(const std::string& data_dir) {
  try {
    return store::Store::Open(base::JoinPath(data_dir, "emberline.db"));
  } catch (const base::Error& e) {
    throw base::Error::wrap("open database", e);
  }
}

}  // namespace

Core BuildCore(const base::Context& /*ctx*/, const CoreDeps& deps) {
  update::Cleanup();
  pricing::Table prices = pricing::Load(deps.pricing_path);
  auto parts = std::make_shared<Parts>();
  parts->log = deps.log;
  parts->store = OpenDatabase(deps.data_dir);

  claude::Options co;
  co.log = deps.log;
  parts->claude_source = std::make_shared<claude::Source>(co);
  claude::DelivererOptions dop;
  dop.log = deps.log;
  parts->claude_deliverer = std::make_shared<claude::Deliverer>(dop);

  codex::Options xo;
  xo.log = deps.log.with("harness", "codex");
  parts->codex_source = std::make_shared<codex::Source>(xo);
  parts->codex_deliverer = std::make_shared<codex::Deliverer>(xo, parts->codex_source.get());

  scheduler::Config sc;
  sc.store = parts->store.get();
  sc.sources = {parts->claude_source, parts->codex_source};
  sc.deliverers = {parts->claude_deliverer, parts->codex_deliverer};
  sc.pricing = std::move(prices);
  sc.log = deps.log.with("component", "scheduler");
  sc.experiments = [settings = MetricsSettings(deps.config)] { return settings.Enrolled(); };
  try {
    parts->service = scheduler::Service::New(std::move(sc));
  } catch (...) {
    parts->Close();
    throw;
  }
  // A transcript read in the background makes a pass at once, so its session shows its usage then.
  const auto wake = parts->service->Waker();
  parts->claude_source->SetWake(wake);
  parts->codex_source->SetWake(wake);

  // Whoever holds the service holds the whole core, so the store outlives every caller of the service.
  std::shared_ptr<scheduler::Service> service(parts, parts->service.get());
  std::shared_ptr<telemetry::Reporter> reporter =
      NewReporter(deps.data_dir, deps.config, service, deps.log, deps.info);
  std::shared_ptr<update::Updater> updater = NewUpdater(
      deps.info.version, deps.no_update, deps.log.with("component", "update"), deps.restart, deps.quit);
  Core core;
  core.service = service;
  core.updater = updater;
  core.metrics = reporter;
  core.run.push_back([service](const base::Context& ctx) { service->Run(ctx); });
  core.run.push_back([reporter](const base::Context& ctx) { reporter->Run(ctx); });
  core.run.push_back([updater](const base::Context& ctx) { updater->Run(ctx); });
  core.lost = [service] { return service->Unwritten(); };
  core.close = [parts, updater] {
    updater->Close();
    parts->Close();
  };
  return core;
}

LocalUpdaterResult LocalUpdater(const std::string& version, bool no_update, const base::Logger& log) {
  std::shared_ptr<update::Updater> updater = NewUpdater(version, no_update, log, nullptr, nullptr);
  return {updater, [updater] { updater->Close(); }};
}

LocalMetricsResult LocalMetrics(const std::string& data_dir, std::shared_ptr<config::Config> config,
                                const base::Logger& log, const apitypes::Info& info) {
  // The store goes after the scheduler that reads it.
  struct Local {
    std::unique_ptr<store::Store> store;
    std::unique_ptr<scheduler::Service> service;
  };
  auto local = std::make_shared<Local>();
  local->store = OpenDatabase(data_dir);
  scheduler::Config sc;
  sc.store = local->store.get();
  sc.log = log.with("component", "scheduler");
  try {
    local->service = scheduler::Service::New(std::move(sc));
  } catch (...) {
    local->store->Close();
    throw;
  }
  std::shared_ptr<model::Stats> stats(local, local->service.get());
  return {NewReporter(data_dir, std::move(config), std::move(stats), log, info),
          [local] { local->store->Close(); }};
}

}  // namespace emberline::app
