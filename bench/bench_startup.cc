// The start-up of the engine as a new user meets it: 50 live Claude Code sessions, each with a 64 MiB
// transcript, found and read by the real Claude Code source under the scheduler's main loop at the default
// settings. A child process of its own builds the store, the source and the scheduler and runs the loop,
// so that its memory figures are its own:
//
//   ready_s       time from the start of the loop until every session's view shows its usage
//   ready_cpu_s   the CPU time (all threads) spent until then
//   peak_rss_mib  the child's peak resident memory
//   idle_rss_mb   its resident memory after 10 s of idling once every view was ready (BENCH_STARTUP_IDLE
//                 sets other seconds); idle_anon_mb is the anonymous part of it, idle_heap_mb what the
//                 allocator has handed out and not got back (resident or not)
//   idle_pass_ms  the CPU time of one pass over the 50 idle sessions, mean of 200 passes
//                 (BENCH_STARTUP_PASSES sets another number, for a profile of the passes), and
//                 idle_pass_min_ms the least mean of their batches of 20, the figure least disturbed by
//                 the machine's other work; the idle passes must publish no session views
//
// BENCH_STARTUP_MIB sets another size of the transcripts (in MiB), for a quick profile of the idle passes.
//
// Aims: ready within 2 s, peak RSS under 64 MiB, idle RSS under 30 MB, an idle pass under 0.5 ms; each
// is printed beside its figure (aim_ready_s, ...).
// BM_Startup/wake:0 runs the same without the source waking the loop when a read ends, for comparison:
// its views show their usage only at a later pass.
//
// The sessions are real processes (children that only wait, as the tests' fake agent starts) with
// registry files and bound messaging sockets; their transcripts are hard links to one file written from
// the record shapes Claude Code writes, so the disk holds 64 MiB rather than 3.2 GiB (the reads are the
// same: each session's follower reads its 64 MiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "claude/claude_code.h"
#include "claude/fake_claude.h"
#include "claude/source.h"
#include "proc/proc.h"
#include "scheduler/scheduler.h"
#include "store/store.h"

namespace emberline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kSessions = 50;
constexpr int64_t kTranscriptMiB = 64;

int EnvInt(const char* name, int fallback) {
  const char* env = std::getenv(name);
  return env != nullptr && *env != '\0' ? std::max(1, std::atoi(env)) : fallback;
}

// ---------------------------------------------------------------------------------------------------
// A transcript from the record shapes Claude Code writes: prompts, assistant records (one per content
// block, the blocks of one call sharing its message id) with usage, tool results (most of the bytes, 1 to
// 30 KB each, in the message and again in toolUseResult), attachments, request and turn bookkeeping, and
// progress records that the byte filter drops.

