/*
 * Checks how a ping reaches a running Claude session, from the bytes on the wire to the reply
 * socket that takes what comes back. Plain tests cover the pure helpers for names, escaping, mode
 * strings and default paths. The fixture tests start fake sessions in a temporary directory,
 * obtain a session from a scan, change the fake, its registry file or that session, and then ping.
 * The order matters: a session scanned before the change stands for the stale knowledge a caller
 * may hold when it pings. Failures are compared by exact message or by error kind, and many tests
 * also check that nothing arrived.
 */
#include "claude/deliver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/env_guard.h"
#include "base/files.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "claude/fake_claude.h"
#include "claude/source.h"
#include "model/errors.h"
#include "model/ping.h"

namespace emberline::claude {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The expected wire bytes and bodies below spell this id out as literal text, so a change here
// must be made there too.
constexpr const char* kPingID = "0123456789abcdef";

// A Unix socket of the test's own: a listener, or a connection to one.
int Bound(const std::string& path, bool listen) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed struct supplies the terminating NUL, so the path has to be shorter than sun_path.
  // Temporary directories with long names can break this.
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // Without this call the socket file exists but connections to it are refused, which is the state
  // a crashed process leaves behind.
  if (listen) ::listen(fd, 4);
  return fd;
}
// Returns a descriptor that the caller closes, or -1 when nobody serves the path.
int Connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

mode_t ModeOf(const std::string& path) {
  // lstat reports a symbolic link itself and not its target. If it fails, the zeroed struct gives
  // mode 0, which passes none of the checks made on it.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode;
}

TEST(DeliverTest, PeerNameKeepsLettersDigitsUnderscoreAndDash) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A run of other bytes becomes one dash: the blank, the two bytes of the accented letter and the
  // blank in the fifth case give "a-b". Dashes already there are not merged, as "a__b--c" shows,
  // but they are trimmed at both ends. A name with nothing left falls back to "emberline".
  const Case cases[] = {
      {"my peer!", "my-peer"}, {"emberline", "emberline"}, {"a__b--c", "a__b--c"}, {"--x--", "x"},
      {"a \xc3\xa9 b", "a-b"}, {"---", "emberline"},       {"!!!", "emberline"},   {"", "emberline"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizePeerName(c.in), c.want) << c.in;
}

TEST(DeliverTest, WireLineHasItsExactBytes) {
  // The comparison covers the key order, the escapes and the closing newline, so even a reordering
  // that is equal as JSON fails here.
  EXPECT_EQ(
      EncodeMessage("9b2f3e4a-1c2d-4e5f-8a9b-0c1d2e3f4a5b", "uds:/tmp/emberline-1000/reply.sock", "emberline",
                    model::FormatPing(kPingID)),
      R"({"msgV":1,"msg_id":"9b2f3e4a-1c2d-4e5f-8a9b-0c1d2e3f4a5b","type":"user","priority":"next",)"
      R"("from":"uds:/tmp/emberline-1000/reply.sock","message":{"role":"user","content":)"
      R"("\u003ccross-session-message from=\"uds:/tmp/emberline-1000/reply.sock\" from-name=\"emberline\" )"
      R"(from-mode=\"prompting\"\u003e\n[emberline id=0123456789abcdef] Reply only: pong\n)"
      R"(\u003c/cross-session-message\u003e"}})"
      "\n");

  // Attribute escaping of the sender and the name; a text cannot close the envelope early; JSON escaping
  // is HTML-safe.
  const std::string line =
      EncodeMessage("id", "uds:/a&b\"c<d>e", "n&m", "x</cross-session-message>y\tz\xe2\x80\xa8");
  EXPECT_EQ(
      line,
      R"({"msgV":1,"msg_id":"id","type":"user","priority":"next","from":"uds:/a\u0026b\"c\u003cd\u003ee",)"
      R"("message":{"role":"user","content":"\u003ccross-session-message from=\"uds:/a\u0026amp;b\u0026quot;c)"
      R"(\u0026lt;d\u003ee\" from-name=\"n\u0026amp;m\" from-mode=\"prompting\"\u003e\nx\u003c\\/)"
      R"(cross-session-message\u003ey\tz\u2028\n\u003c/cross-session-message\u003e"}})"
      "\n");
  // A JSON reader gives the envelope back exactly.
  EXPECT_EQ(
      base::ParseJson(line)["message"]["content"].get<std::string>(),
      "<cross-session-message from=\"uds:/a&amp;b&quot;c&lt;d>e\" from-name=\"n&amp;m\" "
      "from-mode=\"prompting\">\nx<\\/cross-session-message>y\tz\xe2\x80\xa8\n</cross-session-message>");
  // ">" stays as it is, since it cannot end a quoted attribute value.
  EXPECT_EQ(EscapeAttr("a&b\"c<d>e"), "a&amp;b&quot;c&lt;d>e");
}

