/*
 * Checks word parsing, the handling of unreadable switches and the JSON form on values made by
 * hand, and the compiled-in profile through Current. That last check ties the suite to one
 * edition: a build with another name, install kind or metrics setting fails it.
 */
#include "distro/distro.h"

#include <gtest/gtest.h>

namespace emberline::distro {
namespace {

TEST(DistroTest, ParseBoolReadsBuildWordsExactly) {
  struct Case {
    std::string_view text;
    bool fallback, want;
  };
  // For each readable word the fallback is the opposite of the wanted result, so a word that
  // slipped through to the fallback would fail.
  const Case cases[] = {
      {"no", true, false},   {"off", true, false}, {"on", false, true},    {"yes", false, true},
      {"1", false, true},    {"t", false, true},   {"TRUE", false, true},  {"True", false, true},
      {"0", true, false},    {"F", true, false},   {"False", true, false}, {" Yes", false, false},
      {" Yes", true, true},  // not trimmed, not folded: the default
      {"Yes", false, false}, {"ON", false, false}, {"", true, true},       {"2", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseBool(c.text, c.fallback), c.want) << "'" << c.text << "' fallback " << c.fallback;
  }
}

TEST(DistroTest, ThisEditionsProfile) {
  const Profile p = Current();
  EXPECT_EQ(p.name, "public");
  EXPECT_TRUE(p.metrics_default);
  EXPECT_FALSE(p.metrics_locked);
  EXPECT_EQ(p.install_kind, "appimage");
  EXPECT_EQ(p.update_public_key.size(), 64u);
}

TEST(DistroTest, UnreadableSwitchesTakeTheirDefaults) {
  BuildSettings s;
  s.metrics_default = "maybe";
  s.metrics_locked = "maybe";
  Profile p = FromSettings(s);
  EXPECT_TRUE(p.metrics_default);
  EXPECT_FALSE(p.metrics_locked);
  // Both switches are now readable and each is the opposite of its default, so neither result can
  // come from the fallback.
  s.metrics_default = "off";
  s.metrics_locked = "yes";
  p = FromSettings(s);
  EXPECT_FALSE(p.metrics_default);
  EXPECT_TRUE(p.metrics_locked);
}

TEST(DistroTest, JsonLeavesOutEmptyTextsAndNeverTheKey) {
  Profile p;
  p.name = "public";
  // The key is non-empty, so its absence from the JSON cannot be put down to the omission of empty
  // texts.
  p.update_public_key = "00ff";
  p.install_kind = "deb";
  base::JsonWriter w;
  Write(w, p);
  EXPECT_EQ(w.Take(),
            R"({"name":"public","metricsDefault":false,"metricsLocked":false,"installKind":"deb"})");

  p.vendor = "v";
  p.homepage = "h";
  p.metrics_url = "m";
  p.metrics_default = true;
  p.update_feed_url = "u";
  p.download_url = "d";
  p.repo_url = "r";
  // The same writer serves again after Take; the expected text holds the second object alone.
  Write(w, p);
  EXPECT_EQ(
      w.Take(),
      R"({"name":"public","vendor":"v","homepage":"h","metricsUrl":"m","metricsDefault":true,)"
      R"("metricsLocked":false,"updateFeedUrl":"u","downloadUrl":"d","repoUrl":"r","installKind":"deb"})");
}

}  // namespace
}  // namespace emberline::distro
