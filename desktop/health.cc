#include "health.h"

#include <gio/gio.h>

#include <cstring>
#include <variant>

#include "uri.h"

namespace emberline::desktop {

void Timer::Start(std::chrono::milliseconds delay, std::function<void()> fn, int priority) {
  Stop();
  fn_ = std::move(fn);
  source_ = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_priority(source_, priority);
  g_source_set_callback(
      source_,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Timer*>(data);
        g_source_unref(self->source_);
        self->source_ = nullptr;
        // The call may start this timer again.
        std::function<void()> fn = std::move(self->fn_);
        fn();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(source_, g_main_context_get_thread_default());
}

void Timer::Stop() {
  if (!source_) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
  fn_ = nullptr;
}

/// One probe under way: the connection, its cancellation, the limit on each connection attempt and the
/// head of the reply.
struct HealthProbe::Request {
  Request(HealthProbe* owner, std::function<void(bool)> done, std::string bytes)
      : owner(owner), done(std::move(done)), bytes(std::move(bytes)) {}

  HealthProbe* owner;  // null once abandoned
  std::function<void(bool)> done;
  std::string bytes;  // the request
  GSocketClient* client = g_socket_client_new();
  GCancellable* cancel = g_cancellable_new();
  GSocketConnection* connection = nullptr;
  char head[16] = {};
  size_t got = 0;
  Timer connect_limit;

  ~Request() {
    g_signal_handlers_disconnect_by_data(client, this);
    if (connection) {
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
      g_object_unref(connection);
    }
    g_object_unref(client);
    g_object_unref(cancel);
  }

  /// The answer to the owner, if it is still there; the request is gone afterwards.
  static void Finish(Request* request, bool healthy) {
    request->connect_limit.Stop();
    if (request->owner) {
      request->owner->current_ = nullptr;
      request->done(healthy);
    }
    delete request;
  }

  static void Read(Request* request) {
    g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(request->connection)),
                              request->head + request->got, sizeof request->head - request->got,
                              G_PRIORITY_DEFAULT, request->cancel, OnRead, request);
  }

  static void OnConnected(GObject* client, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<Request*>(data);
    request->connect_limit.Stop();
    request->connection = g_socket_client_connect_finish(G_SOCKET_CLIENT(client), result, nullptr);
    if (!request->connection) return Finish(request, false);
    g_socket_set_timeout(g_socket_connection_get_socket(request->connection), 3);
    g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(request->connection)),
                                    request->bytes.data(), request->bytes.size(), G_PRIORITY_DEFAULT,
                                    request->cancel, OnWritten, request);
  }

  static void OnWritten(GObject* stream, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<Request*>(data);
    if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, nullptr))
      return Finish(request, false);
    Read(request);
  }

  /// Reads until 16 bytes are in, the server closes the connection, or a read fails or times out; then
  /// judges what has arrived.
  static void OnRead(GObject* stream, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<Request*>(data);
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, nullptr);
    if (n > 0) {
      request->got += static_cast<size_t>(n);
      if (request->got < sizeof request->head) return Read(request);
    }
    Finish(request, request->got >= 13 && std::memcmp(request->head, "HTTP/1.", 7) == 0 &&
                        std::memcmp(request->head + 8, " 200 ", 5) == 0);
  }
};

namespace {

/// The path of "api/health" resolved against the server's address ("/api/health"); empty when the address
/// is none.
std::string HealthPath(const std::string& server) {
  const std::string health = ResolveReference(server, "api/health");
  constexpr auto kFlags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED);
  GUri* uri = health.empty() ? nullptr : g_uri_parse(health.c_str(), kFlags, nullptr);
  std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  return path;
}

}  // namespace

HealthProbe::HealthProbe(const std::string& server) {
  const std::variant<Address, std::string> parsed = ParseAddress(server);
  const Address* address = std::get_if<Address>(&parsed);
  const std::string path = HealthPath(server);
  if (!address || address->host.empty() || path.empty()) return;
  port_ = static_cast<uint16_t>(address->port >= 0 ? address->port : 80);
  host_ = address->host.front() == '[' ? address->host.substr(1, address->host.size() - 2) : address->host;
  request_ = "GET " + path + " HTTP/1.0\r\nHost: " + address->host + ":" + std::to_string(port_) +
             "\r\nConnection: close\r\n\r\n";
}

HealthProbe::~HealthProbe() {
  if (current_) {
    current_->owner = nullptr;
    g_cancellable_cancel(current_->cancel);
  }
}

void HealthProbe::Start(std::function<void(bool healthy)> done) {
  if (port_ == 0) {
    no_request_.Start(std::chrono::milliseconds(0), [done = std::move(done)] { done(false); });
    return;
  }
  auto* request = new Request(this, std::move(done), request_);
  current_ = request;
  // The server is on this machine: no proxy.
  g_socket_client_set_enable_proxy(request->client, FALSE);

  // Connecting gets 2 s, counted from the start of each attempt (a name may have several addresses). The
  // limit is of a low priority: a loop that stalled past it first hears of a connection that is up.
  g_signal_connect(request->client, "event",
                   G_CALLBACK(+[](GSocketClient*, GSocketClientEvent event, GSocketConnectable*, GIOStream*,
                                  gpointer data) {
                     auto* request = static_cast<Request*>(data);
                     if (event == G_SOCKET_CLIENT_CONNECTING) {
                       request->connect_limit.Start(
                           std::chrono::seconds(2), [request] { g_cancellable_cancel(request->cancel); },
                           G_PRIORITY_LOW);
                     } else if (event == G_SOCKET_CLIENT_CONNECTED) {
                       request->connect_limit.Stop();
                     }
                   }),
                   request);
  GSocketConnectable* target = g_network_address_new(host_.c_str(), port_);
  g_socket_client_connect_async(request->client, target, request->cancel, Request::OnConnected, request);
  g_object_unref(target);
}

HealthWatch::HealthWatch(Probe probe, std::function<void()> gone, std::chrono::milliseconds period)
    : probe_(std::move(probe)), gone_(std::move(gone)), period_(period) {
  Schedule();
}

void HealthWatch::Schedule() {
  timer_.Start(period_, [this] {
    probe_([this](bool healthy) {
      failures_ = healthy ? 0 : failures_ + 1;
      if (failures_ == 5) {
        gone_();
        return;
      }
      Schedule();
    });
  });
}

}  // namespace emberline::desktop
