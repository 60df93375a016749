#include "codex/source.h"

#include <glob.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <map>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "codex/interface.h"
#include "proc/project.h"

namespace emberline::codex {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKeyPrefix = "codex:";
constexpr base::Duration kCacheTtl = 30min;
// A thread state goes this long after its rollout was last read.
constexpr base::Duration kThreadLifetime = 1h;
// Where open files cannot be listed: how long a guess is reused, how far back a process's start is taken
// to lie when it is not known, and the slack allowed between the start and a rollout's first write.
constexpr base::Duration kGuessReuse = 30s;
constexpr base::Duration kUnknownStartAge = 24h;
constexpr base::Duration kStartSlack = 5s;
constexpr size_t kHeaderCacheMax = 10000;
constexpr size_t kTitleMax = 80;
constexpr base::Duration kRunOutputGrace = 1s;
constexpr base::Duration kQueueTimeout = 20s;
// Every how many scans everything is read again, whatever the kernel signalled.
constexpr int kFullScanEvery = 12;

constexpr std::string_view kNoExecutable = "No codex executable was found to queue messages with.";
constexpr std::string_view kReading = "Reading the rollout; this session is available once that finishes.";

const re2::RE2& RolloutPathRe() {
  static const re2::RE2 re(re2::StringPiece(kRolloutPathPattern.data(), kRolloutPathPattern.size()));
  return re;
}
const re2::RE2& LockPathRe() {
  static const re2::RE2 re(re2::StringPiece(kLockPathPattern.data(), kLockPathPattern.size()));
  return re;
}
// Compiled with the program, not at the first scan.
[[maybe_unused]] const re2::RE2& kRolloutAtStart = RolloutPathRe();
[[maybe_unused]] const re2::RE2& kLockAtStart = LockPathRe();

bool OtherSystem(std::string_view goos) { return goos == "windows" || goos == "darwin"; }

std::string Slashed(std::string_view goos, std::string_view path) {
  std::string out(path);
  if (OtherSystem(goos)) std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// Start stamps are clock ticks since boot; a stamp that is no number counts as 0.
uint64_t StartOrder(const std::string& stamp) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), v);
  if (ec != std::errc() || end != stamp.data() + stamp.size()) return 0;
  return v;
}

bool IsUnicodeSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool Blank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t size = 1;
    if (!IsUnicodeSpace(base::DecodeRune(text, i, size))) return false;
    i += size;
  }
  return true;
}

// A file-name pattern that matches the text itself, whatever characters it holds.
std::string GlobEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The paths matching the pattern, sorted; none when the search fails.
std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

// The newest rollout of the thread by its file name: in the day folders below "sessions", else directly
// in "sessions"; the last in sorted order wins.
std::string FindRollout(const std::string& home, const std::string& id) {
  const std::string sessions = GlobEscape(base::JoinPath(home, kSessionsDir));
  const std::string name = std::string(kRolloutPrefix) + "*-" + GlobEscape(id) + std::string(kRolloutSuffix);
  for (const std::string& pattern : {sessions + "/*/*/*/" + name, sessions + "/" + name}) {
    const std::vector<std::string> found = Glob(pattern);
    if (!found.empty()) return found.back();
  }
  return {};
}

// Every rollout file of the home: the day folders first, then "sessions" itself, each in sorted order.
std::vector<std::string> RolloutFiles(const std::string& home) {
  const std::string sessions = GlobEscape(base::JoinPath(home, kSessionsDir));
  const std::string name = std::string(kRolloutPrefix) + "*" + std::string(kRolloutSuffix);
  std::vector<std::string> out = Glob(sessions + "/*/*/*/" + name);
  std::vector<std::string> flat = Glob(sessions + "/" + name);
  out.insert(out.end(), flat.begin(), flat.end());
  return out;
}

