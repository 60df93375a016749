#pragma once
// The API client of one local server and its error replies, and finding or starting the server of a data
// directory. A Client holds no connection state; Do may be called from several threads at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace emberline::cmd {

/// The request never reached the server: no connection could be made, or the listener is not this
/// user's. Sending it again cannot apply it twice.
inline constexpr base::ErrorKind ErrNotSent{"the request did not reach the server"};

/// An error reply of the local API. Its message is the reply's {"error"} text, or the status line when
/// there is none. It carries the shared kind of its status: 403 ErrLocked, 404 ErrNotFound, 400
/// ErrInvalid; a 409 is ErrUnreachable or ErrMoved when its text is that kind's text, ErrUnavailable when
/// it is that one's, else ErrConflict.
class ApiError : public base::Error {
 public:
  ApiError(int status, std::string msg);
  [[nodiscard]] int status() const noexcept { return status_; }

 private:
  int status_;
};

/// The API client of one server.
struct Client {
  std::string base_url;  // "http://127.0.0.1:<port>/"
  std::string token;
  uint16_t port = 0;

  /// One request: `path` relative to the base ("api/info"), `body` JSON text to send or none, and the
  /// reply's JSON when the status is below 400 (empty text for an empty body). The token is sent only
  /// after the listener on the port is found to be this user's. At most 8 MiB of the reply is read; the
  /// whole exchange is bounded by 60 s. Throws ApiError for a status from 400, base::Error of kind
  /// ErrNotSent when nothing reached the server, and base::Error for any other failure.
  [[nodiscard]] std::string Do(const std::string& method, const std::string& path,
                               const std::optional<std::string>& body = std::nullopt) const;
};

/// A server that answers: its port, base URL and version.
struct Found {
  uint16_t port = 0;
  std::string base_url;
  std::string version;
};

/// The client of the running server of the data directory. Throws NotRunningError when none answers and
/// "API token: %w" when the token cannot be read. Never starts a server.
[[nodiscard]] Client Connect(const std::string& data_dir, Found* found = nullptr);

/// A client for a server found or started, with the data directory's token. Throws "API token: %w".
[[nodiscard]] Client ClientFor(const std::string& data_dir, const Found& server);

/// Finds the data directory's server or starts one in the background under the start lock; `port` is
/// only a request for a server this starts. `progress` (may be empty) gets "Looking for the server" and,
/// before a start, "Starting the server". Throws base::Error.
[[nodiscard]] Found EnsureServer(const base::Context& ctx, const std::string& data_dir, uint16_t port,
                                 const std::function<void(std::string_view)>& progress);

/// Starts "serve" for the data directory in its own session, output appended to server.log, and waits
/// up to 20 s for it to answer. Throws base::Error.
[[nodiscard]] Found StartBackground(const base::Context& ctx, const std::string& data_dir, uint16_t port);

/// The output of the latest start attempt in the server log: at most its last 2000 bytes, from the last
/// "--- " on; empty when the log cannot be read.
[[nodiscard]] std::string LogTail(const std::string& data_dir);

/// Finds or starts the server, prints its base URL and a line break on standard output and, unless
/// `no_browser`, opens it in the browser (a failure to do so is only reported). With `no_browser`, each
/// progress text goes to standard error as "status: " and the text. Throws base::Error.
void OpenUI(const std::string& data_dir, uint16_t port, bool no_browser);

/// Starts "xdg-open" with the address, all its standard streams on /dev/null, and reaps it in the
/// background. Throws base::Error when it cannot be started.
void OpenBrowser(const std::string& address);

}  // namespace emberline::cmd
