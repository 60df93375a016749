/*
 * Checks the session registry code from parsing one entry to judging whether its process still
 * runs. Parsing tests feed captured files and small JSON texts straight to ParseEntry. Directory
 * tests write files into a temporary directory of their own and read them back through
 * ReadRegistry or ReadEntry. Liveness tests mostly replace the process table with a stamp
 * function, so pids and start times are fixed, and one test asks the real system about this
 * process. The last test makes a real socket file and a link to it.
 */
#include "claude/registry.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "base/temp_dir.h"
#include "claude/fake_claude.h"

namespace emberline::claude {
namespace {

namespace fs = std::filesystem;

std::string Captured(const std::string& name) {
  return base::ReadFile(std::string(EMBERLINE_TESTDATA) + "/registry/" + name);
}

TEST(RegistryTest, CapturedEntriesReadWithTheirKeys) {
  const RegEntry e = ParseEntry(Captured("6717-final.json"));
  EXPECT_EQ(e.pid, 6717);
  EXPECT_EQ(e.session_id, "0de4ed90-6e3b-4f11-8372-a790fe2e92fd");
  // The escapes are UTF-8 bytes. A hex escape runs on to the first character that is no hex digit,
  // here "j" and ".", so a letter from a to f put there would change the byte.
  EXPECT_EQ(e.cwd, "/home/dev/claude-probe/pr\xc3\xb8j \xc3\xa9.x");
  EXPECT_EQ(e.started_at, 1797403567091);
  EXPECT_EQ(e.proc_start, "233423");
  EXPECT_EQ(e.kind, "interactive");
  EXPECT_EQ(e.entrypoint, "cli");
  EXPECT_EQ(e.status, "idle");
  EXPECT_EQ(e.status_updated_at, 1797404254883);
  EXPECT_EQ(e.updated_at, 1797404254883);
  EXPECT_EQ(e.name, "Mock probe session");
  EXPECT_EQ(e.name_source, "auto");
  EXPECT_EQ(e.messaging_socket_path, "/home/dev/claude-probe/tmp/cc-socks/6717.sock");

  const RegEntry renamed = ParseEntry(Captured("12028-renamed.json"));
  EXPECT_EQ(renamed.name, "My Custom Name");
  EXPECT_EQ(renamed.name_source, "user");
  EXPECT_EQ(ParseEntry(Captured("21487-waiting-dialog.json")).status, "waiting");
}

TEST(RegistryTest, KeysMatchWithoutCaseAndWrongTypesMakeTheTextUnreadable) {
  const RegEntry e = ParseEntry(R"({"PID":5,"SessionID":"s","status":null,"messagingsocketpath":"/x"})");
  EXPECT_EQ(e.pid, 5);
  EXPECT_EQ(e.session_id, "s");
  EXPECT_EQ(e.status, "");
  EXPECT_EQ(e.messaging_socket_path, "/x");
  // A bare JSON null is accepted and leaves every field at its default, unlike the empty text
  // below, which throws.
  EXPECT_EQ(ParseEntry("null"), RegEntry{});

  // 18446744073709551615 is 2^64 - 1, too large for the int64_t pid. The last text shows that a
  // repeated key is type-checked again: the good first value does not excuse the second.
  for (const char* bad : {R"({"pid":"5"})", R"({"pid":5.5})", R"({"sessionId":7})", R"({"startedAt":"1"})",
                          R"({"pid":18446744073709551615})", "[1]", "{", "",
                          // the whole text is checked, members that are not read included
                          R"({"pid":5,"other":tru})", R"({"pid":5} {)", R"({"pid":5,"pid":"6"})"}) {
    EXPECT_THROW((void)ParseEntry(bad), base::Error) << bad;
  }
}

TEST(RegistryTest, InteractiveByKindElseByEntrypoint) {
  struct Case {
    const char* kind;
    const char* entrypoint;
    bool want;
  };
  // The second and third rows set kind against entrypoint: kind decides whenever it is not empty.
  const Case cases[] = {
      {"interactive", "", true},
      {"interactive", "sdk-cli", true},
      {"background", "cli", false},
      {"", "cli", true},
      {"", "", true},
      {"", "sdk-cli", false},
  };
  for (const Case& c : cases) {
    RegEntry e;
    e.kind = c.kind;
    e.entrypoint = c.entrypoint;
    EXPECT_EQ(e.Interactive(), c.want) << c.kind << "/" << c.entrypoint;
  }
}

class RegistryDirTest : public ::testing::Test {
 protected:
  // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
  // closed before a test reads the file.
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_.Join(name), std::ios::binary) << text;
  }
  base::TempDir dir_;
};

