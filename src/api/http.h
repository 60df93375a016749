#pragma once
// The local HTTP/1.1 server: Boost.Beast over Asio on a listening socket handed in, with keep-alive, a
// header deadline, a request-body limit, a handler that can be swapped atomically, an owner check on every
// connection, and a drain on shutdown that connections taken over (event streams, proxied upgrades) do not
// hold. Thread-safe.
//
// Threads: a small fixed pool of I/O threads does the reading and writing, and asks the kernel who owns
// each new connection (one more thread does, where that takes reading the socket tables); connections
// taken over (event streams, proxied upgrades) move to an I/O thread of their own. A request goes first to
// the handler's `ServeAtOnce` on its connection's strand, which answers what needs no waiting at all (the
// health answer, the page and its files held in memory, a kept reply that is current); every other
// request is handed to a bounded pool of worker threads (requests beyond it wait their turn in order), so
// a handler may block. A reply is written by the connection's strand: the worker hands it over and goes
// on, and no worker ever waits for a socket.
//
// Turns. The I/O threads serve every connection's work in the order it comes: the connections waiting to
// be accepted (all of them on one turn), a request that is in (read, and when it can be answered at once
// answered, on the turn that found it), one turn of a reply's write. A small reply (kSmallReply) is
// written at once. A larger one is written in turns of at most kWriteTurn bytes, only while its socket
// takes them, and at most kTurnsAtOnce turns are out at a time: the others wait in order, off the I/O
// threads. So however many connections are writing large files, a new connection's request waits behind
// at most that many turns of theirs (and the connections that came before it), never behind whole
// replies; its own reply, when it is small, goes out at once, and when it is large, takes its turns in
// order with theirs.
//
// Limits. Each answers the one request or connection that broke it and never ends the process; an
// exception out of a connection's work ends that connection alone, logged once:
// - a connection whose client socket is not this user's: 403 (kForeignPeer) before anything is read,
//   counted in at most one log line a minute;
// - request line and header block over `header_limit` (1 MiB): 431, then the connection closes;
// - one field name or value (a trailer's too) over kFieldLimit: 431, then the connection closes; a Cookie
//   value that long is dropped instead and the request served (nothing here reads cookies);
// - a chunked body's trailer over 64 KiB beyond `header_limit`: 431, then the connection closes;
// - a body over kBodyLimit (1 MiB): the handler sees `body_too_large`, then the connection closes;
// - request line and headers not in within `header_timeout` (10 s, also the keep-alive idle time), a body
//   or a reply taking over `io_timeout` (60 s): the connection closes;
// - a malformed request or path: 400, then the connection closes.
// The server raises the process's soft limit of open files to its hard limit, so that many idle
// connections cannot use up the descriptors that the owner's next connection needs. What a burst took is
// given back once it is over: the C library gives every block of 256 KiB or more back to the system as
// soon as it is freed (the copies of large replies), and, 2 s after a burst of connections (128 or more
// open at once) has fallen to a quarter, the free pages of all its heaps (what the connections and their
// forwards held); the I/O context's records of sockets, which it keeps for the sockets to come, are made
// ahead in batches that lie together, not one at a time among the burst's memory, which they would keep
// from going back.
//
// What a slow or crowding peer of this user can hold, and for how long (another user's connections are
// refused before anything is read):
// - a connection and its descriptor: while it sends a request, up to `header_timeout` (the header) and
//   `io_timeout` (the body); while it does not read its reply, up to `io_timeout`; idle, up to
//   `header_timeout`. Connections are bounded only by the descriptors the process may open;
// - memory: per connection the bytes of its request (at most `header_limit` and 64 KiB while the header
//   comes, kBodyLimit for the body) and of one reply that it is slow to read (a file of the page or a kept
//   reply is not copied for it: all its readers are written from the one copy); nothing more, however
//   many requests it sends ahead;
// - a worker: only while a handler runs, never while a reply is written or a forwarded request waits
//   for the server it goes to (`Exchange::Defer`). Handlers that block for long (a ping delivered before
//   the reply, say) can fill the pool; requests beyond it wait in order;
// - an I/O thread's turns: one turn at a time (above), never a whole reply, and no turn at all while its
//   socket takes nothing (nothing on the I/O threads waits). Requests it sends ahead are answered a few
//   on one turn and then on later turns, like any other connection's;
// - it cannot delay the answers of `ServeAtOnce` (the health answer, the page, the kept replies) beyond
//   those turns: they never wait for a worker. Beside a burst of large replies to any number of clients,
//   a small one waits behind at most kTurnsAtOnce turns; a large one (the app's script, the sessions of
//   many agents) takes its turns in order with theirs;
// - a forward (proxy mode, a deferred exchange whose body comes in pieces): one connection to the server
//   it goes to, while that server answers (each wait up to the proxy's reply time, 5 min) and for no
//   longer than the client's own connection stays, since a client that closes or resets its connection
//   ends the forward and that connection at once (the connection watches for it while the answer is
//   deferred or its pieces come); of the reply, one buffer, which holds the head as it comes and then
//   one piece of the body at a time, read into it and written to the client from there (in turns, as a
//   large reply is): the first piece at most 16 KiB, each after at most twice the one before and 64 KiB,
//   and never more than what is left of a body of known length. Never the whole, since the next piece is
//   read only once the client took the last (a client that stops reading is closed after `io_timeout`);
//   so forwards whose clients wait hold a piece each beside their connections, never more than their
//   replies. The buffer goes with the forward. A body that cannot end as its head promised (the server
//   it came from died or stalled past the proxy's reply time), or whose client closes even its own side
//   of the connection while it goes out, resets the connection, so the client never takes it for whole.

