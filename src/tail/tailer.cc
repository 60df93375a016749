#include "tail/tailer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "tail/json_line.h"

namespace emberline::tail {
namespace {

// A read asks for at most this much.
constexpr size_t kReadChunk = 256 * 1024;
// A read asks for at least this much; the buffer grows when less room is left after a held line.
constexpr size_t kMinRead = 64 * 1024;
// A held unfinished line whose storage grew past this is released once it has been read on.
constexpr size_t kKeepPartial = 64 * 1024;

// The read buffer of one thread, reused by every read the thread makes. kLinePadding bytes beyond the
// data are always allocated. It is one mapping of address space large enough for a line of the default
// longest length, whose pages the system supplies as they are first written: a long line makes it grow
// without a copy, and EndRead hands the pages above the usual size back to the system by a rule that
// costs less than it saves.
class ReadBuffer {
 public:
  // The usual size, kept from read to read (page-aligned, as the pages above it are given back): a
  // chunk read after a held line of up to kMinRead bytes.
  static constexpr size_t kKeep = kReadChunk + kMinRead;
  // Past this many bytes above the usual size, the pages a read used go back when it ends, even when it
  // needed them.
  static constexpr size_t kHighWater = size_t{4} << 20;

  ReadBuffer() = default;
  ~ReadBuffer() { Release(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  [[nodiscard]] char* Data() const noexcept { return data_; }
  /// Bytes that a read may fill after `held` bytes of data.
  [[nodiscard]] size_t Room(size_t held) const noexcept {
    return capacity_ < held + kLinePadding ? 0 : capacity_ - kLinePadding - held;
  }
  /// Makes room for at least `more` bytes after the first `held`, which are kept.
  void Reserve(size_t held, size_t more) {
    if (Room(held) < more) {
      size_t grown = std::max(capacity_, kReserved);
      while (grown < held + more + kLinePadding) grown *= 2;
      void* next =
          ::mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (next == MAP_FAILED) throw std::bad_alloc();
      if (held > 0) std::memcpy(next, data_, held);
      Release();
      data_ = static_cast<char*>(next);
      capacity_ = grown;
    }
  }
  /// Gives back the whole mapping; the next read maps a new one.
  void Free() noexcept { Release(); }
  /// Notes that the first `size` bytes and the padding after them were written.
  void Used(size_t size) noexcept { read_high_ = std::max(read_high_, size + kLinePadding); }
  /// Ends a read. The pages that a long line made the buffer use beyond its usual size stay for the
  /// next read while this read needed them and they are no more than kHighWater: long lines come in
  /// runs (a catch-up meets one after another), and faulting their pages in again at every read would
  /// cost more than parsing them. They go back at the end of the first read that fits the usual size.
  void EndRead() noexcept {
    const size_t used = std::max(resident_, read_high_);
    if (capacity_ > kReserved) {
      Release();  // a line longer than the default longest one grew the mapping itself
    } else if (used > kKeep && (read_high_ <= kKeep || used > kKeep + kHighWater)) {
      ::madvise(data_ + kKeep, capacity_ - kKeep, MADV_DONTNEED);
      resident_ = kKeep;
    } else {
      resident_ = used;
    }
    read_high_ = 0;
  }
  /// Bytes of the buffer's pages that the system holds in memory now.
  [[nodiscard]] size_t Resident() const {
    if (data_ == nullptr) return 0;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((capacity_ + page - 1) / page);
    if (::mincore(data_, capacity_, in.data()) != 0) return 0;
    return page * static_cast<size_t>(
                      std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
  }

 private:
  // Room for a held line of the default longest length and a read after it.
  static constexpr size_t kReserved = static_cast<size_t>(kDefaultMaxLine) + kKeep + 4096;

  void Release() noexcept {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
    resident_ = 0;
  }

  char* data_ = nullptr;
  size_t capacity_ = 0;   // of the mapping
  size_t resident_ = 0;   // bytes written since the pages above kKeep were last given back
  size_t read_high_ = 0;  // bytes written by the read that runs
};

thread_local ReadBuffer t_buffer;

PollResult LoadingResult() {
  PollResult r;
  r.loading = true;
  return r;
}

PollResult ErrorResult(base::Error error) {
  PollResult r;
  r.error = std::move(error);
  return r;
}

}  // namespace

// The threads that run the background reads of every Tailer, started as reads are queued, up to a few.
// A queued read waits for a free thread; its Tailer can withdraw it until then.
class ReadPool {
 public:
  static ReadPool& Get() {
    static ReadPool pool;
    return pool;
  }

  ~ReadPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  /// Queues the Tailer's background read. Throws std::system_error when no thread could be started at
  /// all; the read is then not queued.
  void Submit(Tailer* tailer) {
    std::lock_guard lock(mu_);
    queue_.push_back(tailer);
    if (queue_.size() > idle_ && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          queue_.pop_back();
          throw;
        }
        // The threads there are will get to it.
      }
    }
    cv_.notify_one();
  }

