/*
 * Tests the bounded id map through its public calls, first at the edge of its capacity and then
 * against a simple model. The model is a queue for the eviction order and a map for the values,
 * changed in step with each Put. Thousands of evictions exercise the moving of index entries on
 * erase, where a mistake would lose a held id or keep an evicted one.
 */
#include "claude/lineage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>

namespace emberline::claude::internal {
namespace {

constexpr size_t kMax = Lineage::kMax;

TEST(LineageTest, HoldsTheNewestIdsAndAPutKeepsAnIdsPlace) {
  Lineage lineage;
  // Fills the ring exactly, so the next new id takes the entry of "id-0".
  for (size_t i = 0; i < kMax; ++i) lineage.Put("id-" + std::to_string(i), static_cast<int64_t>(i));
  EXPECT_EQ(lineage.Len(), kMax);
  lineage.Put("id-0", 7);  // a new value, not a younger place
  EXPECT_EQ(lineage.Get("id-0"), std::optional<int64_t>(7));

  lineage.Put("new", 1);
  EXPECT_EQ(lineage.Len(), kMax);
  EXPECT_FALSE(lineage.Get("id-0").has_value());
  EXPECT_EQ(lineage.Get("id-1"), std::optional<int64_t>(1));
  EXPECT_EQ(lineage.Get("new"), std::optional<int64_t>(1));
  EXPECT_FALSE(lineage.Get("").has_value());

  // Clear empties the index but leaves the old ring entries, which no lookup may reach any more.
  lineage.Clear();
  EXPECT_EQ(lineage.Len(), 0u);
  EXPECT_FALSE(lineage.Get("new").has_value());
  lineage.Put("new", 2);
  EXPECT_EQ(lineage.Get("new"), std::optional<int64_t>(2));
}

// Ids in the follower's order: mostly new ones, some put again, looked up old and new, over many
// evictions, against a plain queue and map.
TEST(LineageTest, AgreesWithASimpleModelOverManyEvictions) {
  Lineage lineage;
  std::deque<std::string> order;
  std::map<std::string, int64_t> model;
  // The fixed seed makes a failing step repeat on the next run.
  std::mt19937 rng(42);
  int next = 0;
  const auto id = [](int n) { return "5ca1e000-0000-4000-8000-" + std::to_string(100000000000 + n); };
  for (int step = 0; step < 20000; ++step) {
    const int roll = static_cast<int>(rng() % 10);
    // The test for an empty queue also keeps the remainder by order.size() below from dividing by
    // zero.
    if (roll < 6 || order.empty()) {
      const std::string key = id(next++);
      const auto value = static_cast<int64_t>(rng() % 5);
      lineage.Put(key, value);
      if (order.size() == kMax) {
        model.erase(order.front());
        order.pop_front();
      }
      order.push_back(key);
      model[key] = value;
    } else if (roll < 7) {
      // The queue stays as it is, since a repeated Put must not make an id younger.
      const std::string& key = order[rng() % order.size()];
      const auto value = static_cast<int64_t>(rng() % 5);
      lineage.Put(key, value);
      model[key] = value;
    } else {
      // A held id, an evicted one or one never put.
      const std::string key = id(std::max(0, next - static_cast<int>(rng() % (2 * kMax))));
      // With `next` at 1000, an offset of 0 gives an id not yet put, 1 to 256 a held one and 257
      // to 511 an evicted one.
      const auto it = model.find(key);
      ASSERT_EQ(lineage.Get(key), it == model.end() ? std::nullopt : std::optional<int64_t>(it->second))
          << "step " << step << " id " << key;
    }
    ASSERT_EQ(lineage.Len(), order.size());
  }
}

}  // namespace
}  // namespace emberline::claude::internal
