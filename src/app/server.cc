#include "app/server.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "api/api.h"
#include "instance/probe.h"
#include "instance/token.h"
#include "model/enums.h"

namespace emberline::app {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr base::Duration kShutdownGrace = 5s;
constexpr base::Duration kHeaderTimeout = 10s;
constexpr base::Duration kUpstreamCache = 2s;
constexpr base::Duration kUpstreamLookup = 2s;

}  // namespace

Server::Server(Config config, std::shared_ptr<config::Config> settings, std::string token,
               std::shared_ptr<const api::FileTree> addon, base::Logger log)
    : cfg_(std::move(config)),
      settings_(std::move(settings)),
      token_(std::move(token)),
      addon_(std::move(addon)),
      log_(std::move(log)) {}

Server::~Server() {
  // Run joins the core's tasks; this only covers a Server that never ran.
  for (std::thread& t : core_tasks_) {
    if (t.joinable()) t.join();
  }
}

// --- the scheduler lock

bool Server::TryLock() {
  std::lock_guard lock(lock_mu_);
  if (lock_.held()) return true;
  try {
    lock_ = instance::AcquireSchedulerLock(cfg_.lock_dir, cfg_.agent_dirs->claude, cfg_.agent_dirs->codex);
    return true;
  } catch (const base::Error& e) {
    if (!base::is(e, instance::ErrSchedulerBusy)) log_.Warn("scheduler lock", {{"err", e}});
    return false;
  }
}

bool Server::HoldsLock() {
  std::lock_guard lock(lock_mu_);
  return lock_.held();
}

void Server::ReleaseLock() {
  std::lock_guard lock(lock_mu_);
  if (!lock_.held()) return;
  try {
    lock_.Release();
  } catch (const base::Error& e) {
    log_.Warn("release scheduler lock", {{"err", e}});
  }
}

void Server::PublishHolder() {
  std::lock_guard lock(lock_mu_);
  if (!lock_.held() || port_ == 0) return;
  try {
    lock_.Publish(::getpid(), port_, cfg_.data_dir);
  } catch (const base::Error& e) {
    log_.Warn("publish scheduler holder", {{"err", e}});
  }
}

// --- stopping

void Server::Stop() {
  std::call_once(stop_once_, [this] {
    std::lock_guard lock(loop_mu_);
    done_ = true;
    loop_cv_.notify_all();
  });
}

void Server::Restart(const std::string& exe) {
  {
    std::lock_guard lock(restart_mu_);
    restart_exe_ = exe;
  }
  Stop();
}

std::function<void()> Server::QuitFunc() {
  if (cfg_.supervised) return nullptr;
  return [this] { Stop(); };
}

// --- use and idleness

void Server::NoteUse(api::Exchange& ex) {
  const std::string& path = ex.path();
  if (path == "/api/health") return;
  if (path == "/api/ws" && ex.Query("passive") == "1") return;
  last_use_.store(cfg_.now().UnixNano());
}

bool Server::Idle(base::Time now) {
  if (now.UnixNano() - last_use_.load() < cfg_.idle_exit.count()) return false;
  std::shared_ptr<model::Service> service;
  {
    std::lock_guard lock(core_mu_);
    if (!core_) return true;
    service = core_->service;
  }
  const std::vector<model::SessionView> views = service->Sessions();
  return std::none_of(views.begin(), views.end(), [](const model::SessionView& v) {
    return v.plan && v.plan->state == model::PlanState::kActive;
  });
}

// --- the two modes

CoreDeps Server::Deps() {
  CoreDeps d;
  d.data_dir = cfg_.data_dir;
  d.pricing_path = cfg_.pricing_path;
  d.config = settings_;
  d.info = info_;
  d.no_update = cfg_.no_update || cfg_.supervised;
  d.restart = [this](const std::string& exe) { Restart(exe); };
  d.quit = QuitFunc();
  d.log = log_;
  return d;
}

void Server::StartCore(const base::Context& ctx) {
  Core core = cfg_.build(ctx, Deps());
  std::shared_ptr<api::Handler> handler;
  try {
    api::Options o = APIOptions();
    o.service = core.service;
    o.updater = core.updater;
    o.metrics = core.metrics;
    handler = api::New(std::move(o));
  } catch (...) {
    if (core.close) core.close();
    throw;
  }
  {
    std::lock_guard lock(core_mu_);
    for (const auto& fn : core.run) {
      core_tasks_.emplace_back([this, fn, ctx] {
        try {
          fn(ctx);
        } catch (const std::exception& e) {
          log_.Error("core task failed", {{"err", e}});
        }
      });
    }
    core_ = std::move(core);
  }
  handler_.store(std::move(handler));
}

void Server::ServeProxy() {
  api::Options o = APIOptions();
  o.upstream = [this] { return FindUpstream(); };
  handler_.store(api::New(std::move(o)));
}

api::Options Server::APIOptions() {
  api::Options o;
  o.info = info_;
  o.token = token_;
  o.port = port_;
  o.ui = cfg_.ui;
  o.addon = addon_;
  o.frame_ancestors = cfg_.frame_ancestors;
  o.quit = QuitFunc();
  o.log = log_;
  return o;
}

