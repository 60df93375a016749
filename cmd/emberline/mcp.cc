// The mcp command: not built yet.

#include "commands.h"

namespace emberline::cmd {

int CmdMCP(const std::vector<std::string>& /*args*/) { return NotBuiltYet("mcp"); }

}  // namespace emberline::cmd
