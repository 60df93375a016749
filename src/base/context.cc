#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace emberline::base {

struct Context::State {
  std::optional<SteadyTime> deadline;  // fixed before the state is shared
  std::shared_ptr<State> parent;       // fixed before the state is shared

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  const ErrorKind* err = nullptr;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::map<uint64_t, std::weak_ptr<State>> children;
  uint64_t next_id = 1;
  uint64_t id_in_parent = 0;

  // Ends this state and its children with the kind. Only the first call counts; callbacks run outside
  // the lock.
  void End(const ErrorKind& kind) {
    std::map<uint64_t, std::function<void()>> run;
    std::map<uint64_t, std::weak_ptr<State>> kids;
    uint64_t my_id = 0;
    {
      std::lock_guard lock(mu);
      if (err != nullptr) return;
      err = &kind;
      run.swap(callbacks);
      kids.swap(children);
      my_id = id_in_parent;
    }
    cv.notify_all();
    for (auto& [id, kid] : kids) {
      if (auto k = kid.lock()) k->End(kind);
    }
    for (auto& [id, fn] : run) fn();
    if (parent && my_id != 0) {
      std::lock_guard lock(parent->mu);
      parent->children.erase(my_id);
    }
  }

  // The deadline counts even before the timer thread gets to it.
  void CheckDeadline() {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) End(ErrDeadlineExceeded);
  }

  const ErrorKind* Err() {
    CheckDeadline();
    std::lock_guard lock(mu);
    return err;
  }
};

namespace {

// One thread ends contexts whose deadlines pass.
class DeadlineTimer {
 public:
  // Never destroyed: a thread that outlives main (a detached follower) may still set a deadline while the
  // process exits.
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Context::SteadyTime at, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{at, std::move(state)});
    }
    cv_.notify_all();
  }

 private:
  struct Entry {
    Context::SteadyTime at;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  DeadlineTimer() : thread_([this](std::stop_token stop) { Loop(stop); }) {}

  void Loop(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, stop, [&] { return !queue_.empty(); });
        continue;
      }
      const auto at = queue_.top().at;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lock, stop, at, [&] { return queue_.top().at < at; });
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      lock.unlock();
      state->End(ErrDeadlineExceeded);
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::jthread thread_;
};

}  // namespace

bool Context::Done() const { return Err() != nullptr; }

const ErrorKind* Context::Err() const { return state_ ? state_->Err() : nullptr; }

void Context::Check() const {
  if (const ErrorKind* kind = Err()) throw Error(*kind);
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

bool Context::WaitFor(Duration timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  {
    std::unique_lock lock(state_->mu);
    const auto stop = state_->deadline && *state_->deadline < until ? *state_->deadline : until;
    state_->cv.wait_until(lock, stop, [&] { return state_->err != nullptr; });
    if (state_->err != nullptr) return true;
  }
  return Done();
}

std::optional<Context::SteadyTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  const auto left = *d - std::chrono::steady_clock::now();
  return left.count() > 0 ? std::chrono::duration_cast<Duration>(left) : Duration(0);
}

std::function<void()> Context::OnDone(std::function<void()> fn) const {
  if (!state_) return [] {};
  state_->CheckDeadline();
  uint64_t id = 0;
  {
    std::lock_guard lock(state_->mu);
    if (state_->err == nullptr) {
      id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
    }
  }
  if (id == 0) {
    fn();
    return [] {};
  }
  std::weak_ptr<State> weak = state_;
  return [weak, id] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->callbacks.erase(id);
    }
  };
}

CancelContext NewChild(const Context& parent, std::optional<Context::SteadyTime> deadline) {
  auto state = std::make_shared<Context::State>();
  const auto parent_deadline = parent.Deadline();
  const bool own_deadline = deadline && (!parent_deadline || *deadline < *parent_deadline);
  state->deadline = own_deadline ? deadline : parent_deadline;
  state->parent = parent.state_;
  if (const auto& p = parent.state_) {
    const ErrorKind* ended = nullptr;
    {
      std::lock_guard lock(p->mu);
      ended = p->err;
      if (ended == nullptr) {
        state->id_in_parent = p->next_id++;
        p->children.emplace(state->id_in_parent, state);
        // Children dropped without being cancelled leave expired entries; clear them now and then.
        if (p->children.size() >= 64 && (p->children.size() & (p->children.size() - 1)) == 0) {
          std::erase_if(p->children, [](const auto& kv) { return kv.second.expired(); });
        }
      }
    }
    if (ended != nullptr) state->End(*ended);
  }
  std::weak_ptr<Context::State> weak = state;
  if (own_deadline) DeadlineTimer::Get().Add(*deadline, weak);
  return {Context(state), [weak] {
            if (auto s = weak.lock()) s->End(ErrCanceled);
          }};
}

CancelContext WithDeadline(const Context& parent, Context::SteadyTime deadline) {
  return NewChild(parent, deadline);
}

CancelContext WithCancel(const Context& parent) { return NewChild(parent, std::nullopt); }

CancelContext WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context WithoutCancel(const Context&) { return Context(); }

bool SleepFor(const Context& ctx, Duration d) { return !ctx.WaitFor(d); }

}  // namespace emberline::base
