#include "claude/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/files.h"
#include "claude/claude_code.h"
#include "claude/json_scan.h"
#include "proc/proc.h"

namespace emberline::claude {
namespace {

// The operating system this program runs on, named as LiveStartOn names them.
#if defined(__APPLE__)
constexpr std::string_view kThisOS = "darwin";
#elif defined(_WIN32)
constexpr std::string_view kThisOS = "windows";
#else
constexpr std::string_view kThisOS = "linux";
#endif

constexpr std::string_view kJsonSuffix = ".json";
// How much later than its recorded start a process may have started and still be the one recorded.
constexpr base::Duration kStartSlack = 2 * base::kSecond;

// The reason a registry text is unreadable, in the words the JSON reader gives.
base::Error JsonError(simdjson::error_code code) {
  return base::Error(std::string("json: ") + simdjson::error_message(code));
}

base::Error TypeError(std::string_view key, std::string_view what) {
  return base::Error("json: \"" + std::string(key) + "\" " + std::string(what));
}

// One member of an entry; a null value counts as absent. The keys are matched without regard to case, so
// a member named twice in different case is read twice and the later one stays.
void ReadText(simdjson::dom::element v, std::string_view key, std::string& out) {
  if (v.is_null()) return;
  std::string_view text;
  if (v.get_string().get(text) != simdjson::SUCCESS) throw TypeError(key, "is not a string");
  out = text;
}

void ReadInt(simdjson::dom::element v, std::string_view key, int64_t& out) {
  if (v.is_null()) return;
  if (v.is_uint64() && !v.is_int64()) throw TypeError(key, "does not fit 64 bits");
  if (v.get_int64().get(out) != simdjson::SUCCESS) throw TypeError(key, "is not an integer");
}

// The entry of a parsed document; the parser checked the whole text, unknown members included.
RegEntry EntryOf(simdjson::dom::element doc) {
  RegEntry e;
  if (doc.is_null()) return e;
  simdjson::dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) {
    throw base::Error("json: a registry entry must be an object");
  }
  for (const simdjson::dom::key_value_pair field : obj) {
    const std::string_view k = field.key;
    const simdjson::dom::element v = field.value;
    if (internal::KeyIs(k, "pid")) {
      ReadInt(v, "pid", e.pid);
    } else if (internal::KeyIs(k, "sessionId")) {
      ReadText(v, "sessionId", e.session_id);
    } else if (internal::KeyIs(k, "cwd")) {
      ReadText(v, "cwd", e.cwd);
    } else if (internal::KeyIs(k, "startedAt")) {
      ReadInt(v, "startedAt", e.started_at);
    } else if (internal::KeyIs(k, "procStart")) {
      ReadText(v, "procStart", e.proc_start);
    } else if (internal::KeyIs(k, "kind")) {
      ReadText(v, "kind", e.kind);
    } else if (internal::KeyIs(k, "entrypoint")) {
      ReadText(v, "entrypoint", e.entrypoint);
    } else if (internal::KeyIs(k, "status")) {
      ReadText(v, "status", e.status);
    } else if (internal::KeyIs(k, "statusUpdatedAt")) {
      ReadInt(v, "statusUpdatedAt", e.status_updated_at);
    } else if (internal::KeyIs(k, "updatedAt")) {
      ReadInt(v, "updatedAt", e.updated_at);
    } else if (internal::KeyIs(k, "name")) {
      ReadText(v, "name", e.name);
    } else if (internal::KeyIs(k, "nameSource")) {
      ReadText(v, "nameSource", e.name_source);
    } else if (internal::KeyIs(k, "messagingSocketPath")) {
      ReadText(v, "messagingSocketPath", e.messaging_socket_path);
    }
  }
  return e;
}

// A registry text in storage with room for the parser's padding, reused from file to file.
class PaddedText {
 public:
  // Reads the whole file `name`, relative to the directory open as `dir_fd`; `path` names it in errors,
  // which are the read failures as base::ReadFile throws them.
  void Read(int dir_fd, const std::string& name, const std::string& path) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw base::ErrnoError("open", path, errno);
    size_ = 0;
    for (;;) {
      if (buf_.size() < size_ + kChunk + simdjson::SIMDJSON_PADDING) {
        buf_.resize(size_ + kChunk + simdjson::SIMDJSON_PADDING);
      }
      const ssize_t n = ::read(fd, buf_.data() + size_, kChunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        throw base::ErrnoError("read", path, err);
      }
      size_ += static_cast<size_t>(n);
      // A regular file that gives less than was asked for is at its end.
      if (static_cast<size_t>(n) < kChunk) break;
    }
    ::close(fd);
  }
  void Assign(std::string_view text) {
    buf_.resize(text.size() + simdjson::SIMDJSON_PADDING);
    std::copy(text.begin(), text.end(), buf_.begin());
    size_ = text.size();
  }
  // Parses the text; throws base::Error with the reader's reason.
  RegEntry Parse(simdjson::dom::parser& parser) const {
    simdjson::dom::element doc;
    if (const auto err = parser.parse(buf_.data(), size_, false).get(doc); err != simdjson::SUCCESS) {
      throw JsonError(err);
    }
    return EntryOf(doc);
  }

