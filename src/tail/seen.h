#pragma once
// A bounded set (or map) of text keys with first-in-first-out eviction, for recognising records that
// were already counted. Not thread-safe: its owner guards it with its own mutex.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace emberline::tail {

/// Holds at most `max` keys; a new key beyond that evicts the oldest one. With the default value type
/// it is a plain set. Each key is stored once, in the eviction ring; the index over it is an open-
/// addressed table of ring positions that grows with the number of keys held.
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
    if (Find(key) != kNone) return false;
    Put(key, V{});
    return true;
  }

  /// Sets the key's value. A held key keeps its place in the eviction order; a new one, when max keys
  /// are held, takes the place of the oldest.
  void Put(std::string_view key, V value) {
    if (const size_t slot = Find(key); slot != kNone) {
      ring_[slots_[slot] - 1].value = std::move(value);
      return;
    }
    size_t at = ring_.size();
    if (ring_.size() < max_) {
      ring_.push_back(Entry{std::string(key), std::move(value)});
      Grow();
    } else {
      at = next_;
      Erase(Find(ring_[at].key));
      ring_[at].key.assign(key);
      ring_[at].value = std::move(value);
      next_ = (next_ + 1) % max_;
    }
    Insert(at);
  }

  [[nodiscard]] std::optional<V> Get(std::string_view key) const {
    const size_t slot = Find(key);
    if (slot == kNone) return std::nullopt;
    return ring_[slots_[slot] - 1].value;
  }

  [[nodiscard]] size_t Len() const noexcept { return ring_.size(); }

  void Clear() {
    std::vector<Entry>().swap(ring_);
    std::vector<uint32_t>().swap(slots_);
    next_ = 0;
  }

 private:
  struct Entry {
    std::string key;
    V value;
  };
  static constexpr size_t kNone = SIZE_MAX;

  static size_t Hash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }
  [[nodiscard]] size_t Mask() const noexcept { return slots_.size() - 1; }

  // The table slot that holds the key, or kNone.
  [[nodiscard]] size_t Find(std::string_view key) const noexcept {
    if (slots_.empty()) return kNone;
    for (size_t i = Hash(key) & Mask();; i = (i + 1) & Mask()) {
      if (slots_[i] == 0) return kNone;
      if (ring_[slots_[i] - 1].key == key) return i;
    }
  }

  // Enters ring position `at` into the table; its key is not in it yet.
  void Insert(size_t at) {
    size_t i = Hash(ring_[at].key) & Mask();
    while (slots_[i] != 0) i = (i + 1) & Mask();
    slots_[i] = static_cast<uint32_t>(at + 1);
  }

  // Empties a slot, moving later entries of its probe run back so that no search stops short.
  void Erase(size_t slot) {
    size_t hole = slot;
    for (size_t i = (slot + 1) & Mask(); slots_[i] != 0; i = (i + 1) & Mask()) {
      const size_t home = Hash(ring_[slots_[i] - 1].key) & Mask();
      // The entry at i may fill the hole when its home is not in the cyclic range (hole, i].
      if (((i - home) & Mask()) >= ((i - hole) & Mask())) {
        slots_[hole] = slots_[i];
        hole = i;
      }
    }
    slots_[hole] = 0;
  }

  // Keeps the table at most half full as keys are added.
  void Grow() {
    if (2 * ring_.size() <= slots_.size()) return;
    size_t size = slots_.empty() ? 16 : 2 * slots_.size();
    while (size < 2 * ring_.size()) size *= 2;
    std::vector<uint32_t>(size, 0).swap(slots_);
    for (size_t at = 0; at + 1 < ring_.size(); ++at) Insert(at);  // the newest is entered by Put
  }

  size_t max_;
  std::vector<Entry> ring_;      // keys in insertion order; used as a ring once full
  std::vector<uint32_t> slots_;  // ring position + 1 of each held key; 0 is an empty slot
  size_t next_ = 0;              // ring position of the oldest key once full
};

}  // namespace emberline::tail
