/*
 * Retries failed sync tasks on request and reports an outcome for each. RetrySyncFailures first
 * loads the rows, either all failed ones or those named by history id, then takes them one by one
 * through checks that end in a skip reason or in a stored retry and a wake-up. The coordinator is
 * shared under mu_ and fetched anew for each row, while a volume's gate answer is kept for the
 * whole call.
 */
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "orvel-drive/client/core/synccontrol/synccontrol.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/sync_failure.h"

namespace orveldrive::synccontrol {
namespace {

// A failed question is cached too, so a volume whose gate gives an error isn't asked again for its
// other rows.
struct GateResult {
  coordinator::FailureRetryGate gate;
  base::Error err;
};

}  // namespace

FailureRetryController::FailureRetryController(store::DB* db, std::function<int64_t()> now_ms)
    : db_(db), now_ms_(std::move(now_ms)) {}

void FailureRetryController::Bind(std::shared_ptr<FailureRetryCoordinator> coord) {
  std::unique_lock lock(mu_);
  coord_ = std::move(coord);
}

std::shared_ptr<FailureRetryCoordinator> FailureRetryController::Bound() {
  std::shared_lock lock(mu_);
  return coord_;
}

int64_t FailureRetryController::Now() const {
  return now_ms_ ? now_ms_() : base::UnixMillis(base::SystemClock().Now());
}

base::Result<rpc::RetrySyncFailuresResult> FailureRetryController::RetrySyncFailures(
    const rpc::RetrySyncFailuresRequest& req) {
  if (!Bound()) return ErrNotReady;
  dao::SyncFailureDAO failures(*db_);

  std::vector<model::SyncFailure> rows;
  if (req.All.value_or(false)) {
    BASE_TRY(rows, failures.ListFailed());
  } else {
    std::set<std::string> seen;
    for (const std::string& id : req.HistoryIDs) {
      if (!seen.insert(id).second) continue;
      auto row = failures.GetByHistoryID(id);
      if (row.ok()) {
        rows.push_back(std::move(*row));
      } else if (base::Is(row.error(), dao::ErrNotFound)) {
        // An unknown id becomes a row holding only its HistoryID; the empty TaskID then makes
        // retry_one answer not_found.
        model::SyncFailure missing;
        missing.HistoryID = id;
        rows.push_back(std::move(missing));
      } else {
        // Any other read error ends the call before a task has been touched.
        return row.error();
      }
    }
  }

  std::map<std::string, GateResult> gates;
  auto retry_one = [&](const model::SyncFailure& f) {
    rpc::RetrySyncFailureItem item;
    item.HistoryID = f.HistoryID;
    item.Skipped = true;
    if (f.HistoryID.empty() || f.TaskID.empty()) {
      item.Reason = "not_found";
      return item;
    }
    if (f.State != "failed") {
      item.Reason = "retrying";
      return item;
    }
    // Conflicts stop here, before the gate is asked, and their rows stay as they are.
    if (f.ErrorCode == "version_conflict" || f.ErrorCode == "local_version_conflict") {
      item.Reason = "not_retryable";
      return item;
    }
    std::shared_ptr<FailureRetryCoordinator> coord = Bound();
    if (!coord) {
      item.Reason = "unavailable";
      return item;
    }
    auto cached = gates.find(f.VolumeID);
    if (cached == gates.end()) {
      GateResult g;
      auto asked = coord->RetryFailureGate(base::Context::Background(), f.VolumeID);
      if (asked.ok()) {
        g.gate = *asked;
      } else {
        g.err = asked.error();
      }
      cached = gates.emplace(f.VolumeID, std::move(g)).first;
    }
    const GateResult& g = cached->second;
    if (g.err) {
      item.Reason = "unavailable";
      return item;
    }
    if (!g.gate.VolumeExists) {
      if (!g.gate.Authoritative) {
        item.Reason = "volume_unavailable";
      } else {
        // Rows are deleted only on an authoritative answer. An Error is true on failure, so a
        // failed delete reports unavailable. Other rows of this volume are already in memory and
        // still get their own item.
        item.Reason = failures.DeleteByVolume(f.VolumeID) ? "unavailable" : "volume_not_found";
      }
      return item;
    }
    if (!g.gate.DeviceEnabled || !g.gate.VolumeEnabled) {
      item.Reason = failures.MarkSyncDisabled(f.TaskID, Now()) ? "unavailable" : "sync_disabled";
      return item;
    }
    if (!g.gate.WorkerRunning) {
      item.Reason = "worker_unavailable";
      return item;
    }
    auto retried = failures.RetryTask(f.TaskID, Now());
    if (!retried.ok()) {
      item.Reason = "unavailable";
      return item;
    }
    if (!*retried) {
      item.Reason = "task_obsolete";
      return item;
    }
    item.Accepted = true;
    item.Skipped = false;
    // Comes after RetryTask, so the retry is stored before the worker is woken. A refused wake-up
    // leaves the item accepted and only adds a reason.
    if (!coord->WakeFailureRetry(f.VolumeID, f.Direction)) item.Reason = "accepted_waiting_worker";
    return item;
  };

  rpc::RetrySyncFailuresResult out;
  out.Items.reserve(rows.size());
  for (const model::SyncFailure& f : rows) {
    out.Items.push_back(retry_one(f));
    if (out.Items.back().Accepted) {
      ++out.AcceptedCount;
    } else {
      ++out.SkippedCount;
    }
  }
  return out;
}

}  // namespace orveldrive::synccontrol
