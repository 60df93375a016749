#include "update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/poll.h"
#include "base/temp_dir.h"
#include "claude/fake_claude.h"
#include "model/errors.h"
#include "update/test_feed.h"
#include "update/test_server.h"

namespace emberline::update {
namespace {

using namespace std::chrono_literals;

const base::Time kNow = base::ParseRfc3339("2026-05-02T08:00:00Z");

// A feed of the version with one artifact per (kind, os) given, signed by the test key.
std::string FeedOf(const TestSigner& signer, const std::string& version,
                   const std::vector<std::pair<std::string, std::string>>& artifacts = {{"archive", "linux"}},
                   const std::string& padding = "", const std::string& url = "http://127.0.0.1:9/a") {
  std::string arts;
  for (const auto& [kind, os] : artifacts) {
    if (!arts.empty()) arts += ",";
    arts += R"({"kind":")" + kind + R"(","os":")" + os +
            R"(","arch":"amd64","name":"emberline.tar.gz","url":")" + url +
            R"(",)"
            R"("sha256":"0000000000000000000000000000000000000000000000000000000000000000","size":10})";
  }
  const std::string canonical =
      R"({"version":")" + version +
      R"(","publishedAt":"2026-05-01T10:00:00Z","notes":"Fixes \u003cb\u003e","page":)"
      R"("https://example.test/r","artifacts":[)" +
      arts + "]}";
  std::string doc = signer.Signed(canonical);
  if (!padding.empty()) doc.insert(1, R"("pad":")" + padding + R"(",)");
  return doc;
}

std::string ErrorOf(const std::function<void()>& fn, bool* unavailable = nullptr) {
  try {
    fn();
  } catch (const base::Error& e) {
    if (unavailable != nullptr) *unavailable = base::is(e, model::ErrUnavailable);
    return e.message();
  }
  return "";
}

class UpdaterTest : public ::testing::Test {
 protected:
  Options Base(const std::string& kind = "archive") {
    Options o;
    o.version = "1.2.0";
    o.feed_url = server_.Url("/latest.json");
    o.public_key = signer_.PublicKey();
    o.install = Install{kind, dir_.Join("emberline"), dir_.Join("emberline")};
    o.log = log_.Logger();
    o.now = [] { return kNow; };
    o.exists = [](const std::string&) { return false; };
    return o;
  }
  void Serve(const std::string& body, int status = 200, bool held = false) {
    server_.Set("/latest.json", status, body, held);
  }

  TestSigner signer_;
  base::TempDir dir_{"updater"};
  testing::FakeUpdateServer server_;
  claude::fake::LogCapture log_;
};

TEST_F(UpdaterTest, OffUpdatersSayWhyOnlyWhenAFeedIsConfigured) {
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    const char* log;  // the one line logged, or "" for none
  } cases[] = {
      {"disabled", [](Options& o) { o.disabled = true; }, ""},
      {"no feed", [](Options& o) { o.feed_url.clear(); }, ""},
      {"no key", [](Options& o) { o.public_key = " "; },
       "level=WARN msg=\"update: this build has an update feed but no public key; updates are off\""},
      {"dev version", [](Options& o) { o.version = "dev"; },
       "level=INFO msg=\"update: not a release version; updates are off\" version=dev"},
      {"bad key", [](Options& o) { o.public_key = "abcd"; },
       "level=WARN msg=\"update: the build's public key is malformed; updates are off\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    claude::fake::LogCapture log;
    Options o = Base();
    o.log = log.Logger();
    bool slept = false;
    o.sleep = [&](const base::Context&, base::Duration) { return slept = true, false; };
    c.change(o);
    auto u = Updater::New(o);
    const auto lines = log.Lines();
    if (*c.log == '\0') {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
    }
    const apitypes::UpdateStatus st = u->Status();
    EXPECT_FALSE(st.enabled);
    EXPECT_EQ(st.state, "idle");
    u->Run(base::Context::Background());
    EXPECT_FALSE(slept) << "Run returns at once";
    for (auto call : {&Updater::Check, &Updater::Apply}) {
      bool unavailable = false;
      EXPECT_EQ(ErrorOf([&] { (u.get()->*call)(base::Context::Background()); }, &unavailable),
                "not available in this installation: updates are off");
      EXPECT_TRUE(unavailable);
    }
  }
  EXPECT_EQ(server_.Requests("/latest.json"), 0u);
}

