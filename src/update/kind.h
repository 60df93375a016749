#pragma once
// Install kinds: how this copy of the program was installed, and so how it can be updated. DetectInstall
// reads the environment and the file system; the rest are pure functions. Thread-safe.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emberline::update {

/// The ten install kinds; any other text counts as "dev" where a kind is required.
inline constexpr std::string_view kKindDeb = "deb";
inline constexpr std::string_view kKindRpm = "rpm";
inline constexpr std::string_view kKindArch = "arch";
inline constexpr std::string_view kKindBrew = "brew";
inline constexpr std::string_view kKindArchive = "archive";
inline constexpr std::string_view kKindAppImage = "appimage";
inline constexpr std::string_view kKindWindowsPortable = "windows-portable";
inline constexpr std::string_view kKindMacosPkg = "macos-pkg";
inline constexpr std::string_view kKindWindowsSetup = "windows-setup";
inline constexpr std::string_view kKindDev = "dev";

[[nodiscard]] bool IsKind(std::string_view text);

/// How this copy is installed.
struct Install {
  std::string kind;
  /// The running program with symbolic links resolved (unresolved when that fails; empty when the
  /// system cannot tell).
  std::string exe;
  /// The file an in-place update replaces and a restart starts: `exe`, or the AppImage file.
  std::string target;
};

/// The install of the running program: the profile's kind, replaced by an "install-kind" file beside
/// the program or in "libexec" beside its directory, and by "appimage" when the program runs inside the
/// AppImage named by APPIMAGE. Never fails.
[[nodiscard]] Install DetectInstall();

/// DetectInstall with its inputs given: the profile's kind, the program path as the system reports it
/// (empty when unknown) and an environment look-up (empty text for an unset variable).
[[nodiscard]] Install DetectInstallFrom(std::string_view profile_kind, const std::string& program,
                                        const std::function<std::string(const std::string&)>& getenv);

/// The first valid install-kind file content for the paths, in order; empty when there is none.
[[nodiscard]] std::string ReadKindFile(const std::vector<std::string>& programs);

/// Whether the path lies in the directory (the directory itself included).
[[nodiscard]] bool Within(const std::string& path, const std::string& dir);

/// The package-manager command for the kinds "deb", "rpm", "arch" and "brew"; nullopt for the others.
/// `exists` tells whether a file exists (it chooses zypper over dnf for "rpm").
[[nodiscard]] std::optional<std::string> KindCommand(std::string_view kind,
                                                     const std::function<bool(const std::string&)>& exists);

}  // namespace emberline::update
