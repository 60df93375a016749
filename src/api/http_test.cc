#include "api/http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "api/reply.h"
#include "api/test_support.h"
#include "base/json.h"

namespace emberline::api {
namespace {

using testing::Get;
using testing::ListenLoopback;
using testing::RawClient;

// Answers every request with what the server made of it.
std::shared_ptr<Handler> Echo() {
  return std::make_shared<FuncHandler>([](Exchange& ex) {
    base::Json j = {{"method", std::string(ex.request().method_string())},
                    {"path", ex.path()},
                    {"raw", ex.raw_path()},
                    {"query", ex.raw_query()},
                    {"body", ex.request().body().size()},
                    {"tooLarge", ex.body_too_large()}};
    WriteJSON(ex, http::status::ok, j);
  });
}

struct Running : testing::RunningServer {
  explicit Running(ServerOptions opts = {}, std::shared_ptr<Handler> h = Echo())
      : RunningServer(std::move(h), std::move(opts)) {}
};

base::Json Body(const std::optional<Response>& res) { return base::ParseJson(res->body()); }

TEST(HttpServerTest, KeepsConnectionsAliveAndAnswersHeadWithoutBody) {
  Running r;
  RawClient c(r.port);
  auto first = c.RoundTrip(Get("/a?x=1", r.port));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result(), http::status::ok);
  EXPECT_EQ(Body(first)["query"], "x=1");
  EXPECT_EQ(first->at(http::field::content_type), "application/json; charset=utf-8");

