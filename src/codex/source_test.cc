/*
 * Runs a Source against a made-up machine: a fake process table, a Codex home and a stub
 * executable in a temporary folder, with the clock, log and process lookups replaced through
 * Options. A test writes rollout files, which are JSON lines describing one thread, then adds
 * processes whose open-file links name those rollouts or their lock files. It calls Scan for the
 * sessions and Activity for what was read from a thread. Files, processes and clock are then
 * changed between scans to check what the same Source makes of the change. Some reads run on
 * background threads, so tests that depend on them poll with a deadline or hold the reading pool
 * with PoolGate. The helper functions Interactive, ThreadFiles and SamePath are also tested
 * directly, without a scan.
 */
#include "codex/source.h"

#include <SQLiteCpp/Database.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/poll.h"
#include "base/temp_dir.h"
#include "model/enums.h"
#include "tail/tailer.h"

namespace emberline::codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::ActivityKind;

// Threads of the captured agent runs.
const std::string kThreadA = "01a27d8d-cd51-7ec2-ba8c-efe077348e5e";  // the captured rollout and rows
const std::string kThreadB = "01a27d97-d23c-75c0-b792-14510ab121bb";  // a captured row
const std::string kThreadC = "01a27d97-d2f1-7820-aaa8-51ec0f60fa76";
const std::string kThreadD = "01a27d94-536c-7a42-9c97-61a8f9f57495";
const std::string kThreadE = "01a27d97-0000-7000-8000-00000000000e";
const std::string kCapturedHome = "/home/dev/codex-probe/home";

// Test times are offsets in seconds from 10:00:00, so Stamp(90) is 10:01:30. The fixture's clock
// starts at 10:05:00, which is offset 300.
std::string Stamp(double seconds) {
  const base::Time t = base::Time::FromUnixNano(base::ParseRfc3339("2026-12-16T10:00:00Z").UnixNano() +
                                                static_cast<int64_t>(seconds * 1e9));
  return base::FormatRfc3339(t);
}

