#pragma once
// The reverse proxy of a server that does not run the scheduler: every API request it is given goes to
// the server that does (the upstream), on 127.0.0.1, with the upstream's own token, host and origin, and
// WebSocket upgrades pass through. The client gets the upstream's final answer (interim ones such as
// "103 Early Hints" stay here), its body piece by piece as it comes, read from the upstream only as fast
// as the client takes it; a client that leaves ends its forward and the upstream connection with it. A
// forward holds, only while it works, its upstream connection and one buffer of the reply, one piece of
// its body at a time (http.h says how large a piece is, and who holds it for how long). Thread-safe: one
// proxy serves many requests at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace emberline::api {

/// No upstream answers: the text of every 502 reply of the proxy (with its first letter in upper case).
inline constexpr base::ErrorKind ErrUpstreamUnreachable{
    "the emberline server that runs the scheduler is not answering"};

/// Where one forwarded request goes: the upstream's port (0 when none is known) and its API token.
struct Target {
  uint16_t port = 0;
  std::string token;
};

/// Finds the upstream. Throws base::Error when the lookup fails; a port of 0 means none was found.
using Upstream = std::function<Target()>;

/// Who listens on a port: nobody, this user alone, or someone else (another user, alone or beside us).
enum class Listener { kNone, kOwn, kForeign };

struct ProxyOptions {
  /// Required.
  Upstream upstream;
  /// Where failed forwards are logged (warn, "proxy to scheduler server"). Default: drops them.
  base::Logger log;
  /// This server's own port: an upstream on it is refused, so a server never forwards to itself.
  uint16_t self_port = 0;
  /// Who listens on a port; the token is sent only to a listener of this user alone. Default: asked of
  /// the kernel (instance::OwnListener, instance::ListenerOwner).
  std::function<Listener(uint16_t port)> listener;
  /// Time allowed to connect to the upstream. Default 5 s.
  base::Duration connect_timeout = base::kSecond * 5;
  /// Time allowed for the head of the upstream's reply to an ordinary request (interim answers
  /// included), and then for each piece of its body. Default 5 minutes.
  base::Duration reply_timeout = base::kMinute * 5;
};

/// The proxy as a handler; it answers every request it is given. Throws base::Error when `upstream` is
/// unset.
[[nodiscard]] std::shared_ptr<Handler> NewProxy(ProxyOptions options);

/// The request as it goes to the upstream: the target kept, Host "127.0.0.1:<port>", the token header
/// set, "Origin" (when present) the upstream's origin, "token" in the query (when present) the
/// upstream's token with the query encoded again, and the cookie, referrer, fetch-metadata, forwarding,
/// "Expect" and hop-by-hop headers removed (an upgrade keeps its "Connection" and "Upgrade").
[[nodiscard]] Request RewriteForUpstream(const Request& in, std::string_view raw_path,
                                         std::string_view raw_query, const Target& target);

/// The query with every value of `name` replaced by one `value`, encoded again: keys in byte order,
/// keys and values escaped as in a form. Pairs with malformed escapes are dropped.
[[nodiscard]] std::string ReplaceQueryValue(std::string_view raw_query, std::string_view name,
                                            std::string_view value);

}  // namespace emberline::api
