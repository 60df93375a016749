#include "experiment/experiment.h"

#include <array>
#include <string>

#include "base/hash.h"

namespace emberline::experiment {
namespace {

constexpr std::array<Experiment, 1> kExperiments{{
    {"busy-ping-subagents-1", model::QuietCause::kSubagents,
     "Ping while the main agent waits for background sub-agents"},
}};

void AppendField(std::string& bytes, std::string_view field) {
  bytes += field;
  bytes += '\0';
}

}  // namespace

std::optional<Experiment> ForCause(model::QuietCause cause) noexcept {
  for (const Experiment& e : kExperiments) {
    if (e.cause == cause) return e;
  }
  return std::nullopt;
}

std::string_view Arm(std::string_view salt, std::string_view key, const base::Time& quiet_from,
                     std::string_view name) {
  std::string bytes;
  bytes.reserve(salt.size() + key.size() + name.size() + 24);
  AppendField(bytes, salt);
  AppendField(bytes, key);
  AppendField(bytes, std::to_string(quiet_from.UnixMilli()));
  AppendField(bytes, name);
  const base::Sha256Digest digest = base::Sha256(bytes);
  // The lowest bit of the big-endian number formed by the first 8 bytes is the lowest bit of the 8th.
  return (digest[7] & 1) != 0 ? kArmPing : kArmHold;
}

}  // namespace emberline::experiment
