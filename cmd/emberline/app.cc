// The app command: not built yet.

#include "commands.h"

namespace emberline::cmd {

int CmdApp(const std::vector<std::string>& /*args*/) { return NotBuiltYet("app"); }

}  // namespace emberline::cmd
