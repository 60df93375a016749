// Proxy mode as its users meet it: a real `emberline serve` for a second data directory in front of the
// server that runs the scheduler (a real one, or a stand-in of this process that answers as no real one
// does), driven over loopback by clients that send exactly the bytes given.

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "fake_holder.h"
#include "server_support.h"

namespace emberline::e2e {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using api::testing::RawClient;
using tcp = boost::asio::ip::tcp;

class ProxyE2ETest : public ::testing::Test {
 protected:
  // `emberline serve` for another data directory of the user, which finds the scheduler held and
  // forwards; false when it did not come up so.
  bool StartProxy() {
    proxy_ = std::make_unique<Program>(
        user_, std::vector<std::string>{"serve", "--data-dir", user_.Path("other")}, user_.Path("proxy.log"));
    port_ = proxy_->ServingPort();
    if (port_ == 0 || !proxy_->WaitForLog("forwarding to it")) return false;
    token_ = TokenOf(user_.Path("other"));
    return true;
  }

  // A request to the proxy with its token; `extra` header lines end in "\r\n".
  [[nodiscard]] std::string Request(std::string_view method, std::string_view target,
                                    std::string_view extra = {}) const {
    return std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Emberline-Token: " + token_ +
           "\r\n" + std::string(extra) + "\r\n";
  }

  User user_;
  std::unique_ptr<Program> proxy_;
  uint16_t port_ = 0;
  std::string token_;
};

TEST_F(ProxyE2ETest, HeadAndAnExpectedBodyGetTheHoldersAnswerAtOnce) {
  Program holder(user_, {"serve"}, user_.Path("holder.log"));
  const uint16_t holder_port = holder.ServingPort();
  ASSERT_NE(holder_port, 0);
  const std::string holder_token = TokenOf(user_.DataDir());
  ASSERT_TRUE(StartProxy());

  RawClient direct(holder_port);
  RawClient through(port_);
  for (const char* path : {"/api/settings", "/api/sessions", "/api/info", "/api/projects", "/api/ledger"}) {
    SCOPED_TRACE(path);
    direct.Send("HEAD " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(holder_port) +
                "\r\nX-Emberline-Token: " + holder_token + "\r\n\r\n");
    const auto want = direct.ReadWithin(5s, true);
    ASSERT_TRUE(want);
    through.Send(Request("HEAD", path));
    const auto got = through.ReadWithin(5s, true);
    ASSERT_TRUE(got) << "no answer to HEAD through the proxy";
    EXPECT_EQ(got->result_int(), 200);
    EXPECT_TRUE(got->body().empty());
    EXPECT_NE((*want)[http::field::content_length], "");
    EXPECT_EQ((*got)[http::field::content_length], (*want)[http::field::content_length])
        << "the length a GET would get";
  }
  // The same connection reads its next answer in step: nothing followed the HEAD answers.
  through.Send(Request("GET", "/api/settings"));
  const auto settings = through.ReadWithin(5s);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->result_int(), 200);
  EXPECT_TRUE(base::Json::parse(settings->body()).contains("marginMin"));

  // A body sent only once it is asked for: one "100 Continue", then the holder's own answer.
  const std::string body = R"({"marginMin":6})";
  RawClient put(port_);
  put.Send(Request("PUT", "/api/settings",
                   "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nExpect: 100-continue\r\n"));
  const auto go_on = put.ReadWithin(5s);
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->result_int(), 100);
  put.Send(body);
  const auto changed = put.ReadWithin(5s);
  ASSERT_TRUE(changed) << "no final answer after the \"100 Continue\"";
  EXPECT_EQ(changed->result_int(), 200) << changed->body();
  EXPECT_EQ(base::Json::parse(changed->body())["marginMin"], 6);
  // No second "100 Continue" waits on the connection: the next answer read is the next request's.
  put.Send(Request("GET", "/api/health"));
  const auto health = put.ReadWithin(5s);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->result_int(), 200);
  EXPECT_EQ(base::Json::parse(health->body())["port"], port_);
  EXPECT_EQ(Call(holder_port, "GET", "/api/settings", holder_token).Json()["marginMin"], 6);
}

