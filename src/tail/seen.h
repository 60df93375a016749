#pragma once
// A bounded set (or map) of text keys with first-in-first-out eviction, for recognising records that
// were already counted. Not thread-safe: its owner guards it with its own mutex.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace emberline::tail {

/// Holds at most `max` keys; a new key beyond that evicts the oldest one. With the default value type
/// it is a plain set.
///
/// A follower holds one for every session it follows, with thousands of keys each, so a key costs its
/// bytes and a few more rather than a string and a node of its own: the keys are records in one buffer,
/// in insertion order, each with its length and value before its bytes. The key evicted is always the
/// oldest, so the buffer is a queue whose dead front is dropped from time to time. An open-addressed
/// table of buffer offsets finds the keys. The held keys may take at most 4 GiB together: a Put or Add
/// beyond that throws base::Error and changes nothing.
template <class V = std::monostate>
class Seen {
  static_assert(std::is_trivially_copyable_v<V>, "values are kept as bytes beside their keys");

 public:
  /// Throws base::Error when max is not positive.
  explicit Seen(int max) : max_(max > 0 ? static_cast<size_t>(max) : 0) {
    if (max <= 0) throw base::Error("tail: seen-set capacity must be positive");
  }

  /// True when the key was new (it is then inserted with the zero value); false when it was held, which
  /// changes nothing.
  bool Add(std::string_view key) {
    const size_t hash = Hash(key);
    if (Find(key, hash) != kNone) return false;
    Append(key, V{}, hash);
    return true;
  }

  /// Sets the key's value. A held key keeps its place in the eviction order; a new one, when max keys
  /// are held, takes the place of the oldest.
  void Put(std::string_view key, V value) {
    const size_t hash = Hash(key);
    if (const size_t slot = Find(key, hash); slot != kNone) {
      if constexpr (kValueSize > 0)
        std::memcpy(bytes_.data() + At(slots_[slot] - 1).value, &value, kValueSize);
      return;
    }
    Append(key, value, hash);
  }

  [[nodiscard]] std::optional<V> Get(std::string_view key) const {
    const size_t slot = Find(key, Hash(key));
    if (slot == kNone) return std::nullopt;
    V value{};
    if constexpr (kValueSize > 0) std::memcpy(&value, bytes_.data() + At(slots_[slot] - 1).value, kValueSize);
    return value;
  }

  [[nodiscard]] size_t Len() const noexcept { return count_; }

  void Clear() {
    std::vector<char>().swap(bytes_);
    std::vector<uint32_t>().swap(slots_);
    head_ = 0;
    count_ = 0;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr size_t kValueSize = std::is_empty_v<V> ? 0 : sizeof(V);
  // A length byte of this value says that the length follows in four bytes.
  static constexpr unsigned char kLongKey = 0xff;
  // Slots hold offset + 1 in 32 bits.
  static constexpr size_t kMaxBytes = UINT32_MAX - 1;

  // Where the parts of the record at an offset lie.
  struct Record {
    size_t value;  // offset of the value
    std::string_view key;
    size_t end;  // offset after the record
  };

  static size_t Hash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }
  [[nodiscard]] size_t Mask() const noexcept { return slots_.size() - 1; }

  [[nodiscard]] Record At(size_t offset) const noexcept {
    const char* p = bytes_.data() + offset;
    size_t len = static_cast<unsigned char>(*p);
    size_t header = 1;
    if (len == kLongKey) {
      uint32_t long_len = 0;
      std::memcpy(&long_len, p + 1, sizeof long_len);
      len = long_len;
      header += sizeof long_len;
    }
    const size_t value = offset + header;
    return Record{value, std::string_view(p + header + kValueSize, len), value + kValueSize + len};
  }

  // The table slot that holds the key, or kNone.
  [[nodiscard]] size_t Find(std::string_view key, size_t hash) const noexcept {
    if (slots_.empty()) return kNone;
    for (size_t i = hash & Mask();; i = (i + 1) & Mask()) {
      if (slots_[i] == 0) return kNone;
      if (At(slots_[i] - 1).key == key) return i;
    }
  }

