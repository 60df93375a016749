#include "api/http.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/core/span.hpp>
#include <boost/optional/optional.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/reply.h"
#include "base/error.h"
#include "base/format.h"
#include "instance/sockets.h"

namespace emberline::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using beast::error_code;

namespace {

// How long a closing connection keeps reading what the client still sends, so that unread bytes do not
// turn the close into a reset that swallows the reply, and how much it reads at most.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 4 << 20;
constexpr size_t kDiscardChunk = 16384;
// At most one log line about refused connections in this time.
constexpr auto kRefusedLogEvery = std::chrono::minutes(1);
// Requests read one within the other's answer at most (Connection::ReadNext).
constexpr int kNestedReads = 8;
// The most connections accepted on one turn of the acceptor.
constexpr int kAcceptTurn = 4096;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes; with `plus`, "+" is a blank. nullopt for a malformed escape.
std::optional<std::string> Unescape(std::string_view raw, bool plus) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = HexValue(raw[i + 1]);
      int lo = HexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plus && c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A fixed core of worker threads that grows while every worker is busy. Tasks run in the order posted.
class WorkerPool {
 public:
  // Extra workers (beyond `min`) end after `idle` without work.
  WorkerPool(int min, int max, base::Duration idle) : s_(std::make_shared<State>()) {
    s_->min = std::max(min, 1);
    s_->max = std::max(max, s_->min);
    s_->idle_time = idle;
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the queued tasks, then joins every worker.
  ~WorkerPool() {
    std::unique_lock lock(s_->mu);
    s_->stop = true;
    s_->work.notify_all();
    s_->done.wait(lock, [&] { return s_->threads == 0; });
  }

  void Post(std::function<void()> task) {
    std::lock_guard lock(s_->mu);
    s_->tasks.push_back(std::move(task));
    if (static_cast<int>(s_->tasks.size()) > s_->idle && s_->threads < s_->max) {
      ++s_->threads;
      std::thread(Loop, s_).detach();
    }
    s_->work.notify_one();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable work;
    std::condition_variable done;
    // Guarded by mu.
    std::deque<std::function<void()>> tasks;
    int threads = 0;
    int idle = 0;
    bool stop = false;
    int min = 1;
    int max = 1;
    base::Duration idle_time = base::kMinute;
  };

  // The worker holds the state, so the pool's destructor can return before the last worker has left.
  static void Loop(std::shared_ptr<State> s) {
    std::unique_lock lock(s->mu);
    for (;;) {
      while (s->tasks.empty() && !s->stop) {
        ++s->idle;
        bool woke = s->work.wait_for(lock, s->idle_time, [&] { return !s->tasks.empty() || s->stop; });
        --s->idle;
        if (!woke && s->threads > s->min) break;
      }
      if (s->tasks.empty()) break;
      auto task = std::move(s->tasks.front());
      s->tasks.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // Tasks handle their own failures; nothing may end a worker.
      }
      task = nullptr;
      lock.lock();
    }
    --s->threads;
    s->done.notify_all();
  }

  std::shared_ptr<State> s_;
};

instance::Endpoint EndpointOf(const tcp::endpoint& e) { return {e.address().to_string(), e.port()}; }

// The default lookup where the kernel cannot be asked through netlink: the socket tables.
std::optional<uid_t> OwnerInTables(const tcp::endpoint& client, const tcp::endpoint& server) {
  return instance::ConnectionOwnerInTables(EndpointOf(client), EndpointOf(server));
}

Response PlainResponse(http::status status, std::string_view text) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  return res;
}

// The server's request parser: Beast's own, but for a field name or value too long for Beast's fields
// to hold (they throw for one), which is refused as a header over the limit instead. A Cookie field of
// that size is dropped rather than refused: nothing here reads cookies, and a browser sends every cookie
// of 127.0.0.1 with every request, so those of another local site must not shut the user out of the page.
class RequestParser final : public http::basic_parser<true> {
 public:
  [[nodiscard]] Request& get() { return msg_; }
  [[nodiscard]] Request release() { return std::move(msg_); }

