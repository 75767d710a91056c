#include "base/task.h"

#include <condition_variable>
#include <deque>

#include "base/spin.h"

namespace base {

namespace {

// Detached tasks run on pooled threads: a task goes to an idle worker when
// there is one and gets a new thread otherwise, so no task ever waits behind
// another. Workers that stay idle for a while exit. The pool is never
// destroyed, so workers still parked at process exit touch nothing freed.
class GoPool {
 public:
  static GoPool& Get() {
    static GoPool* pool = new GoPool();
    return *pool;
  }

  void Run(std::function<void()> task) {
    bool queued = false, wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_ > queue_.size()) {
        queue_.push_back(std::move(task));
        queued_.store(queue_.size(), std::memory_order_release);
        queued = true;
        // A worker still looking for work takes it without a wake-up.
        wake = spinning_ < queue_.size();
      }
    }
    // Woken after the lock is released, so that the worker does not wake
    // only to wait for the lock that this thread still holds. A worker
    // that meanwhile took the task finds the queue empty and waits again.
    if (wake) cv_.notify_one();
    if (queued) return;
    std::thread([this, task = std::move(task)]() mutable { Work(std::move(task)); }).detach();
  }

 private:
  static constexpr auto kIdleExit = std::chrono::seconds(10);

  void Work(std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;
      std::unique_lock<std::mutex> lock(mu_);
      ++idle_;
      if (queue_.empty()) {
        // Tasks often start tasks: a worker that has just finished looks
        // for the next one for a moment before it sleeps.
        ++spinning_;
        lock.unlock();
        SpinFor([&] { return queued_.load(std::memory_order_acquire) > 0; });
        lock.lock();
        --spinning_;
      }
      bool got = cv_.wait_for(lock, kIdleExit, [&] { return !queue_.empty(); });
      --idle_;
      if (!got) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  // queue_'s size, for a look without the lock.
  std::atomic<size_t> queued_{0};
  size_t idle_ = 0;
  size_t spinning_ = 0;  // idle workers looking for work before they sleep
};

}  // namespace

void GoRecovering(std::function<void()> fn, std::function<void(const PanicInfo&)> on_panic) {
  GoPool::Get().Run([fn = std::move(fn), on_panic = std::move(on_panic)] {
    if (auto crash = RunRecovering(fn)) {
      if (on_panic) on_panic(*crash);
    }
  });
}

TaskGroup::TaskGroup(const Context& parent) : TaskGroup(WithCancelCause(parent)) {}

TaskGroup::TaskGroup(std::pair<Context, CancelCauseFunc> scope)
    : ctx_(std::move(scope.first)), cancel_(std::move(scope.second)) {}

TaskGroup::~TaskGroup() {
  if (!waited_) Wait();
}

void TaskGroup::Fail(Error err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (first_) return;
    first_ = err;
  }
  cancel_(err);
}

void TaskGroup::Go(std::function<Error(const Context&)> fn, std::function<void(const PanicInfo&)> on_panic) {
  std::lock_guard<std::mutex> lock(mu_);
  threads_.emplace_back([this, fn = std::move(fn), on_panic = std::move(on_panic)] {
    Error err;
    if (auto crash = RunRecovering([&] { err = fn(ctx_); })) {
      if (on_panic) on_panic(*crash);
      err = MakePanicError(std::move(*crash));
    }
    if (err) Fail(err);
  });
}

Error TaskGroup::Wait() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    waited_ = true;
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  cancel_(Error());
  std::lock_guard<std::mutex> lock(mu_);
  return first_;
}

void WakeSignal::Notify() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->pending = true;
  }
  impl_->cv.notify_one();
}

bool WakeSignal::TryTake() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  bool was = impl_->pending;
  impl_->pending = false;
  return was;
}

Error WakeSignal::Wait(const Context& ctx) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (!impl_->cv.wait(lock, ctx.stop_token(), [&] { return impl_->pending; })) return ctx.Err();
  impl_->pending = false;
  return {};
}

