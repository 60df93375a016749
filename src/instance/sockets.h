#pragma once
// Who owns a TCP socket of this machine, read from the kernel's socket tables (<proc>/net/tcp and
// <proc>/net/tcp6). The server admits a connection only from this user's sockets, and every client checks
// the listener before it sends the token. Stateless and thread-safe; never throws: an unreadable table
// counts as listing nothing.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace emberline::instance {

/// One end of a TCP connection: a numeric address as text ("127.0.0.1", "::1", "::ffff:127.0.0.1") and a
/// port. An IPv4 address and its IPv4-mapped IPv6 form name the same end.
struct Endpoint {
  std::string address;
  uint16_t port = 0;
};

/// The uid owning the TCP socket whose local end is `local` and remote end is `remote`, read from
/// <proc_root>/net/tcp and <proc_root>/net/tcp6; nullopt when no such socket is listed (sockets in
/// TIME_WAIT carry no owner and are never matched) or an address does not parse.
[[nodiscard]] std::optional<uid_t> ConnectionOwner(const Endpoint& local, const Endpoint& remote,
                                                   const std::string& proc_root = "/proc");

/// The uid owning the socket in state LISTEN on that port (any loopback or wildcard address; listeners
/// bound to other addresses are ignored): the first one listed, IPv4 table first; nullopt when none.
[[nodiscard]] std::optional<uid_t> ListenerOwner(uint16_t port, const std::string& proc_root = "/proc");

/// True only when at least one loopback or wildcard listener is on that port and every such listener
/// belongs to this process's effective uid. Another user's listener, alone or beside ours, makes it false.
[[nodiscard]] bool OwnListener(uint16_t port, const std::string& proc_root = "/proc");

}  // namespace emberline::instance
