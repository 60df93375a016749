#include "api/ws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/test_support.h"
#include "api/ws_fake.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "model/errors.h"
#include "model/json.h"

namespace emberline::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using testing::FakeProjectsService;
using testing::FakeService;
using testing::WaitUntil;

/// A status notifier like the updater's: callbacks called with a status's JSON.
class FakeNotifier {
 public:
  StatusSubscribe subscribe() {
    return [this](std::function<void(std::string)> cb) {
      std::lock_guard lock(mu_);
      int id = next_++;
      callbacks_.emplace_back(id, std::move(cb));
      return [this, id] {
        std::lock_guard lock(mu_);
        std::erase_if(callbacks_, [&](const auto& c) { return c.first == id; });
      };
    };
  }
  void Notify(const std::string& json) {
    std::lock_guard lock(mu_);
    for (auto& [id, cb] : callbacks_) cb(json);
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return callbacks_.size();
  }

 private:
  std::mutex mu_;
  int next_ = 0;
  std::vector<std::pair<int, std::function<void(std::string)>>> callbacks_;
};

/// A WebSocket client over Beast, reading synchronously.
class Client {
 public:
  explicit Client(uint16_t port, std::string_view target = "/api/ws") : ws_(ioc_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
  }
  /// The next message; empty when the stream ended (see reason()).
  std::optional<std::string> Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      error_ = ec;
      return std::nullopt;
    }
    return beast::buffers_to_string(buf.data());
  }
  /// The next message, or a text saying how the stream ended.
  std::string Next() {
    auto msg = Read();
    return msg ? *msg : "<ended: " + error_.message() + ">";
  }
  std::string ReadType() {
    auto msg = Read();
    if (!msg) return "<ended: " + error_.message() + ">";
    return base::ParseJson(*msg).at("type").get<std::string>();
  }
  void Write(std::string_view text) { ws_.write(asio::buffer(text)); }
  /// Every frame left in the socket until the server closed it, as (opcode, payload), read without the
  /// WebSocket layer (server frames are never masked).
  std::vector<std::pair<int, std::string>> RawFrames() {
    std::string bytes;
    char buf[65536];
    beast::error_code ec;
    while (!ec) {
      size_t n = beast::get_lowest_layer(ws_).read_some(asio::buffer(buf), ec);
      bytes.append(buf, n);
    }
    std::vector<std::pair<int, std::string>> frames;
    size_t i = 0;
    while (i + 2 <= bytes.size()) {
      int opcode = bytes[i] & 0x0f;
      uint64_t len = bytes[i + 1] & 0x7f;
      i += 2;
      int ext = len == 126 ? 2 : len == 127 ? 8 : 0;
      if (ext > 0) {
        len = 0;
        for (int k = 0; k < ext; ++k) len = (len << 8) | static_cast<unsigned char>(bytes[i + k]);
        i += ext;
      }
      if (i + len > bytes.size()) break;
      frames.emplace_back(opcode, bytes.substr(i, len));
      i += len;
    }
    return frames;
  }
  [[nodiscard]] const websocket::close_reason& reason() const { return ws_.reason(); }
  [[nodiscard]] beast::error_code error() const { return error_; }
  void Close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::error_code error_;
};

class StreamTest : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<FakeService> service, EventStreamOptions o = {}) {
    service_ = service;
    o.service = service;
    if (o.version.empty()) o.version = "1.2.3";
    if (o.info_json == "{}") o.info_json = R"({"name":"emberline","version":"1.2.3"})";
    streams_ = std::make_shared<EventStreams>(std::move(o));
    ServerOptions so;
    so.base_context = base_.ctx;
    so.peer_owner = [](const tcp::endpoint&, const tcp::endpoint&) {
      return std::optional<uid_t>(geteuid());
    };
    server_ = std::make_unique<Server>(std::move(so));
    server_->SetHandler(std::make_shared<FuncHandler>([s = streams_](Exchange& ex) { s->Serve(ex); }));
    server_->Serve(testing::ListenLoopback());
  }
  uint16_t port() const { return server_->port(); }

  /// Waits until `n` streams have joined, so what is published next reaches them: one subscription to
  /// the service serves them all.
  void WaitOpen(size_t n) {
    ASSERT_TRUE(WaitUntil([&] { return streams_->Open() == n && service_->Subscribers() == 1; }))
        << streams_->Open() << " streams open";
  }
  /// Waits until every stream has ended and left the service.
  void WaitAllGone() {
    EXPECT_TRUE(WaitUntil([&] { return streams_->Open() == 0 && service_->Subscribers() == 0; }));
  }

  void TearDown() override {
    server_.reset();
    base_.cancel();
  }

  base::CancelContext base_ = base::WithCancel(base::Context::Background());
  std::shared_ptr<FakeService> service_;
  std::shared_ptr<EventStreams> streams_;
  std::unique_ptr<Server> server_;
};

