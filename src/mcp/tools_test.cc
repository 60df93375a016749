// The tools' bodies over a scripted backend and a fixed clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "base/json.h"
#include "mcp/fake_backend.h"
#include "mcp/internal.h"
#include "mcp/server.h"
#include "model/errors.h"

namespace emberline::mcp {
namespace {

using namespace std::chrono_literals;

// Encodes through JsonWriter rather than dump(), so the expected strings in the money checks
// compare the writer's own text, where 0.125 reads 0.13.
std::string Enc(const base::Json& v) {
  base::JsonWriter w;
  w.Value(v);
  return w.Take();
}

// The fixture's clock stands still at this instant, so ages and ends in the expected texts are
// exact: a plan with 90 minutes left ends at 11:30:00Z.
const base::Time kNow = base::Time::FromUnix(1777629600);  // 2026-05-01T10:00:00Z

// Builds a reachable session with no plan. The key's prefix decides the harness: "codex" gives
// kCodex and anything else kClaude.
model::SessionView Session(const std::string& key, int64_t pid, const std::string& cwd,
                           model::Status status = model::Status::kIdle) {
  model::SessionView s;
  s.session.key = key;
  // The id is what follows the first colon, "a" for "claude:a". Without a colon, npos + 1 wraps to
  // 0 and the whole key becomes the id.
  s.session.id = key.substr(key.find(':') + 1);
  s.session.harness = key.starts_with("codex") ? model::Harness::kCodex : model::Harness::kClaude;
  s.session.pid = pid;
  s.session.cwd = cwd;
  s.session.project = cwd;
  s.session.status = status;
  // One minute old, well below the 20 minutes at which a working session counts as stuck; tests
  // about being stuck overwrite both times.
  s.session.status_since = kNow.Add(-1min);
  s.session.last_call = kNow.Add(-1min);
  s.session.reach = model::Reach::kSocket;
  return s;
}

// The end is relative to kNow, so a plan of 3h ends at 13:00:00Z. Tests that need another state or
// an indefinite plan change the returned value.
model::Plan ActivePlan(const std::string& key, base::Duration left) {
  model::Plan p;
  p.key = key;
  p.state = model::PlanState::kActive;
  p.until = kNow.Add(left);
  return p;
}

// One server over its own fake backend. The parent callback captures this, so a Fixture must stay
// where it was built. The server is declared last and so destroyed first, while the map its
// callback reads still exists.
struct Fixture {
  // Shared with the server, so sessions and handlers set after construction are what the next call
  // sees.
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::map<int64_t, int64_t> parents;  // pid -> parent
  std::unique_ptr<Server> server;

