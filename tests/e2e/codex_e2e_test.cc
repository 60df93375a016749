// The keep-alive engine driving a live Codex session: the real session source and deliverer over a fake
// process table, a Codex home in a temporary directory, and a fake `codex` executable whose queue command
// writes into the thread's rollout what the agent writes for a queued message. The clock moves only when
// the test moves it.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "codex/deliver.h"
#include "codex/source.h"
#include "e2e_support.h"
#include "model/enums.h"
#include "model/errors.h"
#include "model/ping.h"
#include "proc/proc.h"

namespace emberline::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::PingState;
using model::PlanState;

const std::string kThread = "01a27d94-536c-7a42-9c97-61a8f9f57495";
const std::string kKey = "codex:" + kThread;
constexpr int64_t kPid = 4242;
const std::string kStart = "196889";
constexpr const char* kModel = "gpt-5.5";  // input 5.5, output 33, cache read 0.5 dollars per million

// The agent counts cached tokens inside its input tokens: the reply reads 8,666 of its 11,555 from the
// cache and pays 2,889 as input.
constexpr int64_t kReplyInput = 11555;
constexpr int64_t kReplyCached = 8666;
constexpr double kReplyCost = ((kReplyInput - kReplyCached) * 5.5 + 1 * 33 + kReplyCached * 0.5) / 1e6;
constexpr double kDollarTolerance = 1e-9;  // a billionth of a dollar

// A stat line with the start stamp in field 22.
std::string StatLine(int64_t pid, const std::string& start) {
  std::string line = std::to_string(pid) + " (codex) S 1";
  for (int field = 5; field < 22; ++field) line += " " + std::to_string(field);
  return line + " " + start + " 4096 77\n";
}

// The payload of a queued message as the agent stores it.
std::string Payload(const std::string& text) {
  return base::Json{
      {"UserInput",
       {{"content", {{{"type", "text"}, {"text", text}, {"text_elements", base::Json::array()}}}},
        {"client_id", "01a27d91-c763-7d50-8bcf-2eeb455c1021"}}}}
      .dump();
}

// A Codex TUI (pid 4242) holding its thread's lock and rollout; the thread's last call was made at 10:00
// with a 30-minute cache, so its ping is due at 10:25 (the lifetime less the 5-minute margin).
class CodexE2ETest : public ::testing::Test {
 protected:
  CodexE2ETest()
      : home_env_("HOME", root_.Join("user")),
        tmp_env_("TMPDIR", root_.Join("tmp")),
        claude_env_("CLAUDE_CONFIG_DIR", root_.Join("claude")),
        codex_env_("CODEX_HOME", root_.Join("home")) {
    for (const char* dir : {"user", "tmp", "claude", "home", "bin", "work"}) {
      base::MakePrivateDir(root_.Join(dir));
    }
    fs::create_directories(fs::path(rollout_).parent_path());
    WriteClock();
    WriteHistory();
    FakeCodex(/*answer=*/true);
    Process({LockPath(), rollout_});
  }

  base::Time At(base::Duration since_ten) const { return kTen.Add(since_ten); }
  void SetClock(base::Duration since_ten) {
    clock_.Advance(At(since_ten).Sub(clock_.Now()));
    WriteClock();
  }
  // The fake codex executable reads the time of what it writes from here.
  void WriteClock() { base::WriteFileAtomic(clock_file_, base::FormatRfc3339Millis(clock_.Now()), 0644); }

  std::string LockPath() const { return home_ + "/thread-writer-locks/" + kThread + ".lock"; }

  static std::string Line(base::Time t, std::string_view type, const base::Json& payload) {
    return base::Json{{"timestamp", base::FormatRfc3339Millis(t)}, {"type", type}, {"payload", payload}}
               .dump() +
           "\n";
  }
  static base::Json Usage(int64_t input, int64_t cached, int64_t output) {
    return {{"input_tokens", input},   {"cached_input_tokens", cached}, {"cache_write_input_tokens", 0},
            {"output_tokens", output}, {"reasoning_output_tokens", 0},  {"total_tokens", input + output}};
  }