TEST_F(UpdaterTest, CheckFindsTheReleaseAndHowThisInstallGetsIt) {
  auto u = Updater::New(Base());
  EXPECT_TRUE(u->Status().enabled);
  Serve(FeedOf(signer_, "1.3.0"));
  u->Check(base::Context::Background());
  apitypes::UpdateStatus st = u->Status();
  EXPECT_EQ(st.state, "available");
  EXPECT_EQ(st.action, "apply");
  EXPECT_EQ(st.last_check, kNow);
  ASSERT_TRUE(st.latest);
  EXPECT_EQ(st.latest->version, "1.3.0");
  EXPECT_EQ(st.latest->notes, "Fixes <b>");
  EXPECT_EQ(st.latest->page, "https://example.test/r");
  EXPECT_EQ(st.latest->published_at, base::ParseRfc3339("2026-05-01T10:00:00Z"));
  EXPECT_EQ(server_.LastHeader("/latest.json", "Cache-Control"), "no-cache");

  // The running version again: nothing newer, the earlier release forgotten.
  Serve(FeedOf(signer_, "1.2.0"));
  u->Check(base::Context::Background());
  st = u->Status();
  EXPECT_EQ(st.state, "idle");
  EXPECT_FALSE(st.latest);
  EXPECT_EQ(st.action, "");
  bool unavailable = false;
  EXPECT_EQ(ErrorOf([&] { u->Apply(base::Context::Background()); }, &unavailable),
            "not available in this installation: no update is available");
  EXPECT_TRUE(unavailable);
}

TEST_F(UpdaterTest, ActionPerKindPlatformAndDirectory) {
  struct Case {
    const char* name;
    std::string kind;
    std::vector<std::pair<std::string, std::string>> artifacts;
    bool zypper = false;
    std::string target;  // default: in the writable test directory
    const char* action;
    const char* command;
    const char* apply_error;
  } cases[] = {
      {"appimage without its artifact",
       "appimage",
       {{"archive", "linux"}, {"appimage", "darwin"}},
       false,
       "",
       "download",
       "",
       "this installation is updated with a download from the release page"},
      {"archive in a directory that cannot be written",
       "archive",
       {{"archive", "linux"}},
       false,
       "/nonexistent-dir/emberline",
       "download",
       "",
       "this installation is updated with a download from the release page"},
      {"rpm with zypper",
       "rpm",
       {},
       true,
       "",
       "command",
       "sudo zypper update emberline",
       "this installation is updated with `sudo zypper update emberline`"},
      {"rpm",
       "rpm",
       {},
       false,
       "",
       "command",
       "sudo dnf upgrade --refresh emberline",
       "this installation is updated with `sudo dnf upgrade --refresh emberline`"},
      {"deb",
       "deb",
       {{"deb", "linux"}},
       false,
       "",
       "command",
       "sudo apt update && sudo apt install --only-upgrade emberline",
       "this installation is updated with `sudo apt update && sudo apt install --only-upgrade emberline`"},
      {"dev",
       "dev",
       {{"dev", "linux"}},
       false,
       "",
       "download",
       "",
       "this installation is updated with a download from the release page"},
      {"windows installer",
       "windows-setup",
       {{"windows-setup", "linux"}},
       false,
       "/nonexistent-dir/x",
       "apply",
       "",
       nullptr},
      {"macos package without its artifact",
       "macos-pkg",
       {},
       false,
       "",
       "download",
       "",
       "this installation is updated with a download from the release page"},
  };
  Serve("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Base(c.kind);
    if (!c.target.empty()) o.install->target = c.target;
    o.exists = [&](const std::string& p) { return c.zypper && p == "/usr/bin/zypper"; };
    auto u = Updater::New(o);
    Serve(FeedOf(signer_, "1.3.0", c.artifacts));
    u->Check(base::Context::Background());
    const apitypes::UpdateStatus st = u->Status();
    EXPECT_EQ(st.state, "available");
    EXPECT_EQ(st.action, c.action);
    EXPECT_EQ(st.command, c.command);
    if (c.apply_error != nullptr) {
      bool unavailable = false;
      EXPECT_EQ(ErrorOf([&] { u->Apply(base::Context::Background()); }, &unavailable),
                std::string("not available in this installation: ") + c.apply_error);
      EXPECT_TRUE(unavailable);
    }
  }
}