// One rollout record. The closing newline is part of it, so records can be joined with + or
// appended to a file and still stand one to a line.
std::string Line(double seconds, std::string_view type, const base::Json& payload) {
  return base::Json{{"timestamp", Stamp(seconds)}, {"type", type}, {"payload", payload}}.dump() + "\n";
}
// The record that opens a rollout. Passing an object such as {"subagent": "x"} as source marks the
// thread as a subagent's; the default stands for an ordinary session.
std::string MetaLine(double seconds, std::string_view id, const std::string& cwd,
                     const base::Json& source = "cli") {
  return Line(seconds, "session_meta",
              {{"id", id}, {"timestamp", Stamp(seconds)}, {"cwd", cwd}, {"source", source}});
}
// A human turn. Its time serves as the thread's last activity in the tests that compare how recent
// threads are, and its text can become the title.
std::string UserLine(double seconds, std::string_view text) {
  return Line(
      seconds, "response_item",
      {{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", text}}}}});
}
std::string ModelLine(double seconds, std::string_view model) {
  return Line(seconds, "turn_context", {{"model", model}});
}

// A stat line with the start stamp in field 22.
std::string StatLine(int64_t pid, const std::string& start) {
  // Pid, name, state and parent are fields 1 to 4, and the loop fills 5 to 21 with their own
  // numbers. StatLine(10, "99") thus reads "10 (codex) S 1 5 6 ... 21 99 4096 77", and a reader
  // that is off by one field gets 21 or 4096 instead of the start stamp.
  std::string line = std::to_string(pid) + " (codex) S 1";
  for (int field = 5; field < 22; ++field) line += " " + std::to_string(field);
  return line + " " + start + " 4096 77\n";
}

// What Process turns into one folder of the fake process table. Empty exe and cwd mean that the
// link is missing, as for a process whose links cannot be read.
struct FakeProcess {
  int64_t pid = 0;
  std::vector<std::string> args;
  std::string exe;  // none when empty
  // Kept as text, as it stands in the stat line. NewerProcessWinsASharedThread shows that it must
  // be compared as a number.
  std::string start;
  std::map<std::string, std::string> env;
  std::string cwd;
  std::vector<std::string> fds;  // link targets, numbered from 3
};

// A temporary tree: a fake process table, a Codex home, a folder with a fake codex executable.
class SourceTest : public ::testing::Test {
 protected:
  // Sets now_ without the lock, which is fine here because no Source exists yet that could call
  // the clock.
  void SetUp() override {
    home_ = root_ + "/home";
    bin_ = root_ + "/bin/codex";
    fs::create_directories(root_ + "/proc");
    fs::create_directories(home_ + "/sessions/2026/12/16");
    fs::create_directories(root_ + "/bin");
    std::ofstream(bin_) << "#!/bin/sh\n";
    ::chmod(bin_.c_str(), 0755);
    now_ = base::ParseRfc3339("2026-12-16T10:05:00Z");
  }

  // Writes the process in the layout of Linux /proc. Creating a link that already exists throws,
  // so a pid that has links must be taken away with RemoveProcess before it is written again.
  void Process(const FakeProcess& p) {
    const fs::path dir = fs::path(root_) / "proc" / std::to_string(p.pid);
    // The fd folder is made even when there are no files, so a process that holds nothing has an
    // empty list rather than an unreadable one.
    fs::create_directories(dir / "fd");
    std::string cmdline;
    // Each argument ends with a NUL, also the last. Adding the character '\0' appends a real NUL
    // byte; adding the string "\0" would append nothing and run the arguments together.
    for (const std::string& a : p.args) cmdline += a + '\0';
    std::ofstream(dir / "cmdline", std::ios::binary) << cmdline;
    std::ofstream(dir / "stat") << StatLine(p.pid, p.start);
    std::string environ;
    for (const auto& [k, v] : p.env) environ += k + "=" + v + '\0';
    std::ofstream(dir / "environ", std::ios::binary) << environ;
    if (!p.exe.empty()) fs::create_symlink(p.exe, dir / "exe");
    if (!p.cwd.empty()) fs::create_symlink(p.cwd, dir / "cwd");
    // The link targets are plain text and need not exist. That allows "socket:[65215]", lock files
    // that are not on disk and rollouts that have been deleted.
    for (size_t i = 0; i < p.fds.size(); ++i)
      fs::create_symlink(p.fds[i], dir / "fd" / std::to_string(i + 3));
  }
  // An interactive codex, process 10 in /w, holding these files.
  void Codex(std::vector<std::string> fds) {
    // Pid and start stamp are fixed, so to give this process other files a test calls
    // RemoveProcess(10) and then Codex again. The stamp stays the same, so what changes for the
    // Source is the files it holds.
    Process({.pid = 10,
             .args = {"codex"},
             .exe = bin_,
             .start = "5",
             .env = {},
             .cwd = "/w",
             .fds = std::move(fds)});
  }
  // Removes the links but not what they point to, so the rollouts of the process stay on disk.
  void RemoveProcess(int64_t pid) { fs::remove_all(fs::path(root_) / "proc" / std::to_string(pid)); }

  // Two stamps give two rollout files for the same thread, as after a resume.
  std::string RolloutPath(const std::string& id, const std::string& stamp = "2026-12-16T09-00-00") const {
    return home_ + "/sessions/2026/12/16/rollout-" + stamp + "-" + id + ".jsonl";
  }
  // The tests use this path as a link target without creating the file; its text alone ties a
  // process to the thread.
  std::string LockPath(const std::string& id) const { return home_ + "/thread-writer-locks/" + id + ".lock"; }
  // With the default mode an existing file is emptied first. Pass std::ios::app to add records to
  // a rollout or index that a Source is already following.
  static void Write(const std::string& path, const std::string& text, std::ios::openmode mode = {}) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | mode) << text;
  }
  // EMBERLINE_TESTDATA has to be defined by the build as the folder of the captured files.
  static std::string Fixture(const std::string& name) {
    return base::ReadFile(std::string(EMBERLINE_TESTDATA) + "/" + name);
  }
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, or the loop would not end.
  static std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  }
  // The captured state database, its paths moved into this home.
  void CapturedStateDatabase() {
    // The connection closes when this function returns, so no lock on the database is left for the
    // scans to meet.
    SQLite::Database db(home_ + "/state_5.sqlite", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(Replace(Fixture("threads.sql"), kCapturedHome, home_));
  }

  // A state database that names thread C a subagent by its role only.
  SQLite::Database SubagentByRoleDatabase() {
    // Returns the open connection, so the caller decides how long it lives and can hold a lock
    // through it. Thread C has the one row; other threads have no metadata here and are judged by
    // their rollouts.
    SQLite::Database db(home_ + "/state_5.sqlite", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, cwd TEXT, agent_role TEXT);"
        "INSERT INTO threads VALUES ('" +
        kThreadC + "', '', '/w', 'explorer');");
    return db;
  }

  // Options for a Source that sees the fake machine. Each process lookup holds its own copy of the
  // table, but the clock and the log refer to the fixture, so a Source must not outlive the test
  // body.
  Options MakeOptions() {
    const proc::Table table(proc::Options{.root = root_ + "/proc"});
    Options o;
    o.home = home_;
    // The clock and the log take mu_, so they can be called from another thread while the test
    // uses Advance or Log.
    o.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    o.log = base::Logger(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          log_ += line;
        },
        base::LogLevel::kDebug);
    o.sys.list = [table](const std::vector<std::string>& names) { return table.List(names); };
    o.sys.env = [table](int64_t pid, std::string_view name) { return table.Env(pid, name); };
    o.sys.open_files = [table](int64_t pid) { return table.OpenFiles(pid); };
    o.sys.cwd = [table](int64_t pid) { return table.Cwd(pid); };
    o.sys.start_time = [table](int64_t pid) { return table.StartTime(pid); };
    // Keeps a codex installed on the test machine out of the results. By default the executable
    // can then come only from the process itself, and a test that wants the search path to succeed
    // replaces this function.
    o.sys.look_path = [](const std::string& name) -> std::string {
      throw base::Error(base::ErrNotExist, "executable file not found in $PATH: " + name);
    };
    return o;
  }
  // Moves just the clock given to the Source. File times and the steady clock used for deadlines
  // go on as they are.
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // Must stand before root_, which is initialised from it. Members are destroyed in reverse order,
  // so the folder is removed after the strings and the lock are gone.
  const base::TempDir temp_{"codex-source"};
  const std::string root_ = temp_.path();
  std::string home_;
  std::string bin_;
  std::mutex mu_;
  base::Time now_;   // guarded by mu_
  std::string log_;  // guarded by mu_
};

// Keeps the order of the scan, so comparing with a list of keys checks the order as well as the
// content.
std::vector<std::string> Keys(const std::vector<model::Session>& sessions) {
  std::vector<std::string> keys;
  for (const model::Session& s : sessions) keys.push_back(s.key);
  return keys;
}