  // One turn of the user's at 10:00 whose model call is recorded a second later.
  void WriteHistory() {
    const base::Time t = At(0s);
    const base::Time done = At(1s);
    std::ofstream out(rollout_, std::ios::binary);
    out << Line(At(-2min), "session_meta",
                {{"id", kThread},
                 {"timestamp", base::FormatRfc3339Millis(At(-2min))},
                 {"cwd", Work()},
                 {"originator", "codex-tui"},
                 {"source", "cli"}})
        << Line(t, "event_msg",
                {{"type", "task_started"},
                 {"turn_attribution", {{"turn_id", "turn-0"}, {"turn_trigger", "user"}}}})
        << Line(t, "turn_context", {{"turn_id", "turn-0"}, {"cwd", Work()}, {"model", kModel}})
        << Line(t, "response_item",
                {{"type", "message"},
                 {"role", "user"},
                 {"content", {{{"type", "input_text"}, {"text", "Tidy up the README."}}}}})
        << Line(done, "response_item",
                {{"type", "message"},
                 {"role", "assistant"},
                 {"content", {{{"type", "output_text"}, {"text", "Done."}}}}})
        << Line(done, "token_usage_record",
                {{"thread_id", kThread},
                 {"turn_id", "turn-0"},
                 {"response_id", "resp-0"},
                 {"model", kModel},
                 {"usage", Usage(11473, 8604, 10)}})
        << Line(done, "event_msg", {{"type", "task_complete"}, {"turn_id", "turn-0"}});
  }

  // The agent's queue command as far as these tests need it: it checks its arguments, takes the message
  // for the one thread it knows and prints what the agent prints. Answering, it also appends to the
  // rollout what the agent writes for a message queued to an idle thread: the turn that the queue
  // started, the message with its exact text, the reply, its usage and the turn's end.
  void FakeCodex(bool answer) {
    std::string s = R"(#!/bin/sh
[ $# -eq 5 ] && [ "$1" = queue ] && [ "$2" = --thread ] && [ "$4" = --message ] || {
  echo 'usage: codex queue --thread <id> --message <text>' >&2; exit 2; }
[ "$3" = ')" + kThread +
                    R"(' ] || { echo "Error: no rollout found for thread id $3" >&2; exit 1; }
)";
    if (answer) {
      const base::Json usage = Usage(kReplyInput, kReplyCached, 1);
      const auto line = [](std::string_view type, const base::Json& payload) {
        std::string text = base::Json{{"timestamp", "@NOW@"}, {"type", type}, {"payload", payload}}.dump();
        for (const auto& [from, to] : std::map<std::string, std::string>{
                 {"\"@NOW@\"", "\"$now\""}, {"\"@TEXT@\"", "\"$text\""}, {"@PID@", "$$"}}) {
          for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        }
        return text + "\n";
      };
      s += "now=$(cat '" + clock_file_ + "')\n";
      // The message as a JSON string's contents: back slashes and double quotes escaped.
      s += R"(text=$(printf '%s' "$5" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g'))" + std::string("\n");
      s += "cat >> '" + rollout_ + "' <<EOF\n";
      s += line("event_msg", {{"type", "task_started"},
                              {"turn_attribution", {{"turn_id", "turn-@PID@"}, {"turn_trigger", "queue"}}},
                              {"turn_id", "turn-@PID@"}});
      s += line("turn_context", {{"turn_id", "turn-@PID@"}, {"cwd", Work()}, {"model", kModel}});
      s += line("response_item", {{"type", "message"},
                                  {"role", "user"},
                                  {"content", {{{"type", "input_text"}, {"text", "@TEXT@"}}}}});
      s += line("response_item", {{"type", "message"},
                                  {"role", "assistant"},
                                  {"content", {{{"type", "output_text"}, {"text", "pong"}}}}});
      s += line("token_usage_record", {{"thread_id", kThread},
                                       {"turn_id", "turn-@PID@"},
                                       {"response_id", "resp-@PID@"},
                                       {"model", kModel},
                                       {"usage", usage}});
      // The fake keeps no running totals: the count repeats the call's own.
      s += line("event_msg", {{"type", "token_count"},
                              {"info", {{"total_token_usage", usage}, {"last_token_usage", usage}}}});
      s += line("event_msg",
                {{"type", "task_complete"}, {"turn_id", "turn-@PID@"}, {"last_agent_message", "pong"}});
      s += "EOF\n";
    }
    s += R"(echo "Queued message 01a27d94-c967-75a1-881b-$(printf '%012d' $$) for thread $3.")"
         "\n";
    base::WriteFileAtomic(bin_, s, 0755);
  }

