// The emberline program: the command table of commands.h over the process's arguments.

#include <string>
#include <vector>

#include "commands.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return emberline::cmd::Run(args);
}
