/*
 * Checks the scheduler service from its configuration through restore, single passes, learned
 * lifetimes and the run loop. A fixture test usually puts rows into store_ first and only then
 * builds the service, because settings, plans, pings and learned lifetimes are read during
 * construction. It then moves clock_, scripts the sources claude_ and codex_ and calls Tick by
 * hand, so a pass happens at a chosen time and on the test's own thread. Results are read from the
 * store, from logs_ and, for internal state, through ServicePeer. The loop tests run the service
 * on a second thread and wait, with a time limit, for events, scan counts or futures.
 */
#include "scheduler/scheduler.h"

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "base/error.h"
#include "base/poll.h"
#include "model/errors.h"
#include "model/json.h"
#include "scheduler/test_support.h"

namespace emberline::scheduler {
namespace {

using namespace std::chrono_literals;
using model::ActivityKind;
using model::Harness;
using model::PingState;
using model::PlanState;
using testing::At;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MakeSession;
using ::testing::Pair;
using testing::Record;
using testing::SchedulerTest;
using ::testing::SizeIs;

// --- configuration

TEST(ConfigTest, StoreIsRequired) {
  try {
    (void)WithDefaults(Config{});
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "scheduler: Store is required");
  }
  // Construction applies the same requirement, so an empty Config fails here too instead of giving
  // a service without a store.
  EXPECT_THROW((void)Service::New(Config{}), base::Error);
}

// Only the store is set, so the other values asserted below must come from WithDefaults. The two
// containers stay empty: no source or deliverer is made up.
TEST_F(SchedulerTest, DefaultsFillEveryUnsetField) {
  Config c;
  c.store = store_.get();
  const Config filled = WithDefaults(c);
  ASSERT_TRUE(filled.pricing.has_value());
  EXPECT_EQ(filled.pricing->Prices().size(), pricing::Default().Prices().size());
  EXPECT_TRUE(filled.log.has_value());
  ASSERT_TRUE(filled.now);
  EXPECT_FALSE(filled.now().IsZero());
  ASSERT_TRUE(filled.alive);
  EXPECT_FALSE(filled.alive(-1, ""));  // the real process table knows no negative pid
  ASSERT_TRUE(filled.experiments);
  EXPECT_FALSE(filled.experiments());
  EXPECT_TRUE(filled.sources.empty());
  EXPECT_TRUE(filled.deliverers.empty());
}

TEST(ValidateSettingsTest, BoundsAreInclusiveAndTheFirstFailureNamesItself) {
  struct Case {
    model::Settings s;
    const char* error;  // null: valid
  };
  // Comparisons with NaN are false, so a check written as "below the minimum or above the maximum"
  // would let NaN through. The two NaN cases pin that it is refused.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first two rows sit exactly on the lower and upper limits and must pass. The row with 0
  // hours and a margin of 0 breaks two rules at once and must report maxHours, which fixes the
  // order of the checks.
  const Case cases[] = {
      {{0.5, 1, 2, false}, nullptr},
      {{168, 15, 60, true}, nullptr},
      {{0.49, 5, 5, false}, "invalid: maxHours must be between 0.5 and 168"},
      {{168.1, 5, 5, false}, "invalid: maxHours must be between 0.5 and 168"},
      {{nan, 5, 5, false}, "invalid: maxHours must be between 0.5 and 168"},
      {{0, 0, 5, false}, "invalid: maxHours must be between 0.5 and 168"},
      {{36, 0.9, 5, false}, "invalid: marginMin must be between 1 and 15"},
      {{36, 5, 61, false}, "invalid: scanSeconds must be between 2 and 60"},
      {{36, 5, nan, false}, "invalid: scanSeconds must be between 2 and 60"},
  };
  for (const Case& c : cases) {
    if (c.error == nullptr) {
      EXPECT_NO_THROW(ValidateSettings(c.s)) << c.s.max_hours;
      continue;
    }
    try {
      ValidateSettings(c.s);
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), c.error);
      EXPECT_TRUE(base::is(e, model::ErrInvalid));
    }
  }
}

// --- restore

TEST_F(SchedulerTest, StoredSettingsAreKeptWhenValid) {
  store_->SaveSettings(ctx_, model::Settings{12, 3, 10, true});
  auto s = NewService();
  EXPECT_EQ(s->Settings(), (model::Settings{12, 3, 10, true}));
  EXPECT_THAT(logs_.With("using defaults"), SizeIs(0));
}