TEST_F(UpdaterTest, FailedChecksShowInTheStatusAndKeepTheKnownRelease) {
  auto u = Updater::New(Base());
  Serve(FeedOf(signer_, "1.3.0"));
  u->Check(base::Context::Background());

  // The padding member ("pad":"...",) is not signed; it brings the feed to exactly 1 MiB.
  const size_t plain = FeedOf(signer_, "1.3.0").size();
  const std::string exact =
      FeedOf(signer_, "1.3.0", {{"archive", "linux"}}, std::string((size_t{1} << 20) - plain - 9, 'p'));
  ASSERT_EQ(exact.size(), size_t{1} << 20);
  std::string over = exact;
  over.insert(1, " ");
  std::string tampered = FeedOf(signer_, "1.3.0");
  tampered.replace(tampered.find("Fixes"), 5, "Fixed");

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {"not modified", 304, "", "feed: HTTP 304"},
      {"server error", 500, "oops", "feed: HTTP 500"},
      {"too large", 200, over, "feed: too large"},
      {"wrong signature", 200, tampered, "feed: the signature does not verify"},
      {"bad version", 200, FeedOf(signer_, "1.3"), "feed: bad version \"1.3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.body, c.status);
    EXPECT_EQ(ErrorOf([&] { u->Check(base::Context::Background()); }), c.error);
    const apitypes::UpdateStatus st = u->Status();
    EXPECT_EQ(st.state, "error");
    EXPECT_EQ(st.error, c.error);
    ASSERT_TRUE(st.latest);
    EXPECT_EQ(st.latest->version, "1.3.0");
    EXPECT_EQ(st.action, "apply");
  }
  // A feed of exactly 1 MiB is read, and the next good check clears the error.
  Serve(exact);
  u->Check(base::Context::Background());
  EXPECT_EQ(u->Status().state, "available");
  EXPECT_EQ(u->Status().error, "");

  // No answer within the time-out. Only this updater has a short one: the others' requests must never
  // run into it on a slow machine.
  Options quick = Base();
  quick.feed_timeout = 300ms;
  auto q = Updater::New(quick);
  Serve("", 200, true);
  EXPECT_EQ(ErrorOf([&] { q->Check(base::Context::Background()); }), "feed: context deadline exceeded");
  EXPECT_EQ(q->Status().state, "error");
  server_.Release();

  // Nobody listening.
  Options gone = Base();
  gone.feed_url = "http://127.0.0.1:1/latest.json";
  auto g = Updater::New(gone);
  EXPECT_TRUE(ErrorOf([&] { g->Check(base::Context::Background()); }).starts_with("feed: "));
  EXPECT_EQ(g->Status().state, "error");
}

// Polls the status until it is in the state; false after a minute, which a loaded machine meets.
bool WaitState(Updater& u, const std::string& state) {
  return base::PollUntil([&] { return u.Status().state == state; }, 60s);
}

