// The stop command: not built yet.

#include "commands.h"

namespace emberline::cmd {

int CmdStop(const std::vector<std::string>& /*args*/) { return NotBuiltYet("stop"); }

}  // namespace emberline::cmd
