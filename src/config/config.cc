/*
 * Resolves a small fixed table of settings through stacked layers and rewrites the user's file
 * when one changes. Reload reads the administrator and user files into flat maps of key to value,
 * and ResolveLocked lays them over the profile's values, asking for the environment at each call.
 * Get, Bool and String are thin views of that one resolution, so they agree on which layer wins.
 * Set checks that no stronger layer holds the key, edits a fresh copy of the file, writes it, and
 * only then replaces the user layer in memory.
 */
#include "config/config.h"

#include <array>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "model/errors.h"

namespace emberline::config {
namespace {

enum class Kind { kBool, kText };

struct KeyDef {
  std::string_view key;
  Kind kind;
  std::string_view env;
  bool secret;
};

// Flatten walks this table in order, so the order of the rows is also the order of the lines in a
// file's problem text.
constexpr std::array<KeyDef, 4> kKeys = {{
    {kMetricsEnabled, Kind::kBool, "EMBERLINE_METRICS", false},
    {kMetricsURL, Kind::kText, "EMBERLINE_METRICS_URL", false},
    {kMetricsToken, Kind::kText, "EMBERLINE_METRICS_TOKEN", true},
    {kExperimentsEnabled, Kind::kBool, "EMBERLINE_EXPERIMENTS", false},
}};

constexpr std::array<std::pair<Layer, std::string_view>, 6> kLayerNames = {{
    {Layer::kNone, ""},
    {Layer::kDefault, "default"},
    {Layer::kProfile, "profile"},
    {Layer::kUser, "user"},
    {Layer::kEnv, "env"},
    {Layer::kAdmin, "admin"},
}};

const KeyDef* FindKey(std::string_view key) {
  for (const KeyDef& def : kKeys) {
    if (def.key == key) return &def;
  }
  return nullptr;
}

using Layered = std::map<std::string, Value, std::less<>>;

// The dotted key's parts: "metrics.enabled" is the member "enabled" of the object "metrics".
std::vector<std::string> Parts(std::string_view key) {
  // For "metrics.enabled" the dot is at 7, so "metrics" is cut off and start becomes 8; no dot
  // follows, and the rest, "enabled", is the last part. A key without a dot comes back whole as
  // one part.
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', start)) {
    parts.emplace_back(key.substr(start, dot - start));
    start = dot + 1;
  }
  parts.emplace_back(key.substr(start));
  return parts;
}

// The member at the dotted key; null when a part is missing or not an object, or the value is null.
const base::Json* Lookup(const base::Json& object, std::string_view key) {
  const base::Json* at = &object;
  for (const std::string& part : Parts(key)) {
    if (!at->is_object()) return nullptr;
    const auto it = at->find(part);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  // A null member reads as absent, so it leaves the weaker layers in force instead of being
  // reported as a wrong type.
  return at->is_null() ? nullptr : at;
}

// The known keys of a file's object, and the problems of the keys that have the wrong type joined into
// one error, one line each.
struct Flat {
  Layered values;
  std::optional<base::Error> problem;
};

// Collects what is usable rather than stopping at the first bad member: {"metrics": {"enabled": 1,
// "token": "a"}} gives the token as a value and "metrics.enabled: want true or false" as the
// problem. Members outside the table are passed over without a problem.
Flat Flatten(const base::Json& object) {
  Flat flat;
  std::string problems;
  for (const KeyDef& def : kKeys) {
    const base::Json* member = Lookup(object, def.key);
    if (member == nullptr) continue;
    if (def.kind == Kind::kBool) {
      std::optional<bool> b;
      if (member->is_boolean()) b = member->get<bool>();
      if (member->is_string()) b = ParseBool(member->get_ref<const std::string&>());
      if (b) {
        flat.values.emplace(def.key, *b);
        continue;
      }
      problems += (problems.empty() ? "" : "\n") + std::string(def.key) + ": want true or false";
    } else {
      if (member->is_string()) {
        flat.values.emplace(def.key, member->get<std::string>());
        continue;
      }
      problems += (problems.empty() ? "" : "\n") + std::string(def.key) + ": want a string";
    }
  }
  if (!problems.empty()) flat.problem = base::Error(problems);
  return flat;
}

// The file's object; nullopt when it does not exist. Throws base::Error for a read failure or text that
// is not a JSON object (a null document counts as an empty object).
std::optional<base::Json> ReadObject(const std::string& path) {
  std::string text;
  try {
    text = base::ReadFile(path);
  } catch (const base::Error& e) {
    if (base::is(e, base::ErrNotExist)) return std::nullopt;
    throw;
  }
  base::Json json = base::ParseJson(text);
  if (json.is_null()) return base::Json::object();
  if (!json.is_object()) throw base::Error("the top level is not a JSON object");
  return json;
}

base::Error Wrapped(std::string_view what, const std::string& path, const base::Error& problem) {
  return base::Error::WithCause(std::string(what) + " config " + path + ": " + problem.message(), problem);
}

// Sets or removes the dotted key in the object: missing intermediate objects are made and members in
// the way that are not objects replaced; removing drops intermediate objects left empty.
void Place(base::Json& object, const std::vector<std::string>& parts, size_t i, const base::Json& value) {
  // i is the part being handled; at the last one the recursion ends and the member itself is set
  // or erased.
  if (i + 1 == parts.size()) {
    if (value.is_null()) {
      object.erase(parts[i]);
    } else {
      object[parts[i]] = value;
    }
    return;
  }
  if (value.is_null()) {
    const auto it = object.find(parts[i]);
    if (it == object.end() || !it->is_object()) return;
    Place(*it, parts, i + 1, value);
    // Taking "enabled" out of {"metrics": {"enabled": false}} leaves "metrics" empty, so it goes
    // too and the file becomes {}.
    if (it->empty()) object.erase(parts[i]);
    return;
  }
  // operator[] adds a null member when the part is missing, so a new member and one of another
  // type both fail the check that follows and become an empty object.
  base::Json& child = object[parts[i]];
  if (!child.is_object()) child = base::Json::object();
  Place(child, parts, i + 1, value);
}

// Two-space indentation, members sorted, a final newline.
std::string UserFileText(const base::Json& object) {
  // nlohmann::json keeps object members in key order, so dumping and parsing again sorts them at
  // every depth.
  const nlohmann::json sorted = nlohmann::json::parse(object.dump());
  base::JsonWriter w(2);
  w.Value(sorted);
  return w.Take() + "\n";
}

std::string ProcessGetenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

Options WithDefaults(Options options) {
  if (options.admin_path.empty()) options.admin_path = std::string(kDefaultAdminPath);
  if (!options.profile) options.profile = distro::Current();
  if (!options.getenv) options.getenv = ProcessGetenv;
  return options;
}

}  // namespace

std::string_view ToString(Layer layer) noexcept {
  for (const auto& [l, name] : kLayerNames) {
    if (l == layer) return name;
  }
  return "";
}

std::optional<Layer> ParseLayer(std::string_view text) noexcept {
  for (const auto& [l, name] : kLayerNames) {
    if (name == text) return l;
  }
  return std::nullopt;
}

// The short words are matched on folded text, but the fallback gets the text as it came: "OFF"
// folds to "off" and is false, while " t" reaches ParseBoolWord with its space.
std::optional<bool> ParseBool(std::string_view text) {
  const std::string folded = base::LowerAscii(base::TrimSpace(text));
  if (folded == "1" || folded == "yes" || folded == "on" || folded == "true") return true;
  if (folded == "0" || folded == "no" || folded == "off" || folded == "false") return false;
  return distro::ParseBoolWord(text);
}

Config::Config(Options options)
    : options_(WithDefaults(std::move(options))),
      user_path_(base::JoinPath(options_.data_dir, "config.json")),
      user_object_(base::Json::object()) {}

std::unique_ptr<Config> Config::Load(Options options) {
  if (options.data_dir.empty()) throw base::Error("config: no data directory");
  std::unique_ptr<Config> config(new Config(std::move(options)));
  config->Reload();
  return config;
}

// Holds mu_ over both reads, so no getter sees one layer new and the other old. Each layer is
// cleared before its file is read, so a failed read leaves it empty rather than with its former
// values, and a base::Error from one file does not stop the other from loading.
void Config::Reload() {
  std::lock_guard lock(mu_);
  admin_.clear();
  locked_.clear();
  admin_problem_.reset();
  if (options_.admin_path != "-") {
    try {
      if (const auto object = ReadObject(options_.admin_path)) {
        Flat flat = Flatten(*object);
        admin_ = std::move(flat.values);
        admin_problem_ = std::move(flat.problem);
        // Locks are taken even when some values had a wrong type. Entries that are not strings are
        // skipped without a problem.
        if (const auto it = object->find("locked"); it != object->end() && it->is_array()) {
          for (const base::Json& key : *it) {
            if (key.is_string()) locked_.insert(key.get<std::string>());
          }
        }
      }
    } catch (const base::Error& e) {
      admin_problem_ = e;
    }
  }

  user_.clear();
  user_object_ = base::Json::object();
  user_problem_.reset();
  try {
    if (auto object = ReadObject(user_path_)) {
      Flat flat = Flatten(*object);
      user_ = std::move(flat.values);
      user_problem_ = std::move(flat.problem);
      user_object_ = std::move(*object);
    }
  } catch (const base::Error& e) {
    user_problem_ = e;
  }
}

std::vector<base::Error> Config::Problems() const {
  std::lock_guard lock(mu_);
  std::vector<base::Error> problems;
  if (admin_problem_) problems.push_back(Wrapped("admin", options_.admin_path, *admin_problem_));
  if (user_problem_) problems.push_back(Wrapped("user", user_path_, *user_problem_));
  return problems;
}

// The administrator's lock is named first when both layers lock a key. The profile's lock covers
// only the two keys tested here, not metrics.token.
Layer Config::LockOf(std::string_view key) const {
  if (locked_.contains(key)) return Layer::kAdmin;
  if (options_.profile->metrics_locked && (key == kMetricsEnabled || key == kMetricsURL)) {
    return Layer::kProfile;
  }
  return Layer::kNone;
}

// Starts from the weakest value and lets each stronger layer overwrite value and source together.
// The caller must hold mu_, which is not recursive, so Set calls this directly and not through
// Get.
Config::Resolution Config::ResolveLocked(std::string_view key) const {
  Resolution r;
  r.resolved.key = std::string(key);
  const KeyDef* def = FindKey(key);
  if (def == nullptr) return r;
  r.resolved.secret = def->secret;
  r.resolved.locked_by = LockOf(key);
  r.resolved.locked = r.resolved.locked_by != Layer::kNone;

  const distro::Profile& profile = *options_.profile;
  Layer source = Layer::kDefault;
  Value value = def->kind == Kind::kBool ? Value(false) : Value(std::string());
  // An empty URL in the profile counts as none, so the source stays kDefault. The profile's
  // boolean has no such empty state and is reported as kProfile even when it is false.
  if (key == kMetricsURL && !profile.metrics_url.empty()) {
    value = profile.metrics_url;
    source = Layer::kProfile;
  } else if (key == kMetricsEnabled) {
    value = profile.metrics_default;
    source = Layer::kProfile;
  } else if (key == kExperimentsEnabled) {
    value = true;
  }
  // A lock shuts out the user file and the environment but not the administrator file below, which
  // may still give a locked key its value.
  if (!r.resolved.locked) {
    if (const auto it = user_.find(key); it != user_.end()) {
      value = it->second;
      source = Layer::kUser;
    }
    // Asked again at every resolution, so a changed variable counts without Reload. Boolean text
    // that ParseBool can't read is ignored and the weaker value stays.
    const std::string env = options_.getenv(std::string(def->env));
    if (!env.empty()) {
      if (def->kind == Kind::kText) {
        value = env;
        source = Layer::kEnv;
      } else if (const auto b = ParseBool(env)) {
        value = *b;
        source = Layer::kEnv;
      }
    }
  }
  if (const auto it = admin_.find(key); it != admin_.end()) {
    value = it->second;
    source = Layer::kAdmin;
  }

  r.resolved.source = source;
  const auto* text = std::get_if<std::string>(&value);
  r.resolved.is_set = text == nullptr || !text->empty();
  // The value is kept apart from resolved so that String can hand out a secret that Get leaves
  // out.
  if (!def->secret) r.resolved.value = value;
  r.value = std::move(value);
  return r;
}

Resolved Config::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  return ResolveLocked(key).resolved;
}