// The first row is readable JSON with a value out of range, the second is no JSON at all. Both end
// in the defaults, but each has its own warning, so the log tells the two apart.
TEST_F(SchedulerTest, BadStoredSettingsGiveTheDefaults) {
  struct Case {
    const char* json;
    const char* warning;
  };
  for (const Case& c : {Case{R"({"maxHours":500})", "scheduler: stored settings invalid, using defaults"},
                        Case{"not json", "scheduler: settings unreadable, using defaults"}}) {
    {
      // Writes past the store's own interface, which takes a Settings value and so could not
      // produce the unparsable row. The block closes the statement and then the connection before
      // the service reads the table.
      SQLite::Database raw(path_, SQLite::OPEN_READWRITE);
      raw.exec("DELETE FROM settings");
      SQLite::Statement st(raw, "INSERT INTO settings(id, json) VALUES (1, ?)");
      st.bind(1, c.json);
      st.exec();
    }
    // A fresh log for each case keeps the count of one warning from including the case before.
    testing::LogLines logs;
    Config config = MakeConfig();
    config.log = logs.Logger();
    auto s = Service::New(config);
    EXPECT_EQ(s->Settings(), model::Settings{}) << c.json;
    EXPECT_THAT(logs.With(c.warning), SizeIs(1)) << c.json;
  }
}

TEST_F(SchedulerTest, RestoreFailureNamesWhatCouldNotBeLoaded) {
  // With the store closed, loading the settings costs only a warning, while loading the learned
  // lifetimes ends construction with an error. Finding both shows that the settings are read
  // first.
  store_->Close();
  try {
    (void)NewService();
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("scheduler: load learned TTLs: "));
  }
  EXPECT_THAT(logs_.With("scheduler: settings unreadable, using defaults"), SizeIs(1));
}

TEST_F(SchedulerTest, RestoresOpenPlansAndUnsettledPings) {
  const base::Time now = clock_->Now();
  store::Plan active = InsertPlan("claude:a", PlanState::kActive);
  active.base_model = "claude-opus-4-6";
  active.last_seen = Ms("2026-03-07T11:50:00Z");
  // The local copy is changed and then written, so it equals the stored row and can be compared
  // whole with both the plan and its saved image after the restore.
  store_->UpdatePlan(ctx_, active);
  const store::Plan paused = InsertPlan("codex:b", PlanState::kPaused);
  (void)InsertPlan("claude:done", PlanState::kDone);

  // Two stored segments of the active plan: the newer one is its open period.
  store::Segment older;
  older.plan_id = active.id;
  older.key = "claude:a";
  older.harness = Harness::kClaude;
  older.idle_from = Ms("2026-03-07T10:00:00Z");
  older.opened_at = Ms("2026-03-07T10:03:00Z");
  store::Segment newer = older;
  newer.idle_from = Ms("2026-03-07T11:00:00Z");
  newer.opened_at = Ms("2026-03-07T11:03:00Z");

  // Calls and usage are deliberately not zero, so that the restore's resetting of them can be seen
  // below.
  auto ping = [&](const char* id, int64_t plan_id, const char* key, PingState state, base::Time sent) {
    store::Ping p;
    p.id = id;
    p.plan_id = plan_id;
    p.key = key;
    p.sent_at = sent;
    p.state = state;
    p.calls = 2;
    p.usage = model::Usage{1, 2, 3, 4, 5};
    p.harness = Harness::kClaude;
    return p;
  };
  // Inserting a ping together with a segment also stores the segment, which is how the plan gets
  // its two stored periods.
  store_->InsertPing(ctx_, older,
                     ping("00000000000000a1", active.id, "claude:a", PingState::kSending, now.Add(-1h)));
  store_->InsertPing(ctx_, newer,
                     ping("00000000000000a2", active.id, "claude:a", PingState::kSeen, now.Add(-50min)));
  store_->InsertPing(ctx_, std::nullopt,
                     ping("00000000000000b1", 0, "claude:x", PingState::kDelivered, now.Add(-2h)));
  // Age decides whether a verified ping is tracked again: this one, 4 minutes old, comes back, the
  // next, 6 minutes old, does not. The failed ping stays out although it is only a minute old.
  store_->InsertPing(ctx_, std::nullopt,
                     ping("00000000000000c1", 0, "claude:y", PingState::kVerified, now.Add(-4min)));
  store_->InsertPing(ctx_, std::nullopt,
                     ping("00000000000000c2", 0, "claude:z", PingState::kVerified, now.Add(-6min)));
  store_->InsertPing(ctx_, std::nullopt,
                     ping("00000000000000d1", 0, "claude:w", PingState::kFailed, now.Add(-1min)));

  auto s = NewService();

  const auto plans = ServicePeer::Plans(*s);
  ASSERT_THAT(plans, SizeIs(2));
  const PlanRun& a = plans.at("claude:a");
  EXPECT_EQ(a.plan, active);
  EXPECT_EQ(a.saved, active);
  // The transcript is read again from its start, so records up to the plan's last_seen, 11:50,
  // turn up a second time. This mark is what separates them from new ones.
  EXPECT_EQ(a.replay_until, active.last_seen);
  ASSERT_TRUE(a.seg.has_value());
  EXPECT_EQ(a.seg->idle_from, newer.idle_from);
  EXPECT_EQ(plans.at("codex:b").plan, paused);
  EXPECT_THAT(logs_.With("scheduler: resumed plan"), SizeIs(2));

  const auto pings = ServicePeer::Pings(*s);
  std::set<std::string> ids;
  for (const auto& [id, run] : pings) ids.insert(id);
  EXPECT_EQ(ids, (std::set<std::string>{"00000000000000a1", "00000000000000a2", "00000000000000b1",
                                        "00000000000000c1"}));
  const PingRun& sending = pings.at("00000000000000a1");
  EXPECT_EQ(sending.ping.state, PingState::kDelivered);  // a ping "sending" comes back "delivered"
  EXPECT_TRUE(sending.restored);
  // The two calls known before the restart move to stored_calls, while the ping's own count and
  // usage restart at zero. Left in place, they would be added to again as the transcript is
  // reread.
  EXPECT_EQ(sending.stored_calls, 2);
  EXPECT_EQ(sending.ping.calls, 0);
  EXPECT_EQ(sending.ping.usage, model::Usage{});
  EXPECT_EQ(sending.model, "claude-opus-4-6");  // the base model of its live plan
  EXPECT_EQ(pings.at("00000000000000a2").ping.state, PingState::kSeen);
  // This ping has plan id 0, so there is no live plan to take a base model from and the model
  // stays empty.
  EXPECT_EQ(pings.at("00000000000000b1").model, "");
  EXPECT_EQ(pings.at("00000000000000c1").ping.state, PingState::kVerified);

  // Every restored plan's and ping's session is read again from the start of its transcript.
  EXPECT_EQ(
      ServicePeer::Cursors(*s),
      (std::map<std::string, int64_t>{{"claude:a", 0}, {"claude:x", 0}, {"claude:y", 0}, {"codex:b", 0}}));
  claude_->Append("claude:a", Record(ActivityKind::kHuman, now.Add(-1min)));
  s->Tick(ctx_);
  const auto asked = claude_->Asked();
  EXPECT_THAT(asked, ::testing::Contains(Pair("claude:a", 0)));
  // The cursor counts consumed records: the single record appended above moves it from 0 to 1.
  EXPECT_EQ(ServicePeer::Cursors(*s).at("claude:a"), 1);
}

