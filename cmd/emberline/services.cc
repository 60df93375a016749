// The shared pieces of the status, stop, metrics, experiments and update commands.

#include "services.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <thread>

#include "app/app.h"
#include "base/format.h"
#include "base/json.h"
#include "commands.h"
#include "config/config.h"
#include "distro/distro.h"
#include "instance/probe.h"

namespace emberline::cmd {

namespace {

// Lets the commands work on one metrics or updater interface whether or not a server is running.
// MetricsFor and UpdaterFor try Connect first and wrap the client in a Remote class that turns
// calls into API requests; only ErrNotRunning makes them build a local object.
// RemoteUpdater::Status stores a failure instead of throwing it, so StatusOf and FollowStatus ask
// LastError right after the call. WaitApply uses that failure as the sign that the server has
// begun its restart.
std::string Flag(std::string_view key, bool on) {
  return std::string("{\"") + std::string(key) + "\":" + (on ? "true}" : "false}");
}

// An empty body gives a default-constructed record instead of being parsed.
template <class T>
T Decode(const std::string& body) {
  T record;
  if (!body.empty()) apitypes::Read(base::ParseJson(body), record);
  return record;
}

// "(locked by <layer>)", naming "admin" when the layer is not known.
std::string LockedBy(const std::string& layer) {
  return " (locked by " + (layer.empty() ? "admin" : layer) + ")";
}

}  // namespace

// The subcommand may stand before or after the flags. For "on --flag" the word is taken first and
// nothing may remain; for "--flag on" one positional may remain and becomes the word. "on off"
// therefore fails, naming "off".
std::string ParseSub(base::FlagSet& flags, const std::vector<std::string>& args, const std::string& fallback,
                     std::string_view name) {
  std::string word;
  size_t allowed = 1;  // arguments that may be left after the flags
  if (!args.empty() && !args[0].starts_with("-")) {
    word = args[0];
    ParseFlags(flags, std::vector<std::string>(args.begin() + 1, args.end()));
    allowed = 0;
  } else {
    ParseFlags(flags, args);
  }
  const std::vector<std::string>& rest = flags.Args();
  // Since allowed is 0 or 1, rest[allowed] is the first argument too many.
  if (rest.size() > allowed) {
    std::cerr << name << ": unexpected argument " << base::Quote(rest[allowed]) << "\n" << std::flush;
    throw base::Error(ErrUsage);
  }
  if (!rest.empty()) word = rest[0];
  return word.empty() ? fallback : word;
}

// Flag does not escape its key, so callers must pass plain literals like this one.
void RemoteMetrics::MarkNoticed() { (void)c_.Do("PUT", "api/metrics", Flag("noticed", true)); }
std::string RemoteMetrics::Preview() { return c_.Do("GET", "api/metrics/preview"); }
void RemoteMetrics::ResetID() { (void)c_.Do("POST", "api/metrics/reset-id"); }
void RemoteMetrics::SetEnabled(bool on) { (void)c_.Do("PUT", "api/metrics", Flag("enabled", on)); }
void RemoteMetrics::SetExperiments(bool on) { (void)c_.Do("PUT", "api/metrics", Flag("experiments", on)); }
apitypes::MetricsStatus RemoteMetrics::Status() {
  return Decode<apitypes::MetricsStatus>(c_.Do("GET", "api/metrics"));
}

// The context is not passed on, so cancelling it does not interrupt the request.
void RemoteUpdater::Apply(const base::Context& /*ctx*/) { (void)c_.Do("POST", "api/update/apply"); }

void RemoteUpdater::Check(const base::Context& /*ctx*/) {
  const auto s = Decode<apitypes::UpdateStatus>(c_.Do("POST", "api/update/check"));
  // A failed check can arrive as an ordinary reply with state "error"; throwing here lets callers
  // treat it like any other failure.
  if (s.state == "error") throw base::Error(s.error);
}

// Does not throw when the request or the parsing fails: the caller gets whatever was filled in,
// possibly just defaults, and must ask LastError whether to believe it.
apitypes::UpdateStatus RemoteUpdater::Status() {
  apitypes::UpdateStatus s;
  std::exception_ptr err;
  try {
    const std::string body = c_.Do("GET", "api/update");
    if (!body.empty()) apitypes::Read(base::ParseJson(body), s);
  } catch (const std::exception&) {
    err = std::current_exception();
  }
  // Taken only after the request, so LastError never waits on the network. A successful call
  // stores null and so clears an earlier failure.
  std::lock_guard lock(mu_);
  last_err_ = err;
  return s;
}

// The callback is never called and the returned cancel does nothing; changes are seen by polling
// Status.
apitypes::Cancel RemoteUpdater::Subscribe(std::function<void(const apitypes::UpdateStatus&)> /*callback*/) {
  return [] {};
}

std::exception_ptr RemoteUpdater::LastError() const {
  std::lock_guard lock(mu_);
  return last_err_;
}

MetricsHandle MetricsFor(const std::string& data_dir) {
  try {
    return {std::make_shared<RemoteMetrics>(Connect(data_dir)), [] {}};
  } catch (const base::Error& e) {
    // Other failures go to the caller instead of falling back to the local object.
    if (!base::is(e, ErrNotRunning)) throw;
  }
  config::Options options;
  options.data_dir = data_dir;
  std::shared_ptr<config::Config> config = config::Config::Load(std::move(options));
  apitypes::Info info;
  info.name = "emberline";
  info.version = std::string(kVersion);
  info.os = apitypes::kBuildOS;
  info.arch = apitypes::kBuildArch;
  info.profile = distro::Current().name;
  info.install_kind = DetectedInstallKind();
  info.data_dir = data_dir;
  app::LocalMetricsResult local = app::LocalMetrics(data_dir, std::move(config), base::Logger(), info);
  return {std::move(local.metrics), std::move(local.close)};
}

UpdaterHandle UpdaterFor(const std::string& data_dir) {
  try {
    Found found;
    Client client = Connect(data_dir, &found);
    // The version seen before the update is kept so that WaitApply can tell the new server from
    // the old one.
    return {std::make_shared<RemoteUpdater>(client), found.version, [] {}};
  } catch (const base::Error& e) {
    if (!base::is(e, ErrNotRunning)) throw;
  }
  app::LocalUpdaterResult local = app::LocalUpdater(std::string(kVersion), false, base::Logger());
  // The empty version is never compared: FollowStatus returns false only for a RemoteUpdater.
  return {std::move(local.updater), "", std::move(local.close)};
}

// Gives both kinds of updater throwing behaviour, by rethrowing the failure that
// RemoteUpdater::Status stored.
apitypes::UpdateStatus StatusOf(apitypes::Updater& updater) {
  apitypes::UpdateStatus s = updater.Status();
  if (auto* remote = dynamic_cast<RemoteUpdater*>(&updater)) {
    if (std::exception_ptr err = remote->LastError()) std::rethrow_exception(err);
  }
  return s;
}

std::string FmtTime(const base::Time& t) {
  // The zero time stands for something that has not happened yet.
  if (t.IsZero()) return "never";
  const base::Civil c = t.Local().ToCivil();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second);
  return buf;
}

