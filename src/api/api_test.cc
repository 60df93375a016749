/*
 * Drives the API handler over real loopback connections and compares statuses, headers and often
 * whole bodies. `ApiTest` puts it in front of scripted fakes: a test sets canned values or an
 * error, starts the server, sends requests and reads back the recorded calls. Another test runs
 * the routes over the real scheduler. The tests of kept replies steer a change count, hold the
 * server's single worker, or walk the real scheduler through a list of changes, to pin down when a
 * reply may be reused. A handler needs the port it is served on, so the server starts first and
 * gets its handler afterwards.
 */
#include "api/api.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "api/test_support.h"
#include "base/error.h"
#include "base/json.h"
#include "model/errors.h"
#include "model/json.h"
#include "scheduler/test_support.h"
#include "store/store.h"

namespace emberline::api {
namespace {

// Used both for the handler's options and for the request header; with two different values the
// guard would answer 401.
constexpr const char* kToken = "tok-0123456789";

// A scripted service: every operation records its call and returns the canned value, or throws `error`
// when set. Thread-safe enough for one request at a time.
class FakeService : public model::Service {
 public:
  void CancelPlan(const base::Context&, const std::string& key) override { Call("CancelPlan " + key); }
  // `JsonNumber` keeps the recorded text short, so the expected calls read "ExtendPlan claude:a
  // 0.5" or "StartPlan claude:a 2".
  model::Plan ExtendPlan(const base::Context&, const std::string& key, double hours) override {
    Call("ExtendPlan " + key + " " + base::JsonNumber(hours));
    return plan;
  }
  model::Plan KeepIndefinitely(const base::Context&, const std::string& key) override {
    Call("KeepIndefinitely " + key);
    return plan;
  }
  // An open end is recorded as 0001-01-01T00:00:00Z, which makes a bound that was left out visible
  // in the call list.
  model::LedgerPage Ledger(const base::Time& from, const base::Time& to) override {
    Call("Ledger " + base::FormatRfc3339(from) + " " + base::FormatRfc3339(to));
    return ledger;
  }
  model::Missed Missed(const base::Time& since) override {
    Call("Missed " + base::FormatRfc3339(since));
    return missed;
  }
  model::PingRecord PingNow(const base::Context&, const std::string& key) override {
    Call("PingNow " + key);
    return ping;
  }
  std::vector<model::PingRecord> Pings(const std::string& key, int64_t limit) override {
    Call("Pings " + key + " " + std::to_string(limit));
    return pings;
  }
  model::Plan ResumePlan(const base::Context&, const std::string& key) override {
    Call("ResumePlan " + key);
    return plan;
  }
  // This read, `Sessions` and `Settings` do not go through `Call`: they record nothing, and a set
  // `error` does not make them fail. The tables that expect no call depend on it.
  std::optional<model::SessionView> Session(const std::string& key) override {
    for (const auto& v : views) {
      if (v.session.key == key) return v;
    }
    return std::nullopt;
  }
  std::vector<model::SessionView> Sessions() override { return views; }
  model::Settings Settings() override { return settings; }
  model::Plan StartPlan(const base::Context&, const std::string& key, double hours) override {
    Call("StartPlan " + key + " " + base::JsonNumber(hours));
    return plan;
  }
  // The cancel function shares ownership of the queue, so closing it works whoever lets go of it
  // first.
  model::Subscription Subscribe() override {
    auto q = std::make_shared<base::BoundedQueue<model::Event>>(64);
    return {q, [q] { q->Close(); }};
  }
  // Recorded before it is stored, so with `error` set the settings stay as they were. Otherwise
  // later reads see the new ones.
  model::Settings UpdateSettings(const base::Context&, const model::Settings& s) override {
    Call("UpdateSettings " + model::ToJson(s));
    settings = s;
    return settings;
  }

  // Returns a copy made under the lock, because requests append from the server's threads.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::optional<base::Error> error;
  std::vector<model::SessionView> views;
  model::Plan plan;
  model::PingRecord ping;
  std::vector<model::PingRecord> pings;
  model::LedgerPage ledger;
  model::Missed missed;
  model::Settings settings;

 protected:
  // The call is noted before `error` is thrown, so a failed operation shows in the list too. What
  // is thrown is a copy, and the error stays set for the next request until the test changes it.
  void Call(std::string what) {
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(what));
    }
    if (error) throw *error;
  }

  // Guards `calls` only. The canned values are plain fields, to be set while no request is reading
  // them.
  std::mutex mu;
  std::vector<std::string> calls;
};

// A service with project rules and start-up progress as well.
class FakeFullService : public FakeService, public model::Projects, public Starter {
 public:
  std::vector<model::ProjectRule> ProjectRules() override { return rules; }
  void RemoveProjectRule(const base::Context&, const std::string& project) override {
    Call("RemoveProjectRule " + project);
  }
  model::ProjectRule SetProjectRule(const base::Context&, const model::ProjectRule& rule) override {
    Call("SetProjectRule " + model::ToJson(rule));
    model::ProjectRule stored = rule;
    // The stamp makes the returned rule differ from the one passed in, so a test can tell that the
    // route sends the service's record and not its own.
    stored.created_at = base::ParseRfc3339("2026-03-07T12:00:00Z");
    return stored;
  }
  // Not ready, unlike the default for a service without start-up progress, so the two cannot be
  // confused.
  model::Startup Startup() override { return {false, "Reading sessions"}; }

  std::vector<model::ProjectRule> rules;
};

class FakeUpdater : public apitypes::Updater {
 public:
  void Apply(const base::Context& ctx) override {
    // Kept past the request, so that the test can look at the context once the reply is out.
    applied = ctx;
    if (apply_error) throw *apply_error;
  }
  void Check(const base::Context&) override {
    ++checks;
    if (check_error) {
      // The failure is put into the status before the throw. The test can then see the route
      // answer 200 with this status instead of an error.
      status.state = "error";
      status.error = check_error->what();
      throw *check_error;
    }
  }
  apitypes::UpdateStatus Status() override { return status; }
  // Does not store the callback, so no update event is sent in these tests; the cancel function
  // has nothing to do.
  apitypes::Cancel Subscribe(std::function<void(const apitypes::UpdateStatus&)>) override {
    return [] {};
  }

  apitypes::UpdateStatus status;
  std::optional<base::Error> check_error;
  std::optional<base::Error> apply_error;
  std::optional<base::Context> applied;
  int checks = 0;
};

// Implements no notifier, so a change made through the API takes the branch of the handler that
// sends the stream event itself.
class FakeMetrics : public apitypes::Metrics {
 public:
  // The assignment is an argument and therefore happens before `Step` runs: one expression changes
  // the status and records the name.
  void MarkNoticed() override { Step("MarkNoticed", status.noticed = true); }
  std::string Preview() override {
    if (preview_error) throw *preview_error;
    return R"({"day":"2026-03-07","n":1})";
  }
  void ResetID() override { Step("ResetID", status.install_id = "new-id"); }
  void SetEnabled(bool on) override { Step("SetEnabled", status.enabled = on); }
  void SetExperiments(bool on) override {
    // Thrown ahead of `Step`, so a refused setting leaves neither a record nor a changed status.
    if (experiments_error) throw *experiments_error;
    Step("SetExperiments", status.experiments = on);
  }
  apitypes::MetricsStatus Status() override { return status; }

