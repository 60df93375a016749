// The version command: its first line is read back by the updater from a freshly installed program.

#include <iostream>

#include "commands.h"
#include "distro/distro.h"

namespace emberline::cmd {

int CmdVersion(const std::vector<std::string>& /*args*/) {
  std::cout << "emberline " << kVersion << "\nprofile: " << distro::Current().name
            << "\ninstall: " << DetectedInstallKind() << "\n"
            << std::flush;
  return 0;
}

}  // namespace emberline::cmd
