/*
 * Exercises pinging, sweeping and payload recognition in a temporary directory with a fixed clock
 * and a faked process table; only the test of the defaults looks at the real system. The fixture's
 * options hold lambdas that read its fields, so a test can change the clock or the session's home
 * and see the effect on the next call. Ping tests use either a shell script as the executable,
 * which goes through the real command runner, or a replaced run function with canned output.
 * Results are read from the script's call record, the collected log, the error thrown or the rows
 * left in an SQLite file.
 */
#include "codex/deliver.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/env_guard.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "codex/interface.h"
#include "model/errors.h"
#include "model/ping.h"

namespace emberline::codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kThread = "01a27d94-536c-7a42-9c97-61a8f9f57495";  // the captured --no-daemon thread
// A thread that the faked process does not hold: its lock file is not among the open files.
const std::string kOther = "01a27d8d-cd51-7ec2-ba8c-efe077348e5e";
constexpr int64_t kPid = 481;
const std::string kStamp = "196889";
// What the captured queue command wrote to standard error before its answer.
const std::string kWarning =
    "WARNING: proceeding, even though we could not create PATH aliases: Cannot create Codex helper binaries "
    "because CODEX_HOME resolves to \"/home/dev/codex-probe/home2\" under the system temporary directory "
    "\"/tmp\". Set CODEX_HOME to an existing writable directory outside the system temporary directory.";

// The payload of a queued message as the agent stores it.
std::string Payload(const std::string& text) {
  // The extra braces around the element make "content" an array holding one object. As a bare
  // object it would fail the array check in IsQueuedPing.
  return base::Json{
      {"UserInput",
       {{"content", {{{"type", "text"}, {"text", text}, {"text_elements", base::Json::array()}}}},
        {"client_id", "01a27d91-c763-7d50-8bcf-2eeb455c1021"}}}}
      .dump();
}