  apitypes::MetricsStatus status;
  std::vector<std::string> steps;
  std::optional<base::Error> experiments_error;
  std::optional<base::Error> preview_error;

 private:
  template <class T>
  void Step(const char* name, const T&) {
    steps.emplace_back(name);
  }
};

struct Reply {
  // Stays 0 when no answer came.
  int status = 0;
  std::string body;
  http::response<http::string_body> res;
  base::Json Json() const { return base::ParseJson(body); }
  // For refusals: reads the "error" text of the JSON body.
  std::string Error() const { return Json()["error"].get<std::string>(); }
};

// One request over a new loopback connection, with the token, and a JSON content type for methods other
// than GET and HEAD; `extra` holds further header lines, each ending in "\r\n".
Reply Call(uint16_t port, const std::string& method, const std::string& target, const std::string& body = {},
           const std::string& extra = {}) {
  // The Host header has to carry the server's port, because the guard compares the two.
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nX-Emberline-Token: " + kToken + "\r\n";
  if (method != "GET" && method != "HEAD") text += "Content-Type: application/json\r\n";
  // The length is sent even when the body is empty, and `extra` has to end its own lines to keep
  // the header block whole.
  text += extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  testing::RawClient c(port);
  // A reply to HEAD announces a length but sends no body; the flag keeps the reader from waiting
  // for one.
  auto res = c.RoundTrip(text, method == "HEAD");
  EXPECT_TRUE(res) << method << " " << target;
  // The failure is already noted above. The empty reply lets the caller go on, and its status 0
  // fails the next comparison.
  if (!res) return {};
  return {static_cast<int>(res->result_int()), res->body(), *res};
}

// The full API over the service on a real loopback server.
std::unique_ptr<testing::RunningServer> ServeApi(std::shared_ptr<model::Service> service,
                                                 ServerOptions server = {}) {
  // Started without a handler, since the port is known only once the server listens and the
  // handler must be told it.
  auto running = std::make_unique<testing::RunningServer>(nullptr, std::move(server));
  Options opts;
  opts.service = std::move(service);
  opts.token = kToken;
  opts.port = running->port;
  opts.info.version = "1.2.3";
  opts.log = base::Logger();
  running->server.SetHandler(New(opts));
  return running;
}

// The handler on a real server, driven over loopback like a command-line client would.
class ApiTest : public ::testing::Test {
 protected:
  void Start(Options opts = {}) {
    // With an upstream the service stays absent, which gives proxy mode.
    if (!opts.service && !opts.upstream) opts.service = service_;
    opts.token = kToken;
    opts.info.version = "1.2.3";
    opts.log = base::Logger();
    // A fixed clock makes the default of "since" exact: seven days back is 2026-02-28T12:00:00Z.
    opts.now = [] { return base::ParseRfc3339("2026-03-07T12:00:00Z"); };
    // A second `Start` in the same test replaces the server, so requests after it go to a new
    // port.
    running_ = std::make_unique<testing::RunningServer>(nullptr);
    opts.port = running_->port;
    running_->server.SetHandler(New(std::move(opts)));
  }

  Reply Call(const std::string& method, const std::string& target, const std::string& body = {},
             const std::string& extra = {}) {
    // The member hides the free function of the same name, hence the qualifier.
    return api::Call(running_->port, method, target, body, extra);
  }

  // Declared ahead of `running_`, so the server goes first when the fixture is destroyed.
  std::shared_ptr<FakeFullService> service_ = std::make_shared<FakeFullService>();
  std::unique_ptr<testing::RunningServer> running_;
};

model::SessionView View(const std::string& key) {
  model::SessionView v;
  v.session.key = key;
  v.session.harness = model::Harness::kClaude;
  v.session.title = "a <title>";
  return v;
}

