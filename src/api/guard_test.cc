/*
 * Checks the guard mostly from outside: raw request text goes to a running server whose handler is
 * the guard alone, and the status and error text of the reply are compared with a table. Each
 * table is built inside its test because the Host and Origin lines need the port of the running
 * server. Send turns a reply into a status and a text, and Check compares them case by case. The
 * port 80 rules, IsJSON and ValidFrameAncestors are called directly, with no server.
 */
#include "api/guard.h"

#include <gtest/gtest.h>

#include "api/reply.h"
#include "api/test_support.h"
#include "base/error.h"
#include "base/json.h"

namespace emberline::api {
namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// A server whose handler is the guard alone: an admitted request gets 200 "admitted".
class GuardTest : public ::testing::Test {
 protected:
  GuardTest()
      : running_(std::make_shared<FuncHandler>([this](Exchange& ex) {
          // A refusal has already been written by Admit, so the handler adds nothing. Admission
          // goes through WriteError as well, so that both outcomes carry the "error" field Send
          // reads.
          if (guard_->Admit(ex)) WriteError(ex, http::status::ok, "admitted");
        })),
        port_(std::to_string(running_.port)) {
    // The guard needs the port, which is known only once the server runs, so it is made here,
    // after the handler that uses it. The handler looks guard_ up at each request, and no test
    // sends one before this line.
    guard_ = std::make_unique<Guard>(running_.port, kToken);
  }

  // Sends the request line and header lines as written (each line without its CRLF).
  std::pair<int, std::string> Send(const std::string& line, const std::vector<std::string>& headers) {
    // Writing the text by hand lets a case leave out Host, repeat a header or send a path with
    // dots in it, exactly as given.
    std::string text = line + " HTTP/1.1\r\n";
    for (const auto& h : headers) text += h + "\r\n";
    text += "Content-Length: 0\r\n\r\n";
    testing::RawClient c(running_.port);
    bool head = line.starts_with("HEAD ");
    auto res = c.RoundTrip(text, head);
    // Status 0 matches no expected status, so a missing reply fails its case instead of ending the
    // test.
    if (!res) return {0, ""};
    if (head) return {res->result_int(), res->body()};  // a reply to HEAD has no body
    return {res->result_int(), base::ParseJson(res->body())["error"].get<std::string>()};
  }

  std::string Host() const { return "Host: 127.0.0.1:" + port_; }
  std::string Token() const { return std::string("X-Emberline-Token: ") + kToken; }

