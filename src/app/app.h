#pragma once
// The local server of one data directory: Serve checks its inputs, refuses to start beside a live server
// of the same data directory, prepares the token and the layered configuration, tries to take the
// scheduler lock, binds the listener and runs the server until it stops. The core (the keep-alive engine
// over both agent harnesses) runs only in the server that holds the scheduler lock; any other server
// forwards the API to that one until it can take the lock over. Serve is called once per process; the
// rest is thread-safe where its comment says so.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/spa.h"
#include "apitypes/apitypes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "distro/distro.h"
#include "instance/dirs.h"
#include "model/interfaces.h"
#include "telemetry/reporter.h"

namespace emberline::app {

/// Where the server listens, told once it serves.
struct Ready {
  uint16_t port = 0;
  std::string url;     // the base URL, "http://127.0.0.1:<port>/"
  bool proxy = false;  // the API is forwarded to the server that runs the scheduler
};

/// What the server hands the builder of its core.
struct CoreDeps {
  std::string data_dir;
  std::string pricing_path;
  std::shared_ptr<config::Config> config;
  apitypes::Info info;
  bool no_update = false;
  /// Asks the server to stop and start the program at the path.
  apitypes::RestartFunc restart;
  /// Asks the server to stop; empty for a supervised server.
  std::function<void()> quit;
  base::Logger log;
};

/// The core: what only the holder of the scheduler lock runs.
struct Core {
  /// The keep-alive service; it also offers Projects and Stats. Required.
  std::shared_ptr<model::Service> service;
  /// Absent until self-update is built.
  std::shared_ptr<apitypes::Updater> updater;
  /// Absent until usage reports are built.
  std::shared_ptr<apitypes::Metrics> metrics;
  /// Each runs until the context ends.
  std::vector<std::function<void(const base::Context&)>> run;
  /// Runs once after every `run` function has returned; may be empty.
  std::function<void()> close;
  /// Asked once every `run` function has returned, before `close`: what the stop could not keep (writes
  /// the database refused to the end), which Serve then fails with; none after a stop that kept
  /// everything. May be empty.
  std::function<std::optional<base::Error>()> lost;
};

/// Builds the core. Throws base::Error; a failed build leaves nothing open.
using BuildFunc = std::function<Core(const base::Context&, const CoreDeps&)>;

/// The inputs of Serve. Unset fields take the defaults given.
struct Config {
  /// This program's version. Required for a useful health reply.
  std::string version;
  /// The data directory. Required.
  std::string data_dir;
  /// The port to listen on; 0 means the first free one of 4344 to 4393.
  uint16_t port = 0;
  /// The price file. Default data_dir + "/pricing.json".
  std::string pricing_path;
  /// The web UI's files. Default none.
  std::shared_ptr<const api::FileTree> ui;
  /// A directory served as the UI add-on. Default none.
  std::string ui_addon;
  /// CSP frame-ancestors sources of the UI page. Default none ("'self'").
  std::string frame_ancestors;
  /// Another program manages this server: no self-update, no quit through the API, no idle exit.
  bool supervised = false;
  bool no_update = false;
  /// Stop after this long unused; 0 never.
  base::Duration idle_exit{0};
  /// Period of the idle test. Default (0 or less) 60 s.
  base::Duration idle_check{0};
  /// The wall clock that times the use of the server. Default base::Time::Now.
  std::function<base::Time()> now;
  /// Default distro::Current().
  std::optional<distro::Profile> profile;
  /// Default the profile's install kind.
  std::string install_kind;
  /// Default: standard error at info level.
  std::optional<base::Logger> log;
  /// Told once the server listens and serves.
  std::function<void(const Ready&)> ready;
  /// Directory of the scheduler lock. Default instance::LockDir().
  std::string lock_dir;
  /// The agent directories that name the scheduler lock. Default instance::CurrentAgentDirs().
  std::optional<instance::AgentDirs> agent_dirs;
  /// The administrator configuration file; "-" none. Default that of the configuration.
  std::string admin_config;
  /// Default BuildCore.
  BuildFunc build;
  /// Period of scheduler-lock retries. Default (0 or less) 5 s.
  base::Duration retry_lock{0};
  /// Waits for a predecessor's scheduler lock, calling the try function until it succeeds; set only in
  /// a process relaunched after an update.
  std::function<bool(const base::Context&, const std::function<bool()>& try_lock)> wait_predecessor;
};

/// Serve's answer after a restart was asked for: the caller starts `exe`.
inline constexpr base::ErrorKind ErrRestart{"restart"};
class RestartError : public base::Error {
 public:
  explicit RestartError(std::string exe);
  [[nodiscard]] const std::string& exe() const noexcept { return exe_; }