#include <sys/types.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"

namespace emberline::api {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

/// The largest request body the server reads: 1 MiB. A longer body is not read at all; the request still
/// reaches the handler, with an empty body and `Exchange::body_too_large` set, and the connection closes
/// after its reply. JSON routes answer it as a decoding failure.
inline constexpr size_t kBodyLimit = 1 << 20;
/// The text the JSON decoder reports for such a body.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";
/// The longest field name or value a request may carry: the most a header field of Beast can hold.
inline constexpr size_t kFieldLimit = 65533;
/// The most bytes of one reply that its connection writes in one turn of an I/O thread (see "Turns"
/// above).
inline constexpr size_t kWriteTurn = 128 << 10;
/// The turns of replies out on the I/O threads at a time.
inline constexpr int kTurnsAtOnce = 8;
/// A reply whose body is no longer than this is written at once, without a turn: the health answer, a
/// 304, an error, the smaller kept replies. However many come at once, they stay cheap to write.
inline constexpr size_t kSmallReply = 16 << 10;

/// What a handler gets when it takes a connection over: the socket (its executor is a strand of its own
/// on the server's I/O thread for taken-over connections, apart from the threads that serve requests), any
/// bytes the server read past the request, and a context for the connection's life. The context ends when the
/// taker calls `cancel` or when the server's base context ends (the shutdown of event streams); the taker
/// calls `cancel` when it is done with the connection.
struct TakenConnection {
  tcp::socket socket;
  boost::beast::flat_buffer buffer;
  base::CancelContext context;
};

/// One request and its reply, handed to a `Handler`. Not thread-safe: one thread at a time (the handler's,
/// or the one a deferred answer comes from) uses it.
class Exchange {
 public:
  virtual ~Exchange() = default;

  /// The request as read; its body is empty when `body_too_large`.
  [[nodiscard]] virtual Request& request() = 0;
  [[nodiscard]] const Request& request() const { return const_cast<Exchange*>(this)->request(); }
  /// The URL path percent-decoded once and cleaned once ("." and ".." elements and repeated slashes
  /// resolved, a trailing slash kept, always beginning with "/"). The guard and the router judge this
  /// same value, so "/%61pi/x", "//api/x" and "/y/../api/x" are all "/api/x" for both.
  [[nodiscard]] virtual const std::string& path() const = 0;
  /// The path exactly as sent in the request target, before decoding.
  [[nodiscard]] virtual const std::string& raw_path() const = 0;
  /// The query exactly as sent, without the "?"; empty when there is none.
  [[nodiscard]] virtual const std::string& raw_query() const = 0;
  /// The first value of the query parameter, decoded ("+" as a blank); empty when absent.
  [[nodiscard]] std::string Query(std::string_view name) const;
  [[nodiscard]] virtual const tcp::endpoint& peer() const = 0;
  [[nodiscard]] virtual const tcp::endpoint& local() const = 0;
  /// Ends when the handler returns (for a deferred exchange: when its handle is dropped), when the
  /// connection is closed by the server's shutdown, or when the server's base context ends. For a
  /// deferred exchange it also ends when the client goes away (closes or resets its connection) before
  /// its reply is written: the connection watches for that while it waits.
  [[nodiscard]] virtual const base::Context& context() const = 0;
  /// The body was longer than kBodyLimit and was not read.
  [[nodiscard]] virtual bool body_too_large() const = 0;

  /// Called once a reply's write has ended, on the connection's I/O thread (so it must not block): true
  /// when the whole reply went out.
  using Written = std::function<void(bool written)>;

