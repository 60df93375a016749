#include "claude/deliver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "claude/claude_code.h"
#include "model/errors.h"
#include "proc/proc.h"
#include "proc/project.h"

namespace emberline::claude {
namespace {

constexpr std::string_view kReplySocketName = "reply.sock";
constexpr std::string_view kEnvelopeTag = "cross-session-message";
constexpr std::string_view kEnvelopeClose = "</cross-session-message";
constexpr base::Duration kDefaultBudget = 2 * base::kSecond;
constexpr base::Duration kDefaultReplyTimeout = 30 * base::kSecond;
// How long to wait before reading a registry file again that was caught half written.
constexpr base::Duration kRegistryRetry = 50 * base::kMillisecond;
// How long to try whether another listener still serves a reply socket left in place.
constexpr base::Duration kProbeTimeout = 2 * base::kSecond;
// What one connection to the reply socket may deliver before it is cut off.
constexpr size_t kReplyLimit = size_t{1} << 20;
// The longest wait of one poll, so that an ending context is noticed soon.
constexpr base::Duration kPollSlice = 50 * base::kMillisecond;

// The address of a Unix socket path; a path that does not fit is refused rather than cut.
sockaddr_un UnixAddr(std::string_view op, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    throw base::ErrnoError(op, path, path.empty() ? ENOENT : ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

int PollMillis(const base::Context& ctx) {
  base::Duration wait = kPollSlice;
  if (const std::optional<base::Duration> left = ctx.Remaining()) wait = std::min(wait, *left);
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

base::Error Ended(std::string_view op, const std::string& path, const base::Context& ctx) {
  const base::ErrorKind* kind = ctx.Err();
  return base::Error::wrap(std::string(op) + " " + path,
                           base::Error(kind != nullptr ? *kind : base::ErrCanceled));
}

// Waits until the descriptor is ready for the events; false when the context ended first.
bool WaitReady(const base::Context& ctx, int fd, short events) {
  for (;;) {
    if (ctx.Done()) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, PollMillis(ctx));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the next call report the problem
  }
}

// Connects to a Unix stream socket within the context. A listener whose backlog is full (it does not
// accept) is tried again until the context ends.
base::Fd Dial(const base::Context& ctx, const std::string& path) {
  const sockaddr_un addr = UnixAddr("dial unix", path);
  if (ctx.Done()) throw Ended("dial unix", path, ctx);
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) throw base::ErrnoError("socket", "", errno);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      if (ctx.WaitFor(10 * base::kMillisecond)) throw Ended("dial unix", path, ctx);
      continue;
    }
    if (err == EINPROGRESS) {
      if (!WaitReady(ctx, fd.get(), POLLOUT)) throw Ended("dial unix", path, ctx);
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
      if (so_error != 0) throw base::ErrnoError("dial unix", path, so_error);
      return fd;
    }
    throw base::ErrnoError("dial unix", path, err);
  }
}

// Writes the whole line within the context, shuts the sending side (the receiver sees the end of the
// message) and closes. The errors of writing and closing are joined, one per line.
void WriteAll(const base::Context& ctx, base::Fd fd, std::string_view data, const std::string& path) {
  std::optional<base::Error> write_err;
  size_t off = 0;
  while (off < data.size() && !write_err) {
    const ssize_t n = ::send(fd.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReady(ctx, fd.get(), POLLOUT)) write_err = Ended("write unix", path, ctx);
    } else if (errno != EINTR) {
      write_err = base::ErrnoError("write unix", path, errno);
    }
  }
  if (!write_err) ::shutdown(fd.get(), SHUT_WR);
  const int close_errno = fd.Close();
  if (close_errno != 0) {
    const base::Error close_err = base::ErrnoError("close unix", path, close_errno);
    if (!write_err) throw close_err;
    throw base::Error::WithCause(write_err->message() + "\n" + close_err.message(), *write_err);
  }
  if (write_err) throw *write_err;
}

// Creates the directory and its missing parents with mode 0700; directories that exist stay as they are.
void MakeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), base::kPrivateDirMode) != 0 && errno != EEXIST) {
      throw base::ErrnoError("mkdir", part, errno);
    }
  }
}

base::Error NoSocket(const model::Session& session) {
  return base::Error::WithCause(
      "claude: session " + session.key + " has no messaging socket: " + model::ErrUnreachable.text,
      base::Error(model::ErrUnreachable));
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  out.append(text, pos);
  return out;
}

}  // namespace

