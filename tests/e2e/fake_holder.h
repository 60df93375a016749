#pragma once
// A stand-in, in this process, for the emberline server that runs a user's scheduler, for the tests and
// benchmarks of a real `emberline serve` in proxy mode in front of it: it can answer as no real server
// does (interim answers, a body that never ends, one that breaks off). Free of any test framework.
// Thread-safe as its server is.

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "api/reply.h"
#include "api/test_support.h"
#include "base/json.h"
#include "instance/locks.h"
#include "instance/token.h"
#include "user.h"

namespace emberline::e2e {

/// Holds the scheduler lock of the user's agent directories, has a token in the user's data directory
/// and publishes itself as the lock's holder, so that a server the user starts for another data
/// directory forwards to it. Answers GET api/health as an emberline server does (the proxy's look-up
/// asks it) and hands every other request to `serve`, on its server's workers. Stops with this object.
class FakeHolder {
 public:
  FakeHolder(const User& user, std::function<void(api::Exchange&)> serve)
      : lock_(instance::AcquireSchedulerLock(user.LockDir(), user.ClaudeDir(), user.Path("codex"))),
        server_(std::make_shared<api::FuncHandler>(std::move(serve), [this](api::Exchange& ex) {
          if (ex.path() != "/api/health") return false;
          api::WriteJSON(ex, api::http::status::ok,
                         base::Json{{"name", "emberline"}, {"version", "fake"}, {"port", server_.port}});
          return true;
        })) {
    (void)instance::Token(user.DataDir());
    lock_.Publish(::getpid(), server_.port, user.DataDir());
  }
  FakeHolder(const FakeHolder&) = delete;
  FakeHolder& operator=(const FakeHolder&) = delete;

  [[nodiscard]] uint16_t port() const { return server_.port; }

 private:
  instance::SchedulerLock lock_;
  api::testing::RunningServer server_;
};

}  // namespace emberline::e2e