// A period can be left open in the store although its plan has ended. The restore must turn it
// into a ledger entry and remove the segment row, or it would stay open with no plan to close it.
TEST_F(SchedulerTest, RestoreBooksSegmentsOfPlansNoLongerOpen) {
  const store::Plan done = InsertPlan("claude:gone", PlanState::kDone);
  store::Segment seg;
  seg.plan_id = done.id;
  seg.key = "claude:gone";
  seg.harness = Harness::kClaude;
  seg.model = "claude-opus-4-6";
  seg.title = "gone";
  seg.idle_from = Ms("2026-03-07T10:00:00Z");
  seg.context_size = 5000;
  seg.opened_at = Ms("2026-03-07T10:04:00Z");
  store::Ping p;
  p.id = "00000000000000e1";
  p.plan_id = done.id;
  p.key = "claude:gone";
  p.sent_at = seg.opened_at;
  p.state = PingState::kVerified;
  p.cost = 0.25;
  // The ping refers to its period by the period's start, so this must equal seg.idle_from for the
  // ping and its cost to be counted in the booking.
  p.seg_from = seg.idle_from;
  p.harness = Harness::kClaude;
  store_->InsertPing(ctx_, seg, p);
  clock_->Set(At("2026-03-07T13:00:00Z"));  // the ping is too old to be tracked again

  auto s = NewService();

  const auto ledger = store_->Ledger(ctx_, base::Time{}, base::Time{});
  ASSERT_THAT(ledger, SizeIs(1));
  EXPECT_EQ(ledger[0].ended_by, "expired");
  EXPECT_EQ(ledger[0].outcome, model::Outcome::kWasted);
  // The entry ends at 10:04, when its only ping was sent, and not at 13:00, when the restore
  // happens. Downtime therefore does not lengthen the period.
  EXPECT_EQ(ledger[0].ended_at, seg.opened_at);
  EXPECT_EQ(ledger[0].pings, 1);
  EXPECT_TRUE(store_->Segments(ctx_).empty());

  // The totals that the views show include the entry booked during the restore.
  claude_->SetSessions({MakeSession(Harness::kClaude, "gone")});
  // The view needs a session that a scan has reported, hence the pass before asking for it.
  s->Tick(ctx_);
  const auto view = s->Session("claude:gone");
  ASSERT_TRUE(view.has_value());
  EXPECT_DOUBLE_EQ(view->wasted_total, 0.25);
  EXPECT_FALSE(view->plan.has_value());
}

