#pragma once
// Finding the local server for the window: the check of a server address, running `emberline open
// --no-browser` and reading what it prints, and the script that calls a function of the loading page.
// Nothing here touches a window; every function may run on any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "uri.h"

namespace emberline::desktop {

/// The text as a quoted literal for messages: in double quotes, with a backslash before each double
/// quote and backslash, "\t" "\r" "\n" "\0" for those characters, and "\u{hex}" for other characters
/// that do not print and for combining marks.
[[nodiscard]] std::string DebugQuote(std::string_view text);

/// Text for a message: bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string Lossy(std::string_view text);

/// The address of an emberline server on this machine: plain http, host "127.0.0.1", "localhost" or
/// "[::1]", an explicit port. Yields the parsed URL, or the message: "bad URL {quoted}: {fault}" or "{}
/// is not an emberline server on this machine".
[[nodiscard]] std::variant<Address, std::string> CheckServerUrl(std::string_view text);

/// The script that calls a page function when the page defines it:
/// window.NAME && window.NAME("arg", "arg"), each argument escaped for a script literal.
[[nodiscard]] std::string PageScript(std::string_view function, const std::vector<std::string>& args);

/// Where `emberline` is looked for, in order: beside this program, "../../bin" from there, /usr/local/bin,
/// /opt/homebrew/bin, /usr/bin, then each non-empty entry of `path_env`. `exe_dir` is the directory of
/// the running program, when known.
[[nodiscard]] std::vector<std::string> EmberlineCandidates(const std::optional<std::string>& exe_dir,
                                                           const char* path_env);

/// The first candidate that is a regular file (following links) that this user may run.
[[nodiscard]] std::optional<std::string> FirstExecutable(const std::vector<std::string>& candidates);

/// Runs `program open --no-browser` (with "--data-dir DIR" when given) and yields the address it
/// prints, checked, or the message of what failed. Each "status: " line of its standard error goes to
/// `on_status` as it arrives; its standard error is read to its end before standard output.
[[nodiscard]] std::variant<Address, std::string> RunOpen(
    const std::string& program, const std::optional<std::string>& data_dir,
    const std::function<void(const std::string&)>& on_status);

/// The server address for the window: `url` when given, else what `emberline open --no-browser` prints,
/// the program being EMBERLINE_BIN as it stands, else the first candidate found. Yields the checked
/// address or the message of what failed.
[[nodiscard]] std::variant<Address, std::string> ResolveServer(
    const std::optional<Address>& url, const std::optional<std::string>& data_dir,
    const std::function<void(const std::string&)>& on_status);

}  // namespace emberline::desktop
