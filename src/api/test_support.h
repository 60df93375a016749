#pragma once
// Test helpers for the HTTP server: a loopback listener and a raw-socket client that sends exactly the
// bytes given, so headers reach the server as written.

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "api/http.h"
#include "base/poll.h"

namespace emberline::api::testing {

/// Whether the condition, which other threads make true, holds before the time is up; it is looked at
/// every millisecond. The default time is one that a loaded machine meets.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::nanoseconds timeout = std::chrono::seconds(30)) {
  return base::PollUntil(done, timeout, std::chrono::milliseconds(1));
}

/// A listening socket on 127.0.0.1 at a free port; the descriptor is for Server::Serve.
inline int ListenLoopback() {
  boost::asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.release();
}

/// A loopback port that is free now; another program may take it before it is used.
inline uint16_t FreePort() {
  boost::asio::io_context ioc;
  const tcp::acceptor acceptor(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

/// A server on a loopback port with the handler set.
struct RunningServer {
  explicit RunningServer(std::shared_ptr<Handler> handler, ServerOptions opts = {})
      : server(std::move(opts)) {
    server.SetHandler(std::move(handler));
    server.Serve(ListenLoopback());
    port = server.port();
  }
  Server server;
  uint16_t port = 0;
};

/// One client connection that writes raw bytes and reads whole responses.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }

  void Send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  /// Reads one response; nullopt when the connection ended first. `head` reads a reply to HEAD.
  std::optional<http::response<http::string_body>> Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(head);
    boost::beast::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }

  /// As Read, once the first bytes came within `limit`; nullopt when none did. Only for a client whose
  /// earlier replies were each read to their end (bytes it holds already are not waited for).
  std::optional<http::response<http::string_body>> ReadWithin(std::chrono::milliseconds limit,
                                                              bool head = false) {
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    return Read(head);
  }

  /// Sends the bytes and reads one response.
  std::optional<http::response<http::string_body>> RoundTrip(std::string_view bytes, bool head = false) {
    Send(bytes);
    return Read(head);
  }

  /// Whether the server closed the connection (reads until end or error).
  bool Closed() {
    char c;
    boost::beast::error_code ec;
    socket_.read_some(boost::asio::buffer(&c, 1), ec);
    return bool(ec);
  }

  tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context ioc_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

/// An Exchange without a connection, for code that only reads the request and replies: it records the
/// reply.
class FakeExchange : public Exchange {
 public:
  explicit FakeExchange(Request req, bool too_large = false) : req_(std::move(req)), too_large_(too_large) {
    std::string_view target = req_.target();
    size_t q = target.find('?');
    raw_path_ = std::string(target.substr(0, q));
    if (q != std::string_view::npos) raw_query_ = std::string(target.substr(q + 1));
    path_ = CleanPath(DecodePath(raw_path_).value_or(raw_path_));
  }
  /// A request with the method, target and body.
  FakeExchange(http::verb method, std::string_view target, std::string body = {})
      : FakeExchange(MakeRequest(method, target, std::move(body))) {}

  Request& request() override { return req_; }
  const std::string& path() const override { return path_; }
  const std::string& raw_path() const override { return raw_path_; }
  const std::string& raw_query() const override { return raw_query_; }
  const tcp::endpoint& peer() const override { return peer_; }
  const tcp::endpoint& local() const override { return peer_; }
  const base::Context& context() const override { return ctx_; }
  bool body_too_large() const override { return too_large_; }
  bool ReplyThen(Response response, Written written) override {
    if (reply) return false;
    reply = std::move(response);
    if (written) written(true);
    return true;
  }
  bool ReplyView(Response head, std::string_view body, std::shared_ptr<const void> keep) override {
    if (reply) return false;
    view = body;
    kept = std::move(keep);
    head.body() = std::string(body);
    return ReplyThen(std::move(head), nullptr);
  }
  bool ReplyPieces(Response, NextPiece, Written) override {
    throw std::logic_error("a fake exchange has no connection to write pieces on");
  }
  bool replied() const override { return reply.has_value(); }
  /// The fake itself, owned by its maker.
  std::shared_ptr<Exchange> Defer() override { return {std::shared_ptr<void>(), this}; }
  boost::asio::any_io_executor executor() override {
    throw std::logic_error("a fake exchange has no connection");
  }
  TakenConnection TakeOver() override { throw std::logic_error("a fake exchange has no connection"); }
  bool taken_over() const override { return false; }

  std::optional<Response> reply;
  /// For a reply by ReplyView: where its body's bytes lay, and what kept them alive.
  std::optional<std::string_view> view;
  std::shared_ptr<const void> kept;

 private:
  static Request MakeRequest(http::verb method, std::string_view target, std::string body) {
    Request req{method, target, 11};
    req.body() = std::move(body);
    return req;
  }

  Request req_;
  bool too_large_;
  std::string path_, raw_path_, raw_query_;
  tcp::endpoint peer_;
  base::Context ctx_;
};

/// A GET request for the target with the given extra header lines (each ending in "\r\n").
inline std::string Get(std::string_view target, uint16_t port, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         std::string(extra) + "\r\n";
}

}  // namespace emberline::api::testing