class TranscriptWriter {
 public:
  TranscriptWriter(std::string path, int64_t target) : path_(std::move(path)), target_(target) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("open " + path_);
    words_ = {"the",   "parser", "returns", "an",     "error",  "when", "input", "is",     "empty",
              "tests", "module", "build",   "config", "value",  "file", "line",  "handle", "request",
              "cache", "token",  "struct",  "field",  "return", "call", "path",  "read",   "write"};
  }
  ~TranscriptWriter() { ::close(fd_); }
  TranscriptWriter(const TranscriptWriter&) = delete;
  TranscriptWriter& operator=(const TranscriptWriter&) = delete;

  void Run() {
    while (bytes_ + static_cast<int64_t>(buf_.size()) < target_ - (int64_t{256} << 10)) Turn();
    Flush();
  }

 private:
  std::string Prose(size_t n) {
    std::string out;
    while (out.size() < n) {
      out += words_[rng_() % words_.size()];
      out += rng_() % 9 == 0 ? ".\n" : " ";
    }
    return out;
  }
  std::string Stamp() {
    at_ms_ += 200 + rng_() % 4000;
    return base::FormatRfc3339Millis(base::Time::FromUnixMilli(at_ms_).UTC());
  }
  std::string Uuid() {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(rng_()),
                  static_cast<unsigned>(rng_() & 0xffff), static_cast<unsigned>(rng_() & 0xfff),
                  static_cast<unsigned>(rng_() & 0xfff), static_cast<unsigned long long>(++serial_));
    return buf;
  }
  void Common(base::JsonWriter& w, std::string_view type) {
    w.Key("parentUuid");
    w.String(Uuid());
    w.Key("isSidechain");
    w.Bool(false);
    w.Key("userType");
    w.String("external");
    w.Key("cwd");
    w.String("/home/dev/src/app");
    w.Key("sessionId");
    w.String(kSessionId);
    w.Key("version");
    w.String("2.1.348");
    w.Key("gitBranch");
    w.String("main");
    w.Key("type");
    w.String(type);
  }
  void Emit(base::JsonWriter& w) {
    buf_ += w.Take();
    buf_ += '\n';
    if (buf_.size() > (size_t{4} << 20)) Flush();
  }
  void Flush() {
    size_t done = 0;
    while (done < buf_.size()) {
      const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
      if (n <= 0) throw std::runtime_error("write " + path_);
      done += static_cast<size_t>(n);
    }
    bytes_ += static_cast<int64_t>(buf_.size());
    buf_.clear();
  }

  void Prompt() {
    base::JsonWriter w;
    w.BeginObject();
    Common(w, "user");
    w.Key("message");
    w.BeginObject();
    w.Key("role");
    w.String("user");
    w.Key("content");
    w.String(Prose(80 + rng_() % 400));
    w.EndObject();
    w.Key("uuid");
    w.String(Uuid());
    w.Key("timestamp");
    w.String(Stamp());
    w.EndObject();
    Emit(w);
  }
  void Attachment() {
    base::JsonWriter w;
    w.BeginObject();
    Common(w, "attachment");
    w.Key("attachment");
    w.BeginObject();
    w.Key("type");
    w.String("todo_reminder");
    w.Key("content");
    w.String(Prose(300));
    w.EndObject();
    w.Key("timestamp");
    w.String(Stamp());
    w.EndObject();
    Emit(w);
  }
  void Request() {
    base::JsonWriter w;
    w.BeginObject();
    Common(w, "api-request");
    w.Key("requestId");
    w.String("req_" + Uuid());
    w.Key("timestamp");
    w.String(Stamp());
    w.EndObject();
    Emit(w);
  }
  // One block of a model call; the blocks of a call share its message id and grow its output tokens.
  void Assistant(const std::string& id, bool tool, int64_t output) {
    base::JsonWriter w;
    w.BeginObject();
    Common(w, "assistant");
    w.Key("message");
    w.BeginObject();
    w.Key("id");
    w.String(id);
    w.Key("type");
    w.String("message");
    w.Key("role");
    w.String("assistant");
    w.Key("model");
    w.String("claude-opus-4-6");
    w.Key("content");
    w.BeginArray();
    w.BeginObject();
    if (tool) {
      w.Key("type");
      w.String("tool_use");
      w.Key("id");
      w.String("toolu_" + Uuid());
      w.Key("name");
      w.String("Bash");
      w.Key("input");
      w.BeginObject();
      w.Key("command");
      w.String(Prose(60));
      w.EndObject();
    } else {
      w.Key("type");
      w.String("text");
      w.Key("text");
      w.String(Prose(200 + rng_() % 1500));
    }
    w.EndObject();
    w.EndArray();
    w.Key("stop_reason");
    w.String(tool ? "tool_use" : "end_turn");
    w.Key("usage");
    w.BeginObject();
    w.Key("input_tokens");
    w.Int(3);
    w.Key("cache_creation_input_tokens");
    w.Int(400 + static_cast<int64_t>(rng_() % 4000));
    w.Key("cache_read_input_tokens");
    w.Int(context_);
    w.Key("cache_creation");
    w.BeginObject();
    w.Key("ephemeral_5m_input_tokens");
    w.Int(0);
    w.Key("ephemeral_1h_input_tokens");
    w.Int(400 + static_cast<int64_t>(rng_() % 4000));
    w.EndObject();
    w.Key("output_tokens");
    w.Int(output);
    w.EndObject();
    w.EndObject();
    w.Key("requestId");
    w.String("req_" + id);
    w.Key("uuid");
    w.String(Uuid());
    w.Key("timestamp");
    w.String(Stamp());
    w.EndObject();
    Emit(w);
  }
  void ToolResult() {
    const std::string out = Prose(1000 + rng_() % 30000);
    base::JsonWriter w;
    w.BeginObject();
    Common(w, "user");
    w.Key("message");
    w.BeginObject();
    w.Key("role");
    w.String("user");
    w.Key("content");
    w.BeginArray();
    w.BeginObject();
    w.Key("tool_use_id");
    w.String("toolu_" + Uuid());
    w.Key("type");
    w.String("tool_result");
    w.Key("content");
    w.String(out);
    w.EndObject();
    w.EndArray();
    w.EndObject();
    w.Key("toolUseResult");
    w.BeginObject();
    w.Key("stdout");
    w.String(out);
    w.Key("stderr");
    w.String("");
    w.EndObject();
    w.Key("timestamp");
    w.String(Stamp());
    w.EndObject();
    Emit(w);
  }
  void Progress() {
    base::JsonWriter w;
    w.BeginObject();
    Common(w, "progress");
    w.Key("data");
    w.BeginObject();
    w.Key("type");
    w.String("bash_progress");
    w.Key("output");
    w.String(Prose(500 + rng_() % 3000));
    w.EndObject();
    w.Key("timestamp");
    w.String(Stamp());
    w.EndObject();
    Emit(w);
  }
  void TurnEnd() {
    base::JsonWriter w;
    w.BeginObject();
    Common(w, "system");
    w.Key("subtype");
    w.String("turn_duration");
    w.Key("durationMs");
    w.Int(static_cast<int64_t>(rng_() % 600000));
    w.Key("timestamp");
    w.String(Stamp());
    w.EndObject();
    Emit(w);
  }
  void Turn() {
    Prompt();
    if (rng_() % 3 == 0) Attachment();
    const int calls = 2 + static_cast<int>(rng_() % 8);
    for (int i = 0; i < calls; ++i) {
      Request();
      const std::string id = "msg_" + Uuid();
      const bool tool = i + 1 < calls;
      Assistant(id, false, 40);
      if (tool) {
        Assistant(id, true, 120 + static_cast<int64_t>(rng_() % 800));
        if (rng_() % 2 == 0) Progress();
        ToolResult();
      }
      context_ = context_ > 180000 ? 20000 : context_ + static_cast<int64_t>(rng_() % 3000);
    }
    TurnEnd();
  }

  static constexpr std::string_view kSessionId = "5b0c1d2e-3f40-4a51-8b62-7c83d94ea5fb";
  const std::string path_;
  const int64_t target_;
  int fd_ = -1;
  std::vector<std::string_view> words_;
  std::mt19937_64 rng_{20261216};
  int64_t at_ms_ = 1797400000000;
  uint64_t serial_ = 0;
  int64_t context_ = 20000;
  int64_t bytes_ = 0;
  std::string buf_;
};

