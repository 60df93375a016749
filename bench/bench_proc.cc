// Time of List over a fake process table of 1,000 processes in a temporary directory, read whole each
// time (Table) and again by a Lister, which reads only the processes that changed since its last call
// (none here, between its full lists every 12th call): the peer of a discovery pass's process list.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/temp_dir.h"
#include "proc/proc.h"

namespace {

namespace fs = std::filesystem;
namespace proc = emberline::proc;

constexpr int kProcesses = 1000;

// One process in ten is an agent; the others are shells and helpers.
class FakeTable {
 public:
  FakeTable() {
    for (int pid = 100; pid < 100 + kProcesses; ++pid) {
      const fs::path dir = fs::path(root_) / std::to_string(pid);
      fs::create_directories(dir);
      const bool agent = pid % 10 == 0;
      const std::string exe = agent ? "/usr/lib/node_modules/codex/bin/codex" : "/usr/bin/bash";
      std::string cmdline = exe + '\0' + "--flag" + '\0' + "value" + '\0';
      std::ofstream(dir / "cmdline", std::ios::binary) << cmdline;
      std::ofstream(dir / "stat") << pid << " (" << (agent ? "codex" : "bash") << ") S 1 " << pid
                                  << " 0 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 " << (1000 + pid)
                                  << " 1000 100 18446744073709551615\n";
      fs::create_symlink(exe, dir / "exe");
    }
    fs::create_directories(fs::path(root_) / "self");
  }
  FakeTable(const FakeTable&) = delete;
  FakeTable& operator=(const FakeTable&) = delete;

  [[nodiscard]] const std::string& Root() const { return root_; }

 private:
  const emberline::base::TempDir dir_{"bench-proc"};
  const std::string root_ = dir_.path();
};

void BM_ListFakeProc(benchmark::State& state) {
  static const FakeTable fake;
  const proc::Table table(proc::Options{.root = fake.Root()});
  for (auto _ : state) {
    const std::vector<proc::Proc> found = table.List({"codex", "claude"});
    if (found.size() != kProcesses / 10) state.SkipWithError("wrong number of processes");
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["processes"] = kProcesses;
}
BENCHMARK(BM_ListFakeProc)->Unit(benchmark::kMillisecond);

void BM_ListerFakeProc(benchmark::State& state) {
  static const FakeTable fake;
  proc::Lister lister(proc::Options{.root = fake.Root()});
  for (auto _ : state) {
    const std::vector<proc::Proc> found = lister.List({"codex", "claude"});
    if (found.size() != kProcesses / 10) state.SkipWithError("wrong number of processes");
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["processes"] = kProcesses;
}
BENCHMARK(BM_ListerFakeProc)->Unit(benchmark::kMillisecond);

// The same over this machine's own process table, where few processes, if any, are agents.
void BM_ListRealProc(benchmark::State& state) {
  const proc::Table table;
  for (auto _ : state) benchmark::DoNotOptimize(table.List({"codex"}).data());
}
BENCHMARK(BM_ListRealProc)->Unit(benchmark::kMillisecond);

void BM_ListerRealProc(benchmark::State& state) {
  proc::Lister lister;
  for (auto _ : state) benchmark::DoNotOptimize(lister.List({"codex"}).data());
}
BENCHMARK(BM_ListerRealProc)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