TEST_F(RegistryDirTest, ReadsNumberedFilesAndCollectsWhatIsWrong) {
  Write("3.json", R"({"sessionId":"a"})");          // no pid: the file's number
  Write("7.json", R"({"pid":8,"sessionId":"b"})");  // another process's entry
  Write("9.json", R"({"pid":9,"sessionId":"c","cwd":"/w"})");
  Write("10.json", R"({"pid":10,"sessionId":)");       // broken
  Write("11.json", R"({"pid":11})");                   // no session id: left out
  Write("012.json", R"({"sessionId":"never read"})");  // read as 12.json, which is gone
  Write("x.json", R"({"sessionId":"x"})");
  Write("0.json", R"({"sessionId":"zero"})");
  Write("-4.json", R"({"sessionId":"negative"})");
  Write("6717.3b1ae817.key", R"({"procStart":"1"})");
  // A directory with a fitting name gives neither an entry nor an error: only 10.json and 7.json
  // are reported below.
  fs::create_directories(dir_.Join("5.json"));

  const RegistryRead got = ReadRegistry(dir_.path());
  // ASSERT rather than EXPECT, since the lines below index into the vector.
  ASSERT_EQ(got.entries.size(), 2u);
  EXPECT_EQ(got.entries[0].pid, 3);
  EXPECT_EQ(got.entries[0].session_id, "a");
  EXPECT_EQ(got.entries[1].pid, 9);
  EXPECT_EQ(got.entries[1].cwd, "/w");

  ASSERT_EQ(got.errors.size(), 2u);  // in file name order: "10.json" before "7.json"
  // Only the prefix is compared, because the rest is the JSON reader's own wording.
  EXPECT_TRUE(got.errors[0].message().starts_with("10.json: json: ")) << got.errors[0].message();
  EXPECT_FALSE(base::is(got.errors[0], base::ErrNotExist));
  EXPECT_EQ(got.errors[1].message(), "7.json: names pid 8: file does not exist");
  EXPECT_TRUE(base::is(got.errors[1], base::ErrNotExist));
}

// Both names are listed and both lead to 7.json, so its entry appears twice and the text of
// 007.json not at all. The reader does not merge duplicates.
TEST_F(RegistryDirTest, ZeroPaddedNamesAreReadUnderTheirNumber) {
  Write("007.json", R"({"sessionId":"padded"})");
  Write("7.json", R"({"sessionId":"plain"})");
  const RegistryRead got = ReadRegistry(dir_.path());
  ASSERT_EQ(got.entries.size(), 2u);
  EXPECT_EQ(got.entries[0].session_id, "plain");
  EXPECT_EQ(got.entries[1].session_id, "plain");
}

TEST_F(RegistryDirTest, MissingDirectoryHoldsNothingAndAnUnlistableOneFails) {
  const RegistryRead missing = ReadRegistry(dir_.Join("nothing"));
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_TRUE(missing.errors.empty());

  // A plain file in the directory's place must give an error other than ErrNotExist: Source::Scan
  // throws a lone error of another kind when there are no entries, but passes over ErrNotExist.
  Write("file", "");
  const RegistryRead not_dir = ReadRegistry(dir_.Join("file"));
  ASSERT_EQ(not_dir.errors.size(), 1u);
  EXPECT_FALSE(base::is(not_dir.errors[0], base::ErrNotExist));
}

TEST_F(RegistryDirTest, ReadEntryChecksThePid) {
  Write("7.json", R"({"pid":8,"sessionId":"b"})");
  Write("9.json", R"({"sessionId":"c"})");
  EXPECT_EQ(ReadEntry(dir_.path(), 9).pid, 9);
  // Caught by hand because the kind of the error matters, not just that one is thrown. An entry
  // naming pid 8 and, below, a file that is absent both count as ErrNotExist.
  try {
    (void)ReadEntry(dir_.path(), 7);
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::is(e, base::ErrNotExist));
  }
  try {
    (void)ReadEntry(dir_.path(), 4);
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::is(e, base::ErrNotExist));
  }
}

