/*
 * Changes an environment variable on construction and restores the saved state on destruction,
 * through one shared helper.
 */
#include "base/env_guard.h"

#include <cstdlib>
#include <utility>

namespace emberline::base {
namespace {

void SetOrUnset(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

EnvGuard::EnvGuard(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate getenv's pointer; null leaves old_
  // empty.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  SetOrUnset(name_, value);
}

EnvGuard::~EnvGuard() { SetOrUnset(name_, old_); }

}  // namespace emberline::base
