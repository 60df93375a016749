/*
 * Turns the argument list into one Args value in a single pass from left to right. Each argument
 * is checked as UTF-8, split at "=" if it starts with "--", then matched; the first help word,
 * version word or error returns at once, so later arguments are never looked at.
 */
#include "args.h"

#include <glib.h>

namespace emberline::desktop {

Args ParseArgs(const std::vector<std::string>& args) {
  Args out;
  auto fail = [&](std::string message) {
    // Starts from a fresh Args, so a URL or directory read before the error is not handed back
    // with it.
    out = Args{};
    out.outcome = Args::Outcome::kUsageError;
    out.error = std::move(message);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Text that is not UTF-8 is no word of ours.
    if (!g_utf8_validate(arg.data(), static_cast<gssize>(arg.size()), nullptr))
      return fail("unknown argument " + arg);
    std::string word = arg;
    std::optional<std::string> inline_value;
    if (arg.starts_with("--")) {
      if (const size_t eq = arg.find('='); eq != std::string::npos) {
        word = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    }
    if (word == "-h" || word == "help" || word == "-help" || word == "--help") {
      out.outcome = Args::Outcome::kHelp;
      return out;
    }
    if (word == "version" || word == "-version" || word == "--version") {
      out.outcome = Args::Outcome::kVersion;
      return out;
    }
    if (word == "--url" || word == "--data-dir") {
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        // The next argument is the value whatever it looks like, and the increment keeps it from
        // being parsed as a word.
        value = args[++i];
      } else {
        return fail(word + " needs a value");
      }
      (word == "--url" ? out.url : out.data_dir) = std::move(value);
      continue;
    }
    if (arg.starts_with("-psn_")) continue;
    return fail("unknown argument " + arg);
  }
  return out;
}

}  // namespace emberline::desktop
