// The status command: whether a server runs for the data directory, and what it is.

#include <iostream>

#include "apitypes/apitypes.h"
#include "client.h"
#include "commands.h"

namespace emberline::cmd {

int CmdStatus(const std::vector<std::string>& args) {
  return RunCommand([&] {
    base::FlagSet flags("emberline status", std::cerr);
    auto data_dir = DataDirFlag(flags);
    ParseFlags(flags, args);  // arguments after the flags are ignored
    Found found;
    const Client client = Connect(data_dir(), &found);
    std::cout << "running: " << found.base_url << " (version " << found.version << ")\n" << std::flush;
    apitypes::Info info;
    try {
      apitypes::Read(base::ParseJson(client.Do("GET", "api/info")), info);
    } catch (const std::exception&) {
      return;  // the server answers; what it is stays untold
    }
    std::cout << "data dir: " << info.data_dir << "\nprofile: " << info.profile
              << "\ninstall: " << info.install_kind << "\n";
    if (info.supervised) std::cout << "supervised: yes\n";
    std::cout << std::flush;
  });
}

}  // namespace emberline::cmd
