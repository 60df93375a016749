/*
 * Runs the self-update cycle around one status record, st_, which mu_ guards. Check fetches and
 * parses the signed feed, compares versions and records how this install can be updated; Apply
 * acts on that record by starting a detached task, so its result shows up in the status and not in
 * the call. Run drives Check on a timer and, beside it, Watch, which polls the program file and
 * reports a changed version through Installed. A change to the status is made under mu_ and then
 * announced by Notify with that lock released. When these paths overlap, busy_ and the state
 * decide which one may write.
 */
#include "update/updater.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http.h"
#include "base/process.h"
#include "base/random.h"
#include "model/errors.h"
#include "update/version.h"

namespace emberline::update {

namespace {

constexpr size_t kMaxFeed = size_t{1} << 20;
constexpr std::string_view kIdle = "idle";
constexpr std::string_view kChecking = "checking";
constexpr std::string_view kAvailable = "available";
constexpr std::string_view kDownloading = "downloading";
constexpr std::string_view kInstalling = "installing";
constexpr std::string_view kReady = "ready";
constexpr std::string_view kError = "error";

// Whether a file can be made in the directory: the in-place swap needs one beside the program.
bool DirWritable(const std::string& dir) {
  // mkstemp writes the real name over the X characters in place, so this must be a mutable string;
  // the unlink then removes the file that was really made.
  std::string name = base::JoinPath(dir, ".emberline-update-probe-XXXXXX");
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.c_str());
  return true;
}

// How this install gets the release: action and command. Touches the file system, so never under mu_.
std::pair<std::string, std::string> ActionOf(const Install& in, bool has_art,
                                             const std::function<bool(const std::string&)>& exists) {
  // A command for this kind wins even when the feed carries a matching artifact.
  if (auto command = KindCommand(in.kind, exists)) return {"command", *command};
  if (in.kind == kKindArchive || in.kind == kKindAppImage || in.kind == kKindWindowsPortable) {
    // The artifact test comes first, so without an artifact no probe file is made. With one but a
    // read-only directory the answer is "download", since the swap could not be done.
    return {has_art && DirWritable(base::DirName(in.target)) ? "apply" : "download", ""};
  }
  if (in.kind == kKindMacosPkg || in.kind == kKindWindowsSetup) return {has_art ? "apply" : "download", ""};
  return {"download", ""};
}

apitypes::Latest LatestOf(const Feed& feed) {
  apitypes::Latest l;
  l.version = feed.version;
  l.notes = feed.notes;
  l.page = feed.page;
  try {
    // A malformed date costs only the date: the rest of the entry stays usable and the check does
    // not fail.
    if (!feed.published_at.empty()) l.published_at = base::ParseRfc3339(feed.published_at);
  } catch (const std::exception&) {
    l.published_at = base::Time();
  }
  return l;
}

// Splits at runs of white space, so "  a  b " gives "a" and "b". The results are views into the
// line and must not outlive it.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && base::IsAsciiSpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !base::IsAsciiSpace(line[i])) ++i;
    // Trailing space leaves i equal to start, and no empty field is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

base::Error Unavailable(std::string_view why) { return base::Error(model::ErrUnavailable, why); }

// Empty when the path cannot be read or is not a regular file. stat follows a symbolic link, so
// the stamp is that of the link's target.
std::optional<Stamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2000000005.
  return Stamp{static_cast<int64_t>(st.st_size),
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

Options WithDefaults(Options o) {
  if (o.os.empty()) o.os = apitypes::kBuildOS;
  if (o.arch.empty()) o.arch = apitypes::kBuildArch;
  if (o.every <= base::Duration::zero()) o.every = std::chrono::hours(6);
  if (o.first_check <= base::Duration::zero()) {
    o.first_check = std::chrono::seconds(10) + base::RandomBelow(std::chrono::seconds(50));
  }
  if (o.watch_every <= base::Duration::zero()) o.watch_every = std::chrono::seconds(60);
  if (o.feed_timeout <= base::Duration::zero()) o.feed_timeout = std::chrono::seconds(60);
  if (o.temp_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    o.temp_dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  if (!o.exists) o.exists = base::PathExists;
  if (!o.probe) o.probe = ProbeVersion;
  if (!o.now) o.now = [] { return base::Time::Now(); };
  if (!o.sleep) o.sleep = base::SleepFor;
  return o;
}

std::string ProbeVersion(const base::Context& ctx, const std::string& path) {
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
  base::ProcessOptions po;
  po.program = path;
  po.args = {"version"};
  po.env = base::Environ();
  const base::ProcessResult r = base::RunProcess(c, po);
  cancel();
  if (r.error) throw *r.error;
  const std::string_view out = r.output;
  // Without a newline, find returns npos and substr keeps the whole output.
  const std::string_view line = out.substr(0, out.find('\n'));
  const auto fields = Fields(line);
  // Fields after the second are ignored. Empty output gives no fields and ends in the same error
  // as a foreign program.
  if (fields.size() < 2 || fields[0] != "emberline") {
    throw base::Error("unexpected output " + base::Quote(line));
  }
  if (!ParseVersion(fields[1])) throw base::Error("not a release version: " + base::Quote(fields[1]));
  return std::string(fields[1]);
}

// For 6 h and 0.1, b is 36 min, so the result lies from 5 h 24 min up to, but not including, 6 h
// 36 min.
base::Duration Jitter(base::Duration d, double f) {
  const auto b = static_cast<int64_t>(static_cast<double>(d.count()) * f);
  // A share that rounds to nothing returns d unchanged, so RandomBelow is not asked for an empty
  // range.
  if (b <= 0) return d;
  return d - base::Duration(b) + base::RandomBelow(base::Duration(2 * b));
}

// Shared ownership is required, because StartTask calls shared_from_this. The Private tag keeps
// outside callers from constructing an Updater directly, while make_shared can still reach the
// public constructor.
std::shared_ptr<Updater> Updater::New(Options opts) {
  return std::make_shared<Updater>(Private{}, std::move(opts));
}

Updater::Updater(Private, Options opts) : opts_(WithDefaults(std::move(opts))) {
  in_ = opts_.install ? *opts_.install : DetectInstall();
  // Taken at construction, so a file replaced before the first tick of Watch still differs from
  // this stamp and is noticed.
  if (opts_.restart) started_ = StampOf(in_.target);

  enabled_ = !opts_.disabled && !opts_.feed_url.empty();
  if (enabled_ && base::TrimSpace(opts_.public_key).empty()) {
    opts_.log.Warn("update: this build has an update feed but no public key; updates are off");
    enabled_ = false;
  } else if (enabled_ && !ParseVersion(opts_.version)) {
    opts_.log.Info("update: not a release version; updates are off", {{"version", opts_.version}});
    enabled_ = false;
  } else if (enabled_) {
    // The parsed key is dropped: this only finds a malformed key early, and Check hands the text
    // to ParseFeed again.
    try {
      (void)ParsePublicKey(opts_.public_key);
    } catch (const base::Error&) {
      opts_.log.Warn("update: the build's public key is malformed; updates are off");
      enabled_ = false;
    }
  }
  st_.enabled = enabled_;
  st_.current = opts_.version;
  st_.state = kIdle;
}

Updater::~Updater() = default;

// The captured shared pointer is what lets the tasks use a plain this. The last reference may be
// dropped here, so the destructor can run on the task's thread. An exception that leaves fn ends
// the process.
void Updater::StartTask(std::function<void()> fn) {
  std::thread([self = shared_from_this(), fn = std::move(fn)] { fn(); }).detach();
}

void Updater::Notify() {
  // Taken before the status is copied, so of two notifications at once the later delivery never
  // carries the older status. A callback must not cause a Notify on its own thread, as that would
  // wait for this lock forever.
  std::lock_guard delivery(notify_mu_);
  apitypes::UpdateStatus copy;
  std::vector<std::function<void(const apitypes::UpdateStatus&)>> callbacks;
  {
    std::lock_guard lock(mu_);
    copy = st_;
    callbacks.reserve(subs_.size());
    for (const auto& [id, cb] : subs_) callbacks.push_back(cb);
  }
  // Called without mu_, so a callback may call Status or cancel its subscription. As the list was
  // copied, a callback cancelled meanwhile can still be called once.
  for (const auto& cb : callbacks) cb(copy);
}

// Leaving out the error clears the old one. The inner scope ends before Notify, which locks mu_
// itself.
void Updater::SetState(std::string state, std::string error) {
  {
    std::lock_guard lock(mu_);
    st_.state = std::move(state);
    st_.error = std::move(error);
  }
  Notify();
}

apitypes::UpdateStatus Updater::Status() {
  std::lock_guard lock(mu_);
  return st_;
}

apitypes::Cancel Updater::Subscribe(std::function<void(const apitypes::UpdateStatus&)> callback) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_sub_++;
    subs_.emplace(id, std::move(callback));
  }
  // The weak pointer means a kept subscription does not keep the updater alive, and cancelling
  // after its end does nothing. Ids are not reused, so cancelling twice cannot remove another
  // subscriber.
  return [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      self->subs_.erase(id);
    }
  };
}