  /// Hands the response to the connection and returns at once: the connection's strand writes it (within
  /// `io_timeout`) while the caller goes on. The server sets the HTTP version, the keep-alive decision and
  /// "Content-Length"; for HEAD it sends the headers only. Call at most once; false, and `written` is not
  /// called, when the exchange was already answered or taken over.
  bool Reply(Response response) { return ReplyThen(std::move(response), nullptr); }
  /// As Reply, and `written` learns when the write has ended (a quit that stops the server once its
  /// answer is out, say).
  virtual bool ReplyThen(Response response, Written written) = 0;
  /// As Reply, with the body's bytes taken from `body` rather than from the response (whose own body is
  /// ignored): they are written from where they lie, not copied, and must stay valid while `keep` lives
  /// (static storage needs no `keep`). For files that many slow clients may be sent at once.
  virtual bool ReplyView(Response head, std::string_view body, std::shared_ptr<const void> keep) = 0;

  /// One piece of a body that comes in pieces (`ReplyPieces`).
  struct Piece {
    /// The bytes; they must stay valid until the next piece is asked for or the source is let go.
    std::string_view bytes;
    /// The body is whole with this piece.
    bool last = false;
    /// The body broke off (the server it came from died or stalled, say): the connection is reset
    /// without ending the body, so the client cannot take what it got for the whole.
    bool broken = false;
  };
  /// Takes the piece asked for; call it once for each ask, from any thread.
  using TakePiece = std::function<void(Piece)>;
  /// Asked for the next piece, on the connection's strand (so it must not block), and only once the
  /// piece before has been written: at most one piece is in flight, and the source is read only as fast
  /// as the client takes it.
  using NextPiece = std::function<void(TakePiece take)>;
  /// As ReplyThen, with the body coming from `next` piece by piece as it is written (a forwarded reply,
  /// read from the server it came from). The response's own body is ignored, and so is its framing:
  /// with a "Content-Length" the pieces must come to exactly that many bytes (a body that does not is
  /// broken off); without one the body goes chunked to an HTTP/1.1 client, and to an HTTP/1.0 one until
  /// the connection closes. For HEAD, and for a status that has no body, only the head goes out (a HEAD
  /// answer keeps its "Content-Length": what a GET would get) and `next` is never called. Each piece's
  /// write is bounded by `io_timeout`; the wait for a piece is not, so the source bounds it. The
  /// connection holds `next` until the body is written, broken off, or its write failed (the client left
  /// or timed out), and lets it go on its strand then: a source that is let go stops, and lets go of a
  /// `take` it still holds (which holds the connection).
  virtual bool ReplyPieces(Response head, NextPiece next, Written written) = 0;
  [[nodiscard]] virtual bool replied() const = 0;

  /// Lets the handler return before it answers, for work that goes on asynchronously (a forwarded
  /// request waiting for the server it went to): the returned exchange is the same one and answers the
  /// request (a reply, or a take-over) from any one thread at a time, and no worker is held meanwhile.
  /// The connection reads its next request only once the returned handle is gone and the reply written; a
  /// handle dropped without an answer answers a plain 500, and the context ends when it is dropped. Call
  /// at most once, from the handler, before any answer.
  [[nodiscard]] virtual std::shared_ptr<Exchange> Defer() = 0;
  /// The connection's strand on the server's I/O threads, for the asynchronous work of a deferred
  /// exchange; what runs there must not block.
  [[nodiscard]] virtual boost::asio::any_io_executor executor() = 0;

  /// Takes the connection away from the server, which then forgets it: it is not read again, not closed
  /// by the server, and does not hold the shutdown drain. Call before any `Reply`, at most once.
  virtual TakenConnection TakeOver() = 0;
  [[nodiscard]] virtual bool taken_over() const = 0;
};

/// What the server calls for every request; many calls run at once. `Serve` runs on a worker thread: it
/// replies (`Reply`), takes the connection over (`TakeOver`) or defers the answer (`Defer`) before it
/// returns, and may hold the thread for as long as the work takes. A handler that returns without any of
/// them gets a plain 500 answer, as does one that throws.
class Handler {
 public:
  virtual ~Handler() = default;
  /// Called first for every request, on the connection's I/O thread: answers a request that needs no
  /// waiting at all (a constant reply, a file or a reply held in memory) and returns true, so that it never
  /// waits for a worker; false hands the request to `Serve`. It must not block, and may not defer or take the
  /// connection over. Default: false.
  virtual bool ServeAtOnce(Exchange& exchange);
  virtual void Serve(Exchange& exchange) = 0;
};

/// A handler made of functions: `fn` serves, `at_once` (when given) is `ServeAtOnce`.
class FuncHandler : public Handler {
 public:
  explicit FuncHandler(std::function<void(Exchange&)> fn, std::function<bool(Exchange&)> at_once = nullptr)
      : fn_(std::move(fn)), at_once_(std::move(at_once)) {}
  bool ServeAtOnce(Exchange& exchange) override { return at_once_ && at_once_(exchange); }
  void Serve(Exchange& exchange) override { fn_(exchange); }

