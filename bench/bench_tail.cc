// Line-splitting speed of the Tailer following a 256 MiB JSON-lines file of lines of 1 to 50 KB from the
// page cache, with a handler that only counts bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

#include "base/temp_dir.h"
#include "tail/tailer.h"

namespace {

namespace tail = emberline::tail;

// 268,435,456 bytes. The drawn line lengths average about 25 KB, so this makes roughly 10,500
// lines.
constexpr int64_t kFileSize = int64_t{256} << 20;

// The big file, written once into a temporary directory and removed at exit.
class BigFile {
 public:
  // Builds chunks of whole lines, each at least 4 MiB, and writes each with one call, which keeps
  // system calls few. A short write counts as a failure, so a finished file has exactly kFileSize
  // bytes.
  BigFile() {
    path_ = dir_.Join("transcript.jsonl");
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open failed");
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int> length(1000, 50000);
    std::string chunk;
    int64_t written = 0;
    while (written < kFileSize) {
      chunk.clear();
      while (chunk.size() < (4u << 20)) {
        const int n = length(rng);
        chunk += "{\"type\":\"assistant\",\"text\":\"";
        // The frame around the text takes 31 bytes with the newline, so a line has n - 9 bytes, at
        // most 49,991. The text holds lowercase letters alone, so it needs no JSON escapes and
        // contains no newline that would split the line.
        for (int i = 0; i < n - 40; ++i) {
          chunk += static_cast<char>('a' + (i * 7 + n) % 26);
        }
        chunk += "\"}\n";
      }
      // The last chunk is cut at kFileSize, so the file can end in the middle of a line.
      const auto want = static_cast<size_t>(std::min<int64_t>(kFileSize - written, chunk.size()));
      if (::write(fd, chunk.data(), want) != static_cast<ssize_t>(want))
        throw std::runtime_error("write failed");
      written += static_cast<int64_t>(want);
    }
    ::close(fd);
  }
  BigFile(const BigFile&) = delete;
  BigFile& operator=(const BigFile&) = delete;

  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  const emberline::base::TempDir dir_{"bench-tail"};
  std::string path_;
};

const BigFile& File() {
  // Both benchmarks share the file and ask for it before their timed loops, so writing it is not
  // measured.
  static const BigFile file;
  return file;
}

class ByteCounter : public tail::Handler {
 public:
  // Adds one for the newline, so that the sum can be held against the size of the file.
  void Line(std::string_view line) override { bytes += static_cast<int64_t>(line.size()) + 1; }
  // Starts the count again, so that bytes delivered before a reset are not counted twice.
  void Reset() override { bytes = 0; }
  int64_t bytes = 0;
};

// The whole file read by Poll itself.
void BM_TailerFollow(benchmark::State& state) {
  const BigFile& file = File();
  int64_t total = 0;
  for (auto _ : state) {
    // A new counter and a new Tailer in each run, so that every run starts without a remembered
    // position. The 1 GiB limits lie well above the 256 MiB file, so neither cuts the read short
    // or moves it out of Poll.
    ByteCounter counter;
    tail::Tailer t(file.Path(), counter,
                   {.max_line = 0, .max_initial = int64_t{1} << 30, .sync_limit = int64_t{1} << 30});
    const tail::PollResult r = t.Poll();
    if (r.error) state.SkipWithError(r.error->what());
    // The cut last line has no newline and may not be delivered. It is shorter than 50,000 bytes,
    // so a larger gap means that whole lines are missing.
    if (counter.bytes < kFileSize - 50000) state.SkipWithError("lines were lost");
    total += counter.bytes;
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_TailerFollow)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same catch-up with the default sync limit: read by the background task.
void BM_TailerBackground(benchmark::State& state) {
  const BigFile& file = File();
  int64_t total = 0;
  for (auto _ : state) {
    ByteCounter counter;
    tail::Tailer t(file.Path(), counter, {.max_line = 0, .max_initial = int64_t{1} << 30, .sync_limit = 0});
    // The first Poll must report a load under way; otherwise the run would time the same path as
    // BM_TailerFollow.
    if (!t.Poll().loading) state.SkipWithError("expected a background read");
    // The count is compared only after this wait and a second Poll, which also brings the error of
    // the read, if there was one.
    t.Wait();
    const tail::PollResult r = t.Poll();
    if (r.error) state.SkipWithError(r.error->what());
    if (counter.bytes < kFileSize - 50000) state.SkipWithError("lines were lost");
    total += counter.bytes;
  }
  state.SetBytesProcessed(total);
}
// Real time matters here: the reading happens away from the benchmark's own thread, so that
// thread's CPU time would leave most of the work out.
BENCHMARK(BM_TailerBackground)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
