#pragma once
// Where a server's files live: the data directory of an instance, the per-user default data directory
// and lock directory, and the agents' home directories whose pair names the scheduler lock. Stateless;
// thread-safe as long as nobody changes the environment meanwhile.

#include <string>
#include <string_view>

namespace emberline::instance {

/// The home directories of the two agent harnesses.
struct AgentDirs {
  std::string claude;
  std::string codex;

  /// Names the scheduler lock and holder files: the first 16 lowercase hex digits of SHA-256 over the
  /// canonical Claude path, a zero byte, the canonical Codex path and a zero byte. A canonical path is
  /// absolute, with symbolic links resolved where they can be and cleaned, so one pair of directories has
  /// one key however it is spelled; an empty path stays empty.
  [[nodiscard]] std::string Key() const;
};

/// The data directory: a non-empty `flag` made absolute; else a non-empty EMBERLINE_DATA_DIR made
/// absolute; else for the install kind "windows-portable" "emberline-data" beside the running executable
/// (skipped when the executable cannot be found); else DefaultDataDir(). Throws base::Error.
[[nodiscard]] std::string DataDir(const std::string& flag, std::string_view install_kind);

/// The per-user default: "emberline" under XDG_STATE_HOME when that is an absolute path, else
/// ".local/state/emberline" under $HOME. Throws base::Error "locate data dir: %w" without a home.
[[nodiscard]] std::string DefaultDataDir();

/// CLAUDE_CONFIG_DIR when non-empty, else ".claude" under $HOME; CODEX_HOME when non-empty, else ".codex"
/// under $HOME. Without a home the paths are relative; that is no error here.
[[nodiscard]] AgentDirs CurrentAgentDirs();

/// "locks" under DefaultDataDir(), whatever data directory a server uses, so that servers of one user
/// meet there. Throws what DefaultDataDir throws.
[[nodiscard]] std::string LockDir();

/// The path made absolute against the working directory and cleaned. Throws base::Error when the
/// working directory cannot be found.
[[nodiscard]] std::string AbsolutePath(const std::string& path);

}  // namespace emberline::instance
