#pragma once
// Puts pings into live Claude Code sessions: before each ping it re-reads the session's registry entry
// to make sure the process still runs the same conversation (else the ping goes to another process that
// has the conversation open, as the session source would choose it), then writes one JSON line to that
// process's messaging socket. The line names a private reply socket of this program as its sender; what
// arrives there is read and dropped. Thread-safe: Ping may run for several sessions at once; one reply
// socket serves them all.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "claude/registry.h"
#include "model/interfaces.h"

namespace emberline::claude {

struct DelivererOptions {
  /// Claude Code's configuration directory. Default: DefaultConfigDir().
  std::string config_dir;
  /// The sender's name in every message, sanitised by SanitizePeerName. Default "emberline".
  std::string peer_name;
  /// Default: standard error at info level. The deliverer adds "harness"="claude".
  std::optional<base::Logger> log;
  /// The directory of the reply socket. Default: DefaultSinkDir().
  std::string sink_dir;
  /// The start stamp of a pid. Default: proc::StartTime.
  StartTimeFunc start_time;
  /// The budget of connecting and writing one ping, counted from after the registry check and the
  /// reply socket. Default (0 or less) 2 s.
  base::Duration send_budget{0};
  /// How long one connection to the reply socket may stay open. Default (0 or less) 30 s.
  base::Duration reply_timeout{0};
  /// Waits before a registry entry caught half written is read again; false when the context ended.
  /// Default base::SleepFor.
  std::function<bool(const base::Context&, base::Duration)> sleep;
};

/// The options with every unset field filled and the peer name sanitised.
[[nodiscard]] DelivererOptions WithDefaults(DelivererOptions options);

/// Every run of characters outside ASCII letters, digits, "_" and "-" becomes one "-", and leading and
/// trailing "-" go; an empty result is "emberline" ("my peer!" gives "my-peer").
[[nodiscard]] std::string SanitizePeerName(std::string_view name);

/// "emberline-" and the real user id under TMPDIR (else "/tmp"). When the reply socket's path there
/// holds a character Claude Code cannot read in a sender address (IsReadableSenderAddress), the same
/// name under "/tmp" instead.
[[nodiscard]] std::string DefaultSinkDir();

/// The text with "&", the double quote and "<" written as "&amp;", "&quot;" and "&lt;"; nothing else
/// changes.
[[nodiscard]] std::string EscapeAttr(std::string_view text);

/// The wire line of one message: compact JSON with the keys msgV, msg_id, type, priority, from and
/// message (role, content) in this order, the text inside a cross-session-message envelope of
/// from-mode "prompting", strings escaped HTML-safe, and one newline at the end.
[[nodiscard]] std::string EncodeMessage(std::string_view msg_id, std::string_view from,
                                        std::string_view peer_name, std::string_view text);

/// Throws base::Error "<path> must be a directory private to the user (mode <mode>)" unless the status
/// (taken without following a link) is that of a directory without any group or other permission bit,
/// and "<path> is owned by uid <n>, not us" when its owner is not the real user.
void CheckPrivateDir(const std::string& path, const struct stat& st);

/// A file mode in the symbolic form "drwxr-x---": a letter for each type or special bit set ("d" a
/// directory, "L" a link, "S" a socket, ...; "-" when none), then the nine permission characters.
[[nodiscard]] std::string ModeString(mode_t mode);

class Deliverer final : public model::Deliverer {
 public:
  /// Binds nothing and starts nothing; the reply socket is made by the first ping.
  explicit Deliverer(DelivererOptions options = {});
  /// Closes the reply socket (Close), ignoring its error.
  ~Deliverer() override;
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;
  Deliverer(Deliverer&&) = delete;
  Deliverer& operator=(Deliverer&&) = delete;

  [[nodiscard]] model::Harness Harness() const override { return model::Harness::kClaude; }
  /// The sanitised peer name.
  [[nodiscard]] const std::string& Name() const noexcept { return opts_.peer_name; }

  /// Writes the message into the session's messaging socket. Throws base::Error:
  /// "claude: session <key> is not a Claude session" for another harness;
  /// "claude: session \"<key>\" has no pid or id";
  /// when the session's process no longer runs it (its registry entry is gone, names another pid or
  /// another session, or its start stamp changed or is gone) and another live process has the
  /// conversation open, the ping goes there (PickTarget), or fails with model::ErrConflict when that
  /// process is working; with none:
  /// model::ErrMoved, bare, when the process runs another conversation now;
  /// "claude: process <pid> no longer runs session <key>" of kind model::ErrNotFound when it quit;
  /// "claude: registry: ..." when the entry cannot be read twice in a row (50 ms apart);
  /// "claude: session <key> has no messaging socket: ..." wrapping model::ErrUnreachable;
  /// "claude: reply sink: ..." when the reply socket cannot be made;
  /// "claude: connect to <path> (pid <n>): ..." and "claude: write to <path> (pid <n>): ..." when the
  /// socket refuses, is gone, or the send budget (or the caller's deadline) runs out.
  void Ping(const base::Context& ctx, const model::Session& session, const std::string& ping_id,
            const std::string& message) override;

  /// Releases the reply socket: a socket this deliverer made is closed and its file removed (unless
  /// something else has taken its place); one that another live listener serves is left alone. A later
  /// ping makes a new one. Throws base::Error when closing the listener fails.
  void Close();

 private:
  class Listener;

  // Where a ping goes: a messaging socket and the process behind it.
  struct Target {
    std::string socket_path;
    int64_t pid = 0;
  };
  /// Where to write for the session, after checking its registry entry.
  Target Recheck(const base::Context& ctx, const model::Session& session) const;
  /// The session's other process that takes a ping when the session's own no longer runs it: `switched`
  /// when that one still runs, with another conversation.
  Target OtherProcess(const model::Session& session, bool switched) const;
  /// The reply socket's path, made (or borrowed from a live listener) on first use.
  std::string ReplySink(const base::Context& ctx);

  const DelivererOptions opts_;
  const base::Logger log_;
  const std::string reg_dir_;

  // Guarded by sink_mu_: the reply socket in use.
  std::mutex sink_mu_;
  std::string sink_;              // empty until the first ping
  std::unique_ptr<Listener> ln_;  // set when this deliverer listens itself
};

}  // namespace emberline::claude
