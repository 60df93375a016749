#include "app/app.h"

namespace emberline::app {

namespace {

telemetry::Settings::Switch SwitchOf(const config::Config& c, std::string_view key) {
  const config::Resolved r = c.Get(key);
  return {c.Bool(key), r.locked, r.locked ? std::string(config::ToString(r.locked_by)) : std::string()};
}

}  // namespace

telemetry::Settings::Switch MetricsSettings::Enabled() { return SwitchOf(*config_, config::kMetricsEnabled); }
telemetry::Settings::Switch MetricsSettings::Experiments() {
  return SwitchOf(*config_, config::kExperimentsEnabled);
}
void MetricsSettings::SetEnabled(bool on) { config_->Set(config::kMetricsEnabled, base::Json(on)); }
void MetricsSettings::SetExperiments(bool on) { config_->Set(config::kExperimentsEnabled, base::Json(on)); }
std::string MetricsSettings::URL() { return config_->String(config::kMetricsURL); }
std::string MetricsSettings::Token() { return config_->String(config::kMetricsToken); }

bool MetricsSettings::Enrolled() const {
  return config_->Bool(config::kMetricsEnabled) && config_->Bool(config::kExperimentsEnabled) &&
         !config_->String(config::kMetricsURL).empty();
}

std::shared_ptr<telemetry::Reporter> NewReporter(const std::string& data_dir,
                                                 std::shared_ptr<config::Config> config,
                                                 std::shared_ptr<model::Stats> stats, const base::Logger& log,
                                                 const apitypes::Info& info) {
  telemetry::Options o;
  o.data_dir = data_dir;
  o.build = {info.version, info.os, info.arch, info.profile, info.install_kind};
  o.stats = std::move(stats);
  o.settings = std::make_shared<MetricsSettings>(std::move(config));
  o.log = log.with("component", "metrics");
  return std::make_shared<telemetry::Reporter>(std::move(o));
}

}  // namespace emberline::app
