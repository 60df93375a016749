/*
 * Adds and subtracts token counts without wrapping, and builds the sums of Usage on that. Each sum
 * in Usage goes through AddCounts, so a total that no longer fits stays at the limit. With counts
 * of mixed sign the order of additions matters once a partial sum has saturated.
 */
#include "model/types.h"

#include <limits>

namespace emberline::model {

int64_t AddCounts(int64_t a, int64_t b) noexcept {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // An addition overflows only when both operands have the same sign, so the sign of b tells which
  // limit was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t SubtractCounts(int64_t a, int64_t b) noexcept {
  int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  // A subtraction overflows upwards only for a negative b: kMax - (-1) gives the maximum, kMin - 1
  // the minimum.
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t Usage::Context() const noexcept { return AddCounts(AddCounts(input, cache_read), CacheWrite()); }

int64_t Usage::CacheWrite() const noexcept { return AddCounts(cache_write_5m, cache_write_1h); }

void Usage::Add(const Usage& other) noexcept {
  input = AddCounts(input, other.input);
  output = AddCounts(output, other.output);
  cache_read = AddCounts(cache_read, other.cache_read);
  cache_write_5m = AddCounts(cache_write_5m, other.cache_write_5m);
  cache_write_1h = AddCounts(cache_write_1h, other.cache_write_1h);
}

}  // namespace emberline::model