TEST_F(SchedulerTest, OnlyFinitePositiveStoredLifetimesAreLearned) {
  // Values are seconds: 2340 is 39 minutes, and 2339.5 keeps its half second. 1e400 overflows a
  // double; 1e10 is finite but more than a Duration can hold, about 9.2e9 seconds; 1e-12 is
  // positive but rounds to no time at all. A number followed by other text, as in 2340s, is
  // refused as a whole.
  const std::map<std::string, std::string> rows = {
      {"ttl:claude:good", "2340"},  {"ttl:claude:half", "2339.5"}, {"ttl:claude:text", "abc"},
      {"ttl:claude:zero", "0"},     {"ttl:claude:neg", "-5"},      {"ttl:claude:inf", "Inf"},
      {"ttl:claude:huge", "1e400"}, {"ttl:claude:big", "1e10"},    {"ttl:claude:nan", "NaN"},
      {"ttl:claude:empty", ""},     {"ttl:claude:tail", "2340s"},  {"ttl:claude:tiny", "1e-12"},
  };
  for (const auto& [k, v] : rows) store_->Set(ctx_, k, v);
  // A row without the ttl: prefix must be ignored even though its value would be a valid lifetime.
  store_->Set(ctx_, "other:claude:x", "60");

  auto s = NewService();
  EXPECT_EQ(ServicePeer::Learned(*s),
            (std::map<std::string, Duration>{{"claude:good", 39min}, {"claude:half", 2339500ms}}));
}

// --- one pass

TEST_F(SchedulerTest, ClockJumpOnlyBeyondScanSecondsPlusAMinute) {
  auto s = NewService();
  struct Step {
    Duration advance;
    size_t jumps;  // clock-jump lines logged so far
  };
  const Step steps[] = {
      {0s, 0},       // the first pass re-evaluates but logs no jump
      {65s, 0},      // scanSeconds 5 + 60 s is no jump
      {65001ms, 1},  // 1 ms more is
      {-1s, 2},      // so is a clock that reads earlier than the previous pass
      {5s, 2},
  };
  // The expected counts add up over the steps. The last step expects 2 again, so after a backward
  // jump the next pass is measured from the new, earlier time.
  for (const Step& step : steps) {
    clock_->Advance(step.advance);
    s->Tick(ctx_);
    EXPECT_THAT(logs_.With("scheduler: clock jump; re-evaluating every plan"), SizeIs(step.jumps))
        << base::format_duration(step.advance);
  }
}

TEST_F(SchedulerTest, FailedScanKeepsItsHarnessAndScannedHarnessesAreReplaced) {
  auto s = NewService();
  model::Session bare;  // no key, no harness: the source's harness fills both
  bare.id = "bare";
  bare.pid = 77;
  model::Session dup1 = MakeSession(Harness::kCodex, "dup");
  model::Session dup2 = dup1;
  dup2.title = "the later one";
  claude_->SetSessions({MakeSession(Harness::kClaude, "a"), bare});
  codex_->SetSessions({MakeSession(Harness::kCodex, "c"), dup1, dup2});
  s->Tick(ctx_);

  auto sessions = ServicePeer::Sessions(*s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : sessions) keys.push_back(k);
  // The sessions come back in key order, and the two codex:dup entries have become one, holding
  // the later title.
  EXPECT_THAT(keys, ElementsAre("claude:a", "claude:bare", "codex:c", "codex:dup"));
  EXPECT_EQ(sessions.at("claude:bare").harness, Harness::kClaude);
  EXPECT_EQ(sessions.at("codex:dup").title, "the later one");
  // Only the session with a process id gets an entry in this index.
  EXPECT_EQ(ServicePeer::ByPID(*s), (std::unordered_map<int64_t, std::string>{{77, "claude:bare"}}));

  // One source fails while the other reports a different list. The Claude sessions must survive
  // unchanged, whereas codex:c and codex:dup give way to codex:d.
  claude_->SetFailing(true);
  codex_->SetSessions({MakeSession(Harness::kCodex, "d")});
  s->Tick(ctx_);
  keys.clear();
  for (const auto& [k, v] : ServicePeer::Sessions(*s)) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("claude:a", "claude:bare", "codex:d"));
  const auto warnings = logs_.With("scheduler: scan failed");
  ASSERT_THAT(warnings, SizeIs(1));
  EXPECT_THAT(warnings[0], HasSubstr("harness=claude"));

  // An empty scan without error removes every session of its harness.
  claude_->SetFailing(false);
  claude_->SetSessions({});
  s->Tick(ctx_);
  keys.clear();
  for (const auto& [k, v] : ServicePeer::Sessions(*s)) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("codex:d"));
}

