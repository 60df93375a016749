#pragma once
// Test helpers: an Ed25519 key pair from a fixed seed, and feeds signed with it.

#include <sodium.h>

#include <string>
#include <string_view>

#include "base/hash.h"

namespace emberline::update {

/// The signing key of the tests' release tooling. Ed25519 is deterministic, so the same seed and message
/// always give the same signature.
class TestSigner {
 public:
  TestSigner() {
    if (sodium_init() < 0) abort();
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i + 1);
    crypto_sign_seed_keypair(pk_, sk_, seed);
  }
  /// 64 lower-case hexadecimal digits.
  [[nodiscard]] std::string PublicKey() const {
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(pk_), sizeof pk_));
  }
  /// The signature of the message, 128 lower-case hexadecimal digits.
  [[nodiscard]] std::string Sign(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk_);
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
  }
  /// The canonical text with its "signature" member added at the end: a feed as the tooling publishes it.
  [[nodiscard]] std::string Signed(std::string_view canonical) const {
    std::string out(canonical.substr(0, canonical.size() - 1));
    return out + ",\"signature\":\"" + Sign(canonical) + "\"}";
  }

 private:
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
};

}  // namespace emberline::update
