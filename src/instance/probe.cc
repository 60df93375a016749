#include "instance/probe.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "instance/ports.h"
#include "instance/sockets.h"

namespace emberline::instance {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr auto kProbeTimeout = std::chrono::seconds(2);
// A health reply is a few dozen bytes; anything much larger is not our server.
constexpr size_t kBodyLimit = 64 * 1024;
// How often the context is looked at while the request runs.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

struct Reply {
  unsigned status = 0;
  std::string body;
};

// One GET over a fresh connection to 127.0.0.1; nullopt on any failure or when the context ends.
std::optional<Reply> Get(const base::Context& ctx, uint16_t port, const std::string& target) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buffer;
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::connection, "close");
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  bool ok = false;

  const auto remaining = ctx.Remaining();
  stream.expires_after(remaining ? std::min<base::Duration>(*remaining, kProbeTimeout) : kProbeTimeout);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  stream.async_connect(endpoint, [&](beast::error_code ec) {
    if (ec) return;
    http::async_write(stream, request, [&](beast::error_code ec, size_t) {
      if (ec) return;
      http::async_read(stream, buffer, parser, [&](beast::error_code ec, size_t) { ok = !ec; });
    });
  });
  // The stream's expiry bounds the run; the context is polled so that a cancellation stops it early.
  while (!ioc.stopped()) {
    ioc.run_for(kPollInterval);
    if (ctx.Done()) {
      stream.cancel();
      ok = false;
      ioc.run();
      return std::nullopt;
    }
  }
  if (!ok) return std::nullopt;
  return Reply{parser.get().result_int(), std::move(parser.get().body())};
}

// The version of a health reply that names our server.
std::optional<std::string> HealthVersion(const std::string& body) {
  base::Json health;
  try {
    health = base::ParseJson(body);
  } catch (const base::Error&) {
    return std::nullopt;
  }
  if (!health.is_object()) return std::nullopt;
  const base::Json* name = base::FindMember(health, "name");
  const base::Json* version = base::FindMember(health, "version");
  const base::Json* port = base::FindMember(health, "port");
  // Members of the wrong type make the reply undecodable, as a typed decoder would find it.
  if (name != nullptr && !name->is_string() && !name->is_null()) return std::nullopt;
  if (version != nullptr && !version->is_string() && !version->is_null()) return std::nullopt;
  if (port != nullptr && !port->is_number_integer() && !port->is_null()) return std::nullopt;
  if (name == nullptr || !name->is_string() || name->get<std::string>() != kServerName) return std::nullopt;
  return version != nullptr && version->is_string() ? version->get<std::string>() : std::string();
}

}  // namespace

Running Probe(const base::Context& ctx, uint16_t port, const std::string& proc_root) {
  if (port == 0 || ctx.Done()) return {};
  // Another user's listener on a freed port is never taken for ours.
  if (!OwnListener(port, proc_root)) return {};
  auto probe = base::WithTimeout(ctx, kProbeTimeout);
  std::optional<Reply> reply;
  try {
    reply = Get(probe.ctx, port, "/api/health");
  } catch (const std::exception&) {
    reply.reset();
  }
  probe.cancel();
  if (!reply || reply->status != 200) return {};
  auto version = HealthVersion(reply->body);
  if (!version) return {};
  return Running{port, BaseURL(port), std::move(*version), true};
}

Running FindRunning(const base::Context& ctx, const std::string& data_dir, const std::string& proc_root) {
  uint16_t port = 0;
  try {
    port = ReadPortFile(data_dir);
  } catch (const base::Error&) {
    return {};
  }
  return Probe(ctx, port, proc_root);
}

}  // namespace emberline::instance