 private:
  static constexpr size_t kChunk = 4096;
  std::vector<char> buf_;
  size_t size_ = 0;
};

// A decimal integer with an optional sign, as the whole text; empty otherwise.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The entry in a file's text, with the pid rule applied; throws the "<file>: ..." errors.
RegEntry DecodeEntry(const std::string& name, const PaddedText& text, simdjson::dom::parser& parser,
                     int64_t pid) {
  RegEntry entry;
  try {
    entry = text.Parse(parser);
  } catch (const base::Error& e) {
    throw base::Error::wrap(name, e);
  }
  if (entry.pid == 0) {
    entry.pid = pid;
  } else if (entry.pid != pid) {
    throw base::Error::wrap(name + ": names pid " + std::to_string(entry.pid),
                            base::Error(base::ErrNotExist));
  }
  return entry;
}

bool IsDirectory(const std::string& dir, const struct dirent* d) {
  if (d->d_type != DT_UNKNOWN) return d->d_type == DT_DIR;
  struct stat st {};
  return ::lstat(base::JoinPath(dir, d->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names of the directory's files that may be registry entries, sorted; the listing's error, if any.
// A missing directory holds nothing. On success `d` is the open directory, for reads relative to it.
std::optional<base::Error> ListRegistry(const std::string& dir, std::unique_ptr<DIR, int (*)(DIR*)>& d,
                                        std::vector<std::string>& names) {
  d.reset(::opendir(dir.c_str()));
  if (!d) {
    if (errno != ENOENT) return base::ErrnoError("open", dir, errno);
    return std::nullopt;
  }
  errno = 0;
  while (const struct dirent* ent = ::readdir(d.get())) {
    std::string_view name = ent->d_name;
    if (name.size() > kJsonSuffix.size() && name.ends_with(kJsonSuffix) && !IsDirectory(dir, ent)) {
      names.emplace_back(name);
    }
    errno = 0;
  }
  if (errno != 0) {
    const int read_errno = errno;
    d.reset();
    return base::ErrnoError("readdir", dir, read_errno);
  }
  std::sort(names.begin(), names.end());
  return std::nullopt;
}

// The pid a listed name stands for; none for a name that is not a number above 0 and ".json".
std::optional<int64_t> PidOf(const std::string& name) {
  const std::optional<int64_t> pid =
      ParseDecimal(std::string_view(name).substr(0, name.size() - kJsonSuffix.size()));
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

// What reading one registry file gave.
struct FileRead {
  std::optional<RegEntry> entry;
  std::optional<base::Error> error;
};

FileRead ReadOne(DIR* d, const std::string& dir, const std::string& file, int64_t pid, PaddedText& text,
                 simdjson::dom::parser& parser) {
  FileRead out;
  try {
    text.Read(::dirfd(d), file, base::JoinPath(dir, file));
  } catch (const base::Error& e) {
    // A file that vanished after the listing: its process just ended.
    if (!base::is(e, base::ErrNotExist)) out.error = e;
    return out;
  }
  try {
    out.entry = DecodeEntry(file, text, parser, pid);
  } catch (const base::Error& e) {
    out.error = e;
  }
  return out;
}

void Collect(const std::optional<RegEntry>& entry, const std::optional<base::Error>& error,
             RegistryRead& out) {
  if (error) out.errors.push_back(*error);
  if (entry && !entry->session_id.empty()) out.entries.push_back(*entry);
}

}  // namespace

bool RegEntry::Interactive() const noexcept {
  if (kind == "interactive") return true;
  return kind.empty() && (entrypoint.empty() || entrypoint == "cli");
}

bool RegEntry::Idle() const noexcept { return status.empty() || status == "idle" || status == "shell"; }

int64_t RegEntry::WorkedAt() const noexcept { return status_updated_at > 0 ? status_updated_at : started_at; }

size_t PickTarget(const std::vector<Candidate>& candidates) {
  const auto rank = [](const Candidate& c) { return (c.idle ? 2 : 0) + (c.reachable ? 1 : 0); };
  size_t best = 0;
  for (size_t i = 1; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    const Candidate& b = candidates[best];
    if (rank(c) > rank(b) || (rank(c) == rank(b) && c.entry->WorkedAt() >= b.entry->WorkedAt())) best = i;
  }
  return best;
}

RegEntry ParseEntry(std::string_view text) {
  PaddedText padded;
  padded.Assign(text);
  simdjson::dom::parser parser;
  return padded.Parse(parser);
}

RegEntry ReadEntry(const std::string& dir, int64_t pid) {
  const std::string name = RegistryFileName(pid);
  PaddedText text;
  const std::string path = base::JoinPath(dir, name);
  text.Read(AT_FDCWD, path, path);
  simdjson::dom::parser parser;
  return DecodeEntry(name, text, parser, pid);
}

RegistryRead ReadRegistry(const std::string& dir) {
  RegistryRead out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(nullptr, ::closedir);
  std::vector<std::string> names;
  if (std::optional<base::Error> err = ListRegistry(dir, d, names)) {
    out.errors.push_back(std::move(*err));
    return out;
  }
  if (!d) return out;
  // One buffer and one parser for every file of the scan.
  PaddedText text;
  simdjson::dom::parser parser;
  for (const std::string& name : names) {
    const std::optional<int64_t> pid = PidOf(name);
    if (!pid) continue;
    const FileRead r = ReadOne(d.get(), dir, RegistryFileName(*pid), *pid, text, parser);
    Collect(r.entry, r.error, out);
  }
  return out;
}

RegistryReader::RegistryReader(std::string dir) : dir_(std::move(dir)) {}

RegistryRead RegistryReader::Read(proc::FileWatch& watch, bool full) {
  if (dir_watch_ == 0) dir_watch_ = watch.Follow(dir_, true);
  // Any entry of the directory that came, went or was written signals the directory itself.
  if (!watch.TakeChanged(dir_watch_) && !full && last_) return *last_;

  RegistryRead out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(nullptr, ::closedir);
  std::vector<std::string> names;
  std::optional<base::Error> err = ListRegistry(dir_, d, names);
  std::unordered_map<std::string, File> files;
  if (err) out.errors.push_back(std::move(*err));
  if (d) {
    std::optional<PaddedText> text;
    std::optional<simdjson::dom::parser> parser;
    for (const std::string& name : names) {
      const std::optional<int64_t> pid = PidOf(name);
      if (!pid) continue;
      const std::string file = RegistryFileName(*pid);
      File f;
      if (auto it = files_.find(file); it != files_.end()) {
        f = std::move(it->second);
        files_.erase(it);
      } else if (auto again = files.find(file); again != files.end()) {
        f = std::move(again->second);  // a second name of the same pid ("007.json" beside "7.json")
        files.erase(again);
      } else {
        f.watch = watch.Follow(base::JoinPath(dir_, file), false);
      }
      // Taken before the file is read, so that a write after the read signals the next scan.
      if (watch.TakeChanged(f.watch) || full || f.watch == 0) {
        if (!text) text.emplace();
        if (!parser) parser.emplace();
        FileRead r = ReadOne(d.get(), dir_, file, *pid, *text, *parser);
        f.entry = std::move(r.entry);
        f.error = std::move(r.error);
      }
      Collect(f.entry, f.error, out);
      files.insert_or_assign(file, std::move(f));
    }
  }
  for (const auto& [file, f] : files_) watch.Drop(f.watch);
  files_ = std::move(files);
  last_ = out;
  return out;
}

Liveness LiveStart(const RegEntry& entry) {
  return LiveStart(entry, [](int64_t pid) { return proc::StartTime(pid); });
}

Liveness LiveStart(const RegEntry& entry, const StartTimeFunc& start_time) {
  return LiveStartOn(entry, kThisOS, start_time);
}

Liveness LiveStartOn(const RegEntry& entry, std::string_view goos, const StartTimeFunc& start_time) {
  Liveness out;
  if (entry.pid <= 0) return out;
  out.start = start_time(entry.pid);
  if (out.start.empty()) return out;
  if (!entry.proc_start.empty()) {
    out.live = entry.proc_start == out.start;
    return out;
  }
  out.live = true;
  if (entry.started_at > 0) {
    const std::optional<base::Time> wall = StartWall(goos, out.start);
    // A process that started well after the session did reuses the pid of the one that ran it.
    if (wall && wall->After(base::Time::FromUnixMilli(entry.started_at).Add(kStartSlack))) out.live = false;
  }
  return out;
}

std::optional<base::Time> StartWall(std::string_view goos, std::string_view stamp) {
  if (goos == "darwin") {
    const size_t dot = stamp.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::optional<int64_t> sec = ParseDecimal(stamp.substr(0, dot));
    const std::optional<int64_t> usec = ParseDecimal(stamp.substr(dot + 1));
    if (!sec || !usec || *usec < 0 || *usec >= 1000000) return std::nullopt;
    return base::Time::FromUnix(*sec, *usec * 1000);
  }
  if (goos == "windows") {
    const std::optional<int64_t> nsec = ParseDecimal(stamp);
    if (!nsec) return std::nullopt;
    return base::Time::FromUnixNano(*nsec);
  }
  return std::nullopt;
}

bool SocketExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace emberline::claude
