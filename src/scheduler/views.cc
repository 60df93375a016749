// Session views and events: the views rebuilt at the end of every pass, their fingerprint, the
// subscribers' queues and the wake-up of the main loop.
#include <algorithm>
#include <atomic>
#include <string_view>
#include <unordered_map>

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

// What a view gives its fingerprint: its JSON, without the expiry when that moves.
std::string FingerprintJson(base::JsonWriter& writer, const model::SessionView& view) {
  if (ExpiryMoves(view) && !view.cache_expires_at.IsZero()) {
    model::SessionView still = view;
    still.cache_expires_at = base::Time{};
    model::Write(writer, still);
  } else {
    model::Write(writer, view);
  }
  return writer.Take();
}

}  // namespace

model::SessionView Service::ViewOf(const model::Session& session, const base::Time& now,
                                   const model::SessionView* previous) const {
  model::SessionView view;
  view.session = session;
  const Duration lifetime = TtlOf(session);
  view.session.cache_ttl = lifetime;  // the lifetime in force, so that a view never shows 0
  // The costs depend on the model, the context, the lifetime and, through the ping interval alone, the
  // margin; the model's row is looked up by its patterns, which an idle pass need not do again.
  if (previous != nullptr && previous->session.model == session.model &&
      previous->session.context_tokens == session.context_tokens && previous->session.cache_ttl == lifetime &&
      previous->costs.ping_interval == pricing::Interval(lifetime, Margin())) {
    view.costs = previous->costs;
  } else {
    view.costs = Costs(session);
  }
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
  std::unordered_map<std::string_view, const model::SessionView*> previous;
  for (const model::SessionView& view : views_) previous.emplace(view.session.key, &view);
  std::vector<model::SessionView> views;
  views.reserve(sessions_.size());
  for (const auto& [key, session] : sessions_) {
    const auto it = previous.find(key);
    views.push_back(ViewOf(session, now, it == previous.end() ? nullptr : it->second));
  }
  // The newest model call first; a session that never made one after all that did; ties by key.
  std::sort(views.begin(), views.end(), [](const model::SessionView& a, const model::SessionView& b) {
    if (a.session.last_call != b.session.last_call) return a.session.last_call > b.session.last_call;
    return a.session.key < b.session.key;
  });

  const std::optional<Fingerprint> fp = NewFingerprint(views);
  views_ = std::move(views);
  // Even views that keep their fingerprint may serve other bytes (the moving expiry).
  changes_.fetch_add(1, std::memory_order_release);
  if (!fp || (views_fp_ && *views_fp_ == *fp)) return;
  views_fp_ = *fp;
  Publish("sessions", views_);
}

// The views of an idle system are the same pass after pass, but for the moving expiries: then the
// fingerprint is the one of views_ and nothing is encoded or hashed. Otherwise only the views that changed
// are encoded again; the others give the bytes they gave before.
std::optional<Fingerprint> Service::NewFingerprint(std::vector<model::SessionView>& views) {
  // Equal for the fingerprint: equal but for a moving expiry, which is compared as the old one.
  const auto same = [](const model::SessionView& old_view, model::SessionView& view) {
    if (!ExpiryMoves(view) || old_view.cache_expires_at == view.cache_expires_at) return old_view == view;
    const base::Time at = view.cache_expires_at;
    view.cache_expires_at = old_view.cache_expires_at;
    const bool equal = old_view == view;
    view.cache_expires_at = at;
    return equal;
  };
  const bool cached = views_fp_.has_value() && views_json_.size() == views_.size();
  if (cached && views.size() == views_.size() &&
      std::equal(views.begin(), views.end(), views_.begin(),
                 [&](model::SessionView& view, const model::SessionView& old_view) {
                   return same(old_view, view);
                 })) {
    return std::nullopt;
  }

  std::unordered_map<std::string_view, size_t> before;
  if (cached) {
    for (size_t i = 0; i < views_.size(); ++i) before.emplace(views_[i].session.key, i);
  }
  std::vector<std::string> json(views.size());
  base::JsonWriter writer;
  base::Fnv128a hash;
  try {
    for (size_t i = 0; i < views.size(); ++i) {
      const auto it = before.find(views[i].session.key);
      if (it != before.end() && same(views_[it->second], views[i])) {
        json[i] = std::move(views_json_[it->second]);
      } else {
        json[i] = FingerprintJson(writer, views[i]);
      }
      hash.Write(json[i]);
      hash.Write("\n");
    }
  } catch (...) {
    views_json_.clear();  // partly moved out: the next call encodes every view
    throw;
  }
  views_json_ = std::move(json);
  return hash.Sum();
}

Fingerprint Service::FingerprintOf(const std::vector<model::SessionView>& views) {
  base::Fnv128a hash;
  base::JsonWriter writer;
  for (const model::SessionView& view : views) {
    hash.Write(FingerprintJson(writer, view));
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

std::function<void()> Service::Waker() {
  return [weak = std::weak_ptr<Wakeup>(wake_)] {
    if (const std::shared_ptr<Wakeup> wake = weak.lock()) wake->Signal();
  };
}

void Service::Poke() { wake_->Signal(); }

}  // namespace emberline::scheduler
