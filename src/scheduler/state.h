#pragma once
// Internal to the scheduler: the companion records of the service's live state. None of them is stored
// as such; plain values, guarded by the service lock wherever the service holds them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/time.h"
#include "model/types.h"
#include "store/records.h"

namespace emberline::scheduler {

using base::Duration;
using base::Time;

/// A return of the user that closed an idle segment and waits for the model call that tells whether the
/// cache was still warm.
struct PendingReturn {
  store::Segment seg;  // the segment the return closed
  Time at;             // time of the record that showed the return
  Time prev_seen;      // the plan's last_seen before that record
};

/// The idle period of a plan booked last: a new period must begin after it, or its pings would be
/// counted again by the next booking.
struct BookedPeriod {
  Time idle_from;
  Time ended_at;
};

/// The start of a new idle period of a plan that would begin at `t`: never before the end of the period
/// booked last, so that no two periods overlap, and after its start at the store's precision of whole
/// milliseconds, so that no booked ping is counted again.
[[nodiscard]] inline Time NewPeriodStart(const std::optional<BookedPeriod>& booked, Time t) {
  if (!booked) return t;
  if (t.Before(booked->ended_at)) t = booked->ended_at;
  if (t.UnixMilli() <= booked->idle_from.UnixMilli()) t = booked->idle_from.Add(std::chrono::milliseconds(1));
  return t;
}

/// An experiment episode while it is open.
struct EpisodeRun {
  store::Episode episode;
  int64_t pings = 0;      // experiment pings made in it
  int64_t max_pings = 0;  // the most experiment pings allowed in it
  Time loud_since;        // first time the session was seen not quietly working; unset while it is
};

/// A booking of an idle period that the store refused; written, in the order it was made, once it can be.
struct Unbooked {
  store::Segment seg;
  Time ended_at;
  std::string ended_by;
  model::Outcome outcome = model::Outcome::kWasted;
  double avoided = 0;  // dollars
};

/// A new start of an open idle period that the store refused: memory holds the period at its new start,
/// the store still at `from`.
struct HeldMove {
  Time from;
  store::Segment to;
};

/// A live plan ("active" or "paused"), or an ended one whose writes the store refused.
struct PlanRun {
  store::Plan plan;
  store::Plan saved;                     // the plan row as last written (or loaded, or inserted)
  std::optional<store::Segment> seg;     // the open idle segment
  std::optional<PendingReturn> pending;  // a return waiting for its model call
  model::Session sess;                   // the session as the latest scan reported it
  int64_t misses = 0;                    // passes in a row without the session while its process lived
  Time last_try;                         // time of the last ping attempt
  std::string delivery_err;              // text of the last failed delivery; empty after a success
  bool reset = false;                    // the newest relevant transcript record was a reset
  Time replay_until;                     // after a restore: records up to this time were applied before
  std::optional<EpisodeRun> ep;          // the open experiment episode
  Time ep_done;                          // a quiet start for which no further episode may open
  std::optional<BookedPeriod> booked;    // the period of the plan booked last
  // Writes of the plan that the store refused and memory has moved past, in the order they are to be
  // written: the move of the open period's start, then the bookings.
  std::optional<HeldMove> moved;
  std::vector<Unbooked> held;
};

/// A tracked ping.
struct PingRun {
  store::Ping ping;
  std::string model;         // the model that prices the reply
  model::Session sess;       // the session when the ping was made
  Time prev_refresh;         // the session's last model call when the ping was made
  bool restored = false;     // loaded from the store at start
  int64_t stored_calls = 0;  // the calls counted before the restart
  double reserve = 0;        // experiment budget still reserved for this ping, dollars
};

/// A key-value row (a learned lifetime, a stopped experiment) whose write the store refused.
struct HeldValue {
  std::string value;
  std::string failed;  // the warning when the write fails
};

/// The writes the store refused that are still held: the plans they belong to and their number.
struct HeldRows {
  std::set<int64_t> plans;
  int64_t rows = 0;

  /// The plan ids, ascending, separated by commas.
  [[nodiscard]] std::string PlanList() const;
};

/// One ping to deliver once the pass has released the lock.
struct Job {
  std::string id;  // ping id
  int64_t plan_id = 0;
  model::Session sess;
};

/// How the last plan of a session key ended.
struct LastPlan {
  model::PlanState state = model::PlanState::kUnset;
  Time ended_at;
};

/// One successful scan of one source within a pass.
struct ScanResult {
  model::Harness h = model::Harness::kUnset;
  std::vector<model::Session> ss;
};

}  // namespace emberline::scheduler
