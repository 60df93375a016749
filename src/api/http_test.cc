/*
 * The tests start a real server on a loopback port, talk to it through raw client sockets, and
 * check the bytes, the framing and the moment a connection closes. A test hands its options and a
 * handler to Running, sends requests with RawClient, and reads back what the handler wrote as JSON
 * or as a plain body. Handlers run on the server's threads, so they report to the test through
 * promises, atomics or values under a mutex. Locals that a handler captures by reference are
 * declared before the server and so outlive it; the shutdown test turns that order round and has
 * to end its requests first. Tests about waiting hold a handler at a shared future, look at the
 * server in that state, then release it.
 */
#include "api/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "api/reply.h"
#include "api/test_support.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"

namespace emberline::api {
namespace {

using testing::Get;
using testing::ListenLoopback;
using testing::RawClient;

// Answers every request with what the server made of it.
std::shared_ptr<Handler> Echo() {
  // The body is reported as its size alone, so a test can post megabytes and still get a short
  // reply. The path appears both cleaned and raw, which lets one request check both forms.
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

// Options come first here, though the base takes the handler first, so a test that changes only
// the handler passes {} before it. A null handler is allowed and gives a server that has none yet.
struct Running : testing::RunningServer {
  explicit Running(ServerOptions opts = {}, std::shared_ptr<Handler> h = Echo())
      : RunningServer(std::move(h), std::move(opts)) {}
};

// Options of a server whose pool holds between `min` and `max` workers.
ServerOptions Workers(int min, int max) {
  ServerOptions opts;
  opts.min_workers = min;
  opts.max_workers = max;
  return opts;
}

// Dereferences the optional unchecked, so a caller must first assert that a reply came.
base::Json Body(const std::optional<Response>& res) { return base::ParseJson(res->body()); }

TEST(HttpServerTest, KeepsConnectionsAliveAndAnswersHeadWithoutBody) {
  Running r;
  RawClient c(r.port);
  auto first = c.RoundTrip(Get("/a?x=1", r.port));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result(), http::status::ok);
  EXPECT_EQ(Body(first)["query"], "x=1");
  EXPECT_EQ(first->at(http::field::content_type), "application/json; charset=utf-8");

  // The second argument tells the client that this reply has no body. Its Content-Length is not
  // zero, so without the flag the client would wait for bytes that never come.
  auto head = c.RoundTrip("HEAD /a HTTP/1.1\r\nHost: h\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result(), http::status::ok);
  EXPECT_TRUE(head->body().empty());
  // The length is that of the body a GET would have received, so it must not be zero although
  // nothing follows the header.
  EXPECT_NE(head->at(http::field::content_length), "0");

  // The same connection still parses the next reply: no stray body bytes followed the HEAD reply.
  auto third = c.RoundTrip(Get("/b", r.port));
  ASSERT_TRUE(third);
  EXPECT_EQ(Body(third)["path"], "/b");
}

TEST(HttpServerTest, AnswersWithoutABodyCarryNoContentLength) {
  // The handler answers with the status the path names; only a 200 has a body.
  Running r({}, std::make_shared<FuncHandler>([](Exchange& ex) {
              // For "/204" the text after the slash, "204", becomes the status. The 11 is the HTTP
              // version, 1.1, in Beast's notation.
              Response res(static_cast<http::status>(std::stoi(ex.path().substr(1))), 11);
              if (res.result() == http::status::ok) res.body() = "ok";
              ex.Reply(std::move(res));
            }));
  RawClient c(r.port);
  // HTTP gives neither status a body, so the client's parser ends the reply at the header. Any
  // body byte sent after it would spoil the parse of the next reply.
  for (int status : {204, 304}) {
    auto res = c.RoundTrip(Get("/" + std::to_string(status), r.port));
    ASSERT_TRUE(res) << status;
    EXPECT_EQ(res->result_int(), status);
    EXPECT_EQ(res->count(http::field::content_length), 0u) << status;
    EXPECT_TRUE(res->body().empty()) << status;
  }
  // The connection is still in step: nothing followed those answers.
  auto next = c.RoundTrip(Get("/200", r.port));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body(), "ok");
}

TEST(HttpServerTest, ClosesAfterReplyWhenClientAsksForIt) {
  Running r;
  RawClient c(r.port);
  // An HTTP/1.0 client that does not ask for keep-alive expects the connection to end after the
  // reply.
  ASSERT_TRUE(c.RoundTrip("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(c.Closed());
}

TEST(HttpServerTest, DecodesAndCleansThePathOnce) {
  Running r;
  struct Case {
    const char* target;
    const char* path;
  };
  // Decoding comes before cleaning: "/api%2F..%2Fapi/ws" first becomes "/api/../api/ws" and then
  // "/api/ws". Cleaning merges double slashes, stops at the root for "/../..", and keeps a
  // trailing slash.
  for (const Case& k :
       {Case{"/%61pi/sessions", "/api/sessions"}, Case{"//api/sessions", "/api/sessions"},
        Case{"/x/../api/sessions", "/api/sessions"}, Case{"/api/./sessions/", "/api/sessions/"},
        Case{"/../..", "/"}, Case{"/a%2Fb", "/a/b"}, Case{"/api%2F..%2Fapi/ws", "/api/ws"}}) {
    RawClient c(r.port);
    auto res = c.RoundTrip(Get(k.target, r.port));
    ASSERT_TRUE(res) << k.target;
    EXPECT_EQ(Body(res)["path"], k.path) << k.target;
    // The raw path stays undecoded and uncleaned. None of these targets has a '?', so find gives
    // npos and substr keeps the whole target; a case with a query would be compared without it.
    EXPECT_EQ(Body(res)["raw"], std::string(k.target).substr(0, std::string(k.target).find('?')));
  }
  // The four fail for different reasons: digits that are not hex, an escape cut short, a target
  // without a leading slash, and the asterisk form. Each gets a new connection, so one refusal
  // cannot affect the next case.
  for (const char* bad : {"/%zz", "/%4", "api", "*"}) {
    RawClient c(r.port);
    auto res = c.RoundTrip(Get(bad, r.port));
    ASSERT_TRUE(res) << bad;
    EXPECT_EQ(res->result(), http::status::bad_request) << bad;
  }
}

TEST(HttpServerTest, QueryValueTakesTheFirstDecodedValue) {
  // An escaped "%2B" stays a plus sign while a bare plus turns into a space, giving "x+y z". The
  // second token is ignored.
  EXPECT_EQ(QueryValue("a=1&token=x%2By+z&token=2", "token"), "x+y z");
  // A name without '=' is present with an empty value, which a caller can tell from an absent
  // name, reported as nullopt.
  EXPECT_EQ(QueryValue("token", "token"), "");
  EXPECT_EQ(QueryValue("tok=1", "token"), std::nullopt);
  EXPECT_EQ(QueryValue("", "token"), std::nullopt);
  // Names are decoded before they are compared, so "t%6Fken" matches "token". The empty parts that
  // "&&" leaves are passed over.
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
  // One byte over the limit. The handler still runs and sees the flag with an empty body, so it
  // can choose the answer itself. The connection closes afterwards, so no leftover body byte can
  // be read as the start of another request.
  auto over = big.RoundTrip(post(kBodyLimit + 1));
  ASSERT_TRUE(over);
  EXPECT_EQ(Body(over)["tooLarge"], true);
  EXPECT_EQ(Body(over)["body"], 0);
  EXPECT_TRUE(big.Closed());

  // Chunked bodies count the same way.
  RawClient chunked(r.port);
  // Each chunk is just over half the limit, so it takes both to pass it: for an even limit L they
  // add up to L + 2. This shows that the sum is counted and not the single chunk.
  std::string chunk(kBodyLimit / 2 + 1, 'b');
  char size[32];
  // Chunk sizes are written in hexadecimal. At most 16 digits, the line end and the closing NUL
  // take 19 of the 32 bytes.
  snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  auto res = chunked.RoundTrip("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                               std::string(size) + chunk + "\r\n" + size + chunk + "\r\n0\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(Body(res)["tooLarge"], true);
}

TEST(HttpServerTest, OversizedHeadersAnswer431AndTheServerGoesOn) {
  Running r;
  const std::string big(70000, 'a');
  const std::string host = "Host: 127.0.0.1:" + std::to_string(r.port) + "\r\n";
  std::string many_fields;  // each field small, all of them over the header limit of 1 MiB
  // Stops at the first total above 1,048,576 bytes, a little over a thousand fields of about 1,010
  // bytes each. The names differ by their number, so these are separate fields and not one
  // repeated.
  for (int i = 0; many_fields.size() <= (1u << 20); ++i)
    many_fields += "X-F" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  // Trailers are not counted by the header limit; they must fit what a connection buffers.
  const std::string many_trailers = many_fields + many_fields;
  // Ends right after the zero-sized chunk, where trailers begin. A case must append its trailer
  // fields and the blank line that completes the request.
  const std::string chunked =
      "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  struct Case {
    const char* name;
    std::string request;
    http::status want;
  };
  const Case cases[] = {
      {"field value of 64 KiB", Get("/api/health", r.port, "X-Big: " + std::string(65535, 'a') + "\r\n"),
       http::status::request_header_fields_too_large},
      {"field name of 70,000 bytes", Get("/api/health", r.port, big + ": 1\r\n"),
       http::status::request_header_fields_too_large},
      // Nothing reads cookies: one too long to hold is dropped, and the page still loads.
      {"cookie on the page", Get("/", r.port, "Cookie: session=" + big + "\r\n"), http::status::ok},
      {"WebSocket key",
       Get("/api/ws", r.port,
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
               big + "\r\n"),
       http::status::request_header_fields_too_large},
      {"trailer field", chunked + "X-Trailer: " + big + "\r\n\r\n",
       http::status::request_header_fields_too_large},
      {"header block over the limit", Get("/", r.port, many_fields),
       http::status::request_header_fields_too_large},
      {"trailer block over the limit", chunked + many_trailers + "\r\n",
       http::status::request_header_fields_too_large},
      {"field value at the limit", Get("/", r.port, "X-Big: " + std::string(kFieldLimit, 'a') + "\r\n"),
       http::status::ok},
      {"trailer within the limits", chunked + "X-Trailer: 1\r\n\r\n", http::status::ok},
  };
  // A refused request costs its connection, so each case opens its own.
  for (const Case& c : cases) {
    RawClient client(r.port);
    auto res = client.RoundTrip(c.request);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->result(), c.want) << c.name;
    // Only the refused cases must close; an accepted request leaves its connection open, and
    // Closed would not hold for it.
    if (c.want != http::status::ok) {
      EXPECT_TRUE(client.Closed()) << c.name;
    }
    // The server goes on answering.
    RawClient next(r.port);
    auto after = next.RoundTrip(Get("/after", r.port));
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(Body(after)["path"], "/after") << c.name;
  }
}

TEST(HttpServerTest, RefusesConnectionsOfOtherUsersBeforeReading) {
  std::atomic<int> served{0};
  // Two lookups that must both refuse: one names a different user, the other finds no owner at
  // all. An unknown owner therefore counts as a foreign one.
  for (std::optional<uid_t> owner : {std::optional<uid_t>(geteuid() + 1), std::optional<uid_t>()}) {
    ServerOptions opts;
    opts.peer_owner = [owner](const tcp::endpoint& client, const tcp::endpoint& server) {
      EXPECT_EQ(server.address().to_string(), "127.0.0.1");
      EXPECT_NE(client.port(), server.port());
      return owner;
    };
    Running r(std::move(opts), std::make_shared<FuncHandler>([&](Exchange& ex) {
                ++served;
                // WriteError puts its text in the reply's "error" member even with status 200.
                // Many handlers below use it as a short way to send a recognizable text.
                WriteError(ex, http::status::ok, "served");
              }));
    RawClient c(r.port);
    // The refusal arrives although the client has sent no byte, so it cannot depend on a request
    // having been read.
    auto res = c.Read();  // nothing sent
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result(), http::status::forbidden);
    EXPECT_EQ(Body(res)["error"], kForeignPeer);
    EXPECT_TRUE(c.Closed());
  }
  EXPECT_EQ(served, 0);
}

// A plain client socket connected to the port; -1 when the connection failed.
int ConnectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // On success the caller owns the descriptor and must close it. On failure it is closed here, so
  // -1 never leaves a socket behind.
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// What the server sent on the connection until it ended it; nullopt when it had not within the time.
// Allocates nothing, so a forked child may call it.
std::optional<size_t> ReadToEnd(int fd, std::chrono::steady_clock::time_point deadline, char* head,
                                size_t head_size) {
  // Counts everything received, while head keeps just the first head_size bytes, so the result may
  // be larger than head_size.
  size_t got = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // Poll waits no longer than the time left. A timeout and an interrupted call both come back
    // here as zero or less, and the next pass decides by the clock whether to go on.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly end and a negative value an error such as a reset; both count as the
    // server having ended the connection.
    if (n <= 0) return got;
    // With a head of 12 bytes and 10 already received, a read of 100 bytes copies two and only
    // counts the rest.
    for (ssize_t i = 0; i < n && got + static_cast<size_t>(i) < head_size; ++i) head[got + i] = buf[i];
    got += static_cast<size_t>(n);
  }
}

// Opens `n` connections as the user nobody in a child process; the child exits 0 when every one was
// refused with 403.
pid_t RefusedConnections(uint16_t port, int n, std::vector<int>& fds) {
  // The server's threads are running, and one may hold the allocator's lock at the fork, so the
  // child must not allocate. That is why the caller passes a vector of full size. The child writes
  // to its own copy of it; the parent's stays at -1. A failed fork returns -1 to the caller like
  // any other nonzero value.
  const pid_t child = fork();
  if (child != 0) return child;
  // The group goes first: once the process has given up root, it may no longer change its group.
  // Exit code 2 tells this failure from a connection that was not refused, which gives 1.
  if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
  for (int i = 0; i < n; ++i) fds[i] = ConnectTo(port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int i = 0; i < n; ++i) {
    // Holds exactly "HTTP/1.1 403": eight characters, a space and three digits, with no closing
    // NUL, hence the explicit size in the comparison. A shorter reply leaves zeros and does not
    // match.
    char head[12] = {};
    if (fds[i] < 0 || !ReadToEnd(fds[i], deadline, head, sizeof head) ||
        std::string_view(head, sizeof head) != "HTTP/1.1 403") {
      _exit(1);
    }
  }
  // Unlike exit, _exit runs no exit handlers, so the child does not go through the test program's
  // own ending.
  _exit(0);
}

TEST(HttpServerTest, AThousandIdleOrRefusedConnectionsLeaveTheOwnerAnswered) {
  constexpr int kConnections = 1000;
  std::mutex log_mu;
  std::vector<std::string> lines;
  ServerOptions opts;
  opts.log = base::Logger(
      [&](std::string_view line) {
        // The server logs from its own threads while the test reads the lines, so both sides take
        // the lock.
        std::lock_guard lock(log_mu);
        lines.emplace_back(line);
      },
      base::LogLevel::kDebug);
  // Short enough for the test to wait out, since the idle connections below end by this deadline
  // and by nothing else.
  opts.header_timeout = std::chrono::seconds(2);
  Running r(std::move(opts));  // the default lookup asks the kernel who owns each connection
  // Another user's connections, where this test may act as another user; opened while ours are.
  std::vector<int> refused_fds(kConnections, -1);
  // Changing user needs root. Otherwise the value is -1 and the part about refused connections is
  // skipped.
  const pid_t other = geteuid() == 0 ? RefusedConnections(r.port, kConnections, refused_fds) : -1;

  std::vector<base::Fd> idle;
  for (int i = 0; i < kConnections; ++i) {
    // The Fd closes its socket when the vector goes, also when an assertion leaves the test early.
    idle.emplace_back(ConnectTo(r.port));
    ASSERT_TRUE(idle.back().valid()) << "connection " << i;
  }
  RawClient owner(r.port);
  auto res = owner.RoundTrip(Get("/owner", r.port));
  ASSERT_TRUE(res);
  EXPECT_EQ(Body(res)["path"], "/owner");

  // Each idle connection was admitted and then closed at the header deadline, sent nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int closed = 0;
  for (const base::Fd& fd : idle) {
    char head[1];
    // Adds one just for a connection that ended with no byte received. Neither nullopt, for one
    // still open at the deadline, nor a positive count equals an optional holding zero.
    closed += ReadToEnd(fd.get(), deadline, head, sizeof head) == std::optional<size_t>(0);
  }
  EXPECT_EQ(closed, kConnections);
  if (other > 0) {
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // Refusals are counted in the log, not written one by one.
    std::lock_guard lock(log_mu);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("refused a connection") != l.npos; }),
              1);
  }
}