api::Target Server::FindUpstream() {
  std::lock_guard lock(upstream_mu_);
  const auto now = SteadyClock::now();
  if (holder_ && holder_->port != 0 && now - looked_up_ < kUpstreamCache)
    return {holder_->port, holder_token_};
  base::CancelContext c = base::WithTimeout(base::Context::Background(), kUpstreamLookup);
  const std::optional<instance::Holder> holder =
      instance::ReadHolder(c.ctx, cfg_.lock_dir, cfg_.agent_dirs->claude, cfg_.agent_dirs->codex);
  c.cancel();
  if (!holder) throw base::Error("no scheduler server found");
  // A stale holder file may name the port this server now listens on: forwarding there would loop.
  if (holder->port == port_) {
    throw base::Error("the holder file names this server's own port " + std::to_string(port_));
  }
  std::string token = instance::ReadToken(holder->data_dir);
  holder_ = *holder;
  holder_token_ = token;
  looked_up_ = SteadyClock::now();
  return {holder->port, std::move(token)};
}

// --- the run loop

void Server::Run(const base::Context& ctx, instance::Listener listener) {
  // The caller's end must not tear the core down before the ordered shutdown below.
  base::CancelContext core_ctx = base::WithCancel(base::WithoutCancel(ctx));
  core_ctx_ = core_ctx.ctx;
  const bool held = HoldsLock();
  try {
    if (held) {
      StartCore(core_ctx.ctx);
    } else {
      ServeProxy();
    }
  } catch (...) {
    listener.fd.Close();
    if (held) ReleaseLock();
    core_ctx.cancel();
    throw;
  }

  base::CancelContext request_base = base::WithCancel(base::Context::Background());
  api::ServerOptions so;
  so.log = log_;
  so.base_context = request_base.ctx;
  so.header_timeout = kHeaderTimeout;
  auto http = std::make_unique<api::Server>(std::move(so));
  http->SetHandler(std::make_shared<api::FuncHandler>(
      [this](api::Exchange& ex) {
        NoteUse(ex);
        const std::shared_ptr<api::Handler> handler = handler_.load();
        handler->Serve(ex);
      },
      [this](api::Exchange& ex) {
        // A request the handler leaves to a worker is noted there, once.
        const std::shared_ptr<api::Handler> handler = handler_.load();
        if (!handler->ServeAtOnce(ex)) return false;
        NoteUse(ex);
        return true;
      }));
  http->Serve(listener.fd.release());

  std::optional<instance::PortFile> port_file;
  try {
    port_file = instance::WritePortFile(cfg_.data_dir, port_);
  } catch (const std::exception& e) {
    log_.Warn("port file", {{"err", e}});
  }
  PublishHolder();
  const std::string url = instance::BaseURL(port_);
  log_.Info("serving",
            {{"url", url}, {"dataDir", cfg_.data_dir}, {"scheduler", held}, {"version", cfg_.version}});
  if (!held) log_.Info("another emberline server runs the scheduler for these sessions; forwarding to it");
  if (cfg_.ready) cfg_.ready(Ready{port_, url, !held});
  last_use_.store(cfg_.now().UnixNano());

  Loop(ctx);

  // The ordered shutdown.
  (void)http->Shutdown(kShutdownGrace);
  request_base.cancel();
  core_ctx.cancel();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(core_mu_);
    tasks.swap(core_tasks_);
  }
  for (std::thread& t : tasks) t.join();
  std::optional<base::Error> lost;
  {
    std::lock_guard lock(core_mu_);
    if (core_ && core_->lost) lost = core_->lost();
    if (core_ && core_->close) core_->close();
  }
  ReleaseLock();
  log_.Info("stopped");
  if (port_file) instance::RemovePortFile(cfg_.data_dir, *port_file);
  http.reset();

  {
    // A restart goes ahead all the same: the loss is in the log, and the new process goes on from what
    // the database holds.
    std::lock_guard lock(restart_mu_);
    if (restart_exe_) throw RestartError(*restart_exe_);
  }
  // The core has said what it lost; the process must not end as if it had kept everything.
  if (lost) throw *lost;
}

void Server::Loop(const base::Context& ctx) {
  const auto unregister = ctx.OnDone([this] {
    std::lock_guard lock(loop_mu_);
    ctx_done_ = true;
    loop_cv_.notify_all();
  });
  const base::Duration retry = cfg_.retry_lock;
  const bool idle_exit = cfg_.idle_exit > base::Duration(0) && !cfg_.supervised;
  const base::Duration check = cfg_.idle_check;
  auto next_retry = SteadyClock::now() + retry;
  auto next_idle = idle_exit ? SteadyClock::now() + check : SteadyClock::time_point::max();
  for (;;) {
    {
      std::unique_lock lock(loop_mu_);
      loop_cv_.wait_until(lock, std::min(next_retry, next_idle), [&] { return done_ || ctx_done_; });
      if (done_ || ctx_done_) break;
    }
    const auto now = SteadyClock::now();
    if (now >= next_retry) {
      next_retry = now + retry;
      RetryLock();
    }
    if (now >= next_idle) {
      next_idle = now + check;
      if (Idle(cfg_.now())) {
        log_.Info("unused with no active plan; stopping", {{"after", cfg_.idle_exit}});
        break;
      }
    }
  }
  unregister();
}

void Server::RetryLock() {
  if (HoldsLock() || !TryLock()) return;
  log_.Info("took over the scheduler");
  try {
    StartCore(core_ctx_);
    PublishHolder();
  } catch (const std::exception& e) {
    log_.Error("start scheduler", {{"err", e}});
    ReleaseLock();
  }
}

}  // namespace emberline::app
