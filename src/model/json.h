#pragma once
// JSON forms of the shared records: written through the base encoder with each field's omission rule,
// read from nlohmann values with keys matched without regard to case and unknown keys ignored.
// Pure functions; thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "model/types.h"

namespace emberline::model {

/// A Duration as a JSON number of seconds: whole seconds as an integer (300), otherwise exactly three
/// decimals (1.500, 0.000, -1.500).
[[nodiscard]] std::string DurationJson(Duration d);
/// Reads a number of seconds (null reads as 0), truncated toward zero to whole nanoseconds. Throws
/// base::Error for any other JSON type and for values that are not finite or do not fit in 64-bit
/// nanoseconds.
[[nodiscard]] Duration ReadDuration(const base::Json& value);

void Write(base::JsonWriter& w, const Usage& v);
void Write(base::JsonWriter& w, const Session& v);
void Write(base::JsonWriter& w, const Costs& v);
void Write(base::JsonWriter& w, const Plan& v);
void Write(base::JsonWriter& w, const ExperimentView& v);
void Write(base::JsonWriter& w, const SessionView& v);
void Write(base::JsonWriter& w, const Activity& v);
void Write(base::JsonWriter& w, const PingRecord& v);
void Write(base::JsonWriter& w, const LedgerEntry& v);
void Write(base::JsonWriter& w, const Totals& v);
void Write(base::JsonWriter& w, const Settings& v);
void Write(base::JsonWriter& w, const Startup& v);
void Write(base::JsonWriter& w, const Event& v);
void Write(base::JsonWriter& w, const ProjectRule& v);
void Write(base::JsonWriter& w, const MissedSession& v);
void Write(base::JsonWriter& w, const Missed& v);
void Write(base::JsonWriter& w, const DayPlans& v);
void Write(base::JsonWriter& w, const DayPings& v);
void Write(base::JsonWriter& w, const OutcomeSum& v);
void Write(base::JsonWriter& w, const ExperimentSum& v);
void Write(base::JsonWriter& w, const PingContextSum& v);
void Write(base::JsonWriter& w, const DayStats& v);

/// A list is written as a JSON array, an empty one as [].
template <class T>
void Write(base::JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& item : list) Write(w, item);
  w.EndArray();
}

/// The JSON text of a record or a list of records (indent as for base::JsonWriter).
template <class T>
[[nodiscard]] std::string ToJson(const T& value, int indent = 0) {
  base::JsonWriter w(indent);
  Write(w, value);
  return w.Take();
}

/// Reading into a record keeps the fields whose keys are absent; null leaves the record as it is.
/// Throws base::Error when a value has the wrong JSON type or is out of range.
void Read(const base::Json& j, Usage& v);
void Read(const base::Json& j, Session& v);
void Read(const base::Json& j, Costs& v);
void Read(const base::Json& j, Plan& v);
void Read(const base::Json& j, ExperimentView& v);
void Read(const base::Json& j, SessionView& v);
void Read(const base::Json& j, Activity& v);
void Read(const base::Json& j, PingRecord& v);
void Read(const base::Json& j, LedgerEntry& v);
void Read(const base::Json& j, Totals& v);
void Read(const base::Json& j, Settings& v);
void Read(const base::Json& j, Startup& v);
void Read(const base::Json& j, ProjectRule& v);
void Read(const base::Json& j, MissedSession& v);
void Read(const base::Json& j, Missed& v);
void Read(const base::Json& j, DayPlans& v);
void Read(const base::Json& j, DayPings& v);
void Read(const base::Json& j, OutcomeSum& v);
void Read(const base::Json& j, ExperimentSum& v);
void Read(const base::Json& j, PingContextSum& v);
void Read(const base::Json& j, DayStats& v);

/// null reads as an empty list.
template <class T>
void Read(const base::Json& j, std::vector<T>& list) {
  if (j.is_null()) {
    list.clear();
    return;
  }
  if (!j.is_array()) throw base::Error("json: cannot read " + std::string(j.type_name()) + " as a list");
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& item : j) {
    T value{};
    Read(item, value);
    out.push_back(std::move(value));
  }
  list = std::move(out);
}

template <class T>
[[nodiscard]] T FromJson(const base::Json& j) {
  T value{};
  Read(j, value);
  return value;
}

/// Parses the text and reads it; throws base::Error when it is not JSON or does not fit the record.
template <class T>
[[nodiscard]] T FromJsonText(std::string_view text) {
  return FromJson<T>(base::ParseJson(text));
}

/// An event whose data is the record's JSON.
template <class T>
[[nodiscard]] Event MakeEvent(std::string type, const T& data) {
  return Event{std::move(type), ToJson(data)};
}

}  // namespace emberline::model
