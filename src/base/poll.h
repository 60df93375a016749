#pragma once
// Waiting on a condition that another thread or process makes true, for tests and tools that can only
// look: polls it until it holds or a deadline on the steady clock passes. For the caller's thread.

#include <chrono>
#include <functional>
#include <thread>

#include "base/time.h"

namespace emberline::base {

/// Calls `done` until it returns true (true), or until `timeout` has passed since the call began
/// (false), sleeping `every` between calls. However slowly the machine runs, `done` is asked until the
/// time is up, and once more when the deadline passed during a sleep.
inline bool PollUntil(const std::function<bool()>& done, Duration timeout,
                      Duration every = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace emberline::base
