/*
 * Writes the ping message, finds its marker again in a text and sorts context sizes into buckets.
 * FormatPing and the pattern in Marker must agree: an id with characters other than letters,
 * digits, "_" and "-" is written unchanged but not found by ParsePing. The pattern is compiled
 * once and only read after that.
 */
#include "model/ping.h"

#include <re2/re2.h>

#include "base/format.h"

namespace emberline::model {
namespace {

const re2::RE2& Marker() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const re2::RE2 marker(R"(\[emberline(?: id=([A-Za-z0-9_-]+))?\])");
  return marker;
}

// Compiled with the program, not at the first ping.
[[maybe_unused]] const re2::RE2& kMarkerAtStart = Marker();

}  // namespace

std::string FormatPing(std::string_view id) {
  std::string out = "[emberline id=";
  out += id;
  out += "] Reply only: pong";
  return out;
}

ParsedPing ParsePing(std::string_view text) {
  ParsedPing out;
  re2::StringPiece id;
  if (re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), Marker(), &id)) {
    out.found = true;
    out.id.assign(id.data(), id.size());
  }
  return out;
}

bool BeginsWithMarker(std::string_view text) noexcept {
  size_t i = 0;
  while (i < text.size() && base::IsAsciiSpace(text[i])) ++i;
  // Compares the opening only; whether the marker is complete is for ParsePing to decide.
  return text.substr(i).starts_with("[emberline");
}

int64_t PingContextBucketOf(int64_t tokens) noexcept {
  if (tokens < 0) tokens = 0;
  if (tokens > 1'000'000) tokens = 1'000'000;
  // Integer division drops the remainder, so 123'456 becomes 2 * 50'000 = 100'000.
  return tokens / 50'000 * 50'000;
}

}  // namespace emberline::model