TEST_F(ApiTest, RoutesAnswerWithTheServiceRecords) {
  // The fake is filled before `Start`, while no request can be reading it.
  service_->views = {View("claude:a"), View("claude:b")};
  service_->plan.id = 7;
  service_->plan.key = "claude:a";
  service_->plan.state = model::PlanState::kActive;
  service_->ping.id = "00112233aabbccdd";
  service_->pings = {service_->ping};
  service_->rules = {{"/src/app", 4, false, base::ParseRfc3339("2026-03-01T00:00:00Z")}};
  service_->ledger.totals.pings = 3;
  service_->missed.hours = 168;
  Start();

  // The expected texts come from the records' own encoder, so the table checks that a route sends
  // exactly that encoding.
  const std::string view_a = model::ToJson(service_->views[0]);
  const std::string plan = model::ToJson(service_->plan);
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;  // the exact body without its line feed
    std::string call;   // the service call it made; empty for none
  };
  // The row with "%3A" shows that the key is decoded before the service sees it, and "%2B" is the
  // encoded plus sign of the offset +01:00. The limits cover the default of 50, a value passed
  // through and the cut to 1000. A null amount beside a true flag, or an amount beside a false
  // one, counts as one choice.
  const std::vector<Case> cases = {
      {"GET", "/api/health", "", 200,
       R"({"name":"emberline","version":"1.2.3","port":)" + std::to_string(running_->port) + "}", ""},
      {"GET", "/api/sessions", "", 200, model::ToJson(service_->views), ""},
      {"GET", "/api/sessions/claude:a", "", 200, view_a, ""},
      {"GET", "/api/sessions/claude%3Aa", "", 200, view_a, ""},
      {"POST", "/api/sessions/claude:a/plan", R"({"hours": 2})", 201, plan, "StartPlan claude:a 2"},
      {"POST", "/api/sessions/claude:a/plan", R"({"hours": null, "indefinite": true})", 201, plan,
       "KeepIndefinitely claude:a"},
      {"POST", "/api/sessions/claude:a/plan", R"({"hours": 1.5, "indefinite": false})", 201, plan,
       "StartPlan claude:a 1.5"},
      {"PATCH", "/api/sessions/claude:a/plan", R"({"addHours": 0.5})", 200, plan, "ExtendPlan claude:a 0.5"},
      {"PATCH", "/api/sessions/claude:a/plan", R"({"resume": true})", 200, plan, "ResumePlan claude:a"},
      {"POST", "/api/sessions/claude:a/ping", "", 200, model::ToJson(service_->ping), "PingNow claude:a"},
      {"GET", "/api/sessions/claude:a/pings", "", 200, model::ToJson(service_->pings), "Pings claude:a 50"},
      {"GET", "/api/sessions/claude:a/pings?limit=5000", "", 200, model::ToJson(service_->pings),
       "Pings claude:a 1000"},
      {"GET", "/api/sessions/claude:a/pings?limit=7", "", 200, model::ToJson(service_->pings),
       "Pings claude:a 7"},
      {"GET", "/api/projects", "", 200, model::ToJson(service_->rules), ""},
      {"PUT", "/api/projects", R"({"project": "/src/x", "hours": 3})", 200,
       R"({"project":"/src/x","hours":3,"createdAt":"2026-03-07T12:00:00Z"})",
       R"(SetProjectRule {"project":"/src/x","hours":3,"createdAt":"0001-01-01T00:00:00Z"})"},
      {"PUT", "/api/projects", R"({"project": "/src/y", "indefinite": true})", 200,
       R"({"project":"/src/y","indefinite":true,"createdAt":"2026-03-07T12:00:00Z"})",
       R"(SetProjectRule {"project":"/src/y","indefinite":true,"createdAt":"0001-01-01T00:00:00Z"})"},
      {"GET", "/api/ledger", "", 200,
       R"({"entries":[],"totals":)" + model::ToJson(service_->ledger.totals) + "}",
       "Ledger 0001-01-01T00:00:00Z 0001-01-01T00:00:00Z"},
      {"GET", "/api/ledger?from=2026-03-01T00:00:00Z", "", 200,
       R"({"entries":[],"totals":)" + model::ToJson(service_->ledger.totals) + "}",
       "Ledger 2026-03-01T00:00:00Z 0001-01-01T00:00:00Z"},
      {"GET", "/api/missed", "", 200, model::ToJson(service_->missed), "Missed 2026-02-28T12:00:00Z"},
      {"GET", "/api/missed?since=2026-03-06T00:00:00%2B01:00", "", 200, model::ToJson(service_->missed),
       "Missed 2026-03-06T00:00:00+01:00"},
      {"GET", "/api/settings", "", 200, model::ToJson(model::Settings{}), ""},
      {"GET", "/api/startup", "", 200, R"({"ready":false,"step":"Reading sessions"})", ""},
      {"GET", "/api/info", "", 200,
       R"({"name":"emberline","version":"1.2.3","os":"","arch":"","profile":"","installKind":"","dataDir":"",)"
       R"("supervised":false})",
       ""},
  };
  for (const Case& c : cases) {
    // Taken for each case, because the recorded calls of the whole test add up in one list.
    size_t before = service_->Calls().size();
    Reply r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // A JSON body ends with a line feed, which the table leaves out.
    EXPECT_EQ(r.body, c.reply + "\n") << c.method << " " << c.target;
    EXPECT_EQ(r.res[http::field::content_type], "application/json; charset=utf-8");
    EXPECT_EQ(r.res[http::field::cache_control], "no-store");
    auto calls = service_->Calls();
    // Health, info and the plain reads record no call, so the list must not have grown.
    if (c.call.empty()) {
      EXPECT_EQ(calls.size(), before) << c.method << " " << c.target;
    } else {
      // Stops the test on a wrong count, since the next line reads the last entry.
      ASSERT_EQ(calls.size(), before + 1) << c.method << " " << c.target;
      EXPECT_EQ(calls.back(), c.call);
    }
  }

  // The deleting routes answer 204 without a body or a content type.
  for (const auto& [target, call] : std::vector<std::pair<std::string, std::string>>{
           {"/api/sessions/claude:a/plan", "CancelPlan claude:a"},
           {"/api/projects?project=/src/x", "RemoveProjectRule /src/x"}}) {
    Reply r = Call("DELETE", target);
    EXPECT_EQ(r.status, 204) << target;
    EXPECT_EQ(r.body, "");
    // Counts the header instead of reading it, because a missing field and an empty one would read
    // alike.
    EXPECT_EQ(r.res.count(http::field::content_type), 0u);
    EXPECT_EQ(r.res[http::field::cache_control], "no-store");
    EXPECT_EQ(service_->Calls().back(), call);
  }
}

TEST_F(ApiTest, EmptyListsAreArraysAndAServiceWithoutExtrasIsReady) {
  Options opts;
  // The plain fake has neither project rules nor start-up progress, unlike the fixture's own
  // service.
  opts.service = std::make_shared<FakeService>();
  Start(std::move(opts));
  EXPECT_EQ(Call("GET", "/api/sessions").body, "[]\n");
  EXPECT_EQ(Call("GET", "/api/sessions/claude:a/pings").body, "[]\n");
  EXPECT_EQ(Call("GET", "/api/startup").body, "{\"ready\":true}\n");
  // Without project rules their routes do not exist.
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    // PUT carries a body that would be accepted, so the 404 can only come from the missing route.
    Reply r =
        Call(method, "/api/projects", method == std::string("PUT") ? R"({"project":"/x","hours":1})" : "");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.Error(), "no such endpoint");
  }
}

TEST_F(ApiTest, ServiceErrorsMapToTheirStatusAndASentence) {
  Start();
  struct Case {
    base::Error error;
    int status;
    std::string message;
  };
  // The wrapped error shows that the kind is found under added context. An error of no known kind
  // becomes 500, and one without text gets the stock sentence "Request failed.".
  const std::vector<Case> cases = {
      {base::Error(model::ErrNotFound, "no live session claude:a"), 404,
       "Not found: no live session claude:a"},
      {base::Error(model::ErrInvalid, "hours must be in (0, 36]"), 400, "Invalid: hours must be in (0, 36]"},
      {base::Error(model::ErrConflict, "the session already has a plan"), 409,
       "Conflict: the session already has a plan"},
      {base::Error::wrap("claude: deliver", base::Error(model::ErrUnreachable)), 409,
       "Claude: deliver: session cannot be reached"},
      {base::Error(model::ErrMoved), 409, "The process moved to another conversation"},
      {base::Error(model::ErrLocked), 403, "This setting is locked"},
      {base::Error(base::ErrCanceled), 503, "Context canceled"},
      {base::Error("scheduler: save plan: disk full"), 500, "Scheduler: save plan: disk full"},
      {base::Error(""), 500, "Request failed."},
  };
  // The request itself is valid and the same for each case, so the differences come from the
  // service's error alone.
  for (const Case& c : cases) {
    service_->error = c.error;
    Reply r = Call("POST", "/api/sessions/claude:a/plan", R"({"hours": 1})");
    EXPECT_EQ(r.status, c.status) << c.error.what();
    EXPECT_EQ(r.Error(), c.message);
  }
  // The same mapping through another route and another service call.
  service_->error = base::Error(model::ErrConflict, "ping 1 is being delivered");
  Reply r = Call("POST", "/api/sessions/claude:a/ping");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(), "Conflict: ping 1 is being delivered");
}

