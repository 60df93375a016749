// Day statistics over a year of history: the usage report asks for one day at a time, and the command
// line asks for it in its own process, so it must stay quick on a database that has grown for a year.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "store/store.h"

namespace {

namespace store = emberline::store;
using emberline::base::Time;

// Spread evenly, these sizes give a day about 274 pings (100,000 / 365), 55 ledger rows and 14
// episodes. The label set at the end of the benchmark repeats them in words, so a change here must
// be made there too.
constexpr int kDays = 365;
constexpr int kPings = 100'000;
constexpr int kLedgerRows = 20'000;
constexpr int kEpisodes = 5'000;
// 64 bits wide because the year in milliseconds, 365 * 86,400,000 = 31,536,000,000, does not fit
// in a 32-bit int.
constexpr int64_t kDayMs = 86'400'000;

// Midnight UTC, so adding d * kDayMs gives the UTC midnight of day d. The year has 365 days, which
// kDays covers exactly.
const int64_t kYearStart = Time::FromCivilUtc({2025, 1, 1, 0, 0, 0, 0}).UnixMilli();

// One database for every run of the benchmark, filled once.
class History {
 public:
  // Open must come before Fill: Fill opens the same path without SQLite's create flag and inserts
  // into tables it does not create itself, so both the file and its tables have to exist by then.
  History() {
    path_ = dir_.Join("emberline.db");
    store_ = store::Store::Open(path_);
    Fill();
  }

  store::Store& Get() { return *store_; }

