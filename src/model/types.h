#pragma once
// The records that the harness adapters, the scheduler, the store and the front ends exchange.
// Plain values: every holder owns its copy. Their JSON forms are in model/json.h.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "model/enums.h"

namespace emberline::model {

using base::Duration;
using base::Time;

/// Token counts of one or more model calls.
struct Usage {
  int64_t input = 0;           // not served from the cache
  int64_t output = 0;
  int64_t cache_read = 0;      // read from the prompt cache
  int64_t cache_write_5m = 0;  // written to the cache for 5 minutes
  int64_t cache_write_1h = 0;  // written to the cache for 1 hour

  // Sums saturate at the limits of 64 bits (AddCounts), so that counts from a damaged or hostile file
  // never wrap around into negative totals and costs.

  /// Input + cache read + both cache writes.
  [[nodiscard]] int64_t Context() const noexcept;
  [[nodiscard]] int64_t CacheWrite() const noexcept;
  /// Adds the five counts field by field.
  void Add(const Usage& other) noexcept;

  friend bool operator==(const Usage&, const Usage&) = default;
};

/// a + b and a - b for token counts, saturated at the limits of 64 bits.
[[nodiscard]] int64_t AddCounts(int64_t a, int64_t b) noexcept;
[[nodiscard]] int64_t SubtractCounts(int64_t a, int64_t b) noexcept;

/// One live agent conversation as its harness adapter reports it.
struct Session {
  std::string key;  // harness, ":" and id
  Harness harness = Harness::kUnset;
  std::string id;
  int64_t pid = 0;
  std::string proc_start;  // never in JSON: with pid, names one process incarnation
  Time started_at;
  std::string cwd;
  std::string project;
  std::string title;
  std::string summary;
  std::string model;
  Status status = Status::kUnset;
  Time status_since;
  std::string harness_status;
  QuietCause quiet = QuietCause::kUnset;
  Reach reach = Reach::kUnset;
  std::string reach_why;
  int64_t context_tokens = 0;
  Time last_call;
  Time last_human;
  Duration cache_ttl{0};
  Usage totals;
  std::string socket_path;  // never in JSON
  std::string codex_bin;    // never in JSON
  std::string codex_home;   // never in JSON

  friend bool operator==(const Session&, const Session&) = default;
};

/// Cost figures of one model at one context size.
struct Costs {
  double read_per_m = 0;
  double write_per_m = 0;
  double output_per_m = 0;
  double recache = 0;
  double ping = 0;
  Duration ping_interval{0};
  double break_even_hours = 0;
  bool known = false;

  friend bool operator==(const Costs&, const Costs&) = default;
};

/// A keep-alive plan as served.
struct Plan {
  int64_t id = 0;
  std::string key;
  int64_t pid = 0;
  double hours = 0;
  Time started_at;
  Time until;
  PlanState state = PlanState::kUnset;
  bool indefinite = false;
  Time ended_at;
  Time next_ping;
  int64_t pings = 0;
  double ping_cost = 0;
  std::string reason;
  std::string last_error;
  std::string blocked;
  std::string project;

  friend bool operator==(const Plan&, const Plan&) = default;
};

/// The running experiment episode of a session.
struct ExperimentView {
  std::string id;  // the experiment's name
  std::string arm;  // "ping" or "hold"
  QuietCause cause = QuietCause::kUnset;
  Time since;
  int64_t pings = 0;

  friend bool operator==(const ExperimentView&, const ExperimentView&) = default;
};

/// What the front ends see of one session: the session's own keys, then these.
struct SessionView {
  Session session;
  Costs costs;
  Time cache_expires_at;
  std::optional<Plan> plan;
  double saved_total = 0;
  double wasted_total = 0;
  std::optional<ExperimentView> experiment;

  friend bool operator==(const SessionView&, const SessionView&) = default;
};

/// One record of a session's transcript as its adapter publishes it.
struct Activity {
  int64_t seq = 0;
  Time at;
  Time sent;  // for a model call: when the input that started the request was written
  ActivityKind kind = ActivityKind::kUnset;
  std::string model;
  std::optional<Usage> usage;
  std::string ping_id;
  bool working = false;

  /// `sent` when set, else `at`: when the record's request reached the model.
  [[nodiscard]] Time Anchor() const noexcept { return sent.IsZero() ? at : sent; }

  friend bool operator==(const Activity&, const Activity&) = default;
};

/// One ping as served.
struct PingRecord {
  std::string id;  // 16 lower-case hexadecimal digits
  int64_t plan_id = 0;
  std::string key;
  Time sent_at;
  PingState state = PingState::kUnset;
  int64_t calls = 0;
  Usage usage;
  double cost = 0;
  bool cold = false;
  std::string error;
  bool experiment = false;
  int64_t context_tokens = 0;

