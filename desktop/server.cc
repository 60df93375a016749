#include "server.h"

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

extern char** environ;

namespace emberline::desktop {
namespace {

std::string Trim(std::string_view s) {
  const char* const space = " \t\n\r\f\v";
  const size_t begin = s.find_first_not_of(space);
  if (begin == std::string_view::npos) return "";
  return std::string(s.substr(begin, s.find_last_not_of(space) - begin + 1));
}

bool ValidUtf8(std::string_view s) {
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

void AppendUtf8(std::string& out, gunichar c) {
  char buf[8];
  out.append(buf, static_cast<size_t>(g_unichar_to_utf8(c, buf)));
}

/// Closes a descriptor once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

/// Splits what a stream delivers into lines: each ends at "\n", without it and a "\r" before it; the
/// text after the last "\n" is a line of its own.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  /// The next line; none at the end of the stream. A read error ends the stream.
  std::optional<std::string> Next() {
    for (;;) {
      if (const size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (done_) {
        if (pending_.empty()) return std::nullopt;
        std::string line = std::move(pending_);
        pending_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        done_ = true;
        continue;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
  bool done_ = false;
};

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> RunningExecutableDir() {
  std::unique_ptr<gchar, decltype(&g_free)> exe(g_file_read_link("/proc/self/exe", nullptr), g_free);
  if (!exe) return std::nullopt;
  std::unique_ptr<gchar, decltype(&g_free)> dir(g_path_get_dirname(exe.get()), g_free);
  return std::string(dir.get());
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

std::string Lossy(std::string_view text) {
  if (ValidUtf8(text)) return std::string(text);
  std::unique_ptr<gchar, decltype(&g_free)> valid(
      g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())), g_free);
  return valid.get();
}

std::string DebugQuote(std::string_view raw) {
  const std::string text = Lossy(raw);
  std::string out = "\"";
  for (const char* p = text.c_str(); p < text.c_str() + text.size(); p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c == ' ' || (g_unichar_isprint(c) && !g_unichar_ismark(c))) {
      AppendUtf8(out, c);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::variant<Address, std::string> CheckServerUrl(std::string_view text) {
  std::variant<Address, std::string> parsed = ParseAddress(text);
  if (const std::string* fault = std::get_if<std::string>(&parsed))
    return "bad URL " + DebugQuote(text) + ": " + *fault;
  const Address& url = std::get<Address>(parsed);
  const bool loopback = url.host == "127.0.0.1" || url.host == "localhost" || url.host == "[::1]";
  if (!loopback || url.scheme != "http" || url.port < 0)
    return Lossy(text) + " is not an emberline server on this machine";
  return parsed;
}

std::string PageScript(std::string_view function, const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& raw : args) {
    if (!joined.empty()) joined += ", ";
    const std::string arg = Lossy(raw);
    joined += '"';
    for (const char* p = arg.c_str(); p < arg.c_str() + arg.size(); p = g_utf8_next_char(p)) {
      const gunichar c = g_utf8_get_char(p);
      if (c == '\n') {
        joined += "\\n";
      } else if (c == '\r') {
        joined += "\\r";
      } else if (c == '"') {
        joined += "\\\"";
      } else if (c == '\\') {
        joined += "\\\\";
      } else if (c == '<' || c < 0x20 || c == 0x2028 || c == 0x2029) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        joined += buf;
      } else {
        AppendUtf8(joined, c);
      }
    }
    joined += '"';
  }
  const std::string name(function);
  return "window." + name + " && window." + name + "(" + joined + ")";
}

std::vector<std::string> EmberlineCandidates(const std::optional<std::string>& exe_dir,
                                             const char* path_env) {
  std::vector<std::string> out;
  if (exe_dir) {
    out.push_back(JoinPath(*exe_dir, "emberline"));
    out.push_back(JoinPath(JoinPath(*exe_dir, "../../bin"), "emberline"));
  }
  for (const char* dir : {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin"})
    out.push_back(JoinPath(dir, "emberline"));
  if (path_env) {
    const std::string path = path_env;
    size_t start = 0;
    for (;;) {
      const size_t colon = path.find(':', start);
      const std::string entry =
          path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      // An empty entry would mean the working directory, which is no place to take a program from.
      if (!entry.empty()) out.push_back(JoinPath(entry, "emberline"));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return out;
}

std::optional<std::string> FirstExecutable(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

std::variant<Address, std::string> RunOpen(const std::string& program,
                                           const std::optional<std::string>& data_dir,
                                           const std::function<void(const std::string&)>& on_status) {
  const std::string shown = Lossy(program);
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return "run " + shown + ": " + std::strerror(errno);
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return "run " + shown + ": " + std::strerror(errno);
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  std::vector<std::string> argv = {program, "open", "--no-browser"};
  if (data_dir) {
    argv.push_back("--data-dir");
    argv.push_back(*data_dir);
  }
  std::vector<char*> c_argv;
  for (std::string& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  pid_t pid = 0;
  const int err = program.empty()
                      ? ENOENT
                      : ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, c_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return "run " + shown + ": " + std::strerror(err);
  out_write.Close();
  err_write.Close();

  // Standard error to its very end, whatever it holds: a reader that stopped early would leave the child
  // blocked on a full pipe.
  std::string errors;
  LineReader lines(err_read.get());
  while (std::optional<std::string> line = lines.Next()) {
    const std::string text = Lossy(*line);
    if (text.starts_with("status: ")) {
      on_status(text.substr(8));
    } else {
      errors += text + "\n";
    }
  }
  err_read.Close();
  std::string output = ReadAll(out_read.get());
  if (!ValidUtf8(output)) output.clear();

  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited < 0) return "run " + shown + ": " + std::strerror(errno);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return shown + " open: " + Trim(errors);

  size_t start = 0;
  while (start <= output.size()) {
    const size_t nl = output.find('\n', start);
    std::string line = Trim(output.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (!line.empty()) return CheckServerUrl(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return shown + " open printed no URL";
}

std::variant<Address, std::string> ResolveServer(const std::optional<Address>& url,
                                                 const std::optional<std::string>& data_dir,
                                                 const std::function<void(const std::string&)>& on_status) {
  if (url) return *url;
  std::string program;
  if (const char* bin = std::getenv("EMBERLINE_BIN")) {
    program = bin;
  } else if (std::optional<std::string> found =
                 FirstExecutable(EmberlineCandidates(RunningExecutableDir(), std::getenv("PATH")))) {
    program = *found;
  } else {
    return std::string("emberline is not installed (set EMBERLINE_BIN to it)");
  }
  return RunOpen(program, data_dir, on_status);
}

}  // namespace emberline::desktop
