// The API client against a fake HTTP server, its error kinds, and the server log's tail.

#include "client.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/temp_dir.h"
#include "instance/test_support.h"
#include "model/errors.h"

namespace emberline::cmd {
namespace {

// Checks the API client from the outside: how a status and message become an error kind, what a
// request looks like on the wire, how failures surface, and which part of server.log is kept. The
// request tests start a fake server that gives a canned reply and records what it received, aim a
// client at its port, and turn a thrown error into text to compare. The log test needs no server
// and rewrites one file in a temporary directory for each case.
TEST(ClientTest, ErrorRepliesCarryTheirKinds) {
  struct Case {
    int status;
    std::string msg;
    const base::ErrorKind* kind;
  };
  // Four cases share status 409, so there the message text has to decide the kind. The 500 case
  // has a null kind because it must match none.
  const Case cases[] = {
      {400, "Invalid: hours", &model::ErrInvalid},
      {403, "This setting is locked", &model::ErrLocked},
      {404, "No session with that key.", &model::ErrNotFound},
      {409, "Conflict: the session already has a plan", &model::ErrConflict},
      {409, "Session cannot be reached: no messaging socket", &model::ErrUnreachable},
      {409, "The process moved to another conversation", &model::ErrMoved},
      {409, "Not available in this installation", &model::ErrUnavailable},
      {500, "boom", nullptr},
  };
  const base::ErrorKind* all[] = {&model::ErrInvalid,    &model::ErrLocked, &model::ErrNotFound,
                                  &model::ErrConflict,   &model::ErrMoved,  &model::ErrUnreachable,
                                  &model::ErrUnavailable};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    const ApiError e(c.status, c.msg);
    EXPECT_EQ(e.message(), c.msg);
    EXPECT_EQ(e.status(), c.status);
    // Trying all seven kinds also catches an error that matches a second one. For the 500 case `k
    // == c.kind` is false throughout, so no kind may match.
    for (const base::ErrorKind* k : all) EXPECT_EQ(base::is(e, *k), k == c.kind) << k->text;
  }
}

Client ClientOf(const instance::FakeHttpServer& server) {
  return Client{"http://127.0.0.1:" + std::to_string(server.port()) + "/", "secret-token", server.port()};
}

// An error that is not an ApiError has no status, so `*status` then keeps the caller's value.
std::string Thrown(const std::function<void()>& fn, int* status = nullptr) {
  try {
    fn();
  } catch (const ApiError& e) {
    if (status != nullptr) *status = e.status();
    return e.message();
  } catch (const base::Error& e) {
    return e.message();
  }
  return "no error";
}

TEST(ClientTest, RequestsAndReplies) {
  instance::FakeHttpServer ok(instance::HttpReply("201 Created", R"({"id":1})"));
  const Client c = ClientOf(ok);
  EXPECT_EQ(c.Do("POST", "api/quit"), R"({"id":1})");
  const std::string head = ok.requests().at(0);
  EXPECT_TRUE(head.starts_with("POST /api/quit HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("X-Emberline-Token: secret-token\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos);
  (void)c.Do("GET", "api/info");
  EXPECT_EQ(ok.requests().at(1).find("Content-Type"), std::string::npos);

  // With an empty body there is no "error" text to take, so the message falls back to the status
  // line.
  instance::FakeHttpServer empty(instance::HttpReply("500 Internal Server Error", ""));
  int status = 0;
  EXPECT_EQ(Thrown([&] { (void)ClientOf(empty).Do("GET", "api/info"); }, &status),
            "500 Internal Server Error");
  EXPECT_EQ(status, 500);
  instance::FakeHttpServer refused(
      instance::HttpReply("404 Not Found", R"({"error":"No session with that key."})"));
  EXPECT_EQ(Thrown([&] { (void)ClientOf(refused).Do("DELETE", "api/sessions/x/plan"); }),
            "No session with that key.");

  instance::FakeHttpServer huge(instance::HttpReply("200 OK", std::string(9 * 1024 * 1024, ' ')));
  EXPECT_NE(Thrown([&] { (void)ClientOf(huge).Do("GET", "api/sessions"); }), "no error");
}

TEST(ClientTest, NothingSentWhenNoServerListens) {
  uint16_t port;
  {
    instance::FakeHttpServer gone(instance::HttpReply("200 OK", "{}"));
    // The port number outlives the server, which is destroyed at the end of this block before the
    // request is made.
    port = gone.port();
  }
  try {
    (void)Client{"", "t", port}.Do("PATCH", "api/sessions/x/plan", "{}");
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    // ApiBackend::Call repeats a PATCH only for this kind, so a failed connection must be told
    // apart from a lost reply.
    EXPECT_TRUE(base::is(e, ErrNotSent)) << e.message();
  }
}

TEST(ClientTest, LogTailIsTheLatestStart) {
  base::TempDir dir("client-test");
  EXPECT_EQ(LogTail(dir.path()), "");
  const std::string log = dir.Join("server.log");
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string early = "--- 2026-05-01T10:00:00Z starting server\nold\n";
  const std::string late = "--- 2026-05-01T11:00:00Z starting server\nbad flag\n";
  const std::string filler(2500, 'x');
  // In the last case 2500 filler bytes follow the header. The 2000 bytes kept hold no header, so
  // they come back whole: the filler from offset 500.
  const Case cases[] = {
      {"no header\n", "no header\n"},
      {early + late, late},
      {late + filler, filler.substr(500)},
  };
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // LogTail reads it.
    std::ofstream(log, std::ios::trunc) << c.text;
    EXPECT_EQ(LogTail(dir.path()), c.want);
  }
}

}  // namespace
}  // namespace emberline::cmd
