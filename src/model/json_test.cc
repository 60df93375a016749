/*
 * Pins the JSON form of the shared records and durations. Some tests compare complete output text,
 * which fixes key order, omission and number format; others parse text and check the members or
 * the base::Error thrown. SampleSession supplies a filled session to the golden, view and
 * round-trip tests. A change to a record's field list is expected to show up here.
 */
#include "model/json.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/error.h"

namespace emberline::model {
namespace {

using base::Time;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The cases cover the three ways out of DurationJson: whole seconds, rounding to three decimals,
// and cutting toward zero next to the limits.
TEST(DurationJsonTest, WritesWholeSecondsPlainAndOthersWithThreeDecimals) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {seconds(300), "300"},
      {milliseconds(1500), "1.500"},
      {nanoseconds(2), "0.000"},
      {std::chrono::microseconds(400), "0.000"},
      {milliseconds(-1500), "-1.500"},
      {seconds(0), "0"},
      {milliseconds(1999), "1.999"},
      // Near the limits the nearest thousandth would not read back: the one toward zero is written.
      {nanoseconds(9'223'372'036'853'999'999), "9223372036.854"},
      {nanoseconds(9'223'372'036'854'499'999), "9223372036.854"},
      {Duration::max(), "9223372036.854"},
      {Duration::min(), "-9223372036.854"},
      {Duration::min() + milliseconds(1), "-9223372036.854"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationJson(c.d), c.want) << c.d.count();
    const Duration back = ReadDuration(base::Json::parse(DurationJson(c.d)));
    // Strictly under a millisecond, because rounding moves a value by up to half of one and
    // cutting by almost a whole one: Duration::max() loses 775807 ns.
    EXPECT_LT(std::chrono::abs(back - c.d), milliseconds(1)) << c.d.count();
  }
}

