#include "orvel-drive/client/core/heartbeat/collector.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::heartbeat {
namespace {

constexpr int kMaxVolumeStatsLimit = 1000;

// A volume row with what selection needs beside its wire form.
struct Row {
  VolumeStats stats;
  std::string id;  // the ledger's volume id text
  int priority = 3;
};

std::optional<int64_t> ParseVolumeID(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1) return std::nullopt;
  return v;
}

VolumeState StateCode(const std::map<std::string, std::string>& states, const std::string& id) {
  auto it = states.find(id);
  if (it == states.end()) return VolumeState::kStopped;
  if (it->second == "running") return VolumeState::kRunning;
  if (it->second == "paused") return VolumeState::kPaused;
  if (it->second == "stopped") return VolumeState::kStopped;
  if (it->second == "error") return VolumeState::kError;
  return VolumeState::kUnknown;
}

// Whole seconds from at_ms to now_ms, rounded down; 0 unless at_ms is a
// time in the past.
int64_t AgeSeconds(int64_t at_ms, int64_t now_ms) {
  if (at_ms <= 0 || at_ms >= now_ms) return 0;
  return (now_ms - at_ms) / 1000;
}

struct Diagnosis {
  std::string reason, stage;
  int64_t age = 0;
};

// stuck is the row's stuck change count as reported (0 unless enabled and
// running).
Diagnosis Diagnose(const dao::VolumeRuntimeCounts& r, int64_t stuck, VolumeState state, bool enabled,
                   const std::string& root_status,
                   const model::VolumeRootState* root, const runtimepolicy::Policy& p, int64_t now_ms) {
  if (root_status == "missing" || root_status == "unavailable") return {"sync_root_" + root_status, "reconcile"};
  if (root && root->RootStatus == "missing" && root->ErrorCode == "local_volume_root_missing") {
    return {root->ErrorCode, "reconcile"};
  }
  if (root && root->RootStatus == "tampered" && root->ErrorCode == "local_volume_root_tampered") {
    return {root->ErrorCode, "reconcile"};
  }
  if (!enabled || !p.ClientEnabled || state == VolumeState::kPaused) return {"sync_disabled", "reconcile"};
  if (state == VolumeState::kError) return {"worker_stopped", "reconcile"};
  if (state != VolumeState::kRunning) return {};
  if (stuck > 0) return {"pull_stuck", "pull", AgeSeconds(r.OldestStuckAtMs, now_ms)};
  if (r.ErrorFileCount >= p.ContinuousFailureThreshold) {
    if (r.PendingApplyCount > 0) return {"continuous_failure", "apply", AgeSeconds(r.OldestApplyAtMs, now_ms)};
    return {"continuous_failure", "upload", AgeSeconds(r.OldestUploadAtMs, now_ms)};
  }
  const int64_t backlog = int64_t{p.UploadApplyBacklogThresholdSeconds};
  if (r.PendingApplyCount > 0 && AgeSeconds(r.OldestApplyAtMs, now_ms) >= backlog) {
    return {"queue_backlogged", "apply", AgeSeconds(r.OldestApplyAtMs, now_ms)};
  }
  if (r.PendingUploadCount > 0 && AgeSeconds(r.OldestUploadAtMs, now_ms) >= backlog) {
    return {"queue_backlogged", "upload", AgeSeconds(r.OldestUploadAtMs, now_ms)};
  }
  if (r.PendingScanCount > 0 && AgeSeconds(r.OldestScanAtMs, now_ms) >= int64_t{p.ScanBacklogThresholdSeconds}) {
    return {"queue_backlogged", "scan", AgeSeconds(r.OldestScanAtMs, now_ms)};
  }
  return {};
}

std::optional<VolumeDiagnostic> DiagnosticFromRow(const dao::VolumeRuntimeCounts& r, int64_t new_error_files) {
  if (r.LastProgressAtMs <= 0 && r.LastFailureAtMs <= 0) return std::nullopt;
  VolumeDiagnostic d;
  if (r.LastProgressAtMs > 0 && !r.LastProgressKind.empty()) {
    d.LastProgressAtMs = r.LastProgressAtMs;
    d.LastProgressKind = r.LastProgressKind;
  }
  if (r.LastFailureAtMs > 0 && !r.LastFailureCode.empty() && !r.LastFailureStage.empty()) {
    d.LastFailureCode = r.LastFailureCode;
    d.LastFailureStage = r.LastFailureStage;
    d.LastFailureAtMs = r.LastFailureAtMs;
    d.RetryState = r.RetryState;
    if (r.FailureSinceAtMs > 0) d.FailureSinceAtMs = r.FailureSinceAtMs;
    if (new_error_files > 0) d.NewErrorFileCount = new_error_files;
  }
  return d;
}

