/*
 * Runs Serve inside the test process on a temporary directory and checks how a server starts,
 * counts use, stops and gives back its port file and lock. BaseConfig replaces the real core by a
 * fake one whose task waits for the context's end. Start runs Serve on another thread and blocks
 * until the ready callback fulfils a promise; Result waits for that thread and gives its outcome
 * as text. Flags set by the fake core show that its task ended and that it was closed. The final
 * test needs no server and checks the usage-report settings alone.
 */
#include "app/app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api/test_support.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "claude/fake_claude.h"
#include "instance/locks.h"
#include "instance/ports.h"

namespace emberline::app {
namespace {

using namespace std::chrono_literals;

// A keep-alive service that only lists sessions, each with a plan in the state given.
class FakeService final : public model::Service {
 public:
  // Without a state the session has no plan at all; with one, the plan's other fields keep their
  // defaults.
  explicit FakeService(std::optional<model::PlanState> plan) {
    model::SessionView v;
    v.session.key = "claude:s1";
    if (plan) {
      v.plan.emplace();
      v.plan->state = *plan;
    }
    views_.push_back(v);
  }
  void CancelPlan(const base::Context&, const std::string&) override { Fail(); }
  model::Plan ExtendPlan(const base::Context&, const std::string&, double) override { Fail(); }
  model::Plan KeepIndefinitely(const base::Context&, const std::string&) override { Fail(); }
  model::LedgerPage Ledger(const base::Time&, const base::Time&) override { Fail(); }
  model::Missed Missed(const base::Time&) override { Fail(); }
  model::PingRecord PingNow(const base::Context&, const std::string&) override { Fail(); }
  std::vector<model::PingRecord> Pings(const std::string&, int64_t) override { Fail(); }
  model::Plan ResumePlan(const base::Context&, const std::string&) override { Fail(); }
  // The key is ignored: a lookup gives the one session whatever is asked for.
  std::optional<model::SessionView> Session(const std::string&) override { return views_.front(); }
  std::vector<model::SessionView> Sessions() override { return views_; }
  model::Settings Settings() override { return {}; }
  model::Plan StartPlan(const base::Context&, const std::string&, double) override { Fail(); }
  model::Subscription Subscribe() override { Fail(); }
  model::Settings UpdateSettings(const base::Context&, const model::Settings&) override { Fail(); }

 private:
  // Being noreturn, it lets the overrides above promise a result without a return statement.
  [[noreturn]] static void Fail() { throw base::Error("fake service: not offered"); }
  std::vector<model::SessionView> views_;
};

// A server of a data directory in a temporary directory, run on a thread of its own with a fake core.
class AppTest : public ::testing::Test {
 protected:
  // Data, locks and agent directories all lie below root_, and "-" turns the administrator file
  // off, so the machine's own set-up plays no part. The callbacks capture this fixture, which must
  // therefore outlive the server.
  Config BaseConfig() {
    Config c;
    c.version = "9.9.9";
    c.data_dir = root_.Join("data");
    c.lock_dir = root_.Join("locks");
    c.agent_dirs = instance::AgentDirs{root_.Join("claude"), root_.Join("codex")};
    c.admin_config = "-";
    c.log = log_.Logger();
    // With the default period of 60 s an idle exit of 300 ms would be noticed far too late for a
    // test.
    c.idle_check = 20ms;
    c.build = [this](const base::Context&, const CoreDeps& deps) {
      {
        // After Start the build runs away from the test's thread, which reads this copy through
        // Deps.
        std::lock_guard lock(mu_);
        deps_ = deps;
      }
      Core core;
      // plan_ is read when the core is built, so a test must set it before the server starts.
      core.service = std::make_shared<FakeService>(plan_);
      core.run.push_back([this](const base::Context& ctx) {
        // A run function lasts until the context ends; the flag is set only after that, so it
        // proves that the stop reached the core.
        ctx.Wait();
        core_ended_ = true;
      });
      core.close = [this] { closed_ = true; };
      return core;
    };
    // A promise takes one value and throws on a second, so every further start needs a new ready_
    // or no callback.
    c.ready = [this](const Ready& r) { ready_.set_value(r); };
    return c;
  }

