#pragma once
// An environment variable changed for a scope, for tests. Not thread-safe: the environment belongs to
// the whole process, so change it only while no other thread reads it.

#include <optional>
#include <string>

namespace emberline::base {

/// Sets the variable to the value (or, with none, unsets it) for the life of the guard; the destructor
/// puts back what was there before, or unsets the variable when nothing was.
class EnvGuard {
 public:
  EnvGuard(std::string name, const std::optional<std::string>& value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const std::string name_;
  std::optional<std::string> old_;
};

}  // namespace emberline::base
