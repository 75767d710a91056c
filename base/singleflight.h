// Keyed single-flight: one execution per key at a time, its result handed
// to every caller that asked for that key while it ran.
//
//   SingleFlight<Rules> sf(seconds(60));
//   Result<Rules> r = sf.Do(ctx, "drive", [&](const Context& c) { return Fetch(c); });
//
// The shared call runs on a task of its own under a context that carries the
// first caller's values but none of its cancellation, bounded by the
// group's own time limit: a caller whose context ends stops waiting (with
// its context's error) while the call goes on for the others. A crash of the
// call becomes a PanicError for every waiter. Nothing is kept once a call
// has ended; the next Do of that key runs again.
//
// The destructor waits for calls still running, so whatever `fn` uses must
// outlive the group (declare the group after it).
//
// Thread safety: safe for concurrent use.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/panic.h"
#include "base/result.h"
#include "base/task.h"

namespace base {

template <class T>
class SingleFlight {
 public:
  // Each shared call ends by `limit` after it started (on `clock`).
  explicit SingleFlight(Duration limit, Clock& clock = SystemClock()) : limit_(limit), clock_(clock) {}
  ~SingleFlight() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Joins the call of key in flight, or starts one with fn. The result of
  // that call, or ctx's error when ctx ends first.
  Result<T> Do(const Context& ctx, const std::string& key, std::function<Result<T>(const Context&)> fn) {
    std::shared_ptr<Call> call;
    bool first = false;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key);
      if (it != calls_.end()) {
        call = it->second;
        ++call->waiting;
      } else {
        call = std::make_shared<Call>();
        call->waiting = 1;
        calls_.emplace(key, call);
        ++running_;
        first = true;
      }
    }
    if (first) Start(ctx, key, call, std::move(fn));
    std::unique_lock lock(call->mu);
    bool done = WaitUntil(ctx, call->cv, lock, [&] { return call->result.has_value(); });
    lock.unlock();
    {
      std::lock_guard l(mu_);
      --call->waiting;
    }
    if (!done) return ctx.Err();
    return *call->result;
  }

  // How many callers wait for the call of key now running; 0 when none
  // runs (for tests and diagnostics).
  int Waiting(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->waiting;
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<T>> result;
    int waiting = 0;  // guarded by the group's mu_
  };

  void Start(const Context& ctx, const std::string& key, std::shared_ptr<Call> call,
             std::function<Result<T>(const Context&)> fn) {
    auto finish = [this, key, call](Result<T> r) {
      {
        std::lock_guard lock(mu_);
        calls_.erase(key);
      }
      {
        std::lock_guard lock(call->mu);
        call->result.emplace(std::move(r));
      }
      call->cv.notify_all();
      std::lock_guard lock(mu_);
      if (--running_ == 0) idle_.notify_all();
    };
    Context detached = WithoutCancel(ctx);
    GoRecovering(
        [this, detached, fn = std::move(fn), finish] {
          auto [c, cancel] = WithTimeout(detached, limit_, clock_);
          Result<T> r = fn(c);
          cancel();
          finish(std::move(r));
        },
        [finish](const PanicInfo& p) { finish(MakePanicError(p)); });
  }

  const Duration limit_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
  int running_ = 0;
};

}  // namespace base
