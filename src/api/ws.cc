#include "api/ws.h"

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "api/spa_content.h"
#include "base/error.h"
#include "base/json.h"
#include "model/json.h"

namespace emberline::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using beast::error_code;

namespace {

constexpr base::Duration kDefaultPingInterval = base::kSecond * 30;
constexpr base::Duration kDefaultPongTimeout = base::kSecond * 60;
constexpr base::Duration kDefaultWriteTimeout = base::kSecond * 10;
// How long a close frame waits for the client's answer before the connection is dropped.
constexpr base::Duration kCloseWait = base::kSecond;
// Clients send no data messages; anything larger than this is refused by the WebSocket layer itself.
constexpr size_t kReadLimit = 64 * 1024;

base::Duration OrDefault(base::Duration d, base::Duration fallback) {
  return d > base::Duration::zero() ? d : fallback;
}

class Stream;

using Message = EventStreams::Message;

/// The text of an event on the wire; nullptr, logged, when it cannot be encoded.
Message Encode(const base::Logger& log, const model::Event& event) {
  try {
    return std::make_shared<const std::string>(model::ToJson(event));
  } catch (const std::exception& e) {
    log.Warn("ws: marshal", {{"type", event.type}, {"err", e}});
    return nullptr;
  }
}

/// The state a stream shares with threads other than its strand: the client queue, filled by the
/// updater's and reporter's callbacks, and the coalesced wake-up of the strand. Those threads hold the
/// inbox, never the stream, so the stream always ends on its strand.
struct Inbox : std::enable_shared_from_this<Inbox> {
  explicit Inbox(asio::any_io_executor ex) : strand(std::move(ex)) {}

  /// Makes the strand look at the queues; at most one wake-up is pending at a time.
  void Wake();

  asio::any_io_executor strand;
  std::weak_ptr<Stream> stream;
  std::atomic<bool> posted{false};
  base::BoundedQueue<Message> client{kStreamQueue};
};

/// One open stream. Everything but the Inbox runs on the connection's strand.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<EventStreams> streams, TakenConnection conn)
      : streams_(std::move(streams)),
        opts_(streams_->options()),
        ws_(std::move(conn.socket)),
        ctx_(std::move(conn.context)),
        write_timer_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        pong_timer_(ws_.get_executor()),
        close_timer_(ws_.get_executor()),
        inbox_(std::make_shared<Inbox>(ws_.get_executor())),
        rng_(std::random_device{}()) {}

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  ~Stream() { Unsubscribe(); }

