// The status, stop, metrics, experiments and update commands against a scripted server: the words, the
// printed statuses, the lock and failure messages, and following an applied update through a restart.

#include "services.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <thread>

#include "base/env_guard.h"
#include "base/poll.h"
#include "base/temp_dir.h"
#include "instance/locks.h"
#include "instance/ports.h"
#include "test_support.h"

namespace emberline::cmd {
namespace {

using namespace std::chrono_literals;
using instance::HttpReply;

std::string Ok(const std::string& body) { return HttpReply("200 OK", body); }

// Waits of `limit`, polling often.
Waits Quick(base::Duration limit) {
  Waits w;
  // One limit serves both kinds of wait. Tests that expect an early end pass a generous one, such
  // as 30s, which costs nothing when the wait ends by itself; tests that expect the wait to run
  // out pass a short one, since they sit through all of it.
  w.apply_limit = w.stop_limit = limit;
  w.apply_poll = 1ms;
  w.stop_poll = 10ms;
  return w;
}

/// A data directory whose server is scripted: each request ("GET /api/update") takes the next of its
/// replies, the last one standing; a request without replies gets a 404.
class ScriptedDir {
 public:
  // Fills `replies_` before the server exists, so no request can reach Next while the map is still
  // being built without the lock. Tests make their client from the directory alone, so the port
  // and token files are in place before the constructor returns.
  explicit ScriptedDir(std::map<std::string, std::vector<std::string>> replies) {
    for (auto& [request, list] : replies) replies_[request].assign(list.begin(), list.end());
    // The handler keeps `this`, so the object has to stay at one address for as long as the server
    // runs.
    server_ = std::make_unique<ScriptedServer>([this](const std::string& request) { return Next(request); });
    (void)instance::WritePortFile(dir_.path(), server_->port());
    base::WriteFileAtomic(dir_.Join("token"), std::string(64, 'a') + "\n");
  }
  [[nodiscard]] const std::string& path() const { return dir_.path(); }
  [[nodiscard]] ScriptedServer& server() { return *server_; }
  // Making the handle uses up none of the scripted replies: `server_version` comes from the
  // version the scripted server reports, "t" unless set_version changes it, not from a "GET
  // /api/update" reply.
  [[nodiscard]] UpdaterHandle Updater() { return UpdaterFor(path()); }

 private:
  std::string Next(const std::string& request) {
    // Requests are answered while the test's own thread is busy in the command under test, so the
    // lookup and the removal below form one step under the lock.
    std::lock_guard lock(mu_);
    auto it = replies_.find(request);
    if (it == replies_.end() || it->second.empty())
      return HttpReply("404 Not Found", R"({"error":"no such endpoint"})");
    // Copied before the removal, because pop_front destroys the string that front() refers to.
    std::string reply = it->second.front();
    // The last reply is kept, so a list of A, B, C answers A, B, C, C, C and so on. A polling loop
    // may therefore ask more often than the list is long without falling into the 404.
    if (it->second.size() > 1) it->second.pop_front();
    return reply;
  }

