// Test helper: moves a FakeClock forward in 1 ms steps whenever more than
// `baseline` timers are pending (someone sleeps on it), so code that
// sleeps on the clock runs on, and the times it sees are exact.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.h"

namespace zorb {

class ClockPump {
 public:
  explicit ClockPump(base::FakeClock& clock, size_t baseline = 0)
      : clock_(clock), thread_([this, baseline] {
          for (;;) {
            clock_.WaitForTimers(baseline + 1);
            if (stop_) return;
            clock_.Advance(std::chrono::milliseconds(1));
          }
        }) {}
  ~ClockPump() {
    stop_ = true;
    // Wakes the pump (a timer that never fires within the test).
    wake_ = clock_.AfterFunc(std::chrono::hours(24 * 365), [] {});
    thread_.join();
    wake_->Stop();
  }

 private:
  base::FakeClock& clock_;
  std::atomic<bool> stop_{false};
  std::shared_ptr<base::Timer> wake_;
  std::thread thread_;
};

}  // namespace zorb
