// Randomized runs of the engine. A seeded driver moves the clock, changes what the scans report, writes
// the users' turns and the pings' answers into the transcripts, lets deliveries succeed, fail, time out
// or find the process moved, calls the public operations and restarts the service now and then. After
// every run (and every hundred steps) the invariants the users rely on are checked:
// - no ping is delivered into a session while it is working, except an experiment ping into one that
//   works quietly;
// - no plan has two experiment episodes open at once;
// - every live plan that a project rule started has its rule;
// - every ledger row counts exactly the pings of its period that count (neither failed nor withdrawn),
//   with their cost, and no period is booked twice;
// - every ping a row counts was sent inside the row's period, and no two rows of one plan overlap;
// - the totals the service shows equal the sums of the ledger.
#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <random>
#include <thread>

#include "model/errors.h"
#include "scheduler/scheduler.h"
#include "scheduler/test_support.h"

namespace emberline::scheduler {
namespace {

using namespace std::chrono_literals;
using model::Harness;
using model::Status;
using testing::EngineTest;

// What the driver holds true about the machine; deliveries read it from their own tasks.
struct World {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, model::Session> sessions;  // as the scans report them while present
  std::vector<std::string> violations;
  std::vector<std::string> busy;                              // pings delivered into sessions working quietly
  std::vector<std::pair<std::string, std::string>> accepted;  // (key, ping id) not answered yet
  std::mt19937_64 rng;
  bool may_hold = true;  // false while the driver itself waits for a delivery
  int holding = 0;       // deliveries waiting for release
  int64_t released = 0;  // generation of releases
};

// A deliverer that checks each delivery against the world and answers at random; some deliveries take
// their time, until the driver lets them go, while the driver goes on.
class WatchingDeliverer : public model::Deliverer {
 public:
  WatchingDeliverer(model::Harness h, std::shared_ptr<World> world) : harness_(h), world_(std::move(world)) {}
  model::Harness Harness() const override { return harness_; }

  void Ping(const base::Context& ctx, const model::Session& session, const std::string& ping_id,
            const std::string& /*message*/) override {
    uint64_t roll = 0;
    {
      std::unique_lock lock(world_->mu);
      const auto it = world_->sessions.find(session.key);
      if (it != world_->sessions.end() && it->second.status == Status::kWorking) {
        // Only the experiment pings a working session, and only one that works quietly.
        if (it->second.quiet == model::QuietCause::kUnset) {
          world_->violations.push_back("ping " + ping_id + " delivered into working " + session.key);
        } else {
          world_->busy.push_back(ping_id);
        }
      }
      roll = world_->rng() % 100;
      if (roll < 75) world_->accepted.emplace_back(session.key, ping_id);
      // A held delivery outlasts its deadline on purpose: the driver decides when it returns.
      if (world_->may_hold && world_->rng() % 10 < 3) {
        const int64_t generation = world_->released;
        ++world_->holding;
        world_->cv.notify_all();
        world_->cv.wait(lock, [&] { return world_->released != generation; });
        --world_->holding;
      }
    }
    if (roll < 75) return;
    if (roll < 90) throw base::Error("the socket broke");
    if (roll < 93) throw base::Error::wrap("deliver", base::Error(model::ErrMoved));
    ctx.Wait();  // the send deadline
    ctx.Check();
  }

 private:
  const model::Harness harness_;
  std::shared_ptr<World> world_;
};

class WatchingWithdrawer : public WatchingDeliverer, public model::Withdrawer {
 public:
  using WatchingDeliverer::WatchingDeliverer;
  int64_t Sweep(const base::Context& /*ctx*/, const std::vector<model::Session>& /*sessions*/,
                Duration /*max_age*/) override {
    return 0;
  }
};

class InvariantTest : public EngineTest {
 protected:
  void Run(uint64_t seed, int steps) {
    rng_.seed(seed);
    world_->rng.seed(seed * 7919 + 1);
    deliverers_ = {std::make_shared<WatchingDeliverer>(Harness::kClaude, world_),
                   std::make_shared<WatchingWithdrawer>(Harness::kCodex, world_)};
    clock_->Set(testing::T("08:00:00"));
    MakeSessions();
    Restart();
    for (int step = 1; step <= steps; ++step) {
      Step();
      if (step % 100 == 0) Check(seed, step);
    }
    Check(seed, steps);
  }

