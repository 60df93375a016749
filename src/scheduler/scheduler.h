#pragma once
// The keep-alive engine: one service that holds all live state (sessions, plans, pings, learned cache
// lifetimes, ledger totals, project rules, experiment counters, session views and subscribers) behind one
// lock, and runs the scan-and-advance loop. Thread-safe: operations lock, copy, unlock and hand out copies;
// no agent is asked anything while the lock is held.
//
// An operation whose first write the store refuses fails and changes nothing. A change that memory has
// already made (a plan extended, resumed or stopped, a ping's outcome, an idle period booked) is never
// undone by a refused write: the write is held and tried again in every pass, and once more when the
// loop ends, so that a restart after space is back finds what the caller was told. Held writes go in the
// order they were made, so that a restart between two of them finds a state it can go on from; what is
// still held when the loop ends is lost, and said (Unwritten).

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/time.h"
#include "model/interfaces.h"
#include "model/json.h"
#include "model/types.h"
#include "pricing/pricing.h"
#include "scheduler/held_notes.h"
#include "scheduler/state.h"
#include "scheduler/tasks.h"
#include "store/store.h"

namespace emberline::scheduler {

/// Whether one process incarnation (pid and start stamp) still runs.
using AliveFunc = std::function<bool(int64_t pid, const std::string& proc_start)>;

/// What `Service::New` is built from. Every field but `store` has a default.
struct Config {
  /// Required. Not owned: the caller opens the store before the service and closes it after.
  store::Store* store = nullptr;
  /// One source per harness; a later source with the same harness replaces an earlier one. Default none.
  std::vector<std::shared_ptr<model::Source>> sources;
  /// One deliverer per harness, indexed the same way. Default none.
  std::vector<std::shared_ptr<model::Deliverer>> deliverers;
  /// Default: `pricing::Default()`.
  std::optional<pricing::Table> pricing;
  /// Default: standard error at info level.
  std::optional<base::Logger> log;
  /// The current time. Default: the wall clock.
  std::function<base::Time()> now;
  /// The process-liveness test. Default: `proc::Alive`.
  AliveFunc alive;
  /// Whether the user takes part in experiments; asked anew at every use, with the service lock held.
  /// Default: never.
  std::function<bool()> experiments;
};

/// The configuration with its defaults filled in. Throws base::Error "scheduler: Store is required"
/// when `store` is unset.
[[nodiscard]] Config WithDefaults(Config config);

/// Checks the bounds of the user settings (inclusive; NaN fails; `show_missed` is not checked). Throws
/// base::Error of kind model::ErrInvalid naming the first setting out of range.
void ValidateSettings(const model::Settings& settings);

/// The 16-byte fingerprint of a list of session views.
using Fingerprint = std::array<uint8_t, 16>;

struct ServicePeer;

class Service final : public model::Service, public model::Projects, public model::Stats {
 public:
  /// Fills the defaults, indexes sources and deliverers by harness and restores the state the store holds.
  /// Throws base::Error: "scheduler: Store is required", or the failure of the restore ("scheduler: load
  /// plans: ..." and the like); the caller then closes what it opened.
  [[nodiscard]] static std::unique_ptr<Service> New(Config config);

  /// Waits for the delivery and sweep tasks still running and closes every subscriber's queue.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  Service(Service&&) = delete;
  Service& operator=(Service&&) = delete;

  /// The main loop: one sweep of leftover queued pings, then a pass every scanSeconds, or at once after a
  /// wake-up, until the context ends. A pass that has begun always finishes. Returns once the context has
  /// ended and every delivery and sweep task that passes started has finished; never throws for that.
  void Run(const base::Context& ctx);

  /// What the store refused to the end: "scheduler: <n> rows of plans <ids> could not be written before
  /// the stop" (or of no plan), for the writes still held; none when every write it refused has landed
  /// since. Meant for after Run has returned, whose last try is the last.
  [[nodiscard]] std::optional<base::Error> Unwritten() const;

  /// One pass of the loop, as Run makes it; public so that a pass can be driven and measured on its own.
  /// The delivery and sweep tasks it starts run on after it returns.
  void Tick(const base::Context& ctx);

  /// Start-up progress: not ready, step "Starting", until Run begins; ready after the first pass.
  [[nodiscard]] model::Startup Startup() const;

