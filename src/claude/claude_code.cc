#include "claude/claude_code.h"

#include <cstdlib>

#include "base/files.h"

namespace emberline::claude {
namespace {

constexpr std::string_view kJsonl = ".jsonl";

std::string_view WithoutJsonl(std::string_view path) {
  if (path.ends_with(kJsonl)) path.remove_suffix(kJsonl.size());
  return path;
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string DefaultConfigDir() {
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
  std::string out(cwd);
  for (char& c : out) {
    if (!IsAsciiAlnum(static_cast<unsigned char>(c))) c = '-';
  }
  return out;
}

std::string TranscriptPath(std::string_view config_dir, std::string_view cwd, std::string_view session_id) {
  std::string file(session_id);
  file += kJsonl;
  return base::JoinPath(base::JoinPath(ProjectsDir(config_dir), EncodeProjectFolder(cwd)), file);
}

std::string SubagentsDir(std::string_view transcript_path) {
  return base::JoinPath(WithoutJsonl(transcript_path), "subagents");
}

bool IsSubagentFileName(std::string_view name) noexcept {
  return name.starts_with("agent-") && name.ends_with(kJsonl);
}

std::string SubagentMetaPath(std::string_view subagent_path) {
  std::string out(WithoutJsonl(subagent_path));
  out += ".meta.json";
  return out;
}

}  // namespace emberline::claude