  explicit Fixture(std::string cwd = "", int64_t pid = 100) {
    Options o;
    o.backend = backend;
    o.pid = pid;
    o.cwd = std::move(cwd);
    // A pid missing from the map has parent 0, which ends the climb through the ancestors. Tests
    // may fill the map after construction, since it is read at each call.
    o.parent = [this](int64_t p) {
      auto it = parents.find(p);
      return it == parents.end() ? int64_t{0} : it->second;
    };
    o.now = [] { return kNow; };
    o.poll = 10ms;
    server = std::make_unique<Server>(std::move(o));
  }
  // Runs a tool body directly by member pointer, with its arguments as raw JSON text and a context
  // that is never cancelled.
  base::Json Call(base::Json (Server::*tool)(const base::Context&, std::string_view),
                  const std::string& args) {
    // unique_ptr has no ->* operator, so the member pointer is applied to the raw pointer.
    return (server.get()->*tool)(base::Context::Background(), args);
  }
  // Gives the message of a base::Error, or "no error" when the call returns, so one comparison
  // covers both outcomes. An exception of another type passes through and fails the test.
  std::string Error(base::Json (Server::*tool)(const base::Context&, std::string_view),
                    const std::string& args) {
    try {
      (void)Call(tool, args);
    } catch (const base::Error& e) {
      return e.message();
    }
    return "no error";
  }
};

TEST(ToolsTest, AgoAndPaths) {
  // Ages are cut, not rounded: 59.9 seconds reads 59s. Negative ages become 0s, and from one hour
  // on the minutes take two digits, with hours running past 24.
  const std::pair<base::Duration, std::string> cases[] = {
      {0s, "0s"},           {-5s, "0s"},   {59900ms, "59s"},      {1min, "1m"},
      {59min + 59s, "59m"}, {1h, "1h00m"}, {26h + 5min, "26h05m"}};
  for (const auto& [d, want] : cases) EXPECT_EQ(Ago(d), want);
  // Repeated and trailing slashes, "." and "c/.." drop out before comparing. An empty path equals
  // nothing, not even another empty one.
  EXPECT_TRUE(SamePath("/a/b/", "/a//b/./c/.."));
  EXPECT_FALSE(SamePath("", ""));
  // A directory is under itself, and whole components are compared: "/a/bc" shares the text "/a/b"
  // but lies outside it.
  EXPECT_TRUE(Under("/a/b/c", "/a/b"));
  EXPECT_TRUE(Under("/a/b", "/a/b/"));
  EXPECT_FALSE(Under("/a/bc", "/a/b"));
  EXPECT_FALSE(Under("/a/b", "a/b"));
  EXPECT_TRUE(Under("/x", "/"));
}

TEST(ToolsTest, SelfFromAncestryElseTheOnlySessionInTheDirectory) {
  Fixture f("/work/p");
  // The tool is pid 100 with ancestors 50, 40 and 1, so the session at 40 is its own. Pid 80
  // reaches 40 through 70, which makes both of those sessions its descendants. Two sessions share
  // the tool's directory, so the directory alone could not decide.
  f.parents = {{100, 50}, {50, 40}, {40, 1}, {70, 40}, {80, 70}};
  f.backend->SetSessions({Session("claude:other", 70, "/work/p"), Session("claude:me", 40, "/work/p"),
                          Session("codex:kid", 80, "/elsewhere")});
  base::Json v = f.Call(&Server::ListSessions, "{}");
  ASSERT_EQ(v["sessions"].size(), 3u);
  EXPECT_FALSE(v.contains("selfUnknown"));
  EXPECT_EQ(v["sessions"][1]["self"], true);
  // The flag is left out when it does not apply, rather than written as false.
  EXPECT_FALSE(v["sessions"][0].contains("self"));
  // codex:kid (80) descends from 70, not from the session that runs the tool (40)... 70 descends from 40.
  EXPECT_EQ(v["sessions"][0]["spawnedByMe"], true);
  EXPECT_EQ(v["sessions"][2]["spawnedByMe"], true);
  EXPECT_EQ(v["sessions"][1]["reachable"], true);
  // An empty target object means the caller's own session, whereas the call above without a target
  // lists them all.
  v = f.Call(&Server::ListSessions, R"({"target":{}})");
  ASSERT_EQ(v["sessions"].size(), 1u);
  EXPECT_EQ(v["sessions"][0]["key"], "claude:me");
  v = f.Call(&Server::ListSessions, R"({"target":{"spawnedByMe":true}})");
  EXPECT_EQ(v["sessions"].size(), 2u);

  // No parents are set here, so the search falls back to the directory. The session's trailing
  // slash must not prevent the match.
  Fixture g("/work/p");
  g.backend->SetSessions({Session("claude:a", 7, "/work/p/"), Session("claude:b", 8, "/work/q")});
  v = g.Call(&Server::ListSessions, R"({"target":{"self":true}})");
  EXPECT_EQ(v["sessions"][0]["key"], "claude:a");
  // Two sessions in the directory make the fallback ambiguous. A tool that needs its own session
  // then fails, while a plain listing still answers and reports the reason in selfUnknown.
  g.backend->SetSessions({Session("claude:a", 7, "/work/p"), Session("claude:b", 8, "/work/p")});
  EXPECT_EQ(
      g.Error(&Server::AgentStatus, "{}"),
      "cannot tell which session runs this tool: 2 sessions run in /work/p and none is this tool's parent "
      "process; name the sessions instead");
  v = g.Call(&Server::ListSessions, "{}");
  EXPECT_EQ(v["selfUnknown"], "2 sessions run in /work/p and none is this tool's parent process");
}

TEST(ToolsTest, TargetsAddAndNarrow) {
  Fixture f;
  auto a = Session("claude:a", 1, "/repo/x");
  a.session.title = "Fix the Parser";
  auto b = Session("codex:b", 2, "/other");
  f.backend->SetSessions({a, b});
  // The project filter takes directories below it too: /repo/x matches /repo.
  base::Json v = f.Call(&Server::ListSessions, R"({"target":{"project":"/repo"}})");
  ASSERT_EQ(v["sessions"].size(), 1u);
  EXPECT_EQ(v["sessions"][0]["key"], "claude:a");
  // "all" selects both sessions, then the title filter narrows them to one, ignoring case.
  v = f.Call(&Server::ListSessions, R"({"target":{"all":true,"titleContains":"PARSER"}})");
  EXPECT_EQ(v["sessions"].size(), 1u);
  // A name may be a full key or a bare id. Names without a session are returned as given,
  // duplicates included.
  v = f.Call(&Server::ListSessions, R"({"target":{"sessions":["b","claude:a","gone","gone"]}})");
  EXPECT_EQ(v["sessions"].size(), 2u);
  EXPECT_EQ(v["notFound"].dump(), R"(["gone","gone"])");
  // The unmatched name is an exited agent, sorted first among those with problems.
  v = f.Call(&Server::AgentStatus, R"({"target":{"sessions":["a","gone"]}})");
  EXPECT_EQ(v["agents"][0]["key"], "gone");
  EXPECT_EQ(v["agents"][0]["problems"][0]["code"], "exited");
  EXPECT_EQ(v["summary"], "1 idle, 1 exited; 1 need attention");
  // A null option counts as not given, so this call must simply not throw; an explicit 0 is
  // refused below.
  v = f.Call(&Server::AgentStatus, R"({"target":{"sessions":["nothing"]},"stuckAfterMinutes":null})");
  // A filter that matches nothing is a normal, empty answer here, unlike a named session that is
  // gone, which is reported as exited.
  EXPECT_EQ(f.Error(&Server::AgentStatus, R"({"target":{"cwdPrefix":"/none"}})"), "no error");
  EXPECT_EQ(f.Call(&Server::AgentStatus, R"({"target":{"cwdPrefix":"/none"}})")["summary"],
            "no sessions match");
  EXPECT_EQ(f.Error(&Server::AgentStatus, R"({"target":{"all":true},"stuckAfterMinutes":0})"),
            "stuckAfterMinutes must be positive");
}

TEST(ToolsTest, AssessmentStatesAndProblems) {
  Fixture f;
  auto stuck = Session("claude:stuck", 1, "/r", model::Status::kWorking);
  // Exactly 20 minutes without a model call is already stuck, while 19min 59s is not.
  stuck.session.last_call = kNow.Add(-20min);
  stuck.session.status_since = kNow.Add(-20min);
  auto busy = Session("claude:busy", 2, "/r", model::Status::kWorking);
  busy.session.last_call = kNow.Add(-(19min + 59s));
  // The status is older than the limit but the last call is not, so the age of the status alone
  // must not make a session stuck.
  busy.session.status_since = kNow.Add(-30min);
  auto busy2 = Session("claude:busy2", 3, "/r", model::Status::kWorking);
  auto idle = Session("claude:idle", 4, "/r");
  f.backend->SetSessions({busy, stuck, idle, busy2});
  base::Json v = f.Call(&Server::AgentStatus, R"({"target":{"all":true}})");
  // The summary lists working before idle and stuck, but the agents array puts those with problems
  // first.
  EXPECT_EQ(v["summary"], "2 working, 1 idle, 1 stuck; 1 need attention");
  EXPECT_EQ(v["counts"].dump(), R"({"idle":1,"stuck":1,"working":2})");
  EXPECT_EQ(v["agents"][0]["key"], "claude:stuck");
  EXPECT_EQ(v["agents"][0]["problems"][0]["detail"],
            "working, but no model call for 20m: it may be waiting on a permission prompt or a question, or "
            "running a long or hung command");
  EXPECT_EQ(v["needsAttention"].dump(), R"(["claude:stuck"])");
  EXPECT_EQ(v["agents"][1]["key"], "claude:idle");  // idle ranks before working

  // Cache problems only for an idle session without a running plan, with known prices and context.
  struct Case {
    base::Duration left;
    bool known;
    int64_t tokens;
    std::optional<model::PlanState> plan;
    std::string want;
  };
  // The warning starts strictly below 10 minutes: 9min 59s warns and 10min does not. With 0s left
  // the cache is already cold. A finished plan does not hide the problem, an active one does, and
  // so do unknown prices or zero context tokens.
  const Case cases[] = {
      {9min + 59s, true, 1000, {}, "cache_expiring"},
      {10min, true, 1000, {}, ""},
      {0s, true, 1000, {}, "cache_cold"},
      {-5min, true, 1000, model::PlanState::kDone, "cache_cold"},
      {-5min, true, 1000, model::PlanState::kActive, ""},
      {-5min, false, 1000, {}, ""},
      {-5min, true, 0, {}, ""},
  };
  for (const Case& c : cases) {
    auto s = Session("claude:c", 9, "/r");
    s.cache_expires_at = kNow.Add(c.left);
    s.costs.known = c.known;
    s.costs.recache = 1.234;
    s.session.context_tokens = c.tokens;
    if (c.plan) {
      // The plan's end stays an hour ahead whatever its state, so the kDone case shows that the
      // state decides, not the end.
      s.plan = ActivePlan("claude:c", 1h);
      s.plan->state = *c.plan;
    }
    f.backend->SetSessions({s});
    base::Json a = f.Call(&Server::AgentStatus, R"({"target":{"all":true}})")["agents"][0];
    // The problems member is absent when there are none, which becomes the empty text the table
    // expects.
    std::string got = a.contains("problems") ? a["problems"][0]["code"].get<std::string>() : "";
    EXPECT_EQ(got, c.want) << base::format_duration(c.left);
    if (got == "cache_cold") {
      EXPECT_EQ(a["problems"][0]["detail"],
                "its cache has expired: the next prompt re-writes 1000 tokens (about $1.23)");
    }
  }
}

TEST(ToolsTest, PlanBrief) {
  auto p = ActivePlan("k", 90min);
  // 0.125 is exact in binary, so the expected 0.13 pins how a half cent rounds.
  p.ping_cost = 0.125;
  p.pings = 3;
  EXPECT_EQ(
      Enc(Brief(p, kNow)),
      R"({"state":"active","until":"2026-05-01T11:30:00Z","endsIn":"1h30m","pings":3,"pingCostUsd":0.13})");
  // A plan that is over has no time left to count down, and a missing plan becomes JSON null.
  p.state = model::PlanState::kDone;
  EXPECT_FALSE(Brief(p, kNow).contains("endsIn"));
  EXPECT_TRUE(Brief(std::nullopt, kNow).is_null());
}

TEST(ToolsTest, KeepAliveStartsExtendsOrLeavesPlans) {
  ::setenv("TZ", "UTC", 1);
  Fixture f;
  auto fresh = Session("claude:fresh", 1, "/r");
  fresh.costs.break_even_hours = 1.5;
  auto longer = Session("claude:long", 2, "/r");
  // With 5 hours asked for, 3 held leave 2 to add, and the 2-hour plan below needs 3. Those
  // differences are the amounts in the expected calls.
  longer.plan = ActivePlan("claude:long", 3h);
  auto shorter = Session("claude:short", 3, "/r");
  shorter.plan = ActivePlan("claude:short", 2h);
  auto paused = Session("claude:paused", 4, "/r");
  paused.plan = ActivePlan("claude:paused", 3h);
  paused.plan->state = model::PlanState::kPaused;
  auto forever = Session("claude:forever", 5, "/r");
  forever.plan = ActivePlan("claude:forever", 0s);
  // An indefinite plan carries the zero time as its end, so the flag must be looked at before the
  // end is compared with the wanted one.
  forever.plan->until = base::Time();
  forever.plan->indefinite = true;
  f.backend->SetSessions({fresh, longer, shorter, paused, forever});
  // The scripted replies ignore the hours passed and end at 90 minutes and 4 hours, both short of
  // the 5 asked for, which brings out the notes about an earlier end.
  f.backend->On("StartPlan", [](const std::string& key, double) { return ActivePlan(key, 90min); });
  f.backend->On("ExtendPlan", [](const std::string& key, double) { return ActivePlan(key, 4h); });

  base::Json v = f.Call(&Server::KeepAlive, R"({"target":{"all":true},"hours":5})");
  const base::Json& r = v["results"];
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0]["note"],
            "ends at 2026-05-01T11:30:00Z, 1h30m from now and earlier than asked: past 1.5 hours of idleness "
            "keeping "
            "this session warm costs more than re-writing its cache");
  EXPECT_EQ(r[1]["note"], "extended its plan to 2026-05-01T14:00:00Z, the most the settings allow");
  EXPECT_EQ(r[2]["note"], "extended its plan to 2026-05-01T14:00:00Z, the most the settings allow");
  EXPECT_EQ(r[3]["note"].get<std::string>().substr(0, 25), "resumed its paused plan; ");
  EXPECT_EQ(r[4]["note"], "already kept warm until stopped; left as is");
  // Sessions are read once, then handled in order. The paused plan is resumed before it is
  // extended, and the indefinite one causes no call.
  EXPECT_EQ(f.backend->Calls(),
            (std::vector<std::string>{"Sessions", "StartPlan claude:fresh 5", "ExtendPlan claude:long 2",
                                      "ExtendPlan claude:short 3", "ResumePlan claude:paused",
                                      "ExtendPlan claude:paused 2"}));

