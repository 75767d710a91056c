// Fixtures of the sync control tests: a real ledger, and a coordinator
// stand-in whose answers the test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "orvel-drive/client/core/synccontrol/synccontrol.h"
#include "orvel-drive/client/internal/store/dao/dao_test_util.h"
#include "orvel-drive/client/internal/store/dao/volume_binding.h"

namespace orveldrive::synccontrol::testutil {

// One object plays all three coordinator interfaces, so the status, root and retry answers come
// from a single state. Methods take mu, but the fields are public and tests set them directly; a
// test with calls running on other threads must hold mu while it does so.
class FakeToggler final : public Toggler, public RootStatusProvider, public FailureRetryCoordinator {
 public:
  base::Result<coordinator::DeviceSubscription> DeviceSubscriptionStatus(const base::Context&) override {
    std::lock_guard lock(mu);
    if (status_error) return status_error;
    return subscription;
  }
  bool IsDeviceSubscribed() override {
    std::lock_guard lock(mu);
    return subscription.Enabled;
  }
  bool IsVolumeEnabled(std::string_view id) override {
    std::lock_guard lock(mu);
    return enabled.count(std::string(id)) > 0;
  }
  bool IsVolumeWorkerFailed(std::string_view id) override {
    std::lock_guard lock(mu);
    return failed_workers.count(std::string(id)) > 0;
  }
  base::Result<bool> RefreshDeviceSubscription(const base::Context&) override {
    std::lock_guard lock(mu);
    // Counted before the error check, so a failed refresh still counts as a request to the
    // backend.
    ++refreshes;
    if (refresh_error) return refresh_error;
    return subscription.Enabled;
  }
  base::Result<bool> SetDeviceSubscription(const base::Context&, bool on) override {
    std::lock_guard lock(mu);
    // Shares status_error with DeviceSubscriptionStatus, so setting it makes both calls fail.
    if (status_error) return status_error;
    // Stores the outcome and returns it, so later reads agree with the answer. With on true and
    // refuse true, both are false.
    return subscription.Enabled = on && !refuse;
  }
  base::Error SetVolumeSyncItems(const std::vector<rpc::VolumeSyncItem>& items) override {
    std::lock_guard lock(mu);
    // A rejected batch is not recorded, so switched.back() remains the last accepted one.
    if (switch_error) return switch_error;
    switched.push_back(items);
    return {};
  }
  coordinator::Coordinator::RootStatus DeviceRootStatus() override {
    std::lock_guard lock(mu);
    return root;
  }
  base::Result<coordinator::FailureRetryGate> RetryFailureGate(const base::Context&, std::string_view id) override {
    std::lock_guard lock(mu);
    ++gate_calls[std::string(id)];
    if (gate_error) return gate_error;
    auto it = gates.find(std::string(id));
    // A volume without an entry in gates gets this fixed gate, so a test needs to list just the
    // volumes that should differ.
    return it == gates.end() ? coordinator::FailureRetryGate{true, false, true, false, false} : it->second;
  }
  bool WakeFailureRetry(std::string_view id, std::string_view direction) override {
    std::lock_guard lock(mu);
    // Recorded as "id:direction" even when the wake is then refused, so wakes lists attempts, not
    // successes.
    wakes.push_back(std::string(id) + ":" + std::string(direction));
    return !wake_refused.count(std::string(id));
  }

  std::mutex mu;
  coordinator::DeviceSubscription subscription{.Enabled = true};
  base::Error status_error, refresh_error, switch_error, gate_error;
  bool refuse = false;
  std::set<std::string> enabled, failed_workers, wake_refused;
  coordinator::Coordinator::RootStatus root{"healthy", "", ""};
  // One entry per accepted call, holding that call's whole item list.
  std::vector<std::vector<rpc::VolumeSyncItem>> switched;
  std::map<std::string, coordinator::FailureRetryGate> gates;
  std::map<std::string, int> gate_calls;
  std::vector<std::string> wakes;
  int refreshes = 0;
};

// Adds short writers for the ledger rows that the sync status is derived from.
class ControlTest : public dao::testing::LedgerTest {
 protected:
  void Bind(const std::string& id, bool enabled, const std::string& root) {
    model::VolumeBinding b;
    b.VolumeID = id;
    b.VolumeName = "v" + id;
    b.LocalRoot = root;
    b.Enabled = enabled;
    b.Status = "active";
    b.VolumePrefixPath = "p/" + id;
    b.BusinessLine = "drive";
    b.TenantID = "t";
    // Moves the test clock on by a millisecond so that successive bindings are not written at the
    // same instant.
    clock_.Advance(std::chrono::milliseconds(1));
    // The error converts to true when set. A failed ASSERT leaves this helper but not the calling
    // test, which runs on with the failure recorded.
    ASSERT_FALSE(dao::VolumeBindingDAO(db_.get()).Upsert(b));
  }
  void RootState(const std::string& id, const std::string& status, const std::string& code = "",
                 const std::string& message = "") {
    model::VolumeRootState s;
    s.VolumeID = id;
    s.RootStatus = status;
    s.ErrorCode = code;
    s.ErrorMessage = message;
    ASSERT_FALSE(dao::VolumeRootStateDAO(db_.get()).Upsert(s));
  }
  void Queue(const std::string& id, int64_t pending_uploads, int64_t pending_applies, int64_t upload_errors,
             int64_t apply_errors) {
    auto pool = sql();
    // Replaces the volume's row, so the counts are set and not added up; a call with four zeros
    // clears the queue.
    dao::testing::MustExec(pool,
                           "INSERT OR REPLACE INTO volume_queue_stats(volume_id, pending_upload_count, "
                           "pending_apply_count, upload_error_count, apply_error_count) VALUES (?, ?, ?, ?, ?)",
                           {id, pending_uploads, pending_applies, upload_errors, apply_errors});
  }
};

}  // namespace orveldrive::synccontrol::testutil
