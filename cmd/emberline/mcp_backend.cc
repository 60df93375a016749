// The MCP backend over the local server's API and its event-stream follower.

#include "mcp_backend.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <thread>

#include "base/format.h"
#include "instance/probe.h"
#include "instance/sockets.h"
#include "instance/token.h"
#include "model/json.h"

namespace emberline::cmd {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Serves the MCP tools from the local server's HTTP API and keeps a session list that the server
// pushes over a WebSocket. Requests go through Call, which gets its client from GetClient and
// drops it when no proper answer arrives. The first Sessions call that has to fetch also starts
// the Follow thread, which subscribes again whenever the stream ends. `mu_` guards the client, the
// list, its flags and the change context. `live_` says whether the list may be used: a sessions
// message sets it, and a plan call or the stream's end clears it.
constexpr auto kOpenTimeout = 10s;
constexpr size_t kMessageLimit = 64 * 1024 * 1024;

// A paused plan still exists and can be resumed, so it counts as running when CancelPlan checks
// whether a lost request took effect.
bool Running(const std::optional<model::Plan>& p) {
  return p && (p->state == model::PlanState::kActive || p->state == model::PlanState::kPaused);
}

}  // namespace

// Percent-encodes a key so that it stays one path segment: "a/b" becomes "a%2Fb", since the slash
// is byte 0x2F and its halves index the digits 2 and F.
std::string PathSegment(std::string_view key) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be invalid for isalnum and would index outside the
  // digits.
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

// After a lost reply, a session with no active or paused plan counts as cancelled; otherwise the
// lost-reply error goes on to the caller.
void ApiBackend::CancelPlan(const base::Context& ctx, const std::string& key) {
  try {
    (void)PlanCall(ctx, "DELETE", key, std::nullopt);
  } catch (const base::Error& e) {
    if (!base::is(e, ErrReplyLost)) throw;
    // Whether the lost request took effect shows in the session's plan.
    if (Running(CurrentPlan(ctx, key, e))) throw;
  }
}
model::Plan ApiBackend::ExtendPlan(const base::Context& ctx, const std::string& key, double hours) {
  return PlanOp(ctx, "PATCH", key, "{\"addHours\":" + base::FormatFloatF(hours) + "}");
}
model::Plan ApiBackend::KeepIndefinitely(const base::Context& ctx, const std::string& key) {
  return PlanOp(ctx, "POST", key, R"({"indefinite":true})");
}
model::Plan ApiBackend::ResumePlan(const base::Context& ctx, const std::string& key) {
  return PlanOp(ctx, "PATCH", key, R"({"resume":true})");
}
model::Plan ApiBackend::StartPlan(const base::Context& ctx, const std::string& key, double hours) {
  return PlanOp(ctx, "POST", key, "{\"hours\":" + base::FormatFloatF(hours) + "}");
}

std::vector<model::SessionView> ApiBackend::Sessions(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (live_) return views_;
  }
  // Fetched without holding `mu_`, because Call locks it itself.
  auto views =
      model::FromJsonText<std::vector<model::SessionView>>(Call(ctx, "GET", "api/sessions", std::nullopt));
  std::lock_guard lock(mu_);
  if (!following_) {
    following_ = true;
    // The thread owns a share of the backend and Follow never returns, so the object lives until
    // the process ends. `following_` is not reset, which keeps it to one thread.
    std::thread([self = shared_from_this()] { self->Follow(); }).detach();
  }
  return views;
}

model::Totals ApiBackend::Totals(const base::Context& ctx) {
  const base::Json ledger = base::ParseJson(Call(ctx, "GET", "api/ledger", std::nullopt));
  // A ledger without a "totals" member gives default totals instead of an error.
  const base::Json* totals = ledger.is_object() ? base::FindMember(ledger, "totals") : nullptr;
  return totals != nullptr ? model::FromJson<model::Totals>(*totals) : model::Totals{};
}

base::Context ApiBackend::Changed() {
  std::lock_guard lock(mu_);
  if (!changed_) changed_ = base::WithCancel(base::Context::Background());
  return changed_->ctx;
}

// Holds `mu_` while a server is found or started, so concurrent callers wait for one result
// instead of each starting their own. Whatever else needs the lock waits as well.
Client ApiBackend::GetClient(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (c_) return *c_;
  const Found server = EnsureServer(ctx, dir_, port_, {});
  c_ = ClientFor(dir_, server);
  return *c_;
}

void ApiBackend::DropClient() {
  std::lock_guard lock(mu_);
  c_.reset();
}

