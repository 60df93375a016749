/*
 * Tests that run a real Reporter against fake statistics, fake settings and an HTTP hub on
 * loopback, with a clock that moves only when a test moves it. A test usually writes files into
 * the data directory, scripts the hub's answers, calls Pass by hand and then checks the returned
 * delay, the posts the hub received and the files left behind. Because the fixture owns the
 * directory, building a second Reporter in one test stands for a restart. Most tests stay on one
 * thread; those about cancelling, the Run loop and the local API use more, which is why the fakes
 * and the clock take locks.
 */
#include "telemetry/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "api/api.h"
#include "api/test_support.h"
#include "api/ws_fake.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "model/errors.h"

namespace emberline::telemetry {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Day statistics the test sets per day; a day without an entry is empty.
class FakeStats : public model::Stats {
 public:
  // Records the day before it may throw, so asked also counts reads that failed.
  model::DayStats DayStats(const base::Time& day) override {
    std::lock_guard lock(mu);
    const std::string name = DayOf(day);
    asked.push_back(name);
    if (fail) throw base::Error("database is locked");
    auto it = days.find(name);
    return it == days.end() ? model::DayStats{} : it->second;
  }
  std::mutex mu;
  std::map<std::string, model::DayStats> days;
  std::vector<std::string> asked;
  bool fail = false;
};

// Stores whatever it is given and does not look at the locks. An empty writes list after a refused
// switch therefore shows that the reporter itself stopped the change before it reached the
// settings.
class FakeSettings : public Settings {
 public:
  Switch Enabled() override {
    std::lock_guard lock(mu);
    return enabled;
  }
  Switch Experiments() override {
    std::lock_guard lock(mu);
    return experiments;
  }
  void SetEnabled(bool on) override {
    std::lock_guard lock(mu);
    enabled.value = on;
    writes.push_back(on ? "enabled=true" : "enabled=false");
  }
  void SetExperiments(bool on) override {
    std::lock_guard lock(mu);
    experiments.value = on;
    writes.push_back(on ? "experiments=true" : "experiments=false");
  }
  std::string Token() override { return "tok"; }
  std::string URL() override {
    std::lock_guard lock(mu);
    return url;
  }
  std::mutex mu;
  Switch enabled{true, false, ""};
  Switch experiments{true, false, ""};
  std::string url;
  std::vector<std::string> writes;
};

// A usage hub on 127.0.0.1 that answers from a script (202 once the script is used up).
class FakeHub {
 public:
  struct Reply {
    // The defaults let a script entry name just the fields it needs, such as {503, "busy"}, and
    // make a plain Reply the 202 that Serve falls back on.
    Reply(int s = 202, std::string b = "", std::string r = "", base::Duration d = {})
        : status(s), body(std::move(b)), retry_after(std::move(r)), delay(d) {}
    int status;
    std::string body;
    std::string retry_after;
    base::Duration delay;  // held this long (or until the hub goes) before answering
  };
  struct Received {
    std::string target, auth, agent, type, body;
  };

  FakeHub() : server_(std::make_shared<api::FuncHandler>([this](api::Exchange& ex) { Serve(ex); })) {}
  // Wakes a Serve that is still holding an answer back. Without this, tearing down a test with a
  // 30 s delay could leave that handler waiting long after the test is over.
  ~FakeHub() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
  }