TEST(HttpServerTest, BlockingHandlersDoNotStallOtherRequestsAndSwapsKeepRequestsInFlight) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  auto old_handler = std::make_shared<FuncHandler>([&](Exchange& ex) {
    // A promise can be set once and throws on a second try, so this handler must get a single
    // request. The swap below sends later requests elsewhere.
    entered.set_value();
    released.wait();
    WriteError(ex, http::status::ok, "old");
  });
  Running r({}, old_handler);
  RawClient slow(r.port);
  slow.Send(Get("/slow", r.port));
  entered.get_future().wait();

  // The old handler is inside "/slow" at this moment. That request must finish with the old
  // handler, while requests that come after the swap get the new one.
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

TEST(HttpServerTest, RequestsBeyondTheWorkersWaitTheirTurn) {
  constexpr int kWorkers = 3, kRequests = 12;
  std::atomic<int> running{0}, peak{0}, entered{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  Running r(Workers(1, kWorkers), std::make_shared<FuncHandler>([&](Exchange& ex) {
              const int now = ++running;
              int seen = peak;
              // Raises peak to now unless it is already as high. With now 3 and seen 1, a peak
              // that moved to 2 meanwhile makes the exchange fail and load 2 into seen, and the
              // loop tries again; had it moved to 3, the loop would end.
              while (now > seen && !peak.compare_exchange_weak(seen, now)) {
              }
              ++entered;
              released.wait();
              --running;
              WriteError(ex, http::status::ok, ex.path());
            }));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<RawClient>(r.port));
    clients.back()->Send(Get("/" + std::to_string(i), r.port));
  }
  // Until the release, entered stops at three, because the workers are all held and the count
  // never goes down. Afterwards it climbs to twelve, so this has to be checked first.
  ASSERT_TRUE(testing::WaitUntil([&] { return entered == kWorkers; }));
  release.set_value();
  for (int i = 0; i < kRequests; ++i) {
    auto res = clients[i]->Read();
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(Body(res)["error"], "/" + std::to_string(i));
  }
  // Three proves both sides: the pool grew from one worker to its maximum, and no fourth request
  // ever ran beside the others.
  EXPECT_EQ(peak, kWorkers);
}

