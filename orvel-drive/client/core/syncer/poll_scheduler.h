// The pull loop's timer.
//
// Adaptive delays: Active while changes come, a doubling back-off after
// failures (Active first, at most BackoffMax), Idle once IdleAfter pulls in a
// row brought nothing. With Active not positive the timer is off and every
// delay is the fixed one (the syncer's tick interval).
//
// Used by one loop; not safe for concurrent use.
#pragma once

#include "base/clock.h"

namespace orveldrive::syncer {

struct PollConfig {
  base::Duration Active{0};
  base::Duration Idle{0};
  int IdleAfter = 0;
  base::Duration BackoffMax{0};
};

// The settings the volume wiring uses.
PollConfig DefaultPollConfig();

class PollScheduler {
 public:
  PollScheduler(PollConfig cfg, base::Duration fixed) : cfg_(cfg), fixed_(fixed) {}

  // The delay before the first pull.
  base::Duration First() const;
  // The delay after a pull that progressed or failed (or neither).
  base::Duration Next(bool progressed, bool failed);

  bool Adaptive() const { return cfg_.Active > base::Duration(0); }
  int EmptyStreak() const { return empty_streak_; }
  // Whether the empty streak has reached IdleAfter.
  bool Idle() const { return empty_streak_ >= cfg_.IdleAfter; }
  const PollConfig& config() const { return cfg_; }

 private:
  PollConfig cfg_;
  base::Duration fixed_;
  int empty_streak_ = 0;
  base::Duration backoff_{0};
};

}  // namespace orveldrive::syncer
