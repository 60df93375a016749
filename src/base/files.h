#pragma once
// File helpers: whole-file reads, atomic replacement, private directories and files, and the owner of
// a file descriptor. The functions are stateless and thread-safe; an Fd belongs to one thread at a time.
// Errors are base::Error with the errno kinds of error.h.

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"

namespace emberline::base {

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

/// Owns a file descriptor and closes it when it goes; -1 (the default) owns none. Movable, not copyable.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  /// Gives the descriptor up without closing it; the caller closes it from now on.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes the descriptor now (nothing when none is owned); returns errno of a failed close, else 0.
  int Close() noexcept {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

/// The whole file; throws base::Error (kind ErrNotExist when it is missing).
[[nodiscard]] std::string ReadFile(const std::string& path);

/// Writes all of the data to the descriptor, going on after short writes and EINTR; throws base::Error
/// naming the path on any other failure.
void WriteAll(int fd, std::string_view data, const std::string& path);

/// Replaces the file with the data: writes a temporary file in the same directory (AtomicTempPath),
/// syncs it, then renames it over the target, so a crash or a full disk never leaves a half-written
/// file. The new file has the given mode whatever the process umask is.
void WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = kPrivateFileMode);

/// A new name for the temporary file that replaces `path` in one rename: in the same directory, "." +
/// the base name + ".tmp-" + 16 random lower-case hexadecimal digits.
[[nodiscard]] std::string AtomicTempPath(const std::string& path);

/// What RemoveOldEntries may remove.
enum class OldEntries {
  kFiles,     // regular files only
  kAnything,  // any entry, a directory with everything in it
};

/// Removes the entries of `dir` whose names `match` accepts and that were last modified before `before`:
/// leftovers of work that a process began and never finished, of which a younger one may still be on its
/// way. Links are never followed. Everything else stays; failures are ignored.
void RemoveOldEntries(const std::string& dir, const std::function<bool(std::string_view name)>& match,
                      const Time& before, OldEntries what);

/// Removes from `dir` the temporary files of replacements that never reached their rename, because
/// their process was killed half-way: the regular files named exactly as AtomicTempPath names them for
/// a target whose base name `ours` accepts, last modified before `before` (RemoveOldEntries).
void RemoveAtomicLeftovers(const std::string& dir, const std::function<bool(std::string_view name)>& ours,
                           const Time& before);

/// Creates the directory and any missing parents; the directory itself ends with mode 0700 even when it
/// existed with a wider mode. New parents get 0700 too; parents that already existed keep their mode.
void MakePrivateDir(const std::string& path);

/// Sets the mode of an existing file (no error when it does not exist); other failures throw.
void ChmodIfExists(const std::string& path, mode_t mode);

[[nodiscard]] bool PathExists(const std::string& path);

/// The directory part of a path ("." when it has none) and the last element ("/" for the root, "." for an
/// empty path).
[[nodiscard]] std::string DirName(std::string_view path);
[[nodiscard]] std::string BaseName(std::string_view path);
/// Joins two path parts with one "/".
[[nodiscard]] std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace emberline::base