 private:
  void on_request_impl(http::verb method, beast::string_view method_text, beast::string_view target,
                       int version, error_code&) override {
    msg_.target(target);
    if (method != http::verb::unknown) {
      msg_.method(method);
    } else {
      msg_.method_string(method_text);
    }
    msg_.version(version);
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  // Trailer fields of a chunked body come here too.
  void on_field_impl(http::field name, beast::string_view name_text, beast::string_view value,
                     error_code& ec) override {
    if (name_text.size() > kFieldLimit || value.size() > kFieldLimit) {
      if (name == http::field::cookie && name_text.size() <= kFieldLimit) return;
      ec = http::error::header_limit;
      return;
    }
    msg_.insert(name, name_text, value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    body_.emplace(msg_.base(), msg_.body());
    body_->init(length, ec);
  }
  size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return body_->put(asio::buffer(body.data(), body.size()), ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return body_->put(asio::buffer(body.data(), body.size()), ec);
  }
  void on_finish_impl(error_code& ec) override {
    if (body_) body_->finish(ec);
  }

  Request msg_;
  std::optional<http::string_body::reader> body_;
};

// Whether an answer of this status carries a body: 1xx, 204 and 304 never do.
bool BodyAllowed(http::status status) {
  return http::to_status_class(status) != http::status_class::informational &&
         status != http::status::no_content && status != http::status::not_modified;
}

// Sets the body's framing. An answer that has no body carries no Content-Length: a client may take one
// on a 304 for the length of the resource, and a 204 must not have one.
void PreparePayload(Response& res) {
  if (!BodyAllowed(res.result())) {
    res.body().clear();
    res.erase(http::field::content_length);
    res.chunked(false);
    return;
  }
  res.prepare_payload();
}

// Whether the Expect list, on however many lines, asks for "100-continue".
bool ExpectsContinue(const Request& req) {
  const std::string list = ListField(req, http::field::expect);
  std::string_view rest = list;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (beast::iequals(base::TrimSpace(rest.substr(0, comma)), "100-continue")) return true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

size_t HeaderLimit(size_t configured) { return std::min<size_t>(configured, UINT32_MAX); }

// The bytes a connection holds unparsed at most: a whole header block and one read beyond it. This also
// bounds the trailer of a chunked body, which the header limit does not count.
size_t BufferLimit(size_t header_limit) { return HeaderLimit(header_limit) + 64 * 1024; }

// A block of this size or more is mapped on its own and goes back to the system as soon as it is freed.
// Left to itself, the C library raises this bound to the largest block freed so far (up to 32 MiB), after
// which the replies of a burst come from its heaps and what they leave there stays: 300 clients of
// distinct 3 MB replies left 380 MB behind a minute after they closed, and 2 MB with this bound.
constexpr int kMappedFrom = 256 << 10;

// Set once for the process, as the server's bursts are the process's.
void GiveLargeBlocksBack() {
  static std::once_flag once;
  std::call_once(once, [] { (void)mallopt(M_MMAP_THRESHOLD, kMappedFrom); });
}

// Memory of a burst of connections given back once it is over. A burst: kBurstConnections or more open at
// once. What they held (requests, the pieces of forwarded replies, well below kMappedFrom each) came from
// the C library's heaps, which keep a block freed between blocks still in use, and the pages beneath it,
// until the block is used again: after 2,000 slow forwards, 130 MB of free blocks stayed, spread over the
// heap of each I/O thread. Once the connections open have fallen to a quarter of the most open since the
// last burst, the free pages of every heap go back to the system kTrimAfter later (the end of another
// burst meanwhile puts it off), when what the last connections held has gone too. Below kBurstConnections,
// what stays is a few MB at most, and used again by the next burst.
constexpr size_t kBurstConnections = 128;
constexpr auto kTrimAfter = std::chrono::seconds(2);

// Asio keeps a small record for every socket registered with an I/O context and never frees one: a socket
// that closes leaves its record to the next socket that opens. Records made one at a time in a burst lie
// among the connections' other memory, and after it each holds a page of a heap that would otherwise go
// back: the 8,000 sockets of 4,000 forwards left 1.4 MB of records that held 13 MB. So the records are
// made ahead, many at once, where they lie together: when the sockets of the connections open (each its
// own, and the upstream one of a forward it may make) come within kSpareRecords of the records made, a
// half more are made, by opening that many sockets at once and closing them again.
constexpr size_t kSpareRecords = 256;

int DefaultWorkers() {
  const auto cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(8, 4 * cores);
}

// Every connection holds a descriptor: the soft limit of open files (often 1,024 on desktops) would
// refuse new connections, the owner's too, long before the machine runs short. Raised once to the
// hard limit.
void RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  });
}

}  // namespace

class Connection;

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : opts(std::move(o)),
        work(asio::make_work_guard(ioc)),
        taken_work(asio::make_work_guard(taken_ioc)),
        acceptor(asio::make_strand(ioc)) {
    if (opts.max_workers <= 0) opts.max_workers = DefaultWorkers();
    if (opts.worker_idle <= base::Duration::zero()) opts.worker_idle = base::kMinute;
    workers.emplace(opts.min_workers, opts.max_workers, opts.worker_idle);
    ask_kernel = !opts.peer_owner;
    if (!opts.peer_owner) opts.peer_owner = OwnerInTables;
    if (!opts.uid) opts.uid = geteuid();
    if (opts.io_threads < 1) opts.io_threads = 1;
  }

  void Accept();
  // Returns the connections open.
  size_t Register(const std::shared_ptr<Connection>& c);
  // Makes sure the I/O context has records ready for the sockets of `open` connections and
  // kSpareRecords more. On the acceptor's strand.
  void ReserveRecords(size_t open);
  void Unregister(const Connection* c);
  // Gives the free pages of the heaps back kTrimAfter from now, unless called again meanwhile (see
  // kBurstConnections). On the trim timer's strand.
  void TrimLater();
  // Runs the I/O context on this thread until it stops. An exception out of a connection's work (a
  // parser, a handler on the I/O threads) ends that work, and with it the connection it owned; the
  // thread goes on with the others.
  void RunIo(asio::io_context& context);
  // Logs a refused connection: the first one, then at most one line a minute with the number refused
  // meanwhile, so that another user's connections cannot fill the log.
  void NoteRefused(const tcp::endpoint& peer, std::optional<uid_t> owner);

  // The set of connections comes before the I/O context: a connection that the context still holds
  // when it is destroyed leaves the set as it goes.
  std::mutex mu;
  std::condition_variable drained;
  // Guarded by mu: the connections the drain waits for (taken-over ones leave), and the most of them
  // open at once since the last burst ended.
  std::map<const Connection*, std::weak_ptr<Connection>> conns;
  size_t most_open = 0;
  bool shutting_down = false;
  // Set once the I/O threads no longer run, so nothing is handed to them. It outlives the I/O contexts,
  // whose handlers, destroyed with them, may still let an exchange go.
  std::atomic<bool> stopped{false};

  // The I/O contexts are destroyed after everything below: the handlers they still hold own
  // connections. Connections taken over (event streams, proxied upgrades) move to an I/O thread of
  // their own, so that what they write, an event fanned out to every stream, never holds up requests.
  asio::io_context ioc;
  asio::io_context taken_ioc;
  ServerOptions opts;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::executor_work_guard<asio::io_context::executor_type> taken_work;
  std::vector<std::thread> threads;
  std::optional<WorkerPool> workers;
  // With the default lookup, the kernel is asked about each new connection on its strand through
  // netlink, which costs microseconds. Other lookups (the socket tables where netlink cannot be used, a
  // test's) run one after another on a thread of their own: never on the I/O threads, which a table
  // read would stall, nor among the handlers, whose requests must not wait behind a crowd of new
  // connections.
  bool ask_kernel = false;
  std::optional<WorkerPool> lookups{std::in_place, 1, 1, base::kMinute};
  tcp::acceptor acceptor;
  // On the acceptor's strand: the fewest socket records the I/O context holds, as far as is known.
  size_t records = 0;
  asio::steady_timer trim_timer{asio::make_strand(ioc)};
  std::atomic<std::shared_ptr<Handler>> handler;
  std::atomic<uint16_t> port{0};

  std::mutex refused_mu;
  // Guarded by refused_mu: refusals not yet logged, and when the last line was written.
  int64_t refused_unlogged = 0;
  std::optional<std::chrono::steady_clock::time_point> refused_logged;

  // Turns of the replies being written: a reply longer than one turn (kWriteTurn) asks for each of its
  // turns here. At most kTurnsAtOnce turns are out at a time, queued or running on the I/O threads; the
  // others wait here in order. A connection asks only once its socket takes bytes, and its turn ends
  // with its one write.
  void AskTurn(std::shared_ptr<Connection> c);
  void EndTurn();
  void Grant(std::shared_ptr<Connection> c);
  // Last among the members, so that the connections waiting here go before the I/O contexts and the
  // set of connections they leave.
  std::mutex turns_mu;
  // Guarded by turns_mu.
  int turns_out = 0;
  std::deque<std::shared_ptr<Connection>> waiting_turns;
};

