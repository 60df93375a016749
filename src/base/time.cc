/*
 * Converts between instants, calendar fields, RFC 3339 text and durations. A Time holds Unix
 * seconds, nanoseconds and a display offset; FromUnix brings the nanoseconds into range, and the
 * arithmetic builds its results through it. Formatting goes through ToCivil, which applies the
 * offset, while parsing takes the offset off again to reach the instant. Conversions to 64-bit
 * nanoseconds go through 128-bit values and clamp at the limits, whereas the duration parsers
 * throw when a value does not fit.
 */
#include "base/time.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/error.h"

namespace emberline::base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
__extension__ using Int128 = __int128;

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1
// January; the final step adds the year back for January and February, giving 1970.
constexpr void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// C++ division rounds toward zero, which would put times before 1970 on the wrong day.
// FloorDiv(-1, 86400) is -1, leaving 86399 seconds: 23:59:59 on the day before.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The offset in force at that instant, so summer and winter times of one zone can differ. A failed
// conversion falls back to 0, which is UTC.
int32_t LocalOffset(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Duration Saturate(Int128 nanos) {
  constexpr Int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr Int128 kMin = std::numeric_limits<int64_t>::min();
  if (nanos > kMax) return Duration(std::numeric_limits<int64_t>::max());
  if (nanos < kMin) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(static_cast<int64_t>(nanos));
}

// The sign is not counted in the width: -5 at width 4 becomes -0005.
void AppendPadded(std::string& out, int64_t value, int width) {
  if (value < 0) {
    out += '-';
    value = -value;
  }
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  for (int n = static_cast<int>(end - buf); n < width; ++n) out += '0';
  out.append(buf, end);
}

// With fixed_digits above 0 the fraction is cut, not rounded, so 999999999 ns at three digits
// prints .999. With 0, trailing zeros go, and an all-zero fraction disappears along with its
// point.
std::string Format(const Time& t, int fixed_digits) {
  const Civil c = t.ToCivil();
  std::string out;
  out.reserve(36);
  AppendPadded(out, c.year, 4);
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  out += 'T';
  AppendPadded(out, c.hour, 2);
  out += ':';
  AppendPadded(out, c.minute, 2);
  out += ':';
  AppendPadded(out, c.second, 2);
  std::string frac;
  // The leading zeros carry the magnitude: 5000000 ns must become 005000000 before trimming leaves
  // 005.
  AppendPadded(frac, c.nanosecond, 9);
  if (fixed_digits > 0) {
    out += '.';
    out += frac.substr(0, static_cast<size_t>(fixed_digits));
  } else {
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) {
      out += '.';
      out += frac;
    }
  }
  const int32_t off = t.Offset();
  if (off == 0) {
    out += 'Z';
  } else {
    // Works on the magnitude so that the sign is written once: -19800 gives 330 minutes, printed
    // as -05:30.
    const int32_t minutes = (off < 0 ? -off : off) / 60;
    out += off < 0 ? '-' : '+';
    AppendPadded(out, minutes / 60, 2);
    out += ':';
    AppendPadded(out, minutes % 60, 2);
  }
  return out;
}

// A strict left-to-right reader: pos_ marks the next unread character, and the helpers either
// advance it or throw. The text must outlive the reader, which holds just a view.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text) {}

  Time Read() {
    Civil c;
    c.year = Digits(4);
    Expect('-');
    c.month = static_cast<int>(Digits(2));
    Expect('-');
    c.day = static_cast<int>(Digits(2));
    Expect('T');
    c.hour = static_cast<int>(Digits(2));
    Expect(':');
    c.minute = static_cast<int>(Digits(2));
    Expect(':');
    c.second = static_cast<int>(Digits(2));
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      // The first digit is worth 10^8 ns, so .25 adds 200000000 and 50000000. From the tenth digit
      // on the scale is 0: further digits are accepted but add nothing.
      int64_t scale = kNanosPerSecond / 10;
      size_t digits = 0;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) {
        c.nanosecond += static_cast<int>((text_[pos_] - '0') * scale);
        scale /= 10;
        ++pos_;
        ++digits;
      }
      if (digits == 0) Fail();
    }
    int32_t offset = 0;
    if (pos_ < text_.size() && text_[pos_] == 'Z') {
      ++pos_;
    } else if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      const bool negative = text_[pos_] == '-';
      ++pos_;
      const int64_t hours = Digits(2);
      Expect(':');
      const int64_t minutes = Digits(2);
      if (hours > 23 || minutes > 59) Fail();
      offset = static_cast<int32_t>((hours * 60 + minutes) * 60 * (negative ? -1 : 1));
    } else {
      Fail();
    }
    if (pos_ != text_.size()) Fail();
    // The month is tested before DaysIn uses it as an array index. A leap second, written as 60,
    // is refused.
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysIn(c.year, c.month) || c.hour > 23 ||
        c.minute > 59 || c.second > 59) {
      Fail();
    }
    const Time utc = Time::FromCivilUtc(c);
    // The fields were read as if UTC, so the offset is subtracted to get the instant: 12:00+02:00
    // is stored as 10:00 UTC. In then restores the offset for display without moving the instant.
    return Time::FromUnix(utc.Unix() - offset, utc.Nanosecond()).In(offset);
  }

 private:
  static bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

  static int DaysIn(int64_t year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
  }

  int64_t Digits(int n) {
    int64_t v = 0;
    for (int i = 0; i < n; ++i, ++pos_) {
      if (pos_ >= text_.size() || !IsDigit(text_[pos_])) Fail();
      v = v * 10 + (text_[pos_] - '0');
    }
    return v;
  }

  void Expect(char ch) {
    if (pos_ >= text_.size() || text_[pos_] != ch) Fail();
    ++pos_;
  }

  [[noreturn]] void Fail() const {
    throw Error("parsing time \"" + std::string(text_) + "\" as RFC 3339: invalid format");
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec).Local();
}

