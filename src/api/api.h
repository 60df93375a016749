#pragma once
// The local API's request handler: the request guard in front, then the routes under "/api/", the event
// stream, the add-on files and the UI page; or, in proxy mode, health and quit answered here and
// everything else under "/api/" forwarded to the server that runs the scheduler. A handler is built once
// and only read afterwards. Thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/http.h"
#include "api/proxy.h"
#include "api/spa.h"
#include "apitypes/apitypes.h"
#include "base/log.h"
#include "base/time.h"
#include "model/interfaces.h"
#include "model/types.h"

namespace emberline::api {

/// The optional start-up progress query of a service (found with dynamic_cast). The scheduler's service
/// answers it too, through its own `Startup`. A service without it counts as ready.
class Starter {
 public:
  virtual ~Starter() = default;
  [[nodiscard]] virtual model::Startup Startup() = 0;
};

/// The service's start-up progress: its Starter, the scheduler's `Startup`, or {"ready": true}.
[[nodiscard]] model::Startup StartupOf(model::Service* service);

/// The optional change count of a service (found with dynamic_cast), as the scheduler's `Changes` keeps
/// it: a count that moves, together with the change itself, whenever what `Sessions`, `Settings`,
/// `ProjectRules` or the start-up progress answer may have changed. The API keeps its encoded replies of
/// those routes until the count moves; for a service without one it makes them anew for every request.
/// `Changes` must never block: the server reads it on its I/O threads, to answer a request whose kept
/// reply is current there at once.
class Counted {
 public:
  virtual ~Counted() = default;
  [[nodiscard]] virtual uint64_t Changes() const = 0;
};

/// Everything `New` needs; it copies the record.
struct Options {
  /// The keep-alive service of the full API; absent in proxy mode.
  std::shared_ptr<model::Service> service;
  /// Proxy mode: where the server that runs the scheduler listens. When set, every path under "/api/"
  /// but "GET health" and "POST quit" is forwarded there.
  Upstream upstream;
  /// The self-updater and the usage-report reporter; each may be absent.
  std::shared_ptr<apitypes::Updater> updater;
  std::shared_ptr<apitypes::Metrics> metrics;
  apitypes::Info info;
  /// Required, never empty.
  std::string token;
  /// The port the server listens on (the Host check and the health reply).
  uint16_t port = 0;
  /// The web UI files and the add-on directory; each may be absent.
  std::shared_ptr<const FileTree> ui;
  std::shared_ptr<const FileTree> addon;
  /// The frame-ancestors sources of the UI page; empty means "'self'".
  std::string frame_ancestors;
  /// Stops the server; absent when it may not be stopped through the API.
  std::function<void()> quit;
  /// Default: standard error at info level.
  std::optional<base::Logger> log;
  /// Event stream pings: zero or less means 30 s and 60 s.
  base::Duration ping_interval{};
  base::Duration pong_timeout{};
  /// The clock for the default of "since" on "GET missed". Default: the wall clock.
  std::function<base::Time()> now;
};

/// Builds the handler. Throws base::Error "api: no token", "api: neither a service nor an upstream", or
/// the UI's error for a bad frame-ancestors list.
[[nodiscard]] std::shared_ptr<Handler> New(Options options);

}  // namespace emberline::api