base::Time ModTime(const struct stat& st) {
  return base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

// One followed thread.
struct Source::ThreadState {
  std::string id;    // lower-cased thread id
  std::string home;  // the Codex home it was found under
  std::shared_ptr<tail::ActivityLog> log;
  std::unique_ptr<Rollout> ro;  // the current follower; none until a rollout is known
  ThreadMeta meta;              // the last non-empty row
  base::Time last_seen;         // the last successful poll of the rollout
  // Touched only by the scan: the follower's file as the kernel's signals follow it, and whether the
  // follower's last poll read it to its end (no background read, no error).
  std::string watched;
  proc::FileWatch::Handle watch = 0;
  bool settled = false;
};

Options WithDefaults(Options options) {
  if (options.home.empty()) options.home = DefaultHome();
  if (!options.now) options.now = &base::Time::Now;
  System& sys = options.sys;
  if (!sys.list) {
    // Asked once per scan: a process that was not listed and did not change is not read again.
    sys.list = [lister = std::make_shared<proc::Lister>()](const std::vector<std::string>& names) {
      return lister->List(names);
    };
  }
  if (!sys.env) sys.env = [](int64_t pid, std::string_view name) { return proc::Env(pid, name); };
  if (!sys.open_files) sys.open_files = [](int64_t pid) { return proc::OpenFiles(pid); };
  if (!sys.has_open_files) sys.has_open_files = [] { return proc::HasOpenFiles(); };
  if (!sys.cwd) sys.cwd = [](int64_t pid) { return proc::Cwd(pid); };
  if (!sys.start_time) sys.start_time = [](int64_t pid) { return proc::StartTime(pid); };
  if (!sys.look_path) sys.look_path = [](const std::string& name) { return base::LookPath(name); };
  if (sys.goos.empty()) sys.goos = "linux";
  if (!options.run) {
    options.run = [](const base::Context& ctx, const std::string& program,
                     const std::vector<std::string>& env, const std::vector<std::string>& args) {
      return base::RunProcess(
          ctx, {.program = program, .args = args, .env = env, .output_grace = kRunOutputGrace});
    };
  }
  if (options.queue_timeout <= base::Duration::zero()) options.queue_timeout = kQueueTimeout;
  if (options.full_scan_every <= 0) options.full_scan_every = kFullScanEvery;
  return options;
}

bool SamePath(std::string_view goos, std::string_view a, std::string_view b) {
  if (OtherSystem(goos)) {
    return base::EqualFold(proc::CleanPath(Slashed(goos, a)), proc::CleanPath(Slashed(goos, b)));
  }
  return proc::CleanPath(a) == proc::CleanPath(b);
}

std::unordered_map<std::string, std::string> ThreadFiles(std::string_view goos, const std::string& home,
                                                         const std::vector<std::string>& files) {
  std::unordered_map<std::string, std::string> out;
  for (const std::string& file : files) {
    std::string_view view = file;
    if (view.ends_with(proc::kDeletedMark)) view.remove_suffix(proc::kDeletedMark.size());
    const std::string path = Slashed(goos, view);
    std::string file_home;
    std::string id;
    if (re2::RE2::FullMatch(path, RolloutPathRe(), &file_home, &id) && SamePath(goos, file_home, home)) {
      out.insert_or_assign(base::LowerAscii(id), path);
    } else if (re2::RE2::FullMatch(path, LockPathRe(), &file_home, &id) && SamePath(goos, file_home, home)) {
      out.emplace(base::LowerAscii(id), std::string());
    }
  }
  return out;
}

bool Interactive(const proc::Proc& p) {
  if (!p.exe.empty() && OneOf(kHelperExecutables, proc::ProgramName(p.exe))) return false;
  if (!p.args.empty() && OneOf(kHelperExecutables, proc::ProgramName(p.args.front()))) return false;
  for (size_t i = 1; i < p.args.size(); ++i) {
    if (OneOf(kNonInteractiveSubcommands, p.args[i])) return false;
  }
  return true;
}

std::string OneLine(std::string_view text) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    size_t size = 1;
    const int32_t r = base::DecodeRune(text, i, size);
    if (IsUnicodeSpace(r)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(text.substr(i, size));
    }
    i += size;
  }
  return out;
}