// One client connection: reads requests one after another on its strand and hands each to the handler,
// at once on the strand or on a worker. The strand writes each reply. The strand and the handler never use
// the request's members at once: the strand reads the next request only once the reply is written and
// everything that held the exchange (the worker, a deferred answer's handle) has let it go.
class Connection : public Exchange, public std::enable_shared_from_this<Connection> {
 public:
  friend struct Server::Impl;  // grants the turns of writes
  Connection(Server::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), buffer_(BufferLimit(server.opts.header_limit)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A connection whose work ended by an exception is closed by its socket's destructor; it leaves the
  // set the drain waits for here.
  ~Connection() override {
    if (ctx_.cancel) ctx_.cancel();
    server_.Unregister(this);
  }

  void Start() {
    error_code ec;
    // Replies go out whole at once; waiting to coalesce them only adds latency.
    stream_.socket().set_option(tcp::no_delay(true), ec);
    // Reads and writes on the strand take what the socket has or takes now, and never wait (ReadNext,
    // Turn).
    stream_.socket().non_blocking(true, ec);
    if (!ec) peer_ = stream_.socket().remote_endpoint(ec);
    if (!ec) local_ = stream_.socket().local_endpoint(ec);
    if (ec) return Close();
    if (server_.ask_kernel) {
      const instance::NetlinkAnswer answer =
          instance::ConnectionOwnerByNetlink(EndpointOf(peer_), EndpointOf(local_));
      if (answer.asked) return Admit(answer.owner);
    }
    server_.lookups->Post([self = shared_from_this()] {
      auto owner = self->server_.opts.peer_owner(self->peer_, self->local_);
      asio::post(self->stream_.get_executor(), Guarded(self, [self, owner] { self->Admit(owner); }));
    });
  }

  [[nodiscard]] asio::any_io_executor stream_executor() { return stream_.get_executor(); }

  // An exception out of the connection's work: it ends this connection alone.
  void Failed(std::string_view what) {
    if (state_ == State::kClosed) return;
    server_.opts.log.Error("api: a connection failed", {{"path", path_}, {"err", std::string(what)}});
    Close();
  }

  // Lets the source of a body in pieces go (which may hold this connection) and tells the writer that
  // the reply did not all go out. On the strand, or once nothing runs on it any more.
  void DropPieces() {
    const std::shared_ptr<PieceReply> p = std::move(pieces_);
    if (!p) return;
    p->next = nullptr;
    if (auto written = std::exchange(writing_done_, nullptr)) written(false);
  }

  // Called on the strand by the server's shutdown.
  void OnShutdown(bool force) {
    draining_ = true;
    if (force || state_ == State::kReading || state_ == State::kStarting) Close();
  }

  // Lets go of one hold on the exchange (the worker's, a deferred handle's): once none is left, an
  // exchange still unanswered gets its 500 and the strand may read the next request.
  void Release() {
    if (--holds_ > 0 || taken_) return;
    if (!replied_) Reply(PlainResponse(http::status::internal_server_error, "500 Internal Server Error"));
    if (server_.stopped) return;
    asio::post(stream_.get_executor(),
               Guarded(shared_from_this(), [self = shared_from_this()] { self->HandlerDone(); }));
  }

  // Exchange.
  Request& request() override { return req_; }
  const std::string& path() const override { return path_; }
  const std::string& raw_path() const override { return raw_path_; }
  const std::string& raw_query() const override { return raw_query_; }
  const tcp::endpoint& peer() const override { return peer_; }
  const tcp::endpoint& local() const override { return local_; }
  const base::Context& context() const override { return ctx_.ctx; }
  bool body_too_large() const override { return too_large_; }
  bool replied() const override { return replied_; }
  bool taken_over() const override { return taken_; }

  bool ReplyThen(Response res, Written written) override {
    if (taken_ || replied_.exchange(true)) return false;
    Outgoing out;
    out.written = std::move(written);
    Frame(res);
    PreparePayload(res);
    out.res = std::move(res);
    Hand(std::move(out));
    return true;
  }

  bool ReplyView(Response head, std::string_view body, std::shared_ptr<const void> keep) override {
    if (taken_ || replied_.exchange(true)) return false;
    Frame(head);
    head.body().clear();
    PreparePayload(head);
    if (BodyAllowed(head.result())) head.content_length(body.size());
    Outgoing out;
    out.res = std::move(head);
    out.view = body;
    out.keep = std::move(keep);
    Hand(std::move(out));
    return true;
  }

  bool ReplyPieces(Response head, NextPiece next, Written written) override {
    if (taken_ || replied_.exchange(true)) return false;
    Frame(head);
    head.body().clear();
    Outgoing out;
    out.res = std::move(head);
    out.pieces = std::move(next);
    out.written = std::move(written);
    Hand(std::move(out));
    return true;
  }

  std::shared_ptr<Exchange> Defer() override {
    if (at_once_) throw base::Error("api: an answer given at once cannot be deferred");
    if (deferred_.exchange(true)) throw base::Error("api: the exchange was already deferred");
    ++holds_;
    asio::post(stream_.get_executor(),
               Guarded(shared_from_this(),
                       [self = shared_from_this(), serial = serial_] { self->WatchClient(serial); }));
    return std::make_shared<Deferred>(shared_from_this());
  }

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  TakenConnection TakeOver() override {
    if (at_once_) throw base::Error("api: an answer given at once cannot take the connection over");
    if (taken_ || replied_) throw base::Error("api: the connection was already answered or taken over");
    std::lock_guard lock(take_mu_);
    if (state_ == State::kClosed) throw base::Error("api: the connection is closed");
    // The socket moves to the taken-over connections' I/O thread, on a strand of its own.
    error_code ec;
    tcp::socket from = stream_.release_socket();
    const auto protocol = local_.protocol();
    const int fd = from.release(ec);
    if (ec) throw base::Error("api: take over the connection: " + ec.message());
    tcp::socket socket(asio::make_strand(server_.taken_ioc));
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      throw base::Error("api: take over the connection: " + ec.message());
    }
    taken_ = true;
    server_.Unregister(this);
    TakenConnection out{std::move(socket), std::move(buffer_), std::move(ctx_)};
    ctx_ = {};
    return out;
  }