std::string Updater::FetchFeed(const base::Context& ctx) {
  auto [c, cancel] = base::WithTimeout(ctx, opts_.feed_timeout);
  std::string body;
  base::HttpRequest req;
  req.url = opts_.feed_url;
  req.headers = {"Cache-Control: no-cache"};
  req.follow_redirects = true;
  req.on_data = [&body](int status, std::string_view piece) {
    // The body of any other status is dropped, but the transfer goes on; the status is judged
    // after the request.
    if (status != 200) return true;
    // Keeps at most one byte over the limit. That byte tells a feed of exactly 1048576 bytes,
    // which is accepted, from a longer one.
    body.append(piece.substr(0, kMaxFeed + 1 - body.size()));
    return body.size() <= kMaxFeed;
  };
  int status = 0;
  try {
    status = base::HttpDo(c, req);
  } catch (const base::Error& e) {
    cancel();
    throw base::Error::wrap("feed", e);
  }
  cancel();
  if (status != 200) throw base::Error("feed: HTTP " + std::to_string(status));
  if (body.size() > kMaxFeed) throw base::Error("feed: too large");
  return body;
}

void Updater::Check(const base::Context& ctx) {
  if (!enabled_) throw Unavailable("updates are off");
  // A second caller waits here and then makes its own request; it does not share the first one's
  // result.
  std::lock_guard checking(check_mu_);
  apitypes::UpdateStatus before;
  {
    std::lock_guard lock(mu_);
    if (busy_ || st_.state == kInstalling || !st_.installed.empty()) return;
    // The state is about to become "checking", so this copy is what later tells whether the same
    // version was already "ready".
    before = st_;
    st_.state = kChecking;
  }
  Notify();

  Feed feed;
  try {
    feed = ParseFeed(FetchFeed(ctx), opts_.public_key);
  } catch (const base::Error& e) {
    {
      std::lock_guard lock(mu_);
      // An install or a restart begun meanwhile owns the state: the check only reports its failure.
      if (st_.state == kChecking) {
        // The latest version, action and artifact stay as they were, so an update found by an
        // earlier check can still be applied after this failure.
        st_.state = kError;
        st_.error = e.message();
      }
    }
    Notify();
    throw;
  }

  // Everything that reads files is decided before taking the lock.
  const bool newer = Newer(feed.version, opts_.version);
  std::optional<Artifact> art;
  for (const Artifact& a : feed.artifacts) {
    if (a.kind == in_.kind && a.os == opts_.os && a.arch == opts_.arch) {
      art = a;
      break;
    }
  }
  const auto [action, command] =
      newer ? ActionOf(in_, art.has_value(), opts_.exists) : std::pair<std::string, std::string>();
  {
    std::lock_guard lock(mu_);
    // Set for each feed that was read and accepted, even if the result is dropped below. A failed
    // check leaves the old time.
    st_.last_check = opts_.now();
    // Apply or Installed may have changed the state during the request; the result is then dropped
    // so that it does not overwrite theirs.
    if (st_.state == kChecking) {
      st_.error.clear();
      if (!newer) {
        st_.latest.reset();
        st_.action.clear();
        st_.command.clear();
        st_.state = kIdle;
        st_.progress = 0;
        has_art_ = false;
      } else if (before.state == kReady && before.latest && before.latest->version == feed.version) {
        // With 1.3.0 ready and 1.3.0 in the feed, the update stays ready. If the feed has moved on
        // to 1.4.0, the branch below offers that instead.
        st_.state = kReady;
      } else {
        // The remembered package belongs to the earlier version; keeping it would make Apply open
        // the old package.
        if (!before.latest || before.latest->version != feed.version) pkg_path_.clear();
        st_.latest = LatestOf(feed);
        st_.state = kAvailable;
        st_.progress = 0;
        has_art_ = art.has_value();
        art_ = art.value_or(Artifact{});
        st_.action = action;
        st_.command = command;
      }
    }
  }
  Notify();
}