  // The doubled slash at the end is deliberate input: the first test expects posts at
  // /hub/v1/reports, so the reporter has to trim the address before adding its path.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port) + "/hub//"; }
  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    script_.insert(script_.end(), replies.begin(), replies.end());
  }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Lists the day of each post in order of arrival, refused and repeated ones included, so a
  // retried day shows up once per try. Decode must accept every body received so far.
  std::vector<std::string> days() {
    std::vector<std::string> out;
    for (const Received& r : received()) out.push_back(Decode(r.body).day);
    return out;
  }
  // Counts requests since the hub was built, not since the call. A request counts on arrival,
  // before its answer, so the post may still be in progress when this returns.
  bool WaitForRequests(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
  }
  int answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }

 private:
  // Takes one script entry per request and records the request before holding the answer. The hold
  // waits on the condition variable, which gives up the mutex meanwhile, so the test can still
  // read the received requests and other requests can be served. With no delay the wait ends at
  // once.
  void Serve(api::Exchange& ex) {
    Reply reply;
    {
      std::unique_lock lock(mu_);
      const api::Request& q = ex.request();
      got_.push_back({std::string(q.target()), std::string(q[api::http::field::authorization]),
                      std::string(q[api::http::field::user_agent]),
                      std::string(q[api::http::field::content_type]), q.body()});
      if (!script_.empty()) {
        reply = script_.front();
        script_.pop_front();
      }
      cv_.notify_all();
      cv_.wait_for(lock, reply.delay, [&] { return closing_; });
      // Counted when the hold ends, before the response goes out. A post cancelled during its hold
      // is thus not counted at that moment.
      ++answered_;
    }
    // Beast writes HTTP/1.1 as 11.
    api::Response res{static_cast<api::http::status>(reply.status), 11};
    if (!reply.retry_after.empty()) res.set(api::http::field::retry_after, reply.retry_after);
    res.body() = reply.body;
    ex.Reply(std::move(res));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Reply> script_;
  std::vector<Received> got_;
  int answered_ = 0;
  bool closing_ = false;
  // Declared last so that it is built after the mutex, queue and counters its handler uses, and
  // destroyed before them.
  api::testing::RunningServer server_;
};

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { settings_->url = hub_.url(); }

  // Every reporter made here shares the fixture's data directory, statistics, settings and clock.
  // The negative jitter turns off the random wait after midnight, so delays can be compared
  // exactly, and the negative default for announce keeps the extra report of a new version out of
  // tests that are not about it.
  std::unique_ptr<Reporter> Make(base::Duration announce = -1s) {
    Options o;
    o.data_dir = dir_.Join("data");
    // System and processor are left empty so that the reporter fills them in; the first test
    // expects linux and amd64.
    o.build = {"1.2.3", "", "", "public", "appimage"};
    o.stats = stats_;
    o.settings = settings_;
    o.log = base::Logger();
    o.send_jitter = -1s;
    o.announce_delay = announce;
    // Copied here, so a test must set timeout_ before calling Make. The read error and the clock
    // are looked up through this at each use and may change later.
    o.timeout = timeout_;
    o.read_file = [this](const std::string& path) {
      if (read_error_) throw *read_error_;
      return base::ReadFile(path);
    };
    o.now = [this] {
      std::lock_guard lock(clock_mu_);
      return now_;
    };
    return std::make_unique<Reporter>(std::move(o));
  }
  void SetNow(const std::string& t) {
    std::lock_guard lock(clock_mu_);
    now_ = base::ParseRfc3339(t);
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(clock_mu_);
    now_ = now_.Add(d);
  }
  std::string File(const std::string& name) { return base::ReadFile(dir_.Join("data/" + name)); }
  void WriteState(const std::string& json) {
    base::MakePrivateDir(dir_.Join("data"));
    base::WriteFileAtomic(dir_.Join("data/metrics-state.json"), json);
  }
  // Puts a file straight into the queue, past the reporter, under the name it looks for: the day
  // plus .json. A reporter that already exists finds it on its next pass.
  void Queue(const std::string& day, const std::string& bytes) {
    base::MakePrivateDir(dir_.Join("data/metrics-queue"));
    base::WriteFileAtomic(dir_.Join("data/metrics-queue/" + day + ".json"), bytes);
  }
  // A queued report of the day with a session, as the reporter writes it.
  static std::string Report(const std::string& day, bool ping_context = false) {
    model::DayStats s;
    s.day = day;
    s.sessions[model::Harness::kClaude] = 1;
    if (ping_context) s.ping_context = {{model::Harness::kClaude, "op", 60'000, 2}};
    // The experiment row is what raises the report to schema 2: the refusal test still sees 2 once
    // the ping-context rows are gone, and the test with experiment summaries off sees 1.
    model::ExperimentSum e;
    e.experiment = "x";
    e.arm = "ping";
    s.experiments = {e};
    return Encode(BuildReport("id", Build{"1.2.3", "", "", "", ""}, s));
  }
  // Data enough to make a day worth reporting. The day field stays blank, so the date the hub sees
  // does not come from here.
  static model::DayStats Busy() {
    model::DayStats s;
    s.sessions[model::Harness::kCodex] = 2;
    return s;
  }

  base::TempDir dir_;
  FakeHub hub_;
  std::shared_ptr<FakeStats> stats_ = std::make_shared<FakeStats>();
  std::shared_ptr<FakeSettings> settings_ = std::make_shared<FakeSettings>();
  base::Duration timeout_{0};
  std::optional<base::Error> read_error_;
  std::mutex clock_mu_;
  base::Time now_ = base::ParseRfc3339("2026-03-07T10:00:00Z");
  base::Context ctx_;
};

// On a first start "through" is set to yesterday, so nothing from before the installation is
// reported, and today is noted as seen. The first pass returns the 10 min announce delay because
// that comes before midnight.
TEST_F(ReporterTest, FirstStartQueuesAndSendsTodayAfterTheAnnounceDelayOnce) {
  auto r = Make(10min);
  EXPECT_EQ(r->Pass(ctx_), 10min);
  EXPECT_EQ(File("metrics-state.json"),
            "{\n  \"active\": true,\n  \"through\": \"2026-03-06\",\n  \"seen\": [\n"
            "    \"2026-03-07\"\n  ]\n}");
  EXPECT_TRUE(hub_.received().empty());

  Advance(10min);
  EXPECT_EQ(r->Pass(ctx_), 13h + 50min);  // until the next midnight
  const auto got = hub_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/hub/v1/reports");
  EXPECT_EQ(got[0].auth, "Bearer tok");
  EXPECT_EQ(got[0].agent, "emberline/1.2.3");
  EXPECT_EQ(got[0].type, "application/json");
  // The type needs its namespace here because the fixture's own Report function hides it.
  const telemetry::Report sent = Decode(got[0].body);
  EXPECT_EQ(sent.schema, 1);
  EXPECT_EQ(sent.day, "2026-03-07");
  EXPECT_EQ(sent.os, "linux");
  EXPECT_EQ(sent.arch, "amd64");
  // The file ends in a newline that the id in reports and in the status does not have.
  const std::string id = File("install-id");
  EXPECT_EQ(id, sent.install_id + "\n");
  EXPECT_EQ(r->Status().install_id, sent.install_id);
  EXPECT_THAT(File("metrics-state.json"), HasSubstr("\"lastSent\": \"2026-03-07T10:10:00Z\""));
  EXPECT_THAT(File("metrics-state.json"), HasSubstr("\"announced\": \"1.2.3\""));
  EXPECT_EQ(r->Status().queued, 0);

  // A second start on the same day with the same version announces nothing.
  r = Make(10min);
  // An hour is well past the 10 min announce delay, so the version stored as announced is what
  // holds back a second report.
  Advance(1h);
  r->Pass(ctx_);
  EXPECT_EQ(hub_.received().size(), 1u);

  // After midnight the finished day goes out.
  SetNow("2026-03-08T00:05:00Z");
  r->Pass(ctx_);
  // The 7th appears twice on purpose: first as the announcement sent during the day, then as the
  // report of the finished day. Its statistics are empty, and it is due because it was seen.
  EXPECT_THAT(hub_.days(), ElementsAre("2026-03-07", "2026-03-07"));
}

TEST_F(ReporterTest, AfterDowntimeQueuesOnlyTheLastThirtyDaysWithDataOrSeen) {
  stats_->days["2026-01-30"] = Busy();  // 36 days back: past the floor
  stats_->days["2026-02-20"] = Busy();
  WriteState(R"({"active": true, "through": "2026-01-20", "seen": ["2026-01-25", "2026-03-04"]})");
  Queue("2026-01-31", Report("2026-01-31"));  // too old to send
  auto r = Make();
  r->Pass(ctx_);
  // The floor is 30 days before 2026-03-07: 7 days back is 28 February and 23 more is 5 February.
  // From there to 6 March is 24 + 6 = 30 days, each asked for once.
  EXPECT_EQ(stats_->asked.front(), "2026-02-05");
  EXPECT_EQ(stats_->asked.back(), "2026-03-06");
  EXPECT_EQ(stats_->asked.size(), 30u);
  EXPECT_THAT(hub_.days(), ElementsAre("2026-02-20", "2026-03-04"));
  const std::string state = File("metrics-state.json");
  EXPECT_THAT(state, HasSubstr("\"through\": \"2026-03-06\""));
  EXPECT_THAT(state, HasSubstr("\"seen\": [\n    \"2026-03-04\",\n    \"2026-03-07\"\n  ]"));

  // A failing statistics read keeps "through" where it was, to try again.
  stats_->fail = true;
  SetNow("2026-03-09T01:00:00Z");
  r->Pass(ctx_);
  EXPECT_THAT(File("metrics-state.json"), HasSubstr("\"through\": \"2026-03-06\""));
  stats_->fail = false;
  // The clock has not moved since the failed pass, so a failed statistics read does not start the
  // back-off that a failed post does.
  r->Pass(ctx_);
  EXPECT_THAT(hub_.days(), ElementsAre("2026-02-20", "2026-03-04", "2026-03-07"));  // the 8th was not seen
}

TEST_F(ReporterTest, RetriesWithGrowingBackOffAndKeepsLaterDaysBehind) {
  Queue("2026-03-05", Report("2026-03-05"));
  Queue("2026-03-06", Report("2026-03-06"));
  hub_.Script({{503, "busy"}, {503, ""}, {503, ""}});
  auto r = Make();
  // The delay doubles from the default 1 min and is then spread from half to one and a half times:
  // 1 min gives 30 to 90 s, 2 min gives 1 to 3 min, 4 min gives 2 to 6 min.
  const std::pair<base::Duration, base::Duration> windows[] = {{30s, 90s}, {1min, 3min}, {2min, 6min}};
  for (size_t i = 0; i < 3; ++i) {
    const base::Duration delay = r->Pass(ctx_);
    EXPECT_GE(delay, windows[i].first) << i;
    EXPECT_LT(delay, windows[i].second) << i;
    EXPECT_EQ(hub_.received().size(), i + 1);
    // The same delay again shows that the time of the next try is stored, not drawn anew in each
    // pass. Advancing by exactly this delay makes the post due.
    EXPECT_EQ(r->Pass(ctx_), delay);  // not due yet: nothing is posted
    EXPECT_EQ(hub_.received().size(), i + 1);
    if (i == 0) {
      EXPECT_EQ(r->Status().last_error, "could not send the report for 2026-03-05: HTTP 503: busy");
    }
    Advance(delay);
  }
  EXPECT_EQ(r->Status().queued, 2);
  r->Pass(ctx_);
  EXPECT_THAT(hub_.days(), ElementsAre("2026-03-05", "2026-03-05", "2026-03-05", "2026-03-05", "2026-03-06"));
  EXPECT_EQ(r->Status().last_error, "");
  EXPECT_EQ(r->Status().queued, 0);
}

TEST_F(ReporterTest, TooManyRequestsWaitsForRetryAfterInWholeSecondsOnly) {
  const struct {
    std::string retry_after;
    base::Duration min, max;
  } cases[] = {
      {"600", 600s, 601s},
      {"99999", 6h, 6h + 1s},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 30s, 90s},  // not a number of seconds: the back-off applies
      {"-5", 30s, 90s},
  };
  // Each round starts a new reporter, which forgets the back-off of the round before, so every
  // case is measured as a first failure. 99999 s is nearly 28 h and is cut to the 6 h retry limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after);
    Queue("2026-03-06", Report("2026-03-06"));
    hub_.Script({{429, "", c.retry_after}});
    auto r = Make();
    const base::Duration delay = r->Pass(ctx_);
    EXPECT_GE(delay, c.min);
    EXPECT_LT(delay, c.max);
    EXPECT_EQ(r->Status().queued, 1);
  }
  EXPECT_EQ(RetryAfter(" 12 "), 12s);
  EXPECT_EQ(RetryAfter("1.5"), 0s);
  // Too large for 64 bits. Like other unusable values it gives 0, which leaves the wait to the
  // back-off.
  EXPECT_EQ(RetryAfter("99999999999999999999"), 0s);
}