  /// Takes the Tailer's read off the queue; false when it is not queued (it runs or has ended).
  bool Withdraw(Tailer* tailer) {
    std::lock_guard lock(mu_);
    const auto it = std::find(queue_.begin(), queue_.end(), tailer);
    if (it == queue_.end()) return false;
    queue_.erase(it);
    return true;
  }

 private:
  ReadPool() : max_(BackgroundThreads()) {}

  void Work() {
    for (;;) {
      Tailer* tailer = nullptr;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;
        tailer = queue_.front();
        queue_.pop_front();
      }
      tailer->RunBackground();
      bool more = false;
      {
        std::lock_guard lock(mu_);
        more = !queue_.empty();
      }
      // A thread that waits for work holds no read memory: background reads come mostly in a burst at
      // start-up, and the threads then wait for the rest of the day.
      if (!more) {
        t_buffer.Free();
        ReleaseThreadParser();
      }
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Tailer*> queue_;  // guarded by mu_, as are the rest
  std::vector<std::thread> threads_;
  size_t idle_ = 0;  // threads waiting for a read
  bool stop_ = false;
};

size_t ThreadBufferResident() { return t_buffer.Resident(); }

size_t BackgroundThreads() noexcept {
  return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

Options WithDefaults(Options options) {
  if (options.max_line <= 0) options.max_line = kDefaultMaxLine;
  if (options.max_initial <= 0) options.max_initial = kDefaultMaxInitial;
  if (options.sync_limit <= 0) options.sync_limit = kDefaultSyncLimit;
  return options;
}

Tailer::Tailer(std::string path, Handler& handler, Options options)
    : path_(std::move(path)), handler_(handler), opt_(WithDefaults(options)) {}

Tailer::~Tailer() {
  bool queued = false;
  {
    std::lock_guard lock(bg_mu_);
    queued = bg_running_ > 0;
  }
  if (queued && ReadPool::Get().Withdraw(this)) {
    loading_.store(false);
    EndBackground();
  }
  Wait();
}

int64_t Tailer::Offset() const {
  std::lock_guard lock(mu_);
  return off_;
}

void Tailer::Wait() const {
  std::unique_lock lock(bg_mu_);
  bg_cv_.wait(lock, [this] { return bg_running_ == 0; });
}

PollResult Tailer::Poll() {
  // Read without the lock: during a background read the caller must not wait for it.
  if (loading_.load()) return LoadingResult();

  std::unique_lock lock(mu_);
  if (err_) {
    PollResult result = TakeStatus();
    result.error = std::exchange(err_, std::nullopt);
    return result;
  }

  // Non-blocking, so that a FIFO at the path cannot hang the caller before the status check refuses it;
  // reads of a regular file are not affected.
  base::Fd file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return ErrorResult(base::ErrnoError("open", path_, errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return ErrorResult(base::ErrnoError("stat", path_, errno));
  if (!S_ISREG(status.st_mode)) {
    return ErrorResult(base::Error("tail: " + path_ + " is not a regular file"));
  }

  const int64_t start = Prepare(status);
  if (status.st_size - start <= opt_.sync_limit) {
    std::optional<base::Error> error = Read(file.get(), start);
    PollResult result = TakeStatus();
    result.error = std::move(error);
    return result;
  }

  loading_.store(true);
  {
    std::lock_guard bg_lock(bg_mu_);
    ++bg_running_;
  }
  bg_file_ = std::move(file);
  bg_start_ = start;
  lock.unlock();
  try {
    ReadPool::Get().Submit(this);
  } catch (const std::system_error& e) {
    // No thread to be had: report it and keep the state, so that a later Poll tries again from the same
    // offset instead of waiting forever for a read that never started. Nothing else touches the file.
    bg_file_.Close();
    loading_.store(false);
    EndBackground();
    return ErrorResult(base::Error::wrap("tail: " + path_ + ": start background read", e));
  }
  return LoadingResult();
}

void Tailer::RunBackground() {
  {
    std::lock_guard lock(mu_);
    const base::Fd file = std::move(bg_file_);
    err_ = Read(file.get(), bg_start_);
    loading_.store(false);
  }
  if (opt_.on_ready) opt_.on_ready();
  EndBackground();
}

void Tailer::EndBackground() {
  std::lock_guard bg_lock(bg_mu_);
  --bg_running_;
  bg_cv_.notify_all();
}

PollResult Tailer::TakeStatus() {
  PollResult result;
  result.reset = std::exchange(reset_, false);
  result.skipped = std::exchange(skipped_, 0);
  return result;
}

int64_t Tailer::Prepare(const struct stat& status) {
  if (has_ident_) {
    const bool replaced = status.st_dev != ident_dev_ || status.st_ino != ident_ino_;
    const bool truncated = !replaced && status.st_size < off_;
    if (replaced || truncated) {
      has_ident_ = false;
      off_ = 0;
      std::string().swap(partial_);
      skipping_ = false;
      reset_ = true;
      handler_.Reset();
    }
  }
  if (has_ident_) return off_;

  has_ident_ = true;
  ident_dev_ = status.st_dev;
  ident_ino_ = status.st_ino;
  off_ = 0;
  if (status.st_size <= opt_.max_initial) return 0;
  // Start inside the file: the line cut by the start is dropped up to and including its newline (a
  // start that falls on a line start drops that whole line, as nothing tells the two apart).
  off_ = status.st_size - opt_.max_initial;
  skipped_ += off_;
  skipping_ = true;
  return off_;
}

std::optional<base::Error> Tailer::Read(int fd, int64_t start) {
  if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return base::ErrnoError("seek", path_, errno);
  // The thread's buffer holds the unfinished line carried over at its front, then what is read after it;
  // complete lines are delivered from inside it, followed by the bytes after them as padding.
  ReadBuffer& buf = t_buffer;
  std::optional<base::Error> error;
  try {
    size_t held = partial_.size();
    buf.Reserve(0, held + kMinRead);
    if (held > 0) {
      std::memcpy(buf.Data(), partial_.data(), held);
      buf.Used(held);  // the pages it takes count in what the read used
    }
    if (partial_.capacity() > kKeepPartial) {
      std::string().swap(partial_);
    } else {
      partial_.clear();
    }
    for (;;) {
      buf.Reserve(held, kMinRead);
      // At most a chunk at a time, also in a buffer that a long line made grow: what is read is framed
      // and parsed while it is still in the cache.
      const ssize_t n = ::read(fd, buf.Data() + held, std::min(buf.Room(held), kReadChunk));
      if (n < 0) {
        if (errno == EINTR) continue;
        error = base::ErrnoError("read", path_, errno);
        break;
      }
      if (n == 0) break;  // the end, wherever a growing file has got to by now
      off_ += n;
      const size_t end = held + static_cast<size_t>(n);
      // The padding is read by parsers, never used; give it defined bytes.
      std::memset(buf.Data() + end, ' ', kLinePadding);
      buf.Used(end);
      const size_t rest = Frame(buf.Data(), held, end);
      held = end - rest;
      if (held > 0 && rest > 0) std::memmove(buf.Data(), buf.Data() + rest, held);
    }
    partial_.assign(buf.Data(), held);
  } catch (...) {
    // A failing handler (or a failed allocation) ends this read, and must not end the process from a
    // background task. The rest of the buffer is lost: drop up to the next newline so that no fragment
    // is ever delivered as a line.
    std::string().swap(partial_);
    skipping_ = true;
    try {
      throw;
    } catch (const std::exception& e) {
      error = base::Error::wrap("tail: " + path_, e);
    } catch (...) {
      error = base::Error("tail: " + path_ + ": unknown error");
    }
  }
  // What a long line made this thread's buffers grow to goes back by their rule.
  buf.EndRead();
  ShrinkThreadParser();
  return error;
}

size_t Tailer::Frame(const char* buf, size_t held, size_t end) {
  const auto max_line = static_cast<size_t>(opt_.max_line);
  size_t begin = 0;    // of the current line
  size_t scan = held;  // the held bytes hold no newline
  while (scan < end) {
    const void* nl = std::memchr(buf + scan, '\n', end - scan);
    if (nl == nullptr) break;
    const auto i = static_cast<size_t>(static_cast<const char*>(nl) - buf);
    const size_t len = i - begin;
    if (skipping_) {
      skipped_ += static_cast<int64_t>(len + 1);
      skipping_ = false;
    } else if (len > max_line) {
      skipped_ += static_cast<int64_t>(len + 1);
    } else {
      handler_.Line(std::string_view(buf + begin, len));
    }
    begin = scan = i + 1;
  }
  // The unfinished rest: dropped while skipping, or once it is longer than a line may be.
  if (skipping_ || end - begin > max_line) {
    skipped_ += static_cast<int64_t>(end - begin);
    skipping_ = true;
    return end;
  }
  return begin;
}

}  // namespace emberline::tail