// The result points into the given vector, or is null when no session has the id. Keep the vector
// alive and unchanged while using it.
const model::Session* Find(const std::vector<model::Session>& sessions, const std::string& id) {
  for (const model::Session& s : sessions) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// Two of seven processes are sessions: 481 holds thread A's lock and rollout, 4429 holds just B's
// lock. The others are left out for what they are or because they hold no thread file.
TEST_F(SourceTest, FindsInteractiveProcessesByTheThreadFilesTheyHold) {
  CapturedStateDatabase();
  Write(home_ + "/session_index.jsonl", Fixture("session_index.jsonl"));
  const std::string rollout_a =
      home_ + "/sessions/2026/12/16/rollout-2026-12-16T06-32-54-" + kThreadA + ".jsonl";
  Write(rollout_a, Fixture("rollout-queue.jsonl"));
  // The captured row of B names this path; the process holds only B's lock file.
  const std::string rollout_b =
      home_ + "/sessions/2026/12/16/rollout-2026-12-16T06-43-51-" + kThreadB + ".jsonl";
  Write(rollout_b, MetaLine(0, kThreadB, root_ + "/work") + ModelLine(1, "gpt-b") + UserLine(2, "Hi from B"));
  // These three rollouts are ordinary and on disk, each held by a process below. If one of them
  // showed up as a session, the choice of processes would be wrong, not the reading of files.
  for (const std::string& id : {kThreadC, kThreadD, kThreadE}) {
    Write(RolloutPath(id), MetaLine(0, id, "/w") + UserLine(5, "not a session's"));
  }
  const std::string vendor =
      "/usr/local/lib/node_modules/@openai/codex-linux-x64/vendor/"
      "x86_64-unknown-linux-musl/bin/codex";
  // A TUI started with --no-daemon holds its thread's lock and rollout (captured descriptors, rewritten).
  Process({.pid = 481,
           .args = {vendor, "--no-daemon"},
           .exe = bin_,
           .start = "196889",
           .env = {{"CODEX_HOME", home_}, {"HOME", root_}},
           .cwd = "/home/dev/codex-probe/repo2",
           .fds = {home_ + "/state_5.sqlite", "socket:[65215]", home_ + "/queue_1.sqlite", LockPath(kThreadA),
                   rollout_a, "anon_inode:inotify"}});
  // Plain `codex`, the program alone, with the default home: tied to B by its lock file only.
  Process({.pid = 4429,
           .args = {"codex"},
           .exe = bin_,
           .start = "200001",
           .env = {},
           .cwd = root_ + "/work",
           .fds = {LockPath(kThreadB)}});
  // The node wrapper of the npm package holds nothing and is not listed by name.
  Process({.pid = 468,
           .args = {"node", "/usr/local/lib/node_modules/.bin/codex", "--no-daemon"},
           .exe = "/usr/bin/node",
           .start = "196875",
           .env = {},
           .cwd = "/",
           .fds = {}});
  // Not sessions, whatever they hold: the shared background server, an exec run, the sandbox helper.
  Process(
      {.pid = 18579,
       .args = {home_ + "/packages/app-server-daemon/releases/0.177.3-x86_64-unknown-linux-musl/bin/codex",
                "app-server", "--listen", "unix://", "--analytics-default-enabled", "--managed-daemon"},
       .exe = bin_,
       .start = "154132",
       .env = {},
       .cwd = "/",
       .fds = {RolloutPath(kThreadC)}});
  Process({.pid = 700,
           .args = {"codex", "exec", "say hi"},
           .exe = bin_,
           .start = "210000",
           .env = {},
           .cwd = "/",
           .fds = {RolloutPath(kThreadD)}});
  Process({.pid = 701,
           .args = {"/opt/codex/codex-linux-sandbox", "--", "bash"},
           .exe = bin_,
           .start = "210001",
           .env = {},
           .cwd = "/",
           .fds = {RolloutPath(kThreadE)}});
  // A TUI in the default daemon mode holds no thread file of its own.
  Process({.pid = 18462, .args = {vendor}, .exe = bin_, .start = "154000", .env = {}, .cwd = "/", .fds = {}});

  Source src(MakeOptions());
  const std::vector<model::Session> got = src.Scan(base::Context::Background());
  ASSERT_EQ(Keys(got), (std::vector<std::string>{"codex:" + kThreadA, "codex:" + kThreadB})) << Log();

  const model::Session& a = got[0];
  EXPECT_EQ(a.harness, model::Harness::kCodex);
  EXPECT_EQ(a.id, kThreadA);
  EXPECT_EQ(a.pid, 481);
  EXPECT_EQ(a.proc_start, "196889");
  EXPECT_EQ(a.started_at, base::ParseRfc3339("2026-12-16T06:32:54.903Z"));
  EXPECT_EQ(a.cwd, "/home/dev/codex-probe/repo") << "the row's cwd comes before the process's";
  EXPECT_EQ(a.title, "Say hello in one short sentence.");
  EXPECT_EQ(a.model, "mock-model");
  EXPECT_EQ(a.status, model::Status::kIdle);
  EXPECT_EQ(a.reach, model::Reach::kQueue);
  EXPECT_EQ(a.reach_why, "");
  EXPECT_EQ(a.cache_ttl, 30min);
  EXPECT_EQ(a.codex_bin, bin_);
  EXPECT_EQ(a.codex_home, home_);
  EXPECT_GT(a.context_tokens, 0);
  EXPECT_FALSE(a.last_call.IsZero());

  const model::Session& b = got[1];
  EXPECT_EQ(b.pid, 4429);
  EXPECT_EQ(b.codex_home, home_) << "a process without CODEX_HOME uses the default home";
  EXPECT_EQ(b.title, "Hello from tuiA.") << "the session index names the thread";
  EXPECT_EQ(b.model, "gpt-b") << "the rollout's model comes before the row's";
  // The start is the time in the rollout's first record. The file name says 06-43-51 and the
  // process has its own stamp, and neither is used.
  EXPECT_EQ(b.started_at, base::ParseRfc3339(Stamp(0)));

  std::vector<ActivityKind> kinds;
  int64_t seq = 0;
  for (const model::Activity& act : src.Activity("codex:" + kThreadA, 0)) {
    EXPECT_EQ(act.seq, ++seq);
    kinds.push_back(act.kind);
  }
  EXPECT_EQ(kinds, (std::vector<ActivityKind>{ActivityKind::kHuman, ActivityKind::kAssistant,
                                              ActivityKind::kPing, ActivityKind::kPingReply}));
  // The second argument is the last number already seen. Of the activities 1 to 4, asking after 3
  // leaves the one numbered 4.
  EXPECT_EQ(src.Activity("codex:" + kThreadA, 3).size(), 1u);
  // A key with another harness's prefix gives an empty list even though the thread id is known.
  EXPECT_TRUE(src.Activity("claude:" + kThreadA, 0).empty());
  EXPECT_TRUE(src.Activity("codex:" + kThreadC, 0).empty()) << "the app-server's thread is not followed";
}

// Checks the decision on the command line and executable alone. Options before the subcommand are
// passed over together with their values, and a single argument that merely contains a
// subcommand's word is a prompt.
TEST_F(SourceTest, InteractiveLeavesOutHelpersAndNonInteractiveSubcommands) {
  struct Case {
    std::vector<std::string> args;
    std::string exe;
    bool interactive;
  };
  // In "--profile x queue" the x belongs to the option, so queue is the subcommand. "fix the login
  // page" is one argument and not the subcommand login. Subcommands are matched by exact case, so
  // "Exec" is a prompt, while the sandbox helper is recognised in any case and with " (deleted)"
  // after its path. An empty exe does not rule a process out.
  const std::vector<Case> cases = {
      {{"codex"}, "/usr/bin/codex", true},
      {{"/opt/bin/codex", "--no-daemon"}, "", true},
      {{"codex", "resume", "--last"}, "", true},
      {{"codex", "fix the login page"}, "", true},
      {{"codex", "exec", "a prompt"}, "", false},
      {{"codex-x86_64-unknown-linux-musl", "mcp-server"}, "", false},
      {{"codex", "--profile", "x", "queue"}, "", false},
      {{"codex", "app-server", "daemon", "pid-update-loop"}, "", false},
      {{"codex", "login"}, "", false},
      {{"/x/codex-linux-sandbox", "--", "bash"}, "/x/codex", false},
      {{"codex"}, "/x/Codex-Linux-Sandbox (deleted)", false},
      {{"codex", "Exec"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " exe " + c.exe);
    EXPECT_EQ(Interactive(proc::Proc{.pid = 1, .exe = c.exe, .args = c.args, .start = "1", .ppid = 0}),
              c.interactive);
  }
}

TEST_F(SourceTest, ThreadFilesTieRolloutsAndLocksOfTheHome) {
  // Thread A's id in upper case. The map's key must come out in lower case, while the path keeps
  // the spelling it has on disk.
  const std::string up = "01A27D8D-CD51-7EC2-BA8C-EFE077348E5E";
  const std::string rollout_a = RolloutPath(kThreadA);
  const std::string flat_b = home_ + "/sessions/rollout-2026-12-16T06-43-51-" + kThreadB + ".jsonl";
  const std::vector<std::string> files = {
      LockPath(kThreadA),                                         // the lock comes first, the rollout wins
      rollout_a + " (deleted)",                                   // removed while open: still counts
      flat_b,                                                     // directly in "sessions"
      LockPath(kThreadC),                                         // a lock alone: the thread with no path
      home_ + "/sessions/2026/12/16/rollout-x-" + up + ".jsonl",  // upper case: a lower-case key
      "/other/home/thread-writer-locks/" + kThreadD + ".lock",    // another home
      home_ + "/thread-writer-locks/.coordination.lock",
      home_ + "/state_5.sqlite",
      "socket:[39083]",
  };
  // The home is given with a trailing slash that the file paths do not share, so the match cannot
  // be a plain comparison of prefixes.
  const auto got = ThreadFiles("linux", home_ + "/", files);
  const std::unordered_map<std::string, std::string> want = {
      {kThreadA, home_ + "/sessions/2026/12/16/rollout-x-" + up + ".jsonl"},
      {kThreadB, flat_b},
      {kThreadC, ""},
  };
  // Two rollouts of A: the later one in the list replaces the earlier.
  EXPECT_EQ(got, want);
  // Here the rollout comes first and the lock second. The lock must not replace the known path
  // with its empty one, and " (deleted)" is cut from the result.
  EXPECT_EQ(ThreadFiles("linux", home_, {rollout_a + " (deleted)", LockPath(kThreadA)}).at(kThreadA),
            rollout_a);

  // Repeated slashes, a closing slash and "." make no difference. Letter case and the kind of
  // slash are ignored for Windows alone.
  EXPECT_TRUE(SamePath("linux", home_ + "/", home_ + "//."));
  EXPECT_FALSE(SamePath("linux", "/Home/X", "/home/x"));
  EXPECT_TRUE(SamePath("windows", "C:\\Users\\X\\.codex", "c:/users/x/.codex/"));
}

// Thread A is held by processes with the stamps 99, 100 and 7. Process 11 gets it with 100,
// process 10 falls back to its other thread B, and process 12 has nothing left to report. Compared
// as text, "99" would come after "100" and process 10 would take A.
TEST_F(SourceTest, NewerProcessWinsASharedThread) {
  for (const std::string& id : {kThreadA, kThreadB})
    Write(RolloutPath(id), MetaLine(0, id, "/w") + UserLine(1, id));
  // Stamps are compared as numbers: 100 is newer than 99.
  Process({.pid = 10,
           .args = {"codex"},
           .exe = bin_,
           .start = "99",
           .env = {},
           .cwd = "/w",
           .fds = {RolloutPath(kThreadA), RolloutPath(kThreadB)}});
  Process({.pid = 11,
           .args = {"codex"},
           .exe = bin_,
           .start = "100",
           .env = {},
           .cwd = "/w",
           .fds = {RolloutPath(kThreadA)}});
  // An even older process with only the shared thread reports nothing.
  Process({.pid = 12,
           .args = {"codex"},
           .exe = bin_,
           .start = "7",
           .env = {},
           .cwd = "/w",
           .fds = {LockPath(kThreadA)}});
  Source src(MakeOptions());
  const std::vector<model::Session> got = src.Scan(base::Context::Background());
  ASSERT_EQ(got.size(), 2u);
  ASSERT_NE(Find(got, kThreadA), nullptr);
  ASSERT_NE(Find(got, kThreadB), nullptr);
  EXPECT_EQ(Find(got, kThreadA)->pid, 11);
  EXPECT_EQ(Find(got, kThreadB)->pid, 10);
}

// One process holds three threads but gives one session. By last activity C (60) and B (50) come
// before A (1), so A can win only if both others are recognised: B by the source in its rollout, C
// by the role in its database row.
TEST_F(SourceTest, SubagentThreadsArePassedOver) {
  SQLite::Database db = SubagentByRoleDatabase();
  // The parent's rollout is the least recent; both subagents wrote later.
  Write(RolloutPath(kThreadA), MetaLine(0, kThreadA, "/w") + UserLine(1, "parent"));
  Write(RolloutPath(kThreadB), MetaLine(0, kThreadB, "/w", {{"subagent", "spawned"}}) + UserLine(50, "sub"));
  Write(RolloutPath(kThreadC), MetaLine(0, kThreadC, "/w") + UserLine(60, "sub by role"));
  Codex({RolloutPath(kThreadB), RolloutPath(kThreadA), RolloutPath(kThreadC)});
  Source src(MakeOptions());
  EXPECT_EQ(Keys(src.Scan(base::Context::Background())), (std::vector<std::string>{"codex:" + kThreadA}));
}

TEST_F(SourceTest, AFailedMetadataReadIsTriedAgainAtTheNextScan) {
  SQLite::Database db = SubagentByRoleDatabase();
  Write(RolloutPath(kThreadA), MetaLine(0, kThreadA, "/w") + UserLine(1, "parent"));
  Write(RolloutPath(kThreadC), MetaLine(0, kThreadC, "/w") + UserLine(60, "sub by role"));
  Codex({RolloutPath(kThreadA), RolloutPath(kThreadC)});
  Options o = MakeOptions();
  // Puts the next full read far beyond the two scans of this test. The second scan can then get
  // the metadata right only if the Source remembers that the first read failed.
  o.full_scan_every = 1000;
  Source src(o);
  // A writer holds the database while the first scan reads it: no metadata, so the subagent is taken for
  // the session. Letting go changes nothing in the files, so no change is signalled.
  db.exec("BEGIN EXCLUSIVE");
  // A locked database does not make the scan fail. Without the role, C counts as an ordinary
  // thread and wins with its later turn, 60 against 1.
  EXPECT_EQ(Keys(src.Scan(base::Context::Background())), (std::vector<std::string>{"codex:" + kThreadC}));
  db.exec("COMMIT");
  EXPECT_EQ(Keys(src.Scan(base::Context::Background())), (std::vector<std::string>{"codex:" + kThreadA}));
}

TEST_F(SourceTest, TitleComesFromTheFirstSourceThatHasOneOnOneLine) {
  const std::string rollout = RolloutPath(kThreadA);
  // Leading and trailing blanks go, and each run of spaces, tabs and line breaks becomes one
  // space, which gives "first human text".
  Write(rollout, MetaLine(0, kThreadA, "/w") + UserLine(1, "  first\n\n  human\ttext  "));
  Process(
      {.pid = 10, .args = {"codex"}, .exe = bin_, .start = "5", .env = {}, .cwd = "/w", .fds = {rollout}});
  Source src(MakeOptions());
  // Scans again at each call, so the same Source has to notice the lines added to the index in
  // between. A lost session gives a text of its own, so it cannot be mistaken for an empty title.
  const auto title = [&] {
    const std::vector<model::Session> got = src.Scan(base::Context::Background());
    return got.empty() ? std::string("<no session>") : got[0].title;
  };
  EXPECT_EQ(title(), "first human text");

  // Adds a line for the same thread instead of replacing the file. The last line for an id is the
  // one that counts.
  const auto name = [&](const std::string& text) {
    Write(home_ + "/session_index.jsonl", base::Json{{"id", kThreadA}, {"thread_name", text}}.dump() + "\n",
          std::ios::app);
  };
  // The length is 82 bytes in UTF-8, since each é takes two. A limit counted in bytes would cut
  // this title although it has just 80 characters.
  const std::string eighty = std::string(78, 'x') + "\u00e9\u00e9";  // 80 code points
  name(eighty);
  EXPECT_EQ(title(), eighty);
  // With 81 code points the title is too long. The first 79 stay, which are 78 x and one é, and
  // the ellipsis brings it back to 80.
  name(eighty + "y");
  EXPECT_EQ(title(), std::string(78, 'x') + "\u00e9\u2026");
  // The blank line also hides the earlier names: the title goes on to the first human text and not
  // back to the 80-character name.
  name(" \t\n ");  // a blank name: the next source counts
  EXPECT_EQ(title(), "first human text");
}

TEST_F(SourceTest, ReachSaysWhyASessionCannotBeQueuedTo) {
  const std::string rollout = RolloutPath(kThreadA);
  // The task is started and not ended, so the session counts as working once the rollout has been
  // read.
  Write(rollout, MetaLine(0, kThreadA, "/w") + Line(1, "event_msg", {{"type", "task_started"}}) +
                     UserLine(2, "busy now"));
  // An executable that cannot be read and no codex on the search path.
  Process({.pid = 10, .args = {"codex"}, .exe = "", .start = "5", .env = {}, .cwd = "/w", .fds = {rollout}});
  Options o = MakeOptions();
  o.tail.sync_limit = 1;  // every read with more than a byte pending goes to the background
  Source src(o);

  std::vector<model::Session> got = src.Scan(base::Context::Background());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].reach, model::Reach::kNone);
  // The rollout is still unread at this point too. The missing executable is named first, because
  // waiting for the read would not make this session reachable.
  EXPECT_EQ(got[0].reach_why, "No codex executable was found to queue messages with.");
  EXPECT_EQ(got[0].codex_bin, "");
  EXPECT_EQ(got[0].status, model::Status::kIdle) << "nothing is published while the rollout is read";

  // The same process with an executable that the search path finds.
  Options found = MakeOptions();
  found.tail.sync_limit = 1;
  // The process still has no exe link, so the path in codex_bin must come from this lookup.
  found.sys.look_path = [this](const std::string&) { return bin_; };
  Source src2(found);
  got = src2.Scan(base::Context::Background());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].reach, model::Reach::kNone);
  EXPECT_EQ(got[0].reach_why, "Reading the rollout; this session is available once that finishes.");
  EXPECT_EQ(got[0].codex_bin, bin_);
  // Waits for the background read to end, however slowly the machine runs it.
  (void)base::PollUntil(
      [&] {
        // Also stops when the session is gone. That keeps got[0] from being read in an empty list
        // and leaves the failure to the assertion below.
        got = src2.Scan(base::Context::Background());
        return got.size() != 1 || got[0].reach == model::Reach::kQueue;
      },
      60s, 10ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].reach, model::Reach::kQueue);
  EXPECT_EQ(got[0].status, model::Status::kWorking);
}

