#pragma once
// Points in time with a zone offset, spans of time, and their text forms (RFC 3339 and Go's
// duration text). Plain values; thread-safe.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace emberline::base {

/// A span of time in nanoseconds.
using Duration = std::chrono::nanoseconds;

inline constexpr Duration kNanosecond = std::chrono::nanoseconds(1);
inline constexpr Duration kMicrosecond = std::chrono::microseconds(1);
inline constexpr Duration kMillisecond = std::chrono::milliseconds(1);
inline constexpr Duration kSecond = std::chrono::seconds(1);
inline constexpr Duration kMinute = std::chrono::minutes(1);
inline constexpr Duration kHour = std::chrono::hours(1);

/// Calendar fields of a time in its own zone offset.
struct Civil {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
};

/// A point in time, to the nanosecond, with the zone offset it is shown in. Default-constructed it is
/// the unset "zero time", midnight UTC on 1 January of year 1, which sorts before every other time.
/// Equality and order compare the instant only, never the offset.
class Time {
 public:
  constexpr Time() = default;

  /// The current wall-clock time in the local zone.
  [[nodiscard]] static Time Now();
  [[nodiscard]] static Time FromUnix(int64_t seconds, int64_t nanoseconds = 0);
  [[nodiscard]] static Time FromUnixMilli(int64_t milliseconds);
  [[nodiscard]] static Time FromUnixNano(int64_t nanoseconds);
  /// Builds a time from calendar fields given in UTC.
  [[nodiscard]] static Time FromCivilUtc(const Civil& civil);

  [[nodiscard]] bool IsZero() const noexcept { return sec_ == kZeroUnix && nsec_ == 0; }
  [[nodiscard]] int64_t Unix() const noexcept { return sec_; }
  [[nodiscard]] int32_t Nanosecond() const noexcept { return nsec_; }
  /// Unix milliseconds, rounded toward minus infinity and saturated at the limits of 64 bits.
  [[nodiscard]] int64_t UnixMilli() const noexcept;
  /// Unix nanoseconds, saturated at the limits of 64 bits.
  [[nodiscard]] int64_t UnixNano() const noexcept;
  /// The zone offset east of UTC in seconds.
  [[nodiscard]] int32_t Offset() const noexcept { return offset_; }

  [[nodiscard]] Time UTC() const noexcept { return In(0); }
  [[nodiscard]] Time Local() const;
  [[nodiscard]] Time In(int32_t offset_seconds) const noexcept;

  /// The calendar fields in this time's own offset.
  [[nodiscard]] Civil ToCivil() const noexcept;

  [[nodiscard]] Time Add(Duration d) const noexcept;
  /// this - other, saturated at the limits of Duration.
  [[nodiscard]] Duration Sub(const Time& other) const noexcept;
  [[nodiscard]] bool Before(const Time& other) const noexcept { return *this < other; }
  [[nodiscard]] bool After(const Time& other) const noexcept { return other < *this; }
  /// Rounds down to a multiple of d since the zero time, as Go's Truncate does (d > 0).
  [[nodiscard]] Time Truncate(Duration d) const noexcept;

  friend bool operator==(const Time& a, const Time& b) noexcept {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) noexcept {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  // Unix seconds of the zero time, 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

/// RFC 3339 with up to nine fractional digits, trailing zeros trimmed, and the zone offset ("Z" for UTC).
/// Years outside 0..9999 are written with as many digits as they need.
[[nodiscard]] std::string FormatRfc3339(const Time& t);
/// RFC 3339 with exactly three fractional digits, as log lines carry it.
[[nodiscard]] std::string FormatRfc3339Millis(const Time& t);
/// Reads RFC 3339 text ("2026-05-01T10:00:00.5+02:00"); throws base::Error on anything else.
[[nodiscard]] Time ParseRfc3339(std::string_view text);
/// The UTC date of the time, "YYYY-MM-DD".
[[nodiscard]] std::string FormatUtcDate(const Time& t);

/// Go's duration text: "4m0s", "1h30m0s", "59s", "1.5s", "250ms", "0s".
[[nodiscard]] std::string format_duration(Duration d);
/// Reads Go's duration text ("4m0s", "1h30m", "1.5h", "-2s", "300ms"); throws base::Error when malformed
/// or out of range.
[[nodiscard]] Duration parse_duration(std::string_view text);

/// Whole hours plus the remainder as a fraction of an hour.
[[nodiscard]] double Hours(Duration d) noexcept;
[[nodiscard]] double Minutes(Duration d) noexcept;
[[nodiscard]] double Seconds(Duration d) noexcept;

/// The duration for a number of seconds (or other unit), truncated toward zero; throws base::Error
/// when the value is not finite or does not fit in 64-bit nanoseconds.
[[nodiscard]] Duration DurationFromSeconds(double seconds);
[[nodiscard]] Duration DurationFromUnits(double count, Duration unit);

}  // namespace emberline::base