  /// Subscribes, prepares the snapshot and starts the handshake. Runs on the request's worker thread, so
  /// the service is asked for its sessions off the I/O threads.
  void Start(Request request) {
    inbox_->stream = weak_from_this();

    // The subscriptions come before the snapshot, so a change made while it is sent follows it.
    sub_ = streams_->Join([inbox = inbox_] { inbox->Wake(); });
    auto offer = [inbox = inbox_, log = opts_.log](std::string type) {
      return [inbox, log, type = std::move(type)](std::string json) {
        Message msg = Encode(log, model::Event{type, std::move(json)});
        if (msg && inbox->client.Offer(std::move(msg))) inbox->Wake();
      };
    };
    if (opts_.subscribe_update) cancel_update_ = opts_.subscribe_update(offer("update"));
    if (opts_.subscribe_metrics) cancel_metrics_ = opts_.subscribe_metrics(offer("metrics"));
    unregister_done_ = ctx_.ctx.OnDone([inbox = inbox_] { inbox->Wake(); });

    Snapshot();

    ws_.set_option(
        websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(http::field::server); }));
    ws_.read_message_max(kReadLimit);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong && waiting_pong_ && payload == ping_payload_) OnPong();
    });
    request_ = std::move(request);
    asio::dispatch(ws_.get_executor(), Guarded(shared_from_this(), [self = shared_from_this()] {
                     self->ws_.async_accept(self->request_,
                                            Guarded(self, [self](error_code ec) { self->OnAccept(ec); }));
                   }));
  }

  /// Sends the next message when no write is under way, choosing at random among the ready sources.
  void Pump();

  /// An exception out of the stream's work: it ends this stream alone.
  void Failed(std::string_view what) {
    if (finished_) return;
    opts_.log.Error("ws: stream failed", {{"err", std::string(what)}});
    Finish();
  }

 private:
  void Snapshot() {
    const EventStreamOptions& o = opts_;
    Queue("hello", [&] {
      base::JsonWriter w;
      w.BeginObject();
      w.Key("version");
      w.String(o.version);
      w.Key("info");
      w.Raw(o.info_json);
      w.Key("startup");
      model::Write(w, o.startup ? o.startup() : model::Startup{true, ""});
      w.EndObject();
      return w.Take();
    });
    Queue("sessions", [&] { return model::ToJson(o.service->Sessions()); });
    if (auto* projects = dynamic_cast<model::Projects*>(o.service.get())) {
      Queue("projects", [&] { return model::ToJson(projects->ProjectRules()); });
    }
  }

  template <class Data>
  void Queue(const std::string& type, Data data) {
    try {
      if (Message msg = Encode(opts_.log, model::Event{type, data()})) snapshot_.push_back(std::move(msg));
    } catch (const std::exception& e) {
      opts_.log.Warn("ws: marshal", {{"type", type}, {"err", e}});
    }
  }

  void OnAccept(error_code ec) {
    if (ec) return Finish();  // the WebSocket layer has answered the handshake itself
    accepted_ = true;
    Read();
    Tick();
    Pump();
  }

  // One read stays pending for the stream's whole life: control frames are answered only while it is.
  void Read() {
    ws_.async_read(read_buf_, Guarded(shared_from_this(), [self = shared_from_this()](error_code ec, size_t) {
                     if (ec) return self->Finish();
                     if (self->closing_) return;
                     self->read_buf_.clear();
                     self->Close(websocket::close_code::policy_error, "unexpected data message");
                   }));
  }

  void Tick() {
    ping_timer_.expires_after(OrDefault(opts_.ping_interval, kDefaultPingInterval));
    ping_timer_.async_wait(Guarded(shared_from_this(), [self = shared_from_this()](error_code ec) {
      if (ec || self->finished_) return;
      self->Tick();
      // Ticks that fall into a ping's wait collapse into one, sent once the pong is in.
      if (self->waiting_pong_) {
        self->tick_pending_ = true;
      } else {
        self->Ping();
      }
    }));
  }

  void Ping() {
    waiting_pong_ = true;
    ping_payload_ = std::to_string(++ping_seq_);
    ws_.async_ping(websocket::ping_data(ping_payload_.c_str()), [self = shared_from_this()](error_code ec) {
      if (ec) self->PingFailed(ec.message());
    });
    pong_timer_.expires_after(OrDefault(opts_.pong_timeout, kDefaultPongTimeout));
    pong_timer_.async_wait([self = shared_from_this(), seq = ping_seq_](error_code ec) {
      if (!ec && self->waiting_pong_ && seq == self->ping_seq_)
        self->PingFailed("no pong within the time-out");
    });
  }

  void OnPong() {
    waiting_pong_ = false;
    pong_timer_.cancel();
    if (tick_pending_) {
      tick_pending_ = false;
      Ping();
    }
  }

  void PingFailed(std::string err) {
    if (finished_ || ping_error_) return;
    ping_error_ = std::move(err);
    Pump();
  }

  void Write(Message text) {
    writing_ = true;
    out_ = std::move(text);
    ws_.text(true);
    write_timer_.expires_after(OrDefault(opts_.write_timeout, kDefaultWriteTimeout));
    write_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->Drop();  // the write took too long: the connection goes without a close frame
    });
    ws_.async_write(asio::buffer(*out_),
                    Guarded(shared_from_this(), [self = shared_from_this()](error_code ec, size_t) {
                      self->writing_ = false;
                      self->write_timer_.cancel();
                      if (ec) return self->Finish();
                      self->Pump();
                    }));
  }

  void Close(websocket::close_code code, const char* reason) {
    closing_ = true;
    close_timer_.expires_after(kCloseWait);
    close_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->Finish();
    });
    ws_.async_close(websocket::close_reason(code, reason),
                    [self = shared_from_this()](error_code) { self->Finish(); });
  }

  void Drop() {
    error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  /// The clean-up: unsubscribe locally, cancel the reporter's, the updater's and the service's
  /// subscriptions, then drop the connection without waiting for a closing handshake.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    Unsubscribe();
    Drop();
    write_timer_.cancel();
    ping_timer_.cancel();
    pong_timer_.cancel();
    close_timer_.cancel();
    if (unregister_done_) unregister_done_();
    ctx_.cancel();
  }

  void Unsubscribe() {
    if (unsubscribed_) return;
    unsubscribed_ = true;
    if (cancel_metrics_) cancel_metrics_();
    if (cancel_update_) cancel_update_();
    if (sub_) streams_->Leave(sub_);
  }

  std::shared_ptr<EventStreams> streams_;
  const EventStreamOptions& opts_;
  websocket::stream<tcp::socket> ws_;
  base::CancelContext ctx_;
  asio::steady_timer write_timer_, ping_timer_, pong_timer_, close_timer_;
  std::shared_ptr<Inbox> inbox_;
  std::minstd_rand rng_;

  std::shared_ptr<EventStreams::Subscriber> sub_;
  std::function<void()> cancel_update_, cancel_metrics_, unregister_done_;
  bool unsubscribed_ = false;

  // Used on the strand only.
  Request request_;
  beast::flat_buffer read_buf_;
  std::deque<Message> snapshot_;
  Message out_;
  bool accepted_ = false, writing_ = false, closing_ = false, finished_ = false;
  bool waiting_pong_ = false, tick_pending_ = false;
  uint64_t ping_seq_ = 0;
  std::string ping_payload_;
  std::optional<std::string> ping_error_;
};

