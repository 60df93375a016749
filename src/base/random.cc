/*
 * Draws raw bytes from libsodium and shapes them into hexadecimal text, bounded durations and
 * UUIDs. The other functions all go through RandomBytes, which sets the library up on first use.
 */
#include "base/random.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "base/hash.h"

namespace emberline::base {

std::string RandomBytes(size_t n) {
  // Runs once even with concurrent first callers; sodium_init returns 1 when already initialised,
  // which also counts as success.
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium failed to initialise");
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

Duration RandomBelow(Duration d) {
  if (d <= Duration::zero()) return Duration::zero();
  uint64_t r = 0;
  const std::string bytes = RandomBytes(sizeof r);
  std::memcpy(&r, bytes.data(), sizeof r);
  return Duration(static_cast<int64_t>(r % static_cast<uint64_t>(d.count())));
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // Keeps the low four bits and sets the version: 0xAB becomes 0x4B.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace emberline::base