  /// A count that moves whenever an answer of Sessions, Session, Settings, ProjectRules or Startup may
  /// have changed: at every rebuild of the views and every published event. It moves under the service
  /// lock with the change itself, so a caller that reads a count and then asks the service gets answers
  /// that hold every change counted so far: a front end may keep what it made of those answers until
  /// the count moves. Never blocks.
  [[nodiscard]] uint64_t Changes() const noexcept { return changes_.load(std::memory_order_acquire); }

  /// A function that makes the main loop pass again at once, as a new plan does (a wake-up already
  /// waiting absorbs it; it never waits on the service lock), for a source whose news (the end of a
  /// background read) should show at once rather than at the next pass. It may be called from any task,
  /// also after the service is gone, when it does nothing.
  [[nodiscard]] std::function<void()> Waker();

  // --- model::Service

  void CancelPlan(const base::Context& ctx, const std::string& key) override;
  model::Plan ExtendPlan(const base::Context& ctx, const std::string& key, double hours) override;
  model::Plan KeepIndefinitely(const base::Context& ctx, const std::string& key) override;
  [[nodiscard]] model::LedgerPage Ledger(const base::Time& from, const base::Time& to) override;
  [[nodiscard]] model::Missed Missed(const base::Time& since) override;
  model::PingRecord PingNow(const base::Context& ctx, const std::string& key) override;
  [[nodiscard]] std::vector<model::PingRecord> Pings(const std::string& key, int64_t limit) override;
  model::Plan ResumePlan(const base::Context& ctx, const std::string& key) override;
  /// The view of the key from the latest rebuild; empty when it has none.
  [[nodiscard]] std::optional<model::SessionView> Session(const std::string& key) override;
  /// A copy of the latest session views, newest model call first.
  [[nodiscard]] std::vector<model::SessionView> Sessions() override;
  /// A copy of the current settings.
  [[nodiscard]] model::Settings Settings() override;
  model::Plan StartPlan(const base::Context& ctx, const std::string& key, double hours) override;
  /// A new subscriber: a queue of 64 events that receives every event published from now on, losing
  /// those that find it full; the cancel function removes it and closes the queue, once.
  [[nodiscard]] model::Subscription Subscribe() override;
  model::Settings UpdateSettings(const base::Context& ctx, const model::Settings& settings) override;

  // --- model::Projects

  [[nodiscard]] std::vector<model::ProjectRule> ProjectRules() override;
  void RemoveProjectRule(const base::Context& ctx, const std::string& project) override;
  model::ProjectRule SetProjectRule(const base::Context& ctx, const model::ProjectRule& rule) override;

  // --- model::Stats

  [[nodiscard]] model::DayStats DayStats(const base::Time& day) override;

  /// The fingerprint of a list of views: FNV-1a 128 over each view's JSON and a newline, with the
  /// moving expiry of working sessions without a quiet cause left out. A pure function.
  [[nodiscard]] static Fingerprint FingerprintOf(const std::vector<model::SessionView>& views);

 private:
  friend struct ServicePeer;

  explicit Service(Config config);

  // --- the core (scheduler.cc)

  void Restore(const base::Context& ctx);
  void RestoreLearned(const std::map<std::string, std::string>& rows);
  void RestorePlans(const base::Context& ctx, std::vector<store::Plan> open,
                    std::vector<store::Segment> segs);
  void RestoreBooked(const base::Context& ctx);
  void CloseOrphanSegments(const base::Context& ctx, const std::vector<store::Segment>& orphans);
  void RestorePings(std::vector<store::Ping> pings);

  [[nodiscard]] base::Time Now() const;
  void SetStep(const std::string& text);
  [[nodiscard]] Duration ScanEvery() const;
  void ApplyScan(const base::Context& ctx, const base::Time& now, std::vector<ScanResult> results);
  void ConsumeAll(const base::Context& ctx, const base::Time& now);
  void ConsumeKey(const base::Context& ctx, const base::Time& now, const std::string& key);
  void Follow(const std::string& key);
  Duration Learn(const base::Context& ctx, model::Harness harness, const std::string& model,
                 Duration lifetime, Duration observed);
  [[nodiscard]] Duration TtlOf(const model::Session& session) const;
  [[nodiscard]] Duration Margin() const;
  [[nodiscard]] model::Costs Costs(const model::Session& session) const;
  [[nodiscard]] double Window(const model::Session& session) const;
  [[nodiscard]] model::Source* SourceOf(const std::string& key) const;
  /// The sessions of the key's harness as a scan made now finds them, by key; none when the harness has
  /// no source or the scan failed (logged). Runs without mu_ and changes no state of the service.
  [[nodiscard]] std::optional<std::map<std::string, model::Session>> ScanNow(const base::Context& ctx,
                                                                             const std::string& key);
  [[nodiscard]] PlanRun* PlanByID(int64_t id);
  [[nodiscard]] bool HasPings(const std::string& key) const;
  /// Starts a counted task that logs, rather than lets escape, anything it throws.
  void StartTask(const char* what, std::function<void()> fn);