TEST(RegistryTest, LivenessByStartStamp) {
  // Stands in for the process table: only pid 42 runs, and the empty stamp means no such process.
  const auto stamps = [](int64_t pid) { return pid == 42 ? std::string("5000") : std::string(); };
  struct Case {
    const char* name;
    int64_t pid;
    const char* proc_start;
    const char* goos;
    bool live;
  };
  const Case cases[] = {
      {"no such process", 41, "", "linux", false},
      {"pid 0", 0, "", "linux", false},
      {"same stamp", 42, "5000", "linux", true},
      {"other stamp: the pid was reused", 42, "4999", "linux", false},
      {"no recorded stamp: any process with the pid", 42, "", "linux", true},
  };
  for (const Case& c : cases) {
    RegEntry e;
    e.pid = c.pid;
    e.proc_start = c.proc_start;
    // Has no effect on these cases, since Linux stamps give no wall-clock time to compare it with.
    e.started_at = 1;
    const Liveness got = LiveStartOn(e, c.goos, stamps);
    EXPECT_EQ(got.live, c.live) << c.name;
    // The stamp is checked only for live processes; nothing is asked of it for the others.
    if (got.live) {
      EXPECT_EQ(got.start, "5000") << c.name;
    }
  }
}

TEST(RegistryTest, WallClockStampsTellAReusedPid) {
  // On macOS a stamp is seconds and microseconds since the epoch; on Windows nanoseconds.
  EXPECT_EQ(StartWall("darwin", "1797403567.250000"), base::Time::FromUnix(1797403567, 250000000));
  EXPECT_EQ(StartWall("windows", "1797403567250000000"), base::Time::FromUnix(1797403567, 250000000));
  EXPECT_EQ(StartWall("linux", "233423"), std::nullopt);
  // Without the "." and microseconds the text is no macOS stamp, so it gives no time rather than
  // whole seconds.
  EXPECT_EQ(StartWall("darwin", "233423"), std::nullopt);
  // Seven digits after the point: 2000000 microseconds would be two whole seconds, more than a
  // fraction can hold.
  EXPECT_EQ(StartWall("darwin", "1.2000000"), std::nullopt);

  // proc_start stays empty, or the stamps would be compared for equality and the start times never
  // looked at.
  RegEntry e;
  e.pid = 42;
  e.started_at = 1797403567000;
  // Makes a stamp reader that gives the same stamp for any pid. It keeps just the pointer, which
  // is enough for string literals.
  const auto at = [](const char* stamp) { return [stamp](int64_t) { return std::string(stamp); }; };
  EXPECT_TRUE(LiveStartOn(e, "darwin", at("1797403569.000000")).live);   // 2 s after: the same process
  EXPECT_FALSE(LiveStartOn(e, "darwin", at("1797403569.000001")).live);  // later: another one
  // 1797403570 s is 3 s after started_at, past the 2 s allowed.
  EXPECT_FALSE(LiveStartOn(e, "windows", at("1797403570000000000")).live);
  EXPECT_TRUE(LiveStartOn(e, "linux", at("1797403570")).live);  // ticks after boot tell nothing
}

TEST(RegistryTest, LiveStartReadsThisMachinesProcesses) {
  RegEntry e;
  e.pid = ::getpid();
  EXPECT_TRUE(LiveStart(e).live);
  // The stamp just read is recorded as the entry's own, so the next check goes by equality instead
  // of by pid alone.
  e.proc_start = LiveStart(e).start;
  EXPECT_TRUE(LiveStart(e).live);
  // One more character makes it another process's stamp, as if the pid had been reused.
  e.proc_start += "1";
  EXPECT_FALSE(LiveStart(e).live);
  e.pid = fake::DeadPid();
  // Cleared so that the dead pid alone makes the answer false, not the altered stamp.
  e.proc_start.clear();
  EXPECT_FALSE(LiveStart(e).live);
}

TEST(RegistryTest, SocketExistsFollowsLinks) {
  base::TempDir dir;
  const std::string sock = dir.Join("s.sock");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // No terminating NUL is copied; the zeroed addr supplies it, provided the temporary path is
  // shorter than sun_path.
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  // Binding creates the socket file. Nothing needs to listen on it, as SocketExists asks only what
  // kind of file is there.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink(sock, dir.Join("link"));
  std::ofstream(dir.Join("file")) << "x";

  EXPECT_TRUE(SocketExists(sock));
  EXPECT_TRUE(SocketExists(dir.Join("link")));
  EXPECT_FALSE(SocketExists(dir.Join("file")));
  // A missing file and an empty path answer false instead of throwing.
  EXPECT_FALSE(SocketExists(dir.Join("missing")));
  EXPECT_FALSE(SocketExists(""));
  ::close(fd);
}

}  // namespace
}  // namespace emberline::claude
