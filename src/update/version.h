#pragma once
// Release versions: three numbers and an optional pre-release, their order, and the rule that decides
// whether a release is offered as an update. Pure functions over value types; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emberline::update {

/// A release version; build metadata is not kept.
struct Version {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  /// The pre-release identifiers; empty for a release.
  std::vector<std::string> pre;

  /// -1, 0 or 1: below, equal to or above the other by release precedence.
  [[nodiscard]] int Compare(const Version& other) const;
};

/// The version of a text such as "v1.2.3-rc.1+build.7" (surrounding blanks and one leading "v"
/// allowed); nullopt when the text is not a release version.
[[nodiscard]] std::optional<Version> ParseVersion(std::string_view text);

/// Whether a program running `current` should be offered `candidate`: both are release versions, the
/// candidate is above the current one, and it is a pre-release only when the current one is.
[[nodiscard]] bool Newer(std::string_view candidate, std::string_view current);

}  // namespace emberline::update
