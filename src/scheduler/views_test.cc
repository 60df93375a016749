/*
 * Checks what the scheduler service shows the front ends: the session views it rebuilds on a pass,
 * and the events it publishes about them. Most tests hand sessions to the claude_ and codex_
 * fixtures, call Tick, and then read Session and Sessions or drain a subscription's queue. Views
 * change on a rebuild, so edited input has to be handed over and followed by a pass before it is
 * looked at. ServicePeer reaches inside the service to plant learned lifetimes and episodes and to
 * read the kept fingerprint. The last test needs no service and pins down which parts of a view
 * count as a change.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/poll.h"
#include "model/json.h"
#include "scheduler/scheduler.h"
#include "scheduler/test_support.h"

namespace emberline::scheduler {
namespace {

using namespace std::chrono_literals;
using model::Harness;
using model::PlanState;
using testing::At;
using testing::Drain;
using ::testing::ElementsAre;
using testing::MakeSession;
using testing::SchedulerTest;
using ::testing::SizeIs;

// Keeps the order of the views, so a caller can check sorting and content with one ElementsAre.
std::vector<std::string> KeysOf(const std::vector<model::SessionView>& views) {
  std::vector<std::string> keys;
  for (const auto& v : views) keys.push_back(v.session.key);
  return keys;
}

// --- views

TEST_F(SchedulerTest, ViewsServeTheNewestModelCallFirstAndTiesByKey) {
  // Both "a" and "b" get this same time, which leaves the key as the one thing that can order
  // them.
  const base::Time t = clock_->Now().Add(-10min);
  auto with_call = [](model::Session s, base::Time at) {
    s.last_call = at;
    return s;
  };
  // Handed over out of order on purpose: b before a, and the session without a call between them.
  // The expected order can then come only from the service's own sorting.
  claude_->SetSessions({with_call(MakeSession(Harness::kClaude, "b"), t),
                        MakeSession(Harness::kClaude, "never"),
                        with_call(MakeSession(Harness::kClaude, "a"), t)});
  // One millisecond newer is enough to put codex:c ahead of both claude sessions. The two sessions
  // without a call come last and tie as well, so claude:never precedes codex:a by key.
  codex_->SetSessions(
      {with_call(MakeSession(Harness::kCodex, "c"), t.Add(1ms)), MakeSession(Harness::kCodex, "a")});
  auto s = NewService();
  EXPECT_TRUE(s->Sessions().empty());  // nothing before the first rebuild
  s->Tick(ctx_);

  EXPECT_THAT(KeysOf(s->Sessions()),
              ElementsAre("codex:c", "claude:a", "claude:b", "claude:never", "codex:a"));
  EXPECT_EQ(s->Session("claude:b")->session.title, "session b");
  EXPECT_FALSE(s->Session("claude:zzz").has_value());
}

// The lifetime a session reports is an input, not necessarily what its view shows: a learned
// lifetime or a default can take its place, and the expiry and costs must follow the lifetime
// shown.
TEST_F(SchedulerTest, ViewShowsTheLifetimeInForceAndWhenTheCacheExpires) {
  const base::Time now = clock_->Now();
  const base::Time call = now.Add(-2min);
  // One session and what its view must say: reported goes in as the session's cache_ttl, lifetime
  // is the cache_ttl expected back in the view.
  struct Case {
    const char* id;
    model::Status status;
    model::QuietCause quiet;
    base::Time last_call;
    Duration reported;
    Duration lifetime;
    base::Time expires;
  };
  // With the call 2 minutes ago, a working session still expires a full hour from now, while one
  // quiet in a tool counts from the call and has 58 minutes left. A reported 0 becomes 5 minutes,
  // so idle expires 3 minutes from now. Without a call there is no expiry, only the zero time. In
  // the last row the learned 39 minutes win over the reported hour.
  const Case cases[] = {
      {"working", model::Status::kWorking, model::QuietCause::kUnset, call, 1h, 1h, now.Add(1h)},
      {"tool", model::Status::kWorking, model::QuietCause::kTool, call, 1h, 1h, call.Add(1h)},
      {"idle", model::Status::kIdle, model::QuietCause::kUnset, call, 0s, 5min, call.Add(5min)},
      {"fresh", model::Status::kIdle, model::QuietCause::kUnset, base::Time{}, 0s, 5min, base::Time{}},
      {"learned", model::Status::kIdle, model::QuietCause::kUnset, call, 1h, 39min, call.Add(39min)},
  };
  std::vector<model::Session> sessions;
  for (const Case& c : cases) {
    model::Session session = MakeSession(Harness::kClaude, c.id);
    session.status = c.status;
    session.quiet = c.quiet;
    session.last_call = c.last_call;
    session.cache_ttl = c.reported;
    // The id is a char pointer; making one side a std::string compares the text instead of the
    // addresses.
    session.model = c.id == std::string("learned") ? "claude-sonnet-4-5" : "claude-opus-4-6";
    session.context_tokens = 100000;
    sessions.push_back(session);
  }
  claude_->SetSessions(sessions);
  auto s = NewService();
  // Learned lifetimes are kept per harness and model. The "learned" case therefore has a model of
  // its own, or the 39 minutes would show up in the other rows too. It must be set before the pass
  // that builds the views.
  ServicePeer::SetLearned(*s, "claude:claude-sonnet-4-5", 39min);
  s->Tick(ctx_);

  for (const Case& c : cases) {
    const auto view = s->Session(std::string("claude:") + c.id);
    ASSERT_TRUE(view.has_value()) << c.id;
    EXPECT_EQ(view->session.cache_ttl, c.lifetime) << c.id;
    EXPECT_EQ(view->cache_expires_at, c.expires) << c.id;
    EXPECT_TRUE(view->costs.known) << c.id;
    EXPECT_EQ(view->costs.ping_interval, pricing::Interval(c.lifetime, 5min)) << c.id;
  }
  // The costs are those of the model at the lifetime in force.
  const pricing::Table table = pricing::Default();
  EXPECT_EQ(s->Session("claude:working")->costs, table.Costs("claude-opus-4-6", 100000, 1h, 5min));
}

// A view keeps the costs of the last rebuild only while every figure they come from stays the same.
TEST_F(SchedulerTest, ViewCostsFollowEachOfTheirFiguresFromPassToPass) {
  // The steps below edit this one session through reference captures, so their changes add up from
  // step to step.
  model::Session session = MakeSession(Harness::kClaude, "a");
  session.model = "claude-opus-4-6";
  session.context_tokens = 100000;
  session.cache_ttl = 1h;
  claude_->SetSessions({session});
  auto s = NewService();
  const pricing::Table table = pricing::Default();
  // One edit, followed by the four figures the costs must come from after it.
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* model;
    int64_t context;
    Duration lifetime;
    Duration margin;
  };
  // Each row states the full set of figures, including those left by earlier rows: the context
  // stays at 120,000 once grown. All but the second row after the first change a figure the costs
  // depend on, so costs kept by mistake would fail at that row.
  const Step steps[] = {
      {"the first pass", [] {}, "claude-opus-4-6", 100000, 1h, 5min},
      {"nothing changed", [] {}, "claude-opus-4-6", 100000, 1h, 5min},
      {"the context grows", [&] { session.context_tokens = 120000; }, "claude-opus-4-6", 120000, 1h, 5min},
      {"another model", [&] { session.model = "claude-sonnet-4-5"; }, "claude-sonnet-4-5", 120000, 1h, 5min},
      {"a shorter lifetime", [&] { session.cache_ttl = 5min; }, "claude-sonnet-4-5", 120000, 5min, 5min},
      {"a lifetime learned",
       [&] {
         // The reported lifetime goes back to an hour in the same step, so the expected 39 minutes
         // can be neither the reported value nor the 5 minutes of the step before.
         session.cache_ttl = 1h;
         ServicePeer::SetLearned(*s, "claude:claude-sonnet-4-5", 39min);
       },
       "claude-sonnet-4-5", 120000, 39min, 5min},
      {"another margin",
       [&] {
         (void)s->UpdateSettings(ctx_, model::Settings{36, 7, 5, false});
       },
       "claude-sonnet-4-5", 120000, 39min, 7min},
  };
  for (const Step& step : steps) {
    step.change();
    // The list holds a copy of the session, so every edit has to be handed over again before the
    // pass.
    claude_->SetSessions({session});
    s->Tick(ctx_);
    // The expected costs are computed afresh from the price table, independent of whatever the
    // service kept from its last rebuild.
    EXPECT_EQ(s->Session("claude:a")->costs,
              table.Costs(step.model, step.context, step.lifetime, step.margin))
        << step.what;
  }
}

// The ledger rows are written straight to the store before the service exists, so the totals it
// shows must have been read from there.
TEST_F(SchedulerTest, ViewShowsTheLivePlanItsEpisodeAndTheLedgerTotals) {
  const store::Plan paused = InsertPlan("claude:p", PlanState::kPaused);
  // A key with ledger entries and no plan.
  store::Segment seg;
  seg.plan_id = InsertPlan("claude:old", PlanState::kDone).id;
  seg.key = "claude:old";
  seg.harness = Harness::kClaude;
  seg.idle_from = clock_->Now().Add(-3h);
  seg.opened_at = seg.idle_from;
  store::Ping ping;
  ping.id = "00000000000000f1";
  ping.plan_id = seg.plan_id;
  ping.key = seg.key;
  ping.sent_at = seg.idle_from;
  ping.state = model::PingState::kVerified;
  // Together with the avoided 2 below this gives the expected saved total: 2 - 0.5 = 1.5. The
  // ledger entry itself is given no cost, so the 0.5 has to come from the ping.
  ping.cost = 0.5;
  ping.seg_from = seg.idle_from;
  store_->InsertPing(ctx_, seg, ping);
  model::LedgerEntry saved;
  saved.plan_id = seg.plan_id;
  saved.key = seg.key;
  saved.harness = Harness::kClaude;
  saved.idle_from = seg.idle_from;
  saved.ended_at = seg.idle_from.Add(1h);
  saved.ended_by = "returned";
  saved.outcome = model::Outcome::kSaved;
  saved.avoided = 2;
  (void)store_->CloseSegment(ctx_, std::nullopt, std::nullopt, saved);

  claude_->SetSessions({MakeSession(Harness::kClaude, "p"), MakeSession(Harness::kClaude, "old")});
  auto s = NewService();
  s->Tick(ctx_);

  const auto p = s->Session("claude:p");
  ASSERT_TRUE(p->plan.has_value());
  // Compared as the model::Plan base, which leaves out whatever store::Plan adds to it.
  EXPECT_EQ(*p->plan, static_cast<const model::Plan&>(paused));
  EXPECT_FALSE(p->experiment.has_value());
  const auto old = s->Session("claude:old");
  EXPECT_FALSE(old->plan.has_value());
  EXPECT_DOUBLE_EQ(old->saved_total, 1.5);
  // The outcome was a saving, so the ping's cost lowers the saved total and does not count as
  // waste.
  EXPECT_DOUBLE_EQ(old->wasted_total, 0);

  // An open episode of the plan shows while it is open.
  EpisodeRun ep;
  ep.episode.experiment = "busy-ping-subagents-1";
  ep.episode.arm = "ping";
  ep.episode.cause = model::QuietCause::kSubagents;
  ep.episode.started_at = At("2026-03-07T11:58:00Z");
  ep.pings = 2;
  // Rebuilt by hand: a pass would end the episode, since the user is not enrolled.
  ServicePeer::SetEpisode(*s, "claude:p", ep);
  ServicePeer::RebuildViews(*s, clock_->Now());
  EXPECT_EQ(s->Session("claude:p")->experiment,
            (model::ExperimentView{"busy-ping-subagents-1", "ping", model::QuietCause::kSubagents,
                                   At("2026-03-07T11:58:00Z"), 2}));
  ServicePeer::SetEpisode(*s, "claude:p", std::nullopt);
  ServicePeer::RebuildViews(*s, clock_->Now());
  EXPECT_FALSE(s->Session("claude:p")->experiment.has_value());
}

// --- events

TEST_F(SchedulerTest, SessionsArePublishedOnlyWhenTheViewsChange) {
  // The subscription is taken before the first pass, so the first publication is not missed.
  auto s = NewService();
  auto sub = s->Subscribe();
  // Empties the queue and drops the other event types, so each call reports what was published
  // since the call before it.
  const auto sessions_events = [&] {
    std::vector<std::string> data;
    for (const auto& e : Drain(*sub.events)) {
      if (e.type == "sessions") data.push_back(e.data);
    }
    return data;
  };

  s->Tick(ctx_);
  EXPECT_THAT(sessions_events(), ElementsAre("[]"));  // the first rebuild always publishes
  clock_->Advance(5s);
  s->Tick(ctx_);
  EXPECT_THAT(sessions_events(), SizeIs(0));

  model::Session working = MakeSession(Harness::kClaude, "w");
  working.status = model::Status::kWorking;
  working.last_call = clock_->Now();
  claude_->SetSessions({working});
  s->Tick(ctx_);
  const auto published = sessions_events();
  ASSERT_THAT(published, SizeIs(1));
  // The event carries the whole list of views, not just the session that changed.
  EXPECT_EQ(published[0], model::ToJson(s->Sessions()));

  // Its expiry moves with every pass, yet nothing is published while nothing else changes.
  for (int i = 0; i < 3; ++i) {
    clock_->Advance(5s);
    s->Tick(ctx_);
  }
  EXPECT_THAT(sessions_events(), SizeIs(0));

  working.title = "renamed";
  claude_->SetSessions({working});
  s->Tick(ctx_);
  EXPECT_THAT(sessions_events(), SizeIs(1));
  sub.cancel();
}

// The service compares with a fingerprint it keeps, so each step checks two things: whether an
// event went out, and whether the kept value still matches the views being served.
TEST_F(SchedulerTest, KeptFingerprintFollowsEveryChangeOfTheViews) {
  auto s = NewService();
  auto sub = s->Subscribe();
  model::Session a = MakeSession(Harness::kClaude, "a");
  model::Session b = MakeSession(Harness::kClaude, "b");
  model::Session c = MakeSession(Harness::kCodex, "c");
  a.last_call = clock_->Now();
  b.last_call = clock_->Now().Add(-1min);
  c.status = model::Status::kWorking;  // its expiry moves with every pass
  // An edit to the sessions and whether the next pass must publish because of it.
  struct Step {
    const char* what;
    std::function<void()> change;
    bool publishes;
  };
  // The calls decide the order. Three passes of 5 s have gone by when b moves to a minute ahead,
  // 1:15 after the start, and overtakes a; one pass later a moves to 2:20 and is first again.
  // Returning to an earlier title must publish as well, since the comparison is with the last
  // views and not with all views seen so far.
  const std::vector<Step> steps = {
      {"first sessions", [&] {}, true},
      {"nothing changed", [&] {}, false},
      {"one title", [&] { b.title = "renamed"; }, true},
      {"order", [&] { b.last_call = clock_->Now().Add(1min); }, true},
      {"order and a title at once",
       [&] {
         a.last_call = clock_->Now().Add(2min);
         b.title = "again";
       },
       true},
      {"a session gone", [&] { c.id.clear(); }, true},
      {"it comes back", [&] { c.id = "c"; }, true},
      {"back to a title seen before", [&] { b.title = "renamed"; }, true},
      {"only the moving expiry", [&] {}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    std::vector<model::Session> claude = {a, b};
    claude_->SetSessions(claude);
    // An empty id stands for codex having no session at all.
    codex_->SetSessions(c.id.empty() ? std::vector<model::Session>{} : std::vector<model::Session>{c});
    clock_->Advance(5s);
    s->Tick(ctx_);
    size_t published = 0;
    for (const auto& e : Drain(*sub.events)) published += e.type == "sessions" ? 1 : 0;
    EXPECT_EQ(published, step.publishes ? 1u : 0u);
    // Checked on quiet steps too: a pass that publishes nothing must still leave a matching
    // fingerprint.
    EXPECT_EQ(ServicePeer::ViewsFP(*s), Service::FingerprintOf(s->Sessions()));
  }
  sub.cancel();
}

TEST_F(SchedulerTest, WakerMakesAPassAtOnceAndOutlivesTheService) {
  // Saved before the service is made, so that it starts with the 60 s scan interval.
  store_->SaveSettings(ctx_, model::Settings{36, 5, 60, false});
  auto s = NewService();
  std::function<void()> wake = s->Waker();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The init-capture copies the context, because a C++17 lambda cannot capture a structured
  // binding by name.
  std::thread run([&s, ctx = ctx] { s->Run(ctx); });
  // The 30 s limit is half the scan interval, so a scan that was merely due by the clock cannot
  // satisfy the second wait.
  const auto scans_reach = [&](int n) {
    return base::PollUntil([&] { return claude_->Scans() >= n; }, 30s, 10ms);
  };
  // Waiting for the first scan keeps the wake from being mistaken for the loop's opening pass.
  ASSERT_TRUE(scans_reach(1));
  std::thread([&wake] { wake(); }).join();  // from another task, as a reading task calls it
  EXPECT_TRUE(scans_reach(2));              // long before the 60 s of the scan interval
  // The loop thread uses the service by reference, so it has to be stopped and joined before the
  // service is destroyed.
  cancel();
  run.join();
  s.reset();
  wake();  // the service is gone: nothing to wake
}

// A subscriber that does not read has a queue of 64 events; once it is full, new events are lost
// and the oldest stay.
TEST_F(SchedulerTest, FullQueueLosesEventsWithoutHoldingUpThePass) {
  auto s = NewService();
  auto idle = s->Subscribe();  // never reads
  auto busy = s->Subscribe();  // reads everything
  std::vector<model::Event> received;
  model::Session session = MakeSession(Harness::kClaude, "a");
  for (int i = 0; i < 65; ++i) {
    // A new title each time makes every pass publish; with unchanged views the queue would not
    // fill.
    session.title = "title " + std::to_string(i);
    claude_->SetSessions({session});
    s->Tick(ctx_);
    for (auto& e : Drain(*busy.events)) received.push_back(std::move(e));
  }
  // The first pass also publishes "startup" three times (two reading steps, then ready); every pass
  // publishes "sessions".
  EXPECT_THAT(received, SizeIs(68));
  const auto kept = Drain(*idle.events);
  // 65 passes give 65 "sessions" events, and with the three "startup" ones 68. The unread queue
  // keeps the first 64, so the last four are missing and its back equals received[63].
  ASSERT_THAT(kept, SizeIs(64));
  EXPECT_EQ(kept.front(), received.front());
  EXPECT_EQ(kept.back(), received[63]);
  idle.cancel();
  busy.cancel();
}

TEST_F(SchedulerTest, CancelRemovesAndClosesOnceFromAnyTask) {
  auto s = NewService();
  auto gone = s->Subscribe();
  auto stays = s->Subscribe();
  EXPECT_EQ(ServicePeer::Subscribers(*s), 2u);

  // Each thread runs its own copy of the cancel function, and a third call follows below; together
  // they may remove just one subscriber, so the count goes from 2 to 1.
  std::thread t1(gone.cancel);
  std::thread t2(gone.cancel);
  t1.join();
  t2.join();
  gone.cancel();
  EXPECT_EQ(ServicePeer::Subscribers(*s), 1u);
  EXPECT_TRUE(gone.events->Closed());

  s->Tick(ctx_);
  EXPECT_THAT(Drain(*gone.events), SizeIs(0));
  EXPECT_THAT(Drain(*stays.events), SizeIs(4));  // the first pass's "startup" steps and "sessions"

  // A subscription outliving the service: its queue is closed, and cancelling it later is harmless.
  s.reset();
  EXPECT_TRUE(stays.events->Closed());
  stays.cancel();
}

// A working session without a quiet cause has an expiry that moves with the clock, so it is left
// out of the fingerprint; counting it would publish on every pass.
TEST(FingerprintTest, ChangesWithAnyServedFieldButNotTheMovingExpiry) {
  model::SessionView a;
  a.session.key = "claude:a";
  a.session.status = model::Status::kWorking;
  a.cache_expires_at = At("2026-03-07T12:05:00Z");
  model::SessionView b;
  b.session.key = "claude:b";
  b.cache_expires_at = At("2026-03-07T12:05:00Z");
  const Fingerprint base = Service::FingerprintOf({a, b});

  model::SessionView a_later = a;
  a_later.cache_expires_at = At("2026-03-07T12:09:00Z");
  EXPECT_EQ(Service::FingerprintOf({a_later, b}), base);

  model::SessionView b_later = b;  // not working: its expiry is a served value like any other
  b_later.cache_expires_at = At("2026-03-07T12:09:00Z");
  EXPECT_NE(Service::FingerprintOf({a, b_later}), base);
  model::SessionView a_quiet = a_later;  // working with a quiet cause: its expiry counts
  a_quiet.session.quiet = model::QuietCause::kTool;
  // Both sides have the same quiet cause and differ in the expiry alone, 12:09 against 12:05.
  // Comparing with base would prove nothing, since the quiet cause already changes the
  // fingerprint.
  EXPECT_NE(Service::FingerprintOf({a_quiet, b}), Service::FingerprintOf({[&] {
                                                                            model::SessionView x = a;
                                                                            x.session.quiet =
                                                                                model::QuietCause::kTool;
                                                                            return x;
                                                                          }(),
                                                                          b}));
  // Order counts as well as content, because the views are served as a sorted list.
  EXPECT_NE(Service::FingerprintOf({b, a}), base);
  EXPECT_NE(Service::FingerprintOf({a}), base);
  model::SessionView titled = b;
  titled.session.title = "x";
  EXPECT_NE(Service::FingerprintOf({a, titled}), base);
  EXPECT_NE(Service::FingerprintOf({}), base);
  // The FNV-1a 128 offset basis for an empty list, most significant byte first.
  const Fingerprint empty = Service::FingerprintOf({});
  // The first and last of the 16 bytes are enough to notice a reversed byte order, which would
  // swap them.
  EXPECT_EQ(empty[0], 0x6c);
  EXPECT_EQ(empty[15], 0x8d);
}

}  // namespace
}  // namespace emberline::scheduler
