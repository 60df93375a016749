// The stop command: ask the running server to quit and wait until it is gone.

#include <iostream>

#include "client.h"
#include "commands.h"
#include "services.h"

namespace emberline::cmd {

int CmdStop(const std::vector<std::string>& args) {
  return RunCommand([&] {
    base::FlagSet flags("emberline stop", std::cerr);
    auto data_dir = DataDirFlag(flags);
    ParseFlags(flags, args);  // arguments after the flags are ignored
    const std::string dir = data_dir();
    StopServer(std::cout, Connect(dir), dir);
  });
}

}  // namespace emberline::cmd