  // --- session views and events (views.cc)

  void RebuildViews(const base::Time& now);
  /// The fingerprint of the new views, which are to replace views_, encoding only the views that changed;
  /// none when it is the one of views_. Keeps what it encoded for the next call.
  [[nodiscard]] std::optional<Fingerprint> NewFingerprint(std::vector<model::SessionView>& views);
  /// The view of the session; the costs of `previous` (the session's view of the last rebuild) are kept
  /// when the figures they come from did not change.
  [[nodiscard]] model::SessionView ViewOf(const model::Session& session, const base::Time& now,
                                          const model::SessionView* previous = nullptr) const;
  template <class T>
  void Publish(std::string type, const T& data);
  void Poke();

  // --- the other steps of a pass and of the restore, one file per concern; each runs with mu_ held
  // unless its comment says otherwise

  // plans.cc: the plan state machine.
  /// One pass for one live plan; a job to deliver once the lock is released. May end the plan, which
  /// removes it from plans_: the reference is not used afterwards.
  std::optional<Job> Advance(const base::Context& ctx, const base::Time& now, PlanRun& plan, bool reevaluate);
  void ApplyActivity(const base::Context& ctx, const base::Time& now, PlanRun& plan,
                     const model::Activity& activity);
  void RealActivity(const base::Context& ctx, PlanRun& plan, const base::Time& previous,
                    const model::Activity& activity);
  void WhenGone(const base::Context& ctx, const base::Time& now, PlanRun& plan);
  /// Moves the plan to a final state, books what is open and removes it from plans_ (the reference
  /// dangles afterwards).
  void EndPlan(const base::Context& ctx, const base::Time& at, PlanRun& plan, model::PlanState state,
               std::string_view ended_by, const std::string& reason);
  void Pause(const base::Context& ctx, PlanRun& plan, const std::string& reason);
  /// Why the session's reported state cannot be trusted; empty when it can.
  [[nodiscard]] std::string Staleness(const PlanRun& plan, const base::Time& now,
                                      const model::Session& session) const;
  /// Why a ping could not be delivered to the session; empty when it could.
  [[nodiscard]] std::string Undeliverable(const PlanRun& plan, const model::Session& session) const;
  /// The plan's session as the latest scan reported it; before the plan's first pass (after a restore)
  /// the session of the latest scan, when there is one.
  [[nodiscard]] model::Session PlanSession(const PlanRun& plan) const;
  /// The ping interval for a lifetime; none when it comes to zero or less: no ping is possible then.
  [[nodiscard]] std::optional<Duration> PingInterval(Duration lifetime) const;
  // ledger.cc: idle periods and their booking.
  void ResolveReturn(const base::Context& ctx, PlanRun& plan, const model::Activity& activity);
  /// Closes one segment, already detached from the plan, into the ledger, after the writes of the plan
  /// that are held. Whether the store took it; when it did not, the booking is held (logged).
  bool Book(const base::Context& ctx, PlanRun& plan, const base::Time& ended_at, std::string_view ended_by,
            double avoided, const store::Segment& segment, model::Outcome outcome);
  /// One booking, written now, with the plan row in the same transaction. Whether the store took it
  /// (logged when not). A booking that is tried again announces the row it finds: an earlier try may
  /// have written it while it reported a failure.
  bool BookNow(const base::Context& ctx, PlanRun& plan, const Unbooked& booking, bool again);
  /// Tries the plan's held writes in their order: the move of its period's start, the rows of its pings
  /// (a booking counts them as the store holds them), its bookings. Stops at the first that is refused;
  /// whether none is held any more.
  bool FlushPlan(const base::Context& ctx, PlanRun& plan);
  /// Writes the held move of the plan's period start, if any; whether none is held afterwards.
  bool LandMove(const base::Context& ctx, PlanRun& plan);
  /// Whether the live plan's row waits for its held bookings, which write it in their transaction: a
  /// row written before them would tell a restart that the periods they close are still open, and that
  /// the records which closed them were applied.
  [[nodiscard]] static bool RowWaits(const PlanRun& plan);
  /// Moves the start of the open period, whose first ping came after the plan's newest model call, to
  /// that call (`base_from`), with its pings, in memory and in the store; the plan row is written with
  /// it. A move the store refuses is held; the period's pings and bookings are written after it.
  void MovePeriodStart(const base::Context& ctx, PlanRun& plan);
  /// Calls `write` with the plan row as it is to be stored, for the caller's one transaction, and counts
  /// that image as written once `write` returns. Whether the image differed from the row last written;
  /// throws what `write` throws, and the row then counts as not written.
  bool WritePlanWith(PlanRun& plan, const std::function<void(const store::Plan& image)>& write);
  void Persist(const base::Context& ctx, PlanRun& plan);
  void ReloadTotals(const base::Context& ctx);
  /// Tries again the writes that the store refused and that memory has moved past: those of each live
  /// plan, the rows of other pings, episode ends, key-value rows, bookings of orphan segments, then the
  /// writes and final rows of ended plans (each held until all of its writes landed).
  void RetryWrites(const base::Context& ctx);
  /// The writes the store refused that are still held.
  [[nodiscard]] HeldRows Held() const;
  /// Whether the plan has nothing left to write.
  [[nodiscard]] bool Settled(const PlanRun& plan) const;
  /// Books a segment whose plan is not open; whether the store took it. One that is tried again
  /// announces the row it finds, as BookNow does.
  bool BookOrphan(const base::Context& ctx, const Unbooked& booking, bool again);
  /// Writes a key-value row; a refused one is held (logged with `failed`).
  void SetValue(const base::Context& ctx, const std::string& key, const HeldValue& value);
  /// Notes that the store refused the write named `write`; true the first time, when the caller logs
  /// the refusal. A write that is tried again is logged once, not at every try.
  bool FirstRefusal(const std::string& write);
  /// Notes that the write went in, and logs it when it had been refused.
  void Landed(const std::string& write);
  /// At the end of a pass: while writes are held, one line a minute at most with how many and since when.
  void NoteHeld(const base::Time& now);
  /// The plan whose row a write of its ping carries: the live plan of the id, or the ended one whose
  /// writes are held; null when neither.
  [[nodiscard]] PlanRun* WriterOf(int64_t plan_id);
  // pings.cc: the ping life cycle. Deliver runs without mu_; Commit and Sweep take it themselves.
  /// Records a new ping for the session, of the plan when one is given; none when it could not be
  /// recorded.
  std::optional<Job> NewPing(const base::Context& ctx, const base::Time& now, PlanRun* plan, bool experiment,
                             const model::Session& session);
  /// Writes the ping; with a plan, the plan row too, in the same transaction, unless the row waits for
  /// held bookings (RowWaits). A ping row that cannot be written is held for RetryWrites, and so is one
  /// of a plan whose period start is held, behind it.
  void SavePing(const base::Context& ctx, const store::Ping& ping, PlanRun* plan = nullptr);
  /// The newest ping of the key that is still "sending", "delivered" or "seen"; null when none.
  [[nodiscard]] const PingRun* Unconsumed(const std::string& key) const;
  void MatchPing(const base::Context& ctx, const base::Time& now, const std::string& key,
                 const model::Activity& activity);
  void OnVerified(const base::Context& ctx, const base::Time& now, PlanRun& plan, const PingRun& ping,
                  const model::Activity& activity);
  void SettlePings(const base::Context& ctx, const base::Time& now);
  std::optional<base::Error> Deliver(const base::Context& ctx, const Job& job);
  model::PingRecord Commit(const base::Context& ctx, const Job& job, const std::optional<base::Error>& err);
  void Sweep(const base::Context& ctx);
  // operations.cc: the two steps that every start of a plan and every ping on request take.
  /// The session of the key when a ping can reach it. Throws base::Error of kind ErrNotFound or
  /// ErrUnreachable.
  [[nodiscard]] model::Session Reachable(const std::string& key) const;
  /// The session when a ping can reach it. Throws base::Error of kind ErrUnreachable.
  [[nodiscard]] model::Session Reachable(const model::Session& session) const;
  /// Starts a plan for the key: the one path of StartPlan, KeepIndefinitely and the project rules.
  /// Throws the errors of Reachable, ErrConflict when the key has a plan, or "scheduler: save plan: ...".
  model::Plan Start(const base::Context& ctx, const std::string& key, bool indefinite,
                    const std::string& project, double hours);
  // rules.cc: project rules.
  /// Starts plans for the reachable sessions of ruled projects that have none and may get one.
  void ApplyRules(const base::Context& ctx);
  /// Re-shapes one live plan that the rule started to the rule's hours or indefinite flag.
  void ApplyRule(const base::Context& ctx, const base::Time& now, PlanRun& plan,
                 const model::ProjectRule& rule);
  /// Whether the rule may start a plan for the session now, judged by how the key's last plan ended.
  [[nodiscard]] bool RuleMayStart(const base::Context& ctx, const model::ProjectRule& rule,
                                  const model::Session& session);
  /// All rules by project, in ascending byte order.
  [[nodiscard]] std::vector<model::ProjectRule> RuleList() const;
  // experiment.cc: the experiment.
  /// Reads or makes the salt, marks the stopped experiments and ends the episodes an earlier run left
  /// open. Throws base::Error ("scheduler: load experiment salt: ..." and the like).
  void RestoreExperiments(const base::Context& ctx);
  /// Whether the user takes part in experiments now.
  [[nodiscard]] bool Enrolled() const;
  /// The experiment's step of a pass for one plan: opens and closes episodes; true when an experiment
  /// ping may be sent now.
  bool ExperimentStep(const base::Context& ctx, const base::Time& now, PlanRun& plan, bool working,
                      Duration lifetime, const model::Session& session);
  void OpenEpisode(const base::Context& ctx, const base::Time& now, PlanRun& plan, Duration lifetime,
                   const model::Session& session);
  /// Closes the plan's open episode, if any, on the agent's next model call after its quiet start.
  void ReturnEpisode(const base::Context& ctx, PlanRun& plan, const model::Activity& activity);
  /// Takes the open episode, if any, off the plan, ends it and applies the stop rule. An end the store
  /// refuses is held.
  void CloseEpisode(const base::Context& ctx, PlanRun& plan, const base::Time& at, std::string_view ended_by,
                    double rewrite, bool warm);
  /// Writes the end of an episode taken off its plan and applies the stop rule; false when the store
  /// refused the end (logged).
  bool EndEpisode(const base::Context& ctx, const EpisodeRun& ended);
  /// Whether the day's experiment budget (pings, cost, episodes) is not spent; false when it cannot be
  /// read.
  [[nodiscard]] bool BudgetLeft(const base::Context& ctx, const base::Time& now);
  /// Dollars held back for one experiment ping of the episode until its answer is priced: one cache
  /// read of its context.
  [[nodiscard]] double Reserve(const EpisodeRun& episode) const;

