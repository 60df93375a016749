#include "tail/tailer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/temp_dir.h"

namespace emberline::tail {
namespace {

namespace fs = std::filesystem;

// Records what the Tailer delivers; can hold the first line until released, or throw on one line.
class Recorder : public Handler {
 public:
  void Line(std::string_view line) override {
    if (gate_ != nullptr) {
      std::shared_future<void>* gate = std::exchange(gate_, nullptr);
      entered_.set_value();
      gate->wait();
    }
    std::lock_guard lock(mu_);
    if (!throw_on_.empty() && line == throw_on_) throw std::runtime_error("handler failed");
    lines_.emplace_back(line);
  }
  void Reset() override {
    std::lock_guard lock(mu_);
    ++resets_;
  }

  // The next line blocks until the returned promise is set; `entered` fires when it does.
  std::promise<void> Gate(std::future<void>& entered) {
    std::promise<void> release;
    gate_future_ = release.get_future().share();
    gate_ = &gate_future_;
    entered = entered_.get_future();
    return release;
  }
  void ThrowOn(std::string line) { throw_on_ = std::move(line); }

  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  int Resets() {
    std::lock_guard lock(mu_);
    return resets_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  int resets_ = 0;
  std::string throw_on_;
  std::shared_future<void> gate_future_;
  std::shared_future<void>* gate_ = nullptr;
  std::promise<void> entered_;
};

class TailerTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ + "/transcript.jsonl"; }

  void Append(const std::string& data) const { Write(path_, data, O_APPEND); }
  void Overwrite(const std::string& data) const { Write(path_, data, O_TRUNC); }
  // A new file (new inode) renamed over the followed one.
  void Replace(const std::string& data) const {
    const std::string tmp = dir_ + "/next.jsonl";
    Write(tmp, data, O_TRUNC);
    fs::rename(tmp, path_);
  }
  static void Write(const std::string& path, const std::string& data, int mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }

  // Polls and expects a report without error or background read.
  PollResult PollOk(Tailer& t) {
    PollResult r = t.Poll();
    EXPECT_FALSE(r.error.has_value()) << r.error->what();
    EXPECT_FALSE(r.loading);
    return r;
  }

  const base::TempDir temp_{"tail-test"};
  const std::string dir_ = temp_.path();
  std::string path_;
  Recorder rec_;
};

using Lines = std::vector<std::string>;

TEST(TailerOptionsTest, NonPositiveValuesTakeTheDefaults) {
  const Options d = WithDefaults({});
  EXPECT_EQ(d.max_line, 8388608);
  EXPECT_EQ(d.max_initial, 67108864);
  EXPECT_EQ(d.sync_limit, 4194304);
  const Options neg = WithDefaults({.max_line = -1, .max_initial = -5, .sync_limit = 0});
  EXPECT_EQ(neg.max_line, d.max_line);
  EXPECT_EQ(neg.max_initial, d.max_initial);
  EXPECT_EQ(neg.sync_limit, d.sync_limit);
  const Options set = WithDefaults({.max_line = 1, .max_initial = 2, .sync_limit = 3});
  EXPECT_EQ(set.max_line, 1);
  EXPECT_EQ(set.max_initial, 2);
  EXPECT_EQ(set.sync_limit, 3);
}

TEST_F(TailerTest, DeliversCompleteLinesAcrossPolls) {
  Tailer t(path_, rec_);
  EXPECT_EQ(t.Path(), path_);
  Append("{\"a\":1}\nhalf");
  PollOk(t);
  EXPECT_EQ(rec_.Take(), (Lines{"{\"a\":1}"}));

  Append(" done\ncr\r\n\nlast");  // the held half-line ends here; an empty line is a line
  PollOk(t);
  EXPECT_EQ(rec_.Take(), (Lines{"half done", "cr\r", ""}));

  const PollResult idle = PollOk(t);  // nothing new: no line, no reset
  EXPECT_FALSE(idle.reset);
  EXPECT_EQ(idle.skipped, 0);
  EXPECT_TRUE(rec_.Take().empty());

  Append("\n");
  PollOk(t);
  EXPECT_EQ(rec_.Take(), (Lines{"last"}));
  EXPECT_EQ(t.Offset(), static_cast<int64_t>(fs::file_size(path_)));
  EXPECT_EQ(rec_.Resets(), 0);
}

TEST_F(TailerTest, TruncationBelowTheOffsetStartsOver) {
  Tailer t(path_, rec_);
  Append("one\ntwo\n");
  PollOk(t);
  EXPECT_EQ(rec_.Take(), (Lines{"one", "two"}));

  // A size equal to the offset is not a truncation.
  Overwrite("uno\ndos\n");
  EXPECT_FALSE(PollOk(t).reset);
  EXPECT_TRUE(rec_.Take().empty());

  // One byte shorter is.
  ASSERT_EQ(::truncate(path_.c_str(), 7), 0);
  const PollResult r = PollOk(t);
  EXPECT_TRUE(r.reset);
  EXPECT_EQ(rec_.Resets(), 1);
  EXPECT_EQ(rec_.Take(), (Lines{"uno"}));
  Append("\nthree\n");
  EXPECT_FALSE(PollOk(t).reset);  // reported once
  EXPECT_EQ(rec_.Take(), (Lines{"dos", "three"}));
}

TEST_F(TailerTest, ReplacementByANewFileStartsOverEvenWhenLarger) {
  Tailer t(path_, rec_);
  Append("old\npartial");
  PollOk(t);
  EXPECT_EQ(rec_.Take(), (Lines{"old"}));

  Replace("new1\nnew2\nnew3 is a longer line than before\n");
  const PollResult r = PollOk(t);
  EXPECT_TRUE(r.reset);
  EXPECT_EQ(rec_.Resets(), 1);
  // The old file's held half-line is gone with it.
  EXPECT_EQ(rec_.Take(), (Lines{"new1", "new2", "new3 is a longer line than before"}));
}

TEST_F(TailerTest, MissingFileKeepsTheOffset) {
  Tailer t(path_, rec_);
  PollResult r = t.Poll();
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(base::is(*r.error, base::ErrNotExist));

  Append("a\nb\n");
  PollOk(t);
  EXPECT_EQ(rec_.Take(), (Lines{"a", "b"}));

  const std::string away = dir_ + "/away.jsonl";
  fs::rename(path_, away);
  r = t.Poll();
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(base::is(*r.error, base::ErrNotExist));
  EXPECT_EQ(t.Offset(), 4);

  // The same file back again is read on from where it was.
  fs::rename(away, path_);
  Append("c\n");
  EXPECT_FALSE(PollOk(t).reset);
  EXPECT_EQ(rec_.Take(), (Lines{"c"}));
  EXPECT_EQ(rec_.Resets(), 0);
}

TEST_F(TailerTest, OnlyRegularFilesAreFollowed) {
  const std::string sub = dir_ + "/sub";
  const std::string fifo = dir_ + "/fifo";
  fs::create_directory(sub);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {sub, fifo}) {
    Tailer t(path, rec_);
    const PollResult r = t.Poll();  // a FIFO without a writer must not hang the caller
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(std::string(r.error->what()), "tail: " + path + " is not a regular file");
  }
}