// The tests differ mainly in the home, the executable and the queue rows; everything else comes
// from here. Deliverers made from MakeOptions call back into the fixture, so they must not outlive
// it.
class DelivererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_ + "/home";
    fs::create_directories(home_);
    fs::create_directories(root_ + "/user");
    fs::create_directories(root_ + "/tmp");
    fs::create_directories(root_ + "/bin");
    // What this program passes on to the queue command: a temporary home, and variables that must not
    // reach it as they stand.
    env_.emplace_back("HOME", root_ + "/user");
    env_.emplace_back("TMPDIR", root_ + "/tmp");
    env_.emplace_back("CODEX_HOME", root_ + "/not-the-sessions-home");
    env_.emplace_back("EMBERLINE_METRICS_TOKEN", "s3cr3t");
    // The variables are set in this test process itself, because the deliverer builds the
    // command's environment from its own.
    for (const auto& [k, v] : env_) scoped_.emplace_back(std::make_unique<base::EnvGuard>(k, v));
    // Row ages and the sweep's cutoff are both reckoned from this time, so the results do not
    // depend on when the tests run.
    now_ = base::ParseRfc3339("2026-12-16T10:00:00Z");
  }
  void TearDown() override { scoped_.clear(); }

  // The fake codex executable: a shell script that notes each call and then does what the body says.
  std::string FakeCodex(const std::string& body) {
    // The path is the same on each call, so a second fake replaces the first. Each argument is
    // recorded on a line of its own between angle brackets, which shows where one ends and the
    // next begins. "${EMBERLINE_METRICS_TOKEN-unset}" gives "unset" only if the variable is
    // absent; an empty one would print nothing.
    const std::string path = root_ + "/bin/codex";
    {
      // The inner scope closes the stream before the script is used: its text must be on disk, and
      // Linux refuses to execute a file that is still open for writing.
      std::ofstream out(path);
      out << "#!/bin/sh\n"
             "{ echo call; for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n"
             "  echo \"CODEX_HOME=$CODEX_HOME\"; echo \"HOME=$HOME\"; echo \"TMPDIR=$TMPDIR\"\n"
             "  echo \"TOKEN=${EMBERLINE_METRICS_TOKEN-unset}\"; } >> \"$TMPDIR/calls\"\n"
          << body;
    }
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // An absent record means that the fake has not run, and reads as an empty string.
  std::string Calls() const {
    const std::string path = root_ + "/tmp/calls";
    return base::PathExists(path) ? base::ReadFile(path) : std::string();
  }

  std::string LockPath(const std::string& home, const std::string& id) const {
    return home + "/thread-writer-locks/" + id + ".lock";
  }

  // Leaves run unset, so the deliverer takes the default runner and really starts the executable;
  // tests that want canned output assign their own.
  Options MakeOptions() {
    Options o;
    o.home = home_;
    o.now = [this] { return now_; };
    o.log = base::Logger(
        [this](std::string_view line) {
          // The sink may be called from whichever task logs, and Log() reads the same string,
          // hence the lock on both sides.
          std::lock_guard lock(mu_);
          log_ += line;
        },
        base::LogLevel::kDebug);
    // Only kPid exists in this process table. For any other id the stamp is empty, which the
    // deliverer takes as a process that is gone.
    o.sys.start_time = [](int64_t pid) { return pid == kPid ? kStamp : std::string(); };
    // The home is looked up at each call, not when the options are made, so a test can switch
    // session_home_ between two pings of one deliverer.
    o.sys.open_files = [this](int64_t pid) {
      if (pid != kPid) return std::vector<std::string>{};
      return std::vector<std::string>{home_ + "/state_5.sqlite",
                                      LockPath(session_home_.empty() ? home_ : session_home_, kThread)};
    };
    return o;
  }
  // Matches the faked process in pid, stamp and thread, so it passes the ownership check as it
  // stands. Tests of refusals spoil one part of it.
  model::Session MakeSession(const std::string& bin) const {
    model::Session s;
    s.key = "codex:" + kThread;
    s.harness = model::Harness::kCodex;
    s.id = kThread;
    s.pid = kPid;
    s.proc_start = kStamp;
    s.codex_bin = bin;
    s.codex_home = session_home_;
    return s;
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // A queue database in the home with the captured layout.
  std::unique_ptr<SQLite::Database> QueueDatabase(const std::string& home) {
    fs::create_directories(home);
    auto db = std::make_unique<SQLite::Database>(home + "/queue_1.sqlite",
                                                 SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The layout comes from the test data rather than from a statement here, so the sweep meets
    // the columns that were captured.
    db->exec(base::ReadFile(std::string(EMBERLINE_TESTDATA) + "/queue_1.sql"));
    return db;
  }
  void Queue(SQLite::Database& db, const std::string& id, const std::string& thread,
             const std::string& payload, base::Duration age) {
    // The subquery numbers rows in order of insertion: the maximum over an empty table is null,
    // coalesce makes it -1, and the first row gets 0, the next 1.
    SQLite::Statement q(db,
                        "INSERT INTO queued_items (id, thread_id, payload_json, queue_order, created_at_ms, "
                        "updated_at_ms) VALUES (?, ?, ?, (SELECT coalesce(max(queue_order), -1) + 1 FROM "
                        "queued_items), ?, ?)");
    // With the clock at 10:00, an age of 6min gives a creation time of 09:54.
    const int64_t at = now_.Add(-age).UnixMilli();
    q.bind(1, id);
    q.bind(2, thread);
    q.bind(3, payload);
    q.bind(4, at);
    q.bind(5, at);
    q.exec();
  }
  // A set, so that comparisons do not depend on the order in which SQLite returns the rows.
  static std::set<std::string> Ids(SQLite::Database& db) {
    std::set<std::string> ids;
    SQLite::Statement q(db, "SELECT id FROM queued_items");
    while (q.executeStep()) ids.insert(q.getColumn(0).getString());
    return ids;
  }

  // Must stay above root_, which is initialised from it. Being declared first, it is also
  // destroyed last, after everything that uses the directory.
  const base::TempDir temp_{"codex-deliver"};
  const std::string root_ = temp_.path();
  std::string home_;
  std::string session_home_ = "";  // set by tests that give the session a home of its own
  base::Time now_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::unique_ptr<base::EnvGuard>> scoped_;
  std::mutex mu_;
  std::string log_;  // guarded by mu_
};

// Catches base::Error alone. Any other exception passes through and fails the test, so a wrong
// error type cannot look like success.
template <class F>
std::optional<base::Error> Thrown(F&& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e;
  }
  return std::nullopt;
}

// Empty options must come back complete, with every function set, since the deliverer calls them
// without checking.
TEST_F(DelivererTest, DefaultsAreTheQueueTimeoutAndTheRealSystem) {
  const Options o = WithDefaults({});
  EXPECT_EQ(o.queue_timeout, 20s);
  EXPECT_EQ(o.home, DefaultHome());
  EXPECT_EQ(o.sys.goos, "linux");
  EXPECT_TRUE(o.sys.has_open_files());
  EXPECT_EQ(o.sys.start_time(::getpid()), proc::StartTime(::getpid()));
  EXPECT_TRUE(o.run && o.now && o.sys.list && o.sys.env && o.sys.cwd && o.sys.look_path);
}

// Compares the whole call record, so an extra argument, a changed order or a leaked variable would
// show.
TEST_F(DelivererTest, PingRunsTheQueueCommandForTheThreadWithTheSessionsHome) {
  session_home_ = root_ + "/sessions-home";
  // The warning goes to standard error and the reply to standard output, so this passes only if
  // the reply is found with the warning present. In the script $3 is the thread id, after "queue"
  // and "--thread".
  const std::string bin =
      FakeCodex("echo '" + kWarning +
                "' >&2\n"
                "echo \"Queued message 01a27d94-c967-75a1-881b-9abccddcb030 for thread $3.\"\n");
  Deliverer d(MakeOptions(), nullptr);
  // Shell syntax in the message must arrive as plain text; had a shell expanded it, the recorded
  // argument would differ.
  const std::string message = model::FormatPing("0123456789abcdef") + " $(touch pwned) `id`";
  d.Ping(base::Context::Background(), MakeSession(bin), "0123456789abcdef", message);

  // SetUp put a different CODEX_HOME into the environment. Seeing the session's home here shows
  // that the appended entry wins.
  EXPECT_EQ(Calls(), "call\n<queue>\n<--thread>\n<" + kThread + ">\n<--message>\n<" + message +
                         ">\nCODEX_HOME=" + session_home_ + "\nHOME=" + root_ + "/user\nTMPDIR=" + root_ +
                         "/tmp\nTOKEN=unset\n");
  EXPECT_FALSE(fs::exists(root_ + "/pwned"));
  EXPECT_NE(Log().find("codex: ping queued"), std::string::npos);
  EXPECT_NE(Log().find("pingId=0123456789abcdef"), std::string::npos);

  // Without a home of its own the session uses the default one.
  session_home_ = "";
  // The script appends to its record, so the first call has to be removed before the second is
  // examined.
  fs::remove(root_ + "/tmp/calls");
  d.Ping(base::Context::Background(), MakeSession(bin), "p2", model::FormatPing("p2"));
  EXPECT_NE(Calls().find("CODEX_HOME=" + home_ + "\n"), std::string::npos) << Calls();
}

TEST_F(DelivererTest, OutputDecidesWhetherTheMessageWasQueued) {
  struct Case {
    std::string output;
    std::string error;  // empty: success
  };
  // The limit counts characters, not bytes. This text has 301 characters and is cut to 299 plus
  // the ellipsis, 300 in all; the next has exactly 300 in 302 bytes and stays whole.
  const std::string long301 = std::string(298, 'e') + "\u00e9\u00e9\u00e9";  // 301 code points
  const std::string long300 = std::string(298, 'e') + "\u00e9\u00e9";
  const std::vector<Case> cases = {
      {"Queued message 1 for thread t.\n", ""},
      {"\n  " + kWarning + "\nQueued message 1 for thread t.\n", ""},
      {kWarning + "\r\nQueued message 1 for thread t.", ""},
      {"queued message 1 for thread t.", "codex queue: unexpected output: queued message 1 for thread t."},
      {"Done. Queued message 1", "codex queue: unexpected output: Done. Queued message 1"},
      {"", "codex queue: unexpected output: "},
      {long301, "codex queue: unexpected output: " + std::string(298, 'e') + "\u00e9\u2026"},
      {"  " + long300 + "\n", "codex queue: unexpected output: " + long300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Options o = MakeOptions();
    // The case is captured by reference, which holds because the deliverer lives no longer than
    // this turn of the loop.
    o.run = [&c](const base::Context&, const std::string&, const std::vector<std::string>&,
                 const std::vector<std::string>&) {
      base::ProcessResult r;
      r.output = c.output;
      r.exit_code = 0;
      return r;
    };
    Deliverer d(o, nullptr);
    const auto err =
        Thrown([&] { d.Ping(base::Context::Background(), MakeSession("/bin/codex"), "p", "m"); });
    // An empty expected error stands for success; the case with empty output still expects the
    // error's fixed prefix.
    if (c.error.empty()) {
      EXPECT_FALSE(err.has_value()) << err->what();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->message(), c.error);
    }
  }
}

TEST_F(DelivererTest, FailedAndOverdueCommandsFailThePing) {
  const std::string captured =
      kWarning +
      "\nError: failed to queue session message: thread/queue/add failed: failed to read "
      "thread: invalid thread-store request: no rollout found for thread id " +
      kThread + " (code -32603)";
  // The quoted 'EOF' stops the shell from expanding anything in the captured text, so it is
  // printed exactly as it stands.
  std::string bin = FakeCodex("cat >&2 <<'EOF'\n" + captured + "\nEOF\nexit 1\n");
  Deliverer d(MakeOptions(), nullptr);
  auto err = Thrown([&] { d.Ping(base::Context::Background(), MakeSession(bin), "p", "m"); });
  ASSERT_TRUE(err.has_value());
  // The command's output is cut to 299 characters and an ellipsis; the prefix with the exit status
  // is not counted. The text is plain ASCII, so substr counts characters too.
  EXPECT_EQ(err->message(), "codex queue: exit status 1: " + captured.substr(0, 299) + "\u2026");

  // A command that outlives the limit is killed, and its output so far is kept.
  bin = FakeCodex("echo still starting\nexec sleep 60\n");
  Options o = MakeOptions();
  // Far below the script's sleep of 60 seconds, so the limit is what ends it. The script uses
  // exec, so sleep takes over the shell's process and no child is left behind when that is killed.
  o.queue_timeout = 1s;
  Deliverer slow(o, nullptr);
  err = Thrown([&] { slow.Ping(base::Context::Background(), MakeSession(bin), "p", "m"); });
  ASSERT_TRUE(err.has_value());
  // The kind must survive the wrapping, so that callers can tell a time-out from other failures
  // without reading the text.
  EXPECT_TRUE(base::is(*err, base::ErrDeadlineExceeded)) << err->what();
  EXPECT_EQ(err->message(), "codex queue: context deadline exceeded: still starting");

  // Here nothing starts at all. Only the beginning of the message is compared, because the rest is
  // the system's own reason.
  err = Thrown([&] { d.Ping(base::Context::Background(), MakeSession(root_ + "/bin/missing"), "p", "m"); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message().rfind("codex queue: start " + root_ + "/bin/missing: ", 0), 0u) << err->what();
}

// Each case spoils one field of a good session, so the error it gets can come only from the check
// on that field.
TEST_F(DelivererTest, RefusesSessionsItCannotReachWithoutRunningAnything) {
  struct Case {
    std::string name;
    std::function<void(model::Session&)> change;
    std::string error;
    // Null where the error has no kind to test, as for sessions that are not Codex ones.
    const base::ErrorKind* kind;
  };
  // The last three fail in the ownership check for different reasons: pid 482 has no start stamp,
  // "1" differs from the stamp 196889, and kOther has no lock file among the open files.
  const std::vector<Case> cases = {
      {"claude",
       [](model::Session& s) {
         s.harness = model::Harness::kClaude;
         s.key = "claude:x";
       },
       "codex: not a codex session: \"claude:x\"", nullptr},
      {"no harness", [](model::Session& s) { s.harness = model::Harness::kUnset; },
       "codex: not a codex session: \"codex:" + kThread + "\"", nullptr},
      {"no id", [](model::Session& s) { s.id.clear(); },
       "codex: not a codex session: \"codex:" + kThread + "\"", nullptr},
      {"no executable", [](model::Session& s) { s.codex_bin.clear(); },
       "codex: no codex executable for codex:" + kThread + ": session cannot be reached",
       &model::ErrUnreachable},
      {"process gone", [](model::Session& s) { s.pid = 482; }, "the process moved to another conversation",
       &model::ErrMoved},
      {"restarted", [](model::Session& s) { s.proc_start = "1"; },
       "the process moved to another conversation", &model::ErrMoved},
      {"other thread", [](model::Session& s) { s.id = kOther; }, "the process moved to another conversation",
       &model::ErrMoved},
  };
  int runs = 0;
  Options o = MakeOptions();
  // Answers with success each time, so a check that let a session through would show both as a
  // missing error and in the counter.
  o.run = [&runs](const base::Context&, const std::string&, const std::vector<std::string>&,
                  const std::vector<std::string>&) {
    ++runs;
    base::ProcessResult r;
    r.output = "Queued message 1 for thread t.";
    r.exit_code = 0;
    return r;
  };
  Deliverer d(o, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Session s = MakeSession("/bin/codex");
    c.change(s);
    const auto err = Thrown([&] { d.Ping(base::Context::Background(), s, "p", "m"); });
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), c.error);
    if (c.kind != nullptr) {
      EXPECT_TRUE(base::is(*err, *c.kind));
    }
  }
  EXPECT_EQ(runs, 0);

  // Upper case in the session's id still matches the lock file; where open files cannot be listed and no
  // source is given, a live process is taken to hold its thread.
  model::Session upper = MakeSession("/bin/codex");
  upper.id = "01A27D94-536C-7A42-9C97-61A8F9F57495";
  d.Ping(base::Context::Background(), upper, "p", "m");
  Options blind = o;
  // The open_files function is still set and would not list kOther, so the ping below succeeds
  // only if it is not consulted.
  blind.sys.has_open_files = [] { return false; };
  Deliverer fallback(blind, nullptr);
  model::Session other = MakeSession("/bin/codex");
  other.id = kOther;
  fallback.Ping(base::Context::Background(), other, "p", "m");
  // One run for the id in capitals and one for the fallback; the refused cases added none.
  EXPECT_EQ(runs, 2);
}

