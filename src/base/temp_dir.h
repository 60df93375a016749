#pragma once
// A temporary directory for tests and benchmarks: made fresh, removed with everything in it when the
// owner goes. Reading the path is thread-safe; the directory belongs to whoever made it.

#include <string>
#include <string_view>

namespace emberline::base {

/// A new directory "<prefix>-XXXXXX" made by mkdtemp (mode 0700) under $TMPDIR, or /tmp when TMPDIR is
/// unset or empty. The destructor removes it with everything in it and reports nothing. Throws
/// base::Error with the errno kind when the directory cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "emberline");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  /// The path of a name inside the directory.
  [[nodiscard]] std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace emberline::base
