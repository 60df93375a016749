/*
 * Turns one day's statistics into a telemetry report, writes that report as JSON and reads it
 * back. BuildReport sanitises names, clamps counts and amounts, and merges the sums into sorted
 * rows with unique keys; Encode then writes the result. Rewrite takes encoded bytes instead,
 * decodes them, lets a Change edit the report and encodes it again, falling back to the bytes it
 * was given if either conversion fails. The schema number depends on which optional sections hold
 * rows, so it is computed after those sections are filled or cleared. The functions share no state
 * between calls.
 */
#include "telemetry/report.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_map>

#include "base/error.h"
#include "model/enums.h"

namespace emberline::telemetry {

namespace {

// Counts characters of output, not bytes of input: a valid multi-byte character uses up one of the
// 64.
constexpr size_t kMaxText = 64;
constexpr int64_t kBucket = 50'000;
// A multiple of kBucket, so clamping to it gives a top bucket that starts at exactly 1,000,000 and
// collects everything above.
constexpr int64_t kMaxContext = 1'000'000;

bool Allowed(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_';
}

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at the start of `s`, or 1 for an invalid byte.
size_t CharLength(std::string_view s) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and fail
  // the range tests below. `s` must not be empty, since b(0) is read at once.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. As an
  // example, C3 A9 is one character of length 2.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // Only the second byte has special bounds: after E0 and F0 the raised minimum rules out
    // overlong forms, after ED the lowered maximum rules out surrogates, and after F4 it rules out
    // values above U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // The size test has to come first, as it keeps b(1) inside the text. A sequence cut off by the
  // end counts as single invalid bytes.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 1;
  for (size_t i = 2; i < n; ++i)
    if (!Continuation(b(i))) return 1;
  return n;
}

// Rounded to a whole number of millionths, halves away from zero.
double Micro(double x) { return std::round(x * 1e6) / 1e6; }

// A money amount that cannot be negative: not finite or below zero gives 0, then rounded to millionths.
double Amount(double x) {
  if (!std::isfinite(x) || x < 0) return 0;
  return Micro(x);
}

// Unlike Amount this does not round, so that tiny addends can still add up. NaN and infinity give
// 0.
double NonNegative(double x) { return std::isfinite(x) && x > 0 ? x : 0; }

// a + max(b, 0), saturated at the largest count.
int64_t AddCount(int64_t a, int64_t b) {
  int64_t out = 0;
  // With b above zero from here on, an overflow can only be upward, which makes INT64_MAX the
  // right limit.
  if (b <= 0) return a;
  if (__builtin_add_overflow(a, b, &out)) return INT64_MAX;
  return out;
}

std::string SanitizeName(model::Harness h) { return Sanitize(model::ToString(h)); }

// Finds the row for a key, appending a fresh one made by `make` when there is none.
template <class Row, class Key, class Hash>
Row& FindOrAppend(std::vector<Row>& rows, std::unordered_map<Key, size_t, Hash>& index, const Key& key,
                  const std::function<Row()>& make) {
  // The index stores positions rather than pointers, because rows may move when the vector grows.
  // For the same reason the returned reference holds only until the next append. try_emplace
  // leaves a known key's position alone; a new key gets rows.size(), the place push_back fills
  // next.
  auto [it, fresh] = index.try_emplace(key, rows.size());
  if (fresh) rows.push_back(make());
  return rows[it->second];
}

// The standard library has no hash for tuples. Multiplying before each XOR makes the order of the
// parts count, so the same strings in other positions normally hash differently.
struct KeyHash {
  size_t operator()(const std::tuple<std::string, std::string, std::string, std::string>& k) const {
    const std::hash<std::string> h;
    size_t v = h(std::get<0>(k));
    for (const std::string* s : {&std::get<1>(k), &std::get<2>(k), &std::get<3>(k)})
      v = v * 1'000'003 ^ h(*s);
    return v;
  }
};
using Key4 = std::tuple<std::string, std::string, std::string, std::string>;

std::vector<Outcome> Outcomes(const std::vector<model::OutcomeSum>& sums) {
  std::vector<Outcome> rows;
  std::unordered_map<Key4, size_t, KeyHash> index;
  for (const model::OutcomeSum& s : sums) {
    // Names are sanitised before the lookup, so sums whose names become equal share a row: the
    // models "a b" and "a_b" both end up under "a_b".
    Key4 key{SanitizeName(s.harness), Sanitize(s.model), Sanitize(model::ToString(s.outcome)),
             Sanitize(s.ended_by)};
    Outcome& r = FindOrAppend<Outcome>(rows, index, key, [&] {
      Outcome o;
      // The order must match the one in `key`. All four parts are strings, so a swapped pair would
      // still compile.
      std::tie(o.harness, o.model, o.outcome, o.ended_by) = key;
      return o;
    });
    r.count = AddCount(r.count, s.count);
    r.pings = AddCount(r.pings, s.pings);
    // Amount rounds each addend to millionths before it is added; the final Micro only removes the
    // noise of adding doubles.
    r.ping_cost_usd += Amount(s.ping_cost_usd);
    r.avoided_usd += Amount(s.avoided_usd);
    // A net amount may be negative, so only non-finite values are passed over and nothing is
    // clamped to zero.
    if (std::isfinite(s.net_usd)) r.net_usd += s.net_usd;
    r.context_tokens = AddCount(r.context_tokens, s.context_tokens);
    r.idle_minutes = AddCount(r.idle_minutes, s.idle_minutes);
  }
  for (Outcome& r : rows) {
    r.ping_cost_usd = Micro(r.ping_cost_usd);
    r.avoided_usd = Micro(r.avoided_usd);
    r.net_usd = Micro(r.net_usd);
  }
  // Keys are unique by now, so the row order depends on the keys alone and not on the order of the
  // input.
  std::stable_sort(rows.begin(), rows.end(), [](const Outcome& a, const Outcome& b) {
    return std::tie(a.harness, a.model, a.outcome, a.ended_by) <
           std::tie(b.harness, b.model, b.outcome, b.ended_by);
  });
  return rows;
}

std::vector<Experiment> Experiments(const std::vector<model::ExperimentSum>& sums) {
  std::vector<Experiment> rows;
  std::unordered_map<Key4, size_t, KeyHash> index;
  for (const model::ExperimentSum& s : sums) {
    Key4 key{Sanitize(s.experiment), Sanitize(s.arm), SanitizeName(s.harness), Sanitize(s.model)};
    Experiment& r = FindOrAppend<Experiment>(rows, index, key, [&] {
      Experiment e;
      std::tie(e.experiment, e.arm, e.harness, e.model) = key;
      return e;
    });
    r.episodes = AddCount(r.episodes, s.episodes);
    r.returned = AddCount(r.returned, s.returned);
    r.warm = AddCount(r.warm, s.warm);
    r.pings = AddCount(r.pings, s.pings);
    r.ping_calls = AddCount(r.ping_calls, s.ping_calls);
    r.context_tokens = AddCount(r.context_tokens, s.context_tokens);
    r.quiet_minutes = AddCount(r.quiet_minutes, s.quiet_minutes);
    // Added unrounded and rounded once at the end: ten sums of 0.0000004 give 0.000004 here, where
    // rounding each one first would give 0.
    r.ping_cost_usd += NonNegative(s.ping_cost_usd);
    r.rewrite_usd += NonNegative(s.rewrite_usd);
    r.cost_sq_usd += NonNegative(s.cost_sq_usd);
  }
  for (Experiment& r : rows) {
    r.ping_cost_usd = Micro(r.ping_cost_usd);
    r.rewrite_usd = Micro(r.rewrite_usd);
    // Built from the two parts after their rounding, so the reported total agrees with the
    // reported parts to the millionth.
    r.cost_usd = Micro(r.ping_cost_usd + r.rewrite_usd);
    r.cost_sq_usd = Micro(r.cost_sq_usd);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Experiment& a, const Experiment& b) {
    return std::tie(a.experiment, a.arm, a.harness, a.model) <
           std::tie(b.experiment, b.arm, b.harness, b.model);
  });
  return rows;
}