TEST_F(SchedulerTest, SightingsAreWrittenOncePerKeyAndUtcDay) {
  // A second connection to the same database file lets the test read the table and delete from it
  // without the service noticing.
  SQLite::Database raw(path_, SQLite::OPEN_READWRITE);
  const auto rows = [&] {
    std::vector<std::string> out;
    SQLite::Statement st(raw, "SELECT day || ' ' || harness || ' ' || key FROM sightings ORDER BY 1");
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  };
  clock_->Set(At("2026-03-07T23:59:00Z"));
  auto s = NewService();
  claude_->SetSessions({MakeSession(Harness::kClaude, "a")});
  s->Tick(ctx_);
  EXPECT_THAT(rows(), ElementsAre("2026-03-07 claude claude:a"));

  // Later passes of the same day write nothing: a row removed behind the service's back stays removed.
  raw.exec("DELETE FROM sightings");
  // Five passes of 5 seconds end at 23:59:25, still on the same UTC day. Were the row written on
  // each pass, the deleted one would be back.
  for (int i = 0; i < 5; ++i) {
    clock_->Advance(5s);
    s->Tick(ctx_);
  }
  EXPECT_THAT(rows(), SizeIs(0));

  clock_->Set(At("2026-03-08T00:00:01Z"));
  s->Tick(ctx_);
  EXPECT_THAT(rows(), ElementsAre("2026-03-08 claude claude:a"));
}

TEST_F(SchedulerTest, NewestRecordWithUsageIsHeldBackForTenSeconds) {
  (void)InsertPlan("claude:a", PlanState::kActive);
  const base::Time now = clock_->Now();
  // The plan inserted above makes the restore follow this key from 0. This record carries no usage
  // and is consumed at once, which is why the cursor stands at 1 after the first pass.
  claude_->Append("claude:a", Record(ActivityKind::kHuman, now.Add(-60s)));
  claude_->Append("claude:a", Record(ActivityKind::kAssistant, now.Add(-9s), true));
  auto s = NewService();

  s->Tick(ctx_);
  EXPECT_EQ(ServicePeer::Cursors(*s).at("claude:a"), 1);
  EXPECT_EQ(ServicePeer::LastAct(*s).at("claude:a"), now.Add(-9s));  // seen, though not consumed

  // The record is now 9.999 seconds old, just short of the limit, so the cursor must not move.
  clock_->Advance(999ms);
  s->Tick(ctx_);
  EXPECT_EQ(ServicePeer::Cursors(*s).at("claude:a"), 1);

  clock_->Advance(1ms);  // now exactly 10 s old
  s->Tick(ctx_);
  EXPECT_EQ(ServicePeer::Cursors(*s).at("claude:a"), 2);

  // A newest record without usage, however young, is consumed at once; so is one with usage that has
  // a newer record after it.
  claude_->Append("claude:a", Record(ActivityKind::kAssistant, clock_->Now(), true));
  claude_->Append("claude:a", Record(ActivityKind::kHuman, clock_->Now()));
  s->Tick(ctx_);
  EXPECT_EQ(ServicePeer::Cursors(*s).at("claude:a"), 4);
  // One read per pass, starting at the cursor left by the pass before. The repeated 1 is the
  // held-back record being asked for again.
  EXPECT_THAT(claude_->Asked(), ElementsAre(Pair("claude:a", 0), Pair("claude:a", 1), Pair("claude:a", 1),
                                            Pair("claude:a", 2)));
}

