// The mcp command: the MCP tool server on standard input and output over the local server's API, with a
// session cache fed by a passive subscription to the event stream.

#include <signal.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/flags.h"
#include "base/format.h"
#include "base/signals.h"
#include "client.h"
#include "commands.h"
#include "instance/probe.h"
#include "instance/sockets.h"
#include "instance/token.h"
#include "mcp/server.h"
#include "model/json.h"
#include "proc/proc.h"

namespace emberline::cmd {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

/// A plan request whose reply was lost after it reached the server: it may or may not have been applied.
constexpr base::ErrorKind ErrReplyLost{"the server's reply was lost"};

constexpr auto kOpenTimeout = 10s;
constexpr size_t kMessageLimit = 64 * 1024 * 1024;

/// The session key as one URL path segment: ":" stays, "/" and everything else outside the
/// unreserved characters and "$&+,:;=@" is escaped.
std::string PathSegment(std::string_view key) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : key) {
    if (std::isalnum(c) ||
        std::string_view("-_.~$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool Running(const std::optional<model::Plan>& p) {
  return p && (p->state == model::PlanState::kActive || p->state == model::PlanState::kPaused);
}

class ApiBackend : public mcp::Backend, public mcp::Notifier {
 public:
  ApiBackend(std::string dir, uint16_t port) : dir_(std::move(dir)), port_(port) {}

  void CancelPlan(const base::Context& ctx, const std::string& key) override {
    try {
      (void)PlanCall(ctx, "DELETE", key, std::nullopt);
    } catch (const base::Error& e) {
      if (!base::is(e, ErrReplyLost)) throw;
      // Whether the lost request took effect shows in the session's plan.
      if (Running(CurrentPlan(ctx, key, e))) throw;
    }
  }
  model::Plan ExtendPlan(const base::Context& ctx, const std::string& key, double hours) override {
    return PlanOp(ctx, "PATCH", key, "{\"addHours\":" + base::FormatFloatF(hours) + "}");
  }
  model::Plan KeepIndefinitely(const base::Context& ctx, const std::string& key) override {
    return PlanOp(ctx, "POST", key, R"({"indefinite":true})");
  }
  model::Plan ResumePlan(const base::Context& ctx, const std::string& key) override {
    return PlanOp(ctx, "PATCH", key, R"({"resume":true})");
  }
  model::Plan StartPlan(const base::Context& ctx, const std::string& key, double hours) override {
    return PlanOp(ctx, "POST", key, "{\"hours\":" + base::FormatFloatF(hours) + "}");
  }

  std::vector<model::SessionView> Sessions(const base::Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      if (live_) return views_;
    }
    auto views =
        model::FromJsonText<std::vector<model::SessionView>>(Call(ctx, "GET", "api/sessions", std::nullopt));
    std::lock_guard lock(mu_);
    if (!following_) {
      following_ = true;
      std::thread([this] { Follow(); }).detach();
    }
    return views;
  }

  model::Totals Totals(const base::Context& ctx) override {
    const base::Json ledger = base::ParseJson(Call(ctx, "GET", "api/ledger", std::nullopt));
    const base::Json* totals = ledger.is_object() ? base::FindMember(ledger, "totals") : nullptr;
    return totals != nullptr ? model::FromJson<model::Totals>(*totals) : model::Totals{};
  }

  base::Context Changed() override {
    std::lock_guard lock(mu_);
    if (!changed_) changed_ = base::WithCancel(base::Context::Background());
    return changed_->ctx;
  }

 private:
  Client GetClient(const base::Context& ctx) {
    std::lock_guard lock(mu_);
    if (c_) return *c_;
    const Found server = EnsureServer(ctx, dir_, port_, {});
    c_ = ClientFor(dir_, server);
    return *c_;
  }

  void DropClient() {
    std::lock_guard lock(mu_);
    c_.reset();
  }

  /// One request. Sent again once, to a server found or started afresh, only when it cannot have been
  /// applied: it never reached the server, or it is a GET. Throws ErrReplyLost for any other method
  /// whose reply could not be read.
  std::string Call(const base::Context& ctx, const std::string& method, const std::string& path,
                   const std::optional<std::string>& body) {
    const Client client = GetClient(ctx);
    try {
      return client.Do(method, path, body);
    } catch (const ApiError&) {
      throw;
    } catch (const base::Error& e) {
      DropClient();
      if (!base::is(e, ErrNotSent) && method != "GET")
        throw base::Error::WithCause(e.message(), base::Error(ErrReplyLost));
    }
    return GetClient(ctx).Do(method, path, body);
  }

  std::string PlanCall(const base::Context& ctx, const std::string& method, const std::string& key,
                       const std::optional<std::string>& body) {
    try {
      std::string reply = Call(ctx, method, "api/sessions/" + PathSegment(key) + "/plan", body);
      Stale();
      return reply;
    } catch (...) {
      Stale();
      throw;
    }
  }

  model::Plan PlanOp(const base::Context& ctx, const std::string& method, const std::string& key,
                     std::string body) {
    try {
      return model::FromJsonText<model::Plan>(PlanCall(ctx, method, key, std::move(body)));
    } catch (const base::Error& e) {
      if (!base::is(e, ErrReplyLost)) throw;
      // Never send a plan change twice: report the plan as the server now has it.
      auto plan = CurrentPlan(ctx, key, e);
      if (!plan) throw;
      return *plan;
    }
  }

  std::optional<model::Plan> CurrentPlan(const base::Context& ctx, const std::string& key,
                                         const base::Error& lost) {
    try {
      return model::FromJsonText<model::SessionView>(
                 Call(ctx, "GET", "api/sessions/" + PathSegment(key), std::nullopt))
          .plan;
    } catch (const std::exception&) {
      throw base::Error(lost.message());
    }
  }

  void Stale() {
    std::lock_guard lock(mu_);
    live_ = false;
  }

  void Wake() {
    if (changed_) changed_->cancel();
    changed_ = base::WithCancel(base::Context::Background());
  }

  void Follow() {
    base::Duration backoff = 1s;
    while (true) {
      const auto started = std::chrono::steady_clock::now();
      try {
        Subscribe();
      } catch (const std::exception&) {
        // The stream ended; it is opened again below.
      }
      {
        std::lock_guard lock(mu_);
        live_ = false;
        Wake();
      }
      const base::Duration sleep =
          std::chrono::steady_clock::now() - started > 60s ? base::Duration(1s) : backoff;
      std::this_thread::sleep_for(sleep);
      backoff = std::min<base::Duration>(sleep * 2, 15s);
    }
  }

  void Subscribe() {
    const instance::Running running = instance::FindRunning(base::Context::Background(), dir_);
    if (!running.found) return;
    const std::string token = instance::ReadToken(dir_);
    // The token goes only to a listener of this user.
    if (!instance::OwnListener(running.port)) return;
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws(ioc);
    beast::get_lowest_layer(ws).expires_after(kOpenTimeout);
    beast::get_lowest_layer(ws).connect(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), running.port));
    ws.set_option(websocket::stream_base::decorator(
        [&token](websocket::request_type& req) { req.set("X-Emberline-Token", token); }));
    ws.handshake("127.0.0.1:" + std::to_string(running.port), "/api/ws?passive=1");
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kOpenTimeout;
    timeouts.idle_timeout = 120s;  // the server pings every 30 s
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(kMessageLimit);
    beast::flat_buffer buffer;
    while (true) {
      buffer.clear();
      ws.read(buffer);
      OnMessage(beast::buffers_to_string(buffer.data()));
    }
  }

  void OnMessage(const std::string& text) {
    std::vector<model::SessionView> views;
    try {
      const base::Json msg = base::ParseJson(text);
      const base::Json* type = msg.is_object() ? base::FindMember(msg, "type") : nullptr;
      if (type == nullptr || !type->is_string() || type->get<std::string>() != "sessions") return;
      const base::Json* data = base::FindMember(msg, "data");
      if (data == nullptr) return;
      model::Read(*data, views);
    } catch (const std::exception&) {
      return;
    }
    std::lock_guard lock(mu_);
    views_ = std::move(views);
    live_ = true;
    Wake();
  }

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

}  // namespace

