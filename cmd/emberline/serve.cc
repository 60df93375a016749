// The serve command: the server of one data directory in the foreground, until a signal, the end of
// standard input (with --exit-on-stdin-eof) or one of the server's own stops.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "api/spa.h"
#include "app/app.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/signals.h"
#include "commands.h"
#include "instance/ports.h"
#include "update/relaunch.h"

namespace emberline::cmd {

namespace {

// Reads standard input to its end, discarding it, and then stops the server as a signal would. The
// reading thread may outlive the command (nothing can interrupt its read); once the watcher is gone, it
// only ends.
class StdinWatcher {
 public:
  StdinWatcher(base::SignalContext& signals, const base::Logger& log) : state_(std::make_shared<State>()) {
    state_->stop = [&signals, log] {
      log.Info("standard input closed; stopping");
      signals.Stop();
    };
    std::thread([state = state_] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
      }
      std::lock_guard lock(state->mu);
      if (state->stop) state->stop();
    }).detach();
  }
  ~StdinWatcher() {
    std::lock_guard lock(state_->mu);
    state_->stop = nullptr;
  }
  StdinWatcher(const StdinWatcher&) = delete;
  StdinWatcher& operator=(const StdinWatcher&) = delete;

 private:
  struct State {
    std::mutex mu;
    std::function<void()> stop;  // guarded by mu; cleared when the command is done
  };
  std::shared_ptr<State> state_;
};

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// How long a relaunched server waits for its predecessor's scheduler lock.
constexpr base::Duration kPredecessorWait = std::chrono::seconds(30);

// This process's arguments after the program name, exactly as it was started (the command word too,
// when there was one), so that the relaunched program runs the same command with the same options.
std::vector<std::string> OwnArguments(const std::vector<std::string>& fallback) {
  std::string text;
  try {
    text = base::ReadFile("/proc/self/cmdline");
  } catch (const base::Error&) {
    return fallback;
  }
  std::vector<std::string> args;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    args.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (args.empty()) return fallback;
  args.erase(args.begin());
  return args;
}

}  // namespace

int CmdServe(const std::vector<std::string>& args) {
  return RunCommand([&] {
    base::FlagSet flags("emberline serve", std::cerr);
    const auto data_dir = DataDirFlag(flags);
    const int64_t* port = flags.Int(
        "port", 0,
        "listen on exactly this port on 127.0.0.1 (default: $PORT, else 4344 or the next free one)");
    const std::string* pricing =
        flags.String("pricing", "", "pricing.json override (default <data dir>/pricing.json)");
    const std::string* level = flags.String("log-level", "info", "debug, info, warn or error");
    const std::string* addon = flags.String(
        "ui-addon", "", "directory served under addon/; its addon.css and addon.js are linked into the UI");
    const std::string* frames = flags.String("frame-ancestors", EnvOr("EMBERLINE_FRAME_ANCESTORS"),
                                             "pages allowed to frame the UI, as CSP frame-ancestors sources "
                                             "(default 'self'; $EMBERLINE_FRAME_ANCESTORS)");
    const bool* stdin_eof =
        flags.Bool("exit-on-stdin-eof", false, "stop when standard input closes (for a supervising program)");
    const bool* no_update = flags.Bool("no-update", false, "turn self-update off");
    const bool* supervised =
        flags.Bool("supervised", false, "run under another program: no self-update, no quit from the UI");
    const base::Duration* idle_exit = flags.DurationFlag(
        "idle-exit", base::Duration(0), "stop after this long unused with no active plan (default: never)");
    ParseFlags(flags, args);
    if (!flags.Args().empty()) {
      std::cerr << "serve: unexpected argument " << base::Quote(flags.Args().front()) << "\n" << std::flush;
      throw base::Error(ErrUsage);
    }
    base::LogLevel log_level;
    try {
      log_level = base::ParseLogLevel(*level);
    } catch (const base::Error&) {
      std::cerr << "serve: bad --log-level " << base::Quote(*level) << "\n" << std::flush;
      throw base::Error(ErrUsage);
    }
    if (*port < 0 || *port > 65535) {
      std::cerr << "serve: bad --port " << *port << " (want 1 to 65535)\n" << std::flush;
      throw base::Error(ErrUsage);
    }

    app::Config c;
    c.version = std::string(kVersion);
    c.data_dir = data_dir();
    c.port = *port != 0 ? static_cast<uint16_t>(*port) : instance::PortFromEnv();
    c.pricing_path = *pricing;
    c.ui = api::EmbeddedUI();
    c.ui_addon = *addon;
    c.frame_ancestors = *frames;
    c.supervised = *supervised;
    c.no_update = *no_update;
    c.idle_exit = *idle_exit;
    c.install_kind = DetectedInstallKind();
    // A server relaunched after an update has no terminal to write to: its standard error goes to the
    // server log, and it waits for the server it replaces to let go of the scheduler lock.
    base::Logger log = base::Logger::Stderr(log_level);
    if (update::RelaunchedBy()) {
      try {
        const base::Fd file = OpenLog(c.data_dir);
        if (::dup2(file.get(), STDERR_FILENO) < 0) throw base::ErrnoError("server log", "", errno);
      } catch (const base::Error& e) {
        log.Warn("server log", {{"err", e}});
      }
      c.wait_predecessor = [](const base::Context& ctx, const std::function<bool()>& try_lock) {
        return update::WaitForPredecessor(ctx, try_lock, kPredecessorWait);
      };
    }
    c.log = log;

    // Signals stay caught until this function returns, even after the context has ended, so that a
    // second signal during the shutdown does not cut it short.
    base::SignalContext signals(base::Context::Background());
    std::optional<StdinWatcher> watcher;
    if (*stdin_eof) watcher.emplace(signals, log);
    try {
      app::Serve(signals.ctx(), std::move(c));
    } catch (const app::RestartError& e) {
      log.Info("restarting into the update", {{"exe", e.exe()}});
      std::vector<std::string> own = args;
      own.insert(own.begin(), "serve");
      update::Relaunch(e.exe(), OwnArguments(own));
    }
  });
}

}  // namespace emberline::cmd
