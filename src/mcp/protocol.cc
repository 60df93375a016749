// The JSON-RPC line loop, the method dispatcher and the tool result form.

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "base/error.h"
#include "base/format.h"
#include "mcp/internal.h"
#include "mcp/tools.h"

namespace emberline::mcp {
namespace {

// Turns lines of JSON-RPC text into calls and reply lines. Serve reads requests with LineReader,
// answers malformed ones itself, and gives each request with a method and an id its own detached
// thread, which runs Handle and writes through Loop::Reply. Handle knows nothing of ids or
// threads: it maps a method and raw params to a CallResult. Loop is shared through a shared_ptr;
// its mu keeps reply lines whole and guards the table of running calls that a cancel notification
// searches. Serve returns once the reading has ended and the task count is back at zero.
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxLine = 16 * 1024 * 1024;

// The first entry is the fallback for an unknown or absent version, so the order matters; the
// others are only matched exactly.
constexpr const char* kVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

/// Lines of a file descriptor: a line ends at a line feed, and a carriage return before it is dropped.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) { buf_.reserve(kReadChunk); }

  /// The next line; false at the end of input. Throws base::Error for a read failure or a line that does
  /// not fit in 16 MiB.
  bool Next(std::string& line) {
    while (true) {
      // Starts after the bytes already searched; a line of nearly 16 MiB read in 64 KiB pieces
      // would otherwise be scanned from its start about 256 times.
      const size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      scanned_ = buf_.size();
      if (eof_) {
        if (buf_.empty()) return false;
        line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      // Only a buffer without a line feed gets here. The line feed counts towards the limit:
      // 16777215 bytes of text and their line feed just fit.
      if (buf_.size() >= kMaxLine) throw base::Error("mcp: read: a line is longer than 16 MiB");
      const size_t want = std::min(kReadChunk, kMaxLine - buf_.size());
      const size_t old = buf_.size();
      buf_.resize(old + want);
      ssize_t n;
      do {
        n = ::read(fd_, buf_.data() + old, want);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        const int err = errno;
        buf_.resize(old);
        throw base::ErrnoError("mcp: read", "", err);
      }
      // Cuts off the filler that read did not overwrite. At the end of input n is 0, so the buffer
      // is as before and the next pass takes the eof_ branch.
      buf_.resize(old + static_cast<size_t>(n));
      if (n == 0) eof_ = true;
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

bool WriteAll(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The id is written as the raw text the client sent, so 1.0 stays 1.0 and escapes in a string id
// are kept.
std::string ResponseLine(std::string_view id, const CallResult& r) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  w.Raw(id);
  if (r.result) {
    w.Key("result");
    w.Raw(*r.result);
  }
  if (r.error) {
    w.Key("error");
    w.BeginObject();
    w.Key("code");
    w.Int(r.error->code);
    w.Key("message");
    w.String(r.error->message);
    w.EndObject();
  }
  w.EndObject();
  return w.Take() + "\n";
}

std::string Encode(const base::Json& value, int indent = 0) {
  base::JsonWriter w(indent);
  w.Value(value);
  return w.Take();
}

base::Json TextContent(std::string text) {
  base::Json item = base::Json::object();
  item["text"] = std::move(text);
  item["type"] = "text";
  return base::Json::array({item});
}

base::Json ErrorResult(std::string text) {
  return SortedObject({{"content", TextContent(std::move(text))}, {"isError", true}});
}

/// The state one Serve run shares with its call tasks.
struct Loop {
  int out_fd = -1;
  base::CancelContext server;

  std::mutex mu;  // guards the cancel table and the output
  struct Entry {
    uint64_t token;
    std::function<void()> cancel;
  };
  std::unordered_map<std::string, Entry> cancels;
  uint64_t next_token = 0;
  std::optional<base::Error> write_error;

  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  int tasks = 0;

  // The line is built before the lock is taken, then written whole under it, so replies of
  // parallel tasks cannot mix. The first write failure is kept for Serve and cancels all running
  // calls, since their answers can no longer be delivered.
  void Reply(std::string_view id, const CallResult& r) {
    const std::string line = ResponseLine(id, r);
    std::lock_guard lock(mu);
    int err = 0;
    if (!WriteAll(out_fd, line, err) && !write_error) {
      write_error = base::ErrnoError("mcp: write", "", err);
      server.cancel();
    }
  }
};

}  // namespace

Server::Server(Options options) : options_(std::move(options)) {
  if (!options_.backend) throw base::Error("mcp: a backend is required");
}

base::Time Server::Now() const { return options_.now ? options_.now() : base::Time::Now(); }

base::Json ToolResult(const base::Json& value) {
  std::string text;
  try {
    // Line feeds of the indented text are escaped when it becomes a JSON string, so the reply
    // still fits on one line.
    text = Encode(value, 2);
  } catch (const std::exception& e) {
    return ErrorResult(e.what());
  }
  return SortedObject({{"content", TextContent(std::move(text))}, {"structuredContent", value}});
}

CallResult Server::Handle(const base::Context& ctx, std::string_view method, std::string_view params) {
  if (method == "ping") return {"{}", {}};
  if (method == "initialize") {
    std::string chosen = kVersions[0];
    try {
      const base::Json p = base::ParseJson(params);
      if (const base::Json* v = p.is_object() ? base::FindMember(p, "protocolVersion") : nullptr;
          v != nullptr && v->is_string()) {
        for (const char* known : kVersions) {
          if (v->get<std::string>() == known) chosen = known;
        }
      }
    } catch (const std::exception&) {
      // Undecodable params leave the default version.
    }
    base::Json info =
        SortedObject({{"name", "emberline"}, {"title", "emberline"}, {"version", options_.version}});
    base::Json capabilities = SortedObject({{"tools", base::Json::object()}});
    return {Encode(SortedObject({{"protocolVersion", chosen},
                                 {"capabilities", capabilities},
                                 {"serverInfo", info},
                                 {"instructions", std::string(kInstructions)}})),
            {}};
  }
  if (method == "tools/list") return {Encode(ToolList()), {}};
  if (method == "tools/call") {
    std::string name;
    std::string args = "{}";
    try {
      const base::Json p = base::ParseJson(params);
      if (!p.is_object() && !p.is_null())
        throw base::Error("json: cannot read " + std::string(p.type_name()) + " as the params object");
      if (const base::Json* n = p.is_object() ? base::FindMember(p, "name") : nullptr;
          n != nullptr && !n->is_null()) {
        if (!n->is_string()) throw base::Error("json: the member \"name\" must be a string");
        name = n->get<std::string>();
      }
      if (auto raw = RawMember(params, "arguments"); raw && !raw->empty() && *raw != "null") args = *raw;
    } catch (const std::exception& e) {
      return {{}, RpcError{-32602, std::string("bad params: ") + e.what()}};
    }
    const Tool* tool = FindTool(name);
    if (tool == nullptr) return {{}, RpcError{-32602, "unknown tool " + base::Quote(name)}};
    base::Json result;
    try {
      // A failing tool gives a normal result with isError set; RpcError is left for requests that
      // never reach a tool.
      result = ToolResult(tool->run(*this, ctx, args));
    } catch (const std::exception& e) {
      result = ErrorResult(e.what());
    }
    return {Encode(result), {}};
  }
  return {{}, RpcError{-32601, "method not found: " + std::string(method)}};
}

void Server::Serve(const base::Context& ctx, int in_fd, int out_fd) {
  auto loop = std::make_shared<Loop>();
  loop->out_fd = out_fd;
  loop->server = base::WithCancel(ctx);

  LineReader reader(in_fd);
  std::optional<base::Error> read_error;
  std::string line;
  while (true) {
    try {
      if (!reader.Next(line)) break;
    } catch (const base::Error& e) {
      // Kept rather than thrown at once, so that calls already running can finish and answer.
      read_error = e;
      break;
    }
    if (line.empty()) continue;

    std::string method;
    std::optional<std::string> id;
    std::string params;
    try {
      const base::Json req = base::ParseJson(line);
      if (!req.is_object() && !req.is_null()) {
        throw base::Error("json: cannot read " + std::string(req.type_name()) + " as a request object");
      }
      if (req.is_object()) {
        if (const base::Json* m = base::FindMember(req, "method"); m != nullptr && !m->is_null()) {
          if (!m->is_string()) throw base::Error("json: the member \"method\" must be a string");
          method = m->get<std::string>();
        }
        if (const base::Json* v = base::FindMember(req, "jsonrpc");
            v != nullptr && !v->is_null() && !v->is_string()) {
          throw base::Error("json: the member \"jsonrpc\" must be a string");
        }
        // An id of null is still an id and gets a reply; only a missing one makes the message a
        // notification.
        if (auto raw = RawMember(line, "id")) id = std::string(*raw);
        if (auto raw = RawMember(line, "params")) params = std::string(*raw);
      }
    } catch (const std::exception& e) {
      loop->Reply("null", {{}, RpcError{-32700, std::string("parse error: ") + e.what()}});
      continue;
    }

    if (method.empty()) {
      if (id) loop->Reply(*id, {{}, RpcError{-32600, "missing method"}});
      continue;
    }
    if (!id) {
      if (method != "notifications/cancelled") continue;
      std::optional<std::string_view> request_id;
      try {
        const base::Json p = base::ParseJson(params);
        if (!p.is_object() && !p.is_null()) continue;
        request_id = RawMember(params, "requestId");
      } catch (const std::exception&) {
        continue;
      }
      if (!request_id) continue;
      // The table is keyed by raw JSON text, so an id that has already finished, or is spelled
      // differently, as "5" for 5, is not found and nothing happens. Cancelling under mu settles
      // the order against the task, which decides under the same lock whether to reply.
      std::lock_guard lock(loop->mu);
      if (auto it = loop->cancels.find(std::string(*request_id)); it != loop->cancels.end())
        it->second.cancel();
      continue;
    }

    base::CancelContext call = base::WithCancel(loop->server.ctx);
    uint64_t token;
    {
      std::lock_guard lock(loop->mu);
      token = loop->next_token++;
      // Entered before the thread starts, so a cancel on the next line finds it. A reused id
      // replaces the earlier entry, and the token tells the two calls apart when the first one
      // cleans up.
      loop->cancels[*id] = Loop::Entry{token, call.cancel};
    }
    {
      std::lock_guard lock(loop->tasks_mu);
      // Counted here and not in the thread, or Serve could see zero and return with a call about
      // to start.
      ++loop->tasks;
    }
    // The task holds its own share of loop, so it can still notify after Serve has returned. It
    // uses the Server only before it lowers the count, so the Server must live until Serve
    // returns.
    std::thread([this, loop, call, token, id = *id, method = std::move(method), params = std::move(params)] {
      CallResult r = Handle(call.ctx, method, params);
      bool alone;
      {
        std::lock_guard lock(loop->mu);
        // A later call may have reused this id: remove only this call's own entry.
        if (auto it = loop->cancels.find(id); it != loop->cancels.end() && it->second.token == token) {
          loop->cancels.erase(it);
        }
        // True when a notification cancelled just this call; then no reply is due. If the whole
        // loop was cancelled, the call still answers. This must be read before call.cancel()
        // below, which would make each finished call look cancelled.
        alone = call.ctx.Done() && !loop->server.ctx.Done();
      }
      call.cancel();
      if (!alone) loop->Reply(id, r);
      {
        std::lock_guard lock(loop->tasks_mu);
        --loop->tasks;
      }
      loop->tasks_cv.notify_all();
    }).detach();
  }

  {
    std::unique_lock lock(loop->tasks_mu);
    loop->tasks_cv.wait(lock, [&] { return loop->tasks == 0; });
  }
  loop->server.cancel();
  std::lock_guard lock(loop->mu);
  if (loop->write_error) throw *loop->write_error;
  if (read_error) throw *read_error;
}

}  // namespace emberline::mcp
