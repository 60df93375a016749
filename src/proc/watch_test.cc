/*
 * Runs FileWatch and ProcessWatch against the real kernel, with files in a temporary directory and
 * a forked child, and Lister against a process table made of plain files. The file and lister
 * tests are driven by tables of steps: each step changes the tree, then one look is compared with
 * the expected flags or with a full list from Table. State carries over from step to step, so the
 * order of the rows is part of each test.
 */
#include "proc/watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "base/temp_dir.h"
#include "proc/proc.h"

namespace emberline::proc {
namespace {

namespace fs = std::filesystem;
using Handle = FileWatch::Handle;

// The temporary stream closes at the end of the statement, so the write's events are queued before
// a caller polls. A given mode replaces truncation rather than adding to it, which lets an append
// keep the old text.
void Write(const std::string& path, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(path, std::ios::binary | std::ios::out | mode) << text;
}

class FileWatchTest : public ::testing::Test {
 protected:
  // Whether each handle is signalled, after taking in the kernel's events.
  std::vector<bool> Look(const std::vector<Handle>& handles) {
    // Poll has to come first, since TakeChanged reports marks that Poll has set. TakeChanged also
    // clears them, so each look shows only what happened after the one before.
    w_.Poll();
    std::vector<bool> out;
    for (const Handle h : handles) out.push_back(w_.TakeChanged(h));
    return out;
  }

  // Declared before the watch, so that the watch is destroyed first and closes its inotify
  // descriptor while the directory object still exists.
  base::TempDir dir_{"watch-test"};
  FileWatch w_;
};

TEST_F(FileWatchTest, SignalsWhatChangesAFileOrAFolder) {
  ASSERT_TRUE(w_.Usable());
  const std::string a = dir_.Join("a.jsonl");
  const std::string b = dir_.Join("b.jsonl");
  const std::string other = dir_.Join("other");
  fs::create_directories(other);
  Write(a, "1\n");
  Write(b, "1\n");
  const Handle ha = w_.Follow(a, false);
  const Handle hb = w_.Follow(b, false);
  const Handle hdir = w_.Follow(dir_.path(), true);
  const Handle hother = w_.Follow(other, true);
  // Both files and the followed folder share the watch on the temporary directory; the second
  // watch belongs to the other folder.
  EXPECT_EQ(w_.Watches(), 2u) << "one watch per folder";

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<bool> want;  // a, b, the folder, the other folder
  };
  // When the other folder comes back, its creation is an event in the first folder, which marks
  // hdir. The look then asks for hother, whose TakeChanged sets the watch again and marks it,
  // giving {false, false, true, true}. The last row finds the watch in place and nothing queued.
  const std::vector<Step> steps = {
      {"a new follow is read once", [] {}, {true, true, true, true}},
      {"nothing happened", [] {}, {false, false, false, false}},
      {"an append", [&] { Write(a, "2\n", std::ios::app); }, {true, false, true, false}},
      {"a new entry beside them", [&] { Write(dir_.Join("c"), ""); }, {false, false, true, false}},
      {"a replacement",
       [&] {
         // The new text is written under another name, so only the rename carries the name of b.
         // That is enough to mark hb, and ha stays unmarked.
         Write(dir_.Join("b.new"), "x\n");
         fs::rename(dir_.Join("b.new"), b);
       },
       {false, true, true, false}},
      {"a changed mode", [&] { fs::permissions(a, fs::perms::owner_read); }, {true, false, true, false}},
      {"a removal", [&] { fs::remove(b); }, {false, true, true, false}},
      {"an entry of the other folder", [&] { Write(other + "/x", ""); }, {false, false, false, true}},
      // The other folder is an entry of the first one.
      {"the other folder goes", [&] { fs::remove_all(other); }, {false, false, true, true}},
      // Not watched while it is missing: signalled on every look.
      {"the other folder is missing", [] {}, {false, false, false, true}},
      {"and comes back", [&] { fs::create_directories(other); }, {false, false, true, true}},
      {"watched again", [] {}, {false, false, false, false}},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(Look({ha, hb, hdir, hother}), step.want) << step.what;
  }