 private:
  std::function<void(Exchange&)> fn_;
  std::function<bool(Exchange&)> at_once_;
};

/// The uid owning the client's socket of a connection (its local end is `client`, its remote end
/// `server`); nullopt when it cannot be found.
using OwnerLookup =
    std::function<std::optional<uid_t>(const tcp::endpoint& client, const tcp::endpoint& server)>;

struct ServerOptions {
  /// Where the server logs refused connections and its own errors (at debug level). Default: drops them.
  base::Logger log;
  /// Every request's context and every taken-over connection's context derive from it; cancelling it
  /// ends long-lived requests. Default: the background context.
  base::Context base_context;
  /// Threads that run the sockets. Default 2.
  int io_threads = 2;
  /// Worker threads kept for handlers; more are started while all are busy, up to `max_workers`, and
  /// the extra ones end after `worker_idle` without work; past that, requests wait in order for a
  /// worker. Defaults 4 and, for zero or less, four per core (at least 8).
  int min_workers = 4;
  int max_workers = 0;
  /// How long an extra worker waits for work before it ends. Default (and for zero or less) 1 min.
  base::Duration worker_idle = base::kMinute;
  /// Time allowed for the request line and headers, counted from when the server starts waiting for the
  /// request (so it also ends an idle keep-alive connection). Default 10 s.
  base::Duration header_timeout = base::kSecond * 10;
  /// Time allowed for reading a body and for writing a reply. Default 60 s.
  base::Duration io_timeout = base::kMinute;
  /// Largest request line and header block; a larger one gets 431. Default 1 MiB.
  size_t header_limit = 1 << 20;
  /// Who owns a connection's client socket; called on the server's lookup thread, one connection after
  /// another. Default: the kernel, asked about that one socket through netlink on the connection's
  /// strand (`instance::ConnectionOwnerByNetlink`), else the socket tables on the lookup thread.
  OwnerLookup peer_owner;
  /// The only uid whose connections are admitted. Default: this process's effective uid.
  std::optional<uid_t> uid;
};

/// Refusal of a connection whose client socket belongs to another user (or to no one found): a 403 JSON
/// error reply with this message, sent before anything is read.
inline constexpr std::string_view kForeignPeer = "this server only answers its own user";

class Server {
 public:
  explicit Server(ServerOptions options = {});
  /// Closes everything at once (as `Shutdown` with no grace) and joins the threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Replaces the handler for requests that start from now on; requests in progress finish on the one
  /// they started with. Until a handler is set, requests get 503.
  void SetHandler(std::shared_ptr<Handler> handler);
  [[nodiscard]] std::shared_ptr<Handler> handler() const;

  /// Starts accepting on a bound, listening TCP socket, which the server owns from now on (it is closed
  /// even when this throws). Call once. Throws base::Error when the descriptor is not a listening TCP
  /// socket.
  void Serve(int listen_fd);
  /// The port of the listening socket; 0 before `Serve`.
  [[nodiscard]] uint16_t port() const;

  /// Stops accepting, closes connections waiting for a request, and waits up to `grace` for the requests
  /// in progress (each connection closes after its reply); then closes what is left. Taken-over
  /// connections are not waited for. Returns true when everything finished within the grace. Idempotent.
  bool Shutdown(base::Duration grace);

  /// The executor of the I/O thread of taken-over connections, for asynchronous work on them.
  [[nodiscard]] boost::asio::any_io_executor executor() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

/// Wraps a completion handler of one connection's work (an HTTP connection, an event stream, a proxied
/// upgrade), so that an exception out of it ends that connection alone: `owner->Failed(what)` logs it
/// once and closes, and the I/O thread goes on.
template <class Owner, class F>
[[nodiscard]] auto Guarded(std::shared_ptr<Owner> owner, F f) {
  return [owner = std::move(owner), f = std::move(f)](auto&&... args) mutable {
    try {
      f(std::forward<decltype(args)>(args)...);
    } catch (const std::exception& e) {
      owner->Failed(e.what());
    } catch (...) {
      owner->Failed("unknown exception");
    }
  };
}

/// The value of a field that HTTP reads as one comma-separated list (Accept-Encoding, If-None-Match,
/// Connection, ...): every line of that name in order, joined by ", " as the one line they stand for;
/// empty when there is none.
[[nodiscard]] std::string ListField(const http::fields& fields, http::field name);

/// Percent-decodes a URL path ("+" stays); nullopt for a malformed escape.
[[nodiscard]] std::optional<std::string> DecodePath(std::string_view raw);
/// Cleans a decoded path as `Exchange::path` describes.
[[nodiscard]] std::string CleanPath(std::string_view path);
/// The first value of the named parameter in a raw query ("a=1&b=2"), decoded with "+" as a blank;
/// nullopt when absent. A malformed escape leaves that parameter's text as sent.
[[nodiscard]] std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name);

}  // namespace emberline::api