 private:
  enum class State { kStarting, kReading, kServing, kClosed };

  // A reply being written, as far as it has gone: its message and serializer.
  class Writing {
   public:
    virtual ~Writing() = default;
    // Writes what the socket takes of the next at most kWriteTurn bytes, without waiting: would_block
    // when it takes nothing.
    virtual void WriteSome(tcp::socket& socket, error_code& ec) = 0;
    [[nodiscard]] virtual bool Done() = 0;
  };

  template <class Body>
  class Serializing final : public Writing {
   public:
    // `head`: the header alone (the reply to HEAD).
    Serializing(http::response<Body> msg, bool head) : msg_(std::move(msg)), head_(head) {
      sr_.limit(kWriteTurn);
      sr_.split(head);
    }
    void WriteSome(tcp::socket& socket, error_code& ec) override { http::write_some(socket, sr_, ec); }
    [[nodiscard]] bool Done() override { return head_ ? sr_.is_header_done() : sr_.is_done(); }

   private:
    http::response<Body> msg_;
    http::response_serializer<Body> sr_{msg_};
    bool head_;
  };

  // Ends a granted turn when it goes out of scope, however the turn ended.
  struct TurnEnds {
    Server::Impl& server;
    bool granted;
    ~TurnEnds() {
      if (granted) server.EndTurn();
    }
  };

  // A reply on its way to the strand: the response, or its head with the body's bytes in `view` or
  // to come from `pieces`.
  struct Outgoing {
    Response res;
    std::optional<std::string_view> view;
    std::shared_ptr<const void> keep;
    NextPiece pieces;
    Written written;
  };

  // A reply whose body comes in pieces, while it is written: the head with a body that points at the
  // piece in flight, its serializer, and the source.
  struct PieceReply {
    explicit PieceReply(http::response_header<> head) : msg(std::move(head)), sr(msg) {}
    PieceReply(const PieceReply&) = delete;
    PieceReply& operator=(const PieceReply&) = delete;

    http::response<http::buffer_body> msg;
    http::response_serializer<http::buffer_body> sr;
    NextPiece next;
    // The "Content-Length" promised, and the bytes taken so far.
    std::optional<uint64_t> length;
    uint64_t taken = 0;
  };

  // The write of a body in pieces: its head, then the piece in flight. need_buffer once that is out.
  // `head`: the header alone (the reply to HEAD), whose framing says what a GET would get and is never
  // ended here: a chunked head is followed by no last chunk.
  class PieceWriting final : public Writing {
   public:
    PieceWriting(std::shared_ptr<PieceReply> p, bool head) : p_(std::move(p)), head_(head) {
      p_->sr.split(true);
    }
    void WriteSome(tcp::socket& socket, error_code& ec) override {
      // The head and a piece are at most a turn together; the serializer writes them a part at a time.
      size_t n = 0;
      do {
        n += http::write_some(socket, p_->sr, ec);
      } while (!ec && !Done() && n < kWriteTurn);
    }
    [[nodiscard]] bool Done() override { return head_ ? p_->sr.is_header_done() : p_->sr.is_done(); }

   private:
    std::shared_ptr<PieceReply> p_;
    const bool head_;
  };

  // The handle of a deferred exchange: the connection's exchange, held until the handle is dropped.
  class Deferred final : public Exchange {
   public:
    explicit Deferred(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
    Deferred(const Deferred&) = delete;
    Deferred& operator=(const Deferred&) = delete;
    ~Deferred() override { conn_->Release(); }

    Request& request() override { return conn_->request(); }
    const std::string& path() const override { return conn_->path(); }
    const std::string& raw_path() const override { return conn_->raw_path(); }
    const std::string& raw_query() const override { return conn_->raw_query(); }
    const tcp::endpoint& peer() const override { return conn_->peer(); }
    const tcp::endpoint& local() const override { return conn_->local(); }
    const base::Context& context() const override { return conn_->context(); }
    bool body_too_large() const override { return conn_->body_too_large(); }
    bool ReplyThen(Response res, Written written) override {
      return conn_->ReplyThen(std::move(res), std::move(written));
    }
    bool ReplyView(Response head, std::string_view body, std::shared_ptr<const void> keep) override {
      return conn_->ReplyView(std::move(head), body, std::move(keep));
    }
    bool ReplyPieces(Response head, NextPiece next, Written written) override {
      return conn_->ReplyPieces(std::move(head), std::move(next), std::move(written));
    }
    bool replied() const override { return conn_->replied(); }
    std::shared_ptr<Exchange> Defer() override {
      throw base::Error("api: the exchange was already deferred");
    }
    asio::any_io_executor executor() override { return conn_->executor(); }
    TakenConnection TakeOver() override { return conn_->TakeOver(); }
    bool taken_over() const override { return conn_->taken_over(); }

   private:
    std::shared_ptr<Connection> conn_;
  };

  // The version and keep-alive decision of the reply to the current request.
  void Frame(Response& res) const {
    res.version(req_.version());
    res.keep_alive(req_.keep_alive() && !too_large_ && !draining_);
  }

  // Hands a reply to the strand, which writes it: at once when it is the strand that answers.
  void Hand(Outgoing out) {
    if (server_.stopped) return;
    auto write = Guarded(shared_from_this(), [self = shared_from_this(), out = std::move(out)]() mutable {
      self->Write(std::move(out));
    });
    if (at_once_) return write();
    asio::post(stream_.get_executor(), std::move(write));
  }

  void Admit(std::optional<uid_t> owner) {
    if (owner && *owner == *server_.opts.uid) return ReadNext();
    Refuse(owner);
  }

  void Refuse(std::optional<uid_t> owner) {
    if (state_ == State::kClosed) return;
    server_.NoteRefused(peer_, owner);
    auto res = std::make_shared<Response>(ErrorResponse(http::status::forbidden, kForeignPeer));
    res->keep_alive(false);
    res->prepare_payload();
    state_ = State::kServing;
    stream_.expires_after(server_.opts.io_timeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](error_code, size_t) { self->Linger(); });
  }

