#include "api/proxy.h"

#include <unistd.h>

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "api/reply.h"
#include "instance/sockets.h"

namespace emberline::api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

constexpr std::string_view kLogMessage = "proxy to scheduler server";
constexpr std::string_view kTokenHeader = "X-Emberline-Token";
// The upstream's replies are API replies; a ledger of years stays far below this.
constexpr uint64_t kReplyLimit = uint64_t{256} << 20;

// Headers that belong to one connection and never travel through a proxy.
constexpr std::string_view kHopByHop[] = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade"};
// What the client's browser says about itself that the upstream must not judge.
constexpr std::string_view kDropped[] = {
    "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-Dest",  "Sec-Fetch-User",   "Cookie",
    "Referer",        "Forwarded",      "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"};

std::string UpstreamMessage() {
  std::string text = ErrUpstreamUnreachable.text;
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// The comma-separated tokens of a header value, trimmed.
std::vector<std::string> Tokens(std::string_view value) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= value.size()) {
    size_t j = value.find(',', i);
    if (j == std::string_view::npos) j = value.size();
    std::string_view t = value.substr(i, j - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (!t.empty()) out.emplace_back(t);
    i = j + 1;
  }
  return out;
}

template <class Fields>
void RemoveHopByHop(Fields& fields) {
  std::vector<std::string> named;
  for (auto it = fields.find(http::field::connection);
       it != fields.end() && it->name() == http::field::connection; ++it) {
    for (std::string& t : Tokens(it->value())) named.push_back(std::move(t));
  }
  for (const std::string& name : named) fields.erase(name);
  for (std::string_view name : kHopByHop) fields.erase(name);
}

// Whether the request asks to switch protocols: "Connection" names "upgrade" and "Upgrade" is set.
bool IsUpgrade(const Request& req) {
  if (req[http::field::upgrade].empty()) return false;
  for (const std::string& t : Tokens(ListField(req, http::field::connection))) {
    if (beast::iequals(t, "upgrade")) return true;
  }
  return false;
}

// Query escaping of a form: letters, digits and "-_.~" stay, a blank becomes "+", the rest %XX.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string plus_as_blank;
  for (const char c : s) {
    if (c == '+') {
      plus_as_blank += "%20";
    } else {
      plus_as_blank += c;
    }
  }
  return DecodePath(plus_as_blank);
}

