#include "instance/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/temp_dir.h"

namespace emberline::instance {
namespace {

// Captured from this machine's tables while a listener on 127.0.0.1:47311, a dual-stack listener on
// [::]:47312 and connections to both ran; the uid column is edited so each socket has its own owner, and
// one half-open (SYN_RECV) row is added.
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
      {{"127.0.0.1", 47311}, {"127.0.0.1", 36928}, std::nullopt},        // nor has a half-open one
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

// A loopback address of the family and the port, as a socket address.
socklen_t Loopback(int family, uint16_t port, sockaddr_storage& addr) {
  addr = {};
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&addr);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(port);
  return sizeof *a;
}

// A listener of this process on a loopback address and a connection to it, with both ends named. The
// port is held on the other family's loopback address too (bound, not listening), so that no other
// program can listen on the same port number there while the test looks at the port's listeners.
struct LoopbackPair {
  explicit LoopbackPair(int family) { Open(family); }

  void Open(int family) {
    const int other = family == AF_INET6 ? AF_INET : AF_INET6;
    sockaddr_storage addr{};
    socklen_t len = 0;
    for (int tries = 0; tries < 20 && !held.valid(); ++tries) {
      listener = base::Fd(socket(family, SOCK_STREAM, 0));
      len = Loopback(family, 0, addr);
      ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
      ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
      base::Fd hold(socket(other, SOCK_STREAM, 0));
      sockaddr_storage same{};
      const socklen_t same_len = Loopback(other, PortOf(addr), same);
      if (bind(hold.get(), reinterpret_cast<sockaddr*>(&same), same_len) == 0) held = std::move(hold);
    }
    ASSERT_TRUE(held.valid()) << "no port free on both loopback addresses";
    ASSERT_EQ(listen(listener.get(), 4), 0);
    client = base::Fd(socket(family, SOCK_STREAM, 0));
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    sockaddr_storage mine{};
    socklen_t mine_len = sizeof mine;
    ASSERT_EQ(getsockname(client.get(), reinterpret_cast<sockaddr*>(&mine), &mine_len), 0);
    const std::string host = family == AF_INET6 ? "::1" : "127.0.0.1";
    server_end = {host, PortOf(addr)};
    client_end = {host, PortOf(mine)};
  }

  static uint16_t PortOf(const sockaddr_storage& a) {
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                         : reinterpret_cast<const sockaddr_in&>(a).sin_port);
  }

  base::Fd listener, client, held;
  Endpoint server_end, client_end;
};

TEST(SocketsTest, NetlinkFindsThisProcessesSocketsAndAgreesWithTheTables) {
  const uid_t me = geteuid();
  for (const int family : {AF_INET, AF_INET6}) {
    LoopbackPair pair(family);
    ASSERT_FALSE(HasFailure());
    const Endpoint& c = pair.client_end;
    const Endpoint& s = pair.server_end;
    const Endpoint gone{c.address, static_cast<uint16_t>(c.port == 65535 ? 1 : c.port + 1)};
    struct Case {
      Endpoint local, remote;
      std::optional<uid_t> want;
    };
    std::vector<Case> cases = {
        {c, s, me},                        // the client's end
        {s, c, me},                        // the accepted end, still in the backlog
        {s, gone, std::nullopt},           // no such client: the listener on the port does not count
        {gone, s, std::nullopt},           // no such socket at all
        {s, {"0.0.0.0", 0}, std::nullopt}  // a listener is no connection
    };
    if (family == AF_INET) {
      // The IPv4-mapped form names the same ends.
      cases.push_back({{"::ffff:" + c.address, c.port}, {"::ffff:" + s.address, s.port}, me});
      cases.push_back({{"::ffff:" + c.address, c.port}, s, me});
    }
    for (const Case& k : cases) {
      const std::string name = k.local.address + ":" + std::to_string(k.local.port) + " <- " +
                               k.remote.address + ":" + std::to_string(k.remote.port);
      const NetlinkAnswer answer = ConnectionOwnerByNetlink(k.local, k.remote);
      ASSERT_TRUE(answer.asked) << "netlink socket diagnostics are not available here";
      EXPECT_EQ(answer.owner, k.want) << name;
      EXPECT_EQ(ConnectionOwnerInTables(k.local, k.remote), k.want) << name;
      EXPECT_EQ(ConnectionOwner(k.local, k.remote), k.want) << name;
    }

    const auto listeners = ListenerOwnersByNetlink(s.port);
    ASSERT_TRUE(listeners);
    EXPECT_EQ(*listeners, std::vector<uid_t>{me});
    EXPECT_EQ(ListenerOwnersInTables(s.port), *listeners);
    EXPECT_TRUE(OwnListener(s.port));
    EXPECT_EQ(ListenerOwner(s.port), me);
    EXPECT_EQ(ListenerOwnersByNetlink(c.port), std::vector<uid_t>{});  // connected, not listening
  }
}

TEST(SocketsTest, ADualStackListenersConnectionsAreFoundByTheirIPv4Ends) {
  // An IPv6 listener on [::] takes IPv4 connections: its accepted sockets hold mapped addresses.
  base::Fd listener(socket(AF_INET6, SOCK_STREAM, 0));
  int off = 0;
  ASSERT_EQ(setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  socklen_t len = sizeof any;
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&any), &len), 0);
  const uint16_t port = ntohs(any.sin6_port);

  base::Fd client(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const base::Fd accepted(accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted.valid());
  sockaddr_in mine{};
  len = sizeof mine;
  ASSERT_EQ(getsockname(client.get(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
  const Endpoint server_end{"127.0.0.1", port};
  const Endpoint client_end{"127.0.0.1", ntohs(mine.sin_port)};

  for (const auto& [local, remote] : {std::pair{server_end, client_end}, std::pair{client_end, server_end}}) {
    const NetlinkAnswer answer = ConnectionOwnerByNetlink(local, remote);
    ASSERT_TRUE(answer.asked);
    EXPECT_EQ(answer.owner, geteuid()) << local.port;
    EXPECT_EQ(ConnectionOwnerInTables(local, remote), answer.owner) << local.port;
  }
  EXPECT_EQ(ListenerOwnersByNetlink(port), std::vector<uid_t>{geteuid()});
  EXPECT_EQ(ListenerOwnersInTables(port), std::vector<uid_t>{geteuid()});
}

}  // namespace
}  // namespace emberline::instance