// Puts rows on both sides of each rule, age, live thread and payload form, into one database, so
// that one sweep must tell them apart.
TEST_F(DelivererTest, SweepWithdrawsStaleAndOrphanedPingsButNoUserMessage) {
  auto db = QueueDatabase(home_);
  const std::string dead = "01a27d97-d23c-75c0-b792-14510ab121bb";
  // Over the limit of five minutes, so it goes although its thread is live; the next row, at four
  // minutes, stays.
  Queue(*db, "stale", kThread, Payload(model::FormatPing("limit001")), 6min);
  Queue(*db, "live", kThread, Payload(model::FormatPing("limit002")), 4min);
  // The row's thread and the session's id are both lower-cased before they are compared, so this
  // counts as live.
  Queue(*db, "live-upper", "01A27D94-536C-7A42-9C97-61A8F9F57495", Payload(model::FormatPing("x")), 1min);
  Queue(*db, "orphan", dead, Payload(model::FormatPing("limit003")), 1min);
  // Blanks before the marker do not stop a text from being a ping.
  Queue(*db, "orphan-bare", dead, Payload("  [emberline] Reply only: pong"), 1min);
  Queue(*db, "quoted", dead, Payload("why did I get [emberline id=limit003] Reply only: pong?"), 1h);
  // Holds the marker text, so the SELECT returns it, but the missing bracket keeps it from being a
  // ping.
  Queue(*db, "unclosed", dead, Payload("[emberline id=limit004 Reply only: pong"), 1h);
  Queue(*db, "plain", dead, Payload("please continue"), 1h);
  // The marker is there, but not under "UserInput", so the form of the payload saves the row.
  Queue(*db, "other-form", dead, base::Json{{"text", model::FormatPing("y")}}.dump(), 1h);

  model::Session codex;
  codex.harness = model::Harness::kCodex;
  codex.id = kThread;
  model::Session claude;  // a Claude Code session's id never keeps a Codex row
  claude.harness = model::Harness::kClaude;
  claude.id = dead;
  Deliverer d(MakeOptions(), nullptr);
  // The three are "stale", "orphan" and "orphan-bare". The Claude session has the dead thread's id
  // and still does not protect its rows.
  EXPECT_EQ(d.Sweep(base::Context::Background(), {claude, codex}, 5min), 3);
  EXPECT_EQ(Ids(*db),
            (std::set<std::string>{"live", "live-upper", "quoted", "unclosed", "plain", "other-form"}));
  EXPECT_NE(Log().find("level=INFO msg=\"codex: withdrew queued keepalive pings\""), std::string::npos)
      << Log();
  EXPECT_NE(Log().find("rows=3"), std::string::npos) << Log();

  // A session without a harness counts as live.
  model::Session unset;
  unset.id = dead;
  Queue(*db, "unset-live", dead, Payload(model::FormatPing("z")), 1min);
  // Now only the formerly dead thread is live, so "live" and "live-upper" have become orphans and
  // go despite their age.
  EXPECT_EQ(d.Sweep(base::Context::Background(), {unset}, 5min), 2) << "only the pings of the thread left";
  EXPECT_TRUE(Ids(*db).contains("unset-live"));
}

