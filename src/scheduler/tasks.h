#pragma once
// A counted group of tasks, each on a thread of its own, that the owner can wait for: the scheduler's
// delivery and sweep tasks, which must never outlive its main loop. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <thread>

namespace emberline::scheduler {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  /// Waits for every task still running.
  ~TaskGroup() { Wait(); }

  /// Starts `fn` on a new thread and counts it until it returns. `fn` must not throw.
  void Start(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    ReapLocked();
    tasks_.emplace_back();
    auto it = std::prev(tasks_.end());
    // The new thread marks itself done under the lock, so it cannot run ahead of the assignment below.
    it->thread = std::thread([this, it, fn = std::move(fn)] {
      fn();
      std::lock_guard done_lock(mu_);
      it->done = true;
      --running_;
      cv_.notify_all();
    });
    ++running_;
  }

  /// Blocks until every task started so far has returned and its thread has ended.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
    // Done threads need the lock no more, so joining them under it cannot deadlock; joining makes sure
    // that no thread touches this group once Wait returns.
    ReapLocked();
  }

  /// The number of tasks that have not returned yet.
  [[nodiscard]] size_t Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };

  void ReapLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      if (it->thread.joinable()) it->thread.join();
      it = tasks_.erase(it);
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::list<Task> tasks_;
  size_t running_ = 0;
};

}  // namespace emberline::scheduler
