#pragma once
// Test helpers of the command line: the command table run with its output captured, and a local server
// on 127.0.0.1 that answers health probes as an emberline server of a settable version and every other
// request with what a script returns.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "commands.h"
#include "instance/test_support.h"

namespace emberline::cmd {

/// What a run of the command table returned and printed.
struct Outcome {
  int status = -1;
  std::string out, err;
};

/// Runs the command table with standard output and standard error captured.
inline Outcome RunCaptured(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  std::streambuf* old_out = std::cout.rdbuf(out.rdbuf());
  std::streambuf* old_err = std::cerr.rdbuf(err.rdbuf());
  Outcome o;
  o.status = Run(args);
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

/// Answers each request ("METHOD /target") with what the script returns; an empty answer drops the
/// connection without a reply, as a server that dies mid-request does. Thread-safe.
class ScriptedServer {
 public:
  using Script = std::function<std::string(const std::string& request)>;
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = instance::ListenOnLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] uint16_t port() const { return port_; }
  /// The version the health probes are answered with; "t" at first.
  void set_version(std::string version) {
    std::lock_guard lock(mu_);
    version_ = std::move(version);
  }
  /// The requests other than health probes, in order.
  [[nodiscard]] std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      base::Fd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      std::string data;
      char buf[4096];
      while (data.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn.get(), POLLIN, 0};
        if (poll(&c, 1, 1000) <= 0) break;
        const ssize_t n = read(conn.get(), buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      const std::string request = data.substr(0, data.find(" HTTP/"));
      std::string version;
      {
        std::lock_guard lock(mu_);
        if (request != "GET /api/health") requests_.push_back(request);
        version = version_;
      }
      const std::string reply =
          request == "GET /api/health"
              ? instance::HttpReply("200 OK", R"({"name":"emberline","version":")" + version +
                                                  R"(","port":)" + std::to_string(port_) + "}")
              : script_(request);
      if (!reply.empty()) (void)!write(conn.get(), reply.data(), reply.size());
    }
  }

  Script script_;
  base::Fd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::string version_ = "t";          // guarded by mu_
  std::thread thread_;
};

}  // namespace emberline::cmd
