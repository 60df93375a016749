#include "experiment/experiment.h"

#include <gtest/gtest.h>

#include <string>

namespace emberline::experiment {
namespace {

constexpr const char* kSalt = "0123456789abcdef0123456789abcdef";
constexpr const char* kName = "busy-ping-subagents-1";

// 2026-03-07T11:59:00Z.
constexpr int64_t kQuietMs = 1772884740000;

TEST(ArmTest, HashesTheExactBytesOfSaltKeyQuietStartAndName) {
  // The expected arms were computed apart from this code: SHA-256 over the four texts, each followed
  // by a zero byte, the first 8 bytes of the digest read big-endian, odd for "ping".
  const struct {
    std::string salt;
    std::string key;
    base::Time quiet_from;
    std::string name;
    std::string_view arm;  // first 8 digest bytes in the comment
  } cases[] = {
      {kSalt, "claude:a", base::Time::FromUnixMilli(kQuietMs), kName, kArmHold},      // 849ad02adc9f61de
      {kSalt, "claude:b", base::Time::FromUnixMilli(kQuietMs), kName, kArmHold},      // cf9f26898b8efa96
      {kSalt, "claude:a", base::Time::FromUnixMilli(kQuietMs + 1), kName, kArmPing},  // 62a77de5d5a41a21
      {std::string(32, 'f'), "codex:019a-thread", base::Time::FromUnixMilli(kQuietMs), kName,
       kArmHold},                                                              // 912701038f042be6
      {kSalt, "claude:a", base::Time::FromUnixMilli(-1500), kName, kArmPing},  // 8815bf1784b791bb
      {"", "", base::Time::FromUnixMilli(0), "", kArmPing},                    // c61a6e3e63c2b329
      // Sub-millisecond digits do not count: 11:59:00.001999 is millisecond ...001.
      {kSalt, "claude:a", base::Time::FromUnixNano(kQuietMs * 1'000'000 + 1'999'000), kName, kArmPing},
      // Before 1970 the milliseconds are rounded down: -0.5 ms is "-1" (hold), not "0" (ping), and
      // -8.5 ms is "-9" (ping), not "-8" (hold).
      {kSalt, "claude:a", base::Time::FromUnixNano(-500'000), kName, kArmHold},    // 3d1f7688fa8ba830
      {kSalt, "claude:a", base::Time::FromUnixNano(-8'500'000), kName, kArmPing},  // acbcde0df2cde379
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Arm(c.salt, c.key, c.quiet_from, c.name), c.arm)
        << c.salt << " " << c.key << " " << c.quiet_from.UnixMilli() << " " << c.name;
  }
}

TEST(ForCauseTest, OnlySubagentsOpenAnEpisode) {
  const auto sub = ForCause(model::QuietCause::kSubagents);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->name, "busy-ping-subagents-1");
  EXPECT_EQ(sub->description, "Ping while the main agent waits for background sub-agents");
  for (const auto cause : {model::QuietCause::kUnset, model::QuietCause::kWaiting, model::QuietCause::kTool,
                           model::QuietCause::kOther}) {
    EXPECT_FALSE(ForCause(cause).has_value()) << model::ToString(cause);
  }
}

}  // namespace
}  // namespace emberline::experiment
