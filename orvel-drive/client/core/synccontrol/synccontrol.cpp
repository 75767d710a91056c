/*
 * Reports the sync status of the device and its volumes and passes switch requests on to the
 * coordinator. CoordinatorBinding adapts the coordinator to the interfaces used here; Controller
 * keeps the bound Toggler behind a lock and returns ErrNotReady until Bind supplies one. A status
 * is settled by the first decisive cause: the subscription and enabled flags, then the root
 * status, then the queue counters. Those counters come from the database through QueueStates, at
 * most one read per status call.
 */
#include "orvel-drive/client/core/synccontrol/synccontrol.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/runtime_stats.h"
#include "orvel-drive/client/internal/store/dao/volume_binding.h"

namespace orveldrive::synccontrol {
namespace {

// An empty root status counts as healthy too. The word not_materialized is no failure for a
// volume, but it is one for the device root.
constexpr std::string_view kRootHealthy = "healthy";
constexpr std::string_view kRootNotMaterialized = "not_materialized";

// Forwards calls without a lock or state of its own. One class carries all three interfaces, so a
// controller that holds a Toggler can reach the root status with dynamic_cast.
class CoordinatorBinding final : public Toggler, public RootStatusProvider, public FailureRetryCoordinator {
 public:
  explicit CoordinatorBinding(std::shared_ptr<coordinator::Coordinator> c) : c_(std::move(c)) {}
  base::Result<coordinator::DeviceSubscription> DeviceSubscriptionStatus(const base::Context& ctx) override {
    return c_->LatestDeviceSubscription(ctx);
  }
  bool IsDeviceSubscribed() override { return c_->IsDeviceSubscribed(); }
  bool IsVolumeEnabled(std::string_view id) override { return c_->IsVolumeEnabled(id); }
  bool IsVolumeWorkerFailed(std::string_view id) override { return c_->IsVolumeWorkerFailed(id); }
  base::Result<bool> RefreshDeviceSubscription(const base::Context& ctx) override {
    return c_->RefreshDeviceSubscription(ctx);
  }
  base::Result<bool> SetDeviceSubscription(const base::Context& ctx, bool enabled) override {
    return c_->SetDeviceSubscription(ctx, enabled);
  }
  base::Error SetVolumeSyncItems(const std::vector<rpc::VolumeSyncItem>& items) override {
    return c_->SetVolumeSyncItems(items);
  }
  coordinator::Coordinator::RootStatus DeviceRootStatus() override { return c_->DeviceRootStatus(); }
  base::Result<coordinator::FailureRetryGate> RetryFailureGate(const base::Context& ctx,
                                                               std::string_view volume_id) override {
    return c_->RetryFailureGate(ctx, volume_id);
  }
  bool WakeFailureRetry(std::string_view volume_id, std::string_view direction) override {
    return c_->WakeFailureRetry(volume_id, direction);
  }

 private:
  // Shared ownership keeps the coordinator alive as long as the binding exists.
  std::shared_ptr<coordinator::Coordinator> c_;
};

// The queue counters of every volume, read once per call and only when a
// volume first needs them.
class QueueStates {
 public:
  explicit QueueStates(store::DB* db) : db_(db) {}
  // A volume without counters is synced. One failure outranks pending work: Failed 1 with Pending
  // 50 gives sync failed, Failed 0 with Pending 50 gives syncing.
  base::Result<std::string_view> Of(const std::string& volume_id) {
    // An unset optional means not read yet, so an empty result isn't read again. The error of a
    // failed read goes to the caller.
    if (!counts_) {
      auto read = dao::NewRuntimeStatsDAO(db_).SyncStatusCounts(base::Context::Background());
      if (!read.ok()) return read.error();
      counts_ = std::move(*read);
    }
    auto it = counts_->find(volume_id);
    if (it == counts_->end()) return kStatusSynced;
    if (it->second.Failed >= 1) return kStatusSyncFailed;
    if (it->second.Pending <= 0) return kStatusSynced;
    return kStatusSyncing;
  }