// The reply socket this deliverer listens on: an accept loop that hands every connection to a task of
// its own, which reads at most 1 MiB within the time-out into nothing. Close stops and waits for them all.
class Deliverer::Listener {
 public:
  // Listens on the path (mode 0600); throws base::Error when it cannot.
  static std::unique_ptr<Listener> Listen(const std::string& path, const base::Logger& log,
                                          base::Duration timeout) {
    const sockaddr_un addr = UnixAddr("listen unix", path);
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) throw base::ErrnoError("socket", "", errno);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      throw base::ErrnoError("listen unix", path, errno);
    }
    struct stat st {};
    const auto fail = [&](std::string_view op) {
      const int err = errno;
      ::unlink(path.c_str());
      return base::ErrnoError(op, path, err);
    };
    if (::listen(fd.get(), SOMAXCONN) != 0) throw fail("listen unix");
    if (::chmod(path.c_str(), base::kPrivateFileMode) != 0) throw fail("chmod");
    if (::lstat(path.c_str(), &st) != 0) throw fail("lstat");
    base::Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop.valid()) throw fail("eventfd");

    auto shared = std::make_shared<Shared>();
    shared->stop = std::move(stop);
    shared->log = log;
    shared->timeout = timeout;
    return std::unique_ptr<Listener>(new Listener(std::move(fd), path, st, std::move(shared)));
  }

  ~Listener() {
    try {
      Close();
    } catch (const base::Error&) {  // NOLINT(bugprone-empty-catch): nothing to report to
    }
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Stops accepting, ends and waits for every connection task, closes the listener and removes its file
  // when it is still the socket made here. Throws the error of closing the listener. Idempotent.
  void Close() {
    if (!fd_.valid()) return;
    const uint64_t one = 1;
    (void)!::write(shared_->stop.get(), &one, sizeof one);  // stays readable: every task sees it
    if (accept_.joinable()) accept_.join();
    {
      std::unique_lock lock(shared_->mu);
      shared_->cv.wait(lock, [&] { return shared_->running == 0; });
    }
    const int close_errno = fd_.Close();
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    if (close_errno != 0) throw base::ErrnoError("close unix", path_, close_errno);
  }

 private:
  struct Shared {
    base::Fd stop;  // readable once Close began
    base::Logger log;
    base::Duration timeout{0};
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;  // guarded by mu: connection tasks not yet done
  };

  Listener(base::Fd fd, std::string path, const struct stat& st, std::shared_ptr<Shared> shared)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        dev_(st.st_dev),
        ino_(st.st_ino),
        shared_(std::move(shared)) {
    accept_ = std::thread([this] { AcceptLoop(); });
  }

  void AcceptLoop() {
    const int stop = shared_->stop.get();
    for (;;) {
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        shared_->log.Debug("reply sink accept", {{"err", base::ErrnoError("poll", path_, errno)}});
        return;
      }
      if (p[1].revents != 0) return;  // closed
      const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
        // The listener stays open, and nothing accepts on it any more.
        shared_->log.Debug("reply sink accept", {{"err", base::ErrnoError("accept", path_, errno)}});
        return;
      }
      {
        std::lock_guard lock(shared_->mu);
        ++shared_->running;
      }
      std::thread([shared = shared_, conn = base::Fd(c)]() mutable {
        Discard(*shared, std::move(conn));
      }).detach();
    }
  }

  static void Discard(Shared& shared, base::Fd conn) {
    const auto deadline = std::chrono::steady_clock::now() + shared.timeout;
    std::vector<char> buf(64 << 10);
    size_t total = 0;
    while (total < kReplyLimit) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p[2] = {{conn.get(), POLLIN, 0}, {shared.stop.get(), POLLIN, 0}};
      const int r = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || p[1].revents != 0) break;
      const ssize_t n = ::read(conn.get(), buf.data(), std::min(buf.size(), kReplyLimit - total));
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        break;
      }
      total += static_cast<size_t>(n);
    }
    shared.log.Debug("reply sink: discarded message", {{"bytes", static_cast<int64_t>(total)}});
    conn.Close();
    std::lock_guard lock(shared.mu);
    --shared.running;
    shared.cv.notify_all();
  }

  base::Fd fd_;
  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
  const std::shared_ptr<Shared> shared_;
  std::thread accept_;
};

DelivererOptions WithDefaults(DelivererOptions o) {
  if (o.config_dir.empty()) o.config_dir = DefaultConfigDir();
  o.peer_name = SanitizePeerName(o.peer_name);
  if (!o.log) o.log = base::Logger::Stderr(base::LogLevel::kInfo);
  if (o.sink_dir.empty()) o.sink_dir = DefaultSinkDir();
  if (!o.start_time) o.start_time = [](int64_t pid) { return proc::StartTime(pid); };
  if (o.send_budget <= base::Duration::zero()) o.send_budget = kDefaultBudget;
  if (o.reply_timeout <= base::Duration::zero()) o.reply_timeout = kDefaultReplyTimeout;
  if (!o.sleep) o.sleep = base::SleepFor;
  return o;
}