  void ReadNext() {
    if (state_ == State::kClosed) return;
    if (draining_) return Linger();
    state_ = State::kReading;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(HeaderLimit(server_.opts.header_limit)));
    parser_->body_limit(kBodyLimit);
    too_large_ = false;
    // A request that is in already is read on this turn: waiting for a turn of its own would put it
    // behind every other connection's work. Only a few in a row, though: each is answered within this
    // call, so requests sent ahead would nest deeper and deeper and keep the thread.
    if (nested_reads_ < kNestedReads) {
      error_code ec;
      http::read_header(stream_.socket(), buffer_, *parser_, ec);
      if (ec != asio::error::would_block) {
        ++nested_reads_;
        OnHeader(ec);
        --nested_reads_;
        return;
      }
    }
    stream_.expires_after(server_.opts.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            Guarded(shared_from_this(), [self = shared_from_this()](error_code ec, size_t) {
                              self->OnHeader(ec);
                            }));
  }

  void OnHeader(error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec == http::error::body_limit) {
      too_large_ = true;
      return Dispatch();
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return TooLarge();
    if (ec) {
      // A closed or idle connection ends quietly; garbage gets the plain 400 that HTTP servers give.
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
        return Close();
      }
      server_.opts.log.Debug("api: bad request", {{"err", ec.message()}});
      return Fail(http::status::bad_request, "400 Bad Request");
    }
    state_ = State::kServing;
    if (parser_->is_done()) return Dispatch();
    if (ExpectsContinue(parser_->get())) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      stream_.expires_after(server_.opts.io_timeout);
      http::async_write(stream_, *cont, [self = shared_from_this(), cont](error_code ec, size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_after(server_.opts.io_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     Guarded(shared_from_this(), [self = shared_from_this()](error_code ec, size_t) {
                       if (self->state_ == State::kClosed) return;
                       if (ec == http::error::body_limit) {
                         self->too_large_ = true;
                       } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
                         return self->TooLarge();  // the trailer
                       } else if (ec) {
                         return self->Close();
                       }
                       self->Dispatch();
                     }));
  }

  // Splits the target and hands the request to the handler: at once when it answers it so, else on a
  // worker.
  void Dispatch() {
    state_ = State::kServing;
    stream_.expires_never();
    req_ = parser_->release();
    parser_.reset();
    if (too_large_) req_.body().clear();
    std::string_view target = req_.target();
    if (target.empty() || target.front() != '/') return Fail(http::status::bad_request, "400 Bad Request");
    size_t q = target.find('?');
    raw_path_ = std::string(target.substr(0, q));
    raw_query_ = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    auto decoded = DecodePath(raw_path_);
    if (!decoded) return Fail(http::status::bad_request, "400 Bad Request: malformed path");
    path_ = CleanPath(*decoded);
    ++serial_;
    replied_ = false;
    deferred_ = false;
    handler_done_ = false;
    write_done_ = false;
    keep_alive_ = false;
    ctx_ = base::WithCancel(server_.opts.base_context);
    auto handler = server_.handler.load();
    if (!handler) {
      Reply(PlainResponse(http::status::service_unavailable, "503 Service Unavailable"));
      return HandlerDone();
    }
    if (ServeAtOnce(*handler)) return HandlerDone();
    holds_ = 1;
    server_.workers->Post(
        [self = shared_from_this(), handler = std::move(handler)] { self->RunHandler(*handler); });
  }

  // On the strand: whether the handler answered the request at once (or failed trying, which answers a
  // plain 500).
  bool ServeAtOnce(Handler& handler) {
    at_once_ = true;
    bool answered = false;
    try {
      answered = handler.ServeAtOnce(*this);
    } catch (const std::exception& e) {
      server_.opts.log.Error("api: handler failed", {{"path", path_}, {"err", e.what()}});
      answered = true;
    } catch (...) {
      server_.opts.log.Error("api: handler failed", {{"path", path_}});
      answered = true;
    }
    at_once_ = false;
    if (answered && !replied_)
      Reply(PlainResponse(http::status::internal_server_error, "500 Internal Server Error"));
    return answered;
  }

  // On a worker.
  void RunHandler(Handler& handler) {
    try {
      handler.Serve(*this);
    } catch (const std::exception& e) {
      server_.opts.log.Error("api: handler failed", {{"path", path_}, {"err", e.what()}});
    } catch (...) {
      server_.opts.log.Error("api: handler failed", {{"path", path_}});
    }
    Release();
  }

  // On the strand, once nothing holds the exchange any more.
  void HandlerDone() {
    if (ctx_.cancel) ctx_.cancel();
    handler_done_ = true;
    Next();
  }

  void Write(Outgoing out) {
    if (state_ == State::kClosed) {
      if (out.written) out.written(false);
      return;
    }
    if (out.pieces) return SendPieces(std::move(out));
    keep_alive_ = out.res.keep_alive();
    const bool head = req_.method() == http::verb::head;
    const size_t body = out.view ? out.view->size() : out.res.body().size();
    if (out.view) {
      http::response<http::span_body<const char>> msg(
          std::move(out.res.base()), boost::span<const char>(out.view->data(), out.view->size()));
      writing_ = std::make_unique<Serializing<http::span_body<const char>>>(std::move(msg), head);
    } else {
      writing_ = std::make_unique<Serializing<http::string_body>>(std::move(out.res), head);
    }
    writing_keep_ = std::move(out.keep);
    writing_done_ = std::move(out.written);
    ++writes_;
    WriteOrWait(head ? 0 : body);
  }

  // A small write goes out at once; a larger one waits for its first turn as for the others, so that a
  // crowd of new connections asking for large files cannot fill the I/O threads: taken here, it would
  // be taken within the turn that read the request, or accepted the connection.
  void WriteOrWait(size_t body) {
    if (body <= kSmallReply) return Turn(false);
    Deadline();
    server_.AskTurn(shared_from_this());
  }

  // Writes one turn of the reply, at most kWriteTurn bytes, as far as the socket takes them, then asks
  // for the next turn (or, once the socket is full, waits until it takes more; once the piece in flight
  // of a body in pieces is out, asks for the next piece). `granted`: the server granted this turn, which
  // ends here.
  void Turn(bool granted) {
    error_code ec;
    {
      const TurnEnds ends{server_, granted};
      if (state_ == State::kClosed) {
        ec = asio::error::operation_aborted;
      } else {
        writing_->WriteSome(stream_.socket(), ec);
      }
    }
    if (ec == http::error::need_buffer) return AskPiece();
    if (ec == asio::error::would_block) {
      Deadline();
      stream_.socket().async_wait(tcp::socket::wait_write,
                                  Guarded(shared_from_this(), [self = shared_from_this()](error_code ec) {
                                    if (ec) return self->WriteEnded(ec);
                                    self->server_.AskTurn(self);
                                  }));
      return;
    }
    if (ec || writing_->Done()) return WriteEnded(ec);
    Deadline();
    server_.AskTurn(shared_from_this());
  }

  // Once a write waits (for a turn or for the socket), the time it has is counted (`io_timeout`); one
  // done on its first try needs no timer.
  void Deadline() {
    if (deadline_for_ == writes_) return;
    deadline_for_ = writes_;
    deadline_.expires_after(server_.opts.io_timeout);
    deadline_.async_wait(
        Guarded(shared_from_this(), [self = shared_from_this(), write = writes_](error_code ec) {
          // Its end may have come just before: only a write still under way is cut short, and what
          // waits for a turn or for the socket then ends.
          if (!ec && self->writing_ && self->writes_ == write) self->Close();
        }));
  }

  // The time of the current write is over: it is done, or waits for what is not its own to bound.
  void EndDeadline() {
    if (deadline_for_ == writes_) deadline_.cancel();
    ++writes_;
  }

  // The reply's write has ended, whole or not.
  void WriteEnded(error_code ec) {
    EndDeadline();
    writing_.reset();
    writing_keep_.reset();
    if (const std::shared_ptr<PieceReply> p = std::move(pieces_)) p->next = nullptr;
    if (ec) keep_alive_ = false;
    write_done_ = true;
    if (auto written = std::exchange(writing_done_, nullptr)) written(!ec);
    Next();
  }

  // Writes the head of a reply whose body comes in pieces, with the framing ReplyPieces describes, then
  // asks for the pieces one after another; each is written in turns, as a reply of its size is.
  void SendPieces(Outgoing out) {
    Response& head = out.res;
    const bool body_allowed = BodyAllowed(head.result());
    std::optional<uint64_t> length;
    if (!body_allowed) {
      head.erase(http::field::content_length);
      head.chunked(false);
    } else if (auto it = head.find(http::field::content_length); it != head.end()) {
      const std::string_view v = it->value();
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size() && !v.empty()) length = n;
      if (!length) head.erase(http::field::content_length);
    }
    if (body_allowed && !length) {
      if (head.version() >= 11) {
        head.chunked(true);
      } else {
        head.keep_alive(false);  // the body ends with the connection
      }
    }
    keep_alive_ = head.keep_alive();
    auto p = std::make_shared<PieceReply>(std::move(head.base()));
    p->length = length;
    const bool head_only = req_.method() == http::verb::head;
    const bool body = body_allowed && !head_only;
    if (body) p->next = std::move(out.pieces);
    out.pieces = nullptr;  // for HEAD: the source is not asked, and let go at once
    p->msg.body().data = nullptr;
    p->msg.body().more = body;
    pieces_ = p;
    writing_ = std::make_unique<PieceWriting>(std::move(p), head_only);
    writing_done_ = std::move(out.written);
    ++writes_;
    // The waits for pieces have no timer here: a client that leaves meanwhile must still let the source go.
    if (body && !watching_) WatchClient(serial_);
    Turn(false);
  }

  // Asks the source for the next piece; no timer runs meanwhile (the source bounds its own waits).
  void AskPiece() {
    EndDeadline();
    const std::shared_ptr<PieceReply> p = pieces_;
    const NextPiece next = p->next;  // a copy: what the call does may let the source go
    next([self = shared_from_this(), p](Piece piece) {
      asio::post(self->stream_.get_executor(), Guarded(self, [self, p, piece] { self->OnPiece(p, piece); }));
    });
  }

  void OnPiece(const std::shared_ptr<PieceReply>& p, const Piece& piece) {
    if (state_ == State::kClosed || pieces_ != p) return;
    p->taken += piece.bytes.size();
    const bool off_length = p->length && (p->taken > *p->length || (piece.last && p->taken != *p->length));
    if (piece.broken || off_length) return Reset();
    if (piece.bytes.empty() && !piece.last) return AskPiece();
    auto& body = p->msg.body();
    body.data = piece.bytes.empty() ? nullptr : const_cast<char*>(piece.bytes.data());
    body.size = piece.bytes.size();
    body.more = !piece.last;
    WriteOrWait(piece.bytes.size());
  }

  // A reply that cannot be ended as its head promised: the connection is reset, which no client takes
  // for the end of a whole reply (a close would be, for a body that runs until the close).
  void Reset() {
    error_code ec;
    stream_.socket().set_option(asio::socket_base::linger(true, 0), ec);
    stream_.socket().close(ec);  // before Close's shutdown, whose end of stream would come first
    Close();
  }

  // While a deferred exchange waits or its reply is written, watches its client: one that closes or
  // resets its connection has left, and the connection closes, which ends the exchange's context and so
  // the work done for it (a forward). Once the reply has begun to go out, the close is a reset: the
  // client may still read, having closed only its own side, and must not take the reply cut off here for
  // whole. Bytes the client sends ahead end the watch: they cannot be looked past without reading them.
  void WatchClient(uint64_t serial) {
    if (!Waiting(serial)) return;
    watching_ = true;
    stream_.socket().async_wait(
        tcp::socket::wait_read,
        Guarded(shared_from_this(), [self = shared_from_this(), serial](error_code ec) {
          if (ec || !self->Waiting(serial)) return;
          char c = 0;
          const ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) return;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return self->WatchClient(serial);
          }
          if (self->writing_) return self->Reset();
          self->Close();
        }));
  }

  [[nodiscard]] bool Waiting(uint64_t serial) const {
    return serial == serial_ && state_ == State::kServing && !write_done_ && !taken_;
  }

  // After both the reply went out and the handler let the exchange go: the next request, or the end.
  void Next() {
    if (!handler_done_ || !write_done_ || state_ == State::kClosed) return;
    if (std::exchange(watching_, false)) {
      error_code ec;
      stream_.socket().cancel(ec);  // the watch, the only operation left on the socket
    }
    if (keep_alive_ && !draining_) return ReadNext();
    Linger();
  }

  void TooLarge() {
    Fail(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
  }

  // A plain error answer that ends the connection.
  void Fail(http::status status, std::string_view text) {
    state_ = State::kServing;
    auto res = std::make_shared<Response>(PlainResponse(status, text));
    res->keep_alive(false);
    res->prepare_payload();
    stream_.expires_after(server_.opts.io_timeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](error_code, size_t) { self->Linger(); });
  }

  // Half-closes, then reads and drops what the client still sends until it closes too or a second passes.
  void Linger() {
    if (state_ == State::kClosed) return;
    state_ = State::kServing;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    lingered_ = 0;
    stream_.expires_after(kLingerTime);
    Discard();
  }

  void Discard() {
    if (!discard_) discard_ = std::make_unique<std::array<char, kDiscardChunk>>();
    stream_.async_read_some(asio::buffer(*discard_), [self = shared_from_this()](error_code ec, size_t n) {
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerBytes) return self->Close();
      self->Discard();
    });
  }

  void Close() {
    {
      std::lock_guard lock(take_mu_);
      if (state_ == State::kClosed || taken_) return;
      state_ = State::kClosed;
      error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream_.close();
      if (ctx_.cancel) ctx_.cancel();
      server_.Unregister(this);
    }
    DropPieces();
  }

  Server::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  State state_ = State::kStarting;
  std::atomic<bool> draining_{false};
  tcp::endpoint peer_;
  tcp::endpoint local_;

  // The current request, written on the strand before the handler runs and read by the handler.
  Request req_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  base::CancelContext ctx_;
  bool too_large_ = false;
  std::atomic<bool> replied_{false};
  std::atomic<bool> taken_{false};
  std::atomic<bool> deferred_{false};
  // What holds the exchange: the worker running the handler and a deferred answer's handle.
  std::atomic<int> holds_{0};
  // On the strand only.
  bool at_once_ = false;
  int nested_reads_ = 0;  // requests read and being answered within ReadNext calls
  bool handler_done_ = false;
  bool write_done_ = false;
  bool keep_alive_ = false;

  // Keeps a shutdown's close and a worker's take-over apart.
  std::mutex take_mu_;
  // Made only for a closing connection, so that an open one does not carry it.
  std::unique_ptr<std::array<char, kDiscardChunk>> discard_;
  size_t lingered_ = 0;

  // On the strand: the reply being written, what keeps its bytes, whom to tell when it ends, and the
  // time it has (`io_timeout`).
  std::unique_ptr<Writing> writing_;
  std::shared_ptr<const void> writing_keep_;
  Written writing_done_;
  uint64_t writes_ = 0;        // writes so far (a reply, or a piece of one), the current one included
  uint64_t deadline_for_ = 0;  // the write the deadline was set for
  asio::steady_timer deadline_{stream_.get_executor()};

  // On the strand only (the request's number is also read by its handler, as the request is): the reply
  // whose body comes in pieces while it is written, the number of the current request (so that a watch
  // knows its own), and whether a watch of the client is on.
  std::shared_ptr<PieceReply> pieces_;
  uint64_t serial_ = 0;
  bool watching_ = false;
};