// ---------------------------------------------------------------------------------------------------
// The machine: live sessions with registry files, sockets and transcripts.

class Machine {
 public:
  Machine() {
    config_dir_ = dir_.Join("claude");
    fs::create_directories(claude::RegistryDir(config_dir_));
    fs::create_directories(dir_.Join("socks"));
    const std::string shared = dir_.Join("transcript.jsonl");
    TranscriptWriter(shared, int64_t{EnvInt("BENCH_STARTUP_MIB", kTranscriptMiB)} << 20).Run();
    for (int i = 0; i < kSessions; ++i) {
      auto holder = std::make_unique<claude::fake::HolderProcess>();
      const int64_t pid = holder->pid();
      char id[40];
      std::snprintf(id, sizeof id, "%08d-1c2d-4e5f-8a9b-0c1d2e3f4a5b", i);
      const std::string cwd = "/home/dev/src/project-" + std::to_string(i);
      const std::string transcript = claude::TranscriptPath(config_dir_, cwd, id);
      fs::create_directories(fs::path(transcript).parent_path());
      fs::create_hard_link(shared, transcript);
      const std::string sock = dir_.Join("socks/" + std::to_string(pid) + ".sock");
      sockets_.push_back(BoundSocket(sock));

      const int64_t ms = base::Time::Now().UnixMilli();
      base::JsonWriter w;
      w.BeginObject();
      w.Key("pid");
      w.Int(pid);
      w.Key("sessionId");
      w.String(id);
      w.Key("cwd");
      w.String(cwd);
      w.Key("startedAt");
      w.Int(ms - 3600000);
      w.Key("procStart");
      w.String(proc::StartTime(pid));
      w.Key("kind");
      w.String("interactive");
      w.Key("entrypoint");
      w.String("cli");
      w.Key("status");
      w.String("idle");
      w.Key("statusUpdatedAt");
      w.Int(ms - 60000);
      w.Key("updatedAt");
      w.Int(ms - 60000);
      w.Key("name");
      w.String("Session " + std::to_string(i));
      w.Key("nameSource");
      w.String("auto");
      w.Key("messagingSocketPath");
      w.String(sock);
      w.EndObject();
      base::WriteFileAtomic(base::JoinPath(claude::RegistryDir(config_dir_), claude::RegistryFileName(pid)),
                            w.Take(), 0600);
      holders_.push_back(std::move(holder));
    }
  }
  ~Machine() {
    for (const int fd : sockets_) ::close(fd);
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  [[nodiscard]] const std::string& ConfigDir() const { return config_dir_; }
  [[nodiscard]] std::string DbPath(int run) const {
    return dir_.Join("emberline-" + std::to_string(run) + ".db");
  }

 private:
  static int BoundSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket " + path);
    path.copy(addr.sun_path, path.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      throw std::runtime_error("bind " + path);
    }
    return fd;
  }