TEST_F(ReporterTest, RefusalsDropTheReportAndSchemaRefusalsRetryOnceWithoutPingContext) {
  Queue("2026-03-04", Report("2026-03-04", true));
  Queue("2026-03-05", Report("2026-03-05"));
  Queue("2026-03-06", Report("2026-03-06"));
  const std::string long_body(300, 'x');
  // One pass uses all four answers: the 4th is refused and resent without its ping-context rows,
  // the 5th has none to remove and is dropped, and the 6th is dropped for its 401. A refusal,
  // unlike a 503, does not stop the queue.
  hub_.Script(
      {{400, "schema: must be 1 or 2"}, {202, ""}, {400, " schema: must be 1 or 2 "}, {401, long_body}});
  auto r = Make();
  r->Pass(ctx_);
  const auto got = hub_.received();
  ASSERT_EQ(got.size(), 4u);
  const telemetry::Report resent = Decode(got[1].body);
  EXPECT_EQ(resent.day, "2026-03-04");
  EXPECT_TRUE(resent.ping_context.empty());
  EXPECT_EQ(resent.schema, 2);
  EXPECT_EQ(Decode(got[2].body).day, "2026-03-05");  // no ping-context rows: dropped at once
  EXPECT_EQ(Decode(got[3].body).day, "2026-03-06");
  EXPECT_EQ(r->Status().queued, 0);
  // The 300-character body is left out of the message, while the short one below is added with its
  // newline trimmed.
  EXPECT_EQ(r->Status().last_error, "the hub refused the report for 2026-03-06: HTTP 401");

  Queue("2026-03-06", Report("2026-03-06"));
  hub_.Script({{401, "bad token\n"}});
  r->Pass(ctx_);
  EXPECT_EQ(r->Status().last_error, "the hub refused the report for 2026-03-06: HTTP 401: bad token");
}

