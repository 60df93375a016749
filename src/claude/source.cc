#include "claude/source.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "claude/claude_code.h"
#include "proc/proc.h"
#include "proc/project.h"

namespace emberline::claude {
namespace {

constexpr std::string_view kKeyPrefix = "claude:";
constexpr base::Duration kDefaultRetain = 15 * base::kMinute;
// How often a session without transcript searches all project folders for it.
constexpr base::Duration kSearchEvery = 30 * base::kSecond;
// How long a working session must have been silent before it gets a quiet cause.
constexpr base::Duration kQuietAfter = 60 * base::kSecond;
// How long a warning about one file is not repeated.
constexpr base::Duration kWarnEvery = base::kHour;
// Every how many scans everything is read again, whatever the kernel signalled.
constexpr int kFullScanEvery = 12;

bool RegularFile(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Time MtimeOf(const struct stat& st) {
  return base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// The registry's own status: "idle" for an empty status, "idle" and "shell"; "working" for any other.
model::Status RegistryStatus(const RegEntry& e) {
  return e.Idle() ? model::Status::kIdle : model::Status::kWorking;
}

std::string Title(const RegEntry& e, const Summary& s) {
  if (!s.custom_title.empty()) return s.custom_title;
  if (e.name_source == "user" && !e.name.empty()) return e.name;
  if (!s.ai_title.empty()) return s.ai_title;
  return e.name;
}

base::Time MillisTime(int64_t ms) { return ms > 0 ? base::Time::FromUnixMilli(ms) : base::Time{}; }

// How far a turn's end may lie from the status change that followed it: Claude Code writes the turn's
// last record, then the status, within a few milliseconds.
constexpr base::Duration kTurnEndBefore = 2 * base::kSecond;
constexpr base::Duration kTurnEndAfter = 500 * base::kMillisecond;

// Whether the process's status has not changed since it started.
bool JustStarted(const RegEntry& e) {
  return e.started_at > 0 && e.status_updated_at - e.started_at < kTurnEndBefore / base::kMillisecond;
}

// The line whose newest turn ended closest to the status change at `ms` (Unix milliseconds), within
// the bounds above; null when none did.
const Line* TurnEndedAt(const Summary& sum, int64_t ms) {
  if (ms <= 0) return nullptr;
  const base::Time at = base::Time::FromUnixMilli(ms);
  const Line* best = nullptr;
  base::Duration best_gap{};
  for (const Line& line : sum.lines) {
    if (line.turn_end.IsZero()) continue;
    const base::Duration gap = at.Sub(line.turn_end);
    if (gap > kTurnEndBefore || gap < -kTurnEndAfter) continue;
    const base::Duration size = gap < base::Duration::zero() ? -gap : gap;
    if (best == nullptr || size < best_gap) {
      best = &line;
      best_gap = size;
    }
  }
  return best;
}

}  // namespace

// The state of one session between scans.
struct Source::Tracked {
  std::shared_ptr<tail::ActivityLog> log;  // outlives the followers the session has had
  std::shared_ptr<Transcript> follower;    // null while the transcript is not found
  std::unique_ptr<Subagents> watcher;      // with the follower; touched only by the scan
  std::optional<FileMark> mark;            // with the follower; touched only by the scan
  proc::FileWatch::Handle transcript = 0;  // with the follower; touched only by the scan
  proc::FileWatch::Handle subagents = 0;   // with the watcher; touched only by the scan
  ProcMarks procs;                         // of its processes; touched only by the scan
  base::Time last_seen;                    // the last scan that listed the session
  base::Time looked_at;                    // the last search of all project folders
  model::Status status = model::Status::kUnset;
  base::Time status_since;
};

Options WithDefaults(Options o) {
  if (o.config_dir.empty()) o.config_dir = DefaultConfigDir();
  if (!o.log) o.log = base::Logger::Stderr(base::LogLevel::kInfo);
  if (!o.now) o.now = [] { return base::Time::Now(); };
  if (o.peer_name.empty()) o.peer_name = kDefaultPeerName;
  if (o.default_write_ttl <= base::Duration::zero()) o.default_write_ttl = base::kHour;
  if (o.max_activities < 1) o.max_activities = tail::kDefaultActivityLogMax;
  if (o.retain <= base::Duration::zero()) o.retain = kDefaultRetain;
  if (!o.live) o.live = [](const RegEntry& e) { return LiveStart(e); };
  if (!o.project_of) o.project_of = [](const std::string& dir) { return proc::ProjectOf(dir); };
  if (o.full_scan_every <= 0) o.full_scan_every = kFullScanEvery;
  return o;
}

// The start stamps of the registered processes, kept while each process runs. A process's stamp never
// changes and a pidfd tells whether the process it names has ended, so the stat record of a process that
// runs on is read once rather than by every scan, and one look at all pidfds together tells which ended.
// Used only by the scan.
class Source::Stamps {
 public:
  // Takes in which processes ended since the last scan.
  void Poll() { procs_.Poll(); }

  // The stamp of the pid, as proc::StartTime reads it: empty when there is no such process.
  std::string StartTime(int64_t pid) {
    if (const auto it = by_pid_.find(pid); it != by_pid_.end()) {
      if (procs_.Running(pid)) {
        it->second.used = true;
        return it->second.start;
      }
      by_pid_.erase(it);
    }
    // Followed before the stamp is read: while the pidfd names a running process, that process held the
    // pid throughout, so the stamp is its own.
    if (!procs_.Follow(pid)) return proc::StartTime(pid);
    std::string start = proc::StartTime(pid);
    if (start.empty() || procs_.EndedNow(pid)) {
      procs_.Drop(pid);
      return start;
    }
    by_pid_.insert_or_assign(pid, Known{start, true});
    return start;
  }

  // Forgets the processes that were not asked for since the last call.
  void Sweep() {
    for (auto it = by_pid_.begin(); it != by_pid_.end();) {
      if (it->second.used) {
        it->second.used = false;
        ++it;
      } else {
        procs_.Drop(it->first);
        it = by_pid_.erase(it);
      }
    }
  }

 private:
  struct Known {
    std::string start;
    bool used = false;  // asked for since the last Sweep
  };

  proc::ProcessWatch procs_;
  std::unordered_map<int64_t, Known> by_pid_;
};

Source::Source(Options options)
    : opts_(WithDefaults(options)),
      log_(opts_.log->with("harness", "claude")),
      default_live_(!options.live),
      stamps_(std::make_unique<Stamps>()),
      registry_(RegistryDir(opts_.config_dir)) {}

Source::~Source() = default;

std::vector<model::Activity> Source::Activity(const std::string& key, int64_t after) {
  if (!key.starts_with(kKeyPrefix)) return {};
  std::shared_ptr<Transcript> follower;
  {
    std::lock_guard lock(mu_);
    const auto it = by_id_.find(key.substr(kKeyPrefix.size()));
    if (it == by_id_.end()) return {};
    follower = it->second->follower;
  }
  if (!follower) return {};
  return follower->Activity(after);
}

std::vector<model::Session> Source::Scan(const base::Context& ctx) {
  std::lock_guard scan(scan_mu_);
  // What the kernel signalled since the last scan; now and then everything is read regardless.
  watch_.Poll();
  stamps_->Poll();
  const bool full = scans_++ % opts_.full_scan_every == 0;
  RegistryRead reg = registry_.Read(watch_, full);
  for (const base::Error& e : reg.errors) log_.Debug("registry entry skipped", {{"err", e}});
  // A registry that holds nothing but one problem is broken as a whole; other problems skip an entry.
  if (reg.entries.empty() && reg.errors.size() == 1 && !base::is(reg.errors.front(), base::ErrNotExist)) {
    throw reg.errors.front();
  }

  const base::Time now = opts_.now();
  // The live processes of each session id, in the order of their files; the ids in order of their first.
  std::vector<std::vector<LiveEntry>> sessions;
  std::unordered_map<std::string_view, size_t> by_id;
  for (const RegEntry& entry : reg.entries) {
    ctx.Check();
    if (!entry.Interactive()) continue;
    Liveness live = default_live_ ? LiveStart(entry, [this](int64_t pid) { return stamps_->StartTime(pid); })
                                  : opts_.live(entry);
    if (!live.live) continue;
    const auto [it, added] = by_id.try_emplace(entry.session_id, sessions.size());
    if (added) sessions.emplace_back();
    sessions[it->second].push_back(LiveEntry{&entry, std::move(live.start)});
  }

  std::vector<model::Session> out;
  out.reserve(sessions.size());
  for (const std::vector<LiveEntry>& procs : sessions) {
    ctx.Check();
    // The transcript is the conversation's, whichever process writes it: looked for from the last one.
    const RegEntry& entry = *procs.back().entry;
    Attached at = Track(entry, now);
    bool loading = false;
    if (at.follower) {
      Transcript::PollResult polled = PollIfChanged(at, full);
      loading = polled.loading;
      if (polled.error && base::is(*polled.error, base::ErrNotExist)) {
        // Gone: search for the transcript again on later scans.
        Detach(entry.session_id, at.follower);
        at = Unattached(at.procs);
      } else if (polled.error) {
        Warn(at.follower->Path(), "transcript read failed", *polled.error);
      }
    }
    out.push_back(BuildSession(procs, at, loading, full, now));
  }
  stamps_->Sweep();
  Gc(now);
  return out;
}

Source::Attached Source::Track(const RegEntry& entry, base::Time now) {
  std::shared_ptr<tail::ActivityLog> log;
  ProcMarks* procs = nullptr;
  bool search = false;
  {
    std::lock_guard lock(mu_);
    std::unique_ptr<Tracked>& t = by_id_[entry.session_id];
    if (!t) {
      t = std::make_unique<Tracked>();
      t->log = std::make_shared<tail::ActivityLog>(opts_.max_activities);
    }
    t->last_seen = now;
    if (t->follower) return {t->follower, t->watcher.get(), &t->mark, t->transcript, t->subagents, &t->procs};
    if (t->looked_at.IsZero() || now.Sub(t->looked_at) >= kSearchEvery) {
      search = true;
      t->looked_at = now;
    }
    log = t->log;
    procs = &t->procs;
  }
  // Only an id of letters, digits and "-" goes into a path or a search pattern.
  if (!IsSafeSessionID(entry.session_id)) return Unattached(procs);
  const std::string path = FindTranscript(entry.session_id, entry.cwd, search);
  if (path.empty()) return Unattached(procs);

  TranscriptOptions topt;
  topt.path = path;
  topt.peer_name = opts_.peer_name;
  topt.default_write_ttl = opts_.default_write_ttl;
  topt.log = log;
  topt.tail = opts_.tail;
  topt.now = opts_.now;
  topt.tail.on_ready = [this] { Ready(); };
  auto follower = std::make_shared<Transcript>(std::move(topt));
  // No follower holds the log now (only the scan makes them), so it may be read here.
  if (log->Seq() > 0) follower->Reset();
  // Followed before the first poll reads the file, so that nothing written after that read goes unseen.
  const proc::FileWatch::Handle transcript = watch_.Follow(path, false);
  auto watcher = std::make_unique<Subagents>(path);
  const proc::FileWatch::Handle subagents = watch_.Follow(watcher->Dir(), true);

  std::lock_guard lock(mu_);
  Tracked& t = *by_id_.at(entry.session_id);
  t.follower = follower;
  t.watcher = std::move(watcher);
  t.mark.reset();
  t.transcript = transcript;
  t.subagents = subagents;
  return {follower, t.watcher.get(), &t.mark, transcript, subagents, &t.procs};
}

namespace {

std::optional<struct stat> StatOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace

Transcript::PollResult Source::PollIfChanged(const Attached& at, bool full) {
  const auto same = [](const FileMark& m, const struct stat& st) {
    return m.dev == st.st_dev && m.ino == st.st_ino && m.size == st.st_size &&
           m.mtime.tv_sec == st.st_mtim.tv_sec && m.mtime.tv_nsec == st.st_mtim.tv_nsec;
  };
  std::optional<FileMark>& mark = *at.mark;
  // Taken before the file is looked at, so that a write after the look signals the next scan.
  const bool signalled = watch_.TakeChanged(at.transcript);
  if (mark && !signalled && !full) return {};
  const std::optional<struct stat> before = StatOf(at.follower->Path());
  // The same file at the same size as when a poll last read it to its end: a poll would read nothing,
  // find it neither replaced nor truncated, and publish what is published already.
  if (before && mark && same(*mark, *before)) return {};
  mark.reset();
  Transcript::PollResult polled = at.follower->Poll();
  if (polled.loading || polled.error || !before) return polled;
  // Marked only when the file did not change while it was read, so the poll read it to that size.
  const std::optional<struct stat> after = StatOf(at.follower->Path());
  const FileMark seen{before->st_dev, before->st_ino, before->st_size, before->st_mtim};
  if (after && same(seen, *after)) mark = seen;
  return polled;
}

bool Source::SubagentsRunning(const Attached& at, base::Time since, bool full) {
  // Taken before the directory is read, so that a change after the read signals the next scan.
  const bool changed = watch_.TakeChanged(at.subagents);
  return at.watcher->Running(since, !changed && !full);
}

bool Source::SocketThere(SocketMark& mark, const std::string& path, bool full) {
  if (mark.path != path || mark.watch == 0) {
    watch_.Drop(mark.watch);
    mark = SocketMark{.path = path, .watch = path.empty() ? 0 : watch_.Follow(path, false)};
  }
  if (path.empty()) return false;
  // Taken before the look, so that a change after it signals the next scan. A link's target may change
  // without a signal in the link's folder, so a link is looked at every time.
  if (!watch_.TakeChanged(mark.watch) && !full && !mark.link) return mark.exists;
  struct stat st {};
  mark.link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  mark.exists = SocketExists(path);
  return mark.exists;
}

void Source::SetWake(std::function<void()> wake) { wake_.Set(std::move(wake)); }

void Source::Ready() {
  if (opts_.tail.on_ready) opts_.tail.on_ready();
  wake_();
}

std::string Source::FindTranscript(const std::string& id, const std::string& cwd, bool search) const {
  struct stat st {};
  if (!cwd.empty()) {
    std::string direct = TranscriptPath(opts_.config_dir, cwd, id);
    if (RegularFile(direct, st)) return direct;
  }
  if (!search) return {};
  // The file of this id in any project folder, one level down; the newest one wins, and between equal
  // times the first folder in lexical order. The id holds no pattern characters (IsSafeSessionID).
  const std::string projects = ProjectsDir(opts_.config_dir);
  DIR* d = ::opendir(projects.c_str());
  if (d == nullptr) return {};
  std::vector<std::string> folders;
  while (const struct dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (name != "." && name != "..") folders.emplace_back(name);
  }
  ::closedir(d);
  std::sort(folders.begin(), folders.end());
  std::string best;
  base::Time best_mod;
  for (const std::string& folder : folders) {
    std::string path = base::JoinPath(base::JoinPath(projects, folder), id + ".jsonl");
    if (!RegularFile(path, st)) continue;
    const base::Time mod = MtimeOf(st);
    if (best.empty() || mod > best_mod) {
      best = std::move(path);
      best_mod = mod;
    }
  }
  return best;
}

void Source::Detach(const std::string& id, const std::shared_ptr<Transcript>& follower) {
  std::shared_ptr<Transcript> dropped;
  std::unique_ptr<Subagents> watcher;
  proc::FileWatch::Handle transcript = 0;
  proc::FileWatch::Handle subagents = 0;
  {
    std::lock_guard lock(mu_);
    const auto it = by_id_.find(id);
    if (it == by_id_.end() || it->second->follower != follower) return;
    dropped = std::move(it->second->follower);
    watcher = std::move(it->second->watcher);
    it->second->mark.reset();
    transcript = std::exchange(it->second->transcript, 0);
    subagents = std::exchange(it->second->subagents, 0);
  }
  watch_.Drop(transcript);
  watch_.Drop(subagents);
  // Destroyed here, outside the lock.
}

model::Session Source::BuildSession(const std::vector<LiveEntry>& procs, const Attached& at, bool loading,
                                    bool full, base::Time now) {
  const Summary sum = at.follower ? at.follower->Published() : Summary{};

  // How each process stands: its status (a process without a status word of its own whose transcript
  // ends in a call that stopped for a tool is still at work) and whether its socket is there.
  struct Proc {
    const LiveEntry* live = nullptr;
    model::Status registry = model::Status::kIdle;
    model::Status status = model::Status::kIdle;
    bool socket = false;
    ProcMark* mark = nullptr;
  };
  std::vector<Proc> states;
  std::vector<Candidate> candidates;
  states.reserve(procs.size());
  candidates.reserve(procs.size());
  ProcMarks* marks = at.procs;
  for (const LiveEntry& live : procs) {
    const RegEntry& e = *live.entry;
    Proc p{&live, RegistryStatus(e), RegistryStatus(e), false, nullptr};
    if (e.status.empty() && sum.tool_pending) p.status = model::Status::kWorking;
    const std::string& path = e.messaging_socket_path;
    if (marks != nullptr) {
      p.mark = &(*marks)[e.pid];
      p.socket = SocketThere(p.mark->socket, path, full);
      // An idle process's status turned idle when its last turn ended, just after that turn's end was
      // written: the line of that end is its line. A status as old as the process marks no turn.
      if (p.registry == model::Status::kIdle && !JustStarted(e)) {
        if (const Line* line = TurnEndedAt(sum, e.status_updated_at)) p.mark->line = line->id;
      }
    } else {
      p.socket = !path.empty() && SocketExists(path);
    }
    states.push_back(p);
    candidates.push_back(Candidate{&e, p.status == model::Status::kIdle, p.socket});
  }
  if (marks != nullptr) {
    // The marks of processes that left.
    std::erase_if(*marks, [&](const auto& kv) {
      const bool listed = std::any_of(procs.begin(), procs.end(),
                                      [&](const LiveEntry& l) { return l.entry->pid == kv.first; });
      if (!listed) watch_.Drop(kv.second.socket.watch);
      return !listed;
    });
  }
  const Proc* target = &states[PickTarget(candidates)];
  // The process whose status and line are shown: the working one whose turn began last, else the one
  // delivered to.
  const Proc* shown = target;
  for (const Proc& p : states) {
    if (p.status != model::Status::kWorking) continue;
    if (shown->status != model::Status::kWorking ||
        p.live->entry->WorkedAt() >= shown->live->entry->WorkedAt()) {
      shown = &p;
    }
  }

  const RegEntry& e = *target->live->entry;
  model::Session s;
  s.key = std::string(kKeyPrefix) + e.session_id;
  s.harness = model::Harness::kClaude;
  s.id = e.session_id;
  s.pid = e.pid;
  s.proc_start = target->live->start;
  s.started_at = MillisTime(e.started_at);
  s.cwd = e.cwd;
  s.project = opts_.project_of(e.cwd);

  if (e.messaging_socket_path.empty()) {
    s.reach = model::Reach::kNone;
    s.reach_why = kNoSocketReason;
  } else if (target->socket) {
    s.reach = model::Reach::kSocket;
    s.socket_path = e.messaging_socket_path;
  } else {
    s.reach = model::Reach::kNone;
    s.reach_why = kSocketMissingReason;
  }

  const RegEntry& w = *shown->live->entry;
  const model::Status status = shown->status;
  s.harness_status = w.status;
  s.status = status;

  s.title = Title(e, sum);
  s.summary = sum.away_summary;
  s.model = sum.last_model;
  s.context_tokens = sum.last_usage.Context();
  s.last_call = sum.last_call;
  s.last_human = sum.last_human;
  s.totals = sum.totals;
  s.cache_ttl = sum.ttl > base::Duration::zero() ? sum.ttl : opts_.default_write_ttl;
  // Where the conversation has parted into lines, the shown process's own line tells its context and
  // cache; while it is not known which line is that process's, the newest call whatever its line does.
  if (const Line* line =
          shown->mark != nullptr && sum.lines.size() > 1 ? sum.LineOf(shown->mark->line) : nullptr;
      line != nullptr && !line->last_call.IsZero()) {
    if (!line->last_model.empty()) s.model = line->last_model;
    s.context_tokens = line->last_usage.Context();
    s.last_call = line->last_call;
    if (line->ttl > base::Duration::zero()) s.cache_ttl = line->ttl;
  }

  if (loading) {
    s.reach = model::Reach::kNone;
    s.reach_why = kLoadingReason;
    s.socket_path.clear();
  }

  {
    std::lock_guard lock(mu_);
    Tracked& t = *by_id_.at(e.session_id);
    if (t.status != status || t.status_since.IsZero()) {
      t.status = status;
      t.status_since = now;
    }
    s.status_since = t.status_since;
  }
  if (w.status_updated_at > 0 && shown->registry == status) s.status_since = MillisTime(w.status_updated_at);

  // Why a working session has been silent, once it has been for a minute.
  if (at.follower && !loading && shown->registry == model::Status::kWorking) {
    const bool calling = sum.TracksRequests() ? sum.Calling(now) : true;
    if (!calling && now.Sub(sum.QuietSince()) >= kQuietAfter) {
      if (w.status == "waiting") {
        s.quiet = model::QuietCause::kWaiting;
      } else if (w.status == "busy") {
        if (sum.tool_pending) {
          s.quiet = model::QuietCause::kTool;
        } else if (at.watcher != nullptr && SubagentsRunning(at, MillisTime(w.started_at), full)) {
          s.quiet = model::QuietCause::kSubagents;
        } else {
          s.quiet = model::QuietCause::kOther;
        }
      }
    }
  }
  return s;
}

void Source::Warn(const std::string& path, std::string_view message, const base::Error& error) {
  {
    std::lock_guard lock(mu_);
    if (warned_at_.contains(path)) return;
    warned_at_[path] = opts_.now();
  }
  log_.Warn(message, {{"path", path}, {"err", error}});
}

void Source::Gc(base::Time now) {
  std::vector<std::unique_ptr<Tracked>> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto it = by_id_.begin(); it != by_id_.end();) {
      if (now.Sub(it->second->last_seen) > opts_.retain) {
        dropped.push_back(std::move(it->second));
        it = by_id_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(warned_at_, [&](const auto& kv) { return now.Sub(kv.second) > kWarnEvery; });
  }
  for (const std::unique_ptr<Tracked>& t : dropped) {
    watch_.Drop(t->transcript);
    watch_.Drop(t->subagents);
    for (const auto& [pid, mark] : t->procs) watch_.Drop(mark.socket.watch);
  }
  // Destroyed outside the lock: a follower waits for its background read.
}

}  // namespace emberline::claude