void Updater::Apply(const base::Context& /*ctx*/) {
  if (!enabled_) throw Unavailable("updates are off");
  // Held until return, so a task started below cannot read or announce the status before Apply has
  // finished setting it.
  std::lock_guard lock(mu_);
  if (busy_) return;
  if (!st_.latest) throw Unavailable("no update is available");
  if (st_.state == kInstalling) return;

  if (st_.action == "restart") {
    if (!opts_.restart) throw Unavailable("restart emberline to use version " + st_.installed);
    // Set before the task starts: from here on another Apply, a Check or an Installed returns
    // without doing anything.
    st_.state = kInstalling;
    StartTask([this] {
      Notify();
      opts_.restart(in_.target);
    });
    return;
  }
  if (st_.action == "apply") {
    // A package downloaded earlier and still on disk is opened again without a new download, even
    // when the state is "ready".
    if (in_.kind == kKindMacosPkg && !pkg_path_.empty() && opts_.exists(pkg_path_)) {
      StartTask([this, path = pkg_path_] {
        try {
          OpenPackage(path, StepOptions(), StepHooks());
          SetState(std::string(kReady));
        } catch (const base::Error& e) {
          SetState(std::string(kError), e.message());
        }
      });
      return;
    }
    if (st_.state == kReady) return;
    // Built on the background context and not on the caller's, so the install outlives the request
    // that began it. Close reaches it through cancel_.
    auto [task_ctx, cancel] = base::WithCancel(base::Context::Background());
    busy_ = true;
    cancel_ = cancel;
    st_.state = kDownloading;
    st_.progress = 0;
    st_.error.clear();
    // The task gets its own copies of the artifact and version and need not hold mu_ to read them.
    StartTask([this, task_ctx = task_ctx, cancel = cancel, art = art_, version = st_.latest->version] {
      InstallTask(task_ctx, art, version);
      cancel();
    });
    return;
  }
  // Reached for the actions "command" and "download"; only the first has a command to name.
  throw Unavailable(
      "this installation is updated with " +
      (st_.command.empty() ? std::string("a download from the release page") : "`" + st_.command + "`"));
}

