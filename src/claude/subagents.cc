#include "claude/subagents.h"

#include <dirent.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "claude/claude_code.h"
#include "claude/json_scan.h"
#include "tail/json_line.h"

namespace emberline::claude {

namespace ondemand = simdjson::ondemand;
using ondemand::json_type;

namespace {

constexpr int64_t kFirstWindow = int64_t{64} << 10;
constexpr int64_t kLastWindow = int64_t{4} << 20;

constexpr std::string_view kApiRequestPair = R"("type":"api-request")";
constexpr std::string_view kAssistantPair = R"("type":"assistant")";
constexpr std::string_view kUserPair = R"("type":"user")";

class DirHandle {
 public:
  explicit DirHandle(DIR* dir) : dir_(dir) {}
  ~DirHandle() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  [[nodiscard]] DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// What a subagent record says: its type, and of its message the model, the stop reason and the tool
// names of its blocks.
struct SubRecord {
  std::string_view type;
  bool has_message = false;
  std::string_view model;
  std::string_view stop_reason;
  bool any_tool = false;     // a tool_use block is among the blocks
  bool handback = false;     // one of them calls the handback tool
  bool tool_result = false;  // a tool_result block is among the blocks
};

// The blocks of a message content; a content that is no list of blocks, or a block of the wrong shape,
// gives none. False only for a broken document.
bool ReadBlocks(ondemand::value v, SubRecord& rec) {
  json_type t{};
  if (v.type().get(t) != simdjson::SUCCESS) return false;
  if (t != json_type::array) return true;
  ondemand::array blocks;
  if (v.get_array().get(blocks) != simdjson::SUCCESS) return false;
  bool valid = true;
  SubRecord found;
  const bool read =
      internal::ForEachBlock(blocks, "name", valid, [&](std::string_view type, std::string_view name) {
        if (type == words::kToolUseBlock) {
          found.any_tool = true;
          found.handback = found.handback || name == words::kHandbackTool;
        } else if (type == words::kToolResultBlock) {
          found.tool_result = true;
        }
      });
  if (!read) return false;
  if (valid) {
    rec.any_tool = found.any_tool;
    rec.handback = found.handback;
    rec.tool_result = found.tool_result;
  }
  return true;
}

// Reads subagent records; one per decision walk, reusing its buffers from line to line.
class SubReader {
 public:
  // False when the line is no readable record.
  bool Read(std::string_view line, SubRecord& rec) {
    ondemand::document doc;
    if (parser_.Iterate(line, doc) != simdjson::SUCCESS) return false;
    return internal::ReadDocument(doc, [&rec](std::string_view key, ondemand::value v) {
      if (internal::KeyIs(key, "type")) return internal::ReadString(v, rec.type);
      if (!internal::KeyIs(key, "message")) return true;
      return internal::ReadObject(v, rec.has_message, [&rec](std::string_view k, ondemand::value fv) {
        if (internal::KeyIs(k, "model")) return internal::ReadString(fv, rec.model);
        if (internal::KeyIs(k, "stop_reason")) return internal::ReadString(fv, rec.stop_reason);
        if (internal::KeyIs(k, "content")) return ReadBlocks(fv, rec);
        return true;
      });
    });
  }

 private:
  tail::LineParser parser_;
};

// Reads [start, size) of the file into buf; false on a read error. A file that shrank meanwhile gives
// what is left.
bool ReadRange(int fd, int64_t start, int64_t size, std::string& buf) {
  buf.resize(static_cast<size_t>(size - start));
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(start) + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return true;
}

}  // namespace

Subagents::Subagents(std::string_view transcript_path) : dir_(SubagentsDir(transcript_path)) {}

bool Subagents::Running(base::Time since, bool unchanged) {
  if (unchanged && last_since_ == since) return last_;
  last_ = Running(since);
  last_since_ = since;
  return last_;
}

bool Subagents::Running(base::Time since) {
  DirHandle dir(::opendir(dir_.c_str()));
  if (dir.get() == nullptr) return false;
  const int dfd = ::dirfd(dir.get());
  std::unordered_set<std::string> seen;
  bool any = false;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (entry->d_type == DT_DIR || !IsSubagentFileName(name)) continue;
    struct stat status {};
    if (::fstatat(dfd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(status.st_mode)) {
      continue;
    }
    const base::Time mod = base::Time::FromUnix(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    if (mod < since) continue;
    seen.emplace(name);
    const int64_t size = status.st_size;
    const auto cached = files_.find(std::string(name));
    const std::string path = base::JoinPath(dir_, name);
    if (cached != files_.end() && cached->second.size == size && cached->second.mod == mod) {
      // The meta file changes on its own when the user stops the subagent, which need not touch the
      // transcript: a cached "running" is checked against it again.
      if (cached->second.running && StoppedByUser(path)) cached->second.running = false;
      any = any || cached->second.running;
      continue;
    }
    const bool running = SubagentRunning(path) && !StoppedByUser(path);
    files_[std::string(name)] = SubFile{size, mod, running};
    any = any || running;
  }
  std::erase_if(files_, [&seen](const auto& item) { return !seen.contains(item.first); });
  return any;
}

bool SubagentRunning(const std::string& path) {
  const base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return false;
  const int64_t size = status.st_size;
  std::string buf;
  std::vector<std::string_view> lines;
  for (int64_t window = kFirstWindow;; window *= 4) {
    const int64_t start = std::max<int64_t>(0, size - window);
    if (!ReadRange(fd.get(), start, size, buf)) return false;
    lines.clear();
    std::string_view rest = buf;
    for (;;) {
      const size_t nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // A window that starts inside the file cuts its first line.
    const std::span<const std::string_view> whole = start > 0
                                                        ? std::span<const std::string_view>(lines).subspan(1)
                                                        : std::span<const std::string_view>(lines);
    if (const SubagentVerdict verdict = Decide(whole); verdict.decided) return verdict.running;
    if (start == 0 || window >= kLastWindow) return false;
  }
}

SubagentVerdict Decide(std::span<const std::string_view> lines) {
  SubReader reader;
  bool after_result = false;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = *it;
    if (!after_result && internal::Contains(line, kApiRequestPair)) return {true, true};
    if (!internal::Contains(line, kAssistantPair) && !internal::Contains(line, kUserPair)) continue;
    SubRecord rec;
    if (!reader.Read(line, rec) || !rec.has_message) continue;
    if (rec.type == words::kAssistant) {
      if (after_result) return {!rec.handback, true};  // the call that the later tool result answered
      if (rec.model == words::kSyntheticModel) return {false, true};
      if (rec.any_tool) return {!rec.handback, true};
      if (!rec.stop_reason.empty() && rec.stop_reason != words::kToolUseStop) return {false, true};
    } else if (rec.type == words::kUser && !after_result) {
      if (!rec.tool_result) return {true, true};  // a new prompt to the subagent
      after_result = true;
    }
  }
  return {};
}

bool StoppedByUser(const std::string& subagent_path) {
  try {
    const base::Json meta = base::ParseJson(base::ReadFile(SubagentMetaPath(subagent_path)));
    if (meta.is_null()) return false;
    if (!meta.is_object()) return false;
    const base::Json* stopped = base::FindMember(meta, "stoppedByUser");
    return stopped != nullptr && stopped->is_boolean() && stopped->get<bool>();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace emberline::claude