// Times on the fixture's clock: read at 10:05, gone at 10:15, back and read at 10:25, gone at
// 10:35, forgotten by 11:26. The hour counts from the read at 10:25, so the last step is at 61
// minutes.
TEST_F(SourceTest, DeletedRolloutIsDroppedAndTheThreadForgottenAfterAnHour) {
  const std::string rollout = RolloutPath(kThreadA);
  Write(rollout, MetaLine(0, kThreadA, "/w") + UserLine(1, "hello"));
  // The process holds the lock alone and there is no database, so the rollout's path has to be
  // found by looking through the sessions folder.
  Codex({LockPath(kThreadA)});
  Source src(MakeOptions());
  ASSERT_EQ(src.Scan(base::Context::Background()).size(), 1u) << "found by the file search";
  const std::string key = "codex:" + kThreadA;
  ASSERT_EQ(src.Activity(key, 0).size(), 1u);

  fs::remove(rollout);
  Advance(10min);
  EXPECT_TRUE(src.Scan(base::Context::Background()).empty());
  EXPECT_NE(Log().find("codex: rollout unreadable"), std::string::npos) << Log();
  EXPECT_EQ(src.Activity(key, 0).size(), 1u) << "the thread's activities stay for now";

  // A rollout that comes back is followed anew; the change shows as a reset.
  Write(rollout, MetaLine(0, kThreadA, "/w") + UserLine(1, "hello") + UserLine(2, "again"));
  Advance(10min);
  ASSERT_EQ(src.Scan(base::Context::Background()).size(), 1u);
  std::vector<ActivityKind> kinds;
  // Asks after number 1, the one turn seen before. The returned file is read from its start, so
  // both turns come again, but the numbers go on instead of starting over.
  for (const model::Activity& a : src.Activity(key, 1)) kinds.push_back(a.kind);
  EXPECT_EQ(kinds,
            (std::vector<ActivityKind>{ActivityKind::kReset, ActivityKind::kHuman, ActivityKind::kHuman}));

  fs::remove(rollout);
  Advance(10min);
  EXPECT_TRUE(src.Scan(base::Context::Background()).empty());
  Advance(51min);
  EXPECT_TRUE(src.Scan(base::Context::Background()).empty());
  EXPECT_TRUE(src.Activity(key, 0).empty()) << "an hour after the last read the thread is gone";
}

