#pragma once
// The project root of a working directory: its nearest ancestor that holds a version-control marker,
// never looking at or above the user's home directory. Answers are cached for the life of the process.
// Thread-safe: one mutex serialises every lookup, file-system probes included.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace emberline::proc {

struct ProjectOptions {
  /// The user's home directory, asked at every lookup the cache cannot answer. Default: the environment
  /// variable HOME, empty when it is not set.
  std::function<std::string()> home;
  /// Whether a path exists, following symbolic links (a dangling link does not). Default: a status query.
  std::function<bool(const std::string& path)> exists;
};

/// Fills the defaults of the options.
[[nodiscard]] ProjectOptions WithDefaults(ProjectOptions options);

/// A project-root finder with its own cache.
class ProjectRoots {
 public:
  explicit ProjectRoots(ProjectOptions options = {});
  ProjectRoots(const ProjectRoots&) = delete;
  ProjectRoots& operator=(const ProjectRoots&) = delete;

  /// The project root of the directory. Walking up from the directory (cleaned lexically), the first
  /// one holding ".git", ".hg", ".svn" or ".jj" (file or directory) is the root; the walk stops below the
  /// home directory, which is never probed, or after the file-system root. Without a marker the result is
  /// the directory exactly as given. Empty for an empty directory. The answer for a text is cached for
  /// good: a marker made or removed later does not change it.
  [[nodiscard]] std::string ProjectOf(const std::string& dir);

 private:
  ProjectOptions options_;

  // Guarded by mu_, which is held across the whole walk so that no two walks run at once.
  std::mutex mu_;
  std::unordered_map<std::string, std::string> cache_;  // directory as given -> its root
};

/// ProjectRoots::ProjectOf over one process-wide cache and the default options.
[[nodiscard]] std::string ProjectOf(const std::string& dir);

/// The path with repeated and trailing separators removed and "." and ".." elements resolved, without
/// touching the file system ("." for an empty path).
[[nodiscard]] std::string CleanPath(std::string_view path);

}  // namespace emberline::proc