model::Event Ev(std::string type, std::string data) { return model::Event{std::move(type), std::move(data)}; }

TEST_F(StreamTest, OpensWithSnapshotThenForwardsEveryKind) {
  auto service = std::make_shared<FakeProjectsService>();
  model::ProjectRule rule;
  rule.project = "/home/u/p";
  rule.indefinite = true;
  service->rules = {rule};
  FakeNotifier updater, reporter;
  EventStreamOptions o;
  o.startup = [] { return model::Startup{false, "restoring plans"}; };
  o.subscribe_update = updater.subscribe();
  o.subscribe_metrics = reporter.subscribe();
  o.ping_interval = 20ms;  // pings answered by a reading client keep the stream open
  o.pong_timeout = 1s;     // long enough for a loaded machine's reader to answer
  Start(service, std::move(o));

  Client c(port());
  auto hello = base::ParseJson(c.Next());
  EXPECT_EQ(hello.dump(),
            R"({"type":"hello","data":{"version":"1.2.3","info":{"name":"emberline","version":"1.2.3"},)"
            R"("startup":{"ready":false,"step":"restoring plans"}}})");
  EXPECT_EQ(c.Next(), R"({"type":"sessions","data":[]})");
  EXPECT_EQ(
      c.Next(),
      R"({"type":"projects","data":[{"project":"/home/u/p","indefinite":true,"createdAt":"0001-01-01T00:00:00Z"}]})");
  WaitOpen(1);
  EXPECT_EQ(updater.Count(), 1u);
  EXPECT_EQ(reporter.Count(), 1u);

  // A client that keeps reading answers every ping: the stream outlives a pong time-out, many pings on.
  constexpr int kTicks = 30;  // 1.5 s
  std::thread ticker([&] {
    for (int i = 0; i < kTicks; ++i) {
      std::this_thread::sleep_for(50ms);
      service->Publish(Ev("ping", std::to_string(i)));
    }
  });
  for (int i = 0; i < kTicks; ++i) {
    EXPECT_EQ(c.Next(), R"({"type":"ping","data":)" + std::to_string(i) + "}");
  }
  ticker.join();
  service->Publish(Ev("plan", R"({"id":"p1"})"));
  EXPECT_EQ(c.Next(), R"({"type":"plan","data":{"id":"p1"}})");
  updater.Notify(R"({"state":"idle"})");
  EXPECT_EQ(c.Next(), R"({"type":"update","data":{"state":"idle"}})");
  reporter.Notify(R"({"queued":0})");
  EXPECT_EQ(c.Next(), R"({"type":"metrics","data":{"queued":0}})");
  streams_->Broadcast("metrics", R"({"queued":1})");
  EXPECT_EQ(c.Next(), R"({"type":"metrics","data":{"queued":1}})");

  // The client goes: every subscription is cancelled.
  c.Close();
  WaitAllGone();
  EXPECT_TRUE(WaitUntil([&] { return updater.Count() == 0; }));
  EXPECT_EQ(streams_->Open(), 0u);
  EXPECT_EQ(service->Subscribers(), 0u);
  EXPECT_EQ(updater.Count(), 0u);
  EXPECT_EQ(reporter.Count(), 0u);
}

TEST_F(StreamTest, WithoutProjectsTheSnapshotIsTwoMessages) {
  auto service = std::make_shared<FakeService>();
  model::SessionView view;
  view.session.key = "claude:abc";
  service->sessions = {view};
  Start(service);
  Client c(port());
  EXPECT_EQ(c.ReadType(), "hello");
  auto sessions = base::ParseJson(c.Next());
  EXPECT_EQ(sessions.at("type"), "sessions");
  EXPECT_EQ(sessions.at("data").at(0).at("key"), "claude:abc");
  WaitOpen(1);
  service->Publish(Ev("settings", R"({"maxHours":36})"));
  EXPECT_EQ(c.ReadType(), "settings");
}