std::vector<PingContext> PingContexts(const std::vector<model::PingContextSum>& sums) {
  std::vector<PingContext> rows;
  std::unordered_map<Key4, size_t, KeyHash> index;
  for (const model::PingContextSum& s : sums) {
    // Skipped before a row can be made: a row without pings would make the section non-empty and
    // raise the schema to 3.
    if (s.pings <= 0) continue;
    // Integer division rounds down to the bucket's lower edge: 149,999 gives 100,000, a negative
    // count gives 0 and 1,234,567 gives 1,000,000.
    const int64_t bucket = std::clamp<int64_t>(s.from_tokens, 0, kMaxContext) / kBucket * kBucket;
    // The bucket goes in as text and the fourth part stays empty just to fit Key4 and its hash.
    Key4 key{SanitizeName(s.harness), Sanitize(s.model), std::to_string(bucket), ""};
    PingContext& r = FindOrAppend<PingContext>(rows, index, key, [&] {
      PingContext p;
      p.harness = std::get<0>(key);
      p.model = std::get<1>(key);
      p.from_tokens = bucket;
      return p;
    });
    r.pings = AddCount(r.pings, s.pings);
  }
  // Compares the bucket as a number; as text, "100000" would come before "50000".
  std::stable_sort(rows.begin(), rows.end(), [](const PingContext& a, const PingContext& b) {
    return std::tie(a.harness, a.model, a.from_tokens) < std::tie(b.harness, b.model, b.from_tokens);
  });
  return rows;
}