// Holds every thread of the followers' shared reading pool in a line handler until it is opened, so that
// a read queued meanwhile waits behind them.
class PoolGate {
 public:
  // Starts one background read per pool thread, each ending up in its own Blocker. It returns once
  // all of them are inside, so a read queued afterwards finds no free thread.
  explicit PoolGate(const std::string& dir) {
    for (size_t i = 0; i < tail::BackgroundThreads(); ++i) {
      const std::string path = dir + "/block-" + std::to_string(i);
      std::ofstream(path) << "x\n";
      // The handler is made before the tailer that refers to it. Holding it by pointer keeps its
      // address the same when the vector grows.
      handlers_.push_back(std::make_unique<Blocker>(*this));
      tailers_.push_back(
          std::make_unique<tail::Tailer>(path, *handlers_.back(), tail::Options{.sync_limit = 1}));
      // The two bytes in the file exceed the limit of one, so the read goes to the pool. EXPECT is
      // used because ASSERT returns from the function and does not compile in a constructor.
      EXPECT_TRUE(tailers_.back()->Poll().loading);
    }
    std::unique_lock lock(mu_);
    // Waiting releases mu_, which the handlers need in order to count themselves. The time limit
    // turns a pool that is never filled into a failed test instead of a hanging one.
    EXPECT_TRUE(cv_.wait_for(lock, 60s, [&] { return inside_ == tailers_.size(); })) << "the pool is held";
  }
  // Opens before the members are destroyed. A handler still waiting would otherwise use the mutex
  // and the condition variable after their end.
  ~PoolGate() { Open(); }
  PoolGate(const PoolGate&) = delete;
  PoolGate& operator=(const PoolGate&) = delete;

