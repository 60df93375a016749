/*
 * Runs Probe and FindRunning against a scripted HTTP server on loopback and checks which replies
 * count as a running instance. FakeHttpServer gives a canned reply and records what it received,
 * so a test can judge both the result and whether a request was sent at all. The ownership test
 * swaps in a temporary directory for the proc root, and the port file test works in a temporary
 * directory of its own.
 */
#include "instance/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/temp_dir.h"
#include "instance/ports.h"
#include "instance/test_support.h"

namespace emberline::instance {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ProbeTest, FindsOnlyAServerNamedEmberline) {
  struct Case {
    std::string name;
    std::string reply;
    bool found;
    // Empty on a miss even when the reply carried one: "another name" sends version "1" and still
    // expects "".
    std::string version;
  };
  // The body claims port 1 while the checks below expect server.port(), so a result filled from
  // the body would fail.
  const std::string health = R"({"name":"emberline","version":"1.2.3","port":1})";
  const Case cases[] = {
      {"health", HttpReply("200 OK", health), true, "1.2.3"},
      {"keys in any case", HttpReply("200 OK", R"({"Name":"emberline","VERSION":"2"})"), true, "2"},
      {"another name", HttpReply("200 OK", R"({"name":"other","version":"1"})"), false, ""},
      {"name in another case", HttpReply("200 OK", R"({"name":"Emberline"})"), false, ""},
      {"redirect", HttpReply("302 Found", health, "Location: /api/health\r\n"), false, ""},
      {"server error", HttpReply("500 Internal Server Error", health), false, ""},
      {"not json", HttpReply("200 OK", "emberline"), false, ""},
      {"not an object", HttpReply("200 OK", R"(["emberline"])"), false, ""},
      {"version of the wrong type", HttpReply("200 OK", R"({"name":"emberline","version":3})"), false, ""},
      {"not http", "SSH-2.0-OpenSSH\r\n", false, ""},
  };
  for (const Case& c : cases) {
    // A fresh server for each case keeps the request count below at one.
    FakeHttpServer server(c.reply);
    const Running r = Probe(base::Context::Background(), server.port());
    EXPECT_EQ(r.found, c.found) << c.name;
    EXPECT_EQ(r.version, c.version) << c.name;
    if (c.found) {
      EXPECT_EQ(r.port, server.port());
      EXPECT_EQ(r.base_url, "http://127.0.0.1:" + std::to_string(server.port()) + "/");
    } else {
      EXPECT_EQ(r.port, 0) << c.name;
    }
    // Fatal on purpose: the next checks index requests()[0].
    ASSERT_EQ(server.requests().size(), 1u) << c.name;  // no redirect was followed
    EXPECT_THAT(server.requests()[0], StartsWith("GET /api/health HTTP/1.1\r\n"));
    EXPECT_THAT(server.requests()[0],
                HasSubstr("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"));
  }
}

TEST(ProbeTest, NothingListeningIsNotFound) {
  uint16_t port = 0;
  {
    FakeHttpServer gone(HttpReply("200 OK", "{}"));
    // The number outlives the server, which is destroyed at the end of this block.
    port = gone.port();
  }
  EXPECT_FALSE(Probe(base::Context::Background(), port).found);
  EXPECT_FALSE(Probe(base::Context::Background(), 0).found);
}

TEST(ProbeTest, AnotherUsersListenerIsNeverAsked) {
  FakeHttpServer server(HttpReply("200 OK", R"({"name":"emberline","version":"1"})"));
  base::TempDir proc("proc");
  // The reply would pass, so the refusal has to come from the uid in this table; the real socket
  // belongs to this process.
  WriteListenerTable(proc.path(), server.port(), geteuid() + 1);
  EXPECT_FALSE(Probe(base::Context::Background(), server.port(), proc.path()).found);
  EXPECT_TRUE(server.requests().empty());
  // Same server and reply with the uid corrected, which shows that the owner alone decided.
  WriteListenerTable(proc.path(), server.port(), geteuid());
  EXPECT_TRUE(Probe(base::Context::Background(), server.port(), proc.path()).found);
}

TEST(ProbeTest, ASilentServerEndsWithTheContext) {
  FakeHttpServer server("");
  auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  EXPECT_FALSE(Probe(ctx.ctx, server.port()).found);
  ctx.cancel();
  // Here the context has ended before Probe is entered, whereas above it runs out during the call.
  auto cancelled = base::WithCancel(base::Context::Background());
  cancelled.cancel();
  EXPECT_FALSE(Probe(cancelled.ctx, server.port()).found);
}

TEST(ProbeTest, FindRunningProbesThePortFile) {
  base::TempDir dir("probe");
  EXPECT_FALSE(FindRunning(base::Context::Background(), dir.path()).found);  // no port file
  FakeHttpServer server(HttpReply("200 OK", R"({"name":"emberline","version":"9"})"));
  (void)WritePortFile(dir.path(), server.port());
  const Running r = FindRunning(base::Context::Background(), dir.path());
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.version, "9");
  // The server is still listening, so the miss comes from the file's content.
  base::WriteFileAtomic(dir.Join("port"), "garbage");
  EXPECT_FALSE(FindRunning(base::Context::Background(), dir.path()).found);
}

}  // namespace
}  // namespace emberline::instance