  // A signal waits for its follower, however many polls come between.
  Write(a, "3\n", std::ios::app);
  // The first poll sets the mark; the second finds an empty queue and leaves it, because only
  // TakeChanged clears a mark.
  w_.Poll();
  w_.Poll();
  EXPECT_TRUE(w_.TakeChanged(ha));
  EXPECT_FALSE(w_.TakeChanged(ha));

  w_.Drop(ha);
  w_.Drop(hb);
  w_.Drop(hdir);
  EXPECT_TRUE(w_.TakeChanged(ha)) << "a dropped handle is unknown";
  // The watch on the first folder went with hdir, its last follower. The one that remains serves
  // hother.
  EXPECT_EQ(w_.Watches(), 1u);
}

TEST_F(FileWatchTest, LostEventsSignalEverything) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  int limit = 0;
  limit_file >> limit;
  // An unreadable limit leaves 0 and skips the test; the upper bound keeps the number of files to
  // create reasonable.
  if (limit <= 0 || limit > 100000) GTEST_SKIP() << "queue limit " << limit;
  const std::string busy = dir_.Join("busy");
  const std::string quiet = dir_.Join("quiet");
  fs::create_directories(busy);
  fs::create_directories(quiet);
  // This file is never created, so after the first look only an overflow can mark its handle.
  const Handle hq = w_.Follow(quiet + "/f", false);
  const Handle hb = w_.Follow(busy, true);
  EXPECT_EQ(Look({hq, hb}), (std::vector<bool>{true, true}));
  // Nothing polls during the loop, and each distinct name queues at least one event that cannot
  // merge with the last. The limit + 1 files therefore exceed the queue.
  for (int i = 0; i <= limit; ++i) Write(busy + "/" + std::to_string(i), "");
  EXPECT_EQ(Look({hq, hb}), (std::vector<bool>{true, true})) << "the queue overflowed";
  // An overflow marks each follower once and leaves the watches set, so the next look is quiet.
  EXPECT_EQ(Look({hq, hb}), (std::vector<bool>{false, false}));
}

TEST(ProcessWatchTest, TellsWhichFollowedProcessesEnded) {
  // The child only waits to be killed, which keeps its pid alive for the first half of the test.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ProcessWatch w;
  ASSERT_TRUE(w.Follow(child));
  EXPECT_TRUE(w.Follow(child)) << "followed on";
  EXPECT_FALSE(w.Follow(0));
  w.Poll();
  EXPECT_TRUE(w.Running(child));
  EXPECT_FALSE(w.EndedNow(child));
  EXPECT_EQ(w.Pids(), std::vector<int64_t>{child});

  ::kill(child, SIGKILL);
  // Reaping ensures that the child has ended before the checks and releases its pid; a zombie
  // would still hold it.
  int status = 0;
  ::waitpid(child, &status, 0);
  // EndedNow asks the pidfd itself and so knows before any Poll, whereas Running reads the map,
  // from which Poll has yet to drop the pid.
  EXPECT_TRUE(w.EndedNow(child));
  w.Poll();
  EXPECT_FALSE(w.Running(child));
  EXPECT_TRUE(w.Pids().empty());
  EXPECT_FALSE(w.Follow(child)) << "no such process";
}

