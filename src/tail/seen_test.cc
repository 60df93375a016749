#include "tail/seen.h"

#include <gtest/gtest.h>

#include <string>

namespace emberline::tail {
namespace {

TEST(SeenTest, EvictsTheOldestKeyOnceFull) {
  Seen<> seen(50000);
  for (int i = 0; i < 50000; ++i) ASSERT_TRUE(seen.Add("k" + std::to_string(i)));
  EXPECT_FALSE(seen.Add("k0"));  // held: nothing changes
  EXPECT_EQ(seen.Len(), 50000u);

  EXPECT_TRUE(seen.Add("new"));
  EXPECT_EQ(seen.Len(), 50000u);
  EXPECT_FALSE(seen.Get("k0").has_value());
  EXPECT_TRUE(seen.Get("k1").has_value());
  EXPECT_TRUE(seen.Add("k0"));  // evicted, so new again; it evicts k1
  EXPECT_FALSE(seen.Get("k1").has_value());
  EXPECT_TRUE(seen.Get("k2").has_value());
}

TEST(SeenTest, PutKeepsAKeysPlaceInTheEvictionOrder) {
  Seen<int64_t> seen(3);
  seen.Put("a", 1);
  EXPECT_TRUE(seen.Add("b"));
  seen.Put("c", 3);
  EXPECT_EQ(seen.Get("b"), std::optional<int64_t>(0));  // Add inserts the zero value

  seen.Put("a", 10);  // changes the value without making it younger
  EXPECT_EQ(seen.Get("a"), std::optional<int64_t>(10));
  seen.Put("d", 4);
  EXPECT_FALSE(seen.Get("a").has_value());
  EXPECT_EQ(seen.Get("d"), std::optional<int64_t>(4));
  seen.Put("e", 5);  // the ring goes on: b is next
  EXPECT_FALSE(seen.Get("b").has_value());
  EXPECT_EQ(seen.Len(), 3u);
}

TEST(SeenTest, ClearStartsOver) {
  Seen<> seen(2);
  seen.Add("a");
  seen.Add("b");
  seen.Add("c");
  seen.Clear();
  EXPECT_EQ(seen.Len(), 0u);
  EXPECT_TRUE(seen.Add("b"));
  EXPECT_TRUE(seen.Add("c"));
  EXPECT_TRUE(seen.Add("d"));  // evicts b, the oldest after the clear
  EXPECT_FALSE(seen.Get("b").has_value());
  EXPECT_TRUE(seen.Get("c").has_value());
}

TEST(SeenTest, CapacityMustBePositive) {
  EXPECT_THROW(Seen<>(0), base::Error);
  EXPECT_THROW(Seen<int64_t>(-1), base::Error);
}

}  // namespace
}  // namespace emberline::tail