  Fixture g;
  g.backend->SetSessions({longer});
  // Asking for less than a plan already holds never shortens it: 1 hour against 3 leaves it
  // untouched.
  v = g.Call(&Server::KeepAlive, R"({"target":{"all":true},"hours":1})");
  EXPECT_EQ(v["results"][0]["note"], "already kept warm until 2026-05-01T13:00:00Z");
  EXPECT_EQ(g.backend->Calls(), std::vector<std::string>{"Sessions"});

  // Within a minute of the wanted end there is no note.
  Fixture h;
  h.backend->SetSessions({fresh});
  // The reply ends 30 seconds before the 2 hours asked for, inside the tolerance.
  h.backend->On("StartPlan",
                [](const std::string& key, double) { return ActivePlan(key, 1h + 59min + 30s); });
  v = h.Call(&Server::KeepAlive, R"({"target":{"all":true},"hours":2})");
  EXPECT_FALSE(v["results"][0].contains("note")) << v.dump();
  EXPECT_EQ(v["results"][0]["ok"], true);

  EXPECT_EQ(h.Error(&Server::KeepAlive, R"({"target":{"all":true}})"),
            "give hours (how long to keep the cache warm) or untilStopped: true");
  EXPECT_EQ(h.Error(&Server::KeepAlive, R"({"target":{"all":true},"hours":1,"untilStopped":true})"),
            "give hours or untilStopped, not both");
  EXPECT_EQ(h.Error(&Server::KeepAlive, R"({"target":{"all":true},"hours":-1})"),
            "hours must be a positive number");
  // An empty list of names counts as no target and falls back to the caller's own session, which
  // cannot be found here.
  EXPECT_EQ(h.Error(&Server::KeepAlive, R"({"target":{"sessions":[]},"hours":1})"),
            "cannot tell which session runs this tool: no live session runs this tool (is the agent's "
            "session listed "
            "by list_sessions?); name the sessions instead");
  EXPECT_EQ(h.Error(&Server::KeepAlive, R"({"target":{"cwdPrefix":"/none"},"hours":1})"),
            "no live session matches the target");
}

