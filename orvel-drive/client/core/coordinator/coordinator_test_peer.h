// A peer of the coordinator for tests and benchmarks: reaches the internal
// steps that its loops run, so a pass or a recovery round can be driven
// directly.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/coordinator/coordinator_internal.h"

namespace orveldrive::coordinator {

// Reaches the internal steps that the loops run.
class CoordinatorTestPeer {
 public:
  explicit CoordinatorTestPeer(Coordinator& c) : c_(*c.impl_) {}
  base::Duration VolumeRefreshInterval() { return c_.VolumeRefreshInterval(); }
  base::Duration SubscriptionPollInterval() {
    std::shared_ptr<runtimepolicy::Store> store;
    {
      std::lock_guard lock(c_.mu);
      store = c_.policy;
    }
    return c_.SubscriptionPollInterval(store.get());
  }
  base::Error Reconcile(const base::Context& ctx) { return c_.ReconcileVolumes(ctx); }
  base::Error Discover(const base::Context& ctx) { return c_.DiscoverKnownVolumes(ctx); }
  void RecoverFailedWorkers() { c_.RecoverFailedWorkers(); }
  // The switch state in memory.
  struct Toggles {
    std::set<std::string> enabled;
    std::map<std::string, int64_t> priorities;
    std::map<std::string, std::string> generations;
    std::set<std::string> stale;
    friend bool operator==(const Toggles&, const Toggles&) = default;
  };
  Toggles Memory() {
    std::lock_guard lock(c_.mu);
    return {c_.userEnabled, c_.initialSyncPriority, c_.initialSyncGeneration, c_.staleInitialSyncPriorityCleanup};
  }
  uint64_t Version(const std::string& id) {
    std::lock_guard lock(c_.mu);
    return c_.volumeSyncVersion[id];
  }
  bool StopVolumeIfStillDisabled(const std::string& id, uint64_t version) {
    return c_.StopVolumeIfStillDisabled(id, version);
  }
  std::optional<base::Context> RunContext() {
    std::lock_guard lock(c_.mu);
    return c_.LiveRunLocked();
  }

 private:
  Coordinator::Impl& c_;
};

}  // namespace orveldrive::coordinator
