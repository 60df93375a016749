#include "base/signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace emberline::base {
namespace {

using namespace std::chrono_literals;

TEST(SignalsTest, SignalEndsTheContextAndLaterOnesAreAbsorbed) {
  SignalContext sig(Context::Background());
  EXPECT_FALSE(sig.ctx().Done());
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(sig.ctx().WaitFor(5s));
  // The process is still here after a second and a third signal.
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(sig.ctx().Err(), &ErrCanceled);
}

TEST(SignalsTest, StopEndsTheContextAndOnlyOneNotifierRuns) {
  SignalContext sig(Context::Background());
  EXPECT_THROW(SignalContext{Context::Background()}, Error);
  sig.Stop();
  EXPECT_TRUE(sig.ctx().Done());
  sig.Release();
  sig.Release();
  SignalContext next(Context::Background());  // free again after the release
  EXPECT_FALSE(next.ctx().Done());
}

TEST(SignalsTest, ReleaseRestoresTheDefaultEffect) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    {
      SignalContext sig(Context::Background());
      ::raise(SIGTERM);
      if (!sig.ctx().WaitFor(5s)) ::_exit(3);
      sig.Release();
    }
    ::raise(SIGTERM);
    ::_exit(4);  // not reached when the signal has its default effect
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace emberline::base