// Reading: each member by name without regard to case; null or absent keeps the field.
const base::Json* Member(const base::Json& j, std::string_view name) {
  const base::Json* m = base::FindMember(j, name);
  return m == nullptr || m->is_null() ? nullptr : m;
}

// Being noreturn, it lets callers go straight on to read the value after the type check. A wrong
// day reads "report: day must be a string".
[[noreturn]] void WrongType(std::string_view name, std::string_view want) {
  throw base::Error("report: " + std::string(name) + " must be " + std::string(want));
}

void Get(const base::Json& j, std::string_view name, std::string& out) {
  const base::Json* m = Member(j, name);
  if (m == nullptr) return;
  if (!m->is_string()) WrongType(name, "a string");
  out = m->get<std::string>();
}

void Get(const base::Json& j, std::string_view name, int64_t& out) {
  const base::Json* m = Member(j, name);
  if (m == nullptr) return;
  // A number not held as an integer is an error; it is not cut down to one.
  if (m->is_number_integer()) {
    out = m->get<int64_t>();
    return;
  }
  WrongType(name, "an integer");
}

void Get(const base::Json& j, std::string_view name, double& out) {
  const base::Json* m = Member(j, name);
  if (m == nullptr) return;
  // Integers are accepted too, so an amount written without a fraction can be read.
  if (!m->is_number()) WrongType(name, "a number");
  out = m->get<double>();
}

// Returns null for an absent or null member, which callers take as "keep the defaults"; any other
// non-object throws.
const base::Json* Object(const base::Json& j, std::string_view name) {
  const base::Json* m = Member(j, name);
  if (m != nullptr && !m->is_object()) WrongType(name, "an object");
  return m;
}

template <class Row>
void GetRows(const base::Json& j, std::string_view name, std::vector<Row>& out,
             const std::function<void(const base::Json&, Row&)>& read) {
  const base::Json* m = Member(j, name);
  if (m == nullptr) return;
  if (!m->is_array()) WrongType(name, "an array");
  // Reached only for a real array, so an absent or null member leaves `out` as it was while an
  // empty array empties it.
  out.clear();
  for (const base::Json& e : *m) {
    if (!e.is_object()) WrongType(name, "an array of objects");
    // A fresh row per element, so a member missing from one element gets its default and not the
    // previous element's value.
    Row r;
    read(e, r);
    out.push_back(std::move(r));
  }
}

}  // namespace

// Gives one output character per valid UTF-8 character or invalid byte, with '_' for whatever is
// not allowed: "a b" becomes "a_b", and a two-byte letter becomes a single "_". The result is
// never empty and holds only allowed ASCII characters, at most 64 of them.
std::string Sanitize(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size() && out.size() < kMaxText) {
    const size_t n = CharLength(text.substr(i));
    out.push_back(n == 1 && Allowed(static_cast<unsigned char>(text[i])) ? text[i] : '_');
    i += n;
  }
  if (out.empty()) return "unknown";
  return out;
}

// The newest section present decides: ping contexts give 3 whether or not there are experiments.
// Encode leaves out the same sections when they are empty, so number and content stay in step.
int64_t SchemaOf(const Report& r) {
  if (!r.ping_context.empty()) return 3;
  if (!r.experiments.empty()) return 2;
  return 1;
}

