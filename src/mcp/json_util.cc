// Reading raw JSON members and tool arguments, and the small writers the tools share.

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/format.h"
#include "mcp/internal.h"

namespace emberline::mcp {
namespace {

// Slices JSON object text into raw members without building a tree, reads tool arguments strictly
// into caller-owned variables, and formats amounts, times and plans for tool replies. Argument
// reading starts in DecodeArgs, which parses the text and hands each member to the reader of the
// field it matches; a target is read by the same matching loop, one level down. The raw scanners
// pass an index forward from helper to helper, each returning the position just past what it
// consumed. No state is kept between calls, so results depend on the inputs and, for local times,
// the zone.
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && base::IsAsciiSpace(s[i])) ++i;
  return i;
}

// The end of the string literal that starts at s[i] (the opening quote).
size_t StringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // A backslash hides the next character, so the inner quote of "a\"b" does not end the literal.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  // An unterminated literal ends at the end of the text, which keeps callers' substr ranges valid.
  return s.size();
}

// The end of the JSON value that starts at s[i]; the text is known to be valid JSON.
size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds, which is enough because valid JSON nests them
    // properly.
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        // Strings are jumped over whole, so the bracket inside ["]"] does not change the depth.
        i = StringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !base::IsAsciiSpace(s[i])) ++i;
  return i;
}

std::string TypeName(const base::Json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

// Being noreturn, it lets a reader check the type on one line and convert the value on the next.
[[noreturn]] void WrongType(std::string_view name, const base::Json& v, std::string_view want) {
  throw base::Error("json: cannot read " + TypeName(v) + " into the " + std::string(want) + " member " +
                    base::Quote(name));
}

}  // namespace

// Scans key, colon, value, comma in turn and stops at the first thing that does not fit, returning
// what was collected so far. For {"a": [1,2]} the value starts at index 6 and ends at 11, giving
// the raw text [1,2]. The values are views into the caller's text, which must outlive them; the
// keys are owned copies.
std::vector<std::pair<std::string, std::string_view>> RawMembers(std::string_view object) {
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = SkipSpace(object, 0);
  if (i >= object.size() || object[i] != '{') return out;
  ++i;
  while (true) {
    i = SkipSpace(object, i);
    if (i >= object.size() || object[i] != '"') return out;
    const size_t key_end = StringEnd(object, i);
    // The key goes through the parser with its quotes on, so escapes are decoded before names are
    // compared.
    std::string key = base::ParseJson(object.substr(i, key_end - i)).get<std::string>();
    i = SkipSpace(object, key_end);
    if (i >= object.size() || object[i] != ':') return out;
    i = SkipSpace(object, i + 1);
    const size_t value_end = ValueEnd(object, i);
    out.emplace_back(std::move(key), object.substr(i, value_end - i));
    i = SkipSpace(object, value_end);
    if (i >= object.size() || object[i] != ',') return out;
    ++i;
  }
}

// An exact match gets no preference here, unlike in ReadFields: for {"id":1,"ID":2} and the name
// id the result is 2.
std::optional<std::string_view> RawMember(std::string_view object, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& [key, raw] : RawMembers(object)) {
    if (base::EqualFold(key, name)) found = raw;
  }
  return found;
}

// Reads an argument object into the fields; plain errors, without the "bad arguments: " prefix.
void ReadFields(const base::Json& value, const std::vector<ArgField>& fields) {
  // A null value counts as no arguments at all and leaves each field's variable as the caller
  // initialised it.
  if (value.is_null()) return;
  if (!value.is_object()) throw base::Error("json: cannot read " + TypeName(value) + " as an object");
  for (const auto& [key, member] : value.items()) {
    const ArgField* field = nullptr;
    for (const ArgField& f : fields) {
      // The exact pass runs over the whole list first, so a case-insensitive match can't take a
      // member that another field names exactly.
      if (f.name == key) field = &f;
    }
    if (field == nullptr) {
      for (const ArgField& f : fields) {
        if (base::EqualFold(f.name, key)) {
          field = &f;
          break;
        }
      }
    }
    // This check precedes the null test, so an unknown member is refused even when its value is
    // null.
    if (field == nullptr) throw base::Error("json: unknown field " + base::Quote(key));
    if (member.is_null()) continue;
    field->read(member);
  }
}

void DecodeArgs(std::string_view raw, const std::vector<ArgField>& fields) {
  // Parse failures and field errors leave through the same catch, so callers see one prefix for
  // both. Fields read before the failure keep their new values.
  try {
    ReadFields(base::ParseJson(raw), fields);
  } catch (const std::exception& e) {
    throw base::Error(std::string("bad arguments: ") + e.what());
  }
}

