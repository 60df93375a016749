#pragma once
// A bounded queue between threads whose Offer never blocks: a full queue drops what is offered.
// Used for event subscribers, which must never hold up the sender. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace emberline::base {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  /// Adds the item unless the queue is full or closed; returns whether it was added. Never blocks.
  bool Offer(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  /// The oldest item, waiting up to the time-out; empty on time-out, or when the queue is closed and empty.
  std::optional<T> Receive(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  /// The oldest item, waiting until one arrives or the queue is closed (then empty once drained).
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  /// The oldest item if there is one, without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  /// Refuses further offers and wakes receivers; items already queued can still be received.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  [[nodiscard]] bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  [[nodiscard]] size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  [[nodiscard]] size_t Capacity() const noexcept { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace emberline::base
