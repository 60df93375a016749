#pragma once
// Hashes: SHA-256 (libsodium) and FNV-1a 128-bit. Pure functions and value types; thread-safe.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace emberline::base {

using Sha256Digest = std::array<uint8_t, 32>;

[[nodiscard]] Sha256Digest Sha256(std::string_view data);
[[nodiscard]] std::string Sha256Hex(std::string_view data);

/// Lower-case hexadecimal digits of the bytes.
[[nodiscard]] std::string HexEncode(std::string_view bytes);

/// FNV-1a with 128-bit state; Sum() gives the 16 bytes big-endian, as hash/fnv's New128a does.
__extension__ using Uint128 = unsigned __int128;

class Fnv128a {
 public:
  void Write(std::string_view data) noexcept;
  [[nodiscard]] std::array<uint8_t, 16> Sum() const noexcept;
  [[nodiscard]] std::string HexSum() const;

 private:
  Uint128 state_ = (static_cast<Uint128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
};

}  // namespace emberline::base