TEST_F(UpdaterTest, ChecksNeverOverwriteAnApplyInProgress) {
  testing::FakeUpdateServer files;
  auto u = Updater::New(Base());
  const std::string feed = FeedOf(signer_, "1.3.0", {{"archive", "linux"}}, "", files.Url("/a.tar.gz"));
  Serve(feed);
  u->Check(base::Context::Background());
  const std::string mismatch = "download emberline.tar.gz: sha256 does not match the feed";

  // A check while the download runs sends no request and changes nothing.
  files.Set("/a.tar.gz", 200, "0123456789", true);
  u->Apply(base::Context::Background());
  EXPECT_EQ(u->Status().state, "downloading");
  ASSERT_TRUE(files.WaitRequests("/a.tar.gz", 1));
  u->Check(base::Context::Background());
  EXPECT_EQ(server_.Requests("/latest.json"), 1u);
  EXPECT_EQ(u->Status().state, "downloading");
  files.Release();
  ASSERT_TRUE(WaitState(*u, "error"));
  EXPECT_EQ(u->Status().error, mismatch);
  EXPECT_EQ(log_.Count({"level=WARN", "msg=\"update failed\"", "version=1.3.0"}), 1u);

  // An apply that starts while a check waits for the feed keeps its state when the check ends, whether the
  // check succeeds or fails.
  size_t feeds = 1, downloads = 1;
  for (const int status : {200, 500}) {
    SCOPED_TRACE(status);
    Serve(feed, status, true);
    auto check = std::async(std::launch::async,
                            [&] { return ErrorOf([&] { u->Check(base::Context::Background()); }); });
    ASSERT_TRUE(server_.WaitRequests("/latest.json", ++feeds));
    EXPECT_EQ(u->Status().state, "checking");
    files.Set("/a.tar.gz", 200, "0123456789", true);
    u->Apply(base::Context::Background());
    ASSERT_TRUE(files.WaitRequests("/a.tar.gz", ++downloads));
    server_.Release();
    EXPECT_EQ(check.get(), status == 200 ? "" : "feed: HTTP 500");
    apitypes::UpdateStatus st = u->Status();
    EXPECT_EQ(st.state, "downloading");
    EXPECT_EQ(st.error, "");
    EXPECT_EQ(st.last_check.IsZero(), false);
    files.Release();
    ASSERT_TRUE(WaitState(*u, "error"));
    EXPECT_EQ(u->Status().error, mismatch);
  }
}

TEST_F(UpdaterTest, InstallFailuresReachTheStatus) {
  struct Case {
    const char* name;
    bool close;
    const char* error;
  } cases[] = {
      {"stalled download", false, "download emberline.tar.gz: "},
      {"closed updater", true, "download emberline.tar.gz: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeUpdateServer files;
    Options o = Base();
    if (!c.close) {  // the closed updater must meet its Close before any stall limit
      o.stall_bytes = 1000;
      o.stall_time = 1s;
    }
    auto u = Updater::New(o);
    Serve(FeedOf(signer_, "1.3.0", {{"archive", "linux"}}, "", files.Url("/a.tar.gz")));
    u->Check(base::Context::Background());
    files.Set("/a.tar.gz", 200, "0123456789", true);
    u->Apply(base::Context::Background());
    ASSERT_TRUE(files.WaitRequests("/a.tar.gz", 1));
    if (c.close) u->Close();
    ASSERT_TRUE(WaitState(*u, "error"));
    EXPECT_TRUE(u->Status().error.starts_with(c.error)) << u->Status().error;
    // The updater is free again: another apply starts a new download.
    u->Apply(base::Context::Background());
    EXPECT_EQ(u->Status().state, "downloading");
    u->Close();
    ASSERT_TRUE(WaitState(*u, "error"));
  }
}

TEST_F(UpdaterTest, ApplyWhenReadyOpensAMacPackageAgainWhileItIsThere) {
  testing::FakeUpdateServer files;
  const std::string body = "pkg-bytes";
  files.Set("/Emberline.pkg", 200, body);
  Options o = Base("macos-pkg");
  o.temp_dir = dir_.path();
  o.exists = [](const std::string& p) { return base::PathExists(p); };
  std::mutex mu;
  std::vector<std::string> opened;
  o.open_pkg = [&](const std::string& path) {
    std::lock_guard lock(mu);
    opened.push_back(path);
  };
  auto Opened = [&] {
    std::lock_guard lock(mu);
    return opened.size();
  };
  auto u = Updater::New(o);
  const std::string canonical =
      R"({"version":"1.3.0","publishedAt":"","notes":"","page":"","artifacts":[{"kind":"macos-pkg","os":"linux",)"
      R"("arch":"amd64","name":"dl/Emberline-1.3.0.pkg","url":")" +
      files.Url("/Emberline.pkg") + R"(","sha256":")" + base::Sha256Hex(body) + R"(","size":9}]})";
  Serve(signer_.Signed(canonical));
  u->Check(base::Context::Background());
  ASSERT_EQ(u->Status().action, "apply");
  u->Apply(base::Context::Background());
  ASSERT_TRUE(WaitState(*u, "ready"));
  std::string pkg;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(opened.size(), 1u);
    pkg = opened[0];
  }
  EXPECT_EQ(base::BaseName(pkg), "Emberline-1.3.0.pkg");
  EXPECT_EQ(base::ReadFile(pkg), body);

  // A check of the same release keeps "ready"; Apply opens the downloaded package again, without a download.
  u->Check(base::Context::Background());
  EXPECT_EQ(u->Status().state, "ready");
  u->Apply(base::Context::Background());
  (void)base::PollUntil([&] { return Opened() >= 2; }, 60s);
  EXPECT_EQ(Opened(), 2u);
  ASSERT_TRUE(WaitState(*u, "ready"));
  EXPECT_EQ(files.Requests("/Emberline.pkg"), 1u);

  // Once the package is gone, an Apply in "ready" does nothing.
  ASSERT_EQ(::unlink(pkg.c_str()), 0);
  u->Apply(base::Context::Background());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Opened(), 2u);
  EXPECT_EQ(u->Status().state, "ready");
  EXPECT_EQ(files.Requests("/Emberline.pkg"), 1u);
}