void PrintMetrics(std::ostream& out, const apitypes::MetricsStatus& s) {
  if (!s.available) {
    out << "usage reports: not available in this build (no hub configured)\n";
    return;
  }
  std::string reports = s.enabled ? "on" : "off";
  if (s.locked) reports += LockedBy(s.locked_by);
  // Experiments can be switched on while reports are off; both facts are shown, because they then
  // stay idle.
  std::string experiments = !s.experiments ? "off"
                            : s.enabled    ? "on"
                                           : "on, but idle while usage reports are off";
  if (s.experiments_locked) experiments += LockedBy(s.experiments_locked_by);
  out << "usage reports: " << reports << "\nexperiments: " << experiments << "\nhub: " << s.endpoint
      << "\ninstall id: " << s.install_id << "\nlast sent: " << FmtTime(s.last_sent)
      << "\nqueued: " << s.queued << "\n";
  if (!s.last_error.empty()) out << "last error: " << s.last_error << "\n";
}

void PrintUpdate(std::ostream& out, const apitypes::UpdateStatus& s) {
  if (!s.enabled) {
    out << "version " << s.current << "; self-update is off for this installation\n";
    return;
  }
  out << "current: " << s.current << "\n";
  if (s.latest) out << "latest: " << s.latest->version << "\n";
  out << "state: " << s.state << "\nlast check: " << FmtTime(s.last_check) << "\n";
  // Tested apart from the state, since an installed update may be waiting for a restart whatever
  // the state says.
  if (s.action == "restart") {
    out << "installed: " << s.installed << " (the server still runs " << s.current
        << ")\nrun: emberline update apply   (restarts the server into it)\n";
  }
  if (s.state == "available") {
    if (s.action == "apply") {
      out << "run: emberline update apply\n";
    } else if (s.action == "command") {
      out << "run: " << s.command << "\n";
    } else if (s.action == "download" && s.latest) {
      out << "download: " << s.latest->page << "\n";
    }
  }
  if (!s.error.empty()) out << "error: " << s.error << "\n";
}

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// A steady clock keeps the limit unaffected by changes to the system time.
bool Before(Deadline deadline) { return std::chrono::steady_clock::now() < deadline; }