Source::Source(Options options) : opts_(WithDefaults(std::move(options))) {}

Source::~Source() = default;

void Source::SetWake(std::function<void()> wake) { wake_.Set(std::move(wake)); }

void Source::Ready() {
  if (opts_.tail.on_ready) opts_.tail.on_ready();
  wake_();
}

std::string Source::HomeOf(int64_t pid) const {
  if (auto home = opts_.sys.env(pid, kHomeEnv); home && !home->empty()) return *home;
  return opts_.home;
}

std::string Source::CodexBin(const std::string& exe) const {
  if (!exe.empty() && !exe.ends_with(proc::kDeletedMark) && OneOf(kProcessNames, proc::ProgramName(exe))) {
    struct stat st {};
    if (::stat(exe.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return exe;
  }
  try {
    return opts_.sys.look_path("codex");
  } catch (const std::exception&) {
    return {};
  }
}

// --- which processes hold which threads

std::vector<Source::Candidate> Source::Candidates(base::Time now) {
  const std::vector<std::string> names(kProcessNames.begin(), kProcessNames.end());
  std::vector<proc::Proc> procs = opts_.sys.list(names);
  std::erase_if(procs, [](const proc::Proc& p) { return !Interactive(p); });
  std::stable_sort(procs.begin(), procs.end(), [](const proc::Proc& a, const proc::Proc& b) {
    return StartOrder(a.start) > StartOrder(b.start);
  });

  const bool open_files = opts_.sys.has_open_files();
  std::set<std::string> claimed;  // rollouts already guessed for a newer process
  std::vector<Candidate> out;
  for (const proc::Proc& p : procs) {
    Candidate c{.p = p, .home = HomeOf(p.pid), .threads = {}};
    c.threads = open_files ? ThreadFiles(opts_.sys.goos, c.home, opts_.sys.open_files(p.pid))
                           : GuessThread(c.home, now, claimed, p);
    if (!c.threads.empty()) out.push_back(std::move(c));
  }

  std::lock_guard lock(mu_);
  std::erase_if(guesses_, [&procs](const auto& kv) {
    return std::none_of(procs.begin(), procs.end(), [&kv](const proc::Proc& p) { return p.pid == kv.first; });
  });
  return out;
}

std::unordered_map<std::string, std::string> Source::GuessThread(const std::string& home, base::Time now,
                                                                 std::set<std::string>& claimed,
                                                                 const proc::Proc& p) {
  std::optional<Guess> reuse;
  {
    std::lock_guard lock(mu_);
    if (auto it = guesses_.find(p.pid);
        it != guesses_.end() && it->second.start == p.start && now.Sub(it->second.at) < kGuessReuse) {
      reuse = it->second;
    }
  }
  struct stat st {};
  if (reuse && !claimed.contains(reuse->path) && ::stat(reuse->path.c_str(), &st) == 0) {
    claimed.insert(reuse->path);
    return {{reuse->id, reuse->path}};
  }
  const std::optional<Match> m = MatchRollout(home, now, claimed, p);
  {
    std::lock_guard lock(mu_);
    guesses_.insert_or_assign(
        p.pid, Guess{.start = p.start, .at = now, .id = m ? m->id : "", .path = m ? m->path : ""});
  }
  if (!m) return {};
  claimed.insert(m->path);
  return {{m->id, m->path}};
}

std::optional<Source::Match> Source::MatchRollout(const std::string& home, base::Time now,
                                                  const std::set<std::string>& claimed, const proc::Proc& p) {
  const std::string cwd = opts_.sys.cwd(p.pid);
  // A process's start time is not known here, so it is taken to lie a day back.
  const base::Time earliest = now.Add(-kUnknownStartAge).Add(-kStartSlack);
  std::optional<Match> best;
  base::Time best_mtime;
  for (const std::string& path : RolloutFiles(home)) {
    if (claimed.contains(path)) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const base::Time mtime = ModTime(st);
    if (mtime.Before(earliest)) continue;
    const std::optional<MetaHeader> h = Header(path);
    if (!h || h->subagent) continue;
    if (!cwd.empty() && !h->cwd.empty() && !SamePath(opts_.sys.goos, cwd, h->cwd)) continue;
    if (!best || mtime.After(best_mtime)) {
      best = Match{.id = h->id, .path = path};
      best_mtime = mtime;
    }
  }
  return best;
}

std::optional<MetaHeader> Source::Header(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (auto it = headers_.find(path); it != headers_.end()) return it->second;
  }
  std::optional<MetaHeader> h = ReadHeader(path);  // file reads without the lock
  if (!h || h->id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (headers_.size() > kHeaderCacheMax) headers_.clear();
  headers_.insert_or_assign(path, *h);
  return h;
}

bool Source::Owns(int64_t pid, std::string_view start, const std::string& /*home*/,
                  std::string_view thread_id) {
  std::lock_guard scan(scan_mu_);
  {
    std::lock_guard lock(mu_);
    guesses_.erase(pid);
  }
  const std::string id = base::LowerAscii(thread_id);
  for (const Candidate& c : Candidates(opts_.now())) {
    if (c.p.pid == pid && (start.empty() || c.p.start == start)) return c.threads.contains(id);
  }
  return false;
}

// --- threads and their followers

Source::ThreadState& Source::Thread(const std::string& id, const std::string& home, const std::string& path,
                                    const ThreadMeta& meta) {
  ThreadState* st = nullptr;
  std::string want = path;
  {
    std::lock_guard lock(mu_);
    std::unique_ptr<ThreadState>& slot = threads_[id];
    if (!slot) {
      slot = std::make_unique<ThreadState>();
      slot->id = id;
      slot->home = home;
      slot->log = std::make_shared<tail::ActivityLog>(opts_.max_activities);
    }
    st = slot.get();
    if (!meta.Empty()) st->meta = meta;
    if (want.empty() && st->ro) want = st->ro->Path();
    if (want.empty()) want = st->meta.rollout_path;
  }
  if (want.empty()) want = FindRollout(st->home, id);  // a file-name search, without the lock
  if (want.empty()) return *st;

  Rollout* current = nullptr;
  {
    std::lock_guard lock(mu_);
    if (st->ro && SamePath(opts_.sys.goos, st->ro->Path(), want)) return *st;
    current = st->ro.get();
  }
  // The thread moved to another file. A follower still reading its file in the background stays until
  // it has read it (the thread is reported as being read meanwhile), and is polled once more so that
  // what its file gained is taken in too: dropping it first would lose what it had not published, and
  // with it the reset that shows the change. Only this task polls followers, so once the old one has
  // no read running, none starts again and the log has one writer at a time.
  if (current != nullptr && current->Poll().loading) return *st;
  std::unique_ptr<Rollout> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(st->ro);
  }
  old.reset();
  {
    std::lock_guard lock(mu_);
    tail::Options topt = opts_.tail;
    topt.on_ready = [this] { Ready(); };
    st->ro = std::make_unique<Rollout>(want, st->log, RolloutOptions{.tail = topt, .now = {}});
    st->settled = false;
    // A change of file shows in the thread's activities.
    if (st->log->Seq() > 0) st->ro->Reset();
  }
  return *st;
}

void Source::DropExpired(base::Time now) {
  std::vector<ThreadState*> expired;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, st] : threads_) {
      if (now.Sub(st->last_seen) > kThreadLifetime) expired.push_back(st.get());
    }
  }
  if (expired.empty()) return;
  // Destroyed after the lock is released: a follower withdraws its queued read or waits for its running one.
  std::vector<std::unique_ptr<ThreadState>> gone;
  {
    std::lock_guard lock(mu_);
    for (ThreadState* st : expired) {
      auto it = threads_.find(st->id);
      gone.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  for (const std::unique_ptr<ThreadState>& st : gone) watch_.Drop(st->watch);
}

model::Session Source::BuildSession(const Candidate& c, const ThreadState& st, const Summary& sum,
                                    bool loading) {
  ThreadMeta meta;
  std::string home;
  std::string index_name;
  {
    std::lock_guard lock(mu_);
    meta = st.meta;
    home = st.home;
    if (auto it = names_.find(home); it != names_.end()) index_name = it->second->Name(st.id);
  }

  model::Session s;
  s.key = std::string(kKeyPrefix) + st.id;
  s.harness = model::Harness::kCodex;
  s.id = st.id;
  s.pid = c.p.pid;
  s.proc_start = c.p.start;
  s.started_at = sum.meta_start.IsZero() ? meta.created_at : sum.meta_start;
  for (const std::string* cwd : std::initializer_list<const std::string*>{&meta.cwd, &sum.meta_cwd}) {
    if (!Blank(*cwd)) {
      s.cwd = *cwd;
      break;
    }
  }
  if (s.cwd.empty()) {
    if (std::string cwd = opts_.sys.cwd(c.p.pid); !Blank(cwd)) s.cwd = std::move(cwd);
  }
  s.project = proc::ProjectOf(s.cwd);
  for (const std::string* title : std::initializer_list<const std::string*>{
           &index_name, &meta.name, &meta.title, &sum.first_human, &meta.first_user_message}) {
    if (!Blank(*title)) {
      s.title = base::CutRunes(OneLine(*title), kTitleMax);
      break;
    }
  }
  s.model = !Blank(sum.model) ? sum.model : (!Blank(meta.model) ? meta.model : std::string());
  s.status = sum.busy ? model::Status::kWorking : model::Status::kIdle;
  s.status_since = sum.busy_since;
  s.codex_bin = CodexBin(c.p.exe);
  if (s.codex_bin.empty()) {
    s.reach = model::Reach::kNone;
    s.reach_why = kNoExecutable;
  } else if (loading) {
    s.reach = model::Reach::kNone;
    s.reach_why = kReading;
  } else {
    s.reach = model::Reach::kQueue;
  }
  s.context_tokens = sum.context_tokens;
  s.last_call = sum.last_call;
  s.last_human = sum.last_human;
  s.totals = sum.totals;
  s.cache_ttl = kCacheTtl;
  s.codex_home = home;
  return s;
}

// --- the Source interface

std::vector<model::Session> Source::Scan(const base::Context& ctx) {
  std::lock_guard scan(scan_mu_);
  const base::Time now = opts_.now();
  const std::vector<Candidate> cands = Candidates(now);

  // Metadata and names, once per home.
  std::map<std::string, std::vector<std::string>> ids_by_home;
  for (const Candidate& c : cands) {
    std::vector<std::string>& ids = ids_by_home[c.home];
    for (const auto& [id, path] : c.threads) ids.push_back(id);
  }
  // What the kernel signalled since the last scan; now and then everything is read regardless.
  watch_.Poll();
  const bool full = scans_++ % opts_.full_scan_every == 0;
  std::unordered_map<std::string, ThreadMeta> metas;
  for (auto& [home, ids] : ids_by_home) {
    std::sort(ids.begin(), ids.end());
    HomeMeta& hm = homes_[home];
    if (hm.db == 0) {
      hm.db = watch_.Follow(base::JoinPath(home, kStateDatabase), false);
      hm.wal = watch_.Follow(base::JoinPath(home, std::string(kStateDatabase) + "-wal"), false);
      hm.index = watch_.Follow(base::JoinPath(home, kSessionIndex), false);
    }
    // The same threads of a database that did not change give the same rows; a read that failed (the
    // database busy or caught half made) is tried again at the next scan.
    const bool db_changed = watch_.TakeChanged(hm.db);
    const bool wal_changed = watch_.TakeChanged(hm.wal);
    if (full || db_changed || wal_changed || hm.ids != ids || hm.result.error) {
      hm.result = ReadThreadMeta(ctx, home, ids);
      hm.ids = ids;
    }
    if (hm.result.error) {
      opts_.log.Debug("codex: thread metadata unavailable",
                      {{"db", base::JoinPath(home, kStateDatabase)}, {"err", *hm.result.error}});
    }
    for (const auto& [id, meta] : hm.result.threads) metas.emplace(id, meta);
    NameIndex* index = nullptr;
    {
      std::lock_guard lock(mu_);
      std::unique_ptr<NameIndex>& slot = names_[home];
      if (!slot) slot = std::make_unique<NameIndex>(home);
      index = slot.get();
    }
    if (watch_.TakeChanged(hm.index) || full || !hm.index_settled) {
      const tail::PollResult polled = index->Poll();
      hm.index_settled = !polled.loading && !polled.error;
      if (polled.error && !base::is(*polled.error, base::ErrNotExist)) {
        opts_.log.Debug("codex: session index unreadable", {{"home", home}, {"err", *polled.error}});
      }
    }
  }

  std::vector<model::Session> sessions;
  std::set<std::string> taken;  // threads reported for a newer process
  for (const Candidate& c : cands) {
    ctx.Check();
    struct Choice {
      ThreadState* st;
      Summary sum;
      bool loading;
    };
    std::optional<Choice> best;
    for (const auto& [id, path] : c.threads) {
      if (taken.contains(id)) continue;
      const auto meta = metas.find(id);
      ThreadState& st = Thread(id, c.home, path, meta == metas.end() ? ThreadMeta{} : meta->second);
      Rollout* ro = nullptr;
      {
        std::lock_guard lock(mu_);
        ro = st.ro.get();
      }
      if (ro == nullptr) continue;
      if (st.watched != ro->Path()) {
        watch_.Drop(st.watch);
        st.watched = ro->Path();
        st.watch = watch_.Follow(st.watched, false);
      }
      // A poll of a file that did not change since a poll read it to its end reads nothing and
      // publishes what is published: it is left out. Taken before the poll, so that a write after it
      // signals the next scan.
      RolloutPoll polled;
      if (watch_.TakeChanged(st.watch) || full || !st.settled) {
        polled = ro->Poll();
        st.settled = !polled.loading && !polled.error;
      }
      if (polled.error) {
        opts_.log.Debug("codex: rollout unreadable", {{"path", ro->Path()}, {"err", *polled.error}});
        if (base::is(*polled.error, base::ErrNotExist)) {
          // No background read runs after a poll that reported an error, so the follower goes at once.
          std::unique_ptr<Rollout> gone;
          std::lock_guard lock(mu_);
          gone = std::move(st.ro);
        }
        continue;
      }
      Summary sum = ro->Published();
      bool subagent = false;
      {
        std::lock_guard lock(mu_);
        st.last_seen = now;
        subagent = st.meta.subagent;
      }
      if (subagent || sum.subagent) continue;
      if (!best || sum.last_event.After(best->sum.last_event)) {
        best = Choice{.st = &st, .sum = std::move(sum), .loading = polled.loading};
      }
    }
    if (!best) continue;
    taken.insert(best->st->id);
    sessions.push_back(BuildSession(c, *best->st, best->sum, best->loading));
  }

  DropExpired(now);
  std::stable_sort(sessions.begin(), sessions.end(), [](const model::Session& a, const model::Session& b) {
    return a.started_at.Before(b.started_at);
  });
  return sessions;
}

std::vector<model::Activity> Source::Activity(const std::string& key, int64_t after) {
  if (!key.starts_with(kKeyPrefix)) return {};
  const std::string id = key.substr(kKeyPrefix.size());
  // The follower is asked with mu_ held: the lock order allows it, and only a scan, which takes mu_ to
  // do so, ever replaces or drops a follower.
  std::lock_guard lock(mu_);
  const auto it = threads_.find(id);
  if (it == threads_.end()) return {};
  if (it->second->ro) return it->second->ro->Activity(after);
  return it->second->log->Since(after);
}

}  // namespace emberline::codex
