// The status command: not built yet.

#include "commands.h"

namespace emberline::cmd {

int CmdStatus(const std::vector<std::string>& /*args*/) { return NotBuiltYet("status"); }

}  // namespace emberline::cmd
