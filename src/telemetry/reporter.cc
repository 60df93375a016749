/*
 * Queues finished UTC days of usage as files, one per day, and posts them to the usage hub, oldest
 * first. Run repeats Pass, then sleeps until the time Pass worked out or a Poke. Pass holds mu_
 * while Sync brings the state in line with the settings and CatchUp and Announce add reports;
 * SendDue then releases it around each post. mu_ guards the state, the queue, the back-off and the
 * subscribers. epoch_ rises when reporting turns on or off, which tells a send in progress that
 * its result no longer counts. Notify takes mu_ itself, so callers release it first.
 */
#include "telemetry/reporter.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "model/errors.h"
#include "telemetry/hub.h"

namespace emberline::telemetry {

namespace {

constexpr base::Duration kDay = 24 * base::kHour;
// Bounds three things alike: how far back CatchUp builds reports, how long a day stays in seen,
// and the age at which a queued report is deleted.
constexpr int kLookBackDays = 30;
constexpr const char* kStateFile = "metrics-state.json";
constexpr const char* kIDFile = "install-id";
constexpr const char* kQueueDir = "metrics-queue";
constexpr std::string_view kJsonSuffix = ".json";

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The start of the day a text in the day format names; empty for any other text.
std::optional<base::Time> ParseDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Plain digits are required because stoi would also take a sign or leading blanks, as in "+1".
  if (!Digits(text.substr(0, 4)) || !Digits(text.substr(5, 2)) || !Digits(text.substr(8, 2)))
    return std::nullopt;
  base::Civil c;
  c.year = std::stoi(std::string(text.substr(0, 4)));
  c.month = std::stoi(std::string(text.substr(5, 2)));
  c.day = std::stoi(std::string(text.substr(8, 2)));
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31) return std::nullopt;
  const base::Time t = base::Time::FromCivilUtc(c);
  if (DayOf(t) != text) return std::nullopt;  // 31 February and the like
  return t;
}

// Accepts only a version 4 UUID in lowercase: 36 characters, dashes at 8, 13, 18 and 23, the
// version digit at 14 and the variant digit at 19.
bool ValidInstallID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// Writes the file through a synced temporary file renamed over it, making its directory first.
void WriteAtomic(const std::string& path, std::string_view bytes) {
  base::MakePrivateDir(base::DirName(path));
  base::WriteFileAtomic(path, bytes, base::kPrivateFileMode);
}

