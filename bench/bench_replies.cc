// The kept replies of a real `emberline serve` of a temporary user with 50 Claude Code sessions, and the
// answers given at once beside a burst:
// - GET api/sessions (50 sessions) at full speed from wrk (2 threads, 16 keep-alive connections) against
//   nginx serving the same bytes as a static file (with as many workers as the server has I/O threads),
//   in interleaved rounds; also each server's CPU time per request, a steadier figure than the rate on a
//   shared machine. Aim: at least 0.6 times nginx's requests a second, p99 under 2 ms.
// - 300 clients that send GET api/projects (about 3 MB: 1,000 project rules) and read nothing: the server's
//   resident memory above idle while they hold (aim under 30 MB) and one minute after they close (aim
//   within 10 MB of idle). Then the same with a new version of the reply for each client (a rule changes
//   before each request), where each client holds bytes of its own, which must go back to the system
//   once they close.
// - GET api/health on new connections beside bursts of 1,000 clients that each pipeline 4 requests for the
//   app's script (about 235 KB, uncompressed) and read everything. Aim: p99 under 50 ms.
//
// The program measured is the `emberline` beside this benchmark's folder; BENCH_HTTP_PEER names another
// build of it (the one before a change, say), which runs the same benchmarks in the same run. nginx and
// wrk are Debian's (nginx-light, wrk).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/test_support.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/poll.h"
#include "base/process.h"
#include "base/temp_dir.h"
#include "load_support.h"
#include "user.h"