TEST_F(ReporterTest, SwitchingOffCancelsASlowPostAndDeletesTheQueue) {
  Queue("2026-03-06", Report("2026-03-06"));
  // The first answer leaves an error in the status, so the check further down can show that a
  // cancelled post does not replace it with one of its own.
  hub_.Script({{503, "down"}, {202, "", "", 30s}});
  auto r = Make();
  r->Pass(ctx_);
  // Past the 90 s upper end of the first back-off, so the next pass posts again.
  Advance(10min);
  std::thread pass([&] { r->Pass(ctx_); });
  // The switch must come while the post is held open, or there would be nothing to cancel.
  ASSERT_TRUE(hub_.WaitForRequests(2));
  r->SetEnabled(false);
  pass.join();
  EXPECT_EQ(hub_.answered(), 1);  // the post ended before the hub answered
  EXPECT_FALSE(base::PathExists(dir_.Join("data/metrics-queue")));
  const apitypes::MetricsStatus s = r->Status();
  EXPECT_EQ(s.last_error, "could not send the report for 2026-03-06: HTTP 503: down");
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.queued, 0);
  EXPECT_THAT(File("metrics-state.json"), HasSubstr("\"active\": false"));

  // Back on: the time it was off is never reported.
  stats_->days["2026-03-05"] = Busy();
  r->SetEnabled(true);
  EXPECT_THAT(File("metrics-state.json"), HasSubstr("\"through\": \"2026-03-06\""));
  r->Pass(ctx_);
  // Switching on moved "through" to yesterday, so the busy 5th is never queued and the count stays
  // at the two earlier posts.
  EXPECT_EQ(hub_.received().size(), 2u);
}