  friend bool operator==(const PingRecord&, const PingRecord&) = default;
};

/// One booked idle period.
struct LedgerEntry {
  int64_t id = 0;
  int64_t plan_id = 0;
  std::string key;
  Harness harness = Harness::kUnset;
  std::string title;
  std::string project;
  std::string model;
  Time idle_from;
  Time ended_at;
  std::string ended_by;  // one of the kEnded* values
  Outcome outcome = Outcome::kUnset;
  int64_t pings = 0;
  double ping_cost = 0;
  double avoided = 0;
  double net = 0;  // avoided - ping_cost
  int64_t context_size = 0;

  friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

/// Ledger totals of one session key or of a range of entries.
struct Totals {
  double saved = 0;
  double wasted = 0;
  double net = 0;
  double ping_cost = 0;
  int64_t pings = 0;
  int64_t returns = 0;
  int64_t expired = 0;

  friend bool operator==(const Totals&, const Totals&) = default;
};

/// The four user settings.
struct Settings {
  double max_hours = 36;    // 0.5 to 168
  double margin_min = 5;    // minutes, 1 to 15
  double scan_seconds = 5;  // 2 to 60
  bool show_missed = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

/// Start-up progress of the scheduler.
struct Startup {
  bool ready = false;
  std::string step;

  friend bool operator==(const Startup&, const Startup&) = default;
};

/// One event for subscribers. `data` holds the event's record already written as JSON, so that every
/// subscriber forwards the same bytes.
struct Event {
  std::string type;
  std::string data;

  friend bool operator==(const Event&, const Event&) = default;
};

/// An automatic plan rule for a project directory.
struct ProjectRule {
  std::string project;  // absolute path
  double hours = 0;
  bool indefinite = false;
  Time created_at;

  friend bool operator==(const ProjectRule&, const ProjectRule&) = default;
};

/// One session of the missed-savings estimate.
struct MissedSession {
  std::string key;
  std::string title;
  std::string project;
  std::string model;
  double saved = 0;
  double wasted = 0;
  double net = 0;
  int64_t returns = 0;
  int64_t expired = 0;
  bool known = false;

  friend bool operator==(const MissedSession&, const MissedSession&) = default;
};

/// The missed-savings estimate.
struct Missed {
  Time since;
  double hours = 0;
  double saved = 0;
  double wasted = 0;
  double net = 0;
  int64_t returns = 0;
  int64_t expired = 0;
  std::vector<MissedSession> sessions;

  friend bool operator==(const Missed&, const Missed&) = default;
};

struct DayPlans {
  int64_t started = 0;
  int64_t indefinite = 0;
  double hours = 0;

  friend bool operator==(const DayPlans&, const DayPlans&) = default;
};

struct DayPings {
  int64_t sent = 0;
  int64_t verified = 0;
  int64_t cold = 0;
  int64_t failed = 0;
  double cost_usd = 0;

  friend bool operator==(const DayPings&, const DayPings&) = default;
};

/// One per harness, model, outcome and ended-by.
struct OutcomeSum {
  Harness harness = Harness::kUnset;
  std::string model;
  Outcome outcome = Outcome::kUnset;
  std::string ended_by;
  int64_t count = 0;
  int64_t pings = 0;
  double ping_cost_usd = 0;
  double avoided_usd = 0;
  double net_usd = 0;
  int64_t context_tokens = 0;
  int64_t idle_minutes = 0;

  friend bool operator==(const OutcomeSum&, const OutcomeSum&) = default;
};

/// One per experiment, arm, harness and model.
struct ExperimentSum {
  std::string experiment;
  std::string arm;
  Harness harness = Harness::kUnset;
  std::string model;
  int64_t episodes = 0;
  int64_t returned = 0;
  int64_t warm = 0;
  int64_t pings = 0;
  int64_t ping_calls = 0;
  double ping_cost_usd = 0;
  double rewrite_usd = 0;
  double cost_usd = 0;
  double cost_sq_usd = 0;
  int64_t context_tokens = 0;
  int64_t quiet_minutes = 0;

  friend bool operator==(const ExperimentSum&, const ExperimentSum&) = default;
};

/// One per harness, model and context bucket.
struct PingContextSum {
  Harness harness = Harness::kUnset;
  std::string model;
  int64_t from_tokens = 0;  // the bucket's lower bound
  int64_t pings = 0;

  friend bool operator==(const PingContextSum&, const PingContextSum&) = default;
};

/// Statistics of one UTC day.
struct DayStats {
  std::string day;  // year-month-day
  std::map<Harness, int64_t> sessions;
  DayPlans plans;
  DayPings pings;
  std::vector<OutcomeSum> outcomes;
  std::vector<ExperimentSum> experiments;
  std::vector<PingContextSum> ping_context;

  friend bool operator==(const DayStats&, const DayStats&) = default;
};

}  // namespace emberline::model