WakeSignal::Wake WakeSignal::WaitFor(const Context& ctx, Duration d, Clock& clock) {
  // A pending wake is taken without arming a timer: a waiter that does not
  // sleep leaves no trace on the clock.
  if (TryTake()) return Wake::kWoken;
  auto timed_out = std::make_shared<bool>(d <= Duration::zero());
  std::shared_ptr<Timer> timer;
  if (!*timed_out) {
    timer = clock.AfterFunc(d, [impl = impl_, timed_out] {
      {
        std::lock_guard<std::mutex> lock(impl->mu);
        *timed_out = true;
      }
      impl->cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(impl_->mu);
  bool ok = impl_->cv.wait(lock, ctx.stop_token(), [&] { return impl_->pending || *timed_out; });
  Wake result;
  if (impl_->pending) {
    impl_->pending = false;
    result = Wake::kWoken;
  } else if (!ok) {
    result = Wake::kCanceled;
  } else {
    result = Wake::kTimeout;
  }
  lock.unlock();
  if (timer) timer->Stop();
  return result;
}

void DoneSignal::Fire() {
  std::shared_ptr<State> s = s_;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->fired = true;
    s->fired_flag.store(true, std::memory_order_release);
  }
  s->cv.notify_all();
}

bool DoneSignal::Fired() const { return s_->fired_flag.load(std::memory_order_acquire); }

namespace {

// Waits on cv (lock held on entry and exit) until pred() holds or ctx ends;
// true when pred() holds. A plain condition variable is cheaper to wake
// than one that watches a stop token, so cancellation comes in through a
// hook that wakes the waiters.
template <class Pred>
bool WaitOrCancel(const Context& ctx, std::mutex& mu, std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  Pred pred) {
  if (!ctx.CanEnd()) {
    cv.wait(lock, pred);
    return true;
  }
  for (;;) {
    if (pred()) return true;
    if (ctx.Done()) return false;
    lock.unlock();
    {
      CancelHook hook = ctx.OnCancel([&] {
        std::lock_guard<std::mutex> wake(mu);
        cv.notify_all();
      });
      lock.lock();
      cv.wait(lock, [&] { return pred() || ctx.Done(); });
      // The hook may be running and need mu: release it before the hook
      // goes, and decide afresh once it is gone.
      lock.unlock();
    }
    lock.lock();
  }
}

}  // namespace

Error DoneSignal::Wait(const Context& ctx) const {
  // A signal that fires within moments is taken without sleeping.
  if (SpinFor([&] { return Fired() || ctx.Done(); }) && Fired()) return {};
  State& s = *s_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (!WaitOrCancel(ctx, s.mu, s.cv, lock, [&] { return s.fired; })) return ctx.Err();
  return {};
}

bool Turn::TryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

Error Turn::Take(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!WaitOrCancel(ctx, mu_, cv_, lock, [&] { return !held_; })) return ctx.Err();
  held_ = true;
  return {};
}

void Turn::Give() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

struct Ticker::State {
  std::mutex mu;
  Duration period{};
  uint64_t generation = 0;
  bool stopped = false;
  std::shared_ptr<Timer> timer;
  WakeSignal tick;
};

Ticker::Ticker(Duration period, Clock& clock) : clock_(clock), state_(std::make_shared<State>()) {
  state_->period = period;
  Schedule();
}

Ticker::~Ticker() { Stop(); }

void Ticker::Schedule() {
  std::shared_ptr<Timer> old;
  std::shared_ptr<Timer> timer;
  uint64_t gen;
  Duration period;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->stopped || state_->period <= Duration::zero()) return;
    gen = ++state_->generation;
    period = state_->period;
    old = std::move(state_->timer);
  }
  if (old) old->Stop();
  std::weak_ptr<State> weak = state_;
  Clock* clock = &clock_;
  // Each firing re-arms the next one, so the ticker needs no thread.
  std::shared_ptr<std::function<void()>> fire = std::make_shared<std::function<void()>>();
  *fire = [weak, clock, gen, period, fire_ref = std::weak_ptr<std::function<void()>>(fire)] {
    auto s = weak.lock();
    if (!s) return;
    s->tick.Notify();
    auto self = fire_ref.lock();
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->stopped || s->generation != gen || !self) return;
    s->timer = clock->AfterFunc(period, [self] { (*self)(); });
  };
  timer = clock_.AfterFunc(period, [fire] { (*fire)(); });
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->generation == gen && !state_->stopped) {
    // A first tick that fired before we got here has armed the next one
    // already; that is the timer Stop must reach.
    if (!state_->timer) state_->timer = std::move(timer);
  } else {
    timer->Stop();
  }
}

Error Ticker::Wait(const Context& ctx) { return state_->tick.Wait(ctx); }

void Ticker::Reset(Duration period) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->period = period;
  }
  Schedule();
}

void Ticker::Stop() {
  std::shared_ptr<Timer> t;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopped = true;
    t = std::move(state_->timer);
  }
  if (t) t->Stop();
}

}  // namespace base
