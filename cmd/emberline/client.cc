// The API client: one HTTP request per call over a fresh loopback connection.

#include "client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "base/format.h"
#include "commands.h"
#include "instance/probe.h"
#include "instance/sockets.h"
#include "instance/token.h"
#include "model/errors.h"

namespace emberline::cmd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Do sets this once, before connecting, so connecting, sending and reading share the one minute.
constexpr auto kRequestTimeout = std::chrono::seconds(60);
// 8388608 bytes; a longer reply body makes the read fail, so Do throws instead of returning a cut
// text.
constexpr size_t kReplyLimit = 8 * 1024 * 1024;

// Whether the message begins with the kind's text, the first letter in either case (the API writes
// errors as sentences).
bool StartsWithKind(std::string_view msg, const base::ErrorKind& kind) {
  // The length test must come first: on an empty message, msg.substr(1, ...) would throw
  // std::out_of_range. Text after the kind's words is allowed, so a sentence may go on with
  // details.
  const std::string_view text = kind.text;
  return msg.size() >= text.size() && base::EqualFold(msg.substr(0, 1), text.substr(0, 1)) &&
         msg.substr(1, text.size() - 1) == text.substr(1);
}

// Null for a status without a shared kind, such as 500; the message matters only for 409.
const base::ErrorKind* KindOf(int status, std::string_view msg) {
  switch (status) {
    case 400:
      return &model::ErrInvalid;
    case 403:
      return &model::ErrLocked;
    case 404:
      return &model::ErrNotFound;
    case 409:
      // The API answers 409 for four kinds; only a true conflict may send callers down their
      // "already has a plan" path.
      if (StartsWithKind(msg, model::ErrUnreachable)) return &model::ErrUnreachable;
      if (StartsWithKind(msg, model::ErrMoved)) return &model::ErrMoved;
      if (StartsWithKind(msg, model::ErrUnavailable)) return &model::ErrUnavailable;
      return &model::ErrConflict;
    default:
      return nullptr;
  }
}

base::Error MakeApiError(int status, std::string msg) {
  // KindOf reads the message through a view, so it has to run before the message is moved away.
  const base::ErrorKind* kind = KindOf(status, msg);
  if (kind == nullptr) return base::Error(std::move(msg));
  return base::Error::WithCause(std::move(msg), base::Error(*kind));
}

}  // namespace

ApiError::ApiError(int status, std::string msg)
    : base::Error(MakeApiError(status, std::move(msg))), status_(status) {}

std::string Client::Do(const std::string& method, const std::string& path,
                       const std::optional<std::string>& body) const {
  // The token goes only to a listener of this user.
  if (!instance::OwnListener(port)) {
    // Thrown before anything is sent, hence the kind that tells callers a repeat cannot apply the
    // request twice.
    throw base::Error(ErrNotSent, "no listener of this user on port " + std::to_string(port));
  }
  // Each call has its own context, stream and buffers, which lets several threads call Do at once.
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::request<http::string_body> request(http::string_to_verb(method), "/" + path, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::connection, "close");
  request.set("X-Emberline-Token", token);
  if (method != "GET") request.set(http::field::content_type, "application/json");
  if (body) request.body() = *body;
  // Derives Content-Length from the body, so it must follow the body's assignment.
  request.prepare_payload();

  http::response_parser<http::string_body> parser;
  parser.body_limit(kReplyLimit);
  beast::flat_buffer buffer;
  beast::error_code connect_error;
  beast::error_code error;
  bool connected = false;
  // The stream's deadline covers asynchronous operations only, which is why the exchange is a
  // chain of handlers although Do itself blocks.
  stream.expires_after(kRequestTimeout);
  stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](beast::error_code ec) {
    if (ec) {
      connect_error = ec;
      return;
    }
    connected = true;
    http::async_write(stream, request, [&](beast::error_code ec, size_t) {
      if (ec) {
        error = ec;
        return;
      }
      http::async_read(stream, buffer, parser, [&](beast::error_code ec, size_t) { error = ec; });
    });
  });
  // Returns once no handler is left, after the read or the first failure; until then the handlers
  // use the locals above by reference.
  ioc.run();
  if (!connected) {
    throw base::Error(ErrNotSent, method + " " + base_url + path + ": " + connect_error.message());
  }
  // The connection was made, so the server may already have acted on the request: this error must
  // not carry ErrNotSent.
  if (error) throw base::Error(method + " " + base_url + path + ": " + error.message());

  const auto& reply = parser.get();
  const int status = static_cast<int>(reply.result_int());
  if (status < 400) return reply.body();
  std::string msg;
  try {
    const base::Json j = base::ParseJson(reply.body());
    // A reply that is valid JSON but no object, such as a list, leaves the pointer null and so the
    // message empty.
    if (const base::Json* e = j.is_object() ? base::FindMember(j, "error") : nullptr;
        e != nullptr && e->is_string()) {
      msg = e->get<std::string>();
    }
  } catch (const base::Error&) {
    msg.clear();
  }
  // For example, a 502 with an HTML body gives "502 Bad Gateway".
  if (msg.empty()) msg = std::to_string(status) + " " + std::string(reply.reason());
  throw ApiError(status, std::move(msg));
}

Client ClientFor(const std::string& data_dir, const Found& server) {
  std::string token;
  try {
    token = instance::ReadToken(data_dir);
  } catch (const base::Error& e) {
    throw base::Error::wrap("API token", e);
  }
  return Client{server.base_url, std::move(token), server.port};
}

Client Connect(const std::string& data_dir, Found* found) {
  const instance::Running running = instance::FindRunning(base::Context::Background(), data_dir);
  if (!running.found) throw NotRunningError(data_dir);
  Found f{running.port, running.base_url, running.version};
  // Filled in before the token is read, so the caller has the server's details even when ClientFor
  // throws.
  if (found != nullptr) *found = f;
  return ClientFor(data_dir, f);
}

}  // namespace emberline::cmd
