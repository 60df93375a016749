#pragma once
// A bounded set (or map) of text keys with first-in-first-out eviction, for recognising records that
// were already counted. Not thread-safe: its owner guards it with its own mutex.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"

namespace emberline::tail {

/// Holds at most `max` keys; a new key beyond that evicts the oldest one. With the default value type
/// it is a plain set.
template <class V = std::monostate>
class Seen {
 public:
  /// Throws base::Error when max is not positive.
  explicit Seen(int max) : max_(max > 0 ? static_cast<size_t>(max) : 0) {
    if (max <= 0) throw base::Error("tail: seen-set capacity must be positive");
  }

  /// True when the key was new (it is then inserted with the zero value); false when it was held, which
  /// changes nothing.
  bool Add(std::string_view key) {
    if (m_.find(key) != m_.end()) return false;
    Put(key, V{});
    return true;
  }

  /// Sets the key's value. A held key keeps its place in the eviction order; a new one, when max keys
  /// are held, takes the place of the oldest.
  void Put(std::string_view key, V value) {
    if (const auto it = m_.find(key); it != m_.end()) {
      it->second = std::move(value);
      return;
    }
    std::string k(key);
    if (order_.size() < max_) {
      order_.push_back(k);
    } else {
      m_.erase(order_[next_]);
      order_[next_] = k;
      next_ = (next_ + 1) % max_;
    }
    m_.emplace(std::move(k), std::move(value));
  }

  [[nodiscard]] std::optional<V> Get(std::string_view key) const {
    const auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }

  [[nodiscard]] size_t Len() const noexcept { return m_.size(); }

  void Clear() {
    m_.clear();
    order_.clear();
    next_ = 0;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  size_t max_;
  std::unordered_map<std::string, V, Hash, std::equal_to<>> m_;
  std::vector<std::string> order_;  // keys in insertion order; used as a ring once full
  size_t next_ = 0;                 // ring position of the oldest key once full
};

}  // namespace emberline::tail