TEST_F(ApiTest, InputChecksRefuseBeforeTheServiceIsCalled) {
  Start();
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;  // a prefix for decoder messages
  };
  // The limit of twenty digits does not fit into 64 bits. The settings row with two bad values is
  // refused for the first, maxHours. "/api/" and "/api/sessions/" end in an empty segment, which
  // matches no route, and the last rows pair known paths with methods they do not have.
  const std::vector<Case> cases = {
      {"POST", "/api/sessions/k/plan", R"({"indefinite": true, "hours": 2})", 400,
       "give either hours or indefinite, not both"},
      {"POST", "/api/sessions/k/plan", R"({"hours": 0})", 400, "hours must be a positive number"},
      {"POST", "/api/sessions/k/plan", R"({})", 400, "give hours or indefinite"},
      {"POST", "/api/sessions/k/plan", R"({"indefinite": false})", 400, "give hours or indefinite"},
      {"POST", "/api/sessions/k/plan", R"({"hour": 2})", 400,
       "invalid JSON body: json: unknown field \"hour\""},
      {"POST", "/api/sessions/k/plan", R"({"hours": 2}{"hours": 3})", 400,
       "invalid JSON body: trailing data"},
      {"POST", "/api/sessions/k/plan", "", 400, "invalid JSON body: "},
      {"PATCH", "/api/sessions/k/plan", R"({"resume": true, "addHours": 1})", 400,
       "give either addHours or resume, not both"},
      {"PATCH", "/api/sessions/k/plan", R"({"addHours": -1})", 400, "addHours must be a positive number"},
      {"PATCH", "/api/sessions/k/plan", R"({"resume": false})", 400, "give addHours or resume"},
      {"GET", "/api/sessions/k/pings?limit=0", "", 400, "limit must be a positive integer"},
      {"GET", "/api/sessions/k/pings?limit=-1", "", 400, "limit must be a positive integer"},
      {"GET", "/api/sessions/k/pings?limit=ten", "", 400, "limit must be a positive integer"},
      {"GET", "/api/sessions/k/pings?limit=99999999999999999999", "", 400,
       "limit must be a positive integer"},
      {"PUT", "/api/projects", R"({"project": "/p", "hours": 1, "indefinite": true})", 400,
       "give either hours or indefinite, not both"},
      {"PUT", "/api/projects", R"({"project": "/p"})", 400, "give hours or indefinite"},
      {"PUT", "/api/projects", R"({"project": "/p", "hours": 0})", 400, "hours must be a positive number"},
      {"DELETE", "/api/projects", "", 400, "give ?project="},
      {"GET", "/api/ledger?from=2026-03-02T00:00:00Z&to=2026-03-01T00:00:00Z", "", 400, "to is before from"},
      {"GET", "/api/ledger?from=yesterday", "", 400, "from must be an RFC 3339 time"},
      {"GET", "/api/ledger?to=2026-03-01", "", 400, "to must be an RFC 3339 time"},
      {"GET", "/api/missed?since=now", "", 400, "since must be an RFC 3339 time"},
      {"PUT", "/api/settings", R"({"scanSeconds": 1})", 400, "scanSeconds must be between 2 and 60"},
      {"PUT", "/api/settings", R"({"maxHours": 168.5, "marginMin": 0})", 400,
       "maxHours must be between 0.5 and 168"},
      {"PUT", "/api/settings", R"({"marginMin": 16})", 400, "marginMin must be between 1 and 15"},
      {"PUT", "/api/settings", R"({"showMissed": "yes"})", 400, "invalid JSON body: "},
      {"GET", "/api/sessions/claude:%22x%22", "", 404, "unknown session \"claude:\\\"x\\\"\""},
      {"PUT", "/api/sessions/k/plan", "{}", 404, "no such endpoint"},
      {"GET", "/api/sessions/k/plan", "", 404, "no such endpoint"},
      {"GET", "/api", "", 404, "no such endpoint"},
      {"GET", "/api/", "", 404, "no such endpoint"},
      {"GET", "/api/sessions/", "", 404, "no such endpoint"},
      {"POST", "/api/nothing", "{}", 404, "no such endpoint"},
  };
  for (const Case& c : cases) {
    Reply r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(r.Error().rfind(c.message, 0), 0u) << c.method << " " << c.target << ": " << r.Error();
  }
  // None of the refused requests reached an operation that records itself.
  EXPECT_TRUE(service_->Calls().empty());

  // The padding alone is as long as the limit, so the JSON around it takes the body over. The
  // refusal names the size and not the unknown field "pad".
  Reply big =
      Call("POST", "/api/sessions/k/plan", R"({"hours": 1, "pad": ")" + std::string(kBodyLimit, 'x') + "\"}");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.Error(), "invalid JSON body: http: request body too large");
  EXPECT_TRUE(service_->Calls().empty());
}