TEST_F(ProxyE2ETest, TheHoldersFinalAnswerReachesTheClientPastItsInterimOnes) {
  std::mutex mu;
  std::vector<base::Fd> kept;  // guarded by mu: connections the holder keeps open after its answer
  FakeHolder holder(user_, [&](api::Exchange& ex) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n";
    std::string bytes;
    if (ex.path() == "/api/early") {
      bytes = "HTTP/1.1 103 Early Hints\r\nLink: </app.js>; rel=preload\r\n\r\n" + ok + R"({"one":"103"})";
    } else if (ex.path() == "/api/continue") {
      bytes = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + ok + R"({"one":"100"})";
    } else if (ex.path() == "/api/kept-chunked") {
      // HEAD of a body a GET would get in chunks: the head alone, and the connection kept.
      bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    } else {
      // HEAD: the length a GET would get, no body, and the connection kept.
      bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1234\r\n\r\n";
    }
    base::Fd fd = TakeSocket(ex);
    SendAll(fd.get(), bytes);
    std::lock_guard lock(mu);
    kept.push_back(std::move(fd));
  });
  ASSERT_TRUE(StartProxy());

  RawClient client(port_);
  for (const char* path : {"/api/early", "/api/continue"}) {
    SCOPED_TRACE(path);
    client.Send(Request("GET", path));
    const auto res = client.ReadWithin(5s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200) << "an interim answer is never the final one";
    EXPECT_EQ(res->body().size(), 13u) << res->body();
  }
  struct Head {
    const char* path;
    const char* length;
    bool chunked;
  };
  for (const Head& h : {Head{"/api/kept", "1234", false}, Head{"/api/kept-chunked", "", true}}) {
    SCOPED_TRACE(h.path);
    client.Send(Request("HEAD", h.path));
    const auto head = client.ReadWithin(5s, true);
    ASSERT_TRUE(head) << "no answer to HEAD while the holder keeps its connection";
    EXPECT_EQ(head->result_int(), 200);
    EXPECT_EQ((*head)[http::field::content_length], h.length);
    EXPECT_EQ(head->chunked(), h.chunked) << "the framing a GET would get";
    // In step on the same connection: nothing followed the head, not even a last chunk.
    client.Send(Request("GET", "/api/early"));
    const auto again = client.ReadWithin(5s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->result_int(), 200);
    EXPECT_EQ(again->body(), R"({"one":"103"})");
  }
}

// A holder that holds every request it gets, unanswered until it is destroyed.
class HoldingHolder {
 public:
  explicit HoldingHolder(const User& user)
      : fake_(user, [this](api::Exchange& ex) {
          std::lock_guard lock(mu_);
          held_.push_back(ex.Defer());
        }) {}
  // The handles go while the server still runs.
  ~HoldingHolder() {
    std::vector<std::shared_ptr<api::Exchange>> drop;
    std::lock_guard lock(mu_);
    drop.swap(held_);
  }
  HoldingHolder(const HoldingHolder&) = delete;
  HoldingHolder& operator=(const HoldingHolder&) = delete;

  [[nodiscard]] int held() {
    std::lock_guard lock(mu_);
    return static_cast<int>(held_.size());
  }
  // Held requests whose client, the proxy's connection, went away.
  [[nodiscard]] int left() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& ex : held_) n += ex->context().Done() ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<api::Exchange>> held_;  // guarded by mu_
  FakeHolder fake_;
};

TEST_F(ProxyE2ETest, AClientThatLeavesLetsItsForwardAndItsUpstreamConnectionGo) {
  constexpr int kClients = 50;
  HoldingHolder holder(user_);
  ASSERT_TRUE(StartProxy());
  ASSERT_EQ(TcpConnections(proxy_->pid()), 0);

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    clients.back()->Send(Request("GET", "/api/sessions"));
  }
  ASSERT_TRUE(WaitFor([&] { return holder.held() == kClients; }, 20s)) << holder.held();
  EXPECT_EQ(TcpConnections(proxy_->pid()), 2 * kClients) << "a client's and an upstream connection each";

  clients.clear();
  EXPECT_TRUE(WaitFor([&] { return holder.left() == kClients; }, 10s))
      << holder.left() << " of " << kClients << " upstream connections let go";
  EXPECT_TRUE(WaitFor([&] { return TcpConnections(proxy_->pid()) == 0; }, 10s))
      << TcpConnections(proxy_->pid()) << " connections still open";
  EXPECT_EQ(proxy_->Log().find("level=WARN"), std::string::npos) << "a client that leaves is no failure";
}

// What a client read of a long reply: whether it came whole, its body's size, whether every byte was the
// pattern's, and whether it came chunked.
struct Streamed {
  bool whole = false;
  uint64_t size = 0;
  bool pattern = true;
  bool chunked = false;
};

// Reads one reply as it comes, without holding it; `most` bytes of its body at most.
Streamed ReadStreamed(tcp::socket& socket, uint64_t most = UINT64_MAX) {
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  beast::error_code ec;
  http::read_header(socket, buffer, parser, ec);
  Streamed r;
  if (ec || parser.get().result_int() != 200) return r;
  r.chunked = parser.chunked();
  std::vector<char> piece(kMostAtOnce);
  while (!parser.is_done() && r.size < most) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    http::read(socket, buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return r;
    const size_t got = piece.size() - parser.get().body().size;
    r.pattern = r.pattern && std::memcmp(piece.data(), PatternFrom(r.size), got) == 0;
    r.size += got;
  }
  r.whole = parser.is_done();
  return r;
}