  // The flag is set under the lock, so a handler that has just checked it and is about to wait
  // cannot miss the signal. Calling this twice does no harm, and the gate does not close again.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  class Blocker : public tail::Handler {
   public:
    explicit Blocker(PoolGate& gate) : gate_(gate) {}
    void Line(std::string_view) override {
      std::unique_lock lock(gate_.mu_);
      ++gate_.inside_;
      // The constructor and the waiting handlers share one condition variable. Waking a single
      // waiter could reach another handler, which would go back to sleep and leave the constructor
      // waiting.
      gate_.cv_.notify_all();
      // Gives up the lock while it waits, so the other handlers can enter. When the gate is
      // already open it returns at once.
      gate_.cv_.wait(lock, [&] { return gate_.open_; });
    }
    void Reset() override {}

   private:
    PoolGate& gate_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  size_t inside_ = 0;  // guarded by mu_, as is open_
  bool open_ = false;
  std::vector<std::unique_ptr<Blocker>> handlers_;
  std::vector<std::unique_ptr<tail::Tailer>> tailers_;  // after the handlers: destroyed first
};

TEST_F(SourceTest, ANewRolloutOfTheThreadReplacesTheFollowerAndKeepsNumbering) {
  const std::string first = RolloutPath(kThreadA, "2026-12-16T08-00-00");
  const std::string second = RolloutPath(kThreadA, "2026-12-16T09-00-00");
  std::string lines = MetaLine(0, kThreadA, "/w");
  // Turn i is stamped i seconds after the base time, so the last activity of this file is at
  // Stamp(200). The second file's turn is at 301, which lets the polling loop tell the two files
  // apart.
  for (int i = 1; i <= 200; ++i) lines += UserLine(i, "turn " + std::to_string(i));
  Write(first, lines);
  Write(second, MetaLine(300, kThreadA, "/w") + UserLine(301, "resumed"));
  Codex({first});
  Options o = MakeOptions();
  o.tail.sync_limit = 1;  // the first file is read in the background
  Source src(o);
  const std::string key = "codex:" + kThreadA;

  // The first file's read waits in the pool's queue while the process moves to the other file.
  auto gate = std::make_unique<PoolGate>(root_);
  std::vector<model::Session> got = src.Scan(base::Context::Background());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].reach, model::Reach::kNone);
  // The process has to go first, because its links cannot be written over.
  RemoveProcess(10);
  Codex({second});
  // Scans several times while the pool is held, to show that the state stays put: the session is
  // listed, cannot be queued to, and shows none of the old file's turns before that file is read
  // completely.
  for (int i = 0; i < 3; ++i) {
    got = src.Scan(base::Context::Background());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].reach_why, "Reading the rollout; this session is available once that finishes.")
        << "the old file is read to its end first";
    EXPECT_TRUE(src.Activity(key, 0).empty());
  }
  // Destroying the gate opens it, and the waiting read of the first file can run.
  gate.reset();

  // Waits for what the test checks: the new file's record has been read.
  std::vector<model::Activity> acts;
  // Uses real time, since the background threads do not follow the fixture's clock.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    got = src.Scan(base::Context::Background());
    ASSERT_EQ(got.size(), 1u);
    acts = src.Activity(key, 0);
    // Being reachable is not enough, as that alone does not say which file has been read. The last
    // activity must carry the new file's time, and the check for an empty list has to come before
    // back().
    if (got[0].reach == model::Reach::kQueue && !acts.empty() &&
        acts.back().at == base::ParseRfc3339(Stamp(301))) {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the new file was never read";
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(acts.size(), 202u) << "200 turns of the old file, the reset, the new file's turn";
  // The numbers run from 1 to 202 without a gap, across the reset as well. A caller that remembers
  // the last number it saw can therefore go on asking with it after the change of file.
  for (size_t i = 0; i < acts.size(); ++i) EXPECT_EQ(acts[i].seq, static_cast<int64_t>(i) + 1);
  EXPECT_EQ(acts[199].kind, ActivityKind::kHuman);
  EXPECT_EQ(acts[199].at, base::ParseRfc3339(Stamp(200)));
  EXPECT_EQ(acts[200].kind, ActivityKind::kReset) << "the change of file shows as a reset";
  EXPECT_EQ(acts[201].kind, ActivityKind::kHuman);
}