 private:
  struct Known {
    model::Session session;
    bool present = true;
  };

  void MakeSessions() {
    const struct {
      Harness h;
      const char* id;
      const char* model;
      Duration ttl;
    } shapes[] = {{Harness::kClaude, "s0", "claude-sonnet-4-5", 5min},
                  {Harness::kClaude, "s1", "claude-opus-4-6", 1h},
                  {Harness::kCodex, "s2", "gpt-5", 30min},
                  {Harness::kCodex, "s3", "gpt-5.1-codex-mini", 1h}};
    int64_t pid = 500;
    for (const auto& shape : shapes) {
      model::Session s = testing::MakeSession(shape.h, shape.id);
      s.project = pid % 2 == 0 ? "/p/a" : "/p/b";
      s.pid = ++pid;
      s.proc_start = "1";
      s.model = shape.model;
      s.cache_ttl = shape.ttl;
      s.context_tokens = 60000;
      s.last_call = clock_->Now().Add(-1min);
      s.last_human = clock_->Now().Add(-2min);
      known_[s.key] = Known{s, true};
    }
    Publish();
  }

  // What the scans report: the present sessions as the world holds them.
  void Publish() {
    std::vector<model::Session> present;
    std::lock_guard lock(world_->mu);
    world_->sessions.clear();
    for (const auto& [key, k] : known_) {
      if (!k.present) continue;
      present.push_back(k.session);
      world_->sessions[key] = k.session;
    }
    Scan(present);
  }