// The reader holds a reference to out and a view of the name, so both must outlive the returned
// field.
ArgField BoolArg(std::string_view name, bool& out) {
  return {name, [name, &out](const base::Json& v) {
            if (!v.is_boolean()) WrongType(name, v, "boolean");
            out = v.get<bool>();
          }};
}

// The optional stays empty when the member is absent or null, which lets a caller tell "not given"
// from 0.
ArgField NumberArg(std::string_view name, std::optional<double>& out) {
  return {name, [name, &out](const base::Json& v) {
            if (!v.is_number()) WrongType(name, v, "number");
            out = v.get<double>();
          }};
}

ArgField StringArg(std::string_view name, std::string& out) {
  return {name, [name, &out](const base::Json& v) {
            if (!v.is_string()) WrongType(name, v, "string");
            out = v.get<std::string>();
          }};
}

// Fills a local Target and moves it to out only after the whole record was read, so a bad member
// leaves out untouched. An empty object still sets out, whereas a null or absent member does not.
ArgField TargetArg(std::string_view name, std::optional<Server::Target>& out) {
  return {name, [name, &out](const base::Json& v) {
            if (!v.is_object()) WrongType(name, v, "object");
            Server::Target t;
            std::vector<ArgField> fields = {
                BoolArg("self", t.self),
                {"sessions",
                 [&t](const base::Json& list) {
                   if (!list.is_array()) WrongType("sessions", list, "array");
                   // Two members differing only in case can both reach this reader; clearing makes
                   // the later list replace the earlier one.
                   t.sessions.clear();
                   for (const base::Json& item : list) {
                     if (item.is_null()) {
                       // A null item becomes an empty name instead of being dropped, so the list
                       // keeps its length.
                       t.sessions.emplace_back();
                       continue;
                     }
                     if (!item.is_string()) WrongType("sessions", item, "string");
                     t.sessions.push_back(item.get<std::string>());
                   }
                 }},
                BoolArg("spawnedByMe", t.spawned_by_me),
                BoolArg("all", t.all),
                StringArg("project", t.project),
                StringArg("cwdPrefix", t.cwd_prefix),
                StringArg("titleContains", t.title_contains),
            };
            // The nested record is read as strictly as the arguments themselves.
            ReadFields(v, fields);
            out = std::move(t);
          }};
}

// Sorting first means insertion already happens in byte order. The sort is stable, so for a
// repeated key the value given last wins.
base::Json SortedObject(std::vector<std::pair<std::string, base::Json>> members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  base::Json out = base::Json::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

// For example 0.125 becomes 12.5, rounds to 13 and returns 0.13.
double Cents(double amount) { return std::round(amount * 100) / 100; }

std::string LocalTime(base::Time t) { return base::FormatRfc3339(t.Local().Truncate(base::kSecond)); }

std::string Since(base::Time now, base::Time t) { return t.IsZero() ? "" : Ago(now.Sub(t)); }

// Parts below the shown unit are cut, not rounded: 59.9 seconds gives 59s, 3599 seconds 59m and
// 3900 seconds 1h05m. Hours are not split into days, so 90000 seconds gives 25h00m.
std::string Ago(base::Duration d) {
  // A moment already passed shows as 0s, not as a negative text.
  if (d < base::Duration::zero()) d = base::Duration::zero();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  char buf[64];
  if (d < base::kMinute) {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(secs));
  } else if (d < base::kHour) {
    std::snprintf(buf, sizeof buf, "%lldm", static_cast<long long>(secs / 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs % 3600 / 60));
  }
  return buf;
}

std::string CacheExpiresIn(const model::SessionView& s, base::Time now) {
  if (s.cache_expires_at.IsZero()) return "";
  const base::Duration left = s.cache_expires_at.Sub(now);
  // Exactly zero left already counts as expired, while half a second left shows as 0s.
  return left > base::Duration::zero() ? Ago(left) : "expired";
}

base::Json Brief(const std::optional<model::Plan>& plan, base::Time now) {
  if (!plan) return nullptr;
  base::Json b = base::Json::object();
  b["state"] = std::string(model::ToString(plan->state));
  if (plan->indefinite) b["untilStopped"] = true;
  if (!plan->until.IsZero()) b["until"] = base::FormatRfc3339(plan->until);
  // Only a running plan gets a countdown; one in another state may still show its until time.
  if ((plan->state == model::PlanState::kActive || plan->state == model::PlanState::kPaused) &&
      !plan->until.IsZero()) {
    b["endsIn"] = Ago(plan->until.Sub(now));
  }
  b["pings"] = plan->pings;
  b["pingCostUsd"] = Cents(plan->ping_cost);
  if (!plan->reason.empty()) b["reason"] = plan->reason;
  if (!plan->blocked.empty()) b["blocked"] = plan->blocked;
  if (!plan->last_error.empty()) b["lastError"] = plan->last_error;
  return b;
}

}  // namespace emberline::mcp