// Keeps the nanoseconds in [0, 10^9) even before 1970. FromUnix(5, -1) has carry 0 and remainder
// -1, which become -1 and 999999999, so the result is second 4.
Time Time::FromUnix(int64_t seconds, int64_t nanoseconds) {
  if (nanoseconds < 0 || nanoseconds >= kNanosPerSecond) {
    // Quotient and remainder rather than n - floor(n / 1e9) * 1e9, which overflows for the most negative n.
    int64_t carry = nanoseconds / kNanosPerSecond;
    nanoseconds %= kNanosPerSecond;
    if (nanoseconds < 0) {
      nanoseconds += kNanosPerSecond;
      --carry;
    }
    seconds += carry;
  }
  Time t;
  t.sec_ = seconds;
  t.nsec_ = static_cast<int32_t>(nanoseconds);
  return t;
}

// A negative remainder is fine here: -1 ms passes 0 s and -1000000 ns, which FromUnix turns into
// -1 s and 999000000 ns.
Time Time::FromUnixMilli(int64_t ms) { return FromUnix(ms / 1000, ms % 1000 * 1'000'000); }

Time Time::FromUnixNano(int64_t ns) { return FromUnix(0, ns); }

Time Time::FromCivilUtc(const Civil& c) {
  const int64_t days = DaysFromCivil(c.year, c.month, c.day);
  return FromUnix(days * 86400 + c.hour * 3600 + c.minute * 60 + c.second, c.nanosecond);
}

int64_t Time::UnixMilli() const noexcept {
  return Saturate(static_cast<Int128>(sec_) * 1000 + nsec_ / 1'000'000).count();
}

int64_t Time::UnixNano() const noexcept {
  return Saturate(static_cast<Int128>(sec_) * kNanosPerSecond + nsec_).count();
}

Time Time::Local() const {
  if (IsZero()) return *this;
  return In(LocalOffset(sec_));
}

