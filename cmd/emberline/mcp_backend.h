#pragma once
// The MCP server's backend over the local server's API: plan operations and the session list, with a
// cache of the list fed by a passive subscription to the event stream and a change signal for waiters.
// Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "client.h"
#include "mcp/server.h"

namespace emberline::cmd {

/// A plan request whose reply was lost after it reached the server: it may or may not have been applied.
inline constexpr base::ErrorKind ErrReplyLost{"the server's reply was lost"};

/// The session key as one URL path segment: ":" stays, "/" and everything else outside the unreserved
/// characters and "$&+,:;=@" is escaped.
[[nodiscard]] std::string PathSegment(std::string_view key);

/// Finds or starts the data directory's server on first use (with `port` for a start), sends every
/// change there and never sends a plan change twice: a lost reply is answered from the session's state.
/// Made with std::make_shared only: its follower task keeps it for the life of the process.
class ApiBackend : public mcp::Backend,
                   public mcp::Notifier,
                   public std::enable_shared_from_this<ApiBackend> {
 public:
  ApiBackend(std::string dir, uint16_t port) : dir_(std::move(dir)), port_(port) {}
  ApiBackend(const ApiBackend&) = delete;
  ApiBackend& operator=(const ApiBackend&) = delete;

  void CancelPlan(const base::Context& ctx, const std::string& key) override;
  model::Plan ExtendPlan(const base::Context& ctx, const std::string& key, double hours) override;
  model::Plan KeepIndefinitely(const base::Context& ctx, const std::string& key) override;
  model::Plan ResumePlan(const base::Context& ctx, const std::string& key) override;
  model::Plan StartPlan(const base::Context& ctx, const std::string& key, double hours) override;
  /// From the cache while the event stream is live, else from the API (which starts the follower).
  std::vector<model::SessionView> Sessions(const base::Context& ctx) override;
  model::Totals Totals(const base::Context& ctx) override;
  base::Context Changed() override;

 private:
  Client GetClient(const base::Context& ctx);
  void DropClient();
  std::string Call(const base::Context& ctx, const std::string& method, const std::string& path,
                   const std::optional<std::string>& body);
  std::string PlanCall(const base::Context& ctx, const std::string& method, const std::string& key,
                       const std::optional<std::string>& body);
  model::Plan PlanOp(const base::Context& ctx, const std::string& method, const std::string& key,
                     std::string body);
  std::optional<model::Plan> CurrentPlan(const base::Context& ctx, const std::string& key,
                                         const base::Error& lost);
  void Stale();
  void Wake();
  void Follow();
  void Subscribe();
  void OnMessage(const std::string& text);

  const std::string dir_;
  const uint16_t port_;

  // Guarded by mu_.
  std::mutex mu_;
  std::optional<Client> c_;
  std::vector<model::SessionView> views_;
  bool live_ = false;
  bool following_ = false;
  std::optional<base::CancelContext> changed_;
};

}  // namespace emberline::cmd