void Server::Impl::AskTurn(std::shared_ptr<Connection> c) {
  {
    std::lock_guard lock(turns_mu);
    if (turns_out >= kTurnsAtOnce) {
      waiting_turns.push_back(std::move(c));
      return;
    }
    ++turns_out;
  }
  Grant(std::move(c));
}

void Server::Impl::EndTurn() {
  std::shared_ptr<Connection> next;
  {
    std::lock_guard lock(turns_mu);
    if (waiting_turns.empty()) {
      --turns_out;
      return;
    }
    next = std::move(waiting_turns.front());
    waiting_turns.pop_front();
  }
  Grant(std::move(next));
}

void Server::Impl::Grant(std::shared_ptr<Connection> c) {
  if (stopped) return;
  const asio::any_io_executor strand = c->stream_executor();
  asio::post(strand, Guarded(c, [c] { c->Turn(true); }));
}

size_t Server::Impl::Register(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  conns.emplace(c.get(), c);
  most_open = std::max(most_open, conns.size());
  return conns.size();
}

void Server::Impl::ReserveRecords(size_t open) {
  const size_t need = 2 * open + kSpareRecords;
  if (need <= records) return;
  records = std::max(need, records + records / 2);
  // The sockets open hold records too: the connections' own, and as many again where they forward. No
  // more descriptors than the process may open, less a few for other sockets meanwhile; short of them,
  // fewer are made now, and the rest one at a time as sockets open.
  size_t most = records;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    most = std::min<size_t>(most, limit.rlim_cur > kSpareRecords ? limit.rlim_cur - kSpareRecords : 0);
  }
  std::vector<tcp::socket> made;
  made.reserve(most > 2 * open ? most - 2 * open : 0);
  while (2 * open + made.size() < most) {
    error_code ec;
    made.emplace_back(ioc);
    made.back().open(tcp::v4(), ec);
    if (ec) break;
  }
}

