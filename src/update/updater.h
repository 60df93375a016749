#pragma once
// The self-updater: checks the signed feed on a schedule and on request, decides how this install kind
// gets an update (a package-manager command, an automatic apply, or a download by hand), runs the install
// step when asked, notices a newer program file put in place by others, and tells subscribers of every
// change. Thread-safe: one lock guards the status; checks run one at a time; notifications are delivered
// one at a time, each with the status as it was when the delivery began.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apitypes/apitypes.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "update/feed.h"
#include "update/install.h"
#include "update/kind.h"

namespace emberline::update {

struct Options {
  /// The running program's version. Required for updates to be on.
  std::string version;
  /// Address of the update feed; empty turns updates off.
  std::string feed_url;
  /// The feed's verification key, 64 hexadecimal digits.
  std::string public_key;
  /// Updates turned off by the owner. Default false.
  bool disabled = false;
  /// How this copy is installed. Default DetectInstall().
  std::optional<Install> install;
  /// The platform names matched against the artifacts. Default the system and processor of the build.
  std::string os;
  std::string arch;
  /// Asks the owner to stop and start the given program file. Default none.
  apitypes::RestartFunc restart;
  /// Asks the owner to stop. Default none.
  std::function<void()> quit;
  /// Default: a logger that drops everything.
  base::Logger log;
  /// Period of scheduled checks. Default (0 or less) 6 h.
  base::Duration every{0};
  /// Delay of the first scheduled check. Default (0 or less) 10 s plus a random part below 50 s.
  base::Duration first_check{0};
  /// Period of the program-file watch. Default (0 or less) 60 s.
  base::Duration watch_every{0};
  /// Limit of one feed request. Default (0 or less) 60 s.
  base::Duration feed_timeout{0};
  /// Directory for installer downloads. Default $TMPDIR, else "/tmp".
  std::string temp_dir;
  /// Whether a file exists. Default: its status can be read.
  std::function<bool(const std::string&)> exists;
  /// Starts a Windows installer. Default: detached, with "/S" and "/UPDATE".
  std::function<void(const std::string&)> run_setup;
  /// Opens a macOS package. Default: "open" with the path, waited for.
  std::function<void(const std::string&)> open_pkg;
  /// The stalled-download limit of the install step (InstallOptions). Defaults 4096 bytes/s for 60 s.
  int64_t stall_bytes = 0;
  base::Duration stall_time{0};
  /// The version a program file reports. Throws base::Error. Default: runs it with "version".
  std::function<std::string(const base::Context&, const std::string&)> probe;
  /// Clock. Default base::Time::Now.
  std::function<base::Time()> now;
  /// Waits between scheduled checks and watch ticks; false when the context ended. Default
  /// base::SleepFor.
  std::function<bool(const base::Context&, base::Duration)> sleep;
};

/// Fills the defaults of the table above.
[[nodiscard]] Options WithDefaults(Options opts);

/// The version that the program file reports: the first line of its "version" output must be
/// "emberline" and a release version. Throws base::Error ("unexpected output %q", "not a release
/// version: %q", or the failure to run it); runs for at most 15 s.
[[nodiscard]] std::string ProbeVersion(const base::Context& ctx, const std::string& path);

/// Size and modification time of a regular file.
struct Stamp {
  int64_t size = 0;
  int64_t mod_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

/// d less a tenth-or-so share (f) plus a random part in [0, 2 * d * f).
[[nodiscard]] base::Duration Jitter(base::Duration d, double f);

class Updater final : public apitypes::Updater, public std::enable_shared_from_this<Updater> {
 public:
  /// Never fails; logs why updates are off when a feed is configured but cannot be used.
  [[nodiscard]] static std::shared_ptr<Updater> New(Options opts);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;
  ~Updater() override;

  /// Checks on the schedule (and watches the program file when a restart function is set) until the
  /// context ends; returns at once when updates are off.
  void Run(const base::Context& ctx);
  /// Reads the feed now. Throws base::Error: model::ErrUnavailable when updates are off, else the feed's
  /// failure, which the status shows too. Does nothing while an install runs or a newer installed
  /// version waits for a restart.
  void Check(const base::Context& ctx) override;
  /// Starts the update in the background and returns. Throws base::Error of model::ErrUnavailable when
  /// nothing can be applied here.
  void Apply(const base::Context& ctx) override;
  [[nodiscard]] apitypes::UpdateStatus Status() override;
  apitypes::Cancel Subscribe(std::function<void(const apitypes::UpdateStatus&)> callback) override;
  /// Cancels a running install; does not wait for it.
  void Close();

 private:
  struct Private {};

 public:
  Updater(Private, Options opts);

 private:
  void Notify();
  void SetState(std::string state, std::string error = "");
  void Watch(const base::Context& ctx);
  void Installed(const std::string& version);
  void InstallTask(const base::Context& ctx, Artifact art, std::string version);
  // Runs fn on a detached thread that keeps the updater alive until it returns.
  void StartTask(std::function<void()> fn);
  std::string FetchFeed(const base::Context& ctx);
  InstallOptions StepOptions() const;
  InstallHooks StepHooks();

  Options opts_;
  Install in_;
  bool enabled_ = false;
  std::optional<Stamp> started_;

  std::mutex check_mu_;   // held by one Check from start to end
  std::mutex notify_mu_;  // held while one notification is delivered; taken before mu_

  // Guarded by mu_.
  std::mutex mu_;
  apitypes::UpdateStatus st_;
  Artifact art_;
  bool has_art_ = false;
  bool busy_ = false;
  std::function<void()> cancel_;
  std::string pkg_path_;
  std::map<uint64_t, std::function<void(const apitypes::UpdateStatus&)>> subs_;
  uint64_t next_sub_ = 0;
};

}  // namespace emberline::update