// Session counts of zero or less leave a day empty, but a row in one of the three lists does not,
// whatever its numbers.
bool Empty(const model::DayStats& s) {
  const bool sessions =
      std::any_of(s.sessions.begin(), s.sessions.end(), [](const auto& e) { return e.second > 0; });
  return !sessions && s.plans == model::DayPlans{} && s.pings == model::DayPings{} && s.outcomes.empty() &&
         s.experiments.empty() && s.ping_context.empty();
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// Judges by the refusal text whether the hub does not accept ping-context rows: it names their
// JSON key or rejects the schema number. SendDue then tries once more without them.
bool PredatesPingContext(std::string_view failure) {
  return failure.find("pingContext") != std::string_view::npos ||
         failure.find("schema: must be") != std::string_view::npos;
}

Reporter::Reporter(Options options) : opts_(std::move(options)) {
  if (opts_.build.os.empty()) opts_.build.os = apitypes::kBuildOS;
  if (opts_.build.arch.empty()) opts_.build.arch = apitypes::kBuildArch;
  // Zero or less takes the default here, while the jitter and the announcement delay do so only at
  // exactly zero: a negative value stays and turns that feature off.
  if (opts_.timeout <= base::Duration::zero()) opts_.timeout = 30 * base::kSecond;
  if (opts_.send_jitter == base::Duration::zero()) opts_.send_jitter = 15 * base::kMinute;
  if (opts_.retry_min <= base::Duration::zero()) opts_.retry_min = base::kMinute;
  if (opts_.retry_max <= base::Duration::zero()) opts_.retry_max = 6 * base::kHour;
  if (opts_.announce_delay == base::Duration::zero()) opts_.announce_delay = 10 * base::kMinute;
  if (!opts_.now) opts_.now = [] { return base::Time::Now(); };
  if (!opts_.read_file) opts_.read_file = [](const std::string& path) { return base::ReadFile(path); };
  log_ = opts_.log ? *opts_.log : base::Logger::Stderr(base::LogLevel::kInfo);
  queue_dir_ = base::JoinPath(opts_.data_dir, kQueueDir);
  started_ = opts_.now();
  install_id_ = ReadInstallID();
  LoadState();
}

Reporter::~Reporter() = default;

bool Reporter::Active() { return opts_.settings->Enabled().value && !opts_.settings->URL().empty(); }

// ---- files ----

std::string Reporter::ReadInstallID() const {
  // A missing, unreadable or malformed file gives an empty id, and BuildFrom makes a new one when
  // a report first needs it.
  try {
    std::string id(base::TrimSpace(base::ReadFile(base::JoinPath(opts_.data_dir, kIDFile))));
    if (ValidInstallID(id)) return id;
  } catch (const std::exception&) {
  }
  return "";
}

std::string Reporter::WriteInstallID() {
  const std::string id = base::NewUUID();
  WriteAtomic(base::JoinPath(opts_.data_dir, kIDFile), id + "\n");
  return id;
}

void Reporter::LoadState() {
  // The file is read into a separate State, so one that fails halfway leaves plain defaults and no
  // mixture. loaded_ then stays false, which makes the next Sync settle the state and write it
  // again.
  st_ = State{};
  loaded_ = false;
  try {
    const base::Json j = base::ParseJson(base::ReadFile(base::JoinPath(opts_.data_dir, kStateFile)));
    if (!j.is_object()) return;
    State s;
    const auto member = [&](std::string_view name) -> const base::Json* {
      const base::Json* m = base::FindMember(j, name);
      return m == nullptr || m->is_null() ? nullptr : m;
    };
    const auto text = [&](std::string_view name, std::string& out) {
      if (const base::Json* m = member(name)) out = m->get<std::string>();
    };
    if (const base::Json* m = member("active")) s.active = m->get<bool>();
    text("through", s.through);
    if (const base::Json* m = member("seen")) s.seen = m->get<std::vector<std::string>>();
    std::string last_sent;
    text("lastSent", last_sent);
    if (!last_sent.empty()) s.last_sent = base::ParseRfc3339(last_sent);
    text("lastError", s.last_error);
    text("announced", s.announced);
    if (const base::Json* m = member("noticed")) s.noticed = m->get<bool>();
    st_ = std::move(s);
    loaded_ = true;
  } catch (const std::exception&) {
    // A missing or damaged state file counts as none; the next pass settles and rewrites it.
  }
}

void Reporter::Save() {
  // A failed write costs only persistence: the state in memory stays in force, and a later Save
  // writes it whole. MarkNoticed calls WriteState directly because it must learn of a failure.
  try {
    WriteState();
  } catch (const std::exception& e) {
    log_.Warn("metrics: could not save state", {{"err", e}});
  }
}

void Reporter::WriteState() {
  base::JsonWriter w(2);
  w.BeginObject();
  w.Key("active");
  w.Bool(st_.active);
  if (!st_.through.empty()) {
    w.Key("through");
    w.String(st_.through);
  }
  if (!st_.seen.empty()) {
    w.Key("seen");
    w.BeginArray();
    for (const std::string& d : st_.seen) w.String(d);
    w.EndArray();
  }
  if (!st_.last_sent.IsZero()) {
    w.Key("lastSent");
    w.String(base::FormatRfc3339(st_.last_sent));
  }
  if (!st_.last_error.empty()) {
    w.Key("lastError");
    w.String(st_.last_error);
  }
  if (!st_.announced.empty()) {
    w.Key("announced");
    w.String(st_.announced);
  }
  if (st_.noticed) {
    w.Key("noticed");
    w.Bool(true);
  }
  w.EndObject();
  WriteAtomic(base::JoinPath(opts_.data_dir, kStateFile), w.Take());
}

std::vector<std::string> Reporter::Days() const {
  namespace fs = std::filesystem;
  std::vector<std::string> days;
  std::error_code ec;
  for (fs::directory_iterator it(queue_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_regular_file follows links, so symlinks need the second test.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kJsonSuffix)) continue;
    std::string day = name.substr(0, name.size() - kJsonSuffix.size());
    if (ParseDay(day)) days.push_back(std::move(day));
  }
  // For YYYY-MM-DD, text order is date order; SendDue and CatchUp rely on the oldest day coming
  // first.
  std::sort(days.begin(), days.end());
  return days;
}

void Reporter::Put(const std::string& day, const std::string& bytes) const {
  WriteAtomic(base::JoinPath(queue_dir_, day + std::string(kJsonSuffix)), bytes);
}