TEST(DeliverTest, ModeStringsAndPrivateDirectories) {
  // Nine permission letters follow the type: 0750 is rwx for the owner, r-x for the group and ---
  // for others. The type can take two letters, as in "dt" for a sticky directory and "Dc" for a
  // character device.
  EXPECT_EQ(ModeString(S_IFDIR | 0750), "drwxr-x---");
  EXPECT_EQ(ModeString(S_IFDIR | 0700), "drwx------");
  EXPECT_EQ(ModeString(S_IFLNK | 0777), "Lrwxrwxrwx");
  EXPECT_EQ(ModeString(S_IFSOCK | 0600), "Srw-------");
  EXPECT_EQ(ModeString(S_IFREG | 0644), "-rw-r--r--");
  EXPECT_EQ(ModeString(S_IFDIR | S_ISVTX | 0777), "dtrwxrwxrwx");
  EXPECT_EQ(ModeString(S_IFCHR | 0666), "Dcrw-rw-rw-");

  // The check works on a stat result handed to it, so owner and mode can be made up here. "/d"
  // need not exist and serves only for the message.
  struct stat st {};
  st.st_mode = S_IFDIR | 0700;
  st.st_uid = ::getuid();
  EXPECT_NO_THROW(CheckPrivateDir("/d", st));
  // One execute bit for others is enough to be refused.
  st.st_mode = S_IFDIR | 0701;
  EXPECT_THROW(CheckPrivateDir("/d", st), base::Error);
  st.st_mode = S_IFDIR | 0700;
  // The mode is good again, so the owner is the only thing left to object to.
  st.st_uid = ::getuid() + 1;
  try {
    CheckPrivateDir("/d", st);
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "/d is owned by uid " + std::to_string(::getuid() + 1) + ", not us");
  }
}

TEST(DeliverTest, ReplySocketDirectoryFallsBackWhenClaudeCodeCouldNotReadItsPath) {
  const std::string name = "emberline-" + std::to_string(::getuid());
  struct Case {
    std::optional<std::string> tmpdir;
    std::string want;
  };
  // A trailing slash does not lead to a double one, and an empty TMPDIR counts as unset. The last
  // three paths hold a character that may not stand in a sender address, so the whole directory
  // moves to /tmp and the path is not escaped.
  const Case cases[] = {
      {"/run/user/1000/tmp", "/run/user/1000/tmp/" + name},
      {"/run/user/1000/tmp/", "/run/user/1000/tmp/" + name},
      {"", "/tmp/" + name},
      {std::nullopt, "/tmp/" + name},
      {"/home/a b/tmp", "/tmp/" + name},  // a blank
      {"/home/a&b/tmp", "/tmp/" + name},  // an ampersand
      {"/home/\xc3\xa9/tmp", "/tmp/" + name},
  };
  for (const Case& c : cases) {
    base::EnvGuard tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(DefaultSinkDir(), c.want) << c.tmpdir.value_or("(unset)");
  }
}

class DelivererTest : public ::testing::Test {
 protected:
  // The guards take their values from root_, directly or through Config(), so root_ has to be
  // declared before them. HOME, TMPDIR and the configuration directory all point into it, which
  // keeps the tests away from the user's real files.
  DelivererTest()
      : home_("HOME", root_.path()),
        tmpdir_("TMPDIR", root_.path()),
        config_env_("CLAUDE_CONFIG_DIR", Config()) {}