Report BuildReport(std::string_view install_id, const Build& build, const model::DayStats& stats) {
  Report r;
  r.install_id = Sanitize(install_id);
  r.day = Sanitize(stats.day);
  r.version = Sanitize(build.version);
  r.os = Sanitize(build.os);
  r.arch = Sanitize(build.arch);
  r.profile = Sanitize(build.profile);
  r.install_kind = Sanitize(build.install_kind);
  for (const auto& [harness, count] : stats.sessions) {
    // Tested before operator[] below, which would otherwise create an entry of 0 for the name.
    if (count <= 0) continue;
    int64_t& slot = r.sessions[SanitizeName(harness)];
    // Adds instead of assigning, because two harnesses may have the same name once sanitised.
    slot = AddCount(slot, count);
  }
  r.plans.started = std::max<int64_t>(stats.plans.started, 0);
  r.plans.indefinite = std::max<int64_t>(stats.plans.indefinite, 0);
  r.plans.hours = Amount(stats.plans.hours);
  r.pings.sent = std::max<int64_t>(stats.pings.sent, 0);
  r.pings.verified = std::max<int64_t>(stats.pings.verified, 0);
  r.pings.cold = std::max<int64_t>(stats.pings.cold, 0);
  r.pings.failed = std::max<int64_t>(stats.pings.failed, 0);
  r.pings.cost_usd = Amount(stats.pings.cost_usd);
  r.outcomes = Outcomes(stats.outcomes);
  r.experiments = Experiments(stats.experiments);
  r.ping_context = PingContexts(stats.ping_context);
  // Must stay after the sections above are filled, since it looks at which of them are empty.
  r.schema = SchemaOf(r);
  return r;
}

