#pragma once
// The install profile: which edition this build is and where its project, usage hub and update feed
// are. Its values are texts fixed when the program is built (CMake cache variables EMBERLINE_DISTRO_*).
// Pure functions over value types; thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace emberline::distro {

struct Profile {
  std::string name;               // the edition's name, shown as "profile"
  std::string vendor;             // who publishes this edition
  std::string homepage;           // the project page
  std::string metrics_url;        // default usage-hub address
  bool metrics_default = false;   // usage reports on when nobody chose
  bool metrics_locked = false;    // "metrics.enabled" and "metrics.url" cannot be changed
  std::string update_feed_url;    // address of the signed update feed
  std::string update_public_key;  // 64 hex digits of the feed's Ed25519 key; never serialised
  std::string download_url;       // download page
  std::string repo_url;           // package repository address
  std::string install_kind;       // default install kind

  friend bool operator==(const Profile&, const Profile&) = default;
};

/// The profile's texts as the build gives them.
struct BuildSettings {
  std::string name, vendor, homepage, metrics_url;
  std::string metrics_default;  // a boolean word; read with default on
  std::string metrics_locked;   // a boolean word; read with default off
  std::string update_feed_url, update_public_key, download_url, repo_url, install_kind;
};

/// The settings this program was built with.
[[nodiscard]] BuildSettings Built();

/// The profile of the settings.
[[nodiscard]] Profile FromSettings(const BuildSettings& settings);

/// The build's profile: FromSettings(Built()).
[[nodiscard]] Profile Current();

/// A boolean build text: exactly "no" or "off" is false and "on" or "yes" true; else "1", "t", "T",
/// "TRUE", "true", "True" are true and "0", "f", "F", "FALSE", "false", "False" false; anything else is
/// `fallback`.
[[nodiscard]] bool ParseBool(std::string_view text, bool fallback);

/// The standard boolean words alone ("1", "t", "TRUE", ... and "0", "f", "FALSE", ...); nullopt for any
/// other text, surrounding blanks included.
[[nodiscard]] std::optional<bool> ParseBoolWord(std::string_view text);

/// The profile as a JSON object: "name", "vendor", "homepage", "metricsUrl", "metricsDefault",
/// "metricsLocked", "updateFeedUrl", "downloadUrl", "repoUrl", "installKind", with the texts other than
/// "name" and "installKind" left out when empty; the update key is never written.
void Write(base::JsonWriter& w, const Profile& profile);

}  // namespace emberline::distro
