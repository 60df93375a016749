#include "tail/activity_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/time.h"

namespace emberline::tail {
namespace {

model::Activity Act(model::ActivityKind kind, int64_t input = 0) {
  model::Activity a;
  a.kind = kind;
  if (input > 0) a.usage = model::Usage{.input = input};
  return a;
}

std::vector<int64_t> Seqs(const std::vector<model::Activity>& acts) {
  std::vector<int64_t> out;
  for (const model::Activity& a : acts) out.push_back(a.seq);
  return out;
}

TEST(ActivityLogTest, NumbersActivitiesAndPublishesOnDemand) {
  ActivityLog log(10);
  EXPECT_EQ(log.Seq(), 0);
  EXPECT_EQ(log.Last(), nullptr);
  EXPECT_EQ(log.Get(1), nullptr);
  EXPECT_TRUE(log.Since(0).empty());

  model::Activity in = Act(model::ActivityKind::kHuman);
  in.seq = 99;  // ignored: the log numbers
  log.Add(in);
  log.Add(Act(model::ActivityKind::kAssistant, 5));
  EXPECT_EQ(log.Seq(), 2);
  EXPECT_EQ(log.Len(), 2);
  EXPECT_TRUE(log.Since(0).empty());  // nothing published yet

  log.Publish();
  log.Add(Act(model::ActivityKind::kPing));
  EXPECT_EQ(Seqs(log.Since(0)), (std::vector<int64_t>{1, 2}));  // never past the published mark
  EXPECT_EQ(Seqs(log.Since(1)), (std::vector<int64_t>{2}));
  EXPECT_TRUE(log.Since(2).empty());
  EXPECT_TRUE(log.Since(7).empty());
  EXPECT_EQ(Seqs(log.Since(-5)), (std::vector<int64_t>{1, 2}));

  ASSERT_NE(log.Last(), nullptr);
  EXPECT_EQ(log.Last()->seq, 3);
  EXPECT_EQ(log.Get(4), nullptr);  // not yet given out
}

TEST(ActivityLogTest, GetChangesInPlaceAndSinceHandsOutCopies) {
  ActivityLog log(10);
  log.Add(Act(model::ActivityKind::kAssistant, 5));
  log.Publish();
  std::vector<model::Activity> copy = log.Since(0);
  ASSERT_EQ(copy.size(), 1u);
  copy[0].usage->input = 1000;

  model::Activity* held = log.Get(1);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->usage->input, 5);
  held->usage->output = 7;  // a repeated model call updates its usage this way
  EXPECT_EQ(log.Since(0)[0].usage, (model::Usage{.input = 5, .output = 7}));
}

TEST(ActivityLogTest, UpdateUsageChangesAHeldCallAndReturnsWhatItHad) {
  ActivityLog log(4);
  log.Add(Act(model::ActivityKind::kAssistant, 5));
  log.Add(Act(model::ActivityKind::kHuman));
  log.Get(1)->working = false;  // an edit still out is kept, not lost
  EXPECT_EQ(log.UpdateUsage(1, model::Usage{.input = 6}, true), (model::Usage{.input = 5}));
  EXPECT_EQ(log.UpdateUsage(2, model::Usage{.input = 1}, true), std::nullopt) << "no usage: no call";
  EXPECT_EQ(log.UpdateUsage(3, model::Usage{.input = 1}, true), std::nullopt) << "not given out";
  log.Publish();
  const std::vector<model::Activity> acts = log.Since(0);
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[0].usage, (model::Usage{.input = 6}));
  EXPECT_TRUE(acts[0].working);
  EXPECT_FALSE(acts[1].usage.has_value());
  EXPECT_FALSE(acts[1].working);

  for (int i = 0; i < 4; ++i) log.Add(Act(model::ActivityKind::kAssistant, 1));
  EXPECT_EQ(log.UpdateUsage(1, model::Usage{.input = 9}, false), std::nullopt) << "cut";
}

TEST(ActivityLogTest, CutsToMaxOnceAQuarterOver) {
  ActivityLog log(0);  // the default, 20000
  for (int i = 0; i < 25000; ++i) log.Add(Act(model::ActivityKind::kHuman));
  EXPECT_EQ(log.Len(), 25000);
  log.Add(Act(model::ActivityKind::kHuman));
  EXPECT_EQ(log.Len(), 20000);
  EXPECT_EQ(log.Seq(), 25001);
  EXPECT_EQ(log.Get(5001), nullptr);
  ASSERT_NE(log.Get(5002), nullptr);
  EXPECT_EQ(log.Get(5002)->seq, 5002);
  EXPECT_EQ(log.Get(25001)->seq, 25001);

  log.Publish();
  const std::vector<model::Activity> all = log.Since(0);  // from the oldest held one
  ASSERT_EQ(all.size(), 20000u);
  EXPECT_EQ(all.front().seq, 5002);
  EXPECT_EQ(all.back().seq, 25001);
  EXPECT_EQ(Seqs(log.Since(24999)), (std::vector<int64_t>{25000, 25001}));
}