TEST(HttpServerTest, AReplyTheClientDoesNotReadHoldsNoWorker) {
  // Far more than the two sockets' buffers hold, so the write waits for the client.
  const std::string big(48 << 20, 'x');
  std::atomic<bool> returned{false};
  std::promise<bool> written;
  // With a single worker, a reply that kept it busy while being written would leave "/quick"
  // unanswered.
  Running r(Workers(1, 1), std::make_shared<FuncHandler>([&](Exchange& ex) {
              if (ex.path() == "/big") {
                Response res{http::status::ok, 11};
                res.body() = big;
                ex.ReplyThen(std::move(res), [&](bool ok) { written.set_value(ok); });
                returned = true;
                return;
              }
              WriteError(ex, http::status::ok, ex.path());
            }));
  RawClient slow(r.port);
  slow.Send(Get("/big", r.port));
  auto done = written.get_future();
  // The one worker is back while the reply is still being written, and answers others.
  ASSERT_TRUE(testing::WaitUntil([&] { return returned.load(); }));
  RawClient quick(r.port);
  auto res = quick.RoundTrip(Get("/quick", r.port));
  ASSERT_TRUE(res);
  EXPECT_EQ(Body(res)["error"], "/quick");
  // A wait of zero only looks: the big reply is still unwritten after the quick one was answered,
  // so the two really overlapped.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Once the client reads, it gets the whole reply, and the handler learns that it went out.
  auto late = slow.Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body().size(), big.size());
  EXPECT_TRUE(done.get());
}