TEST_F(ApiTest, SettingsDecodeOverTheCurrentValues) {
  // Values other than the defaults, so a field that fell back to its default would show.
  service_->settings = {12, 3, 10, false};
  Start();
  // The null leaves maxHours at 12 and only showMissed changes: {12, 3, 10, false} becomes {12, 3,
  // 10, true}.
  Reply r = Call("PUT", "/api/settings", R"({"showMissed": true, "maxHours": null})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, model::ToJson(model::Settings{12, 3, 10, true}) + "\n");
  // 168 is the upper end of the range and still allowed. The request builds on the one before, so
  // showMissed stays true.
  r = Call("PUT", "/api/settings", R"({"maxHours": 168})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(service_->settings, (model::Settings{168, 3, 10, true}));
}

TEST_F(ApiTest, HeadAnswersLikeGetWithoutBody) {
  service_->views = {View("claude:a")};
  Start();
  Reply get = Call("GET", "/api/sessions");
  Reply head = Call("HEAD", "/api/sessions");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD announces the length that GET would send, though its own body is empty.
  EXPECT_EQ(head.res[http::field::content_length], std::to_string(get.body.size()));
  EXPECT_EQ(head.res[http::field::content_type], get.res[http::field::content_type]);
  EXPECT_EQ(Call("HEAD", "/api/nothing").status, 404);
}

TEST_F(ApiTest, QuitRepliesBeforeTheServerStops) {
  std::promise<void> quitted;
  Options opts;
  // `running_` is looked up when the function runs, after `Start` has set it. The promise is
  // fulfilled last, once the shutdown has returned.
  opts.quit = [&] {
    running_->server.Shutdown(base::Duration::zero());
    quitted.set_value();
  };
  Start(std::move(opts));
  // The client reads a whole reply although its request is what stops the server.
  Reply r = Call("POST", "/api/quit");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "{\"quitting\":true}\n");
  // This wait also protects the test: the quit function runs on a detached thread and uses the
  // promise and the fixture, so both have to live until it is done.
  EXPECT_EQ(quitted.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(ApiTest, QuitIsRefusedWhenSupervisedOrWithoutAQuitFunction) {
  Start();
  Reply r = Call("POST", "/api/quit");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(), "this server cannot be stopped from the API");

  Options opts;
  // Fails the test if the handler calls it despite the refusal.
  opts.quit = [] { ADD_FAILURE() << "quit called"; };
  // A quit function is set as well, so this shows that being managed decides first.
  opts.info.supervised = true;
  opts.token = kToken;
  opts.service = service_;
  opts.port = running_->port;
  opts.log = base::Logger();
  // Swaps the handler on the running server, which is why the port of that server was put into the
  // options by hand.
  running_->server.SetHandler(New(opts));
  r = Call("POST", "/api/quit");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(), "this server is managed by another program, which decides when it stops");
}

TEST_F(ApiTest, MetricsRoutesWithoutAndWithAReporter) {
  Start();
  // Without a reporter the status is the default record with status 200, not an error.
  EXPECT_EQ(Call("GET", "/api/metrics").body,
            R"({"available":false,"enabled":false,"locked":false,"queued":0,"experiments":false,)"
            R"("experimentsLocked":false,"noticed":false})"
            "\n");
  // There is no reporter yet, so the 400 shows that the body is checked before the reporter is
  // looked for.
  Reply r = Call("PUT", "/api/metrics", R"({"noticed": false})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "noticed can only be set to true");
  EXPECT_EQ(Call("PUT", "/api/metrics", "{}").Error(), "give enabled, experiments or noticed");
  // Each body is valid, so the refusal is about the missing reporter alone.
  for (auto [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PUT", "/api/metrics", R"({"enabled": true})"},
           {"GET", "/api/metrics/preview", ""},
           {"POST", "/api/metrics/reset-id", ""}}) {
    r = Call(method, target, body);
    EXPECT_EQ(r.status, 409) << target;
    EXPECT_EQ(r.Error(), "Not available in this installation") << target;
  }

  auto metrics = std::make_shared<FakeMetrics>();
  // Only the second of the three steps fails, which shows what becomes of the first and the third.
  metrics->experiments_error = base::Error(model::ErrLocked);
  Options opts;
  opts.metrics = metrics;
  Start(std::move(opts));
  r = Call("PUT", "/api/metrics", R"({"enabled": true, "experiments": true, "noticed": true})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Error(), "This setting is locked");
  EXPECT_EQ(metrics->steps, std::vector<std::string>{"SetEnabled"});  // kept; later steps not run
  // From here on the same reporter accepts the setting, with what the refused request left behind.
  metrics->experiments_error.reset();
  r = Call("PUT", "/api/metrics", R"({"noticed": true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["noticed"], true);
  // This request did not send "enabled": it is still on from the request that was refused half
  // way.
  EXPECT_EQ(r.Json()["enabled"], true);
  r = Call("POST", "/api/metrics/reset-id");
  EXPECT_EQ(r.Json()["installId"], "new-id");
  EXPECT_EQ(Call("GET", "/api/metrics/preview").body, "{\"day\":\"2026-03-07\",\"n\":1}\n");
  // The added detail follows the error's own text in the sentence, and the status stays 409.
  metrics->preview_error = base::Error(model::ErrUnavailable, "no usage hub");
  r = Call("GET", "/api/metrics/preview");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(), "Not available in this installation: no usage hub");
}

TEST_F(ApiTest, UpdateRoutesWithoutAndWithAnUpdater) {
  Start();
  // The version comes from the handler's options, since there is no updater to ask.
  EXPECT_EQ(Call("GET", "/api/update").body,
            R"({"enabled":false,"current":"1.2.3","state":"idle","progress":0})"
            "\n");
  for (const char* target : {"/api/update/check", "/api/update/apply"}) {
    Reply r = Call("POST", target);
    EXPECT_EQ(r.status, 409) << target;
    EXPECT_EQ(r.Error(), "Not available in this installation");
  }

  auto updater = std::make_shared<FakeUpdater>();
  updater->status.enabled = true;
  updater->status.current = "1.2.3";
  // An ordinary failure of the check: the route still answers 200, and the error shows inside the
  // status.
  updater->check_error = base::Error("feed: connection refused");
  Options opts;
  opts.updater = updater;
  Start(std::move(opts));
  Reply r = Call("POST", "/api/update/check");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["state"], "error");
  EXPECT_EQ(r.Json()["error"], "feed: connection refused");
  // The same route with the one kind of error that it does report as its own.
  updater->check_error = base::Error(model::ErrUnavailable, "updates are off");
  EXPECT_EQ(Call("POST", "/api/update/check").status, 409);

  r = Call("POST", "/api/update/apply");
  EXPECT_EQ(r.status, 202);
  // Stops here if the update was not applied, because the next line dereferences the context.
  ASSERT_TRUE(updater->applied);
  EXPECT_FALSE(updater->applied->Done());  // outlives the request
  // An error of no known kind, so it maps to 500, unlike the failed check above.
  updater->apply_error = base::Error("nothing to apply");
  r = Call("POST", "/api/update/apply");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Error(), "Nothing to apply");
}

TEST_F(ApiTest, ProxyModeAnswersHealthAndForwardsTheRest) {
  // The server that runs the scheduler.
  service_->views = {View("claude:a")};
  Start();
  const uint16_t upstream_port = running_->port;
  // Keeps the first server alive under another name; `Start` would otherwise replace it, and the
  // proxy would have nothing to reach.
  auto upstream = std::move(running_);

  Options opts;
  // Given an upstream, `Start` adds no service, so this handler runs in proxy mode.
  opts.upstream = [upstream_port] { return Target{upstream_port, kToken}; };
  Start(std::move(opts));
  Reply health = Call("GET", "/api/health");
  // The port of the proxy and not of the upstream: health is answered on the spot.
  EXPECT_EQ(health.Json()["port"], running_->port);
  EXPECT_EQ(health.Json()["version"], "1.2.3");
  Reply sessions = Call("GET", "/api/sessions");
  EXPECT_EQ(sessions.status, 200);
  EXPECT_EQ(sessions.body, model::ToJson(service_->views) + "\n");
  // The upstream's tag and its 304 pass through.
  const std::string tag(sessions.res[http::field::etag]);
  EXPECT_FALSE(tag.empty());
  // The tag was made by the upstream, so a 304 means that the request header was forwarded and the
  // reply came back unchanged.
  Reply again = Call("GET", "/api/sessions", "", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.res[http::field::etag], tag);
  EXPECT_EQ(Call("GET", "/api").Error(), "no such endpoint");
  EXPECT_EQ(Call("POST", "/api/quit").Error(), "this server cannot be stopped from the API");
}

TEST(ApiNewTest, RefusesOptionsWithoutTokenOrService) {
  Options opts;
  opts.service = std::make_shared<FakeService>();
  // The token is still empty, so this is refused although a service is given.
  EXPECT_THROW((void)New(opts), base::Error);
  opts.token = "t";
  opts.service.reset();
  // Written as a try block to compare the message too, so the refusal is known to be about the
  // service and not the token.
  try {
    (void)New(opts);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "api: neither a service nor an upstream");
  }
  opts.service = std::make_shared<FakeService>();
  // In a content security policy 'none' has to stand alone, so this list is refused when the
  // handler is built.
  opts.frame_ancestors = "'none' 'self'";
  EXPECT_THROW((void)New(opts), base::Error);
}