void Stream::Pump() {
  if (!accepted_ || finished_ || closing_ || writing_) return;
  if (ctx_.ctx.Done()) return Finish();
  if (!snapshot_.empty()) {
    Message text = std::move(snapshot_.front());
    snapshot_.pop_front();
    return Write(std::move(text));
  }
  enum Source { kLocal, kClient, kService, kServiceClosed, kPingResult };
  std::array<Source, 5> ready{};
  size_t n = 0;
  if (sub_->local.Size() > 0) ready[n++] = kLocal;
  if (inbox_->client.Size() > 0) ready[n++] = kClient;
  if (sub_->service.Size() > 0) {
    ready[n++] = kService;
  } else if (sub_->service_closed) {
    ready[n++] = kServiceClosed;  // once what the service sent before it ended has gone out
  }
  if (ping_error_) ready[n++] = kPingResult;
  if (n == 0) return;
  std::optional<Message> next;
  switch (ready[std::uniform_int_distribution<size_t>(0, n - 1)(rng_)]) {
    case kLocal:
      next = sub_->local.TryReceive();
      break;
    case kClient:
      next = inbox_->client.TryReceive();
      break;
    case kService:
      next = sub_->service.TryReceive();
      break;
    case kServiceClosed:
      return Close(websocket::close_code::going_away, "server stopping");
    case kPingResult:
      opts_.log.Debug("ws: client stopped answering pings", {{"err", *ping_error_}});
      return Close(websocket::close_code::policy_error, "no pong");
  }
  if (next) Write(std::move(*next));
}

void Inbox::Wake() {
  if (posted.exchange(true)) return;
  asio::post(strand, [self = shared_from_this()] {
    self->posted = false;
    if (auto stream = self->stream.lock()) Guarded(stream, [stream] { stream->Pump(); })();
  });
}

}  // namespace

/// The subscription to the service that serves the streams opened while it lasts. Only the streams that
/// joined it receive its events: a stream that opens after it ended never sees what it still carried.
struct EventStreams::Epoch {
  model::Subscription subscription;
  // Guarded by EventStreams::mu_.
  std::set<std::shared_ptr<Subscriber>> members;
};

