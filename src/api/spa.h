#pragma once
// The web UI's page, files and add-on directory. The page is prepared once (the API token and the
// add-on links laid into its head) and served with the security headers that keep it to this origin;
// files are served with their cache rules, ranges and conditional requests, and a file compressed at
// build time in the coding the client accepts. The UI record is built once and then only read, so it
// is thread-safe.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "api/spa_content.h"
#include "base/time.h"

namespace emberline::api {

/// One file of a tree: its bytes and its modification time (unset when the tree has none). `data` stays
/// valid as long as `keep` (or, for a tree of static data, for the life of the program).
struct TreeFile {
  std::string_view data;
  base::Time mod_time;
  std::shared_ptr<const std::string> keep;
  /// Compressed copies of `data`, the server's favourite first; static storage.
  std::span<const Encoding> encodings;
};

/// One file of a tree laid into the program at build time.
struct StaticFile {
  std::string_view name;
  std::string_view data;
  std::span<const Encoding> encodings;
};

/// A read-only file tree. Names are slash-separated and valid (see ValidTreeName); "." is the root.
class FileTree {
 public:
  enum class Kind { kMissing, kFile, kDirectory, kOther };

  virtual ~FileTree() = default;
  /// What the name is; kOther for anything that is neither a regular file nor a directory.
  [[nodiscard]] virtual Kind Stat(const std::string& name) const = 0;
  /// A regular file's contents; empty when the name is missing, is not a regular file or cannot be read.
  [[nodiscard]] virtual std::optional<TreeFile> Open(const std::string& name) const = 0;
  /// Whether every file is held in memory, so that opening one never waits for a disk. Default: false.
  [[nodiscard]] virtual bool Resident() const { return false; }
};

/// A tree of files held in memory (name to bytes), without modification times; directories are implied
/// by the names.
[[nodiscard]] std::shared_ptr<const FileTree> MemoryTree(
    std::map<std::string, std::string, std::less<>> files);
/// The same over files of static storage, with their compressed copies, kept in place
/// rather than copied into the tree.
[[nodiscard]] std::shared_ptr<const FileTree> StaticTree(std::span<const StaticFile> files);
/// A tree over a directory of the file system. Only regular files are opened, and without blocking, so a
/// FIFO or a device in it is never read.
[[nodiscard]] std::shared_ptr<const FileTree> DirTree(std::string root);
/// The web build laid into the program at build time (its "dist" folder); it has no "index.html" when
/// the program was built without the web UI.
[[nodiscard]] std::shared_ptr<const FileTree> EmbeddedUI();

/// Valid UTF-8, slash-separated, and no empty, "." or ".." element; "." alone (the root) is valid.
[[nodiscard]] bool ValidTreeName(std::string_view name);
/// The request path with "/" put in front, cleaned lexically, and the leading "/" removed.
[[nodiscard]] std::string CleanName(std::string_view path);
/// Whether a file name carries a content hash: the last "-" or "."-separated part of its stem has at least
/// 8 letters, digits or "_", with a digit or with both cases.
[[nodiscard]] bool IsHashed(std::string_view name);
/// The page with the fragment put right before its first "</head>" (any case), or in front of it all
/// when it has none.
[[nodiscard]] std::string InjectHead(std::string_view page, std::string_view fragment);
/// HTML escaping of & ' < > " as &amp; &#39; &lt; &gt; &#34;.
[[nodiscard]] std::string EscapeHtml(std::string_view text);

/// The page served when the UI build has no "index.html".
extern const std::string_view kFallbackPage;

/// An answer of the UI. When `body` is set, the answer's body is those bytes, which lie in the file tree or
/// the UI and stay valid while `keep` lives: the response's own body is then empty, and its
/// "Content-Length" is their size.
struct UIAnswer {
  Response response;
  std::optional<std::string_view> body;
  std::shared_ptr<const void> keep;
};

class UI : public std::enable_shared_from_this<UI> {
 public:
  /// Builds the page once. `frame_ancestors` empty means "'self'". Throws base::Error
  /// "api: frame-ancestors: ..." (wrapping the checker's error) for an invalid source list.
  static std::shared_ptr<const UI> New(std::shared_ptr<const FileTree> files,
                                       std::shared_ptr<const FileTree> addon, const std::string& token,
                                       const std::string& frame_ancestors);

  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  /// Every path that no API route and no "/addon/" mount claims: the page, a UI file, or 404 / 405.
  /// `path` is the request's decoded URL path. The page's and the files' bytes are not copied.
  [[nodiscard]] UIAnswer Answer(const Request& req, std::string_view path) const;
  /// A path under "/addon/" with that prefix already removed.
  [[nodiscard]] UIAnswer AnswerAddon(const Request& req, std::string_view path) const;
  /// The same answers with the body in the response.
  [[nodiscard]] Response ServeHTTP(const Request& req, std::string_view path) const;
  [[nodiscard]] Response ServeAddon(const Request& req, std::string_view path) const;
  /// Whether the page and its files (not the add-on's) are held in memory, so that `Answer` never waits.
  [[nodiscard]] bool Resident() const noexcept { return !files_ || files_->Resident(); }

  [[nodiscard]] bool HasAddon() const noexcept { return addon_ != nullptr; }
  [[nodiscard]] const std::string& frames() const noexcept { return frames_; }
  [[nodiscard]] const std::string& index() const noexcept { return index_; }

 private:
  UI() = default;

  UIAnswer ServeIndex(const Request& req) const;
  void SetPageHeaders(Response& res, std::string_view host) const;
  /// Serves the name from the tree into the answer, whose response the caller started; false when the
  /// tree does not hold it as a regular, readable file.
  bool ServeFile(const Request& req, UIAnswer& answer, const FileTree& tree, const std::string& name,
                 bool addon) const;

  std::string frames_;
  std::shared_ptr<const FileTree> files_;
  std::shared_ptr<const FileTree> addon_;
  std::string index_;
};

}  // namespace emberline::api