int Priority(const VolumeStats& v) {
  if (v.State == VolumeState::kError) return 0;
  if (!v.ReasonCode.empty() && v.ReasonCode != "sync_disabled") return 1;
  if (v.ErrorFileCount > 0) return 2;
  return 3;
}

bool Unhealthy(const Row& r) { return r.priority <= 2; }

struct Selection {
  std::vector<const Row*> rows;
  VolumeStatsCoverage coverage;
};

base::Result<Selection> SelectPlain(const std::vector<Row>& rows, int32_t limit) {
  if (limit < 1 || limit > kMaxVolumeStatsLimit) {
    return base::Errorf("heartbeat volume stats limit out of range: {}", limit);
  }
  std::vector<const Row*> sorted;
  sorted.reserve(rows.size());
  for (const Row& r : rows) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Row* a, const Row* b) {
    if (a->priority != b->priority) return a->priority < b->priority;
    if (a->stats.OldestPendingAgeSeconds != b->stats.OldestPendingAgeSeconds) {
      return a->stats.OldestPendingAgeSeconds > b->stats.OldestPendingAgeSeconds;
    }
    if (a->stats.ErrorFileCount != b->stats.ErrorFileCount) return a->stats.ErrorFileCount > b->stats.ErrorFileCount;
    return a->id < b->id;
  });
  Selection out;
  out.coverage.VolumeStatsLimit = limit;
  if (sorted.size() <= static_cast<size_t>(limit)) {
    out.rows = std::move(sorted);
    return out;
  }
  int64_t unhealthy = 0, error_files = 0;
  for (size_t i = static_cast<size_t>(limit); i < sorted.size(); ++i) {
    if (Unhealthy(*sorted[i])) ++unhealthy;
    error_files += std::max<int64_t>(sorted[i]->stats.ErrorFileCount, 0);
  }
  BASE_TRY(out.coverage.OmittedUnhealthyVolumeCount, CheckedInt32(unhealthy, "omitted_unhealthy_volume_count"));
  out.coverage.OmittedVolumeCount = static_cast<int32_t>(sorted.size() - static_cast<size_t>(limit));
  out.coverage.OmittedErrorFileCount = error_files;
  sorted.resize(static_cast<size_t>(limit));
  out.rows = std::move(sorted);
  return out;
}

base::Result<Selection> SelectForTargets(const std::vector<Row>& rows, const runtimepolicy::Policy& p,
                                         base::Time now) {
  BASE_TRY(Selection plain, SelectPlain(rows, p.HeartbeatVolumeStatsLimit));
  const runtimepolicy::DiagnosticSamplingConfig& s = p.DiagnosticSampling;
  std::vector<std::string> targets;
  for (int i = 0; s.TargetVolumeID(i); ++i) targets.push_back(std::to_string(*s.TargetVolumeID(i)));
  if (!s.ActiveAt(now) || targets.empty() || static_cast<size_t>(p.HeartbeatVolumeStatsLimit) < targets.size()) {
    return plain;
  }
  auto is_target = [&](const Row* r) { return std::find(targets.begin(), targets.end(), r->id) != targets.end(); };
  for (const std::string& t : targets) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.id == t; });
    if (row == rows.end()) continue;
    if (std::find(plain.rows.begin(), plain.rows.end(), &*row) != plain.rows.end()) continue;
    auto victim = std::find_if(plain.rows.rbegin(), plain.rows.rend(), [&](const Row* r) { return !is_target(r); });
    if (victim != plain.rows.rend()) *victim = &*row;
  }
  std::stable_sort(plain.rows.begin(), plain.rows.end(), [](const Row* a, const Row* b) {
    if (a->priority != b->priority) return a->priority < b->priority;
    return a->id < b->id;
  });
  std::set<const Row*> chosen(plain.rows.begin(), plain.rows.end());
  int64_t unhealthy = 0, error_files = 0;
  for (const Row& r : rows) {
    if (chosen.count(&r)) continue;
    if (Unhealthy(r)) ++unhealthy;
    error_files += std::max<int64_t>(r.stats.ErrorFileCount, 0);
  }
  BASE_TRY(plain.coverage.OmittedUnhealthyVolumeCount, CheckedInt32(unhealthy, "omitted_unhealthy_volume_count"));
  plain.coverage.OmittedVolumeCount = static_cast<int32_t>(rows.size() - plain.rows.size());
  plain.coverage.OmittedErrorFileCount = error_files;
  return plain;
}

}  // namespace