EventStreams::EventStreams(EventStreamOptions options) : opts_(std::move(options)) {
  if (!opts_.service) throw base::Error("api: the event stream needs a service");
}

EventStreams::~EventStreams() {
  // Open streams keep this alive, so no subscription is left; a forwarder waits for the next one.
  forwarder_.request_stop();
  wake_forwarder_.notify_all();
}

void EventStreams::Serve(Exchange& exchange) {
  Request& req = exchange.request();
  if (!websocket::is_upgrade(req)) {
    Response res;
    PlainError(res, http::status::upgrade_required, "this path only serves a WebSocket upgrade");
    res.set(http::field::connection, "Upgrade");
    res.set(http::field::upgrade, "websocket");
    exchange.Reply(std::move(res));
    return;
  }
  auto stream = std::make_shared<Stream>(shared_from_this(), exchange.TakeOver());
  stream->Start(std::move(req));
}

void EventStreams::Broadcast(const std::string& type, std::string data_json) {
  const Message msg = Encode(opts_.log, model::Event{type, std::move(data_json)});
  if (!msg) return;
  std::lock_guard lock(mu_);
  for (const auto& sub : all_) {
    if (sub->local.Offer(msg)) sub->wake();
  }
}

size_t EventStreams::Open() const {
  std::lock_guard lock(mu_);
  return all_.size();
}

std::shared_ptr<EventStreams::Subscriber> EventStreams::Join(std::function<void()> wake) {
  auto sub = std::make_shared<Subscriber>();
  sub->wake = std::move(wake);
  {
    std::lock_guard lock(mu_);
    if (epoch_) {
      epoch_->members.insert(sub);
      all_.insert(sub);
      return sub;
    }
  }
  // The first stream subscribes. The service takes its own lock for that, which a pass may hold a while,
  // so the hub's is not held meanwhile; a stream that subscribed at the same time keeps its subscription
  // and this one is given back.
  model::Subscription fresh = opts_.service->Subscribe();
  std::function<void()> spare;
  {
    std::lock_guard lock(mu_);
    if (!forwarder_.joinable()) forwarder_ = std::jthread([this](std::stop_token stop) { Forward(stop); });
    if (epoch_) {
      spare = std::move(fresh.cancel);
    } else {
      auto epoch = std::make_shared<Epoch>();
      epoch->subscription = std::move(fresh);
      epoch_ = std::move(epoch);
      wake_forwarder_.notify_all();
    }
    epoch_->members.insert(sub);
    all_.insert(sub);
  }
  if (spare) spare();
  return sub;
}

void EventStreams::Leave(const std::shared_ptr<Subscriber>& sub) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    all_.erase(sub);
    if (!epoch_ || epoch_->members.erase(sub) == 0 || !epoch_->members.empty()) return;
    // The last stream of the subscription is gone: the service publishes to no one from now on.
    cancel = std::move(epoch_->subscription.cancel);
    epoch_.reset();
  }
  if (cancel) cancel();
}

void EventStreams::Forward(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!wake_forwarder_.wait(lock, stop, [&] { return epoch_ != nullptr; })) return;
    const std::shared_ptr<Epoch> epoch = epoch_;
    const auto events = epoch->subscription.events;
    lock.unlock();
    // The queue ends when the service closes it or when the epoch's last stream cancelled it.
    while (std::optional<model::Event> event = events->Receive()) {
      const Message msg = Encode(opts_.log, *event);
      if (!msg) continue;
      std::lock_guard members(mu_);
      for (const auto& sub : epoch->members) {
        if (sub->service.Offer(msg)) sub->wake();
      }
    }
    lock.lock();
    if (epoch_ != epoch) continue;
    // The service ended the subscription while streams were open: each closes once it has sent what
    // came before; a stream opened from now on subscribes again.
    for (const auto& sub : epoch->members) {
      sub->service_closed = true;
      sub->wake();
    }
    epoch_.reset();
    const std::function<void()> cancel = std::move(epoch->subscription.cancel);
    lock.unlock();
    if (cancel) cancel();
    lock.lock();
  }
}

}  // namespace emberline::api
