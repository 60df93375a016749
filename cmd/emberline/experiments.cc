// The experiments command: experiment summaries in the usage reports.

#include "commands.h"
#include "services.h"

namespace emberline::cmd {

// Runs the `experiments` words through the switch handling shared by commands, which receives the
// setter and the field naming who locked the setting as member pointers, so no logic is repeated
// here.
int CmdExperiments(const std::vector<std::string>& args) {
  return RunCommand([&] {
    RunSwitchCommand({.name = "experiments",
                      .words = "on, off, status",
                      .preview_words = false,
                      .set = &apitypes::Metrics::SetExperiments,
                      .locked_subject = "experiments are",
                      .locked_by = &apitypes::MetricsStatus::experiments_locked_by},
                     args);
  });
}

}  // namespace emberline::cmd