// With no sessions at all, no thread is live and age stops mattering, as when the program has just
// started and knows of none.
TEST_F(DelivererTest, SweepAtStartRemovesEveryCapturedPingWhateverItsAge) {
  auto db = QueueDatabase(home_);
  const base::Json rows =
      base::Json::parse(base::ReadFile(std::string(EMBERLINE_TESTDATA) + "/queued_items.json"));
  for (const base::Json& row : rows) {
    // Without column names the values go in by position, so the bindings must follow the order of
    // the columns in the captured table.
    SQLite::Statement q(*db, "INSERT INTO queued_items VALUES (?, ?, ?, ?, ?, ?)");
    q.bind(1, row["id"].get<std::string>());
    q.bind(2, row["thread_id"].get<std::string>());
    q.bind(3, row["payload_json"].get<std::string>());
    q.bind(4, row["queue_order"].get<int64_t>());
    q.bind(5, row["created_at_ms"].get<int64_t>());
    q.bind(6, row["updated_at_ms"].get<int64_t>());
    q.exec();
  }
  // Makes the newest row one second old, well inside the five minutes, so its removal can only be
  // due to the missing session.
  now_ = base::Time::FromUnixMilli(1797403036166 + 1000);  // a second after the newest row
  Deliverer d(MakeOptions(), nullptr);
  EXPECT_EQ(d.Sweep(base::Context::Background(), {}, 5min), 3);
  EXPECT_TRUE(Ids(*db).empty());
}

