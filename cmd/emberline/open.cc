// The open command: not built yet.

#include "commands.h"

namespace emberline::cmd {

int CmdOpen(const std::vector<std::string>& /*args*/) { return NotBuiltYet("open"); }

}  // namespace emberline::cmd
