// The stop command: ask the running server to quit, wait until the server asked has ended, and tell of a
// server that a client started in its place meanwhile.

#include <sys/stat.h>

#include <iostream>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "client.h"
#include "commands.h"
#include "instance/dirs.h"
#include "instance/locks.h"
#include "instance/probe.h"
#include "proc/proc.h"
#include "services.h"

namespace emberline::cmd {

namespace {

using Clock = std::chrono::steady_clock;

bool Before(Clock::time_point deadline) { return Clock::now() < deadline; }

// The live holder of the scheduler lock of this user's agent directories; none when there is none or the
// directories cannot be located.
std::optional<instance::Holder> LiveHolder() {
  try {
    const instance::AgentDirs dirs = instance::CurrentAgentDirs();
    return instance::ReadHolder(base::Context::Background(), instance::LockDir(), dirs.claude, dirs.codex);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One process: its pid and its start stamp, which tells it from a later process given the same pid.
struct Process {
  int64_t pid = 0;
  std::string start;
};

// The process of the server listening on the port, as the holder file names it. Only the server that runs
// the scheduler is named there: none for a server in proxy mode.
std::optional<Process> HolderOn(uint16_t port) {
  const std::optional<instance::Holder> h = LiveHolder();
  if (!h || h->port != port || h->pid <= 0) return std::nullopt;
  Process p{h->pid, proc::StartTime(h->pid)};
  if (p.start.empty()) return std::nullopt;
  return p;
}

// Whether the process has ended: gone, its pid taken by a later process, or a zombie that only waits for
// its parent to collect its status (its files, sockets and locks are closed already).
bool Ended(const Process& p) {
  if (!proc::Alive(p.pid, p.start)) return true;
  std::string stat;
  try {
    stat = base::ReadFile("/proc/" + std::to_string(p.pid) + "/stat");
  } catch (const base::Error&) {
    return true;  // gone between the two looks
  }
  // The state follows the command name, which may hold any character but ends at the last ')'.
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  const char state = stat[paren + 2];
  return state == 'Z' || state == 'X';
}

// The data directory's port file as a file. A server starts by writing a new one (a temporary file renamed
// over the old, so another inode, and a later modification time than a file removed before it) and never
// writes its own again, so another stamp means another server.
struct PortFileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  friend bool operator==(const PortFileStamp&, const PortFileStamp&) = default;
};

std::optional<PortFileStamp> StampOf(const std::string& data_dir) {
  struct stat st {};
  if (::stat(base::JoinPath(data_dir, "port").c_str(), &st) != 0) return std::nullopt;
  return PortFileStamp{st.st_dev, st.st_ino,
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Waits until the process has ended; false when it still runs at the deadline.
bool WaitForEnd(const Process& p, Clock::time_point deadline, base::Duration poll) {
  while (!Ended(p)) {
    if (!Before(deadline)) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// For a server whose process is not known: waits until no server answers for the data directory, or one
// answers through a port file that another server wrote; false when the one asked still answers at the
// deadline.
bool WaitForSilence(const std::string& data_dir, const std::optional<PortFileStamp>& asked,
                    Clock::time_point deadline, base::Duration poll) {
  for (;;) {
    if (!instance::FindRunning(base::Context::Background(), data_dir).found) return true;
    if (asked && StampOf(data_dir) != asked) return true;
    if (!Before(deadline)) return false;
    std::this_thread::sleep_for(poll);
  }
}

// How long the start lock may stay held before a start is taken to be under way.
constexpr auto kNoStart = std::chrono::milliseconds(250);

// Waits until the data directory's start lock is free, taking it and letting go of it at once; true when
// another program still holds it at the deadline. A lock that cannot be had at all holds back no start.
bool StartHeld(const std::string& data_dir, Clock::time_point deadline) {
  const base::CancelContext until = base::WithDeadline(base::Context::Background(), deadline);
  bool held = false;
  try {
    instance::LockStart(until.ctx, data_dir).Release();
  } catch (const base::Error& e) {
    held = base::is(e, base::ErrDeadlineExceeded);
  } catch (const std::exception&) {
  }
  until.cancel();
  return held;
}

// After the server asked has gone, a server that answers for the data directory was started in its place,
// by a client such as `emberline mcp` that needed one and found none. Only a client that finds or starts
// a server holds the start lock, and it holds it until the server it starts answers: while another
// program holds it a start is under way, which is said and then waited for; with the lock free, one look
// tells. The new server's pid is the holder's once it runs the scheduler: one that started while the old
// one still held the lock takes it over at its next retry, so the holder file is read again until the
// deadline; one that forwards to the server of another data directory is never named there.
void TellOfSuccessor(std::ostream& out, const std::string& data_dir, int64_t asked_pid,
                     Clock::time_point deadline, base::Duration poll) {
  // Another stop looks at the lock the same way, which holds it for a moment: that is no start.
  if (StartHeld(data_dir, std::min(deadline, Clock::now() + kNoStart))) {
    out << "waiting for another program that is starting a server for this data directory\n" << std::flush;
    // Still starting at the deadline: look all the same.
    (void)StartHeld(data_dir, deadline);
  }
  const instance::Running r = instance::FindRunning(base::Context::Background(), data_dir);
  if (!r.found) return;
  int64_t pid = 0;
  for (;;) {
    const std::optional<instance::Holder> h = LiveHolder();
    if (h && h->port != r.port) break;
    // A holder file left behind may still name the old process beside the new server's port.
    if (h && h->pid > 0 && h->pid != asked_pid && proc::Alive(h->pid, "")) {
      pid = h->pid;
      break;
    }
    if (!Before(deadline)) break;
    std::this_thread::sleep_for(poll);
  }
  out << "another server now runs for this data directory ("
      << (pid > 0 ? "pid " + std::to_string(pid) + ", " : "") << r.base_url
      << "); a client such as emberline mcp started it\n"
      << std::flush;
}

}  // namespace

void StopServer(std::ostream& out, const Client& client, const std::string& data_dir, const Waits& waits) {
  // Who is asked is learnt before asking: the files may name a successor afterwards.
  const std::optional<Process> asked = HolderOn(client.port);
  const std::optional<PortFileStamp> port_file = StampOf(data_dir);
  // A request that breaks off, or finds no listener of this user, may meet a server that another stop
  // has asked already and that is going away: whether it is, its end tells. An answer of the server's
  // own (a supervised server's refusal) is its word.
  std::optional<base::Error> unasked;
  try {
    (void)client.Do("POST", "api/quit");
  } catch (const ApiError&) {
    throw;
  } catch (const base::Error& e) {
    unasked = e;
  }
  const Clock::time_point deadline = Clock::now() + waits.stop_limit;
  const bool gone = asked ? WaitForEnd(*asked, deadline, waits.stop_poll)
                          : WaitForSilence(data_dir, port_file, deadline, waits.stop_poll);
  if (!gone && unasked) throw *unasked;
  if (!gone) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(waits.stop_limit).count();
    throw base::Error("the server did not stop within " + std::to_string(secs) + " s");
  }
  out << "stopped\n" << std::flush;
  TellOfSuccessor(out, data_dir, asked ? asked->pid : 0, deadline, waits.stop_poll);
}

int CmdStop(const std::vector<std::string>& args) {
  return RunCommand([&] {
    base::FlagSet flags("emberline stop", std::cerr);
    auto data_dir = DataDirFlag(flags);
    ParseFlags(flags, args);  // arguments after the flags are ignored
    const std::string dir = data_dir();
    StopServer(std::cout, Connect(dir), dir);
  });
}

}  // namespace emberline::cmd
