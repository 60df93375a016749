#include "api/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/reply.h"
#include "api/test_support.h"

namespace emberline::api {
namespace {

using testing::Get;
using testing::RawClient;
using testing::RunningServer;

// Differs from the "own" that clients send, so a check can tell whether the proxy replaced a token
// or let the client's pass.
constexpr const char* kToken = "upstream-token-0123456789abcdef0123456789";

// An upstream that records the last request it got and answers 200 with a body and hop-by-hop headers.
struct Upstream {
  // The mutex and the record stand before the server because its handler uses them through `this`:
  // members are built in order and destroyed in reverse, so both exist for as long as the server
  // does.
  std::mutex mu;
  std::optional<Request> seen;  // guarded by mu
  RunningServer server{std::make_shared<FuncHandler>([this](Exchange& ex) {
    {
      // The copy is stored before the reply goes out, so a test that has read its answer finds the
      // request already recorded. The inner scope releases the lock before the reply is sent.
      std::lock_guard lock(mu);
      seen = ex.request();
    }
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.set("Keep-Alive", "timeout=5");
    res.body() = R"({"ok":true})";
    ex.Reply(std::move(res));
  })};

  // Returns a copy taken under the lock, or an empty Request when nothing has arrived. A check
  // that a header is absent therefore also passes when the upstream was never reached.
  Request Seen() {
    std::lock_guard lock(mu);
    return seen.value_or(Request{});
  }
};

// A proxy whose upstream port always counts as this user's own, so the result does not depend on
// what the kernel reports about listeners.
struct Proxied {
  explicit Proxied(std::function<Target()> upstream) {
    ProxyOptions o;
    o.upstream = std::move(upstream);
    o.listener = [](uint16_t) { return Listener::kOwn; };
    handler = NewProxy(std::move(o));
  }
  std::shared_ptr<Handler> handler;
};

TEST(ProxyTest, ForwardsWithTheUpstreamsHostTokenAndOrigin) {
  Upstream up;
  Proxied p([&] { return Target{up.server.port, kToken}; });
  RunningServer proxy(p.handler);
  RawClient client(proxy.port);
  // The request carries one sample of each kind of header the proxy must change or drop, plus
  // "Accept", which must survive. "token" stands between two other keys so that the sorting of the
  // query shows as well.
  const auto res = client.RoundTrip(Get(
      "/api/sessions/claude%3Aabc?b=2&token=own&a=x+y", proxy.port,
      "Origin: http://127.0.0.1:" + std::to_string(proxy.port) +
          "\r\nCookie: c=1\r\nReferer: http://x/\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n"
          "Sec-Fetch-Dest: empty\r\nSec-Fetch-User: ?1\r\nX-Forwarded-For: 10.0.0.1\r\n"
          "X-Emberline-Token: own\r\nAccept: application/json\r\nExpect: 100-continue\r\n"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::ok);
  EXPECT_EQ(res->body(), R"({"ok":true})");
  EXPECT_EQ(res->count("Keep-Alive"), 0u) << "hop-by-hop headers stop at the proxy";

  const Request seen = up.Seen();
  const std::string host = "127.0.0.1:" + std::to_string(up.server.port);
  // The path keeps its "%3A" as sent, while the query is decoded, sorted and encoded again: b,
  // token, a becomes a, b, token, and "x+y" is read as "x y" and written back as "x+y".
  EXPECT_EQ(seen.target(), "/api/sessions/claude%3Aabc?a=x+y&b=2&token=" + std::string(kToken));
  EXPECT_EQ(seen[http::field::host], host);
  EXPECT_EQ(seen["X-Emberline-Token"], kToken);
  EXPECT_EQ(seen[http::field::origin], "http://" + host);
  EXPECT_EQ(seen[http::field::accept], "application/json");
  for (const char* gone : {"Cookie", "Referer", "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-Dest",
                           "Sec-Fetch-User", "X-Forwarded-For", "Expect"}) {
    EXPECT_EQ(seen.count(gone), 0u) << gone;
  }
}

// An upstream that answers every connection's first request with the bytes given, and keeps the
// connection open until it is destroyed.
struct RawUpstream {
  // Port 0 lets the system choose a free port, which is read back before the thread starts. The
  // thread uses the other members, so it is started last, in the constructor's body.
  explicit RawUpstream(std::string reply)
      : acceptor(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor.local_endpoint().port();
    thread = std::thread([this, reply = std::move(reply)] {
      while (!stop) {
        boost::system::error_code ec;
        tcp::socket s(ioc);
        acceptor.accept(s, ec);
        if (ec || stop) return;
        // One read is enough to wait for the request; its content does not matter, as the reply is
        // fixed.
        char buf[4096];
        (void)s.read_some(boost::asio::buffer(buf), ec);
        boost::asio::write(s, boost::asio::buffer(reply), ec);
        // Keeping the socket stops it from closing at the end of the loop body. A close would end
        // the reply at once, where the stall test needs silence on an open connection.
        kept.push_back(std::move(s));
      }
    });
  }
  ~RawUpstream() {
    // The flag must be set before the wake-up connection: the thread checks it right after accept
    // returns, and would otherwise serve that connection and could then block in the next accept
    // with nobody left to wake it.
    stop = true;
    RawClient wake(port);  // ends the accept that waits
    thread.join();
  }
  std::atomic<bool> stop{false};
  boost::asio::io_context ioc;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::vector<tcp::socket> kept;  // the thread's
  std::thread thread;
};

TEST(ProxyTest, AnswersBadGatewayWithoutAUsableUpstream) {
  Upstream up;
  // A reply whose header field is too long to be held.
  RawUpstream garbled("HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') +
                      "\r\nContent-Length: 2\r\n\r\n{}");
  // Captured by reference in the "itself" case, because the port is known only once that round's
  // server runs; the loop fills it in before the client connects.
  uint16_t self_port = 0;
  const uint16_t dead_port = [] {
    boost::asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();  // closed again at once: nobody listens there
  }();
  // Who listens on the upstream's port: nullopt asks the kernel, as the proxy does by default.
  struct Case {
    const char* name;
    std::function<Target()> upstream;
    std::optional<Listener> listener = Listener::kOwn;
    // What the log line says happened.
    std::string logged;
  };
  const std::string dead = std::to_string(dead_port);
  const std::vector<Case> cases = {
      {"lookup fails", []() -> Target { throw base::Error("no scheduler server found"); }, Listener::kOwn,
       "no scheduler server found"},
      {"no port",
       [] {
         return Target{0, kToken};
       },
       Listener::kOwn, ErrUpstreamUnreachable.text},
      {"upstream gone",
       [&] {
         return Target{dead_port, kToken};
       },
       Listener::kOwn, "Connection refused"},
      {"nothing listens, as the kernel tells",
       [&] {
         return Target{dead_port, kToken};
       },
       std::nullopt, "nothing listens on port " + dead + " (connection refused)"},
      {"itself",
       [&] {
         return Target{self_port, kToken};
       },
       Listener::kOwn, "this server itself"},
      {"another user's listener",
       [&] {
         return Target{up.server.port, kToken};
       },
       Listener::kForeign, "does not belong to this user"},
      {"a reply that cannot be read",
       [&] {
         return Target{garbled.port, kToken};
       },
       Listener::kOwn, "header limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the round's server, since the logger writes to both through references from
    // the proxy's handler.
    std::mutex log_mu;
    std::string log;  // guarded by log_mu
    ProxyOptions o;
    o.upstream = c.upstream;
    // With nullopt the option stays unset, which leaves the proxy's default lookup in place.
    if (c.listener) o.listener = [l = *c.listener](uint16_t) { return l; };
    o.log = base::Logger(
        [&](std::string_view line) {
          std::lock_guard lock(log_mu);
          log += line;
        },
        base::LogLevel::kWarn);
    // The proxy's options need the port of the server it runs in, so the server starts with an
    // empty handler and gets the real one before any client connects.
    RunningServer proxy(std::make_shared<FuncHandler>([](Exchange&) {}));
    self_port = proxy.port;
    o.self_port = proxy.port;
    proxy.server.SetHandler(NewProxy(std::move(o)));
    RawClient client(proxy.port);
    const auto res = client.RoundTrip(Get("/api/sessions", proxy.port));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result(), http::status::bad_gateway);
    // The client sees the same text whatever went wrong; the cause appears only in the log, which
    // is checked next.
    EXPECT_EQ(res->body(), "{\"error\":\"The emberline server that runs the scheduler is not answering\"}\n");
    {
      std::lock_guard lock(log_mu);
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    // The proxy goes on.
    RawClient next(proxy.port);
    EXPECT_TRUE(next.RoundTrip(Get("/api/sessions", proxy.port)));
  }
  // Only the foreign-listener case points at this upstream, so any token recorded here would have
  // come from that case.
  EXPECT_FALSE(up.Seen().count("X-Emberline-Token")) << "the token never went to a foreign listener";
}

TEST(ProxyTest, ABodyTheUpstreamStopsSendingBreaksOffAfterTheReplyTime) {
  RawUpstream stalled("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  ProxyOptions o;
  o.upstream = [&] { return Target{stalled.port, kToken}; };
  o.listener = [](uint16_t) { return Listener::kOwn; };
  // Short, so that the test ends soon: the upstream sends its head and three bytes, then nothing,
  // and the wait for the next piece of the body runs out.
  o.reply_timeout = std::chrono::milliseconds(200);
  RunningServer proxy(NewProxy(std::move(o)));
  RawClient client(proxy.port);
  client.Send(Get("/api/sessions", proxy.port));
  EXPECT_FALSE(client.Read()) << "three bytes of ten must not read as a whole reply";
}

TEST(ProxyTest, PassesUpgradesThroughBothWays) {
  // An upstream that switches protocols, sends a greeting and then echoes what it reads.
  RunningServer up(std::make_shared<FuncHandler>([](Exchange& ex) {
    const std::string token(ex.request()["X-Emberline-Token"]);
    const std::string query = ex.raw_query();
    TakenConnection c = ex.TakeOver();
    const std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    // The greeting goes out in the same write as the 101 head, so the proxy may read both at once
    // and must pass on the bytes that follow the head.
    boost::asio::write(c.socket, boost::asio::buffer(head + "hello " + token + " " + query + "\n"));
    char buf[64];
    boost::beast::error_code ec;
    const size_t n = c.socket.read_some(boost::asio::buffer(buf), ec);
    if (!ec) boost::asio::write(c.socket, boost::asio::buffer(buf, n), ec);
    c.context.cancel();
  }));
  Proxied p([&] { return Target{up.port, kToken}; });
  RunningServer proxy(p.handler);
  // "Connection" is a list, whose lines count as one.
  for (const char* connection :
       {"Connection: Upgrade\r\n", "Connection: keep-alive\r\nConnection: upgrade\r\n"}) {
    SCOPED_TRACE(connection);
    RawClient client(proxy.port);
    client.Send(Get("/api/ws?token=own", proxy.port, std::string(connection) + "Upgrade: websocket\r\n"));
    std::string got;
    char buf[256];
    // The greeting repeats the header's token and the query as the upstream got them, so one
    // string proves that both were rewritten on an upgrade too; the client sent "token=own" and no
    // token header.
    const std::string want = "hello " + std::string(kToken) + " token=" + kToken + "\n";
    // A stream keeps no message borders, so the head and greeting may come in several reads and
    // are gathered until complete.
    while (got.find(want) == std::string::npos) {
      boost::beast::error_code ec;
      const size_t n = client.socket().read_some(boost::asio::buffer(buf), ec);
      ASSERT_FALSE(ec) << ec.message() << " after " << got;
      got.append(buf, n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
    client.Send("echo me");
    std::string echo;
    while (echo.size() < 7) {
      boost::beast::error_code ec;
      const size_t n = client.socket().read_some(boost::asio::buffer(buf), ec);
      ASSERT_FALSE(ec) << ec.message();
      echo.append(buf, n);
    }
    EXPECT_EQ(echo, "echo me");
  }
}

// Holds 40 forwards open on a proxy server with at most two workers. If a waiting forward kept its
// worker, no more than two would reach the upstream and the wait below would fail.
TEST(ProxyTest, RequestsTheUpstreamHoldsTakeNoWorker) {
  constexpr int kHeld = 40;
  // An upstream that holds every request until told to answer; it defers them, so it has room for all.
  std::mutex mu;
  std::vector<std::shared_ptr<Exchange>> held;  // guarded by mu
  RunningServer up(std::make_shared<FuncHandler>([&](Exchange& ex) {
    std::lock_guard lock(mu);
    held.push_back(ex.Defer());
  }));
  Proxied p([&] { return Target{up.port, kToken}; });
  ServerOptions opts;
  opts.min_workers = 1;
  opts.max_workers = 2;
  RunningServer proxy(std::make_shared<FuncHandler>([&](Exchange& ex) {
                        // "/own" is answered by the proxy's server itself, which shows whether a
                        // worker is still free while the forwards wait.
                        if (ex.path() != "/own") return p.handler->Serve(ex);
                        WriteError(ex, http::status::ok, "own");
                      }),
                      std::move(opts));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kHeld; ++i) {
    clients.push_back(std::make_unique<RawClient>(proxy.port));
    clients.back()->Send(Get("/api/x/" + std::to_string(i), proxy.port));
  }
  // Every forwarded request reaches the upstream, though the proxy has two workers.
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return held.size() == kHeld;
  }));
  RawClient own(proxy.port);
  const auto mine = own.RoundTrip(Get("/own", proxy.port));
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->result(), http::status::ok);

  {
    std::lock_guard lock(mu);
    // Each reply carries its request's path, because requests may arrive in another order than the
    // clients were created, and each client must get the answer to its own.
    for (auto& ex : held) WriteError(*ex, http::status::ok, ex->path());
    held.clear();
  }
  for (int i = 0; i < kHeld; ++i) {
    const auto res = clients[i]->Read();
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->result(), http::status::ok);
    // The closing quote is part of the search, so that "/api/x/1" does not match inside
    // "/api/x/10".
    EXPECT_NE(res->body().find("/api/x/" + std::to_string(i) + "\""), std::string::npos) << res->body();
  }
}

TEST(ProxyTest, ReplacesTheTokenOfTheQueryAndKeepsTheRest) {
  EXPECT_EQ(ReplaceQueryValue("token=a&token=b&x=1", "token", "T"), "token=T&x=1");
  // "%zz" is no valid escape, so that pair is dropped, and "token=a" gives way to the new value,
  // whose space is written as "+".
  EXPECT_EQ(ReplaceQueryValue("passive=1&token=%zz&token=a", "token", "T k"), "passive=1&token=T+k");
  // A name that is missing from the query is added, and a key without "=" gains one. "%2B" is
  // decoded to a plus sign and escaped again, since a bare "+" would mean a space.
  EXPECT_EQ(ReplaceQueryValue("b=%2B&a", "token", "T"), "a=&b=%2B&token=T");
}

}  // namespace
}  // namespace emberline::api
