#pragma once
// Cryptographically random bytes from the system's source. Thread-safe.

#include <cstddef>
#include <string>

#include "base/time.h"

namespace emberline::base {

/// n random bytes.
[[nodiscard]] std::string RandomBytes(size_t n);
/// n random bytes as 2n lower-case hexadecimal digits.
[[nodiscard]] std::string RandomHex(size_t n);
/// A random duration in [0, d); zero when d is not above 0.
[[nodiscard]] Duration RandomBelow(Duration d);
/// A random version-4 UUID in lower-case 8-4-4-4-12 form.
[[nodiscard]] std::string NewUUID();

}  // namespace emberline::base
