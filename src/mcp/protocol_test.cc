// The line protocol over real pipes: framing, ids, errors, versions, cancellation and the line limit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "mcp/fake_backend.h"
#include "mcp/server.h"

namespace emberline::mcp {
namespace {

using namespace std::chrono_literals;

/// A Server running Serve over two pipes: the test writes request lines and reads reply lines.
class Pipes {
 public:
  // Both pipes exist before the thread starts; Serve gets in_[0] and out_[1], the test keeps
  // in_[1] and out_[0]. With SIGPIPE ignored, a write to a closed pipe returns an error instead of
  // ending the test program. The thread starts in the body, so error_ and done_, declared after
  // thread_, are already initialised.
  explicit Pipes(std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>()) : backend_(backend) {
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    Options o;
    o.backend = backend_;
    o.version = "9.9.9";
    o.poll = 20ms;
    server_ = std::make_unique<Server>(std::move(o));
    thread_ = std::thread([this] {
      try {
        server_->Serve(base::Context::Background(), in_[0], out_[1]);
      } catch (const std::exception& e) {
        // Written by the thread without a lock, so error() is to be read only after Join.
        error_ = e.what();
      }
      ::close(out_[1]);
      done_ = true;
    });
  }
  // Join closes the input, which lets Serve return, and only then are the read ends closed.
  // out_[1] is closed by the thread itself, so that Read sees the end of output.
  ~Pipes() {
    Join();
    ::close(in_[0]);
    ::close(out_[0]);
  }