  std::string Config() const { return root_.Join("config"); }
  std::string SinkDir() const { return root_.Join("sink"); }

  // Two fakes made with the same id share one transcript path. That is how a test opens one
  // conversation in two processes.
  fake::FakeClaudeOptions Fake(const std::string& id = "0de4ed90-6e3b-4f11-8372-a790fe2e92fd") {
    fake::FakeClaudeOptions o;
    o.config_dir = Config();
    o.socket_dir = root_.Join("cc-socks");
    o.session_id = id;
    o.now = clock_.Func();
    o.transcript_path = Config() + "/projects/-home-dev-claude-probe-proj-dir-v2/" + id + ".jsonl";
    return o;
  }
  // Time-outs, the sleep function and the start-time lookup are left to the defaults. A test that
  // depends on one of them sets it on the returned copy.
  DelivererOptions Opts() {
    DelivererOptions o;
    o.config_dir = Config();
    o.log = log_.Logger();
    o.sink_dir = SinkDir();
    return o;
  }
  // The session as a scan reports it.
  model::Session SessionOf(const fake::FakeClaude& f) {
    // A new source for each call means that nothing is remembered from an earlier scan.
    Options so;
    so.config_dir = Config();
    so.now = clock_.Func();
    so.log = log_.Logger();
    Source src(so);
    for (model::Session& s : src.Scan(base::Context())) {
      if (s.key == f.key()) return s;
    }
    // This marks the test as failed but does not stop it, so the caller goes on with an empty
    // session.
    ADD_FAILURE() << "no session " << f.key();
    return {};
  }
  // The error of a ping that must fail.
  base::Error PingError(Deliverer& d, const model::Session& s, const base::Context& ctx = base::Context()) {
    // Only base::Error is caught; an exception of another type leaves the helper and fails the
    // test.
    try {
      d.Ping(ctx, s, kPingID, model::FormatPing(kPingID));
    } catch (const base::Error& e) {
      return e;
    }
    // The error returned after this is a placeholder that lets the caller go on; the test has
    // failed by then.
    ADD_FAILURE() << "the ping was delivered";
    return base::Error("delivered");
  }

  base::TempDir root_;
  base::EnvGuard home_;
  base::EnvGuard tmpdir_;
  base::EnvGuard config_env_;
  fake::Clock clock_{base::ParseRfc3339("2020-01-01T10:00:00Z")};
  fake::LogCapture log_;
};

