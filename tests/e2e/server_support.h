#pragma once
// Shared by the tests that run the emberline program: a temporary user (home, state, agent homes and
// TMPDIR of its own), the program started as a child process of that user with its log in a file, a
// plain HTTP client and an event-stream client for 127.0.0.1. For one test's main thread.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/test_support.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "e2e_support.h"
#include "user.h"

namespace emberline::e2e {

using namespace std::chrono_literals;

/// The program's command line and the user's environment followed by the extra entries ("NAME=value").
struct CommandLine {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  CommandLine(const User& user, const std::vector<std::string>& args,
              const std::vector<std::string>& extra_env)
      : argv{EMBERLINE_BIN}, env(user.Env()) {
    argv.insert(argv.end(), args.begin(), args.end());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
  }
  /// In the child after fork: as ExecWith, for the program. Never returns.
  [[noreturn]] void Exec(int out, int err) const { ExecWith(argv, env, out, err); }
};

/// The port of a server log's first "serving" line; 0 when there is none.
inline uint16_t ServingPortIn(const std::string& log) {
  const size_t serving = log.find("msg=serving");
  if (serving == std::string::npos) return 0;
  const size_t at = log.find("url=http://127.0.0.1:", serving);
  return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(log.substr(at + 21)));
}

/// The emberline program running as a child: standard input from /dev/null, standard output and error
/// appended to a log file. Killed (SIGKILL) with this object unless it has ended.
class Program {
 public:
  /// `extra_env` entries ("NAME=value") follow the user's own environment.
  Program(const User& user, std::vector<std::string> args, std::string log_path,
          const std::vector<std::string>& extra_env = {})
      : log_path_(std::move(log_path)) {
    const CommandLine command(user, args, extra_env);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int out = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      command.Exec(out, out);
    }
  }
  ~Program() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      (void)Wait(10s);
    }
    if (::testing::Test::HasFailure()) std::cerr << "--- " << log_path_ << ":\n" << Log() << "---\n";
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  /// The wait status once the process has ended within the time; nullopt while it still runs.
  std::optional<int> Wait(base::Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  /// The exit status after a normal exit within the time; -1 otherwise (still running or killed).
  int ExitCode(base::Duration timeout = 15s) {
    const std::optional<int> st = Wait(timeout);
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }

  [[nodiscard]] std::string Log() const {
    try {
      return base::ReadFile(log_path_);
    } catch (const base::Error&) {
      return "";
    }
  }
  /// Waits until the log holds the text.
  bool WaitForLog(std::string_view text, base::Duration timeout = 15s) const {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, timeout);
  }
  /// The port of the "serving" line, once it is logged; 0 when it is not within the time.
  uint16_t ServingPort(base::Duration timeout = 15s) const {
    std::string log;
    if (!WaitFor([&] { return (log = Log()).find("msg=serving") != std::string::npos; }, timeout)) return 0;
    return ServingPortIn(log);
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// One run of the program to its end, with standard output and standard error kept apart.
struct Ran {
  int code = -1;  // the exit status; -1 when the process did not exit normally
  std::string out;
  std::string err;
};
/// Runs the program as a child of the user, standard input from /dev/null, with the extra environment
/// entries ("NAME=value") after the user's own; `tag` names its output files in the user's TMPDIR.
inline Ran RunProgram(const User& user, const std::vector<std::string>& args, const std::string& tag,
                      const std::vector<std::string>& extra_env = {}) {
  const std::string out_path = user.Path("tmp/" + tag + ".out");
  const std::string err_path = user.Path("tmp/" + tag + ".err");
  const CommandLine command(user, args, extra_env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    command.Exec(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                 ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  }
  Ran r;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = base::ReadFile(out_path);
  r.err = base::ReadFile(err_path);
  return r;
}

/// One HTTP/1.1 exchange with 127.0.0.1:port: the status and body; status 0 when no reply came.
struct Reply {
  int status = 0;
  std::string body;
  [[nodiscard]] base::Json Json() const { return base::Json::parse(body); }
};
inline Reply Call(uint16_t port, std::string_view method, std::string_view target,
                  const std::string& token = "", const std::string& body = "",
                  std::string_view extra_headers = "") {
  try {
    api::testing::RawClient client(port);
    std::string req = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
    if (!token.empty()) req += "X-Emberline-Token: " + token + "\r\n";
    if (!body.empty()) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += std::string(extra_headers) + "\r\n" + body;
    const auto res = client.RoundTrip(req);
    if (!res) return {};
    return {static_cast<int>(res->result_int()), res->body()};
  } catch (const std::exception&) {
    return {};
  }
}

/// The API token of a data directory.
inline std::string TokenOf(const std::string& data_dir) {
  return std::string(base::TrimSpace(base::ReadFile(base::JoinPath(data_dir, "token"))));
}

/// Opens the event stream of the server on the port and returns its first message (the "hello"), as
/// JSON; null when none came within the time.
inline base::Json FirstEvent(uint16_t port, const std::string& token, base::Duration timeout = 10s) {
  namespace websocket = boost::beast::websocket;
  boost::asio::io_context ioc;
  websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  base::Json result;
  try {
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1:" + std::to_string(port), "/api/ws?token=" + token);
    boost::beast::flat_buffer buffer;
    ws.async_read(buffer, [&](boost::beast::error_code ec, size_t) {
      if (!ec) result = base::Json::parse(boost::beast::buffers_to_string(buffer.data()));
    });
    ioc.run_for(timeout);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "event stream on port " << port << ": " << e.what();
  }
  return result;
}

}  // namespace emberline::e2e