void Server::Impl::Unregister(const Connection* c) {
  {
    std::lock_guard lock(mu);
    if (conns.erase(c) == 0) return;
    if (conns.empty()) drained.notify_all();
    if (most_open < kBurstConnections || conns.size() > most_open / 4) return;
    most_open = conns.size();
  }
  // A burst is over.
  if (!stopped) asio::post(trim_timer.get_executor(), [this] { TrimLater(); });
}

void Server::Impl::TrimLater() {
  trim_timer.expires_after(kTrimAfter);
  trim_timer.async_wait([this](error_code ec) {
    // Off the I/O threads: it takes each heap's lock in turn while it walks the heap.
    if (!ec && !stopped) workers->Post([] { (void)malloc_trim(0); });
  });
}

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      opts.log.Debug("api: accept", {{"err", ec.message()}});
      auto timer =
          std::make_shared<asio::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(100));
      timer->async_wait([this, timer](error_code) {
        if (acceptor.is_open()) Accept();
      });
      return;
    }
    {
      std::lock_guard lock(mu);
      if (shutting_down) return;  // the socket closes as it goes out of scope
    }
    // The connections that came meanwhile are taken on this turn too: one a turn would leave the last of
    // a crowd of new connections as many turns behind as there are connections ahead of it, each turn
    // as long as the writes of every connection that is being served.
    for (int taken = 1;; ++taken) {
      auto conn = std::make_shared<Connection>(*this, std::move(socket));
      const size_t open = Register(conn);
      asio::dispatch(conn->stream_executor(), Guarded(conn, [conn] { conn->Start(); }));
      ReserveRecords(open);
      if (taken == kAcceptTurn) break;
      socket = tcp::socket(asio::make_strand(ioc));
      acceptor.accept(socket, ec);  // the acceptor does not block: none waiting is an error
      if (ec) break;
      std::lock_guard lock(mu);
      if (shutting_down) return;
    }
    Accept();
  });
}

