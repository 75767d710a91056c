// Shareable signals for waiters that watch several things at once.
//
// `OneShot` is a one-shot signal held by value (copies share one state), so
// a record can hand its signal to a waiter that outlives the lock under
// which it was read. `ChangeSignal` fires and re-arms: Current() gives the
// signal of the present generation and Fire() fires it and installs a
// fresh one, so a task that reads Current() after a change waits for the
// next one. `WaitAny` waits for the first of several signals or the end of
// a context; it looks for them for a moment (base/spin.h) before it sleeps.
//
// Thread safety: every type here is safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

class OneShot {
 public:
  // A fresh, unfired signal.
  OneShot();
  // A signal that has already fired.
  static OneShot Fired();

  void Fire() const;
  bool IsFired() const;
  // nil once fired, or ctx's error when ctx ends first.
  Error Wait(const Context& ctx) const;

  friend bool operator==(const OneShot& a, const OneShot& b) { return a.state_ == b.state_; }

 private:
  friend int WaitAny(const Context& ctx, const std::vector<OneShot>& signals);
  struct State;
  std::shared_ptr<State> state_;
};

// Waits until one of signals has fired or ctx ends. The index of a fired
// signal (the lowest when several have), or -1 when ctx ended first.
int WaitAny(const Context& ctx, const std::vector<OneShot>& signals);

class ChangeSignal {
 public:
  OneShot Current() const;
  // Fires the current signal and installs a fresh one.
  void Fire();

 private:
  mutable std::mutex mu_;
  OneShot current_;
};

}  // namespace base