  int Roll(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  Known& Any() {
    auto it = known_.begin();
    std::advance(it, Roll(static_cast<int>(known_.size())));
    return it->second;
  }

  void Step() {
    const int roll = Roll(100);
    if (roll < 40) {
      TickStep();
    } else if (roll < 55) {
      UserStep(Any());
    } else if (roll < 70) {
      AnswerStep();
    } else if (roll < 90) {
      OperationStep(Any().session.key);
    } else if (roll < 95) {
      WorldStep(Any());
    } else if (roll < 98) {
      ReleaseAll();
    } else {
      ReleaseAll();
      Restart();
    }
  }

  // A new service over the same store, the user taking part in experiments or not as the run decides.
  void Restart() {
    s_.reset();
    Config c = EngineConfig();
    c.experiments = [this] { return enrolled_.load(); };
    s_ = Service::New(c);
    ServicePeer::SetSendTimeout(*s_, 1ms);
  }

  void TickStep() {
    const int size = Roll(100);
    const Duration step = size < 60   ? Duration((Roll(36) + 5) * 1s)
                          : size < 90 ? Duration((Roll(200) + 40) * 1s)
                                      : Duration((Roll(36) + 4) * 1min);
    clock_->Advance(step);
    const base::Time now = clock_->Now();
    for (auto& [key, k] : known_) {
      model::Session& s = k.session;
      // Statuses change only as a scan sees them; a working spell ends with a model call and never lasts
      // long enough for the session's state to count as stale.
      const bool working = s.status == Status::kWorking;
      if (working ? (Roll(10) < 3 || now.Sub(s.status_since) > 90min) : Roll(20) == 0) {
        s.status = working ? Status::kIdle : Status::kWorking;
        s.status_since = now;
        if (working) s.last_call = now;
        // Some working spells wait for sub-agents: the experiment's quiet stretches.
        s.quiet = !working && Roll(2) == 0 ? model::QuietCause::kSubagents : model::QuietCause::kUnset;
      }
      // What went wrong with a session mends itself after a while.
      if (!k.present && Roll(10) < 3) k.present = true;
      if (Roll(10) < 3) SetDead(s.pid, false);
      if (s.reach == model::Reach::kNone && Roll(10) < 3) s.reach = Reachable(s.harness);
    }
    Publish();
    s_->Tick(ctx_);
    Settle();
  }

  // Waits until every delivery under way either holds or has been committed.
  void Settle() {
    for (int i = 0; i < 20000; ++i) {
      const size_t inflight = ServicePeer::Inflight(*s_).size();
      {
        std::lock_guard lock(world_->mu);
        if (inflight == static_cast<size_t>(world_->holding)) return;
      }
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "deliveries did not settle";
  }

  // Lets every held delivery return, and waits for every task.
  void ReleaseAll() {
    {
      std::lock_guard lock(world_->mu);
      ++world_->released;
    }
    world_->cv.notify_all();
    ServicePeer::WaitTasks(*s_);
  }

  void UserStep(Known& k) {
    const base::Time now = clock_->Now();
    model::Session& s = k.session;
    claude_or_codex(s.harness).Append(s.key, testing::Human(now));
    s.last_human = now;
    if (Roll(10) < 7) {
      const int64_t context = 20000 + Roll(130) * 1000;
      const int64_t read = context * Roll(101) / 100;
      claude_or_codex(s.harness).Append(s.key, testing::Assistant(now, {5, 200, read, 0, context - read},
                                                                  now.Add(-std::chrono::seconds(Roll(3)))));
      s.last_call = now;
      s.context_tokens = context;
    }
  }

  void AnswerStep() {
    std::pair<std::string, std::string> ping;
    {
      std::lock_guard lock(world_->mu);
      if (world_->accepted.empty()) return;
      const size_t i = static_cast<size_t>(world_->rng() % world_->accepted.size());
      ping = world_->accepted[i];
      world_->accepted.erase(world_->accepted.begin() + static_cast<std::ptrdiff_t>(i));
    }
    const auto found = known_.find(ping.first);
    if (found == known_.end() || Roll(10) == 0) return;  // some pings are never seen
    model::Session& s = found->second.session;
    const base::Time now = clock_->Now();
    claude_or_codex(s.harness).Append(s.key, testing::Shown(ping.second, now));
    if (Roll(10) < 8) {
      const bool cold = Roll(4) == 0;
      const model::Usage usage =
          cold ? model::Usage{10, 5, 0, 0, s.context_tokens} : model::Usage{10, 5, s.context_tokens, 0, 0};
      claude_or_codex(s.harness).Append(s.key, testing::Reply(ping.second, now, usage, s.model));
      if (Roll(3) == 0)
        claude_or_codex(s.harness).Append(s.key, testing::Reply(ping.second, now, usage, s.model));
      s.last_call = now;
    }
  }

  void OperationStep(const std::string& key) {
    const double hours[] = {0.3, 2, 8, 40, -1};
    try {
      switch (Roll(11)) {
        case 0:
        case 1:
          (void)s_->StartPlan(ctx_, key, hours[Roll(5)]);
          break;
        case 2:
          (void)s_->KeepIndefinitely(ctx_, key);
          break;
        case 3:
          (void)s_->ExtendPlan(ctx_, key, hours[Roll(5)]);
          break;
        case 4:
          (void)s_->ResumePlan(ctx_, key);
          break;
        case 5:
          s_->CancelPlan(ctx_, key);
          break;
        case 6: {
          model::ProjectRule rule;
          rule.project = Roll(2) == 0 ? "/p/a" : "/p/b/";
          rule.indefinite = Roll(3) == 0;
          rule.hours = rule.indefinite ? 0 : hours[Roll(5)];
          (void)s_->SetProjectRule(ctx_, rule);
          break;
        }
        case 7:
          s_->RemoveProjectRule(ctx_, Roll(2) == 0 ? "/p/a" : "/p/b");
          break;
        case 8:
          enrolled_ = !enrolled_;
          break;
        default: {
          // This delivery is waited for here: it must not hold.
          {
            std::lock_guard lock(world_->mu);
            world_->may_hold = false;
          }
          struct Allow {
            World& w;
            ~Allow() {
              std::lock_guard lock(w.mu);
              w.may_hold = true;
            }
          } allow{*world_};
          (void)s_->PingNow(ctx_, key);
          break;
        }
      }
    } catch (const base::Error&) {
      // Refusals and failed deliveries are part of the run.
    }
  }

  void WorldStep(Known& k) {
    // Like every change of the world, it reaches the service with the next scan.
    switch (Roll(3)) {
      case 0:
        k.present = false;
        break;
      case 1:
        SetDead(k.session.pid, true);
        break;
      default:
        k.session.reach = model::Reach::kNone;
        break;
    }
  }

  static model::Reach Reachable(Harness h) {
    return h == Harness::kClaude ? model::Reach::kSocket : model::Reach::kQueue;
  }

  testing::ScriptedSource& claude_or_codex(Harness h) { return h == Harness::kClaude ? *claude_ : *codex_; }

  void Check(uint64_t seed, int step) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step));
    ReleaseAll();
    {
      std::lock_guard lock(world_->mu);
      EXPECT_THAT(world_->violations, ::testing::IsEmpty());
    }