void Limiters::Apply(const runtimepolicy::Policy& p) const {
  if (!Upload || !Download || !TreeScan) return;
  int32_t up = 0, down = 0, tree = 0;
  if (p.ClientEnabled) {
    up = p.MaxUploadConcurrency;
    down = p.MaxDownloadConcurrency;
    tree = p.MaxTreeScanConcurrency <= 0 ? 1 : p.MaxTreeScanConcurrency;
  }
  const bool changed = up != Upload->Snapshot().Limit || down != Download->Snapshot().Limit ||
                       tree != TreeScan->Snapshot().Limit;
  Upload->SetLimit(up);
  Download->SetLimit(down);
  TreeScan->SetLimit(tree);
  const logs::Level level = changed ? logs::Level::kInfo : logs::Level::kDebug;
  logs::Log(level, fmt::format("[heartbeat] applied runtime policy: client_enabled={} upload={} download={} "
                               "tree_scan={} (server: up={} down={} tree={})",
                               p.ClientEnabled, up, down, tree, p.MaxUploadConcurrency, p.MaxDownloadConcurrency,
                               p.MaxTreeScanConcurrency));
}

std::shared_ptr<const RuntimeSnapshot> Collector::CurrentRuntimeSnapshot() const {
  std::lock_guard lock(runtime_snapshot_mu_);
  return runtime_snapshot_;
}

base::Error Collector::RefreshRuntimeSnapshot() {
  if (!Stats) return base::NewError("heartbeat runtime snapshot collector not configured");
  auto snap = std::make_shared<RuntimeSnapshot>();
  if (Roots) {
    auto roots = Roots->List();
    if (!roots.ok()) return base::Errorf("heartbeat snapshot list volume roots: {}", roots.error());
    for (model::VolumeRootState& r : *roots) {
      std::string id = r.VolumeID;
      snap->Roots.emplace(std::move(id), std::move(r));
    }
  }
  auto rows = Stats->AllVolumeCounts();
  if (!rows.ok()) return base::Errorf("heartbeat snapshot list volume stats: {}", rows.error());
  snap->VolumeRows = std::move(*rows);
  if (Stuck) {
    auto stuck = Stuck->ListAll(kStuckScanCap);
    if (!stuck.ok()) return base::Errorf("heartbeat snapshot list stuck changes: {}", stuck.error());
    snap->StuckRows = std::move(stuck->first);
    snap->StuckTotal = stuck->second;
  }
  snap->ObservedAtMs = base::UnixMillis(clock().Now());
  std::shared_ptr<const RuntimeSnapshot> published = std::move(snap);
  std::lock_guard lock(runtime_snapshot_mu_);
  runtime_snapshot_.swap(published);
  return {};
}

std::map<std::string, int64_t> Collector::NewErrorFileCounts(const std::vector<dao::VolumeRuntimeCounts>& rows) {
  std::lock_guard lock(diagnostic_mu_);
  std::map<std::string, int64_t> fresh;
  std::map<std::string, int64_t> current;
  for (const dao::VolumeRuntimeCounts& r : rows) {
    if (error_files_observed_) {
      auto it = previous_error_files_.find(r.VolumeID);
      const int64_t delta = r.ErrorFileCount - (it == previous_error_files_.end() ? 0 : it->second);
      if (delta > 0) fresh[r.VolumeID] = delta;
    }
    current[r.VolumeID] = r.ErrorFileCount;
  }
  previous_error_files_ = std::move(current);
  error_files_observed_ = true;
  return fresh;
}

