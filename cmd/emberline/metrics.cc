// The metrics command: not built yet.

#include "commands.h"

namespace emberline::cmd {

int CmdMetrics(const std::vector<std::string>& /*args*/) { return NotBuiltYet("metrics"); }

}  // namespace emberline::cmd