  base::TempDir dir_{"services-test"};
  std::mutex mu_;
  std::map<std::string, std::deque<std::string>> replies_;  // guarded by mu_
  // Declared last and so destroyed first: the handler uses `mu_` and `replies_`, and the directory
  // must outlive the server that is announced in it.
  std::unique_ptr<ScriptedServer> server_;
};

TEST(ServicesTest, ParseSubFindsTheWordBeforeOrAfterTheFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string word;  // "" for a usage error
    std::string dir;
    std::string err;
  };
  // Where the word is taken from decides which argument is one too many. In "on --data-dir /d x"
  // the word is "on", taken before the flags, so "x" is left over; in "--data-dir /d on off" the
  // word is taken after the flags and "off" is left over. An empty word counts as no word and
  // gives the fallback "status".
  const Case cases[] = {
      {{}, "status", "", ""},
      {{""}, "status", "", ""},
      {{"on"}, "on", "", ""},
      {{"apply", "--data-dir", "/d"}, "apply", "/d", ""},
      {{"--data-dir", "/d", "apply"}, "apply", "/d", ""},
      {{"--data-dir=/d"}, "status", "/d", ""},
      {{"on", "off"}, "", "", "metrics: unexpected argument \"off\"\n"},
      {{"--data-dir", "/d", "on", "off"}, "", "", "metrics: unexpected argument \"off\"\n"},
      {{"on", "--data-dir", "/d", "x"}, "", "", "metrics: unexpected argument \"x\"\n"},
      {{"on", "--bogus"}, "", "", "flag provided but not defined: -bogus\n"},
      {{"--data-dir"}, "", "", "flag needs an argument: -data-dir\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    // The whole of standard error is redirected, not just the flag set's output, because ParseSub
    // writes its "unexpected argument" line to standard error itself.
    std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
    base::FlagSet flags("emberline metrics", std::cerr);
    const std::string* dir = flags.String("data-dir", "", "state directory");
    // Stays empty when ParseSub throws, which is what a case with an empty `word` expects. A call
    // that wrongly succeeded would leave a word here and fail the comparison below.
    std::string word;
    try {
      word = ParseSub(flags, c.args, "status", "metrics");
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::is(e, ErrUsage)) << e.what();
    }
    // Put back before `err` goes out of scope at the end of this pass; otherwise standard error
    // would write into a destroyed buffer.
    std::cerr.rdbuf(old);
    EXPECT_EQ(word, c.word);
    // After a usage error the flag may already have been set: "--data-dir /d on off" reads "/d"
    // before it fails on "off". The directory is therefore compared only for a parse that
    // succeeded.
    if (!c.word.empty()) {
      EXPECT_EQ(*dir, c.dir);
    }
    if (c.err.empty()) {
      EXPECT_EQ(err.str(), "");
    } else {  // a flag error is followed by the usage
      EXPECT_TRUE(err.str().starts_with(c.err)) << err.str();
    }
  }
}

TEST(ServicesTest, PrintedStatuses) {
  // The half second shows that FmtTime drops fractions: 14:03:09.5 is printed as 14:03:09. The
  // expected texts keep the clock reading of this UTC time, although FmtTime prints local time, so
  // they hold where local time is UTC.
  const base::Time sent = base::ParseRfc3339("2026-05-01T14:03:09.5Z");
  apitypes::MetricsStatus on;
  on.available = on.enabled = on.experiments = true;
  on.endpoint = "https://hub.example/v1";
  on.install_id = "abc";
  on.queued = 2;
  apitypes::MetricsStatus idle = on;
  idle.enabled = false;
  // Both switches are locked, but only the experiments' lock is given a name. The expected text
  // says "admin" for the unnamed one and "profile" for the other.
  idle.locked = idle.experiments_locked = true;
  idle.experiments_locked_by = "profile";
  idle.last_sent = sent;
  idle.last_error = "hub said 503";
  idle.queued = 0;
  struct MetricsCase {
    apitypes::MetricsStatus status;
    std::string text;
  };
  // An unavailable reporter prints a single line and nothing about its other fields. For an
  // available one the queue length is printed even when it is 0, while the last error gets a line
  // only when there is one.
  const MetricsCase metrics[] = {
      {{}, "usage reports: not available in this build (no hub configured)\n"},
      {on,
       "usage reports: on\nexperiments: on\nhub: https://hub.example/v1\ninstall id: abc\nlast sent: never\n"
       "queued: 2\n"},
      {idle,
       "usage reports: off (locked by admin)\nexperiments: on, but idle while usage reports are off (locked "
       "by "
       "profile)\nhub: https://hub.example/v1\ninstall id: abc\nlast sent: 2026-05-01 14:03:09\nqueued: 0\n"
       "last error: hub said 503\n"},
  };
  for (const MetricsCase& c : metrics) {
    std::ostringstream out;
    PrintMetrics(out, c.status);
    EXPECT_EQ(out.str(), c.text);
  }

  // `latest` is set here although `enabled` is not: the expected text is the single "off" line, so
  // a known newer version must not show while self-update is off.
  apitypes::UpdateStatus off;
  off.current = "0.4.4";
  off.latest = apitypes::Latest{.version = "0.5.0", .notes = "", .page = "", .published_at = {}};
  apitypes::UpdateStatus avail = off;
  avail.enabled = true;
  avail.state = "available";
  avail.action = "apply";
  avail.last_check = sent;
  apitypes::UpdateStatus command = avail;
  command.action = "command";
  command.command = "sudo apt upgrade emberline";
  apitypes::UpdateStatus download = avail;
  download.action = "download";
  download.latest->page = "https://example.org/r/0.5.0";
  // The page address is part of `latest`, so without it there is neither a "latest:" nor a
  // "download:" line, even though the action is still "download".
  apitypes::UpdateStatus download_unknown = download;
  download_unknown.latest.reset();
  // The new version is on disk but the old one still runs, so the installed line names both, and
  // the advice is to run apply again, which then restarts the server. The error comes last and
  // does not replace the advice.
  apitypes::UpdateStatus restart = avail;
  restart.state = "ready";
  restart.action = "restart";
  restart.installed = "0.5.0";
  restart.error = "relaunch failed";
  struct UpdateCase {
    apitypes::UpdateStatus status;
    std::string text;
  };
  const std::string head =
      "current: 0.4.4\nlatest: 0.5.0\nstate: available\nlast check: 2026-05-01 14:03:09\n";
  const UpdateCase updates[] = {
      {off, "version 0.4.4; self-update is off for this installation\n"},
      {avail, head + "run: emberline update apply\n"},
      {command, head + "run: sudo apt upgrade emberline\n"},
      {download, head + "download: https://example.org/r/0.5.0\n"},
      {download_unknown, "current: 0.4.4\nstate: available\nlast check: 2026-05-01 14:03:09\n"},
      {restart,
       "current: 0.4.4\nlatest: 0.5.0\nstate: ready\nlast check: 2026-05-01 14:03:09\n"
       "installed: 0.5.0 (the server still runs 0.4.4)\nrun: emberline update apply   (restarts the server "
       "into "
       "it)\nerror: relaunch failed\n"},
  };
  for (const UpdateCase& c : updates) {
    std::ostringstream out;
    PrintUpdate(out, c.status);
    EXPECT_EQ(out.str(), c.text);
  }
}

// `progress` is a fraction from 0 to 1, printed by WaitApply as per cent: 0.05 becomes "5%". The
// reply's `current` is "t", the same as the version the scripted server starts with.
std::string Downloading(double progress) {
  return Ok(R"({"enabled":true,"current":"t","state":"downloading","progress":)" +
            base::JsonNumber(progress) + R"(,"latest":{"version":"0.5.0"}})");
}

TEST(ServicesTest, WaitApplyShowsEachTenPerCentThenTheRestartedVersion) {
  // Traced through the tens: 5% is the first figure and is printed, 7% lies in the same ten and is
  // not, 12% opens the next ten, 50% jumps over several and gives one line, and 100% ends the
  // download. The empty reply stands from then on, so every later request goes unanswered.
  ScriptedDir dir({{"GET /api/update",
                    {Downloading(0.05), Downloading(0.07), Downloading(0.12), Downloading(0.5),
                     Downloading(1.0), ""}}});  // then no reply: the server restarts
  const UpdaterHandle handle = dir.Updater();
  // An ASSERT, placed before the thread starts: it returns from the test on failure, and
  // destroying a thread that was not joined would end the whole process. The version matters
  // because the wait ends only on one that differs from it.
  ASSERT_EQ(handle.server_version, "t");
  // The old server still answers health probes for a while after its API went quiet; only the new
  // version ends the wait.
  std::thread restart([&] {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    // The sixth request is the first to go unanswered, after the five progress replies. Counting
    // requests ties the restart to what WaitApply has really seen, and the deadline keeps this
    // thread from looping forever if the wait breaks off early.
    while (dir.server().requests().size() < 6 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    // Leaves time for many polls, at 1ms each, during which the server still reports "t". A wait
    // that took just any answer as the end would finish here and print the wrong version.
    std::this_thread::sleep_for(100ms);
    dir.server().set_version("0.5.0");
  });
  std::ostringstream out;
  WaitApply(out, handle, dir.path(), Quick(30s));
  restart.join();
  EXPECT_EQ(out.str(),
            "downloading 5%\ndownloading 12%\ndownloading 50%\ndownloading 100%\n"
            "updated; the server now runs version 0.5.0\n");
}

/// An updater of this process whose statuses follow a list, the last one standing.
class ListUpdater final : public apitypes::Updater {
 public:
  explicit ListUpdater(std::vector<apitypes::UpdateStatus> list) : list_(list.begin(), list.end()) {}
  void Apply(const base::Context&) override {}
  void Check(const base::Context&) override {}
  // Needs no lock: WaitApply calls it from the test's own thread, and nothing else uses the list.
  apitypes::UpdateStatus Status() override {
    apitypes::UpdateStatus s = list_.front();
    if (list_.size() > 1) list_.pop_front();
    return s;
  }
  // The callback is dropped, so a wait that relied on being notified would never end; it has to
  // poll Status. The returned function does nothing but can be called.
  apitypes::Cancel Subscribe(std::function<void(const apitypes::UpdateStatus&)>) override {
    return [] {};
  }

 private:
  std::deque<apitypes::UpdateStatus> list_;
};

TEST(ServicesTest, WaitApplyEnds) {
  auto status = [](std::string state, std::string error = "", std::string latest = "") {
    apitypes::UpdateStatus s;
    s.enabled = true;
    s.current = "0.4.4";
    s.state = std::move(state);
    s.error = std::move(error);
    if (!latest.empty())
      s.latest = apitypes::Latest{.version = latest, .notes = "", .page = "", .published_at = {}};
    return s;
  };
  struct Case {
    std::vector<apitypes::UpdateStatus> statuses;
    std::string out;
    std::string error;
    base::Duration limit = 30s;  // only the case that runs out of time has a short one
  };
  // "ready" and "error" end the wait at once, "idle" only when `latest` equals `current`. With
  // both at 0.4.4 the update is in; with `latest` at 0.5.0 and `current` still 0.4.4 it is not, so
  // polling goes on until the 200ms run out. A download with no progress yet prints "downloading
  // 0%", whereas "installing" prints nothing.
  const Case cases[] = {
      {{status("installing"), status("ready")}, "update installed; it is used from the next start\n", ""},
      {{status("downloading"), status("error", "checksum mismatch")},
       "downloading 0%\n",
       "checksum mismatch"},
      {{status("installing"), status("idle", "", "0.4.4")}, "updated\n", ""},
      {{status("installing"), status("idle", "", "0.5.0")}, "", "the update did not finish in time", 200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out + c.error);
    // The empty `server_version` marks an updater of this process, so the wait follows its
    // statuses alone and the data directory given below need not exist.
    UpdaterHandle handle{std::make_shared<ListUpdater>(c.statuses), "", [] {}};
    std::ostringstream out;
    std::string error;
    try {
      WaitApply(out, handle, "/nonexistent", Quick(c.limit));
    } catch (const base::Error& e) {
      error = e.message();
    }
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(error, c.error);
  }
}

TEST(ServicesTest, StopFailsWhenTheServerKeepsAnswering) {
  base::TempDir home("services-home");
  base::EnvGuard h("HOME", home.path());
  // Both variables point into the test's own directory, so that state kept under them, such as a
  // server of the user who runs the tests, can neither be found nor changed.
  base::EnvGuard s("XDG_STATE_HOME", home.Join("state"));
  ScriptedDir dir({{"POST /api/quit", {HttpReply("202 Accepted", R"({"quitting":true})")}}});
  std::ostringstream out;
  try {
    // A whole second, because the message gives the limit in whole seconds.
    StopServer(out, Connect(dir.path()), dir.path(), Quick(1s));
    ADD_FAILURE() << "stopped";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "the server did not stop within 1 s");
  }
  // "stopped" is printed only after the server has gone, so a stop that fails leaves the output
  // empty.
  EXPECT_EQ(out.str(), "");
  // The request to quit is sent once and not repeated while waiting, and the probes for a server
  // still answering do not appear in this list.
  EXPECT_EQ(dir.server().requests(), std::vector<std::string>{"POST /api/quit"});
}

// A server that runs no scheduler is named by no holder file: it has gone once the data directory's port
// file is another server's, though a server answers there.
TEST(ServicesTest, StopOfAServerNamedByNoHolderEndsWhenAnotherWritesThePortFile) {
  base::TempDir home("services-home");
  base::EnvGuard h("HOME", home.path());
  base::EnvGuard s("XDG_STATE_HOME", home.Join("state"));
  base::TempDir dir("services-test");
  // Declared before the server because the handler refers to it, and set after, because the port
  // is known only once the server listens. No request to quit can arrive in between: the client is
  // made further down.
  uint16_t port = 0;
  ScriptedServer server([&](const std::string& request) {
    if (request != "POST /api/quit") return HttpReply("404 Not Found", "");
    (void)instance::WritePortFile(dir.path(), port);  // the one in its place, on the same port
    return HttpReply("202 Accepted", R"({"quitting":true})");
  });
  port = server.port();
  (void)instance::WritePortFile(dir.path(), port);
  base::WriteFileAtomic(dir.Join("token"), std::string(64, 'a') + "\n");
  std::ostringstream out;
  // The short limit is spent in full here: no holder file names the new server, so the search for
  // its pid runs until the limit and the line is then printed without one.
  StopServer(out, Connect(dir.path()), dir.path(), Quick(300ms));
  EXPECT_EQ(out.str(), "stopped\nanother server now runs for this data directory (http://127.0.0.1:" +
                           std::to_string(port) + "/); a client such as emberline mcp started it\n");
}

// A server that another stop has asked first is going away when this stop asks it: the request breaks
// off, or finds no listener of this user any more. It is stopped all the same, once it has gone; while it
// stays, the failure is the stop's answer.
TEST(ServicesTest, StopOfAServerThatAnotherStopAskedFirst) {
  struct Case {
    const char* name;
    bool listening;  // the listener still there when the request is made (it then breaks off)
    bool goes;       // the server goes away (its port file with it)
    std::string out;
    std::string error;  // the beginning of the failure; empty for none
  };
  // The outcome hangs on whether the server goes, not on how the request failed. In the last case
  // the error is the request's own, beginning with "POST", and not "the server did not stop
  // within", since the server never acknowledged the request.
  const Case cases[] = {
      {"BrokenOff", true, true, "stopped\n", ""},
      {"NoListener", false, true, "stopped\n", ""},
      {"BrokenOffAndStays", true, false, "", "POST http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir home("services-home");
    base::EnvGuard h("HOME", home.path());
    base::EnvGuard s("XDG_STATE_HOME", home.Join("state"));
    base::TempDir dir("services-test");
    // Optional so that a case can take the listener away before the request is made.
    std::optional<ScriptedServer> server;
    server.emplace([&](const std::string& request) -> std::string {
      if (request != "POST /api/quit") return HttpReply("404 Not Found", "");
      // The port file goes before the connection closes, so by the time the client sees its
      // request fail, the server already counts as gone.
      if (c.goes) ::unlink(dir.Join("port").c_str());
      return "";  // the connection closes unanswered
    });
    (void)instance::WritePortFile(dir.path(), server->port());
    base::WriteFileAtomic(dir.Join("token"), std::string(64, 'a') + "\n");
    // Made while the port and token files are still there. The "NoListener" case removes the
    // server only afterwards, so the client holds a port that nobody listens on and the failure
    // arises in StopServer, not in Connect.
    const Client client = Connect(dir.path());
    if (!c.listening) {
      server.reset();
      ::unlink(dir.Join("port").c_str());
    }
    std::ostringstream out;
    std::string error;
    try {
      StopServer(out, client, dir.path(), Quick(300ms));
    } catch (const base::Error& e) {
      error = e.message();
    }
    EXPECT_EQ(out.str(), c.out);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
  }
}

// Text written from one thread and read from another.
class SharedText : public std::streambuf {
 public:
  // Returns a copy, as a reference would be read after the lock is released, while the writer may
  // be appending.
  [[nodiscard]] std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    // An end-of-file argument carries no character; the answer must be some other value, since
    // returning end-of-file would report a failure and put the stream into an error state.
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    // Goes through xsputn, which takes the lock itself. Taking it here as well would deadlock,
    // because std::mutex cannot be locked twice by one thread.
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Once the server asked has gone, a stop looks once for a server in its place, unless another program
// holds the start lock: a start is under way then, which it says before it waits for it.
TEST(ServicesTest, StopWaitsForAStartOnlyWhileOneIsUnderWayAndSaysSoFirst) {
  base::TempDir home("services-home");
  base::EnvGuard h("HOME", home.path());
  base::EnvGuard s("XDG_STATE_HOME", home.Join("state"));
  for (const bool starting : {false, true}) {
    SCOPED_TRACE(starting ? "a start under way" : "no start");
    base::TempDir dir("services-test");
    ScriptedServer server([&](const std::string& request) {
      if (request != "POST /api/quit") return HttpReply("404 Not Found", "");
      ::unlink(dir.Join("port").c_str());  // it goes
      return HttpReply("202 Accepted", R"({"quitting":true})");
    });
    (void)instance::WritePortFile(dir.path(), server.port());
    base::WriteFileAtomic(dir.Join("token"), std::string(64, 'a') + "\n");
    std::optional<instance::StartLock> other;
    // Held by the test in the role of the other program, and taken before the stop begins, so that
    // the stop is sure to find a start under way once the server has gone.
    if (starting) other = instance::LockStart(base::Context::Background(), dir.path());

    // The start ends once the stop has said that it waits for it; a stop that waited without saying so
    // would wait to its limit.
    SharedText text;
    std::ostream out(&text);
    const std::string waiting =
        "waiting for another program that is starting a server for this data directory\n";
    // Releases the start lock only after the waiting line has appeared, which proves that the line
    // is printed before the wait and not after it. In the pass without a lock there is nothing to
    // release and the thread ends at once.
    std::thread start([&] {
      if (!other) return;
      (void)base::PollUntil([&] { return text.Text().find(waiting) != std::string::npos; }, 60s);
      other.reset();
    });
    const auto begun = std::chrono::steady_clock::now();
    // The limit is twice the 30s allowed below, so a stop that waited until its limit is told
    // apart from one that ended when it should, even on a slow machine.
    StopServer(out, Connect(dir.path()), dir.path(), Quick(60s));
    const auto took = std::chrono::steady_clock::now() - begun;
    // Joined before the pass ends, because the thread uses `text`, `other` and `waiting`, all of
    // which are destroyed with it.
    start.join();
    // The order counts: "stopped" comes first, then the waiting line. No line about another server
    // follows, as the lock is released without any server having been started.
    EXPECT_EQ(text.Text(), starting ? "stopped\n" + waiting : "stopped\n");
    EXPECT_LT(took, 30s) << "the stop waited for its limit";
  }
}

// Has no time of a last report, which the printed status shows as "never".
const char* kMetricsOn =
    R"({"available":true,"enabled":true,"locked":false,"endpoint":"https://hub.example","installId":"id1",)"
    R"("queued":1,"experiments":false,"experimentsLocked":false,"noticed":false})";
// Names who locked the experiments but not who locked usage reporting. The messages expected from
// the two commands are therefore "locked by the profile configuration" and "locked by the admin
// configuration".
const char* kMetricsLocked =
    R"({"available":true,"enabled":false,"locked":true,"queued":0,"experiments":true,"experimentsLocked":true,)"
    R"("experimentsLockedBy":"profile"})";
const char* kUpdateOff = R"({"enabled":false,"current":"t","state":"idle","progress":0})";
const std::string kAvailable =
    Ok(R"({"enabled":true,"current":"t","state":"available","action":"apply","latest":{"version":"0.5"}})");
const std::string kRefused = HttpReply("403 Forbidden", R"({"error":"This setting is locked"})");

TEST(ServicesTest, CommandsOverTheApi) {
  base::TempDir home("services-home");
  base::EnvGuard h("HOME", home.path());
  base::EnvGuard s("XDG_STATE_HOME", home.Join("state"));
  const std::string metrics_on_text =
      "usage reports: on\nexperiments: off\nhub: https://hub.example\ninstall id: id1\nlast sent: never\n"
      "queued: 1\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::vector<std::string>> replies;
    // The command's exit status: 0 for success, 1 for a failure reported on standard error, 2 for
    // a usage error. StatusAndStopNeedARunningServer covers 3, for no running server.
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> requests;  // checked when not empty
  };
  // The request lists fix the order of calls. A switch answered with 403 is followed by a status
  // read to learn who holds the lock, while a 409 is reported in the server's own words with no
  // second request. `update apply` posts a check only when no update is known yet: from "idle" it
  // reads, checks and reads again, but from "available" it reads twice and then applies. The wait
  // after that ends at the reply whose `current` and `latest` are both "0.5".
  const std::vector<Case> cases = {
      {{"status"},
       {{"GET /api/info",
         {Ok(R"({"name":"emberline","version":"t","dataDir":"/d","profile":"oss","installKind":"archive",)"
             R"("supervised":true})")}}},
       0,
       "running: http://127.0.0.1:PORT/ (version t)\ndata dir: /d\nprofile: oss\ninstall: "
       "archive\nsupervised: yes\n",
       "",
       {}},
      {{"status", "extra"},
       {{"GET /api/info", {HttpReply("500 Internal Server Error", "")}}},
       0,
       "running: http://127.0.0.1:PORT/ (version t)\n",
       "",
       {}},
      {{"stop"},
       {{"POST /api/quit",
         {HttpReply(
             "409 Conflict",
             R"({"error":"this server is managed by another program, which decides when it stops"})")}}},
       1,
       "",
       "emberline: this server is managed by another program, which decides when it stops\n",
       {}},
      {{"metrics"}, {{"GET /api/metrics", {Ok(kMetricsOn)}}}, 0, metrics_on_text, "", {"GET /api/metrics"}},
      {{"metrics", "off"},
       {{"PUT /api/metrics", {Ok(kMetricsOn)}}, {"GET /api/metrics", {Ok(kMetricsOn)}}},
       0,
       metrics_on_text,
       "",
       {"PUT /api/metrics", "GET /api/metrics"}},
      {{"metrics", "on"},
       {{"PUT /api/metrics", {kRefused}}, {"GET /api/metrics", {Ok(kMetricsLocked)}}},
       1,
       "",
       "emberline: usage reporting is locked by the admin configuration\n",
       {}},
      {{"experiments", "off"},
       {{"PUT /api/metrics", {kRefused}}, {"GET /api/metrics", {Ok(kMetricsLocked)}}},
       1,
       "",
       "emberline: experiments are locked by the profile configuration\n",
       {}},
      {{"metrics", "on"},
       {{"PUT /api/metrics",
         {HttpReply("409 Conflict", R"({"error":"Not available in this installation"})")}}},
       1,
       "",
       "emberline: Not available in this installation\n",
       {"PUT /api/metrics"}},
      // A failed status read is an error, never "not available".
      {{"metrics", "status"},
       {{"GET /api/metrics", {HttpReply("500 Internal Server Error", "")}}},
       1,
       "",
       "emberline: 500 Internal Server Error\n",
       {}},
      {{"metrics", "preview"},
       {{"GET /api/metrics/preview", {Ok(R"({"day":"2026-05-01","n":[1,{"a":"<"}]})")}}},
       0,
       "{\n  \"day\": \"2026-05-01\",\n  \"n\": [\n    1,\n    {\n      \"a\": \"\\u003c\"\n    }\n  ]\n}\n",
       "",
       {}},
      {{"metrics", "reset-id"},
       {{"POST /api/metrics/reset-id", {Ok(kMetricsOn)}}, {"GET /api/metrics", {Ok(kMetricsOn)}}},
       0,
       metrics_on_text,
       "",
       {"POST /api/metrics/reset-id", "GET /api/metrics"}},
      {{"metrics", "maybe"},
       {},
       2,
       "metrics: unknown subcommand \"maybe\" (on, off, status, preview, reset-id)\n",
       "",
       {}},
      {{"experiments", "preview"},
       {},
       2,
       "experiments: unknown subcommand \"preview\" (on, off, status)\n",
       "",
       {}},
      {{"metrics", "on", "off"}, {}, 2, "", "metrics: unexpected argument \"off\"\n", {}},
      {{"update", "status"},
       {{"GET /api/update", {Ok(kUpdateOff)}}},
       0,
       "version t; self-update is off for this installation\n",
       "",
       {}},
      // A failed status read is an error, never "self-update is turned off".
      {{"update"},
       {{"GET /api/update", {HttpReply("503 Service Unavailable", R"({"error":"Busy"})")}}},
       1,
       "",
       "emberline: Busy\n",
       {"GET /api/update"}},
      {{"update", "check"},
       {{"GET /api/update", {Ok(kUpdateOff)}}},
       1,
       "",
       "emberline: self-update is turned off for this installation\n",
       {"GET /api/update"}},
      {{"update", "check"},
       {{"GET /api/update", {Ok(R"({"enabled":true,"current":"t","state":"idle"})")}},
        {"POST /api/update/check",
         {Ok(R"({"enabled":true,"current":"t","state":"error","error":"feed: 404"})")}}},
       1,
       "",
       "emberline: feed: 404\n",
       {}},
      {{"update", "apply"},
       {{"GET /api/update", {Ok(R"({"enabled":true,"current":"t","state":"idle"})")}},
        {"POST /api/update/check", {Ok(R"({"enabled":true,"current":"t","state":"idle"})")}}},
       0,
       "emberline t is the latest version\n",
       "",
       {"GET /api/update", "POST /api/update/check", "GET /api/update"}},
      {{"update", "apply"},
       {{"GET /api/update",
         {Ok(R"({"enabled":true,"current":"t","state":"available","action":"command","command":"apt upgrade"})")}}},
       1,
       "",
       "emberline: this installation is updated by its package manager: apt upgrade\n",
       {"GET /api/update", "GET /api/update"}},
      {{"update", "apply"},
       {{"GET /api/update",
         {Ok(R"({"enabled":true,"current":"t","state":"available","action":"download",)"
             R"("latest":{"version":"0.5","page":"https://example.org/0.5"}})")}}},
       1,
       "",
       "emberline: no update for this platform can be installed automatically; download it from "
       "https://example.org/0.5\n",
       {}},
      {{"update", "apply"},
       {{"GET /api/update",
         {kAvailable, kAvailable,
          Ok(R"({"enabled":true,"current":"0.5","state":"idle","latest":{"version":"0.5"}})")}},
        {"POST /api/update/apply", {HttpReply("202 Accepted", "{}")}}},
       0,
       "updated\n",
       "",
       {"GET /api/update", "GET /api/update", "POST /api/update/apply", "GET /api/update"}},
      {{"update", "bogus"}, {}, 2, "update: unknown subcommand \"bogus\" (check, apply, status)\n", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ScriptedDir dir(c.replies);
    std::vector<std::string> args = c.args;
    // Goes in right after the command word, so the subcommand follows the flags, as in "update
    // --data-dir DIR apply". ParseSub then has to find the word among the arguments left after
    // them.
    args.insert(args.begin() + 1, {"--data-dir", dir.path()});
    const Outcome o = RunCaptured(args);
    std::string want = c.out;
    // The port is chosen when the server starts, so the expected text holds the word PORT in its
    // place. Only the first occurrence is replaced.
    if (const size_t at = want.find("PORT"); at != std::string::npos) {
      want.replace(at, 4, std::to_string(dir.server().port()));
    }
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, want);
    EXPECT_EQ(o.err, c.err);
    // An empty list means that the requests are not compared, not that none may be sent.
    if (!c.requests.empty()) {
      EXPECT_EQ(dir.server().requests(), c.requests);
    }
  }
}

TEST(ServicesTest, StatusAndStopNeedARunningServer) {
  // An empty directory with neither a port file nor a token, so the commands must report that no
  // server runs, with their own exit status, rather than fail on a missing file.
  base::TempDir dir("services-none");
  for (const char* command : {"status", "stop"}) {
    const Outcome o = RunCaptured({command, "--data-dir", dir.path()});
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "emberline: no emberline server is running for " + dir.path() + "\n");
  }
}

}  // namespace
}  // namespace emberline::cmd