Time Time::In(int32_t offset_seconds) const noexcept {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Civil Time::ToCivil() const noexcept {
  const int64_t local = sec_ + offset_;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  Civil c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec_;
  return c;
}

Time Time::Add(Duration d) const noexcept {
  const int64_t n = d.count();
  // Splitting the duration first keeps the nanosecond sum between -10^9 and 2 * 10^9, and FromUnix
  // carries the excess. The new value has lost the offset, so it is copied back.
  Time t = FromUnix(sec_ + n / kNanosPerSecond, nsec_ + n % kNanosPerSecond);
  t.offset_ = offset_;
  return t;
}

Duration Time::Sub(const Time& other) const noexcept {
  // Subtract in 128 bits: the seconds of two far-apart times can differ by more than 64 bits hold.
  return Saturate((static_cast<Int128>(sec_) - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_));
}

Time Time::Truncate(Duration d) const noexcept {
  if (d.count() <= 0) return *this;
  // Multiples of d are counted from kZeroUnix, not from 1970, and the display offset plays no
  // part.
  const Int128 since_zero = (static_cast<Int128>(sec_) - kZeroUnix) * kNanosPerSecond + nsec_;
  Int128 rem = since_zero % d.count();
  // Makes the remainder non-negative, so times before that origin also round to the earlier
  // multiple.
  if (rem < 0) rem += d.count();
  const Int128 rounded = since_zero - rem;
  Time t = FromUnix(kZeroUnix + static_cast<int64_t>(rounded / kNanosPerSecond),
                    static_cast<int64_t>(rounded % kNanosPerSecond));
  t.offset_ = offset_;
  return t;
}

std::string FormatRfc3339(const Time& t) { return Format(t, 0); }

std::string FormatRfc3339Millis(const Time& t) { return Format(t, 3); }

Time ParseRfc3339(std::string_view text) { return Rfc3339Reader(text).Read(); }

std::string FormatUtcDate(const Time& t) {
  // The UTC day can differ from the displayed one: 2024-01-01T00:30+02:00 gives 2023-12-31.
  const Civil c = t.UTC().ToCivil();
  std::string out;
  AppendPadded(out, c.year, 4);
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  return out;
}

namespace {

// Writes v / 10^prec with trailing zeros of the fraction removed, into buf ending at w; returns the new
// start and leaves v as the whole part (Go's fmtFrac).
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits come out lowest first, and print turns true at the first non-zero one. For v = 1500 and
  // prec 3, two zeros are skipped, 5 and the point are written, and v is left as 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Fills the buffer from its end, smallest unit first, so no length is needed beforehand. 90 s
// writes s, 30, m and 1, read as 1m30s. Once a larger unit appears the smaller ones stay, so an
// hour is 1h0m0s.
std::string format_duration(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negated as unsigned, because the most negative count has no positive int64_t counterpart; here
  // it becomes 2^63.
  uint64_t u = neg ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the place before the s for the unit's prefix, which the branches below fill in.
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // "µs" in UTF-8.
      --w;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Reads an optional sign, then number and unit pairs that are summed as an unsigned magnitude, so
// 1h30m is 3600 s plus 1800 s. A lone 0 is the one number accepted without a unit.
Duration parse_duration(std::string_view text) {
  const auto fail = [&]() -> Error { return Error("time: invalid duration \"" + std::string(text) + "\""); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) throw fail();
  constexpr uint64_t kMax = static_cast<uint64_t>(1) << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    // The number: whole digits, then an optional fraction.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, since the product could wrap and look small again.
      if (whole > (kMax - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMax) overflow = true;
      ++i;
    }
    if (overflow) throw fail();
    const bool had_whole = i > 0;
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits beyond what frac and scale can hold are still consumed but ignored, so a long
        // fraction loses precision instead of failing.
        if (frac <= (std::numeric_limits<uint64_t>::max() - 9) / 10 && scale < 1e18) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      had_frac = i > start;
    }
    if (!had_whole && !had_frac) throw fail();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    if (u == 0) throw Error("time: missing unit in duration \"" + std::string(text) + "\"");
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") unit = 1000;
    else if (unit_text == "ms") unit = 1'000'000;
    else if (unit_text == "s") unit = kNanosPerSecond;
    else if (unit_text == "m") unit = 60 * kNanosPerSecond;
    else if (unit_text == "h") unit = 3600 * kNanosPerSecond;
    else throw Error("time: unknown unit \"" + std::string(unit_text) + "\" in duration \"" + std::string(text) + "\"");
    // Dividing the limit avoids the overflow that testing whole * unit afterwards would miss.
    if (whole > kMax / unit) throw fail();
    uint64_t v = whole * unit;
    if (frac > 0) {
      // For 1.5h, frac is 5 and scale 10, adding 5 * 3.6e11 ns to the whole hour. The cast drops
      // what is below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMax) throw fail();
    }
    total += v;
    if (total > kMax) throw fail();
  }
  // A magnitude of 2^63 fits only when negative.
  if (total > kMax - 1 && !neg) throw fail();
  // Subtracting 1 before the cast and again after negating reaches -2^63 without signed overflow.
  // A negative zero also works: total - 1 wraps, casts to -1, and the result is 0.
  return Duration(neg ? -static_cast<int64_t>(total - 1) - 1 : static_cast<int64_t>(total));
}

// Whole hours and the remainder are converted separately, which keeps more precision than turning
// a large nanosecond count into a double first.
double Hours(Duration d) noexcept {
  const int64_t h = d.count() / kHour.count();
  const int64_t rem = d.count() % kHour.count();
  return static_cast<double>(h) + static_cast<double>(rem) / (3600 * 1e9);
}

double Minutes(Duration d) noexcept {
  const int64_t m = d.count() / kMinute.count();
  const int64_t rem = d.count() % kMinute.count();
  return static_cast<double>(m) + static_cast<double>(rem) / (60 * 1e9);
}

double Seconds(Duration d) noexcept {
  const int64_t s = d.count() / kNanosPerSecond;
  const int64_t rem = d.count() % kNanosPerSecond;
  return static_cast<double>(s) + static_cast<double>(rem) / 1e9;
}

Duration DurationFromUnits(double count, Duration unit) {
  // Multiply in double precision, as the values come from doubles; 2^63 is exactly representable and
  // anything at or beyond it does not fit.
  const double nanos = count * static_cast<double>(unit.count());
  constexpr double kLimit = 9223372036854775808.0;
  // The range test comes before the cast, which is undefined for values that do not fit. -2^63
  // itself is accepted; infinities and NaN are not.
  if (!std::isfinite(nanos) || nanos >= kLimit || nanos < -kLimit) throw Error("duration out of range");
  return Duration(static_cast<int64_t>(nanos));
}

Duration DurationFromSeconds(double seconds) { return DurationFromUnits(seconds, kSecond); }

}  // namespace emberline::base