TEST_F(DelivererTest, SweepLeavesUnknownLayoutsAndMissingDatabasesAlone) {
  // The default home has no queue database; one session's home has a table without "created_at_ms",
  // given twice in different spellings; another's has no table at all.
  const std::string odd = root_ + "/odd";
  const std::string empty = root_ + "/empty";
  fs::create_directories(odd);
  fs::create_directories(empty);
  {
    // The inner scope closes both connections before the sweep opens the same files.
    SQLite::Database db(odd + "/queue_1.sqlite", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE queued_items (id TEXT, thread_id TEXT, payload_json TEXT);"
        "INSERT INTO queued_items VALUES ('a', 't', '" +
        Payload(model::FormatPing("p")) + "');");
    SQLite::Database e(empty + "/queue_1.sqlite", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    e.exec("CREATE TABLE other (x)");
  }
  std::vector<model::Session> sessions(3);
  sessions[0].harness = sessions[1].harness = sessions[2].harness = model::Harness::kCodex;
  sessions[0].codex_home = odd;
  // The same directory with a trailing slash; it must be recognised as the home already listed.
  sessions[1].codex_home = odd + "/";
  sessions[2].codex_home = empty;
  Deliverer d(MakeOptions(), nullptr);
  EXPECT_EQ(d.Sweep(base::Context::Background(), sessions, 5min), 0);
  const std::string log = Log();
  const std::string warn = "level=WARN msg=\"codex: queue table has an unknown layout; not sweeping\"";
  ASSERT_NE(log.find(warn), std::string::npos) << log;
  // The first and the last occurrence are the same, so the warning was logged exactly once.
  EXPECT_EQ(log.find(warn), log.rfind(warn)) << "the home is swept once: " << log;
  EXPECT_NE(log.find("missing=created_at_ms"), std::string::npos) << log;
  // A database without the table is normal and must leave no trace in the log.
  EXPECT_EQ(log.find(empty), std::string::npos) << log;
  // Opened afresh and read-only, to see what is really in the file: the ping is still there,
  // although its thread is not live.
  SQLite::Database db(odd + "/queue_1.sqlite", SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM queued_items").getInt(), 1);
}

// The default home comes first in the sweep's list, so the failure happens before the good home is
// reached.
TEST_F(DelivererTest, SweepGoesOnPastAFailingHome) {
  // The temporary stream closes at the end of the statement. The file exists, so the sweep goes
  // past its stat check and fails when SQLite reads it.
  std::ofstream(home_ + "/queue_1.sqlite")
      << "this is not a database, but it is long enough to be read as one\n";
  const std::string other = root_ + "/other";
  auto db = QueueDatabase(other);
  Queue(*db, "orphan", kOther, Payload(model::FormatPing("p")), 1min);
  model::Session s;
  s.harness = model::Harness::kCodex;
  // The queued row belongs to kOther, so this session supplies the home without protecting the
  // row.
  s.id = kThread;
  s.codex_home = other;
  Deliverer d(MakeOptions(), nullptr);
  const auto err = Thrown([&] { (void)d.Sweep(base::Context::Background(), {s}, 5min); });
  ASSERT_TRUE(err.has_value());
  // The prefix names the database that failed; what follows is SQLite's wording and is not
  // compared.
  EXPECT_EQ(err->message().rfind("codex: " + home_ + "/queue_1.sqlite: ", 0), 0u) << err->what();
  EXPECT_TRUE(Ids(*db).empty()) << "the other home was swept";
}

// Needs no fixture, since the answer depends on the payload alone.
TEST(QueuedPingTest, OnlyAUserInputThatBeginsWithTheMarkerIsAPing) {
  struct Case {
    std::string payload;
    bool ping;
  };
  // Texts of several elements are joined before the test, so a marker in the first one is enough.
  // An element of type "image" is skipped even if it has a text, and "content" given as a plain
  // string is refused.
  const std::vector<Case> cases = {
      {Payload("[emberline id=limit001] Reply only: pong"), true},
      {Payload("\n [emberline id=a_b-9] Reply only: pong"), true},
      {Payload("[emberline] Reply only: pong"), true},
      {Payload("Note: [emberline id=abc] Reply only: pong"), false},
      {Payload("[emberline id=] Reply only: pong"), false},
      {Payload("[emberline id=abc Reply only: pong"), false},
      {R"({"UserInput":{"content":[{"type":"image","text":"[emberline id=a]"}]}})", false},
      {R"({"UserInput":{"content":[{"type":"text","text":"[emberline id=a]"},{"type":"text","text":"more"}]}})",
       true},
      {R"({"UserInput":{"content":"[emberline id=a]"}})", false},
      {R"({"text":"[emberline id=a]"})", false},
      {"[emberline id=a] not JSON", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(IsQueuedPing(c.payload), c.ping);
  }
}

}  // namespace
}  // namespace emberline::codex