// The upstream's address, reached only over the loopback interface.
tcp::endpoint Loopback(uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// Both directions of an upgraded connection, copied until either side ends; everything runs on the
// client connection's strand.
class Splice : public std::enable_shared_from_this<Splice> {
 public:
  Splice(TakenConnection taken, tcp::socket upstream, base::Logger log)
      : client_(std::move(taken.socket)),
        upstream_(std::move(upstream)),
        ctx_(std::move(taken.context)),
        log_(std::move(log)) {
    from_client_ = beast::buffers_to_string(taken.buffer.data());
  }

  // An exception out of the copying: it ends these two connections alone.
  void Failed(std::string_view what) {
    if (closed_) return;
    log_.Warn(kLogMessage, {{"err", std::string(what)}});
    Close();
  }

  [[nodiscard]] asio::any_io_executor executor() { return client_.get_executor(); }

  // Sends the upstream's answer and what each side already sent on, then copies.
  void Start(std::string to_client) {
    to_client_ = std::move(to_client);
    std::weak_ptr<Splice> weak = weak_from_this();
    (void)ctx_.ctx.OnDone([weak] {
      if (auto self = weak.lock()) asio::post(self->client_.get_executor(), [self] { self->Close(); });
    });
    asio::async_write(client_, asio::buffer(to_client_),
                      Guarded(shared_from_this(), [self = shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->Pump(self->upstream_, self->client_, self->down_);
                      }));
    asio::async_write(upstream_, asio::buffer(from_client_),
                      Guarded(shared_from_this(), [self = shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->Pump(self->client_, self->upstream_, self->up_);
                      }));
  }

 private:
  using Buffer = std::array<char, 16 * 1024>;

  void Pump(tcp::socket& from, tcp::socket& to, Buffer& buf) {
    from.async_read_some(asio::buffer(buf), Guarded(shared_from_this(), [self = shared_from_this(), &from,
                                                                         &to, &buf](error_code ec, size_t n) {
                           if (ec) return self->Close();
                           asio::async_write(to, asio::buffer(buf.data(), n),
                                             Guarded(self, [self, &from, &to, &buf](error_code ec, size_t) {
                                               if (ec) return self->Close();
                                               self->Pump(from, to, buf);
                                             }));
                         }));
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    for (tcp::socket* s : {&client_, &upstream_}) {
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
    ctx_.cancel();
  }

  tcp::socket client_;
  tcp::socket upstream_;
  base::CancelContext ctx_;
  base::Logger log_;
  std::string to_client_;
  std::string from_client_;
  Buffer up_{};
  Buffer down_{};
  bool closed_ = false;
};

// How much of the upstream's reply body a forward reads at a time: a piece, handed to the client's
// connection from the buffer it was read into and written before the next is read, so that a forward
// holds one piece at most. The first piece is small: most replies are, and a client that reads slowly
// holds its piece while it waits. Each piece after may be twice the one before, up to kPieceSize, so that
// a long body goes in large pieces. A body of known length takes no more than what is left of it.
constexpr size_t kFirstPiece = 16 * 1024;
constexpr size_t kPieceSize = 64 * 1024;

// The upstream's reply as it is read: its head, and its body a piece at a time without copying it: each
// put hands at most one run of body bytes, as a view into the bytes put.
class ReplyParser final : public http::basic_parser<false> {
 public:
  [[nodiscard]] http::response_header<>& get() { return head_; }
  // The body bytes of the last put, taken once; empty when it gave none (framing only).
  [[nodiscard]] std::string_view TakeBody() { return std::exchange(body_, {}); }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int version, error_code&) override {
    head_.result(code);
    head_.reason(reason);
    head_.version(version);
  }
  void on_field_impl(http::field name, beast::string_view name_text, beast::string_view value,
                     error_code&) override {
    head_.insert(name, name_text, value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code&) override {
    body_ = body;
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    body_ = body;
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  http::response_header<> head_;
  std::string_view body_;
};

// One forwarded exchange, on the client connection's strand: connect to the upstream, send the request,
// read the reply's head (past any interim answers), then hand the body to the client piece by piece as it
// comes, reading the next piece only once the client took the last. Until the head is in it holds the
// deferred exchange, never a worker, so a slow upstream keeps only its own requests waiting; it ends early
// when the client's request context ends (the client left). Once the head is answered, the client's
// connection holds the call through the body's source and lets it go when the body is written or the
// client gone, which closes the upstream connection. Made on the strand, so that what it holds comes
// from the heap of the I/O thread, which is given back after a burst, not from a worker's.
class Call : public std::enable_shared_from_this<Call> {
 public:
  Call(std::shared_ptr<Exchange> ex, const Target& target, const ProxyOptions& opts)
      : ex_(std::move(ex)),
        req_(RewriteForUpstream(ex_->request(), ex_->raw_path(), ex_->raw_query(), target)),
        path_(ex_->path()),
        head_(ex_->request().method() == http::verb::head),
        upgrade_(IsUpgrade(ex_->request())),
        stream_(ex_->executor()),
        log_(opts.log),
        connect_timeout_(opts.connect_timeout),
        reply_timeout_(opts.reply_timeout) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  void Start(uint16_t port) {
    // The weak reference keeps the call and the callback from holding each other should it never run.
    const std::weak_ptr<Call> weak = weak_from_this();
    auto executor = stream_.get_executor();
    unregister_ = ex_->context().OnDone([weak, executor] {
      asio::post(executor, [weak] {
        if (auto live = weak.lock()) live->stream_.cancel();
      });
    });
    asio::dispatch(executor,
                   Guarded(shared_from_this(), [self = shared_from_this(), port] { self->Connect(port); }));
  }

  // An exception out of the exchange: the request fails with it, or, once the body goes, the body breaks
  // off.
  void Failed(std::string_view what) {
    if (ex_) return Finish(std::string(what));
    Break(what);
  }

 private:
  void Connect(uint16_t port) {
    if (ex_->context().Done()) return Finish(make_error_code(asio::error::operation_aborted).message());
    stream_.expires_after(connect_timeout_);
    stream_.async_connect(
        Loopback(port), Guarded(shared_from_this(), [self = shared_from_this()](error_code ec) {
          if (ec) return self->Finish(ec.message());
          // The reply's head, interim answers included, comes within the time from here.
          self->stream_.expires_after(self->reply_timeout_);
          http::async_write(self->stream_, self->req_, Guarded(self, [self](error_code ec, size_t) {
                              if (ec) return self->Finish(ec.message());
                              self->req_ = {};  // sent: nothing more is read of it
                              self->ReadHead();
                            }));
        }));
  }

  void ReadHead() {
    parser_.emplace();
    parser_->body_limit(kReplyLimit);
    // The answer to HEAD has no body, whatever its Content-Length says.
    parser_->skip(head_);
    http::async_read_header(stream_, buffer_, *parser_,
                            Guarded(shared_from_this(), [self = shared_from_this()](error_code ec, size_t) {
                              self->OnHead(ec);
                            }));
  }

  void OnHead(error_code ec) {
    if (!ec && ex_->context().Done()) ec = asio::error::operation_aborted;
    if (ec) return Finish(ec.message());
    // By its number: codes Beast does not name ("103 Early Hints") read as unknown otherwise.
    const unsigned status = parser_->get().result_int();
    if (status == 101 && upgrade_) return Upgrade();
    if (http::to_status_class(status) == http::status_class::informational) {
      if (status == 101) return Finish("the upstream switched protocols unasked");
      // An interim answer ("100 Continue", "103 Early Hints") is never the final one, which follows. The
      // client's own "100 Continue" came from this server, which read the whole body before forwarding.
      return ReadHead();
    }
    Answer();
  }

  // Answers the client with the upstream's head; the body follows from `Source`. The deferred exchange
  // is let go with it.
  void Answer() {
    if (unregister_) std::exchange(unregister_, nullptr)();
    Response head;
    head.base() = std::move(parser_->get());  // the parser needs no more of it
    RemoveHopByHop(head);
    const std::shared_ptr<Exchange> ex = std::move(ex_);
    stream_.expires_never();
    ex->ReplyPieces(std::move(head), Source(), nullptr);
  }

  // The body's source for the client's connection. Its last copy going (the body written, the client
  // gone) stops the call, on the strand, and the upstream connection closes.
  Exchange::NextPiece Source() {
    std::shared_ptr<Call> lease(this, [self = shared_from_this()](Call*) {
      asio::post(self->stream_.get_executor(), [self] { self->Stop(); });
    });
    return [lease](Exchange::TakePiece take) { lease->Pull(std::move(take)); };
  }

  // Hands `take` the next piece of the body: from what the buffer holds, else read within the reply
  // time. The piece handed before was written, so its bytes may go.
  void Pull(Exchange::TakePiece take) {
    if (parser_->is_done()) return take({{}, true});
    take_ = std::move(take);
    Parse();
  }

  // Parses what the buffer holds up to the next run of body bytes and hands them, or reads more.
  void Parse() {
    while (buffer_.size() > 0) {
      error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      if (ec == http::error::need_more || (!ec && used == 0)) break;
      if (ec) return Break(ec.message());
      // The bytes stay where they are until the buffer is next read into, once they are written.
      buffer_.consume(used);
      const std::string_view bytes = parser_->TakeBody();
      if (!bytes.empty() || parser_->is_done()) {
        return std::exchange(take_, nullptr)({bytes, parser_->is_done()});
      }
    }
    Read();
  }

  void Read() {
    // What is left of a body of known length; the buffer then holds none of it, as it holds no body
    // bytes not yet handed.
    size_t want = std::exchange(piece_, std::min(2 * piece_, kPieceSize));
    if (const auto left = parser_->content_length_remaining()) {
      want = static_cast<size_t>(std::min<uint64_t>(*left, want));
    }
    stream_.expires_after(reply_timeout_);
    stream_.async_read_some(buffer_.prepare(want),
                            Guarded(shared_from_this(), [self = shared_from_this()](error_code ec, size_t n) {
                              self->OnRead(ec, n);
                            }));
  }

  void OnRead(error_code ec, size_t n) {
    stream_.expires_never();
    if (!take_) return;  // let go meanwhile
    buffer_.commit(n);
    if (ec == asio::error::eof) {
      // The end of a body that runs until the close; for any other, it broke off.
      parser_->put_eof(ec);
      if (ec) return Break(ec.message());
      return std::exchange(take_, nullptr)({{}, true});
    }
    if (ec) return Break(ec.message());
    Parse();
  }

  // The upstream's body broke off: so does the client's.
  void Break(std::string_view why) {
    log_.Warn(kLogMessage, {{"path", path_}, {"err", std::string(why)}});
    if (auto take = std::exchange(take_, nullptr)) take({{}, false, true});
  }

  void Stop() {
    take_ = nullptr;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // Answers the client once, with a 502 for the failure. The deferred exchange is let go with it.
  void Finish(const std::string& failure) {
    if (!ex_) return;
    if (unregister_) std::exchange(unregister_, nullptr)();
    const std::shared_ptr<Exchange> ex = std::move(ex_);
    if (ex->context().Done()) {
      // The client left (or the server stops): nobody waits for the answer.
      log_.Debug(kLogMessage, {{"path", path_}, {"err", "the request ended before the reply: " + failure}});
    } else {
      log_.Warn(kLogMessage, {{"path", path_}, {"err", failure}});
    }
    if (!ex->replied() && !ex->taken_over()) WriteError(*ex, http::status::bad_gateway, UpstreamMessage());
  }

  // The upstream switched protocols: from here on the two connections are joined byte for byte.
  void Upgrade() {
    if (unregister_) std::exchange(unregister_, nullptr)();
    std::ostringstream head;
    head << parser_->get();
    std::string to_client = head.str() + beast::buffers_to_string(buffer_.data());
    TakenConnection taken = ex_->TakeOver();
    ex_.reset();
    error_code ec;
    const int fd = stream_.release_socket().release(ec);
    if (ec) {
      log_.Warn(kLogMessage, {{"path", path_}, {"err", ec.message()}});
      taken.context.cancel();
      return;
    }
    tcp::socket upstream(taken.socket.get_executor());
    upstream.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      taken.context.cancel();
      return;
    }
    auto splice = std::make_shared<Splice>(std::move(taken), std::move(upstream), log_);
    asio::post(splice->executor(), Guarded(splice, [splice, to_client = std::move(to_client)]() mutable {
                 splice->Start(std::move(to_client));
               }));
  }

  // Until the head is answered (then empty).
  std::shared_ptr<Exchange> ex_;
  Request req_;
  const std::string path_;
  // What the request was: HEAD, or one asking to switch protocols.
  const bool head_;
  const bool upgrade_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  // A parser for each answer the upstream gives (interim ones, then the final one).
  std::optional<ReplyParser> parser_;
  std::function<void()> unregister_;
  // Who takes the piece being read once it is in, and the most the next read takes.
  Exchange::TakePiece take_;
  size_t piece_ = kFirstPiece;
  base::Logger log_;
  base::Duration connect_timeout_;
  base::Duration reply_timeout_;
};

class Proxy final : public Handler, public std::enable_shared_from_this<Proxy> {
 public:
  explicit Proxy(ProxyOptions opts) : opts_(std::move(opts)) {}

  void Serve(api::Exchange& ex) override {
    try {
      Forward(ex);
    } catch (const std::exception& e) {
      // The request fails alone, with the answer of an upstream that broke off.
      if (!ex.replied() && !ex.taken_over()) return Failed(ex, e.what());
      opts_.log.Warn(kLogMessage, {{"path", ex.path()}, {"err", e.what()}});
    }
  }

 private:
  void Forward(api::Exchange& ex) {
    if (ex.body_too_large()) {
      // The body was never read, so there is nothing to forward: answer as the routes would.
      WriteError(ex, http::status::bad_request, "invalid JSON body: " + std::string(kBodyTooLarge));
      return;
    }
    std::optional<Target> target = Find();
    if (!target) {
      WriteError(ex, http::status::bad_gateway, UpstreamMessage());
      return;
    }
    // The exchange goes on on the connection's strand; the worker is free at once.
    std::shared_ptr<Exchange> deferred = ex.Defer();
    const asio::any_io_executor strand = deferred->executor();
    asio::post(strand, [self = shared_from_this(), deferred = std::move(deferred), target = *target] {
      try {
        std::make_shared<Call>(deferred, target, self->opts_)->Start(target.port);
      } catch (const std::exception& e) {
        if (!deferred->replied() && !deferred->taken_over()) self->Failed(*deferred, e.what());
      }
    });
  }

  // The upstream for one request, checked; none (and a log line) when there is no usable one.
  std::optional<Target> Find() {
    Target t;
    try {
      t = opts_.upstream();
    } catch (const std::exception& e) {
      opts_.log.Warn(kLogMessage, {{"err", e.what()}});
      return std::nullopt;
    }
    std::string problem;
    if (t.port == 0) {
      problem = ErrUpstreamUnreachable.text;
    } else if (t.port == opts_.self_port) {
      problem = "the scheduler's server is this server itself (port " + std::to_string(t.port) + ")";
    } else {
      switch (opts_.listener(t.port)) {
        case Listener::kOwn:
          break;
        case Listener::kNone:
          problem = "nothing listens on port " + std::to_string(t.port) + " (connection refused)";
          break;
        case Listener::kForeign:
          // Never hand the token to a listener that another user may have put on the port.
          problem = "the listener on port " + std::to_string(t.port) + " does not belong to this user";
          break;
      }
    }
    if (problem.empty()) return t;
    opts_.log.Warn(kLogMessage, {{"err", problem}});
    return std::nullopt;
  }

  void Failed(api::Exchange& ex, const std::string& err) {
    opts_.log.Warn(kLogMessage, {{"path", ex.path()}, {"err", err}});
    WriteError(ex, http::status::bad_gateway, UpstreamMessage());
  }

  const ProxyOptions opts_;
};

}  // namespace

std::shared_ptr<Handler> NewProxy(ProxyOptions options) {
  if (!options.upstream) throw base::Error("api: the proxy needs an upstream function");
  if (!options.listener) {
    options.listener = [](uint16_t port) {
      if (instance::OwnListener(port)) return Listener::kOwn;
      return instance::ListenerOwner(port) ? Listener::kForeign : Listener::kNone;
    };
  }
  return std::make_shared<Proxy>(std::move(options));
}

Request RewriteForUpstream(const Request& in, std::string_view raw_path, std::string_view raw_query,
                           const Target& target) {
  Request out = in;
  const bool upgrade = IsUpgrade(in);
  const std::string upgrade_to(in[http::field::upgrade]);
  RemoveHopByHop(out);
  if (upgrade) {
    out.set(http::field::connection, "Upgrade");
    out.set(http::field::upgrade, upgrade_to);
  }
  for (std::string_view name : kDropped) out.erase(name);
  // The whole body is in (this server answered any "100 Continue" itself): the upstream is not asked
  // to wait for it again.
  out.erase(http::field::expect);

  const std::string host = "127.0.0.1:" + std::to_string(target.port);
  out.set(http::field::host, host);
  out.set(kTokenHeader, target.token);
  if (out.find(http::field::origin) != out.end()) out.set(http::field::origin, "http://" + host);

  std::string query(raw_query);
  if (QueryValue(raw_query, "token")) query = ReplaceQueryValue(raw_query, "token", target.token);
  out.target(std::string(raw_path) + (query.empty() ? "" : "?" + query));
  out.version(11);
  if (!upgrade) out.prepare_payload();
  return out;
}

std::string ReplaceQueryValue(std::string_view raw_query, std::string_view name, std::string_view value) {
  std::map<std::string, std::vector<std::string>> values;
  size_t i = 0;
  while (i <= raw_query.size()) {
    size_t j = raw_query.find('&', i);
    if (j == std::string_view::npos) j = raw_query.size();
    const std::string_view pair = raw_query.substr(i, j - i);
    i = j + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    values[*k].push_back(*v);
  }
  values[std::string(name)] = {std::string(value)};
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const std::string& v : vs) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return out;
}

}  // namespace emberline::api
