/*
 * Hands over from one process to its successor. Relaunch copies the environment, marks it with
 * this process's id and passes it to StartDetached, which spawns the program cut off from this
 * process's session, descriptors and signal settings. In the new process, WaitForPredecessor looks
 * for that mark through RelaunchedBy, removes it and repeats the caller's attempt until it
 * succeeds or time runs out. The environment variable is the only link between the two sides.
 */
#include "update/relaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/error.h"
#include "base/process.h"

namespace emberline::update {
namespace {

constexpr auto kTryEvery = std::chrono::milliseconds(100);

std::string WorkingDir() {
  char buf[4096];
  // Empty on failure, for example when the directory was deleted; StartDetached then adds no
  // directory change and the child inherits the current one.
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace

void StartDetached(const DetachedCommand& command) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int err = ::posix_spawn_file_actions_init(&actions); err != 0)
    throw base::ErrnoError("start", command.program, err);
  if (int err = ::posix_spawnattr_init(&attr); err != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    throw base::ErrnoError("start", command.program, err);
  }
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  // The posix_spawn calls return their error number instead of setting errno. The first failure
  // skips the remaining steps, so both objects are destroyed in one place before the throw.
  int err = 0;
  for (int fd = 0; fd <= 2 && err == 0; ++fd)
    err = ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // File actions run in the order they were added: descriptors 0 to 2 are reopened first, then
  // everything from 3 up is closed.
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (err == 0 && !command.dir.empty())
    err = ::posix_spawn_file_actions_addchdir_np(&actions, command.dir.c_str());
  // A session of its own: the child outlives this process and its terminal.
  if (err == 0)
    err = ::posix_spawnattr_setflags(&attr,
                                     POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // A signal mask survives exec, so without this the child would keep whatever signals the calling
  // thread has blocked.
  if (err == 0) err = ::posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals also stay ignored across exec unless they are reset. This set and the mask
  // take effect only through the flags above.
  if (err == 0) err = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (err == 0) {
    std::vector<std::string> argv_texts{command.program};
    argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
    // posix_spawn takes pointers to mutable text, so the arrays are built from local copies that
    // live until the call returns.
    std::vector<std::string> env_texts = command.env;
    std::vector<char*> argv = base::CStrings(argv_texts);
    std::vector<char*> envp = base::CStrings(env_texts);
    pid_t pid = -1;
    err = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) throw base::ErrnoError("start", command.program, err);
}

void Relaunch(const std::string& program, const std::vector<std::string>& args) {
  DetachedCommand command{.program = program, .args = args, .env = {}, .dir = WorkingDir()};
  const std::string prefix = std::string(kRelaunchedByVar) + "=";
  for (std::string& entry : base::Environ()) {
    // An inherited entry is dropped, because with two entries of the same name a look-up could
    // find the old id. The "=" in the prefix spares variables whose names merely begin alike.
    if (!entry.starts_with(prefix)) command.env.push_back(std::move(entry));
  }
  command.env.push_back(prefix + std::to_string(::getpid()));
  StartDetached(command);
}

std::optional<pid_t> RelaunchedBy() {
  const char* value = std::getenv(kRelaunchedByVar);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be consumed: "12x" parses as 12 but stops at the "x". A sign passes the
  // parser, so "-4" is caught by the range check.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool WaitForPredecessor(const base::Context& ctx, const std::function<bool()>& attempt,
                        base::Duration limit) {
  // Must come before the variable is removed, since RelaunchedBy reads it.
  if (!RelaunchedBy()) return true;
  ::unsetenv(kRelaunchedByVar);
  const base::CancelContext wait = base::WithTimeout(ctx, limit);
  bool held = attempt();
  auto next = std::chrono::steady_clock::now() + kTryEvery;
  while (!held) {
    // Time already spent in `attempt` counts towards the interval: after a 30 ms try only about 70
    // ms are left. A try longer than the interval makes this negative, hence the clamp to zero
    // below.
    const auto left = next - std::chrono::steady_clock::now();
    if (wait.ctx.WaitFor(std::max(left, decltype(left)::zero()))) {
      // The wait has ended, but the lock may have come free since the previous try, so one more
      // decides the result.
      held = attempt();
      break;
    }
    held = attempt();
    // Advances from the planned time, not from now, so short delays do not add up.
    next += kTryEvery;
    // A tick that came late does not bunch the next ones up, as a ticker drops the ticks it missed.
    if (const auto now = std::chrono::steady_clock::now(); next < now) next = now + kTryEvery;
  }
  wait.cancel();
  return held;
}

}  // namespace emberline::update
