#pragma once
// Who owns a TCP socket of this machine. The server admits a connection only from this user's sockets,
// and every client checks the listener before it sends the token. The kernel is asked about the one
// socket through sock_diag netlink, which costs the same however many sockets are open; where netlink
// cannot be used, the kernel's socket tables (<proc>/net/tcp and tcp6) are read instead, with the same
// answers. Stateless and thread-safe; never throws: an unreadable table counts as listing nothing.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emberline::instance {

/// One end of a TCP connection: a numeric address as text ("127.0.0.1", "::1", "::ffff:127.0.0.1") and a
/// port. An IPv4 address and its IPv4-mapped IPv6 form name the same end.
struct Endpoint {
  std::string address;
  uint16_t port = 0;
};

/// The tables of this machine's kernel; any other root is a copy of them (tests).
inline constexpr const char* kProcRoot = "/proc";

/// The uid owning the TCP socket whose local end is `local` and remote end is `remote`; nullopt when
/// there is no such socket (a socket in TIME_WAIT or a half-open one carries no owner of its own and is
/// never matched; neither is a listener) or an address does not parse. With the real kProcRoot the
/// kernel is asked through netlink (the tables being the fallback); with another root, its tables are read.
[[nodiscard]] std::optional<uid_t> ConnectionOwner(const Endpoint& local, const Endpoint& remote,
                                                   const std::string& proc_root = kProcRoot);

/// The uid owning the socket in state LISTEN on that port (any loopback or wildcard address; listeners
/// bound to other addresses are ignored): the first one found, IPv4 first; nullopt when none. Asked as
/// ConnectionOwner asks.
[[nodiscard]] std::optional<uid_t> ListenerOwner(uint16_t port, const std::string& proc_root = kProcRoot);

/// True only when at least one loopback or wildcard listener is on that port and every such listener
/// belongs to this process's effective uid. Another user's listener, alone or beside ours, makes it false.
[[nodiscard]] bool OwnListener(uint16_t port, const std::string& proc_root = kProcRoot);

/// The two ways of asking, each on its own, for tests and benchmarks.
///
/// What netlink answered; `asked` is false when it could not be asked here (no netlink, no TCP
/// diagnostics in this kernel, a refused request), and then the answer is to be found in the tables. An
/// address that does not parse is answered here too: nullopt.
struct NetlinkAnswer {
  bool asked = false;
  std::optional<uid_t> owner;
};
[[nodiscard]] NetlinkAnswer ConnectionOwnerByNetlink(const Endpoint& local, const Endpoint& remote);
[[nodiscard]] std::optional<uid_t> ConnectionOwnerInTables(const Endpoint& local, const Endpoint& remote,
                                                           const std::string& proc_root = kProcRoot);
/// The owners of the loopback or wildcard listeners on the port, IPv4 first; nullopt when netlink could
/// not be asked.
[[nodiscard]] std::optional<std::vector<uid_t>> ListenerOwnersByNetlink(uint16_t port);
[[nodiscard]] std::vector<uid_t> ListenerOwnersInTables(uint16_t port,
                                                        const std::string& proc_root = kProcRoot);

}  // namespace emberline::instance