std::string Encode(const Report& r) {
  base::JsonWriter w;
  // These helpers keep each key together with its value, so the writer never gets one without the
  // other.
  const auto text = [&](std::string_view k, std::string_view v) {
    w.Key(k);
    w.String(v);
  };
  const auto integer = [&](std::string_view k, int64_t v) {
    w.Key(k);
    w.Int(v);
  };
  const auto number = [&](std::string_view k, double v) {
    w.Key(k);
    w.Double(v);
  };
  w.BeginObject();
  integer("schema", r.schema);
  text("installId", r.install_id);
  text("day", r.day);
  text("version", r.version);
  text("os", r.os);
  text("arch", r.arch);
  text("profile", r.profile);
  text("installKind", r.install_kind);
  w.Key("sessions");
  w.BeginObject();
  for (const auto& [name, count] : r.sessions) integer(name, count);
  w.EndObject();
  w.Key("plans");
  w.BeginObject();
  integer("started", r.plans.started);
  integer("indefinite", r.plans.indefinite);
  number("hours", r.plans.hours);
  w.EndObject();
  w.Key("pings");
  w.BeginObject();
  integer("sent", r.pings.sent);
  integer("verified", r.pings.verified);
  integer("cold", r.pings.cold);
  integer("failed", r.pings.failed);
  number("costUsd", r.pings.cost_usd);
  w.EndObject();
  w.Key("outcomes");
  w.BeginArray();
  for (const Outcome& o : r.outcomes) {
    w.BeginObject();
    text("harness", o.harness);
    text("model", o.model);
    text("outcome", o.outcome);
    text("endedBy", o.ended_by);
    integer("count", o.count);
    integer("pings", o.pings);
    number("pingCostUsd", o.ping_cost_usd);
    number("avoidedUsd", o.avoided_usd);
    number("netUsd", o.net_usd);
    integer("contextTokens", o.context_tokens);
    integer("idleMinutes", o.idle_minutes);
    w.EndObject();
  }
  w.EndArray();
  // Left out altogether when empty, unlike "outcomes", which is written even as an empty array.
  if (!r.experiments.empty()) {
    w.Key("experiments");
    w.BeginArray();
    for (const Experiment& e : r.experiments) {
      w.BeginObject();
      text("experiment", e.experiment);
      text("arm", e.arm);
      text("harness", e.harness);
      text("model", e.model);
      integer("episodes", e.episodes);
      integer("returned", e.returned);
      integer("warm", e.warm);
      integer("pings", e.pings);
      integer("pingCalls", e.ping_calls);
      number("pingCostUsd", e.ping_cost_usd);
      number("rewriteUsd", e.rewrite_usd);
      number("costUsd", e.cost_usd);
      number("costSqUsd", e.cost_sq_usd);
      integer("contextTokens", e.context_tokens);
      integer("quietMinutes", e.quiet_minutes);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!r.ping_context.empty()) {
    w.Key("pingContext");
    w.BeginArray();
    for (const PingContext& p : r.ping_context) {
      w.BeginObject();
      text("harness", p.harness);
      text("model", p.model);
      integer("fromTokens", p.from_tokens);
      integer("pings", p.pings);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// Checks types only: it does not sanitise names, clamp numbers or compare the schema with the
// sections. Members it does not look up are ignored, so they are gone after a Rewrite that changes
// something.
Report Decode(std::string_view json) {
  const base::Json j = base::ParseJson(json);
  if (!j.is_object()) throw base::Error("report: not a JSON object");
  Report r;
  Get(j, "schema", r.schema);
  Get(j, "installId", r.install_id);
  Get(j, "day", r.day);
  Get(j, "version", r.version);
  Get(j, "os", r.os);
  Get(j, "arch", r.arch);
  Get(j, "profile", r.profile);
  Get(j, "installKind", r.install_kind);
  if (const base::Json* s = Object(j, "sessions")) {
    for (const auto& [name, count] : s->items()) {
      // Stricter than Get: a null count is an error here, not a value to pass over.
      if (!count.is_number_integer()) WrongType("sessions", "an object of integers");
      r.sessions[name] = count.get<int64_t>();
    }
  }
  if (const base::Json* p = Object(j, "plans")) {
    Get(*p, "started", r.plans.started);
    Get(*p, "indefinite", r.plans.indefinite);
    Get(*p, "hours", r.plans.hours);
  }
  if (const base::Json* p = Object(j, "pings")) {
    Get(*p, "sent", r.pings.sent);
    Get(*p, "verified", r.pings.verified);
    Get(*p, "cold", r.pings.cold);
    Get(*p, "failed", r.pings.failed);
    Get(*p, "costUsd", r.pings.cost_usd);
  }
  GetRows<Outcome>(j, "outcomes", r.outcomes, [](const base::Json& e, Outcome& o) {
    Get(e, "harness", o.harness);
    Get(e, "model", o.model);
    Get(e, "outcome", o.outcome);
    Get(e, "endedBy", o.ended_by);
    Get(e, "count", o.count);
    Get(e, "pings", o.pings);
    Get(e, "pingCostUsd", o.ping_cost_usd);
    Get(e, "avoidedUsd", o.avoided_usd);
    Get(e, "netUsd", o.net_usd);
    Get(e, "contextTokens", o.context_tokens);
    Get(e, "idleMinutes", o.idle_minutes);
  });
  GetRows<Experiment>(j, "experiments", r.experiments, [](const base::Json& e, Experiment& x) {
    Get(e, "experiment", x.experiment);
    Get(e, "arm", x.arm);
    Get(e, "harness", x.harness);
    Get(e, "model", x.model);
    Get(e, "episodes", x.episodes);
    Get(e, "returned", x.returned);
    Get(e, "warm", x.warm);
    Get(e, "pings", x.pings);
    Get(e, "pingCalls", x.ping_calls);
    Get(e, "pingCostUsd", x.ping_cost_usd);
    Get(e, "rewriteUsd", x.rewrite_usd);
    Get(e, "costUsd", x.cost_usd);
    Get(e, "costSqUsd", x.cost_sq_usd);
    Get(e, "contextTokens", x.context_tokens);
    Get(e, "quietMinutes", x.quiet_minutes);
  });
  GetRows<PingContext>(j, "pingContext", r.ping_context, [](const base::Json& e, PingContext& p) {
    Get(e, "harness", p.harness);
    Get(e, "model", p.model);
    Get(e, "fromTokens", p.from_tokens);
    Get(e, "pings", p.pings);
  });
  return r;
}

// Gives back the very same bytes when they cannot be decoded, when `change` returns false or when
// encoding fails. `change` runs outside both try blocks, so an exception from it reaches the
// caller.
std::string Rewrite(const std::string& bytes, const Change& change) {
  Report r;
  try {
    r = Decode(bytes);
  } catch (const std::exception&) {
    return bytes;
  }
  // A false return also discards any edits made to `r`, so a Change has to return true for them to
  // be kept.
  if (!change(r)) return bytes;
  // The edit may have emptied a section: dropping the ping contexts takes a report from 3 to 2 if
  // it has experiments, else to 1.
  r.schema = SchemaOf(r);
  try {
    return Encode(r);
  } catch (const std::exception&) {
    return bytes;
  }
}

bool DropExperiments(Report& r) {
  // Reporting "no change" lets Rewrite return the input untouched instead of encoding it anew.
  if (r.experiments.empty()) return false;
  r.experiments.clear();
  return true;
}

bool DropPingContext(Report& r) {
  if (r.ping_context.empty()) return false;
  r.ping_context.clear();
  return true;
}

std::string DayOf(const base::Time& t) { return base::FormatUtcDate(t); }

}  // namespace emberline::telemetry