TEST(ToolsTest, KeepAliveConflictReadsTheCurrentPlan) {
  Fixture f;
  auto s = Session("claude:a", 1, "/r");
  f.backend->SetSessions({s});
  // The new plan must be in place before the throw, because the tool reads the sessions again
  // after a conflict. It then finds 1 hour held of 3 wanted and extends by 2.
  f.backend->On("StartPlan", [&f, s](const std::string&, double) -> model::Plan {
    // Another client started a plan meanwhile; the conflict reply carries none.
    auto now_has = s;
    now_has.plan = ActivePlan("claude:a", 1h);
    f.backend->SetSessions({now_has});
    throw base::Error(model::ErrConflict, "the session already has a plan");
  });
  base::Json v = f.Call(&Server::KeepAlive, R"({"target":{"all":true},"hours":3})");
  EXPECT_EQ(v["results"][0]["note"], "extended its plan");
  EXPECT_EQ(f.backend->Calls().back(), "ExtendPlan claude:a 2");

  // Another refusal is that session's error; the others go on.
  Fixture g;
  g.backend->SetSessions({Session("claude:a", 1, "/r"), Session("claude:b", 2, "/r")});
  g.backend->On("StartPlan", [](const std::string& key, double) -> model::Plan {
    if (key == "claude:a") throw base::Error(model::ErrUnreachable, "no socket");
    return ActivePlan(key, 1h);
  });
  v = g.Call(&Server::KeepAlive, R"({"target":{"all":true,"sessions":["zz"]},"hours":1})");
  // The error text joins the kind's own words with the thrown detail.
  EXPECT_EQ(v["results"][0].dump(),
            R"({"key":"claude:a","ok":false,"error":"session cannot be reached: no socket"})");
  EXPECT_EQ(v["results"][1]["ok"], true);
  EXPECT_EQ(v["results"][2]["error"], "no live session with this key or id");
}