std::string SanitizePeerName(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (const char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (ok) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return std::string(kDefaultPeerName);
  out.erase(0, first);
  out.erase(out.find_last_not_of('-') + 1);
  return out;
}

std::string DefaultSinkDir() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string name = "emberline-" + std::to_string(::getuid());
  std::string dir = proc::CleanPath(base::JoinPath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", name));
  // Claude Code drops the sender's name, body and mode of a message from an address it cannot read.
  if (!IsReadableSenderAddress(base::JoinPath(dir, kReplySocketName))) dir = base::JoinPath("/tmp", name);
  return dir;
}

std::string EscapeAttr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

std::string EncodeMessage(std::string_view msg_id, std::string_view from, std::string_view peer_name,
                          std::string_view text) {
  std::string envelope = "<";
  envelope += kEnvelopeTag;
  envelope += " from=\"" + EscapeAttr(from) + "\" from-name=\"" + EscapeAttr(peer_name) + "\"";
  // Always "prompting": emberline never claims a permission class for its messages.
  envelope += " from-mode=\"prompting\">\n";
  envelope += ReplaceAll(text, kEnvelopeClose, "<\\/cross-session-message");
  envelope += "\n</";
  envelope += kEnvelopeTag;
  envelope += ">";

  base::JsonWriter w;
  w.BeginObject();
  w.Key("msgV");
  w.Int(1);
  w.Key("msg_id");
  w.String(msg_id);
  w.Key("type");
  w.String("user");
  w.Key("priority");
  w.String("next");
  w.Key("from");
  w.String(from);
  w.Key("message");
  w.BeginObject();
  w.Key("role");
  w.String("user");
  w.Key("content");
  w.String(envelope);
  w.EndObject();
  w.EndObject();
  std::string line = w.Take();
  line += '\n';
  return line;
}

std::string ModeString(mode_t mode) {
  std::string out;
  // The type and special bits in a fixed order of letters.
  if (S_ISDIR(mode)) out += 'd';
  if (S_ISLNK(mode)) out += 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) out += 'D';
  if (S_ISFIFO(mode)) out += 'p';
  if (S_ISSOCK(mode)) out += 'S';
  if ((mode & S_ISUID) != 0) out += 'u';
  if ((mode & S_ISGID) != 0) out += 'g';
  if (S_ISCHR(mode)) out += 'c';
  if ((mode & S_ISVTX) != 0) out += 't';
  if (out.empty()) out += '-';
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) != 0 ? kRwx[i] : '-';
  return out;
}

void CheckPrivateDir(const std::string& path, const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
    throw base::Error(path + " must be a directory private to the user (mode " + ModeString(st.st_mode) +
                      ")");
  }
  if (st.st_uid != ::getuid()) {
    throw base::Error(path + " is owned by uid " + std::to_string(st.st_uid) + ", not us");
  }
}

Deliverer::Deliverer(DelivererOptions options)
    : opts_(WithDefaults(std::move(options))),
      log_(opts_.log->with("harness", "claude")),
      reg_dir_(RegistryDir(opts_.config_dir)) {}

Deliverer::~Deliverer() {
  try {
    Close();
  } catch (const base::Error&) {  // NOLINT(bugprone-empty-catch): nobody is left to tell
  }
}

void Deliverer::Ping(const base::Context& ctx, const model::Session& session, const std::string& ping_id,
                     const std::string& message) {
  if (session.harness != model::Harness::kClaude && session.harness != model::Harness::kUnset) {
    throw base::Error("claude: session " + session.key + " is not a Claude session");
  }
  const Target target = Recheck(ctx, session);
  const std::string& socket_path = target.socket_path;

  std::string reply;
  try {
    reply = ReplySink(ctx);
  } catch (const std::exception& e) {
    throw base::Error::wrap("claude: reply sink", e);
  }
  std::string line;
  try {
    line = EncodeMessage(base::NewUUID(), "uds:" + reply, Name(), message);
  } catch (const std::exception& e) {
    throw base::Error::wrap("claude: encode message", e);
  }

  // Connecting and writing share one budget.
  base::CancelContext budget = base::WithTimeout(ctx, opts_.send_budget);
  struct Release {
    std::function<void()>& cancel;
    ~Release() { cancel(); }
  } release{budget.cancel};

  const std::string where = socket_path + " (pid " + std::to_string(target.pid) + ")";
  base::Fd conn;
  try {
    conn = Dial(budget.ctx, socket_path);
  } catch (const base::Error& e) {
    throw base::Error::wrap("claude: connect to " + where, e);
  }
  try {
    WriteAll(budget.ctx, std::move(conn), line, socket_path);
  } catch (const base::Error& e) {
    throw base::Error::wrap("claude: write to " + where, e);
  }
  log_.Debug("ping delivered", {{"key", session.key}, {"pid", target.pid}, {"pingId", ping_id}});
}