  // Declared before running_ on purpose: members are destroyed in reverse order, so the server
  // goes first and its handler never sees a destroyed guard. Likewise port_ must follow running_,
  // from which it is initialised.
  std::unique_ptr<Guard> guard_;
  testing::RunningServer running_;
  std::string port_;
};

struct Case {
  std::string name;
  std::string line;
  std::vector<std::string> headers;
  int status;
  std::string error;
};

void Check(const std::vector<Case>& cases,
           const std::function<std::pair<int, std::string>(const Case&)>& send) {
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the name tells
  // which one failed.
  for (const Case& c : cases) {
    auto [status, error] = send(c);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST_F(GuardTest, HostMustBeALoopbackNameWithThePortAsWritten) {
  const std::string p = port_;
  const std::string wrong_host = "this server only answers to 127.0.0.1 and localhost";
  // The leading zero shows that ports are compared as text. "::1:" plus the port splits at its
  // last colon into "::1", which lacks the brackets and is refused. The last case also breaks the
  // site, token and content type rules, so its 421 proves that the host is judged first.
  std::vector<Case> cases = {
      {"upper-case localhost", "GET /", {"Host: LOCALHOST:" + p}, 200, "admitted"},
      {"bracketed ::1", "GET /", {"Host: [::1]:" + p}, 200, "admitted"},
      {"leading zero", "GET /", {"Host: 127.0.0.1:0" + p}, 421, wrong_host},
      {"no port", "GET /", {"Host: 127.0.0.1"}, 421, wrong_host},
      {"empty port", "GET /", {"Host: localhost:"}, 421, wrong_host},
      {"trailing dot", "GET /", {"Host: localhost.:" + p}, 421, wrong_host},
      {"bare ::1", "GET /", {"Host: ::1:" + p}, 421, wrong_host},
      {"other name", "GET /", {"Host: example.com:" + p}, 421, wrong_host},
      {"no Host at all", "GET /", {}, 421, wrong_host},
      {"wrong host beats every other fault",
       "POST /api/x",
       {"Host: evil:" + p, "Sec-Fetch-Site: cross-site"},
       421,
       wrong_host},
  };
  Check(cases, [&](const Case& c) { return Send(c.line, c.headers); });

  // The table expects a missing or empty port to fail, so the exception for port 80 needs a guard
  // of its own.
  Guard on80(80, kToken);
  for (const char* host : {"127.0.0.1", "[::1]", "[::1]:", "localhost:", "localhost:80", "LocalHost"}) {
    EXPECT_TRUE(on80.AllowedHost(host)) << host;
  }
  for (const char* host : {"127.0.0.1:080", "[::1]:81", "127.0.0.2", ""}) {
    EXPECT_FALSE(on80.AllowedHost(host)) << host;
  }
}

TEST_F(GuardTest, FetchMetadataAndOriginKeepOtherSitesOut) {
  const std::string p = port_;
  const std::string json = "Content-Type: application/json";
  // Both refusals are 403, so only the text tells whether the fetch metadata or the origin check
  // answered.
  const std::string cross_site = "cross-site request refused";
  const std::string cross_origin = "cross-origin request refused";
  // Same-site passes for a plain GET but not for a POST or the event stream, which are strict. The
  // HEAD case expects an empty text because its reply has no body. Most origin cases leave out
  // Sec-Fetch-Site, so the request gets past that check and the origin decides. The "cross-site
  // before the token" case sends no token and still gets 403, not 401. The final case is strict,
  // being a POST, but lies outside the API, so a matching origin is enough.
  std::vector<Case> cases = {
      {"same-site GET on the API",
       "GET /api/sessions",
       {Host(), Token(), "Sec-Fetch-Site: same-site"},
       200,
       "admitted"},
      {"same-site POST",
       "POST /api/x",
       {Host(), Token(), json, "Sec-Fetch-Site: same-site"},
       403,
       cross_site},
      {"same-site event stream",
       "GET /api/ws",
       {Host(), Token(), "Sec-Fetch-Site: same-site"},
       403,
       cross_site},
      {"cross-site navigation to the page",
       "GET /",
       {Host(), "Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"},
       200,
       "admitted"},
      {"cross-site navigation to the API",
       "GET /api/sessions",
       {Host(), Token(), "Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate",
        "Sec-Fetch-Dest: document"},
       403,
       cross_site},
      {"cross-site fetch of the page",
       "GET /",
       {Host(), "Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: cors", "Sec-Fetch-Dest: empty"},
       403,
       cross_site},
      {"cross-site HEAD navigation",
       "HEAD /",
       {Host(), "Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"},
       403,
       ""},
      {"fetch metadata in other case", "GET /", {Host(), "Sec-Fetch-Site: Same-Origin"}, 403, cross_site},
      {"unknown fetch site", "GET /", {Host(), "Sec-Fetch-Site: sideways"}, 403, cross_site},
      {"none", "GET /api/sessions", {Host(), Token(), "Sec-Fetch-Site: none"}, 200, "admitted"},
      {"cross-site before the token",
       "GET /api/sessions",
       {Host(), "Sec-Fetch-Site: cross-site"},
       403,
       cross_site},
      {"opaque origin", "POST /api/x", {Host(), Token(), json, "Origin: null"}, 403, cross_origin},
      {"same origin",
       "POST /api/x",
       {Host(), Token(), json, "Origin: http://127.0.0.1:" + p},
       200,
       "admitted"},
      {"upper-case scheme",
       "POST /api/x",
       {Host(), Token(), json, "Origin: HTTP://127.0.0.1:" + p},
       200,
       "admitted"},
      {"origin host in other case",
       "POST /api/x",
       {"Host: localhost:" + p, Token(), json, "Origin: http://LOCALHOST:" + p},
       200,
       "admitted"},
      {"origin with a path",
       "POST /api/x",
       {Host(), Token(), json, "Origin: http://127.0.0.1:" + p + "/"},
       403,
       cross_origin},
      {"https origin",
       "POST /api/x",
       {Host(), Token(), json, "Origin: https://127.0.0.1:" + p},
       403,
       cross_origin},
      {"other loopback name",
       "POST /api/x",
       {Host(), Token(), json, "Origin: http://localhost:" + p},
       403,
       cross_origin},
      {"event stream from another origin",
       "GET /api/ws",
       {Host(), Token(), "Origin: http://evil.test"},
       403,
       cross_origin},
      {"safe request ignores the origin",
       "GET /api/sessions",
       {Host(), Token(), "Origin: null"},
       200,
       "admitted"},
      {"command-line client", "POST /api/x", {Host(), Token(), json}, 200, "admitted"},
      {"page POST without token", "POST /", {Host(), "Origin: http://127.0.0.1:" + p}, 200, "admitted"},
  };
  Check(cases, [&](const Case& c) { return Send(c.line, c.headers); });
}

TEST_F(GuardTest, ApiPathsNeedTheTokenAndUnsafeOnesJson) {
  const std::string t = kToken;
  // Same length as the real token, so the comparison runs through every byte and only the last one
  // differs. The longer token below fails on its length instead.
  std::string last_byte = t;
  last_byte.back() = 'X';
  const std::string no_token = "missing or wrong API token";
  const std::string not_json = "Content-Type must be application/json";
  // The encoded, doubled and dotted paths expect 401, which shows that the guard judges the
  // resolved path: taken as written, they would lie outside the API and be admitted. The encoded
  // dots case goes further. A GET meets the origin check only on the event stream, so 403 instead
  // of 401 proves that the path was recognised as "/api/ws". DELETE gets 415 although it sends no
  // body, since the content type rule looks at the method alone.
  std::vector<Case> cases = {
      {"health without token", "GET /api/health", {Host()}, 200, "admitted"},
      {"health POST without token", "POST /api/health", {Host()}, 200, "admitted"},
      {"API without token", "GET /api/sessions", {Host()}, 401, no_token},
      {"the API root", "GET /api", {Host()}, 401, no_token},
      {"header token", "GET /api/sessions", {Host(), Token()}, 200, "admitted"},
      {"last byte differs", "GET /api/sessions", {Host(), "X-Emberline-Token: " + last_byte}, 401, no_token},
      {"longer token", "GET /api/sessions", {Host(), "X-Emberline-Token: " + t + "0"}, 401, no_token},
      {"query token on the stream", "GET /api/ws?token=" + t, {Host()}, 200, "admitted"},
      {"query token elsewhere", "GET /api/sessions?token=" + t, {Host()}, 401, no_token},
      {"wrong header beats query",
       "GET /api/ws?token=" + t,
       {Host(), "X-Emberline-Token: wrong"},
       401,
       no_token},
      {"encoded path", "GET /%61pi/sessions", {Host()}, 401, no_token},
      {"double slash", "GET //api/sessions", {Host()}, 401, no_token},
      {"dotted path", "GET /x/../api/sessions", {Host()}, 401, no_token},
      {"encoded dots", "GET /x/%2E%2E/api/ws", {Host(), "Origin: null"}, 403, "cross-origin request refused"},
      {"DELETE without content type", "DELETE /api/sessions/k/plan", {Host(), Token()}, 415, not_json},
      {"POST as text", "POST /api/quit", {Host(), Token(), "Content-Type: text/plain"}, 415, not_json},
      {"JSON in capitals with charset",
       "POST /api/quit",
       {Host(), Token(), "Content-Type:  APPLICATION/JSON ; charset=utf-8"},
       200,
       "admitted"},
      {"OPTIONS is safe", "OPTIONS /api/sessions", {Host(), Token()}, 200, "admitted"},
  };
  Check(cases, [&](const Case& c) { return Send(c.line, c.headers); });
}

TEST_F(GuardTest, RepeatedHeadersAreJudgedByTheirFirstValueAndNamesByAnyCase) {
  const std::string json = "Content-Type: application/json";
  // Differs from kToken in its last character only.
  const std::string wrong = "X-Emberline-Token: 0123456789abcdef0123456789abcdeX";
  // Headers come in pairs with the good and the bad value in both orders, so a guard that took the
  // last value, or accepted any good one, would fail one of each pair. An empty token line counts
  // as the first value and hides the right one after it. The last case shows that header names
  // match in any case.
  std::vector<Case> cases = {
      {"good Host first", "GET /", {Host(), "Host: evil:1"}, 200, "admitted"},
      {"bad Host first",
       "GET /",
       {"Host: evil:1", Host()},
       421,
       "this server only answers to 127.0.0.1 and localhost"},
      {"right token first", "GET /api/sessions", {Host(), Token(), wrong}, 200, "admitted"},
      {"wrong token first", "GET /api/sessions", {Host(), wrong, Token()}, 401, "missing or wrong API token"},
      {"empty token first",
       "GET /api/sessions",
       {Host(), "X-Emberline-Token:", Token()},
       401,
       "missing or wrong API token"},
      {"same-origin first",
       "POST /api/x",
       {Host(), Token(), json, "Sec-Fetch-Site: same-origin", "Sec-Fetch-Site: cross-site"},
       200,
       "admitted"},
      {"cross-site first",
       "POST /api/x",
       {Host(), Token(), json, "Sec-Fetch-Site: cross-site", "Sec-Fetch-Site: same-origin"},
       403,
       "cross-site request refused"},
      {"foreign origin first",
       "POST /api/x",
       {Host(), Token(), json, "Origin: http://evil.test", "Origin: http://127.0.0.1:" + port_},
       403,
       "cross-origin request refused"},
      {"JSON first", "POST /api/x", {Host(), Token(), json, "Content-Type: text/plain"}, 200, "admitted"},
      {"text first",
       "POST /api/x",
       {Host(), Token(), "Content-Type: text/plain", json},
       415,
       "Content-Type must be application/json"},
      {"names in other cases",
       "POST /api/x",
       {"hOST: 127.0.0.1:" + port_, std::string("x-emberline-token: ") + kToken,
        "content-type: application/json", "sec-fetch-site: same-origin", "ORIGIN: http://127.0.0.1:" + port_},
       200,
       "admitted"},
  };
  Check(cases, [&](const Case& c) { return Send(c.line, c.headers); });
}

// The patch type begins with "application/json" but is refused, so a prefix test would not do.
// Parameters after ";" play no part.
TEST(IsJSONTest, ComparesTheMediaTypeOnly) {
  EXPECT_TRUE(IsJSON("application/json"));
  EXPECT_TRUE(IsJSON(" Application/Json;charset=UTF-8"));
  EXPECT_FALSE(IsJSON(""));
  EXPECT_FALSE(IsJSON("application/json-patch+json"));
  EXPECT_FALSE(IsJSON("text/json"));
}

TEST(ValidFrameAncestorsTest, AcceptsSourceExpressionsOnly) {
  // Covers each form by itself: keywords, a lone "*", a scheme with its colon, a wildcard name and
  // a wildcard port. The list of three has double spaces, which must not produce empty fields.
  for (const char* ok : {"'self'", "'none'", "*", "https:", "*.example.com", "http://localhost:*",
                         "'self'  https://a.test/path_x  [::1]:8080", "app-1.test:443"}) {
    EXPECT_NO_THROW(ValidFrameAncestors(ok)) << ok;
  }
  struct Bad {
    const char* text;
    const char* message;
  };
  // Keywords respect case, so 'SELF' is refused. For a list, the message quotes only the field at
  // fault: the last input holds one backslash, which appears doubled in the quoted form.
  for (const Bad& b : {Bad{"", "no sources"}, Bad{" \t ", "no sources"},
                       Bad{"'self' 'none'", "'none' cannot be combined with other sources"},
                       Bad{"a.test;b", "\"a.test;b\" is not a source expression"},
                       Bad{"'SELF'", "\"'SELF'\" is not a source expression"},
                       Bad{"a.test,b.test", "\"a.test,b.test\" is not a source expression"},
                       Bad{"-bad.test", "\"-bad.test\" is not a source expression"},
                       Bad{"'self' bad\\x", "\"bad\\\\x\" is not a source expression"}}) {
    // Caught by hand because the exact message matters as well as the type. An input that passes
    // is recorded as a failure and the loop goes on.
    try {
      ValidFrameAncestors(b.text);
      ADD_FAILURE() << b.text << " passed";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), b.message) << b.text;
    }
  }
}

}  // namespace
}  // namespace emberline::api
