/*
 * Answers requests for the web UI from file trees in memory or on disk. New checks the settings
 * and prepares the page once; after that the object is only read. Answer and AnswerAddon clean the
 * path into a tree name and try the file; failing that, Answer may fall back to the page. Their
 * bodies are views, so a caller must hold the answer's keep pointer until the bytes are written,
 * while ServeHTTP and ServeAddon copy them into the response.
 */
#include "api/spa.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "api/guard.h"
#include "api/reply.h"
#include "base/error.h"
#include "base/files.h"
#include "base/format.h"

namespace emberline::api {
namespace {

constexpr std::string_view kNotFound = "404 page not found";

class MemTree final : public FileTree {
 public:
  // The views point into owned_, as the parameter has been moved from. owned_ is declared before
  // files_ and so is ready first, and map nodes stay where they are.
  explicit MemTree(std::map<std::string, std::string, std::less<>> owned) : owned_(std::move(owned)) {
    for (const auto& [name, data] : owned_) files_.emplace(name, TreeFile{data, {}, nullptr, {}});
  }
  explicit MemTree(std::span<const StaticFile> files) {
    for (const StaticFile& f : files) files_.emplace(f.name, TreeFile{f.data, {}, nullptr, f.encodings});
  }

  Kind Stat(const std::string& name) const override {
    if (name == ".") return Kind::kDirectory;
    if (files_.contains(name)) return Kind::kFile;
    std::string prefix = name + "/";
    // No directory is stored; one exists when a held name starts with it and a slash. With
    // "assets/app.js" held, "assets" looks up "assets/" and lands on that file, while "asset"
    // looks up "asset/", lands there too and fails the prefix test.
    auto it = files_.lower_bound(prefix);
    if (it != files_.end() && it->first.starts_with(prefix)) return Kind::kDirectory;
    return Kind::kMissing;
  }

  std::optional<TreeFile> Open(const std::string& name) const override {
    auto it = files_.find(name);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }

  bool Resident() const override { return true; }

 private:
  std::map<std::string, std::string, std::less<>> owned_;
  std::map<std::string, TreeFile, std::less<>> files_;  // views into owned_ or static storage
};

class Directory final : public FileTree {
 public:
  explicit Directory(std::string root) : root_(std::move(root)) {}

  Kind Stat(const std::string& name) const override {
    auto path = PathOf(name);
    struct stat st = {};
    if (!path || ::stat(path->c_str(), &st) != 0) return Kind::kMissing;
    if (S_ISREG(st.st_mode)) return Kind::kFile;
    if (S_ISDIR(st.st_mode)) return Kind::kDirectory;
    return Kind::kOther;
  }

  std::optional<TreeFile> Open(const std::string& name) const override {
    auto path = PathOf(name);
    if (!path) return std::nullopt;
    // Opened without blocking and checked on the open descriptor: a FIFO would otherwise hold the
    // request until a writer came, and the check cannot be raced by swapping the file.
    base::Fd fd(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto data = std::make_shared<std::string>();
    // The size is only a hint for the allocation: the loop reads to the end, even if the file has
    // changed length since.
    data->reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      data->append(buf, static_cast<size_t>(n));
    }
    // Moving the pointer into keep leaves the string itself in place, so this view holds even for
    // text short enough to lie inside the string object.
    TreeFile file{*data, base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), nullptr, {}};
    file.keep = std::move(data);
    return file;
  }

 private:
  std::optional<std::string> PathOf(const std::string& name) const {
    // A NUL would end the C path early: "a.js", NUL, ".png" would open "a.js".
    if (!ValidTreeName(name) || name.find('\0') != std::string::npos) return std::nullopt;
    if (name == ".") return root_;
    return root_ + "/" + name;
  }

  const std::string root_;
};

bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t size = 0;
    if (base::DecodeRune(text, i, size) < 0) return false;
    i += size;
  }
  return true;
}

std::string_view LastElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

Response Start(const Request& req) {
  Response res;
  // The version goes first, since keep_alive writes the Connection field by it: HTTP/1.1 stays
  // open unless told to close, HTTP/1.0 the reverse.
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  return res;
}

Response NotFound(const Request& req) {
  Response res = Start(req);
  PlainError(res, http::status::not_found, kNotFound);
  return res;
}

Response MethodNotAllowed(const Request& req) {
  Response res = ErrorResponse(http::status::method_not_allowed, "method not allowed");
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  res.set(http::field::allow, "GET, HEAD");
  return res;
}

/// The frame-ancestors list with runs of white space made single blanks.
std::string NormaliseSpaces(std::string_view text) {
  // A blank goes in only before a second or later word, so none is left at the ends: "  'self'
  // data: " gives "'self' data:". SetPageHeaders compares the result with "'self'" and relies on
  // that.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && base::IsAsciiSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !base::IsAsciiSpace(text[i])) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// An answer whose body is in its response.
UIAnswer Whole(Response res) { return {std::move(res), std::nullopt, nullptr}; }

bool IsRegularFile(const FileTree* tree, const std::string& name) {
  return tree != nullptr && tree->Stat(name) == FileTree::Kind::kFile;
}

}  // namespace