TEST(DurationJsonTest, ReadsNumbersOfSecondsAndRejectsEverythingElse) {
  // Extra digits are cut, not rounded: rounding would give 2 seconds.
  EXPECT_EQ(ReadDuration(base::Json::parse("1.9999999999")), nanoseconds(1'999'999'999));
  EXPECT_EQ(ReadDuration(base::Json::parse("300")), seconds(300));
  EXPECT_EQ(ReadDuration(base::Json::parse("3e2")), seconds(300));
  EXPECT_EQ(ReadDuration(base::Json::parse("null")), nanoseconds(0));
  // The first four have the wrong JSON type. The others are numbers beyond the roughly 9.22e9
  // seconds that 64-bit nanoseconds can hold.
  for (const char* bad : {R"("300")", "{}", "[]", "true", "1e10", "-1e10", "1e400"}) {
    base::Json j;
    try {
      j = base::Json::parse(bad);
    } catch (const base::Json::exception&) {
      continue;  // the parser itself refuses it: also a decode error
    }
    EXPECT_THROW((void)ReadDuration(j), base::Error) << bad;
  }
}

// Depends on the field being assigned only after ReadDuration has returned; the quoted "300" makes
// it throw first.
TEST(DurationJsonTest, AFailedReadLeavesTheOldValue) {
  Session s;
  s.cache_ttl = seconds(60);
  EXPECT_THROW(Read(base::Json::parse(R"({"cacheTtl":"300"})"), s), base::Error);
  EXPECT_EQ(s.cache_ttl, seconds(60));
}

// Also fills members that have no JSON form, such as proc_start and socket_path, so that the tests
// can show them missing from the output. Summary, quiet and the like stay empty to exercise
// omission.
Session SampleSession() {
  Session s;
  s.key = "claude:abc";
  s.harness = Harness::kClaude;
  s.id = "abc";
  s.pid = 42;
  s.proc_start = "12345";
  s.started_at = Time::FromUnixMilli(1'700'000'000'123).UTC();
  s.cwd = "/src/app";
  s.project = "/src/app";
  s.title = "Fix <tests> & docs";
  s.model = "claude-opus-4-6";
  s.status = Status::kIdle;
  s.reach = Reach::kSocket;
  s.context_tokens = 1000;
  s.cache_ttl = seconds(300);
  s.totals.input = 7;
  s.socket_path = "/tmp/cc-socks/42.sock";
  s.codex_bin = "/usr/bin/codex";
  s.codex_home = "/home/u/.codex";
  return s;
}

// Compares the whole text, so adding, moving or renaming a key fails here. The unset lastCall and
// lastHuman appear as year 1 because they are not omitted, while the unset statusSince is.
TEST(ModelJsonTest, SessionGolden) {
  EXPECT_EQ(ToJson(SampleSession()),
            R"({"key":"claude:abc","harness":"claude","id":"abc","pid":42,"startedAt":"2023-11-14T22:13:20.123Z",)"
            R"("cwd":"/src/app","project":"/src/app","title":"Fix \u003ctests\u003e \u0026 docs",)"
            R"("model":"claude-opus-4-6","status":"idle","reach":"socket","contextTokens":1000,)"
            R"("lastCall":"0001-01-01T00:00:00Z","lastHuman":"0001-01-01T00:00:00Z","cacheTtl":300,)"
            R"("totals":{"input":7,"output":0,"cacheRead":0,"cacheWrite5m":0,"cacheWrite1h":0}})");
}

TEST(ModelJsonTest, SessionViewPutsTheSessionKeysAtTheTopLevel) {
  SessionView v;
  v.session = SampleSession();
  v.session.summary = "sum";
  v.session.quiet = QuietCause::kTool;
  v.costs.known = true;
  v.costs.ping_interval = milliseconds(150'500);
  v.saved_total = 1.25;
  const base::Json j = base::Json::parse(ToJson(v));
  EXPECT_EQ(j["key"], "claude:abc");
  EXPECT_EQ(j["summary"], "sum");
  EXPECT_EQ(j["quiet"], "tool");
  EXPECT_EQ(j["savedTotal"], 1.25);
  EXPECT_FALSE(j.contains("session"));
  EXPECT_FALSE(j.contains("plan"));
  EXPECT_FALSE(j.contains("experiment"));
  // Tries different spellings because the key lookup on the parsed value is case-sensitive.
  for (const char* hidden : {"procStart", "ProcStart", "socketPath", "codexBin", "codexHome"}) {
    EXPECT_FALSE(j.contains(hidden)) << hidden;
  }
  // Searches the raw text: a parsed number would no longer show the trailing zeros of 150.500.
  EXPECT_NE(ToJson(v).find(R"("pingInterval":150.500)"), std::string::npos);
  // The session's keys come first, in their own order, then the view's.
  const std::string text = ToJson(v);
  // "totals" is the last key of the session and "costs" the first of the view, so this comparison
  // covers the boundary between the two.
  EXPECT_LT(text.find(R"("totals")"), text.find(R"("costs")"));
  EXPECT_LT(text.find(R"("costs")"), text.find(R"("cacheExpiresAt")"));
}

TEST(ModelJsonTest, OmittedWhenEmpty) {
  Plan p;
  p.id = 3;
  p.key = "codex:t";
  p.state = PlanState::kActive;
  EXPECT_EQ(ToJson(p), R"({"id":3,"key":"codex:t","pid":0,"hours":0,"startedAt":"0001-01-01T00:00:00Z",)"
                       R"("until":"0001-01-01T00:00:00Z","state":"active","pings":0,"pingCost":0})");
  p.indefinite = true;
  // The Unix epoch is a real time, unlike the default Time, so endedAt must now appear.
  p.ended_at = Time::FromUnix(0).UTC();
  p.reason = "r";
  p.project = "/p";
  const std::string text = ToJson(p);
  EXPECT_NE(text.find(R"("indefinite":true)"), std::string::npos);
  EXPECT_NE(text.find(R"("endedAt":"1970-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("reason":"r")"), std::string::npos);
  EXPECT_NE(text.find(R"("project":"/p")"), std::string::npos);

  Activity a;
  a.seq = 1;
  a.kind = ActivityKind::kPingReply;
  EXPECT_EQ(ToJson(a), R"({"seq":1,"at":"0001-01-01T00:00:00Z","kind":"pingReply"})");
  // A Usage that is present but all zero is written: absence decides, not the numbers inside.
  a.usage = Usage{};
  a.working = true;
  EXPECT_EQ(ToJson(a), R"({"seq":1,"at":"0001-01-01T00:00:00Z","kind":"pingReply",)"
                       R"("usage":{"input":0,"output":0,"cacheRead":0,"cacheWrite5m":0,"cacheWrite1h":0},"working":true})");

  // Here usage appears although nothing was set, because a plain record is never left out, while
  // error, experiment and contextTokens are.
  PingRecord r;
  r.id = "00112233aabbccdd";
  EXPECT_EQ(ToJson(r), R"({"id":"00112233aabbccdd","planId":0,"key":"","sentAt":"0001-01-01T00:00:00Z","state":"",)"
                       R"("calls":0,"usage":{"input":0,"output":0,"cacheRead":0,"cacheWrite5m":0,"cacheWrite1h":0},)"
                       R"("cost":0,"cold":false})");

  EXPECT_EQ(ToJson(Startup{}), R"({"ready":false})");
  EXPECT_EQ(ToJson(ProjectRule{}), R"({"project":"","createdAt":"0001-01-01T00:00:00Z"})");
  // Also pins the default settings, which a reader keeps for keys missing from its input.
  EXPECT_EQ(ToJson(Settings{}), R"({"maxHours":36,"marginMin":5,"scanSeconds":5,"showMissed":false})");
}

TEST(ModelJsonTest, EmptyDayStatsHasObjectsAndListsNeverNull) {
  DayStats d;
  d.day = "2026-12-16";
  EXPECT_EQ(ToJson(d), R"({"day":"2026-12-16","sessions":{},"plans":{"started":0,"indefinite":0,"hours":0},)"
                       R"("pings":{"sent":0,"verified":0,"cold":0,"failed":0,"costUsd":0},)"
                       R"("outcomes":[],"experiments":[],"pingContext":[]})");
  // Codex is inserted first, yet claude must come first in the output, as keys follow name order.
  d.sessions[Harness::kCodex] = 2;
  d.sessions[Harness::kClaude] = 1;
  EXPECT_NE(ToJson(d).find(R"("sessions":{"claude":1,"codex":2})"), std::string::npos);
}

// Data must appear as nested JSON and not as a quoted string. An empty list gives [], which
// differs from the null written for an event with no data text.
TEST(ModelJsonTest, EventCarriesItsDataAsJson) {
  EXPECT_EQ(ToJson(MakeEvent("startup", Startup{true, ""})), R"({"type":"startup","data":{"ready":true}})");
  EXPECT_EQ(ToJson(MakeEvent("projects", std::vector<ProjectRule>{})), R"({"type":"projects","data":[]})");
}

TEST(ModelJsonTest, ReadsKeysWithoutRegardToCaseAndIgnoresUnknownKeys) {
  const auto s = FromJsonText<Session>(
      R"({"KEY":"codex:x","Harness":"codex","pid":7,"PROCSTART":"9","startedat":"2026-05-01T10:00:00.5+02:00",)"
      R"("cacheTTL":1.5,"totals":{"cacheread":4},"unknown":[1,2]})");
  EXPECT_EQ(s.key, "codex:x");
  EXPECT_EQ(s.harness, Harness::kCodex);
  EXPECT_EQ(s.pid, 7);
  // The input does contain PROCSTART, so this shows the key being ignored rather than merely
  // absent.
  EXPECT_EQ(s.proc_start, "");  // never read from JSON
  // 10:00:00.5 at +02:00 is 08:00:00.5 UTC, which is 1777622400 seconds and 500000000 ns.
  EXPECT_EQ(s.started_at, Time::FromUnix(1777622400, 500'000'000));
  EXPECT_EQ(s.cache_ttl, milliseconds(1500));
  EXPECT_EQ(s.totals.cache_read, 4);
}

TEST(ModelJsonTest, RoundTripsEveryFieldOfAView) {
  SessionView v;
  v.session = SampleSession();
  // These four have no JSON form and would come back empty, so they are cleared to let the final
  // comparison of whole views succeed.
  v.session.proc_start.clear();
  v.session.socket_path.clear();
  v.session.codex_bin.clear();
  v.session.codex_home.clear();
  // The 7 ns check that times keep full nanosecond precision through their text form.
  v.session.status_since = Time::FromUnix(1'800'000'000, 7).UTC();
  // Initialized by position, so the values must follow the member order of Plan. The bare Time()
  // is the unset end time, whose key is omitted and which must come back unset.
  v.plan = Plan{1, "claude:abc", 42, 2.5, Time::FromUnix(10).UTC(), Time::FromUnix(20).UTC(), PlanState::kPaused,
                true, Time(), Time::FromUnix(15).UTC(), 3, 0.125, "why", "err", "blocked", "/src"};
  v.experiment = ExperimentView{"exp-1", "hold", QuietCause::kWaiting, Time::FromUnix(30).UTC(), 2};
  v.cache_expires_at = Time::FromUnix(40).UTC();
  v.wasted_total = 0.5;
  EXPECT_EQ(FromJsonText<SessionView>(ToJson(v)), v);
}

// Covers text and fractions for an integer, a value above the signed 64-bit range, an unknown enum
// name, a malformed time, and a list where an object belongs, both nested and at the top level.
TEST(ModelJsonTest, ReadingRejectsWrongTypesAndOutOfRangeNumbers) {
  const char* bad[] = {
      R"({"pid":"7"})",  R"({"pid":1.5})",          R"({"pid":18446744073709551615})",
      R"({"harness":"gemini"})", R"({"startedAt":"yesterday"})", R"({"totals":[]})", R"([])",
  };
  for (const char* text : bad) EXPECT_THROW((void)FromJsonText<Session>(text), base::Error) << text;
  // 1e400 is too large for a double, and the caller must see base::Error whichever step refuses
  // it.
  EXPECT_THROW((void)FromJsonText<Settings>(R"({"maxHours":1e400})"), base::Error);
}

// Checks both list readers: the one for a member inside a record and the header's template for a
// list at the top level.
TEST(ModelJsonTest, NullListsReadAsEmpty) {
  const auto m = FromJsonText<Missed>(R"({"sessions":null,"hours":36})");
  EXPECT_TRUE(m.sessions.empty());
  EXPECT_EQ(m.hours, 36);
  EXPECT_TRUE(FromJsonText<std::vector<ProjectRule>>("null").empty());
}

}  // namespace
}  // namespace emberline::model