int CmdMCP(const std::vector<std::string>& args) {
  return RunCommand([&] {
    base::FlagSet flags("emberline mcp", std::cerr);
    auto data_dir = DataDirFlag(flags);
    const int64_t* port =
        flags.Int("port", 0, "port for a server this starts (default: 4344 or the next free one)");
    ParseFlags(flags, args);
    if (!flags.Args().empty()) {
      std::cerr << "mcp: unexpected argument " << base::Quote(flags.Args().front()) << "\n" << std::flush;
      throw base::Error(ErrUsage);
    }
    if (*port < 0 || *port > 65535) {
      std::cerr << "mcp: bad --port " << *port << "\n" << std::flush;
      throw base::Error(ErrUsage);
    }
    const std::string dir = data_dir();
    char cwd[4096];
    mcp::Options o;
    o.backend = std::make_shared<ApiBackend>(dir, static_cast<uint16_t>(*port));
    o.version = std::string(kVersion);
    o.pid = ::getpid();
    o.cwd = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
    o.parent = [](int64_t pid) { return proc::Parent(pid); };
    mcp::Server server(std::move(o));
    ::signal(SIGPIPE, SIG_IGN);
    base::SignalContext signals(base::Context::Background(), {SIGINT});
    try {
      server.Serve(signals.ctx(), 0, 1);
    } catch (...) {
      signals.Release();
      throw;
    }
    signals.Release();
  });
}

}  // namespace emberline::cmd
