#pragma once
// The string enumerations shared by the whole system, each with its one table of wire strings.
// JSON, the database and logs use only the wire strings. Pure; thread-safe.

#include <optional>
#include <string_view>

namespace emberline::model {

/// Which agent runs a session. kUnset ("") is what an adapter may leave for the scheduler to fill.
enum class Harness { kUnset, kClaude, kCodex };
/// "working" or "idle".
enum class Status { kUnset, kWorking, kIdle };
/// How a ping can reach a session.
enum class Reach { kUnset, kSocket, kQueue, kNone };
/// Why a working session shows no progress; kUnset ("") when it is not quiet.
enum class QuietCause { kUnset, kWaiting, kTool, kSubagents, kOther };
/// What a transcript record is.
enum class ActivityKind { kUnset, kHuman, kAssistant, kReset, kPing, kPingReply };
/// "active" and "paused" are live; the other four are final.
enum class PlanState { kUnset, kActive, kPaused, kDone, kFailed, kCancelled, kEnded };
/// "sending", "delivered" and "seen" are unsettled.
enum class PingState { kUnset, kSending, kDelivered, kSeen, kVerified, kFailed, kLost, kWithdrawn };
/// "saved" or "wasted".
enum class Outcome { kUnset, kSaved, kWasted };

[[nodiscard]] std::string_view ToString(Harness v) noexcept;
[[nodiscard]] std::string_view ToString(Status v) noexcept;
[[nodiscard]] std::string_view ToString(Reach v) noexcept;
[[nodiscard]] std::string_view ToString(QuietCause v) noexcept;
[[nodiscard]] std::string_view ToString(ActivityKind v) noexcept;
[[nodiscard]] std::string_view ToString(PlanState v) noexcept;
[[nodiscard]] std::string_view ToString(PingState v) noexcept;
[[nodiscard]] std::string_view ToString(Outcome v) noexcept;

/// The value for a wire string ("" gives kUnset); empty for a text that is not one of the values.
template <class E>
[[nodiscard]] std::optional<E> Parse(std::string_view text) noexcept;

template <> std::optional<Harness> Parse<Harness>(std::string_view text) noexcept;
template <> std::optional<Status> Parse<Status>(std::string_view text) noexcept;
template <> std::optional<Reach> Parse<Reach>(std::string_view text) noexcept;
template <> std::optional<QuietCause> Parse<QuietCause>(std::string_view text) noexcept;
template <> std::optional<ActivityKind> Parse<ActivityKind>(std::string_view text) noexcept;
template <> std::optional<PlanState> Parse<PlanState>(std::string_view text) noexcept;
template <> std::optional<PingState> Parse<PingState>(std::string_view text) noexcept;
template <> std::optional<Outcome> Parse<Outcome>(std::string_view text) noexcept;

/// "active" or "paused".
[[nodiscard]] bool IsLive(PlanState s) noexcept;
/// "sending", "delivered" or "seen".
[[nodiscard]] bool IsUnsettled(PingState s) noexcept;

/// The ended-by values of a ledger entry (a plain string in records and rows).
inline constexpr std::string_view kEndedReturned = "returned";
inline constexpr std::string_view kEndedInvalidated = "invalidated";
inline constexpr std::string_view kEndedCold = "cold";
inline constexpr std::string_view kEndedExpired = "expired";
inline constexpr std::string_view kEndedCancelled = "cancelled";
inline constexpr std::string_view kEndedSwitched = "switched";
inline constexpr std::string_view kEndedExited = "exited";

}  // namespace emberline::model