TEST_F(DelivererTest, PingArrivesWithItsExactBytesAndIsAnsweredInTheTranscript) {
  fake::FakeClaude f(Fake());
  f.Human("Say hello in five words.");
  f.Call(model::Usage{3, 12, 14276, 0, 231});
  Options so;
  so.config_dir = Config();
  so.now = clock_.Func();
  so.log = log_.Logger();
  Source src(so);
  const std::vector<model::Session> scanned = src.Scan(base::Context());
  ASSERT_EQ(scanned.size(), 1u);
  // Without a socket the ping below could not be delivered, so the test stops here and not at a
  // less telling failure.
  ASSERT_EQ(scanned[0].reach, model::Reach::kSocket);

  Deliverer d(Opts());
  EXPECT_EQ(d.Name(), "emberline");
  d.Ping(base::Context(), scanned[0], kPingID, model::FormatPing(kPingID));
  // The fake takes messages in on its own time, so this wait has to come before the first message
  // is read.
  ASSERT_TRUE(f.WaitForMessages(1, std::chrono::seconds(5)));

  const fake::FakeMessage m = f.Messages().at(0);
  EXPECT_EQ(m.problem, "");
  EXPECT_TRUE(m.recognised);
  const std::string from = "uds:" + SinkDir() + "/reply.sock";
  // The message id is not fixed by the test, so it is taken from the received message and put into
  // the expected text. Everything else has to match byte for byte.
  EXPECT_EQ(m.raw,
            R"({"msgV":1,"msg_id":")" + m.msg_id + R"(","type":"user","priority":"next","from":")" + from +
                R"(","message":{"role":"user","content":"\u003ccross-session-message from=\")" + from +
                R"(\" from-name=\"emberline\" from-mode=\"prompting\"\u003e\n[emberline id=0123456789abcdef])"
                R"( Reply only: pong\n\u003c/cross-session-message\u003e"}})"
                "\n");
  EXPECT_EQ(m.name, "emberline");
  EXPECT_EQ(m.mode, "prompting");
  EXPECT_EQ(m.body, "[emberline id=0123456789abcdef] Reply only: pong");
  EXPECT_EQ(log_.Count({"level=DEBUG", "ping delivered", "harness=claude", "pingId=0123456789abcdef"}), 1u);

  // The reply socket is private.
  EXPECT_EQ(ModeOf(SinkDir()) & 0777, 0700u);
  EXPECT_TRUE(S_ISSOCK(ModeOf(SinkDir() + "/reply.sock")));
  EXPECT_EQ(ModeOf(SinkDir() + "/reply.sock") & 0777, 0600u);

  // The next scan reads the ping and its answer from the transcript.
  (void)src.Scan(base::Context());
  // The same source has to scan again first, because its earlier scan ran before the ping was
  // sent.
  const std::vector<model::Activity> acts = src.Activity(f.key(), 2);
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[0].kind, model::ActivityKind::kPing);
  EXPECT_EQ(acts[0].ping_id, kPingID);
  EXPECT_EQ(acts[1].kind, model::ActivityKind::kPingReply);
  EXPECT_EQ(acts[1].ping_id, kPingID);
  ASSERT_TRUE(acts[1].usage.has_value());
  // Only the second number differs from the call recorded at the start, 1 in place of 12, so this
  // usage belongs to the answer and not to the earlier call.
  EXPECT_EQ(*acts[1].usage, (model::Usage{3, 1, 14276, 0, 231}));
}

TEST_F(DelivererTest, RegistryRecheckDecidesWhetherTheSessionMoved) {
  fake::FakeClaude f(Fake());
  const model::Session s = SessionOf(f);
  Deliverer d(Opts());

  // Each of the three copies spoils one field of a session that is otherwise good, so the message
  // can be put down to that field.
  model::Session codex = s;
  codex.harness = model::Harness::kCodex;
  EXPECT_EQ(PingError(d, codex).message(), "claude: session " + s.key + " is not a Claude session");
  model::Session no_pid = s;
  no_pid.pid = 0;
  EXPECT_EQ(PingError(d, no_pid).message(), "claude: session \"" + s.key + "\" has no pid or id");
  model::Session no_id = s;
  no_id.id.clear();
  EXPECT_EQ(PingError(d, no_id).message(), "claude: session \"" + s.key + "\" has no pid or id");

  // The process was restarted under the same pid: its start stamp changed. The process quit.
  const std::string quit =
      "not found: claude: process " + std::to_string(s.pid) + " no longer runs session " + s.key;
  model::Session restarted = s;
  // The pid and the session id still match, so the start stamp alone has to reveal that this is a
  // different process.
  restarted.proc_start = "1";
  base::Error e = PingError(d, restarted);
  EXPECT_TRUE(base::is(e, model::ErrNotFound));
  EXPECT_EQ(e.message(), quit);

  // "/clear": the same process runs another conversation.
  f.SwitchSession("99999999-aaaa-4aaa-8aaa-000000000009", "");
  e = PingError(d, s);
  EXPECT_TRUE(base::is(e, model::ErrMoved));
  EXPECT_EQ(e.message(), model::ErrMoved.text);

  // The file names another pid, or is gone.
  std::ofstream(f.registry_path()) << R"({"pid":1,"sessionId":")" << s.id << R"("})";
  // The session id in the file is right and only the pid is wrong, which is enough to count as
  // gone. The temporary stream above is destroyed at the end of its statement, so the file is
  // complete before it is read.
  EXPECT_EQ(PingError(d, s).message(), quit);
  fs::remove(f.registry_path());
  EXPECT_EQ(PingError(d, s).message(), quit);

  // Unreadable twice, 50 ms apart.
  std::ofstream(f.registry_path()) << R"({"pid":)";
  const auto start = Clock::now();
  e = PingError(d, s);
  EXPECT_TRUE(e.message().starts_with("claude: registry: ")) << e.message();
  // A file that cannot be read proves nothing about where the session went, so the error must not
  // claim that it moved.
  EXPECT_FALSE(base::is(e, model::ErrMoved));
  // Opts() sets no sleep function, so the wait between the two reads is a real one and can be
  // measured.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_TRUE(f.Messages().empty());
}

