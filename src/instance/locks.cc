/*
 * Keeps servers apart with flock locks: a scheduler lock for each pair of agent directories and a
 * start lock for each data directory. AcquireSchedulerLock gives up at once when the lock is held,
 * while LockStart waits. The scheduler lock's owner calls Publish to leave a JSON record beside
 * the lock file, and ReadHolder probes the recorded port before it returns that record. The lock
 * lives on the open descriptor, not in the file's existence, so lock files stay on disk and the
 * kernel frees a dead process's lock.
 */
#include "instance/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/json.h"
#include "instance/dirs.h"
#include "instance/probe.h"

namespace emberline::instance {
namespace {

constexpr auto kStartLockRetry = std::chrono::milliseconds(50);

base::Fd OpenLockFile(const std::string& path) {
  // An existing file is normal, hence no O_EXCL. O_CLOEXEC matters because a flock is shared with
  // inherited descriptors: a program started from here could otherwise keep the lock after this
  // process closes it.
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, base::kPrivateFileMode));
  if (!fd.valid()) throw base::ErrnoError("open", path, errno);
  return fd;
}

// A non-blocking exclusive lock on the open file: true when taken, false when another open file holds
// it. Throws "lock %s: %w" for any other failure.
bool TryLock(const base::Fd& fd, const std::string& path) {
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    // A signal says nothing about who holds the lock, so the call is repeated.
    if (errno == EINTR) continue;
    const base::Error cause = base::ErrnoError("flock", "", errno);
    throw base::Error::WithCause("lock " + path + ": " + cause.message(), cause);
  }
}

std::string LockBase(const std::string& lock_dir, const std::string& claude_dir,
                     const std::string& codex_dir) {
  return base::JoinPath(lock_dir, "scheduler-" + AgentDirs{claude_dir, codex_dir}.Key());
}

// A missing or null member keeps the Holder's initial value, but one of the wrong type rejects the
// whole record.
std::optional<Holder> DecodeHolder(const std::string& text) {
  const base::Json json = base::ParseJson(text);
  if (!json.is_object()) return std::nullopt;
  Holder holder;
  const base::Json* pid = base::FindMember(json, "pid");
  const base::Json* port = base::FindMember(json, "port");
  const base::Json* dir = base::FindMember(json, "dataDir");
  if (pid != nullptr && !pid->is_null()) {
    if (!pid->is_number_integer()) return std::nullopt;
    holder.pid = pid->get<int64_t>();
  }
  if (port != nullptr && !port->is_null()) {
    // The range is checked before narrowing to 16 bits, where 65537 would turn into port 1.
    if (!port->is_number_integer() || port->get<int64_t>() < 0 || port->get<int64_t>() > 65535) {
      return std::nullopt;
    }
    holder.port = static_cast<uint16_t>(port->get<int64_t>());
  }
  if (dir != nullptr && !dir->is_null()) {
    if (!dir->is_string()) return std::nullopt;
    holder.data_dir = dir->get<std::string>();
  }
  return holder;
}

}  // namespace

SchedulerLock::SchedulerLock(base::Fd file, std::string holder_path)
    : file_(std::move(file)), holder_path_(std::move(holder_path)) {}

// Release throws when closing fails, and an exception leaving a destructor would end the program,
// so it is caught here.
SchedulerLock::~SchedulerLock() {
  try {
    Release();
  } catch (const base::Error&) {
    // the lock is freed all the same
  }
}

SchedulerLock& SchedulerLock::operator=(SchedulerLock&& other) noexcept {
  // Assigning a lock to itself must not reach Release, which would give up the very lock being
  // kept.
  if (this != &other) {
    try {
      Release();
    } catch (const base::Error&) {
      // the lock is freed all the same
    }
    file_ = std::move(other.file_);
    holder_path_ = std::move(other.holder_path_);
  }
  return *this;
}

void SchedulerLock::Publish(int64_t pid, uint16_t port, const std::string& data_dir) const {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("pid");
  w.Int(pid);
  w.Key("port");
  w.Uint(port);
  w.Key("dataDir");
  w.String(data_dir);
  w.EndObject();
  // ReadHolder reads without taking the lock, so the record is replaced through WriteFileAtomic
  // instead of being written in place.
  base::WriteFileAtomic(holder_path_, w.Take(), base::kPrivateFileMode);
}

void SchedulerLock::Release() {
  // Without a held file the record must be left alone, as it may belong to another server. This
  // also makes a second Release harmless.
  if (!file_.valid()) return;
  // The holder file goes first: whoever takes the lock next never sees this server's record.
  ::unlink(holder_path_.c_str());
  if (const int err = file_.Close(); err != 0) throw base::ErrnoError("close", holder_path_, err);
}

SchedulerLock AcquireSchedulerLock(const std::string& lock_dir, const std::string& claude_dir,
                                   const std::string& codex_dir) {
  base::MakePrivateDir(lock_dir);
  const std::string base = LockBase(lock_dir, claude_dir, codex_dir);
  const std::string path = base + ".lock";
  base::Fd fd = OpenLockFile(path);
  // The SchedulerLock is built only after the lock is taken. Built earlier, its destructor would
  // delete the current holder's record when this throws.
  if (!TryLock(fd, path)) throw base::Error(ErrSchedulerBusy);
  return SchedulerLock(std::move(fd), base + ".json");
}

std::optional<Holder> ReadHolder(const base::Context& ctx, const std::string& lock_dir,
                                 const std::string& claude_dir, const std::string& codex_dir,
                                 const std::string& proc_root) {
  std::optional<Holder> holder;
  try {
    holder = DecodeHolder(base::ReadFile(LockBase(lock_dir, claude_dir, codex_dir) + ".json"));
  } catch (const base::Error&) {
    return std::nullopt;
  }
  if (!holder || holder->port == 0) return std::nullopt;
  // A server that dies without Release leaves its record behind, so the record counts only if
  // Probe finds a server on its port.
  if (!Probe(ctx, holder->port, proc_root).found) return std::nullopt;
  return holder;
}

StartLock LockStart(const base::Context& ctx, const std::string& data_dir) {
  base::MakePrivateDir(data_dir);
  const std::string path = base::JoinPath(data_dir, "start.lock");
  base::Fd fd = OpenLockFile(path);
  while (!TryLock(fd, path)) {
    // There is no time limit here beyond the context's own: the lock is tried every 50 ms until it
    // is free or SleepFor reports that the context has ended.
    if (!base::SleepFor(ctx, kStartLockRetry)) {
      throw base::Error::WithCause(
          "another program is starting the server for " + data_dir + ": " + ctx.Err()->text,
          base::Error(*ctx.Err()));
    }
  }
  return StartLock(std::move(fd));
}

}  // namespace emberline::instance
