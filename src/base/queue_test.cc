/*
 * Checks the queue from one thread where the steps have a fixed order, and from two where a
 * receiver may have to block. The threaded cases assert results that hold whichever thread runs
 * first, so they need no sleeps. A lost wake-up there would show as a hang, not as a failed
 * expectation.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace emberline::base {
namespace {

using std::chrono::milliseconds;

TEST(QueueTest, DeliversInOrder) {
  BoundedQueue<int> q(4);
  EXPECT_EQ(q.Capacity(), 4u);
  EXPECT_TRUE(q.Offer(1));
  EXPECT_TRUE(q.Offer(2));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_EQ(q.Receive(milliseconds(0)), 2);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

TEST(QueueTest, OfferOnAFullQueueReturnsFalseWithoutBlocking) {
  BoundedQueue<std::string> q(2);
  EXPECT_TRUE(q.Offer("a"));
  EXPECT_TRUE(q.Offer("b"));
  // Nobody receives: were Offer to wait for room, this thread would hang here.
  EXPECT_FALSE(q.Offer("c"));
  EXPECT_FALSE(q.Offer("d"));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryReceive(), "a");
  EXPECT_TRUE(q.Offer("e"));
  EXPECT_EQ(q.TryReceive(), "b");
  EXPECT_EQ(q.TryReceive(), "e");

  // With capacity 0 the fullness test, 0 >= 0, holds from the start, so even the first offer is
  // refused.
  BoundedQueue<int> none(0);
  EXPECT_FALSE(none.Offer(1));
}

TEST(QueueTest, ReceiveTimesOutWhenEmpty) {
  BoundedQueue<int> q(1);
  EXPECT_EQ(q.Receive(milliseconds(1)), std::nullopt);
  EXPECT_FALSE(q.Closed());
}

TEST(QueueTest, ReceiveWaitsForAnOffer) {
  BoundedQueue<int> q(1);
  std::thread sender([&] { EXPECT_TRUE(q.Offer(7)); });
  // If the sender has already run, the wait condition is true on entry; otherwise the offer's
  // notification ends the wait.
  EXPECT_EQ(q.Receive(), 7);
  sender.join();
}

TEST(QueueTest, CloseWakesReceiversAndKeepsQueuedItems) {
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.Offer(1));
  ASSERT_TRUE(q.Offer(2));
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.Offer(3));
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(std::chrono::hours(1)), 2);
  // Closed and drained: receivers return at once instead of waiting.
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_EQ(q.Receive(std::chrono::hours(1)), std::nullopt);
}

TEST(QueueTest, CloseWakesABlockedReceiver) {
  BoundedQueue<int> q(1);
  // Starts with a value, so that the final comparison proves the receiver stored an empty result.
  std::optional<int> got = 0;
  std::thread receiver([&] { got = q.Receive(); });
  q.Close();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(QueueTest, MoveOnlyItems) {
  BoundedQueue<std::unique_ptr<int>> q(1);
  EXPECT_TRUE(q.Offer(std::make_unique<int>(5)));
  auto item = q.TryReceive();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(**item, 5);
}

}  // namespace
}  // namespace emberline::base
