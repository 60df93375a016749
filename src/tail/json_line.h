#pragma once
// Parsing JSON lines with simdjson on demand, for the followers of agent files: a parser whose buffers
// are reused from line to line, the padded copy of a line it reads from, the walk over an object's
// fields that both followers use, and the time stamps of their records. Not thread-safe: a LineParser or
// a PaddedLine belongs to one reader at a time; the functions are.

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/time.h"
#include "tail/tailer.h"

namespace emberline::tail {

/// Scratch memory above this is released by Shrink.
inline constexpr size_t kKeepScratch = size_t{256} << 10;

/// A copy of one line followed by the padding that simdjson reads past the end of its input, in storage
/// that is reused from line to line.
class PaddedLine {
 public:
  /// The line's copy, valid until the next call of Copy or Shrink. Any bytes may be given.
  [[nodiscard]] simdjson::padded_string_view Copy(std::string_view line);
  /// Releases the storage when it grew past kKeepScratch.
  void Shrink() noexcept;
  [[nodiscard]] size_t Capacity() const noexcept { return capacity_; }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;  // bytes of data_, padding included
};

/// Parses one line at a time with simdjson on demand. Its buffers grow by doubling up to kKeepScratch,
/// so that a stream of ever longer lines does not allocate (and fault in fresh pages) at each one, and
/// beyond it to what a line needs; Shrink gives back what one long line made them grow to: unlike the
/// read buffer's pages, its buffers cost little to allocate again, and kept they stand beside the next
/// allocations of the heap.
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
  /// Releases the buffers when they grew past kKeepScratch.
  void Shrink();
  [[nodiscard]] size_t Capacity() const noexcept { return parser_->capacity(); }

 private:
  [[nodiscard]] simdjson::error_code Fit(size_t size);

  PaddedLine padded_;
  std::unique_ptr<simdjson::ondemand::parser> parser_;
};

/// The first double quote or backslash at or after `p`, which lies inside a JSON string of a parsed
/// document. Reads 16 bytes at a time: a document's strings are closed (else it does not parse) and its
/// input is followed by simdjson's padding, so no read passes the padding.
[[nodiscard]] inline const char* QuoteOrEscape(const char* p) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i escape = _mm_set1_epi8('\\');
  for (;; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, escape))));
    if (mask != 0) return p + __builtin_ctz(mask);
  }
#else
  while (*p != '"' && *p != '\\') ++p;
  return p;
#endif
}

/// Each field of the object to `on_field(key, value)`, where value is an lvalue reference, in document
/// order and to the end of the object; false when the document is broken or on_field returns false. A
/// field whose value on_field leaves unread is skipped. The key is given as written, in the input, unless
/// it holds an escape: only such a key is unescaped, into the parser's string buffer, which costs a call
/// and a copy.
template <class OnField>
[[nodiscard]] bool ForEachField(simdjson::ondemand::object& object, OnField&& on_field) {
  for (auto item : object) {
    // The field is used where the iterator made it: copying it out costs more than the rest of a field.
    if (item.error() != simdjson::SUCCESS) return false;
    simdjson::ondemand::field& field = item.value_unsafe();
    const char* const begin = field.key().raw();
    const char* const end = QuoteOrEscape(begin);
    std::string_view key(begin, static_cast<size_t>(end - begin));
    if (*end != '"' && field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    if (!on_field(key, field.value())) return false;
  }
  return true;
}

/// Reads the time of a record, RFC 3339 text; anything unreadable is the zero time. The form the agents
/// write ("2026-12-16T10:00:00.123Z") is read on a short road of its own, with the general reader's
/// checks and result.
[[nodiscard]] base::Time ParseLineTime(std::string_view text) noexcept;

/// The parser of the calling thread, for handlers of a Tailer: one per reading thread rather than one
/// per file. Every Tailer read gives back, when it ends, what a long line made it grow to.
[[nodiscard]] LineParser& ThreadParser();
/// Shrink on the calling thread's parser, when it has one.
void ShrinkThreadParser();
/// Destroys the calling thread's parser; the next ThreadParser makes a new one.
void ReleaseThreadParser();

}  // namespace emberline::tail