void Reporter::Remove(const std::string& day) const {
  const std::string path = base::JoinPath(queue_dir_, day + std::string(kJsonSuffix));
  // A file already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw base::ErrnoError("remove", path, errno);
}

std::string Reporter::Read(const std::string& day) const {
  return opts_.read_file(base::JoinPath(queue_dir_, day + std::string(kJsonSuffix)));
}

void Reporter::DropQueue() {
  std::error_code ec;
  std::filesystem::remove_all(queue_dir_, ec);
  if (ec) log_.Warn("metrics: could not delete the report queue", {{"err", ec.message()}});
}

// ---- building ----

std::string Reporter::BuildFrom(model::DayStats stats) {
  if (install_id_.empty()) {
    try {
      install_id_ = WriteInstallID();
    } catch (const std::exception& e) {
      throw base::Error::wrap("install id", e);
    }
  }
  // Cleared before BuildReport runs, so the schema number also reflects the missing rows.
  if (!opts_.settings->Experiments().value) stats.experiments.clear();
  return Encode(BuildReport(install_id_, opts_.build, stats));
}

std::string Reporter::BuildDay(const base::Time& day) {
  model::DayStats stats;
  try {
    stats = opts_.stats->DayStats(day);
  } catch (const std::exception& e) {
    throw base::Error::wrap("usage of " + DayOf(day), e);
  }
  stats.day = DayOf(day);
  return BuildFrom(std::move(stats));
}

// ---- the pass ----

void Reporter::Sync(const base::Time& now) {
  // Callers hold mu_, as do those of CatchUp and Announce.
  const base::Time today = now.Truncate(kDay);
  if (Active()) {
    bool changed = false;
    // Reporting was just switched on, or no state could be read. Setting through to yesterday
    // keeps earlier days out: switched on on 10 March, the first day CatchUp queues is the 10th,
    // once the 11th has begun.
    if (!st_.active || !loaded_) {
      st_.active = true;
      loaded_ = true;
      st_.through = DayOf(today.Add(-kDay));
      st_.seen.clear();
      // Makes a send begun before the change drop its result.
      ++epoch_;
      changed = true;
    }
    const std::string day = DayOf(today);
    // Records that the program ran today, so CatchUp reports the day even without usage.
    if (!Contains(st_.seen, day)) {
      st_.seen.push_back(day);
      changed = true;
    }
    const std::string floor = DayOf(today.Add(-kLookBackDays * kDay));
    const auto keep =
        std::find_if(st_.seen.begin(), st_.seen.end(), [&](const std::string& d) { return d >= floor; });
    if (keep != st_.seen.begin()) {
      st_.seen.erase(st_.seen.begin(), keep);
      changed = true;
    }
    if (changed) Save();
    return;
  }
  // The state is saved once per switch-off, while the steps below run on each pass while off,
  // which also retries a queue deletion that failed.
  if (st_.active || !loaded_) {
    st_.active = false;
    loaded_ = true;
    ++epoch_;
    Save();
  }
  if (send_cancel_) std::exchange(send_cancel_, nullptr)();
  if (!Days().empty()) DropQueue();
  attempts_ = 0;
  next_try_ = base::Time();
}

void Reporter::CatchUp(const base::Time& now) {
  const base::Time today = now.Truncate(kDay);
  const base::Time floor = today.Add(-kLookBackDays * kDay);
  // Resumes on the day after through, or at the floor when through is missing, malformed or older.
  // If today is 31 March, the floor is 1 March; a through of 2026-03-28 builds the 29th and 30th,
  // and today waits until it is over.
  base::Time day = floor;
  if (const auto through = ParseDay(st_.through); through && !through->Before(floor))
    day = through->Add(kDay);
  bool moved = false;
  for (; day.Before(today); day = day.Add(kDay)) {
    const std::string name = DayOf(day);
    model::DayStats stats;
    try {
      stats = opts_.stats->DayStats(day);
    } catch (const std::exception& e) {
      log_.Warn("metrics: could not read usage", {{"day", name}, {"err", e}});
      // Stopping here leaves through on the day before, so the next pass tries this day again and
      // none is skipped.
      break;
    }
    if (!Empty(stats) || Contains(st_.seen, name)) {
      try {
        stats.day = name;
        Put(name, BuildFrom(std::move(stats)));
      } catch (const std::exception& e) {
        log_.Warn("metrics: could not queue a report", {{"day", name}, {"err", e}});
        break;
      }
      log_.Debug("metrics: report queued", {{"day", name}});
    }
    st_.through = name;
    moved = true;
  }
  const std::string oldest = DayOf(floor);
  for (const std::string& d : Days()) {
    if (d >= oldest) break;
    try {
      Remove(d);
    } catch (const std::exception& e) {
      log_.Warn("metrics: could not delete an old report", {{"day", d}, {"err", e}});
    }
  }
  if (moved) Save();
}