TEST_F(ReporterTest, ATimedOutPostIsRetried) {
  timeout_ = 200ms;
  Queue("2026-03-06", Report("2026-03-06"));
  hub_.Script({{202, "", "", 5s}});
  auto r = Make();
  r->Pass(ctx_);
  EXPECT_EQ(r->Status().queued, 1);
  EXPECT_THAT(r->Status().last_error, HasSubstr("could not send the report for 2026-03-06: "));
}

TEST_F(ReporterTest, TheQueueSurvivesARestartWithNothingSentTwiceOrLost) {
  stats_->days["2026-03-05"] = Busy();
  stats_->days["2026-03-06"] = Busy();
  WriteState(R"({"active": true, "through": "2026-03-04"})");
  hub_.Script({{500, ""}});
  auto r = Make();
  r->Pass(ctx_);
  EXPECT_EQ(r->Status().queued, 2);
  // The old reporter goes before the new one is built, so the two never work on the same files at
  // once.
  r.reset();

  r = Make();  // the retry state is not kept: the new reporter tries at once
  r->Pass(ctx_);
  // Finds the queue empty and must post nothing. The three days below are the failed try of the
  // 5th, its retry and the 6th.
  r->Pass(ctx_);
  EXPECT_THAT(hub_.days(), ElementsAre("2026-03-05", "2026-03-05", "2026-03-06"));
  EXPECT_EQ(r->Status().queued, 0);
}