TEST_F(SchedulerTest, FollowStartsAtTheCurrentEndOfTheTranscript) {
  const base::Time start = clock_->Now().Add(-1h);
  for (int i = 0; i < 500; ++i) claude_->Append("claude:a", Record(ActivityKind::kHuman, start.Add(i * 1s)));
  auto s = NewService();

  // Follow reads once from 0 to find the end: 500 records, the last one 499 seconds after the
  // first. Only what is appended afterwards is left for a pass to handle.
  ServicePeer::Follow(*s, "claude:a");
  EXPECT_EQ(ServicePeer::Cursors(*s).at("claude:a"), 500);
  EXPECT_EQ(ServicePeer::LastAct(*s).at("claude:a"), start.Add(499s));
  ServicePeer::Follow(*s, "claude:a");  // already followed: not asked again

  claude_->Append("claude:a", Record(ActivityKind::kHuman, clock_->Now()));
  s->Tick(ctx_);
  // The first request is Follow's, the second the pass's, which starts at 500. The second call of
  // Follow left no trace.
  EXPECT_THAT(claude_->Asked(), ElementsAre(Pair("claude:a", 0), Pair("claude:a", 500)));
  // With neither a live plan nor a tracked ping the key is followed no more after that pass.
  EXPECT_TRUE(ServicePeer::Cursors(*s).empty());
  EXPECT_TRUE(ServicePeer::LastAct(*s).empty());

  // A key whose harness has no source is followed from 0, and nothing is ever asked for it.
  ServicePeer::Follow(*s, "other:x");
  EXPECT_EQ(ServicePeer::Cursors(*s).at("other:x"), 0);
  EXPECT_THAT(claude_->Asked(), SizeIs(2));
}

// --- lifetimes and windows

TEST_F(SchedulerTest, LearnLowersByAtMostHalfAndNeverBelowFiveMinutes) {
  struct Case {
    Duration lifetime, observed, want;
    const char* stored;  // null: nothing written
  };
  // The new value is the shorter of lifetime and observation less one minute, but at least half
  // the lifetime and at least 5 minutes. From 1 h, an observation of 40 min gives 39 min; 10 min
  // would give 9, so half, 30 min, applies. An observation of 0 counts as unknown, and 1 h becomes
  // 59 min. When the lifetime is already 5 min nothing changes, and nothing is written.
  const Case cases[] = {
      {5min, 0s, 5min, nullptr},     {5min, 3min, 5min, nullptr},
      {1h, 40min, 39min, "2340"},    {1h, 39min + 59500ms, 38min + 59500ms, "2339.5"},
      {1h, 10min, 30min, "1800"},    {1h, 0s, 59min, "3540"},
      {30min, 20min, 19min, "1140"}, {59min, 0s, 58min, "3480"},
      {1h, 2h, 59min, "3540"},  // an observation longer than the lifetime takes a minute off
  };
  auto s = NewService();
  int n = 0;
  for (const Case& c : cases) {
    // A separate model name per case keeps one case's learned value from affecting the next.
    const std::string model = "m" + std::to_string(n++);
    EXPECT_EQ(ServicePeer::Learn(*s, Harness::kClaude, model, c.lifetime, c.observed), c.want) << model;
    const auto stored = store_->Get(ctx_, "ttl:claude:" + model);
    if (c.stored == nullptr) {
      EXPECT_FALSE(stored.has_value()) << model;
      EXPECT_FALSE(ServicePeer::Learned(*s).contains("claude:" + model));
    } else {
      EXPECT_EQ(stored, std::optional<std::string>(c.stored)) << model;
      EXPECT_EQ(ServicePeer::Learned(*s).at("claude:" + model), c.want);
    }
  }
  // Seven of the nine cases lower the lifetime; the two that stay at 5 minutes log nothing.
  EXPECT_THAT(logs_.With("scheduler: learned a shorter cache TTL"), SizeIs(7));

  // What was learned survives a restart.
  s.reset();
  auto again = NewService();
  // Model m3 is the fourth case, stored as 2339.5, so the half second must survive the way through
  // text and back.
  EXPECT_EQ(ServicePeer::Learned(*again).at("claude:m3"), 38min + 59500ms);
}

TEST_F(SchedulerTest, TtlOfTakesTheShorterOfReportedAndLearned) {
  auto s = NewService();
  ServicePeer::SetLearned(*s, "claude:m", 39min);
  struct Case {
    Duration reported;
    const char* model;
    Duration want;
  };
  // A reported lifetime of zero or less falls back to 5 minutes. With 39 min learned for model m,
  // a reported 1 h is cut to 39 min, while a reported 30 min is already shorter and stands.
  for (const Case& c : {Case{0s, "other", 5min}, Case{-1s, "other", 5min}, Case{1h, "m", 39min},
                        Case{30min, "m", 30min}, Case{1h, "other", 1h}}) {
    model::Session session = MakeSession(Harness::kClaude, "a");
    session.model = c.model;
    session.cache_ttl = c.reported;
    EXPECT_EQ(ServicePeer::TtlOf(*s, session), c.want) << c.model << " " << base::format_duration(c.reported);
  }
  // The same model name under another harness has a different learn key, so the 39 minutes do not
  // apply and the full hour remains.
  model::Session codex = MakeSession(Harness::kCodex, "c");  // learned per harness
  codex.model = "m";
  codex.cache_ttl = 1h;
  EXPECT_EQ(ServicePeer::TtlOf(*s, codex), 1h);
}

