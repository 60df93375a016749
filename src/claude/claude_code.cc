/*
 * Builds the names and paths under which Claude Code keeps its files, and checks the names and ids
 * that go with them. DefaultConfigDir reads the environment; the other functions depend only on
 * their arguments. A session's path grows in steps: the configuration directory leads to the
 * projects directory, TranscriptPath adds the encoded folder and the id, and SubagentsDir starts
 * from that result. TranscriptPath uses the id as given, so IsSafeSessionID has to be asked first.
 */
#include "claude/claude_code.h"

#include <cstdint>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"

namespace emberline::claude {
namespace {

constexpr std::string_view kJsonl = ".jsonl";

// The result is a view into the caller's text and lives no longer than it does. A path without the
// suffix comes back whole.
std::string_view WithoutJsonl(std::string_view path) {
  if (path.ends_with(kJsonl)) path.remove_suffix(kJsonl.size());
  return path;
}

// The longest folder name Claude Code writes before it shortens one with a hash.
constexpr size_t kMaxFolderName = 200;

bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Digits come out lowest first, so each goes in at the front: 71 gives "z", then "1z". The loop
// runs at least once, which makes 0 "0" and not an empty text.
std::string Base36(uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n != 0);
  return out;
}

}  // namespace

std::string DefaultConfigDir() {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  if (const char* dir = std::getenv(std::string(kConfigDirEnv).c_str()); dir != nullptr && *dir != '\0') {
    return dir;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return base::JoinPath(home, ".claude");
  }
  return ".claude";
}

std::string RegistryDir(std::string_view config_dir) { return base::JoinPath(config_dir, "sessions"); }

std::string RegistryFileName(int64_t pid) { return std::to_string(pid) + ".json"; }

std::string ProjectsDir(std::string_view config_dir) { return base::JoinPath(config_dir, "projects"); }

std::string EncodeProjectFolder(std::string_view cwd) {
  std::string out;
  out.reserve(cwd.size());
  uint32_t hash = 0;  // wraps as the 32-bit arithmetic of Claude Code's hash does
  // The hash takes the unit before it is replaced, so long paths that differ only in punctuation
  // still get different hash input. One byte is added per unit, so the size of the output counts
  // UTF-16 units.
  const auto unit = [&](uint32_t u) {
    hash = hash * 31 + u;
    out += u < 0x80 && IsAsciiAlnum(static_cast<unsigned char>(u)) ? static_cast<char>(u) : '-';
  };
  for (size_t i = 0; i < cwd.size();) {
    size_t size = 1;
    int32_t r = base::DecodeRune(cwd, i, size);
    if (r < 0) r = 0xFFFD;
    // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00 and so gives two dashes.
    if (r >= 0x10000) {  // a surrogate pair in UTF-16
      const auto v = static_cast<uint32_t>(r - 0x10000);
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(static_cast<uint32_t>(r));
    }
    i += size;
  }
  // A name of exactly 200 stays whole. The hash adds at most six digits, so no result exceeds 207
  // characters.
  if (out.size() > kMaxFolderName) {
    out.resize(kMaxFolderName);
    out += '-';
    // The absolute value of the signed 32-bit hash; that of INT32_MIN does not fit 32 bits.
    int64_t signed_hash = static_cast<int32_t>(hash);
    out += Base36(static_cast<uint64_t>(signed_hash < 0 ? -signed_hash : signed_hash));
  }
  return out;
}

// With "." and "/" outside the allowed set, an id such as "../x" cannot lead out of the project
// folder.
bool IsSafeSessionID(std::string_view id) noexcept {
  if (id.empty()) return false;
  for (const char c : id) {
    if (!IsAsciiAlnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

bool IsReadableSenderAddress(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = IsAsciiAlnum(static_cast<unsigned char>(c)) || c == '%' || c == ':' || c == '_' ||
                    c == '/' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string TranscriptPath(std::string_view config_dir, std::string_view cwd, std::string_view session_id) {
  std::string file(session_id);
  file += kJsonl;
  return base::JoinPath(base::JoinPath(ProjectsDir(config_dir), EncodeProjectFolder(cwd)), file);
}

std::string SubagentsDir(std::string_view transcript_path) {
  return base::JoinPath(WithoutJsonl(transcript_path), "subagents");
}

// The ending also keeps out the ".meta.json" side files.
bool IsSubagentFileName(std::string_view name) noexcept {
  return name.starts_with("agent-") && name.ends_with(kJsonl);
}

std::string SubagentMetaPath(std::string_view subagent_path) {
  std::string out(WithoutJsonl(subagent_path));
  out += ".meta.json";
  return out;
}

}  // namespace emberline::claude
