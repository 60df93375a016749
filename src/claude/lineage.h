#pragma once
// The transcript follower's record of where its newest records belong (the exchange of a ping, the line
// of the conversation), by record id. Not thread-safe: the follower guards it with its own mutex.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace emberline::claude::internal {

/// Where one record belongs, as the transcript follower notes it.
struct Link {
  int64_t exchange = 0;  // the serial of the ping whose exchange the record is part of; 0 for none
  int64_t line = 0;      // the id of its line of the conversation
  int64_t depth = 0;     // its place on that line: 1 for the line's first record
  int64_t call = -1;     // the sequence number of the newest model call on the line up to it; -1 for none
};

/// The values of the last kMax record ids put, the oldest evicted first. The follower puts and looks up
/// an id for every record it reads, so this costs two hashes a record and no allocation: an id is held
/// as its 64-bit hash (KeyOf), which stands for the id itself (a lookup takes one id for another with a
/// chance of about 1 in 10^16), in a fixed ring with an open-addressed index.
template <class Value>
class BasicLineage {
 public:
  static constexpr size_t kMax = 256;

  /// The 64-bit hash an id is held as.
  [[nodiscard]] static uint64_t KeyOf(std::string_view id) noexcept {
    return std::hash<std::string_view>{}(id);
  }

  /// Sets the id's value. A held id keeps its place in the eviction order; a new one, when kMax ids are
  /// held, takes the place of the oldest.
  void Put(std::string_view id, const Value& value) noexcept { PutKey(KeyOf(id), value); }
  /// Put of an id by its KeyOf.
  void PutKey(uint64_t key, const Value& value) noexcept {
    if (const size_t slot = Find(key); slot != kNone) {
      ring_[slots_[slot] - 1].value = value;
      return;
    }
    if (count_ == kMax) {
      Erase(Find(ring_[next_].key));
    } else {
      ++count_;
    }
    ring_[next_] = Entry{key, value};
    size_t i = Home(key);
    while (slots_[i] != 0) i = (i + 1) & kMask;
    slots_[i] = static_cast<uint16_t>(next_ + 1);
    next_ = (next_ + 1) % kMax;
  }

  [[nodiscard]] std::optional<Value> Get(std::string_view id) const noexcept { return GetKey(KeyOf(id)); }
  /// Get of an id by its KeyOf.
  [[nodiscard]] std::optional<Value> GetKey(uint64_t key) const noexcept {
    const size_t slot = Find(key);
    if (slot == kNone) return std::nullopt;
    return ring_[slots_[slot] - 1].value;
  }

  [[nodiscard]] size_t Len() const noexcept { return count_; }

  void Clear() noexcept {
    slots_.fill(0);
    next_ = 0;
    count_ = 0;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  // Kept at most half full, so that a probe run stays short.
  static constexpr size_t kSlots = 2 * kMax;
  static constexpr size_t kMask = kSlots - 1;
  static_assert((kSlots & kMask) == 0, "the index has a power of two of slots");

  struct Entry {
    uint64_t key = 0;
    Value value{};
  };

  static size_t Home(uint64_t key) noexcept { return static_cast<size_t>(key) & kMask; }

  // The index slot that holds the key, or kNone.
  [[nodiscard]] size_t Find(uint64_t key) const noexcept {
    for (size_t i = Home(key);; i = (i + 1) & kMask) {
      if (slots_[i] == 0) return kNone;
      if (ring_[slots_[i] - 1].key == key) return i;
    }
  }

  // Empties a slot, moving later entries of its probe run back so that no search stops short.
  void Erase(size_t slot) noexcept {
    size_t hole = slot;
    for (size_t i = (slot + 1) & kMask; slots_[i] != 0; i = (i + 1) & kMask) {
      const size_t home = Home(ring_[slots_[i] - 1].key);
      // The entry at i may fill the hole when its home is not in the cyclic range (hole, i].
      if (((i - home) & kMask) >= ((i - hole) & kMask)) {
        slots_[hole] = slots_[i];
        hole = i;
      }
    }
    slots_[hole] = 0;
  }

  std::array<Entry, kMax> ring_{};
  std::array<uint16_t, kSlots> slots_{};  // ring index + 1; 0 for an empty slot
  size_t next_ = 0;                       // the ring entry the next new id takes
  size_t count_ = 0;
};

/// The ring of plain values, as its tests use it.
using Lineage = BasicLineage<int64_t>;

}  // namespace emberline::claude::internal
