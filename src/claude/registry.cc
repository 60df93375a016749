#include "claude/registry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>

#include "base/files.h"
#include "base/json.h"
#include "claude/claude_code.h"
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

void ReadText(const base::Json& doc, std::string_view key, std::string& out) {
  const base::Json* v = base::FindMember(doc, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) throw base::Error("json: \"" + std::string(key) + "\" is not a string");
  out = v->get<std::string>();
}

void ReadInt(const base::Json& doc, std::string_view key, int64_t& out) {
  const base::Json* v = base::FindMember(doc, key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw base::Error("json: \"" + std::string(key) + "\" does not fit 64 bits");
    }
    out = static_cast<int64_t>(u);
    return;
  }
  if (!v->is_number_integer()) throw base::Error("json: \"" + std::string(key) + "\" is not an integer");
  out = v->get<int64_t>();
}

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
RegEntry DecodeEntry(const std::string& name, const std::string& text, int64_t pid) {
  RegEntry entry;
  try {
    entry = ParseEntry(text);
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

}  // namespace

bool RegEntry::Interactive() const noexcept {
  if (kind == "interactive") return true;
  return kind.empty() && (entrypoint.empty() || entrypoint == "cli");
}

RegEntry ParseEntry(std::string_view text) {
  const base::Json doc = base::ParseJson(text);
  RegEntry e;
  if (doc.is_null()) return e;
  if (!doc.is_object()) throw base::Error("json: a registry entry must be an object");
  ReadInt(doc, "pid", e.pid);
  ReadText(doc, "sessionId", e.session_id);
  ReadText(doc, "cwd", e.cwd);
  ReadInt(doc, "startedAt", e.started_at);
  ReadText(doc, "procStart", e.proc_start);
  ReadText(doc, "kind", e.kind);
  ReadText(doc, "entrypoint", e.entrypoint);
  ReadText(doc, "status", e.status);
  ReadInt(doc, "statusUpdatedAt", e.status_updated_at);
  ReadInt(doc, "updatedAt", e.updated_at);
  ReadText(doc, "name", e.name);
  ReadText(doc, "nameSource", e.name_source);
  ReadText(doc, "messagingSocketPath", e.messaging_socket_path);
  return e;
}

RegEntry ReadEntry(const std::string& dir, int64_t pid) {
  const std::string name = RegistryFileName(pid);
  return DecodeEntry(name, base::ReadFile(base::JoinPath(dir, name)), pid);
}

RegistryRead ReadRegistry(const std::string& dir) {
  RegistryRead out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno != ENOENT) out.errors.push_back(base::ErrnoError("open", dir, errno));
    return out;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const struct dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name.size() > kJsonSuffix.size() && name.ends_with(kJsonSuffix) && !IsDirectory(dir, ent)) {
      names.emplace_back(name);
    }
    errno = 0;
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) {
    out.errors.push_back(base::ErrnoError("readdir", dir, read_errno));
    return out;
  }
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    const std::optional<int64_t> pid =
        ParseDecimal(std::string_view(name).substr(0, name.size() - kJsonSuffix.size()));
    if (!pid || *pid <= 0) continue;
    const std::string file = RegistryFileName(*pid);
    std::string text;
    try {
      text = base::ReadFile(base::JoinPath(dir, file));
    } catch (const base::Error& e) {
      // A file that vanished after the listing: its process just ended.
      if (!base::is(e, base::ErrNotExist)) out.errors.push_back(e);
      continue;
    }
    try {
      RegEntry entry = DecodeEntry(file, text, *pid);
      if (!entry.session_id.empty()) out.entries.push_back(std::move(entry));
    } catch (const base::Error& e) {
      out.errors.push_back(e);
    }
  }
  return out;
}

Liveness LiveStart(const RegEntry& entry) {
  return LiveStartOn(entry, kThisOS, [](int64_t pid) { return proc::StartTime(pid); });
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
