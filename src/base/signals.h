#pragma once
// Interrupt and terminate signals turned into the end of a context instead of the end of the process.
// One notifier at a time per process; its methods are thread-safe.

#include <csignal>
#include <initializer_list>
#include <thread>
#include <vector>

#include "base/context.h"

namespace emberline::base {

class SignalContext {
 public:
  /// From now until Release (or destruction) the signals are caught: the first ends the context, and
  /// every later one is absorbed without effect. Throws base::Error when the handling cannot be set up
  /// or another notifier is active.
  explicit SignalContext(const Context& parent, std::initializer_list<int> signals = {SIGINT, SIGTERM});
  /// Releases.
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  /// Ends when a signal arrives, Stop is called or the parent ends.
  [[nodiscard]] const Context& ctx() const noexcept { return ctx_.ctx; }
  /// Ends the context as a signal would.
  void Stop() { ctx_.cancel(); }
  /// Puts the signals back to their default effect. Idempotent.
  void Release();

 private:
  CancelContext ctx_;
  std::vector<int> signals_;
  int pipe_[2] = {-1, -1};  // the handler writes to [1]; the watcher reads [0]
  std::thread watcher_;
  bool released_ = false;
};

}  // namespace emberline::base
