#include "tail/seen.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <random>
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

TEST(SeenTest, AgreesWithASimpleModelOverManyInsertionsAndEvictions) {
  // Few distinct keys against a small capacity: keys come back after their eviction and probe runs are
  // emptied and refilled, so every slot a removal moves must still be found. The keys are of every
  // length, the empty key and keys too long for a one-byte length among them, so that the held bytes
  // are dropped from the front and moved while other keys are found by their new places.
  struct Model {
    std::deque<std::string> order;
    std::map<std::string, int64_t> values;
  };
  for (const int max : {1, 7, 100}) {
    SCOPED_TRACE(max);
    Seen<int64_t> seen(max);
    Model model;
    std::mt19937 rng(static_cast<unsigned>(max));
    for (int step = 0; step < 20000; ++step) {
      const unsigned n = rng() % static_cast<unsigned>(3 * max + 5);
      const std::string key =
          n == 0 ? "" : std::string(n % 7 == 0 ? 250 + n % 9 : n % 5, 'x') + std::to_string(n);
      const int64_t value = step;
      const bool held = model.values.count(key) > 0;
      ASSERT_EQ(seen.Get(key), held ? std::optional<int64_t>(model.values[key]) : std::nullopt) << step;
      if (!held && model.order.size() == static_cast<size_t>(max)) {
        model.values.erase(model.order.front());
        model.order.pop_front();
      }
      if (!held) model.order.push_back(key);
      model.values[key] = value;
      seen.Put(key, value);
      ASSERT_EQ(seen.Len(), model.order.size());
    }
    for (const auto& [key, value] : model.values) EXPECT_EQ(seen.Get(key), std::optional<int64_t>(value));
  }
}

TEST(SeenTest, CapacityMustBePositive) {
  EXPECT_THROW(Seen<>(0), base::Error);
  EXPECT_THROW(Seen<int64_t>(-1), base::Error);
}

}  // namespace
}  // namespace emberline::tail
