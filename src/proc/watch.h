#pragma once
// Kernel signals of change, so that a discovery pass reads again only what changed: which followed files
// and folders may have changed since they were last read (inotify on their folders), and which followed
// processes have ended (pidfd). Every answer errs on the side of "read it again": a path that cannot be
// watched (no inotify, the watch limit reached, a folder that does not exist yet), lost events (the
// kernel's queue overflowed) and a watched folder that was removed or moved all count as changed.
// Not thread-safe: one user at a time (a source's scan).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace emberline::proc {

/// Follows files and folders through inotify watches on folders. A followed file is seen through its
/// folder (created, removed, renamed, written, its status changed), so its replacement shows as well as a
/// write; a followed folder changes with any of its entries and with itself. Writes through another hard
/// link of a file, changes of a symbolic link on the way to a path and changes on network file systems
/// are not seen: a user that must see them reads everything again now and then.
class FileWatch {
 public:
  /// One follow of one path; 0 is none.
  using Handle = int64_t;

  /// Opens an inotify instance; without one, every path counts as changed on every look.
  FileWatch();
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  FileWatch(FileWatch&&) = delete;
  FileWatch& operator=(FileWatch&&) = delete;

  /// Whether the kernel's signals are to be had at all.
  [[nodiscard]] bool Usable() const noexcept { return fd_ >= 0; }

  /// Starts following a file (`folder` false) or a folder (`folder` true). The new follow counts as
  /// changed until its first TakeChanged, so its user reads the path once after the watch is set.
  [[nodiscard]] Handle Follow(const std::string& path, bool folder);
  /// Stops following; a handle of 0 or one already dropped is ignored.
  void Drop(Handle handle);

  /// Takes in the events the kernel queued since the last call.
  void Poll();
  /// Whether the path of the handle may have changed since the previous call that answered for it (or
  /// since Follow): true when a signal came, when it cannot be watched or signals were lost; the user then
  /// reads the path. Tries again to set a watch that could not be set or was lost. An unknown handle
  /// answers true.
  [[nodiscard]] bool TakeChanged(Handle handle);

  /// The number of folders watched, for tests.
  [[nodiscard]] size_t Watches() const noexcept { return by_wd_.size(); }

 private:
  struct Follower {
    std::string path;
    std::string folder;  // the watched folder: the path itself for a folder, else its parent
    std::string name;    // the entry in the folder; empty for a folder
    bool changed = true;
  };
  struct Watch {
    int wd = -1;  // -1 while it could not be set
    std::unordered_set<Handle> followers;
  };

  /// Sets the folder's watch when it has none; false when it cannot be set.
  bool Arm(Watch& watch, const std::string& folder);
  void MarkAll(const Watch& watch);
  void Lose(const std::string& folder);

  int fd_ = -1;
  Handle next_ = 1;
  std::unordered_map<Handle, Follower> followers_;
  std::unordered_map<std::string, Watch> by_folder_;
  std::unordered_map<int, std::string> by_wd_;  // live watches: descriptor to folder
  std::vector<char> events_;                    // read buffer of Poll
};

/// Follows processes through pidfds in one epoll set: after Poll, Ended says which of them have ended,
/// without a system call per process. Where pidfds are not to be had, every process counts as possibly
/// ended, so its user asks the process table as before.
class ProcessWatch {
 public:
  ProcessWatch();
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  ProcessWatch(ProcessWatch&&) = delete;
  ProcessWatch& operator=(ProcessWatch&&) = delete;

  /// Follows the process that has the pid now; false when it cannot (no such process, no pidfd). A pid
  /// already followed is followed on.
  bool Follow(int64_t pid);
  /// Whether the followed process has ended by now (one system call); true for a pid not followed.
  [[nodiscard]] bool EndedNow(int64_t pid) const;
  /// Forgets the pid.
  void Drop(int64_t pid);
  /// Takes in which followed processes ended since the last call; they are no longer followed.
  void Poll();
  /// Whether the pid is followed and its process has not ended as of the last Poll.
  [[nodiscard]] bool Running(int64_t pid) const;
  /// Every followed pid.
  [[nodiscard]] std::vector<int64_t> Pids() const;

 private:
  int epoll_ = -1;
  std::unordered_map<int64_t, int> fds_;  // pid to pidfd
};

}  // namespace emberline::proc
