/*
 * Works out directories from a flag, environment variables and the running executable, reading the
 * environment afresh on each call. DataDir and LockDir can both end in DefaultDataDir, but only
 * DataDir heeds the flag and EMBERLINE_DATA_DIR. AgentDirs::Key passes both agent paths through
 * Canonical, which builds on AbsolutePath, before hashing them. The results are paths only; no
 * directory is created here.
 */
#include "instance/dirs.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/hash.h"
#include "proc/project.h"

namespace emberline::instance {
namespace {

// An unset variable and an empty one give the same empty string, so callers need only test
// empty().
std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The path with symbolic links resolved; nullopt when that fails (a missing element, say).
std::optional<std::string> Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string Canonical(const std::string& path) {
  if (path.empty()) return path;
  std::string abs = path;
  try {
    abs = AbsolutePath(path);
  } catch (const base::Error&) {
    // keep the path as given
  }
  // realpath fails when an element is missing; the absolute path is then used with the links in
  // its parents left as they are.
  return proc::CleanPath(Resolve(abs).value_or(abs));
}

// The running executable, links resolved; nullopt when it cannot be found.
std::optional<std::string> Executable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  // readlink writes no terminating zero, so the string is cut by the returned length.
  const std::string exe(buf, static_cast<size_t>(n));
  return Resolve(exe).value_or(exe);
}

}  // namespace

std::string AbsolutePath(const std::string& path) {
  // An absolute path is answered without getcwd, so it works even when the working directory has
  // been removed.
  if (!path.empty() && path.front() == '/') return proc::CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) throw base::ErrnoError("getwd", "", errno);
  return proc::CleanPath(base::JoinPath(buf, path));
}

std::string AgentDirs::Key() const {
  // The zero bytes mark where each path ends: without them "/a/b" with "/c" and "/a" with "/b/c"
  // would both hash "/a/b/c".
  std::string data = Canonical(claude);
  data.push_back('\0');
  data += Canonical(codex);
  data.push_back('\0');
  return base::Sha256Hex(data).substr(0, 16);
}

std::string DataDir(const std::string& flag, std::string_view install_kind) {
  if (!flag.empty()) return AbsolutePath(flag);
  if (const std::string env = Getenv("EMBERLINE_DATA_DIR"); !env.empty()) return AbsolutePath(env);
  if (install_kind == "windows-portable") {
    if (const auto exe = Executable()) return base::JoinPath(base::DirName(*exe), "emberline-data");
  }
  return DefaultDataDir();
}

std::string DefaultDataDir() {
  // A relative XDG_STATE_HOME is passed over, not joined to the working directory, so the default
  // does not depend on where the program was started.
  if (const std::string state = Getenv("XDG_STATE_HOME"); !state.empty() && state.front() == '/') {
    return base::JoinPath(state, "emberline");
  }
  const std::string home = Getenv("HOME");
  if (home.empty()) throw base::Error::wrap("locate data dir", base::Error("$HOME is not defined"));
  return base::JoinPath(home, ".local/state/emberline");
}

AgentDirs CurrentAgentDirs() {
  const std::string home = Getenv("HOME");
  AgentDirs dirs;
  dirs.claude = Getenv("CLAUDE_CONFIG_DIR");
  if (dirs.claude.empty()) dirs.claude = home.empty() ? ".claude" : base::JoinPath(home, ".claude");
  dirs.codex = Getenv("CODEX_HOME");
  if (dirs.codex.empty()) dirs.codex = home.empty() ? ".codex" : base::JoinPath(home, ".codex");
  return dirs;
}

std::string LockDir() { return base::JoinPath(DefaultDataDir(), "locks"); }

}  // namespace emberline::instance