bool Config::Bool(std::string_view key) const {
  std::lock_guard lock(mu_);
  const Resolution r = ResolveLocked(key);
  const bool* b = std::get_if<bool>(&r.value);
  return r.resolved.source != Layer::kNone && b != nullptr && *b;
}

std::string Config::String(std::string_view key) const {
  std::lock_guard lock(mu_);
  Resolution r = ResolveLocked(key);
  auto* text = std::get_if<std::string>(&r.value);
  return r.resolved.source != Layer::kNone && text != nullptr ? std::move(*text) : std::string();
}

void Config::Set(std::string_view key, const base::Json& value) {
  const KeyDef* def = FindKey(key);
  if (def == nullptr) throw base::Error("config: unknown key " + base::Quote(key));
  // Null passes both type checks because it asks for removal.
  if (def->kind == Kind::kBool && !value.is_null() && !value.is_boolean()) {
    throw base::Error("config: " + std::string(key) + " must be true or false");
  }
  if (def->kind == Kind::kText && !value.is_null() && !value.is_string()) {
    throw base::Error("config: " + std::string(key) + " must be a string");
  }

  std::lock_guard lock(mu_);
  // A stronger layer would win over the user file whatever is written there.
  Layer holder = LockOf(key);
  // An administrator value holds the key even without a lock. The environment holds it only if it
  // won the resolution, so a boolean variable with unreadable text does not block the write.
  if (holder == Layer::kNone && admin_.contains(key)) holder = Layer::kAdmin;
  if (holder == Layer::kNone && ResolveLocked(key).resolved.source == Layer::kEnv) holder = Layer::kEnv;
  if (holder != Layer::kNone) {
    throw base::Error::WithCause(std::string(key) + " is set by the " + std::string(ToString(holder)) +
                                     " configuration: " + model::ErrLocked.text,
                                 base::Error(model::ErrLocked));
  }

  // The file is read again rather than taken from memory, so members another process has written
  // since the last load survive.
  base::Json object;
  try {
    object = ReadObject(user_path_).value_or(base::Json::object());
  } catch (const base::Error& e) {
    throw base::Error::WithCause(
        "config: " + user_path_ + " is not valid JSON; fix or remove it first: " + e.message(), e);
  }
  Place(object, Parts(key), 0, value);
  base::MakePrivateDir(options_.data_dir);
  base::WriteFileAtomic(user_path_, UserFileText(object), base::kPrivateFileMode);

  // Reached only once the write has succeeded: an exception above leaves the layers in memory as
  // they were.
  Flat flat = Flatten(object);
  user_object_ = std::move(object);
  user_ = std::move(flat.values);
  user_problem_ = std::move(flat.problem);
}

}  // namespace emberline::config
