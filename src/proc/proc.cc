#include "proc/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include "base/format.h"

namespace emberline::proc {
namespace {

constexpr std::string_view kDefaultRoot = "/proc";

// The whole file; false when it cannot be opened or read. Files under /proc report size 0, so read to
// the end instead of trusting the status.
bool ReadWhole(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[16 * 1024];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// The target of a symbolic link; false when it cannot be read.
bool ReadLink(const std::string& path, std::string& out) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      out = std::move(buf);
      return true;
    }
    buf.resize(buf.size() * 2);  // possibly cut: try again with more room
  }
}

std::string LinkOrEmpty(const std::string& path) {
  std::string target;
  return ReadLink(path, target) ? target : std::string();
}

// The directory's entry names, sorted as text; false when it cannot be read.
bool ListDir(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  names.clear();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

// A pid directory name: decimal digits only.
std::optional<int64_t> ParsePid(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

struct StatFields {
  std::string start;
  int64_t ppid = 0;
};

// The stat text is the pid, the command name in parentheses, then blank-separated fields from the state
// on. The command name may itself hold blanks and parentheses, so only the last ")" ends it. The fields
// are counted in place: only the two wanted are looked at.
StatFields ParseStat(std::string_view text) {
  StatFields out;
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return out;
  size_t i = close + 1;
  for (int field = 3; i < text.size() && field <= 22;) {
    while (i < text.size() && base::IsAsciiSpace(text[i])) ++i;
    const size_t begin = i;
    while (i < text.size() && !base::IsAsciiSpace(text[i])) ++i;
    if (i == begin) break;
    const std::string_view f = text.substr(begin, i - begin);
    if (field == 4) {
      int64_t ppid = 0;
      const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), ppid);
      if (ec == std::errc() && end == f.data() + f.size()) out.ppid = ppid;
    } else if (field == 22) {
      out.start = std::string(f);
    }
    ++field;
  }
  return out;
}

// The fields of a process's "stat" file; empty when it cannot be read. The record is one short line, so
// one read into a buffer on the stack takes it whole; a record that fills the buffer is read again whole.
StatFields ReadStat(const std::string& path) {
  char buf[2048];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n = 0;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return ParseStat(std::string_view(buf, static_cast<size_t>(n)));
  std::string text;
  if (!ReadWhole(path, text)) return {};
  return ParseStat(text);
}

// The command line with trailing NULs removed, split at every NUL: inner empty arguments stay.
std::vector<std::string> SplitArgs(std::string_view cmdline) {
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  std::vector<std::string> args;
  for (;;) {
    const size_t nul = cmdline.find('\0');
    args.emplace_back(cmdline.substr(0, nul));
    if (nul == std::string_view::npos) break;
    cmdline.remove_prefix(nul + 1);
  }
  return args;
}

// The value of the first entry "key=value" among the separated pieces; a key never matches a longer name
// that begins with it.
std::optional<std::string> LookupEnv(std::string_view content, char sep, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  for (;;) {
    const size_t end = content.find(sep);
    const std::string_view piece = content.substr(0, end);
    if (piece.starts_with(prefix)) return std::string(piece.substr(prefix.size()));
    if (end == std::string_view::npos) return std::nullopt;
    content.remove_prefix(end + 1);
  }
}

}  // namespace

Options WithDefaults(Options options) {
  if (options.root.empty()) options.root = kDefaultRoot;
  return options;
}

std::string ProgramName(std::string_view path) {
  if (path.ends_with(kDeletedMark)) path.remove_suffix(kDeletedMark.size());
  const size_t sep = path.find_last_of("/\\");
  if (sep != std::string_view::npos) path.remove_prefix(sep + 1);
  std::string name = base::LowerAscii(path);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

Table::Table(Options options) : root_(WithDefaults(std::move(options)).root) {}

std::string Table::PathOf(int64_t pid, std::string_view entry) const {
  std::string path = root_;
  path += '/';
  path += std::to_string(pid);
  if (!entry.empty()) {
    path += '/';
    path += entry;
  }
  return path;
}

std::string Table::StartTime(int64_t pid) const {
  if (pid <= 0) return {};
  return ReadStat(PathOf(pid, "stat")).start;
}

bool Table::Alive(int64_t pid, std::string_view start) const {
  const std::string current = StartTime(pid);
  if (current.empty()) return false;
  return start.empty() || current == start;
}

int64_t Table::Parent(int64_t pid) const {
  if (pid <= 0) return 0;
  return ReadStat(PathOf(pid, "stat")).ppid;
}

std::vector<Proc> Table::List(const std::vector<std::string>& names) const {
  std::unordered_set<std::string> wanted;
  for (const std::string& name : names) wanted.insert(base::LowerAscii(name));

  std::vector<Proc> out;
  std::vector<std::string> entries;
  if (!ListDir(root_, entries)) return out;
  std::string text;
  for (const std::string& entry : entries) {
    const std::optional<int64_t> pid = ParsePid(entry);
    if (!pid) continue;
    // Kernel threads and zombies have no command line.
    if (!ReadWhole(PathOf(*pid, "cmdline"), text) || text.empty()) continue;
    Proc p;
    p.pid = *pid;
    p.args = SplitArgs(text);
    p.exe = LinkOrEmpty(PathOf(*pid, "exe"));
    StatFields stat = ReadStat(PathOf(*pid, "stat"));
    p.start = std::move(stat.start);
    p.ppid = stat.ppid;
    const bool match = wanted.contains(ProgramName(p.exe)) ||
                       (!p.args.empty() && wanted.contains(ProgramName(p.args.front())));
    if (match) out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::string> Table::Env(int64_t pid, std::string_view key) const {
  if (pid <= 0) return std::nullopt;
  std::string content;
  if (!ReadWhole(PathOf(pid, "environ"), content)) return std::nullopt;
  return LookupEnv(content, '\0', key);
}

std::string Table::Cwd(int64_t pid) const {
  if (pid <= 0) return {};
  return LinkOrEmpty(PathOf(pid, "cwd"));
}

std::vector<std::string> Table::OpenFiles(int64_t pid) const {
  std::vector<std::string> out;
  if (pid <= 0) return out;
  const std::string dir = PathOf(pid, "fd");
  std::vector<std::string> entries;
  if (!ListDir(dir, entries)) return out;
  std::string target;
  for (const std::string& entry : entries) {
    if (ReadLink(dir + "/" + entry, target)) out.push_back(target);
  }
  return out;
}

namespace {
const Table& RealTable() {
  static const Table table;
  return table;
}
}  // namespace

std::string StartTime(int64_t pid) { return RealTable().StartTime(pid); }
bool Alive(int64_t pid, std::string_view start) { return RealTable().Alive(pid, start); }
std::vector<Proc> List(const std::vector<std::string>& names) { return RealTable().List(names); }
int64_t Parent(int64_t pid) { return RealTable().Parent(pid); }
std::optional<std::string> Env(int64_t pid, std::string_view key) { return RealTable().Env(pid, key); }
std::string Cwd(int64_t pid) { return RealTable().Cwd(pid); }
std::vector<std::string> OpenFiles(int64_t pid) { return RealTable().OpenFiles(pid); }

}  // namespace emberline::proc
