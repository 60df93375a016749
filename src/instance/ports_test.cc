/*
 * Checks port parsing, listening and the port file against real sockets and files. Tests that need
 * busy ports hold them through HoldPorts and free them by dropping the held sockets, which keeps
 * them independent of servers on the default range. Failures are compared by their full or leading
 * text, with Caught and ErrorOf turning a thrown base::Error into a value. The port file tests
 * write in temporary directories.
 */
#include "instance/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <vector>

#include "base/env_guard.h"
#include "base/error.h"
#include "base/temp_dir.h"
#include "instance/test_support.h"

namespace emberline::instance {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A socket bound (not listening) to 127.0.0.1 at the port; an invalid Fd when the port is taken.
base::Fd Occupy(uint16_t port) {
  // SO_REUSEADDR is left unset, so the bind is refused even when the socket holding the port does
  // not listen.
  base::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return base::Fd();
  return fd;
}

// Asks the system which port the socket really has, independently of what Listener claims; 0 when
// that fails.
uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Returns a copy of the error, so that a test can look at its kind as well as its message.
// Exceptions of other types pass through and fail the test.
std::optional<base::Error> Caught(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e;
  }
  return std::nullopt;
}

std::string ErrorOf(const std::function<void()>& fn) {
  const auto e = Caught(fn);
  return e ? e->message() : "(no error)";
}

TEST(PortsTest, PortFromEnvAcceptsOnlyValidPorts) {
  struct Case {
    std::optional<std::string> value;
    uint16_t want;
    // Empty when the value is to be accepted; otherwise the exact message, and `want` is not
    // looked at.
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, 0, ""},
      {"", 0, ""},
      {"8080", 8080, ""},
      {"65535", 65535, ""},
      {"0", 0, "invalid PORT \"0\""},
      {"65536", 0, "invalid PORT \"65536\""},
      {"abc", 0, "invalid PORT \"abc\""},
      {" 80", 0, "invalid PORT \" 80\""},
  };
  for (const Case& c : cases) {
    base::EnvGuard env("PORT", c.value);
    if (c.error.empty()) {
      EXPECT_EQ(PortFromEnv(), c.want) << c.value.value_or("(unset)");
    } else {
      EXPECT_EQ(ErrorOf([] { (void)PortFromEnv(); }), c.error);
    }
  }
}