    SQLite::Database raw(path_, SQLite::OPEN_READONLY);
    SQLite::Statement rows(
        raw,
        "SELECT l.id, l.pings, l.ping_cost, "
        "(SELECT COUNT(*) FROM pings p WHERE p.plan_id = l.plan_id AND p.seg_from = l.idle_from "
        "AND p.state NOT IN ('failed', 'withdrawn')), "
        "(SELECT TOTAL(cost) FROM pings p WHERE p.plan_id = l.plan_id AND p.seg_from = l.idle_from "
        "AND p.state NOT IN ('failed', 'withdrawn')) FROM ledger l");
    int64_t checked = 0;
    while (rows.executeStep()) {
      ++checked;
      const int64_t id = rows.getColumn(0).getInt64();
      EXPECT_EQ(rows.getColumn(1).getInt64(), rows.getColumn(3).getInt64()) << "ledger row " << id;
      EXPECT_NEAR(rows.getColumn(2).getDouble(), rows.getColumn(4).getDouble(), 1e-9) << "ledger row " << id;
      EXPECT_GT(rows.getColumn(1).getInt64(), 0) << "ledger row " << id;
    }
    booked_rows_ = std::max(booked_rows_, checked);
    SQLite::Statement twice(
        raw, "SELECT COUNT(*) FROM (SELECT 1 FROM ledger GROUP BY plan_id, idle_from HAVING COUNT(*) > 1)");
    ASSERT_TRUE(twice.executeStep());
    EXPECT_EQ(twice.getColumn(0).getInt64(), 0) << "a period booked twice";
    SQLite::Statement outside(
        raw,
        "SELECT l.id, p.id, l.ended_by FROM ledger l JOIN pings p ON p.plan_id = l.plan_id AND p.seg_from = "
        "l.idle_from "
        "AND p.state NOT IN ('failed', 'withdrawn') WHERE p.sent_at < l.idle_from OR p.sent_at > l.ended_at");
    while (outside.executeStep()) {
      ADD_FAILURE() << "ledger row " << outside.getColumn(0).getInt64() << " ("
                    << outside.getColumn(2).getString() << ") counts ping "
                    << outside.getColumn(1).getString() << " sent outside its period";
    }
    SQLite::Statement overlap(raw,
                              "SELECT a.id, b.id FROM ledger a JOIN ledger b ON a.plan_id = b.plan_id "
                              "AND a.idle_from < b.idle_from AND b.idle_from < a.ended_at");
    while (overlap.executeStep()) {
      ADD_FAILURE() << "ledger rows " << overlap.getColumn(0).getInt64() << " and "
                    << overlap.getColumn(1).getInt64() << " of one plan overlap";
    }
    SQLite::Statement open_twice(raw,
                                 "SELECT COUNT(*) FROM (SELECT 1 FROM episodes WHERE ended_at = 0 "
                                 "GROUP BY plan_id HAVING COUNT(*) > 1)");
    ASSERT_TRUE(open_twice.executeStep());
    EXPECT_EQ(open_twice.getColumn(0).getInt64(), 0) << "a plan with two open episodes";
    std::vector<std::string> busy;
    {
      std::lock_guard lock(world_->mu);
      busy = world_->busy;
    }
    for (const std::string& id : busy) {
      SQLite::Statement ping(raw, "SELECT episode_id FROM pings WHERE id = ?");
      ping.bind(1, id);
      ASSERT_TRUE(ping.executeStep()) << id;
      EXPECT_NE(ping.getColumn(0).getInt64(), 0)
          << "plain ping " << id << " delivered into a working session";
    }
    SQLite::Statement episodes(raw, "SELECT COUNT(*) FROM episodes");
    ASSERT_TRUE(episodes.executeStep());
    episodes_ = std::max(episodes_, episodes.getColumn(0).getInt64());
    const auto rules = ServicePeer::Rules(*s_);
    for (const auto& [key, run] : ServicePeer::Plans(*s_)) {
      if (!run.plan.project.empty()) {
        EXPECT_TRUE(rules.contains(run.plan.project)) << key;
      }
    }