TEST_F(StreamTest, ClientThatNeverPongsIsClosedNoPong) {
  EventStreamOptions o;
  o.ping_interval = 50ms;
  o.pong_timeout = 150ms;
  Start(std::make_shared<FakeProjectsService>(), std::move(o));
  Client c(port());
  WaitOpen(1);
  // Beast answers pings only while reading, so this client answers none. Once the server has given up,
  // what it sent is read raw from the socket, without answering anything.
  ASSERT_TRUE(WaitUntil([&] { return streams_->Open() == 0; }));
  std::vector<std::pair<int, std::string>> frames = c.RawFrames();
  // (The snapshot may already sit in the WebSocket layer's buffer from the handshake.)
  ASSERT_FALSE(frames.empty());
  int pings = 0;
  for (const auto& f : frames) pings += f.first == 0x9;
  EXPECT_EQ(pings, 1) << "no second ping while the first waits for its pong";
  EXPECT_EQ(frames.back().first, 0x8);
  EXPECT_EQ(frames.back().second, std::string("\x03\xf0") + "no pong");  // 1008
}

TEST_F(StreamTest, DataMessageFromClientClosesPolicyError) {
  Start(std::make_shared<FakeService>());
  Client c(port());
  EXPECT_EQ(c.ReadType(), "hello");
  EXPECT_EQ(c.ReadType(), "sessions");
  c.Write("hello server");
  EXPECT_FALSE(c.Read());
  EXPECT_EQ(c.error(), websocket::error::closed);
  EXPECT_EQ(c.reason().code, websocket::close_code::policy_error);
  EXPECT_EQ(c.reason().reason, "unexpected data message");
}

TEST_F(StreamTest, ServiceEndingSubscriptionClosesGoingAway) {
  Start(std::make_shared<FakeService>());
  Client c(port());
  EXPECT_EQ(c.ReadType(), "hello");
  EXPECT_EQ(c.ReadType(), "sessions");
  WaitOpen(1);
  service_->Publish(Ev("ledger", "{}"));
  service_->CloseAll();
  EXPECT_EQ(c.ReadType(), "ledger");  // what came before the end still goes out
  EXPECT_FALSE(c.Read());
  EXPECT_EQ(c.reason().code, websocket::close_code::going_away);
  EXPECT_EQ(c.reason().reason, "server stopping");

  // A stream opened afterwards subscribes again.
  Client next(port());
  EXPECT_EQ(next.ReadType(), "hello");
  EXPECT_EQ(next.ReadType(), "sessions");
  WaitOpen(1);
  service_->Publish(Ev("plan", "{}"));
  EXPECT_EQ(next.ReadType(), "plan");
}

TEST_F(StreamTest, AStreamThatFailsToStartEndsItsConnectionOnly) {
  std::atomic<bool> refuse{false};
  EventStreamOptions o;
  o.subscribe_update = [&](std::function<void(std::string)>) -> std::function<void()> {
    if (refuse) throw base::Error("the updater refuses subscribers");
    return [] {};
  };
  Start(std::make_shared<FakeService>(), std::move(o));
  Client open(port());
  EXPECT_EQ(open.ReadType(), "hello");
  EXPECT_EQ(open.ReadType(), "sessions");
  WaitOpen(1);
  refuse = true;  // a stream that starts now fails
  EXPECT_THROW(Client failed(port()), boost::system::system_error);
  refuse = false;
  // The stream that was open goes on, and a new one starts.
  service_->Publish(Ev("plan", "{}"));
  EXPECT_EQ(open.ReadType(), "plan");
  Client next(port());
  EXPECT_EQ(next.ReadType(), "hello");
  WaitOpen(2);
}

