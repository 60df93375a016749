#pragma once
// The running server of Serve: the run loop over the bound listener, the two modes of its request
// handler (the full API over the core, or forwarding to the server that runs the scheduler), the retry
// of the scheduler lock that turns a forwarding server into a full one, the idle exit, stop and restart,
// and the ordered shutdown. Internal to app. Thread-safe where a method's comment says so; Run is called
// once, on the caller's thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/http.h"
#include "api/proxy.h"
#include "app/app.h"
#include "instance/locks.h"
#include "instance/ports.h"

namespace emberline::app {

class Server {
 public:
  /// `config` has its defaults filled.
  Server(Config config, std::shared_ptr<config::Config> settings, std::string token,
         std::shared_ptr<const api::FileTree> addon, base::Logger log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The whole life after start-up. Throws RestartError after a restart request, base::Error when the
  /// core cannot be built at start or what the core lost at the stop (after the whole shutdown); returns
  /// normally after any other stop.
  void Run(const base::Context& ctx, instance::Listener listener);

  /// Takes the scheduler lock unless it is held; whether it is held afterwards. Thread-safe.
  bool TryLock();
  [[nodiscard]] bool HoldsLock();
  void ReleaseLock();
  /// Writes the holder file while the lock is held and the port known. Thread-safe.
  void PublishHolder();

  /// Asks the server to stop; any number of times, from any thread.
  void Stop();
  /// Records the executable and stops: Run then throws RestartError with it. Thread-safe.
  void Restart(const std::string& exe);

  /// Records a use for the idle exit unless the request is a health probe or a passive event stream.
  void NoteUse(api::Exchange& ex);
  /// Whether the idle exit is due at the time.
  [[nodiscard]] bool Idle(base::Time now);

  void set_port(uint16_t port) { port_ = port; }
  void set_info(apitypes::Info info) { info_ = std::move(info); }

 private:
  void StartCore(const base::Context& ctx);
  void ServeProxy();
  /// The upstream of proxy mode: the holder of the scheduler lock and its token, cached for 2 s.
  api::Target FindUpstream();
  CoreDeps Deps();
  /// What both modes of the API share: this server's description, token, port, UI and quit function.
  api::Options APIOptions();
  std::function<void()> QuitFunc();
  void Loop(const base::Context& ctx);
  /// A retry tick: takes the lock over when it has come free and starts the core.
  void RetryLock();

  const Config cfg_;
  const std::shared_ptr<config::Config> settings_;
  const std::string token_;
  const std::shared_ptr<const api::FileTree> addon_;
  const base::Logger log_;
  uint16_t port_ = 0;
  apitypes::Info info_;

  // Guarded by lock_mu_.
  std::mutex lock_mu_;
  instance::SchedulerLock lock_;

  // The handler every request goes to after NoteUse; swapped whole.
  std::atomic<std::shared_ptr<api::Handler>> handler_;

  // Stopping: the done flag, under loop_mu_, wakes the run loop.
  std::once_flag stop_once_;
  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool done_ = false;      // guarded by loop_mu_: Stop was called
  bool ctx_done_ = false;  // guarded by loop_mu_: the caller's context ended
  std::mutex restart_mu_;
  std::optional<std::string> restart_exe_;  // guarded by restart_mu_

  // The core and its tasks, guarded by core_mu_.
  std::mutex core_mu_;
  std::optional<Core> core_;
  std::vector<std::thread> core_tasks_;
  base::Context core_ctx_;  // set by Run before the core starts

  // The time of the last use, Unix nanoseconds.
  std::atomic<int64_t> last_use_{0};

  // The upstream cache of proxy mode, guarded by upstream_mu_ for the whole look-up.
  std::mutex upstream_mu_;
  std::optional<instance::Holder> holder_;
  std::string holder_token_;
  std::chrono::steady_clock::time_point looked_up_{};
};

}  // namespace emberline::app
