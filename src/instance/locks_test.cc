/*
 * Pits the scheduler lock and the start lock against real rivals: forked children with open files
 * of their own, and second attempts from within the test process. A child reports over a pipe once
 * it has the lock, and parent and child then pace each other through pipes, so that most steps
 * need no guessed delay. The holder file tests publish records and read them back through
 * ReadHolder, with fake health servers standing behind the recorded ports. Everything on disk
 * lives in temporary directories made for each test.
 */
#include "instance/locks.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/error.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "instance/dirs.h"
#include "instance/test_support.h"

namespace emberline::instance {
namespace {

using ::testing::HasSubstr;

// Another process holding an exclusive lock on the file until it is let go.
class LockHolder {
 public:
  // Returns only after the child has reported, so the lock is already held when the test goes on.
  // The child opens the file after the fork, which makes the lock belong to the child alone.
  explicit LockHolder(const std::string& path) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release_), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child must drop its own copy of the write end, or its read below would never see the
      // end of the pipe.
      close(release_[1]);
      const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
      const char ok = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      // Nothing is ever written to this pipe: the read returns when the parent closes its end, in
      // Let or by dying.
      char c;
      (void)!read(release_[0], &c, 1);
      // Leaves without running the exit handlers and buffered output copied from the test process.
      _exit(0);
    }
    // With this copy closed, a child that dies before reporting makes the read below return 0
    // instead of blocking.
    close(ready[1]);
    close(release_[0]);
    char ok = 0;
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    close(ready[0]);
  }
  ~LockHolder() { Let(); }
  // Waits for the child to end, because its exit is what frees the lock; on return the file can be
  // locked at once. Later calls, the destructor's included, find pid_ at -1 and do nothing.
  void Let() {
    if (pid_ <= 0) return;
    close(release_[1]);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
};

// The member order matters: `dir` comes first because the initialisers of the paths use it.
struct Dirs {
  base::TempDir dir{"locks"};
  std::string lock_dir = dir.Join("state/locks");
  std::string claude = dir.Join("claude");
  std::string codex = dir.Join("codex");
  // The common stem of the lock file (".lock") and the holder file (".json"), spelled out here so
  // that the tests pin the names on disk.
  std::string base() const { return lock_dir + "/scheduler-" + AgentDirs{claude, codex}.Key(); }
};

TEST(LocksTest, SchedulerLockIsExclusiveBetweenProcesses) {
  Dirs d;
  // LockHolder creates the file but not its directory.
  base::MakePrivateDir(d.lock_dir);
  LockHolder other(d.base() + ".lock");
  try {
    (void)AcquireSchedulerLock(d.lock_dir, d.claude, d.codex);
    FAIL() << "took a lock another process holds";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::is(e, ErrSchedulerBusy));
    EXPECT_STREQ(e.what(), "another emberline server runs the scheduler");
  }
  other.Let();
  SchedulerLock lock = AcquireSchedulerLock(d.lock_dir, d.claude, d.codex);
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(lock.holder_path(), d.base() + ".json");
  // A second open file of this very process is refused too, also through another spelling of the paths.
  EXPECT_THROW((void)AcquireSchedulerLock(d.lock_dir, d.claude + "/", d.dir.Join("./codex")), base::Error);
  // Other agent directories have a lock of their own.
  EXPECT_TRUE(AcquireSchedulerLock(d.lock_dir, d.claude, d.dir.Join("codex2")).held());
}

