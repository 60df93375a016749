#pragma once
// The MCP tool server: JSON-RPC 2.0 over a pair of file descriptors, one message a line, with six tools
// that list, keep warm, stop and watch the live agent sessions through a Backend. The Server keeps no
// state but its process-ancestry caches (guarded by its own mutex); Serve runs one task per call, so the
// Backend must be safe for concurrent use.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "model/types.h"

namespace emberline::mcp {

/// What the tools act through. Every operation may be called from several call tasks at once and throws
/// base::Error; errors that stand for model::ErrConflict and model::ErrNotFound carry those kinds.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void CancelPlan(const base::Context& ctx, const std::string& key) = 0;
  virtual model::Plan ExtendPlan(const base::Context& ctx, const std::string& key, double hours) = 0;
  virtual model::Plan KeepIndefinitely(const base::Context& ctx, const std::string& key) = 0;
  virtual model::Plan ResumePlan(const base::Context& ctx, const std::string& key) = 0;
  virtual std::vector<model::SessionView> Sessions(const base::Context& ctx) = 0;
  virtual model::Plan StartPlan(const base::Context& ctx, const std::string& key, double hours) = 0;
  virtual model::Totals Totals(const base::Context& ctx) = 0;
};

/// Optionally implemented by a Backend: Changed returns a context that ends when the session list
/// changes. An ended context stays ended, so a waiter asks for a fresh one after each wake-up.
class Notifier {
 public:
  virtual ~Notifier() = default;
  [[nodiscard]] virtual base::Context Changed() = 0;
};

/// A JSON-RPC error: code and message, no data.
struct RpcError {
  int code = 0;
  std::string message;
};

/// What one call gives: a result (JSON text) or an error.
struct CallResult {
  std::optional<std::string> result;
  std::optional<RpcError> error;
};

struct Options {
  /// Required.
  std::shared_ptr<Backend> backend;
  /// The program's version, reported by "initialize".
  std::string version;
  /// This process's id.
  int64_t pid = 0;
  /// The working directory at start; empty when unknown.
  std::string cwd;
  /// A process's parent id (0 or less for none). Default: no ancestry is known.
  std::function<int64_t(int64_t)> parent;
  /// The clock. Default: base::Time::Now.
  std::function<base::Time()> now;
  /// How often wait_for_agents looks again when nothing wakes it; zero or less: 15 s with a Notifier,
  /// 3 s without.
  base::Duration poll{0};
};

class Server {
 public:
  /// Throws base::Error without a backend.
  explicit Server(Options options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Reads requests from `in_fd` until its end and writes replies to `out_fd`. Returns after every call
  /// has been answered. Throws base::Error: the first write failure, or the reader's failure (a line
  /// over 16 MiB); the end of input is no error. Cancelling `ctx` cancels the running calls, which still
  /// answer.
  void Serve(const base::Context& ctx, int in_fd, int out_fd);

  /// One call: the method and its raw params text (empty when absent).
  [[nodiscard]] CallResult Handle(const base::Context& ctx, std::string_view method, std::string_view params);

  [[nodiscard]] base::Time Now() const;

  // The tools' bodies: each takes the raw arguments text and returns the tool's value; throws base::Error
  // for a tool failure.
  [[nodiscard]] base::Json ListSessions(const base::Context& ctx, std::string_view args);
  [[nodiscard]] base::Json KeepAlive(const base::Context& ctx, std::string_view args);
  [[nodiscard]] base::Json StopKeepAlive(const base::Context& ctx, std::string_view args);
  [[nodiscard]] base::Json AgentStatus(const base::Context& ctx, std::string_view args);
  [[nodiscard]] base::Json WaitForAgents(const base::Context& ctx, std::string_view args);
  [[nodiscard]] base::Json Savings(const base::Context& ctx, std::string_view args);

  /// The ancestors of a process, nearest first; empty without a parent function.
  [[nodiscard]] std::vector<int64_t> AncestorsOf(int64_t pid) const;

  struct World;
  struct Target;
  /// One look at the sessions: the list, the session that runs the tool and the ancestry of each.
  [[nodiscard]] World Look(const base::Context& ctx);

 private:
  std::vector<int64_t> SelfAncestors();
  std::unordered_map<std::string, std::vector<int64_t>> SessionAncestors(
      const std::vector<model::SessionView>& sessions);
  std::string KeepIndefinitely(const base::Context& ctx, const model::SessionView& s, model::Plan& plan);
  std::string KeepFor(const base::Context& ctx, double hours, const model::SessionView& s, model::Plan& plan);
  std::string Extend(const base::Context& ctx, const std::string& key, const std::optional<model::Plan>& base,
                     base::Time wanted, const std::string& prefix, model::Plan& plan);

  Options options_;

  // Ancestry caches, guarded by mu_.
  std::mutex mu_;
  std::vector<int64_t> self_anc_;
  bool self_read_ = false;
  std::unordered_map<std::string, std::vector<int64_t>> anc_;
};

/// The result object of a successful tool call: the value as indented text and as structured content.
[[nodiscard]] base::Json ToolResult(const base::Json& value);

/// Duration text: "59s", "59m", "1h00m", "26h05m"; below zero counts as zero; fractions are cut.
[[nodiscard]] std::string Ago(base::Duration d);

/// Lexical path checks: equal after cleaning; the path is the directory or below it.
[[nodiscard]] bool SamePath(std::string_view a, std::string_view b);
[[nodiscard]] bool Under(std::string_view path, std::string_view dir);

}  // namespace emberline::mcp