TEST_F(ReporterTest, AQueuedReportIsDroppedOnlyWhenItCannotBeDecoded) {
  Queue("2026-03-04", "{not json");
  Queue("2026-03-05", Report("2026-03-05"));
  auto r = Make();

  // A passing failure (too many open files): the report stays for later.
  read_error_ = base::ErrnoError("open", "2026-03-04.json", EMFILE);
  const base::Duration delay = r->Pass(ctx_);
  read_error_.reset();
  EXPECT_GE(delay, 30s);
  EXPECT_LT(delay, 90s);
  EXPECT_TRUE(base::PathExists(dir_.Join("data/metrics-queue/2026-03-04.json")));
  EXPECT_TRUE(hub_.received().empty());

  // The file can be read now but not decoded, so it is deleted, and the 5th behind it goes out in
  // the same pass.
  Advance(delay);
  r->Pass(ctx_);
  EXPECT_FALSE(base::PathExists(dir_.Join("data/metrics-queue/2026-03-04.json")));
  EXPECT_THAT(hub_.days(), ElementsAre("2026-03-05"));
}

TEST_F(ReporterTest, LocksAndAMissingHubRefuseTheSwitches) {
  settings_->url.clear();
  auto r = Make();
  apitypes::MetricsStatus s = r->Status();
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.queued, 0);
  const std::function<void()> calls[] = {[&] { r->SetEnabled(false); }, [&] { r->SetExperiments(false); },
                                         [&] { (void)r->Preview(); }};
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::is(e, model::ErrUnavailable));
      EXPECT_STREQ(e.what(), "not available in this installation: this build has no usage hub");
    }
  }

  settings_->url = hub_.url();
  settings_->enabled = {true, true, "admin"};
  // Asking for the value that is already locked in changes nothing, so it is accepted, without a
  // write. Only the opposite value runs into the lock.
  EXPECT_NO_THROW(r->SetEnabled(true));
  try {
    r->SetEnabled(false);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::is(e, model::ErrLocked));
  }
  EXPECT_TRUE(settings_->writes.empty());
  s = r->Status();
  EXPECT_TRUE(s.locked);
  EXPECT_EQ(s.locked_by, "admin");
  EXPECT_EQ(s.experiments_locked_by, "");
  // The two switches have separate locks: this one still works while the reports switch is held by
  // admin.
  r->SetExperiments(false);
  EXPECT_THAT(settings_->writes, ElementsAre("experiments=false"));
}

