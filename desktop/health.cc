#include "health.h"

#include <libsoup/soup.h>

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

/// One probe under way: the message, its cancellation and the limit on the connection attempt.
struct HealthProbe::Request {
  HealthProbe* owner;  // null once abandoned
  std::function<void(bool)> done;
  SoupMessage* message;
  GCancellable* cancel;
  Timer connect_limit;

  ~Request() {
    g_signal_handlers_disconnect_by_data(message, this);
    g_object_unref(message);
    g_object_unref(cancel);
  }
};

HealthProbe::HealthProbe(const std::string& server)
    : session_(soup_session_new_with_options("timeout", 3, nullptr)),
      url_(ResolveReference(server, "api/health")) {
  // The server is on this machine: no proxy, and no compressed body (the body is never read).
  soup_session_set_proxy_resolver(session_, nullptr);
  soup_session_remove_feature_by_type(session_, SOUP_TYPE_CONTENT_DECODER);
}

HealthProbe::~HealthProbe() {
  if (current_) {
    current_->owner = nullptr;
    g_cancellable_cancel(current_->cancel);
  }
  g_object_unref(session_);
}

void HealthProbe::Start(std::function<void(bool healthy)> done) {
  SoupMessage* message = url_.empty() ? nullptr : soup_message_new(SOUP_METHOD_GET, url_.c_str());
  if (!message) {
    no_request_.Start(std::chrono::milliseconds(0), [done = std::move(done)] { done(false); });
    return;
  }
  // One connection per probe, closed after the answer.
  soup_message_add_flags(message, SOUP_MESSAGE_NEW_CONNECTION);
  soup_message_headers_replace(soup_message_get_request_headers(message), "Connection", "close");
  auto* request = new Request{this, std::move(done), message, g_cancellable_new(), {}};
  current_ = request;

  // The session's time-out bounds each read and write; connecting gets less, counted from the start of
  // each attempt. The limit is of a low priority: a loop that stalled past it first hears of a connection
  // that is up.
  g_signal_connect(message, "network-event",
                   G_CALLBACK(+[](SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer data) {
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

  soup_session_send_async(
      session_, message, G_PRIORITY_DEFAULT, request->cancel,
      [](GObject* session, GAsyncResult* result, gpointer data) {
        auto* request = static_cast<Request*>(data);
        GInputStream* body = soup_session_send_finish(SOUP_SESSION(session), result, nullptr);
        const bool healthy = body && soup_message_get_status(request->message) == SOUP_STATUS_OK;
        // Dropping the body unread closes the connection.
        if (body) g_object_unref(body);
        request->connect_limit.Stop();
        if (request->owner) {
          request->owner->current_ = nullptr;
          request->done(healthy);
        }
        delete request;
      },
      request);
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
