/*
 * Turns the shared records into JSON and back from one field list per record. Writing goes from
 * Write to WriteRecord, whose Writer is handed to Fields<T>::Visit and passes each visited member
 * to a Put overload. Reading runs the same Visit with a Reader, which looks the key up and passes
 * the value to a Get overload. Nested records re-enter through the public Write and Read, so both
 * directions recurse through the same lists. Nothing here keeps state between calls, and failures
 * surface as base::Error.
 */
#include "model/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>

#include "base/error.h"
#include "base/time.h"

namespace emberline::model {
namespace {

using json = base::Json;

// Each record's fields in their JSON order, visited by the writer and the reader below. `Omit` marks a
// key left out when its value is empty (the empty string, 0, false, an unset time, an absent record);
// fields without a JSON form are simply not visited.
enum class Omit { kNo, kEmpty };

// Declared but not defined, so Fields<T>{} compiles just for types that have a specialization
// below. That is the test Record makes.
template <class T>
struct Fields;

// A type's specialization must come before the first check of this concept for it, because the
// language does not allow the answer to change later in the program.
template <class T>
concept Record = requires { Fields<T>{}; };

// Routes enums to the overloads that use ToString and Parse, so JSON carries their names and does
// not depend on enumerator numbers.
template <class E>
concept Enum = std::is_enum_v<E>;

// --- emptiness (records and lists are never left out)

template <class T>
bool IsEmpty(const T&) {
  // Fallback for types without an overload of their own, so Omit::kEmpty has no effect on a
  // record, list or map. The plain overloads below win on an exact type match; an int, for
  // instance, would land here and count as not empty.
  return false;
}

bool IsEmpty(const std::string& v) { return v.empty(); }
bool IsEmpty(int64_t v) { return v == 0; }
bool IsEmpty(double v) { return v == 0; }
bool IsEmpty(bool v) { return !v; }
// The unset time is not the Unix epoch: a time of 0 Unix seconds counts as set and is written.
bool IsEmpty(const Time& v) { return v.IsZero(); }
bool IsEmpty(Duration v) { return v.count() == 0; }
// The enumerator with value 0 is the empty one, so renumbering an enum changes which value is left
// out under Omit::kEmpty.
template <Enum E>
bool IsEmpty(const E& v) {
  return static_cast<int>(v) == 0;
}
// Looks at presence, not content: an optional holding an all-zero Usage is still written.
template <class T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}

// --- writing

void Put(base::JsonWriter& w, const std::string& v) { w.String(v); }
void Put(base::JsonWriter& w, int64_t v) { w.Int(v); }
void Put(base::JsonWriter& w, double v) { w.Double(v); }
void Put(base::JsonWriter& w, bool v) { w.Bool(v); }
void Put(base::JsonWriter& w, const Time& v) { w.String(base::FormatRfc3339(v)); }
// Raw, because DurationJson already returns finished number text; this keeps 1.500 unquoted and
// with its trailing zeros.
void Put(base::JsonWriter& w, Duration v) { w.Raw(DurationJson(v)); }
template <Enum E>
void Put(base::JsonWriter& w, E v) {
  w.String(ToString(v));
}
void Put(base::JsonWriter& w, const std::map<Harness, int64_t>& v) {
  // Keyed by harness name in name order, as a map is written.
  std::map<std::string_view, int64_t> sorted;
  // The source map iterates by enumerator value, which need not be name order. Keying again by
  // text keeps the output independent of how the enum is declared.
  for (const auto& [h, n] : v) sorted[ToString(h)] = n;
  w.BeginObject();
  for (const auto& [name, n] : sorted) {
    w.Key(name);
    w.Int(n);
  }
  w.EndObject();
}
// Calls the public overload declared in the header, so a nested record may be defined further down
// than the record that contains it.
template <Record T>
void Put(base::JsonWriter& w, const T& v) {
  Write(w, v);
}
// An absent field gets here only if it was visited without Omit::kEmpty; otherwise Writer has
// already dropped its key.
template <class T>
void Put(base::JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    Put(w, *v);
  } else {
    w.Null();
  }
}
template <class T>
void Put(base::JsonWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const T& item : v) Put(w, item);
  w.EndArray();
}

struct Writer {
  base::JsonWriter& w;
  template <class T>
  void operator()(std::string_view key, const T& value, Omit omit = Omit::kNo) {
    // Has to come before the key is written, since a key without a value would break the object.
    if (omit == Omit::kEmpty && IsEmpty(value)) return;
    w.Key(key);
    Put(w, value);
  }
};