TEST_F(ReporterTest, ExperimentSummariesOffLeaveThemOutOfQueuedReports) {
  Queue("2026-03-06", Report("2026-03-06"));
  settings_->experiments.value = false;
  auto r = Make();
  // The preview is the oldest queued report as it would be sent now. The file was queued with an
  // experiment row, so the switch is applied when the report is used, not just when it is built.
  const telemetry::Report preview = Decode(r->Preview());
  EXPECT_EQ(preview.day, "2026-03-06");
  EXPECT_TRUE(preview.experiments.empty());
  EXPECT_EQ(preview.schema, 1);
  r->Pass(ctx_);
  ASSERT_EQ(hub_.received().size(), 1u);
  EXPECT_THAT(hub_.received()[0].body, ::testing::Not(HasSubstr("experiments")));
  // With the queue empty the preview is today's report.
  EXPECT_EQ(Decode(r->Preview()).day, "2026-03-07");
}

TEST_F(ReporterTest, InstallIdIsALowerCaseVersionFourUuid) {
  base::MakePrivateDir(dir_.Join("data"));
  // Upper-case digits make this id count as missing, so the status shows none until the preview
  // has to make one and overwrites the file.
  base::WriteFileAtomic(dir_.Join("data/install-id"), "0F8FAD5B-D9CB-469F-A165-70867728950E\n");
  auto r = Make();
  EXPECT_EQ(r->Status().install_id, "");
  const std::string made = Decode(r->Preview()).install_id;
  EXPECT_EQ(File("install-id"), made + "\n");
  EXPECT_EQ(made.size(), 36u);
  // In the UUID text form, index 14 is the version digit and index 19 holds the variant, which is
  // 8, 9, a or b.
  EXPECT_EQ(made[14], '4');
  EXPECT_NE(std::string("89ab").find(made[19]), std::string::npos);
  EXPECT_EQ(made, Make()->Status().install_id);  // read back by the next start

  std::vector<std::string> seen;
  auto cancel = r->Subscribe([&](const apitypes::MetricsStatus& s) { seen.push_back(s.install_id); });
  r->ResetID();
  // Checked without waiting, so the callback has to run before ResetID returns.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0], made);
  EXPECT_EQ(File("install-id"), seen[0] + "\n");
  r->MarkNoticed();
  r->MarkNoticed();  // no change, no notice
  EXPECT_EQ(seen.size(), 2u);
  cancel();
  r->ResetID();
  EXPECT_EQ(seen.size(), 2u);
}

// The notice is marked noticed only once that is written: a failed write is reported and changes
// nothing, so what the caller was told is what the next start finds.
TEST_F(ReporterTest, ANoticeThatCannotBeWrittenStaysUnnoticed) {
  // A directory with something in it cannot be replaced by renaming a file over it, so each write
  // of the state fails, while loading treats it as no state at all.
  base::MakePrivateDir(dir_.Join("data/metrics-state.json/taken"));  // the state file cannot be replaced
  auto r = Make();
  int notices = 0;
  auto cancel = r->Subscribe([&](const apitypes::MetricsStatus&) { ++notices; });
  EXPECT_THROW(r->MarkNoticed(), base::Error);
  EXPECT_FALSE(r->Status().noticed);
  EXPECT_EQ(notices, 0);

  std::filesystem::remove_all(dir_.Join("data/metrics-state.json"));
  r->MarkNoticed();
  EXPECT_TRUE(r->Status().noticed);
  EXPECT_EQ(notices, 1);
  cancel();
  EXPECT_TRUE(Make()->Status().noticed);
}

TEST_F(ReporterTest, RunPassesAgainWhenPokedAndStopsWithItsContext) {
  Queue("2026-03-05", Report("2026-03-05"));
  auto r = Make();
  base::CancelContext run = base::WithCancel(ctx_);
  std::thread loop([&] { r->Run(run.ctx); });
  // Shows that the loop has begun its first pass before the second file is added. The clock stands
  // at 10:00, so without a poke the next pass would be 14 h away.
  ASSERT_TRUE(hub_.WaitForRequests(1));
  Queue("2026-03-06", Report("2026-03-06"));
  r->SetEnabled(true);  // a switch pokes the loop, which would otherwise sleep until midnight
  ASSERT_TRUE(hub_.WaitForRequests(2));
  run.cancel();
  loop.join();
  EXPECT_THAT(hub_.days(), ElementsAre("2026-03-05", "2026-03-06"));
}

