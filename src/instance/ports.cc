/*
 * Turns a requested port, or none, into a listening loopback socket, and keeps the file that tells
 * clients which port it was. A port of 0 from PortFromEnv means no choice was made, and Listen
 * answers it by searching the default range. Both listening functions go through TryListen, which
 * returns failures as values so that its callers decide whether a port in use ends the attempt or
 * moves it on. WritePortFile returns the identity of the file it wrote, which RemovePortFile needs
 * later to recognise it.
 */
#include "instance/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "instance/temp_file.h"

namespace emberline::instance {
namespace {

// A decimal integer from 1 to 65535, with an optional sign as the usual integer parsers take it.
std::optional<uint16_t> ParsePort(std::string_view text) {
  // std::from_chars takes a minus sign but no plus, so the plus is dropped here; "-5" parses and
  // then fails the range check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Wider than a port, so that 65536 is read in full and refused by range instead of wrapping to
  // 0.
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring the parse to reach the end refuses "43 45", where it stops after 43. The empty check
  // also covers a lone "+".
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

struct Attempt {
  base::Fd fd;
  int err = 0;                       // errno of the failed step; 0 on success
  std::optional<base::Error> error;  // set with err
};

Attempt TryListen(uint16_t port) {
  Attempt a;
  const std::string where = "127.0.0.1:" + std::to_string(port);
  a.fd = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!a.fd.valid()) {
    // Saved before building the message, which could change errno.
    a.err = errno;
    a.error = base::ErrnoError("listen tcp", where, a.err);
    return a;
  }
  // A port left in TIME_WAIT by an earlier server can be bound again at once.
  const int on = 1;
  ::setsockopt(a.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(a.fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    a.err = errno;
    a.error = base::ErrnoError("listen tcp " + where + ": bind", "", a.err);
  } else if (::listen(a.fd.get(), SOMAXCONN) != 0) {
    // On Linux two sockets with SO_REUSEADDR can both bind a port while neither listens; the later
    // listen then fails with EADDRINUSE, which callers treat like a failed bind.
    a.err = errno;
    a.error = base::ErrnoError("listen tcp " + where + ": listen", "", a.err);
  }
  if (a.err != 0) a.fd.Close();
  return a;
}

std::string PortFilePath(const std::string& data_dir) { return base::JoinPath(data_dir, "port"); }

}  // namespace

uint16_t PortFromEnv() {
  const char* value = std::getenv("PORT");
  // The value is not trimmed, so " 80" is an error here, although the port file may have blanks
  // around its number.
  if (value == nullptr || *value == '\0') return 0;
  if (const auto port = ParsePort(value)) return *port;
  throw base::Error("invalid PORT " + base::Quote(value));
}

Listener Listen(uint16_t port) {
  if (port == 0) return ListenIn(kFirstPort, kLastPort);
  Attempt a = TryListen(port);
  if (a.err == 0) return Listener{std::move(a.fd), port};
  if (a.err != EADDRINUSE) throw *a.error;
  throw base::Error::WithCause("port " + std::to_string(port) + ": " + a.error->message(), *a.error);
}

Listener ListenIn(uint16_t first, uint16_t last) {
  std::optional<base::Error> last_error;
  // Counts in 32 bits: with `last` at 65535 a 16-bit counter would wrap to 0 and the loop would
  // never end.
  for (uint32_t candidate = first; candidate <= last; ++candidate) {
    Attempt a = TryListen(static_cast<uint16_t>(candidate));
    if (a.err == 0) return Listener{std::move(a.fd), static_cast<uint16_t>(candidate)};
    if (a.err != EADDRINUSE) throw *a.error;
    last_error = std::move(a.error);
  }
  // Reached without an error only when `first` is greater than `last`, so that no port was tried.
  if (!last_error) throw base::Error("no port in " + std::to_string(first) + ".." + std::to_string(last));
  throw base::Error::WithCause(
      "no free port in " + std::to_string(first) + ".." + std::to_string(last) + ": " + last_error->message(),
      *last_error);
}

PortFile WritePortFile(const std::string& data_dir, uint16_t port) {
  base::MakePrivateDir(data_dir);
  const std::string path = PortFilePath(data_dir);
  // Created in the data directory itself, so the rename stays within one file system and readers
  // see either the old file or the complete new one.
  TempFile tmp(data_dir, "port", std::to_string(port) + "\n", base::kPrivateFileMode);
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) throw base::ErrnoError("rename", path, errno);
  tmp.Keep();
  // A rename keeps the inode, so the temporary file's device and inode now identify the published
  // port file.
  return PortFile{tmp.dev(), tmp.ino()};
}

uint16_t ReadPortFile(const std::string& data_dir) {
  const std::string path = PortFilePath(data_dir);
  const std::string text = base::ReadFile(path);
  if (const auto port = ParsePort(base::TrimSpace(text))) return *port;
  throw base::Error("bad port file " + path);
}

void RemovePortFile(const std::string& data_dir, const PortFile& written) noexcept {
  const std::string path = PortFilePath(data_dir);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  // Contents could not tell two servers apart, since both may have written the same port.
  if (st.st_dev != written.dev || st.st_ino != written.ino) return;
  ::unlink(path.c_str());
}

std::string BaseURL(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

}  // namespace emberline::instance