  // Set by New and never changed afterwards.
  Config cfg_;
  base::Logger log_;
  std::map<model::Harness, std::shared_ptr<model::Source>> sources_;
  std::map<model::Harness, std::shared_ptr<model::Deliverer>> deliverers_;
  Duration send_timeout_ = std::chrono::seconds(20);  // the deadline of one delivery
  std::mutex sweeping_;                               // only ever try-locked: one sweep at a time
  // Lets a subscriber's cancel that comes late see that the service is gone: the cancel holds `mu` while it
  // uses the service, and the destructor clears `alive` under it before anything is torn down.
  struct Life {
    std::mutex mu;
    bool alive = true;  // guarded by mu
  };
  std::shared_ptr<Life> life_ = std::make_shared<Life>();

  // Wake-ups for Run: at most one waits, a further one is absorbed. Shared with the wakers handed out, so
  // that one called after the service is gone finds nothing to wake.
  struct Wakeup {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;  // guarded by mu

    void Signal() {
      {
        std::lock_guard lock(mu);
        woken = true;
      }
      cv.notify_all();
    }
  };
  const std::shared_ptr<Wakeup> wake_ = std::make_shared<Wakeup>();

  // Held by UpdateSettings across the store write and the change in memory, so that concurrent calls
  // apply their settings in the order they stored them. Taken before mu_.
  std::mutex settings_mu_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  model::Settings settings_;
  std::map<std::string, model::Session> sessions_;   // the sessions of the latest scans, by key
  std::unordered_map<int64_t, std::string> by_pid_;  // session key by pid (pids above 0)
  std::map<std::string, PlanRun> plans_;             // live plans by session key
  std::map<std::string, PingRun> pings_;             // tracked pings by id
  std::map<std::string, std::string> inflight_;      // key -> id of the ping whose delivery is uncommitted
  std::map<std::string, int64_t> cursors_;           // followed keys: seq of the newest consumed record
  std::map<std::string, base::Time> last_act_;       // followed keys: time of the newest record seen
  std::map<std::string, Duration> learned_;          // learned cache lifetimes by harness ":" model
  std::map<std::string, model::Totals> totals_;      // ledger totals by session key
  std::unordered_set<std::string> sighted_;          // keys whose sighting was recorded on sight_day_
  std::string sight_day_;
  base::Time last_tick_;  // the previous pass; unset before the first
  model::Startup startup_;
  base::Time last_sweep_;
  std::vector<model::SessionView> views_;
  std::atomic<uint64_t> changes_{0};     // see Changes; written under mu_, read without it
  std::vector<std::string> views_json_;  // what views_ contribute to their fingerprint, in their order
  std::optional<Fingerprint> views_fp_;  // of the views last published; none before the first
  std::map<int64_t, std::shared_ptr<base::BoundedQueue<model::Event>>> subs_;
  int64_t next_sub_ = 0;
  std::map<std::string, model::ProjectRule> rules_;            // by cleaned project path
  std::map<std::string, std::optional<LastPlan>> last_plans_;  // none: the key never had a plan
  std::string exp_salt_;
  std::map<std::string, bool> exp_stopped_;
  std::string exp_day_;
  int64_t exp_pings_ = 0;
  double exp_cost_ = 0;
  int64_t exp_episodes_ = 0;