TEST(ActivityLogTest, NumbersAreNeverReusedAcrossCuts) {
  ActivityLog log(4);  // cut when more than 5 are held
  for (int i = 0; i < 6; ++i) log.Add(Act(model::ActivityKind::kHuman));
  EXPECT_EQ(log.Len(), 4);
  log.Add(Act(model::ActivityKind::kReset));
  log.Publish();
  EXPECT_EQ(Seqs(log.Since(0)), (std::vector<int64_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(log.Last()->kind, model::ActivityKind::kReset);
}

TEST(ActivityLogTest, EveryFieldSurvivesStorageCutsAndChangesInPlace) {
  // Models shared and unique, ping ids on some, times and flags: what Since gives back is what was
  // added, across cuts (which also drop the names and ids of the records cut) and changes made through
  // Get and Last.
  ActivityLog log(8);
  std::vector<model::Activity> want;
  for (int i = 1; i <= 40; ++i) {
    model::Activity a;
    a.at = base::Time::FromUnix(1800000000 + i, i);
    if (i % 3 == 0) a.sent = base::Time::FromUnix(1800000000 + i - 1);
    a.kind = i % 5 == 0 ? model::ActivityKind::kPing : model::ActivityKind::kAssistant;
    a.model = i % 2 == 0 ? "claude-opus-4-5-20251101" : (i % 7 == 0 ? "" : "unique-" + std::to_string(i));
    if (i % 5 == 0) a.ping_id = "ping" + std::to_string(i);
    if (i % 4 != 0) a.usage = model::Usage{.input = i, .cache_write_1h = 2 * i};
    a.working = i % 2 == 1;
    log.Add(a);
    a.seq = i;
    want.push_back(a);
  }
  model::Activity* got = log.Get(38);
  ASSERT_NE(got, nullptr);
  got->model = "changed";
  got->ping_id = "late";
  got->usage = model::Usage{.output = 9};
  want[37].model = "changed";
  want[37].ping_id = "late";
  want[37].usage = model::Usage{.output = 9};
  model::Activity* last = log.Last();  // keeps the change to 38
  ASSERT_NE(last, nullptr);
  last->working = false;
  last->ping_id.clear();
  want[39].working = false;
  want[39].ping_id.clear();
  log.Publish();
  const std::vector<model::Activity> held = log.Since(0);
  EXPECT_EQ(held, std::vector<model::Activity>(want.end() - log.Len(), want.end()));
  EXPECT_EQ(log.Get(40)->ping_id, "");
}

TEST(ActivityLogTest, KeepsTimesZonesAndCountsOfEveryRange) {
  // Times far from today, zero times and many zone offsets, and token counts that do not fit 32 bits or
  // are negative, as a damaged file may give: each comes back exactly, offset included, when added,
  // changed by UpdateUsage (in both directions between ordinary and wide values) and kept across cuts.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::vector<base::Time> times = {
      base::Time(),
      base::Time().In(3600),
      base::Time::FromUnix(1797400000, 123456789),
      base::Time::FromUnix(1797400000).In(-7 * 3600),
      base::Time::FromCivilUtc({.year = 9999, .month = 12, .day = 31, .hour = 23, .nanosecond = 999999999}),
      base::Time::FromCivilUtc({.year = 1, .month = 1, .day = 1, .second = 1}),
      base::Time::FromUnix(-1, 5),
  };
  const std::vector<model::Usage> usages = {
      model::Usage{},
      model::Usage{.input = 3, .output = 40, .cache_read = 20000, .cache_write_1h = 4000},
      model::Usage{.input = int64_t{1} << 32},
      model::Usage{.cache_write_5m = -1},
      model::Usage{
          .input = kMax, .output = kMax, .cache_read = kMax, .cache_write_5m = kMax, .cache_write_1h = kMax},
  };
  // Each record has one value out of the ordinary; the rest carry some twenty zone offsets, more than
  // the log numbers in its own fields.
  ActivityLog log(40);
  std::vector<model::Activity> want;
  for (int i = 0; i < 60; ++i) {
    model::Activity a;
    a.at = base::Time::FromUnix(1797400000 + i).In((i % 25 - 12) * 1800);
    a.kind = model::ActivityKind::kAssistant;
    a.usage = usages[1];
    const size_t odd = static_cast<size_t>(i / 4);
    if (i % 4 == 0) a.at = times[odd % times.size()];
    if (i % 4 == 1) a.usage = usages[odd % usages.size()];
    if (i % 4 == 2) a.sent = times[odd % times.size()];
    log.Add(a);
    a.seq = i + 1;
    want.push_back(a);
  }
  for (int64_t seq = 53; seq <= 60; ++seq) {
    const model::Usage next = usages[static_cast<size_t>(seq + 1) % usages.size()];
    EXPECT_EQ(log.UpdateUsage(seq, next, true), want[static_cast<size_t>(seq - 1)].usage);
    want[static_cast<size_t>(seq - 1)].usage = next;
    want[static_cast<size_t>(seq - 1)].working = true;
  }
  log.Publish();
  const std::vector<model::Activity> held = log.Since(0);
  ASSERT_EQ(held.size(), 49u);  // 12 to 60, after the cut at the 51st
  for (const model::Activity& got : held) {
    const model::Activity& w = want[static_cast<size_t>(got.seq - 1)];
    SCOPED_TRACE(got.seq);
    EXPECT_EQ(got, w);
    EXPECT_EQ(base::FormatRfc3339(got.at), base::FormatRfc3339(w.at));
    EXPECT_EQ(base::FormatRfc3339(got.sent), base::FormatRfc3339(w.sent));
  }
}

}  // namespace
}  // namespace emberline::tail