InstallOptions Updater::StepOptions() const {
  InstallOptions o;
  o.os = opts_.os;
  o.temp_dir = opts_.temp_dir;
  o.run_setup = opts_.run_setup;
  o.open_pkg = opts_.open_pkg;
  o.stall_bytes = opts_.stall_bytes;
  o.stall_time = opts_.stall_time;
  o.now = opts_.now;
  o.log = opts_.log;
  return o;
}

// The hooks capture a plain this, so they may be called only while something keeps the updater
// alive, as StartTask does for its tasks.
InstallHooks Updater::StepHooks() {
  InstallHooks h;
  h.progress = [this](double fraction) {
    {
      std::lock_guard lock(mu_);
      st_.progress = fraction;
    }
    Notify();
  };
  h.set_state = [this](const std::string& state) { SetState(state); };
  // No Notify here, because the path is not part of the published status.
  h.remember_package = [this](const std::string& path) {
    std::lock_guard lock(mu_);
    pkg_path_ = path;
  };
  h.restart = opts_.restart;
  h.quit = opts_.quit;
  return h;
}

void Updater::InstallTask(const base::Context& ctx, Artifact art, std::string version) {
  // Announces the "downloading" state that Apply set while it held the lock.
  Notify();
  std::optional<base::Error> failure;
  // "ready" is published with the end of the task below: an Apply or Check that sees it must find the
  // updater no longer busy, or it would be ignored.
  bool ready = false;
  try {
    ready = InstallUpdate(ctx, in_, art, version, StepOptions(), StepHooks());
  } catch (const base::Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = base::Error(e.what());
  }
  // Log before the state changes: whoever sees "error" finds the failure in the log too.
  if (failure) opts_.log.Warn("update failed", {{"version", version}, {"err", *failure}});
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    cancel_ = nullptr;
    if (failure) {
      st_.state = kError;
      st_.error = failure->message();
    } else if (ready) {
      // With neither a failure nor ready, the state stays as the set_state hook last left it.
      st_.state = kReady;
      st_.error.clear();
    }
  }
  Notify();
}

