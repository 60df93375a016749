/*
 * Puts load on a server over loopback and measures how it copes, for the benchmarks that link this
 * code. Servers run as child processes with their own port and user directory, and must pass
 * WaitReady before Request is used, since that is where the token is read. Against them stand idle
 * sockets, websocket readers, and requests sent at once whose replies are read later; a holder can
 * keep proxied requests open until AnswerAll. Objects own their threads, sockets and children and
 * end them in their destructors. Timings are gathered in milliseconds and reported as percentiles.
 */
#include "load_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "api/reply.h"
#include "api/test_support.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/poll.h"
#include "claude/fake_claude.h"
#include "fake_holder.h"
#include "model/types.h"
#include "user.h"

namespace emberline::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

IdleConnections::IdleConnections(uint16_t port, int count, std::optional<uid_t> uid)
    : port_(port), count_(count), uid_(uid) {}

// stop_ ends a Hold of this process at its next check, at most about 100 ms later because of the
// poll timeout. It does not reach a forked child, which has its own copy of the object, so the
// child is killed, and then reaped so that no zombie stays.
IdleConnections::~IdleConnections() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
}

// Changing to another user and group in the child takes root rights.
bool IdleConnections::CanActAsAnotherUser() { return ::geteuid() == 0; }

// Returns once the full count has been reached for the first time. Later drops do not clear
// all_open_, and while the server does not accept yet, Hold keeps trying and this keeps waiting.
void IdleConnections::Open() {
  OpenInBackground();
  while (!all_open_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void IdleConnections::OpenInBackground() {
  if (!uid_) {
    thread_ = std::thread([this] { Hold(); });
    return;
  }
  // Another user's connections come from a child process of that user, which says on the pipe when
  // they are all open.
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe for another user's connections failed");
  // Taken before the fork, so the child can tell from a different getppid() that its parent has
  // already gone, and exit.
  const pid_t parent = ::getpid();
  // From here on the two processes have separate copies of all fields: opened_ and all_open_ set
  // by the child's Hold stay unseen in the parent. That is why the pipe is needed.
  child_ = ::fork();
  if (child_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The group is changed first, since a process that has given up root may no longer change it.
    // `_exit` leaves out the destructors and exit handlers that belong to the parent.
    if (::getppid() != parent || ::setgid(*uid_) != 0 || ::setuid(*uid_) != 0) ::_exit(2);
    ::close(ready[0]);
    // Hold occupies the child's main thread, so a second thread watches for the full count and
    // reports it with one byte.
    std::thread announce([this, fd = ready[1]] {
      while (!all_open_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const char c = 1;
      (void)!::write(fd, &c, 1);
    });
    Hold();
    ::_exit(0);
  }
  ::close(ready[1]);
  // The read ends at the child's byte, or at end of file if the child exits first, which works
  // because the parent has closed its own write end. all_open_ is set in both cases, so Open does
  // not wait for a child that is gone.
  thread_ = std::thread([this, fd = ready[0]] {
    char c = 0;
    (void)!::read(fd, &c, 1);
    ::close(fd);
    all_open_ = true;
  });
}

// Fills up to the count, waits up to 100 ms for something to happen on a socket, drops the sockets
// concerned and fills up again.
void IdleConnections::Hold() {
  std::vector<pollfd> fds;
  fds.reserve(static_cast<size_t>(count_));
  while (!stop_) {
    while (static_cast<int>(fds.size()) < count_ && !stop_) {
      const int fd = Connect(port_);
      if (fd < 0) {
        // Gives a server that is not listening yet time to come up, instead of spinning on refused
        // connections.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      fds.push_back({fd, POLLIN, 0});
      // Counts replacements too: with a count of 100 and three dropped connections it reaches 103.
      ++opened_;
    }
    all_open_ = true;
    // A connection that the server answered or ended is replaced.
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    // poll reports errors and hang-ups even though only POLLIN was asked for, so a nonzero revents
    // covers data, close and failure alike. The data is not read.
    std::erase_if(fds, [](const pollfd& p) {
      if (p.revents == 0) return false;
      ::close(p.fd);
      return true;
    });
  }
  for (const pollfd& p : fds) ::close(p.fd);
}

struct EventStreamClients::Impl {
  // Held by pointer, because a pending read keeps the address of the stream and buffer while the
  // vector may still grow.
  struct Client {
    explicit Client(asio::io_context& ioc) : ws(ioc) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
  };

  // Declared before the clients so that it is destroyed after them: their sockets depend on it.
  // The 1 tells Asio that a single thread will run it.
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<Client>> clients;
  // Reads the next message of a client; every read starts the next.
  std::function<void(Client*)> read;
  std::thread thread;
};

// Connects and shakes hands with one client after another, and throws if one fails. The thread
// starts last, so a throw before that leaves no running thread behind.
EventStreamClients::EventStreamClients(uint16_t port, std::string token, int count)
    : impl_(std::make_unique<Impl>()) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<Impl::Client>(impl_->ioc);
    beast::get_lowest_layer(c->ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Adds the token to the upgrade request, so it must be set before the handshake.
    c->ws.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set("X-Emberline-Token", token); }));
    // 64 MiB for one message. A larger one fails the read, and the client then no longer counts as
    // open.
    c->ws.read_message_max(64 << 20);
    c->ws.handshake(host, "/api/ws");
    impl_->clients.push_back(std::move(c));
  }
  // Set before the first read is started, because the callbacks count it down from the other
  // thread.
  open_ = count;
  // A chain for each client: a completed read counts the message and starts the next. The first
  // error ends the chain and takes the client out of open_, while its object stays until
  // destruction. All callbacks run on the single I/O thread, so the buffers need no lock.
  impl_->read = [this](Impl::Client* c) {
    c->ws.async_read(c->buffer, [this, c](beast::error_code ec, size_t) {
      if (ec) {
        --open_;
        return;
      }
      // Without this each message would be appended to the ones before it and the buffer would
      // grow until the end.
      c->buffer.clear();
      ++messages_;
      impl_->read(c);
    });
  };
  // The reads come before the thread, since run() returns at once when there is no work.
  for (auto& c : impl_->clients) impl_->read(c.get());
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

// stop() makes run() return without waiting for the pending reads. The join must precede the
// destruction of impl_, which the callbacks use.
EventStreamClients::~EventStreamClients() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

namespace {

// The soft limit of open files raised to the hard limit, once: the loads open thousands of sockets.
void RaiseOpenFiles() {
  rlimit limit{};
  // A process may raise its soft limit up to the hard one without special rights. If that fails,
  // the limit stays as it was and the loads open fewer sockets.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Starts `program serve` with the arguments as the user, on the port, its output appended to the log.
pid_t SpawnServe(const e2e::User& user, const std::vector<std::string>& argv, uint16_t port,
                 const std::string& log_name) {
  std::vector<std::string> env = user.Env();
  env.push_back("PORT=" + std::to_string(port));
  const base::Fd log(::open(user.Path(log_name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  return e2e::Spawn(argv, env, log.get(), log.get());
}

}  // namespace

// Connects and sends, but reads nothing until ReadAll. The request text may hold several requests
// one after another; ReadAll is then told how many replies to expect on a connection.
HeldRequests::HeldRequests(uint16_t port, std::string request, int count, std::optional<int> receive_buffer) {
  RaiseOpenFiles();
  fds_.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The first failure ends the loop and keeps what is open, so there can be fewer connections
    // than asked for.
    if (fd < 0) break;
    // Set before connecting, so that the window offered to the server stays this small.
    if (receive_buffer) (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof(int));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // The whole request must go out in one send. MSG_NOSIGNAL turns a connection closed by the
    // server into an error here, where SIGPIPE would end the process.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      break;
    }
    fds_.push_back(fd);
  }
}

HeldRequests::~HeldRequests() {
  for (const int fd : fds_) ::close(fd);
}

namespace {

// What is read of one connection: the head of the reply under way until it is whole, then the body bytes
// still to come; the bytes after a body start the next reply.
struct Replies {
  std::string head;
  // Empty while the head is still being read; the two states of the parser are told apart by this
  // alone.
  std::optional<size_t> body_left;
  bool ok = false;
  // Whole replies of whatever status, while only those with status 200 go into the total.
  int read = 0;
  bool done = false;
};

// Takes the bytes read into the connection's replies; `whole` counts the whole 200 replies.
void Take(Replies& r, std::string_view got, int per_connection, int& whole) {
  while (!got.empty() && !r.done) {
    if (!r.body_left) {
      const size_t had = r.head.size();
      r.head.append(got);
      // The blank line may straddle two reads, so the search starts 3 bytes back. With 100 bytes
      // held that end in "\r\n\r" and a "\n" arriving, it starts at 97 and finds the mark there;
      // then 97 + 4 - 100 = 1 byte of the new data belongs to the head.
      const size_t blank = r.head.find("\r\n\r\n", had >= 3 ? had - 3 : 0);
      if (blank == std::string::npos) return;
      r.ok = r.head.starts_with("HTTP/1.1 200 ");
      // Header names may come in any case. The line break in the search text makes the name match
      // at the start of a line, and 17 is the length of that text. Without the header the body
      // counts as empty.
      const std::string lower = base::LowerAscii(std::string_view(r.head).substr(0, blank));
      const size_t at = lower.find("\r\ncontent-length:");
      r.body_left = at == std::string::npos ? 0 : std::stoull(lower.substr(at + 17));
      got.remove_prefix(blank + 4 - had);
      r.head.clear();
    }
    const size_t n = std::min(*r.body_left, got.size());
    *r.body_left -= n;
    got.remove_prefix(n);
    // Tested in the same pass as the head, so a reply without a body is finished even when no
    // bytes follow it.
    if (*r.body_left == 0) {
      r.body_left.reset();
      if (r.ok) ++whole;
      r.done = ++r.read == per_connection;
    }
  }
}

}  // namespace

// Returns the number of whole replies with status 200 within the limit. The poll timeout of 100 ms
// lets the loop look at the clock even when nothing arrives, and it ends early once every
// connection is done.
int HeldRequests::ReadAll(std::chrono::seconds limit, int per_connection) {
  std::vector<Replies> replies(fds_.size());
  std::vector<pollfd> polled;
  std::vector<size_t> which;  // the replies of each polled descriptor
  int whole = 0;
  char buf[65536];
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    polled.clear();
    which.clear();
    for (size_t i = 0; i < fds_.size(); ++i) {
      // A finished connection is left out; one closed by the server would otherwise make each poll
      // return at once.
      if (replies[i].done) continue;
      polled.push_back({fds_[i], POLLIN, static_cast<short>(0)});
      which.push_back(i);
    }
    if (polled.empty()) break;
    if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
    for (size_t k = 0; k < polled.size(); ++k) {
      const pollfd& p = polled[k];
      if (p.revents == 0) continue;
      Replies& r = replies[which[k]];
      // At most 64 KiB from a connection in a round, so that one with a large reply does not keep
      // the others waiting.
      const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      // The connection has ended or failed. A reply cut off by this is not counted.
      if (n <= 0) {
        r.done = true;
        continue;
      }
      Take(r, std::string_view(buf, static_cast<size_t>(n)), per_connection, whole);
    }
  }
  return whole;
}

// The holder: a server of this process that holds every request but its health.
struct HeldProxy::Holder {
  explicit Holder(const e2e::User& user)
      : fake(user, [this](api::Exchange& ex) {
          std::lock_guard guard(mu);
          held.push_back(ex.Defer());
        }) {}

  std::mutex mu;
  std::vector<std::shared_ptr<api::Exchange>> held;  // guarded by mu
  // Declared last: its handler uses mu and held, which are thus built before it and destroyed
  // after it.
  e2e::FakeHolder fake;
};

ServedProxy::ServedProxy(const std::string& program, const e2e::User& user) : user_(user) {
  port_ = api::testing::FreePort();
  pid_ = SpawnServe(user_, {program, "serve", "--data-dir", user_.Path("state/proxy")}, port_, "proxy.log");
}

ServedProxy::~ServedProxy() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// The token file may not exist yet while the server starts. ReadFile's exception then counts as
// "not ready", and the next try comes 100 ms later. The token kept is the one read in the try that
// succeeded.
bool ServedProxy::WaitReady(std::chrono::seconds limit) {
  return base::PollUntil(
      [this] {
        try {
          token_ = std::string(base::TrimSpace(base::ReadFile(user_.Path("state/proxy/token"))));
          api::testing::RawClient client(port_);
          const auto res = client.RoundTrip(api::testing::Get("/api/health", port_));
          return res && res->result_int() == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      limit, std::chrono::milliseconds(100));
}

// `extra` must be whole header lines, each ending in "\r\n", because the last "\r\n" added here
// closes the head.
std::string ServedProxy::Request(std::string_view method, const std::string& target,
                                 std::string_view extra) const {
  return std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
         "\r\nX-Emberline-Token: " + token_ + "\r\n" + std::string(extra) + "\r\n";
}

HeldProxy::HeldProxy(const std::string& program)
    : holder_(std::make_unique<Holder>(user_)), proxy_(program, user_) {}

// The held requests go while the holder still runs.
HeldProxy::~HeldProxy() { AnswerAll(); }

int HeldProxy::held() const {
  std::lock_guard guard(holder_->mu);
  return static_cast<int>(holder_->held.size());
}

// Takes the list under the lock and answers after releasing it, so that the holder's handler can
// go on storing requests. Those arriving meanwhile go into the emptied list and wait for the next
// call. Returns how many were answered.
int HeldProxy::AnswerAll() {
  std::vector<std::shared_ptr<api::Exchange>> held;
  {
    std::lock_guard guard(holder_->mu);
    held.swap(holder_->held);
  }
  for (auto& ex : held) api::WriteJSON(*ex, api::http::status::ok, base::Json::array());
  return static_cast<int>(held.size());
}

// Takes the values by copy because nth_element reorders them. The index is q * n rounded down and
// held within the list: of 4 values, q = 0.5 gives index 2, the third smallest, and q = 1 is
// brought back from 4 to 3. No values give 0.
double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  const size_t i = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i), values.end());
  return values[i];
}

// Reads "VmRSS:   5120 kB" as 5120, since stoll skips the blanks and stops at the unit. The colon
// keeps "Seccomp" from matching "Seccomp_filters". A process that is gone and a missing field both
// give 0.
int64_t StatusField(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size()));
  }
  return 0;
}

