/*
 * Finds the agent's default home from the environment, with the password database as the last
 * resort for the user's directory, and builds the queue command's arguments. Nothing is cached, so
 * each call sees the current environment.
 */
#include "codex/interface.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/files.h"

namespace emberline::codex {
namespace {

std::string UserHome() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. pw_dir
  // points into buf; the return copies it.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

}  // namespace

std::string DefaultHome() {
  const std::string env(kHomeEnv);
  if (const char* home = std::getenv(env.c_str()); home != nullptr && *home != '\0') return home;
  return base::JoinPath(UserHome(), kHomeFolder);
}

std::vector<std::string> QueueArgs(std::string_view thread_id, std::string_view message) {
  return {"queue", "--thread", std::string(thread_id), "--message", std::string(message)};
}

}  // namespace emberline::codex