// A client whose receive buffer is small, so that what it does not read stays with the proxy.
std::unique_ptr<tcp::socket> SlowClient(boost::asio::io_context& ioc, uint16_t port) {
  auto s = std::make_unique<tcp::socket>(ioc);
  s->open(tcp::v4());
  s->set_option(boost::asio::socket_base::receive_buffer_size(64 << 10));
  s->connect({boost::asio::ip::make_address("127.0.0.1"), port});
  return s;
}

TEST_F(ProxyE2ETest, TheHoldersBodyGoesAsTheClientTakesItAndABrokenOneStaysBroken) {
  constexpr uint64_t kLong = uint64_t{128} << 20;
  constexpr uint64_t kShort = uint64_t{8} << 20;
  LongReplies writers;
  FakeHolder holder(user_, [&](api::Exchange& ex) {
    const std::string path = ex.path();
    base::Fd fd = TakeSocket(ex);
    if (path == "/api/long") return writers.Start(std::move(fd), kLong, false);
    if (path == "/api/chunked") return writers.Start(std::move(fd), kShort, true);
    if (path == "/api/dies") return writers.Start(std::move(fd), kShort, false, 1 << 20);
    writers.Start(std::move(fd), kShort, true, 1 << 20);  // dies, chunked
  });
  ASSERT_TRUE(StartProxy());
  boost::asio::io_context ioc;

  // A client that reads nothing holds the holder back: the proxy reads on only as the client takes.
  auto slow = SlowClient(ioc, port_);
  boost::asio::write(*slow, boost::asio::buffer(Request("GET", "/api/long")));
  uint64_t settled = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        const uint64_t now = writers.written();
        const bool same = now == settled && now > 0;
        settled = now;
        std::this_thread::sleep_for(300ms);
        return same;
      },
      30s));
  EXPECT_LT(settled, kLong / 2) << "the proxy read " << settled << " bytes for a client that read none";
  const Streamed whole = ReadStreamed(*slow);
  EXPECT_TRUE(whole.whole);
  EXPECT_EQ(whole.size, kLong);
  EXPECT_TRUE(whole.pattern);
  EXPECT_FALSE(whole.chunked) << "the holder's length goes on";

  // A body of no given length goes chunked, whole; one that breaks off never reads as whole.
  struct Case {
    const char* path;
    bool whole;
  };
  for (const Case& c :
       {Case{"/api/chunked", true}, Case{"/api/dies", false}, Case{"/api/dies-chunked", false}}) {
    SCOPED_TRACE(c.path);
    RawClient client(port_);
    client.Send(Request("GET", c.path));
    const Streamed got = ReadStreamed(client.socket());
    EXPECT_EQ(got.whole, c.whole);
    EXPECT_TRUE(got.pattern);
    if (c.whole) {
      EXPECT_EQ(got.size, kShort);
      EXPECT_TRUE(got.chunked);
    }
  }

  // An HTTP/1.0 client gets the holder's chunked body until the connection closes; one that closes its
  // own side while the body goes out gets a reset, never that close, which it would read as the end.
  {
    auto half = SlowClient(ioc, port_);
    boost::asio::write(
        *half, boost::asio::buffer("GET /api/chunked HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                   "\r\nX-Emberline-Token: " + token_ + "\r\n\r\n"));
    std::vector<char> buf(1 << 16);
    uint64_t got = 0;
    beast::error_code ec;
    while (!ec && got < (1 << 20)) got += half->read_some(boost::asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << ec.message();
    half->shutdown(tcp::socket::shutdown_send);
    while (!ec) got += half->read_some(boost::asio::buffer(buf), ec);
    EXPECT_EQ(ec, boost::asio::error::connection_reset) << ec.message() << " after " << got << " bytes";
    EXPECT_LT(got, kShort);
  }

  // A client that leaves mid-body: the proxy lets the holder's connection go.
  const int failed = writers.failed();
  auto leaving = SlowClient(ioc, port_);
  boost::asio::write(*leaving, boost::asio::buffer(Request("GET", "/api/long")));
  EXPECT_FALSE(ReadStreamed(*leaving, 1 << 20).whole);
  leaving.reset();
  EXPECT_TRUE(WaitFor([&] { return writers.failed() > failed; }, 15s)) << "the holder still writes";
}

}  // namespace
}  // namespace emberline::e2e
