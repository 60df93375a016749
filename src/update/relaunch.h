#pragma once
// The hand-off between a server that stopped for an update and the new program it starts: Relaunch
// starts the new program detached with the same arguments and working directory and with
// EMBERLINE_RELAUNCHED_BY naming this process; the new process learns of its predecessor through
// RelaunchedBy and waits for its scheduler lock with WaitForPredecessor. Run on the serve command's
// thread, before the server starts or after it stopped (the environment belongs to the whole process).

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace emberline::update {

/// The variable that holds, in decimal, the process id of the process that started this one after an
/// update.
inline constexpr char kRelaunchedByVar[] = "EMBERLINE_RELAUNCHED_BY";

/// A program to start detached.
struct DetachedCommand {
  /// Path of the executable; not searched for. Required.
  std::string program;
  /// The arguments after the program's own name.
  std::vector<std::string> args;
  /// The whole environment, entries of the form name, "=" and value.
  std::vector<std::string> env;
  /// The working directory; empty keeps this process's.
  std::string dir;
};

/// Starts the command in a session of its own, with standard input, output and error on the null
/// device, no other descriptor of this process and every signal at its default, and lets it go: it is
/// never waited for and outlives this process. Throws base::Error when it cannot be started
/// ("start %s: ..." with the errno kinds).
void StartDetached(const DetachedCommand& command);

/// Starts the program with the arguments (those after the program name), this process's environment
/// plus EMBERLINE_RELAUNCHED_BY set to this process's id, and the current working directory. Throws
/// base::Error as StartDetached.
void Relaunch(const std::string& program, const std::vector<std::string>& args);

/// The predecessor's process id: EMBERLINE_RELAUNCHED_BY when it is a decimal number above 0.
[[nodiscard]] std::optional<pid_t> RelaunchedBy();

/// Waits for the predecessor of a relaunched process to let go of the scheduler lock. Without a
/// predecessor: true at once, without calling `attempt`. Otherwise removes EMBERLINE_RELAUNCHED_BY from
/// the environment (later children must not inherit it), calls `attempt` now and every 100 ms until it
/// succeeds (true), and once `limit` or the context has ended answers one last attempt. Throws only what
/// `attempt` throws.
[[nodiscard]] bool WaitForPredecessor(const base::Context& ctx, const std::function<bool()>& attempt,
                                      base::Duration limit);

}  // namespace emberline::update
