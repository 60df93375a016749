#include "app/app.h"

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

LocalMetricsResult LocalMetrics(const std::string& /*data_dir*/, std::shared_ptr<config::Config> /*config*/,
                                const base::Logger& /*log*/, const apitypes::Info& /*info*/) {
  throw base::Error("usage reports are not built yet");
}

}  // namespace emberline::app
