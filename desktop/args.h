#pragma once
// The command line of emberline-desktop: its words, the usage text and the release version. Stateless.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emberline::desktop {

/// The release version of this build; the same one `emberline version` prints.
inline constexpr std::string_view kVersion = EMBERLINE_VERSION;  // set by the build

/// The usage text, each line ended by a line feed.
inline constexpr std::string_view kUsage =
    "Usage: emberline-desktop [--url URL] [--data-dir DIR]\n"
    "\n"
    "Shows the emberline UI in a window. Without --url it runs\n"
    "`emberline open --no-browser` to start the server and find it.\n"
    "Usually started by `emberline app`.\n";

/// What the command line asks for.
struct Args {
  enum class Outcome { kRun, kHelp, kVersion, kUsageError };
  Outcome outcome = Outcome::kRun;
  /// The usage error's message ("unknown argument --x", "--url needs a value").
  std::string error;
  /// The value of the last "--url", unchecked.
  std::optional<std::string> url;
  /// The value of the last "--data-dir", as given.
  std::optional<std::string> data_dir;
};

/// Parses the arguments after the program name. A help or version word or a usage error ends parsing
/// at once; words are compared exactly.
[[nodiscard]] Args ParseArgs(const std::vector<std::string>& args);

}  // namespace emberline::desktop
