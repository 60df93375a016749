#pragma once
// The locks between processes of one user: the scheduler lock (one scheduler per pair of agent
// directories, published with its holder file in the lock directory) and the start lock of a data
// directory (one client at a time starts a server). The locks are advisory whole-file locks that belong
// to an open file, so the system frees them when their process ends. A SchedulerLock belongs to one
// thread at a time; the functions are thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace emberline::instance {

/// A lock file is already locked through another open file.
inline constexpr base::ErrorKind ErrSchedulerBusy{"another emberline server runs the scheduler"};

/// The server that holds the scheduler lock, as its holder file records it.
struct Holder {
  int64_t pid = 0;
  uint16_t port = 0;
  std::string data_dir;

  friend bool operator==(const Holder&, const Holder&) = default;
};

/// A held scheduler lock: the open lock file and the path of its holder file. Movable, not copyable;
/// destroying a held lock releases it as Release does, ignoring errors.
class SchedulerLock {
 public:
  SchedulerLock() = default;
  SchedulerLock(base::Fd file, std::string holder_path);
  ~SchedulerLock();
  SchedulerLock(SchedulerLock&&) noexcept = default;
  SchedulerLock& operator=(SchedulerLock&& other) noexcept;
  SchedulerLock(const SchedulerLock&) = delete;
  SchedulerLock& operator=(const SchedulerLock&) = delete;

  [[nodiscard]] bool held() const noexcept { return file_.valid(); }
  [[nodiscard]] const std::string& holder_path() const noexcept { return holder_path_; }

  /// Writes the holder file {"pid":…,"port":…,"dataDir":…} (compact, no newline) atomically, mode 0600.
  /// Throws base::Error.
  void Publish(int64_t pid, uint16_t port, const std::string& data_dir) const;
  /// Removes the holder file (errors ignored), then closes the lock file, which frees the lock; the lock
  /// file stays on disk. Nothing when not held. Throws base::Error when the close fails (the lock is
  /// given up all the same).
  void Release();

 private:
  base::Fd file_;
  std::string holder_path_;
};

/// Takes the scheduler lock of the agent directories' key in the lock directory (created 0700) without
/// waiting. Throws ErrSchedulerBusy when another open file holds it, "lock %s: %w" for another locking
/// failure, and directory and file failures unchanged.
[[nodiscard]] SchedulerLock AcquireSchedulerLock(const std::string& lock_dir, const std::string& claude_dir,
                                                 const std::string& codex_dir);

/// The live holder of the scheduler lock: the holder file decodes, names a non-zero port, and Probe of
/// that port (over `proc_root`) finds this user's server. Nothing otherwise; never throws.
[[nodiscard]] std::optional<Holder> ReadHolder(const base::Context& ctx, const std::string& lock_dir,
                                               const std::string& claude_dir, const std::string& codex_dir,
                                               const std::string& proc_root = "/proc");

/// A held start lock; destroying it (or Release) frees it. Movable, not copyable.
class StartLock {
 public:
  explicit StartLock(base::Fd file) : file_(std::move(file)) {}
  void Release() noexcept { file_.Close(); }

 private:
  base::Fd file_;
};

/// Takes the start lock "start.lock" of the data directory (created 0700), trying every 50 ms for as
/// long as the context allows. Throws base::Error "another program is starting the server for %s: %w"
/// with the context's error when it ends first, "lock %s: %w" for a locking failure, and directory and
/// file failures unchanged.
[[nodiscard]] StartLock LockStart(const base::Context& ctx, const std::string& data_dir);

}  // namespace emberline::instance
