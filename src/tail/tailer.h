#pragma once
// Follows one growing JSON-lines file and hands each complete line to a Handler. It survives the file
// being replaced or truncated, caps how much of a large file it reads at first, drops over-long lines, and
// reads large catch-ups in a background task so that the caller of Poll is never held up. Background
// reads of all Tailers share a small pool of threads; every reading thread reuses one read buffer, and
// lines are handed over from inside it, without a copy.
// Thread-safety: Poll is called by one task at a time; Loading, Offset, Path and Wait from any task.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace emberline::tail {

/// Receives the lines of a followed file. Calls never overlap: they come from the polling task or from a
/// background read, always with the Tailer's lock held, so the lock order is the Tailer's, then the
/// handler's own. A handler never calls Poll.
class Handler {
 public:
  virtual ~Handler() = default;
  /// One complete line without its newline (a carriage return before it stays; an empty line is
  /// delivered). At least kLinePadding readable bytes of unspecified value follow it in memory, so a
  /// parser that reads past the end of its input can parse it in place. The bytes are valid only during
  /// the call: a handler copies what it keeps. A handler
  /// should not throw; if it does, the read stops, the rest of its buffer is lost up to the next newline,
  /// and the exception becomes the error of the poll.
  virtual void Line(std::string_view line) = 0;
  /// The file was replaced or truncated: everything learned from it must be forgotten.
  virtual void Reset() = 0;
};

/// A value <= 0 takes the default.
struct Options {
  /// The longest line delivered, in bytes without the newline; longer lines are dropped and counted as
  /// skipped. Default 8 MiB.
  int64_t max_line = 0;
  /// On a first open, or after a reset, at most this many bytes from the end of the file are read.
  /// Default 64 MiB.
  int64_t max_initial = 0;
  /// When more bytes than this are pending, a background task reads them. Default 4 MiB.
  int64_t sync_limit = 0;
  /// Called from the background task once per background read that has ended (its status is then ready
  /// for the next Poll), with no lock of the Tailer held; it may call Loading or Offset but not Wait, and
  /// it must neither throw nor block for long. Empty: nobody is told.
  std::function<void()> on_ready = nullptr;
};

/// A function that the owner of many Tailers sets at any time and their background reads call when they
/// end (from `on_ready`): any task, at any time. Calling it while none is set does nothing.
class ReadyHook {
 public:
  void Set(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  void operator()() const {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = fn_;
    }
    if (fn) fn();
  }

 private:
  mutable std::mutex mu_;
  std::function<void()> fn_;  // guarded by mu_
};

/// Bytes that follow every delivered line in memory.
inline constexpr size_t kLinePadding = 64;

inline constexpr int64_t kDefaultMaxLine = int64_t{8} << 20;
inline constexpr int64_t kDefaultMaxInitial = int64_t{64} << 20;
inline constexpr int64_t kDefaultSyncLimit = int64_t{4} << 20;

/// The options with every value <= 0 replaced by its default.
[[nodiscard]] Options WithDefaults(Options options);

/// How many threads at most run the background reads of all Tailers together.
[[nodiscard]] size_t BackgroundThreads() noexcept;

/// Bytes of the calling thread's read buffer that the system holds in memory now, for tests and
/// benchmarks: a read leaves the usual size of a few hundred KiB, more only while long lines keep coming
/// (up to 4 MiB above it).
[[nodiscard]] size_t ThreadBufferResident();

/// What one Poll found.
struct PollResult {
  /// A background read runs (it may just have been started); nothing else is reported until it ends.
  bool loading = false;
  /// The file was replaced or truncated since the last report (the handler's Reset has run).
  bool reset = false;
  /// Bytes not delivered since the last report: what a first open left out before its start, the rest
  /// of the line cut by that start, and over-long lines with their newlines.
  int64_t skipped = 0;
  /// Open and status errors as the platform gives them (kind base::ErrNotExist for a missing file), a
  /// path that is not a regular file, seek and read errors, or the error a background read ended with.
  /// A missing file keeps all state, so the file is read on when it comes back with the same identity.
  std::optional<base::Error> error;
};

class Tailer {
 public:
  /// Nothing is opened yet. The handler must outlive the Tailer.
  Tailer(std::string path, Handler& handler, Options options = {});
  /// Withdraws a background read that has not started yet, or waits for a running one.
  ~Tailer();
  Tailer(const Tailer&) = delete;
  Tailer& operator=(const Tailer&) = delete;
  Tailer(Tailer&&) = delete;
  Tailer& operator=(Tailer&&) = delete;

  /// Reads what was appended since the last call and delivers its complete lines; or starts a
  /// background read when more than `sync_limit` bytes are pending; or, while one runs, returns at once
  /// with `loading` set. A background read's status and error are reported by a later call; a call that
  /// reports a background read's error reads nothing.
  PollResult Poll();

  /// Whether a background read runs.
  [[nodiscard]] bool Loading() const noexcept { return loading_.load(); }
  /// Offset of the next byte to read. Blocks while a background read holds the lock.
  [[nodiscard]] int64_t Offset() const;
  [[nodiscard]] const std::string& Path() const noexcept { return path_; }
  /// Blocks until no background read runs.
  void Wait() const;

 private:
  friend class ReadPool;

  int64_t Prepare(const struct stat& status);
  std::optional<base::Error> Read(int fd, int64_t start);
  /// Delivers the complete lines of buf[0, end), of which the first `held` bytes are an unfinished line
  /// carried over; returns where the unfinished rest begins, or `end` when it is being dropped.
  size_t Frame(const char* buf, size_t held, size_t end);
  PollResult TakeStatus();
  /// The background read, run by a thread of the pool.
  void RunBackground();
  void EndBackground();

  const std::string path_;
  Handler& handler_;
  const Options opt_;

  std::atomic<bool> loading_{false};

  // The queued or running background read, counted as a wait group.
  mutable std::mutex bg_mu_;
  mutable std::condition_variable bg_cv_;
  int bg_running_ = 0;  // guarded by bg_mu_
  base::Fd bg_file_;    // the file and start of the queued read; set by Poll, taken by the read
  int64_t bg_start_ = 0;

  // Guarded by mu_, which is also held during every call of the handler.
  mutable std::mutex mu_;
  bool has_ident_ = false;  // the file's identity, taken at the first open or the first after a reset
  dev_t ident_dev_ = 0;
  ino_t ident_ino_ = 0;
  int64_t off_ = 0;                 // offset of the next byte to read
  std::string partial_;             // an unfinished last line, held until its newline arrives
  bool skipping_ = false;           // dropping bytes up to and including the next newline
  bool reset_ = false;              // a replacement or truncation was seen since the last report
  int64_t skipped_ = 0;             // bytes not delivered since the last report
  std::optional<base::Error> err_;  // how the last background read ended, for the next Poll
};

}  // namespace emberline::tail
