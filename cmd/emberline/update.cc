// The update command: check for, apply and show self-updates, on the running server or in this process.

#include <iostream>

#include "base/format.h"
#include "commands.h"
#include "services.h"

namespace emberline::cmd {

namespace {

// Throws where self-update is turned off, so a caller that gets a status back may go on to check
// or apply.
apitypes::UpdateStatus EnabledStatus(apitypes::Updater& u) {
  apitypes::UpdateStatus s = StatusOf(u);
  if (!s.enabled) throw base::Error("self-update is turned off for this installation");
  return s;
}

void Apply(const UpdaterHandle& handle, const std::string& data_dir) {
  apitypes::Updater& u = *handle.updater;
  const apitypes::UpdateStatus before = EnabledStatus(u);
  // A state of "available" or "ready" means an update is already known, so a second check is
  // skipped and that update is the one applied.
  if (before.state != "available" && before.state != "ready") u.Check(base::Context::Background());
  // Read again because the check may have changed the state; the earlier copy would not show it.
  const apitypes::UpdateStatus s = StatusOf(u);
  // Tested before the action: an installation that is already up to date gets this message and
  // success, even where an update would have to come from a package manager or a download.
  if (s.state == "idle") {
    std::cout << "emberline " << s.current << " is the latest version\n" << std::flush;
    return;
  }
  if (s.action == "command")
    throw base::Error("this installation is updated by its package manager: " + s.command);
  if (s.action == "download") {
    throw base::Error("no update for this platform can be installed automatically; download it from " +
                      (s.latest ? s.latest->page : std::string()));
  }
  u.Apply(base::Context::Background());
  WaitApply(std::cout, handle, data_dir);
}

}  // namespace

int CmdUpdate(const std::vector<std::string>& args) {
  return RunCommand([&] {
    base::FlagSet flags("emberline update", std::cerr);
    auto data_dir = DataDirFlag(flags);
    const std::string word = ParseSub(flags, args, "check", "update");
    const std::string dir = data_dir();
    const UpdaterHandle handle = UpdaterFor(dir);
    // Declared after the handle and so destroyed before it, on the early return and on a throw
    // alike.
    const Closer closer(handle.close);
    apitypes::Updater& u = *handle.updater;
    if (word == "apply") {
      Apply(handle, dir);
      return;
    }
    if (word == "check") {
      (void)EnabledStatus(u);
      u.Check(base::Context::Background());
    } else if (word != "status") {
      std::cout << "update: unknown subcommand " << base::Quote(word) << " (check, apply, status)\n"
                << std::flush;
      throw base::Error(ErrUsage);
    }
    // Reached by "check" and "status". Plain "status" skips EnabledStatus, so it also prints for
    // an installation with self-update turned off.
    PrintUpdate(std::cout, StatusOf(u));
    std::cout << std::flush;
  });
}

}  // namespace emberline::cmd