  // Appends a key that is not held, first evicting the oldest when max keys are held.
  void Append(std::string_view key, const V& value, size_t hash) {
    const size_t header = key.size() < kLongKey ? 1 : 1 + sizeof(uint32_t);
    const size_t size = header + kValueSize + key.size();
    if (key.size() > kMaxBytes || size > kMaxBytes - (bytes_.size() - head_)) {
      throw base::Error("tail: seen-set keys would take more than 4 GiB");
    }
    if (count_ == max_) EvictOldest();
    Reserve(size);
    const size_t at = bytes_.size();
    bytes_.resize(at + size);
    char* p = bytes_.data() + at;
    if (header == 1) {
      *p = static_cast<char>(key.size());
    } else {
      *p = static_cast<char>(kLongKey);
      const auto long_len = static_cast<uint32_t>(key.size());
      std::memcpy(p + 1, &long_len, sizeof long_len);
    }
    if constexpr (kValueSize > 0) std::memcpy(p + header, &value, kValueSize);
    if (!key.empty()) std::memcpy(p + header + kValueSize, key.data(), key.size());
    ++count_;
    // Kept at most three quarters full.
    if (4 * count_ > 3 * slots_.size()) {
      Rehash(slots_.empty() ? 16 : 2 * slots_.size());
    } else {
      Insert(at, hash);
    }
  }

  void EvictOldest() {
    const Record oldest = At(head_);
    size_t i = Hash(oldest.key) & Mask();
    while (slots_[i] != head_ + 1) i = (i + 1) & Mask();
    Erase(i);
    head_ = oldest.end;
    --count_;
  }

  // Makes room for a record of `size` bytes at the end. The dead front goes once it is a quarter of the
  // live bytes, so that each byte moved was paid for by evictions; the buffer grows by a quarter, so that
  // little of it stands empty.
  void Reserve(size_t size) {
    if (bytes_.size() + size <= bytes_.capacity()) return;
    const size_t live = bytes_.size() - head_;
    if (head_ > 0 && (head_ >= live / 4 || bytes_.size() + size > kMaxBytes)) {
      std::memmove(bytes_.data(), bytes_.data() + head_, live);
      bytes_.resize(live);
      for (uint32_t& slot : slots_) {
        if (slot != 0) slot -= static_cast<uint32_t>(head_);
      }
      head_ = 0;
      if (bytes_.size() + size <= bytes_.capacity()) return;
    }
    bytes_.reserve(std::max({bytes_.size() + size, bytes_.capacity() + bytes_.capacity() / 4, size_t{4096}}));
  }

  // Enters the record at `offset` into the table; its key is not in it yet.
  void Insert(size_t offset, size_t hash) noexcept {
    size_t i = hash & Mask();
    while (slots_[i] != 0) i = (i + 1) & Mask();
    slots_[i] = static_cast<uint32_t>(offset + 1);
  }

  // Empties a slot, moving later entries of its probe run back so that no search stops short.
  void Erase(size_t slot) noexcept {
    size_t hole = slot;
    for (size_t i = (slot + 1) & Mask(); slots_[i] != 0; i = (i + 1) & Mask()) {
      const size_t home = Hash(At(slots_[i] - 1).key) & Mask();
      // The entry at i may fill the hole when its home is not in the cyclic range (hole, i].
      if (((i - home) & Mask()) >= ((i - hole) & Mask())) {
        slots_[hole] = slots_[i];
        hole = i;
      }
    }
    slots_[hole] = 0;
  }

  // A table of `size` slots (a power of two) over every held record.
  void Rehash(size_t size) {
    std::vector<uint32_t>(size, 0).swap(slots_);
    for (size_t offset = head_; offset < bytes_.size();) {
      const Record rec = At(offset);
      Insert(offset, Hash(rec.key));
      offset = rec.end;
    }
  }

  size_t max_;
  size_t count_ = 0;
  size_t head_ = 0;              // offset of the oldest record
  std::vector<char> bytes_;      // from head_, the held keys' records, oldest first: length, value, key
  std::vector<uint32_t> slots_;  // offset + 1 of each held key's record; 0 is an empty slot
};

}  // namespace emberline::tail
