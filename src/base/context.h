#pragma once
// Cancellation and deadlines for work that may have to stop early. A Context is a cheap handle
// onto shared state; copies see the same cancellation. Thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/time.h"

namespace emberline::base {

struct CancelContext;

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  /// The background context: never cancelled, no deadline.
  Context() = default;
  [[nodiscard]] static Context Background() { return Context(); }

  [[nodiscard]] bool Done() const;
  /// Why the context ended: &ErrCanceled or &ErrDeadlineExceeded; null while it runs.
  [[nodiscard]] const ErrorKind* Err() const;
  /// Throws base::Error of the ending's kind when the context has ended.
  void Check() const;
  /// Blocks until the context ends.
  void Wait() const;
  /// Blocks until the context ends or the time-out passes; returns whether it ended.
  bool WaitFor(Duration timeout) const;
  [[nodiscard]] std::optional<SteadyTime> Deadline() const;
  /// Time left until the deadline (zero when past); empty without a deadline.
  [[nodiscard]] std::optional<Duration> Remaining() const;

  /// Runs `fn` once when the context ends, on the thread that ends it, or at once when it has already
  /// ended. Returns a function that unregisters it (harmless to call after it ran or more than once).
  std::function<void()> OnDone(std::function<void()> fn) const;

  struct State;

 private:
  friend CancelContext NewChild(const Context& parent, std::optional<SteadyTime> deadline);
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;  // null for the background context
};

/// A derived context with the function that cancels it. Cancelling is idempotent and also releases the
/// context's hold on its parent, so call it when the work is over.
struct CancelContext {
  Context ctx;
  std::function<void()> cancel;
};

/// The common constructor behind WithCancel and WithDeadline.
[[nodiscard]] CancelContext NewChild(const Context& parent, std::optional<Context::SteadyTime> deadline);

/// A child that ends when the parent ends or when cancel is called.
[[nodiscard]] CancelContext WithCancel(const Context& parent);
/// A child that also ends at the deadline (steady clock), with ErrDeadlineExceeded.
[[nodiscard]] CancelContext WithDeadline(const Context& parent, Context::SteadyTime deadline);
[[nodiscard]] CancelContext WithTimeout(const Context& parent, Duration timeout);
/// A context that never ends, whatever the parent does: for work that must complete once begun (a store
/// write during shutdown, say).
[[nodiscard]] Context WithoutCancel(const Context& parent);

/// Sleeps for the duration unless the context ends first; returns false when it ended.
bool SleepFor(const Context& ctx, Duration d);

}  // namespace emberline::base
