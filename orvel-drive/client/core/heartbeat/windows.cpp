// The collector's pending observability windows and their JSON forms.
#include <string>
#include <utility>

#include "orvel-drive/client/core/heartbeat/collector.h"

namespace orveldrive::heartbeat {
namespace {

using base::ordered_json;

// Written as a string, a 64-bit value stays exact for JSON readers that hold numbers as doubles,
// which cannot represent 9007199254740993, for example.
std::string Dec(int64_t v) { return std::to_string(v); }

}  // namespace

base::ordered_json RequestMetricsJSON(const windowmetrics::Snapshot& s) {
  ordered_json j;
  j["window_started_at_ms"] = Dec(s.StartedAtMs);
  j["window_ended_at_ms"] = Dec(s.EndedAtMs);
  ordered_json metrics = ordered_json::array();
  for (const windowmetrics::Entry& e : s.Entries) {
    ordered_json m;
    m["target"] = windowmetrics::String(e.Key.Target);
    m["operation"] = windowmetrics::String(e.Key.Operation);
    m["outcome"] = windowmetrics::String(e.Key.Outcome);
    m["request_count"] = Dec(e.RequestCount);
    m["error_count"] = Dec(e.ErrorCount);
    m["latency_sum_ms"] = Dec(e.LatencySumMs);
    m["latency_max_ms"] = Dec(e.LatencyMaxMs);
    // Zero is expressed by leaving the field out, as with dropped_observations below. The metrics
    // array is present even when empty, which happens when a window holds nothing but dropped
    // observations.
    if (e.TransferredBytes > 0) m["transferred_bytes"] = Dec(e.TransferredBytes);
    metrics.push_back(std::move(m));
  }
  j["metrics"] = std::move(metrics);
  if (s.DroppedObservations > 0) j["dropped_observations"] = Dec(s.DroppedObservations);
  return j;
}

std::optional<base::ordered_json> SyncWorkMetricsJSON(const syncwork::Snapshot& s) {
  // A start of 0 marks a snapshot with no window, which is different from a window without works.
  if (s.PeriodStartedAtMs == 0) return std::nullopt;
  ordered_json j;
  j["period_started_at_ms"] = Dec(s.PeriodStartedAtMs);
  j["period_ended_at_ms"] = Dec(s.PeriodEndedAtMs);
  if (s.Works.empty()) {
    // A window without works carries null here, not the empty array that the request and SQLite
    // forms use.
    j["works"] = nullptr;
    return j;
  }
  ordered_json works = ordered_json::array();
  for (const syncwork::Work& w : s.SortedWorks()) {
    ordered_json o;
    o["kind"] = static_cast<int32_t>(w.Kind);
    o["source"] = static_cast<int32_t>(w.Source);
    o["enqueued"] = Dec(w.Enqueued);
    o["started"] = Dec(w.Started);
    o["succeeded"] = Dec(w.Succeeded);
    o["deferred"] = Dec(w.Deferred);
    o["retryable_failed"] = Dec(w.RetryableFailed);
    o["terminal_failed"] = Dec(w.TerminalFailed);
    o["latency_sum_ms"] = Dec(w.LatencySumMs);
    o["latency_max_ms"] = Dec(w.LatencyMaxMs);
    o["active"] = w.Active;
    works.push_back(std::move(o));
  }
  j["works"] = std::move(works);
  return j;
}

base::ordered_json SQLiteMetricsJSON(const store::SQLiteMetricsSnapshot& window, const store::SQLiteWALSnapshot& wal) {
  ordered_json j;
  j["window_started_at_ms"] = Dec(window.WindowStartedAtMs);
  j["window_ended_at_ms"] = Dec(window.WindowEndedAtMs);
  j["pool_wait_count"] = Dec(window.PoolWaitCount);
  j["pool_wait_ms"] = Dec(window.PoolWaitMs);
  ordered_json ops = ordered_json::array();
  for (const store::SQLiteOperationStats& op : window.Operations) {
    ordered_json o;
    o["operation"] = store::SQLiteOperationName(op.Operation);
    o["count"] = Dec(op.Count);
    o["error_count"] = Dec(op.ErrorCount);
    o["latency_sum_ms"] = Dec(op.LatencySumMs);
    o["latency_max_ms"] = Dec(op.LatencyMaxMs);
    o["slow_100ms_count"] = Dec(op.Slow100Ms);
    o["slow_1s_count"] = Dec(op.Slow1S);
    o["slow_5s_count"] = Dec(op.Slow5S);
    ops.push_back(std::move(o));
  }
  j["operations"] = std::move(ops);
  // The WAL reading is a state at one moment, not part of the window, so it has its own timestamp
  // and is left out until one has been observed.
  if (wal.ObservedAtMs > 0) {
    ordered_json r;
    r["observed_at_ms"] = Dec(wal.ObservedAtMs);
    r["configured_max_read_connections"] = wal.ConfiguredMaxReadConnections;
    r["target_read_connections"] = wal.ReadPoolTarget;
    r["active_read_connections"] = wal.ReadPoolRouted;
    r["wal_bytes"] = Dec(wal.WALBytes);
    r["checkpoint_busy"] = Dec(wal.CheckpointBusy);
    r["log_frames"] = Dec(wal.LogFrames);
    r["checkpointed_frames"] = Dec(wal.CheckpointedFrames);
    r["uncheckpointed_frames"] = Dec(wal.UncheckpointedFrames);
    r["guard_state"] = wal.GuardState;
    if (!wal.GuardReason.empty()) r["guard_reason"] = wal.GuardReason;
    j["runtime"] = std::move(r);
  }
  return j;
}

std::optional<base::ordered_json> ProcessResourceWindowJSON(const processresources::Snapshot& s) {
  if (s.PeriodStartedAtMs == 0) return std::nullopt;
  ordered_json j;
  j["window_started_at_ms"] = Dec(s.PeriodStartedAtMs);
  j["window_ended_at_ms"] = Dec(s.PeriodEndedAtMs);
  j["process_cpu_time_delta_ms"] = Dec(s.ProcessCPUTimeDeltaMs);
  j["wall_time_delta_ms"] = Dec(s.WallTimeDeltaMs);
  j["logical_cpu_count"] = s.LogicalCPUCount;
  j["running_task_count"] = s.TaskCount;
  j["heap_alloc_bytes"] = Dec(s.HeapAllocBytes);
  j["heap_inuse_bytes"] = Dec(s.HeapInuseBytes);
  j["gc_pause_delta_ms"] = Dec(s.GCPauseDeltaMs);
  j["gc_cycles_delta"] = Dec(s.GCCyclesDelta);
  j["watcher_registered_count"] = Dec(s.WatcherRegisteredCount);
  j["watcher_add_failures_delta"] = Dec(s.WatcherAddFailuresDelta);
  // Left out when the free space is unknown, so a reader can tell that from a disk with 0 bytes
  // available.
  if (s.SyncRootAvailableBytes) j["sync_root_available_bytes"] = Dec(*s.SyncRootAvailableBytes);
  return j;
}

// Moves measurements from their sources into the pending windows, where they stay until
// acknowledged or handed back. A failed take of the request metrics returns before sync work is
// touched, and what was already pending is kept.
base::Error Collector::RefreshObservabilitySnapshot(int64_t now_ms) {
  std::shared_ptr<const RuntimeSnapshot> snap = CurrentRuntimeSnapshot();
  std::lock_guard lock(observation_mu_);
  // A pending window is not replaced or extended, so a beat after a failed one sends the same
  // window with the same bounds. New observations wait in the source for the next take.
  if (!request_window_ && Metrics) {
    base::Result<windowmetrics::Snapshot> taken = Metrics->TakeAt(now_ms);
    if (!taken.ok()) return base::Errorf("take request metrics: {}", taken.error());
    if (!taken->Entries.empty() || taken->DroppedObservations > 0) {
      request_window_ = std::move(*taken);
    } else {
      (void)Metrics->Ack(*taken);
    }
  }
  // New sync work is taken only when no volume has a window left. With windows pending for volumes
  // A and B, acknowledging A alone takes nothing new until B is gone too.
  if (sync_work_windows_.empty() && SyncWorkMetrics && snap) {
    for (const dao::VolumeRuntimeCounts& row : snap->VolumeRows) {
      syncwork::Snapshot w = SyncWorkMetrics->TakeVolume(row.VolumeID, now_ms);
      if (w.PeriodStartedAtMs != 0) sync_work_windows_[row.VolumeID] = std::move(w);
    }
  }
  return {};
}

// Hands the windows of volumes outside the chosen set back to their source, so their counts are
// not lost. With A and B pending and only A chosen, B goes to RetryVolume and leaves the map.
void Collector::RetainSyncWorkWindows(const std::set<std::string>& chosen) {
  std::lock_guard lock(observation_mu_);
  for (auto it = sync_work_windows_.begin(); it != sync_work_windows_.end();) {
    if (chosen.count(it->first)) {
      ++it;
      continue;
    }
    if (SyncWorkMetrics) SyncWorkMetrics->RetryVolume(it->first, it->second);
    // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
    it = sync_work_windows_.erase(it);
  }
}

// Returns copies, so the request keeps a fixed record of what it carried while the pending windows
// remain for a possible resend.
ObservabilitySnapshot Collector::TakeObservabilitySnapshot() {
  std::lock_guard lock(observation_mu_);
  return ObservabilitySnapshot{request_window_, sync_work_windows_};
}

void Collector::FillObservability(BuiltRequest& out, const std::set<std::string>& chosen) {
  // Must come before the snapshot is taken, or Observed would list windows of volumes that the
  // request leaves out, and a successful beat would then drop them unsent.
  RetainSyncWorkWindows(chosen);
  out.Observed = TakeObservabilitySnapshot();
  if (out.Observed.RequestWindow) out.Request.RequestMetrics = RequestMetricsJSON(*out.Observed.RequestWindow);
  if (Resources) {
    if (std::optional<processresources::Snapshot> s = Resources->Snapshot()) {
      out.Request.ProcessResourceWindow = ProcessResourceWindowJSON(*s);
      // Moved only after its JSON is built. Beat passes this copy back to acknowledge exactly the
      // window that was sent.
      out.Resources = std::move(s);
    }
  }
  if (SQLite) {
    const store::SQLiteWALSnapshot wal = SQLite->SQLiteWALStatus();
    if (std::optional<store::SQLiteMetricsSnapshot> window = SQLite->SQLiteMetricsSnapshot()) {
      out.Request.SQLiteMetrics = SQLiteMetricsJSON(*window, wal);
      out.SQLiteWindow = std::move(window);
    } else if (wal.ObservedAtMs > 0) {
      store::SQLiteMetricsSnapshot empty;
      empty.WindowStartedAtMs = wal.ObservedAtMs;
      empty.WindowEndedAtMs = wal.ObservedAtMs;
      out.Request.SQLiteMetrics = SQLiteMetricsJSON(empty, wal);
    }
  }
}

void Collector::AckObservabilitySnapshot(const ObservabilitySnapshot& sent) {
  std::lock_guard lock(observation_mu_);
  // Both bounds must match before the window is released, so an answer for an older window cannot
  // drop a newer one: an acknowledgement of 1000 to 31000 leaves a pending 31000 to 61000 alone.
  if (sent.RequestWindow && request_window_ && sent.RequestWindow->StartedAtMs == request_window_->StartedAtMs &&
      sent.RequestWindow->EndedAtMs == request_window_->EndedAtMs) {
    if (Metrics) (void)Metrics->Ack(*request_window_);
    request_window_.reset();
  }
  for (const auto& [volume, window] : sent.SyncWork) {
    auto it = sync_work_windows_.find(volume);
    if (it != sync_work_windows_.end() && it->second.PeriodStartedAtMs == window.PeriodStartedAtMs &&
        it->second.PeriodEndedAtMs == window.PeriodEndedAtMs) {
      // Dropping the entry is enough here; once the map is empty, the next refresh takes new
      // windows.
      sync_work_windows_.erase(it);
    }
  }
}

}  // namespace orveldrive::heartbeat