TEST_F(TailerTest, FirstOpenOfALargeFileStartsAtALineBoundary) {
  // Offsets: "0123456789\n" 0-10, "abcdef\n" 11-17, "xyz\n" 18-21.
  const std::string content = "0123456789\nabcdef\nxyz\n";
  struct Case {
    int64_t max_initial;
    int64_t skipped;  // the bytes before the start plus the rest of the cut line with its newline
  };
  // Starting inside "abcdef" drops its rest; starting exactly on it drops the whole line.
  for (const Case c : {Case{10, 12 + 6}, Case{11, 11 + 7}, Case{22, 0}}) {
    SCOPED_TRACE(c.max_initial);
    fs::remove(path_);
    Append(content);
    Recorder rec;
    Tailer t(path_, rec, {.max_initial = c.max_initial});
    EXPECT_EQ(PollOk(t).skipped, c.skipped);
    const Lines want = c.skipped == 0 ? Lines{"0123456789", "abcdef", "xyz"} : Lines{"xyz"};
    EXPECT_EQ(rec.Take(), want);
  }
}

TEST_F(TailerTest, ResetAppliesTheInitialLimitAgain) {
  Tailer t(path_, rec_, {.max_initial = 8});
  Append("ab\n");
  PollOk(t);
  Replace("first line\nsecond\nend\n");  // 22 bytes: start at 14, inside "second"
  const PollResult r = PollOk(t);
  EXPECT_TRUE(r.reset);
  EXPECT_EQ(r.skipped, 14 + 4);
  EXPECT_EQ(rec_.Take(), (Lines{"ab", "end"}));
}

TEST_F(TailerTest, OverLongLinesAreDroppedAndCounted) {
  Tailer t(path_, rec_, {.max_line = 5});
  struct Step {
    std::string append;
    Lines lines;
    int64_t skipped;
  };
  const std::vector<Step> steps = {
      {"12345\n123456\n", {"12345"}, 7},  // exactly max_line is delivered, one more is not
      {"123", {}, 0},                     // a line of exactly max_line in pieces
      {"45", {}, 0},
      {"\n", {"12345"}, 0},
      {"12", {}, 0},  // an over-long line in pieces: dropped once it passes the limit
      {"345", {}, 0},
      {"6", {}, 6},
      {"78", {}, 2},
      {"\nok\n", {"ok"}, 1},  // its newline counts too; the next line is normal
      {"1234", {}, 0},        // held, then pushed over the limit by the piece with the newline
      {"56\nfine\n", {"fine"}, 7},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.append);
    Append(s.append);
    EXPECT_EQ(PollOk(t).skipped, s.skipped);
    EXPECT_EQ(rec_.Take(), s.lines);
  }
}