  // The TUI's entry in the fake process table, holding the given files.
  void Process(const std::vector<std::string>& fds) {
    const fs::path dir = fs::path(proc_) / std::to_string(kPid);
    fs::remove_all(dir);
    fs::create_directories(dir / "fd");
    std::ofstream(dir / "cmdline", std::ios::binary) << std::string("codex\0--no-daemon\0", 18);
    std::ofstream(dir / "stat") << StatLine(kPid, kStart);
    std::ofstream(dir / "environ", std::ios::binary)
        << "CODEX_HOME=" + home_ + '\0' + "HOME=" + root_.Join("user") + '\0';
    fs::create_symlink(bin_, dir / "exe");
    fs::create_symlink(Work(), dir / "cwd");
    for (size_t i = 0; i < fds.size(); ++i) fs::create_symlink(fds[i], dir / "fd" / std::to_string(i + 3));
  }
  void RemoveProcess() { fs::remove_all(fs::path(proc_) / std::to_string(kPid)); }
  std::string Work() const { return root_.Join("work"); }

  codex::Options Options() {
    const proc::Table table(proc::Options{.root = proc_});
    codex::Options o;
    o.home = home_;
    o.now = clock_.Func();
    o.log = log_.Logger();
    o.sys.list = [table](const std::vector<std::string>& names) { return table.List(names); };
    o.sys.env = [table](int64_t pid, std::string_view name) { return table.Env(pid, name); };
    o.sys.open_files = [table](int64_t pid) { return table.OpenFiles(pid); };
    o.sys.has_open_files = [] { return true; };
    o.sys.cwd = [table](int64_t pid) { return table.Cwd(pid); };
    o.sys.start_time = [table](int64_t pid) { return table.StartTime(pid); };
    o.sys.look_path = [](const std::string& name) -> std::string {
      throw base::Error(base::ErrNotExist, "executable file not found in $PATH: " + name);
    };
    return o;
  }

  // A new engine over the fixture's store, with a new source and deliverer (as after a restart).
  void Begin() {
    engine_.reset();
    source_ = std::make_shared<codex::Source>(Options());
    hook_ = std::make_shared<ScanHook>(source_);
    const proc::Table table(proc::Options{.root = proc_});
    engine_.emplace(root_.path(), hook_, std::make_shared<codex::Deliverer>(Options(), source_.get()),
                    clock_.Func(),
                    [table](int64_t pid, const std::string& start) { return table.Alive(pid, start); });
  }
  Engine& E() { return *engine_; }

  // The session is seen at 10:01 and gets a plan of two hours; its first ping is due at 10:25.
  void StartPlan() {
    SetClock(1min);
    E().Pass();
    const std::optional<model::SessionView> view = E()->Session(kKey);
    ASSERT_TRUE(view.has_value()) << "the session was not found";
    ASSERT_EQ(view->session.reach, model::Reach::kQueue) << view->session.reach_why;
    ASSERT_EQ(view->session.cache_ttl, 30min);
    ASSERT_EQ(view->session.last_call, At(0s));
    const model::Plan plan = E()->StartPlan(base::Context::Background(), kKey, 2);
    ASSERT_EQ(plan.state, PlanState::kActive);
    ASSERT_EQ(plan.next_ping, At(25min));
  }
  // The pass at `when` makes a ping and its delivery is committed; the ping as committed.
  model::PingRecord PingAt(base::Duration when) {
    SetClock(when);
    E().Pass();
    const std::optional<model::PingRecord> made = E().Newest(kKey);
    EXPECT_TRUE(made.has_value() && made->sent_at == At(when)) << "no ping was made";
    return E().Committed(kKey);
  }
  // A plan whose first ping went out at 10:25 and was answered; the ping as stored after the pass that
  // read the answer.
  model::PingRecord Answered() {
    StartPlan();
    const model::PingRecord delivered = PingAt(25min);
    EXPECT_EQ(delivered.state, PingState::kDelivered) << delivered.error;
    SetClock(25min + 11s);
    E().Pass();
    return E().Newest(kKey).value_or(model::PingRecord{});
  }

