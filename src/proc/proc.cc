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

// A name of the table's folder that is a process: its pid and the inode of its folder.
struct Entry {
  int64_t pid = 0;
  ino_t ino = 0;
};

// The processes of the table, in order of their pid as text; false when the table cannot be read.
bool ListPids(const std::string& root, std::vector<Entry>& out) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return false;
  std::vector<std::pair<std::string, ino_t>> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (ParsePid(entry->d_name)) names.emplace_back(entry->d_name, entry->d_ino);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  out.clear();
  for (const auto& [name, ino] : names) out.push_back(Entry{*ParsePid(name), ino});
  return true;
}

std::unordered_set<std::string> Wanted(const std::vector<std::string>& names) {
  std::unordered_set<std::string> wanted;
  for (const std::string& name : names) wanted.insert(base::LowerAscii(name));
  return wanted;
}

bool Matches(const std::unordered_set<std::string>& wanted, const Proc& p) {
  return wanted.contains(ProgramName(p.exe)) ||
         (!p.args.empty() && wanted.contains(ProgramName(p.args.front())));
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

// One process as List reads it, its executable link already read; none when it has no command line
// (kernel threads and zombies). The stat file is read only for a process that is listed.
std::optional<Proc> Table::Read(int64_t pid, std::string exe, const std::unordered_set<std::string>& wanted,
                                std::string& text) const {
  if (!ReadWhole(PathOf(pid, "cmdline"), text) || text.empty()) return std::nullopt;
  Proc p;
  p.pid = pid;
  p.args = SplitArgs(text);
  p.exe = std::move(exe);
  if (!Matches(wanted, p)) return p;
  StatFields stat = ReadStat(PathOf(pid, "stat"));
  p.start = std::move(stat.start);
  p.ppid = stat.ppid;
  return p;
}

std::vector<Proc> Table::List(const std::vector<std::string>& names) const {
  const std::unordered_set<std::string> wanted = Wanted(names);
  std::vector<Proc> out;
  std::vector<Entry> entries;
  if (!ListPids(root_, entries)) return out;
  std::string text;
  for (const Entry& e : entries) {
    std::optional<Proc> p = Read(e.pid, LinkOrEmpty(PathOf(e.pid, "exe")), wanted, text);
    if (p && Matches(wanted, *p)) out.push_back(std::move(*p));
  }
  return out;
}

Lister::Lister(Options options, int full_every)
    : table_(std::move(options)), full_every_(full_every > 0 ? full_every : kDefaultFullEvery) {}

std::vector<Proc> Lister::List(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  const std::unordered_set<std::string> wanted = Wanted(names);
  const bool full = calls_++ % full_every_ == 0 || names != names_;
  if (names != names_) names_ = names;
  std::vector<Proc> out;
  std::vector<Entry> entries;
  if (!ListPids(table_.Root(), entries)) {
    unlisted_.clear();
    return out;
  }
  std::unordered_map<int64_t, Known> unlisted;
  std::string text;
  std::string exe;
  for (const Entry& e : entries) {
    const int err = ReadLink(table_.PathOf(e.pid, "exe"), exe) ? 0 : errno;
    if (err != 0) exe.clear();
    // Unchanged since it was last read whole: the same process with the same program, or a process
    // without a program (a kernel thread, or one that has ended) that still has none.
    if (const auto known = unlisted_.find(e.pid); !full && known != unlisted_.end() &&
                                                  known->second.ino == e.ino && known->second.exe == exe &&
                                                  (err == 0 || err == ENOENT)) {
      unlisted.insert(unlisted_.extract(known));
      continue;
    }
    std::optional<Proc> p = table_.Read(e.pid, exe, wanted, text);
    if (p && Matches(wanted, *p)) {
      out.push_back(std::move(*p));
    } else if (err == 0 || (err == ENOENT && !p)) {
      unlisted.emplace(e.pid, Known{e.ino, p ? p->exe : std::string()});
    }
  }
  unlisted_ = std::move(unlisted);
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
