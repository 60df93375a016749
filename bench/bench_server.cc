// The cost of an idle `emberline serve` that tracks 50 Claude Code sessions: its resident memory and the
// share of one core it uses over a quiet spell (60 s; BENCH_SERVER_SECONDS changes it). Aim: under 30 MB
// and under 0.1 % of a core. The program is the `emberline` beside this benchmark's folder.
//
//   cpu_pct_of_core  from the threads' run time in nanoseconds (schedstat)
//   cpu_pct_ticks    the same from the process's stat ticks (1/100 s: coarse over a short spell)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "base/files.h"
#include "load_support.h"

namespace emberline {
namespace {

using namespace std::chrono_literals;

constexpr int kSessions = 50;

// Field `n` (1-based) of /proc/<pid>/stat, counted after the command name.
int64_t StatField(pid_t pid, int n) {
  const std::string stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= n && in >> field; ++i) {
  }
  return std::stoll(field);
}

// The CPU time of every thread of the process, in nanoseconds (the first field of each thread's
// schedstat): a finer clock than the stat file's ticks, which count only 100 a second.
int64_t CpuNanos(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  int64_t sum = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    try {
      sum += std::stoll(base::ReadFile(task.path().string() + "/schedstat"));
    } catch (const std::exception&) {
      // The thread ended meanwhile.
    }
  }
  return sum;
}

void BM_IdleServer(benchmark::State& state) {
  const char* seconds_env = std::getenv("BENCH_SERVER_SECONDS");
  const auto quiet = std::chrono::seconds(seconds_env ? std::atoi(seconds_env) : 60);
  // The sessions: each a process with a registry entry, a socket and a transcript of two turns. The server
  // finds and reads every one before the quiet spell starts.
  bench::ServedUser server(bench::ProgramBesideBench(), kSessions);
  if (!server.WaitReady(std::chrono::seconds(60))) {
    return state.SkipWithError(
        ("the server tracks " + std::to_string(server.listed()) + " sessions:\n" + server.Log()).c_str());
  }
  // The passes right after the first listing settle what they found.
  std::this_thread::sleep_for(10s);
  const pid_t pid = server.pid();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  for (auto _ : state) {
    const int64_t cpu_before = StatField(pid, 14) + StatField(pid, 15);
    const int64_t ns_before = CpuNanos(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(quiet);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int64_t cpu_after = StatField(pid, 14) + StatField(pid, 15);
    const int64_t ns_after = CpuNanos(pid);
    state.SetIterationTime(wall);
    state.counters["cpu_pct_of_core"] = 100.0 * static_cast<double>(ns_after - ns_before) / 1e9 / wall;
    state.counters["cpu_pct_ticks"] = 100.0 * static_cast<double>(cpu_after - cpu_before) / ticks / wall;
    state.counters["rss_mb"] = static_cast<double>(bench::StatusField(pid, "VmRSS")) / 1024;
    state.counters["peak_rss_mb"] = static_cast<double>(bench::StatusField(pid, "VmHWM")) / 1024;
  }
  state.counters["sessions"] = server.listed();
}

BENCHMARK(BM_IdleServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace emberline

BENCHMARK_MAIN();
