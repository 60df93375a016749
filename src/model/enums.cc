/*
 * Converts the model's enumerations to and from their wire strings. One table per enumeration
 * serves both directions: ToString indexes it by the enumerator's value, and Parse searches it and
 * casts the position back. The order of each table must therefore match the declaration in the
 * header, and a new enumerator needs its string at the same place. Index 0 holds the empty string
 * for kUnset throughout.
 */
#include "model/enums.h"

#include <array>
#include <utility>

namespace emberline::model {
namespace {

// Wire strings indexed by the enumerator's value.
constexpr std::array<std::string_view, 3> kHarness = {"", "claude", "codex"};
// The sizes are written out, so surplus strings fail to compile, but a forgotten last one silently
// becomes an empty view.
constexpr std::array<std::string_view, 3> kStatus = {"", "working", "idle"};
constexpr std::array<std::string_view, 4> kReach = {"", "socket", "queue", "none"};
constexpr std::array<std::string_view, 5> kQuiet = {"", "waiting", "tool", "subagents", "other"};
constexpr std::array<std::string_view, 6> kKind = {"", "human", "assistant", "reset", "ping", "pingReply"};
constexpr std::array<std::string_view, 7> kPlanState = {"", "active", "paused", "done", "failed", "cancelled", "ended"};
constexpr std::array<std::string_view, 8> kPingState = {"",     "sending", "delivered", "seen",
                                                        "verified", "failed", "lost", "withdrawn"};
constexpr std::array<std::string_view, 3> kOutcome = {"", "saved", "wasted"};

// A value outside the table gives an empty view instead of reading past the end; a negative one
// turns into a huge size_t and fails the same test. The views point at literals and stay valid for
// the whole program.
template <class E, size_t N>
std::string_view Name(const std::array<std::string_view, N>& table, E v) noexcept {
  const auto i = static_cast<size_t>(v);
  return i < N ? table[i] : std::string_view();
}

// Exact, case-sensitive search: "idle" in kStatus is found at 2 and becomes kIdle, while "Idle"
// gives nullopt.
template <class E, size_t N>
std::optional<E> Find(const std::array<std::string_view, N>& table, std::string_view text) noexcept {
  for (size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view ToString(Harness v) noexcept { return Name(kHarness, v); }
std::string_view ToString(Status v) noexcept { return Name(kStatus, v); }
std::string_view ToString(Reach v) noexcept { return Name(kReach, v); }
std::string_view ToString(QuietCause v) noexcept { return Name(kQuiet, v); }
std::string_view ToString(ActivityKind v) noexcept { return Name(kKind, v); }
std::string_view ToString(PlanState v) noexcept { return Name(kPlanState, v); }
std::string_view ToString(PingState v) noexcept { return Name(kPingState, v); }
std::string_view ToString(Outcome v) noexcept { return Name(kOutcome, v); }

// The type argument picks the table, which matters because "failed" is both a plan state and a
// ping state.
template <> std::optional<Harness> Parse<Harness>(std::string_view t) noexcept { return Find<Harness>(kHarness, t); }
template <> std::optional<Status> Parse<Status>(std::string_view t) noexcept { return Find<Status>(kStatus, t); }
template <> std::optional<Reach> Parse<Reach>(std::string_view t) noexcept { return Find<Reach>(kReach, t); }
template <> std::optional<QuietCause> Parse<QuietCause>(std::string_view t) noexcept { return Find<QuietCause>(kQuiet, t); }
template <> std::optional<ActivityKind> Parse<ActivityKind>(std::string_view t) noexcept { return Find<ActivityKind>(kKind, t); }
template <> std::optional<PlanState> Parse<PlanState>(std::string_view t) noexcept { return Find<PlanState>(kPlanState, t); }
template <> std::optional<PingState> Parse<PingState>(std::string_view t) noexcept { return Find<PingState>(kPingState, t); }
template <> std::optional<Outcome> Parse<Outcome>(std::string_view t) noexcept { return Find<Outcome>(kOutcome, t); }

bool IsLive(PlanState s) noexcept { return s == PlanState::kActive || s == PlanState::kPaused; }

// States are listed by name, so a newly added one counts as settled until it is named here.
bool IsUnsettled(PingState s) noexcept {
  return s == PingState::kSending || s == PingState::kDelivered || s == PingState::kSeen;
}

}  // namespace emberline::model
