#pragma once
// The usage reporter: keeps an install id, a small state file and a queue of finished daily reports in
// the data directory; once a day, shortly after UTC midnight, queues the report of every finished day
// that is due (looking back at most 30 days) and posts the queue to the usage hub, oldest first, with
// back-off; queues an extra report for today a while after a new version first starts; and lets the user
// switch reports and experiment summaries, mark the notice as seen, make a new install id and preview
// the next report. Every public member is thread-safe; Run runs on one task of its own.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apitypes/apitypes.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "model/interfaces.h"
#include "telemetry/hub.h"
#include "telemetry/report.h"

namespace emberline::telemetry {

/// The switches, hub address and token, read anew at every use.
class Settings {
 public:
  struct Switch {
    bool value = false;
    bool locked = false;
    std::string locked_by;  // the configuration layer that locks it; empty when not locked
  };
  virtual ~Settings() = default;
  [[nodiscard]] virtual Switch Enabled() = 0;
  [[nodiscard]] virtual Switch Experiments() = 0;
  /// Store the user's choice; throw base::Error on failure.
  virtual void SetEnabled(bool on) = 0;
  virtual void SetExperiments(bool on) = 0;
  /// Optional bearer token for the hub.
  [[nodiscard]] virtual std::string Token() = 0;
  /// The hub's base address; empty when this build has no hub.
  [[nodiscard]] virtual std::string URL() = 0;
};

struct Options {
  /// Required.
  std::string data_dir;
  /// The system and processor of the build when empty.
  Build build;
  /// Required: the source of day statistics.
  std::shared_ptr<model::Stats> stats;
  /// Required.
  std::shared_ptr<Settings> settings;
  /// Overall limit of one post to the hub. Default (0 or less) 30 s.
  base::Duration timeout{0};
  /// Default: standard error at info level.
  std::optional<base::Logger> log;
  /// Random delay after midnight: 15 min when 0; none when negative.
  base::Duration send_jitter{0};
  /// First retry delay; 1 min when not above 0.
  base::Duration retry_min{0};
  /// Largest retry delay before the random spread; 6 h when not above 0.
  base::Duration retry_max{0};
  /// Delay of the first report of a new version after start: 10 min when 0; never when negative.
  base::Duration announce_delay{0};
  /// Reads a queued report's file. Default base::ReadFile; tests make it fail.
  std::function<std::string(const std::string& path)> read_file;
  /// The clock. Default: the wall clock.
  std::function<base::Time()> now;
};

class Reporter final : public apitypes::Metrics, public apitypes::MetricsNotifier {
 public:
  /// Never fails: missing or damaged files count as none.
  explicit Reporter(Options options);
  ~Reporter() override;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  /// Runs passes until the context ends, each after the delay the previous one returned or a poke.
  void Run(const base::Context& ctx);
  /// One pass: settle the state, queue due reports, send the queue. Returns the delay until the next.
  base::Duration Pass(const base::Context& ctx);

  apitypes::MetricsStatus Status() override;
  apitypes::Cancel Subscribe(std::function<void(const apitypes::MetricsStatus&)> callback) override;
  void SetEnabled(bool on) override;
  void SetExperiments(bool on) override;
  /// Throws the failure of the state file's write, and the notice then stays unnoticed.
  void MarkNoticed() override;
  void ResetID() override;
  std::string Preview() override;

 private:
  struct State {
    bool active = false;
    std::string through;
    std::vector<std::string> seen;
    base::Time last_sent;
    std::string last_error;
    std::string announced;
    bool noticed = false;
  };

  [[nodiscard]] bool Active();
  /// Writes the state file, logging a failure; WriteState throws it.
  void Save();
  void WriteState();
  void Sync(const base::Time& now);
  void CatchUp(const base::Time& now);
  std::optional<base::Time> Announce(const base::Time& now);
  std::optional<base::Time> SendDue(const base::Context& ctx);
  base::Duration Backoff();
  HubResult Post(const base::Context& ctx, const std::string& body);
  std::string BuildFrom(model::DayStats stats);
  std::string BuildDay(const base::Time& day);
  void Notify();
  void Poke();

  // The queue directory's files.
  std::vector<std::string> Days() const;
  void Put(const std::string& day, const std::string& bytes) const;
  void Remove(const std::string& day) const;
  [[nodiscard]] std::string Read(const std::string& day) const;
  void DropQueue();

  [[nodiscard]] std::string WriteInstallID();
  [[nodiscard]] std::string ReadInstallID() const;
  void LoadState();

  Options opts_;
  base::Logger log_;
  std::string queue_dir_;
  base::Time started_;

  std::mutex mu_;
  State st_;
  bool loaded_ = false;
  std::string install_id_;
  uint64_t epoch_ = 0;
  std::function<void()> send_cancel_;
  int attempts_ = 0;
  base::Time next_try_;
  std::map<uint64_t, std::function<void(const apitypes::MetricsStatus&)>> subs_;
  uint64_t next_sub_ = 0;

  std::mutex notify_mu_;

  std::mutex poke_mu_;
  std::condition_variable poke_cv_;
  bool poked_ = false;
};

/// Whether a hub's refusal says it does not know the ping-context rows.
[[nodiscard]] bool PredatesPingContext(std::string_view failure);

}  // namespace emberline::telemetry