const std::string_view kFallbackPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>emberline</title>\n"
    "</head>\n"
    "<body>\n"
    "<h1>emberline</h1>\n"
    "<p>This build has no web UI. Build the web UI first (npm ci, then npm run build in the web folder), "
    "then rebuild the program, so that it embeds the files.</p>\n"
    "<p>The API is served under <a href=\"./api/health\">api/</a>.</p>\n"
    "</body>\n"
    "</html>\n";

std::shared_ptr<const FileTree> MemoryTree(std::map<std::string, std::string, std::less<>> files) {
  return std::make_shared<MemTree>(std::move(files));
}

std::shared_ptr<const FileTree> StaticTree(std::span<const StaticFile> files) {
  return std::make_shared<MemTree>(files);
}

std::shared_ptr<const FileTree> DirTree(std::string root) {
  return std::make_shared<Directory>(std::move(root));
}

bool ValidTreeName(std::string_view name) {
  if (!ValidUtf8(name)) return false;
  if (name == ".") return true;
  while (true) {
    size_t slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    // An empty element comes from a leading, doubled or trailing slash, or from an empty name:
    // "a//b" and "a/" both fail here.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

// Keeps a stack of elements that ".." pops; on an empty stack it does nothing, so no path climbs
// above the root. "/a/./b//../c" pushes a and b, pops b and pushes c, giving "a/c". "/" gives an
// empty name, and a trailing slash is lost.
std::string CleanName(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view elem = path.substr(0, slash);
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!elem.empty() && elem != ".") {
      parts.push_back(elem);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += '/';
    out.append(part);
  }
  return out;
}

// ServeFile lets names that pass be cached for long. "index-BkX3d9Qa.js" has the tail "BkX3d9Qa",
// 8 characters with digits, and passes; "app.min.js" fails on the length of "min", and
// "settings-overview.js" on "overview", which is all lower case without a digit.
bool IsHashed(std::string_view name) {
  std::string_view elem = LastElement(name);
  size_t dot = elem.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view stem = elem.substr(0, dot);
  size_t sep = stem.find_last_of("-.");
  if (sep == std::string_view::npos) return false;
  std::string_view tail = stem.substr(sep + 1);
  if (tail.size() < 8) return false;
  bool digit = false, upper = false, lower = false;
  for (char c : tail) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c != '_') {
      return false;
    }
  }
  return digit || (upper && lower);
}

std::string InjectHead(std::string_view page, std::string_view fragment) {
  constexpr std::string_view kClose = "</head>";
  size_t at = std::string_view::npos;
  for (size_t i = 0; i + kClose.size() <= page.size(); ++i) {
    if (base::EqualFold(page.substr(i, kClose.size()), kClose)) {
      at = i;
      break;
    }
  }
  if (at == std::string_view::npos) at = 0;
  std::string out;
  out.reserve(page.size() + fragment.size());
  out.append(page.substr(0, at));
  out.append(fragment);
  out.append(page.substr(at));
  return out;
}

// One pass over the input, so the ampersands it writes are not escaped again. New needs the double
// quote escaped, as the token goes into a quoted attribute.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::shared_ptr<const UI> UI::New(std::shared_ptr<const FileTree> files,
                                  std::shared_ptr<const FileTree> addon, const std::string& token,
                                  const std::string& frame_ancestors) {
  std::string frames = frame_ancestors.empty() ? "'self'" : frame_ancestors;
  try {
    ValidFrameAncestors(frames);
  } catch (const base::Error& e) {
    throw base::Error::wrap("api: frame-ancestors", e);
  }
  // The constructor is private, so make_shared cannot call it. A shared_ptr must own the object,
  // or shared_from_this would throw when an answer is made.
  std::shared_ptr<UI> ui(new UI());
  ui->frames_ = NormaliseSpaces(frames);
  ui->files_ = std::move(files);
  ui->addon_ = std::move(addon);

  std::string page(kFallbackPage);
  if (ui->files_) {
    // The bytes are copied, as a disk file's storage ends with this block. A later change to
    // index.html shows only in a UI built anew.
    if (auto file = ui->files_->Open("index.html")) page.assign(file->data);
  }
  std::string fragment = "<meta name=\"eb-token\" content=\"" + EscapeHtml(token) + "\">";
  // The add-on directory is looked at only here: files added later are served but not linked.
  if (IsRegularFile(ui->addon_.get(), "addon.css")) {
    fragment += "<link rel=\"stylesheet\" href=\"./addon/addon.css\">";
  }
  if (IsRegularFile(ui->addon_.get(), "addon.js")) {
    fragment += "<script type=\"module\" src=\"./addon/addon.js\"></script>";
  }
  ui->index_ = InjectHead(page, fragment);
  return ui;
}