// What the scheduler sees (sessions and activities) is the same whether a scan reads only what the kernel
// signalled as changed or reads everything, through the changes of a thread's files and metadata.
TEST_F(SourceTest, ChangeSignalsGiveWhatReadingEverythingGives) {
  // Two Sources follow the same tree. One reads everything at each scan and serves as the
  // reference; the other has its full read put off beyond this test and must reach the same result
  // from change signals.
  CapturedStateDatabase();
  Write(home_ + "/session_index.jsonl", Fixture("session_index.jsonl"));
  Write(RolloutPath(kThreadA), MetaLine(0, kThreadA, "/w") + UserLine(1, "first"));
  Write(RolloutPath(kThreadB), MetaLine(0, kThreadB, "/w") + UserLine(2, "other"));
  Codex({RolloutPath(kThreadA)});
  Options signalled_opts = MakeOptions();
  signalled_opts.full_scan_every = 1000;
  Options full_opts = MakeOptions();
  full_opts.full_scan_every = 1;
  Source signalled(signalled_opts);
  Source full(full_opts);
  // Scans with both Sources before the tree changes again, then compares sessions and activities.
  // It returns the reference's sessions for further checks. Call it after each single change, so
  // that a difference can be put down to that change.
  const auto both = [&](const std::string& what) {
    const std::vector<model::Session> want = full.Scan(base::Context::Background());
    EXPECT_EQ(signalled.Scan(base::Context::Background()), want) << what;
    // A reset is dated by the wall clock when it is seen, a moment apart in the two sources.
    const auto undated = [](std::vector<model::Activity> acts) {
      // Works on a copy and clears the time of resets only. Their number and place are still
      // compared, and so are the times of all other activities.
      for (model::Activity& a : acts) {
        if (a.kind == ActivityKind::kReset) a.at = base::Time{};
      }
      return acts;
    };
    // Asks for the thread without a process too, so an activity list that one Source keeps and the
    // other drops is noticed.
    for (const std::string& id : {kThreadA, kThreadB}) {
      EXPECT_EQ(undated(signalled.Activity("codex:" + id, 0)), undated(full.Activity("codex:" + id, 0)))
          << what << " " << id;
    }
    return want;
  };
  const auto sql = [&](const std::string& statement) {
    // Opens without the create flag, so a missing database is an error and not a new empty one.
    // The connection closes on return, before the next scan looks.
    SQLite::Database db(home_ + "/state_5.sqlite", SQLite::OPEN_READWRITE);
    db.exec(statement);
  };

  ASSERT_EQ(both("the first look").size(), 1u);
  both("nothing changed");
  Write(RolloutPath(kThreadA), UserLine(10, "second"), std::ios::app);
  both("a turn is written");
  sql("UPDATE threads SET title = 'Renamed in the database' WHERE id = '" + kThreadA + "'");
  both("the thread's row changes");
  Write(home_ + "/session_index.jsonl", R"({"id":")" + kThreadA + R"(","thread_name":"Named"})" + "\n",
        std::ios::app);
  EXPECT_EQ(both("the thread is named").front().title, "Named");
  // The replacement is written under another name and renamed over the rollout. The path stays the
  // same but leads to a different file, which is another case than appending to the old one.
  Write(RolloutPath(kThreadA) + ".new", MetaLine(20, kThreadA, "/w") + UserLine(21, "again"));
  fs::rename(RolloutPath(kThreadA) + ".new", RolloutPath(kThreadA));
  both("the rollout is replaced");
  RemoveProcess(10);
  Codex({RolloutPath(kThreadB)});
  both("the process moves to another thread");
  fs::remove(RolloutPath(kThreadB));
  EXPECT_TRUE(both("its rollout goes").empty());
  Write(RolloutPath(kThreadB), MetaLine(30, kThreadB, "/w") + UserLine(31, "back"));
  EXPECT_EQ(both("and comes back").size(), 1u);
  fs::remove(home_ + "/state_5.sqlite");
  both("the state database goes");
  // Takes away the process while thread B's rollout is still on disk. A rollout without a process
  // must not count as a session.
  RemoveProcess(10);
  EXPECT_TRUE(both("the process ends").empty());
}

