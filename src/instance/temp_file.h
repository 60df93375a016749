#pragma once
// A private temporary file written whole beside its target, for the instance files that must never be
// seen half-written. Internal to the package.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace emberline::instance {

/// A complete, synced temporary file: its path and identity. The destructor removes the path unless
/// Keep() was called, so a failed step leaves nothing behind.
class TempFile {
 public:
  /// Writes the data to a new temporary file of `dir` named for the target `prefix` (base::AtomicTempPath)
  /// with the mode (whatever the umask), syncs and closes it. Throws base::Error with the errno kinds.
  TempFile(const std::string& dir, std::string_view prefix, std::string_view data, mode_t mode);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] dev_t dev() const noexcept { return dev_; }
  [[nodiscard]] ino_t ino() const noexcept { return ino_; }
  /// The file was renamed away: nothing to remove.
  void Keep() noexcept { keep_ = true; }

 private:
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool keep_ = false;
};

}  // namespace emberline::instance
