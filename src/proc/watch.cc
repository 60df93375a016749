#include "proc/watch.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/files.h"

namespace emberline::proc {
namespace {

// What changes a folder or one of its entries. IN_MODIFY covers appends; IN_ATTRIB a changed mode or
// time; the rest the entries coming, going and being renamed, and the folder itself going.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Events whose folder is gone or no longer watched.
constexpr uint32_t kLostEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

constexpr size_t kEventBuffer = 64 * 1024;

}  // namespace

FileWatch::FileWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FileWatch::~FileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

FileWatch::Handle FileWatch::Follow(const std::string& path, bool folder) {
  const Handle h = next_++;
  Follower f;
  f.path = path;
  if (folder) {
    f.folder = path;
  } else {
    f.folder = base::DirName(path);
    f.name = base::BaseName(path);
  }
  Watch& w = by_folder_[f.folder];
  w.followers.insert(h);
  Arm(w, f.folder);
  followers_.emplace(h, std::move(f));
  return h;
}

void FileWatch::Drop(Handle handle) {
  const auto it = followers_.find(handle);
  if (it == followers_.end()) return;
  const auto w = by_folder_.find(it->second.folder);
  followers_.erase(it);
  if (w == by_folder_.end()) return;
  w->second.followers.erase(handle);
  if (!w->second.followers.empty()) return;
  if (w->second.wd >= 0) {
    ::inotify_rm_watch(fd_, w->second.wd);
    by_wd_.erase(w->second.wd);
  }
  by_folder_.erase(w);
}

bool FileWatch::Arm(Watch& watch, const std::string& folder) {
  if (watch.wd >= 0) return true;
  if (fd_ < 0 || folder.empty()) return false;
  const int wd = ::inotify_add_watch(fd_, folder.c_str(), kFolderEvents);
  if (wd < 0) return false;  // missing, not a folder, or the watch limit reached
  // Two paths of one folder (through a link) share the kernel's watch: the later one takes it over, and
  // the earlier one then reads on every look.
  if (const auto other = by_wd_.find(wd); other != by_wd_.end() && other->second != folder) {
    if (const auto o = by_folder_.find(other->second); o != by_folder_.end()) {
      o->second.wd = -1;
      MarkAll(o->second);
    }
  }
  watch.wd = wd;
  by_wd_[wd] = folder;
  // Nothing was watched until now: whatever the followers saw before may be out of date.
  MarkAll(watch);
  return true;
}

void FileWatch::MarkAll(const Watch& watch) {
  for (const Handle h : watch.followers) {
    if (const auto f = followers_.find(h); f != followers_.end()) f->second.changed = true;
  }
}

void FileWatch::Lose(const std::string& folder) {
  const auto w = by_folder_.find(folder);
  if (w == by_folder_.end()) return;
  if (w->second.wd >= 0) by_wd_.erase(w->second.wd);
  w->second.wd = -1;
  MarkAll(w->second);
}

void FileWatch::Poll() {
  if (fd_ < 0) return;
  events_.resize(kEventBuffer);
  for (;;) {
    const ssize_t n = ::read(fd_, events_.data(), events_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: nothing more queued
    for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
      inotify_event ev{};
      std::memcpy(&ev, events_.data() + at, sizeof ev);
      const char* name = events_.data() + at + sizeof ev;
      at += sizeof ev + ev.len;
      if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        // Events were lost: everything counts as changed.
        for (auto& [h, f] : followers_) f.changed = true;
        continue;
      }
      const auto folder = by_wd_.find(ev.wd);
      if (folder == by_wd_.end()) continue;
      if ((ev.mask & kLostEvents) != 0) {
        if ((ev.mask & IN_IGNORED) == 0) ::inotify_rm_watch(fd_, ev.wd);
        Lose(folder->second);
        continue;
      }
      const auto w = by_folder_.find(folder->second);
      if (w == by_folder_.end()) continue;
      const std::string_view entry(name, ev.len > 0 ? ::strnlen(name, ev.len) : 0);
      for (const Handle h : w->second.followers) {
        const auto f = followers_.find(h);
        if (f == followers_.end()) continue;
        // A folder changes with any of its entries; a file with events that name it.
        if (f->second.name.empty() || f->second.name == entry) f->second.changed = true;
      }
    }
  }
  // The buffer is wanted only while events are read.
  std::vector<char>().swap(events_);
}

bool FileWatch::TakeChanged(Handle handle) {
  const auto f = followers_.find(handle);
  if (f == followers_.end()) return true;
  const auto w = by_folder_.find(f->second.folder);
  // A lost watch is set again now; the path is read after that, so nothing slips between the two.
  const bool armed = w != by_folder_.end() && Arm(w->second, f->second.folder);
  const bool changed = f->second.changed || !armed;
  f->second.changed = false;
  return changed;
}

ProcessWatch::ProcessWatch() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

ProcessWatch::~ProcessWatch() {
  for (const auto& [pid, fd] : fds_) ::close(fd);
  if (epoll_ >= 0) ::close(epoll_);
}

bool ProcessWatch::Follow(int64_t pid) {
  if (fds_.contains(pid)) return true;
  if (epoll_ < 0 || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = static_cast<uint64_t>(pid);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    return false;
  }
  fds_.emplace(pid, fd);
  return true;
}

bool ProcessWatch::EndedNow(int64_t pid) const {
  const auto it = fds_.find(pid);
  if (it == fds_.end()) return true;
  pollfd p{it->second, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

void ProcessWatch::Drop(int64_t pid) {
  const auto it = fds_.find(pid);
  if (it == fds_.end()) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second, nullptr);
  ::close(it->second);
  fds_.erase(it);
}

void ProcessWatch::Poll() {
  if (epoll_ < 0 || fds_.empty()) return;
  epoll_event ready[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_, ready, 64, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) Drop(static_cast<int64_t>(ready[i].data.u64));
    if (n < 64) return;
  }
}

bool ProcessWatch::Running(int64_t pid) const { return fds_.contains(pid); }

std::vector<int64_t> ProcessWatch::Pids() const {
  std::vector<int64_t> out;
  out.reserve(fds_.size());
  for (const auto& [pid, fd] : fds_) out.push_back(pid);
  return out;
}

}  // namespace emberline::proc
