/*
 * Pins the behaviour of Time and of the duration functions against fixed values, with no use of
 * the wall clock, so the results do not depend on when the tests run. Most tests walk a table or
 * list of cases, going from value to text, from text to value, or through both. The cases crowd
 * around the places where arithmetic goes wrong: instants before 1970, the limits of 64 bits, leap
 * years and zone offsets that change the date. Since equality of times ignores the offset, tests
 * that care about it compare Offset() or the formatted text instead.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/error.h"

namespace emberline::base {
namespace {

// 20574 days of 86400 seconds since 1970, plus 28800 seconds for eight hours.
constexpr int64_t kMay1At0800Utc = 1777622400;  // 2026-05-01T08:00:00Z
// As nanoseconds these limits reach about 292 years either way, so they bound both a Duration and
// the instants that UnixNano can express.
constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNanos = std::numeric_limits<int64_t>::min();

TEST(TimeTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRfc3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(ParseRfc3339("0001-01-01T00:00:00Z").IsZero());
  EXPECT_TRUE(zero.Before(Time::FromUnix(0)));
  // One second after the zero time, whose Unix second is -62135596800.
  EXPECT_TRUE(zero.Before(Time::FromUnix(-62135596799)));
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_EQ(zero.Local(), zero);
  // The zero time must keep offset 0 whatever zone the machine is in. The equality above cannot
  // show this.
  EXPECT_EQ(zero.Local().Offset(), 0);
}

TEST(TimeTest, WritesRfc3339) {
  const Time base = Time::FromUnix(kMay1At0800Utc);
  struct Case {
    Time t;
    const char* want;
  };
  // The nanoseconds count forward from the second even before 1970: second -1 with 250'000'000 is
  // 0.75 s before the epoch and reads 23:59:59.25. Zeros are trimmed only at the end of the
  // fraction, so 100 ns keeps its six leading zeros. An offset can move the date: 08:00 UTC at
  // -09:00 is 23:00 on the day before.
  const Case cases[] = {
      {base, "2026-05-01T08:00:00Z"},
      {Time::FromUnix(kMay1At0800Utc, 500'000'000), "2026-05-01T08:00:00.5Z"},
      {Time::FromUnix(kMay1At0800Utc, 123'456'789), "2026-05-01T08:00:00.123456789Z"},
      {Time::FromUnix(kMay1At0800Utc, 120'000'000), "2026-05-01T08:00:00.12Z"},
      {Time::FromUnix(kMay1At0800Utc, 100), "2026-05-01T08:00:00.0000001Z"},
      {Time::FromUnix(kMay1At0800Utc, 1), "2026-05-01T08:00:00.000000001Z"},
      {base.In(2 * 3600), "2026-05-01T10:00:00+02:00"},
      {base.In(-(5 * 3600 + 30 * 60)), "2026-05-01T02:30:00-05:30"},
      {base.In(-9 * 3600), "2026-04-30T23:00:00-09:00"},
      {Time::FromUnix(-1), "1969-12-31T23:59:59Z"},
      {Time::FromUnix(-1, 250'000'000), "1969-12-31T23:59:59.25Z"},
      {Time::FromUnix(1709164800), "2024-02-29T00:00:00Z"},
      {Time::FromCivilUtc({9999, 12, 31, 23, 59, 59, 999'999'999}), "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRfc3339(c.t), c.want);
}

TEST(TimeTest, WritesMillisecondsForLogs) {
  // 5'678'900 ns is 5.6789 ms, which must be cut to .005 and not rounded to .006. The zeros in
  // front must stay as well.
  const Time t = Time::FromUnix(kMay1At0800Utc, 5'678'900).In(3600);
  EXPECT_EQ(FormatRfc3339Millis(t), "2026-05-01T09:00:00.005+01:00");
  EXPECT_EQ(FormatRfc3339Millis(Time::FromUnix(kMay1At0800Utc)), "2026-05-01T08:00:00.000Z");
}

TEST(TimeTest, ReadsRfc3339) {
  struct Case {
    const char* text;
    int64_t unix;
    int32_t nanos;
    int32_t offset;
  };
  // The expected second is that of the instant, after the offset is taken off: 10:00 at +02:00
  // less 7200 seconds is 08:00 UTC. The year 2000 is a leap year because it divides by 400, unlike
  // the 1900 refused further down.
  const Case cases[] = {
      {"2026-05-01T08:00:00Z", kMay1At0800Utc, 0, 0},
      {"2026-05-01T10:00:00.5+02:00", kMay1At0800Utc, 500'000'000, 7200},
      {"2026-05-01T02:30:00.000000001-05:30", kMay1At0800Utc, 1, -(5 * 3600 + 30 * 60)},
      {"2026-05-01T08:00:00.123456789Z", kMay1At0800Utc, 123'456'789, 0},
      // Digits past the ninth are dropped.
      {"2026-05-01T08:00:00.1234567899Z", kMay1At0800Utc, 123'456'789, 0},
      {"2026-05-01T08:00:00+00:00", kMay1At0800Utc, 0, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
      {"1969-12-31T23:59:59.75Z", -1, 750'000'000, 0},
  };
  for (const Case& c : cases) {
    // Names the text in a failure message, as the cases share the same assertion lines.
    SCOPED_TRACE(c.text);
    const Time t = ParseRfc3339(c.text);
    EXPECT_EQ(t.Unix(), c.unix);
    EXPECT_EQ(t.Nanosecond(), c.nanos);
    EXPECT_EQ(t.Offset(), c.offset);
  }
}

TEST(TimeTest, ReadingAndWritingRoundTrip) {
  // Only text already in the writer's own form survives unchanged. A fraction with trailing zeros
  // would lose them, and "+00:00" would come back as "Z", since a Time keeps just the offset in
  // seconds.
  for (const char* text : {"2026-05-01T10:00:00.5+02:00", "1999-12-31T23:59:59.999999999-12:00",
                           "0001-01-01T00:00:00Z", "2026-05-01T08:00:00.000001Z"}) {
    EXPECT_EQ(FormatRfc3339(ParseRfc3339(text)), text);
  }
}

TEST(TimeTest, RejectsMalformedRfc3339) {
  // Checking each field against a fixed range is not enough: 31 April and 29 February 2023 have a
  // day within 1..31, and only the month and year show them to be wrong. Second 60 is refused too,
  // so leap seconds cannot be read.
  for (const char* text : {
           "",
           "2026-05-01",
           "2026-05-01T10:00:00",          // no zone
           "2026-05-01 10:00:00Z",         // blank for T
           "2026-5-01T10:00:00Z",          // short month
           "26-05-01T10:00:00Z",           // short year
           "2026-13-01T10:00:00Z",         // month
           "2026-00-01T10:00:00Z",         // month
           "2026-04-31T10:00:00Z",         // day
           "2026-05-00T10:00:00Z",         // day
           "2023-02-29T10:00:00Z",         // not a leap year
           "1900-02-29T10:00:00Z",         // century, not a leap year
           "2026-05-01T24:00:00Z",         // hour
           "2026-05-01T10:60:00Z",         // minute
           "2026-05-01T10:00:60Z",         // second
           "2026-05-01T10:00:00.Z",        // empty fraction
           "2026-05-01T10:00:00+0200",     // offset without colon
           "2026-05-01T10:00:00+2:00",     // short offset
           "2026-05-01T10:00:00+24:00",    // offset hours
           "2026-05-01T10:00:00+02:60",    // offset minutes
           "2026-05-01T10:00:00Zjunk",     // trailing text
           "2026-05-01T10:00:00Z ",        // trailing blank
           "x026-05-01T10:00:00Z",
       }) {
    SCOPED_TRACE(text);
    // The cast to void drops the [[nodiscard]] result, which would otherwise raise a warning.
    EXPECT_THROW((void)ParseRfc3339(text), Error);
  }
}

TEST(TimeTest, EqualityIgnoresTheOffset) {
  const Time t = Time::FromUnix(kMay1At0800Utc, 7);
  EXPECT_EQ(t, t.In(3600));
  EXPECT_EQ(t.In(3600).UTC().Offset(), 0);
  EXPECT_LT(t, t.Add(kNanosecond));
  EXPECT_TRUE(t.After(t.Add(-kNanosecond)));
}

TEST(TimeTest, AddAndSub) {
  const Time t = Time::FromUnix(100, 100'000'000).In(3600);
  const Time later = t.Add(1500 * kMillisecond);
  EXPECT_EQ(later.Unix(), 101);
  EXPECT_EQ(later.Nanosecond(), 600'000'000);
  EXPECT_EQ(later.Offset(), 3600);
  // Needs a borrow: 100.1 s less 0.2 s is 99.9 s, held as second 99 and 900'000'000 ns, because
  // the nanosecond part stays within 0..999'999'999.
  const Time earlier = t.Add(-200 * kMillisecond);
  EXPECT_EQ(earlier.Unix(), 99);
  EXPECT_EQ(earlier.Nanosecond(), 900'000'000);

  EXPECT_EQ(later.Sub(t), 1500 * kMillisecond);
  EXPECT_EQ(t.Sub(later), -1500 * kMillisecond);
  // The seconds differ by 1 and the nanoseconds by -800'000'000; only their sum gives 200 ms.
  EXPECT_EQ(t.Sub(earlier), 200 * kMillisecond);
  EXPECT_EQ(t.Sub(t.In(-3600)), Duration(0));
  EXPECT_EQ(t.Add(kHour).Sub(t), kHour);
}

TEST(TimeTest, SubSaturates) {
  const Time zero;
  const Time now = Time::FromUnix(kMay1At0800Utc);
  // The two lie about 63.9 billion seconds apart, while a Duration ends near 9.2 billion. The sign
  // of the true difference picks the limit.
  EXPECT_EQ(now.Sub(zero).count(), kMaxNanos);
  EXPECT_EQ(zero.Sub(now).count(), kMinNanos);
  // Far beyond any calendar: the seconds difference alone exceeds 64 bits.
  const Time far = Time::FromUnix(std::numeric_limits<int64_t>::max());
  const Time before = Time::FromUnix(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(far.Sub(before).count(), kMaxNanos);
  EXPECT_EQ(before.Sub(far).count(), kMinNanos);
}

TEST(TimeTest, UnixMilliAndNanoOfNegativeTimes) {
  // One nanosecond before the epoch is second -1 plus 999'999'999 ns, and rounding down makes it
  // millisecond -1, not 0.
  EXPECT_EQ(Time::FromUnixNano(-1).UnixMilli(), -1);
  EXPECT_EQ(Time::FromUnixNano(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnixNano(-1).Nanosecond(), 999'999'999);
  EXPECT_EQ(Time::FromUnix(-2, 500'000'000).UnixMilli(), -1500);
  // -1000 + 999 gives -1, with the odd nanosecond dropped. One nanosecond under a full 999 ms, as
  // in the next check, the sum is -1000 + 998, or -2.
  EXPECT_EQ(Time::FromUnix(-1, 999'000'001).UnixMilli(), -1);
  EXPECT_EQ(Time::FromUnix(-1, 998'999'999).UnixMilli(), -2);

  const Time m = Time::FromUnixMilli(-1500);
  EXPECT_EQ(m.Unix(), -2);
  EXPECT_EQ(m.Nanosecond(), 500'000'000);
  EXPECT_EQ(m.UnixMilli(), -1500);
  EXPECT_EQ(m.UnixNano(), -1'500'000'000);
  EXPECT_EQ(Time::FromUnixMilli(1'777'622'400'123).UnixMilli(), 1'777'622'400'123);

  // The zero time lies before what 64-bit nanoseconds can count.
  EXPECT_EQ(Time().UnixNano(), kMinNanos);
  // The lowest value is stored as second -9'223'372'037 plus 145'224'192 ns. Those seconds times
  // 10^9 already fall below the 64-bit minimum, though the sum fits, so saturating on the product
  // alone would give a wrong answer for nearby instants.
  EXPECT_EQ(Time::FromUnixNano(kMinNanos).UnixNano(), kMinNanos);
  EXPECT_EQ(Time::FromUnixNano(kMaxNanos).UnixNano(), kMaxNanos);
  constexpr int64_t kMinMillis = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max();
  // The same trap in milliseconds: the whole seconds times 1000 lie 192 below the minimum until
  // the remaining 192 ms are added.
  EXPECT_EQ(Time::FromUnixMilli(kMinMillis).UnixMilli(), kMinMillis);
  EXPECT_EQ(Time::FromUnixMilli(kMaxMillis).UnixMilli(), kMaxMillis);
  EXPECT_EQ(Time().UnixMilli(), -62'135'596'800'000);
  // Seconds beyond what milliseconds can count saturate.
  EXPECT_EQ(Time::FromUnix(std::numeric_limits<int64_t>::max()).UnixMilli(), kMaxMillis);
}

TEST(TimeTest, Truncate) {
  // The results are compared as text so that a lost offset would show.
  const Time t = ParseRfc3339("2026-05-01T10:07:31.5+02:00");
  EXPECT_EQ(FormatRfc3339(t.Truncate(kSecond)), "2026-05-01T10:07:31+02:00");
  EXPECT_EQ(FormatRfc3339(t.Truncate(kMinute)), "2026-05-01T10:07:00+02:00");
  EXPECT_EQ(FormatRfc3339(t.Truncate(kHour)), "2026-05-01T10:00:00+02:00");
  // Whole days count from the zero time, which is midnight UTC: the offset does not move them.
  EXPECT_EQ(FormatRfc3339(t.Truncate(24 * kHour)), "2026-05-01T02:00:00+02:00");
  // A step of zero or less has no multiples to round to, so the time comes back unchanged.
  EXPECT_EQ(t.Truncate(Duration(0)), t);
  EXPECT_EQ(t.Truncate(-kSecond), t);

  // Rounding goes toward the past, not toward zero: -1.5 s becomes -2 s, and with a step of a
  // minute -60 s.
  EXPECT_EQ(Time::FromUnixMilli(-1500).Truncate(kSecond), Time::FromUnix(-2));
  EXPECT_EQ(Time::FromUnixMilli(-1500).Truncate(kMinute), Time::FromUnix(-60));
  EXPECT_EQ(Time().Truncate(kHour), Time());
}

TEST(TimeTest, UtcDate) {
  // 03:00 at +05:00 is 22:00 UTC on the day before; in the next check 23:00 at -01:00 is already
  // midnight UTC of the day after.
  EXPECT_EQ(FormatUtcDate(ParseRfc3339("2026-05-02T03:00:00+05:00")), "2026-05-01");
  EXPECT_EQ(FormatUtcDate(ParseRfc3339("2026-04-30T23:00:00-01:00")), "2026-05-01");
  EXPECT_EQ(FormatUtcDate(Time()), "0001-01-01");
}

TEST(DurationTest, WritesGoText) {
  struct Case {
    Duration d;
    const char* want;
  };
  // From one second up, the lower units are written even when zero ("1h0m0s"); below a second a
  // single unit, ms, µs or ns, carries the fraction. The last case has no positive counterpart in
  // 64 bits, so its sign cannot be removed by plain negation.
  const Case cases[] = {
      {4 * kMinute, "4m0s"},
      {kHour, "1h0m0s"},
      {90 * kMinute, "1h30m0s"},
      {59 * kSecond, "59s"},
      {Duration(0), "0s"},
      {1500 * kMillisecond, "1.5s"},
      {250 * kMillisecond, "250ms"},
      {kMicrosecond, "1\xc2\xb5s"},
      {1500 * kNanosecond, "1.5\xc2\xb5s"},
      {kNanosecond, "1ns"},
      {-1500 * kMillisecond, "-1.5s"},
      {kHour + kSecond + 5 * kMillisecond, "1h0m1.005s"},
      {Duration(kMaxNanos), "2562047h47m16.854775807s"},
      {Duration(kMinNanos), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.d), c.want);
}

TEST(DurationTest, ReadsGoText) {
  struct Case {
    const char* text;
    Duration want;
  };
  // The reader takes more than the writer produces: a leading "+", a bare "0", a missing digit on
  // one side of the point, "us", and two different characters for micro. The last case has a
  // magnitude one above the positive limit and is valid only with its minus sign.
  const Case cases[] = {
      {"4m0s", 4 * kMinute},
      {"1h30m", 90 * kMinute},
      {"1.5h", 90 * kMinute},
      {"300ms", 300 * kMillisecond},
      {"-2s", -2 * kSecond},
      {"+2s", 2 * kSecond},
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {".5s", 500 * kMillisecond},
      {"1.s", kSecond},
      {"1us", kMicrosecond},
      {"1\xc2\xb5s", kMicrosecond},  // micro sign
      {"1\xce\xbcs", kMicrosecond},  // Greek mu
      {"7ns", 7 * kNanosecond},
      {"1h0m1.005s", kHour + kSecond + 5 * kMillisecond},
      {"2562047h47m16.854775807s", Duration(kMaxNanos)},
      {"-2562047h47m16.854775808s", Duration(kMinNanos)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_duration(c.text), c.want);
  }
}

TEST(DurationTest, RejectsMalformedText) {
  // Just zero may go without a unit, so "1" fails. A sign may stand only at the front. The
  // overflows differ in kind: the long run of nines exceeds 64 bits as a bare number,
  // "9999999999h" once multiplied by its unit, and the text ending in 808s by a single nanosecond.
  for (const char* text : {"", "1", "1x", "9999999999h", "-", "+", ".s", "1.5", "s", "1h-5m", "1 s", " 1s",
                           "2562047h47m16.854775808s", "99999999999999999999ns"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW((void)parse_duration(text), Error);
  }
}

TEST(DurationTest, TextRoundTrips) {
  // The negative value is written with the micro sign, so this also checks that the reader accepts
  // the writer's non-ASCII unit.
  for (const Duration d : {4 * kMinute, 90 * kMinute + 250 * kMillisecond, -3 * kMicrosecond, Duration(123456789)}) {
    EXPECT_EQ(parse_duration(format_duration(d)), d);
  }
}

TEST(DurationTest, FromSeconds) {
  EXPECT_EQ(DurationFromSeconds(1.5), 1500 * kMillisecond);
  EXPECT_EQ(DurationFromSeconds(-1.5), -1500 * kMillisecond);
  EXPECT_EQ(DurationFromSeconds(300), 300 * kSecond);
  // This is 1'999'999'999.9 ns; the fraction of a nanosecond is dropped, not rounded up to 2 s.
  EXPECT_EQ(DurationFromSeconds(1.9999999999), Duration(1'999'999'999));
  // The double nearest to 0.3 lies slightly below it, yet the result must not slip to 299'999'999
  // ns.
  EXPECT_EQ(DurationFromSeconds(0.3), 300 * kMillisecond);
  EXPECT_EQ(DurationFromSeconds(9.2e9), Duration(9'200'000'000'000'000'000));
  EXPECT_EQ(DurationFromUnits(1.5, kHour), 90 * kMinute);

  // The limit is about 9.223e9 seconds, so 9.2e9 above passes and 9.3e9 fails. NaN compares false
  // with every bound and can slip through a plain range test.
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 1e10, -1e10, 9.3e9,
                           std::numeric_limits<double>::max()}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)DurationFromSeconds(bad), Error);
  }
  // The range applies to the product, not the count: 3e6 hours is 1.08e19 ns, past the limit of
  // about 9.22e18.
  EXPECT_THROW((void)DurationFromUnits(3e6, kHour), Error);
}

TEST(DurationTest, AsFractionalUnits) {
  EXPECT_DOUBLE_EQ(Hours(90 * kMinute), 1.5);
  EXPECT_DOUBLE_EQ(Minutes(90 * kSecond), 1.5);
  EXPECT_DOUBLE_EQ(Seconds(1500 * kMillisecond), 1.5);
  EXPECT_DOUBLE_EQ(Seconds(-1500 * kMillisecond), -1.5);
  EXPECT_DOUBLE_EQ(Seconds(Duration(1)), 1e-9);
}

}  // namespace
}  // namespace emberline::base
