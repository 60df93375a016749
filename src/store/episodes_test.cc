/*
 * Runs the store's episode calls and day statistics against a database and compares the results
 * with sums worked out by hand. The fixture's helpers write episodes and pings through the store
 * itself, while raw SQL is used to look at stored rows. An episode has to be inserted before its
 * pings are added, because the id given at insertion is what links them. Many rows sit exactly on
 * a limit or just outside it, so that a wrong comparison in a query changes an expected figure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/json.h"
#include "model/ping.h"
#include "store/store.h"
#include "store/test_support.h"

namespace emberline::store {
namespace {

using model::Harness;
using model::PingState;
using testing::At;
using ::testing::HasSubstr;
using testing::QueryText;

// The helpers fix whatever a test does not vary, so each expected figure follows from the
// arguments and a few constants.
class EpisodesTest : public testing::StoreTest {
 protected:
  // Builds the value only; nothing is stored and the id stays 0. Episodes of one experiment with
  // the same quiet start need different plan ids, or the second insert is dropped as a duplicate.
  Episode MakeEpisode(const std::string& experiment, const std::string& arm, int64_t plan_id,
                      const char* quiet_from) {
    Episode e;
    e.experiment = experiment;
    e.arm = arm;
    e.cause = model::QuietCause::kWaiting;
    e.plan_id = plan_id;
    e.key = "claude:s1";
    e.harness = Harness::kClaude;
    e.model = "m-large";
    e.quiet_from = At(quiet_from);
    // Episodes start a minute after their quiet start, so one quiet from 10:00 is counted by
    // EpisodesStarted at 10:01.
    e.started_at = e.quiet_from.Add(base::kMinute);
    e.context_size = 80000;
    e.recache = 0.3;
    return e;
  }

  // Opens the episode and ends it `minutes` after its quiet start.
  Episode Ended(Episode e, const char* ended_by, int minutes, bool warm, double rewrite) {
    // The returned copy carries the new id, which CloseEpisode needs to find the row. A duplicate
    // would come back with id 0 and the close would change nothing.
    e = store_->InsertEpisode(ctx_, e).episode;
    e.ended_at = e.quiet_from.Add(base::kMinute * minutes);
    e.ended_by = ended_by;
    e.warm = warm;
    e.rewrite = rewrite;
    store_->CloseEpisode(ctx_, e);
    return e;
  }

  // An episode_id of 0 means a ping outside any experiment. The id is not checked against the
  // episodes here, so a test can pass one that has no row.
  void AddPing(const std::string& id, int64_t episode_id, const char* sent_at, PingState state, double cost,
               int64_t calls = 1, Harness harness = Harness::kClaude, int64_t context = 100000,
               const std::string& model = "m-large") {
    Ping p;
    p.id = id;
    // The same plan for every ping, whatever plan its episode has: the statistics link pings to
    // episodes by episode_id alone.
    p.plan_id = 1;
    p.key = "claude:s1";
    p.sent_at = At(sent_at);
    p.state = state;
    p.calls = calls;
    p.cost = cost;
    p.episode_id = episode_id;
    p.harness = harness;
    p.model = model;
    p.context_tokens = context;
    store_->InsertPing(ctx_, std::nullopt, p);
  }

  // Fills only the columns that an ending writes. The other fields keep their defaults, so compare
  // single fields and not the whole episode.
  Episode ReadEpisode(int64_t id) {
    SQLite::Statement st(Raw(), "SELECT ended_at, ended_by, warm, rewrite FROM episodes WHERE id = ?");
    st.bind(1, id);
    EXPECT_TRUE(st.executeStep());
    Episode e;
    e.ended_at = base::Time::FromUnixMilli(st.getColumn(0).getInt64());
    e.ended_by = st.getColumn(1).getString();
    e.warm = st.getColumn(2).getInt64() != 0;
    e.rewrite = st.getColumn(3).getDouble();
    return e;
  }
};

// --- episodes

TEST_F(EpisodesTest, AnEpisodeIsOpenedOncePerPlanQuietStartAndExperiment) {
  const Episode e = MakeEpisode("ttl-1", "ping", 1, "2026-03-07T10:00:00Z");
  const EpisodeInsert first = store_->InsertEpisode(ctx_, e);
  ASSERT_TRUE(first.inserted);
  EXPECT_GT(first.episode.id, 0);

  Episode dup = e;
  // The arm is not part of the unique key, so one quiet period cannot be in both arms of an
  // experiment.
  dup.arm = "hold";
  const EpisodeInsert second = store_->InsertEpisode(ctx_, dup);
  EXPECT_FALSE(second.inserted);
  EXPECT_EQ(second.episode, dup);  // unchanged, id 0
  // A single "ping" shows both that no second row exists and that the first row kept its arm.
  EXPECT_EQ(QueryText(Raw(), "SELECT group_concat(arm) FROM episodes"), "ping");

  // Another experiment for the same quiet period is a new episode.
  Episode other = e;
  other.experiment = "ttl-2";
  EXPECT_TRUE(store_->InsertEpisode(ctx_, other).inserted);
}

TEST_F(EpisodesTest, TheFirstEndingWins) {
  // Plans 1 and 2 keep the two episodes apart, as experiment and quiet start are the same.
  const Episode open =
      store_->InsertEpisode(ctx_, MakeEpisode("x", "ping", 1, "2026-03-07T10:00:00Z")).episode;
  const Episode done = Ended(MakeEpisode("x", "hold", 2, "2026-03-07T10:00:00Z"), "returned", 20, true, 0.04);

  // Only the first episode is still open, so it alone is interrupted.
  store_->CloseOpenEpisodes(ctx_, At("2026-03-07T11:00:00Z"));
  const Episode interrupted = ReadEpisode(open.id);
  EXPECT_EQ(interrupted.ended_at, At("2026-03-07T11:00:00Z"));
  EXPECT_EQ(interrupted.ended_by, "interrupted");
  EXPECT_FALSE(interrupted.warm);
  EXPECT_EQ(interrupted.rewrite, 0);
  EXPECT_EQ(ReadEpisode(done.id).ended_by, "returned");  // not open any more: left alone

  // A full, later ending with the right id: only the condition that ended_at is still 0 stops it
  // from replacing the interruption.
  Episode late = open;
  late.ended_at = At("2026-03-07T12:00:00Z");
  late.ended_by = "returned";
  late.warm = true;
  store_->CloseEpisode(ctx_, late);
  EXPECT_EQ(ReadEpisode(open.id).ended_by, "interrupted");

  // The update matches no row, which is not an error.
  Episode unknown = late;
  unknown.id = 999;
  EXPECT_NO_THROW(store_->CloseEpisode(ctx_, unknown));
}

TEST_F(EpisodesTest, BudgetAndStopRuleFigures) {
  // x started 10:01, 10:31, 11:01 and 12:01; y 10:01.
  const Episode a = Ended(MakeEpisode("x", "ping", 1, "2026-03-07T10:00:00Z"), "returned", 10, true, 0.05);
  // Ended through CloseEpisode with the interrupted text, which shows that the figures go by the
  // stored text and not by which call wrote it.
  const Episode b = Ended(MakeEpisode("x", "ping", 2, "2026-03-07T10:30:00Z"), "interrupted", 10, false, 0);
  Ended(MakeEpisode("x", "hold", 3, "2026-03-07T11:00:00Z"), "returned", 10, false, 0);
  const Episode open =
      store_->InsertEpisode(ctx_, MakeEpisode("x", "ping", 4, "2026-03-07T12:00:00Z")).episode;
  const Episode other = Ended(MakeEpisode("y", "ping", 5, "2026-03-07T10:00:00Z"), "left", 10, false, 1);

  // Each cost is a different power-of-two multiple of 0.01, so a wrong sum shows which ping was
  // added or missed.
  AddPing("p1", a.id, "2026-03-07T10:05:00Z", PingState::kVerified, 0.02);
  AddPing("p2", a.id, "2026-03-07T10:06:00Z", PingState::kFailed, 0.01);
  AddPing("p3", b.id, "2026-03-07T10:35:00Z", PingState::kVerified, 0.04);  // interrupted: still spent
  // Sent exactly at the end of the range queried below, so it is the exclusive limit that leaves
  // it out, not its state.
  AddPing("p4", open.id, "2026-03-07T12:05:00Z", PingState::kSending, 0.08);
  AddPing("p5", 0, "2026-03-07T10:07:00Z", PingState::kVerified, 0.16);  // not an experiment ping
  AddPing("p6", other.id, "2026-03-07T10:08:00Z", PingState::kLost, 0.32);

  // The range starts on the start of a and other, which count, and ends on that of the hold
  // episode, which does not.
  EXPECT_EQ(store_->EpisodesStarted(ctx_, At("2026-03-07T10:01:00Z"), At("2026-03-07T11:01:00Z")),
            3);  // a, b, other
  // Over all time the open and the interrupted episode count as well.
  EXPECT_EQ(store_->EpisodesStarted(ctx_, {}, At("2099-01-01T00:00:00Z")), 5);

  // The failed p2 is skipped, p5 has no episode and p4 lies on the end. The lost p6 still counts
  // as spent.
  const Spend spend = store_->TreatmentSpend(ctx_, At("2026-03-07T10:00:00Z"), At("2026-03-07T12:05:00Z"));
  EXPECT_EQ(spend.count, 3);  // p1, p3, p6
  EXPECT_DOUBLE_EQ(spend.cost, 0.02 + 0.04 + 0.32);

  const TreatmentTotal x = store_->TreatmentTotals(ctx_, "x");
  EXPECT_EQ(x.count, 1);                         // only a: b interrupted, hold is control, open not ended
  EXPECT_DOUBLE_EQ(x.cost, 0.05 + 0.02 + 0.01);  // failed pings included
  EXPECT_DOUBLE_EQ(x.recache, 0.3);
  // The aggregate still returns its one row for an unknown experiment, with zeros in it.
  const TreatmentTotal none = store_->TreatmentTotals(ctx_, "never");
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.cost, 0);
  EXPECT_EQ(none.recache, 0);
}

// --- day statistics

TEST(DayTest, TheDayKeyIsTheUtcDate) {
  // 23:30 at five hours behind UTC is 04:30 on the next day.
  EXPECT_EQ(Day(At("2026-03-07T23:30:00-05:00")), "2026-03-08");
  // 00:30 at two hours ahead is 22:30 on the day before.
  EXPECT_EQ(Day(At("2026-03-08T00:30:00+02:00")), "2026-03-07");
  // The last millisecond of the year must not round up into the next day.
  EXPECT_EQ(Day(At("2026-12-31T23:59:59.999Z")), "2026-12-31");
}

TEST_F(EpisodesTest, AnEmptyDayHasZerosAndEmptyListsNeverNull) {
  const model::DayStats s = store_->DayStats(ctx_, At("2026-03-07T12:00:00Z"));
  // Only the day is set, so the comparison demands the default in every other field.
  model::DayStats want;
  want.day = "2026-03-07";
  EXPECT_EQ(s, want);
  // Equality on the struct cannot tell how an empty list is written, so the text is checked for {}
  // and [] too.
  const std::string json = model::ToJson(s);
  EXPECT_THAT(json, HasSubstr(R"("sessions":{})"));
  EXPECT_THAT(json, HasSubstr(R"("outcomes":[])"));
  EXPECT_THAT(json, HasSubstr(R"("experiments":[])"));
  EXPECT_THAT(json, HasSubstr(R"("pingContext":[])"));
}

TEST_F(EpisodesTest, DayStatsCountsTheUtcDayOfTheInstant) {
  // The instant is 23:30 on March 7 five hours behind UTC: the day is March 8 in UTC.
  const base::Time instant = At("2026-03-07T23:30:00-05:00");

  // The day key is passed in directly. The sighting of March 7 would raise the Codex count to 2 if
  // the date were taken from the instant's local time.
  store_->RecordSighting(ctx_, "2026-03-08", Harness::kClaude, "claude:a");
  store_->RecordSighting(ctx_, "2026-03-08", Harness::kClaude, "claude:b");
  store_->RecordSighting(ctx_, "2026-03-08", Harness::kCodex, "codex:c");
  store_->RecordSighting(ctx_, "2026-03-07", Harness::kCodex, "codex:d");

  struct PlanAt {
    const char* started;
    bool indefinite;
    double requested;
  };
  // One plan on each side of both midnights. Only 2 and 1.5 hours fall on March 8, giving 3.5; the
  // 9 and the 7 would stand out if a limit were off.
  for (const PlanAt& p :
       {PlanAt{"2026-03-07T23:59:59.999Z", true, 9},  // the day before
        PlanAt{"2026-03-08T00:00:00Z", true, 2},      // midnight: this day
        PlanAt{"2026-03-08T23:59:59.999Z", false, 1.5}, PlanAt{"2026-03-09T00:00:00Z", false, 7}}) {
    Plan plan;
    plan.key = "claude:a";
    plan.state = model::PlanState::kActive;
    plan.hours = 1;  // granted; the statistics count what was asked for
    plan.requested_hours = p.requested;
    plan.indefinite = p.indefinite;
    plan.started_at = At(p.started);
    (void)store_->InsertPlan(ctx_, plan);
  }

  AddPing("a", 0, "2026-03-08T01:00:00Z", PingState::kVerified, 0.01);
  // No episode 7 exists; the day's ping figures read the pings table alone and do not need one.
  AddPing("b", 7, "2026-03-08T02:00:00Z", PingState::kVerified, 0.02);  // experiment pings count too
  // A failed ping still costs: 0.01 + 0.02 + 0.04 gives the expected 0.07, without the 0.08 of the
  // day before.
  AddPing("c", 0, "2026-03-08T03:00:00Z", PingState::kFailed, 0.04);
  AddPing("d", 0, "2026-03-07T23:00:00Z", PingState::kVerified, 0.08);
  {
    // Built by hand because AddPing cannot set cold. It counts as sent, verified and cold at once
    // and adds no cost.
    Ping cold;
    cold.id = "e";
    cold.key = "claude:s1";
    cold.sent_at = At("2026-03-08T04:00:00Z");
    cold.state = PingState::kVerified;
    cold.cold = true;
    store_->InsertPing(ctx_, std::nullopt, cold);
  }

  const model::DayStats s = store_->DayStats(ctx_, instant);
  EXPECT_EQ(s.day, "2026-03-08");
  EXPECT_EQ(s.sessions, (std::map<Harness, int64_t>{{Harness::kClaude, 2}, {Harness::kCodex, 1}}));
  EXPECT_EQ(s.plans.started, 2);
  EXPECT_EQ(s.plans.indefinite, 1);
  EXPECT_DOUBLE_EQ(s.plans.hours, 3.5);
  EXPECT_EQ(s.pings.sent, 4);
  EXPECT_EQ(s.pings.verified, 3);
  EXPECT_EQ(s.pings.cold, 1);
  EXPECT_EQ(s.pings.failed, 1);
  EXPECT_DOUBLE_EQ(s.pings.cost_usd, 0.07);
}

TEST_F(EpisodesTest, OutcomesGroupBookedPeriodsAndTruncateEachRowsMinutes) {
  const Plan plan = MakePlan("claude:s1");
  // The end of each period is idle_from plus idle_ms, and that end decides the day it is counted
  // on.
  struct Booked {
    const char* idle_from;
    int64_t idle_ms;
    const char* model;
    const char* ended_by;
    model::Outcome outcome;
    double cost;
    double avoided;
  };
  // The first two rows share a group and the last ends on March 7. Costs double from row to row,
  // so a sum of 0.03 can only come from the first two.
  const Booked rows[] = {
      {"2026-03-08T01:00:00Z", 119'999, "m-large", "cold", model::Outcome::kWasted, 0.01, 0},
      {"2026-03-08T02:00:00Z", 119'999, "m-large", "cold", model::Outcome::kWasted, 0.02, 0},
      {"2026-03-08T03:00:00Z", 600'000, "m-large", "returned", model::Outcome::kSaved, 0.04, 0.5},
      {"2026-03-08T04:00:00Z", 60'000, "a-small", "expired", model::Outcome::kWasted, 0.08, 0},
      {"2026-03-07T04:00:00Z", 60'000, "a-small", "expired", model::Outcome::kWasted, 0.16,
       0},  // another day
  };
  int n = 0;
  // The ping is stored with its segment before the segment is closed. Its cost is given only to
  // the ping, yet the figures below expect it in both the ping cost and the net of the booked
  // entry.
  for (const Booked& r : rows) {
    Segment seg = MakeSegment(plan.id, At(r.idle_from));
    seg.model = r.model;
    Ping p = MakePing("p" + std::to_string(++n), plan.id, seg.idle_from, PingState::kVerified, r.cost);
    // Thirty seconds in, as the shortest period lasts 60,000 ms.
    p.sent_at = seg.idle_from.Add(base::kSecond * 30);  // inside the shortest period
    store_->InsertPing(ctx_, seg, p);
    model::LedgerEntry e = EntryFor(seg, r.ended_by, r.outcome, r.avoided);
    e.ended_at = seg.idle_from.Add(base::kMillisecond * r.idle_ms);
    ASSERT_TRUE(store_->CloseSegment(ctx_, std::nullopt, std::nullopt, e).booked);
  }

  const auto outcomes = store_->DayStats(ctx_, At("2026-03-08T12:00:00Z")).outcomes;
  // A fatal check, because the lines below index three entries.
  ASSERT_EQ(outcomes.size(), 3u);
  // Ordered by harness, model, outcome, ended-by.
  EXPECT_EQ(outcomes[0].model, "a-small");
  // The other a-small row belongs to March 7 and would make this 2.
  EXPECT_EQ(outcomes[0].count, 1);
  EXPECT_EQ(outcomes[0].idle_minutes, 1);

  // Last although "cold" sorts before "returned", because the outcome is compared before ended_by.
  const model::OutcomeSum& cold = outcomes[2];
  EXPECT_EQ(outcomes[1].ended_by, "returned");
  EXPECT_EQ(outcomes[1].outcome, model::Outcome::kSaved);
  EXPECT_DOUBLE_EQ(outcomes[1].avoided_usd, 0.5);
  // The avoided 0.5 less the ping's 0.04. With nothing avoided, the net of the cold group below is
  // simply minus its ping cost.
  EXPECT_DOUBLE_EQ(outcomes[1].net_usd, 0.46);
  EXPECT_EQ(outcomes[1].idle_minutes, 10);

  EXPECT_EQ(cold.harness, Harness::kClaude);
  EXPECT_EQ(cold.ended_by, "cold");
  EXPECT_EQ(cold.count, 2);
  EXPECT_EQ(cold.pings, 2);
  EXPECT_DOUBLE_EQ(cold.ping_cost_usd, 0.03);
  EXPECT_EQ(cold.avoided_usd, 0);
  EXPECT_DOUBLE_EQ(cold.net_usd, -0.03);
  EXPECT_EQ(cold.context_tokens, 200000);
  EXPECT_EQ(cold.idle_minutes, 2);  // 1 + 1, not 239998 ms = 3 minutes
}

TEST_F(EpisodesTest, ExperimentSumsPerGroup) {
  // All end on March 8 (quiet at 10:00 plus the minutes) unless said otherwise.
  const Episode priced =
      Ended(MakeEpisode("x", "ping", 1, "2026-03-08T10:00:00Z"), "returned", 30, true, 0.05);
  // The two pings differ in state, cost and calls, so that each figure shows whether the failed
  // one was included.
  AddPing("v", priced.id, "2026-03-08T10:05:00Z", PingState::kVerified, 0.02, 1);
  AddPing("f", priced.id, "2026-03-08T10:06:00Z", PingState::kFailed, 0.01, 2);

  Ended(MakeEpisode("x", "ping", 2, "2026-03-08T10:00:00Z"), "left", 15, true, 0);  // warm but not returned
  Ended(MakeEpisode("x", "hold", 3, "2026-03-08T10:00:00Z"), "returned", 45, false, 0);    // no pings
  Ended(MakeEpisode("x", "ping", 4, "2026-03-08T10:00:00Z"), "interrupted", 5, false, 0);  // never counts
  Ended(MakeEpisode("x", "ping", 5, "2026-03-07T10:00:00Z"), "returned", 5, true, 0);  // ended the day before
  (void)store_->InsertEpisode(ctx_, MakeEpisode("x", "ping", 6, "2026-03-08T11:00:00Z"));  // still open
  // Inserted last but expected first, since groups are ordered by experiment before arm and
  // harness.
  Episode codex = MakeEpisode("a", "ping", 7, "2026-03-08T10:00:00Z");
  codex.harness = Harness::kCodex;
  Ended(codex, "returned", 60, false, 0.1);

  // Midnight itself selects the day that begins, so the episode ended on March 7 stays out.
  const auto sums = store_->DayStats(ctx_, At("2026-03-08T00:00:00Z")).experiments;
  ASSERT_EQ(sums.size(), 3u);
  EXPECT_EQ(sums[0].experiment, "a");
  EXPECT_EQ(sums[0].harness, Harness::kCodex);
  EXPECT_EQ(sums[0].episodes, 1);
  // One episode that cost 0.1 in rewrite and had no pings, squared.
  EXPECT_DOUBLE_EQ(sums[0].cost_sq_usd, 0.01);

  // The group exists only because episodes without pings are kept by the join.
  EXPECT_EQ(sums[1].arm, "hold");
  EXPECT_EQ(sums[1].episodes, 1);
  EXPECT_EQ(sums[1].returned, 1);
  EXPECT_EQ(sums[1].warm, 0);
  EXPECT_EQ(sums[1].pings, 0);
  EXPECT_EQ(sums[1].quiet_minutes, 45);

  const model::ExperimentSum& ping = sums[2];
  EXPECT_EQ(ping.arm, "ping");
  EXPECT_EQ(ping.episodes, 2);
  EXPECT_EQ(ping.returned, 1);
  // Both episodes ended warm, but the one that ended with "left" does not count.
  EXPECT_EQ(ping.warm, 1);
  EXPECT_EQ(ping.pings, 1);       // the failed one is not counted ...
  // One call from the verified ping and two from the failed one.
  EXPECT_EQ(ping.ping_calls, 3);  // ... but its calls and cost are
  EXPECT_DOUBLE_EQ(ping.ping_cost_usd, 0.03);
  EXPECT_DOUBLE_EQ(ping.rewrite_usd, 0.05);
  EXPECT_DOUBLE_EQ(ping.cost_usd, 0.08);
  // The episodes cost 0.05 + 0.03 = 0.08 and 0, so the squares add up to 0.0064.
  EXPECT_DOUBLE_EQ(ping.cost_sq_usd, 0.0064);
  EXPECT_EQ(ping.context_tokens, 160000);
  // 30 minutes of the returned episode plus 15 of the other; the interrupted one would have added
  // 5.
  EXPECT_EQ(ping.quiet_minutes, 45);
}

TEST_F(EpisodesTest, PingContextBucketsMatchTheModel) {
  struct Case {
    const char* id;
    int64_t tokens;
    Harness harness;
    const char* model;
  };
  // Values lie on both sides of the bucket limits: 49,999 falls in 0, 50,000 and 99,999 in 50,000,
  // and 999,999 in 950,000. A million and anything above share the last bucket. The ping without
  // context and the one without a harness must not appear.
  const Case cases[] = {
      {"a", 2'400'000, Harness::kClaude, "m"}, {"b", 1'000'000, Harness::kClaude, "m"},
      {"c", 49'999, Harness::kClaude, "m"},    {"d", 50'000, Harness::kClaude, "m"},
      {"e", 99'999, Harness::kClaude, "m"},    {"f", 0, Harness::kClaude, "m"},
      {"g", 70'000, Harness::kUnset, "m"},     {"h", 999'999, Harness::kCodex, "m"},
      {"i", 60'000, Harness::kClaude, "a"},
  };
  for (const Case& c : cases) {
    // All are failed and cost nothing, which shows that the buckets count pings whatever their
    // state.
    AddPing(c.id, 0, "2026-03-08T10:00:00Z", PingState::kFailed, 0, 1, c.harness, c.tokens, c.model);
  }
  // A ping of the next day, which would turn the count of 2 at 50,000 into 3.
  AddPing("z", 0, "2026-03-09T10:00:00Z", PingState::kVerified, 0, 1, Harness::kClaude, 60'000, "m");

  std::vector<std::tuple<Harness, std::string, int64_t, int64_t>> got;
  for (const auto& s : store_->DayStats(ctx_, At("2026-03-08T00:00:00Z")).ping_context) {
    got.emplace_back(s.harness, s.model, s.from_tokens, s.pings);
  }
  // In the query's order: harness, model, then bucket. Buckets without pings are absent, not
  // listed with 0.
  const std::vector<std::tuple<Harness, std::string, int64_t, int64_t>> want = {
      {Harness::kClaude, "a", 50'000, 1}, {Harness::kClaude, "m", 0, 1},
      {Harness::kClaude, "m", 50'000, 2}, {Harness::kClaude, "m", 1'000'000, 2},
      {Harness::kCodex, "m", 950'000, 1},
  };
  EXPECT_EQ(got, want);

  // The same buckets as the model's own function.
  std::map<std::tuple<Harness, std::string, int64_t>, int64_t> by_model;
  // Repeats the query's filter by hand, then lets the model's function choose the bucket. If
  // either side changes its width or its cap at these values, one of the two comparisons with the
  // same list fails.
  for (const Case& c : cases) {
    if (c.tokens > 0 && c.harness != Harness::kUnset)
      ++by_model[{c.harness, c.model, model::PingContextBucketOf(c.tokens)}];
  }
  std::vector<std::tuple<Harness, std::string, int64_t, int64_t>> derived;
  // The map orders harnesses by enum value and the query by text; the comparison relies on both
  // putting Claude before Codex.
  for (const auto& [k, n] : by_model) derived.emplace_back(std::get<0>(k), std::get<1>(k), std::get<2>(k), n);
  EXPECT_EQ(derived, want);
}

}  // namespace
}  // namespace emberline::store
