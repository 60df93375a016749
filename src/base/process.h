#pragma once
// Running a child program to completion: its arguments and environment given exactly (no shell), its
// standard output and standard error collected into one buffer, and its run tied to a Context. Stateless;
// thread-safe: each call runs and reaps its own child.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace emberline::base {

struct ProcessOptions {
  /// Path of the executable; it is not searched for on the search path (see LookPath). Required.
  std::string program;
  /// The arguments after the program's own name, each passed as one argument.
  std::vector<std::string> args;
  /// The child's whole environment, entries of the form name, "=" and value. Where a name occurs more
  /// than once the last entry wins. Default: none at all.
  std::vector<std::string> env;
  /// Once the child has exited or the context has ended, output is collected for at most this long
  /// more; a pipe still held open then (by the child's own children, say) is closed. Default 1 s.
  Duration output_grace = std::chrono::seconds(1);
};

/// How a run ended.
struct ProcessResult {
  /// Standard output and standard error, in the order written.
  std::string output;
  /// The exit status when the child exited; -1 otherwise.
  int exit_code = -1;
  /// The signal that ended the child; 0 when it exited.
  int signal = 0;
  /// Empty exactly when the child ran and exited with status 0. Otherwise: "start <program>: <reason>"
  /// (with the errno kinds of error.h) when it could not be started; the context's kind (ErrCanceled or
  /// ErrDeadlineExceeded) when the context ended first and the child was killed; "exit status <n>" for a
  /// non-zero exit; "signal: <name>" when a signal ended it.
  std::optional<Error> error;
};

/// Runs the program and waits for it. The child starts in a process group of its own, with standard
/// input from /dev/null, no other open descriptor of this process, and every signal at its default.
/// When the context ends before the child exits, the child's whole process group is killed (SIGKILL).
/// Never throws for a failed run: everything is in the result.
[[nodiscard]] ProcessResult RunProcess(const Context& ctx, const ProcessOptions& options);

/// Pointers into the texts, ending with a null pointer, as execve and posix_spawn take them; valid while
/// the texts are neither changed nor destroyed.
[[nodiscard]] std::vector<char*> CStrings(std::vector<std::string>& texts);

/// This process's environment, entries of the form name, "=" and value, in its own order.
[[nodiscard]] std::vector<std::string> Environ();

/// The path of the executable that the search path (the variable PATH) finds for the name: the first
/// regular file with execute permission. A name that holds a "/" is checked as it stands. Throws
/// base::Error (kind ErrNotExist) when there is none.
[[nodiscard]] std::string LookPath(std::string_view name);

}  // namespace emberline::base
