#pragma once
// Model prices and the money figures built from them: what a call cost, what re-writing a cache costs,
// what a ping costs, how often to ping and how many pings a re-write is worth. A table is built once and
// only read afterwards, so any number of threads may use it without a lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "model/types.h"

namespace re2 {
class RE2;
}

namespace emberline::pricing {

using base::Duration;

/// One row of the table; prices are US dollars per million tokens.
struct Price {
  std::string name;   // display name, used in error messages
  std::string match;  // regular expression matched anywhere in the normalised model name
  double input = 0;   // input tokens not served from the cache
  double output = 0;
  double read = 0;      // tokens read from the cache
  double write_5m = 0;  // tokens written to the cache for 5 minutes; 0 = none
  double write_1h = 0;  // tokens written to the cache for 1 hour; 0 = none
  /// Set when the table is compiled; a row without it never matches.
  std::shared_ptr<const re2::RE2> pattern;

  /// The price of writing the cache with this lifetime: the 1-hour price for lifetimes above 5 minutes
  /// when there is one, else the 5-minute price when there is one, else the input price.
  [[nodiscard]] double WritePrice(Duration cache_ttl) const noexcept;
  /// Dollars for the usage.
  [[nodiscard]] double Cost(const model::Usage& usage) const noexcept;
  /// What re-writing these tokens would have cost more than reading them from the cache.
  [[nodiscard]] double Avoided(int64_t tokens, Duration cache_ttl) const noexcept;
};

/// An ordered list of rows; the first row that matches a model name prices it.
class Table {
 public:
  Table() = default;
  /// Compiles the rows in order; throws base::Error with the first bad row's message.
  explicit Table(std::vector<Price> prices);

  [[nodiscard]] const std::vector<Price>& Prices() const noexcept { return prices_; }
  /// The first row whose pattern matches the normalised name; empty for an empty or unknown name.
  [[nodiscard]] std::optional<Price> Lookup(std::string_view model_name) const;
  /// The cost figures of a model at a context size, cache lifetime and ping margin.
  [[nodiscard]] model::Costs Costs(std::string_view model_name, int64_t context_tokens, Duration cache_ttl,
                                   Duration margin) const;

 private:
  std::vector<Price> prices_;
};

/// A new table of the built-in rows.
[[nodiscard]] Table Default();

/// The table for a price file: its rows, then the built-in rows unless it sets "replace". A missing file
/// (or an empty path) gives the built-in table. Throws base::Error: the read error as it is, or
/// "pricing: <path>: <reason>" for a file that does not decode or holds a bad row.
[[nodiscard]] Table Load(const std::string& path);

/// The model name as rows are matched against it: trimmed, lower case, without a "[...]" suffix and
/// without the provider prefixes.
[[nodiscard]] std::string Normalize(std::string_view model_name);

/// The ping interval: the lifetime minus the margin, never less than half the lifetime, never negative.
[[nodiscard]] Duration Interval(Duration cache_ttl, Duration margin) noexcept;

/// How many pings, each reading the context once, cost no more than one re-write of it; 0 unless the
/// read price is above 0 and the write price above it.
[[nodiscard]] int64_t BreakEvenPings(double write_price, double read_price) noexcept;

}  // namespace emberline::pricing