// The braces are written here and not in Visit, which lets one record visit another's fields
// inside the same object, as SessionView does. Visit takes its visitor by non-const reference,
// hence the named local.
template <class T>
void WriteRecord(base::JsonWriter& w, const T& v) {
  w.BeginObject();
  Writer writer{w};
  Fields<T>::Visit(writer, v);
  w.EndObject();
}

// --- reading

[[noreturn]] void WrongType(std::string_view key, const json& j, std::string_view want) {
  throw base::Error("json: cannot read " + std::string(j.type_name()) + " into \"" + std::string(key) +
                    "\" (" + std::string(want) + ")");
}

// Null keeps the old value here, as it does for numbers, booleans, times and enums. Durations,
// optionals, lists and maps treat null differently.
void Get(const json& j, std::string& v, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_string()) WrongType(key, j, "a string");
  v = j.get<std::string>();
}

void Get(const json& j, int64_t& v, std::string_view key) {
  if (j.is_null()) return;
  // The parser stores non-negative integers as unsigned and negative ones as signed, so -7 takes
  // this branch and 7 the next. 18446744073709551615 fails the bound of 9223372036854775807 in the
  // next branch, and 1.5 is a floating-point value that matches neither.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    v = j.get<int64_t>();
  } else if (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    v = static_cast<int64_t>(j.get<uint64_t>());
  } else {
    WrongType(key, j, "an integer in range");
  }
}

// Integers are accepted too, so 36 reads as 36.0. The field is assigned after both checks, so a
// refused value leaves it unchanged.
void Get(const json& j, double& v, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_number()) WrongType(key, j, "a number");
  const double d = j.get<double>();
  if (!std::isfinite(d)) WrongType(key, j, "a finite number");
  v = d;
}

// No conversion from numbers or text: 0, 1 and "true" are refused.
void Get(const json& j, bool& v, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_boolean()) WrongType(key, j, "true or false");
  v = j.get<bool>();
}

void Get(const json& j, Time& v, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_string()) WrongType(key, j, "an RFC 3339 time");
  try {
    v = base::ParseRfc3339(j.get_ref<const std::string&>());
  } catch (const base::Error& e) {
    // The parser does not know which field it was reading, so the key is added to its error here.
    throw base::Error::wrap("json: \"" + std::string(key) + "\"", e);
  }
}

// There is no early return for null: ReadDuration turns it into 0, so a null duration overwrites
// the field instead of keeping it.
void Get(const json& j, Duration& v, std::string_view key) {
  try {
    v = ReadDuration(j);
  } catch (const base::Error& e) {
    throw base::Error::wrap("json: \"" + std::string(key) + "\"", e);
  }
}

template <Enum E>
void Get(const json& j, E& v, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_string()) WrongType(key, j, "a string");
  const auto parsed = Parse<E>(j.get_ref<const std::string&>());
  // A name that Parse does not know is an error, not a fallback to a default enumerator.
  if (!parsed) throw base::Error("json: unknown value \"" + j.get<std::string>() + "\" for \"" + std::string(key) + "\"");
  v = *parsed;
}

// Replaces the whole map rather than merging. Entries are collected in a local map first, so a bad
// name or count leaves the old contents in place.
void Get(const json& j, std::map<Harness, int64_t>& v, std::string_view key) {
  if (j.is_null()) {
    v.clear();
    return;
  }
  if (!j.is_object()) WrongType(key, j, "an object");
  std::map<Harness, int64_t> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto h = Parse<Harness>(it.key());
    if (!h) throw base::Error("json: unknown harness \"" + it.key() + "\" in \"" + std::string(key) + "\"");
    int64_t n = 0;
    // Since n starts at 0, a null count reads as 0. Errors name the map's own key, not the harness
    // entry.
    Get(it.value(), n, key);
    out[*h] = n;
  }
  v = std::move(out);
}

// The key is unused because errors from inside name the inner field. The record is read in place,
// so {"totals":{"input":7}} changes input and keeps the other counters.
template <Record T>
void Get(const json& j, T& v, std::string_view) {
  Read(j, v);
}

template <class T>
void Get(const json& j, std::optional<T>& v, std::string_view key) {
  if (j.is_null()) {
    v.reset();
    return;
  }
  // Starts from the present value, so a partial object updates an existing record and fills a
  // default one when there was none. Working on a copy keeps v unchanged if Get throws.
  T value = v.value_or(T{});
  Get(j, value, key);
  v = std::move(value);
}