base::Result<BuiltRequest> Collector::Request(int64_t user_id, int64_t account_id) {
  if (!Stats || !Coord || !Policy || !Limits.Upload || !Limits.Download || !Limits.TreeScan) {
    return base::NewError("heartbeat collector not fully configured");
  }
  const CoordinatorView::SyncState sync = Coord->SyncStateSnapshot();
  const runtimepolicy::Policy policy = Policy->Get();

  std::shared_ptr<const RuntimeSnapshot> data;
  if (!snapshot_only_.load(std::memory_order_acquire)) {
    if (base::Error err = RefreshRuntimeSnapshot()) return err;
  }
  data = CurrentRuntimeSnapshot();
  static const RuntimeSnapshot kEmpty;
  const RuntimeSnapshot& snap = data ? *data : kEmpty;

  const base::Time now = clock().Now();
  const int64_t now_ms = base::UnixMillis(now);
  BuiltRequest out;
  heartbeat::Request& req = out.Request;

  // Totals.
  BASE_TRY(req.Stats.VolumeCount, CheckedInt32(static_cast<int64_t>(snap.VolumeRows.size()), "volume_count"));
  for (const dao::VolumeRuntimeCounts& r : snap.VolumeRows) {
    req.Stats.PendingScanCount += r.PendingScanCount;
    req.Stats.PendingUploadCount += r.PendingUploadCount;
    req.Stats.PendingApplyCount += r.PendingApplyCount;
    req.Stats.FileTooLargeCount += r.FileTooLargeCount;
    req.Stats.ErrorFileCount += r.ErrorFileCount;
  }
  for (const auto& [id, state] : sync.States) {
    if (state == "running") ++req.Stats.ActiveVolumeCount;
    if (state == "paused") ++req.Stats.PausedVolumeCount;
  }
  const ratelimit::Snapshot up = Limits.Upload->Snapshot();
  const ratelimit::Snapshot down = Limits.Download->Snapshot();
  const ratelimit::Snapshot tree = Limits.TreeScan->Snapshot();
  req.Stats.UploadConcurrencyLimit = up.Limit;
  req.Stats.UploadInflight = up.Inflight;
  req.Stats.UploadWaiting = up.Waiting;
  req.Stats.DownloadConcurrencyLimit = down.Limit;
  req.Stats.DownloadInflight = down.Inflight;
  req.Stats.TreeScanConcurrencyLimit = tree.Limit;
  req.Stats.TreeScanInflight = tree.Inflight;
  req.Stats.TreeScanWaiting = tree.Waiting;
  int64_t download_waiting = down.Waiting;
  if (DownloadGate) download_waiting += DownloadGate();
  BASE_TRY(req.Stats.DownloadWaiting, CheckedInt32(download_waiting, "download_waiting"));
  req.Stats.DeviceSyncEnabled = sync.DeviceSyncEnabled;

  CoordinatorView::RootStatus root = Coord->SyncRootStatus();
  if (root.Status.empty()) root.Status = "healthy";
  const std::map<std::string, CoordinatorView::WorkerExit> exits = Coord->WorkerExits();

  auto enabled = [&](const std::string& id) {
    return sync.DeviceSyncEnabled && policy.ClientEnabled && sync.UserEnabled.count(id) > 0;
  };
  auto running = [&](const std::string& id) {
    auto it = sync.States.find(id);
    return it != sync.States.end() && it->second == "running";
  };

  // One row per counter row. A row whose id is not a positive number would
  // be refused by the backend; it is left out of the rows (the totals still
  // count it) so that the rest of the report still goes out.
  const std::map<std::string, int64_t> new_errors = NewErrorFileCounts(snap.VolumeRows);
  std::vector<Row> rows;
  rows.reserve(snap.VolumeRows.size());
  for (const dao::VolumeRuntimeCounts& r : snap.VolumeRows) {
    std::optional<int64_t> id = ParseVolumeID(r.VolumeID);
    if (!id) {
      std::lock_guard lock(diagnostic_mu_);
      if (warned_bad_ids_.insert(r.VolumeID).second) {
        logs::Warnf("[heartbeat] invalid volume_id {} left out of volume_stats", base::Quote(r.VolumeID));
      }
      continue;
    }
    Row row;
    row.id = r.VolumeID;
    VolumeStats& v = row.stats;
    v.VolumeID = *id;
    v.State = StateCode(sync.States, r.VolumeID);
    const bool live = enabled(r.VolumeID) && running(r.VolumeID);
    v.StuckChangeCount = live ? r.StuckChangeCount : 0;
    v.PendingScanCount = r.PendingScanCount;
    v.PendingUploadCount = r.PendingUploadCount;
    v.PendingApplyCount = r.PendingApplyCount;
    v.FileTooLargeCount = r.FileTooLargeCount;
    v.ErrorFileCount = r.ErrorFileCount;
    auto root_it = snap.Roots.find(r.VolumeID);
    Diagnosis d = Diagnose(r, v.StuckChangeCount, v.State, enabled(r.VolumeID), root.Status,
                           root_it == snap.Roots.end() ? nullptr : &root_it->second, policy, now_ms);
    if (!d.reason.empty()) {
      v.ReasonCode = std::move(d.reason);
      v.BlockedStage = std::move(d.stage);
      v.OldestPendingAgeSeconds = d.age;
    }
    auto fresh = new_errors.find(r.VolumeID);
    v.Diagnostic = DiagnosticFromRow(r, fresh == new_errors.end() ? 0 : fresh->second);
    if (auto exit = exits.find(r.VolumeID);
        exit != exits.end() && !exit->second.Code.empty() && !exit->second.Stage.empty() &&
        exit->second.OccurredAtMs > 0) {
      if (!v.Diagnostic) v.Diagnostic.emplace();
      v.Diagnostic->WorkerExitCode = exit->second.Code;
      v.Diagnostic->WorkerExitStage = exit->second.Stage;
      v.Diagnostic->WorkerExitedAtMs = exit->second.OccurredAtMs;
    }
    row.priority = Priority(v);
    rows.push_back(std::move(row));
  }

  BASE_TRY(Selection selection, SelectForTargets(rows, policy, now));

  // Stuck changes of enabled running volumes.
  if (static_cast<int64_t>(snap.StuckRows.size()) < snap.StuckTotal) {
    logs::Warnf("[heartbeat] stuck_changes total={} exceeds scan cap={}; report may be incomplete", snap.StuckTotal,
                kStuckScanCap);
    req.StuckChangesTruncated = true;
  }
  for (const model::StuckChange& c : snap.StuckRows) {
    if (!enabled(c.VolumeID) || !running(c.VolumeID)) continue;
    if (req.StuckChanges.size() == kStuckReportCap) {
      req.StuckChangesTruncated = true;
      break;
    }
    req.StuckChanges.push_back({c.VolumeID, c.Seq, c.ObjectKey, c.EventType, c.ErrorCode, c.FirstSeenAt});
  }

  if (root.Status != "healthy") {
    BASE_TRY(req.AffectedVolumeCount, CheckedInt32(Coord->EnabledVolumeCount(), "affected_volume_count"));
  }

  req.DeviceID = Device;
  req.ClientVersion = Version;
  req.StartedAtMs = Started;
  req.ReportedAtMs = now_ms;
  req.EffectivePolicy = policy;
  std::set<std::string> chosen;
  for (const Row* r : selection.rows) {
    req.Volumes.push_back(r->stats);
    chosen.insert(r->id);
  }
  req.Coverage = selection.coverage;
  req.VolumeStatsTruncated = selection.coverage.OmittedVolumeCount > 0;
  req.SyncRootStatus = root.Status;
  req.SyncRootErrorCode = root.ErrorCode;
  req.CommandResults = devicecommand::Results(Commands);
  req.BootID = BootID;
  req.UserID = user_id;
  req.AccountID = account_id;

  if (!snapshot_only_.load(std::memory_order_acquire)) {
    if (base::Error err = RefreshObservabilitySnapshot(now_ms)) {
      return base::Errorf("heartbeat refresh in-memory observation: {}", err);
    }
  }
  FillObservability(out, chosen);
  // Each row's sync-work window, in the order the rows were sent.
  for (size_t i = 0; i < selection.rows.size(); ++i) {
    auto it = out.Observed.SyncWork.find(selection.rows[i]->id);
    if (it != out.Observed.SyncWork.end()) req.Volumes[i].SyncWorkMetrics = SyncWorkMetricsJSON(it->second);
  }
  return out;
}

}  // namespace orveldrive::heartbeat
