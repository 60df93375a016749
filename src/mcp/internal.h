#pragma once
// What the protocol layer and the tools of the MCP server share inside the package.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "mcp/server.h"
#include "model/types.h"

namespace emberline::mcp {

struct Server::Target {
  bool self = false;
  std::vector<std::string> sessions;
  bool spawned_by_me = false;
  bool all = false;
  std::string project;
  std::string cwd_prefix;
  std::string title_contains;
};

struct Server::World {
  std::vector<model::SessionView> sessions;
  std::optional<size_t> self;  // index into sessions
  std::string self_why;
  std::unordered_map<std::string, std::vector<int64_t>> anc;

  /// Whether the session's agent process descends from the process `pid`.
  [[nodiscard]] bool SpawnedBy(int64_t pid, const model::SessionView& s) const;
  /// The sessions the target picks, in the world's order, and the names that matched none. Throws
  /// base::Error when the target needs the session that runs the tool and there is none.
  struct Picked {
    std::vector<model::SessionView> sessions;
    std::vector<std::string> unmatched;
  };
  [[nodiscard]] Picked Pick(const Target& target) const;
};

/// The ancestry cache key of a session: its pid and start time.
[[nodiscard]] std::string AncestryKey(const model::SessionView& s);

/// One member of a tool's argument record: its name and how to read a non-null value into it.
struct ArgField {
  std::string_view name;
  std::function<void(const base::Json&)> read;
};
/// Reads the raw arguments into the fields, refusing members that match none (exactly, else without
/// regard to case). A null member counts as not given. Throws base::Error "bad arguments: %v".
void DecodeArgs(std::string_view raw, const std::vector<ArgField>& fields);
/// Field readers for the argument types; each throws base::Error for a value of another JSON type.
[[nodiscard]] ArgField BoolArg(std::string_view name, bool& out);
[[nodiscard]] ArgField NumberArg(std::string_view name, std::optional<double>& out);
[[nodiscard]] ArgField StringArg(std::string_view name, std::string& out);
[[nodiscard]] ArgField TargetArg(std::string_view name, std::optional<Server::Target>& out);

/// An object whose keys are written in byte order, whatever order they are given in.
[[nodiscard]] base::Json SortedObject(std::vector<std::pair<std::string, base::Json>> members);

/// Rounds to cents, halves away from zero.
[[nodiscard]] double Cents(double amount);
/// RFC 3339 with whole seconds in the local zone.
[[nodiscard]] std::string LocalTime(base::Time t);
/// `since`: empty for an unset time, else Ago(now - t).
[[nodiscard]] std::string Since(base::Time now, base::Time t);
/// The plan summary; null without a plan.
[[nodiscard]] base::Json Brief(const std::optional<model::Plan>& plan, base::Time now);
/// "expired" or the duration text until the cache expires; empty when the expiry is unset.
[[nodiscard]] std::string CacheExpiresIn(const model::SessionView& s, base::Time now);

/// Reads the raw members of a JSON object's text, in document order: each key (decoded) with the raw text
/// of its value. The text must be a valid JSON object.
[[nodiscard]] std::vector<std::pair<std::string, std::string_view>> RawMembers(std::string_view object);
/// The raw text of the member matching the name (exactly or without regard to case; the last wins).
[[nodiscard]] std::optional<std::string_view> RawMember(std::string_view object, std::string_view name);

}  // namespace emberline::mcp