Deliverer::Target Deliverer::Recheck(const base::Context& ctx, const model::Session& session) const {
  if (session.pid <= 0 || session.id.empty()) {
    throw base::Error("claude: session " + base::Quote(session.key) + " has no pid or id");
  }
  // None, when the file is gone or names another process: this process no longer runs the conversation.
  const auto read = [&]() -> std::optional<RegEntry> {
    try {
      return ReadEntry(reg_dir_, session.pid);
    } catch (const base::Error& e) {
      if (base::is(e, base::ErrNotExist)) return std::nullopt;
      throw;
    }
  };
  std::optional<RegEntry> entry;
  try {
    entry = read();
  } catch (const base::Error&) {
    (void)opts_.sleep(ctx, kRegistryRetry);  // a file caught half written
    try {
      entry = read();
    } catch (const base::Error& again) {
      throw base::Error::wrap("claude: registry", again);
    }
  }
  const bool same =
      entry && (session.proc_start.empty() || opts_.start_time(session.pid) == session.proc_start);
  // The process quit, or went on with another conversation: another process that still has this one
  // open (resumed in a second terminal) takes the ping in its place.
  if (!same || entry->session_id != session.id) return OtherProcess(session, same);
  if (!entry->messaging_socket_path.empty()) return {entry->messaging_socket_path, session.pid};
  if (!session.socket_path.empty()) return {session.socket_path, session.pid};
  throw NoSocket(session);
}

Deliverer::Target Deliverer::OtherProcess(const model::Session& session, bool switched) const {
  const RegistryRead reg = ReadRegistry(reg_dir_);
  std::vector<Candidate> candidates;
  for (const RegEntry& e : reg.entries) {
    if (e.session_id != session.id || e.pid == session.pid || !e.Interactive()) continue;
    if (!LiveStart(e, opts_.start_time).live) continue;
    const bool reachable = !e.messaging_socket_path.empty() && SocketExists(e.messaging_socket_path);
    candidates.push_back(Candidate{&e, e.Idle(), reachable});
  }
  if (candidates.empty()) {
    // Open nowhere else: it moved with the process, or ended with it (which the next scan finds).
    if (switched) throw base::Error(model::ErrMoved);
    throw base::Error(model::ErrNotFound, "claude: process " + std::to_string(session.pid) +
                                              " no longer runs session " + session.key);
  }
  const Candidate& other = candidates[PickTarget(candidates)];
  const int64_t pid = other.entry->pid;
  // Never into a turn of the user's: the scheduler's next look at the session finds it working.
  if (!other.idle) {
    throw base::Error(model::ErrConflict, "claude: process " + std::to_string(session.pid) +
                                              " left the session; process " + std::to_string(pid) +
                                              ", which has it open too, is working");
  }
  if (!other.reachable) throw NoSocket(session);
  log_.Info("ping goes to another process of the session",
            {{"key", session.key}, {"left", session.pid}, {"pid", pid}});
  return {other.entry->messaging_socket_path, pid};
}

std::string Deliverer::ReplySink(const base::Context& ctx) {
  std::lock_guard lock(sink_mu_);
  if (!sink_.empty()) return sink_;
  const std::string& dir = opts_.sink_dir;
  MakeDirs(dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw base::ErrnoError("lstat", dir, errno);
  CheckPrivateDir(dir, st);

  const std::string path = base::JoinPath(dir, kReplySocketName);
  if (!IsReadableSenderAddress(path)) {
    throw base::Error(path + ": Claude Code cannot read a sender address outside [A-Za-z0-9%:_/.-]");
  }
  if (SocketExists(path)) {
    base::CancelContext probe = base::WithTimeout(ctx, kProbeTimeout);
    try {
      base::Fd c = Dial(probe.ctx, path);
      probe.cancel();
      // Another live listener (a second instance of this program) serves it: use it, never remove it.
      sink_ = path;
      return sink_;
    } catch (const base::Error&) {
      probe.cancel();
      ::unlink(path.c_str());  // left by a run that crashed
    }
  }
  ln_ = Listener::Listen(path, log_, opts_.reply_timeout);
  sink_ = path;
  return sink_;
}

void Deliverer::Close() {
  std::lock_guard lock(sink_mu_);
  const std::unique_ptr<Listener> ln = std::move(ln_);
  sink_.clear();
  if (ln) ln->Close();
}

}  // namespace emberline::claude
