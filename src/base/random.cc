#include "base/random.h"

#include <sodium.h>

#include <stdexcept>

#include "base/hash.h"

namespace emberline::base {

std::string RandomBytes(size_t n) {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium failed to initialise");
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

}  // namespace emberline::base
