#pragma once
// The layered configuration of a data directory: a short table of known keys whose values come, weakest
// first, from built-in defaults, the install profile, the user file "config.json", environment variables
// and an administrator file, which may also lock keys. Thread-safe: one mutex guards the layers, and Set
// holds it across rewriting the user file.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "distro/distro.h"

namespace emberline::config {

/// Where a resolved value came from, weakest first. kNone ("") only for an unknown key or no lock.
enum class Layer { kNone, kDefault, kProfile, kUser, kEnv, kAdmin };

/// "", "default", "profile", "user", "env", "admin".
[[nodiscard]] std::string_view ToString(Layer layer) noexcept;
/// The layer of a wire string ("" gives kNone); empty for any other text.
[[nodiscard]] std::optional<Layer> ParseLayer(std::string_view text) noexcept;

/// A setting's value: a boolean or a text, as the key's kind says.
using Value = std::variant<bool, std::string>;

/// The known keys.
inline constexpr std::string_view kMetricsEnabled = "metrics.enabled";
inline constexpr std::string_view kMetricsURL = "metrics.url";
inline constexpr std::string_view kMetricsToken = "metrics.token";
inline constexpr std::string_view kExperimentsEnabled = "experiments.enabled";

/// The administrator file when Options::admin_path is empty.
inline constexpr std::string_view kDefaultAdminPath = "/etc/emberline/config.json";

/// What Get answers. For an unknown key only `key` is filled.
struct Resolved {
  std::string key;
  std::optional<Value> value;  // left out for secret keys
  bool secret = false;
  bool is_set = false;  // the value is not an empty text
  Layer source = Layer::kNone;
  bool locked = false;
  Layer locked_by = Layer::kNone;

  friend bool operator==(const Resolved&, const Resolved&) = default;
};

struct Options {
  /// The data directory holding "config.json". Required.
  std::string data_dir;
  /// The administrator file. Default kDefaultAdminPath; "-" means none.
  std::string admin_path;
  /// Default distro::Current().
  std::optional<distro::Profile> profile;
  /// The value of an environment variable, "" when unset. Default: the process environment.
  std::function<std::string(const std::string&)> getenv;
};

class Config {
 public:
  /// Fills the option defaults and reads both files. Throws base::Error "config: no data directory"
  /// without a data directory; problems with the files are no failure here (see Problems).
  [[nodiscard]] static std::unique_ptr<Config> Load(Options options);

  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  /// Reads both files again. A missing file is an empty layer; a broken one is left empty, or keeps only
  /// its valid keys, and its problem is kept for Problems.
  void Reload();
  /// The problems of the last read or write: "admin config %s: %w" first, then "user config %s: %w".
  [[nodiscard]] std::vector<base::Error> Problems() const;

  [[nodiscard]] Resolved Get(std::string_view key) const;
  /// The resolved boolean; false for text keys and unknown keys.
  [[nodiscard]] bool Bool(std::string_view key) const;
  /// The resolved text, secrets included; empty for boolean keys and unknown keys.
  [[nodiscard]] std::string String(std::string_view key) const;

  /// Writes the key into the user file, or removes it when `value` is null, keeping every other member.
  /// Throws base::Error: "config: unknown key %q", "config: %s must be true or false", "config: %s must
  /// be a string", "%s is set by the %s configuration: %w" (wrapping model::ErrLocked) when the key is
  /// locked or the administrator file or the environment sets it (writing the user file would change
  /// nothing), "config: %s is not valid JSON; fix or remove it first: %w", and write failures unchanged.
  /// After a failure the file and the layers are as before.
  void Set(std::string_view key, const base::Json& value);

  /// "config.json" in the data directory.
  [[nodiscard]] const std::string& user_path() const noexcept { return user_path_; }
  [[nodiscard]] const std::string& admin_path() const noexcept { return options_.admin_path; }

 private:
  explicit Config(Options options);

  struct Resolution {
    Resolved resolved;
    Value value;  // the value, secrets included
  };
  Resolution ResolveLocked(std::string_view key) const;
  Layer LockOf(std::string_view key) const;

  const Options options_;
  const std::string user_path_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::map<std::string, Value, std::less<>> admin_;
  std::set<std::string, std::less<>> locked_;
  std::map<std::string, Value, std::less<>> user_;
  base::Json user_object_;
  std::optional<base::Error> admin_problem_;
  std::optional<base::Error> user_problem_;
};

/// A setting's boolean text: after trimming and lowering the case "1", "yes", "on", "true" are true and
/// "0", "no", "off", "false" false; else the untrimmed text as a standard boolean word; else nullopt.
[[nodiscard]] std::optional<bool> ParseBool(std::string_view text);

}  // namespace emberline::config
