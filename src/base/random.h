#pragma once
// Cryptographically random bytes from the system's source. Thread-safe.

#include <cstddef>
#include <string>

namespace emberline::base {

/// n random bytes.
[[nodiscard]] std::string RandomBytes(size_t n);
/// n random bytes as 2n lower-case hexadecimal digits.
[[nodiscard]] std::string RandomHex(size_t n);

}  // namespace emberline::base
