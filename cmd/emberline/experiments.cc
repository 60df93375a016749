// The experiments command: not built yet.

#include "commands.h"

namespace emberline::cmd {

int CmdExperiments(const std::vector<std::string>& /*args*/) { return NotBuiltYet("experiments"); }

}  // namespace emberline::cmd