// Builds the content policy around the host the request named. A Host of localhost:8080 adds ws
// and wss sources for localhost:8080, which let the page open WebSockets there; the frame sources
// were fixed in New.
void UI::SetPageHeaders(Response& res, std::string_view host) const {
  std::string csp =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "font-src 'self'; connect-src 'self' ws://";
  csp.append(host);
  csp += " wss://";
  csp.append(host);
  csp += "; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors ";
  csp += frames_;
  res.set("Content-Security-Policy", csp);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  // X-Frame-Options cannot carry a source list, so it is sent only where SAMEORIGIN says the same
  // as frame-ancestors.
  if (frames_ == "'self'") res.set("X-Frame-Options", "SAMEORIGIN");
}

UIAnswer UI::ServeIndex(const Request& req) const {
  UIAnswer answer{Start(req), index_, shared_from_this()};
  Response& res = answer.response;
  SetPageHeaders(res, req[http::field::host]);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.result(http::status::ok);
  // The response's own body is empty and index_ travels beside it, so the length must be set by
  // hand.
  res.content_length(index_.size());
  return answer;
}

bool UI::ServeFile(const Request& req, UIAnswer& answer, const FileTree& tree, const std::string& name,
                   bool addon) const {
  // Opened before the answer is touched, so a false result leaves the caller free to answer
  // otherwise.
  auto file = tree.Open(name);
  if (!file) return false;
  Response& res = answer.response;
  // A hashed name changes with its bytes, so a copy may be used for a year, 365 * 86400 seconds.
  // Under no-cache a copy may be stored but must be checked again before use; add-on files get
  // that whatever their name.
  bool immutable = !addon && (name.starts_with("assets/") || IsHashed(name));
  res.set(http::field::cache_control, immutable ? "public, max-age=31536000, immutable" : "no-cache");
  std::string type = TypeByExtension(name);
  // Judged from the plain bytes, before a compressed copy can take their place, since the type is
  // that of the decoded file.
  if (type.empty()) type = SniffContentType(file->data);
  res.set(http::field::content_type, type);
  // Whatever its name, an answer that a browser shows as HTML carries the page's policy.
  if (IsHtmlType(type)) {
    SetPageHeaders(res, req[http::field::host]);
  } else {
    res.set("X-Content-Type-Options", "nosniff");
  }
  std::string_view data = file->data;
  std::string_view coding;
  if (!file->encodings.empty()) {
    // Caches keep one answer per coding; each coding's bytes have their own length.
    res.set(http::field::vary, "Accept-Encoding");
    if (const Encoding* enc = ChooseEncoding(ListField(req, http::field::accept_encoding), file->encodings)) {
      coding = enc->coding;
      data = enc->data;
    }
  }
  answer.body = ServeContentInPlace(req, res, name, file->mod_time, data, coding);
  // The bytes lie in the file's own storage, or else in the tree, which the UI holds.
  if (answer.body) {
    answer.keep = file->keep ? std::shared_ptr<const void>(file->keep) : shared_from_this();
  }
  return true;
}

UIAnswer UI::Answer(const Request& req, std::string_view path) const {
  if (!IsGetOrHead(req)) return Whole(MethodNotAllowed(req));
  std::string name = CleanName(path);
  // index.html must not reach ServeFile, which would send the file as built, without the token and
  // the add-on links.
  if (name.empty() || name == "index.html") return ServeIndex(req);
  if (!ValidTreeName(name)) return Whole(NotFound(req));
  if (files_) {
    UIAnswer answer = Whole(Start(req));
    if (ServeFile(req, answer, *files_, name, false)) return answer;
  }
  // Client-side paths such as "/ledger" load the app; a missing file name answers 404.
  if (LastElement(name).find('.') != std::string_view::npos) return Whole(NotFound(req));
  return ServeIndex(req);
}

// There is no page to fall back on: a directory, an unknown name or an absent add-on tree gives
// 404. The method is checked first, so a POST gets 405 even without an add-on.
UIAnswer UI::AnswerAddon(const Request& req, std::string_view path) const {
  if (!IsGetOrHead(req)) return Whole(MethodNotAllowed(req));
  std::string name = CleanName(path);
  if (name.empty() || name == "." || !ValidTreeName(name) || !addon_) return Whole(NotFound(req));
  UIAnswer answer = Whole(Start(req));
  if (ServeFile(req, answer, *addon_, name, true)) return answer;
  return Whole(NotFound(req));
}

namespace {

Response WithBody(UIAnswer answer) {
  // The copy is made while answer still holds keep; afterwards the response stands alone and the
  // owner of the bytes may go.
  if (answer.body) answer.response.body().assign(*answer.body);
  return std::move(answer.response);
}

}  // namespace

Response UI::ServeHTTP(const Request& req, std::string_view path) const {
  return WithBody(Answer(req, path));
}

Response UI::ServeAddon(const Request& req, std::string_view path) const {
  return WithBody(AnswerAddon(req, path));
}

}  // namespace emberline::api
