// The injectable clock. Every timer, sleep, deadline and ticker in the
// project goes through a `Clock`, so tests drive time with `FakeClock`.
//
// Thread safety: all clocks are safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace base {

using Duration = std::chrono::nanoseconds;
// Wall-clock time with nanosecond resolution.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Unix epoch milliseconds, the time unit of the ledger and the wire.
int64_t UnixMillis(Time t);
Time FromUnixMillis(int64_t ms);
int64_t UnixNanos(Time t);

// A pending call made by Clock::AfterFunc.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the call if it has not started; true when it did so.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // A reading that may lag Now by a few milliseconds and costs less: for
  // limits measured in seconds that are checked on every small step.
  virtual Time CoarseNow() const { return Now(); }
  // Calls fn once, on a clock thread, after d. Callbacks must be short and
  // must not block: they set flags, cancel contexts, notify waiters.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  Duration Since(Time t) const { return Now() - t; }
};

// The process-wide real clock (system time; timers measured monotonically).
Clock& SystemClock();

// A clock that moves only when told. Timers fire inside Advance/Set, in
// deadline order, on the calling thread; a timer of zero or negative delay
// fires at once inside AfterFunc.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1'700'000'000)));
  ~FakeClock() override;

  Time Now() const override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  void Advance(Duration d);
  void Set(Time t);
  // Number of timers not yet fired or stopped.
  size_t PendingTimers() const;
  // Blocks until at least n timers are pending (for syncing with a thread
  // that is about to sleep on this clock).
  void WaitForTimers(size_t n) const;

 private:
  struct Entry;
  void FireDue();

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Time now_;
  std::multimap<Time, std::shared_ptr<Entry>> timers_;
};

}  // namespace base