template <class T>
void Get(const json& j, std::vector<T>& v, std::string_view key) {
  if (j.is_null()) {
    v.clear();
    return;
  }
  if (!j.is_array()) WrongType(key, j, "a list");
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& item : j) {
    // A fresh value per item, so keys missing from one item do not inherit from the item before; a
    // null item becomes a default one.
    T value{};
    Get(item, value, key);
    out.push_back(std::move(value));
  }
  v = std::move(out);
}

// Ignores the omission rule: a missing key keeps the member's value. A field marked Omit::kEmpty
// therefore survives a round trip only if its default is the empty value.
struct Reader {
  const json& j;
  template <class T>
  void operator()(std::string_view key, T& value, Omit = Omit::kNo) {
    if (const json* member = base::FindMember(j, key)) Get(*member, value, key);
  }
};

// Members are assigned one after another, so an error midway leaves the earlier ones already
// changed. FromJson avoids showing this by filling a local value.
template <class T>
void ReadRecord(const json& j, T& v) {
  if (j.is_null()) return;
  if (!j.is_object()) throw base::Error("json: cannot read " + std::string(j.type_name()) + " as an object");
  Reader reader{j};
  Fields<T>::Visit(reader, v);
}

// --- the records' fields

template <>
struct Fields<Usage> {
  // S is deduced as const Usage when writing and as Usage when reading, so one body serves both.
  // The order of the calls is the order of keys in the output.
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("input", s.input);
    v("output", s.output);
    v("cacheRead", s.cache_read);
    v("cacheWrite5m", s.cache_write_5m);
    v("cacheWrite1h", s.cache_write_1h);
  }
};

// Members such as proc_start, socket_path, codex_bin and codex_home are left out on purpose of
// this list: they are neither written nor accepted from input.
template <>
struct Fields<Session> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("key", s.key);
    v("harness", s.harness);
    v("id", s.id);
    v("pid", s.pid);
    v("startedAt", s.started_at);
    v("cwd", s.cwd);
    v("project", s.project);
    v("title", s.title);
    v("summary", s.summary, Omit::kEmpty);
    v("model", s.model);
    v("status", s.status);
    v("statusSince", s.status_since, Omit::kEmpty);
    v("harnessStatus", s.harness_status, Omit::kEmpty);
    v("quiet", s.quiet, Omit::kEmpty);
    v("reach", s.reach);
    v("reachWhy", s.reach_why, Omit::kEmpty);
    v("contextTokens", s.context_tokens);
    v("lastCall", s.last_call);
    v("lastHuman", s.last_human);
    v("cacheTtl", s.cache_ttl);
    v("totals", s.totals);
  }
};

template <>
struct Fields<Costs> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("readPerM", s.read_per_m);
    v("writePerM", s.write_per_m);
    v("outputPerM", s.output_per_m);
    v("recache", s.recache);
    v("ping", s.ping);
    v("pingInterval", s.ping_interval);
    v("breakEvenHours", s.break_even_hours);
    v("known", s.known);
  }
};

// Counters and the main times are written even when 0 or unset; the keys marked kEmpty appear once
// they have something to say.
template <>
struct Fields<Plan> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("id", s.id);
    v("key", s.key);
    v("pid", s.pid);
    v("hours", s.hours);
    v("startedAt", s.started_at);
    v("until", s.until);
    v("state", s.state);
    v("indefinite", s.indefinite, Omit::kEmpty);
    v("endedAt", s.ended_at, Omit::kEmpty);
    v("nextPing", s.next_ping, Omit::kEmpty);
    v("pings", s.pings);
    v("pingCost", s.ping_cost);
    v("reason", s.reason, Omit::kEmpty);
    v("lastError", s.last_error, Omit::kEmpty);
    v("blocked", s.blocked, Omit::kEmpty);
    v("project", s.project, Omit::kEmpty);
  }
};

template <>
struct Fields<ExperimentView> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("id", s.id);
    v("arm", s.arm);
    v("cause", s.cause);
    v("since", s.since);
    v("pings", s.pings);
  }
};

// Both key sets share one object, so a key added here must not repeat one of Session's, or it
// would be written twice and read into both members.
template <>
struct Fields<SessionView> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    // The session's own keys stand at the top level of the view.
    Fields<Session>::Visit(v, s.session);
    v("costs", s.costs);
    v("cacheExpiresAt", s.cache_expires_at);
    v("plan", s.plan, Omit::kEmpty);
    v("savedTotal", s.saved_total);
    v("wastedTotal", s.wasted_total);
    v("experiment", s.experiment, Omit::kEmpty);
  }
};

