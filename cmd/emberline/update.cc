// The update command: not built yet.

#include "commands.h"

namespace emberline::cmd {

int CmdUpdate(const std::vector<std::string>& /*args*/) { return NotBuiltYet("update"); }

}  // namespace emberline::cmd