TEST(ToolsTest, StopAndSavings) {
  Fixture f;
  auto a = Session("claude:a", 1, "/r");
  a.saved_total = 0.005;
  auto b = Session("claude:b", 2, "/r");
  f.backend->SetSessions({a, b});
  // Having no plan is success for a stop, since the wanted state already holds; the not-found
  // error becomes a note.
  f.backend->On("CancelPlan", [](const std::string& key, double) -> model::Plan {
    if (key == "claude:b") throw base::Error(model::ErrNotFound, "no plan for claude:b");
    return {};
  });
  base::Json v = f.Call(&Server::StopKeepAlive, R"({"target":{"all":true}})");
  EXPECT_EQ(
      v.dump(),
      R"({"results":[{"key":"claude:a","ok":true,"note":"stopped"},{"key":"claude:b","ok":true,"note":"had no plan"}]})");
  EXPECT_EQ(f.Call(&Server::StopKeepAlive, R"({"target":{"cwdPrefix":"/none"}})").dump(),
            R"({"results":[]})");

  f.backend->totals.saved = 0.125;
  f.backend->totals.pings = 4;
  v = f.Call(&Server::Savings, "{}");
  // The session that has saved and wasted nothing is left out of the list.
  EXPECT_EQ(Enc(v["liveSessions"]), R"([{"key":"claude:a","savedUsd":0.01,"wastedUsd":0}])");
  EXPECT_EQ(
      Enc(v["totals"]),
      R"({"expired":0,"netUsd":0,"pingCostUsd":0,"pings":4,"returns":0,"savedUsd":0.13,"wastedUsd":0})");
  f.backend->FailSessions("boom");
  EXPECT_EQ(f.Error(&Server::Savings, "{}"), "boom");
}

