// The command table: choosing the command from the arguments, the usage text.

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "commands.h"

namespace emberline::cmd {

namespace {

// Splits the arguments into a command word and the rest, and returns the result of the command
// function chosen by that word. A help or version flag in first place counts as a word. When the
// first argument is another flag, empty or absent, DefaultCommand supplies the word from the
// install kind and the display.
bool IsHelpWord(std::string_view w) { return w == "-h" || w == "-help" || w == "--help"; }
bool IsVersionWord(std::string_view w) { return w == "-version" || w == "--version"; }

// "app" for the desktop installs when a display is present, else "serve".
std::string DefaultCommand() {
  // Both conditions must hold: a "deb" install without a display still gets "serve", as does a
  // kind not listed here.
  static constexpr std::string_view kDesktopKinds[] = {
      "deb", "rpm", "arch", "appimage", "macos-pkg", "windows-setup", "windows-portable"};
  const std::string kind = DetectedInstallKind();
  for (std::string_view k : kDesktopKinds) {
    if (kind == k && HasDisplay()) return "app";
  }
  return "serve";
}

}  // namespace

// Written by hand apart from the dispatch in Run, so a new command needs an entry in both.
std::string UsageText() {
  return "Usage: emberline <command> [flags]\n"
         "\n"
         "Commands:\n"
         "  app        start the server in the background if needed and open the desktop window\n"
         "             (the default for the desktop installs)\n"
         "  serve      run the server in the foreground (the default otherwise)\n"
         "  open       start the server in the background if needed and open the UI in a browser\n"
         "  mcp        serve the Model Context Protocol on stdin/stdout, for agents\n"
         "             (add it to Claude Code: claude mcp add emberline -- emberline mcp)\n"
         "  status     show whether a server is running\n"
         "  stop       stop the running server\n"
         "  metrics    on | off | status | preview | reset-id   (usage reports)\n"
         "  experiments on | off | status                       (A/B experiments; docs/experiments.md)\n"
         "  update     check | apply | status                   (self-update)\n"
         "  version    print the version, distribution profile and install kind\n"
         "\n"
         "Run 'emberline <command> -h' for a command's flags.\n";
}

// For example, "status -x" runs status with "-x", "--port 5000" runs the default command with both
// arguments, and "--version x" runs version with none.
int Run(const std::vector<std::string>& args) {
  std::string word;
  std::vector<std::string> rest;
  if (!args.empty() && (IsHelpWord(args[0]) || IsVersionWord(args[0]))) {
    word = args[0];  // the remaining arguments are ignored
  } else if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
    word = args[0];
    rest.assign(args.begin() + 1, args.end());
  } else {
    rest = args;
    // An empty first argument is dropped so that the default command does not see it as a stray
    // positional; only one is removed.
    if (!rest.empty() && rest[0].empty()) rest.erase(rest.begin());
    word = DefaultCommand();
  }

  if (word == "app") return CmdApp(rest);
  if (word == "serve") return CmdServe(rest);
  if (word == "open") return CmdOpen(rest);
  if (word == "mcp") return CmdMCP(rest);
  if (word == "status") return CmdStatus(rest);
  if (word == "stop") return CmdStop(rest);
  if (word == "metrics") return CmdMetrics(rest);
  if (word == "experiments") return CmdExperiments(rest);
  if (word == "update") return CmdUpdate(rest);
  // The word can still be the flag spelling here, since Run copies it unchanged.
  if (word == "version" || IsVersionWord(word)) return CmdVersion(rest);
  if (word == "help" || IsHelpWord(word)) {
    std::cout << UsageText() << std::flush;
    return 0;
  }
  // Unlike requested help, this usage text goes to standard error and the result is 2.
  std::cerr << "emberline: unknown command " << base::Quote(word) << "\n\n" << UsageText() << std::flush;
  return 2;
}

}  // namespace emberline::cmd