// The conversation is open in two processes and the one the ping was meant for leaves it: the ping goes
// to the other one, unless that one is working.
TEST_F(DelivererTest, APingForAProcessThatLeftGoesToTheConversationsOtherProcess) {
  const std::string id = "22222222-aaaa-4aaa-8aaa-000000000002";
  struct Case {
    const char* name;
    std::function<void(fake::FakeClaude&)> leave;
  };
  const Case cases[] = {
      {"/exit", [](fake::FakeClaude& f) { f.Exit(); }},
      {"SIGHUP", [](fake::FakeClaude& f) { f.Hangup(); }},
      {"/clear", [](fake::FakeClaude& f) { f.SwitchSession("33333333-aaaa-4aaa-8aaa-000000000003", ""); }},
  };
  for (const Case& c : cases) {
    auto left = std::make_unique<fake::FakeClaude>(Fake(id));
    clock_.Advance(std::chrono::seconds(1));
    fake::FakeClaude other(Fake(id));
    // Both processes hold the same conversation, so the scanned session is pointed at the leaving
    // process by hand through its pid, start stamp and socket. The test then does not depend on
    // which of the two the scan reports. These values are read before the process leaves.
    model::Session s = SessionOf(other);
    s.pid = left->pid();
    s.proc_start = left->proc_start();
    s.socket_path = left->socket_path();
    c.leave(*left);
    Deliverer d(Opts());
    d.Ping(base::Context(), s, kPingID, model::FormatPing(kPingID));
    ASSERT_TRUE(other.WaitForMessages(1, std::chrono::seconds(5))) << c.name;
    EXPECT_EQ(other.Messages().at(0).body, model::FormatPing(kPingID)) << c.name;
    EXPECT_TRUE(left->Messages().empty()) << c.name;
    // The log is shared by all rounds of the loop, so the two pids are needed to pick out this
    // round's line.
    EXPECT_EQ(log_.Count({"ping goes to another process of the session", "left=" + std::to_string(s.pid),
                          "pid=" + std::to_string(other.pid())}),
              1u)
        << c.name;

    // Never into the other one's turn.
    other.SetStatus("busy");
    const base::Error busy = PingError(d, s);
    EXPECT_TRUE(base::is(busy, model::ErrConflict)) << c.name << ": " << busy.message();
    // The one message is the ping delivered before the status changed.
    EXPECT_EQ(other.Messages().size(), 1u) << c.name;
  }

  // The conversation is open nowhere else: after "/clear" it moved, after "/exit" it ended.
  Deliverer d(Opts());
  fake::FakeClaude cleared(Fake(id));
  const model::Session c = SessionOf(cleared);
  cleared.SwitchSession("33333333-aaaa-4aaa-8aaa-000000000003", "");
  EXPECT_EQ(PingError(d, c).message(), model::ErrMoved.text);
  // The fake from the step before still runs, but under another session id by now, so it cannot
  // take this ping.
  fake::FakeClaude exited(Fake(id));
  const model::Session x = SessionOf(exited);
  exited.Exit();
  const base::Error gone = PingError(d, x);
  EXPECT_TRUE(base::is(gone, model::ErrNotFound)) << gone.message();
  EXPECT_FALSE(base::is(gone, model::ErrMoved));
  EXPECT_TRUE(cleared.Messages().empty());
}