    std::map<std::string, std::vector<model::LedgerEntry>> by_key;
    for (auto& e : store_->Ledger(ctx_, {}, {})) by_key[e.key].push_back(e);
    const auto totals = ServicePeer::Totals(*s_);
    EXPECT_EQ(totals.size(), by_key.size());
    for (const auto& [key, entries] : by_key) {
      const model::Totals want = store::Store::SumTotals(entries);
      const auto got = totals.find(key);
      ASSERT_NE(got, totals.end()) << key;
      EXPECT_NEAR(got->second.saved, want.saved, 1e-9) << key;
      EXPECT_NEAR(got->second.wasted, want.wasted, 1e-9) << key;
      EXPECT_NEAR(got->second.net, want.net, 1e-9) << key;
      EXPECT_NEAR(got->second.ping_cost, want.ping_cost, 1e-9) << key;
      EXPECT_EQ(got->second.pings, want.pings) << key;
      EXPECT_EQ(got->second.returns, want.returns) << key;
      EXPECT_EQ(got->second.expired, want.expired) << key;
    }
  }

 protected:
  std::shared_ptr<World> world_ = std::make_shared<World>();
  std::mt19937_64 rng_;
  std::map<std::string, Known> known_;
  int64_t booked_rows_ = 0;
  int64_t episodes_ = 0;
  std::atomic<bool> enrolled_{true};
};

TEST_F(InvariantTest, RandomRunsKeepTheLedgerTrueAndNeverPingAWorkingSession) {
  for (const uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    testing::TempDir dir;
    s_.reset();
    store_ = store::Store::Open(dir.Join("emberline.db"));
    path_ = dir.Join("emberline.db");
    claude_ = std::make_shared<testing::ScriptedSource>(Harness::kClaude);
    codex_ = std::make_shared<testing::ScriptedSource>(Harness::kCodex);
    known_.clear();
    {
      std::lock_guard lock(world_->mu);
      world_->accepted.clear();
      world_->busy.clear();
    }
    booked_rows_ = 0;
    episodes_ = 0;
    enrolled_ = true;
    {
      std::lock_guard lock(dead_mu_);
      dead_.clear();
    }
    Run(seed, 1500);
    s_.reset();
    // A run that books nothing would prove nothing.
    EXPECT_GT(booked_rows_, 5);
    EXPECT_GT(episodes_, 0);
    store_.reset();
  }
}

}  // namespace
}  // namespace emberline::scheduler