// The context is cancelled before the scan begins. Scan must throw the cancellation error, since
// an empty list would read as "no sessions".
TEST_F(SourceTest, ScanEndsWithTheContext) {
  Write(RolloutPath(kThreadA), MetaLine(0, kThreadA, "/w"));
  Codex({RolloutPath(kThreadA)});
  Source src(MakeOptions());
  const base::CancelContext cc = base::WithCancel(base::Context::Background());
  cc.cancel();
  try {
    (void)src.Scan(cc.ctx);
    FAIL() << "the scan went on";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::is(e, base::ErrCanceled)) << e.what();
  }
}

// Covers systems where a process's open files cannot be listed. Processes are then matched to
// rollouts by working directory and by how recent both are.
TEST_F(SourceTest, WithoutOpenFilesTheNewestRolloutOfTheWorkingDirectoryIsGuessed) {
  const auto mtime = [](const std::string& path, int64_t unix) {
    // Sets the access time and the modification time, in that order, to the same whole second.
    const timespec times[2] = {{unix, 0}, {unix, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  };
  const int64_t now = base::Time::Now().Unix();
  Write(RolloutPath(kThreadA), MetaLine(0, kThreadA, "/w/repo") + UserLine(1, "older"));
  // The closing slash is deliberate: "/w/repo/" has to match the process's "/w/repo".
  Write(RolloutPath(kThreadB), MetaLine(0, kThreadB, "/w/repo/") + UserLine(1, "newer"));
  Write(RolloutPath(kThreadC), MetaLine(0, kThreadC, "/w/repo", {{"subagent", "x"}}) + UserLine(1, "sub"));
  Write(RolloutPath(kThreadD), MetaLine(0, kThreadD, "/elsewhere") + UserLine(1, "other cwd"));
  Write(RolloutPath(kThreadE), MetaLine(0, kThreadE, "/w/repo") + UserLine(1, "too old"));
  // By age the order is C and D (10 s), B (50 s), A (100 s), E (two days). C is a subagent's, D
  // belongs to another directory and E is too old, which leaves B and then A for the two
  // processes.
  mtime(RolloutPath(kThreadA), now - 100);
  mtime(RolloutPath(kThreadB), now - 50);
  mtime(RolloutPath(kThreadC), now - 10);
  mtime(RolloutPath(kThreadD), now - 10);
  mtime(RolloutPath(kThreadE), now - 2 * 86400);
  Process({.pid = 10, .args = {"codex"}, .exe = bin_, .start = "5", .env = {}, .cwd = "/w/repo", .fds = {}});
  Process({.pid = 11, .args = {"codex"}, .exe = bin_, .start = "6", .env = {}, .cwd = "/w/repo", .fds = {}});
  Options o = MakeOptions();
  o.sys.has_open_files = [] { return false; };
  // Fixed to the value the file times were computed from, so the ages are exact however long the
  // test takes.
  o.now = [now] { return base::Time::FromUnix(now); };
  Source src(o);

  const std::vector<model::Session> got = src.Scan(base::Context::Background());
  ASSERT_EQ(got.size(), 2u);
  ASSERT_NE(Find(got, kThreadB), nullptr);
  ASSERT_NE(Find(got, kThreadA), nullptr);
  EXPECT_EQ(Find(got, kThreadB)->pid, 11) << "the newest process gets the newest rollout";
  EXPECT_EQ(Find(got, kThreadA)->pid, 10);

  // Owns answers from the pairing made by the scan. A start stamp must match the process, while an
  // empty one accepts whichever process has the pid.
  EXPECT_TRUE(src.Owns(11, "6", home_, kThreadB));
  EXPECT_TRUE(src.Owns(11, "", home_, kThreadB));
  EXPECT_FALSE(src.Owns(11, "7", home_, kThreadB)) << "another incarnation of the pid";
  // Process 10 is in the same directory and known to the Source, but it was given thread A.
  EXPECT_FALSE(src.Owns(10, "5", home_, kThreadB));
  EXPECT_FALSE(src.Owns(12, "", home_, kThreadA)) << "no such process";
}

}  // namespace
}  // namespace emberline::codex