// Bytes that differ along their length, so that a piece out of place shows.
std::string Pattern(size_t n) {
  std::string out(n, '\0');
  // The letters step by 7, so 0, 1, 2 give a, h, o, and every 4093 bytes the sequence shifts by
  // one. At 4093 the sum is 28651 + 1 = 28652, a multiple of 26, giving 'a' where the plain step
  // would give 'z'. Without the shift the text would repeat every 26 bytes, and pieces moved by
  // such a distance would go unnoticed.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return out;
}

TEST(HttpServerTest, LargeRepliesToACrowdGoOutWholeAndInOrder) {
  // Each several turns long, to more clients than turns are out at once, from where they lie and as
  // copies, at once and from workers.
  static const std::string big = Pattern(3 << 20);
  // The first function runs on a worker. The second is asked before that and either answers at
  // once and returns true, or returns false to pass the request on. Here "/view" is answered at
  // once from the shared bytes, the others by workers.
  Running r(Workers(2, 4), std::make_shared<FuncHandler>(
                               [](Exchange& ex) {
                                 Response res{http::status::ok, 11};
                                 res.body() = ex.path() == "/copy" ? big : "small";
                                 ex.Reply(std::move(res));
                               },
                               [](Exchange& ex) {
                                 if (ex.path() != "/view") return false;
                                 // Sends from big itself without a copy, so the bytes must stay
                                 // put until the reply is written; a static string does.
                                 ex.ReplyView(Response{http::status::ok, 11}, big, nullptr);
                                 return true;
                               }));
  constexpr int kClients = 40;
  std::vector<std::thread> clients;
  std::atomic<int> whole{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      RawClient c(r.port);
      // Sent ahead all at once: each is answered in turn.
      c.Send(Get("/view", r.port) + "HEAD /view HTTP/1.1\r\nHost: h\r\n\r\n" + Get("/copy", r.port) +
             Get("/small", r.port));
      auto view = c.Read();
      auto head = c.Read(true);
      auto copy = c.Read();
      auto small = c.Read();
      // A client counts only when all four replies match. The HEAD reply must name the full
      // 3,145,728 bytes and bring none, or the copy behind it would be read from the wrong place.
      if (view && view->body() == big && head && head->body().empty() &&
          (*head)[http::field::content_length] == std::to_string(big.size()) && copy && copy->body() == big &&
          small && small->body() == "small") {
        ++whole;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(whole, kClients);
}

// Reads one reply on the client within the time; nullopt when it does not come whole by then.
std::optional<Response> ReadWithin(RawClient& c, std::chrono::seconds limit) {
  // The read blocks, so it runs on a thread of its own. The future of std::async waits for that
  // thread when destroyed, so returning after a timeout without ending the read would hang; the
  // shutdown below makes it return.
  auto read = std::async(std::launch::async, [&] { return c.Read(); });
  if (read.wait_for(limit) == std::future_status::ready) return read.get();
  boost::beast::error_code ec;
  c.socket().shutdown(tcp::socket::shutdown_both, ec);  // ends the read
  return std::nullopt;
}

TEST(HttpServerTest, ClientsThatStopReadingHoldNoTurnOfTheOthersAndTheirWritesEndInTime) {
  static const std::string big = Pattern(8 << 20);
  std::atomic<int> unfinished{0};
  const auto serve_big = [&](Exchange& ex) {
    Response res{http::status::ok, 11};
    res.body() = big;
    // False means the reply did not go out whole, whether the client left or the time ran out.
    ex.ReplyThen(std::move(res), [&](bool written) {
      if (!written) ++unfinished;
    });
  };
  // More clients that read nothing than there are turns: their sockets are full, and none of them holds
  // a turn that a reading client needs. One that leaves frees what it had.
  {
    Running r(Workers(2, 4), std::make_shared<FuncHandler>(serve_big));
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 24; ++i) {
      stalled.push_back(std::make_unique<RawClient>(r.port));
      // A small receive buffer lets the client side take in little, so the server's writes stall
      // early.
      int small = 4096;
      ::setsockopt(stalled.back()->socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      stalled.back()->Send(Get("/big", r.port));
    }
    // These four close their sockets with most of the reply still unsent, which must free what the
    // server held for them.
    for (int i = 0; i < 4; ++i) stalled[i].reset();
    RawClient reader(r.port);
    reader.Send(Get("/big", r.port));
    // If stalled clients held the turns, this reply would never come, so the wait is bounded and
    // fails instead of hanging.
    const auto res = ReadWithin(reader, std::chrono::seconds(20));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), big);
  }
  // A reply nobody reads ends at the time allowed for it, which closes its connection.
  unfinished = 0;
  ServerOptions quick = Workers(1, 1);
  quick.io_timeout = std::chrono::milliseconds(300);
  Running r(std::move(quick), std::make_shared<FuncHandler>(serve_big));
  RawClient stalled(r.port);
  stalled.Send(Get("/big", r.port));
  ASSERT_TRUE(testing::WaitUntil([&] { return unfinished == 1; }));
  // What was sent before the end is there to read, then the connection's end: the reply cut short.
  size_t got = 0;
  boost::beast::error_code ec;
  std::vector<char> buf(1 << 16);
  while (!ec) got += stalled.socket().read_some(boost::asio::buffer(buf), ec);
  EXPECT_LT(got, big.size());
}