  // A queue database with the captured layout in the home.
  std::unique_ptr<SQLite::Database> QueueDatabase() {
    auto db = std::make_unique<SQLite::Database>(home_ + "/queue_1.sqlite",
                                                 SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->setBusyTimeout(5000);  // a sweep that a pass started may hold it for a moment
    db->exec(base::ReadFile(std::string(EMBERLINE_CODEX_TESTDATA) + "/queue_1.sql"));
    return db;
  }
  static void Queue(SQLite::Database& db, const std::string& id, const std::string& text, base::Time at) {
    SQLite::Statement q(db,
                        "INSERT INTO queued_items (id, thread_id, payload_json, queue_order, created_at_ms, "
                        "updated_at_ms) VALUES (?, ?, ?, (SELECT coalesce(max(queue_order), -1) + 1 FROM "
                        "queued_items), ?, ?)");
    q.bind(1, id);
    q.bind(2, kThread);
    q.bind(3, Payload(text));
    q.bind(4, at.UnixMilli());
    q.bind(5, at.UnixMilli());
    q.exec();
  }
  static std::set<std::string> Queued(SQLite::Database& db) {
    std::set<std::string> ids;
    SQLite::Statement q(db, "SELECT id FROM queued_items");
    while (q.executeStep()) ids.insert(q.getColumn(0).getString());
    return ids;
  }

  const base::Time kTen = base::ParseRfc3339("2026-12-16T10:00:00Z");
  TempDir root_{"emberline-e2e"};
  EnvGuard home_env_;
  EnvGuard tmp_env_;
  EnvGuard claude_env_;
  EnvGuard codex_env_;
  const std::string home_ = root_.Join("home");
  const std::string proc_ = root_.Join("proc");
  const std::string bin_ = root_.Join("bin/codex");
  const std::string clock_file_ = root_.Join("clock");
  const std::string rollout_ =
      home_ + "/sessions/2026/12/16/rollout-2026-12-16T09-58-00-" + kThread + ".jsonl";
  Clock clock_{kTen};
  LogCapture log_;
  std::shared_ptr<codex::Source> source_;
  std::shared_ptr<ScanHook> hook_;
  std::optional<Engine> engine_;  // last: closed before the source its deliverer uses
};

TEST_F(CodexE2ETest, RunStartsByWithdrawingLeftoverQueuedPings) {
  // A ping that the agent only queued (it never took it from its queue) when emberline stopped.
  FakeCodex(/*answer=*/false);
  Begin();
  StartPlan();
  const model::PingRecord left = PingAt(25min);
  ASSERT_EQ(left.state, PingState::kDelivered) << left.error;
  auto db = QueueDatabase();
  Queue(*db, "01a27d91-c76b-7db0-a907-56cef6dae0ff", model::FormatPing(left.id), At(25min));
  Queue(*db, "01a27d91-c8df-76b0-a54e-f966010149e4", "why did I get " + model::FormatPing(left.id) + "?",
        At(26min));
  engine_.reset();

  // Started again a little later, emberline clears the queue before its first pass.
  SetClock(28min);
  Begin();
  const base::CancelContext run = base::WithCancel(base::Context::Background());
  std::thread loop([&] { E()->Run(run.ctx); });
  const bool ready = WaitFor([&] { return E()->Startup().ready; });
  run.cancel();
  loop.join();
  ASSERT_TRUE(ready);
  EXPECT_EQ(Queued(*db), (std::set<std::string>{"01a27d91-c8df-76b0-a54e-f966010149e4"}))
      << "only the ping went; the user's message that quotes it stays";
  const model::PingRecord ping = E().Newest(kKey).value();
  EXPECT_EQ(ping.id, left.id);
  EXPECT_EQ(ping.state, PingState::kWithdrawn);
}

TEST_F(CodexE2ETest, PingIsQueuedSeenAndVerified) {
  Begin();
  StartPlan();
  const model::PingRecord delivered = PingAt(25min);
  EXPECT_EQ(delivered.state, PingState::kDelivered) << delivered.error;

  // The reply is the newest call with usage: it counts once it is 10 s old.
  SetClock(25min + 1s);
  E().Pass();
  EXPECT_EQ(E().Newest(kKey).value().state, PingState::kSeen);
  SetClock(25min + 11s);
  E().Pass();
  const model::PingRecord ping = E().Newest(kKey).value();
  EXPECT_EQ(ping.state, PingState::kVerified);
  EXPECT_EQ(ping.calls, 1);
  EXPECT_EQ(ping.usage, (model::Usage{kReplyInput - kReplyCached, 1, kReplyCached, 0, 0}));
  EXPECT_FALSE(ping.cold);
  EXPECT_NEAR(ping.cost, kReplyCost, kDollarTolerance);
  EXPECT_EQ(ping.context_tokens, 11473);

  const std::optional<model::Plan> plan = E().LivePlan(kKey);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->state, PlanState::kActive);
  EXPECT_EQ(plan->pings, 1);
  EXPECT_NEAR(plan->ping_cost, kReplyCost, kDollarTolerance);
  EXPECT_EQ(plan->last_error, "");
  EXPECT_EQ(plan->next_ping, At(50min)) << "the reply refreshed the cache at 10:25";
}

