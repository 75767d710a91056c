#include "base/signal.h"

#include <algorithm>
#include <condition_variable>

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
  std::vector<std::shared_ptr<Waiter>> waiters;
};

OneShot::OneShot() : state_(std::make_shared<State>()) {}

OneShot OneShot::Fired() {
  OneShot s;
  s.Fire();
  return s;
}

void OneShot::Fire() const {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->fired) return;
    state_->fired = true;
    waiters.swap(state_->waiters);
  }
  for (auto& w : waiters) w->Wake();
}

bool OneShot::IsFired() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->fired;
}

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