  const base::TempDir dir_{"bench-startup"};
  std::string config_dir_;
  std::vector<std::unique_ptr<claude::fake::HolderProcess>> holders_;
  std::vector<int> sockets_;
};

// ---------------------------------------------------------------------------------------------------
// The measuring child.

struct Figures {
  double ready_s = -1;
  double ready_cpu_s = 0;
  double peak_rss_mib = 0;
  double idle_rss_mb = 0;
  double idle_anon_mb = 0;
  double idle_heap_mb = 0;
  double idle_pass_ms = 0;
  double idle_pass_min_ms = 0;
  int idle_events = 0;  // "sessions" events published by the idle passes
  int ready_views = 0;
};

double ProcessCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A line of /proc/self/status in kB ("VmRSS", "VmHWM", "RssAnon").
int64_t StatusKB(std::string_view key) {
  const std::string status = base::ReadFile("/proc/self/status");
  const std::string want = std::string(key) + ":";
  const size_t at = status.find(want);
  if (at == std::string::npos) return 0;
  return std::strtoll(status.c_str() + at + want.size(), nullptr, 10);
}

// A view shows its usage once its transcript is read: the model and context of its newest call, and a
// reach no longer held back by the reading.
bool Ready(const model::SessionView& v) {
  return !v.session.model.empty() && v.session.context_tokens > 0 && v.session.reach == model::Reach::kSocket;
}

int CountReady(scheduler::Service& s) {
  int n = 0;
  for (const model::SessionView& v : s.Sessions()) n += Ready(v) ? 1 : 0;
  return n;
}