TEST(HttpServerTest, RequestsSentAheadAreAllAnsweredInOrder) {
  Running r(Workers(1, 2), std::make_shared<FuncHandler>(
                               [](Exchange& ex) { WriteError(ex, http::status::ok, "worker " + ex.path()); },
                               [](Exchange& ex) {
                                 // The length of the path picks the route: "/7" has two characters
                                 // and goes to a worker, "/42" has three and is answered at once,
                                 // "/123" goes to a worker again. The answers to 10 and 100 thus
                                 // come by another route than those just before them and must
                                 // still keep their place.
                                 if (ex.path().size() % 2 == 0) return false;
                                 WriteError(ex, http::status::ok, "at once " + ex.path());
                                 return true;
                               }));
  RawClient c(r.port);
  std::string ahead;
  for (int i = 0; i < 300; ++i) ahead += Get("/" + std::to_string(i), r.port);
  c.Send(ahead);
  for (int i = 0; i < 300; ++i) {
    auto res = c.Read();
    ASSERT_TRUE(res) << i;
    const std::string path = "/" + std::to_string(i);
    EXPECT_EQ(Body(res)["error"], (path.size() % 2 == 0 ? "worker " : "at once ") + path);
  }
}

TEST(HttpServerTest, ADeferredAnswerHoldsNoWorkerAndKeepsTheConnection) {
  std::mutex mu;
  std::shared_ptr<Exchange> deferred;
  Running r(Workers(1, 1), std::make_shared<FuncHandler>([&](Exchange& ex) {
              if (ex.path() == "/later") {
                std::lock_guard lock(mu);
                // The handle keeps the exchange open after the handler returns, so the answer can
                // come later and from another thread.
                deferred = ex.Defer();
                return;
              }
              if (ex.path() == "/dropped") {
                // Dropped unanswered, on another thread: a plain 500.
                std::thread([held = ex.Defer()]() mutable { held.reset(); }).detach();
                return;
              }
              WriteError(ex, http::status::ok, ex.path());
            }));
  RawClient waiting(r.port);
  waiting.Send(Get("/later", r.port));
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return deferred != nullptr;
  }));
  RawClient other(r.port);
  // The pool has one worker, so an answer here shows that the deferred request gave it back.
  auto res = other.RoundTrip(Get("/now", r.port));
  ASSERT_TRUE(res);
  EXPECT_EQ(Body(res)["error"], "/now");

  std::shared_ptr<Exchange> held;
  {
    std::lock_guard lock(mu);
    // Moved and not copied, so that held is the last handle and resetting it below really ends the
    // exchange.
    held = std::move(deferred);
  }
  EXPECT_FALSE(held->context().Done());
  WriteError(*held, http::status::ok, "answered " + held->path());
  // A copy of the context, since it is looked at after the exchange itself is gone.
  const base::Context ctx = held->context();
  held.reset();
  auto late = waiting.Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(Body(late)["error"], "answered /later");
  // The same connection goes on with its next request, once the handle is gone (which ends the context).
  auto next = waiting.RoundTrip(Get("/again", r.port));
  ASSERT_TRUE(next);
  EXPECT_EQ(Body(next)["error"], "/again");
  EXPECT_TRUE(ctx.Done());

  auto dropped = waiting.RoundTrip(Get("/dropped", r.port));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->result(), http::status::internal_server_error);
}

