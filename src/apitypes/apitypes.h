#pragma once
// The records and interfaces that the local server shares with the updater, the usage-report reporter
// and the command line: the server's description, the updater's and the reporter's status snapshots,
// and the interfaces through which the API drives them. Records are plain values; the interfaces'
// implementations say how they lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"

namespace emberline::apitypes {

/// The operating system and the processor this program was built for, as the release feed and the
/// usage reports name them.
inline constexpr const char* kBuildOS = "linux";
#if defined(__x86_64__)
inline constexpr const char* kBuildArch = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* kBuildArch = "arm64";
#else
inline constexpr const char* kBuildArch = "unknown";
#endif

/// The description of a running server: built once at start, then only read.
struct Info {
  std::string name = "emberline";
  std::string version;
  std::string os;    // lower case, "linux"
  std::string arch;  // "amd64"
  std::string profile;
  std::string install_kind;
  std::string data_dir;
  /// Runs under another program: no self-update, no stop through the API.
  bool supervised = false;
  std::string homepage;      // omitted when empty
  std::string download_url;  // omitted when empty
};

/// The newest release known to the updater.
struct Latest {
  std::string version;
  std::string notes;        // omitted when empty
  std::string page;         // omitted when empty
  base::Time published_at;  // omitted when unset
};

/// One snapshot of the updater. It owns its `latest`.
struct UpdateStatus {
  bool enabled = false;
  std::string current;
  std::optional<Latest> latest;  // omitted when absent
  /// "idle", "checking", "available", "downloading", "installing", "ready" or "error".
  std::string state = "idle";
  /// Progress of a running download, 0 to 1; always written.
  double progress = 0;
  std::string action;     // "command", "download", "apply" or "restart"; omitted when empty
  std::string command;    // omitted when empty
  std::string installed;  // omitted when empty
  std::string error;      // omitted when empty
  base::Time last_check;  // omitted when unset
};

/// One snapshot of the usage-report reporter. All zero is a valid value: what the API sends without one.
struct MetricsStatus {
  bool available = false;
  bool enabled = false;
  bool locked = false;
  std::string locked_by;   // omitted when empty
  std::string endpoint;    // omitted when empty
  std::string install_id;  // omitted when empty
  base::Time last_sent;    // omitted when unset
  std::string last_error;  // omitted when empty
  int64_t queued = 0;      // always written
  bool experiments = false;
  bool experiments_locked = false;
  std::string experiments_locked_by;  // omitted when empty
  bool noticed = false;
};

void Write(base::JsonWriter& w, const Info& v);
void Write(base::JsonWriter& w, const Latest& v);
void Write(base::JsonWriter& w, const UpdateStatus& v);
void Write(base::JsonWriter& w, const MetricsStatus& v);

/// Reading keys without regard to case and ignoring unknown ones; absent keys keep the field. Throws
/// base::Error for a value of the wrong JSON type.
void Read(const base::Json& j, Info& v);
void Read(const base::Json& j, Latest& v);
void Read(const base::Json& j, UpdateStatus& v);
void Read(const base::Json& j, MetricsStatus& v);

/// A callback's subscription; the returned function cancels it (harmless to call more than once).
using Cancel = std::function<void()>;

/// The self-updater. Implementations are safe to call from many threads.
class Updater {
 public:
  virtual ~Updater() = default;
  /// Starts, on a task of its own, whatever the current action calls for and returns at once. Throws
  /// base::Error when nothing can be applied. The context is never cancelled by the caller's end.
  virtual void Apply(const base::Context& ctx) = 0;
  /// Reads the update feed now. A failure is also recorded in the status; model::ErrUnavailable means
  /// updates are off in this installation.
  virtual void Check(const base::Context& ctx) = 0;
  [[nodiscard]] virtual UpdateStatus Status() = 0;
  /// Calls the callback with a fresh snapshot after every change, one call at a time, while holding the
  /// notifier's lock: the callback returns quickly and may be called once after cancelling.
  virtual Cancel Subscribe(std::function<void(const UpdateStatus&)> callback) = 0;
};

/// The usage-report reporter. Implementations are safe to call from many threads.
class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual void MarkNoticed() = 0;
  /// The report that would be sent next, as JSON text. Throws model::ErrUnavailable without a usage hub.
  [[nodiscard]] virtual std::string Preview() = 0;
  virtual void ResetID() = 0;
  /// Throws model::ErrLocked when the setting is locked at the other value, model::ErrUnavailable without
  /// a usage hub.
  virtual void SetEnabled(bool on) = 0;
  virtual void SetExperiments(bool on) = 0;
  [[nodiscard]] virtual MetricsStatus Status() = 0;
};

/// Optional second role of a Metrics (found with dynamic_cast): it reports its own changes.
class MetricsNotifier {
 public:
  virtual ~MetricsNotifier() = default;
  /// As Updater::Subscribe.
  virtual Cancel Subscribe(std::function<void(const MetricsStatus&)> callback) = 0;
};

/// Makes the server stop and start the program file at the path; returns before the restart happens.
using RestartFunc = std::function<void(const std::string& path)>;

}  // namespace emberline::apitypes