TEST_F(UpdaterTest, SubscribersSeeEveryChangeUntilTheyLeave) {
  auto u = Updater::New(Base());
  Serve(FeedOf(signer_, "1.3.0"));
  std::mutex mu;
  std::vector<std::string> states;
  apitypes::Cancel leave = u->Subscribe([&](const apitypes::UpdateStatus& st) {
    std::lock_guard lock(mu);
    states.push_back(st.state + (st.latest ? " " + st.latest->version : ""));
  });
  int self_calls = 0;
  apitypes::Cancel self;
  self = u->Subscribe([&](const apitypes::UpdateStatus&) {
    ++self_calls;
    self();
  });
  u->Check(base::Context::Background());
  EXPECT_EQ(states, (std::vector<std::string>{"checking", "available 1.3.0"}));
  EXPECT_EQ(self_calls, 1) << "left inside its own callback";
  leave();
  leave();
  u->Check(base::Context::Background());
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(self_calls, 1);
}

TEST_F(UpdaterTest, ScheduledChecksWaitTheirPeriodAndLogFailures) {
  Options o = Base();
  o.first_check = 7s;
  o.every = 1h;
  std::vector<base::Duration> waits;
  o.sleep = [&](const base::Context&, base::Duration d) {
    waits.push_back(d);
    return waits.size() < 4;
  };
  Serve("", 500);
  Updater::New(o)->Run(base::Context::Background());
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_EQ(waits[0], 7s);
  for (size_t i = 1; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], 54min);
    EXPECT_LT(waits[i], 66min);
  }
  EXPECT_EQ(server_.Requests("/latest.json"), 3u);
  EXPECT_EQ(log_.Count({"level=INFO", "msg=\"update check failed\"", "err=\"feed: HTTP 500\""}), 3u);

  EXPECT_EQ(Jitter(9ns, 0.1), 9ns);
  const Options d = WithDefaults({});
  EXPECT_GE(d.first_check, 10s);
  EXPECT_LT(d.first_check, 60s);
  EXPECT_EQ(d.every, 6h);
  EXPECT_EQ(d.watch_every, 60s);
  EXPECT_EQ(d.os, "linux");
  EXPECT_EQ(d.arch, "amd64");
}

// Hands out watch ticks one at a time: Tick returns once the watcher has acted on the tick and sleeps again.
class Ticker {
 public:
  bool Sleep(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    sleeping_ = true;
    cv_.notify_all();
    while (granted_ == 0) {
      if (ctx.Done()) return false;
      cv_.wait_for(lock, 5ms);
    }
    --granted_;
    sleeping_ = false;
    return true;
  }
  void Tick() {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return sleeping_; }));
    ++granted_;
    sleeping_ = false;
    cv_.notify_all();
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return sleeping_; }));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool sleeping_ = false;
  int granted_ = 0;
};

