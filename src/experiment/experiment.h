#pragma once
// The experiments built into the program and the assignment of a quiet period to an arm. Pure
// functions over constant data; thread-safe.

#include <optional>
#include <string_view>

#include "base/time.h"
#include "model/enums.h"

namespace emberline::experiment {

/// The treatment arm: experiment pings are sent during the quiet period.
inline constexpr std::string_view kArmPing = "ping";
/// The control arm: nothing is sent.
inline constexpr std::string_view kArmHold = "hold";

/// One experiment: which quiet periods it enrols and what it asks.
struct Experiment {
  std::string_view name;
  model::QuietCause cause = model::QuietCause::kUnset;  // the quiet cause whose periods it enrols
  std::string_view description;
};

/// The first experiment that enrols quiet periods of the cause; empty when none does.
[[nodiscard]] std::optional<Experiment> ForCause(model::QuietCause cause) noexcept;

/// The arm of one quiet period: "ping" or "hold". SHA-256 over the salt, the session key, the quiet
/// start in Unix milliseconds (decimal, "-" before 1970) and the experiment's name, each followed by a
/// zero byte; the arm is "ping" when the first 8 bytes of the digest, read as a big-endian number, are
/// odd. The same inputs always give the same arm.
[[nodiscard]] std::string_view Arm(std::string_view salt, std::string_view key, const base::Time& quiet_from,
                                   std::string_view name);

}  // namespace emberline::experiment
