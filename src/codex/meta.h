#pragma once
// The agent's thread metadata: rows of the "threads" table of its state database, read with only the
// columns the table has, and the session index, which maps thread ids to the names users gave them.
// ReadThreadMeta is a plain function; NameIndex is thread-safe (Poll by one task at a time).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "tail/tailer.h"

namespace emberline::tail {
class LineParser;
}  // namespace emberline::tail

namespace emberline::codex {

/// One thread's row of the state database. A NULL or missing column reads as empty.
struct ThreadMeta {
  std::string rollout_path;
  std::string cwd;
  std::string title;
  std::string name;
  std::string first_user_message;
  std::string model;
  /// From "created_at_ms" (Unix milliseconds), else "created_at" (Unix seconds), each only when it holds
  /// a positive decimal number; zero otherwise.
  base::Time created_at;
  /// "agent_role" or "agent_nickname" is not empty: the thread is a subagent's.
  bool subagent = false;

  /// Whether every field is empty, as for a thread without a row.
  [[nodiscard]] bool Empty() const noexcept { return *this == ThreadMeta{}; }

  friend bool operator==(const ThreadMeta&, const ThreadMeta&) = default;
};

/// The rows read, by lower-cased thread id, and what stopped the reading, if anything.
struct ThreadMetaResult {
  std::unordered_map<std::string, ThreadMeta> threads;
  std::optional<base::Error> error;
};

/// The rows of the given threads from the home's state database, in one query, with the database
/// opened read-only for this call only. The ids are matched as given. A missing database, an empty id
/// list and a database without a "threads" table (or without its "id" column) give no rows and no error.
/// Errors of the open and the query come with no rows; an error while reading rows comes with the rows
/// read before it. The context's end stops the query with the context's kind.
[[nodiscard]] ThreadMetaResult ReadThreadMeta(const base::Context& ctx, const std::string& home,
                                              const std::vector<std::string>& ids);

/// Follows a Codex home's session index. Later lines for an id replace earlier ones; a replaced or
/// shortened file starts the map over. Lines are applied as they are read, with no publish step.
class NameIndex : public tail::Handler {
 public:
  /// Nothing is read yet.
  explicit NameIndex(const std::string& home);
  ~NameIndex() override;
  NameIndex(const NameIndex&) = delete;
  NameIndex& operator=(const NameIndex&) = delete;
  NameIndex(NameIndex&&) = delete;
  NameIndex& operator=(NameIndex&&) = delete;

  /// Reads what the index gained (Poll of the Tailer: a missing file is an error of kind
  /// base::ErrNotExist).
  tail::PollResult Poll();
  /// The thread's name; empty when it is unknown. The id is given in lower case.
  [[nodiscard]] std::string Name(std::string_view id) const;

  void Line(std::string_view line) override;
  void Reset() override;

 private:
  // Used only by Line, whose calls never overlap, and by Poll once no read runs.
  const std::unique_ptr<tail::LineParser> parser_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> names_;  // lower-cased thread id to name

  // Last: destroyed first, so that no background read outlives the map.
  tail::Tailer tl_;
};

}  // namespace emberline::codex