TEST_F(UpdaterTest, WatchActsOnTheSecondTickThatSeesTheSameChangedFile) {
  const std::string target = dir_.Join("emberline");
  base::WriteFileAtomic(target, "emberline 1.2.0", 0755);
  Options o = Base();
  o.watch_every = 1ms;
  o.first_check = 1h;
  Ticker ticker;
  o.sleep = [&](const base::Context& ctx, base::Duration d) {
    return d == 1ms ? ticker.Sleep(ctx) : base::SleepFor(ctx, d);
  };
  std::atomic<int> probes{0};
  o.probe = [&](const base::Context&, const std::string& path) {
    ++probes;
    const std::string text = base::ReadFile(path);
    if (!text.starts_with("emberline ")) throw base::Error("unexpected output " + text);
    return std::string(base::TrimSpace(text.substr(10)));
  };
  std::promise<std::string> restarted;
  o.restart = [&](const std::string& path) { restarted.set_value(path); };
  auto u = Updater::New(o);
  auto run = base::WithCancel(base::Context::Background());
  std::thread runner([&] { u->Run(run.ctx); });

  ticker.Tick();  // unchanged
  base::WriteFileAtomic(target, "emberline 1.3.0\n", 0755);
  ticker.Tick();  // changed once: only remembered
  EXPECT_EQ(probes, 0);
  ticker.Tick();
  EXPECT_EQ(probes, 1);
  apitypes::UpdateStatus st = u->Status();
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.action, "restart");
  EXPECT_EQ(st.installed, "1.3.0");
  ASSERT_TRUE(st.latest);
  EXPECT_EQ(st.latest->version, "1.3.0");
  EXPECT_EQ(log_.Count({"msg=\"update: a newer version is installed; restart to use it\"", "version=1.3.0"}),
            1u);
  ticker.Tick();
  EXPECT_EQ(probes, 1);
  Serve(FeedOf(signer_, "1.4.0"));
  u->Check(run.ctx);
  EXPECT_EQ(server_.Requests("/latest.json"), 0u) << "no check while a newer version waits";

  // An unreadable file is logged once and not probed again until it changes.
  base::WriteFileAtomic(target, "garbage", 0755);
  for (int i = 0; i < 4; ++i) ticker.Tick();
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(log_.Count({"msg=\"update: the program file changed but its version cannot be read\""}), 1u);
  EXPECT_EQ(u->Status().state, "ready");

  // A file that is not newer undoes "ready".
  base::WriteFileAtomic(target, "emberline 1.1.0\n\n", 0755);
  ticker.Tick();
  ticker.Tick();
  st = u->Status();
  EXPECT_EQ(st.state, "idle");
  EXPECT_EQ(st.installed, "");
  EXPECT_FALSE(st.latest);

  base::WriteFileAtomic(target, "emberline 1.4.0", 0755);
  ticker.Tick();
  ticker.Tick();
  EXPECT_EQ(u->Status().installed, "1.4.0");
  u->Apply(run.ctx);
  auto path = restarted.get_future();
  ASSERT_EQ(path.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(path.get(), target);
  EXPECT_EQ(u->Status().state, "installing");

  run.cancel();
  runner.join();
}

TEST(ProbeVersionTest, ReadsTheFirstLineOfTheVersionCommand) {
  base::TempDir dir("probe");
  struct Case {
    const char* script;
    const char* want;
    const char* error;
  } cases[] = {
      {"echo 'emberline 1.3.0'; echo 'profile: public'", "1.3.0", ""},
      {"[ \"$1\" = version ] && echo '  emberline   v1.3.0-rc.1 extra'", "v1.3.0-rc.1", ""},
      {"echo 'other 1.3.0'", "", "unexpected output \"other 1.3.0\""},
      {"echo emberline", "", "unexpected output \"emberline\""},
      {"echo 'emberline dev'", "", "not a release version: \"dev\""},
      {"exit 3", "", "exit status 3"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string path = dir.Join("prog" + std::to_string(n++));
    base::WriteFileAtomic(path, std::string("#!/bin/sh\n") + c.script + "\n", 0755);
    std::string got;
    const std::string err = ErrorOf([&] { got = ProbeVersion(base::Context::Background(), path); });
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace emberline::update