TEST(LocksTest, HolderFileBytesAndReleaseOrder) {
  Dirs d;
  // The lock directory does not exist yet, so the mode checked below is the one that taking the
  // lock gave it.
  SchedulerLock lock = AcquireSchedulerLock(d.lock_dir, d.claude, d.codex);
  lock.Publish(4242, 4344, "/data/dir \"quoted\"");
  EXPECT_EQ(base::ReadFile(lock.holder_path()),
            R"({"pid":4242,"port":4344,"dataDir":"/data/dir \"quoted\""})");
  struct stat st {};
  ASSERT_EQ(stat(lock.holder_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stat(d.lock_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A process waiting for the lock reports whether the holder file still existed when it got it.
  int seen[2];
  ASSERT_EQ(pipe(seen), 0);
  const std::string lock_path = d.base() + ".lock";
  const std::string holder_path = lock.holder_path();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Drop the descriptors inherited from this process, the held lock's among them.
    for (int fd = 3; fd < 1024; ++fd) {
      // A flock lock lasts until the last descriptor of its open file is closed. An inherited copy
      // would outlive Release, and the child would wait for itself for ever. Only the pipe end for
      // the answer is kept.
      if (fd != seen[1]) close(fd);
    }
    const int fd = open(lock_path.c_str(), O_RDWR);
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) usleep(100);
    // Looked up straight after the lock is won: 'h' means the holder file was still there, 'g'
    // that it was gone.
    const char c = access(holder_path.c_str(), F_OK) == 0 ? 'h' : 'g';
    (void)!write(seen[1], &c, 1);
    _exit(0);
  }
  close(seen[1]);
  // Gives the child time to reach its polling loop, so that it is already competing when the lock
  // is released.
  usleep(20000);
  lock.Release();
  char c = 0;
  EXPECT_EQ(read(seen[0], &c, 1), 1);
  close(seen[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(c, 'g') << "the lock was free while the holder file remained";
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(base::PathExists(lock_path));  // the lock file stays
  lock.Release();                            // a second release does nothing
}

TEST(LocksTest, ReadHolderFindsOnlyALiveServerOfThisUser) {
  Dirs d;
  FakeHttpServer server(HttpReply("200 OK", R"({"name":"emberline","version":"1"})"));
  const auto read = [&](const std::string& proc = "/proc") {
    return ReadHolder(base::Context::Background(), d.lock_dir, d.claude, d.codex, proc);
  };
  EXPECT_EQ(read(), std::nullopt);  // no holder file
  SchedulerLock lock = AcquireSchedulerLock(d.lock_dir, d.claude, d.codex);
  lock.Publish(77, server.port(), "/d");
  EXPECT_EQ(read(), (Holder{77, server.port(), "/d"}));

  base::TempDir proc("proc");
  // The server still answers on this port, but the table made here lists the listener under
  // another user id, which alone must rule it out.
  WriteListenerTable(proc.path(), server.port(), geteuid() + 1);
  EXPECT_EQ(read(proc.path()), std::nullopt);

  lock.Publish(77, 0, "/d");
  EXPECT_EQ(read(), std::nullopt);
  // A record cut off in the middle, which does not decode.
  base::WriteFileAtomic(lock.holder_path(), "{\"pid\":");
  EXPECT_EQ(read(), std::nullopt);
  uint16_t gone_port = 0;
  {
    // The inner scope ends this server, leaving a port number that was real but no longer answers.
    FakeHttpServer gone(HttpReply("200 OK", R"({"name":"emberline"})"));
    gone_port = gone.port();
  }
  lock.Publish(78, gone_port, "/d");  // a crashed server's record
  EXPECT_EQ(read(), std::nullopt);
}

TEST(LocksTest, StartLockWaitsAsLongAsTheContextAllows) {
  base::TempDir dir("locks");
  const std::string data = dir.Join("data");
  base::MakePrivateDir(data);
  LockHolder other(data + "/start.lock");
  // Long enough for more than one try at 50 ms intervals, so the deadline ends a wait and not a
  // first attempt.
  auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(120));
  try {
    (void)LockStart(ctx.ctx, data);
    FAIL() << "took a start lock another process holds";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(),
              "another program is starting the server for " + data + ": context deadline exceeded");
    EXPECT_TRUE(base::is(e, base::ErrDeadlineExceeded));
  }
  ctx.cancel();

  // Let go while we wait: we get it.
  std::thread release([&] {
    // Spans about two retry intervals, so LockStart first finds the lock taken and has to try
    // again.
    usleep(100000);
    other.Let();
  });
  StartLock mine = LockStart(base::Context::Background(), data);
  release.join();
  // The lock belongs to the open file, not the process, so a second attempt from here is refused
  // as well.
  try {
    (void)LockStart(base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(60)).ctx, data);
    FAIL() << "the start lock was taken twice";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.message(), HasSubstr("another program is starting the server"));
  }
  mine.Release();
  // Succeeds only if the Release above freed the lock.
  LockStart(base::Context::Background(), data).Release();
}

}  // namespace
}  // namespace emberline::instance
