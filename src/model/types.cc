#include "model/types.h"

namespace emberline::model {

void Usage::Add(const Usage& other) noexcept {
  input += other.input;
  output += other.output;
  cache_read += other.cache_read;
  cache_write_5m += other.cache_write_5m;
  cache_write_1h += other.cache_write_1h;
}

}  // namespace emberline::model