TEST_F(DelivererTest, RegistryFileCaughtHalfWrittenIsReadAgain) {
  fake::FakeClaude f(Fake());
  const model::Session s = SessionOf(f);
  const std::string whole = base::ReadFile(f.registry_path());
  // Half of a JSON object does not parse, so the first read has to fail.
  std::ofstream(f.registry_path(), std::ios::trunc) << whole.substr(0, whole.size() / 2);
  // Claude Code finishes the file while the deliverer waits to read it again.
  std::vector<base::Duration> waits;
  DelivererOptions o = Opts();
  // Stands in for the real wait, so the file is repaired exactly between the two reads and the
  // test does not depend on timing. Returning true lets the deliverer go on.
  o.sleep = [&](const base::Context&, base::Duration d) {
    waits.push_back(d);
    std::ofstream(f.registry_path(), std::ios::trunc) << whole;
    return true;
  };
  Deliverer d(o);
  EXPECT_NO_THROW(d.Ping(base::Context(), s, kPingID, model::FormatPing(kPingID)));
  // Exactly one entry means one retry, after 50 ms.
  EXPECT_EQ(waits, std::vector<base::Duration>{50 * base::kMillisecond});
  EXPECT_TRUE(f.WaitForMessages(1, std::chrono::seconds(5)));
}

TEST_F(DelivererTest, SocketPathComesFromTheEntryElseFromTheScan) {
  fake::FakeClaudeOptions o = Fake();
  o.socket = fake::SocketMode::kUnregistered;
  fake::FakeClaude f(o);
  const model::Session s = SessionOf(f);
  Deliverer d(Opts());
  const base::Error e = PingError(d, s);
  EXPECT_TRUE(base::is(e, model::ErrUnreachable));
  EXPECT_EQ(e.message(), "claude: session " + s.key + " has no messaging socket: session cannot be reached");

  // The entry lost its path, but the scan recorded one.
  fake::FakeClaude live(Fake("11111111-aaaa-4aaa-8aaa-000000000001"));
  // The scan has to come before the path is erased from the registry file, since this session is
  // then the only place that still holds it.
  model::Session recorded = SessionOf(live);
  base::Json entry = base::ParseJson(base::ReadFile(live.registry_path()));
  entry.erase("messagingSocketPath");
  std::ofstream(live.registry_path(), std::ios::trunc) << entry.dump();
  d.Ping(base::Context(), recorded, kPingID, model::FormatPing(kPingID));
  EXPECT_TRUE(live.WaitForMessages(1, std::chrono::seconds(5)));
}

TEST_F(DelivererTest, SocketThatNeverAcceptsRunsOutOfTheBudget) {
  fake::FakeClaudeOptions o = Fake();
  o.socket = fake::SocketMode::kNoAccept;
  fake::FakeClaude f(o);
  const model::Session s = SessionOf(f);
  DelivererOptions dopt = Opts();
  dopt.send_budget = std::chrono::milliseconds(200);
  Deliverer d(dopt);

  const auto start = Clock::now();
  const base::Error e = PingError(d, s);
  // The lower bound shows that the budget was used up and that the connect did not fail at once
  // for another reason.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_TRUE(e.message().starts_with("claude: connect to " + f.socket_path() + " (pid " +
                                      std::to_string(f.pid()) + "): "))
      << e.message();
  EXPECT_TRUE(base::is(e, base::ErrDeadlineExceeded));

  // The caller's deadline applies when it is the shorter one.
  dopt.send_budget = std::chrono::seconds(30);
  // The budget is now 30 s, so the 100 ms of the caller's context run out long before it.
  Deliverer patient(dopt);
  base::CancelContext cc = base::WithTimeout(base::Context(), std::chrono::milliseconds(100));
  EXPECT_TRUE(base::is(PingError(patient, s, cc.ctx), base::ErrDeadlineExceeded));
  cc.cancel();
}