template <>
struct Fields<Activity> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("seq", s.seq);
    v("at", s.at);
    v("sent", s.sent, Omit::kEmpty);
    v("kind", s.kind);
    v("model", s.model, Omit::kEmpty);
    v("usage", s.usage, Omit::kEmpty);
    v("pingId", s.ping_id, Omit::kEmpty);
    v("working", s.working, Omit::kEmpty);
  }
};

// A contextTokens of 0 is dropped here, whereas Session writes it.
template <>
struct Fields<PingRecord> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("id", s.id);
    v("planId", s.plan_id);
    v("key", s.key);
    v("sentAt", s.sent_at);
    v("state", s.state);
    v("calls", s.calls);
    v("usage", s.usage);
    v("cost", s.cost);
    v("cold", s.cold);
    v("error", s.error, Omit::kEmpty);
    v("experiment", s.experiment, Omit::kEmpty);
    v("contextTokens", s.context_tokens, Omit::kEmpty);
  }
};

template <>
struct Fields<LedgerEntry> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("id", s.id);
    v("planId", s.plan_id);
    v("key", s.key);
    v("harness", s.harness);
    v("title", s.title);
    v("project", s.project);
    v("model", s.model);
    v("idleFrom", s.idle_from);
    v("endedAt", s.ended_at);
    v("endedBy", s.ended_by);
    v("outcome", s.outcome);
    v("pings", s.pings);
    v("pingCost", s.ping_cost);
    v("avoided", s.avoided);
    v("net", s.net);
    v("contextSize", s.context_size);
  }
};

template <>
struct Fields<Totals> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("saved", s.saved);
    v("wasted", s.wasted);
    v("net", s.net);
    v("pingCost", s.ping_cost);
    v("pings", s.pings);
    v("returns", s.returns);
    v("expired", s.expired);
  }
};

// No omission here, since defaults are not all empty: with maxHours marked kEmpty, a stored 0
// would be left out and read back as the default 36.
template <>
struct Fields<Settings> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("maxHours", s.max_hours);
    v("marginMin", s.margin_min);
    v("scanSeconds", s.scan_seconds);
    v("showMissed", s.show_missed);
  }
};

template <>
struct Fields<Startup> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("ready", s.ready);
    v("step", s.step, Omit::kEmpty);
  }
};

// A rule with 0 hours that is not indefinite is written with just project and createdAt.
template <>
struct Fields<ProjectRule> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("project", s.project);
    v("hours", s.hours, Omit::kEmpty);
    v("indefinite", s.indefinite, Omit::kEmpty);
    v("createdAt", s.created_at);
  }
};

template <>
struct Fields<MissedSession> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("key", s.key);
    v("title", s.title);
    v("project", s.project);
    v("model", s.model);
    v("saved", s.saved);
    v("wasted", s.wasted);
    v("net", s.net);
    v("returns", s.returns);
    v("expired", s.expired);
    v("known", s.known);
  }
};

template <>
struct Fields<Missed> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("since", s.since);
    v("hours", s.hours);
    v("saved", s.saved);
    v("wasted", s.wasted);
    v("net", s.net);
    v("returns", s.returns);
    v("expired", s.expired);
    v("sessions", s.sessions);
  }
};

template <>
struct Fields<DayPlans> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("started", s.started);
    v("indefinite", s.indefinite);
    v("hours", s.hours);
  }
};

template <>
struct Fields<DayPings> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("sent", s.sent);
    v("verified", s.verified);
    v("cold", s.cold);
    v("failed", s.failed);
    v("costUsd", s.cost_usd);
  }
};

template <>
struct Fields<OutcomeSum> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("harness", s.harness);
    v("model", s.model);
    v("outcome", s.outcome);
    v("endedBy", s.ended_by);
    v("count", s.count);
    v("pings", s.pings);
    v("pingCostUsd", s.ping_cost_usd);
    v("avoidedUsd", s.avoided_usd);
    v("netUsd", s.net_usd);
    v("contextTokens", s.context_tokens);
    v("idleMinutes", s.idle_minutes);
  }
};

template <>
struct Fields<ExperimentSum> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("experiment", s.experiment);
    v("arm", s.arm);
    v("harness", s.harness);
    v("model", s.model);
    v("episodes", s.episodes);
    v("returned", s.returned);
    v("warm", s.warm);
    v("pings", s.pings);
    v("pingCalls", s.ping_calls);
    v("pingCostUsd", s.ping_cost_usd);
    v("rewriteUsd", s.rewrite_usd);
    v("costUsd", s.cost_usd);
    v("costSqUsd", s.cost_sq_usd);
    v("contextTokens", s.context_tokens);
    v("quietMinutes", s.quiet_minutes);
  }
};

