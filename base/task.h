// Tasks: background threads that survive their own crashes, task groups
// with first-error cancellation, one-slot wake signals and tickers.
//
// Thread safety: every type here is safe for concurrent use unless noted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/panic.h"

namespace base {

// Starts fn on a detached thread of its own: an idle pooled thread or a new
// one, never behind another task. If fn crashes, on_panic is called with the
// crash (on that thread) and the process goes on. Components use
// their own wrapper that logs the crash (the drive core's is safego::Go).
void GoRecovering(std::function<void()> fn, std::function<void(const PanicInfo&)> on_panic);

// A group of tasks sharing one context, cancelled when any member returns
// an error or crashes (a crash becomes a PanicError). Wait returns the first
// error. The destructor waits for every member.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: cancelled on the first error or by the parent.
  const Context& context() const { return ctx_; }

  // Starts a member. `on_panic` (optional) sees a crash before it becomes
  // the member's error.
  void Go(std::function<Error(const Context&)> fn,
          std::function<void(const PanicInfo&)> on_panic = nullptr);

  // Waits for all members; the first error, or nil. Then cancels the
  // group's context. Call once.
  Error Wait();

 private:
  explicit TaskGroup(std::pair<Context, CancelCauseFunc> scope);
  void Fail(Error err);

  Context ctx_;
  CancelCauseFunc cancel_;
  std::mutex mu_;
  Error first_;
  std::vector<std::thread> threads_;
  bool waited_ = false;
};

// A one-slot wake signal, as a Go channel of capacity one: Notify never
// blocks and several notifications before a wait are one wake-up.
class WakeSignal {
 public:
  enum class Wake { kWoken, kTimeout, kCanceled };

  void Notify();
  // Takes a pending notification without waiting.
  bool TryTake();
  // Waits for a notification; nil, or ctx.Err() when cancelled.
  Error Wait(const Context& ctx);
  // Waits for a notification, at most d on clock.
  Wake WaitFor(const Context& ctx, Duration d, Clock& clock = SystemClock());

 private:
  struct Impl {
    std::mutex mu;
    std::condition_variable_any cv;
    bool pending = false;
  };
  // Shared with timers that may outlive a wait.
  std::shared_ptr<Impl> impl_ = std::make_shared<Impl>();
};

// A one-time signal, as closing a Go channel: Fire raises it for good and
// wakes every waiter, now and later; firing again changes nothing. A wait
// looks for the signal for a moment (base/spin.h) before it sleeps. A
// waiter may destroy the signal as soon as it has seen it fired, also while
// Fire is still returning.
class DoneSignal {
 public:
  DoneSignal() = default;
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;

  void Fire();
  // Lock-free, so a caller may poll it briefly before it waits.
  bool Fired() const;
  // Waits until fired: nil, or ctx.Err() when ctx ends first.
  Error Wait(const Context& ctx) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    std::atomic<bool> fired_flag{false};
  };
  // Shared with a Fire that may still be running when the signal goes.
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// A turn that one holder has at a time, as a Go channel of capacity one
// holding a single token. Starts free. Give must be called once by the
// holder, from any thread, to pass the turn on.
class Turn {
 public:
  // Takes the turn if it is free.
  bool TryTake();
  // Waits for the turn: nil once held, or ctx.Err() when ctx ends first
  // (the turn is then not held).
  Error Take(const Context& ctx);
  void Give();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Ticks every period on clock; a tick not waited for is kept (one at most),
// later ones are dropped, as a Go ticker.
class Ticker {
 public:
  Ticker(Duration period, Clock& clock = SystemClock());
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick; nil, or ctx.Err() when cancelled.
  Error Wait(const Context& ctx);
  // Restarts the period from now.
  void Reset(Duration period);
  void Stop();

 private:
  struct State;
  void Schedule();

  Clock& clock_;
  std::shared_ptr<State> state_;
};

}  // namespace base
