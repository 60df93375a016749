// Serve: the start-up of the server of one data directory, up to the run loop.

#include <sys/stat.h>

#include <memory>

#include "api/guard.h"
#include "app/app.h"
#include "app/server.h"
#include "base/files.h"
#include "instance/ports.h"
#include "instance/probe.h"
#include "instance/token.h"

namespace emberline::app {

namespace {

using namespace std::chrono_literals;

void FillDefaults(Config& c) {
  if (!c.log) c.log = base::Logger::Stderr(base::LogLevel::kInfo);
  if (!c.profile) c.profile = distro::Current();
  if (c.install_kind.empty()) c.install_kind = c.profile->install_kind;
  if (!c.build) c.build = BuildCore;
  if (c.retry_lock <= base::Duration(0)) c.retry_lock = 5s;
  if (c.idle_check <= base::Duration(0)) c.idle_check = 60s;
  if (!c.now) c.now = [] { return base::Time::Now(); };
  if (c.lock_dir.empty()) c.lock_dir = instance::LockDir();
  if (!c.agent_dirs) c.agent_dirs = instance::CurrentAgentDirs();
  if (c.pricing_path.empty()) c.pricing_path = base::JoinPath(c.data_dir, "pricing.json");
}

// A rewrite whose temporary file is this old was surely cut short; a younger one may be another
// process's write still on its way.
constexpr base::Duration kLeftoverAge = 1h;

// Removes what rewrites of this program's files left in the data directory, its usage-report queue and
// the lock directory when their process was killed before the rename: the user's configuration, the
// port and token files, the usage reporter's files and the scheduler lock's holder record.
void RemoveWriteLeftovers(const std::string& data_dir, const std::string& lock_dir, base::Time now) {
  const base::Time before = now.Add(-kLeftoverAge);
  base::RemoveAtomicLeftovers(
      data_dir,
      [](std::string_view name) {
        return name == "config.json" || name == "port" || name == "token" || name == "install-id" ||
               name == "metrics-state.json";
      },
      before);
  base::RemoveAtomicLeftovers(
      base::JoinPath(data_dir, "metrics-queue"),
      [](std::string_view name) { return name.ends_with(".json"); }, before);
  base::RemoveAtomicLeftovers(
      lock_dir,
      [](std::string_view name) { return name.starts_with("scheduler-") && name.ends_with(".json"); },
      before);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

RestartError::RestartError(std::string exe)
    : base::Error(base::Error::WithCause("restart into " + exe, base::Error(ErrRestart))),
      exe_(std::move(exe)) {}

AlreadyRunningError::AlreadyRunningError(std::string url)
    : base::Error(
          base::Error::WithCause("emberline is already running at " + url, base::Error(ErrAlreadyRunning))),
      url_(std::move(url)) {}

void Serve(const base::Context& ctx, Config config) {
  if (config.data_dir.empty()) throw base::Error("app: no data directory");
  FillDefaults(config);
  const base::Logger log = *config.log;

  try {
    base::MakePrivateDir(config.data_dir);
  } catch (const base::Error& e) {
    throw base::Error::wrap("data dir", e);
  }

  const instance::Running running = instance::FindRunning(ctx, config.data_dir);
  if (running.found) throw AlreadyRunningError(running.base_url);
  RemoveWriteLeftovers(config.data_dir, config.lock_dir, config.now());

  std::string token;
  try {
    token = instance::Token(config.data_dir);
  } catch (const base::Error& e) {
    throw base::Error::wrap("API token", e);
  }

  config::Options co;
  co.data_dir = config.data_dir;
  co.admin_path = config.admin_config;
  co.profile = config.profile;
  std::shared_ptr<config::Config> settings = config::Config::Load(std::move(co));
  for (const base::Error& problem : settings->Problems()) log.Warn("config ignored", {{"err", problem}});

  if (!config.frame_ancestors.empty()) {
    try {
      api::ValidFrameAncestors(config.frame_ancestors);
    } catch (const base::Error& e) {
      throw base::Error::wrap("--frame-ancestors", e);
    }
  }
  std::shared_ptr<const api::FileTree> addon;
  if (!config.ui_addon.empty()) {
    if (!IsDirectory(config.ui_addon))
      throw base::Error("--ui-addon " + config.ui_addon + ": not a directory");
    addon = api::DirTree(config.ui_addon);
  }

  Server server(config, std::move(settings), std::move(token), std::move(addon), log);
  if (config.wait_predecessor) {
    (void)config.wait_predecessor(ctx, [&server] { return server.TryLock(); });
  } else {
    (void)server.TryLock();
  }

  instance::Listener listener;
  try {
    listener = instance::Listen(config.port);
  } catch (...) {
    server.ReleaseLock();
    throw;
  }

  apitypes::Info info;
  info.name = "emberline";
  info.version = config.version;
  info.os = apitypes::kBuildOS;
  info.arch = apitypes::kBuildArch;
  info.profile = config.profile->name;
  info.install_kind = config.install_kind;
  info.data_dir = config.data_dir;
  info.supervised = config.supervised;
  info.homepage = config.profile->homepage;
  info.download_url = config.profile->download_url;
  server.set_port(listener.port);
  server.set_info(std::move(info));
  server.Run(ctx, std::move(listener));
}

}  // namespace emberline::app