// The search over a range of four ports that the test holds itself, outside the ports the machine hands
// out to others: all taken, then all but the first.
TEST(PortsTest, ListenTriesTheRangeInOrder) {
  HeldPorts ports = HoldPorts(4);
  ASSERT_NE(ports.first, 0) << "no four free ports in a row outside the ephemeral range";
  const uint16_t first = ports.first;
  const uint16_t last = first + 3;
  const std::string range = std::to_string(first) + ".." + std::to_string(last);
  // With all four ports held, the search reports the failure of the last one, which is why the
  // expected text names `last`.
  const std::string error = ErrorOf([&] { (void)ListenIn(first, last); });
  EXPECT_THAT(error, StartsWith("no free port in " + range +
                                ": listen tcp 127.0.0.1:" + std::to_string(last) + ": bind: "));

  ports.held.resize(1);  // the first stays taken
  Listener l = ListenIn(first, last);
  ASSERT_TRUE(l.fd.valid());
  // For a range of 20000 to 20003, say, 20000 is still held and the search must stop at 20001.
  EXPECT_EQ(l.port, first + 1);
  EXPECT_EQ(LocalPort(l.fd.get()), l.port);
  // Without close-on-exec, programs started by the server would inherit the socket and keep the
  // port in use.
  EXPECT_NE(fcntl(l.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  int listening = 0;
  socklen_t len = sizeof listening;
  // Tells a listening socket from one that is merely bound, which getsockname cannot.
  ASSERT_EQ(getsockopt(l.fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
  EXPECT_EQ(listening, 1);

  // Without a port, the search runs over the default range.
  Listener d = Listen(0);
  // Only the bounds can be checked, as other programs may hold any of the default ports.
  EXPECT_GE(d.port, kFirstPort);
  EXPECT_LE(d.port, kLastPort);
}

TEST(PortsTest, AGivenPortIsTheOnlyCandidate) {
  HeldPorts taken = HoldPorts(1);
  ASSERT_NE(taken.first, 0);
  const uint16_t port = taken.first;
  try {
    (void)Listen(port);
    FAIL() << "listened on a port in use";
  } catch (const base::Error& e) {
    const std::string p = std::to_string(port);
    // The port appears twice: once from the prefix Listen adds for a port in use, once from the
    // bind error it wraps.
    EXPECT_EQ(e.message(), "port " + p + ": listen tcp 127.0.0.1:" + p + ": bind: Address already in use");
    ASSERT_NE(e.cause(), nullptr);
  }
  // Dropping the held socket frees the port, so the same call now succeeds.
  taken.held.clear();
  Listener l = Listen(port);
  EXPECT_EQ(l.port, port);
}

// The ports the tests hold lie outside the range the system hands out, and clear of emberline's own.
TEST(PortsTest, HeldPortsKeepClearOfTheEphemeralRange) {
  const auto [lo, hi] = EphemeralRange();
  // Repeated because one choice of ports could be clear of both ranges by luck.
  for (int i = 0; i < 20; ++i) {
    const HeldPorts ports = HoldPorts(4);
    ASSERT_NE(ports.first, 0);
    EXPECT_EQ(ports.held.size(), 4u);
    // Counts in 32 bits, so that ports near 65535 cannot wrap.
    for (uint32_t p = ports.first; p < ports.first + 4u; ++p) {
      EXPECT_TRUE(p < lo || p > hi) << p;
      EXPECT_TRUE(p < kFirstPort || p > kLastPort) << p;
      EXPECT_EQ(Occupy(static_cast<uint16_t>(p)).valid(), false) << "port " << p << " is not held";
    }
  }
}

TEST(PortsTest, PortFileRoundTripsAndRejectsBadContent) {
  base::TempDir dir("ports");
  const std::string data = dir.Join("data");
  const std::string path = data + "/port";
  // Not even the data directory exists yet; the read failure must come through as it is, not as a
  // bad port file.
  const auto missing = Caught([&] { (void)ReadPortFile(data); });
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(base::is(*missing, base::ErrNotExist));

  (void)WritePortFile(data, 4345);
  EXPECT_EQ(base::ReadFile(path), "4345\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadPortFile(data), 4345);

  // Out of range, not a number, zero, empty, and a blank inside the number, which trimming leaves
  // in place.
  for (const char* bad : {"70000\n", "x", "0", "", "43 45"}) {
    base::WriteFileAtomic(path, bad);
    EXPECT_EQ(ErrorOf([&] { (void)ReadPortFile(data); }), "bad port file " + path) << bad;
  }
  // Blanks around the number are trimmed before parsing, so a hand-edited file still works.
  base::WriteFileAtomic(path, " 4346 \n");
  EXPECT_EQ(ReadPortFile(data), 4346);
}

TEST(PortsTest, RemovePortFileLeavesANewerServersFile) {
  base::TempDir dir("ports");
  const std::string path = dir.Join("port");
  const PortFile mine = WritePortFile(dir.path(), 4344);
  // A newer server for the same directory wrote its file, even with the same port.
  const PortFile newer = WritePortFile(dir.path(), 4344);
  // The second file was created while the first still existed, so their inodes differ although
  // both hold 4344. The older identity no longer matches, and the file must stay.
  RemovePortFile(dir.path(), mine);
  EXPECT_EQ(base::ReadFile(path), "4344\n");
  RemovePortFile(dir.path(), newer);
  EXPECT_FALSE(base::PathExists(path));
  RemovePortFile(dir.path(), newer);  // already gone: nothing happens
}

}  // namespace
}  // namespace emberline::instance
