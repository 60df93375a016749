#include "api/ws.h"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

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

/// The state a stream shares with threads other than its strand: the client queue, filled by the
/// updater's and reporter's callbacks; the slot through which the forwarder hands over the service's
/// events one at a time; and the coalesced wake-up of the strand. Those threads hold the inbox, never the
/// stream, so the stream always ends on its strand.
struct Inbox : std::enable_shared_from_this<Inbox> {
  explicit Inbox(asio::any_io_executor ex) : strand(std::move(ex)) {}

  /// Makes the strand look at the queues; at most one wake-up is pending at a time.
  void Wake();

  asio::any_io_executor strand;
  std::weak_ptr<Stream> stream;
  std::atomic<bool> posted{false};
  base::BoundedQueue<model::Event> client{kStreamQueue};

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::optional<model::Event> service_event;
  bool service_closed = false;
  bool stop = false;
};

/// Moves the service's events into the inbox one at a time, so the service's own queue of 64 is what
/// bounds them; ends when the subscription is closed or the stream stops.
void Forward(std::shared_ptr<Inbox> inbox, std::shared_ptr<base::BoundedQueue<model::Event>> events) {
  while (true) {
    {
      std::unique_lock lock(inbox->mu);
      inbox->cv.wait(lock, [&] { return inbox->stop || !inbox->service_event; });
      if (inbox->stop) return;
    }
    std::optional<model::Event> event = events->Receive();
    {
      std::lock_guard lock(inbox->mu);
      if (inbox->stop) return;
      if (event) {
        inbox->service_event = std::move(event);
      } else {
        inbox->service_closed = true;
      }
    }
    inbox->Wake();
    if (!event) return;
  }
}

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

  ~Stream() {
    Unsubscribe();
    if (forwarder_.joinable()) forwarder_.join();
  }

  /// Subscribes, prepares the snapshot and starts the handshake. Runs on the request's worker thread, so
  /// the service is asked for its sessions off the I/O threads.
  void Start(Request request) {
    inbox_->stream = weak_from_this();

    // The subscriptions come before the snapshot, so a change made while it is sent follows it.
    service_ = opts_.service->Subscribe();
    auto offer = [inbox = inbox_](std::string type) {
      return [inbox, type = std::move(type)](std::string json) {
        if (inbox->client.Offer(model::Event{type, std::move(json)})) inbox->Wake();
      };
    };
    if (opts_.subscribe_update) cancel_update_ = opts_.subscribe_update(offer("update"));
    if (opts_.subscribe_metrics) cancel_metrics_ = opts_.subscribe_metrics(offer("metrics"));
    local_ = streams_->SubscribeLocal([inbox = inbox_] { inbox->Wake(); });
    unregister_done_ = ctx_.ctx.OnDone([inbox = inbox_] { inbox->Wake(); });
    forwarder_ = std::thread(Forward, inbox_, service_.events);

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
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      self->ws_.async_accept(self->request_, [self](error_code ec) { self->OnAccept(ec); });
    });
  }

  /// Sends the next message when no write is under way, choosing at random among the ready sources.
  void Pump();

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

  template <class Encode>
  void Queue(const std::string& type, Encode encode) {
    try {
      snapshot_.push_back(Encoded(model::Event{type, encode()}));
    } catch (const std::exception& e) {
      opts_.log.Warn("ws: marshal", {{"type", type}, {"err", e}});
    }
  }

  static std::string Encoded(const model::Event& event) { return model::ToJson(event); }

  void OnAccept(error_code ec) {
    if (ec) return Finish();  // the WebSocket layer has answered the handshake itself
    accepted_ = true;
    Read();
    Tick();
    Pump();
  }

  // One read stays pending for the stream's whole life: control frames are answered only while it is.
  void Read() {
    ws_.async_read(read_buf_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->Finish();
      if (self->closing_) return;
      self->read_buf_.clear();
      self->Close(websocket::close_code::policy_error, "unexpected data message");
    });
  }

  void Tick() {
    ping_timer_.expires_after(OrDefault(opts_.ping_interval, kDefaultPingInterval));
    ping_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->finished_) return;
      self->Tick();
      // Ticks that fall into a ping's wait collapse into one, sent once the pong is in.
      if (self->waiting_pong_) {
        self->tick_pending_ = true;
      } else {
        self->Ping();
      }
    });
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

  void Send(const model::Event& event) {
    std::string text;
    try {
      text = Encoded(event);
    } catch (const std::exception& e) {
      opts_.log.Warn("ws: marshal", {{"type", event.type}, {"err", e}});
      return Pump();
    }
    Write(std::move(text));
  }

  void Write(std::string text) {
    writing_ = true;
    out_ = std::move(text);
    ws_.text(true);
    write_timer_.expires_after(OrDefault(opts_.write_timeout, kDefaultWriteTimeout));
    write_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->Drop();  // the write took too long: the connection goes without a close frame
    });
    ws_.async_write(asio::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
      self->writing_ = false;
      self->write_timer_.cancel();
      if (ec) return self->Finish();
      self->Pump();
    });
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
    if (local_) streams_->UnsubscribeLocal(local_);
    if (cancel_metrics_) cancel_metrics_();
    if (cancel_update_) cancel_update_();
    {
      std::lock_guard lock(inbox_->mu);
      inbox_->stop = true;
    }
    inbox_->cv.notify_all();
    if (service_.cancel) service_.cancel();
  }

  std::shared_ptr<EventStreams> streams_;
  const EventStreamOptions& opts_;
  websocket::stream<tcp::socket> ws_;
  base::CancelContext ctx_;
  asio::steady_timer write_timer_, ping_timer_, pong_timer_, close_timer_;
  std::shared_ptr<Inbox> inbox_;
  std::minstd_rand rng_;

  model::Subscription service_;
  std::function<void()> cancel_update_, cancel_metrics_, unregister_done_;
  std::shared_ptr<EventStreams::Local> local_;
  std::thread forwarder_;
  bool unsubscribed_ = false;

  // Used on the strand only.
  Request request_;
  beast::flat_buffer read_buf_;
  std::deque<std::string> snapshot_;
  std::string out_;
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
    std::string text = std::move(snapshot_.front());
    snapshot_.pop_front();
    return Write(std::move(text));
  }
  enum Source { kLocal, kClient, kService, kServiceClosed, kPingResult };
  std::vector<Source> ready;
  if (local_->queue.Size() > 0) ready.push_back(kLocal);
  if (inbox_->client.Size() > 0) ready.push_back(kClient);
  {
    std::lock_guard lock(inbox_->mu);
    if (inbox_->service_event) ready.push_back(kService);
    if (inbox_->service_closed) ready.push_back(kServiceClosed);
  }
  if (ping_error_) ready.push_back(kPingResult);
  if (ready.empty()) return;
  switch (ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(rng_)]) {
    case kLocal:
      if (auto event = local_->queue.TryReceive()) Send(*event);
      return;
    case kClient:
      if (auto event = inbox_->client.TryReceive()) Send(*event);
      return;
    case kService: {
      std::optional<model::Event> event;
      {
        std::lock_guard lock(inbox_->mu);
        event = std::exchange(inbox_->service_event, std::nullopt);
      }
      inbox_->cv.notify_all();
      if (event) Send(*event);
      return;
    }
    case kServiceClosed:
      return Close(websocket::close_code::going_away, "server stopping");
    case kPingResult:
      opts_.log.Debug("ws: client stopped answering pings", {{"err", *ping_error_}});
      return Close(websocket::close_code::policy_error, "no pong");
  }
}

void Inbox::Wake() {
  if (posted.exchange(true)) return;
  asio::post(strand, [self = shared_from_this()] {
    self->posted = false;
    if (auto stream = self->stream.lock()) stream->Pump();
  });
}

}  // namespace

EventStreams::EventStreams(EventStreamOptions options) : opts_(std::move(options)) {
  if (!opts_.service) throw base::Error("api: the event stream needs a service");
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
  std::lock_guard lock(local_mu_);
  for (const auto& local : local_) {
    if (local->queue.Offer(model::Event{type, data_json})) local->wake();
  }
}

size_t EventStreams::Open() const {
  std::lock_guard lock(local_mu_);
  return local_.size();
}

std::shared_ptr<EventStreams::Local> EventStreams::SubscribeLocal(std::function<void()> wake) {
  auto local = std::make_shared<Local>();
  local->wake = std::move(wake);
  std::lock_guard lock(local_mu_);
  local_.insert(local);
  return local;
}

void EventStreams::UnsubscribeLocal(const std::shared_ptr<Local>& local) {
  std::lock_guard lock(local_mu_);
  local_.erase(local);
}

}  // namespace emberline::api