void Updater::Close() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  // Called after mu_ is released, so nothing that the cancel sets off can block on a lock held
  // here. Without a running install cancel_ is empty and Close does nothing.
  if (cancel) cancel();
}

// Takes the version the file on disk now reports. Running 1.2.0, a file of 1.3.0 asks for a
// restart; if 1.2.0 is then put back, the offer is withdrawn and the state returns to "idle".
void Updater::Installed(const std::string& version) {
  const bool newer = Newer(version, opts_.version);
  {
    std::lock_guard lock(mu_);
    if (busy_ || st_.state == kInstalling) return;
    if (newer) {
      st_.installed = version;
      // An entry the feed already gave for this version is kept, with its notes and page;
      // otherwise only the version is known.
      if (!st_.latest || st_.latest->version != version) st_.latest = apitypes::Latest{version, "", "", {}};
      st_.state = kReady;
      st_.action = "restart";
      st_.command.clear();
      st_.error.clear();
      st_.progress = 0;
    } else {
      if (st_.installed.empty()) return;
      st_.installed.clear();
      st_.latest.reset();
      st_.action.clear();
      st_.state = kIdle;
    }
  }
  if (newer)
    opts_.log.Info("update: a newer version is installed; restart to use it", {{"version", version}});
  Notify();
}

void Updater::Watch(const base::Context& ctx) {
  std::optional<Stamp> baseline = started_;
  std::optional<Stamp> candidate;
  while (opts_.sleep(ctx, opts_.watch_every)) {
    const std::optional<Stamp> s = StampOf(in_.target);
    if (!s || s == baseline) continue;
    // A new stamp must be seen on two ticks in a row before the file is run, so one still being
    // written is left alone. At 60 s a tick, a change is acted on 60 to 120 s after it was made.
    if (s != candidate) {
      candidate = s;
      continue;
    }
    // Moved before the probe, so a file whose version cannot be read is tried once and not on each
    // tick, until it changes again.
    baseline = s;
    std::string version;
    try {
      version = opts_.probe(ctx, in_.target);
    } catch (const std::exception& e) {
      if (ctx.Done()) continue;
      opts_.log.Info("update: the program file changed but its version cannot be read",
                     {{"path", in_.target}, {"err", e}});
      continue;
    }
    Installed(version);
  }
}

void Updater::Run(const base::Context& ctx) {
  if (!enabled_) return;
  std::jthread watcher;
  // The jthread joins when Run returns, so Run does not end before Watch does. Both stop through
  // the same context.
  if (opts_.restart) watcher = std::jthread([this, ctx] { Watch(ctx); });
  if (!opts_.sleep(ctx, opts_.first_check)) return;
  do {
    try {
      Check(ctx);
    } catch (const std::exception& e) {
      // A failure is logged and the schedule goes on; one caused by the context ending is not
      // worth a line.
      if (!ctx.Done()) opts_.log.Info("update check failed", {{"err", e}});
    }
  } while (opts_.sleep(ctx, Jitter(opts_.every, 0.1)));
}

}  // namespace emberline::update