  auto head = c.RoundTrip("HEAD /a HTTP/1.1\r\nHost: h\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result(), http::status::ok);
  EXPECT_TRUE(head->body().empty());
  EXPECT_NE(head->at(http::field::content_length), "0");

  // The same connection still parses the next reply: no stray body bytes followed the HEAD reply.
  auto third = c.RoundTrip(Get("/b", r.port));
  ASSERT_TRUE(third);
  EXPECT_EQ(Body(third)["path"], "/b");
}

TEST(HttpServerTest, ClosesAfterReplyWhenClientAsksForIt) {
  Running r;
  RawClient c(r.port);
  ASSERT_TRUE(c.RoundTrip("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(c.Closed());
}

TEST(HttpServerTest, DecodesAndCleansThePathOnce) {
  Running r;
  struct Case {
    const char* target;
    const char* path;
  };
  for (const Case& k :
       {Case{"/%61pi/sessions", "/api/sessions"}, Case{"//api/sessions", "/api/sessions"},
        Case{"/x/../api/sessions", "/api/sessions"}, Case{"/api/./sessions/", "/api/sessions/"},
        Case{"/../..", "/"}, Case{"/a%2Fb", "/a/b"}, Case{"/api%2F..%2Fapi/ws", "/api/ws"}}) {
    RawClient c(r.port);
    auto res = c.RoundTrip(Get(k.target, r.port));
    ASSERT_TRUE(res) << k.target;
    EXPECT_EQ(Body(res)["path"], k.path) << k.target;
    EXPECT_EQ(Body(res)["raw"], std::string(k.target).substr(0, std::string(k.target).find('?')));
  }
  for (const char* bad : {"/%zz", "/%4", "api", "*"}) {
    RawClient c(r.port);
    auto res = c.RoundTrip(Get(bad, r.port));
    ASSERT_TRUE(res) << bad;
    EXPECT_EQ(res->result(), http::status::bad_request) << bad;
  }
}

TEST(HttpServerTest, QueryValueTakesTheFirstDecodedValue) {
  EXPECT_EQ(QueryValue("a=1&token=x%2By+z&token=2", "token"), "x+y z");
  EXPECT_EQ(QueryValue("token", "token"), "");
  EXPECT_EQ(QueryValue("tok=1", "token"), std::nullopt);
  EXPECT_EQ(QueryValue("", "token"), std::nullopt);
  EXPECT_EQ(QueryValue("t%6Fken=v&&", "token"), "v");
}

TEST(HttpServerTest, FlagsABodyOverTheLimitAndCloses) {
  Running r;
  auto post = [&](size_t n) {
    return "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           std::string(n, 'a');
  };
  RawClient ok(r.port);
  auto at_limit = ok.RoundTrip(post(kBodyLimit));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(Body(at_limit)["body"], kBodyLimit);
  EXPECT_EQ(Body(at_limit)["tooLarge"], false);

  RawClient big(r.port);
  auto over = big.RoundTrip(post(kBodyLimit + 1));
  ASSERT_TRUE(over);
  EXPECT_EQ(Body(over)["tooLarge"], true);
  EXPECT_EQ(Body(over)["body"], 0);
  EXPECT_TRUE(big.Closed());

  // Chunked bodies count the same way.
  RawClient chunked(r.port);
  std::string chunk(kBodyLimit / 2 + 1, 'b');
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  auto res = chunked.RoundTrip("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                               std::string(size) + chunk + "\r\n" + size + chunk + "\r\n0\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(Body(res)["tooLarge"], true);
}

TEST(HttpServerTest, RefusesConnectionsOfOtherUsersBeforeReading) {
  std::atomic<int> served{0};
  for (std::optional<uid_t> owner : {std::optional<uid_t>(geteuid() + 1), std::optional<uid_t>()}) {
    ServerOptions opts;
    opts.peer_owner = [owner](const tcp::endpoint& client, const tcp::endpoint& server) {
      EXPECT_EQ(server.address().to_string(), "127.0.0.1");
      EXPECT_NE(client.port(), server.port());
      return owner;
    };
    Running r(std::move(opts), std::make_shared<FuncHandler>([&](Exchange& ex) {
                ++served;
                WriteError(ex, http::status::ok, "served");
              }));
    RawClient c(r.port);
    auto res = c.Read();  // nothing sent
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result(), http::status::forbidden);
    EXPECT_EQ(Body(res)["error"], kForeignPeer);
    EXPECT_TRUE(c.Closed());
  }
  EXPECT_EQ(served, 0);
}

TEST(HttpServerTest, AdmitsTheOwnUserThroughTheSocketTables) {
  Running r;  // the default lookup reads /proc/net/tcp
  RawClient c(r.port);
  auto res = c.RoundTrip(Get("/", r.port));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::ok);
}

TEST(HttpServerTest, BlockingHandlersDoNotStallOtherRequestsAndSwapsKeepRequestsInFlight) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  auto old_handler = std::make_shared<FuncHandler>([&](Exchange& ex) {
    entered.set_value();
    released.wait();
    WriteError(ex, http::status::ok, "old");
  });
  Running r({}, old_handler);
  RawClient slow(r.port);
  slow.Send(Get("/slow", r.port));
  entered.get_future().wait();

  r.server.SetHandler(
      std::make_shared<FuncHandler>([](Exchange& ex) { WriteError(ex, http::status::ok, "new"); }));
  RawClient quick(r.port);
  auto res = quick.RoundTrip(Get("/quick", r.port));
  ASSERT_TRUE(res);
  EXPECT_EQ(Body(res)["error"], "new");

  release.set_value();
  auto late = slow.Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(Body(late)["error"], "old");
}

TEST(HttpServerTest, ShutdownWaitsForRequestsButNotForTakenOverConnections) {
  // The server outlives everything that holds a taken-over socket, so it is made first.
  Running r({}, nullptr);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<TakenConnection> taken;
  r.server.SetHandler(std::make_shared<FuncHandler>([&](Exchange& ex) {
    if (ex.path() == "/take") return taken.set_value(ex.TakeOver());
    if (ex.path() == "/slow") {
      entered.set_value();
      released.wait();
    }
    WriteError(ex, http::status::ok, ex.path());
  }));

  RawClient upgraded(r.port);
  upgraded.Send(Get("/take", r.port));
  TakenConnection conn = taken.get_future().get();
  RawClient idle(r.port);
  ASSERT_TRUE(idle.RoundTrip(Get("/quick", r.port)));
  RawClient busy(r.port);
  busy.Send(Get("/slow", r.port));
  entered.get_future().wait();

  auto shutdown = std::async(std::launch::async, [&] { return r.server.Shutdown(base::kSecond * 5); });
  EXPECT_TRUE(idle.Closed());
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  auto res = busy.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(Body(res)["error"], "/slow");
  EXPECT_FALSE(res->keep_alive());
  EXPECT_TRUE(shutdown.get());

  // The taken-over connection is still the taker's to use.
  boost::asio::write(conn.socket, boost::asio::buffer(std::string("still here")));
  char buf[10];
  boost::asio::read(upgraded.socket(), boost::asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 10), "still here");
  conn.context.cancel();
}

TEST(HttpServerTest, ClosesAConnectionThatSendsNoHeaderInTime) {
  ServerOptions opts;
  opts.header_timeout = std::chrono::milliseconds(100);
  Running r(std::move(opts));
  RawClient c(r.port);
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n");
  EXPECT_TRUE(c.Closed());
}

TEST(HttpServerTest, AnswersWithoutHandler500AndWithoutOne503) {
  Running none({}, nullptr);
  RawClient a(none.port);
  auto res = a.RoundTrip(Get("/", none.port));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::service_unavailable);

  Running silent({}, std::make_shared<FuncHandler>([](Exchange&) { throw std::runtime_error("boom"); }));
  RawClient b(silent.port);
  res = b.RoundTrip(Get("/", silent.port));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::internal_server_error);
}

}  // namespace
}  // namespace emberline::api