  // Writes in a loop because a pipe may take only part of the text. When the pipe is full this
  // blocks until Serve reads on.
  void Send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(in_[1], text.data(), text.size());
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  void CloseInput() {
    // The descriptor is swapped for -1, so Rest, Join and the destructor may each call this
    // without closing it twice.
    if (in_[1] >= 0) ::close(std::exchange(in_[1], -1));
  }
  /// The next reply line; empty at the end of output or after the wait.
  std::string Read(std::chrono::milliseconds wait = 10s) {
    while (true) {
      // One read can bring several replies or a piece of one; pending_ keeps what is left for the
      // next call.
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
      char buf[65536];
      const ssize_t n = ::read(out_[0], buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  /// Ends the input and returns everything written after it.
  std::string Rest() {
    CloseInput();
    std::string all;
    for (std::string line = Read(); !line.empty(); line = Read()) all += line + "\n";
    return all;
  }
  void Join() {
    CloseInput();
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::shared_ptr<FakeBackend> backend_;
  std::unique_ptr<Server> server_;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread thread_;
  std::string pending_;
  std::string error_;
  std::atomic<bool> done_{false};
};

TEST(ProtocolTest, FramingAndIds) {
  Pipes p;
  p.Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n");
  EXPECT_EQ(p.Read(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // A blank line gets no reply; a line of blanks is no JSON; a batch is refused.
  p.Send("\n   \n");
  std::string line = p.Read();
  EXPECT_TRUE(
      line.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )"))
      << line;
  p.Send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"
         "\n");
  EXPECT_TRUE(p.Read().starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"));

  const std::string long_id = "\"" + std::string(5000, 'x') + "\"";
  // Each id must come back byte for byte: 1.0 not as 1, "7" as a string, the escape not decoded to
  // A, and null as an id that deserves a reply.
  for (std::string id : {std::string("7"), std::string("\"7\""), std::string("null"), std::string("1.0"),
                         std::string("\"a\\u0041<\""), long_id}) {
    SCOPED_TRACE(id.substr(0, 20));
    p.Send(R"({"jsonrpc":"2.0","method":"ping","id":)" + id + "}\n");
    EXPECT_EQ(p.Read(), R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
  }
  // Method missing: answered only when there is an id. A ping notification gets nothing.
  p.Send(
      "{\"id\":7}\n{\"jsonrpc\":\"2.0\"}\n{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  // Four lines went out and only {"id":7} is answered. A stray reply to one of the other three
  // would turn up in the next Read or in Rest.
  EXPECT_EQ(p.Read(), R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"missing method"}})");
  p.Send(R"({"jsonrpc":"2.0","id":2,"method":"nope/x"})"
         "\n");
  EXPECT_EQ(p.Read(),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: nope/x"}})");
  EXPECT_EQ(p.Rest(), "");
  p.Join();
  EXPECT_EQ(p.error(), "");
}

TEST(ProtocolTest, InitializeChoosesTheVersion) {
  Pipes p;
  // Each pair is the params text and the version expected: known ones are echoed, an unknown or
  // non-string one gives the newest, and the empty text stands for a request without params.
  const std::pair<std::string, std::string> cases[] = {{R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
                                                       {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
                                                       {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
                                                       {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
                                                       {R"({"protocolVersion":"1999-01-01"})", "2025-11-25"},
                                                       {R"({"protocolVersion":5})", "2025-11-25"},
                                                       {"", "2025-11-25"}};
  for (const auto& [params, want] : cases) {
    SCOPED_TRACE(params);
    p.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize")" +
           (params.empty() ? "" : ",\"params\":" + params) + "}\n");
    const base::Json r = base::ParseJson(p.Read())["result"];
    EXPECT_EQ(r["protocolVersion"], want);
    EXPECT_EQ(r["serverInfo"].dump(), R"({"name":"emberline","title":"emberline","version":"9.9.9"})");
    EXPECT_EQ(r["capabilities"].dump(), R"({"tools":{}})");
    EXPECT_TRUE(r["instructions"].get<std::string>().starts_with("emberline keeps coding-agent sessions'"));
  }
}

TEST(ProtocolTest, ToolCallsAndArguments) {
  auto backend = std::make_shared<FakeBackend>();
  Pipes p(backend);
  // "arguments": null runs the tool with {}; any member is refused by savings.
  p.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"savings","arguments":null}})"
         "\n");
  base::Json r = base::ParseJson(p.Read())["result"];
  // A successful result has no isError member at all, not one set to false.
  EXPECT_FALSE(r.contains("isError"));
  EXPECT_EQ(r["structuredContent"]["totals"]["pings"], 0);
  // The text is indented by two: a brace, a line feed and two spaces open it.
  EXPECT_EQ(r["content"][0]["text"].get<std::string>().substr(0, 4), "{\n  ");

  p.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"savings","arguments":{"x":1}}})"
         "\n");
  r = base::ParseJson(p.Read())["result"];
  // The request was well formed, so the tool's refusal comes as a result and not as a JSON-RPC
  // error.
  EXPECT_EQ(r["isError"], true);
  EXPECT_TRUE(r["content"][0]["text"].get<std::string>().starts_with("bad arguments: ")) << r.dump();

  // Members match without regard to case; unknown ones are refused, in the target too.
  model::SessionView s;
  s.session.key = "claude:a";
  s.session.id = "a";
  s.session.status = model::Status::kIdle;
  backend->SetSessions({s});
  p.Send(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"keep_alive","arguments":{"HOURS":2,"Target":{"ALL":true}}}})"
      "\n");
  r = base::ParseJson(p.Read())["result"];
  EXPECT_FALSE(r.contains("isError")) << r.dump();
  // The fake's last recorded call shows that HOURS arrived as 2 and that ALL picked the one
  // session.
  EXPECT_EQ(backend->Calls().back(), "StartPlan claude:a 2");
  p.Send(
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"keep_alive","arguments":{"hours":2,"target":{"al":true}}}})"
      "\n");
  r = base::ParseJson(p.Read())["result"];
  EXPECT_EQ(r["isError"], true);
  EXPECT_NE(r["content"][0]["text"].get<std::string>().find("unknown field \"al\""), std::string::npos);
  p.Send(
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"keep_alive","arguments":{"hours":"2"}}})"
      "\n");
  r = base::ParseJson(p.Read())["result"];
  EXPECT_EQ(r["isError"], true);

  p.Send(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"no\"pe"}})"
         "\n");
  // The name is quoted twice, by base::Quote and again as a JSON string, so its one quote mark
  // ends up behind three backslashes.
  EXPECT_EQ(p.Read(),
            R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"unknown tool \"no\\\"pe\""}})");
  p.Send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":3}})"
         "\n");
  // A name of the wrong type is caught while the params are read, before a tool is chosen, so this
  // is a JSON-RPC error.
  EXPECT_TRUE(
      p.Read().starts_with(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"bad params: )"));
}

TEST(ProtocolTest, ToolsListHasTheSixTools) {
  Pipes p;
  p.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
         "\n");
  // The raw line is kept because key order and the form of numbers cannot be checked once it is
  // parsed.
  const std::string line = p.Read();
  const base::Json tools = base::ParseJson(line)["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["annotations"]["idempotentHint"], true);
    EXPECT_EQ(t["annotations"]["openWorldHint"], false);
    EXPECT_EQ(t["annotations"]["title"], t["title"]);
    // Exactly the two tools that change plans must be marked as not read-only.
    EXPECT_EQ(t["annotations"]["readOnlyHint"], t["name"] != "keep_alive" && t["name"] != "stop_keep_alive");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"list_sessions", "keep_alive", "stop_keep_alive", "agent_status",
                                             "wait_for_agents", "savings"}));
  // Keys in byte order, numbers as integers, and the savings schema with empty properties.
  EXPECT_NE(line.find(R"("inputSchema":{"additionalProperties":false,"properties":{},"type":"object"})"),
            std::string::npos);
  EXPECT_NE(
      line.find(
          R"("timeoutSeconds":{"description":"default 300; keep it below your MCP client's tool timeout","maximum":3600,"minimum":1,"type":"number"})"),
      std::string::npos);
  EXPECT_NE(
      line.find(
          R"({"annotations":{"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true,"title":"List agent sessions"},"description":)"),
      std::string::npos);
}

