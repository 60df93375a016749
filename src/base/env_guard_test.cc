/*
 * Nests four guards on one variable, taking it through unset, "outer", empty and unset again, then
 * checks what comes back as the three inner scopes close.
 */
#include "base/env_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace emberline::base {
namespace {

// Keeps an unset variable apart from one set to the empty string.
std::optional<std::string> Get(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

TEST(EnvGuardTest, SetsOrUnsetsForItsScopeAndPutsBackWhatWasThere) {
  constexpr const char* kName = "EMBERLINE_ENV_GUARD_TEST";
  {
    // Gives the test a known start, whatever the surrounding environment holds.
    const EnvGuard absent(kName, std::nullopt);
    EXPECT_EQ(Get(kName), std::nullopt);
    {
      const EnvGuard set(kName, "outer");
      EXPECT_EQ(Get(kName), "outer");
      {
        const EnvGuard empty(kName, "");
        EXPECT_EQ(Get(kName), "");
        {
          const EnvGuard unset(kName, std::nullopt);
          EXPECT_EQ(Get(kName), std::nullopt);
        }
        EXPECT_EQ(Get(kName), "") << "an empty value is put back as empty, not unset";
      }
      EXPECT_EQ(Get(kName), "outer");
    }
    EXPECT_EQ(Get(kName), std::nullopt) << "a variable that was not there is unset again";
  }
}

}  // namespace
}  // namespace emberline::base