Figures Measure(const Machine& m, int run, bool wake, std::chrono::seconds idle) {
  Figures f;
  auto st = store::Store::Open(m.DbPath(run));
  const base::Logger log = base::Logger::Stderr(base::LogLevel::kWarn);
  claude::Options co;
  co.config_dir = m.ConfigDir();
  co.log = log;
  auto source = std::make_shared<claude::Source>(co);
  scheduler::Config sc;
  sc.store = st.get();
  sc.sources = {source};
  sc.log = log.with("component", "scheduler");
  std::unique_ptr<scheduler::Service> service = scheduler::Service::New(std::move(sc));
  if (wake) source->SetWake(service->Waker());

  auto [ctx, cancel] = base::WithCancel(base::Context());
  const double cpu0 = ProcessCpu();
  const auto t0 = std::chrono::steady_clock::now();
  std::thread loop([&service, ctx = ctx] { service->Run(ctx); });
  while (std::chrono::steady_clock::now() - t0 < 60s) {
    f.ready_views = CountReady(*service);
    if (f.ready_views == kSessions) {
      f.ready_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      f.ready_cpu_s = ProcessCpu() - cpu0;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(idle);
  f.idle_rss_mb = static_cast<double>(StatusKB("VmRSS")) * 1024 / 1e6;
  f.idle_anon_mb = static_cast<double>(StatusKB("RssAnon")) * 1024 / 1e6;
  const struct mallinfo2 heap = ::mallinfo2();
  f.idle_heap_mb = static_cast<double>(heap.uordblks + heap.hblkhd) / 1e6;
  cancel();
  loop.join();

  // Passes over the idle sessions, one after the other, as the loop makes them every few seconds.
  // In batches of 20: the least of their means is what a pass costs when the machine's other work
  // disturbs it least.
  const int passes = EnvInt("BENCH_STARTUP_PASSES", 200);
  constexpr int kBatch = 20;
  model::Subscription sub = service->Subscribe();
  const double cpu1 = ProcessCpu();
  f.idle_pass_min_ms = 1e9;
  for (int done = 0; done < passes; done += kBatch) {
    const double b0 = ProcessCpu();
    for (int i = 0; i < kBatch; ++i) service->Tick(base::Context());
    f.idle_pass_min_ms = std::min(f.idle_pass_min_ms, (ProcessCpu() - b0) * 1e3 / kBatch);
  }
  f.idle_pass_ms = (ProcessCpu() - cpu1) * 1e3 / ((passes + kBatch - 1) / kBatch * kBatch);
  // An idle system publishes no views; a pass that did would cost their encoding for every subscriber.
  while (const std::optional<model::Event> e = sub.events->TryReceive())
    f.idle_events += e->type == "sessions";
  sub.cancel();
  f.peak_rss_mib = static_cast<double>(StatusKB("VmHWM")) / 1024;
  service.reset();
  return f;
}

// Runs Measure in a child process and reads its figures back.
Figures MeasureInChild(const Machine& m, int run, bool wake, std::chrono::seconds idle) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    ::close(fds[0]);
    Figures f;
    try {
      f = Measure(m, run, wake, idle);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_startup: %s\n", e.what());
    }
    const ssize_t n = ::write(fds[1], &f, sizeof f);
    ::_exit(n == static_cast<ssize_t>(sizeof f) ? 0 : 1);
  }
  ::close(fds[1]);
  Figures f;
  const ssize_t n = ::read(fds[0], &f, sizeof f);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (n != static_cast<ssize_t>(sizeof f)) throw std::runtime_error("the measuring child failed");
  return f;
}

const Machine& TheMachine() {
  static const Machine machine;
  return machine;
}

void BM_Startup(benchmark::State& state) {
  const bool wake = state.range(0) != 0;
  const Machine& m = TheMachine();
  static int runs = 0;
  Figures f;
  for (auto _ : state) {
    f = MeasureInChild(m, ++runs, wake, std::chrono::seconds(EnvInt("BENCH_STARTUP_IDLE", 10)));
    state.SetIterationTime(f.ready_s > 0 ? f.ready_s : 60);
  }
  if (f.idle_events != 0) state.SkipWithError("idle passes published the session views");
  if (f.ready_views != kSessions) {
    state.SkipWithError(("only " + std::to_string(f.ready_views) + " views showed their usage").c_str());
  }
  state.counters["ready_s"] = f.ready_s;
  state.counters["ready_cpu_s"] = f.ready_cpu_s;
  state.counters["peak_rss_mib"] = f.peak_rss_mib;
  state.counters["idle_rss_mb"] = f.idle_rss_mb;
  state.counters["idle_anon_mb"] = f.idle_anon_mb;
  state.counters["idle_heap_mb"] = f.idle_heap_mb;
  state.counters["idle_pass_ms"] = f.idle_pass_ms;
  state.counters["idle_pass_min_ms"] = f.idle_pass_min_ms;
  // The aims, beside their figures.
  state.counters["aim_ready_s"] = 2;
  state.counters["aim_peak_rss_mib"] = 64;
  state.counters["aim_idle_rss_mb"] = 30;
  state.counters["aim_idle_pass_ms"] = 0.5;
}
BENCHMARK(BM_Startup)
    ->ArgName("wake")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace emberline
BENCHMARK_MAIN();