  // Starts Serve; waits until it serves.
  Ready Start(Config c) {
    auto run = base::WithCancel(base::Context::Background());
    cancel_ = run.cancel;
    // The lambda is mutable so that it can move its configuration on into Serve. An exception is
    // turned into its text, so that a failure and an orderly stop (the empty string) arrive
    // through the same future.
    result_ = std::async(std::launch::async, [c = std::move(c), ctx = run.ctx]() mutable {
      try {
        Serve(ctx, std::move(c));
        return std::string();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
    auto ready = ready_.get_future();
    EXPECT_EQ(ready.wait_for(10s), std::future_status::ready);
    return ready.get();
  }
  // Serve's error text ("" after an orderly stop); "still running" when it did not return within the time.
  std::string Result(base::Duration timeout) {
    // get() leaves the future invalid, so the text is kept for later calls. A test can thus poll
    // with 0 ms and still ask for the result again afterwards.
    if (result_.valid()) {
      if (result_.wait_for(timeout) != std::future_status::ready) return "still running";
      result_text_ = result_.get();
    }
    return result_text_;
  }
  void TearDown() override {
    // The server uses members of this fixture until it returns, so it is stopped and waited for
    // before they are destroyed. The future is no longer valid if Result has already taken its
    // value.
    if (cancel_) cancel_();
    if (result_.valid()) result_.wait();
    if (HasFailure()) {
      for (const std::string& line : log_.Lines()) std::cerr << "  log: " << line << "\n";
    }
  }
  std::optional<CoreDeps> Deps() {
    std::lock_guard lock(mu_);
    return deps_;
  }

  base::TempDir root_{"emberline-app"};
  claude::fake::LogCapture log_;
  std::optional<model::PlanState> plan_;
  std::promise<Ready> ready_;
  std::function<void()> cancel_;
  std::future<std::string> result_;
  std::string result_text_;  // what result_ gave, once it has
  std::atomic<bool> core_ended_{false};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<CoreDeps> deps_;  // guarded by mu_
};

// Only an active plan or a supervisor keeps an unused server alive; a paused plan does not. Each
// case is probed for up to 600 ms, twice the idle exit, so a server that counted the probes as use
// would not stop in that time.
TEST_F(AppTest, IdleExitCountsUseAndActivePlans) {
  struct Case {
    const char* name;
    std::optional<model::PlanState> plan;
    bool supervised;
    bool stops;
  };
  const std::vector<Case> cases = {
      {"no plan", std::nullopt, false, true},
      {"paused plan", model::PlanState::kPaused, false, true},
      {"active plan", model::PlanState::kActive, false, false},
      {"supervised", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan_ = c.plan;
    // The promise of the case before has been used up.
    ready_ = {};
    Config config = BaseConfig();
    config.idle_exit = 300ms;
    config.supervised = c.supervised;
    // The log is shared by the cases, so each compares with the count before its own start: the
    // paused plan, for example, takes it from 1 to 2.
    const size_t stops_before = log_.Count({"unused with no active plan; stopping", "after=300ms"});
    const Ready ready = Start(std::move(config));
    // Health probes and a passive stream's request do not count as use.
    const auto until = std::chrono::steady_clock::now() + 600ms;
    // Ends early once the server has stopped, as there is nothing left to probe.
    while (std::chrono::steady_clock::now() < until && Result(0ms) == "still running") {
      try {
        api::testing::RawClient(ready.port).RoundTrip(api::testing::Get("/api/health", ready.port));
        api::testing::RawClient(ready.port).RoundTrip(api::testing::Get("/api/ws?passive=1", ready.port));
      } catch (const std::exception&) {
        // The server stopped meanwhile.
      }
      std::this_thread::sleep_for(20ms);
    }
    if (c.stops) {
      EXPECT_EQ(Result(5s), "");
      EXPECT_EQ(log_.Count({"unused with no active plan; stopping", "after=300ms"}), stops_before + 1);
    } else {
      // A further 300 ms pass without a single request, and the server must still be there; only
      // then does the test stop it.
      EXPECT_EQ(Result(300ms), "still running");
      cancel_();
      EXPECT_EQ(Result(5s), "");
    }
    // exchange reads the flag and resets it, so that the next case cannot pass on what this one
    // left.
    EXPECT_TRUE(core_ended_.exchange(false));
    EXPECT_TRUE(closed_.exchange(false));
    EXPECT_FALSE(base::PathExists(root_.Join("data/port")));
  }
}

// Requests other than health probes and passive streams count as use. On a clock that moves only with
// the test, a server whose every gap between two requests is shorter than its idle exit never stops,
// however slowly the machine runs; left unused for that long, it stops.
TEST_F(AppTest, OtherRequestsKeepAnIdleServerRunning) {
  // Shared with the server, which may read it until it has stopped.
  auto now = std::make_shared<std::atomic<int64_t>>(base::Time::FromUnix(1'700'000'000).UnixNano());
  Config config = BaseConfig();
  config.idle_exit = 300ms;
  config.now = [now] { return base::Time::FromUnixNano(now->load()); };
  const Ready ready = Start(std::move(config));
  // The six steps of 200 ms add up to 1200 ms on the test's clock, four times the idle exit, while
  // no gap between requests reaches 300 ms.
  for (int i = 0; i < 6; ++i) {
    *now += std::chrono::nanoseconds(200ms).count();
    // The path of the passive stream in the test above, but without passive=1, so it counts as
    // use.
    api::testing::RawClient(ready.port).RoundTrip(api::testing::Get("/api/ws", ready.port));
    std::this_thread::sleep_for(40ms);  // room for a few idle tests, which must find the server in use
  }
  EXPECT_EQ(Result(0ms), "still running");
  *now += std::chrono::nanoseconds(300ms).count();
  // The clock now stands 300 ms after the last request, exactly the idle exit, which is enough to
  // stop. The 30 s are real time, allowed for a slow machine.
  EXPECT_EQ(Result(30s), "");
}

// A restart asked for through the core ends Serve with an error that names the program to start,
// and only after the port file is gone and the scheduler lock released.
TEST_F(AppTest, RestartReturnsTheExecutableAfterReleasingEverything) {
  Config config = BaseConfig();
  config.supervised = true;
  const Ready ready = Start(std::move(config));
  EXPECT_FALSE(ready.proxy);
  const std::optional<CoreDeps> deps = Deps();
  ASSERT_TRUE(deps);
  // BaseConfig leaves no_update false, so the value seen here comes from supervised alone.
  EXPECT_TRUE(deps->no_update) << "a supervised server never updates itself";
  EXPECT_FALSE(deps->quit) << "nor can it be quit through the core";
  EXPECT_TRUE(deps->info.supervised);
  EXPECT_EQ(deps->info.version, "9.9.9");
  // The configuration sets no price file; this is the default derived from the data directory.
  EXPECT_EQ(deps->pricing_path, root_.Join("data/pricing.json"));

  deps->restart("/opt/emberline/new");
  EXPECT_EQ(Result(5s), "restart into /opt/emberline/new");
  EXPECT_FALSE(base::PathExists(root_.Join("data/port")));
  // The lock is free again for the new process.
  EXPECT_NO_THROW({
    auto lock =
        instance::AcquireSchedulerLock(root_.Join("locks"), root_.Join("claude"), root_.Join("codex"));
  });
}

// A core that could not keep everything at the stop (its database refused writes to the end) fails
// Serve with what it lost, so that the serve command exits non-zero; the shutdown is the whole ordered
// one all the same.
TEST_F(AppTest, WhatTheCoreLostAtTheStopFailsServeAfterTheShutdown) {
  Config config = BaseConfig();
  // Copied because config.build is replaced next and config itself is moved into Start.
  const BuildFunc build = config.build;
  std::atomic<bool> asked_after_run{false};
  config.build = [&](const base::Context& ctx, const CoreDeps& deps) {
    Core core = build(ctx, deps);
    core.lost = [&]() -> std::optional<base::Error> {
      // True only in the gap between the end of the core's task and its close, which is when Serve
      // has to ask.
      asked_after_run = core_ended_.load() && !closed_.load();
      return base::Error("scheduler: 2 rows of plan 7 could not be written before the stop");
    };
    return core;
  };
  (void)Start(std::move(config));
  cancel_();
  // The core's error comes through with its text unchanged.
  EXPECT_EQ(Result(5s), "scheduler: 2 rows of plan 7 could not be written before the stop");
  EXPECT_TRUE(asked_after_run) << "asked once the core's tasks ended, before it closed";
  EXPECT_TRUE(closed_);
  EXPECT_FALSE(base::PathExists(root_.Join("data/port")));
  EXPECT_NO_THROW({
    auto lock =
        instance::AcquireSchedulerLock(root_.Join("locks"), root_.Join("claude"), root_.Join("codex"));
  });
  EXPECT_EQ(log_.Count({"msg=stopped"}), 1U);
}

TEST_F(AppTest, StartFailuresLeaveNoPortFileAndFreeTheLock) {
  boost::asio::io_context ioc;
  // Port 0 lets the system choose a free port. The acceptor stays open for the whole test, so the
  // server cannot bind the same one.
  api::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t taken_port = taken.local_endpoint().port();
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"taken port", [&](Config& c) { c.port = taken_port; }, "port " + std::to_string(taken_port) + ": "},
      {"add-on is a file", [&](Config& c) { c.ui_addon = root_.Join("data/token"); },
       "--ui-addon " + root_.Join("data/token") + ": not a directory"},
      {"bad frame ancestors", [](Config& c) { c.frame_ancestors = "'none' 'self'"; }, "--frame-ancestors: "},
      {"core fails",
       [](Config& c) {
         // The core is built only by the holder of the scheduler lock, so this failure comes with
         // the lock already taken and shows that it is given back.
         c.build = [](const base::Context&, const CoreDeps&) -> Core {
           throw base::Error("open database: no");
         };
       },
       "open database: no"},
      {"no data dir", [](Config& c) { c.data_dir.clear(); }, "app: no data directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = BaseConfig();
    c.change(config);
    try {
      // Called on the test's own thread, without Start, because each case is expected to throw
      // before it serves.
      Serve(base::Context::Background(), std::move(config));
      ADD_FAILURE() << "Serve started";
    } catch (const base::Error& e) {
      // Only the beginning is compared, so an expected text may end at a colon and leave the
      // reason after it open.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
    }
    EXPECT_FALSE(base::PathExists(root_.Join("data/port")));
    // Taking the lock proves that the failed start no longer holds it; it is dropped at the end of
    // the block, ready for the next case.
    EXPECT_NO_THROW({
      auto lock =
          instance::AcquireSchedulerLock(root_.Join("locks"), root_.Join("claude"), root_.Join("codex"));
    });
  }
}

// The refusal has to come before the second server writes anything: the token and the port file
// must still be those of the first.
TEST_F(AppTest, SecondServerForTheDataDirIsRefusedUntouched) {
  const Ready ready = Start(BaseConfig());
  const std::string token = base::ReadFile(root_.Join("data/token"));
  Config second = BaseConfig();
  // The callback of BaseConfig would set the first server's promise a second time.
  second.ready = nullptr;
  try {
    Serve(base::Context::Background(), std::move(second));
    ADD_FAILURE() << "a second server started";
  } catch (const AlreadyRunningError& e) {
    EXPECT_EQ(e.url(), ready.url);
    EXPECT_EQ(std::string(e.what()), "emberline is already running at " + ready.url);
    EXPECT_TRUE(base::is(e, ErrAlreadyRunning));
  }
  EXPECT_EQ(base::ReadFile(root_.Join("data/token")), token);
  EXPECT_EQ(instance::ReadPortFile(root_.Join("data")), ready.port);
}

// A process killed while it rewrote one of its files leaves the temporary file: a later start removes
// those that are surely such leftovers, and nothing else.
TEST_F(AppTest, StartRemovesTheTemporaryFilesOfRewritesThatWereCutShort) {
  const std::string data = root_.Join("data");
  const std::string locks = root_.Join("locks");
  base::MakePrivateDir(data + "/metrics-queue");
  base::MakePrivateDir(locks);
  const base::Time now = base::Time::Now();
  // Leaves a half-written temporary file for the target, dated back by the age, and returns its
  // base name for the checks after the start.
  const auto leave = [&](const std::string& target, base::Duration age) {
    const std::string path = base::AtomicTempPath(target);
    base::WriteFileAtomic(path, "half");
    // utimensat takes the access time first, then the modification time. Whole seconds are enough
    // for ages of minutes and hours.
    const timespec times[2] = {{now.Add(-age).Unix(), 0}, {now.Add(-age).Unix(), 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return base::BaseName(path);
  };
  std::vector<std::string> cut_short;
  for (const char* name : {"config.json", "port", "token", "install-id", "metrics-state.json"}) {
    cut_short.push_back(leave(data + "/" + name, 2h));
  }
  // Leftovers are also looked for below the data directory and, for the next one, in the lock
  // directory.
  const std::string queued = leave(data + "/metrics-queue/2026-03-06.json", 2h);
  const std::string holder = leave(locks + "/scheduler-0123abcd.json", 2h);
  // Same target as one of the old files, but ten minutes old: a rewrite may still be using it, so
  // it stays.
  const std::string young = leave(data + "/config.json", 10min);
  // As old as those that are removed, but the price file is not one of the targets above: age
  // alone is no reason to delete.
  const std::string theirs = leave(data + "/pricing.json", 2h);

  (void)Start(BaseConfig());
  for (const std::string& name : cut_short) EXPECT_FALSE(base::PathExists(data + "/" + name)) << name;
  EXPECT_FALSE(base::PathExists(data + "/metrics-queue/" + queued));
  EXPECT_FALSE(base::PathExists(locks + "/" + holder));
  EXPECT_TRUE(base::PathExists(data + "/" + young));
  EXPECT_TRUE(base::PathExists(data + "/" + theirs));
}

// The first case meets all three conditions; each of the others takes one away, so every condition
// is shown to be needed by itself.
TEST(MetricsSettingsTest, EnrolledNeedsBothSwitchesAndAnAddress) {
  base::TempDir dir("emberline-settings");
  struct Case {
    std::string url;
    bool metrics, experiments, enrolled;
  };
  for (const Case& c : std::vector<Case>{{"https://hub", true, true, true},
                                         {"", true, true, false},
                                         {"https://hub", false, true, false},
                                         {"https://hub", true, false, false}}) {
    config::Options o;
    o.data_dir = dir.path();
    o.admin_path = "-";
    // An empty answer for each variable keeps the environment of the machine out of the result.
    o.getenv = [](const std::string&) { return std::string(); };
    auto conf = std::shared_ptr<config::Config>(config::Config::Load(o));
    MetricsSettings s(conf);
    // The cases share one data directory, so each sets the address and both switches instead of
    // relying on defaults.
    conf->Set(config::kMetricsURL, base::Json(c.url));
    s.SetEnabled(c.metrics);
    s.SetExperiments(c.experiments);
    EXPECT_EQ(s.Enrolled(), c.enrolled) << c.url << c.metrics << c.experiments;
    EXPECT_EQ(s.Enabled().value, c.metrics);
    EXPECT_EQ(s.URL(), c.url);
  }
}

}  // namespace
}  // namespace emberline::app