std::optional<base::Time> Reporter::Announce(const base::Time& now) {
  if (st_.announced == opts_.build.version || opts_.announce_delay < base::Duration::zero())
    return std::nullopt;
  const base::Time at = started_.Add(opts_.announce_delay);
  if (now.Before(at)) return at;
  const base::Time today = now.Truncate(kDay);
  try {
    // Queues the day still in progress. Once it is over, CatchUp builds it again in full under the
    // same file name.
    Put(DayOf(today), BuildDay(today));
  } catch (const std::exception& e) {
    log_.Warn("metrics: could not queue the first report of this version", {{"err", e}});
    return std::nullopt;
  }
  // Set only once the report is on disk, so a failed attempt is repeated on a later pass.
  st_.announced = opts_.build.version;
  Save();
  log_.Debug("metrics: first report of this version queued", {{"version", opts_.build.version}});
  return std::nullopt;
}

base::Duration Reporter::Pass(const base::Context& ctx) {
  const base::Time now = opts_.now();
  std::optional<base::Time> announce;
  bool on = false;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    const size_t before = Days().size();
    Sync(now);
    on = st_.active;
    if (on) {
      CatchUp(now);
      announce = Announce(now);
    }
    changed = Days().size() != before;
  }
  if (changed) Notify();

  // The next pass is due at the coming UTC midnight plus a random part of send_jitter, which
  // spreads the load on the hub; an announcement or a retry due earlier wins.
  base::Time wake = now.Truncate(kDay).Add(kDay);
  if (opts_.send_jitter > base::Duration::zero()) wake = wake.Add(base::RandomBelow(opts_.send_jitter));
  if (announce && announce->Before(wake)) wake = *announce;
  if (on) {
    if (const auto retry = SendDue(ctx); retry && retry->Before(wake)) wake = *retry;
  }
  return std::max(wake.Sub(now), base::Duration::zero());
}

void Reporter::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    const base::Duration delay = Pass(ctx);
    // Cancelling must end the wait below. Taking poke_mu_ before notifying closes the gap between
    // the wait's test of ctx.Done() and its going to sleep, where a notification would be lost.
    const auto unregister = ctx.OnDone([this] {
      std::lock_guard lock(poke_mu_);
      poke_cv_.notify_all();
    });
    {
      std::unique_lock lock(poke_mu_);
      // poked_ remembers a Poke that came during Pass, so the wait then ends at once.
      poke_cv_.wait_for(lock, delay, [&] { return poked_ || ctx.Done(); });
      poked_ = false;
    }
    unregister();
  }
  std::lock_guard lock(mu_);
  if (send_cancel_) std::exchange(send_cancel_, nullptr)();
}

void Reporter::Poke() {
  std::lock_guard lock(poke_mu_);
  poked_ = true;
  poke_cv_.notify_all();
}

// ---- sending ----

base::Duration Reporter::Backoff() {
  // Doubles retry_min for each failed attempt, up to retry_max. With the defaults of one minute
  // and six hours, attempts_ = 8 gives 256 minutes, while 9 would give 512 and so falls back to
  // 360. The capped shift and the test against INT64_MAX keep the doubling from overflowing.
  const int shift = std::min(attempts_, 20);
  base::Duration d = opts_.retry_max;
  if (opts_.retry_min.count() <= (INT64_MAX >> shift)) {
    const base::Duration shifted(opts_.retry_min.count() << shift);
    if (shifted > base::Duration::zero() && shifted <= opts_.retry_max) d = shifted;
  }
  ++attempts_;
  // The wait lies between half of d and one and a half times d, so it can exceed retry_max: one
  // minute becomes 30 to 90 seconds.
  return d / 2 + base::RandomBelow(d);
}

