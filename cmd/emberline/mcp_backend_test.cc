// The MCP backend against a scripted local server: what is sent again after a lost reply and what is not.

#include "mcp_backend.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/temp_dir.h"
#include "instance/ports.h"
#include "instance/test_support.h"
#include "model/errors.h"

namespace emberline::cmd {
namespace {

/// Answers each request ("METHOD /target") with what the script returns; an empty answer drops the
/// connection without a reply, as a server that dies mid-request does. Thread-safe.
class ScriptedServer {
 public:
  using Script = std::function<std::string(const std::string& request)>;
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = base::Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_.get(), 16);
    socklen_t len = sizeof addr;
    getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] uint16_t port() const { return port_; }
  /// The requests other than health probes, in order.
  [[nodiscard]] std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      base::Fd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      std::string data;
      char buf[4096];
      while (data.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn.get(), POLLIN, 0};
        if (poll(&c, 1, 1000) <= 0) break;
        const ssize_t n = read(conn.get(), buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      const std::string request = data.substr(0, data.find(" HTTP/"));
      if (request != "GET /api/health") {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      const std::string reply =
          request == "GET /api/health"
              ? instance::HttpReply(
                    "200 OK", R"({"name":"emberline","version":"t","port":)" + std::to_string(port_) + "}")
              : script_(request);
      if (!reply.empty()) (void)!write(conn.get(), reply.data(), reply.size());
    }
  }

  Script script_;
  base::Fd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::thread thread_;
};

const char* kSession =
    R"({"key":"claude:a","harness":"claude","id":"a","status":"idle",)"
    R"("plan":{"id":3,"key":"claude:a","state":"active","hours":5,"until":"2026-05-01T15:00:00Z"}})";

struct Fixture {
  base::TempDir dir{"backend-test"};
  std::unique_ptr<ScriptedServer> server;
  std::shared_ptr<ApiBackend> backend;

  explicit Fixture(ScriptedServer::Script script) {
    server = std::make_unique<ScriptedServer>(std::move(script));
    (void)instance::WritePortFile(dir.path(), server->port());
    base::WriteFileAtomic(dir.Join("token"), std::string(64, 'a') + "\n");
    backend = std::make_shared<ApiBackend>(dir.path(), 0);
  }
};

TEST(McpBackendTest, LostPlanReplyIsNeverSentTwice) {
  Fixture f([](const std::string& req) -> std::string {
    if (req == "PATCH /api/sessions/claude:a/plan") return "";  // applied, but the reply is lost
    if (req == "GET /api/sessions/claude:a") return instance::HttpReply("200 OK", kSession);
    return instance::HttpReply("500 Internal Server Error", "");
  });
  const model::Plan plan = f.backend->ExtendPlan(base::Context::Background(), "claude:a", 3);
  EXPECT_EQ(plan.id, 3);
  EXPECT_EQ(base::FormatRfc3339(plan.until), "2026-05-01T15:00:00Z");
  EXPECT_EQ(f.server->requests(),
            (std::vector<std::string>{"PATCH /api/sessions/claude:a/plan", "GET /api/sessions/claude:a"}));
}

TEST(McpBackendTest, LostReadIsSentOnceMore) {
  int gets = 0;
  Fixture f([&gets](const std::string& req) -> std::string {
    if (req != "GET /api/sessions") return instance::HttpReply("404 Not Found", "");
    return ++gets == 1 ? "" : instance::HttpReply("200 OK", std::string("[") + kSession + "]");
  });
  const auto sessions = f.backend->Sessions(base::Context::Background());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].session.key, "claude:a");
  EXPECT_EQ(gets, 2);
}

TEST(McpBackendTest, RefusalsKeepTheirKinds) {
  Fixture f([](const std::string& req) -> std::string {
    if (req.starts_with("POST")) {
      return instance::HttpReply("409 Conflict",
                                 R"({"error":"Session cannot be reached: no messaging socket"})");
    }
    return instance::HttpReply("404 Not Found", R"({"error":"Not found: no plan for codex:x/y"})");
  });
  try {
    (void)f.backend->StartPlan(base::Context::Background(), "claude:a", 2);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::is(e, model::ErrUnreachable));
    EXPECT_FALSE(base::is(e, model::ErrConflict));
  }
  try {
    f.backend->CancelPlan(base::Context::Background(), "codex:x/y");
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::is(e, model::ErrNotFound));
  }
  // Each request is sent once; the key is one path segment.
  EXPECT_EQ(f.server->requests(), (std::vector<std::string>{"POST /api/sessions/claude:a/plan",
                                                            "DELETE /api/sessions/codex:x%2Fy/plan"}));
}

}  // namespace
}  // namespace emberline::cmd
