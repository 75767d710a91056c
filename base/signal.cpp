#include "base/signal.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "base/spin.h"

namespace base {

namespace {

// One blocked WaitAny: woken by any of its signals or its context.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;

  void Wake() {
    {
      std::lock_guard<std::mutex> lock(mu);
      woken = true;
    }
    cv.notify_all();
  }
};

}  // namespace

struct OneShot::State {
  std::mutex mu;
  bool fired = false;
  // Set with fired, for a look without the lock.
  std::atomic<bool> fired_flag{false};
  std::vector<std::shared_ptr<Waiter>> waiters;
};

OneShot::OneShot() : state_(std::make_shared<State>()) {}

OneShot OneShot::Fired() {
  OneShot s;
  s.Fire();
  return s;
}

void OneShot::Fire() const {
  // Held until the end: a waiter may drop its copy as soon as it sees the
  // signal fired.
  std::shared_ptr<State> state = state_;
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->fired) return;
    state->fired = true;
    state->fired_flag.store(true, std::memory_order_release);
    waiters.swap(state->waiters);
  }
  for (auto& w : waiters) w->Wake();
}

bool OneShot::IsFired() const { return state_->fired_flag.load(std::memory_order_acquire); }

Error OneShot::Wait(const Context& ctx) const {
  if (WaitAny(ctx, {*this}) < 0) return ctx.Err();
  return {};
}

int WaitAny(const Context& ctx, const std::vector<OneShot>& signals) {
  auto first_fired = [&]() -> int {
    for (size_t i = 0; i < signals.size(); ++i) {
      if (signals[i].IsFired()) return static_cast<int>(i);
    }
    return -1;
  };
  // A signal that fires within moments is taken without sleeping.
  SpinFor([&] { return first_fired() >= 0 || ctx.Done(); });
  if (int i = first_fired(); i >= 0) return i;
  if (ctx.Done()) return -1;

  auto waiter = std::make_shared<Waiter>();
  for (const OneShot& s : signals) {
    std::lock_guard<std::mutex> lock(s.state_->mu);
    if (s.state_->fired) {
      waiter->woken = true;
      break;
    }
    s.state_->waiters.push_back(waiter);
  }
  {
    CancelHook hook;
    if (ctx.CanEnd()) hook = ctx.OnCancel([waiter] { waiter->Wake(); });
    std::unique_lock<std::mutex> lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->woken; });
  }
  for (const OneShot& s : signals) {
    std::lock_guard<std::mutex> lock(s.state_->mu);
    auto& ws = s.state_->waiters;
    ws.erase(std::remove(ws.begin(), ws.end(), waiter), ws.end());
  }
  if (int i = first_fired(); i >= 0) return i;
  return -1;
}

OneShot ChangeSignal::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

void ChangeSignal::Fire() {
  OneShot old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = current_;
    current_ = OneShot();
  }
  old.Fire();
}

}  // namespace base