 private:
  // Writes all tables through a second connection in one transaction. With a transaction for each
  // insert, SQLite would commit well over 100,000 times and the setup would take far longer. Each
  // statement is prepared once and reset after every exec, because SQLite refuses new bindings on
  // a statement that has been stepped and not reset.
  void Fill() {
    SQLite::Database db(path_, SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(db);
    // The fixed seed gives the same draws in every process, so timings of two builds compare the
    // same data. All tables draw from this one generator in turn: one more or one fewer draw
    // anywhere shifts every value after it.
    std::mt19937_64 rng(42);
    // Random instants of the year in ascending order: history is written as it happens, so the rows
    // of one day lie together in the file as they would in use.
    auto times = [&](int n, int64_t span_ms) {
      // span_ms is kept free at the end of the year, so that something starting at a drawn instant
      // and lasting less than that still ends within the year. With a span of 3 hours the latest
      // start is 3 hours and 1 ms before the year's end.
      std::vector<int64_t> out(static_cast<size_t>(n));
      for (auto& t : out) t = kYearStart + static_cast<int64_t>(rng() % (kDays * kDayMs - span_ms));
      std::sort(out.begin(), out.end());
      return out;
    };
    const char* harnesses[] = {"claude", "codex"};
    const char* models[] = {"m-large", "m-small", "m-mini"};
    // The repeats are weights: a draw of 0 to 5 gives "verified" in three cases of six, and each
    // other state in one of six.
    const char* states[] = {"verified", "verified", "verified", "failed", "lost", "withdrawn"};
    const char* ended_by[] = {"returned", "cold", "expired", "invalidated"};

    SQLite::Statement plan(
        db,
        "INSERT INTO plans(key, hours, requested_hours, started_at, until, state, indefinite) "
        "VALUES (?, 2, 3, ?, ?, 'done', ?)");
    // The count 3,000 comes back as `1 + i % 3'000` in the pings and ledger rows, which spreads
    // them over plan ids 1 to 3,000. Change these places together.
    const auto plan_times = times(3'000, kDayMs);
    for (int i = 0; i < 3'000; ++i) {
      const int64_t start = plan_times[static_cast<size_t>(i)];
      // The 400 keys are reused in turn: plans 0, 400 and 800 all belong to "claude:s0". The other
      // tables build their keys in the same way, so rows of different tables share them.
      plan.bind(1, "claude:s" + std::to_string(i % 400));
      plan.bind(2, start);
      // 7,200,000 ms is two hours, in step with the 2 written as `hours` in the statement.
      plan.bind(3, start + 7'200'000);
      plan.bind(4, static_cast<int64_t>(i % 3 == 0));
      plan.exec();
      plan.reset();
    }

    SQLite::Statement ping(
        db,
        "INSERT INTO pings(id, plan_id, key, sent_at, state, calls, usage, cost, cold, seg_from, "
        "episode_id, harness, model, context_tokens) VALUES (?, ?, ?, ?, ?, 1, "
        "'{\"input\":3,\"output\":5,\"cacheRead\":90000,\"cacheWrite5m\":0,\"cacheWrite1h\":0}', "
        "?, ?, ?, ?, ?, ?, ?)");
    // No span is kept free, since the times derived for a ping lie at or before its sending.
    const auto ping_times = times(kPings, 0);
    for (int i = 0; i < kPings; ++i) {
      const int64_t sent = ping_times[static_cast<size_t>(i)];
      // Sixteen hex digits, padded with zeros, and the terminator. The ids are 64 random bits, so
      // a duplicate among 100,000 is practically excluded.
      char id[17];
      std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(rng()));
      ping.bind(1, id);
      ping.bind(2, static_cast<int64_t>(1 + i % 3'000));
      ping.bind(3, "claude:s" + std::to_string(i % 400));
      ping.bind(4, sent);
      ping.bind(5, states[rng() % 6]);
      ping.bind(6, 0.001 * static_cast<double>(rng() % 50));
      ping.bind(7, static_cast<int64_t>(rng() % 10 == 0));
      ping.bind(8, sent - 240'000);
      // Four minutes before the sending. For a ping sent in the first four minutes of the year
      // this lies before kYearStart.
      ping.bind(9, static_cast<int64_t>(i % 5 == 0 ? 1 + rng() % kEpisodes : 0));
      // One ping in five names an episode from 1 to 5,000 and the others carry 0. The generator is
      // drawn from in the first case alone.
      ping.bind(10, harnesses[i % 2]);
      // Remainders by 2 and by 3 step independently, so all six pairs of harness and model occur
      // equally often, up to rounding.
      ping.bind(11, models[i % 3]);
      ping.bind(12, static_cast<int64_t>(rng() % 1'500'000));
      ping.exec();
      ping.reset();
    }

    SQLite::Statement ledger(
        db,
        "INSERT INTO ledger(plan_id, key, harness, model, idle_from, ended_at, ended_by, outcome, "
        "pings, ping_cost, avoided, net, context_size) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const auto idle_times = times(kLedgerRows, 3 * 3'600'000);
    for (int i = 0; i < kLedgerRows; ++i) {
      const int64_t idle = idle_times[static_cast<size_t>(i)];
      // One draw decides outcome, end and money together, so that a row agrees with itself. A
      // saved row avoids 0.4 at a cost of 0.01 to 0.05 and nets 0.35 to 0.39; a wasted row avoids
      // nothing and nets -0.01 to -0.05.
      const bool saved = rng() % 3 == 0;
      const double cost = 0.01 * static_cast<double>(1 + rng() % 5);
      const double avoided = saved ? 0.4 : 0;
      ledger.bind(1, static_cast<int64_t>(1 + i % 3'000));
      ledger.bind(2, "claude:s" + std::to_string(i % 400));
      ledger.bind(3, harnesses[i % 2]);
      ledger.bind(4, models[i % 3]);
      ledger.bind(5, idle);
      ledger.bind(6, idle + static_cast<int64_t>(rng() % (3 * 3'600'000)));
      // The index starts at 1 to leave out "returned", which is kept for saved rows; a wasted row
      // ends as cold, expired or invalidated.
      ledger.bind(7, saved ? "returned" : ended_by[1 + rng() % 3]);
      ledger.bind(8, saved ? "saved" : "wasted");
      ledger.bind(9, static_cast<int64_t>(1 + rng() % 6));
      ledger.bind(10, cost);
      ledger.bind(11, avoided);
      ledger.bind(12, avoided - cost);
      ledger.bind(13, static_cast<int64_t>(rng() % 400'000));
      ledger.exec();
      ledger.reset();
    }

    SQLite::Statement episode(
        db,
        "INSERT INTO episodes(experiment, arm, cause, plan_id, key, harness, model, quiet_from, "
        "started_at, context_size, recache, ended_at, ended_by, warm, rewrite) "
        "VALUES ('ttl', ?, 'waiting', ?, ?, ?, ?, ?, ?, ?, 0.3, ?, ?, ?, ?)");
    const char* episode_end[] = {"returned", "left", "ended", "interrupted"};
    // An hour is enough room: an episode starts 60,000 ms after its quiet instant and ends at most
    // 2,999,999 ms later, about 51 minutes in all.
    const auto quiet_times = times(kEpisodes, 3'600'000);
    for (int i = 0; i < kEpisodes; ++i) {
      const int64_t quiet = quiet_times[static_cast<size_t>(i)];
      // The arm and the harness both follow the parity of i, so "ping" rows carry "claude" and
      // "hold" rows carry "codex".
      episode.bind(1, i % 2 == 0 ? "ping" : "hold");
      episode.bind(2, static_cast<int64_t>(1 + i));
      episode.bind(3, "claude:s" + std::to_string(i % 400));
      episode.bind(4, harnesses[i % 2]);
      episode.bind(5, models[i % 3]);
      episode.bind(6, quiet);
      episode.bind(7, quiet + 60'000);
      episode.bind(8, static_cast<int64_t>(rng() % 300'000));
      episode.bind(9, quiet + 60'000 + static_cast<int64_t>(rng() % 3'000'000));
      episode.bind(10, episode_end[rng() % 4]);
      episode.bind(11, static_cast<int64_t>(rng() % 2));
      episode.bind(12, 0.01 * static_cast<double>(rng() % 10));
      episode.exec();
      episode.reset();
    }

    SQLite::Statement sighting(db, "INSERT OR IGNORE INTO sightings(day, harness, key) VALUES (?, ?, ?)");
    for (int d = 0; d < kDays; ++d) {
      const std::string day = store::Day(Time::FromUnixMilli(kYearStart + d * kDayMs));
      for (int k = 0; k < 12; ++k) {
        sighting.bind(1, day);
        sighting.bind(2, harnesses[k % 2]);
        // The window of 12 keys moves on by 7 each day: day 0 has keys 0 to 11, day 1 has 7 to 18.
        // Within a day the keys are distinct, so the loop offers 365 * 12 = 4,380 different rows.
        sighting.bind(3, "claude:s" + std::to_string((d * 7 + k) % 400));
        sighting.exec();
        sighting.reset();
      }
    }
    // Without the commit, the transaction's destructor would roll everything back and the
    // benchmark would measure empty tables.
    tx.commit();
  }

  const emberline::base::TempDir dir_{"bench-store"};  // removed after the store is closed
  std::string path_;
  std::unique_ptr<store::Store> store_;
};

// Built on the first call. The benchmark calls this before its timed loop, so filling is not
// measured, and the library's repeated calls of the benchmark function find the same database
// again.
History& TheHistory() {
  static History history;
  return history;
}

// One day's statistics; successive runs walk through the year, so every day's rows are read cold once.
void BM_DayStatsOverAYear(benchmark::State& state) {
  store::Store& s = TheHistory().Get();
  const emberline::base::Context ctx;
  // Starts at 0 in each call of the function and wraps after 365 runs: run 366 asks for the first
  // day again, whose rows may by then be cached.
  int day = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    const auto stats =
        s.DayStats(ctx, Time::FromUnixMilli(kYearStart + (day++ % kDays) * kDayMs + 43'200'000));
    // Summed over the runs and divided by their number through kAvgIterations. The counter shows
    // whether the days asked for really held rows.
    rows += stats.pings.sent;
    benchmark::DoNotOptimize(stats);
  }
  state.counters["pings/day"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
  state.SetLabel("100k pings, 20k ledger rows, 5k episodes over 365 days");
}
BENCHMARK(BM_DayStatsOverAYear)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