TEST_F(SchedulerTest, WindowIsTheBreakEvenHoursCappedByMaxHours) {
  model::Session session = MakeSession(Harness::kClaude, "a");
  session.model = "claude-opus-4-6";
  session.context_tokens = 100000;
  session.cache_ttl = 1h;
  model::Session unknown = session;
  unknown.model = "no-such-model";

  auto s = NewService();
  // The break-even is 19 * 55 / 60, about 17.4 hours, which is below the 36 that the unknown model
  // gets, so no cap applies here.
  EXPECT_NEAR(ServicePeer::Window(*s, session), 19 * 55 / 60.0, 1e-9);
  EXPECT_EQ(ServicePeer::Window(*s, unknown), 36);
  s.reset();

  // The settings are read when a service is built, so a new one is needed after saving. A cap of
  // 12 hours is below the 17.4 and becomes the result.
  store_->SaveSettings(ctx_, model::Settings{12, 5, 5, false});
  s = NewService();
  EXPECT_EQ(ServicePeer::Window(*s, session), 12);
}

TEST(HelpersTest, HarnessOfKeysAndDurations) {
  // The harness is the part before the first colon, so further colons belong to the rest of the
  // key. A key without a colon is returned whole.
  EXPECT_EQ(HarnessOf("claude:abc"), "claude");
  EXPECT_EQ(HarnessOf("codex:a:b"), "codex");
  EXPECT_EQ(HarnessOf("plainkey"), "plainkey");
  EXPECT_EQ(HarnessOf(""), "");
  EXPECT_EQ(LearnKey(Harness::kCodex, "gpt-5"), "codex:gpt-5");

  EXPECT_EQ(Seconds(2.5), 2500ms);
  EXPECT_EQ(Minutes(5), 5min);
  EXPECT_EQ(HoursDur(1.5), 90min);
  // One millisecond in hours, used to place inputs just above and below half a millisecond: 0.5001
  // rounds to 1 ms, 0.4999 to 0, and 2 h plus 1.4999 ms to 2 h plus 1 ms.
  const double ms_in_hours = 1.0 / 3600 / 1000;
  EXPECT_EQ(HoursDur(ms_in_hours * 0.5001), 1ms);  // to the nearest millisecond
  EXPECT_EQ(HoursDur(-ms_in_hours * 0.5001), -1ms);
  EXPECT_EQ(HoursDur(ms_in_hours * 0.4999), 0ms);
  EXPECT_EQ(HoursDur(2 + ms_in_hours * 1.4999), 2h + 1ms);
  // Converting a floating value that does not fit an integer is undefined in C++, so NaN has to be
  // mapped to zero and huge values to the nearest limit before the conversion.
  EXPECT_EQ(Seconds(std::numeric_limits<double>::quiet_NaN()), 0s);
  EXPECT_EQ(Seconds(1e300), Duration::max());
  EXPECT_EQ(Seconds(-1e300), Duration::min());
  // Within a millisecond of the limits, rounding must not carry past them.
  EXPECT_EQ(HoursDur(2562047.78801514), Duration::max());
  EXPECT_EQ(HoursDur(-2562047.78801514), Duration::min());

  const std::string id = NewPingID();
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_NE(id, NewPingID());
}

// --- the loop

TEST_F(SchedulerTest, RunReportsStartupUntilTheFirstPassEnds) {
  auto s = NewService();
  EXPECT_EQ(s->Startup(), (model::Startup{false, "Starting"}));
  claude_->SetSessions({MakeSession(Harness::kClaude, "a")});
  // Subscribing before the thread starts matters: the first startup step is published early in Run
  // and would otherwise be missed.
  auto sub = s->Subscribe();

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread run([&, ctx = ctx] { s->Run(ctx); });
  std::vector<model::Event> events;
  while (events.empty() || events.back().data != R"({"ready":true})") {
    auto e = sub.events->Receive(30s);
    ASSERT_TRUE(e.has_value()) << "no ready event";
    events.push_back(*e);
  }
  cancel();
  run.join();

  // Three startup steps, then the sessions, then ready. A subscriber that waits for ready has thus
  // already been told about the sessions.
  ASSERT_THAT(events, SizeIs(5));
  EXPECT_EQ(events[0],
            (model::Event{"startup", R"({"ready":false,"step":"Clearing leftover keepalive messages"})"}));
  EXPECT_EQ(events[1],
            (model::Event{"startup", R"({"ready":false,"step":"Reading Claude Code transcripts"})"}));
  EXPECT_EQ(events[2], (model::Event{"startup", R"({"ready":false,"step":"Reading Codex sessions"})"}));
  EXPECT_EQ(events[3].type, "sessions");
  EXPECT_EQ(events[4].type, "startup");
  EXPECT_EQ(s->Startup(), (model::Startup{true, ""}));

  // Later passes never publish "startup".
  s->Tick(ctx_);
  for (const auto& e : testing::Drain(*sub.events)) EXPECT_NE(e.type, "startup");
  sub.cancel();
}

