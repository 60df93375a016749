/*
 * Works out how the running copy was installed by letting later sources override earlier ones. The
 * profile's kind comes first, then a kind file found near the program, then the AppImage variables
 * of the environment. DetectInstall gathers the real inputs and passes them to DetectInstallFrom,
 * which takes the environment as a function and reads the disk only to resolve links and look for
 * kind files. Failures along the way turn into empty text or a fallback kind instead of reaching
 * the caller. KindCommand then maps a kind to the command line a user can run.
 */
#include "update/kind.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "distro/distro.h"

namespace emberline::update {

namespace {

// IsKind accepts exactly these entries, so a kind left out here is rejected in profiles and kind
// files alike. Keep the count equal to the entries: a larger one adds an empty entry and makes
// empty text a valid kind.
constexpr std::array<std::string_view, 10> kKinds = {
    kKindDeb,      kKindRpm,          kKindArch, kKindBrew, kKindArchive, kKindAppImage, kKindWindowsPortable,
    kKindMacosPkg, kKindWindowsSetup, kKindDev};

// The path with symbolic links resolved; the path itself when that fails.
std::string Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// The running program as the system reports it; empty when it cannot tell.
std::string ProgramPath() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path silently, so a result that fills the buffer may be incomplete and
  // counts as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string KindIn(const std::string& file) {
  try {
    const std::string text(base::TrimSpace(base::ReadFile(file)));
    // Unknown text gives the same empty result as an unreadable file, so ReadKindFile moves on to
    // its next candidate in both cases.
    return IsKind(text) ? text : "";
  } catch (const std::exception&) {
    return "";
  }
}

// lexically_normal keeps a trailing slash, so it is stripped here to make "/a/b/" and "/a/b"
// equal; the size check preserves the root "/".
std::filesystem::path Clean(const std::string& p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? std::filesystem::path(".") : std::filesystem::path(s);
}

}  // namespace

bool IsKind(std::string_view text) {
  for (std::string_view k : kKinds) {
    if (k == text) return true;
  }
  return false;
}

std::string ReadKindFile(const std::vector<std::string>& programs) {
  for (const std::string& program : programs) {
    if (program.empty()) continue;
    // For "/opt/app/bin/emberline" this tries "/opt/app/bin/install-kind", then
    // "/opt/app/libexec/install-kind", before going to the next program.
    const std::string dir = base::DirName(program);
    for (const std::string& file :
         {base::JoinPath(dir, "install-kind"),
          base::JoinPath(base::JoinPath(base::DirName(dir), "libexec"), "install-kind")}) {
      if (std::string kind = KindIn(file); !kind.empty()) return kind;
    }
  }
  return "";
}

bool Within(const std::string& path, const std::string& dir) {
  const std::filesystem::path p = Clean(path);
  const std::filesystem::path d = Clean(dir);
  if (p.is_absolute() != d.is_absolute()) return false;
  // The comparison goes by whole path elements: "/a/bc" against "/a/b" gives "../bc", which is
  // outside, although the text shares a prefix.
  const std::string rel = p.lexically_relative(d).string();
  if (rel.empty()) return false;
  // The slash in "../" matters: a file named "..b" inside the directory also starts with two dots.
  return rel != ".." && !rel.starts_with("../") && !std::filesystem::path(rel).is_absolute();
}

Install DetectInstallFrom(std::string_view profile_kind, const std::string& program,
                          const std::function<std::string(const std::string&)>& getenv) {
  Install in;
  const std::string resolved = program.empty() ? "" : Resolve(program);
  in.exe = resolved;
  in.target = resolved;
  in.kind = IsKind(profile_kind) ? std::string(profile_kind) : std::string(kKindDev);
  if (!resolved.empty()) {
    // The resolved path goes first, so a kind file near the real program beats one near the link
    // that points to it.
    if (std::string kind = ReadKindFile({resolved, program}); !kind.empty()) in.kind = kind;
  }
  if (const std::string appimage = getenv("APPIMAGE"); !appimage.empty()) {
    std::string appdir = getenv("APPDIR");
    // The program path has its links resolved, so the mount directory needs the same treatment
    // before the two can be compared.
    if (!appdir.empty()) appdir = Resolve(appdir);
    // Child processes inherit APPIMAGE, so the variable alone proves nothing about this program.
    // With APPDIR set, the location decides; without it, the kind must already be "appimage".
    if ((!appdir.empty() && Within(resolved, appdir)) || (appdir.empty() && in.kind == kKindAppImage)) {
      in.kind = kKindAppImage;
      in.target = appimage;
    }
  }
  return in;
}

Install DetectInstall() {
  return DetectInstallFrom(distro::Current().install_kind, ProgramPath(), [](const std::string& name) {
    // A std::string must not be built from a null pointer, so an unset variable becomes empty
    // text.
    const char* v = std::getenv(name.c_str());
    return std::string(v == nullptr ? "" : v);
  });
}

std::optional<std::string> KindCommand(std::string_view kind,
                                       const std::function<bool(const std::string&)>& exists) {
  if (kind == kKindDeb) return "sudo apt update && sudo apt install --only-upgrade emberline";
  if (kind == kKindRpm) {
    // Only this kind consults `exists`; without zypper at that path the answer is the dnf command.
    return exists("/usr/bin/zypper") ? "sudo zypper update emberline"
                                     : "sudo dnf upgrade --refresh emberline";
  }
  if (kind == kKindArch) return "sudo pacman -Syu emberline";
  if (kind == kKindBrew) return "brew upgrade emberline";
  return std::nullopt;
}

}  // namespace emberline::update
