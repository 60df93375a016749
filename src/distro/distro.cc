/*
 * Turns the texts compiled into the program into a typed profile and writes that profile as JSON.
 * Built gathers the build's macros as strings, FromSettings copies the plain texts unchanged and
 * reads the two metrics switches through ParseBool, and Current runs both steps anew on each call.
 * Nothing is cached or shared, so FromSettings works equally on settings made by hand.
 */
#include "distro/distro.h"

#include <array>
#include <optional>

namespace emberline::distro {

BuildSettings Built() {
  return BuildSettings{
      .name = EMBERLINE_DISTRO_NAME,
      .vendor = EMBERLINE_DISTRO_VENDOR,
      .homepage = EMBERLINE_DISTRO_HOMEPAGE,
      .metrics_url = EMBERLINE_DISTRO_METRICS_URL,
      .metrics_default = EMBERLINE_DISTRO_METRICS_DEFAULT,
      .metrics_locked = EMBERLINE_DISTRO_METRICS_LOCKED,
      .update_feed_url = EMBERLINE_DISTRO_UPDATE_FEED_URL,
      .update_public_key = EMBERLINE_DISTRO_UPDATE_PUBLIC_KEY,
      .download_url = EMBERLINE_DISTRO_DOWNLOAD_URL,
      .repo_url = EMBERLINE_DISTRO_REPO_URL,
      .install_kind = EMBERLINE_DISTRO_INSTALL_KIND,
  };
}

Profile FromSettings(const BuildSettings& s) {
  return Profile{
      .name = s.name,
      .vendor = s.vendor,
      .homepage = s.homepage,
      .metrics_url = s.metrics_url,
      .metrics_default = ParseBool(s.metrics_default, true),
      .metrics_locked = ParseBool(s.metrics_locked, false),
      .update_feed_url = s.update_feed_url,
      .update_public_key = s.update_public_key,
      .download_url = s.download_url,
      .repo_url = s.repo_url,
      .install_kind = s.install_kind,
  };
}

Profile Current() { return FromSettings(Built()); }

std::optional<bool> ParseBoolWord(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view word : kTrue) {
    if (text == word) return true;
  }
  // Words are compared whole and case by case, so "tRUE" or "1 " passes both loops; nullopt keeps
  // such text apart from a readable false.
  for (std::string_view word : kFalse) {
    if (text == word) return false;
  }
  return std::nullopt;
}

bool ParseBool(std::string_view text, bool fallback) {
  // These four words are unknown to ParseBoolWord and would end in the fallback there: "off" with
  // fallback true gives false here, while "Off" matches nothing and gives true.
  if (text == "no" || text == "off") return false;
  if (text == "on" || text == "yes") return true;
  return ParseBoolWord(text).value_or(fallback);
}

void Write(base::JsonWriter& w, const Profile& p) {
  // Key and value are skipped together, as a key without a value would spoil the object.
  const auto text = [&w](std::string_view key, const std::string& value, bool omit_empty) {
    if (omit_empty && value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  w.BeginObject();
  text("name", p.name, false);
  text("vendor", p.vendor, true);
  text("homepage", p.homepage, true);
  text("metricsUrl", p.metrics_url, true);
  // The switches are written even when false, so a reader need not guess at an absent one.
  w.Key("metricsDefault");
  w.Bool(p.metrics_default);
  w.Key("metricsLocked");
  w.Bool(p.metrics_locked);
  text("updateFeedUrl", p.update_feed_url, true);
  text("downloadUrl", p.download_url, true);
  text("repoUrl", p.repo_url, true);
  text("installKind", p.install_kind, false);
  w.EndObject();
}

}  // namespace emberline::distro
