#pragma once
// The loopback port of a server: choosing and binding it, publishing it in the data directory's port
// file, and the base URL clients use. Stateless; thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/files.h"

namespace emberline::instance {

/// The ports tried in order when none is given.
inline constexpr uint16_t kFirstPort = 4344;
inline constexpr uint16_t kLastPort = 4393;

/// The port named by the variable PORT: 0 when unset or empty. Throws base::Error "invalid PORT %q" unless
/// it is a decimal integer from 1 to 65535.
[[nodiscard]] uint16_t PortFromEnv();

/// A bound, listening TCP socket on 127.0.0.1 and its port.
///
/// The descriptor is a plain blocking stream socket with close-on-exec set, owned by `fd`. The HTTP
/// server takes it over with `api::Server::Serve(listener.fd.release())`; a Boost.Asio
/// `ip::tcp::acceptor` adopts it with `assign(ip::tcp::v4(), fd)`.
struct Listener {
  base::Fd fd;
  uint16_t port = 0;
};

/// Listens on 127.0.0.1. A given port (non-zero) is the only candidate; otherwise kFirstPort to kLastPort
/// in order, moving on only while the address is in use (EADDRINUSE). Throws base::Error: any other
/// failure at once, unchanged; with a given port in use "port %d: %w"; otherwise
/// "no free port in %d..%d: %w" with the last failure.
[[nodiscard]] Listener Listen(uint16_t port);

/// The range search of Listen(0) over the ports first to last: Listen(0) is ListenIn(kFirstPort, kLastPort).
/// Tests search a range of their own, so that holding all of it never disturbs servers on the default one.
[[nodiscard]] Listener ListenIn(uint16_t first, uint16_t last);

/// Which port file a server wrote: the file itself, not its contents, so that a server leaving late
/// never removes the file a newer server wrote in its place.
struct PortFile {
  dev_t dev = 0;
  ino_t ino = 0;
};

/// Writes "port" in the data directory (created 0700): the decimal port and a newline, atomically, mode
/// 0600. Throws base::Error.
PortFile WritePortFile(const std::string& data_dir, uint16_t port);

/// The port named by the data directory's port file. Throws base::Error "bad port file %s" (the path)
/// when it holds no integer from 1 to 65535, and the read failure unchanged (ErrNotExist when missing).
[[nodiscard]] uint16_t ReadPortFile(const std::string& data_dir);

/// Removes the port file only while it is still the very file `written` (same device and inode);
/// otherwise, and on any error, does nothing.
void RemovePortFile(const std::string& data_dir, const PortFile& written) noexcept;

/// "http://127.0.0.1:<port>/".
[[nodiscard]] std::string BaseURL(uint16_t port);

}  // namespace emberline::instance
