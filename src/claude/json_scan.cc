#include "claude/json_scan.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/format.h"

namespace emberline::claude::internal {
namespace {

constexpr std::string_view kTypeKey = R"("type":")";
constexpr std::string_view kSidechainPair = R"("isSidechain":true)";
static_assert(kTypeKey[2] == 'y' && kTypeKey[6] == ':');
static_assert(kSidechainPair[3] == 'S' && kSidechainPair[13] == ':');
constexpr std::string_view kSubtypePairs[] = {
    R"("subtype":"turn_duration")",
    R"("subtype":"compact_boundary")",
    R"("subtype":"away_summary")",
};

// Finds the needle by testing two of its bytes, at offsets a < b chosen to be rare in transcript text,
// for a vector of start positions at a time, and comparing the whole needle only where both match.
// glibc's memmem tests one position at a time, which made it the costliest step of reading a transcript.
// The loads for starts i..i+W-1 read up to text[i + W - 1 + b], inside the text while i + W - 1 <= last.

const char* FindTail(std::string_view text, std::string_view needle, size_t a, size_t b, size_t i) noexcept {
  const char* s = text.data();
  const size_t m = needle.size();
  for (const size_t last = text.size() - m; i <= last; ++i) {
    if (s[i + a] == needle[a] && s[i + b] == needle[b] && std::memcmp(s + i, needle.data(), m) == 0)
      return s + i;
  }
  return nullptr;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) const char* FindAvx2(std::string_view text, std::string_view needle, size_t a,
                                                     size_t b) noexcept {
  const char* s = text.data();
  const size_t m = needle.size();
  const size_t last = text.size() - m;
  const __m256i va = _mm256_set1_epi8(needle[a]);
  const __m256i vb = _mm256_set1_epi8(needle[b]);
  size_t i = 0;
  for (; i + 31 <= last; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + a));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + b));
    auto mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(x, va), _mm256_cmpeq_epi8(y, vb))));
    for (; mask != 0; mask &= mask - 1) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(s + at, needle.data(), m) == 0) return s + at;
    }
  }
  return FindTail(text, needle, a, b, i);
}
#endif

}  // namespace

const char* FindByProbes(std::string_view text, std::string_view needle, size_t a, size_t b,
                         bool allow_avx2) noexcept {
  if (text.size() < needle.size()) return nullptr;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && allow_avx2) return FindAvx2(text, needle, a, b);
#else
  (void)allow_avx2;
#endif
  size_t i = 0;
#if defined(__SSE2__)
  const char* s = text.data();
  const size_t m = needle.size();
  const size_t last = text.size() - m;
  const __m128i va = _mm_set1_epi8(needle[a]);
  const __m128i vb = _mm_set1_epi8(needle[b]);
  for (; i + 15 <= last; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + b));
    auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(y, vb))));
    for (; mask != 0; mask &= mask - 1) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(s + at, needle.data(), m) == 0) return s + at;
    }
  }
#endif
  return FindTail(text, needle, a, b, i);
}

namespace {

const char* Find(std::string_view text, std::string_view needle, size_t a, size_t b) noexcept {
  return FindByProbes(text, needle, a, b, true);
}

// Whether `rest` begins with the value and its closing quote.
bool ValueIs(std::string_view rest, std::string_view value) {
  return rest.size() > value.size() && rest.starts_with(value) && rest[value.size()] == '"';
}

enum class TypeValue { kOther, kKept, kSystem };

TypeValue Classify(std::string_view rest) {
  if (rest.empty()) return TypeValue::kOther;
  switch (rest[0]) {
    case 'a':
      if (ValueIs(rest, "assistant") || ValueIs(rest, "attachment") || ValueIs(rest, "ai-title") ||
          ValueIs(rest, "api-request")) {
        return TypeValue::kKept;
      }
      break;
    case 'u':
      if (ValueIs(rest, "user")) return TypeValue::kKept;
      break;
    case 'c':
      if (ValueIs(rest, "custom-title")) return TypeValue::kKept;
      break;
    case 's':
      if (ValueIs(rest, "system")) return TypeValue::kSystem;
      break;
    default:
      break;
  }
  return TypeValue::kOther;
}

}  // namespace

bool Contains(std::string_view text, std::string_view needle) noexcept {
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;  // also keeps an empty view's null data from memmem
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

bool KeepTranscriptLine(std::string_view line) noexcept {
  bool kept = false;
  bool system = false;
  size_t pos = 0;
  while (!kept && pos < line.size()) {
    const char* hit = Find(line.substr(pos), kTypeKey, 2, 6);  // 'y' and ':'
    if (hit == nullptr) break;
    pos = static_cast<size_t>(hit - line.data()) + kTypeKey.size();
    switch (Classify(line.substr(pos))) {
      case TypeValue::kKept:
        kept = true;
        break;
      case TypeValue::kSystem:
        system = true;
        break;
      case TypeValue::kOther:
        break;
    }
  }
  if (!kept && system) {
    for (std::string_view pair : kSubtypePairs) {
      if (Contains(line, pair)) {
        kept = true;
        break;
      }
    }
  }
  return kept && Find(line, kSidechainPair, 3, 13) == nullptr;  // 'S' and ':'
}

bool ReadString(simdjson::ondemand::value& v, std::string_view& out) {
  // The value's first byte tells its type, as simdjson's own type() reads it.
  const std::string_view token = v.raw_json_token();
  if (token.empty()) return false;
  if (token[0] == 'n') {
    out = {};
    return true;
  }
  if (token[0] != '"') return false;
  // A text without an escape is the bytes between its quotes, read in place; only one with an escape is
  // unescaped into the parser's string buffer.
  const char* const begin = token.data() + 1;
  const char* const end = tail::QuoteOrEscape(begin);
  if (*end == '"') {
    out = std::string_view(begin, static_cast<size_t>(end - begin));
    return true;
  }
  return v.get_string().get(out) == simdjson::SUCCESS;
}

bool ReadStringOrNone(simdjson::ondemand::value& v, std::string_view& out) {
  const std::string_view token = v.raw_json_token();
  if (token.empty()) return false;
  if (token[0] != '"') {
    out = {};
    return true;
  }
  return ReadString(v, out);
}

bool ReadBool(simdjson::ondemand::value& v, bool& out) {
  simdjson::ondemand::json_type t{};
  if (v.type().get(t) != simdjson::SUCCESS) return false;
  if (t == simdjson::ondemand::json_type::null) {
    out = false;
    return true;
  }
  return t == simdjson::ondemand::json_type::boolean && v.get_bool().get(out) == simdjson::SUCCESS;
}

bool ReadInt(simdjson::ondemand::value& v, int64_t& out) {
  simdjson::ondemand::json_type t{};
  if (v.type().get(t) != simdjson::SUCCESS) return false;
  if (t == simdjson::ondemand::json_type::null) {
    out = 0;
    return true;
  }
  return t == simdjson::ondemand::json_type::number && v.get_int64().get(out) == simdjson::SUCCESS;
}

}  // namespace emberline::claude::internal
