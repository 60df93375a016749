#pragma once
// What the status, stop, metrics, experiments and update commands share: the optional subcommand word,
// the running server's usage reporter and updater seen through the API, the choice between those and
// services built in this process, the printed forms of their statuses, and following an applied update
// to its end. For the command's main thread unless a comment says otherwise.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "apitypes/apitypes.h"
#include "base/flags.h"
#include "base/time.h"
#include "client.h"

namespace emberline::cmd {

/// The subcommand word of the command `name`: the first argument when it does not begin with "-" (the
/// flags follow it and nothing may be left after them), else the one argument left after the flags;
/// `fallback` when there is none or it is empty. Throws ErrUsage for a parse error or, after printing
/// "<name>: unexpected argument %q" to standard error, for an argument too many.
[[nodiscard]] std::string ParseSub(base::FlagSet& flags, const std::vector<std::string>& args,
                                   const std::string& fallback, std::string_view name);

/// The running server's usage reporter, one API request per call. Errors are those of Client::Do (an
/// ApiError carries the kind of its status, so a 403 counts as model::ErrLocked). Thread-safe.
class RemoteMetrics final : public apitypes::Metrics {
 public:
  explicit RemoteMetrics(Client c) : c_(std::move(c)) {}
  void MarkNoticed() override;
  /// The reply's JSON text, unchanged.
  [[nodiscard]] std::string Preview() override;
  void ResetID() override;
  void SetEnabled(bool on) override;
  void SetExperiments(bool on) override;
  /// Throws the request's error: a failed request must not read as "not available".
  [[nodiscard]] apitypes::MetricsStatus Status() override;

 private:
  const Client c_;
};

/// The running server's updater, one API request per call; each request is bounded by the client's
/// time-out, so the contexts are not used. Thread-safe.
class RemoteUpdater final : public apitypes::Updater {
 public:
  explicit RemoteUpdater(Client c) : c_(std::move(c)) {}
  void Apply(const base::Context& ctx) override;
  /// Also throws the status's error text when the reply's state is "error".
  void Check(const base::Context& ctx) override;
  /// The record as far as the reply filled it; a failed request is kept for LastError, not thrown, as
  /// a server restarting into an update stops answering for a while.
  [[nodiscard]] apitypes::UpdateStatus Status() override;
  /// Never calls the callback.
  apitypes::Cancel Subscribe(std::function<void(const apitypes::UpdateStatus&)> callback) override;

  /// The error of the latest Status request; none after a successful one.
  [[nodiscard]] std::exception_ptr LastError() const;

 private:
  const Client c_;
  mutable std::mutex mu_;
  std::exception_ptr last_err_;  // guarded by mu_
};

/// A service as the commands get it. `close` is always callable and releases what a local service holds.
struct MetricsHandle {
  std::shared_ptr<apitypes::Metrics> metrics;
  std::function<void()> close;
};
struct UpdaterHandle {
  /// A RemoteUpdater for the running server, or an updater of this process.
  std::shared_ptr<apitypes::Updater> updater;
  /// The version the running server answered with; empty for a local updater.
  std::string server_version;
  std::function<void()> close;
};

/// Calls a service's close function on every way out of a scope.
class Closer {
 public:
  explicit Closer(std::function<void()> close) : close_(std::move(close)) {}
  ~Closer() {
    if (close_) close_();
  }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

 private:
  std::function<void()> close_;
};

/// The running server's reporter, or, with no server, one over the data directory's configuration and
/// database. Throws base::Error (the client's, the configuration's and the local reporter's).
[[nodiscard]] MetricsHandle MetricsFor(const std::string& data_dir);
/// The running server's updater, or, with no server, one of this process for this build's version.
/// Throws base::Error.
[[nodiscard]] UpdaterHandle UpdaterFor(const std::string& data_dir);

/// The updater's status; for the running server's updater a failed request is thrown, so that it
/// never reads as "self-update is turned off".
[[nodiscard]] apitypes::UpdateStatus StatusOf(apitypes::Updater& updater);

/// "never" for the zero time, else the local time as "2006-01-02 15:04:05".
[[nodiscard]] std::string FmtTime(const base::Time& t);
void PrintMetrics(std::ostream& out, const apitypes::MetricsStatus& s);
void PrintUpdate(std::ostream& out, const apitypes::UpdateStatus& s);

/// How long WaitApply and StopServer wait; tests shorten them.
struct Waits {
  base::Duration apply_limit = std::chrono::minutes(15);
  base::Duration apply_poll = std::chrono::milliseconds(500);
  base::Duration stop_limit = std::chrono::seconds(15);
  base::Duration stop_poll = std::chrono::milliseconds(200);
};

/// Follows an applied update through the updater's status until it is installed, printing the download
/// progress at each new ten per cent. With a client, a server that stops answering is restarting: the
/// wait then ends when the data directory's server answers with a version other than `handle`'s
/// server_version. Throws the status's error text, or "the update did not finish in time".
void WaitApply(std::ostream& out, const UpdaterHandle& handle, const std::string& data_dir,
               const Waits& waits = {});

/// The metrics and experiments commands differ only in their words and their switch.
struct SwitchCommand {
  std::string name;            // the command word
  std::string words;           // listed after an unknown word: "on, off, status"
  bool preview_words = false;  // the words preview and reset-id too
  void (apitypes::Metrics::*set)(bool) = nullptr;
  std::string locked_subject;  // "usage reporting is", "experiments are"
  std::string apitypes::MetricsStatus::*locked_by = nullptr;
};
/// Runs one of them over MetricsFor; throws as the command fails.
void RunSwitchCommand(const SwitchCommand& command, const std::vector<std::string>& args);

/// Asks the running server to quit and waits until it has gone: until the process that the scheduler's
/// holder file names for the client's port has ended, or, for a server not named there (one in proxy
/// mode), until no server answers for the data directory or the one that answers wrote the port file anew.
/// A request that never got its answer (refused, cut off, no listener of this user) counts as asked when
/// the server goes all the same, as it does when another stop asked it first. Prints "stopped"; then,
/// while another program holds the start lock, that it waits for the server being started, up to the
/// wait's limit; then, when a server answers for the data directory all the same (a client such as
/// `emberline mcp` started one in its place), a line naming it, with its pid once the holder file names it
/// (looked for until the wait's limit). Throws the server's error answers, the client's other errors when
/// the server stays, and "the server did not stop within %d s".
void StopServer(std::ostream& out, const Client& client, const std::string& data_dir,
                const Waits& waits = {});

}  // namespace emberline::cmd