TEST_F(SchedulerTest, RunPassesAgainWhenWokenAndReturnsWhenTheContextEnds) {
  store_->SaveSettings(ctx_, model::Settings{36, 5, 60, false});  // the timer alone would take a minute
  auto s = NewService();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::promise<void> returned;
  std::thread run([&, ctx = ctx] {
    s->Run(ctx);
    returned.set_value();
  });
  // The limit of 30 seconds is shorter than the 60-second timer, so a second scan seen in time
  // must come from the wake-up.
  const auto scans_reach = [&](int n) {
    return base::PollUntil([&] { return claude_->Scans() >= n; }, 30s, 10ms);
  };
  ASSERT_TRUE(scans_reach(1));
  ServicePeer::Poke(*s);
  ServicePeer::Poke(*s);  // a wake-up already waiting absorbs another
  EXPECT_TRUE(scans_reach(2));
  cancel();
  EXPECT_EQ(returned.get_future().wait_for(30s), std::future_status::ready);
  run.join();
  // The first pass plus at most one for each of the two wake-ups. The second adds a pass only if
  // the loop had already taken the first.
  EXPECT_LE(claude_->Scans(), 3);
}

TEST_F(SchedulerTest, RunLeavesNothingForTheContextToCallAfterItReturned) {
  store_->SaveSettings(ctx_, model::Settings{36, 5, 2, false});
  auto s = NewService();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // A context runs its end callbacks in the order they were registered, on the cancelling thread and
  // after Done already reads true: this one holds that thread until Run has returned, so that Run's own
  // callback runs only afterwards, when the service may already be gone.
  std::promise<void> returned;
  (void)ctx.OnDone([run_returned = returned.get_future().share()] { run_returned.wait(); });
  // Started only after the blocking callback is registered, since callbacks run in registration
  // order and Run's own must come behind it.
  std::thread run([&s, ctx = ctx] { s->Run(ctx); });
  ASSERT_TRUE(base::PollUntil([&] { return claude_->Scans() >= 1; }, 30s, 10ms));
  std::promise<void> cancelled;
  std::future<void> cancel_done = cancelled.get_future();
  // The cancel call blocks inside the first callback until the promise is set, which happens only
  // after the join below. Made on the test's own thread, it would never let the test get that far.
  std::thread canceller([cancel = cancel, &cancelled] {
    cancel();
    cancelled.set_value();
  });
  run.join();  // the 2-second timer lets Run see the end of its context
  {
    // While the main loop's wake-up lock is held, a callback that still reached the service would wait.
    const std::unique_lock busy = ServicePeer::HoldWake(*s);
    // Lets the blocked callback go while the wake-up lock is held. Cancelling can then finish
    // within the limit only if what Run registered no longer takes that lock.
    returned.set_value();
    EXPECT_EQ(cancel_done.wait_for(10s), std::future_status::ready);
  }
  canceller.join();
}

TEST(TaskGroupTest, WaitReturnsOnlyAfterEveryTaskHasFinished) {
  TaskGroup group;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    // Each task holds its own copy of the shared future, so the three can wait on the same release
    // independently.
    group.Start([released, &finished] {
      released.wait();
      finished.fetch_add(1);
    });
  }
  // Exact, not a race: no task can finish before the release further down.
  EXPECT_EQ(group.Running(), 3u);
  std::thread waiter([&] {
    group.Wait();
    // Checked on the waiting thread directly after Wait returns, so a Wait that came back early
    // could be caught with fewer than three tasks finished.
    EXPECT_EQ(finished.load(), 3);
  });
  release.set_value();
  waiter.join();
  EXPECT_EQ(group.Running(), 0u);
  group.Start([&finished] { finished.fetch_add(1); });  // the group stays usable
  group.Wait();
  EXPECT_EQ(finished.load(), 4);
}

}  // namespace
}  // namespace emberline::scheduler
