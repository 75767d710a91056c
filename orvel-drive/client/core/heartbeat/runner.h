// The heartbeat runner: beats once at start, then at the interval of the
// policy in force, and early when `Trigger` asks (at most once per the
// policy's minimum spacing of early beats). Each beat sends the collector's
// request, acknowledges what a successful one carried, tells the
// connectivity tracker how the backend answered and applies the answer's
// policy: the policy store, the three limiters, the read-pool callback and
// the re-activation of uploads held back as too large.
//
//   heartbeat::Runner r;           // a plain record, fields below
//   r.EnableTriggers();            // before anything may call Trigger
//   workers.Go([&](ctx) { r.Run(ctx); });
//
// A failed beat keeps the policy in force; the next beat comes at the
// normal interval (there is no retry inside a beat).
//
// Thread safety: `Trigger` may be called from any thread; `Run` runs on one
// task. The fields must be set before `Run` starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-drive/client/core/connectivity/connectivity.h"
#include "orvel-drive/client/core/heartbeat/client.h"
#include "orvel-drive/client/core/heartbeat/collector.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"

namespace orveldrive::heartbeat {

// The time limit of one exchange.
inline constexpr base::Duration kBeatTimeout = std::chrono::seconds(15);
// The sampler's interval when none is given.
inline constexpr base::Duration kSamplerInterval = std::chrono::seconds(30);

// The store's re-activation of uploads held back as too large: (max bytes,
// now in ms) -> how many.
using ReactivateFunc = std::function<base::Result<int64_t>(int64_t max_bytes, int64_t now_ms)>;

// The exchange as the runner sees it (the heartbeat `Client` in the
// program).
using HeartbeatFunc = std::function<base::Result<runtimepolicy::Policy>(const base::Context&, const Request&)>;

class Runner {
 public:
  heartbeat::Collector* Collector = nullptr;
  HeartbeatFunc Client;
  runtimepolicy::Store* Policy = nullptr;
  heartbeat::Limiters Limits;
  int64_t UserID = 0;
  int64_t AccountID = 0;
  ReactivateFunc ReactivateUploads;            // optional
  connectivity::Tracker* Connectivity = nullptr;  // optional
  std::function<void(const runtimepolicy::Policy&)> OnPolicyApplied;  // optional
  base::Clock* Clock = nullptr;  // null: the system clock

  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The loop; returns the context's error when it ends, never otherwise.
  base::Error Run(const base::Context& ctx);
  // Asks for an early beat without blocking; collapses with one pending.
  void Trigger();
  // Creates the trigger channel when it does not exist yet.
  void EnableTriggers();

  // One beat; the policy now in force.
  runtimepolicy::Policy Beat(const base::Context& ctx);

 private:
  base::Clock& clock() const { return Clock ? *Clock : base::SystemClock(); }
  std::shared_ptr<base::WakeSignal> TriggerSignal();
  // Applies an answer's policy; nullopt when the store refused it.
  std::optional<runtimepolicy::Policy> ApplyServerPolicy(const runtimepolicy::Policy& previous,
                                                         const runtimepolicy::Policy& server);
  void ReactivateIfRaised(const runtimepolicy::Policy& previous, const runtimepolicy::Policy& effective);

  std::mutex trigger_mu_;
  std::shared_ptr<base::WakeSignal> trigger_;
  std::optional<base::Time> last_exception_beat_;
  bool policy_logged_ = false;
  bool logged_sampling_active_ = false;
};

// Trigger of an absent runner does nothing.
void Trigger(Runner* r);

// The sampler task: switches the collector to its cached snapshots, then
// refreshes them every interval (30 s when <= 0) until ctx ends.
void RunRuntimeSnapshotSampler(const base::Context& ctx, Collector* c, base::Duration interval,
                               base::Clock& clock = base::SystemClock());

}  // namespace orveldrive::heartbeat
