#include "tail/tailer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "base/files.h"

namespace emberline::tail {
namespace {

constexpr size_t kReadBuffer = 256 * 1024;
// A partial-line buffer that grew past this is released instead of kept for reuse.
constexpr size_t kKeepPartial = 1024 * 1024;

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

Options WithDefaults(Options options) {
  if (options.max_line <= 0) options.max_line = kDefaultMaxLine;
  if (options.max_initial <= 0) options.max_initial = kDefaultMaxInitial;
  if (options.sync_limit <= 0) options.sync_limit = kDefaultSyncLimit;
  return options;
}

Tailer::Tailer(std::string path, Handler& handler, Options options)
    : path_(std::move(path)), handler_(handler), opt_(WithDefaults(options)) {}

Tailer::~Tailer() {
  Wait();
  if (bg_.joinable()) bg_.join();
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
  lock.unlock();
  if (bg_.joinable()) bg_.join();  // the previous read has finished: it cleared the loading flag
  try {
    bg_ = std::thread([this, start, f = std::move(file)]() mutable {
      {
        std::lock_guard task_lock(mu_);
        err_ = Read(f.get(), start);
        f.Close();
        loading_.store(false);
      }
      if (opt_.on_ready) opt_.on_ready();
      EndBackground();
    });
  } catch (const std::system_error& e) {
    // No thread to be had: report it and keep the state, so that a later Poll tries again from the same
    // offset instead of waiting forever for a read that never started.
    loading_.store(false);
    EndBackground();
    return ErrorResult(base::Error::wrap("tail: " + path_ + ": start background read", e));
  }
  return LoadingResult();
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
  try {
    const auto buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
    for (;;) {
      const ssize_t n = ::read(fd, buf.get(), kReadBuffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("read", path_, errno);
      }
      if (n == 0) return std::nullopt;  // the end, wherever a growing file has got to by now
      off_ += n;
      Feed(std::string_view(buf.get(), static_cast<size_t>(n)));
    }
  } catch (...) {
    // A failing handler (or a failed allocation) ends this read, and must not end the process from a
    // background task. The rest of the buffer is lost: drop up to the next newline so that no fragment
    // is ever delivered as a line.
    std::string().swap(partial_);
    skipping_ = true;
    try {
      throw;
    } catch (const std::exception& e) {
      return base::Error::wrap("tail: " + path_, e);
    } catch (...) {
      return base::Error("tail: " + path_ + ": unknown error");
    }
  }
}

void Tailer::Feed(std::string_view bytes) {
  const auto max_line = static_cast<size_t>(opt_.max_line);
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    if (nl == nullptr) {
      if (skipping_) {
        skipped_ += static_cast<int64_t>(bytes.size());
      } else if (partial_.size() + bytes.size() > max_line) {
        skipped_ += static_cast<int64_t>(partial_.size() + bytes.size());
        std::string().swap(partial_);
        skipping_ = true;
      } else {
        partial_.append(bytes);
      }
      return;
    }
    const auto i = static_cast<size_t>(static_cast<const char*>(nl) - bytes.data());
    const std::string_view line = bytes.substr(0, i);
    if (skipping_) {
      skipped_ += static_cast<int64_t>(i + 1);
      skipping_ = false;
    } else if (!partial_.empty()) {
      if (partial_.size() + i > max_line) {
        skipped_ += static_cast<int64_t>(partial_.size() + i + 1);
      } else {
        partial_.append(line);
        handler_.Line(partial_);
      }
      if (partial_.capacity() > kKeepPartial) {
        std::string().swap(partial_);
      } else {
        partial_.clear();
      }
    } else if (i > max_line) {
      skipped_ += static_cast<int64_t>(i + 1);
    } else {
      handler_.Line(line);
    }
    bytes.remove_prefix(i + 1);
  }
}

}  // namespace emberline::tail