// The real scheduler over an in-memory store: the routes send the records' own JSON.
TEST(ApiSchedulerTest, RoutesServeTheSchedulerRecords) {
  // Opened first and handed over below as a bare pointer, so it is destroyed after the service
  // that uses it.
  auto store = store::Store::Open(":memory:");
  auto clock = std::make_shared<scheduler::testing::FakeClock>(base::ParseRfc3339("2026-03-07T12:00:00Z"));
  auto source = std::make_shared<scheduler::testing::ScriptedSource>(model::Harness::kClaude);
  auto deliverer = std::make_shared<scheduler::testing::FakeDeliverer>(model::Harness::kClaude);
  model::Session s = scheduler::testing::MakeSession(model::Harness::kClaude, "a");
  s.pid = 4242;
  s.model = "claude-sonnet-4-5";
  s.cache_ttl = std::chrono::hours(1);
  s.context_tokens = 100000;
  // One minute before the clock's now. With a lifetime of one hour the cache lasts until 12:59, so
  // the session is still warm when the plan starts.
  s.last_call = base::ParseRfc3339("2026-03-07T11:59:00Z");
  source->SetSessions({s});
  scheduler::Config cfg;
  cfg.store = store.get();
  cfg.sources = {source};
  cfg.deliverers = {deliverer};
  cfg.log = base::Logger();
  cfg.now = [clock] { return clock->Now(); };
  // The process number is made up, so the check for a living process is answered here.
  cfg.alive = [](int64_t, const std::string&) { return true; };
  std::shared_ptr<scheduler::Service> service = scheduler::Service::New(cfg);
  // One pass by hand lets the service learn of the session; before it there would be nothing to
  // start a plan on.
  service->Tick(base::Context());

  auto served = ServeApi(service);
  testing::RunningServer& running = *served;
  // Sends the content type with each method, GET included.
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
    testing::RawClient c(running.port);
    auto res =
        c.RoundTrip(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(running.port) +
                    "\r\nX-Emberline-Token: " + kToken + "\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(res);
    return std::make_pair(res->result_int(), res->body());
  };

  auto [status, body] = call("POST", "/api/sessions/claude:a/plan", R"({"hours": 2})");
  EXPECT_EQ(status, 201);
  auto plan = model::FromJsonText<model::Plan>(body);
  EXPECT_EQ(plan.key, "claude:a");
  EXPECT_EQ(plan.state, model::PlanState::kActive);
  // Compared with the plan the service holds now, so the reply must be the stored record and not
  // an echo of the request.
  EXPECT_EQ(body, model::ToJson(*service->Session("claude:a")->plan) + "\n");

  std::tie(status, body) = call("GET", "/api/sessions");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, model::ToJson(service->Sessions()) + "\n");
  std::tie(status, body) = call("GET", "/api/ledger");
  // Two zero times ask for the whole ledger, as the request without "from" and "to" does.
  EXPECT_EQ(body, R"({"entries":[],"totals":)" + model::ToJson(service->Ledger({}, {}).totals) + "}\n");
  // The trailing slash is there on purpose: the reply is compared with the rule as stored, not as
  // sent.
  std::tie(status, body) = call("PUT", "/api/projects", R"({"project": "/src/app/", "hours": 3})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, model::ToJson(service->ProjectRules().at(0)) + "\n");
  std::tie(status, body) = call("POST", "/api/sessions/claude:zzz/plan", R"({"hours": 2})");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(base::ParseJson(body)["error"], "Not found: no live session claude:zzz");
  // 200 is a positive number and passes the API's own check. The refusal comes from the scheduler,
  // whose limit is 36 here.
  std::tie(status, body) = call("POST", "/api/sessions/claude:a/plan", R"({"hours": 200})");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(base::ParseJson(body)["error"], "Invalid: hours must be in (0, 36]");
  std::tie(status, body) = call("GET", "/api/startup");
  EXPECT_EQ(body, model::ToJson(service->Startup()) + "\n");
  // Stopped before the service and the store go out of scope.
  running.server.Shutdown(base::Duration::zero());
}

// A service whose change count the test moves; `Settings` can make a change of its own right after it
// has read the settings, as a change that lands while a reply is being made.
class CountedService : public FakeService, public Counted {
 public:
  // Atomic because the server reads it on its own threads while the test moves it.
  uint64_t Changes() const override { return changes.load(); }
  model::Settings Settings() override {
    ++asked;
    // Copied before the change below, so the caller gets the old settings while the service
    // already holds the new ones.
    model::Settings read = settings;
    if (change_after_read) {
      change_after_read = false;
      settings.max_hours = 99;
      // Moves after the settings have changed, so a reader of the new count finds the new data.
      ++changes;
    }
    return read;
  }

  std::atomic<uint64_t> changes{1};
  // Counts how often the settings were read, which tells a kept reply from one made again.
  std::atomic<int> asked{0};
  bool change_after_read = false;
};

TEST(ApiKeptTest, AReplyIsKeptUnderTheCountReadBeforeTheServiceWasAsked) {
  auto service = std::make_shared<CountedService>();
  auto served = ServeApi(service);
  testing::RunningServer& running = *served;

  Reply first = Call(running.port, "GET", "/api/settings");
  EXPECT_EQ(first.body, model::ToJson(model::Settings{}) + "\n");
  EXPECT_EQ(Call(running.port, "GET", "/api/settings").body, first.body);
  EXPECT_EQ(service->asked, 1);  // kept while the count stands

  // A change lands between the service's answer and the reply: the next request must not get the bytes
  // made before it.
  ++service->changes;
  service->change_after_read = true;
  Reply racing = Call(running.port, "GET", "/api/settings");
  // The settings were read before the change, so the old bytes are right for this request. They
  // are kept under 2, while the count is 3 by now.
  EXPECT_EQ(racing.body, first.body);
  // The count read now is 3, so the reply is made again and shows 99. Had the racing reply been
  // kept under the count after its making, these would still be the old bytes.
  Reply after = Call(running.port, "GET", "/api/settings");
  EXPECT_EQ(after.Json()["maxHours"], 99);
  EXPECT_EQ(service->asked, 3);
  running.server.Shutdown(base::Duration::zero());
}