void Server::Impl::NoteRefused(const tcp::endpoint& peer, std::optional<uid_t> owner) {
  const auto now = std::chrono::steady_clock::now();
  int64_t count = 0;
  {
    std::lock_guard lock(refused_mu);
    ++refused_unlogged;
    if (refused_logged && now - *refused_logged < kRefusedLogEvery) return;
    refused_logged = now;
    count = std::exchange(refused_unlogged, 0);
  }
  opts.log.Warn("api: refused a connection of another user",
                {{"peer", peer.address().to_string() + ":" + std::to_string(peer.port())},
                 {"uid", owner ? std::to_string(*owner) : std::string("unknown")},
                 {"refused", std::to_string(count)}});
}

void Server::Impl::RunIo(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      opts.log.Error("api: a connection failed", {{"err", e.what()}});
    } catch (...) {
      opts.log.Error("api: a connection failed", {{"err", "unknown exception"}});
    }
    if (context.stopped()) return;
  }
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  for (int i = 0; i < impl_->opts.io_threads; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->RunIo(impl->ioc); });
  }
  impl_->threads.emplace_back([impl = impl_.get()] { impl->RunIo(impl->taken_ioc); });
}

Server::~Server() {
  Shutdown(base::Duration::zero());
  impl_->stopped = true;
  impl_->work.reset();
  impl_->taken_work.reset();
  impl_->ioc.stop();
  impl_->taken_ioc.stop();
  for (auto& t : impl_->threads) t.join();
  // Nothing runs on the connections now: the sources of bodies still coming in pieces, which hold their
  // connections, are let go.
  std::vector<std::shared_ptr<Connection>> left;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [_, weak] : impl_->conns) {
      if (auto c = weak.lock()) left.push_back(std::move(c));
    }
  }
  for (auto& c : left) c->DropPieces();
  left.clear();
  impl_->lookups.reset();
  // Handlers still running find the I/O stopped and return; then nothing uses the server any more.
  impl_->workers.reset();
}

void Server::SetHandler(std::shared_ptr<Handler> handler) { impl_->handler.store(std::move(handler)); }

std::shared_ptr<Handler> Server::handler() const { return impl_->handler.load(); }

void Server::Serve(int listen_fd) {
  RaiseOpenFileLimit();
  GiveLargeBlocksBack();
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int accepting = 0;
  socklen_t alen = sizeof accepting;
  if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      getsockopt(listen_fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) != 0 || !accepting ||
      (addr.ss_family != AF_INET && addr.ss_family != AF_INET6)) {
    ::close(listen_fd);
    throw base::Error("api: serve: not a listening TCP socket");
  }
  auto protocol = addr.ss_family == AF_INET ? tcp::v4() : tcp::v6();
  std::promise<void> ready;
  auto started = ready.get_future();
  asio::dispatch(impl_->acceptor.get_executor(), [&] {
    error_code ec;
    impl_->acceptor.assign(protocol, listen_fd, ec);
    if (!ec) impl_->acceptor.non_blocking(true, ec);
    if (!ec) {
      impl_->port = impl_->acceptor.local_endpoint(ec).port();
      impl_->Accept();
    }
    if (ec) {
      ::close(listen_fd);
      ready.set_exception(std::make_exception_ptr(base::Error("api: serve: " + ec.message())));
    } else {
      ready.set_value();
    }
  });
  started.get();
}

uint16_t Server::port() const { return impl_->port; }

bool Server::Shutdown(base::Duration grace) {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutting_down = true;
    for (auto& [_, weak] : impl_->conns) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    error_code ec;
    impl->acceptor.close(ec);
  });
  for (auto& c : live) asio::post(c->stream_executor(), [c] { c->OnShutdown(false); });
  live.clear();

  std::unique_lock lock(impl_->mu);
  bool all = impl_->drained.wait_for(lock, grace, [&] { return impl_->conns.empty(); });
  if (all) return true;
  for (auto& [_, weak] : impl_->conns) {
    if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  lock.unlock();
  for (auto& c : live) asio::post(c->stream_executor(), [c] { c->OnShutdown(true); });
  return false;
}

asio::any_io_executor Server::executor() const { return impl_->taken_ioc.get_executor(); }

bool Handler::ServeAtOnce(Exchange&) { return false; }

std::string Exchange::Query(std::string_view name) const {
  return QueryValue(raw_query(), name).value_or(std::string());
}

std::string ListField(const http::fields& fields, http::field name) {
  std::string out;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    if (!out.empty()) out += ", ";
    out.append(it->value());
  }
  return out;
}

std::optional<std::string> DecodePath(std::string_view raw) { return Unescape(raw, false); }

std::string CleanPath(std::string_view p) {
  // Lexical processing as for slash-separated paths: one pass over the elements with a stack.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  bool trailing = !p.empty() && p.back() == '/';
  if (trailing && out.size() > 1) out += '/';
  return out;
}

std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name) {
  size_t i = 0;
  while (i <= raw_query.size()) {
    size_t j = raw_query.find('&', i);
    if (j == std::string_view::npos) j = raw_query.size();
    std::string_view pair = raw_query.substr(i, j - i);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!pair.empty()) {
      auto k = Unescape(key, true);
      if (k && *k == name) {
        auto v = Unescape(value, true);
        return v ? *v : std::string(value);
      }
    }
    i = j + 1;
  }
  return std::nullopt;
}

}  // namespace emberline::api