TEST_F(StreamTest, PlainRequestGetsUpgradeRequired) {
  Start(std::make_shared<FakeService>());
  testing::RawClient raw(port());
  auto res = raw.RoundTrip(testing::Get("/api/ws", port()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::upgrade_required);
  EXPECT_EQ(streams_->Open(), 0u);
}

TEST_F(StreamTest, TwoHundredSubscribersReceiveTheSameEvents) {
  Start(std::make_shared<FakeService>());
  constexpr int kClients = 200, kEvents = 20, kOpeners = 8;
  // Opened from several threads at once, so the first streams subscribe side by side; one subscription
  // is kept and serves them all.
  std::vector<std::unique_ptr<Client>> clients(kClients);
  std::atomic<int> refused = 0;
  {
    std::vector<std::jthread> openers;
    for (int t = 0; t < kOpeners; ++t) {
      openers.emplace_back([&, t] {
        for (int i = t; i < kClients; i += kOpeners) {
          try {
            clients[static_cast<size_t>(i)] = std::make_unique<Client>(port());
          } catch (const std::exception&) {
            ++refused;
          }
        }
      });
    }
  }
  ASSERT_EQ(refused.load(), 0);
  WaitOpen(kClients);
  for (int e = 0; e < kEvents; ++e) service_->Publish(Ev("ping", std::to_string(e)));
  for (auto& c : clients) {
    ASSERT_EQ(c->ReadType(), "hello");
    ASSERT_EQ(c->ReadType(), "sessions");
    for (int e = 0; e < kEvents; ++e) {
      ASSERT_EQ(c->Next(), R"({"type":"ping","data":)" + std::to_string(e) + "}");
    }
  }
}

TEST_F(StreamTest, SlowReaderLosesEventsWithoutHoldingOthers) {
  // The slow client's stalled write must outlast the whole test, however slow the machine: this test is
  // about dropped events, not the write time-out.
  EventStreamOptions o;
  o.write_timeout = 10min;
  Start(std::make_shared<FakeService>(), std::move(o));
  Client slow(port()), fast(port());
  WaitOpen(2);
  ASSERT_EQ(fast.ReadType(), "hello");
  ASSERT_EQ(fast.ReadType(), "sessions");
  // 300 events of 64 KiB: far more than the slow client's socket buffers and its queue of 64 hold.
  constexpr int kEvents = 300;
  std::string pad(64 * 1024, 'x');
  for (int e = 0; e < kEvents; ++e) {
    service_->Publish(Ev("ping", R"({"n":)" + std::to_string(e) + R"(,"pad":")" + pad + "\"}"));
    // The fast client receives each event before the next is published, so it loses none.
    auto msg = fast.Read();
    ASSERT_TRUE(msg);
    ASSERT_EQ(base::ParseJson(*msg).at("data").at("n"), e);
  }
  EXPECT_EQ(slow.ReadType(), "hello");
  EXPECT_EQ(slow.ReadType(), "sessions");
  int got = 0, last = -1;
  // Whatever the slow client still gets arrives in order; the rest was dropped for it alone.
  while (got < kEvents) {
    service_->Publish(Ev("end", "0"));
    auto msg = slow.Read();
    ASSERT_TRUE(msg);
    auto j = base::ParseJson(*msg);
    if (j.at("type") == "end") break;
    int n = j.at("data").at("n");
    EXPECT_GT(n, last);
    last = n;
    ++got;
  }
  EXPECT_GT(got, 0);
  EXPECT_LT(got, kEvents);
}

TEST_F(StreamTest, WriteOverItsTimeOutEndsTheStream) {
  EventStreamOptions o;
  o.write_timeout = 200ms;
  Start(std::make_shared<FakeService>(), std::move(o));
  Client slow(port());
  WaitOpen(1);
  // A client that reads nothing: once the socket buffers are full a write waits, and is given up.
  std::string pad(256 * 1024, 'x');
  for (int e = 0; e < 64 && streams_->Open() > 0; ++e) {
    service_->Publish(Ev("ping", "\"" + pad + "\""));
    std::this_thread::sleep_for(10ms);
  }
  WaitAllGone();
}

TEST_F(StreamTest, OpenStreamDoesNotHoldTheDrain) {
  Start(std::make_shared<FakeService>());
  Client c(port());
  EXPECT_EQ(c.ReadType(), "hello");
  EXPECT_EQ(c.ReadType(), "sessions");
  WaitOpen(1);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->Shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // The stream goes on after the drain, until the server's base context ends.
  service_->Publish(Ev("ledger", "{}"));
  EXPECT_EQ(c.ReadType(), "ledger");
  base_.cancel();
  EXPECT_FALSE(c.Read());
}

}  // namespace
}  // namespace emberline::api