TEST(ToolsTest, WaitForAgents) {
  Fixture f;
  f.backend->SetSessions({Session("claude:a", 1, "/r"), Session("claude:b", 2, "/r")});
  // Both sessions are idle from the start, so the wait is over at once, with no changes to report.
  base::Json v = f.Call(&Server::WaitForAgents, R"({"target":{"all":true},"until":"all_idle"})");
  EXPECT_EQ(v["reason"], "all idle");
  EXPECT_EQ(v["changes"].dump(), "[]");
  EXPECT_EQ(f.Error(&Server::WaitForAgents, R"({"target":{"all":true},"until":"later"})"),
            "until must be any_change or all_idle, not \"later\"");
  EXPECT_EQ(f.Error(&Server::WaitForAgents, R"({"target":{"all":true},"timeoutSeconds":3601})"),
            "timeoutSeconds must be between 1 and 3600");
  EXPECT_EQ(f.Error(&Server::WaitForAgents, R"({"target":{"cwdPrefix":"/none"}})"),
            "no live session matches the target");

  // A session that ends while waiting is a change to exited, in either mode.
  auto working = Session("claude:w", 3, "/r", model::Status::kWorking);
  working.session.title = "Build";
  // Counts the backend's recorded reads of the sessions, which tells the other thread when the
  // wait has begun looking.
  const auto looks = [&] { return std::ranges::count(f.backend->Calls(), std::string("Sessions")); };
  for (const char* mode : {"any_change", "all_idle"}) {
    f.backend->SetSessions({working});
    // The session ends once the wait has taken its first look, however late that comes.
    const auto before = looks();
    std::thread ender([&] {
      // Uses the real steady clock because the fixture's never advances. The limit makes the
      // thread finish even if no look comes, so join cannot hang.
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      while (looks() == before && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
      f.backend->SetSessions({});
    });
    v = f.Call(&Server::WaitForAgents, std::string(R"({"target":{"all":true},"until":")") + mode + "\"}");
    // Joined before the round ends, since the thread refers to locals of this round and must not
    // change the backend during the next.
    ender.join();
    EXPECT_EQ(v["reason"], "an agent got stuck, is waiting for an answer, or exited");
    EXPECT_EQ(v["changes"].dump(), R"([{"key":"claude:w","title":"Build","from":"working","to":"exited"}])");
  }
}

}  // namespace
}  // namespace emberline::mcp
