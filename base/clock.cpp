#include "base/clock.h"

#include <time.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace base {

int64_t UnixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
Time FromUnixMillis(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }
int64_t UnixNanos(Time t) { return t.time_since_epoch().count(); }

namespace {

struct TimerState;
using TimerQueue = std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<TimerState>>;

// Shared by a timer handle and the clock that will fire it.
struct TimerState {
  explicit TimerState(std::function<void()> f) : fn(std::move(f)) {}
  std::function<void()> fn;
  std::atomic<int> state{0};  // 0 pending, 1 fired, 2 stopped
  // The real clock's queue entry while queued; guarded by its mutex.
  std::optional<TimerQueue::iterator> queued;

  bool Claim() {
    int expected = 0;
    return state.compare_exchange_strong(expected, 1);
  }
  bool Cancel() {
    int expected = 0;
    return state.compare_exchange_strong(expected, 2);
  }
};

class StateTimer final : public Timer {
 public:
  explicit StateTimer(std::shared_ptr<TimerState> s) : s_(std::move(s)) {}
  bool Stop() override { return s_->Cancel(); }

 private:
  std::shared_ptr<TimerState> s_;
};

// One thread serving every real-clock timer of the process.
class TimerService {
 public:
  TimerService() : thread_([this] { Run(); }) { thread_.detach(); }

  void Add(std::chrono::steady_clock::time_point when, const std::shared_ptr<TimerState>& s) {
    bool sooner;
    {
      std::lock_guard<std::mutex> lock(mu_);
      s->queued = queue_.emplace(when, s);
      sooner = when < asleep_until_;
    }
    // The thread sleeps until the first entry it saw is due: only a timer
    // due before that changes it (most deadlines come later than those
    // already set, or than those set and stopped since).
    if (sooner) cv_.notify_one();
  }

  // Takes a stopped timer out of the queue at once, so that the queue holds
  // only live timers however many are set and stopped long before they are
  // due (a deadline per call, released when the call returns), and drops
  // its function with whatever that keeps.
  void Remove(const std::shared_ptr<TimerState>& s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (s->queued) {
        queue_.erase(*s->queued);
        s->queued.reset();
      }
    }
    // Stopped: the thread never calls it (it calls only what it claims).
    std::function<void()>().swap(s->fn);
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        asleep_until_ = std::chrono::steady_clock::time_point::max();
        cv_.wait(lock);
        asleep_until_ = std::chrono::steady_clock::time_point::min();
        continue;
      }
      auto first = queue_.begin();
      if (first->second->state.load() == 2) {  // stopped: drop early
        first->second->queued.reset();
        queue_.erase(first);
        continue;
      }
      auto now = std::chrono::steady_clock::now();
      if (first->first > now) {
        // A copy: a stopped timer leaves the queue while the thread waits.
        const auto due = first->first;
        asleep_until_ = due;
        cv_.wait_until(lock, due);
        asleep_until_ = std::chrono::steady_clock::time_point::min();
        continue;
      }
      auto s = std::move(first->second);
      s->queued.reset();
      queue_.erase(first);
      lock.unlock();
      if (s->Claim()) {
        auto fn = std::move(s->fn);
        fn();
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TimerQueue queue_;
  // When the thread wakes by itself; min() while it is awake and will look
  // at the queue before it sleeps again.
  std::chrono::steady_clock::time_point asleep_until_ = std::chrono::steady_clock::time_point::min();
  std::thread thread_;
};

TimerService& Service() {
  static TimerService* service = new TimerService();  // lives for the process
  return *service;
}

// A real-clock timer: stopping it also takes it out of the queue.
class ServiceTimer final : public Timer {
 public:
  explicit ServiceTimer(std::shared_ptr<TimerState> s) : s_(std::move(s)) {}
  bool Stop() override {
    if (!s_->Cancel()) return false;
    Service().Remove(s_);
    return true;
  }

 private:
  std::shared_ptr<TimerState> s_;
};

class RealClock final : public Clock {
 public:
  Time Now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  Time CoarseNow() const override {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return Now();
    return Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto s = std::make_shared<TimerState>(std::move(fn));
    Service().Add(std::chrono::steady_clock::now() + d, s);
    return std::make_shared<ServiceTimer>(std::move(s));
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock();
  return *clock;
}

struct FakeClock::Entry {
  std::shared_ptr<TimerState> state;
};

FakeClock::FakeClock(Time start) : now_(start) {}
FakeClock::~FakeClock() = default;

Time FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto s = std::make_shared<TimerState>(std::move(fn));
  auto handle = std::make_shared<StateTimer>(s);
  if (d <= Duration::zero()) {
    if (s->Claim()) {
      auto f = std::move(s->fn);
      f();
    }
    return handle;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    timers_.emplace(now_ + d, std::make_shared<Entry>(Entry{s}));
  }
  changed_.notify_all();
  return handle;
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }
  FireDue();
}

void FakeClock::Set(Time t) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
  }
  FireDue();
}

void FakeClock::FireDue() {
  for (;;) {
    std::shared_ptr<Entry> due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first > now_) break;
      due = it->second;
      timers_.erase(it);
    }
    changed_.notify_all();
    if (due->state->Claim()) {
      auto f = std::move(due->state->fn);
      f();
    }
  }
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& [t, e] : timers_) {
    if (e->state->state.load() == 0) ++n;
  }
  return n;
}

void FakeClock::WaitForTimers(size_t n) const {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] {
    size_t count = 0;
    for (const auto& [t, e] : timers_) {
      if (e->state->state.load() == 0) ++count;
    }
    return count >= n;
  });
}

}  // namespace base
