// The MCP backend against a scripted local server: what is sent again after a lost reply and what is not.

#include "mcp_backend.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/temp_dir.h"
#include "instance/ports.h"
#include "instance/test_support.h"
#include "model/errors.h"
#include "test_support.h"

namespace emberline::cmd {
namespace {

// The tests drive ApiBackend over HTTP against a ScriptedServer, whose script maps a request line
// such as "GET /api/sessions" to a full reply, with an empty string for a reply that is lost.
// Fixture writes the port and token files that lead the backend to that server. The tests then
// check the value or error kind that comes back, and count or list the requests to see what was
// sent again.
const char* kSession =
    R"({"key":"claude:a","harness":"claude","id":"a","status":"idle",)"
    R"("plan":{"id":3,"key":"claude:a","state":"active","hours":5,"until":"2026-05-01T15:00:00Z"}})";

struct Fixture {
  base::TempDir dir{"backend-test"};
  std::unique_ptr<ScriptedServer> server;
  std::shared_ptr<ApiBackend> backend;

  // The server has to exist before its port can be written, and both files are in place before the
  // backend makes its first call.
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
  // The PATCH gave no body, so this plan can only come from the session read afterwards: id 3 and
  // the end time are those in kSession.
  EXPECT_EQ(plan.id, 3);
  EXPECT_EQ(base::FormatRfc3339(plan.until), "2026-05-01T15:00:00Z");
  EXPECT_EQ(f.server->requests(),
            (std::vector<std::string>{"PATCH /api/sessions/claude:a/plan", "GET /api/sessions/claude:a"}));
}

TEST(McpBackendTest, LostReadIsSentOnceMore) {
  int gets = 0;
  Fixture f([&gets](const std::string& req) -> std::string {
    // Other requests the backend may make get a 404 and stay out of the count, so gets covers
    // reads of the list alone.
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
    // The script answers 409, so the kind has to come from the error text and not from the status
    // alone.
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