 private:
  store::DB* db_;
  std::optional<std::map<std::string, dao::QueueStatusCounts>> counts_;
};

// The volume's root state row; nullopt when there is none.
base::Result<std::optional<model::VolumeRootState>> RootState(store::DB* db, const std::string& volume_id) {
  auto row = dao::VolumeRootStateDAO(db).Get(volume_id);
  if (row.ok()) return std::optional<model::VolumeRootState>(std::move(*row));
  // A missing row is a normal answer and must not fail the whole status call.
  if (base::Is(row.error(), dao::ErrNotFound)) return std::optional<model::VolumeRootState>();
  return row.error();
}

// Accepts the upper-case and lower-case spellings and gives the lower-case word. Any other text
// becomes empty, and the caller then leaves out the occupant's details.
std::string OccupancyWord(std::string_view s) {
  if (s == "OCCUPIED_BY_OTHER_USER" || s == "occupied_by_other_user") return "occupied_by_other_user";
  if (s == "OCCUPIED_BY_OTHER_ORGANIZATION" || s == "occupied_by_other_organization") {
    return "occupied_by_other_organization";
  }
  return {};
}

// Builds log text such as [{v1 true 0} {v2 false 5}]. The doubled braces in the format string are
// fmt's escape for a literal brace.
std::string ItemsText(const std::vector<rpc::VolumeSyncItem>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{{{} {} {}}}", items[i].VolumeID, items[i].Enabled, items[i].InitialSyncPriority);
  }
  return out + "]";
}

}  // namespace

std::shared_ptr<Toggler> BindCoordinator(std::shared_ptr<coordinator::Coordinator> c) {
  return std::make_shared<CoordinatorBinding>(std::move(c));
}
std::shared_ptr<FailureRetryCoordinator> BindRetryCoordinator(std::shared_ptr<coordinator::Coordinator> c) {
  return std::make_shared<CoordinatorBinding>(std::move(c));
}

Controller::Controller(store::DB* db) : db_(db) {}

// Takes the lock exclusively, while Bound takes it shared, so requests don't block one another.
void Controller::Bind(std::shared_ptr<Toggler> tog) {
  std::unique_lock lock(mu_);
  tog_ = std::move(tog);
}

// The caller works on the returned copy: no lock is held during coordinator calls, and a rebind
// midway can't destroy the object in use.
base::Result<std::shared_ptr<Toggler>> Controller::Bound() {
  std::shared_lock lock(mu_);
  if (!tog_) return ErrNotReady;
  return tog_;
}

base::Result<rpc::DeviceSyncStatusResult> Controller::DeviceSyncStatus() {
  BASE_TRY(std::shared_ptr<Toggler> tog, Bound());
  const base::Context bg = base::Context::Background();
  BASE_TRY(coordinator::DeviceSubscription sub, tog->DeviceSubscriptionStatus(bg));
  rpc::DeviceSyncStatusResult out;
  out.Enabled = sub.Enabled;
  out.OccupancyStatus = OccupancyWord(sub.OccupancyStatus);
  // Occupant ids are given only for a recognised occupancy, and the organization name only when
  // another organization holds the device. This comes before the enabled check, so a device that
  // is off still reports its occupant.
  if (!out.OccupancyStatus.empty()) {
    out.OccupiedUserID = sub.OccupiedUserID;
    out.OccupiedAccountID = sub.OccupiedAccountID;
    if (out.OccupancyStatus == "occupied_by_other_organization") {
      out.OccupiedOrganizationName = sub.OccupiedOrganizationName;
    }
  }
  if (!out.Enabled) {
    out.Status = kStatusNotEnabled;
    return out;
  }
  // The cast gives null for a Toggler that doesn't provide a root status, and the check is then
  // skipped.
  if (auto* roots = dynamic_cast<RootStatusProvider*>(tog.get())) {
    coordinator::Coordinator::RootStatus rs = roots->DeviceRootStatus();
    out.RootStatus = rs.Status;
    out.ErrorCode = rs.ErrorCode;
    out.ErrorMessage = rs.ErrorMessage;
    if (!rs.Status.empty() && rs.Status != kRootHealthy) {
      out.Status = kStatusSyncFailed;
      return out;
    }
  }
  BASE_TRY(std::vector<model::VolumeBinding> bindings, dao::VolumeBindingDAO(db_).List());
  QueueStates queues(db_);
  bool failed = false, syncing = false;
  for (const model::VolumeBinding& b : bindings) {
    // A volume counts only when both the stored binding and the coordinator have it enabled, so
    // one that is off can't affect the device's status.
    if (!b.Enabled || !tog->IsVolumeEnabled(b.VolumeID)) continue;
    BASE_TRY(std::optional<model::VolumeRootState> root, RootState(db_, b.VolumeID));
    if (root && !root->RootStatus.empty() && root->RootStatus != kRootHealthy &&
        root->RootStatus != kRootNotMaterialized) {
      // A bad root settles this volume, so its queue counters aren't looked up.
      failed = true;
      continue;
    }
    BASE_TRY(std::string_view q, queues.Of(b.VolumeID));
    failed = failed || q == kStatusSyncFailed;
    syncing = syncing || q == kStatusSyncing;
  }
  // Failed outranks syncing, which outranks synced: volumes that are synced, syncing and failed
  // give failed. With no enabled volume the result is synced.
  out.Status = failed ? kStatusSyncFailed : syncing ? kStatusSyncing : kStatusSynced;
  return out;
}

