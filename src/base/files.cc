/*
 * Implements file helpers on top of POSIX calls, turning failures into errors that name the path.
 * An atomic write goes to a randomly named file beside the target, is synced, and then renamed
 * over it. If the process dies before the rename, that file stays behind; the cleanup recognises
 * it by taking the name apart again, so building and parsing the name must change together.
 * Directory creation and path splitting also rely on each other, since the recursion ends where
 * DirName returns its input.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/error.h"
#include "base/random.h"

namespace emberline::base {
namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempRandomBytes = 8;

// The base name of the target whose temporary file (AtomicTempPath) the entry is; none for any other name.
std::optional<std::string_view> TargetOfTemp(std::string_view entry) {
  const size_t digits = 2 * kTempRandomBytes;
  // The shortest possible name has 23 characters: the dot, one for the target, five for the mark
  // and 16 digits. This check also keeps the substr calls below in range.
  if (entry.size() < 1 + 1 + kTempMark.size() + digits || entry.front() != '.') return std::nullopt;
  const std::string_view random = entry.substr(entry.size() - digits);
  if (!std::all_of(random.begin(), random.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  // ".config.json.tmp-" plus 16 digits is 33 long, so this takes 16 characters,
  // "config.json.tmp-"; without the mark, "config.json" remains. The result is a view into entry
  // and lives no longer than it.
  const std::string_view rest = entry.substr(1, entry.size() - 1 - digits);
  if (!rest.ends_with(kTempMark)) return std::nullopt;
  return rest.substr(0, rest.size() - kTempMark.size());
}

// Creates the directory and its missing parents with the private mode whatever the umask. Directories
// that already exist are left as they are: a parent such as the home directory or /tmp is not ours to
// tighten.
void CreateMissingDirs(const std::string& path) {
  struct stat st {};
  // Anything that exists stops the recursion, even a plain file; MakePrivateDir tests the type
  // afterwards.
  if (::stat(path.c_str(), &st) == 0) return;
  if (errno != ENOENT) throw ErrnoError("stat", path, errno);
  const std::string parent = DirName(path);
  // DirName returns "/" and "." unchanged, which ends the recursion.
  if (parent != path) CreateMissingDirs(parent);
  if (::mkdir(path.c_str(), kPrivateDirMode) != 0) {
    if (errno == EEXIST) return;  // made meanwhile by someone else; the caller checks what it is
    throw ErrnoError("mkdir", path, errno);
  }
  // mkdir is subject to the umask: under 0277 the mode 0700 becomes 0500, and an ordinary owner
  // could then create nothing inside. Fixing it here, before the caller goes on to the next level,
  // avoids that.
  if (::chmod(path.c_str(), kPrivateDirMode) != 0) throw ErrnoError("chmod", path, errno);
}

}  // namespace

void WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ErrnoError("write", path, errno);
    }
    // write may take fewer bytes than offered, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw ErrnoError("open", path, errno);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ErrnoError("read", path, errno);
    }
    // Zero marks the end of the file; the size is never asked for beforehand.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirName(path);
  const std::string tmp = AtomicTempPath(path);
  // O_EXCL makes an existing file or link of that name an error. A failure here is thrown outside
  // the try block, so a file this call did not create is not unlinked.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) throw ErrnoError("open", tmp, errno);
  try {
    if (::fchmod(fd.get(), mode) != 0) throw ErrnoError("chmod", tmp, errno);
    WriteAll(fd.get(), data, tmp);
    // Syncing before the rename keeps a crash from leaving the target's name on data that never
    // reached the disk.
    if (::fsync(fd.get()) != 0) throw ErrnoError("sync", tmp, errno);
    // release comes first so that the destructor cannot close the same number again, even when
    // this close fails.
    if (::close(fd.release()) != 0) throw ErrnoError("close", tmp, errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw ErrnoError("rename", path, errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
}

std::string AtomicTempPath(const std::string& path) {
  return JoinPath(DirName(path), "." + BaseName(path) + std::string(kTempMark) + RandomHex(kTempRandomBytes));
}

void RemoveOldEntries(const std::string& dir, const std::function<bool(std::string_view name)>& match,
                      const Time& before, OldEntries what) {
  std::error_code ec;
  // With an error_code a missing directory gives no iterations instead of an exception, and a
  // failed step ends the loop.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!match(it->path().filename().string())) continue;
    struct stat st {};
    // lstat judges a link by itself and not by its target; an entry that has vanished meanwhile is
    // skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (what == OldEntries::kFiles && !S_ISREG(st.st_mode)) continue;
    if (!Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Before(before)) continue;
    std::error_code remove_ec;
    std::filesystem::remove_all(it->path(), remove_ec);
  }
}

void RemoveAtomicLeftovers(const std::string& dir, const std::function<bool(std::string_view name)>& ours,
                           const Time& before) {
  RemoveOldEntries(
      dir,
      [&ours](std::string_view entry) {
        const std::optional<std::string_view> target = TargetOfTemp(entry);
        return target && ours(*target);
      },
      before, OldEntries::kFiles);
}

void MakePrivateDir(const std::string& path) {
  if (path.empty()) throw Error("mkdir: empty path");
  CreateMissingDirs(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw ErrnoError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) throw Error("mkdir " + path + ": not a directory");
  // The mask includes the set-id and sticky bits, so 02700 counts as different and is reset.
  if ((st.st_mode & 07777) != kPrivateDirMode && ::chmod(path.c_str(), kPrivateDirMode) != 0) {
    throw ErrnoError("chmod", path, errno);
  }
}

void ChmodIfExists(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0 && errno != ENOENT) throw ErrnoError("chmod", path, errno);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // Follows links, so a dangling link counts as absent, as does a path that cannot be examined.
  return ::stat(path.c_str(), &st) == 0;
}

std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  // For "a//b" the last slash is at index 2, leaving "a/", which the next loop trims to "a".
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trimming keeps one character, so "///" arrives here as "/"; without this case the result would
  // be empty.
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // An empty first part adds no slash, so a relative second part stays relative.
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

}  // namespace emberline::base
