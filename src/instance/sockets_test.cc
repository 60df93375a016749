#include "instance/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "base/temp_dir.h"

namespace emberline::instance {
namespace {

// Captured from this machine's tables while a listener on 127.0.0.1:47311, a dual-stack listener on
// [::]:47312 and connections to both ran; the uid column is edited so each socket has its own owner.
const std::string kFixture = std::string(EMBERLINE_TESTDATA) + "/proc";

TEST(SocketsTest, ConnectionOwnerMatchesBothEndsInBothTables) {
  struct Case {
    Endpoint local, remote;
    std::optional<uid_t> want;
  };
  const Case cases[] = {
      {{"127.0.0.1", 47311}, {"127.0.0.1", 36914}, 1000},  // server end, IPv4 table
      {{"127.0.0.1", 36914}, {"127.0.0.1", 47311}, 1001},  // client end
      {{"::1", 47312}, {"::1", 34438}, 2000},              // IPv6 table
      {{"::1", 34438}, {"::1", 47312}, 2001},
      {{"127.0.0.1", 47312}, {"127.0.0.1", 42970}, 2002},                // IPv4-mapped row, asked as IPv4
      {{"::ffff:127.0.0.1", 47312}, {"::ffff:127.0.0.1", 42970}, 2002},  // and as mapped
      {{"::ffff:127.0.0.1", 42970}, {"127.0.0.1", 47312}, 1003},         // IPv4 row, asked as mapped
      {{"127.0.0.1", 46838}, {"127.0.0.1", 47311}, std::nullopt},        // TIME_WAIT has no owner
      {{"127.0.0.1", 47311}, {"127.0.0.1", 36915}, std::nullopt},        // remote port differs
      {{"127.0.0.2", 47311}, {"127.0.0.1", 36914}, std::nullopt},        // local address differs
      {{"127.0.0.1", 47311}, {"0.0.0.0", 0}, std::nullopt},              // a listener is no connection
      {{"localhost", 47311}, {"127.0.0.1", 36914}, std::nullopt},        // not numeric
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionOwner(c.local, c.remote, kFixture), c.want)
        << c.local.address << ":" << c.local.port << " <- " << c.remote.address << ":" << c.remote.port;
  }
}

TEST(SocketsTest, ListenerOwnerTakesLoopbackAndWildcardListenersOnly) {
  EXPECT_EQ(ListenerOwner(47311, kFixture), 1000u);         // 127.0.0.1
  EXPECT_EQ(ListenerOwner(47312, kFixture), 2000u);         // [::]
  EXPECT_EQ(ListenerOwner(2024, kFixture), 0u);             // 0.0.0.0
  EXPECT_EQ(ListenerOwner(4344, kFixture), std::nullopt);   // only on 10.0.0.5
  EXPECT_EQ(ListenerOwner(36914, kFixture), std::nullopt);  // connected, not listening
  EXPECT_EQ(ListenerOwner(47311, "/nonexistent"), std::nullopt);
}

// Writes a table of one IPv4 and one IPv6 listener on port 4344 (10F8) with the given owners.
void WriteListeners(const base::TempDir& dir, uid_t v4_owner, std::optional<uid_t> v6_owner) {
  base::MakePrivateDir(dir.Join("net"));
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  base::WriteFileAtomic(dir.Join("net/tcp"),
                        head +
                            "   0: 0100007F:10F8 00000000:0000 0A 00000000:00000000 00:00000000 00000000 " +
                            std::to_string(v4_owner) + " 0 22785 1 0 100 0 0 10 0\n");
  std::string v6 = head;
  if (v6_owner) {
    v6 +=
        "   0: 00000000000000000000000001000000:10F8 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000 " +
        std::to_string(*v6_owner) + " 0 22786 1 0 100 0 0 10 0\n";
  }
  base::WriteFileAtomic(dir.Join("net/tcp6"), v6);
}

TEST(SocketsTest, OwnListenerRefusesAnotherUsersListener) {
  const uid_t me = geteuid();
  const uid_t other = me + 1;
  struct Case {
    uid_t v4;
    std::optional<uid_t> v6;
    bool want;
  };
  const Case cases[] = {
      {me, std::nullopt, true},     {me, me, true},
      {other, std::nullopt, false}, {me, other, false},  // another user's listener beside ours
      {other, me, false},
  };
  for (const Case& c : cases) {
    base::TempDir dir("sockets");
    WriteListeners(dir, c.v4, c.v6);
    EXPECT_EQ(OwnListener(4344, dir.path()), c.want) << c.v4 << " " << c.v6.value_or(-1);
  }
  base::TempDir dir("sockets");
  WriteListeners(dir, me, std::nullopt);
  EXPECT_FALSE(OwnListener(4345, dir.path()));  // nothing listens there
}

TEST(SocketsTest, ReadsThisMachinesTables) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  base::Fd listener_fd(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);
  EXPECT_TRUE(OwnListener(port));
  EXPECT_EQ(ListenerOwner(port), geteuid());

  base::Fd client(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in client_addr{};
  len = sizeof client_addr;
  ASSERT_EQ(getsockname(client.get(), reinterpret_cast<sockaddr*>(&client_addr), &len), 0);
  const Endpoint server_end{"127.0.0.1", port};
  const Endpoint client_end{"127.0.0.1", ntohs(client_addr.sin_port)};
  EXPECT_EQ(ConnectionOwner(client_end, server_end), geteuid());
  EXPECT_EQ(ConnectionOwner(server_end, client_end), geteuid());  // the accepted end, still in the backlog
}

}  // namespace
}  // namespace emberline::instance
