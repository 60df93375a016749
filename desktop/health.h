#pragma once
// The window's health watchdog: a GET of the server's "api/health" every 2 s, spoken over a plain socket
// on the GLib main context of the thread that made it, so the window's loop never waits on the server;
// five failed probes in a row mean the server is gone. Only the head of the reply is judged, byte by byte:
// an HTTP client library reads a status line its own way (libsoup takes "ICY 200 OK" for HTTP/1.0, passes
// over a "100 Continue" and follows redirects to other hosts), so the probe writes and reads its few bytes
// itself. Everything here is for that one thread.

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace emberline::desktop {

/// A one-shot timer on the calling thread's main context; stopped when destroyed.
class Timer {
 public:
  Timer() = default;
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  /// Calls `fn` once after `delay`, unless stopped first, when nothing of a higher priority than
  /// `priority` is ready on the context. Replaces a timer still pending.
  void Start(std::chrono::milliseconds delay, std::function<void()> fn, int priority = G_PRIORITY_DEFAULT);
  void Stop();

 private:
  GSource* source_ = nullptr;
  std::function<void()> fn_;
};

/// Asks one server for its health, one probe at a time.
class HealthProbe {
 public:
  /// `server` is the server's plain-http address ("http://127.0.0.1:4344/"); the probe asks for
  /// "api/health" resolved against it ("/api/health"), with the request "GET /api/health HTTP/1.0", the
  /// host and port of `server` as "Host" and "Connection: close".
  explicit HealthProbe(const std::string& server);
  /// Abandons a probe under way: its `done` is not called.
  ~HealthProbe();
  HealthProbe(const HealthProbe&) = delete;
  HealthProbe& operator=(const HealthProbe&) = delete;

  /// Starts a probe; `done` gets whether the reply began with "HTTP/1.", any minor version, and " 200 "
  /// (its first 13 of at most 16 bytes read), on this thread's main context and never before Start
  /// returns. Connecting to each address of the host waits at most 2 s, each read and write at most 3 s;
  /// any failure (no connection, a time-out, a shorter or other reply) is unhealthy. Nothing else of the
  /// reply is read, and nothing in it is followed.
  void Start(std::function<void(bool healthy)> done);

 private:
  struct Request;

  std::string host_;            // to connect to: a name, or an IP address without brackets
  uint16_t port_ = 0;           // 0 for an address that makes no request
  std::string request_;         // the bytes sent
  Request* current_ = nullptr;  // the probe under way, owned by its completion
  Timer no_request_;            // answers for an address that makes no request
};

/// Probes once every `period`, counted from the previous answer, until five answers in a row were
/// failures; then calls `gone` once and probes no more.
class HealthWatch {
 public:
  using Probe = std::function<void(std::function<void(bool healthy)>)>;

  HealthWatch(Probe probe, std::function<void()> gone,
              std::chrono::milliseconds period = std::chrono::seconds(2));
  HealthWatch(const HealthWatch&) = delete;
  HealthWatch& operator=(const HealthWatch&) = delete;

 private:
  void Schedule();

  Probe probe_;
  std::function<void()> gone_;
  std::chrono::milliseconds period_;
  int failures_ = 0;
  Timer timer_;
};

/// The probe and the watch over it, for the window: `gone` when the server at `server` stopped answering.
/// Destroying it stops both.
class Watchdog {
 public:
  Watchdog(const std::string& server, std::function<void()> gone)
      : probe_(server), watch_([this](auto done) { probe_.Start(std::move(done)); }, std::move(gone)) {}

 private:
  HealthProbe probe_;  // outlives the watch, which calls it
  HealthWatch watch_;
};

}  // namespace emberline::desktop