// Bodies in pieces: a source that hands out the pieces given, one for each ask. A piece "<broken>" breaks
// the body off, and "<stall>" is never answered (its taker is kept). The source tells when whoever took it
// has let it go.
class PieceSource {
 public:
  explicit PieceSource(std::vector<std::string> pieces) : s_(std::make_shared<State>()) {
    s_->pieces = std::move(pieces);
  }
  // The returned function and its copies share a token, held. When the last copy goes, the token
  // expires, which is what let_go reports, and its deleter drops a kept taker. The deleter locks
  // mu, which is not recursive, so a thread must not release the last copy while holding mu. A
  // second call would make let_go watch the new token instead of the first.
  [[nodiscard]] Exchange::NextPiece Next() {
    // Let go, it lets go of the taker it keeps, as a source must.
    auto held = std::shared_ptr<int>(new int(0), [weak = std::weak_ptr<State>(s_)](int* p) {
      delete p;
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->stalled = nullptr;
      }
    });
    s_->held = held;
    return [s = s_, held](Exchange::TakePiece take) {
      // The count before the increment is the index. An ask beyond the last piece makes at() throw
      // std::out_of_range instead of passing as an empty piece.
      const size_t i = s->asked++;
      const std::string& piece = s->pieces.at(i);
      if (piece == "<stall>") {
        std::lock_guard lock(s->mu);
        s->stalled = std::move(take);
        return;
      }
      if (piece == "<broken>") return take({{}, false, true});
      // The second member marks the last piece: of two pieces, index 1 gives 2 == 2 and ends the
      // body. The third, set for a broken body above, stays false.
      take({piece, i + 1 == s->pieces.size()});
    };
  }
  [[nodiscard]] int asked() const { return s_->asked; }
  [[nodiscard]] bool let_go() const { return s_->held.expired(); }

 private:
  // Shared, because the function given to the server may outlive the call that made it and the
  // source object. The count is atomic since the server raises it while a test reads it.
  struct State {
    std::vector<std::string> pieces;
    std::atomic<int> asked{0};
    // Weak, so that the source does not itself keep alive the token whose end it reports.
    std::weak_ptr<int> held;
    std::mutex mu;
    Exchange::TakePiece stalled;  // guarded by mu
  };
  std::shared_ptr<State> s_;
};

TEST(HttpServerTest, ABodyInPiecesGoesOutFramedAsItsHeadSays) {
  std::atomic<int> asked{0};
  Running r({}, std::make_shared<FuncHandler>([&](Exchange& ex) {
              Response head{ex.path() == "/nothing" ? http::status::no_content : http::status::ok, 11};
              std::vector<std::string> pieces = {"ab", "cd"};
              if (ex.path() == "/length") {
                // A HEAD request gets 1234, which does not fit the four bytes of pieces, to show
                // that the length goes out as the handler gave it and is not worked out from a
                // body.
                head.content_length(ex.request().method() == http::verb::head ? 1234 : 4);
              } else {
                // With a length, "cd" is the last piece and two asks are enough. Without one, the
                // empty third piece brings the asks to three and the body stays "abcd".
                pieces.emplace_back();  // an empty last piece ends it
              }
              auto source = std::make_shared<PieceSource>(std::move(pieces));
              ex.ReplyPieces(
                  std::move(head),
                  [&asked, source, next = source->Next()](Exchange::TakePiece take) {
                    // Counted across requests, as each one makes its own source. The loop below
                    // compares the count before and after a request.
                    ++asked;
                    next(std::move(take));
                  },
                  nullptr);
            }));
  struct Case {
    const char* request;
    bool head;
    int asks;
    std::optional<std::string> length;  // the Content-Length the client sees
    bool chunked;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET /length HTTP/1.1\r\nHost: h\r\n\r\n", false, 2, "4", false, "abcd"},
      {"GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n", false, 3, std::nullopt, true, "abcd"},
      // What a GET would get, and never a body.
      {"HEAD /length HTTP/1.1\r\nHost: h\r\n\r\n", true, 0, "1234", false, ""},
      {"HEAD /chunked HTTP/1.1\r\nHost: h\r\n\r\n", true, 0, std::nullopt, true, ""},
      {"GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n", false, 0, std::nullopt, false, ""},
  };
  RawClient c(r.port);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    const int before = asked;
    const auto res = c.RoundTrip(k.request, k.head);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), k.body);
    EXPECT_EQ(res->chunked(), k.chunked);
    const auto length = res->find(http::field::content_length);
    EXPECT_EQ(length == res->end() ? std::nullopt : std::optional<std::string>(length->value()), k.length);
    EXPECT_EQ(asked - before, k.asks);
  }
  // Each left the connection in step for the next request; an HTTP/1.0 client gets the body until the
  // connection closes.
  RawClient old(r.port);
  // HTTP/1.0 knows no chunked encoding, so the same handler's reply goes out bare and its end is
  // marked by the close.
  const auto res = old.RoundTrip("GET /chunked HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "abcd");
  EXPECT_FALSE(res->chunked());
  EXPECT_TRUE(old.Closed());
}

