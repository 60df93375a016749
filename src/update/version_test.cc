#include "update/version.h"

#include <gtest/gtest.h>

namespace emberline::update {
namespace {

TEST(VersionTest, ReleaseVersionGrammar) {
  const Version v123{1, 2, 3, {}};
  for (const char* text : {"v1.2.3", " 1.2.3\t", "1.2.3+build.7", "v1.2.3+x-y"}) {
    SCOPED_TRACE(text);
    const auto v = ParseVersion(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Compare(v123), 0);
  }
  for (const char* text : {"1.02.3", "1.2", "1.2.3.4", "1.2.3-", "-1.2.3", "1.2.3-a..b", "1..3", "1.2.x",
                           "vv1.2.3", "", "1.2.99999999999999999999", "1.2.+3"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseVersion(text));
  }
  const auto pre = ParseVersion("1.2.3-rc.1-x");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->pre, (std::vector<std::string>{"rc", "1-x"}));
}

TEST(VersionTest, PrecedenceOrder) {
  const char* ordered[] = {"1.2.3-1",    "1.2.3-alpha",  "1.2.3-alpha.1", "1.2.3-alpha.beta",
                           "1.2.3-beta", "1.2.3-beta.2", "1.2.3-beta.11", "1.2.3-rc.1",
                           "1.2.3",      "1.9.9",        "1.10.0",        "2.0.0"};
  const size_t n = std::size(ordered);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      SCOPED_TRACE(std::string(ordered[i]) + " vs " + ordered[j]);
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(ParseVersion(ordered[i])->Compare(*ParseVersion(ordered[j])), want);
    }
  }
}

TEST(VersionTest, NewerOffersPreReleasesOnlyToPreReleases) {
  struct Case {
    const char* candidate;
    const char* current;
    bool want;
  } cases[] = {
      {"1.3.0-rc.1", "1.2.0", false}, {"1.3.0-rc.1", "1.2.0-rc.5", true},
      {"1.3.0", "1.3.0-rc.1", true},  {"1.2.0", "1.2.0", false},
      {"1.2.1", "1.2.0", true},       {"1.1.9", "1.2.0", false},
      {"1.3", "1.2.0", false},        {"1.3.0", "dev", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " over " + c.current);
    EXPECT_EQ(Newer(c.candidate, c.current), c.want);
  }
}

}  // namespace
}  // namespace emberline::update
