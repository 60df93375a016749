#pragma once
// The records the store keeps beyond the shared model: plans and pings with the fields the scheduler
// needs and the API does not serve, open idle segments and experiment episodes. Plain values.

#include <cstdint>
#include <string>
#include <utility>

#include "base/time.h"
#include "model/enums.h"
#include "model/types.h"

namespace emberline::store {

using base::Time;

/// A plan as stored: the served plan plus the scheduler's own bookkeeping. `blocked` of the served plan
/// is never stored and reads back empty.
struct Plan : model::Plan {
  std::string proc_start;  // start stamp of the agent process when the plan was made
  double requested_hours = 0;
  int64_t cold_streak = 0;  // pings in a row that found the cache cold
  bool wait_warm = false;   // waiting for the session to be used again
  Time last_seen;           // newest transcript activity applied
  Time base_from;           // start of the current idle baseline
  int64_t base_context = 0;
  std::string base_model;
  Time last_ping_at;  // send time of the last delivered ping

  friend bool operator==(const Plan&, const Plan&) = default;
};

/// A ping as stored. `experiment` of the served record is not stored: it reads back as
/// `episode_id != 0`.
struct Ping : model::PingRecord {
  Time seg_from;           // idle start of the segment the ping belongs to; unset for none
  int64_t episode_id = 0;  // experiment episode; 0 for an ordinary ping
  model::Harness harness = model::Harness::kUnset;
  std::string model;

  friend bool operator==(const Ping&, const Ping&) = default;
};

/// One open idle period of a plan, not yet booked in the ledger.
struct Segment {
  int64_t plan_id = 0;
  std::string key;
  model::Harness harness = model::Harness::kUnset;
  std::string model;
  std::string title;
  std::string project;
  Time idle_from;            // when the session went idle
  int64_t context_size = 0;  // context tokens at the start of the period
  Time opened_at;            // when the row was made

  friend bool operator==(const Segment&, const Segment&) = default;
};

/// The ledger row that books the segment: its own fields, with how and when the period ended.
[[nodiscard]] inline model::LedgerEntry EntryOf(const Segment& segment, Time ended_at, std::string ended_by,
                                                model::Outcome outcome, double avoided) {
  model::LedgerEntry entry;
  entry.plan_id = segment.plan_id;
  entry.key = segment.key;
  entry.harness = segment.harness;
  entry.title = segment.title;
  entry.project = segment.project;
  entry.model = segment.model;
  entry.idle_from = segment.idle_from;
  entry.context_size = segment.context_size;
  entry.ended_at = ended_at;
  entry.ended_by = std::move(ended_by);
  entry.outcome = outcome;
  entry.avoided = avoided;
  return entry;
}

/// One experiment episode: a quiet period of a session that the experiment enrolled. Open while
/// `ended_at` is unset.
struct Episode {
  int64_t id = 0;
  std::string experiment;
  std::string arm;  // "ping" (treatment) or "hold" (control)
  model::QuietCause cause = model::QuietCause::kUnset;
  int64_t plan_id = 0;
  std::string key;
  model::Harness harness = model::Harness::kUnset;
  std::string model;
  Time quiet_from;
  Time started_at;
  int64_t context_size = 0;
  double recache = 0;  // dollars that re-caching the context would cost, set when opened
  Time ended_at;
  std::string ended_by;  // "returned", "left", "ended" or "interrupted"
  bool warm = false;
  double rewrite = 0;  // dollars of cache writing charged to the end

  friend bool operator==(const Episode&, const Episode&) = default;
};

/// What `CloseSegment` booked: the entry with its counted pings, costs and row id, and whether this call
/// added the ledger row.
struct Booking {
  model::LedgerEntry entry;
  bool booked = false;
};

/// What `InsertEpisode` did: the episode (with its new id when inserted) and whether a row was added.
struct EpisodeInsert {
  Episode episode;
  bool inserted = false;
};

/// Count and summed cost of experiment pings (`TreatmentSpend`).
struct Spend {
  int64_t count = 0;
  double cost = 0;
};

/// Ended treatment episodes of one experiment (`TreatmentTotals`).
struct TreatmentTotal {
  int64_t count = 0;
  double cost = 0;     // rewrite plus the cost of all their pings
  double recache = 0;  // summed re-cache cost
};

}  // namespace emberline::store
