// Test helpers of the syncer: a fake clock that knows which thread waits on
// which timer, scripted stages, and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "orvel-drive/client/core/syncer/syncer.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::syncer::testing {

// Generous bound of every wait for another thread: never reached unless
// the code under test is wrong.
inline constexpr auto kWaitBound = std::chrono::seconds(60);

// A FakeClock that tracks, per thread, the timers that thread has armed and
// that have neither fired nor been stopped. A loop thread with such a timer
// is asleep in a wait: the clock may be advanced without racing it.
class TrackingClock final : public base::Clock {
 public:
  struct Registration {
    std::thread::id thread;
    base::Duration delay;
  };

  base::Time Now() const override { return fake_.Now(); }

  std::shared_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    if (d == ignored_) return fake_.AfterFunc(d, std::move(fn));
    const auto thread = std::this_thread::get_id();
    // Counted as armed only once the fake clock holds it at its deadline,
    // so that an Advance seen as safe can no longer move that deadline.
    auto state = std::make_shared<std::atomic<int>>(kRegistering);
    auto inner = fake_.AfterFunc(d, [this, state, thread, fn = std::move(fn)] {
      Disarm(*state, thread);
      fn();
    });
    {
      std::lock_guard<std::mutex> lock(mu_);
      int expected = kRegistering;
      if (state->compare_exchange_strong(expected, kArmed)) ++armed_[thread];
      registrations_.push_back({thread, d});
    }
    cv_.notify_all();
    return std::make_shared<TrackedTimer>(this, std::move(inner), state, thread);
  }

  void Advance(base::Duration d) { fake_.Advance(d); }
  // Timers of exactly this delay (a time limit, not a wait) are not tracked.
  void Ignore(base::Duration d) { ignored_ = d; }
  base::Duration Elapsed() const { return fake_.Now() - start_; }

  // Waits until thread is asleep on a timer or done() holds.
  template <class Pred>
  bool WaitAsleep(std::thread::id thread, Pred done) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWaitBound, [&] { return done() || armed_[thread] > 0; });
  }
  void Wake() { cv_.notify_all(); }

  size_t RegistrationCount(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& r : registrations_) n += r.thread == thread;
    return n;
  }
  bool WaitRegistrations(std::thread::id thread, size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWaitBound, [&] {
      size_t count = 0;
      for (const auto& r : registrations_) count += r.thread == thread;
      return count >= n;
    });
  }
  // The delays of the timers thread has armed, in order.
  std::vector<base::Duration> Delays(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<base::Duration> out;
    for (const auto& r : registrations_) {
      if (r.thread == thread) out.push_back(r.delay);
    }
    return out;
  }
  // The first n threads whose first timer had delay d, in order.
  std::vector<std::thread::id> WaitFirstTimersOf(base::Duration d, size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    std::vector<std::thread::id> found;
    cv_.wait_for(lock, kWaitBound, [&] {
      found.clear();
      std::map<std::thread::id, bool> seen;
      for (const auto& r : registrations_) {
        if (seen.count(r.thread)) continue;
        seen[r.thread] = true;
        if (r.delay == d) found.push_back(r.thread);
      }
      return found.size() >= n;
    });
    if (found.size() > n) found.resize(n);
    return found;
  }
  std::thread::id WaitFirstTimerOf(base::Duration d) {
    auto found = WaitFirstTimersOf(d, 1);
    return found.empty() ? std::thread::id() : found[0];
  }

 private:
  class TrackedTimer final : public base::Timer {
   public:
    TrackedTimer(TrackingClock* clock, std::shared_ptr<base::Timer> inner, std::shared_ptr<std::atomic<int>> state,
                 std::thread::id thread)
        : clock_(clock), inner_(std::move(inner)), state_(std::move(state)), thread_(thread) {}
    bool Stop() override {
      bool stopped = inner_->Stop();
      clock_->Disarm(*state_, thread_);
      return stopped;
    }

   private:
    TrackingClock* clock_;
    std::shared_ptr<base::Timer> inner_;
    std::shared_ptr<std::atomic<int>> state_;
    std::thread::id thread_;
  };

  static constexpr int kRegistering = 0, kArmed = 1, kDone = 2;

  void Disarm(std::atomic<int>& state, std::thread::id thread) {
    if (state.exchange(kDone) != kArmed) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      --armed_[thread];
    }
    cv_.notify_all();
  }

  base::FakeClock fake_;
  base::Duration ignored_{-1};
  const base::Time start_ = fake_.Now();
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::thread::id, int> armed_;
  std::vector<Registration> registrations_;
};

