#pragma once
// The file and process work behind an update: the verified download with its progress reports, taking
// the program out of a release archive, replacing the program file in one step, starting or opening the
// platform installers, and removing leftovers of earlier updates. InstallUpdate runs on the updater's one
// install task; the other functions keep no state and are thread-safe.
//
// Relaunching into the new program after the server stopped (Relaunch, RelaunchedBy,
// WaitForPredecessor) is in update/relaunch.h.

#include <functional>
#include <string>

#include "apitypes/apitypes.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "update/feed.h"
#include "update/kind.h"

namespace emberline::update {

/// What the install step reports to its updater and asks of it. Each is called on the install task and
/// never while the step holds a lock; the updater takes its own lock inside and notifies after it.
struct InstallHooks {
  /// Sets the status's progress (0 to 1) and notifies. Required.
  std::function<void(double fraction)> progress;
  /// Sets the state "installing", clears the status's error and notifies. Required. (The step's end in
  /// "ready" is its return value: the caller publishes it with the end of its task.)
  std::function<void(const std::string& state)> set_state;
  /// Remembers the path of a downloaded macOS package under the updater's lock, so that Apply can open
  /// it again. Required for the kind "macos-pkg".
  std::function<void(const std::string& path)> remember_package;
  /// Asks the owner to stop and start the program file at the path; empty for an owner that cannot
  /// restart (the step then ends ready).
  apitypes::RestartFunc restart;
  /// Asks the owner to stop; may be empty.
  std::function<void()> quit;
};

/// How the install step works, from the updater's options.
struct InstallOptions {
  /// The operating-system name the updater matches artifacts with; "windows" replaces the program file
  /// through a ".old" file. Default the system of the build.
  std::string os = apitypes::kBuildOS;
  /// Directory for installer downloads. Default $TMPDIR when set, else "/tmp".
  std::string temp_dir;
  /// Starts a Windows installer and returns once it runs. Default StartDetached of the installer with
  /// "/S" and "/UPDATE". Throws base::Error.
  std::function<void(const std::string& path)> run_setup;
  /// Opens a macOS package and waits for the opener. Default runs "open" with the path. Throws
  /// base::Error.
  std::function<void(const std::string& path)> open_pkg;
  /// A download is aborted once it has moved fewer than `stall_bytes` bytes per second for
  /// `stall_time` (whole seconds), so that a stalled server cannot keep the updater busy for ever.
  /// Defaults (0 or less) 4096 bytes and 60 s.
  int64_t stall_bytes = 0;
  base::Duration stall_time{0};
  /// The clock of the progress reports. Default base::Time::Now.
  std::function<base::Time()> now;
  /// Where "update installed" goes. Default: dropped.
  base::Logger log;
};

/// The install step for the install's kind, run by the updater's install task with the artifact that
/// the last check chose and the latest release's version (for the log). In-place kinds ("archive",
/// "appimage", "windows-portable") download next to `target`, extract an archive's program, set the
/// state "installing", swap the program file, log "update installed" and then call `restart` with
/// `target`, or, without one, end ready. Installer kinds download into a new directory under
/// `temp_dir`: "macos-pkg" remembers and opens the package (OpenPackage) and ends ready, "windows-setup"
/// sets "installing", starts the installer and calls `quit`. Returns true when the step ended ready:
/// the caller then sets the state "ready". No temporary file of an in-place update is left
/// behind, whatever the outcome. Throws base::Error with the texts of Download, ExtractBinary and
/// "replace %s: %w", "start the installer: %w", "open the installer: %w", and
/// "%w: a %s installation cannot update itself" (model::ErrUnavailable) for the other kinds; the
/// context's kinds when it ends (the updater's Close).
[[nodiscard]] bool InstallUpdate(const base::Context& ctx, const Install& install, const Artifact& artifact,
                                 const std::string& version, const InstallOptions& options,
                                 const InstallHooks& hooks);

/// Downloads the artifact into the directory, under `file_name` (created or emptied, mode 0700) or, when
/// that is empty, under a new temporary name ".emberline-update-" plus a random part, and checks its
/// size and SHA-256 against the feed. Reports progress through `progress` (at most once per 1 % or per
/// 250 ms, and 1 at the end) and returns the file's path. The file is deleted on every failure. Throws
/// base::Error: "feed: %s has no size or sha256", "download %s: %w" (transport failures, a stall, the
/// context's end, file failures), "download %s: HTTP %d", "download %s: got %d bytes, the feed says
/// %d", "download %s: sha256 does not match the feed".
[[nodiscard]] std::string Download(const base::Context& ctx, const std::string& dir,
                                   const std::string& file_name, const Artifact& artifact,
                                   const InstallOptions& options,
                                   const std::function<void(double fraction)>& progress);

/// Sets the state "installing" and opens the package with `open_pkg`; the caller sets "ready" once it
/// returns. Also what Apply runs again for a package that is still there. Throws base::Error "open the
/// installer: %w".
void OpenPackage(const std::string& path, const InstallOptions& options, const InstallHooks& hooks);

/// Writes the first regular file named `entry` (at any depth; backslashes count as separators) of the
/// archive at `archive_path` to `destination` (created or emptied, mode 0700). `archive_name` ending in
/// ".zip" reads a zip archive, any other name a gzip-compressed tar archive. Directories, links and other
/// special entries never match. Throws base::Error: "update archive: %w", "%s is not in the update
/// archive" (with the entry name), and file failures.
void ExtractBinary(const std::string& archive_path, const std::string& archive_name, const std::string& entry,
                   const std::string& destination);

/// The last element of an archive entry's name, backslashes counting as separators.
[[nodiscard]] std::string PathBase(const std::string& name);

/// Replaces `target` by `new_file` with the target's permission bits plus owner-execute (0755 when the
/// target cannot be read): one rename, or for `os` "windows" through the target's ".old" file, which is
/// renamed back when the last step fails. A failure leaves the old program in place. Throws base::Error.
void SwapFile(const std::string& target, const std::string& new_file, const std::string& os);

/// Removes leftovers of earlier updates beside the running program (the Target of DetectInstall): the
/// server's core builder calls it first. Reports nothing.
void Cleanup();

/// Cleanup's work for a target and a time: deletes the target's ".old" file, whatever system made it, and
/// every ".emberline-update-" entry (with what it holds) of the target's directory modified more than one
/// hour before `now`. Nothing for an empty target; reports nothing.
void CleanupAt(const std::string& target, base::Time now);

}  // namespace emberline::update