std::optional<base::Time> Reporter::SendDue(const base::Context& ctx) {
  base::CancelContext send;
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    if (opts_.now().Before(next_try_)) return next_try_;
    send = base::WithCancel(ctx);
    // Lets Sync stop a request in progress when reporting is switched off.
    send_cancel_ = send.cancel;
    epoch = epoch_;
  }
  struct Cancel {
    base::CancelContext& c;
    ~Cancel() { c.cancel(); }
  } cancel_at_end{send};

  for (;;) {
    std::string day;
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      // Checked anew for each report, since settings can change while mu_ is free during a post.
      if (epoch_ != epoch || !Active()) return std::nullopt;
      const std::vector<std::string> days = Days();
      if (days.empty()) return std::nullopt;
      day = days.front();
      try {
        bytes = Read(day);
      } catch (const base::Error& e) {
        if (base::is(e, base::ErrNotExist)) continue;  // gone since it was listed
        // A passing failure (too many open files, an I/O error) must not lose the report: keep it and
        // try again later, as after a failed post.
        const base::Duration delay = Backoff();
        next_try_ = opts_.now().Add(delay);
        log_.Warn("metrics: could not read a queued report; will retry",
                  {{"day", day}, {"in", std::chrono::round<std::chrono::seconds>(delay)}, {"err", e}});
        return next_try_;
      }
      // Waiting cannot mend a file that Decode rejects, and as the oldest it would hold up the
      // reports behind it.
      bool decodes = true;
      try {
        (void)Decode(bytes);
      } catch (const std::exception& e) {
        decodes = false;
        log_.Warn("metrics: queued report cannot be decoded; dropped", {{"day", day}, {"err", e}});
      }
      if (!decodes) {
        try {
          Remove(day);
        } catch (const std::exception& e) {
          log_.Warn("metrics: could not delete a queued report", {{"day", day}, {"err", e}});
          // Going on would pick the same file again at once.
          return std::nullopt;
        }
        continue;
      }
      // Covers reports queued while experiments were still on. Only this copy is cut; the queued
      // file keeps its rows.
      if (!opts_.settings->Experiments().value) bytes = Rewrite(bytes, DropExperiments);
    }

    // Posts without mu_, so Status and the switches need not wait for the network.
    HubResult r = Post(send.ctx, bytes);
    if (r.refused && PredatesPingContext(r.failure)) {
      // Rewrite also lowers the schema number. Without rows to drop, the bytes stay the same and
      // the refusal stands.
      const std::string without = Rewrite(bytes, DropPingContext);
      if (without != bytes) r = Post(send.ctx, without);
    }

    {
      std::lock_guard lock(mu_);
      // Reporting was switched or the send was cancelled, so this result must not touch the state.
      if (epoch_ != epoch || send.ctx.Done()) return std::nullopt;
      const base::Time now = opts_.now();
      if (r.sent || r.refused) {
        try {
          Remove(day);
        } catch (const std::exception& e) {
          log_.Warn("metrics: could not delete a queued report", {{"day", day}, {"err", e}});
        }
        attempts_ = 0;
        next_try_ = base::Time();
      }
      if (r.sent) {
        st_.last_sent = now;
        st_.last_error.clear();
        log_.Info("metrics: report sent", {{"day", day}});
      } else if (r.refused) {
        st_.last_error = "the hub refused the report for " + day + ": " + r.failure;
        log_.Warn("metrics: report refused; dropped", {{"day", day}, {"err", r.failure}});
      } else {
        st_.last_error = "could not send the report for " + day + ": " + r.failure;
        // The longer wait wins: with a back-off of 45 seconds and a retry_after of 120, the next
        // try comes after 120.
        const base::Duration delay = std::max(Backoff(), r.retry_after);
        next_try_ = now.Add(delay);
        log_.Info(
            "metrics: send failed; will retry",
            {{"day", day}, {"in", std::chrono::round<std::chrono::seconds>(delay)}, {"err", r.failure}});
      }
      Save();
    }
    Notify();
    {
      std::lock_guard lock(mu_);
      // Zero after a sent or refused report, so the loop takes the next one; set after a failure,
      // which ends the loop instead of posting the same report again at once.
      if (!next_try_.IsZero()) return next_try_;
    }
  }
}

HubResult Reporter::Post(const base::Context& ctx, const std::string& body) {
  HubRequest req;
  std::string url = opts_.settings->URL();
  while (!url.empty() && url.back() == '/') url.pop_back();
  req.url = url + "/v1/reports";
  req.body = body;
  req.user_agent = "emberline/" + opts_.build.version;
  req.token = opts_.settings->Token();
  req.timeout = opts_.timeout;
  return PostReport(ctx, req);
}

// ---- controls ----