// One scripted answer of a stage.
struct Answer {
  BatchResult result;
  base::Error err;
  bool crash = false;  // throw instead of answering
};

// The calls a stage received and the answers it gives, in order; once the
// script is used up it answers {false, false, nil}.
class Script {
 public:
  explicit Script(TrackingClock& clock, std::vector<Answer> answers = {})
      : clock_(clock), answers_(answers.begin(), answers.end()) {}

  Answer Next() {
    Answer a;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(clock_.Elapsed());
      thread_ = std::this_thread::get_id();
      if (!answers_.empty()) {
        a = answers_.front();
        answers_.pop_front();
      }
    }
    cv_.notify_all();
    clock_.Wake();
    if (a.crash) throw std::runtime_error("scripted stage crash");
    return a;
  }

  size_t Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.size();
  }
  std::vector<base::Duration> CallTimes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::thread::id Thread() const {
    std::lock_guard<std::mutex> lock(mu_);
    return thread_;
  }
  bool WaitCalls(size_t n) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWaitBound, [&] { return calls_.size() >= n; });
  }

 private:
  TrackingClock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Answer> answers_;
  std::vector<base::Duration> calls_;
  std::thread::id thread_;
};

// A stage offering every batch operation with its reporting form.
class ReportingStage final : public RemoteApplyStep,
                             public ApplyBatchReporter,
                             public LocalDetectStep,
                             public DetectBatchReporter,
                             public UploadStep,
                             public UploadBatchReporter {
 public:
  explicit ReportingStage(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  base::Error ApplyPending(const base::Context&) override { return script_->Next().err; }
  BatchOutcome ApplyPendingWithResult(const base::Context&) override { return Outcome(); }
  base::Error DetectPending(const base::Context&, int64_t) override { return script_->Next().err; }
  BatchOutcome DetectPendingWithResult(const base::Context&, int64_t) override { return Outcome(); }
  base::Error RunUploads(const base::Context&) override { return script_->Next().err; }
  BatchOutcome RunUploadsWithResult(const base::Context&) override { return Outcome(); }

 private:
  BatchOutcome Outcome() {
    Answer a = script_->Next();
    return {a.result, a.err};
  }
  std::shared_ptr<Script> script_;
};

// A stage with only the plain operations: its results are unknown to the loop.
class PlainStage final : public RemoteApplyStep, public LocalDetectStep, public UploadStep {
 public:
  explicit PlainStage(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  base::Error ApplyPending(const base::Context&) override { return script_->Next().err; }
  base::Error DetectPending(const base::Context&, int64_t) override { return script_->Next().err; }
  base::Error RunUploads(const base::Context&) override { return script_->Next().err; }

 private:
  std::shared_ptr<Script> script_;
};

// A puller answering from a list of outcomes, then (false, nil).
class ScriptedPuller final : public RemotePuller {
 public:
  ScriptedPuller(TrackingClock& clock, std::vector<PullOutcome> outcomes, PullOutcome then = {})
      : script_(clock), outcomes_(outcomes.begin(), outcomes.end()), then_(std::move(then)) {}
  PullOutcome Pull(const base::Context&) override {
    PullOutcome out = then_;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!outcomes_.empty()) {
        out = outcomes_.front();
        outcomes_.pop_front();
      }
    }
    script_.Next();
    return out;
  }
  Script& script() { return script_; }

 private:
  Script script_;
  std::mutex mu_;
  std::deque<PullOutcome> outcomes_;
  PullOutcome then_;
};

// Collects the log lines written while it is installed.
using LogCapture = base::MemoryWriter;

class ScopedLogCapture {
 public:
  ScopedLogCapture() : capture_(std::make_shared<LogCapture>()) { logs::SetOutput(capture_); }
  ~ScopedLogCapture() { logs::SetOutput(nullptr); }
  LogCapture& operator*() const { return *capture_; }
  LogCapture* operator->() const { return capture_.get(); }

 private:
  std::shared_ptr<LogCapture> capture_;
};

}  // namespace orveldrive::syncer::testing
