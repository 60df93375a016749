// The local API's update routes and "update" events over a real updater and a loopback feed.

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "api/api.h"
#include "api/test_support.h"
#include "api/ws_fake.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "update/test_feed.h"
#include "update/test_server.h"
#include "update/updater.h"

namespace emberline::update {
namespace {

using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;

constexpr const char* kToken = "tok-update-0123";

// The members are destroyed in reverse order: the API server stops first, then the fixture's hold
// on the updater goes, and the fake feed is last, so it outlives those that may use it.
class UpdaterApiTest : public ::testing::Test {
 protected:
  // Must run before Call, which reads the port of server_.
  void Start(bool disabled = false) {
    Options o;
    o.version = "1.2.0";
    o.feed_url = feed_.Url("/latest.json");
    o.public_key = signer_.PublicKey();
    o.disabled = disabled;
    // The "rpm" kind leads to the action "command", so Apply has nothing to install and the tests
    // change no program file.
    o.install = Install{"rpm", dir_.Join("emberline"), dir_.Join("emberline")};
    // A fixed answer keeps the chosen command independent of the files on the test machine.
    o.exists = [](const std::string&) { return false; };
    updater_ = Updater::New(o);
    api::Options a;
    a.service = std::make_shared<api::testing::FakeService>();
    a.updater = updater_;
    a.token = kToken;
    a.info.version = "1.2.0";
    a.log = base::Logger();
    // Started without a handler, because the API's options need the port, which is known only once
    // the server exists. The real handler is set right after.
    server_ = std::make_unique<api::testing::RunningServer>(nullptr);
    a.port = server_->port;
    server_->server.SetHandler(api::New(std::move(a)));
  }

  // Returns the status and the parsed body, or status 0 with an empty body when no reply came. The
  // request is written by hand, so the Host and token headers are exactly those shown here.
  std::pair<int, base::Json> Call(const std::string& method, const std::string& target) {
    std::string text = method + " " + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port) +
                       "\r\nX-Emberline-Token: " + kToken + "\r\nConnection: close\r\n";
    if (method == "POST") text += "Content-Type: application/json\r\nContent-Length: 0\r\n";
    api::testing::RawClient client(server_->port);
    const auto res = client.RoundTrip(text + "\r\n");
    if (!res) return {0, {}};
    return {static_cast<int>(res->result_int()), base::ParseJson(res->body())};
  }

  // Signed by the same signer whose public key Start gives to the updater, so the feed is
  // accepted. The empty date is skipped by LatestOf, and the empty artifact list is enough for an
  // install updated by command.
  std::string Feed(const std::string& version) {
    return signer_.Signed(
        R"({"version":")" + version +
        R"(","publishedAt":"","notes":"n","page":"https://example.test/r","artifacts":[]})");
  }

  TestSigner signer_;
  base::TempDir dir_{"updater-api"};
  testing::FakeUpdateServer feed_;
  std::shared_ptr<Updater> updater_;
  std::unique_ptr<api::testing::RunningServer> server_;
};

TEST_F(UpdaterApiTest, RoutesAnswerWithTheUpdatersStatus) {
  Start();
  auto [status, body] = Call("GET", "/api/update");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["enabled"], true);
  EXPECT_EQ(body["current"], "1.2.0");
  EXPECT_EQ(body["state"], "idle");

  // Start sends no request to the feed, so setting the answer only now is early enough.
  feed_.Set("/latest.json", 200, Feed("1.3.0"));
  std::tie(status, body) = Call("POST", "/api/update/check");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["state"], "available");
  EXPECT_EQ(body["latest"]["version"], "1.3.0");
  EXPECT_EQ(body["action"], "command");
  EXPECT_EQ(body["command"], "sudo dnf upgrade --refresh emberline");
  EXPECT_TRUE(body.contains("lastCheck"));

  // An update is known but its action is "command", so Apply ends in its last throw, which the
  // route turns into 409.
  std::tie(status, body) = Call("POST", "/api/update/apply");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(
      body["error"],
      "Not available in this installation: this installation is updated with `sudo dnf upgrade --refresh "
      "emberline`");

  // A failed check is the status, not an error of the route.
  feed_.Set("/latest.json", 500, "");
  std::tie(status, body) = Call("POST", "/api/update/check");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["state"], "error");
  EXPECT_EQ(body["error"], "feed: HTTP 500");
  // The failed check changed only the state and the error; the version found before is still
  // offered.
  EXPECT_EQ(body["latest"]["version"], "1.3.0");
}

TEST_F(UpdaterApiTest, UpdatesTurnedOffAreNotAvailable) {
  Start(/*disabled=*/true);
  // Both calls throw before reaching the feed, so no answer is set for it.
  for (const char* target : {"/api/update/check", "/api/update/apply"}) {
    auto [status, body] = Call("POST", target);
    EXPECT_EQ(status, 409) << target;
    EXPECT_EQ(body["error"], "Not available in this installation: updates are off");
  }
  EXPECT_EQ(Call("GET", "/api/update").second["enabled"], false);
}

TEST_F(UpdaterApiTest, EventStreamCarriesEveryStatusChange) {
  Start();
  feed_.Set("/latest.json", 200, Feed("1.3.0"));
  boost::asio::io_context ioc;
  websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server_->port});
  ws.handshake("127.0.0.1:" + std::to_string(server_->port), std::string("/api/ws?token=") + kToken);

  // The stream has subscribed once the handshake is answered; a check now shows as events.
  updater_->Check(base::Context::Background());
  std::vector<std::string> states;
  boost::beast::flat_buffer buffer;
  // Each completed read starts the next until two states are collected. Then no work is left and
  // run_for returns early; the 10 s matter only when an event is missing.
  std::function<void()> read = [&] {
    ws.async_read(buffer, [&](boost::beast::error_code ec, size_t) {
      if (ec) return;
      const base::Json event = base::ParseJson(boost::beast::buffers_to_string(buffer.data()));
      buffer.clear();
      // Events of other types are read and skipped, so they do not count towards the two.
      if (event["type"] == "update") {
        states.push_back(event["data"]["state"].get<std::string>());
        if (event["data"]["state"] == "available") {
          EXPECT_EQ(event["data"]["latest"]["version"], "1.3.0");
        }
      }
      if (states.size() < 2) read();
    });
  };
  read();
  ioc.run_for(10s);
  EXPECT_EQ(states, (std::vector<std::string>{"checking", "available"}));
}

}  // namespace
}  // namespace emberline::update
