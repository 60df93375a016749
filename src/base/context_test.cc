/*
 * Exercises how a context ends: by its cancel function, by a deadline passing, or through its
 * parent. The tests build small trees below the background context, end one node, then read what
 * the others report. Err gives the address of a shared kind, or null while the context still runs,
 * so results are compared as pointers and not as text. Where an end must come by itself, a 5 ms
 * deadline is paired with a 10 s wait, so a slow machine does not fail the test.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace emberline::base {
namespace {

using std::chrono::steady_clock;

// Generous bound for waits that must end; the tests never assert how soon.
constexpr Duration kPatience = std::chrono::seconds(10);

TEST(ContextTest, BackgroundNeverEnds) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.Err(), nullptr);
  EXPECT_NO_THROW(bg.Check());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.Remaining().has_value());
}

TEST(ContextTest, CancelPropagatesToChildrenNotToParents) {
  const CancelContext root = WithCancel(Context::Background());
  const CancelContext child = WithCancel(root.ctx);
  const CancelContext grandchild = WithCancel(child.ctx);
  const CancelContext sibling = WithCancel(root.ctx);

  // Ends a middle node: the grandchild below it must end too, while the root above and the sibling
  // beside it keep running.
  child.cancel();

  EXPECT_EQ(child.ctx.Err(), &ErrCanceled);
  EXPECT_EQ(grandchild.ctx.Err(), &ErrCanceled);
  EXPECT_FALSE(root.ctx.Done());
  EXPECT_FALSE(sibling.ctx.Done());

  root.cancel();
  EXPECT_EQ(root.ctx.Err(), &ErrCanceled);
  EXPECT_EQ(sibling.ctx.Err(), &ErrCanceled);
}

TEST(ContextTest, CopiesShareCancellation) {
  const CancelContext c = WithCancel(Context::Background());
  const Context copy = c.ctx;  // NOLINT: the copy is the point
  c.cancel();
  c.cancel();  // idempotent
  EXPECT_EQ(copy.Err(), &ErrCanceled);
}

TEST(ContextTest, ChildOfAnEndedParentEndsAtOnce) {
  const CancelContext parent = WithCancel(Context::Background());
  // The parent ends before the child exists, so the child has to take over that state when it is
  // created; no later cancel would tell it.
  parent.cancel();
  const CancelContext child = WithCancel(parent.ctx);
  EXPECT_EQ(child.ctx.Err(), &ErrCanceled);
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  const CancelContext c = WithTimeout(Context::Background(), std::chrono::milliseconds(5));
  ASSERT_TRUE(c.ctx.Deadline().has_value());
  // True means the context ended within the wait; here the 5 ms deadline ends it long before
  // kPatience runs out.
  EXPECT_TRUE(c.ctx.WaitFor(kPatience));
  EXPECT_EQ(c.ctx.Err(), &ErrDeadlineExceeded);
  // Past the deadline the time left stays at zero and does not go negative.
  EXPECT_EQ(c.ctx.Remaining(), Duration(0));
  // Cancelling afterwards does not change why it ended.
  c.cancel();
  EXPECT_EQ(c.ctx.Err(), &ErrDeadlineExceeded);
}

TEST(ContextTest, DeadlineFiresCallbacksWithoutAnyoneAsking) {
  const CancelContext c = WithTimeout(Context::Background(), std::chrono::milliseconds(5));
  std::promise<void> fired;
  // Nothing polls the context between here and the wait, so expiry itself has to run the callback.
  // A second run would throw from set_value, as a promise takes its value once.
  const auto unregister = c.ctx.OnDone([&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(kPatience), std::future_status::ready);
  unregister();
  EXPECT_EQ(c.ctx.Err(), &ErrDeadlineExceeded);
}

TEST(ContextTest, PastDeadlineIsDoneImmediately) {
  const CancelContext c = WithDeadline(Context::Background(), steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(c.ctx.Err(), &ErrDeadlineExceeded);
  EXPECT_EQ(c.ctx.Remaining(), Duration(0));
}

TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  // With soon at one hour from now, later asks for two hours and is held to one, plain has no
  // deadline of its own and takes the parent's, and earlier asks for 59 minutes and gets them.
  const auto soon = steady_clock::now() + std::chrono::hours(1);
  const CancelContext parent = WithDeadline(Context::Background(), soon);
  const CancelContext later = WithDeadline(parent.ctx, soon + std::chrono::hours(1));
  const CancelContext plain = WithCancel(parent.ctx);
  const CancelContext earlier = WithDeadline(parent.ctx, soon - std::chrono::minutes(1));

  EXPECT_EQ(later.ctx.Deadline(), soon);
  EXPECT_EQ(plain.ctx.Deadline(), soon);
  EXPECT_EQ(earlier.ctx.Deadline(), soon - std::chrono::minutes(1));
  // Some time has passed since soon was computed, so the rest is checked as a range and not as an
  // exact hour.
  const auto left = plain.ctx.Remaining();
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, Duration(0));
  EXPECT_LE(*left, std::chrono::hours(1));
}

TEST(ContextTest, ChildOfATimedParentEndsWithDeadlineExceeded) {
  const CancelContext parent = WithTimeout(Context::Background(), std::chrono::milliseconds(5));
  const CancelContext child = WithCancel(parent.ctx);
  // The child has no deadline of its own; both its end and the reason for it come from the parent.
  EXPECT_TRUE(child.ctx.WaitFor(kPatience));
  EXPECT_EQ(child.ctx.Err(), &ErrDeadlineExceeded);
}

TEST(ContextTest, WithoutCancelNeverEnds) {
  const CancelContext parent = WithTimeout(Context::Background(), std::chrono::hours(1));
  // Detaching drops the parent's deadline as well as its cancellation, which is why the hour set
  // above must not show up below.
  const Context detached = WithoutCancel(parent.ctx);
  parent.cancel();
  ASSERT_TRUE(parent.ctx.Done());

  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_FALSE(detached.WaitFor(std::chrono::milliseconds(1)));
  EXPECT_NO_THROW(detached.Check());
  // Its children can still be cancelled on their own.
  const CancelContext child = WithCancel(detached);
  EXPECT_FALSE(child.ctx.Done());
  child.cancel();
  EXPECT_TRUE(child.ctx.Done());
}

TEST(ContextTest, OnDoneRunsOnce) {
  const CancelContext parent = WithCancel(Context::Background());
  const CancelContext child = WithCancel(parent.ctx);
  int on_child = 0;
  int removed = 0;
  const auto unregister_child = child.ctx.OnDone([&] { ++on_child; });
  const auto unregister = child.ctx.OnDone([&] { ++removed; });
  // Unregistering before the end keeps the callback from ever running; the repeated call must do
  // no harm.
  unregister();
  unregister();

  // This cancel reaches the child and runs its callback. The two that follow find the child
  // already ended, so the count stays at 1.
  parent.cancel();
  child.cancel();
  parent.cancel();
  EXPECT_EQ(on_child, 1);
  EXPECT_EQ(removed, 0);

  // Registered after the end: runs at once, once.
  int late = 0;
  const auto unregister_late = child.ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
  unregister_late();
  unregister_child();
  EXPECT_EQ(late, 1);
  EXPECT_EQ(on_child, 1);
}

TEST(ContextTest, ConcurrentCancelsRunCallbacksOnce) {
  const CancelContext c = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  const auto unregister = c.ctx.OnDone([&] { runs.fetch_add(1); });
  std::vector<std::thread> threads;
  // Eight threads race to end the same context, and only one of them may run the callback.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { c.cancel(); });
  // Joining first makes sure that every cancel has returned before the count is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
}

TEST(ContextTest, CheckThrowsTheKind) {
  const CancelContext running = WithCancel(Context::Background());
  EXPECT_NO_THROW(running.ctx.Check());

  const CancelContext cancelled = WithCancel(Context::Background());
  cancelled.cancel();
  try {
    cancelled.ctx.Check();
    // Reached only when Check returns normally; without it a missing throw would pass unnoticed.
    ADD_FAILURE() << "Check did not throw";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrCanceled));
    EXPECT_FALSE(is(e, ErrDeadlineExceeded));
  }

  const CancelContext expired = WithDeadline(Context::Background(), steady_clock::now() - std::chrono::seconds(1));
  try {
    expired.ctx.Check();
    ADD_FAILURE() << "Check did not throw";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrDeadlineExceeded));
    EXPECT_FALSE(is(e, ErrCanceled));
  }
}

TEST(ContextTest, WaitWakesWhenCancelledFromAnotherThread) {
  const CancelContext c = WithCancel(Context::Background());
  // The cancel may come before Wait begins or while it blocks, and Wait must return in both cases.
  // It has no time limit, so a lost wake-up would hang the test.
  std::thread canceller([&] { c.cancel(); });
  c.ctx.Wait();
  canceller.join();
  EXPECT_EQ(c.ctx.Err(), &ErrCanceled);
}

TEST(ContextTest, SleepForStopsWhenTheContextEnds) {
  const CancelContext c = WithCancel(Context::Background());
  c.cancel();
  // False reports a sleep cut short by the ended context; true, on the next line, one that ran its
  // full length, here zero.
  EXPECT_FALSE(SleepFor(c.ctx, std::chrono::hours(1)));
  EXPECT_TRUE(SleepFor(Context::Background(), Duration(0)));
}

}  // namespace
}  // namespace emberline::base