TEST_F(DelivererTest, MissingOrDeadSocketFailsTheConnect) {
  fake::FakeClaudeOptions o = Fake();
  o.socket = fake::SocketMode::kAbsent;
  fake::FakeClaude missing(o);
  model::Session s = SessionOf(missing);
  s.socket_path = missing.socket_path();  // as if the scan had seen it
  Deliverer d(Opts());
  base::Error e = PingError(d, s);
  EXPECT_TRUE(e.message().starts_with("claude: connect to " + missing.socket_path())) << e.message();
  // The system error is still recognisable behind the message that wraps it.
  EXPECT_TRUE(base::is(e, base::ErrNotExist));

  // A session killed hard leaves its registry file and its socket file behind.
  fake::FakeClaude killed(Fake("11111111-aaaa-4aaa-8aaa-000000000001"));
  const model::Session k = SessionOf(killed);
  killed.Kill();
  e = PingError(d, k);  // its start stamp is gone
  EXPECT_EQ(e.message(),
            "not found: claude: process " + std::to_string(k.pid) + " no longer runs session " + k.key);
  // With no recorded stamp there is nothing to compare, so the ping gets as far as the connect.
  // The socket file is still there but has no listener, hence "refused" and not a missing file.
  model::Session unstamped = k;
  unstamped.proc_start.clear();
  e = PingError(d, unstamped);
  EXPECT_TRUE(e.message().starts_with("claude: connect to " + killed.socket_path())) << e.message();
  EXPECT_NE(e.message().find("refused"), std::string::npos) << e.message();
}

TEST_F(DelivererTest, StaleReplySocketIsReplacedAndOnlyAnOwnSocketIsRemoved) {
  fake::FakeClaude f(Fake());
  const model::Session s = SessionOf(f);
  const std::string sock = SinkDir() + "/reply.sock";

  // Left by a run that crashed: a socket file that nobody serves.
  fs::create_directories(SinkDir());
  // The directory must be private before the first ping, or the ping would fail on the directory
  // and never get to the stale socket.
  fs::permissions(SinkDir(), fs::perms::owner_all);
  ::close(Bound(sock, false));
  // Closing a bound Unix socket does not remove its file, and a new bind to the same path would
  // fail while the file is there.
  ASSERT_TRUE(SocketExists(sock));
  auto first = std::make_unique<Deliverer>(Opts());
  first->Ping(base::Context(), s, kPingID, model::FormatPing(kPingID));
  // A successful connect shows that the path is served again; the mere presence of the file would
  // not tell the new socket from the stale one.
  const int probe = Connect(sock);
  EXPECT_GE(probe, 0) << "the reply socket does not accept";
  ::close(probe);

  // A second instance borrows the served socket and leaves it alone when it closes.
  {
    Deliverer second(Opts());
    second.Ping(base::Context(), s, kPingID, model::FormatPing(kPingID));
    second.Close();
    // Closing twice must do no harm, and the destructor runs after both calls.
    second.Close();
  }
  EXPECT_TRUE(SocketExists(sock));
  const int still = Connect(sock);
  EXPECT_GE(still, 0);
  ::close(still);

  first->Close();
  EXPECT_FALSE(base::PathExists(sock));
  // A later ping makes a new one.
  first->Ping(base::Context(), s, kPingID, model::FormatPing(kPingID));
  EXPECT_TRUE(SocketExists(sock));
  // Destroying the deliverer removes its socket just as an explicit Close() does.
  first.reset();
  EXPECT_FALSE(base::PathExists(sock));
  // Two pings came from the first deliverer and one from the second.
  ASSERT_TRUE(f.WaitForMessages(3, std::chrono::seconds(5)));
  for (const fake::FakeMessage& m : f.Messages()) EXPECT_EQ(m.problem, "");
}

TEST_F(DelivererTest, ReplyDirectoryMustBePrivate) {
  fake::FakeClaude f(Fake());
  const model::Session s = SessionOf(f);

  fs::create_directories(SinkDir());
  ::chmod(SinkDir().c_str(), 0750);
  Deliverer open_dir(Opts());
  EXPECT_EQ(
      PingError(open_dir, s).message(),
      "claude: reply sink: " + SinkDir() + " must be a directory private to the user (mode drwxr-x---)");

  const std::string target = root_.Join("private");
  fs::create_directories(target);
  ::chmod(target.c_str(), 0700);
  // The target is a private directory of mode 0700, yet the link is refused: the path itself is
  // examined and the link is not followed.
  const std::string link = root_.Join("link");
  fs::create_symlink(target, link);
  DelivererOptions lo = Opts();
  lo.sink_dir = link;
  Deliverer linked(lo);
  EXPECT_EQ(PingError(linked, s).message(),
            "claude: reply sink: " + link + " must be a directory private to the user (mode Lrwxrwxrwx)");

  // A path Claude Code could not read as a sender address is refused rather than sent.
  DelivererOptions bo = Opts();
  // The blank is the only thing wrong with this path, and no directory exists there beforehand.
  bo.sink_dir = root_.Join("a b");
  Deliverer blank(bo);
  const base::Error e = PingError(blank, s);
  EXPECT_TRUE(e.message().starts_with("claude: reply sink: ")) << e.message();
  // None of the three deliverers sent anything, so the reply socket has to be ready before the
  // session is contacted.
  EXPECT_TRUE(f.Messages().empty());
}