  // Guarded by mu_ too: the writes the store refused after memory moved on, held until they land (those
  // of live plans are in their PlanRun). An ended plan stays here until all of its writes are done: a
  // restart must never bring back a plan that the user stopped.
  std::map<int64_t, PlanRun> unwritten_;        // ended plans by id whose writes are not all done
  std::map<std::string, store::Ping> unsaved_;  // by id: ping rows whose latest write failed
  std::map<int64_t, EpisodeRun> unended_;       // by id: ended episodes still open in the store
  std::map<std::string, HeldValue> unset_;      // key-value rows by key
  std::vector<Unbooked> orphans_;               // bookings of segments whose plan is not open
  HeldNotes held_notes_;                        // what the log has said of them

  // Last member: destroyed first, so that every task has finished before the state it uses goes.
  TaskGroup deliveries_;
};

/// The part of a session key before its first ":", or the whole key when it has none.
[[nodiscard]] std::string_view HarnessOf(std::string_view key) noexcept;
/// Fills the harness and the key of a scanned session where its source left them out.
void Complete(model::Session& session, model::Harness harness);
/// The key of each pid among the sessions (pids above 0); of two sessions with one pid, the later key.
[[nodiscard]] std::unordered_map<int64_t, std::string> ByPid(
    const std::map<std::string, model::Session>& sessions);
/// The key of a learned lifetime: harness, ":" and model.
[[nodiscard]] std::string LearnKey(model::Harness harness, std::string_view model);
/// A new ping id: 8 random bytes as 16 lower-case hexadecimal digits.
[[nodiscard]] std::string NewPingID();

/// A number of seconds, minutes or hours as a Duration, truncated to whole nanoseconds; HoursDur then
/// rounds to the nearest millisecond (halves away from zero). NaN gives 0; values beyond the range of a
/// Duration are held at its limits.
[[nodiscard]] Duration Seconds(double x) noexcept;
[[nodiscard]] Duration Minutes(double x) noexcept;
[[nodiscard]] Duration HoursDur(double x) noexcept;
[[nodiscard]] base::Time Latest(const base::Time& a, const base::Time& b) noexcept;
[[nodiscard]] base::Time Earliest(const base::Time& a, const base::Time& b) noexcept;

/// Sends one event to every subscriber whose queue has room; the data is written once for all of them.
template <class T>
void Service::Publish(std::string type, const T& data) {
  changes_.fetch_add(1, std::memory_order_release);
  if (subs_.empty()) return;
  const model::Event event = model::MakeEvent(std::move(type), data);
  for (const auto& [n, queue] : subs_) queue->Offer(event);
}

/// The keys of a map in ascending order.
template <class M>
[[nodiscard]] std::vector<typename M::key_type> SortedKeys(const M& m) {
  std::vector<typename M::key_type> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace emberline::scheduler
