// The cost of an idle `emberline serve` that tracks 50 Claude Code sessions: its resident memory and the
// share of one core it uses over a quiet spell (60 s; BENCH_SERVER_SECONDS changes it). Aim: under 30 MB
// and under 0.1 % of a core. The program is the `emberline` beside this benchmark's folder.
//
//   cpu_pct_of_core  from the threads' run time in nanoseconds (schedstat)
//   cpu_pct_ticks    the same from the process's stat ticks (1/100 s: coarse over a short spell)

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/test_support.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "claude/fake_claude.h"

namespace emberline {
namespace {

using namespace std::chrono_literals;

constexpr int kSessions = 50;

std::string ProgramPath() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "emberline";
  self[n] = '\0';
  return base::DirName(base::DirName(self)) + "/emberline";
}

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

// A line of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
int64_t StatusKB(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(std::string(key) + ":")) return std::stoll(line.substr(key.size() + 1));
  }
  return 0;
}

// A loopback port that is free now.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// How many sessions the server whose log this is lists; -1 when it cannot be asked.
int64_t Tracked(const std::string& log, const std::string& data_dir) {
  const size_t at = log.find("url=http://127.0.0.1:");
  if (at == std::string::npos) return -1;
  const auto port = static_cast<uint16_t>(std::stoi(log.substr(at + 21)));
  try {
    const std::string token(base::TrimSpace(base::ReadFile(data_dir + "/token")));
    api::testing::RawClient client(port);
    const auto res =
        client.RoundTrip("GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nX-Emberline-Token: " + token + "\r\nConnection: close\r\n\r\n");
    if (!res || res->result_int() != 200) return -1;
    return static_cast<int64_t>(base::Json::parse(res->body()).size());
  } catch (const std::exception&) {
    return -1;
  }
}

void BM_IdleServer(benchmark::State& state) {
  const char* seconds_env = std::getenv("BENCH_SERVER_SECONDS");
  const auto quiet = std::chrono::seconds(seconds_env ? std::atoi(seconds_env) : 60);
  base::TempDir root("emberline-bench-server");
  for (const char* dir : {"home", "state", "claude", "codex", "tmp"}) base::MakePrivateDir(root.Join(dir));

  // The sessions: each a process with a registry entry, a socket and a transcript of two turns.
  std::vector<std::unique_ptr<claude::fake::FakeClaude>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    claude::fake::FakeClaudeOptions o;
    o.config_dir = root.Join("claude");
    o.socket_dir = root.Join("tmp/cc-socks");
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    o.session_id = id;
    o.cwd = "/home/dev/project" + std::to_string(i);
    o.transcript_path =
        root.Join("claude/projects/-home-dev-project" + std::to_string(i) + "/" + id + ".jsonl");
    auto s = std::make_unique<claude::fake::FakeClaude>(std::move(o));
    s->Human("Refactor the parser.");
    s->Call(model::Usage{3, 12, 14276, 0, 231});
    sessions.push_back(std::move(s));
  }

  // A port of its own, outside the range that servers take by default: on a shared machine, clients of
  // other servers that probe that range would otherwise count as this server's work.
  const std::vector<std::string> env = {"PORT=" + std::to_string(FreePort()),
                                        "HOME=" + root.Join("home"),
                                        "XDG_STATE_HOME=" + root.Join("state"),
                                        "CLAUDE_CONFIG_DIR=" + root.Join("claude"),
                                        "CODEX_HOME=" + root.Join("codex"),
                                        "TMPDIR=" + root.Join("tmp"),
                                        "PATH=/usr/bin:/bin"};
  const std::string program = ProgramPath();
  const std::string log = root.Join("server.log");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> a = {const_cast<char*>(program.c_str()), const_cast<char*>("serve"), nullptr};
    std::vector<char*> e;
    for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }

  // Let it find and read every session before the quiet spell starts.
  std::this_thread::sleep_for(15s);
  const int64_t tracked = Tracked(base::ReadFile(log), root.Join("state/emberline"));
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
    state.counters["rss_mb"] = static_cast<double>(StatusKB(pid, "VmRSS")) / 1024;
    state.counters["peak_rss_mb"] = static_cast<double>(StatusKB(pid, "VmHWM")) / 1024;
  }
  state.counters["sessions"] = static_cast<double>(tracked);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (tracked != kSessions) {
    state.SkipWithError(
        ("the server tracks " + std::to_string(tracked) + " sessions:\n" + base::ReadFile(log)).c_str());
  }
}

BENCHMARK(BM_IdleServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace emberline

BENCHMARK_MAIN();
