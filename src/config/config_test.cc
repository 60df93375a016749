/*
 * Checks the configuration end to end with real files in a temporary directory and a map in place
 * of the process environment. Typically a test builds a Fixture, writes the files or variables it
 * needs, loads a Config, and compares whole answers through Want where the source and lock matter.
 * Files changed after loading need Reload or Set to be seen, while changes to the map show at
 * once. The Config keeps a callback into its Fixture, so the Fixture must outlive it.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <iterator>
#include <map>

#include "base/files.h"
#include "base/temp_dir.h"
#include "model/errors.h"

namespace emberline::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// metrics_default is true, unlike the built-in false for booleans, so a test can tell that the
// profile was consulted. metrics_locked is left at its default.
distro::Profile TestProfile() {
  distro::Profile p;
  p.name = "public";
  p.metrics_url = "https://hub.example";
  p.metrics_default = true;
  return p;
}

// A data directory, an administrator file beside it and a fake environment.
struct Fixture {
  base::TempDir dir{"config"};
  std::map<std::string, std::string> env;
  distro::Profile profile = TestProfile();
  std::string admin_path = dir.Join("admin.json");

  std::string data_dir() const { return dir.Join("data"); }
  std::string user_path() const { return dir.Join("data/config.json"); }
  void WriteUser(std::string_view text) const {
    // The directory is made here and not by the fixture, so tests that write no user file first
    // also run Load and Set without a data directory on disk.
    base::MakePrivateDir(data_dir());
    base::WriteFileAtomic(user_path(), text);
  }
  void WriteAdmin(std::string_view text) const { base::WriteFileAtomic(admin_path, text); }
  // profile and admin_path are copied into the options, so changing them later needs another Load;
  // env is read through this, and its changes take effect in a Config already loaded.
  std::unique_ptr<Config> Load() {
    Options o;
    o.data_dir = data_dir();
    o.admin_path = admin_path;
    o.profile = profile;
    o.getenv = [this](const std::string& name) {
      const auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    return Config::Load(std::move(o));
  }
};

// Derives locked from locked_by, so an expectation can't state the two inconsistently. The
// initializers must follow the order of the fields in Resolved.
Resolved Want(std::string key, std::optional<Value> value, bool is_set, Layer source,
              Layer locked_by = Layer::kNone, bool secret = false) {
  return Resolved{std::move(key), std::move(value),          secret,   is_set,
                  source,         locked_by != Layer::kNone, locked_by};
}

TEST(ConfigTest, DefaultsComeFromTheProfileAndTheBuiltInTable) {
  Fixture f;
  auto c = f.Load();
  EXPECT_TRUE(c->Problems().empty());
  EXPECT_EQ(c->Get("metrics.enabled"), Want("metrics.enabled", true, true, Layer::kProfile));
  EXPECT_EQ(c->Get("experiments.enabled"), Want("experiments.enabled", true, true, Layer::kDefault));
  EXPECT_EQ(c->Get("metrics.url"), Want("metrics.url", "https://hub.example", true, Layer::kProfile));
  EXPECT_EQ(c->Get("metrics.token"),
            Want("metrics.token", std::nullopt, false, Layer::kDefault, Layer::kNone, true));
  // Everything but the key keeps its default, so a source of kNone is what marks a key as unknown.
  Resolved unknown;
  unknown.key = "nope";
  EXPECT_EQ(c->Get("nope"), unknown);
  EXPECT_FALSE(c->Bool("nope"));
  EXPECT_EQ(c->String("metrics.enabled"), "");

  // Without a URL the profile no longer counts as the source. The second Load is needed because c
  // holds its own copy of the profile.
  f.profile.metrics_url.clear();
  EXPECT_EQ(f.Load()->Get("metrics.url"), Want("metrics.url", "", false, Layer::kDefault));
}

TEST(ConfigTest, LoadNeedsADataDirectory) {
  // EXPECT_THROW checks only the type, so the message is compared inside and the exception thrown
  // on.
  EXPECT_THROW(
      {
        try {
          (void)Config::Load(Options{});
        } catch (const base::Error& e) {
          EXPECT_STREQ(e.what(), "config: no data directory");
          throw;
        }
      },
      base::Error);
}

TEST(ConfigTest, LayersApplyWeakestFirst) {
  Fixture f;
  f.WriteUser(R"({"metrics": {"enabled": "no", "url": "https://user", "token": "t-user"}})");
  auto c = f.Load();
  EXPECT_EQ(c->Get("metrics.enabled").source, Layer::kUser);
  EXPECT_FALSE(c->Bool("metrics.enabled"));
  EXPECT_EQ(c->String("metrics.url"), "https://user");

  f.env["EMBERLINE_METRICS"] = " Yes";  // trimmed, case folded
  f.env["EMBERLINE_METRICS_URL"] = "https://env";
  f.env["EMBERLINE_METRICS_TOKEN"] = "";  // empty is unset
  EXPECT_EQ(c->Get("metrics.enabled"), Want("metrics.enabled", true, true, Layer::kEnv));
  EXPECT_EQ(c->Get("metrics.url").source, Layer::kEnv);
  EXPECT_EQ(c->String("metrics.token"), "t-user");

  f.env["EMBERLINE_METRICS"] = "sometimes";  // no boolean word: ignored
  EXPECT_EQ(c->Get("metrics.enabled").source, Layer::kUser);

  // EMBERLINE_METRICS_URL is still set, so this shows the administrator file winning over it.
  f.WriteAdmin(R"({"metrics": {"url": "https://admin"}})");
  c->Reload();
  EXPECT_EQ(c->Get("metrics.url"), Want("metrics.url", "https://admin", true, Layer::kAdmin));
  EXPECT_TRUE(c->Problems().empty());
}

TEST(ConfigTest, SettingBooleansAcceptTheirWords) {
  struct Case {
    std::string_view text;
    std::optional<bool> want;
  };
  // "t" and "F" are not among the folded words and are accepted by the fallback for standard
  // boolean words; " t" fails there because the fallback gets the untrimmed text.
  const Case cases[] = {
      {" Yes", true},       {"no", false},          {"1", true},        {"on", true},
      {"OFF", false},       {"\ttrue\n", true},     {"t", true},        {"F", false},
      {" t", std::nullopt}, {"nope", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseBool(c.text), c.want) << "'" << c.text << "'";
}

TEST(ConfigTest, BrokenMembersAreProblemsAndKeepTheirDefaults) {
  Fixture f;
  // The number 1 is refused although the text "1" would be accepted, and the valid token beside
  // the two bad members must survive.
  f.WriteUser(R"({"metrics": {"enabled": 1, "url": true, "token": "kept"}, "metrics.enabled": false})");
  auto c = f.Load();
  EXPECT_EQ(c->Get("metrics.enabled").source, Layer::kProfile);  // the dotted top-level member is not the key
  EXPECT_EQ(c->String("metrics.token"), "kept");
  const auto problems = c->Problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].message(), "user config " + f.user_path() +
                                       ": metrics.enabled: want true or false\nmetrics.url: want a string");

  // One file fails to parse and the other parses to an array; either way the layer ends up empty,
  // so the token read before is gone.
  f.WriteUser("{not json");
  f.WriteAdmin("[1]");
  c->Reload();
  const auto both = c->Problems();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_THAT(both[0].message(), HasSubstr("admin config " + f.admin_path + ": "));
  EXPECT_THAT(both[1].message(), HasSubstr("user config " + f.user_path() + ": "));
  EXPECT_EQ(c->Get("metrics.token").source, Layer::kDefault);
}

TEST(ConfigTest, AdminLocksIgnoreUserAndEnvironment) {
  Fixture f;
  f.WriteAdmin(R"({"locked": ["metrics.enabled", 7, null]})");
  f.WriteUser(R"({"metrics": {"enabled": false}})");
  f.env["EMBERLINE_METRICS"] = "0";
  auto c = f.Load();
  // The source and the lock differ: the administrator file locks the key but gives no value, so
  // the profile's true stands against false from both the user file and the variable.
  EXPECT_EQ(c->Get("metrics.enabled"), Want("metrics.enabled", true, true, Layer::kProfile, Layer::kAdmin));
  try {
    c->Set("metrics.enabled", false);
    FAIL() << "Set of a locked key succeeded";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::is(e, model::ErrLocked));
    EXPECT_STREQ(e.what(), "metrics.enabled is set by the admin configuration: this setting is locked");
  }
  // The compact text is intact; a rewrite would have indented it.
  EXPECT_EQ(base::ReadFile(f.user_path()), R"({"metrics": {"enabled": false}})");
}

TEST(ConfigTest, ProfileLocksTheUsageHubKeysOnly) {
  Fixture f;
  f.profile.metrics_locked = true;
  f.WriteUser(R"({"metrics": {"enabled": false, "url": "https://user"}, "experiments": {"enabled": false}})");
  f.WriteAdmin(R"({"metrics": {"url": "https://admin"}})");
  auto c = f.Load();
  EXPECT_EQ(c->Get("metrics.enabled"), Want("metrics.enabled", true, true, Layer::kProfile, Layer::kProfile));
  EXPECT_EQ(c->Get("metrics.url"),
            Want("metrics.url", "https://admin", true, Layer::kAdmin, Layer::kProfile));
  EXPECT_EQ(c->Get("experiments.enabled"), Want("experiments.enabled", false, true, Layer::kUser));
  try {
    // The administrator file supplies this value, yet the message names the profile, because Set
    // asks LockOf before it looks at the administrator's values.
    c->Set("metrics.url", "https://x");
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "metrics.url is set by the profile configuration: this setting is locked");
  }
  c->Set("experiments.enabled", true);
  EXPECT_TRUE(c->Bool("experiments.enabled"));
}

TEST(ConfigTest, NoAdminFileMeansNoLocks) {
  Fixture f;
  f.WriteAdmin(R"({"locked": ["metrics.enabled"], "metrics": {"enabled": false}})");
  // The file just written would lock the key and turn it off, so an unlocked true from the profile
  // proves that it was not read.
  f.admin_path = "-";
  auto c = f.Load();
  EXPECT_EQ(c->Get("metrics.enabled"), Want("metrics.enabled", true, true, Layer::kProfile));
  f.admin_path = f.dir.Join("missing.json");
  EXPECT_TRUE(f.Load()->Problems().empty());
}

TEST(ConfigTest, SetRefusesKeysAStrongerLayerHolds) {
  Fixture f;
  f.env["EMBERLINE_EXPERIMENTS"] = "off";
  f.WriteAdmin(R"({"metrics": {"token": "from-admin"}})");
  auto c = f.Load();
  struct Case {
    std::string_view key;
    base::Json value;
    std::string_view layer;
  };
  // Null is refused as well, since removing the user value would change nothing while the variable
  // decides. The token is held by a value alone, with no lock.
  const Case cases[] = {
      {"experiments.enabled", true, "env"},
      {"experiments.enabled", nullptr, "env"},
      {"metrics.token", "mine", "admin"},
  };
  for (const Case& k : cases) {
    try {
      c->Set(k.key, k.value);
      ADD_FAILURE() << k.key << " was set";
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::is(e, model::ErrLocked)) << e.what();
      EXPECT_EQ(e.message(), std::string(k.key) + " is set by the " + std::string(k.layer) +
                                 " configuration: this setting is locked");
    }
  }
  EXPECT_FALSE(base::PathExists(f.user_path()));
  f.env["EMBERLINE_EXPERIMENTS"] = "perhaps";  // unreadable, so the user file would decide
  c->Set("experiments.enabled", false);
  EXPECT_EQ(c->Get("experiments.enabled").source, Layer::kUser);
}

TEST(ConfigTest, SetWritesASortedPrivateFileAndKeepsUnknownMembers) {
  Fixture f;
  auto c = f.Load();
  c->Set("metrics.enabled", false);
  EXPECT_EQ(base::ReadFile(f.user_path()), "{\n  \"metrics\": {\n    \"enabled\": false\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(stat(f.user_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(c->Get("metrics.enabled").source, Layer::kUser);
  c->Set("metrics.enabled", nullptr);
  EXPECT_EQ(base::ReadFile(f.user_path()), "{}\n");
  EXPECT_EQ(c->Get("metrics.enabled").source, Layer::kProfile);

  // Written behind the back of c with no Reload, so Set has to read the file again to keep these
  // members. The null inside "extra" must stay: only a null given to Set removes something.
  f.WriteUser(
      R"({"zeta": [1, 2.5, "<x>"], "metrics": {"url": "u", "extra": {"b": 1, "a": null}}, "alpha": 3})");
  c->Set("metrics.token", "secret");
  // Sorting reaches nested objects but leaves the order of arrays alone, and the writer escapes
  // the angle brackets.
  EXPECT_EQ(
      base::ReadFile(f.user_path()),
      "{\n  \"alpha\": 3,\n  \"metrics\": {\n    \"extra\": {\n      \"a\": null,\n      \"b\": 1\n    },\n"
      "    \"token\": \"secret\",\n    \"url\": \"u\"\n  },\n  \"zeta\": [\n    1,\n    2.5,\n"
      "    \"\\u003cx\\u003e\"\n  ]\n}\n");
  EXPECT_EQ(c->Get("metrics.url").source, Layer::kUser);  // written by another process, seen through Set

  f.WriteUser(R"({"metrics": 5})");
  c->Set("metrics.url", "https://fixed");  // a member in the way is replaced by an object
  EXPECT_EQ(base::ReadFile(f.user_path()), "{\n  \"metrics\": {\n    \"url\": \"https://fixed\"\n  }\n}\n");
}

TEST(ConfigTest, SetChecksTheKeyAndTheValue) {
  Fixture f;
  auto c = f.Load();
  struct Case {
    std::string_view key;
    base::Json value;
    std::string_view want;
  };
  // "yes" is refused here though a file may hold it: Set takes real booleans only. "metrics" is
  // the parent object of known keys, not a key itself.
  const Case cases[] = {
      {"metrics.url", true, "config: metrics.url must be a string"},
      {"metrics.enabled", "yes", "config: metrics.enabled must be true or false"},
      {"experiments.enabled", 1, "config: experiments.enabled must be true or false"},
      {"metrics", true, "config: unknown key \"metrics\""},
  };
  for (const Case& k : cases) {
    try {
      c->Set(k.key, k.value);
      ADD_FAILURE() << k.key;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), k.want);
    }
  }
  EXPECT_FALSE(base::PathExists(f.user_path()));
}

TEST(ConfigTest, SetNeverRewritesABrokenFile) {
  Fixture f;
  // The outer object is never closed, so nothing in the file can be read and Set can't tell which
  // members a rewrite would lose.
  f.WriteUser(R"({"metrics": {"enabled": true},)");
  auto c = f.Load();
  try {
    c->Set("metrics.enabled", false);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_THAT(e.message(),
                HasSubstr("config: " + f.user_path() + " is not valid JSON; fix or remove it first: "));
  }
  EXPECT_EQ(base::ReadFile(f.user_path()), R"({"metrics": {"enabled": true},)");
  EXPECT_EQ(c->Problems().size(), 1u);
}

// A switch whose file cannot be written (no room for the new file) is reported and changes nothing: not
// the file, not the value the process goes on with, and no temporary file is left.
TEST(ConfigTest, ASetThatCannotBeWrittenChangesNothing) {
  Fixture f;
  f.WriteUser(R"({"metrics": {"enabled": true}})");
  auto c = f.Load();
  {
    // Files may not grow: the write fails as on a full disk (the signal that would end the process is
    // ignored meanwhile).
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default; with the signal
    // ignored, the write returns an error instead.
    const sighandler_t handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = old;
    // Only the soft limit drops, so the process can raise it again afterwards without extra
    // rights.
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    EXPECT_THROW(c->Set("metrics.enabled", false), base::Error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, handler);
  }
  EXPECT_TRUE(c->Bool("metrics.enabled"));
  EXPECT_EQ(base::ReadFile(f.user_path()), R"({"metrics": {"enabled": true}})");
  // The one entry is the user file itself; a temporary file left behind would make it two.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(f.data_dir()), std::filesystem::directory_iterator()),
      1);
  EXPECT_TRUE(f.Load()->Bool("metrics.enabled"));
}

TEST(ConfigTest, SecretsAreHiddenFromGetOnly) {
  Fixture f;
  f.WriteUser(R"({"metrics": {"token": "s3cret"}})");
  auto c = f.Load();
  // is_set still tells that a token exists although its value is withheld.
  EXPECT_EQ(c->Get("metrics.token"),
            Want("metrics.token", std::nullopt, true, Layer::kUser, Layer::kNone, true));
  EXPECT_EQ(c->String("metrics.token"), "s3cret");
}

}  // namespace
}  // namespace emberline::config
