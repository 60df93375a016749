// The status, stop, metrics, experiments and update commands as separate processes of a temporary user,
// against a real `emberline serve` and against none.

#include <gtest/gtest.h>

#include <optional>
#include <span>

#include "instance/locks.h"
#include "server_support.h"

namespace emberline::e2e {
namespace {

struct Case {
  std::vector<std::string> args;
  int code;
  std::string out;  // all of standard output, or its beginning
  std::string err;
};

// Every process of the test runs as one user, offline (as the user's environment makes it).
class CommandsE2ETest : public ::testing::Test {
 protected:
  // A server of the user's default data directory; its port.
  uint16_t Serve(std::vector<std::string> flags, std::vector<std::string> env = {}) {
    flags.insert(flags.begin(), "serve");
    server_ = std::make_unique<Program>(user_, std::move(flags), user_.Path("serve.log"), env);
    return server_->ServingPort();
  }
  Ran Command(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    return RunProgram(user_, args, "cmd" + std::to_string(++runs_), env);
  }
  // Runs each case's command; `whole` compares all of standard output, else its beginning.
  void RunCases(std::span<const Case> cases, bool whole) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      const Ran r = Command(c.args);
      EXPECT_EQ(r.code, c.code);
      if (whole) {
        EXPECT_EQ(r.out, c.out);
      } else {
        EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
      }
      EXPECT_EQ(r.err, c.err);
    }
  }
  [[nodiscard]] std::string Url(uint16_t port) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/";
  }

  User user_;
  std::unique_ptr<Program> server_;
  int runs_ = 0;
};

TEST_F(CommandsE2ETest, StatusThenStopThenNothingRuns) {
  const uint16_t port = Serve({});
  ASSERT_NE(port, 0);
  const Ran version = Command({"version"});
  const std::string profile = version.out.substr(version.out.find("profile: "));

  const Ran status = Command({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out,
            "running: " + Url(port) + " (version 0.4.4)\ndata dir: " + user_.DataDir() + "\n" + profile);
  EXPECT_EQ(status.err, "");

  const Ran stop = Command({"stop", "--data-dir", user_.DataDir()});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "stopped\n");
  EXPECT_EQ(server_->ExitCode(), 0);

  const std::string gone = "emberline: no emberline server is running for " + user_.DataDir() + "\n";
  for (const char* command : {"status", "stop"}) {
    const Ran r = Command({command});
    EXPECT_EQ(r.code, 3) << command;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, gone);
  }
}

// A client such as `emberline mcp` that finds the server gone starts another one at once, holding the data
// directory's start lock until it answers. `stop` waits for the process it asked, says that it waits for
// the start under way, then tells of the one in its place; stopping that one, with nothing to take its
// place, says only "stopped".
TEST_F(CommandsE2ETest, StopWaitsForTheServerItAskedAndTellsOfTheOneInItsPlace) {
  const uint16_t port = Serve({});
  ASSERT_NE(port, 0);
  // Taken before the stop, so that the start is in progress however soon the old process ends.
  std::optional<instance::StartLock> starting =
      instance::LockStart(base::Context::Background(), user_.DataDir());
  Program stop(user_, {"stop"}, user_.Path("stop.log"));
  ASSERT_TRUE(WaitFor([&] { return Call(port, "GET", "/api/health").status == 0; }, 15s))
      << "the server still answers";
  // Started with the arguments of a client's background start.
  Program next(user_, {"serve", "--data-dir", user_.DataDir(), "--idle-exit", "30m0s"},
               user_.Path("next.log"));
  const uint16_t next_port = next.ServingPort();
  ASSERT_NE(next_port, 0);
  // It runs the scheduler once the old server has let go of it: at once, or at its next retry.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = next.Log();
        return log.find("scheduler=true") != std::string::npos ||
               log.find("took over the scheduler") != std::string::npos;
      },
      15s));
  const std::string waiting =
      "waiting for another program that is starting a server for this data directory\n";
  EXPECT_TRUE(WaitFor([&] { return stop.Log().find(waiting) != std::string::npos; }, 15s)) << stop.Log();
  starting.reset();

  EXPECT_EQ(stop.ExitCode(), 0);
  EXPECT_EQ(stop.Log(), "stopped\n" + waiting + "another server now runs for this data directory (pid " +
                            std::to_string(next.pid()) + ", " + Url(next_port) +
                            "); a client such as emberline mcp started it\n");
  EXPECT_EQ(server_->ExitCode(), 0);

  const Ran again = Command({"stop"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "stopped\n");
  EXPECT_EQ(next.ExitCode(), 0);
}

// Two stops at once: the one whose request meets the server going away by the other's stop, or gone, is
// stopped all the same.
TEST_F(CommandsE2ETest, TwoStopsAtOnceBothSayStopped) {
  ASSERT_NE(Serve({}), 0);
  Program first(user_, {"stop"}, user_.Path("stop1.log"));
  Program second(user_, {"stop"}, user_.Path("stop2.log"));
  int stopped = 0;
  for (Program* stop : {&first, &second}) {
    // 3 for one that started so late that it found no server left to ask.
    const int code = stop->ExitCode();
    if (code == 0) {
      ++stopped;
      EXPECT_EQ(stop->Log(), "stopped\n");
    } else {
      EXPECT_EQ(code, 3);
      EXPECT_EQ(stop->Log(), "emberline: no emberline server is running for " + user_.DataDir() + "\n");
    }
  }
  EXPECT_GE(stopped, 1);
  EXPECT_EQ(server_->ExitCode(), 0);
}

