// The metrics command (usage reports), and what it shares with the experiments command.

#include <iostream>

#include "base/format.h"
#include "base/json.h"
#include "commands.h"
#include "model/errors.h"
#include "services.h"

namespace emberline::cmd {

// Runs one subcommand, "status" by default, on the metrics object that MetricsFor picks: the
// running server's or a local one. The SwitchCommand's member pointers choose the setter and the
// field naming who locked it, so the body is not tied to one switch. Apart from preview, which
// prints JSON and returns, a successful subcommand ends by printing the status.
void RunSwitchCommand(const SwitchCommand& command, const std::vector<std::string>& args) {
  base::FlagSet flags("emberline " + command.name, std::cerr);
  auto data_dir = DataDirFlag(flags);
  const std::string word = ParseSub(flags, args, "status", command.name);
  MetricsHandle handle = MetricsFor(data_dir());
  const Closer closer(handle.close);
  apitypes::Metrics& m = *handle.metrics;

  if (word == "on" || word == "off") {
    try {
      (m.*command.set)(word == "on");
    } catch (const base::Error& e) {
      if (!base::is(e, model::ErrLocked)) throw;
      // The status is read only after a refusal, to learn which layer holds the lock. With no
      // layer named, metrics reports "usage reporting is locked by the admin configuration".
      const std::string by = m.Status().*command.locked_by;
      throw base::Error(command.locked_subject + " locked by the " + (by.empty() ? "admin" : by) +
                        " configuration");
    }
  } else if (word == "preview" && command.preview_words) {
    base::JsonWriter w(2);
    w.Value(base::ParseJson(m.Preview()));
    std::cout << w.Take() << "\n" << std::flush;
    return;
  } else if (word == "reset-id" && command.preview_words) {
    m.ResetID();
  } else if (word != "status") {
    // With preview_words false, "preview" and "reset-id" end here too.
    std::cout << command.name << ": unknown subcommand " << base::Quote(word) << " (" << command.words
              << ")\n"
              << std::flush;
    throw base::Error(ErrUsage);
  }
  // Read after the change, so the output shows the state now in force.
  PrintMetrics(std::cout, m.Status());
  std::cout << std::flush;
}

int CmdMetrics(const std::vector<std::string>& args) {
  return RunCommand([&] {
    RunSwitchCommand({.name = "metrics",
                      .words = "on, off, status, preview, reset-id",
                      .preview_words = true,
                      .set = &apitypes::Metrics::SetEnabled,
                      .locked_subject = "usage reporting is",
                      .locked_by = &apitypes::MetricsStatus::locked_by},
                     args);
  });
}

}  // namespace emberline::cmd