apitypes::MetricsStatus Reporter::Status() {
  apitypes::MetricsStatus s;
  const std::string url = opts_.settings->URL();
  const Settings::Switch enabled = opts_.settings->Enabled();
  const Settings::Switch experiments = opts_.settings->Experiments();
  s.available = !url.empty();
  s.enabled = enabled.value;
  s.locked = enabled.locked;
  if (enabled.locked) s.locked_by = enabled.locked_by;
  s.endpoint = url;
  s.experiments = experiments.value;
  s.experiments_locked = experiments.locked;
  if (experiments.locked) s.experiments_locked_by = experiments.locked_by;
  const bool active = enabled.value && !url.empty();
  std::lock_guard lock(mu_);
  s.install_id = install_id_;
  s.last_sent = st_.last_sent;
  s.last_error = st_.last_error;
  s.noticed = st_.noticed;
  s.queued = active ? static_cast<int64_t>(Days().size()) : 0;
  return s;
}

apitypes::Cancel Reporter::Subscribe(std::function<void(const apitypes::MetricsStatus&)> callback) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_sub_++;
  subs_.emplace(id, std::move(callback));
  // Captures this object's address, so it must not be called once the Reporter is gone.
  return [this, id] {
    std::lock_guard l(mu_);
    subs_.erase(id);
  };
}

void Reporter::Notify() {
  // Held until the callbacks return, so two notifications cannot overtake each other and leave
  // subscribers with the older status last.
  std::lock_guard order(notify_mu_);
  const apitypes::MetricsStatus s = Status();
  std::vector<std::function<void(const apitypes::MetricsStatus&)>> subs;
  {
    std::lock_guard lock(mu_);
    // Copied so that callbacks run without mu_ and may call Status or cancel their subscription;
    // one cancelled meanwhile can still be called once more.
    for (const auto& [id, cb] : subs_) subs.push_back(cb);
  }
  for (const auto& cb : subs) cb(s);
}

namespace {

// The lock rule of both switches: a locked switch cannot change, and asking for its value changes
// nothing; without a hub there is nothing to switch.
bool CheckSwitch(const Settings::Switch& sw, bool on, const std::string& url) {
  if (sw.locked) {
    if (on != sw.value) throw base::Error(model::ErrLocked);
    return false;
  }
  if (url.empty()) throw base::Error(model::ErrUnavailable, "this build has no usage hub");
  return true;
}

}  // namespace

void Reporter::SetEnabled(bool on) {
  if (!CheckSwitch(opts_.settings->Enabled(), on, opts_.settings->URL())) return;
  opts_.settings->SetEnabled(on);
  {
    std::lock_guard lock(mu_);
    // Done here and not left to the next pass, so switching off cancels a request and clears the
    // queue before this call returns.
    Sync(opts_.now());
  }
  Poke();
  Notify();
}

void Reporter::SetExperiments(bool on) {
  if (!CheckSwitch(opts_.settings->Experiments(), on, opts_.settings->URL())) return;
  // Needs no Sync or Poke, because BuildFrom, SendDue and Preview read this switch at the moment
  // of use.
  opts_.settings->SetExperiments(on);
  Notify();
}

void Reporter::MarkNoticed() {
  {
    std::lock_guard lock(mu_);
    if (st_.noticed) return;
    st_.noticed = true;
    // Told done, the notice must stay noticed after a restart too: a write that fails undoes it.
    try {
      WriteState();
    } catch (...) {
      st_.noticed = false;
      throw;
    }
  }
  Notify();
}

void Reporter::ResetID() {
  {
    std::lock_guard lock(mu_);
    install_id_ = WriteInstallID();
  }
  Notify();
}

// Shows what would go out next: the oldest queued report, with experiment rows cut as SendDue cuts
// them, or else the current day so far. Building that day creates the install id when there is
// none yet, even while reporting is off.
std::string Reporter::Preview() {
  if (opts_.settings->URL().empty()) throw base::Error(model::ErrUnavailable, "this build has no usage hub");
  std::lock_guard lock(mu_);
  if (Active()) {
    const std::vector<std::string> days = Days();
    if (!days.empty()) {
      try {
        std::string bytes = Read(days.front());
        if (!opts_.settings->Experiments().value) bytes = Rewrite(bytes, DropExperiments);
        return bytes;
      } catch (const std::exception&) {
        // Unreadable now: show the report of the day in progress instead.
      }
    }
  }
  return BuildDay(opts_.now().Truncate(kDay));
}

}  // namespace emberline::telemetry
