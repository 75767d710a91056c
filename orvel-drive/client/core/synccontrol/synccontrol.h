// The sync control and failure retry services of the loopback endpoint.
//
// Controller reports and switches sync: the device status and switch, the
// status of one or all volumes, and the per-volume switches. It keeps no
// sync state: it reads the coordinator, the ledger's volume bindings and
// root states, and the per-volume queue counters, and derives the status
// words ("not_enabled", "sync_failed", "syncing", "synced").
// FailureRetryController re-queues recorded sync failures and tells, per
// failure, what happened.
//
// Both are built before the coordinator exists and bound to it once it
// runs; until then every call fails with ErrNotReady.
//
// Thread safety: safe for concurrent use; the lock guards only the bound
// coordinator and is never held across a coordinator or ledger call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/coordinator/subscription.h"
#include "orvel-drive/client/core/rpc/methods.h"
#include "base/sentinel.h"

namespace orveldrive::store {
class DB;
}

namespace orveldrive::synccontrol {

inline const base::Error ErrNotReady = base::NewSentinel("synccontrol: coordinator not bound");

inline constexpr std::string_view kStatusNotEnabled = "not_enabled";
inline constexpr std::string_view kStatusSyncFailed = "sync_failed";
inline constexpr std::string_view kStatusSyncing = "syncing";
inline constexpr std::string_view kStatusSynced = "synced";

// What the services need of the coordinator.
class Toggler {
 public:
  virtual ~Toggler() = default;
  virtual base::Result<coordinator::DeviceSubscription> DeviceSubscriptionStatus(const base::Context& ctx) = 0;
  virtual bool IsDeviceSubscribed() = 0;
  virtual bool IsVolumeEnabled(std::string_view volume_id) = 0;
  virtual bool IsVolumeWorkerFailed(std::string_view volume_id) = 0;
  virtual base::Result<bool> RefreshDeviceSubscription(const base::Context& ctx) = 0;
  virtual base::Result<bool> SetDeviceSubscription(const base::Context& ctx, bool enabled) = 0;
  virtual base::Error SetVolumeSyncItems(const std::vector<rpc::VolumeSyncItem>& items) = 0;
};
// Optional capability of a toggler: the sync root's health (absent: healthy).
class RootStatusProvider {
 public:
  virtual ~RootStatusProvider() = default;
  virtual coordinator::Coordinator::RootStatus DeviceRootStatus() = 0;
};
class FailureRetryCoordinator {
 public:
  virtual ~FailureRetryCoordinator() = default;
  virtual base::Result<coordinator::FailureRetryGate> RetryFailureGate(const base::Context& ctx,
                                                                       std::string_view volume_id) = 0;
  virtual bool WakeFailureRetry(std::string_view volume_id, std::string_view direction) = 0;
};

// The running coordinator behind all three interfaces.
std::shared_ptr<Toggler> BindCoordinator(std::shared_ptr<coordinator::Coordinator> c);
std::shared_ptr<FailureRetryCoordinator> BindRetryCoordinator(std::shared_ptr<coordinator::Coordinator> c);

class Controller final : public rpc::SyncControlService {
 public:
  explicit Controller(store::DB* db);

  void Bind(std::shared_ptr<Toggler> tog);

  base::Result<rpc::DeviceSyncStatusResult> DeviceSyncStatus() override;
  base::Result<bool> SetDeviceSync(bool enabled) override;
  base::Result<rpc::VolumeSyncStatusResult> VolumeSyncStatus(std::string_view volume_id) override;
  base::Result<std::vector<rpc::VolumeSyncStatusResult>> VolumeSyncStatuses() override;
  base::Result<rpc::VolumeSyncResult> SetVolumeSync(std::string_view volume_id, bool enabled,
                                                    int64_t initial_sync_priority) override;
  base::Result<std::vector<rpc::VolumeSyncResult>> SetVolumeSyncBatch(
      const std::vector<rpc::VolumeSyncItem>& items) override;

  // The forms that never ask the backend (status query service, logs).
  base::Result<rpc::VolumeSyncStatusResult> CachedVolumeSyncStatus(std::string_view volume_id);
  base::Result<std::vector<rpc::VolumeSyncStatusResult>> CachedVolumeSyncStatuses(
      const std::vector<std::string>& volume_ids);
  base::Result<bool> CachedDeviceSyncEnabled();

 private:
  base::Result<std::shared_ptr<Toggler>> Bound();
  base::Result<std::vector<rpc::VolumeSyncStatusResult>> Statuses(const std::optional<std::vector<std::string>>& ids,
                                                                  bool refresh);

  store::DB* db_;
  std::shared_mutex mu_;
  std::shared_ptr<Toggler> tog_;
};

class FailureRetryController final : public rpc::SyncFailureRetryService {
 public:
  // now_ms null: the wall clock.
  FailureRetryController(store::DB* db, std::function<int64_t()> now_ms = nullptr);

  void Bind(std::shared_ptr<FailureRetryCoordinator> coord);

  base::Result<rpc::RetrySyncFailuresResult> RetrySyncFailures(const rpc::RetrySyncFailuresRequest& req) override;

 private:
  std::shared_ptr<FailureRetryCoordinator> Bound();
  int64_t Now() const;

  store::DB* db_;
  std::shared_mutex mu_;
  std::shared_ptr<FailureRetryCoordinator> coord_;
  std::function<int64_t()> now_ms_;
};

}  // namespace orveldrive::synccontrol