std::vector<std::pair<std::string, std::string>> ProgramsToMeasure() {
  std::vector<std::pair<std::string, std::string>> programs = {{"this", ProgramBesideBench()}};
  // An empty variable counts as unset, so a script can pass it on without a value.
  if (const char* peer = std::getenv("BENCH_HTTP_PEER"); peer != nullptr && *peer != '\0') {
    programs.emplace_back("peer", peer);
  }
  return programs;
}

// The function runs once for each program, since its setup starts a server. With manual time the
// benchmark has to report its own duration through SetIterationTime.
void RegisterForEachProgram(const std::string& name, ServerBenchmark benchmark) {
  for (const auto& [which, path] : ProgramsToMeasure()) {
    benchmark::RegisterBenchmark((name + "/" + which).c_str(), benchmark, path)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
}

// Benchmarks registered at run time must be registered before this call, as it runs what is known
// by then.
int RunBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The time covers connecting, sending and the whole answer, in milliseconds. Failure, a status
// other than 200 and no answer within kHealthLimitMs all give -1, which callers must keep out of
// the timings.
double HealthOnNewConnection(uint16_t port) {
  const auto start = std::chrono::steady_clock::now();
  try {
    api::testing::RawClient client(port);
    client.Send(api::testing::Get("/api/health", port));
    // The answer is small and comes whole: once its first bytes are in, the read ends at once.
    pollfd ready{client.socket().native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, kHealthLimitMs) != 1) return -1;
    const auto res = client.Read();
    if (!res || res->result_int() != 200) return -1;
  } catch (const std::exception&) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Gives the script's path as a request target: `src="./assets/app.js"` becomes "/assets/app.js".
// Empty if there is no page or it has no such script.
std::string AppScript(uint16_t port) {
  api::testing::RawClient client(port);
  const auto page = client.RoundTrip(api::testing::Get("/", port));
  if (!page) return {};
  const std::string& html = page->body();
  const size_t at = html.find("src=\"./assets/");
  if (at == std::string::npos) return {};
  const size_t start = at + 6;  // the "/" after "src=\"."
  return html.substr(start, html.find('"', start) - start);
}

void Report(benchmark::State& state, const std::string& name, const Figures& figures) {
  state.counters[name + "_p50_ms"] = Percentile(figures.ms, 0.50);
  state.counters[name + "_p99_ms"] = Percentile(figures.ms, 0.99);
  // Tells a percentile of 0 that comes from an empty list apart from a measured one.
  state.counters[name + "_n"] = static_cast<double>(figures.ms.size());
  if (figures.failed > 0) state.counters[name + "_failed"] = figures.failed;
}

std::string ProgramBesideBench() {
  char self[4096];
  // readlink writes no terminator, so one byte of the buffer is kept for it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "emberline";
  self[n] = '\0';
  // Two levels up: a bench at /build/bench/load gives /build/emberline.
  return base::DirName(base::DirName(self)) + "/emberline";
}

// The sessions with their transcripts are made before the server starts, so it finds them at its
// first look.
ServedUser::ServedUser(const std::string& program, int sessions) {
  for (int i = 0; i < sessions; ++i) {
    claude::fake::FakeClaudeOptions o;
    o.config_dir = user_.ClaudeDir();
    o.socket_dir = user_.Path("tmp/cc-socks");
    char id[37];
    // Session 7 gets an id ending in 000000000007: 36 characters, and one for the terminator.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    o.session_id = id;
    o.cwd = "/home/dev/project" + std::to_string(i);
    o.transcript_path =
        user_.Path("claude/projects/-home-dev-project" + std::to_string(i) + "/" + id + ".jsonl");
    auto s = std::make_unique<claude::fake::FakeClaude>(std::move(o));
    s->Human("Refactor the parser.");
    s->Call(model::Usage{3, 12, 14276, 0, 231});
    // Kept in the same order as sessions_, so an index means the same session in both.
    keys_.push_back(std::string("claude:") + id);
    sessions_.push_back(std::move(s));
  }
  port_ = api::testing::FreePort();
  pid_ = SpawnServe(user_, {program, "serve"}, port_, "server.log");
}

ServedUser::~ServedUser() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool ServedUser::WaitReady(std::chrono::seconds limit) {
  return base::PollUntil([this] { return Ask(); }, limit, std::chrono::milliseconds(100));
}

std::string ServedUser::Log() const {
  try {
    return base::ReadFile(user_.Path("server.log"));
  } catch (const std::exception&) {
    return {};
  }
}

// A GET gets no length header, so its body must be empty. Other methods send the length even when
// it is 0, so that the server knows where the request ends.
std::string ServedUser::Request(std::string_view method, const std::string& target,
                                std::string_view body) const {
  std::string req = std::string(method) + " " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nX-Emberline-Token: " + token_ + "\r\n";
  if (method != "GET") {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return req + "\r\n" + std::string(body);
}

// One try of WaitReady. The token is read until it is found and then kept. listed_ becomes the
// number of sessions in the reply, or 0 when the request fails, has another status or does not
// parse, so an earlier count does not linger.
bool ServedUser::Ask() {
  if (token_.empty()) {
    try {
      token_ = std::string(base::TrimSpace(base::ReadFile(user_.DataDir() + "/token")));
    } catch (const std::exception&) {
      return false;
    }
  }
  try {
    api::testing::RawClient client(port_);
    const auto res = client.RoundTrip(Request("GET", "/api/sessions"));
    listed_ = res && res->result_int() == 200 ? static_cast<int>(base::Json::parse(res->body()).size()) : 0;
  } catch (const std::exception&) {
    listed_ = 0;
  }
  return ready();
}

}  // namespace emberline::bench
