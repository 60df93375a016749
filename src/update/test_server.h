#pragma once
// Test helper: a fake download server on 127.0.0.1 (the API's HTTP server with a handler of the test's
// own) that serves, per path, the status and body the test sets, can hold a reply until the test lets it
// go, and records the requests it was sent. Thread-safe.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/test_support.h"

namespace emberline::update::testing {

class FakeUpdateServer {
 public:
  FakeUpdateServer()
      : running_(std::make_shared<api::FuncHandler>([this](api::Exchange& ex) { Serve(ex); })) {}
  ~FakeUpdateServer() { Release(); }
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  [[nodiscard]] std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(running_.port) + path;
  }
  /// What a GET of the path answers from now on. A held path waits until Release.
  void Set(const std::string& path, int status, std::string body, bool held = false) {
    std::lock_guard lock(mu_);
    routes_[path] = Route{status, std::move(body), held};
    released_ = false;
  }
  /// Lets every held reply go, now and from now on (until the next Set).
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  /// Waits until `n` requests of the path have arrived (held ones included); false after 10 s.
  bool WaitRequests(const std::string& path, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return Count(path) >= n; });
  }
  [[nodiscard]] size_t Requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return Count(path);
  }
  /// The value of a header in the last request of the path; empty when absent.
  [[nodiscard]] std::string LastHeader(const std::string& path, const std::string& name) {
    std::lock_guard lock(mu_);
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
      if (it->first == path) {
        auto h = it->second.find(name);
        return h == it->second.end() ? "" : h->second;
      }
    }
    return "";
  }

 private:
  struct Route {
    int status = 404;
    std::string body;
    bool held = false;
  };

  size_t Count(const std::string& path) const {
    size_t n = 0;
    for (const auto& s : seen_) n += s.first == path;
    return n;
  }

  void Serve(api::Exchange& ex) {
    Route route;
    {
      std::unique_lock lock(mu_);
      std::map<std::string, std::string> headers;
      for (const auto& f : ex.request()) headers[std::string(f.name_string())] = std::string(f.value());
      seen_.emplace_back(ex.path(), std::move(headers));
      cv_.notify_all();
      auto it = routes_.find(ex.path());
      if (it != routes_.end()) route = it->second;
      if (route.held) cv_.wait(lock, [&] { return released_; });
    }
    api::Response res{static_cast<api::http::status>(route.status), 11};
    res.set(api::http::field::content_type, "application/octet-stream");
    res.body() = std::move(route.body);
    res.prepare_payload();
    ex.Reply(std::move(res));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Route> routes_;                                           // guarded by mu_
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> seen_;  // guarded by mu_
  bool released_ = false;                                                         // guarded by mu_
  api::testing::RunningServer running_;  // last: stops first, before the state its handler uses
};

}  // namespace emberline::update::testing
