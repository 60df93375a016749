#pragma once
// The daily usage report: one UTC day's statistics grouped, clamped, rounded, sorted and sanitised into
// the record the usage hub receives, its JSON bytes, and the changes made to a report already queued.
// Pure functions: no clock, no files, no network. Thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "model/types.h"

namespace emberline::telemetry {

/// What the program is.
struct Build {
  std::string version;
  std::string os;    // the build's when empty (filled by the reporter)
  std::string arch;  // the build's when empty (filled by the reporter)
  std::string profile;
  std::string install_kind;
};

struct Plans {
  int64_t started = 0;
  int64_t indefinite = 0;
  double hours = 0;
  friend bool operator==(const Plans&, const Plans&) = default;
};

struct Pings {
  int64_t sent = 0;
  int64_t verified = 0;
  int64_t cold = 0;
  int64_t failed = 0;
  double cost_usd = 0;
  friend bool operator==(const Pings&, const Pings&) = default;
};

/// One row per harness, model, outcome and cause of end.
struct Outcome {
  std::string harness;
  std::string model;
  std::string outcome;
  std::string ended_by;
  int64_t count = 0;
  int64_t pings = 0;
  double ping_cost_usd = 0;
  double avoided_usd = 0;
  double net_usd = 0;
  int64_t context_tokens = 0;
  int64_t idle_minutes = 0;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

/// One row per experiment, arm, harness and model.
struct Experiment {
  std::string experiment;
  std::string arm;
  std::string harness;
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
  friend bool operator==(const Experiment&, const Experiment&) = default;
};

/// One row per harness, model and bucket of context sizes.
struct PingContext {
  std::string harness;
  std::string model;
  int64_t from_tokens = 0;
  int64_t pings = 0;
  friend bool operator==(const PingContext&, const PingContext&) = default;
};

struct Report {
  int64_t schema = 1;
  std::string install_id;
  std::string day;
  std::string version;
  std::string os;
  std::string arch;
  std::string profile;
  std::string install_kind;
  std::map<std::string, int64_t> sessions;  // written in sorted key order
  Plans plans;
  Pings pings;
  std::vector<Outcome> outcomes;
  std::vector<Experiment> experiments;    // left out of the JSON when empty
  std::vector<PingContext> ping_context;  // left out of the JSON when empty
  friend bool operator==(const Report&, const Report&) = default;
};

/// Keeps "-", ".", "/", digits, ":", ASCII letters and "_"; every other character (each non-ASCII code
/// point, each invalid byte) becomes one "_". Stops before a character once 64 bytes are written. An
/// empty result is "unknown".
[[nodiscard]] std::string Sanitize(std::string_view text);

/// The report of one day's statistics; never fails (bad numbers become 0).
[[nodiscard]] Report BuildReport(std::string_view install_id, const Build& build,
                                 const model::DayStats& stats);

/// 3 with ping-context rows, else 2 with experiment rows, else 1.
[[nodiscard]] int64_t SchemaOf(const Report& r);

/// The compact JSON bytes of the report. Throws base::Error only for a number JSON cannot hold.
[[nodiscard]] std::string Encode(const Report& r);
/// Reads a report's JSON (keys without regard to case, unknown keys ignored). Throws base::Error when
/// the text is not JSON or a member has the wrong type.
[[nodiscard]] Report Decode(std::string_view json);

/// Edits a report; returns whether it changed anything.
using Change = std::function<bool(Report&)>;
/// The bytes with the change applied, the schema set again; the very same bytes when they are no
/// report, when the change changed nothing, or when the result cannot be encoded.
[[nodiscard]] std::string Rewrite(const std::string& bytes, const Change& change);
/// Removes the experiment rows; tells whether there were any.
[[nodiscard]] bool DropExperiments(Report& r);
/// Removes the ping-context rows; tells whether there were any.
[[nodiscard]] bool DropPingContext(Report& r);

/// The UTC calendar day of the time, "YYYY-MM-DD".
[[nodiscard]] std::string DayOf(const base::Time& t);

}  // namespace emberline::telemetry