/// One request. Sent again once, to a server found or started afresh, only when it cannot have been
/// applied: it never reached the server, or it is a GET. Throws ErrReplyLost for any other method
/// whose reply could not be read.
std::string ApiBackend::Call(const base::Context& ctx, const std::string& method, const std::string& path,
                             const std::optional<std::string>& body) {
  const Client client = GetClient(ctx);
  try {
    return client.Do(method, path, body);
  } catch (const ApiError&) {
    // An ApiError is the server's answer, so the request arrived: the client is kept and nothing
    // is sent again.
    throw;
  } catch (const base::Error& e) {
    // The server may have stopped or moved to another port, so the next GetClient has to look for
    // it again.
    DropClient();
    if (!base::is(e, ErrNotSent) && method != "GET")
      throw base::Error::WithCause(e.message(), base::Error(ErrReplyLost));
  }
  return GetClient(ctx).Do(method, path, body);
}

std::string ApiBackend::PlanCall(const base::Context& ctx, const std::string& method, const std::string& key,
                                 const std::optional<std::string>& body) {
  try {
    std::string reply = Call(ctx, method, "api/sessions/" + PathSegment(key) + "/plan", body);
    // Cleared on success and on failure, since a failed call may have changed the plan too.
    // Sessions then asks the server until the stream delivers a new list.
    Stale();
    return reply;
  } catch (...) {
    Stale();
    throw;
  }
}

model::Plan ApiBackend::PlanOp(const base::Context& ctx, const std::string& method, const std::string& key,
                               std::string body) {
  try {
    return model::FromJsonText<model::Plan>(PlanCall(ctx, method, key, std::move(body)));
  } catch (const base::Error& e) {
    if (!base::is(e, ErrReplyLost)) throw;
    // Never send a plan change twice: report the plan as the server now has it.
    auto plan = CurrentPlan(ctx, key, e);
    // Without a plan there is nothing to report, so the caller gets the lost-reply error.
    if (!plan) throw;
    return *plan;
  }
}

std::optional<model::Plan> ApiBackend::CurrentPlan(const base::Context& ctx, const std::string& key,
                                                   const base::Error& lost) {
  try {
    return model::FromJsonText<model::SessionView>(
               Call(ctx, "GET", "api/sessions/" + PathSegment(key), std::nullopt))
        .plan;
  } catch (const std::exception&) {
    // If the lookup fails too, the first failure's message is reported, now without the
    // ErrReplyLost kind.
    throw base::Error(lost.message());
  }
}

void ApiBackend::Stale() {
  std::lock_guard lock(mu_);
  live_ = false;
}

// The caller must hold `mu_`. Cancelling wakes those waiting on the old context, and the fresh one
// makes later callers of Changed wait for the next change.
void ApiBackend::Wake() {
  if (changed_) changed_->cancel();
  changed_ = base::WithCancel(base::Context::Background());
}

void ApiBackend::Follow() {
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
      // Without a stream the list would go out of date unnoticed, so Sessions goes back to asking
      // the server.
      live_ = false;
      Wake();
    }
    // Streams that fail quickly wait 1, 2, 4, 8 and then 15 s each time. One that lasted over 60 s
    // starts again at 1 s.
    const base::Duration sleep =
        std::chrono::steady_clock::now() - started > 60s ? base::Duration(1s) : backoff;
    std::this_thread::sleep_for(sleep);
    backoff = std::min<base::Duration>(sleep * 2, 15s);
  }
}

void ApiBackend::Subscribe() {
  // Only looks for a server and never starts one, so the follower does not bring back a server
  // that was stopped.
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
  // A message over 64 MiB fails the read, which ends this subscription.
  ws.read_message_max(kMessageLimit);
  beast::flat_buffer buffer;
  // Left only by an exception, such as the one a closed stream raises in read; Follow catches it.
  while (true) {
    // read appends to the buffer, so without this each message would follow the text of the one
    // before.
    buffer.clear();
    ws.read(buffer);
    OnMessage(beast::buffers_to_string(buffer.data()));
  }
}

void ApiBackend::OnMessage(const std::string& text) {
  std::vector<model::SessionView> views;
  try {
    const base::Json msg = base::ParseJson(text);
    const base::Json* type = msg.is_object() ? base::FindMember(msg, "type") : nullptr;
    if (type == nullptr || !type->is_string() || type->get<std::string>() != "sessions") return;
    const base::Json* data = base::FindMember(msg, "data");
    if (data == nullptr) return;
    // Parsed into a local list and without the lock, so a malformed message leaves the stored list
    // as it was.
    model::Read(*data, views);
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard lock(mu_);
  views_ = std::move(views);
  // Set together with the list before Wake, under one lock, so a woken caller of Sessions gets the
  // new list.
  live_ = true;
  Wake();
}

}  // namespace emberline::cmd