TEST_F(CommandsE2ETest, SupervisedServerIsNotStopped) {
  const uint16_t port = Serve({"--supervised"});
  ASSERT_NE(port, 0);
  const Ran status = Command({"status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(status.out.ends_with("\nsupervised: yes\n")) << status.out;

  const Ran stop = Command({"stop"});
  EXPECT_EQ(stop.code, 1);
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err, "emberline: this server is managed by another program, which decides when it stops\n");
  EXPECT_EQ(Call(port, "GET", "/api/health").status, 200) << "still running";
}

TEST_F(CommandsE2ETest, UpdateWordsOnAServerWithoutSelfUpdate) {
  ASSERT_NE(Serve({"--no-update"}), 0);
  const std::string off = "emberline: self-update is turned off for this installation\n";
  const Case cases[] = {
      {{"update"}, 1, "", off},
      {{"update", "check"}, 1, "", off},
      {{"update", "apply"}, 1, "", off},
      {{"update", "status"}, 0, "version 0.4.4; self-update is off for this installation\n", ""},
      {{"update", "later"}, 2, "update: unknown subcommand \"later\" (check, apply, status)\n", ""},
  };
  RunCases(cases, true);
}

TEST_F(CommandsE2ETest, MetricsWordsOnARunningServer) {
  ASSERT_NE(Serve({}), 0);
  const std::string hub = "hub: http://127.0.0.1:9/\ninstall id: ";
  const Case cases[] = {
      {{"metrics", "off"}, 0, "usage reports: off\n", ""},
      {{"experiments", "off"}, 0, "usage reports: off\nexperiments: off\n" + hub, ""},
      {{"experiments", "on"},
       0,
       "usage reports: off\nexperiments: on, but idle while usage reports are off\n",
       ""},
      {{"metrics", "on"}, 0, "usage reports: on\nexperiments: on\n" + hub, ""},
      {{"metrics"}, 0, "usage reports: on\nexperiments: on\n" + hub, ""},
      {{"experiments", "status"}, 0, "usage reports: on\nexperiments: on\n" + hub, ""},
      {{"metrics", "maybe"},
       2,
       "metrics: unknown subcommand \"maybe\" (on, off, status, preview, reset-id)\n",
       ""},
      {{"metrics", "on", "off"}, 2, "", "metrics: unexpected argument \"off\"\n"},
      {{"experiments", "reset-id"},
       2,
       "experiments: unknown subcommand \"reset-id\" (on, off, status)\n",
       ""},
  };
  RunCases(cases, false);

  // A fresh install id, which the preview then carries.
  auto id_of = [](const std::string& status) {
    const size_t at = status.find("install id: ");
    return at == std::string::npos ? "" : status.substr(at + 12, status.find('\n', at) - at - 12);
  };
  const std::string before = id_of(Command({"metrics"}).out);
  const Ran reset = Command({"metrics", "reset-id"});
  EXPECT_EQ(reset.code, 0) << reset.err;
  const std::string after = id_of(reset.out);
  EXPECT_FALSE(after.empty()) << reset.out;
  EXPECT_NE(after, before);
  const Ran preview = Command({"metrics", "preview"});
  ASSERT_EQ(preview.code, 0) << preview.err;
  EXPECT_TRUE(preview.out.starts_with("{\n  \"")) << preview.out;
  EXPECT_EQ(base::Json::parse(preview.out).value("installId", ""), after);
}

// The running server's updater cannot read its feed: the check's failure reaches the command line.
TEST_F(CommandsE2ETest, UpdateWordsOnAServerThatCannotReadItsFeed) {
  ASSERT_NE(Serve({}), 0);
  for (const char* word : {"check", "apply"}) {
    const Ran r = Command({"update", word});
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("emberline: feed: ")) << r.err;
  }
  const Ran status = Command({"update", "status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(status.out.starts_with("current: 0.4.4\nstate: error\nlast check: never\nerror: feed: "))
      << status.out;
}

// Without a server the reporter and the updater of the command's own process answer.
TEST_F(CommandsE2ETest, ServiceWordsWithoutAServer) {
  const std::string hub = "hub: http://127.0.0.1:9/\ninstall id: ";
  const Case cases[] = {
      {{"metrics", "off"}, 0, "usage reports: off\n", ""},
      {{"experiments", "off"}, 0, "usage reports: off\nexperiments: off\n" + hub, ""},
      {{"metrics", "on"}, 0, "usage reports: on\nexperiments: off\n" + hub, ""},
      {{"experiments"}, 0, "usage reports: on\nexperiments: off\n" + hub, ""},
      {{"metrics", "preview"}, 0, "{\n  \"", ""},
      {{"metrics", "bogus"},
       2,
       "metrics: unknown subcommand \"bogus\" (on, off, status, preview, reset-id)\n",
       ""},
      {{"update", "status"}, 0, "current: 0.4.4\nstate: idle\nlast check: never\n", ""},
      {{"update", "bogus"}, 2, "update: unknown subcommand \"bogus\" (check, apply, status)\n", ""},
  };
  RunCases(cases, false);
  EXPECT_TRUE(base::PathExists(base::JoinPath(user_.DataDir(), "emberline.db")));

  // The environment sets the switch, so it cannot be changed here.
  const Ran locked = Command({"metrics", "off"}, {"EMBERLINE_METRICS=on"});
  EXPECT_EQ(locked.code, 1);
  EXPECT_EQ(locked.out, "");
  EXPECT_TRUE(locked.err.starts_with("emberline: usage reporting is locked by the ")) << locked.err;

  // The feed cannot be read: the check fails with its reason, and apply does not go on.
  for (const char* word : {"check", "apply"}) {
    const Ran r = Command({"update", word});
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("emberline: feed: ")) << r.err;
  }
}

}  // namespace
}  // namespace emberline::e2e