TEST_F(CodexE2ETest, ProcessThatStopsHoldingTheThreadEndsThePlanAsSwitched) {
  Begin();
  ASSERT_EQ(Answered().state, PingState::kVerified);

  // Right after the scan that makes the second ping, the process lets go of the thread's files.
  hook_->AfterNextScan([&] { Process({}); });
  const model::PingRecord ping = PingAt(50min);
  EXPECT_EQ(ping.state, PingState::kFailed);
  EXPECT_EQ(ping.error, model::ErrMoved.text);

  const store::Plan plan = E().LastPlan(kKey);
  EXPECT_EQ(plan.state, PlanState::kEnded);
  EXPECT_EQ(plan.reason, "the process moved to another conversation");
  EXPECT_EQ(plan.ended_at, At(50min));
  EXPECT_EQ(plan.pings, 1);
  const std::vector<model::LedgerEntry> ledger = E().Ledger();
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].ended_by, model::kEndedSwitched);
  EXPECT_EQ(ledger[0].outcome, model::Outcome::kWasted);
  EXPECT_EQ(ledger[0].idle_from, At(0s));
  EXPECT_EQ(ledger[0].ended_at, At(50min));
  EXPECT_EQ(ledger[0].pings, 1) << "the failed ping does not count";
  EXPECT_NEAR(ledger[0].net, -kReplyCost, kDollarTolerance);
}

TEST_F(CodexE2ETest, ProcessGoneEndsThePlanAsExited) {
  Begin();
  ASSERT_EQ(Answered().state, PingState::kVerified);

  SetClock(30min);
  RemoveProcess();
  E().Pass();
  const store::Plan plan = E().LastPlan(kKey);
  EXPECT_EQ(plan.state, PlanState::kEnded);
  EXPECT_EQ(plan.reason, "the session exited");
  EXPECT_EQ(plan.ended_at, At(30min));
  const std::vector<model::LedgerEntry> ledger = E().Ledger();
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].ended_by, model::kEndedExited);
  EXPECT_EQ(ledger[0].outcome, model::Outcome::kWasted);
  EXPECT_EQ(ledger[0].ended_at, At(30min));
  EXPECT_EQ(ledger[0].pings, 1);
  EXPECT_NEAR(ledger[0].net, -kReplyCost, kDollarTolerance);
  EXPECT_FALSE(E()->Session(kKey).has_value());
}

}  // namespace
}  // namespace emberline::e2e
