#pragma once
// The event stream "GET /api/ws": a WebSocket over which the server pushes every change a client shows
// live. A stream opens with a snapshot ("hello", "sessions", then "projects" when the service has project
// rules) and then forwards the service's events, the updater's and the reporter's status and the local
// broadcasts. Every stream has its own queues of 64 events, filled without waiting, so a slow client never
// holds up a sender or another stream; the streams run on the HTTP server's I/O threads, one forwarding
// thread serves them all. Thread-safe.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "api/http.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/time.h"
#include "model/interfaces.h"
#include "model/types.h"

namespace emberline::api {

/// Events a stream holds per queue before it drops new ones.
inline constexpr size_t kStreamQueue = 64;

/// Subscribes a callback to a notifier of status snapshots (the callback gets the status's JSON text) and
/// returns the function that cancels it. The callback must be tolerated after cancellation.
using StatusSubscribe = std::function<std::function<void()>(std::function<void(std::string json)>)>;

struct EventStreamOptions {
  /// The keep-alive service whose events and sessions the streams carry. Required.
  std::shared_ptr<model::Service> service;
  /// The "startup" member of "hello". Default: {"ready": true}.
  std::function<model::Startup()> startup;
  /// The members "version" and "info" (JSON text) of "hello". Default: "" and {}.
  std::string version;
  std::string info_json = "{}";
  /// The updater's and the reporter's status notifiers, turned into "update" and "metrics" events.
  /// Default: none, so no such events.
  StatusSubscribe subscribe_update;
  StatusSubscribe subscribe_metrics;
  /// Time between pings; zero or less means 30 s.
  base::Duration ping_interval{};
  /// How long a ping waits for its pong before the stream is closed 1008 "no pong"; zero or less: 60 s.
  base::Duration pong_timeout{};
  /// Time allowed for one message's write; a slower write ends the stream. Zero or less: 10 s.
  base::Duration write_timeout{};
  /// Where the streams log. Default: drops the lines.
  base::Logger log;
};

/// The event streams of one API handler. While any stream is open, one subscription to the service
/// serves them all: a thread of its own takes each event from it, encodes it once and offers it to every
/// stream's own queue without waiting, so a publish costs the service one offer however many streams
/// are open, and no stream can hold up the service, the request handlers or another stream. Made with
/// std::make_shared: open streams keep it alive.
class EventStreams : public std::enable_shared_from_this<EventStreams> {
 public:
  explicit EventStreams(EventStreamOptions options);
  ~EventStreams();
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  /// Serves one "GET /api/ws" request that the guard admitted: a request that is no WebSocket upgrade
  /// gets 426; otherwise the connection is taken over from the HTTP server (so it does not hold its
  /// drain) and the stream runs on the connection's strand until it ends. Returns at once.
  void Serve(Exchange& exchange);

  /// Offers the event (data as JSON text) to every open stream's local queue without waiting; a full
  /// queue loses it. For changes that no notifier reports by itself.
  void Broadcast(const std::string& type, std::string data_json);

  /// Open streams, for tests and diagnostics.
  [[nodiscard]] size_t Open() const;

  /// An event as it goes on the wire, encoded once for every stream it reaches.
  using Message = std::shared_ptr<const std::string>;

  /// One open stream's queues of the service's events and of the local broadcasts, 64 messages each;
  /// `wake` is called after an offer was taken, from any thread.
  struct Subscriber {
    base::BoundedQueue<Message> service{kStreamQueue};
    base::BoundedQueue<Message> local{kStreamQueue};
    /// The service ended the subscription: once `service` is empty, the stream closes.
    std::atomic<bool> service_closed{false};
    std::function<void()> wake;
  };
  /// Adds a stream; from now on it receives every event the service publishes (the subscription exists
  /// when this returns, so a snapshot taken afterwards is followed by every later change).
  std::shared_ptr<Subscriber> Join(std::function<void()> wake);
  void Leave(const std::shared_ptr<Subscriber>& subscriber);

  [[nodiscard]] const EventStreamOptions& options() const noexcept { return opts_; }

 private:
  struct Epoch;
  void Forward(const std::stop_token& stop);

  EventStreamOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_forwarder_;
  // Guarded by mu_: every open stream, and the subscription that serves them (none while no stream is
  // open, so that an unwatched service encodes nothing).
  std::set<std::shared_ptr<Subscriber>> all_;
  std::shared_ptr<Epoch> epoch_;
  std::jthread forwarder_;
};

}  // namespace emberline::api