// Lines of distinct, recognisable text.
std::string NumberedLines(int from, int count, std::vector<std::string>& want) {
  std::string out;
  for (int i = from; i < from + count; ++i) {
    want.push_back("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i % 97, 'x') + "\"}");
    out += want.back() + "\n";
  }
  return out;
}

TEST_F(TailerTest, LargeCatchUpRunsInTheBackgroundAndDeliversEveryLineOnce) {
  Lines want;
  Append(NumberedLines(0, 5000, want));  // about 280 KiB: more than one read buffer
  std::future<void> entered;
  std::promise<void> release = rec_.Gate(entered);

  Tailer t(path_, rec_, {.max_initial = 1 << 30, .sync_limit = 4096});
  EXPECT_TRUE(t.Poll().loading);
  entered.wait();  // the background task now holds the lock, inside the handler
  EXPECT_TRUE(t.Loading());
  const PollResult during = t.Poll();  // returns at once instead of waiting for the lock
  EXPECT_TRUE(during.loading);
  EXPECT_FALSE(during.error.has_value());

  release.set_value();
  t.Wait();
  EXPECT_FALSE(t.Loading());
  EXPECT_EQ(rec_.Take(), want);

  const PollResult after = PollOk(t);
  EXPECT_EQ(after.skipped, 0);
  EXPECT_TRUE(rec_.Take().empty());

  Lines more;
  Append(NumberedLines(5000, 3, more));
  PollOk(t);  // small appends are read at once
  EXPECT_EQ(rec_.Take(), more);
}

TEST_F(TailerTest, EndOfABackgroundReadIsAnnouncedOnceWithoutTheLock) {
  Lines want;
  Append(NumberedLines(0, 3000, want));
  std::promise<std::pair<bool, int64_t>> told;  // Loading and Offset as seen from the notice
  int calls = 0;
  Tailer* self = nullptr;
  Tailer t(path_, rec_, {.max_initial = 1 << 30, .sync_limit = 4096, .on_ready = [&] {
                           if (++calls == 1) told.set_value({self->Loading(), self->Offset()});
                         }});
  self = &t;
  EXPECT_TRUE(t.Poll().loading);
  const auto [loading, offset] = told.get_future().get();  // Offset would block under the Tailer's lock
  EXPECT_FALSE(loading);
  EXPECT_EQ(offset, static_cast<int64_t>(fs::file_size(path_)));
  t.Wait();
  PollOk(t);
  EXPECT_EQ(rec_.Take(), want);
  Append("{\"n\":\"small\"}\n");
  PollOk(t);  // a read by the polling task itself is no background read
  EXPECT_EQ(calls, 1);
}

TEST_F(TailerTest, BackgroundReadsShareABoundedPoolAndAQueuedOneCanBeWithdrawn) {
  // One file more than there are threads: while every thread is held inside a handler, the last read
  // waits in the queue.
  const size_t threads = BackgroundThreads();
  ASSERT_GE(threads, 1u);
  ASSERT_LE(threads, 4u);
  Lines want;
  const std::string content = NumberedLines(0, 2000, want);
  struct Follower {
    std::string path;
    Recorder rec;
    std::future<void> entered;
    std::promise<void> release;
    std::unique_ptr<Tailer> tailer;
  };
  std::vector<std::unique_ptr<Follower>> all;
  for (size_t i = 0; i <= threads; ++i) {
    auto f = std::make_unique<Follower>();
    f->path = dir_ + "/f" + std::to_string(i) + ".jsonl";
    Write(f->path, content, O_TRUNC);
    f->release = f->rec.Gate(f->entered);
    f->tailer = std::make_unique<Tailer>(f->path, f->rec, Options{.sync_limit = 4096});
    all.push_back(std::move(f));
  }
  for (const auto& f : all) EXPECT_TRUE(f->tailer->Poll().loading);
  // Exactly `threads` reads start; the handler of the queued one is never entered.
  size_t entered = 0;
  while (entered < threads) {
    for (const auto& f : all) {
      if (f->entered.valid() &&
          f->entered.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
        f->entered.get();
        ++entered;
      }
    }
  }
  const auto queued = std::find_if(all.begin(), all.end(), [](const auto& f) { return f->entered.valid(); });
  ASSERT_NE(queued, all.end());
  EXPECT_TRUE((*queued)->tailer->Loading());
  (*queued)->tailer.reset();  // returns at once: the read is taken off the queue, not waited for
  EXPECT_TRUE((*queued)->rec.Take().empty());
  (*queued)->release.set_value();

  for (const auto& f : all) {
    if (!f->tailer) continue;
    f->release.set_value();
    f->tailer->Wait();
    PollOk(*f->tailer);
    EXPECT_EQ(f->rec.Take(), want);
  }
}

