#pragma once
// Puts pings into live Codex sessions by running the agent's queue command for the session's thread,
// and withdraws stale pings from the agent's queue databases. Thread-safe: Ping may run on several tasks
// at once, each with its own child process; Sweep runs on one task at a time.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "codex/source.h"
#include "model/interfaces.h"

namespace emberline::codex {

/// The variable of this program's environment that the queue command never gets: it holds a secret.
inline constexpr std::string_view kMetricsTokenEnv = "EMBERLINE_METRICS_TOKEN";

class Deliverer : public model::Deliverer, public model::Withdrawer {
 public:
  /// The options are filled as the source's are (WithDefaults). The source is used only where open files
  /// cannot be listed; it may be null, and must otherwise outlive the deliverer. Starts nothing.
  Deliverer(Options options, Source* source);
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  [[nodiscard]] model::Harness Harness() const override { return model::Harness::kCodex; }

  /// Queues the message for the session's thread with the session's Codex executable and home, within
  /// the queue time-out. Throws base::Error: "codex: not a codex session: ..." for another harness or an
  /// empty id; one wrapping model::ErrUnreachable when the session has no executable; model::ErrMoved
  /// when its process is gone, was restarted or no longer holds the thread; "codex queue: ..." when the
  /// command failed, timed out or answered without "Queued message" (its output, trimmed and cut to 300
  /// characters, is in the text).
  void Ping(const base::Context& ctx, const model::Session& session, const std::string& ping_id,
            const std::string& message) override;

  /// Deletes the queued pings of every Codex home in use (the default one and the sessions') that are
  /// older than max_age or queued for a thread that no live session holds. Only rows whose message is a
  /// ping are touched, never a user's message that merely quotes the marker. Returns how many rows went.
  /// Throws base::Error with every failing home's error, one per line, after sweeping the others; a home
  /// whose sweep failed is left as it was.
  int64_t Sweep(const base::Context& ctx, const std::vector<model::Session>& sessions,
                base::Duration max_age) override;

 private:
  bool Owns(const model::Session& session) const;
  int64_t SweepHome(const base::Context& ctx, const std::string& home, const std::set<std::string>& live,
                    int64_t cutoff_ms) const;
  std::vector<std::string> QueueEnv(const std::string& home) const;

  const Options opts_;
  Source* const src_;
};

/// Whether a queued message's payload, as the queue database holds it, is one of emberline's pings: the
/// text of its user input begins with the ping marker. Payloads of any other form are not pings.
[[nodiscard]] bool IsQueuedPing(std::string_view payload_json);

}  // namespace emberline::codex