model::SessionView Working(const std::string& key) {
  model::SessionView s;
  s.session.key = key;
  // The id is what follows the colon, so claude:a gives a; without a colon npos + 1 is 0 and the
  // whole key is used.
  s.session.id = key.substr(key.find(':') + 1);
  s.session.status = model::Status::kWorking;
  // Both times are now, so the session does not count as stuck during a test and a wait has
  // nothing to report.
  s.session.status_since = base::Time::Now();
  s.session.last_call = base::Time::Now();
  return s;
}

TEST(ProtocolTest, CancelledCallGetsNoReply) {
  auto backend = std::make_shared<FakeBackend>();
  backend->SetSessions({Working("claude:a")});
  Pipes p(backend);
  // With 600 s to wait, this call ends within the test only if it is cancelled.
  const std::string wait =
      R"("method":"tools/call","params":{"name":"wait_for_agents","arguments":{"target":{"all":true},"timeoutSeconds":600}}})";
  p.Send(R"({"jsonrpc":"2.0","id":5,)" + wait + "\n");
  // The string "5" is another id: nothing is cancelled, and the ping behind it is answered.
  p.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"5"}})"
         "\n");
  p.Send(R"({"jsonrpc":"2.0","id":6,"method":"ping"})"
         "\n");
  // This answer while call 5 still waits also shows that a running call does not hold up the
  // reading.
  EXPECT_EQ(p.Read(), R"({"jsonrpc":"2.0","id":6,"result":{}})");
  p.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5,"reason":"x"}})"
         "\n");
  EXPECT_EQ(p.Rest(), "");
  p.Join();
  EXPECT_EQ(p.error(), "");
}

TEST(ProtocolTest, ReusedIdCancelsTheLaterCall) {
  auto backend = std::make_shared<FakeBackend>();
  backend->SetSessions({Working("claude:a")});
  Pipes p(backend);
  const std::string args = R"({"target":{"all":true},"timeoutSeconds":)";
  p.Send(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"wait_for_agents","arguments":)" +
         args + "1}}}\n");
  // Takes over the table entry for id 9 while the first call is still waiting.
  p.Send(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"wait_for_agents","arguments":)" +
         args + "600}}}\n");
  // The first call times out and answers; removing its entry must leave the second call's in place.
  const base::Json first = base::ParseJson(p.Read());
  EXPECT_EQ(first["result"]["structuredContent"]["reason"], "timeout: nothing to report yet");
  EXPECT_EQ(first["result"]["structuredContent"]["waited"], "1s");
  // Had the first call removed the entry for 9, this would find nothing and the second call would
  // run on for 600 s.
  p.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})"
         "\n");
  EXPECT_EQ(p.Rest(), "");
}

TEST(ProtocolTest, InputEndWaitsForRunningCalls) {
  auto backend = std::make_shared<FakeBackend>();
  backend->SetSessions({Working("claude:a")});
  Pipes p(backend);
  p.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait_for_agents","arguments":{"target":{"all":true},"timeoutSeconds":1}}})"
      "\n");
  // The input closes while the wait is still running; the reply comes after about 1 s, well within
  // the 10 s of Read.
  const std::string rest = p.Rest();
  EXPECT_TRUE(rest.starts_with(R"({"jsonrpc":"2.0","id":1,"result":)")) << rest;
}

TEST(ProtocolTest, LineOverSixteenMebibytesEndsTheLoop) {
  Pipes p;
  p.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
         "\n");
  EXPECT_EQ(p.Read(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // A line just under the limit is read; one over it ends the loop with an error.
  std::string big = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":")";
  // Subtracting 3 leaves room for the quote, the brace and the line feed, so the whole line is
  // exactly 16777216 bytes, the most LineReader takes.
  big += std::string(16 * 1024 * 1024 - big.size() - 3, 'a') + "\"}\n";
  // 16 MiB through a pipe takes its time on a loaded machine under the sanitizers.
  std::thread writer([&] { p.Send(big); });
  EXPECT_EQ(p.Read(60s), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  writer.join();
  // No line feed comes within the first 16 MiB, so Serve stops reading there. The last 10 bytes
  // stay in the pipe, which has room for them, so the writer still ends.
  std::thread writer2([&] { p.Send(std::string(16 * 1024 * 1024 + 10, 'b')); });
  // Empty because the thread closes the output once Serve has thrown.
  EXPECT_EQ(p.Read(60s), "");
  writer2.join();
  p.Join();
  EXPECT_NE(p.error().find("16 MiB"), std::string::npos) << p.error();
}

}  // namespace
}  // namespace emberline::mcp
