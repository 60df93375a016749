/*
 * Computes SHA-256 and 128-bit FNV-1a digests and turns raw bytes into hex text. The SHA-256 path
 * sets up libsodium before it hashes. The FNV path folds its input into a running state, which can
 * be read at any point without ending it.
 */
#include "base/hash.h"

#include <sodium.h>

#include <stdexcept>


namespace emberline::base {
namespace {

void InitSodium() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure. The result is kept, so after a failure later calls throw too.
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium failed to initialise");
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  InitSodium();
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

std::string Sha256Hex(std::string_view data) {
  const Sha256Digest d = Sha256(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // As a signed char, 0xff would shift to a negative table index.
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void Fnv128a::Write(std::string_view data) noexcept {
  // The prime is 2^88 + 0x13b; the unsigned product wraps modulo 2^128, as FNV requires.
  constexpr Uint128 kPrime = (static_cast<Uint128>(0x0000000001000000ULL) << 64) | 0x000000000000013BULL;
  for (const char c : data) {
    state_ ^= static_cast<unsigned char>(c);
    state_ *= kPrime;
  }
}

std::array<uint8_t, 16> Fnv128a::Sum() const noexcept {
  std::array<uint8_t, 16> out{};
  // i = 0 shifts by 120 and takes the top byte; i = 15 shifts by 0 and takes the lowest.
  for (int i = 0; i < 16; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(state_ >> (8 * (15 - i)));
  return out;
}

std::string Fnv128a::HexSum() const {
  const auto s = Sum();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

}  // namespace emberline::base
