/*
 * Converts the server's shared records to and from JSON. Each Write sends a record's members to
 * the writer in a fixed order, and each Read looks the same keys up in a parsed value and fills a
 * record the caller already holds. Small helpers carry the common rules: what is left out when
 * writing, and which types are accepted when reading. The key texts are spelled out on both sides,
 * so a renamed key must change in Write and Read together.
 */
#include "apitypes/apitypes.h"

#include "base/error.h"

namespace emberline::apitypes {

namespace {

// With omit_empty, an empty string returns before the key is written, as a key without its value
// would break the object. Without it the member is kept, as in "profile":"".
void Str(base::JsonWriter& w, const char* key, const std::string& v, bool omit_empty = false) {
  if (omit_empty && v.empty()) return;
  w.Key(key);
  w.String(v);
}

void Bool(base::JsonWriter& w, const char* key, bool v) {
  w.Key(key);
  w.Bool(v);
}

void Time(base::JsonWriter& w, const char* key, const base::Time& v) {
  if (v.IsZero()) return;
  w.Key(key);
  w.String(base::FormatRfc3339(v));
}

// Readers: a member found without regard to case, of the right type, or base::Error.
const base::Json* Member(const base::Json& j, const char* key) {
  // A null member counts as absent, so {"version":null} leaves the field as it was instead of
  // failing the type check.
  const base::Json* m = base::FindMember(j, key);
  return m && !m->is_null() ? m : nullptr;
}

void Get(const base::Json& j, const char* key, std::string& v) {
  if (const auto* m = Member(j, key)) {
    if (!m->is_string()) throw base::Error(std::string("json: ") + key + " must be a string");
    v = m->get<std::string>();
  }
}

void Get(const base::Json& j, const char* key, bool& v) {
  if (const auto* m = Member(j, key)) {
    if (!m->is_boolean()) throw base::Error(std::string("json: ") + key + " must be a boolean");
    v = m->get<bool>();
  }
}

void Get(const base::Json& j, const char* key, double& v) {
  if (const auto* m = Member(j, key)) {
    // Whole numbers pass too: "progress":1 is read as 1.0.
    if (!m->is_number()) throw base::Error(std::string("json: ") + key + " must be a number");
    v = m->get<double>();
  }
}

void Get(const base::Json& j, const char* key, int64_t& v) {
  if (const auto* m = Member(j, key)) {
    // Stricter than the overload for double: 2.5 is refused, not cut to 2.
    if (!m->is_number_integer()) throw base::Error(std::string("json: ") + key + " must be an integer");
    v = m->get<int64_t>();
  }
}

// Reads through the string overload, so a member that isn't a string throws. Absent, null and ""
// all leave text empty, and v then keeps its value.
void Get(const base::Json& j, const char* key, base::Time& v) {
  std::string text;
  Get(j, key, text);
  if (!text.empty()) v = base::ParseRfc3339(text);
}

// Null passes like an object; an array, string or number throws, before any field has been
// changed.
void CheckObject(const base::Json& j, const char* what) {
  if (!j.is_object() && !j.is_null()) throw base::Error(std::string("json: ") + what + " must be an object");
}

}  // namespace

void Write(base::JsonWriter& w, const Info& v) {
  w.BeginObject();
  Str(w, "name", v.name);
  Str(w, "version", v.version);
  Str(w, "os", v.os);
  Str(w, "arch", v.arch);
  Str(w, "profile", v.profile);
  Str(w, "installKind", v.install_kind);
  Str(w, "dataDir", v.data_dir);
  Bool(w, "supervised", v.supervised);
  Str(w, "homepage", v.homepage, true);
  Str(w, "downloadUrl", v.download_url, true);
  w.EndObject();
}

void Write(base::JsonWriter& w, const Latest& v) {
  w.BeginObject();
  Str(w, "version", v.version);
  Str(w, "notes", v.notes, true);
  Str(w, "page", v.page, true);
  Time(w, "publishedAt", v.published_at);
  w.EndObject();
}

void Write(base::JsonWriter& w, const UpdateStatus& v) {
  w.BeginObject();
  Bool(w, "enabled", v.enabled);
  Str(w, "current", v.current);
  if (v.latest) {
    w.Key("latest");
    Write(w, *v.latest);
  }
  Str(w, "state", v.state);
  w.Key("progress");
  w.Double(v.progress);
  Str(w, "action", v.action, true);
  Str(w, "command", v.command, true);
  Str(w, "installed", v.installed, true);
  Str(w, "error", v.error, true);
  Time(w, "lastCheck", v.last_check);
  w.EndObject();
}

// A default record gives
// {"available":false,"enabled":false,"locked":false,"queued":0,"experiments":false,"experimentsLocked":false,"noticed":false}.
void Write(base::JsonWriter& w, const MetricsStatus& v) {
  w.BeginObject();
  Bool(w, "available", v.available);
  Bool(w, "enabled", v.enabled);
  Bool(w, "locked", v.locked);
  Str(w, "lockedBy", v.locked_by, true);
  Str(w, "endpoint", v.endpoint, true);
  Str(w, "installId", v.install_id, true);
  Time(w, "lastSent", v.last_sent);
  Str(w, "lastError", v.last_error, true);
  w.Key("queued");
  w.Int(v.queued);
  Bool(w, "experiments", v.experiments);
  Bool(w, "experimentsLocked", v.experiments_locked);
  Str(w, "experimentsLockedBy", v.experiments_locked_by, true);
  Bool(w, "noticed", v.noticed);
  w.EndObject();
}

void Read(const base::Json& j, Info& v) {
  CheckObject(j, "info");
  Get(j, "name", v.name);
  Get(j, "version", v.version);
  Get(j, "os", v.os);
  Get(j, "arch", v.arch);
  Get(j, "profile", v.profile);
  Get(j, "installKind", v.install_kind);
  Get(j, "dataDir", v.data_dir);
  Get(j, "supervised", v.supervised);
  Get(j, "homepage", v.homepage);
  Get(j, "downloadUrl", v.download_url);
}

void Read(const base::Json& j, Latest& v) {
  CheckObject(j, "latest");
  Get(j, "version", v.version);
  Get(j, "notes", v.notes);
  Get(j, "page", v.page);
  Get(j, "publishedAt", v.published_at);
}

// Fields are set one by one, so a throw leaves the earlier ones changed:
// {"enabled":true,"state":5} sets enabled, then throws at state.
void Read(const base::Json& j, UpdateStatus& v) {
  CheckObject(j, "update status");
  Get(j, "enabled", v.enabled);
  Get(j, "current", v.current);
  if (const auto* m = Member(j, "latest")) {
    // Reads over a copy of the current value, so {"latest":{"notes":"n"}} keeps a version already
    // held, and a throw inside leaves v.latest untouched. An absent or null "latest" doesn't clear
    // it.
    Latest latest = v.latest.value_or(Latest{});
    Read(*m, latest);
    v.latest = std::move(latest);
  }
  Get(j, "state", v.state);
  Get(j, "progress", v.progress);
  Get(j, "action", v.action);
  Get(j, "command", v.command);
  Get(j, "installed", v.installed);
  Get(j, "error", v.error);
  Get(j, "lastCheck", v.last_check);
}

// Write omits empty texts and unset times, and an absent key keeps the field. Reading a newer
// snapshot into a used record can therefore keep an old lastError; start from a fresh record to
// get just what was written.
void Read(const base::Json& j, MetricsStatus& v) {
  CheckObject(j, "metrics status");
  Get(j, "available", v.available);
  Get(j, "enabled", v.enabled);
  Get(j, "locked", v.locked);
  Get(j, "lockedBy", v.locked_by);
  Get(j, "endpoint", v.endpoint);
  Get(j, "installId", v.install_id);
  Get(j, "lastSent", v.last_sent);
  Get(j, "lastError", v.last_error);
  Get(j, "queued", v.queued);
  Get(j, "experiments", v.experiments);
  Get(j, "experimentsLocked", v.experiments_locked);
  Get(j, "experimentsLockedBy", v.experiments_locked_by);
  Get(j, "noticed", v.noticed);
}

}  // namespace emberline::apitypes