// A fake process table whose processes the test changes as the kernel would.
class ListerTest : public ::testing::Test {
 protected:
  // Writes the command line, program link and status of one process. Calling it again for a live
  // pid rewrites these in the same folder. The old link is removed first because creating a link
  // over an existing one fails, and an empty `exe` leaves none. The status line has four fields,
  // then zeros for fields 5 to 21, so `start` lands in field 22, the start time.
  void Process(int pid, const std::string& cmdline, const std::string& exe, const std::string& start) {
    const std::string dir = Dir(pid);
    fs::create_directories(dir);
    Write(dir + "/cmdline", cmdline);
    fs::remove(dir + "/exe");
    if (!exe.empty()) fs::create_symlink(exe, dir + "/exe");
    std::string stat = std::to_string(pid) + " (x) S 1";
    for (int field = 5; field < 22; ++field) stat += " 0";
    Write(dir + "/stat", stat + " " + start + " 0\n");
  }
  // The process ends; its folder is kept elsewhere, so that a new folder of the pid gets a new inode.
  void End(int pid) { fs::rename(Dir(pid), root_.Join("gone-" + std::to_string(++gone_))); }
  std::string Dir(int pid) const { return root_.Join("proc/" + std::to_string(pid)); }

  // The order of these members matters: options_ takes its path from root_, and table_ is built
  // from options_.
  base::TempDir root_{"lister-test"};
  const Options options_{.root = root_.Join("proc")};
  const Table table_{options_};  // the full list to compare with
  const std::vector<std::string> names_ = {"codex"};
  int gone_ = 0;
};

TEST_F(ListerTest, GivesWhatAFullListGivesWhileReadingOnlyWhatChanged) {
  using std::string_literals::operator""s;
  // The large interval keeps further full lists out of this test, so later changes must be noticed
  // without one.
  Lister lister(options_, 1000);
  // The s suffix keeps the NUL bytes that separate arguments; a plain literal would be cut at the
  // first one.
  Process(10, "codex\0"s, "/usr/bin/codex", "100");
  Process(11, "bash\0-l\0"s, "/usr/bin/bash", "101");
  Process(12, ""s, "", "102");           // a kernel thread
  Process(13, "node\0x\0"s, "", "103");  // another user's: its program cannot be seen

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"the first look", [] {}},
      {"nothing changed", [] {}},
      {"a new agent", [&] { Process(20, "codex\0resume\0"s, "/usr/bin/codex", "200"); }},
      {"its arguments change", [&] { Process(20, "codex\0exec\0"s, "/usr/bin/codex", "200"); }},
      {"the shell runs the agent", [&] { Process(11, "codex\0"s, "/usr/bin/codex", "101"); }},
      {"the agent ends", [&] { End(10); }},
      {"its pid goes to a shell", [&] { Process(10, "bash\0"s, "/usr/bin/bash", "300"); }},
      {"and to the agent again",
       [&] {
         End(10);
         Process(10, "codex\0"s, "/usr/bin/bash", "301");
       }},
      {"the hidden program names the agent", [&] { Process(13, "/opt/codex\0"s, "", "103"); }},
      {"the kernel thread ends", [&] { End(12); }},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(lister.List(names_), table_.List(names_)) << step.what;
  }
  // Two empty lists would be equal too. Pids 11 and 20 still run the agent here, so the
  // comparisons had something to find.
  EXPECT_FALSE(lister.List(names_).empty());
}

TEST_F(ListerTest, AnUnchangedProcessIsNotReadAgainUntilTheNextFullList) {
  using std::string_literals::operator""s;
  Lister lister(options_, 3);
  Process(11, "bash\0"s, "/usr/bin/bash", "101");
  EXPECT_TRUE(lister.List(names_).empty());  // full: the first call
  // The same program and folder, a first argument rewritten in place: only a full list sees it.
  Process(11, "codex\0"s, "/usr/bin/bash", "101");
  EXPECT_TRUE(lister.List(names_).empty());
  EXPECT_TRUE(lister.List(names_).empty());
  EXPECT_EQ(lister.List(names_), table_.List(names_)) << "the fourth call reads everything";
  // The fifth call lies between full lists and still returns the process that the fourth one
  // found.
  EXPECT_EQ(lister.List(names_).size(), 1u);
  // By count the next full list would be the seventh call; this is the sixth, so the new names
  // alone cause it.
  EXPECT_EQ(lister.List({"bash"}), table_.List({"bash"})) << "other names read everything";
}

}  // namespace
}  // namespace emberline::proc