// A counted service whose ledger holds the server's one worker until the test lets it go.
class HoldingService : public CountedService {
 public:
  model::LedgerPage Ledger(const base::Time&, const base::Time&) override {
    // A promise can be set only once, so a service of this type takes one ledger request.
    entered.set_value();
    released.wait();
    return {};
  }
  std::promise<void> entered;
  // Has to stay ahead of `released`, which is initialized from it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

// One request with the token (and the extra header lines) on a new connection, answered within 5 s; a
// reply that does not come by then is none.
std::optional<Response> Within(uint16_t port, const std::string& method, const std::string& target,
                               const std::string& extra = {}) {
  testing::RawClient c(port);
  // Sends no body and no length, so it suits GET and HEAD.
  c.Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nX-Emberline-Token: " + kToken + "\r\n" + extra + "\r\n");
  pollfd answer{c.socket().native_handle(), POLLIN, 0};
  // The result is 1 when something can be read. A timeout gives 0 and an error a negative number,
  // and both count as no answer.
  if (::poll(&answer, 1, 5000) != 1) return std::nullopt;
  return c.Read(method == "HEAD");
}

TEST(ApiKeptTest, ACurrentKeptReplyIsAnsweredWithoutAWorkerAndAStaleOneWaitsForOne) {
  auto service = std::make_shared<HoldingService>();
  ServerOptions one;
  // With least and most both 1, one held request is enough to leave no worker free.
  one.min_workers = 1;
  one.max_workers = 1;
  auto served = ServeApi(service, one);
  const uint16_t port = served->port;
  // These two go through the worker and fill the caches; everything before the count moves is then
  // answered from them.
  const Reply settings = Call(port, "GET", "/api/settings");
  const Reply info = Call(port, "GET", "/api/info");
  ASSERT_EQ(settings.status, 200);
  ASSERT_EQ(info.status, 200);
  const std::string tag(settings.res[http::field::etag]);

  testing::RawClient held(port);
  held.Send("GET /api/ledger HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nX-Emberline-Token: " + kToken + "\r\n\r\n");
  // Returns once the ledger call is inside the service, so the worker is known to be busy and not
  // merely about to be.
  service->entered.get_future().wait();

  // The one worker is held: what the kept replies answer comes all the same, through the same checks.
  const auto again = Within(port, "GET", "/api/settings");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body(), settings.body);
  const auto info_again = Within(port, "GET", "/api/info");
  ASSERT_TRUE(info_again);
  EXPECT_EQ(info_again->body(), info.body);
  // HEAD finds the reply that GET made: same length and tag, no body.
  const auto head = Within(port, "HEAD", "/api/settings");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result(), http::status::ok);
  EXPECT_EQ(head->body(), "");
  EXPECT_EQ((*head)[http::field::content_length], std::to_string(settings.body.size()));
  EXPECT_EQ((*head)[http::field::etag], tag);
  // Comparing tags needs no worker either.
  const auto unchanged = Within(port, "GET", "/api/settings", "If-None-Match: " + tag + "\r\n");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->result(), http::status::not_modified);
  testing::RawClient stranger(port);
  // A wrong token on a path whose reply is kept: the refusal shows that the guard stands in front
  // of the cache.
  stranger.Send(testing::Get("/api/settings", port, "X-Emberline-Token: wrong\r\n"));
  pollfd refusal{stranger.socket().native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&refusal, 1, 5000), 1);
  auto refused = stranger.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result(), http::status::unauthorized);
  // The first request is the only one that asked the service; the repeats, the HEAD and the 304
  // came from what was kept.
  EXPECT_EQ(service->asked, 1);

  // Once the count moves, the reply must be made again, by a worker: none is free, so no answer comes.
  ++service->changes;
  service->settings.max_hours = 12;
  testing::RawClient stale(port);
  stale.Send("GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nX-Emberline-Token: " + kToken + "\r\n\r\n");
  pollfd answer{stale.socket().native_handle(), POLLIN, 0};
  // Proves no more than that nothing came within 200 ms. A reply sent at once from the cache would
  // have arrived by then.
  EXPECT_EQ(::poll(&answer, 1, 200), 0);

  // Frees the worker, which finishes the ledger and can then take the waiting request.
  service->release.set_value();
  auto ledger = held.Read();
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->result(), http::status::ok);
  auto fresh = stale.Read();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(base::ParseJson(fresh->body())["maxHours"], 12);
  // One more read than before: the stale request made the reply anew, once.
  EXPECT_EQ(service->asked, 2);
  served->server.Shutdown(base::Duration::zero());
}

// A source that can hold a scan until it is released, so that a test can look at a pass half way.
class HeldSource : public model::Source {
 public:
  // Wraps another source and passes calls through; only `Scan` can be stopped.
  explicit HeldSource(std::shared_ptr<model::Source> inner) : inner_(std::move(inner)) {}

  std::vector<model::Activity> Activity(const std::string& key, int64_t after) override {
    return inner_->Activity(key, after);
  }
  model::Harness Harness() const override { return inner_->Harness(); }
  std::vector<model::Session> Scan(const base::Context& ctx) override {
    {
      std::unique_lock lock(mu_);
      // Set and announced under the lock before the wait, so a test in `WaitScanning` wakes while
      // the scan is stopped. Without a hold the wait below ends at once.
      scanning_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      scanning_ = false;
    }
    // Runs after the release and outside the lock, so the scan returns what the inner source holds
    // by then.
    return inner_->Scan(ctx);
  }

  // To be called before the pass starts; a scan that is already past the wait is not stopped.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  /// Waits until a scan is held; false when none came within the deadline.
  bool WaitScanning() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return scanning_; });
  }
  // Does no harm when nothing is held, and the teardown relies on that.
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<model::Source> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool scanning_ = false;
};

// The real scheduler behind a real server: every kept reply against the service's own answer.
class ApiCacheTest : public scheduler::testing::EngineTest {
 protected:
  /// A service whose Claude Code scans go through `held_`, before its first pass.
  void BeginHeld() {
    // Starts from the fixture's own configuration and swaps only the sources, so clock, store and
    // deliverers stay those the fixture controls.
    scheduler::Config cfg = EngineConfig();
    cfg.sources = {held_, codex_};
    s_ = scheduler::Service::New(cfg);
  }
  void Serve() {
    // The deleter does nothing because the fixture goes on owning the service. The server
    // therefore has to stop before the fixture lets go of it.
    running_ = ServeApi(std::shared_ptr<model::Service>(s_.get(), [](model::Service*) {}));
  }
  void TearDown() override {
    // The order matters when a test ends early: the release lets a held pass finish, the join
    // waits for it, and the server stops last. Destroying a thread that is still joinable would
    // end the program.
    held_->Release();
    if (pass_.joinable()) pass_.join();
    if (running_) running_->server.Shutdown(base::Duration::zero());
  }
  Reply Call(const std::string& method, const std::string& target, const std::string& body = {},
             const std::string& extra = {}) {
    return api::Call(running_->port, method, target, body, extra);
  }

  // Built from the base fixture's source, which exists by then because base classes are
  // initialized first.
  std::shared_ptr<HeldSource> held_ = std::make_shared<HeldSource>(claude_);
  std::thread pass_;
  std::unique_ptr<testing::RunningServer> running_;
};