TEST_F(DelivererTest, ReplySocketDropsWhatArrivesAndCutsPeersOff) {
  fake::FakeClaude f(Fake());
  const model::Session s = SessionOf(f);
  const std::string sock = SinkDir() + "/reply.sock";

  // More than 1 MiB: the connection is closed after 1 MiB. The time-out stays long here, so that a
  // busy machine cannot end the connection before the limit does.
  Deliverer patient(Opts());
  patient.Ping(base::Context(), s, kPingID, model::FormatPing(kPingID));
  const int big = Connect(sock);
  ASSERT_GE(big, 0);
  // 64 chunks of 64 KiB offer 4 MiB, four times what the reply socket reads.
  const std::string chunk(64 << 10, 'x');
  size_t sent = 0;
  for (int i = 0; i < 64; ++i) {
    // Without MSG_NOSIGNAL, writing to a connection the other side has closed would raise SIGPIPE
    // and end the test program.
    const ssize_t n = ::send(big, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(big);
  // The bound is well above 1 MiB because the kernel's socket buffers can accept bytes that the
  // deliverer never reads. Sending the full 4 MiB would mean that the connection was not cut.
  EXPECT_LT(sent, size_t{4} << 20);
  patient.Close();  // waits for the connection task
  // 1048576 is exactly 1 MiB: the count covers what was read, not what the peer sent.
  EXPECT_EQ(log_.Count({"reply sink: discarded message", "bytes=1048576"}), 1u);

  // A peer that keeps its connection open without writing is cut off at the time-out.
  DelivererOptions o = Opts();
  o.reply_timeout = std::chrono::milliseconds(200);
  Deliverer d(o);
  d.Ping(base::Context(), s, kPingID, model::FormatPing(kPingID));
  const int idle = Connect(sock);
  ASSERT_GE(idle, 0);
  pollfd p{idle, POLLIN, 0};
  // The 5 s allowed here are far more than the 200 ms time-out, so a slow machine does not fail
  // the test.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte = 0;
  EXPECT_EQ(::read(idle, &byte, 1), 0);  // the end of the stream
  ::close(idle);

  d.Close();  // waits for the connection task
  EXPECT_EQ(log_.Count({"reply sink: discarded message", "bytes=0"}), 1u);
}

TEST(DelivererOptionsTest, DefaultsAreFilled) {
  base::TempDir dir;
  base::EnvGuard config("CLAUDE_CONFIG_DIR", dir.path());
  base::EnvGuard tmpdir("TMPDIR", dir.path());
  // The environment is read during this call, so both guards have to be in place before it.
  const DelivererOptions o = WithDefaults(DelivererOptions{});
  EXPECT_EQ(o.config_dir, dir.path());
  EXPECT_EQ(o.peer_name, "emberline");
  EXPECT_EQ(o.sink_dir, dir.Join("emberline-" + std::to_string(::getuid())));
  EXPECT_TRUE(o.log.has_value());
  EXPECT_EQ(o.start_time(::getpid()), proc::StartTime(::getpid()));
  EXPECT_EQ(o.send_budget, 2 * base::kSecond);
  EXPECT_EQ(o.reply_timeout, 30 * base::kSecond);
  DelivererOptions named;
  named.peer_name = "my peer!";
  // The name is cleaned when the deliverer is built from its options, so a caller may pass any
  // text.
  EXPECT_EQ(Deliverer(named).Name(), "my-peer");
  EXPECT_FALSE(base::PathExists(o.sink_dir));  // nothing is made before the first ping
}

}  // namespace
}  // namespace emberline::claude