// Follows the updater's status until the update is installed (true) or, for the running server's
// updater, until the server stops answering as it restarts into the update (false).
bool FollowStatus(std::ostream& out, const UpdaterHandle& handle, Deadline deadline, const Waits& waits) {
  // Null for a local updater, which has no server to restart and so ends differently below.
  const auto* remote = dynamic_cast<const RemoteUpdater*>(handle.updater.get());
  std::optional<int64_t> shown;  // the last percentage printed
  while (Before(deadline)) {
    const apitypes::UpdateStatus s = handle.updater->Status();
    // Must come straight after Status, before s is used. Any failure counts as the server going
    // down for its restart, and WaitApply then looks for its successor.
    if (remote != nullptr && remote->LastError()) return false;
    if (s.state == "error") throw base::Error(s.error);
    // A running server that reports "ready" is still to restart, so for it the loop goes on.
    if (s.state == "ready" && remote == nullptr) {
      out << "update installed; it is used from the next start\n" << std::flush;
      return true;
    }
    if (s.state == "downloading") {
      const auto pct = static_cast<int64_t>(std::trunc(s.progress * 100));
      // Prints the first percentage and then only when the tens digit changes: after 12, 15 is
      // skipped and 20 is shown. A progress of 0.125 counts as 12.
      if (!shown || pct / 10 != *shown / 10) {
        out << "downloading " << pct << "%\n" << std::flush;
        shown = pct;
      }
    }
    // Idle alone is not enough: with a different latest version still on offer, the update has not
    // taken effect.
    if (s.state == "idle" && (!s.latest || s.latest->version == s.current)) {
      out << "updated\n" << std::flush;
      return true;
    }
    std::this_thread::sleep_for(waits.apply_poll);
  }
  throw base::Error("the update did not finish in time");
}

}  // namespace

void WaitApply(std::ostream& out, const UpdaterHandle& handle, const std::string& data_dir,
               const Waits& waits) {
  // One deadline covers both phases, so time spent on the download shortens the wait for the new
  // server.
  const Deadline deadline = std::chrono::steady_clock::now() + waits.apply_limit;
  if (FollowStatus(out, handle, deadline, waits)) return;
  // Only a server of another version is the new one: the old one may still answer while it stops.
  while (Before(deadline)) {
    // Finding no server is expected between the old one's exit and the new one's start, so it only
    // leads to another poll.
    const instance::Running r = instance::FindRunning(base::Context::Background(), data_dir);
    if (r.found && r.version != handle.server_version) {
      out << "updated; the server now runs version " << r.version << "\n" << std::flush;
      return;
    }
    std::this_thread::sleep_for(waits.apply_poll);
  }
  throw base::Error("the update did not finish in time");
}

}  // namespace emberline::cmd