TEST_F(TailerTest, LongLinesAcrossReadsAndPollsArriveWhole) {
  // Lines longer than a read buffer, read at once, and one that arrives in pieces over several polls.
  std::string file;
  Lines want;
  for (const size_t size : {size_t{0}, size_t{1}, size_t{300} << 10, size_t{3} << 20, size_t{5}}) {
    want.push_back("{\"s\":\"" + std::string(size, static_cast<char>('a' + want.size())) + "\"}");
    file += want.back() + "\n";
  }
  Tailer t(path_, rec_, {.max_initial = 1 << 30, .sync_limit = 1 << 30});
  Append(file);
  PollOk(t);
  EXPECT_EQ(rec_.Take(), want);

  // The pieces of the last line are held over polls, and by the last piece more is held than the read
  // buffer keeps between reads, so its pages go back with the line unfinished.
  std::string piece(2 << 20, 'z');
  for (size_t i = 0; i < piece.size(); i += 4096) piece[i] = static_cast<char>('0' + i / 4096 % 10);
  for (int i = 0; i < 3; ++i) {
    Append(piece);
    EXPECT_EQ(PollOk(t).skipped, 0);
    EXPECT_TRUE(rec_.Take().empty());
  }
  Append("\nend\n");
  PollOk(t);
  EXPECT_EQ(rec_.Take(), (Lines{piece + piece + piece, "end"}));
}

TEST_F(TailerTest, PagesALongLineTookStayWhileLongLinesComeAndGoBackAfterAReadWithout) {
  Tailer t(path_, rec_, {.max_initial = 1 << 30, .sync_limit = 1 << 30});
  const auto line = [](size_t size) { return "{\"s\":\"" + std::string(size, 'x') + "\"}"; };
  const size_t mib = size_t{1} << 20;
  Append("{}\n");
  PollOk(t);
  EXPECT_LT(ThreadBufferResident(), mib);
  for (int i = 0; i < 2; ++i) {
    Append(line(mib) + "\n");
    PollOk(t);
    EXPECT_GT(ThreadBufferResident(), mib) << "a catch-up that meets long lines keeps their pages";
  }
  Append("{}\n");
  PollOk(t);
  EXPECT_LT(ThreadBufferResident(), mib) << "given back by a read without a long line";
  Append(line(5 * mib) + "\n");
  PollOk(t);
  EXPECT_LT(ThreadBufferResident(), mib) << "past the high-water mark, given back when the read ends";
  EXPECT_EQ(rec_.Take(), (Lines{"{}", line(mib), line(mib), "{}", line(5 * mib)}));
}

TEST_F(TailerTest, BackgroundReadOfALargeFileReportsSkippedBytesLater) {
  Append("cut line\nkept\n");
  Tailer t(path_, rec_, {.max_initial = 10, .sync_limit = 2});  // starts at 4, inside "cut line"
  EXPECT_TRUE(t.Poll().loading);
  t.Wait();
  const PollResult r = PollOk(t);
  EXPECT_EQ(r.skipped, 4 + 5);
  EXPECT_EQ(rec_.Take(), (Lines{"kept"}));
}

TEST_F(TailerTest, BackgroundErrorIsReportedOnceThenReadingGoesOn) {
  Lines want;
  Append(NumberedLines(0, 5000, want));
  rec_.ThrowOn(want[10]);
  Tailer t(path_, rec_, {.sync_limit = 4096});
  EXPECT_TRUE(t.Poll().loading);
  t.Wait();
  const int64_t reached = t.Offset();
  Lines got = rec_.Take();
  EXPECT_EQ(got, Lines(want.begin(), want.begin() + 10));

  Append("{\"n\":\"late\"}\n");
  const PollResult failed = t.Poll();
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_NE(std::string(failed.error->what()).find("handler failed"), std::string::npos);
  EXPECT_TRUE(rec_.Take().empty());  // the reporting poll reads nothing
  EXPECT_EQ(t.Offset(), reached);

  rec_.ThrowOn("");
  if (t.Poll().loading) t.Wait();  // what is left may again be more than the limit
  PollOk(t);
  got = rec_.Take();
  // Reading goes on from the offset reached; whatever was lost, no fragment arrives as a line.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "{\"n\":\"late\"}");
  for (size_t i = 0; i + 1 < got.size(); ++i)
    EXPECT_NE(std::find(want.begin(), want.end(), got[i]), want.end());
}

}  // namespace
}  // namespace emberline::tail
