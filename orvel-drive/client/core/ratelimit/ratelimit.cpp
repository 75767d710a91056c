/*
 * Counts slots under one mutex and lets waiters sleep on one-shot signals. AcquireSlot loops: it
 * checks the context, the pause and the free slots, and otherwise waits on a copy of the current
 * signal. SetLimit and ReleaseSlot change the counts and fire that signal, which sends each waiter
 * round the loop again.
 */
#include "orvel-drive/client/core/ratelimit/ratelimit.h"

#include <atomic>
#include <condition_variable>

namespace orveldrive::ratelimit {

struct Signal::State {
  mutable std::mutex mu;
  mutable std::condition_variable_any cv;
  bool fired = false;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

bool Signal::Fired() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->fired;
}

bool Signal::Wait(const base::Context& ctx) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  // The result is the predicate's last value, so a signal that has fired wins over a context that
  // has ended.
  return state_->cv.wait(lock, ctx.stop_token(), [&] { return state_->fired; });
}

void Signal::Fire() const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->fired = true;
  }
  state_->cv.notify_all();
}

Limiter::Limiter(int32_t limit) : limit_(limit < 0 ? 0 : limit) {}

std::shared_ptr<Limiter> New(int32_t limit) {
  auto l = std::make_shared<Limiter>(limit);
  // The self reference is weak; a shared one would keep the limiter alive forever.
  l->self_ = l;
  return l;
}

void Limiter::FireLocked() {
  changed_.Fire();
  // A fired signal stays fired, so later waiters need a new one, or they would spin instead of
  // sleeping.
  changed_ = Signal();
}

void Limiter::SetLimit(int32_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  limit_ = limit < 0 ? 0 : limit;
  FireLocked();
}

base::Result<Release> Limiter::Acquire(const base::Context& ctx) { return AcquireSlot(ctx, false); }

base::Result<Release> Limiter::AcquireEnabled(const base::Context& ctx) { return AcquireSlot(ctx, true); }

base::Result<Release> Limiter::AcquireSlot(const base::Context& ctx, bool return_when_paused) {
  std::unique_lock<std::mutex> lock(mu_);
  ++waiting_;
  for (;;) {
    if (base::Error err = ctx.Err()) {
      --waiting_;
      return err;
    }
    if (return_when_paused && limit_ == 0) {
      --waiting_;
      return ErrPaused;
    }
    if (limit_ > 0 && inflight_ < limit_) {
      --waiting_;
      ++inflight_;
      break;
    }
    // Copied while the lock is still held: a change between the unlock and the wait fires this
    // very signal, and the wait returns at once instead of missing it.
    Signal sig = changed_;
    lock.unlock();
    bool fired = sig.Wait(ctx);
    lock.lock();
    if (!fired) {
      --waiting_;
      return ctx.Err();
    }
  }
  lock.unlock();
  // The release keeps the limiter alive when it came from New.
  std::shared_ptr<Limiter> keep = self_.lock();
  // The flag is shared by all copies of the release, so calling two copies still frees one slot.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return Release([this, keep, once] {
    if (once->exchange(true)) return;
    ReleaseSlot();
  });
}

void Limiter::ReleaseSlot() {
  std::lock_guard<std::mutex> lock(mu_);
  --inflight_;
  FireLocked();
}

Snapshot Limiter::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ratelimit::Snapshot{limit_, inflight_, waiting_};
}

Signal Limiter::Changes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return changed_;
}

void SetLimit(Limiter* l, int32_t limit) {
  if (l) l->SetLimit(limit);
}

base::Result<Release> Acquire(Limiter* l, const base::Context& ctx) {
  if (!l) return Release([] {});
  return l->Acquire(ctx);
}

base::Result<Release> AcquireEnabled(Limiter* l, const base::Context& ctx) {
  if (!l) return Release([] {});
  return l->AcquireEnabled(ctx);
}

Snapshot GetSnapshot(const Limiter* l) { return l ? l->Snapshot() : Snapshot{}; }

Signal Changes(const Limiter* l) { return l ? l->Changes() : Signal(); }

}  // namespace orveldrive::ratelimit