namespace emberline {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 50;
constexpr auto kReadyLimit = 60s;

// --- nginx and wrk

// The path of a program of Debian's, found on the search path or in the system's folders; empty when
// it is not installed.
std::string SystemProgram(std::string_view name) {
  try {
    return base::LookPath(name);
  } catch (const std::exception&) {
  }
  for (const char* dir : {"/usr/sbin/", "/usr/bin/"}) {
    const std::string path = dir + std::string(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// nginx serving one file on a free loopback port, from a folder of its own; stopped with this object.
class StaticServer {
 public:
  StaticServer(const std::string& name, std::string_view body, int workers)
      : port_(api::testing::FreePort()) {
    const std::string nginx = SystemProgram("nginx");
    if (nginx.empty()) return;
    // nginx's workers run as another user when it starts as root: they must be able to read the file.
    ::chmod(dir_.path().c_str(), 0755);
    base::MakePrivateDir(dir_.Join("root"));
    ::chmod(dir_.Join("root").c_str(), 0755);
    std::ofstream(dir_.Join("root/" + name), std::ios::binary) << body;
    ::chmod(dir_.Join("root/" + name).c_str(), 0644);
    std::ostringstream conf;
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "worker_processes " << workers << ";\n"
         << "pid " << dir_.Join("nginx.pid") << ";\n"
         << "error_log " << dir_.Join("error.log") << ";\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  tcp_nodelay on;\n  keepalive_requests 100000000;\n";
    // Every folder nginx writes to lies in its own folder, so that it runs as any user.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf << "  " << temp << "_temp_path " << dir_.Join(temp) << ";\n";
    }
    conf << "  types { application/json json; }\n"
         << "  server { listen 127.0.0.1:" << port_ << "; root " << dir_.Join("root") << "; }\n}\n";
    std::ofstream(dir_.Join("nginx.conf")) << conf.str();
    const base::Fd log(
        ::open(dir_.Join("nginx.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    pid_ = e2e::Spawn({nginx, "-c", dir_.Join("nginx.conf"), "-p", dir_.path(), "-g", "daemon off;"}, {},
                      log.get(), log.get());
    const std::string target = "/" + name;
    ready_ = base::PollUntil(
        [&] {
          try {
            api::testing::RawClient client(port_);
            const auto res = client.RoundTrip(api::testing::Get(target, port_));
            return res && res->result_int() == 200 && res->body() == body;
          } catch (const std::exception&) {
            return false;
          }
        },
        10s, 50ms);
  }
  ~StaticServer() {
    if (pid_ <= 0) return;
    // The master stops its workers on SIGTERM.
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  base::TempDir dir_{"emberline-nginx"};
  uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The CPU seconds the process and its children (nginx's workers) have used so far.
double CpuSeconds(pid_t pid) {
  const auto of = [](pid_t p) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which is in parentheses: utime and stime are the 12th and 13th.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i >= 12) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  double total = of(pid);
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; children >> child;) total += of(child);
  return total;
}

// One round of wrk at full speed.
struct Round {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  // Answers other than 2xx or 3xx, and socket errors.
  int64_t errors = 0;
  bool ok = false;
};

// A latency as wrk writes it ("530.00us", "1.23ms", "1.01s") in milliseconds.
double WrkMillis(const std::string& text) {
  const double v = std::stod(text);
  if (text.ends_with("us")) return v / 1000;
  if (text.ends_with("ms")) return v;
  if (text.ends_with("s")) return v * 1000;
  return v;
}

Round Wrk(const std::string& wrk, uint16_t port, const std::string& target, const std::string& token,
          int seconds) {
  base::ProcessOptions o;
  o.program = wrk;
  o.args = {"-t2", "-c16", "-d" + std::to_string(seconds) + "s", "--latency"};
  if (!token.empty()) o.args.insert(o.args.end(), {"-H", "X-Emberline-Token: " + token});
  o.args.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  const base::ProcessResult run = base::RunProcess(base::Context::Background(), o);
  Round r;
  if (run.error) return r;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "50%") r.p50_ms = WrkMillis(second);
    if (first == "99%") r.p99_ms = WrkMillis(second);
    if (first == "Requests/sec:") {
      r.rps = std::stod(second);
      r.ok = true;
    }
    if (line.find("Non-2xx or 3xx responses:") != std::string::npos) {
      r.errors += std::stoll(line.substr(line.find(':') + 1));
    }
    if (first == "Socket" && second == "errors:") {
      // "Socket errors: connect 0, read 0, write 0, timeout 0"
      for (std::string word; words >> word;) {
        if (!word.empty() && std::isdigit(static_cast<unsigned char>(word.front())))
          r.errors += std::stoll(word);
      }
    }
  }
  return r;
}

constexpr double kAimRatio = 0.6;
constexpr double kAimSessionsP99Ms = 2;
constexpr int kRounds = 8;
constexpr int kRoundSeconds = 3;
// As many nginx workers as the server has I/O threads.
constexpr int kNginxWorkers = 2;

void BM_SessionsAgainstNginx(benchmark::State& state, const std::string& program) {
  const std::string wrk = SystemProgram("wrk");
  if (wrk.empty()) return state.SkipWithError("wrk is not installed");
  bench::ServedUser server(program, kSessions);
  if (!server.WaitReady(kReadyLimit)) return state.SkipWithError("the server did not list its sessions");
  api::testing::RawClient client(server.port());
  const auto sessions = client.RoundTrip(server.Request("GET", "/api/sessions"));
  if (!sessions || sessions->result_int() != 200) return state.SkipWithError("GET api/sessions failed");
  StaticServer nginx("sessions.json", sessions->body(), kNginxWorkers);
  if (!nginx.ready()) return state.SkipWithError("nginx did not serve the file (is nginx-light installed?)");

  struct Side {
    std::vector<double> rps, p50, p99;
    int64_t errors = 0;
    double requests = 0, cpu = 0;
  } ours, theirs;
  for (auto _ : state) {
    const auto start = Clock::now();
    // In turns (ours, theirs, theirs, ours, ...), so that both meet the same load of a shared machine.
    for (int i = 0; i < kRounds; ++i) {
      const bool is_ours = i % 4 == 0 || i % 4 == 3;
      Side& side = is_ours ? ours : theirs;
      const pid_t pid = is_ours ? server.pid() : nginx.pid();
      const double cpu = CpuSeconds(pid);
      const Round r = is_ours ? Wrk(wrk, server.port(), "/api/sessions", server.token(), kRoundSeconds)
                              : Wrk(wrk, nginx.port(), "/sessions.json", "", kRoundSeconds);
      if (!r.ok) return state.SkipWithError("wrk failed");
      side.rps.push_back(r.rps);
      side.p50.push_back(r.p50_ms);
      side.p99.push_back(r.p99_ms);
      side.errors += r.errors;
      side.cpu += CpuSeconds(pid) - cpu;
      side.requests += r.rps * kRoundSeconds;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
  };
  state.counters["reply_bytes"] = static_cast<double>(sessions->body().size());
  state.counters["sessions_rps"] = mean(ours.rps);
  state.counters["nginx_rps"] = mean(theirs.rps);
  state.counters["ratio"] = mean(ours.rps) / mean(theirs.rps);
  // The server's CPU time per request, a steadier figure than the rate on a shared machine.
  state.counters["sessions_cpu_us"] = ours.cpu * 1e6 / ours.requests;
  state.counters["nginx_cpu_us"] = theirs.cpu * 1e6 / theirs.requests;
  state.counters["sessions_p50_ms"] = mean(ours.p50);
  state.counters["sessions_p99_ms"] = *std::max_element(ours.p99.begin(), ours.p99.end());  // the worst round
  state.counters["sessions_p99_median_ms"] = bench::Percentile(ours.p99, 0.5);
  state.counters["nginx_p99_ms"] = *std::max_element(theirs.p99.begin(), theirs.p99.end());
  state.counters["aim_ratio"] = kAimRatio;
  state.counters["aim_p99_ms"] = kAimSessionsP99Ms;
  if (ours.errors + theirs.errors > 0)
    state.counters["errors"] = static_cast<double>(ours.errors + theirs.errors);
}

// --- memory beside clients that do not read

constexpr int kRules = 1000;
constexpr int kNonReaders = 300;
constexpr int kSmallReceiveBuffer = 2048;
constexpr double kAimHeldMiB = 30;
constexpr double kAimAfterMiB = 10;

double RssMiB(pid_t pid) { return static_cast<double>(bench::StatusField(pid, "VmRSS")) / 1024; }

// The largest resident size over the time, sampled every 100 ms.
double PeakRss(pid_t pid, std::chrono::milliseconds over) {
  double peak = 0;
  const auto end = Clock::now() + over;
  while (Clock::now() < end) {
    peak = std::max(peak, RssMiB(pid));
    std::this_thread::sleep_for(100ms);
  }
  return peak;
}

// After the clients closed: the resident size above idle after a minute, and the seconds it took to come
// within the aim of idle (-1 when it did not).
struct AfterClose {
  double above_idle_mib = 0;
  double back_s = -1;
};

AfterClose WatchAfterClose(pid_t pid, double idle) {
  AfterClose out;
  const auto closed = Clock::now();
  while (Clock::now() - closed < 60s) {
    std::this_thread::sleep_for(500ms);
    if (out.back_s < 0 && RssMiB(pid) - idle < kAimAfterMiB) {
      out.back_s = std::chrono::duration<double>(Clock::now() - closed).count();
    }
  }
  out.above_idle_mib = RssMiB(pid) - idle;
  return out;
}

// Sets a project rule whose JSON is about 3 KB, on a connection of its own (the server ends idle ones
// while the benchmark waits); false when it was not set.
bool PutRule(const bench::ServedUser& server, int i, int hours) {
  const std::string body = R"({"project": "/home/dev/)" + std::string(2900, 'p') + "/" + std::to_string(i) +
                           R"(", "hours": )" + std::to_string(hours) + "}";
  api::testing::RawClient client(server.port());
  const auto res = client.RoundTrip(server.Request("PUT", "/api/projects", body));
  return res && res->result_int() == 200;
}

void BM_NonReadingClientsOfAKeptReply(benchmark::State& state, const std::string& program) {
  bench::ServedUser server(program, kSessions);
  if (!server.WaitReady(kReadyLimit)) return state.SkipWithError("the server did not list its sessions");
  for (int i = 0; i < kRules; ++i) {
    if (!PutRule(server, i, 3)) return state.SkipWithError("PUT api/projects failed");
  }
  const std::string get = server.Request("GET", "/api/projects");
  const auto projects = api::testing::RawClient(server.port()).RoundTrip(get);
  if (!projects || projects->result_int() != 200) return state.SkipWithError("GET api/projects failed");
  for (auto _ : state) {
    const auto start = Clock::now();
    std::this_thread::sleep_for(2s);
    const double idle = RssMiB(server.pid());
    state.counters["idle_mib"] = idle;
    {
      bench::HeldRequests readers(server.port(), get, kNonReaders, kSmallReceiveBuffer);
      state.counters["clients"] = readers.sent();
      state.counters["held_above_idle_mib"] = PeakRss(server.pid(), 3s) - idle;
    }
    const AfterClose after = WatchAfterClose(server.pid(), idle);
    state.counters["after_1min_above_idle_mib"] = after.above_idle_mib;
    state.counters["back_s"] = after.back_s;

    // A new version for each client: a rule changes before each request.
    const double idle_again = RssMiB(server.pid());
    {
      std::vector<std::unique_ptr<bench::HeldRequests>> readers;
      for (int i = 0; i < kNonReaders; ++i) {
        if (!PutRule(server, i, 4 + i % 2)) return state.SkipWithError("PUT api/projects failed");
        readers.push_back(std::make_unique<bench::HeldRequests>(server.port(), get, 1, kSmallReceiveBuffer));
      }
      state.counters["versions_held_above_idle_mib"] = PeakRss(server.pid(), 3s) - idle_again;
    }
    const AfterClose versions = WatchAfterClose(server.pid(), idle_again);
    state.counters["versions_after_1min_above_idle_mib"] = versions.above_idle_mib;
    state.counters["versions_back_s"] = versions.back_s;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["reply_mib"] = static_cast<double>(projects->body().size()) / (1 << 20);
  state.counters["threads"] = static_cast<int>(bench::StatusField(server.pid(), "Threads"));
  state.counters["aim_held_mib"] = kAimHeldMiB;
  state.counters["aim_after_mib"] = kAimAfterMiB;
}

// --- the health beside a burst of big files

constexpr int kBurstClients = 1000;
constexpr int kPipelined = 4;
constexpr int kBursts = 8;
constexpr int kReaderThreads = 10;
constexpr double kAimBurstP99Ms = 50;

void BM_HealthBesideAPipelinedBurst(benchmark::State& state, const std::string& program) {
  bench::ServedUser server(program, kSessions);
  if (!server.WaitReady(kReadyLimit)) return state.SkipWithError("the server did not list its sessions");
  const std::string script = bench::AppScript(server.port());
  if (script.empty()) return state.SkipWithError("the page names no script");
  std::string four;
  for (int i = 0; i < kPipelined; ++i) four += api::testing::Get(script, server.port());
  bench::Figures alone, beside;
  std::atomic<int> sent{0};
  int answered = 0;
  double burst_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < 100; ++i) alone.Add(bench::HealthOnNewConnection(server.port()));
    for (int b = 0; b < kBursts; ++b) {
      const auto began = Clock::now();
      // The clients connect and read on several threads, so that they all send within a few milliseconds
      // and then take what the server writes as fast as it can.
      std::atomic<int> read{0};
      std::atomic<int> connected{0};
      std::vector<std::thread> readers;
      for (int t = 0; t < kReaderThreads; ++t) {
        readers.emplace_back([&] {
          bench::HeldRequests clients(server.port(), four, kBurstClients / kReaderThreads);
          sent += clients.sent();
          ++connected;
          read += clients.ReadAll(60s, kPipelined);
        });
      }
      while (connected < kReaderThreads) std::this_thread::sleep_for(1ms);
      // The owner's health, asked in turn on new connections while the clients read.
      std::atomic<bool> bursting{true};
      std::thread health([&] {
        while (bursting) beside.Add(bench::HealthOnNewConnection(server.port()));
      });
      for (auto& t : readers) t.join();
      answered += read;
      bursting = false;
      health.join();
      burst_ms += std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  bench::Report(state, "alone", alone);
  bench::Report(state, "beside_burst", beside);
  state.counters["burst_ms"] = burst_ms / kBursts;
  state.counters["replies_asked"] = sent * kPipelined;
  state.counters["replies_answered"] = answered;
  state.counters["threads"] = static_cast<int>(bench::StatusField(server.pid(), "Threads"));
  state.counters["aim_p99_ms"] = kAimBurstP99Ms;
}

}  // namespace
}  // namespace emberline

int main(int argc, char** argv) {
  using namespace emberline;
  bench::RegisterForEachProgram("BM_SessionsAgainstNginx", BM_SessionsAgainstNginx);
  bench::RegisterForEachProgram("BM_NonReadingClientsOfAKeptReply", BM_NonReadingClientsOfAKeptReply);
  bench::RegisterForEachProgram("BM_HealthBesideAPipelinedBurst", BM_HealthBesideAPipelinedBurst);
  return bench::RunBenchmarks(argc, argv);
}