 private:
  std::string exe_;
};

/// The data directory already has a live server.
inline constexpr base::ErrorKind ErrAlreadyRunning{"already running"};
class AlreadyRunningError : public base::Error {
 public:
  explicit AlreadyRunningError(std::string url);
  [[nodiscard]] const std::string& url() const noexcept { return url_; }

 private:
  std::string url_;
};

/// Runs the server until it stops: the context's end, POST quit, the idle exit, or a stop or restart
/// asked for by the core. Returns normally after an orderly stop. Throws RestartError after a restart
/// request, AlreadyRunningError when the data directory has a live server, and base::Error for a
/// failure that prevented start-up or ended serving, or for what the core lost at the stop (Core::lost),
/// after the same ordered shutdown.
void Serve(const base::Context& ctx, Config config);

/// The default BuildFunc: the price table, the database "emberline.db" in the data directory, the
/// Claude Code and Codex adapters and the scheduler over them. Throws base::Error ("open database: ..."
/// and the failures of the price table and the scheduler, each after closing what it opened).
[[nodiscard]] Core BuildCore(const base::Context& ctx, const CoreDeps& deps);

/// A usage reporter of its own for a command line that finds no server.
struct LocalMetricsResult {
  std::shared_ptr<apitypes::Metrics> metrics;
  /// Closes the database; call once, after the last use of `metrics`.
  std::function<void()> close;
};

/// A usage reporter over the database "emberline.db" in the data directory and a scheduler without
/// sources (only for its day statistics); its pass loop is never run. Throws base::Error ("open
/// database: ..." and the scheduler's failures, after closing the database).
[[nodiscard]] LocalMetricsResult LocalMetrics(const std::string& data_dir,
                                              std::shared_ptr<config::Config> config, const base::Logger& log,
                                              const apitypes::Info& info);

/// An updater of its own for a command line that finds no server.
struct LocalUpdaterResult {
  std::shared_ptr<apitypes::Updater> updater;
  /// Cancels an install still running; call once, after the last use of `updater`.
  std::function<void()> close;
};

/// The updater over the feed address and key of the build's profile, without restart or quit
/// functions: an update installed in place is used from the next start. Updates are off with
/// `no_update`. Never throws.
[[nodiscard]] LocalUpdaterResult LocalUpdater(const std::string& version, bool no_update,
                                              const base::Logger& log);

/// The usage reporter of a data directory over a source of day statistics, with MetricsSettings over
/// the configuration as its settings and the build description of the Info. Never throws.
[[nodiscard]] std::shared_ptr<telemetry::Reporter> NewReporter(const std::string& data_dir,
                                                               std::shared_ptr<config::Config> config,
                                                               std::shared_ptr<model::Stats> stats,
                                                               const base::Logger& log,
                                                               const apitypes::Info& info);

/// The usage-report settings over the layered configuration, as the reporter reads them: a lock is named
/// by its layer. Thread-safe.
class MetricsSettings final : public telemetry::Settings {
 public:
  explicit MetricsSettings(std::shared_ptr<config::Config> config) : config_(std::move(config)) {}

  [[nodiscard]] Switch Enabled() override;
  [[nodiscard]] Switch Experiments() override;
  void SetEnabled(bool on) override;
  void SetExperiments(bool on) override;
  [[nodiscard]] std::string URL() override;
  [[nodiscard]] std::string Token() override;
  /// Usage reports on, experiment summaries on and a usage-hub address, all three.
  [[nodiscard]] bool Enrolled() const;

 private:
  std::shared_ptr<config::Config> config_;
};

}  // namespace emberline::app
