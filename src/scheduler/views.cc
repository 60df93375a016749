// Session views and events: the views rebuilt at the end of every pass, their fingerprint, the
// subscribers' queues and the wake-up of the main loop.
#include <algorithm>
#include <atomic>

#include "base/hash.h"
#include "model/json.h"
#include "scheduler/scheduler.h"

namespace emberline::scheduler {
namespace {

constexpr size_t kQueueSize = 64;

// The expiry of a working session without a quiet cause is now + lifetime: it moves with every rebuild.
bool ExpiryMoves(const model::SessionView& view) {
  return view.session.status == model::Status::kWorking && view.session.quiet == model::QuietCause::kUnset;
}

}  // namespace

model::SessionView Service::ViewOf(const model::Session& session, const base::Time& now) const {
  model::SessionView view;
  view.session = session;
  const Duration lifetime = TtlOf(session);
  view.session.cache_ttl = lifetime;  // the lifetime in force, so that a view never shows 0
  view.costs = Costs(session);
  if (ExpiryMoves(view)) {
    view.cache_expires_at = now.Add(lifetime);
  } else if (!session.last_call.IsZero()) {
    view.cache_expires_at = session.last_call.Add(lifetime);
  }
  if (const auto it = plans_.find(session.key); it != plans_.end()) {
    const PlanRun& run = it->second;
    view.plan = static_cast<const model::Plan&>(run.plan);
    if (run.ep) {
      view.experiment =
          model::ExperimentView{run.ep->episode.experiment, run.ep->episode.arm, run.ep->episode.cause,
                                run.ep->episode.started_at, run.ep->pings};
    }
  }
  if (const auto it = totals_.find(session.key); it != totals_.end()) {
    view.saved_total = it->second.saved;
    view.wasted_total = it->second.wasted;
  }
  return view;
}

void Service::RebuildViews(const base::Time& now) {
  std::vector<model::SessionView> views;
  views.reserve(sessions_.size());
  for (const auto& [key, session] : sessions_) views.push_back(ViewOf(session, now));
  // The newest model call first; a session that never made one after all that did; ties by key.
  std::sort(views.begin(), views.end(), [](const model::SessionView& a, const model::SessionView& b) {
    if (a.session.last_call != b.session.last_call) return a.session.last_call > b.session.last_call;
    return a.session.key < b.session.key;
  });
  views_ = std::move(views);

  const Fingerprint fp = FingerprintOf(views_);
  if (views_fp_ && *views_fp_ == fp) return;
  views_fp_ = fp;
  Publish("sessions", views_);
}

Fingerprint Service::FingerprintOf(const std::vector<model::SessionView>& views) {
  base::Fnv128a hash;
  base::JsonWriter writer;
  for (const model::SessionView& view : views) {
    if (ExpiryMoves(view) && !view.cache_expires_at.IsZero()) {
      model::SessionView still = view;
      still.cache_expires_at = base::Time{};
      model::Write(writer, still);
    } else {
      model::Write(writer, view);
    }
    hash.Write(writer.Take());
    hash.Write("\n");
  }
  return hash.Sum();
}

std::vector<model::SessionView> Service::Sessions() {
  std::lock_guard lock(mu_);
  return views_;
}

std::optional<model::SessionView> Service::Session(const std::string& key) {
  std::lock_guard lock(mu_);
  for (const model::SessionView& view : views_) {
    if (view.session.key == key) return view;
  }
  return std::nullopt;
}

model::Subscription Service::Subscribe() {
  auto queue = std::make_shared<base::BoundedQueue<model::Event>>(kQueueSize);
  int64_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = next_sub_++;
    subs_[n] = queue;
  }
  // Every sender holds mu_, so removing the queue under it before closing it means no send reaches a
  // closed queue. A cancel after the service is gone only closes the queue.
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto cancel = [this, life = life_, once, n, queue] {
    if (once->exchange(true)) return;
    {
      std::lock_guard guard(life->mu);
      if (life->alive) {
        std::lock_guard lock(mu_);
        subs_.erase(n);
      }
    }
    queue->Close();
  };
  return model::Subscription{queue, cancel};
}

void Service::Poke() {
  {
    std::lock_guard lock(wake_mu_);
    woken_ = true;
  }
  wake_cv_.notify_all();
}

}  // namespace emberline::scheduler