// Serves the four volume status methods. An ids of nullopt means every stored binding, while an
// empty list means none. The output has one entry per wanted id, in the same order. With refresh
// the coordinator renews the device subscription first, and a failure there ends the call.
base::Result<std::vector<rpc::VolumeSyncStatusResult>> Controller::Statuses(
    const std::optional<std::vector<std::string>>& ids, bool refresh) {
  BASE_TRY(std::shared_ptr<Toggler> tog, Bound());
  bool device;
  if (refresh) {
    BASE_TRY(device, tog->RefreshDeviceSubscription(base::Context::Background()));
  } else {
    device = tog->IsDeviceSubscribed();
  }
  BASE_TRY(std::vector<model::VolumeBinding> bindings, dao::VolumeBindingDAO(db_).List());
  std::map<std::string, const model::VolumeBinding*> by_id;
  // The pointers lead into bindings, so that vector must not change until the loop below is done.
  for (const model::VolumeBinding& b : bindings) by_id.emplace(b.VolumeID, &b);
  std::vector<std::string> wanted;
  if (ids) {
    wanted = *ids;
  } else {
    for (const model::VolumeBinding& b : bindings) wanted.push_back(b.VolumeID);
  }
  // Set only when the device root is in a bad state. It then stands in for the root state of every
  // volume, and their own rows aren't read.
  std::optional<coordinator::Coordinator::RootStatus> sync_root;
  if (auto* roots = dynamic_cast<RootStatusProvider*>(tog.get())) {
    coordinator::Coordinator::RootStatus rs = roots->DeviceRootStatus();
    if (!rs.Status.empty() && rs.Status != kRootHealthy) sync_root = rs;
  }
  QueueStates queues(db_);
  std::vector<rpc::VolumeSyncStatusResult> out;
  out.reserve(wanted.size());
  for (const std::string& id : wanted) {
    rpc::VolumeSyncStatusResult r;
    r.VolumeID = id;
    r.Enabled = tog->IsVolumeEnabled(id);
    auto b = by_id.find(id);
    const model::VolumeBinding* binding = b == by_id.end() ? nullptr : b->second;
    if (binding) r.LocalPath = binding->LocalRoot;
    if (sync_root) {
      r.RootStatus = sync_root->Status;
      r.ErrorCode = sync_root->ErrorCode;
      r.ErrorMessage = sync_root->ErrorMessage;
    } else {
      BASE_TRY(std::optional<model::VolumeRootState> root, RootState(db_, id));
      // For not_materialized the root fields stay empty, so the volume goes on to the worker and
      // queue checks instead of failing.
      if (root && root->RootStatus != kRootNotMaterialized) {
        r.RootStatus = root->RootStatus;
        r.ErrorCode = root->ErrorCode;
        r.ErrorMessage = root->ErrorMessage;
      }
    }
    // This test comes first, so a volume that is off reports not enabled even with a bad root,
    // though the root fields filled in above remain in its result. An id without a binding ends
    // here as well.
    if (!device || !r.Enabled || !binding || !binding->Enabled) {
      r.Status = kStatusNotEnabled;
    } else if (!r.RootStatus.empty() && r.RootStatus != kRootHealthy) {
      r.Status = kStatusSyncFailed;
    } else if (tog->IsVolumeWorkerFailed(id)) {
      // A failed worker outranks the queue counters, which aren't looked up in this case.
      r.Status = kStatusSyncFailed;
    } else {
      BASE_TRY(std::string_view q, queues.Of(id));
      r.Status = q;
    }
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<rpc::VolumeSyncStatusResult> Controller::VolumeSyncStatus(std::string_view volume_id) {
  BASE_TRY(auto list, Statuses(std::vector<std::string>{std::string(volume_id)}, true));
  // One id in gives one entry out, even for an unknown volume, so front() always has an element
  // once the call has succeeded.
  return std::move(list.front());
}

base::Result<std::vector<rpc::VolumeSyncStatusResult>> Controller::VolumeSyncStatuses() {
  return Statuses(std::nullopt, true);
}

base::Result<rpc::VolumeSyncStatusResult> Controller::CachedVolumeSyncStatus(std::string_view volume_id) {
  BASE_TRY(auto list, Statuses(std::vector<std::string>{std::string(volume_id)}, false));
  return std::move(list.front());
}

base::Result<std::vector<rpc::VolumeSyncStatusResult>> Controller::CachedVolumeSyncStatuses(
    const std::vector<std::string>& volume_ids) {
  // The list is passed as a set optional, so an empty one gives an empty result, not every volume.
  return Statuses(volume_ids, false);
}

base::Result<bool> Controller::CachedDeviceSyncEnabled() {
  BASE_TRY(std::shared_ptr<Toggler> tog, Bound());
  return tog->IsDeviceSubscribed();
}

base::Result<bool> Controller::SetDeviceSync(bool enabled) {
  BASE_TRY(std::shared_ptr<Toggler> tog, Bound());
  return tog->SetDeviceSubscription(base::Context::Background(), enabled);
}

base::Result<rpc::VolumeSyncResult> Controller::SetVolumeSync(std::string_view volume_id, bool enabled,
                                                              int64_t initial_sync_priority) {
  BASE_TRY(std::shared_ptr<Toggler> tog, Bound());
  logs::Infof("[sync-control] set volume sync request volume_id={} requested_enabled={}", volume_id, enabled);
  // Sends a list of one item, so single and batch requests take the same path in the coordinator.
  if (base::Error err = tog->SetVolumeSyncItems({{std::string(volume_id), enabled, initial_sync_priority}})) {
    logs::Warnf("[sync-control] set volume sync failed volume_id={} requested_enabled={} err={}", volume_id, enabled,
                err);
    return err;
  }
  logs::Infof("[sync-control] set volume sync succeeded volume_id={} actual_enabled={}", volume_id, enabled);
  // Echoes the requested value; nothing is read back from the coordinator.
  return rpc::VolumeSyncResult{std::string(volume_id), enabled};
}

base::Result<std::vector<rpc::VolumeSyncResult>> Controller::SetVolumeSyncBatch(
    const std::vector<rpc::VolumeSyncItem>& items) {
  BASE_TRY(std::shared_ptr<Toggler> tog, Bound());
  const std::string text = ItemsText(items);
  logs::Infof("[sync-control] set volume sync request items={}", text);
  // The whole list goes out in one call, so an error stands for the batch and no results per item
  // are returned.
  if (base::Error err = tog->SetVolumeSyncItems(items)) {
    logs::Warnf("[sync-control] set volume sync failed items={} err={}", text, err);
    return err;
  }
  std::vector<rpc::VolumeSyncResult> out;
  std::set<std::string> seen;
  for (const rpc::VolumeSyncItem& it : items) {
    // One result per volume, in order of first appearance; a repeated id is reported with the
    // Enabled value of its first item.
    if (seen.insert(it.VolumeID).second) out.push_back({it.VolumeID, it.Enabled});
  }
  logs::Infof("[sync-control] set volume sync succeeded items={}", text);
  return out;
}

}  // namespace orveldrive::synccontrol