TEST(HttpServerTest, APieceIsAskedForOnlyOnceTheOneBeforeIsWritten) {
  constexpr int kPieces = 64;
  const std::string mib(1 << 20, 'p');
  auto source = std::make_shared<PieceSource>(std::vector<std::string>(kPieces, mib));
  std::promise<bool> written;
  Running r({}, std::make_shared<FuncHandler>([&](Exchange& ex) {
              Response head{http::status::ok, 11};
              // 64 pieces of 1 MiB, 67,108,864 bytes. The shift is done in 64 bits to match a
              // content length.
              head.content_length(uint64_t{kPieces} << 20);
              ex.ReplyPieces(std::move(head), source->Next(), [&](bool ok) { written.set_value(ok); });
            }));
  RawClient slow(r.port);
  slow.Send(Get("/big", r.port));
  // The client reads nothing: the asks stop once the sockets' buffers are full, far short of the body.
  int settled = -1;
  ASSERT_TRUE(testing::WaitUntil([&] {
    // Two equal samples about 200 ms apart, above zero, mean that the asks have stopped: 0, 5, 9,
    // 9 would settle at 9. Zero is left out because the request may not have reached the handler
    // yet.
    const int now = source->asked();
    if (now == settled && now > 0) return true;
    settled = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return false;
  }));
  EXPECT_LT(settled, kPieces / 2);
  const auto res = slow.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body().size(), size_t{kPieces} << 20);
  EXPECT_EQ(source->asked(), kPieces);
  EXPECT_TRUE(written.get_future().get());
  EXPECT_TRUE(source->let_go());
}

TEST(HttpServerTest, ABodyThatBreaksOffIsNeverTakenForWhole) {
  struct Case {
    const char* name;
    std::string request;
    std::optional<uint64_t> length;
    std::vector<std::string> pieces;
  };
  // In the HTTP/1.0 case the close is what normally ends a body, so an orderly close after "abcd"
  // would read as a whole reply. The client has to meet an error there. The last two cases give 4
  // bytes where 8 and 2 were promised.
  const std::vector<Case> cases = {
      {"broken, with a length", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 8, {"abcd", "<broken>"}},
      {"broken, chunked", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt, {"abcd", "<broken>"}},
      {"broken, until the close", "GET / HTTP/1.0\r\n\r\n", std::nullopt, {"abcd", "<broken>"}},
      {"short of its length", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 8, {"abcd"}},
      {"past its length", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 2, {"abcd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<PieceSource>(c.pieces);
    std::promise<bool> written;
    Running r({}, std::make_shared<FuncHandler>([&](Exchange& ex) {
                if (ex.path() == "/next") {
                  WriteError(ex, http::status::ok, "next");
                  return;
                }
                Response head{http::status::ok, 11};
                if (c.length) head.content_length(*c.length);
                ex.ReplyPieces(std::move(head), source->Next(), [&](bool ok) { written.set_value(ok); });
              }));
    RawClient client(r.port);
    EXPECT_FALSE(client.RoundTrip(c.request)) << "a reply that did not all come must not read as whole";
    EXPECT_FALSE(written.get_future().get());
    // The source may be let go slightly after the callback has run, so this waits instead of
    // checking once.
    EXPECT_TRUE(testing::WaitUntil([&] { return source->let_go(); }));
    RawClient next(r.port);
    EXPECT_TRUE(next.RoundTrip(Get("/next", r.port)));
  }
}

TEST(HttpServerTest, AClientThatLeavesEndsItsDeferredExchange) {
  std::mutex mu;
  std::shared_ptr<Exchange> deferred;  // guarded by mu
  auto stalled = std::make_shared<PieceSource>(std::vector<std::string>{"ab", "<stall>"});
  Running r({}, std::make_shared<FuncHandler>([&](Exchange& ex) {
              if (ex.path() == "/pieces") {
                Response head{http::status::ok, 11};
                ex.ReplyPieces(std::move(head), stalled->Next(), nullptr);
                return;
              }
              if (ex.path() != "/later") {
                WriteError(ex, http::status::ok, ex.path());
                return;
              }
              std::lock_guard lock(mu);
              deferred = ex.Defer();
            }));
  // Waits until the handler has stored an exchange and takes it out, leaving null so that the next
  // "/later" cannot pick up an old one. It yields null when the wait fails, so the caller asserts.
  const auto held = [&] {
    std::shared_ptr<Exchange> ex;
    EXPECT_TRUE(testing::WaitUntil([&] {
      std::lock_guard lock(mu);
      ex = std::exchange(deferred, nullptr);
      return ex != nullptr;
    }));
    return ex;
  };

  // A client that sends its next request ahead is still there.
  {
    RawClient ahead(r.port);
    ahead.Send(Get("/later", r.port) + Get("/now", r.port));
    const std::shared_ptr<Exchange> ex = held();
    ASSERT_TRUE(ex);
    // Gives the server time to see the bytes of the second request, which it must not mistake for
    // the client leaving.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ex->context().Done());
    WriteError(*ex, http::status::ok, "answered");
  }
  // One that closes ends the context of its exchange, the work done for it with it.
  {
    auto leaving = std::make_unique<RawClient>(r.port);
    leaving->Send(Get("/later", r.port));
    const std::shared_ptr<Exchange> ex = held();
    ASSERT_TRUE(ex);
    EXPECT_FALSE(ex->context().Done());
    leaving.reset();
    EXPECT_TRUE(testing::WaitUntil([&] { return ex->context().Done(); }));
  }
  // One that stops reading is let go after the time a write may take, and so is the source.
  {
    ServerOptions opts;
    opts.io_timeout = std::chrono::milliseconds(200);
    // 256 pieces of 1 MiB, far more than an unread connection takes in, so the write stalls long
    // before the source runs out. The count below 256 confirms that the time limit ended it, not
    // the last piece.
    auto endless = std::make_shared<PieceSource>(std::vector<std::string>(256, std::string(1 << 20, 'e')));
    Running slow(std::move(opts), std::make_shared<FuncHandler>([&](Exchange& ex) {
                   ex.ReplyPieces(Response{http::status::ok, 11}, endless->Next(), nullptr);
                 }));
    RawClient idle(slow.port);
    idle.Send(Get("/pieces", slow.port));
    EXPECT_TRUE(testing::WaitUntil([&] { return endless->let_go(); }));
    EXPECT_LT(endless->asked(), 256);
  }
  // One that leaves while a body in pieces waits for its source lets the source go.
  {
    auto leaving = std::make_unique<RawClient>(r.port);
    leaving->Send(Get("/pieces", r.port));
    // The second ask is the one never answered. From then on the server has nothing to write, so
    // it can learn of the client's leaving only from the connection itself.
    ASSERT_TRUE(testing::WaitUntil([&] { return stalled->asked() == 2; }));
    EXPECT_FALSE(stalled->let_go());
    leaving.reset();
    EXPECT_TRUE(testing::WaitUntil([&] { return stalled->let_go(); }));
  }
}

TEST(HttpServerTest, AnswersGivenAtOnceNeverWaitForTheWorkers) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> entered{0};
  Running r(Workers(1, 1), std::make_shared<FuncHandler>(
                               [&](Exchange& ex) {
                                 ++entered;
                                 released.wait();
                                 WriteError(ex, http::status::ok, ex.path());
                               },
                               [](Exchange& ex) {
                                 if (ex.path() == "/boom") throw std::runtime_error("boom");
                                 if (ex.path() == "/odd") throw 42;  // not a std::exception
                                 if (ex.path() != "/health") return false;
                                 WriteError(ex, http::status::ok, "at once");
                                 return true;
                               }));
  RawClient busy(r.port);
  busy.Send(Get("/slow", r.port));
  RawClient queued(r.port);
  queued.Send(Get("/queued", r.port));
  // The one worker holds "/slow", and "/queued" waits behind it. The answers below arrive in this
  // state, so they cannot have used the worker.
  ASSERT_TRUE(testing::WaitUntil([&] { return entered == 1; }));

  RawClient c(r.port);
  auto health = c.RoundTrip(Get("/health", r.port));
  ASSERT_TRUE(health);
  EXPECT_EQ(Body(health)["error"], "at once");
  // Both failures use the same connection, so an exception in the immediate function costs one
  // request a 500 and leaves the connection usable.
  for (const char* failing : {"/boom", "/odd"}) {
    auto boom = c.RoundTrip(Get(failing, r.port));
    ASSERT_TRUE(boom) << failing;
    EXPECT_EQ(boom->result(), http::status::internal_server_error) << failing;
  }

  release.set_value();
  for (RawClient* client : {&busy, &queued}) {
    auto res = client->Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result(), http::status::ok);
  }
  // Just "/slow" and "/queued" reached the worker function: a request whose immediate function
  // threw is not handed on to it.
  EXPECT_EQ(entered, 2);
}