TEST_F(ApiCacheTest, EachReplyChangesExactlyWhenItsDataChanges) {
  model::Session a = Idle("a", 4242);
  model::Session b = Idle("b", 4343);
  b.project = "/src/other";
  // Only fills the source; the service made next has not read it yet.
  Scan({a});
  BeginHeld();  // before its first pass: no views yet, not ready
  Serve();

  struct Route {
    std::string target;
    std::function<std::string()> now;  // what the service answers now
  };
  // The service has no call that gives this record, so the first reply serves as the reference.
  // Its line feed is cut off below because the comparison adds one.
  const std::string info = Call("GET", "/api/info").body;
  const std::vector<Route> routes = {
      {"/api/sessions", [&] { return model::ToJson(s_->Sessions()); }},
      {"/api/settings", [&] { return model::ToJson(s_->Settings()); }},
      {"/api/projects", [&] { return model::ToJson(s_->ProjectRules()); }},
      {"/api/startup", [&] { return model::ToJson(s_->Startup()); }},
      {"/api/info", [&] { return info.substr(0, info.size() - 1); }},
  };
  auto expect = [this](int status, const std::string& method, const std::string& target,
                       const std::string& body = {}) {
    EXPECT_EQ(Call(method, target, body).status, status) << method << " " << target;
  };
  // `changed` names the routes whose bytes must differ after the step. The others must keep their
  // bytes and their tag.
  struct Step {
    std::string name;
    std::function<void()> act;
    std::set<std::string> changed;
  };
  const std::vector<Step> steps = {
      {"the first pass reads the sessions",
       [&] {
         // Held before the pass starts, so the pass stops inside its scan: the start-up progress
         // has moved, but there are no sessions to show yet.
         held_->Hold();
         pass_ = std::thread([&] { Pass(); });
         ASSERT_TRUE(held_->WaitScanning());
       },
       {"/api/startup"}},
      {"the first pass ends",
       [&] {
         // The join makes sure that the pass has ended before the replies are compared.
         held_->Release();
         pass_.join();
       },
       {"/api/sessions", "/api/startup"}},
      {"a pass that finds nothing new", [&] { Pass(); }, {}},
      {"a new session",
       [&] {
         // `Scan` changes what the source reports; the service notices in the pass that follows.
         Scan({a, b});
         Pass();
       },
       {"/api/sessions"}},
      {"a plan starts",
       [&] { expect(201, "POST", "/api/sessions/claude:a/plan", R"({"hours": 2})"); },
       {"/api/sessions"}},
      {"a ping", [&] { expect(200, "POST", "/api/sessions/claude:a/ping"); }, {"/api/sessions"}},
      {"the plan is cancelled",
       [&] { expect(204, "DELETE", "/api/sessions/claude:a/plan"); },
       {"/api/sessions"}},
      {"the settings change",
       [&] { expect(200, "PUT", "/api/settings", R"({"marginMin": 10})"); },
       {"/api/settings", "/api/sessions"}},
      {"settings saved as they are",
       [&] { expect(200, "PUT", "/api/settings", R"({"marginMin": 10})"); },
       {}},
      {"a project rule starts a plan",
       [&] { expect(200, "PUT", "/api/projects", R"({"project": "/src/other", "hours": 3})"); },
       {"/api/projects", "/api/sessions"}},
      {"the rule is removed",
       [&] { expect(204, "DELETE", "/api/projects?project=/src/other"); },
       {"/api/projects", "/api/sessions"}},
      {"a session starts working",
       [&] {
         // Changes the test's own session, which is captured by reference, so the last step still
         // finds it working.
         a.status = model::Status::kWorking;
         Scan({a, b});
         Pass();
       },
       {"/api/sessions"}},
      // A working session's cache expires a lifetime after now: only that moves, and no event says so.
      {"time passes while it works",
       [&] {
         // Five seconds without a new event: the expiry time in the sessions reply moves along, so
         // its bytes have to change.
         clock_->Advance(std::chrono::seconds(5));
         Pass();
       },
       {"/api/sessions"}},
  };

  std::map<std::string, Reply> before;
  // The first replies fill the caches and give the state that the first step is compared with.
  for (const Route& r : routes) before[r.target] = Call("GET", r.target);
  for (const Step& step : steps) {
    step.act();
    for (const Route& r : routes) {
      SCOPED_TRACE(step.name + ": " + r.target);
      // Refers into the map, so it is valid only until the entry is overwritten at the end of the
      // round.
      const Reply& old = before[r.target];
      const std::string old_tag(old.res[http::field::etag]);
      Reply now = Call("GET", r.target);
      EXPECT_EQ(now.status, 200);
      // Checked in each round, so a kept reply that fell behind the service fails here even when
      // no change was expected.
      EXPECT_EQ(now.body, r.now() + "\n");
      const bool changed = now.body != old.body;
      EXPECT_EQ(changed, step.changed.contains(r.target));
      const std::string tag(now.res[http::field::etag]);
      // The tag has to move exactly when the bytes do: a standing tag would hide a change, and a
      // moving one would cost a full reply for nothing.
      EXPECT_EQ(tag != old_tag, changed);

      // The tag the client kept: 304 while it holds, the new reply once it is stale.
      Reply again = Call("GET", r.target, "", "If-None-Match: " + old_tag + "\r\n");
      EXPECT_EQ(again.status, changed ? 200 : 304);
      EXPECT_EQ(again.body, changed ? now.body : "");
      EXPECT_EQ(again.res[http::field::etag], tag);
      EXPECT_EQ(again.res[http::field::cache_control], "no-store");
      // Becomes the old reply of the next step.
      before[r.target] = now;
    }
  }
  // If-None-Match compares tags weakly, so the "W/" in front still matches, and HEAD gets a 304
  // just as GET does.
  Reply head =
      Call("HEAD", "/api/sessions", "",
           "If-None-Match: W/" + std::string(before["/api/sessions"].res[http::field::etag]) + "\r\n");
  EXPECT_EQ(head.status, 304);
}

TEST_F(ApiCacheTest, ARequestAfterAChangeNeverGetsTheOldBytes) {
  BeginAt({Idle("a")});
  Serve();
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> backwards{0};
  for (int i = 0; i < 3; ++i) {
    // `i` is captured by value, since the loop variable moves on while the thread runs.
    readers.emplace_back([&, i] {
      const std::string target = i == 0 ? "/api/sessions" : "/api/settings";
      double last = 0;
      while (!done) {
        Reply r = Call("GET", target);
        // The first reader only keeps the sessions reply in use; the other two watch the settings.
        if (i == 0) continue;
        const double seen = r.Json()["maxHours"].get<double>();
        // The setting only rises in this test, so a smaller value than the one seen before means
        // that older bytes came after newer ones.
        if (seen < last) ++backwards;
        last = seen;
      }
    });
  }
  // Stops at the first failure instead of repeating it for the remaining rounds.
  for (int n = 1; n <= 50 && !HasFailure(); ++n) {
    // Runs from 37 to 86 hours, within the allowed 168, and differs each time so that the reply
    // has to change.
    const double hours = 36 + n;  // up from the default of 36
    EXPECT_EQ(Call("PUT", "/api/settings", R"({"maxHours": )" + base::JsonNumber(hours) + "}").status, 200);
    // The PUT has been answered, so a GET sent after it must show the new value, even while the
    // readers are filling the same cache.
    EXPECT_EQ(Call("GET", "/api/settings").Json()["maxHours"], hours);
    EXPECT_EQ(Call("GET", "/api/sessions").body, model::ToJson(s_->Sessions()) + "\n");
  }
  done = true;
  // Joined while `done` and `backwards` still exist, and before the counter is read.
  for (auto& t : readers) t.join();
  EXPECT_EQ(backwards, 0);
}

}  // namespace
}  // namespace emberline::api