template <>
struct Fields<PingContextSum> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("harness", s.harness);
    v("model", s.model);
    v("fromTokens", s.from_tokens);
    v("pings", s.pings);
  }
};

// Nothing is omitted, so a day without data keeps its full shape: an empty object for sessions,
// zeroed plans and pings, and three empty lists.
template <>
struct Fields<DayStats> {
  template <class V, class S>
  static void Visit(V& v, S& s) {
    v("day", s.day);
    v("sessions", s.sessions);
    v("plans", s.plans);
    v("pings", s.pings);
    v("outcomes", s.outcomes);
    v("experiments", s.experiments);
    v("pingContext", s.ping_context);
  }
};

}  // namespace

std::string DurationJson(Duration d) {
  const int64_t n = d.count();
  // Division truncates toward zero, so both parts carry the same sign: -1500 ms gives -1 and
  // -500000000, which add up to -1.500.
  const int64_t whole = n / 1'000'000'000;
  const int64_t rest = n % 1'000'000'000;
  if (rest == 0) return std::to_string(whole);
  // In the last millisecond before either limit, the nearest thousandth lies beyond what a Duration
  // holds and would be refused when read back: the thousandth toward zero is written there instead.
  constexpr int64_t kLastThousandth = 9'223'372'036'854'000'000;
  // Duration's maximum is 9223372036854775807 ns. Rounding it to .855 would pass that limit, so
  // the digits are cut to .854.
  if (n >= kLastThousandth || n <= -kLastThousandth) {
    char buf[48];
    // The sign comes from the whole part, so the fraction is made positive. This works because
    // whole cannot be 0 in this branch.
    std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(whole),
                  static_cast<long long>(std::abs(rest / 1'000'000)));
    return buf;
  }
  // Rounds to the nearest thousandth: 2 ns becomes 0.000 and 1.9996 s becomes 2.000, with decimals
  // because rest was not 0.
  const double seconds = static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3f", seconds);
  return buf;
}

Duration ReadDuration(const json& value) {
  if (value.is_null()) return Duration(0);
  if (!value.is_number()) {
    throw base::Error("cannot read " + std::string(value.type_name()) + " as a duration in seconds");
  }
  try {
    // Going through double makes 300 and 3e2 equal. 1e10 seconds exceeds the limit of about
    // 9.22e9, and the error is replaced by one that quotes the value.
    return base::DurationFromSeconds(value.get<double>());
  } catch (const base::Error&) {
    throw base::Error("duration of " + value.dump() + " seconds is out of range");
  }
}

// Defines the Write and Read pair that the header declares for a record. A new record needs its
// Fields specialization above, both declarations in the header and a line in this list.
#define EMBERLINE_MODEL_JSON(T)                                       \
  void Write(base::JsonWriter& w, const T& v) { WriteRecord(w, v); } \
  void Read(const json& j, T& v) { ReadRecord(j, v); }

EMBERLINE_MODEL_JSON(Usage)
EMBERLINE_MODEL_JSON(Session)
EMBERLINE_MODEL_JSON(Costs)
EMBERLINE_MODEL_JSON(Plan)
EMBERLINE_MODEL_JSON(ExperimentView)
EMBERLINE_MODEL_JSON(SessionView)
EMBERLINE_MODEL_JSON(Activity)
EMBERLINE_MODEL_JSON(PingRecord)
EMBERLINE_MODEL_JSON(LedgerEntry)
EMBERLINE_MODEL_JSON(Totals)
EMBERLINE_MODEL_JSON(Settings)
EMBERLINE_MODEL_JSON(Startup)
EMBERLINE_MODEL_JSON(ProjectRule)
EMBERLINE_MODEL_JSON(MissedSession)
EMBERLINE_MODEL_JSON(Missed)
EMBERLINE_MODEL_JSON(DayPlans)
EMBERLINE_MODEL_JSON(DayPings)
EMBERLINE_MODEL_JSON(OutcomeSum)
EMBERLINE_MODEL_JSON(ExperimentSum)
EMBERLINE_MODEL_JSON(PingContextSum)
EMBERLINE_MODEL_JSON(DayStats)

#undef EMBERLINE_MODEL_JSON

void Write(base::JsonWriter& w, const Event& v) {
  w.BeginObject();
  w.Key("type");
  w.String(v.type);
  w.Key("data");
  // The key is already out, so an event without data still needs a value. Otherwise data is JSON
  // text, as MakeEvent builds it, and goes in raw; String would turn it into a quoted string.
  if (v.data.empty()) {
    w.Null();
  } else {
    w.Raw(v.data);
  }
  w.EndObject();
}

}  // namespace emberline::model
