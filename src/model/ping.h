#pragma once
// The ping message and its marker. Pure functions; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

namespace emberline::model {

/// The text of every ping: "[emberline id=<id>] Reply only: pong".
[[nodiscard]] std::string FormatPing(std::string_view id);

struct ParsedPing {
  std::string id;  // empty when the marker has no id part
  bool found = false;
};

/// Finds the ping marker anywhere in the text. Callers that must tell a ping from a turn that only
/// quotes a marker also check that the trimmed text begins with "[emberline" (BeginsWithMarker).
[[nodiscard]] ParsedPing ParsePing(std::string_view text);

/// True when the text, without surrounding white space, begins with "[emberline".
[[nodiscard]] bool BeginsWithMarker(std::string_view text) noexcept;

/// The lower bound of the 50,000-token bucket of a context size, clamped to 0..1,000,000.
[[nodiscard]] int64_t PingContextBucketOf(int64_t tokens) noexcept;

}  // namespace emberline::model
