#pragma once
// Parsing JSON lines with simdjson on demand, for the followers of agent files: a parser whose buffers
// are reused from line to line, and the padded copy of a line it reads from. Not thread-safe: a
// LineParser or a PaddedLine belongs to one reader at a time.

#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/time.h"
#include "tail/tailer.h"

namespace emberline::tail {

/// Scratch memory above this is released by Shrink, once no line needs it or past kScratchHighWater.
inline constexpr size_t kKeepScratch = size_t{256} << 10;
/// Scratch sized for a line longer than this is released by the first Shrink after the line.
inline constexpr size_t kScratchHighWater = size_t{4} << 20;

/// A copy of one line followed by the padding that simdjson reads past the end of its input, in storage
/// that is reused from line to line.
class PaddedLine {
 public:
  /// The line's copy, valid until the next call of Copy or Shrink. Any bytes may be given.
  [[nodiscard]] simdjson::padded_string_view Copy(std::string_view line);
  /// Releases the storage when it grew past kKeepScratch and no line since the last Shrink needed that
  /// much, or when it was sized for a line longer than kScratchHighWater: long lines come in runs, and
  /// growing again for each would cost more than keeping the storage until a read that fits without.
  void Shrink() noexcept;
  [[nodiscard]] size_t Capacity() const noexcept { return capacity_; }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;  // bytes of data_, padding included
  size_t needed_ = 0;    // the longest line copied since the last Shrink
};

/// Parses one line at a time with simdjson on demand. Its buffers grow by doubling up to kKeepScratch,
/// so that a stream of ever longer lines does not allocate (and fault in fresh pages) at each one, and
/// beyond it to what a line needs; Shrink gives back what long lines made them grow to, by the rule of
/// PaddedLine::Shrink.
class LineParser {
 public:
  LineParser();
  /// Starts the document of a copy of the line; an error when the line cannot be read as JSON. The
  /// document, and every string read from it, is valid until the next call of Iterate, IterateInPlace
  /// or Shrink.
  [[nodiscard]] simdjson::error_code Iterate(std::string_view line, simdjson::ondemand::document& doc);
  /// As Iterate, without the copy: the line must be followed by at least kLinePadding readable bytes, as
  /// the lines a Tailer delivers are. They must stay unchanged while the document is read.
  [[nodiscard]] simdjson::error_code IterateInPlace(std::string_view line, simdjson::ondemand::document& doc);
  /// Releases the buffers when they grew past kKeepScratch and no line since the last Shrink needed
  /// that much, or when they were sized for a line longer than kScratchHighWater.
  void Shrink();
  [[nodiscard]] size_t Capacity() const noexcept { return parser_->capacity(); }

 private:
  [[nodiscard]] simdjson::error_code Fit(size_t size);

  PaddedLine padded_;
  std::unique_ptr<simdjson::ondemand::parser> parser_;
  size_t needed_ = 0;  // the longest line parsed since the last Shrink
};

/// Reads the time of a record, RFC 3339 text; anything unreadable is the zero time. The form the agents
/// write ("2026-12-16T10:00:00.123Z") is read on a short road of its own, with the general reader's
/// checks and result.
[[nodiscard]] base::Time ParseLineTime(std::string_view text) noexcept;

/// The parser of the calling thread, for handlers of a Tailer: one per reading thread rather than one
/// per file. Every Tailer read ends with its Shrink.
[[nodiscard]] LineParser& ThreadParser();
/// Shrink on the calling thread's parser, when it has one.
void ShrinkThreadParser();
/// Destroys the calling thread's parser; the next ThreadParser makes a new one.
void ReleaseThreadParser();

}  // namespace emberline::tail
