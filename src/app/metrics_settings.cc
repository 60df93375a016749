#include "app/app.h"
#include "base/files.h"
#include "scheduler/scheduler.h"
#include "store/store.h"

namespace emberline::app {

namespace {

MetricsSettings::Switch SwitchOf(const config::Config& c, std::string_view key) {
  MetricsSettings::Switch s;
  s.value = c.Bool(key);
  const config::Resolved r = c.Get(key);
  s.locked = r.locked;
  s.locked_by = r.locked_by;
  return s;
}

}  // namespace

MetricsSettings::Switch MetricsSettings::Enabled() const {
  return SwitchOf(*config_, config::kMetricsEnabled);
}
MetricsSettings::Switch MetricsSettings::Experiments() const {
  return SwitchOf(*config_, config::kExperimentsEnabled);
}
void MetricsSettings::SetEnabled(bool on) { config_->Set(config::kMetricsEnabled, base::Json(on)); }
void MetricsSettings::SetExperiments(bool on) { config_->Set(config::kExperimentsEnabled, base::Json(on)); }
std::string MetricsSettings::URL() const { return config_->String(config::kMetricsURL); }
std::string MetricsSettings::Token() const { return config_->String(config::kMetricsToken); }

bool MetricsSettings::Enrolled() const {
  return config_->Bool(config::kMetricsEnabled) && config_->Bool(config::kExperimentsEnabled) &&
         !URL().empty();
}

namespace {

// The reporter's view of the settings: the locking layer as its name.
class ReporterSettings : public telemetry::Settings {
 public:
  explicit ReporterSettings(std::shared_ptr<config::Config> config) : s_(std::move(config)) {}
  Switch Enabled() override { return Of(s_.Enabled()); }
  Switch Experiments() override { return Of(s_.Experiments()); }
  void SetEnabled(bool on) override { s_.SetEnabled(on); }
  void SetExperiments(bool on) override { s_.SetExperiments(on); }
  std::string Token() override { return s_.Token(); }
  std::string URL() override { return s_.URL(); }

 private:
  static Switch Of(const MetricsSettings::Switch& sw) {
    return {sw.value, sw.locked, sw.locked ? std::string(config::ToString(sw.locked_by)) : std::string()};
  }
  MetricsSettings s_;
};

}  // namespace

std::shared_ptr<telemetry::Reporter> NewReporter(const std::string& data_dir,
                                                 std::shared_ptr<config::Config> config,
                                                 std::shared_ptr<model::Stats> stats, const base::Logger& log,
                                                 const apitypes::Info& info) {
  telemetry::Options o;
  o.data_dir = data_dir;
  o.build = {info.version, info.os, info.arch, info.profile, info.install_kind};
  o.stats = std::move(stats);
  o.settings = std::make_shared<ReporterSettings>(std::move(config));
  o.log = log.with("component", "metrics");
  return std::make_shared<telemetry::Reporter>(std::move(o));
}

LocalMetricsResult LocalMetrics(const std::string& data_dir, std::shared_ptr<config::Config> config,
                                const base::Logger& log, const apitypes::Info& info) {
  // The store goes after the scheduler that reads it.
  struct Local {
    std::unique_ptr<store::Store> store;
    std::unique_ptr<scheduler::Service> service;
  };
  auto local = std::make_shared<Local>();
  try {
    local->store = store::Store::Open(base::JoinPath(data_dir, "emberline.db"));
  } catch (const base::Error& e) {
    throw base::Error::wrap("open database", e);
  }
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
