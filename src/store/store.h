#pragma once
// The engine's SQLite database: plans, pings, idle segments, the ledger, settings, key-values, sessions
// seen per day, experiment episodes and project rules. Thread-safe: every call takes a connection of
// its own from a pool; SQLite's write lock orders writers and the store keeps no other state.
//
// Every operation takes a Context that bounds it: a call on an ended context fails with that context's
// error kind, and a statement running when the context ends is interrupted; a wait for another writer's
// lock is bounded by the busy time-out of 5 s. Engine errors (busy, constraint, disk) are thrown as
// base::Error with the engine's message; a row that cannot be read into its record is an error naming
// the row and the column.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "model/types.h"
#include "store/records.h"

namespace emberline::store {

/// An update addressed a plans or pings row that does not exist.
inline constexpr base::ErrorKind ErrStoreNotFound{"store: not found"};

/// The name of the in-memory database that `Open` accepts instead of a path.
inline constexpr const char* kMemory = ":memory:";

/// The UTC date of the instant as "YYYY-MM-DD", whatever the machine's time zone.
[[nodiscard]] std::string Day(const Time& t);

/// The settings row read over the defaults. On a read or decoding error `settings` holds the plain
/// defaults and `error` says what went wrong.
struct LoadedSettings {
  model::Settings settings;
  std::optional<base::Error> error;
};

class Pool;

class Store {
 public:
  /// Opens or creates the database at `path` (or a private in-memory one for ":memory:") and migrates it
  /// to the newest schema. The path is a plain file name, never a URI. The directory is created (with
  /// parents) and kept at mode 0700, the database and its -wal and -shm files at 0600. A failing
  /// directory is thrown unchanged; a failed migration as "store: migrate <path>: <cause>", leaving the
  /// tables as they were.
  [[nodiscard]] static std::unique_ptr<Store> Open(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  Store(Store&&) = delete;
  Store& operator=(Store&&) = delete;

  /// Closes the pool. Later calls fail; harmless to call more than once. Connections still in use are
  /// closed when their call ends.
  void Close();

  // --- plans

  /// Inserts the plan; returns it with `id` set to the new row id.
  [[nodiscard]] Plan InsertPlan(const base::Context& ctx, const Plan& plan);
  /// Rewrites the plan row with the plan's id. Throws ErrStoreNotFound when there is none.
  void UpdatePlan(const base::Context& ctx, const Plan& plan);
  /// The "active" and "paused" plans, by id ascending.
  [[nodiscard]] std::vector<Plan> OpenPlans(const base::Context& ctx);
  /// The newest plan of the key (highest id); empty when the key has none.
  [[nodiscard]] std::optional<Plan> LastPlan(const base::Context& ctx, const std::string& key);

  // --- project rules

  /// All rules, by project ascending in byte order.
  [[nodiscard]] std::vector<model::ProjectRule> ProjectRules(const base::Context& ctx);
  /// Inserts the rule or replaces hours, indefinite and created-at of the project's rule.
  void SaveProjectRule(const base::Context& ctx, const model::ProjectRule& rule);
  /// Deletes the project's rule; a project without one is no error.
  void DeleteProjectRule(const base::Context& ctx, const std::string& project);

  // --- idle segments and the ledger

  /// Every open segment, by plan id, then idle start: the last segment of a plan is its open one.
  [[nodiscard]] std::vector<Segment> Segments(const base::Context& ctx);
  /// Books one idle period and retires its segment, in one transaction. The entry's pings and ping cost
  /// are counted from the segment's pings that neither failed nor were withdrawn, and its end is moved
  /// to the newest of them when that was sent later; avoided is 0 unless the outcome is "saved";
  /// net = avoided - ping cost. A ledger row is written only when a ping counted;
  /// a period already booked with the same ending cause keeps its row and gives that row's id. The plan
  /// image, when given, is written in the same transaction (ErrStoreNotFound when its row is missing:
  /// nothing changes); the next segment, when given, is opened.
  [[nodiscard]] Booking CloseSegment(const base::Context& ctx, const std::optional<Plan>& plan,
                                     const std::optional<Segment>& next, const model::LedgerEntry& entry);
  /// Moves the start of an open segment from `from` to `segment.idle_from` (with the segment's other
  /// fields) and its pings with it, and writes the plan image, in one transaction: ErrStoreNotFound when
  /// the plan row is missing, and then nothing changes. A segment already stored with the new start is
  /// kept.
  void MoveSegment(const base::Context& ctx, const Plan& plan, const Time& from, const Segment& segment);
  /// Ledger rows with from <= ended_at < to, by ended_at, then id. An unset `from` is the beginning, an
  /// unset `to` means no upper bound.
  [[nodiscard]] std::vector<model::LedgerEntry> Ledger(const base::Context& ctx, const Time& from,
                                                       const Time& to);
  /// Totals of every session key over the whole ledger; keys without rows are absent.
  [[nodiscard]] std::map<std::string, model::Totals> TotalsByKey(const base::Context& ctx);
  /// The same totals over the given entries.
  [[nodiscard]] static model::Totals SumTotals(const std::vector<model::LedgerEntry>& entries);

  // --- pings

  /// Writes the segment (kept when the plan already has one with that idle start) and the ping, in one
  /// transaction. A ping id that exists already fails with the engine's constraint error and undoes the
  /// segment too.
  void InsertPing(const base::Context& ctx, const std::optional<Segment>& segment, const Ping& ping);
  /// Rewrites the ping (harness, model and context tokens keep the values of the insert) and moves a
  /// change of its cost into its plan and, when its period is booked, into those ledger rows, in one
  /// transaction. A ping that stops counting (it becomes "failed" or "withdrawn") also leaves the booked
  /// rows of its period, with its cost; a row left without a counted ping is deleted, as a booking would
  /// not have written it. Returns the ledger rows whose figures changed, a deleted one with pings 0.
  /// The plan image, when given, is written last in the same transaction, over the cost moved into the
  /// plan row. Throws ErrStoreNotFound for an unknown ping or plan id; nothing changes then.
  std::vector<model::LedgerEntry> UpdatePing(const base::Context& ctx, const Ping& ping,
                                             const std::optional<Plan>& plan = std::nullopt);
  /// The key's pings, newest first (sent_at, then insertion order); at most `limit`, all when limit <= 0.
  [[nodiscard]] std::vector<Ping> PingsByKey(const base::Context& ctx, const std::string& key, int64_t limit);
  /// Pings still in flight and the "verified" ones sent at or after `since`, oldest first.
  [[nodiscard]] std::vector<Ping> UnsettledPings(const base::Context& ctx, const Time& since);

  // --- settings and key-values

  /// The settings row decoded over the defaults (36, 5, 5, false); no row gives the defaults.
  [[nodiscard]] LoadedSettings LoadSettings(const base::Context& ctx);
  /// Stores the settings as the one settings row. An encoding error is thrown and nothing is written.
  void SaveSettings(const base::Context& ctx, const model::Settings& settings);
  /// The value of the key; empty when it is missing.
  [[nodiscard]] std::optional<std::string> Get(const base::Context& ctx, const std::string& key);
  /// Every row whose key begins with the prefix, keys whole.
  [[nodiscard]] std::map<std::string, std::string> Prefixed(const base::Context& ctx,
                                                            const std::string& prefix);
  /// Stores the value; a second write of a key replaces it.
  void Set(const base::Context& ctx, const std::string& key, const std::string& value);
  /// Records that the session was seen on the day (a key of `Day`); an existing row stays as it is.
  void RecordSighting(const base::Context& ctx, const std::string& day, model::Harness harness,
                      const std::string& key);

  // --- experiment episodes

  /// Opens the episode. When the plan already has an episode of that experiment for that quiet start,
  /// the episode comes back unchanged with `inserted` false.
  [[nodiscard]] EpisodeInsert InsertEpisode(const base::Context& ctx, const Episode& episode);
  /// Sets ended-at, ended-by, warm and rewrite of the episode while it is open; an ended or unknown
  /// episode is left alone without error.
  void CloseEpisode(const base::Context& ctx, const Episode& episode);
  /// Ends every open episode at `at` as "interrupted".
  void CloseOpenEpisodes(const base::Context& ctx, const Time& at);
  /// Episodes with from <= started_at < to.
  [[nodiscard]] int64_t EpisodesStarted(const base::Context& ctx, const Time& from, const Time& to);
  /// Experiment pings that did not fail, sent in from <= sent_at < to: their number and cost.
  [[nodiscard]] Spend TreatmentSpend(const base::Context& ctx, const Time& from, const Time& to);
  /// Ended, not interrupted "ping"-arm episodes of the experiment: their number, their rewrite plus
  /// the cost of all their pings (failed ones included), and their re-cache sum.
  [[nodiscard]] TreatmentTotal TreatmentTotals(const base::Context& ctx, const std::string& experiment);

  // --- day statistics

  /// Statistics of the UTC day that contains the instant. Runs several statements outside a
  /// transaction; the first failing one ends the computation with its error.
  [[nodiscard]] model::DayStats DayStats(const base::Context& ctx, const Time& t);

 private:
  explicit Store(std::shared_ptr<Pool> pool);

  std::shared_ptr<Pool> pool_;
};

}  // namespace emberline::store