// The local API over a real reporter: its routes answer from the reporter and its own notices become
// the "metrics" events of the stream, one per change.
TEST_F(ReporterTest, TheApiServesTheReporterAndForwardsItsNotices) {
  auto reporter = std::shared_ptr<Reporter>(Make().release());
  api::Options o;
  o.service = std::make_shared<api::testing::FakeProjectsService>();
  o.metrics = reporter;
  o.token = "t0k";
  o.log = base::Logger();
  // Started without a handler because the API's options need the port, which is known only once
  // the server is listening.
  api::testing::RunningServer api(nullptr);
  o.port = api.port;
  api.server.SetHandler(api::New(std::move(o)));
  // Sends one raw request with the token and the Host header for this port. With no response it
  // returns status 0 and an empty body, so the caller's checks fail instead of reading a missing
  // result.
  const auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    api::testing::RawClient c(api.port);
    auto res =
        c.RoundTrip(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api.port) +
                    "\r\nX-Emberline-Token: t0k\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(res) << target;
    return res ? std::make_pair(static_cast<int>(res->result_int()), res->body())
               : std::make_pair(0, std::string());
  };

  boost::asio::io_context ioc;
  boost::beast::websocket::stream<api::tcp::socket> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), api.port});
  // Opened before the first change so that its event is not missed.
  ws.handshake("127.0.0.1:" + std::to_string(api.port), "/api/ws?token=t0k");
  // Skips events of other types and blocks until a "metrics" one arrives.
  const auto next_metrics = [&] {
    for (;;) {
      boost::beast::flat_buffer buf;
      ws.read(buf);
      const base::Json j = base::ParseJson(boost::beast::buffers_to_string(buf.data()));
      if (j.at("type") == "metrics") return j.at("data");
    }
  };

  auto [status, body] = call("GET", "/api/metrics");
  EXPECT_EQ(status, 200);
  // Compared as exact text, so the order of the keys counts too. The install id, last sent time
  // and last error are absent while they are empty.
  EXPECT_EQ(body, R"({"available":true,"enabled":true,"locked":false,"endpoint":")" + hub_.url() +
                      R"(","queued":0,"experiments":true,"experimentsLocked":false,"noticed":false})"
                      "\n");

  std::tie(status, body) = call("PUT", "/api/metrics", R"({"noticed": true})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(base::ParseJson(body)["noticed"], true);
  std::tie(status, body) = call("PUT", "/api/metrics", R"({"enabled": false})");
  EXPECT_EQ(status, 200);
  // Both changes were made before this read, yet the first event still shows reports enabled: each
  // event carries the status as it was at its own change.
  base::Json event = next_metrics();
  EXPECT_EQ(event["noticed"], true);
  EXPECT_EQ(event["enabled"], true);
  event = next_metrics();  // the next change, not a second copy of the first
  EXPECT_EQ(event["enabled"], false);

  std::tie(status, body) = call("GET", "/api/metrics/preview");
  EXPECT_EQ(status, 200);
  const telemetry::Report preview = Decode(body);
  EXPECT_EQ(preview.day, "2026-03-07");
  std::tie(status, body) = call("POST", "/api/metrics/reset-id");
  EXPECT_EQ(status, 200);
  const std::string id = base::ParseJson(body)["installId"];
  EXPECT_NE(id, preview.install_id);
  // Also shows that the preview, which made the first id, sent no event: that event would have
  // come first, with the old id.
  EXPECT_EQ(next_metrics()["installId"], id);

  // Locked off while the request asks for on, so this is a real change and is refused.
  settings_->enabled = {false, true, "admin"};
  std::tie(status, body) = call("PUT", "/api/metrics", R"({"enabled": true})");
  EXPECT_EQ(status, 403);
  EXPECT_THAT(body, HasSubstr("This setting is locked"));
  boost::beast::error_code ec;
  // The overload with an error code keeps a failed close from throwing at the end of the test.
  ws.next_layer().close(ec);
}

}  // namespace
}  // namespace emberline::telemetry