TEST(HttpServerTest, ListFieldsOnSeveralLinesReadAsOneList) {
  http::fields f;
  EXPECT_EQ(ListField(f, http::field::accept_encoding), "");
  f.insert(http::field::accept_encoding, "gzip");
  f.insert(http::field::vary, "x");
  f.insert(http::field::accept_encoding, "br;q=1");
  // Values of the same name are joined with a comma and a space in the order they came; the Vary
  // field between them is left out.
  EXPECT_EQ(ListField(f, http::field::accept_encoding), "gzip, br;q=1");

  // An Expect list asks for 100-continue on its second line too.
  Running r;
  RawClient c(r.port);
  c.Send(
      "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: x-other\r\nExpect: 100-Continue\r\n\r\n");
  // The interim 100 comes as a reply of its own while the two body bytes are still held back. It
  // also shows that the expectation is matched without regard to case.
  auto cont = c.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->result(), http::status::continue_);
  // Sends only the withheld body, which completes the request begun above, and reads the final
  // reply.
  auto res = c.RoundTrip("ab");
  ASSERT_TRUE(res);
  EXPECT_EQ(Body(res)["body"], 2);
}

TEST(HttpServerTest, ShutdownWaitsForRequestsButNotForTakenOverConnections) {
  // The server outlives everything that holds a taken-over socket, so it is made first.
  Running r({}, nullptr);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<TakenConnection> taken;
  // The handler captures locals that are destroyed before the server, so no request may still be
  // inside it when the test ends. The shutdown below waits for the last one.
  r.server.SetHandler(std::make_shared<FuncHandler>([&](Exchange& ex) {
    // Taking over moves the socket out to the test, and the handler returns without a reply.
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

  // Shutdown blocks until the running requests are done or five seconds have passed, so it runs on
  // another thread while the test watches its effects.
  auto shutdown = std::async(std::launch::async, [&] { return r.server.Shutdown(base::kSecond * 5); });
  EXPECT_TRUE(idle.Closed());
  // The idle connection is already closed, yet the call is still waiting, held up by "/slow"
  // alone.
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  auto res = busy.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(Body(res)["error"], "/slow");
  // The reply must tell the client not to send another request, since the server is closing.
  EXPECT_FALSE(res->keep_alive());
  EXPECT_TRUE(shutdown.get());

  // The taken-over connection is still the taker's to use.
  boost::asio::write(conn.socket, boost::asio::buffer(std::string("still here")));
  // Exactly the ten characters of "still here", without a closing NUL. The read returns once all
  // ten have come.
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
  // The blank line that ends a header is missing, so the request never becomes complete. Having
  // sent some bytes does not spare the connection from the deadline.
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n");
  EXPECT_TRUE(c.Closed());
}

TEST(HttpServerTest, AnswersWithoutHandler500AndWithoutOne503) {
  // The two failures differ: with no handler set the server answers 503, while a handler that
  // throws before replying gives 500. In both cases the client gets a proper reply instead of a
  // bare close.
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
