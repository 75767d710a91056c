#include "orvel-drive/client/core/heartbeat/wire.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "orvel-drive/client/internal/backendreq/backendreq.h"
#include "orvel-drive/client/internal/backendreq/wire.h"
#include "orvel-drive/client/internal/backendreq/wire_constants.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::heartbeat {
namespace {

using base::ordered_json;
using backendreq::FlexInt64;
namespace wire = backendreq::wire;

std::string Dec(int64_t v) { return std::to_string(v); }

ordered_json StatsJSON(const RuntimeStats& s) {
  ordered_json j;
  j["volume_count"] = s.VolumeCount;
  j["active_volume_count"] = s.ActiveVolumeCount;
  j["paused_volume_count"] = s.PausedVolumeCount;
  j["pending_scan_count"] = Dec(s.PendingScanCount);
  j["pending_upload_count"] = Dec(s.PendingUploadCount);
  j["pending_apply_count"] = Dec(s.PendingApplyCount);
  j["file_too_large_count"] = Dec(s.FileTooLargeCount);
  j["error_file_count"] = Dec(s.ErrorFileCount);
  j["upload_inflight"] = s.UploadInflight;
  j["upload_waiting"] = s.UploadWaiting;
  j["download_inflight"] = s.DownloadInflight;
  j["download_waiting"] = s.DownloadWaiting;
  j["tree_scan_inflight"] = s.TreeScanInflight;
  j["tree_scan_waiting"] = s.TreeScanWaiting;
  j["upload_concurrency_limit"] = s.UploadConcurrencyLimit;
  j["download_concurrency_limit"] = s.DownloadConcurrencyLimit;
  j["tree_scan_concurrency_limit"] = s.TreeScanConcurrencyLimit;
  j["device_sync_enabled"] = s.DeviceSyncEnabled;
  return j;
}

void PutText(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutMs(ordered_json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = Dec(v);
}

ordered_json DiagnosticJSON(const VolumeDiagnostic& d) {
  ordered_json j = ordered_json::object();
  PutText(j, "last_failure_code", d.LastFailureCode);
  PutText(j, "last_failure_stage", d.LastFailureStage);
  PutMs(j, "last_failure_at_ms", d.LastFailureAtMs);
  PutMs(j, "failure_since_at_ms", d.FailureSinceAtMs);
  PutMs(j, "new_error_file_count", d.NewErrorFileCount);
  PutMs(j, "last_progress_at_ms", d.LastProgressAtMs);
  PutText(j, "last_progress_kind", d.LastProgressKind);
  PutText(j, "retry_state", d.RetryState);
  PutText(j, "worker_exit_code", d.WorkerExitCode);
  PutText(j, "worker_exit_stage", d.WorkerExitStage);
  PutMs(j, "worker_exited_at_ms", d.WorkerExitedAtMs);
  return j;
}

ordered_json VolumeJSON(const VolumeStats& v) {
  ordered_json j;
  j["volume_id"] = Dec(v.VolumeID);
  j["state"] = static_cast<int32_t>(v.State);
  j["pending_scan_count"] = Dec(v.PendingScanCount);
  j["pending_upload_count"] = Dec(v.PendingUploadCount);
  j["pending_apply_count"] = Dec(v.PendingApplyCount);
  j["file_too_large_count"] = Dec(v.FileTooLargeCount);
  j["error_file_count"] = Dec(v.ErrorFileCount);
  j["stuck_change_count"] = Dec(v.StuckChangeCount);
  if (!v.ReasonCode.empty()) {
    j["reason_code"] = v.ReasonCode;
    j["blocked_stage"] = v.BlockedStage;
    j["oldest_pending_age_seconds"] = Dec(v.OldestPendingAgeSeconds);
  }
  if (v.Diagnostic) j["diagnostic"] = DiagnosticJSON(*v.Diagnostic);
  if (v.SyncWorkMetrics) j["sync_work_metrics"] = *v.SyncWorkMetrics;
  return j;
}

// The policy as the answer states it: what is there and what is not.
struct PolicyWire {
  FlexInt64 config_version, max_upload_file_size_bytes;
  std::optional<bool> client_enabled;
  std::optional<int32_t> max_upload_concurrency, max_download_concurrency, max_tree_scan_concurrency;
  std::optional<int32_t> heartbeat_interval_seconds;
  // The optional fields replacing defaults, in the order of `kOptional`.
  std::optional<int32_t> optional[15];
  const ordered_json* change_log = nullptr;
  std::optional<int32_t> idle_pull, block_pull_limit, block_pull_min;
  const ordered_json* proxy = nullptr;
  std::optional<int32_t> head_timeout, page_size;
  std::optional<bool> flat_list;
  const ordered_json* sqlite = nullptr;
  std::optional<int32_t> max_read_connections;
  const ordered_json* sampling = nullptr;
};

using runtimepolicy::Policy;

// Top-level optional fields; rate_limit_per_second (inside
// "local_scan_config") is read separately into slot kRateLimitSlot.
struct OptionalField {
  const char* key;
  int32_t Policy::*field;
};
constexpr int kRateLimitSlot = 14;
const OptionalField kOptional[14] = {
    {"audit_interval_seconds", &Policy::AuditIntervalSeconds},
    {"audit_cooldown_seconds", &Policy::AuditCooldownSeconds},
    {"local_reconcile_interval_seconds", &Policy::LocalReconcileIntervalSeconds},
    {"volume_refresh_interval_seconds", &Policy::VolumeRefreshIntervalSeconds},
    {"device_subscription_poll_interval_seconds", &Policy::DeviceSubscriptionPollIntervalSeconds},
    {"runtime_snapshot_interval_seconds", &Policy::RuntimeSnapshotIntervalSeconds},
    {"diagnostic_snapshot_row_limit", &Policy::DiagnosticSnapshotRowLimit},
    {"exception_heartbeat_min_interval_seconds", &Policy::ExceptionHeartbeatMinIntervalSeconds},
    {"upload_apply_backlog_threshold_seconds", &Policy::UploadApplyBacklogThresholdSeconds},
    {"scan_backlog_threshold_seconds", &Policy::ScanBacklogThresholdSeconds},
    {"continuous_failure_threshold", &Policy::ContinuousFailureThreshold},
    {"pull_changes_limit", &Policy::PullChangesLimit},
    {"pull_min_interval_ms", &Policy::PullMinIntervalMilliseconds},
    {"heartbeat_volume_stats_limit", &Policy::HeartbeatVolumeStatsLimit},
};

// Checks the types of the sampling block as a decoder of the whole answer
// would; its meaning is judged later.
base::Error CheckSamplingTypes(const ordered_json& s) {
  FlexInt64 expiry;
  std::optional<int32_t> n;
  BASE_RETURN_IF_ERROR(wire::ReadFlex(s, "expires_at_ms", expiry));
  BASE_RETURN_IF_ERROR(wire::ReadInt32(s, "interval_seconds", n));
  if (const ordered_json* ids = wire::Present(s, "target_volume_ids")) {
    if (!ids->is_array()) return wire::Mismatch(*ids, "target_volume_ids", "array");
    for (const ordered_json& id : *ids) {
      auto parsed = backendreq::JSONInt64(id.dump());
      if (!parsed.ok()) return base::Errorf("field target_volume_ids: {}", parsed.error());
    }
  }
  return {};
}

base::Error ReadPolicy(const ordered_json& p, PolicyWire& w) {
  BASE_RETURN_IF_ERROR(wire::ReadFlex(p, "config_version", w.config_version));
  BASE_RETURN_IF_ERROR(wire::ReadBool(p, "client_enabled", w.client_enabled));
  BASE_RETURN_IF_ERROR(wire::ReadFlex(p, "max_upload_file_size_bytes", w.max_upload_file_size_bytes));
  BASE_RETURN_IF_ERROR(wire::ReadInt32(p, "max_upload_concurrency", w.max_upload_concurrency));
  BASE_RETURN_IF_ERROR(wire::ReadInt32(p, "max_download_concurrency", w.max_download_concurrency));
  BASE_RETURN_IF_ERROR(wire::ReadInt32(p, "max_tree_scan_concurrency", w.max_tree_scan_concurrency));
  BASE_RETURN_IF_ERROR(wire::ReadInt32(p, "heartbeat_interval_seconds", w.heartbeat_interval_seconds));
  for (int i = 0; i < 14; ++i) BASE_RETURN_IF_ERROR(wire::ReadInt32(p, kOptional[i].key, w.optional[i]));
  BASE_TRY(const ordered_json* scan, wire::ReadObject(p, "local_scan_config"));
  if (scan != nullptr) BASE_RETURN_IF_ERROR(wire::ReadInt32(*scan, "rate_limit_per_second", w.optional[kRateLimitSlot]));
  BASE_TRY(w.change_log, wire::ReadObject(p, "change_log_sync_config"));
  if (w.change_log != nullptr) {
    BASE_RETURN_IF_ERROR(wire::ReadInt32(*w.change_log, "idle_pull_interval_ms", w.idle_pull));
    BASE_RETURN_IF_ERROR(wire::ReadInt32(*w.change_log, "pull_changes_limit", w.block_pull_limit));
    BASE_RETURN_IF_ERROR(wire::ReadInt32(*w.change_log, "pull_min_interval_ms", w.block_pull_min));
  }
  BASE_TRY(w.proxy, wire::ReadObject(p, "proxy_request_config"));
  if (w.proxy != nullptr) {
    BASE_RETURN_IF_ERROR(wire::ReadInt32(*w.proxy, "head_timeout_seconds", w.head_timeout));
    BASE_RETURN_IF_ERROR(wire::ReadBool(*w.proxy, "flat_list_enabled", w.flat_list));
    BASE_RETURN_IF_ERROR(wire::ReadInt32(*w.proxy, "tree_list_page_size", w.page_size));
  }
  BASE_TRY(w.sqlite, wire::ReadObject(p, "sqlite_config"));
  if (w.sqlite != nullptr) BASE_RETURN_IF_ERROR(wire::ReadInt32(*w.sqlite, "max_read_connections", w.max_read_connections));
  BASE_TRY(w.sampling, wire::ReadObject(p, "diagnostic_sampling"));
  if (w.sampling != nullptr) BASE_RETURN_IF_ERROR(CheckSamplingTypes(*w.sampling));
  return {};
}

Policy Assemble(const PolicyWire& w, const std::string& suffix) {
  Policy p = runtimepolicy::Default();
  bool lacks = false;
  for (int i = 0; i < 14; ++i) {
    if (w.optional[i]) {
      p.*(kOptional[i].field) = *w.optional[i];
    } else {
      lacks = true;
    }
  }
  if (w.optional[kRateLimitSlot]) {
    p.LocalScanConfig.RateLimitPerSecond = *w.optional[kRateLimitSlot];
  } else {
    lacks = true;
  }
  p.ChangeLogSyncConfig.PullChangesLimit = p.PullChangesLimit;
  p.ChangeLogSyncConfig.PullMinIntervalMilliseconds = p.PullMinIntervalMilliseconds;
  if (w.change_log != nullptr) {
    if (w.idle_pull) p.ChangeLogSyncConfig.IdlePullIntervalMilliseconds = *w.idle_pull;
    if (w.block_pull_limit) p.ChangeLogSyncConfig.PullChangesLimit = p.PullChangesLimit = *w.block_pull_limit;
    if (w.block_pull_min) {
      p.ChangeLogSyncConfig.PullMinIntervalMilliseconds = p.PullMinIntervalMilliseconds = *w.block_pull_min;
    }
  }
  if (w.proxy != nullptr) {
    p.ProxyRequestConfig.HeadTimeoutSeconds = runtimepolicy::NormalizeHeadTimeoutSeconds(w.head_timeout.value_or(0));
    if (w.flat_list) p.ProxyRequestConfig.FlatTreeListEnabled = *w.flat_list;
    if (w.page_size) p.ProxyRequestConfig.TreeListPageSize = *w.page_size;
  }
  if (w.sqlite != nullptr) {
    if (w.max_read_connections && *w.max_read_connections >= 0) {
      p.SQLiteConfig.MaxReadConnections = *w.max_read_connections;
    } else {
      logs::Warnf("[heartbeat] ignore invalid sqlite_config{}", suffix);
    }
  }
  auto sampling = DiagnosticSamplingFromResponse(w.sampling);
  if (sampling.ok()) {
    p.DiagnosticSampling = *sampling;
  } else {
    logs::Warnf("[heartbeat] ignore invalid diagnostic sampling{}: {}", suffix, sampling.error());
  }
  if (lacks) logs::Infof("[heartbeat] server policy lacks schedule/observability fields; using client fallbacks{}", suffix);

  p.ConfigVersion = w.config_version.Value;
  p.ClientEnabled = *w.client_enabled;
  p.MaxUploadFileSizeBytes = w.max_upload_file_size_bytes.Value;
  p.MaxUploadConcurrency = *w.max_upload_concurrency;
  p.MaxDownloadConcurrency = *w.max_download_concurrency;
  p.MaxTreeScanConcurrency = *w.max_tree_scan_concurrency;
  p.HeartbeatIntervalSeconds = *w.heartbeat_interval_seconds;
  return p;
}

}  // namespace

ordered_json PolicyJSON(const Policy& p) {
  ordered_json j;
  j["config_version"] = Dec(p.ConfigVersion);
  j["client_enabled"] = p.ClientEnabled;
  j["max_upload_file_size_bytes"] = Dec(p.MaxUploadFileSizeBytes);
  j["max_upload_concurrency"] = p.MaxUploadConcurrency;
  j["max_download_concurrency"] = p.MaxDownloadConcurrency;
  j["max_tree_scan_concurrency"] = p.MaxTreeScanConcurrency;
  j["local_scan_config"] = ordered_json{{"rate_limit_per_second", p.LocalScanConfig.RateLimitPerSecond}};
  j["heartbeat_interval_seconds"] = p.HeartbeatIntervalSeconds;
  j["audit_interval_seconds"] = p.AuditIntervalSeconds;
  j["audit_cooldown_seconds"] = p.AuditCooldownSeconds;
  j["local_reconcile_interval_seconds"] = p.LocalReconcileIntervalSeconds;
  j["volume_refresh_interval_seconds"] = p.VolumeRefreshIntervalSeconds;
  j["device_subscription_poll_interval_seconds"] = p.DeviceSubscriptionPollIntervalSeconds;
  j["runtime_snapshot_interval_seconds"] = p.RuntimeSnapshotIntervalSeconds;
  j["diagnostic_snapshot_row_limit"] = p.DiagnosticSnapshotRowLimit;
  j["exception_heartbeat_min_interval_seconds"] = p.ExceptionHeartbeatMinIntervalSeconds;
  j["upload_apply_backlog_threshold_seconds"] = p.UploadApplyBacklogThresholdSeconds;
  j["scan_backlog_threshold_seconds"] = p.ScanBacklogThresholdSeconds;
  j["continuous_failure_threshold"] = p.ContinuousFailureThreshold;
  j["pull_changes_limit"] = p.PullChangesLimit;
  j["pull_min_interval_ms"] = p.PullMinIntervalMilliseconds;
  ordered_json cl;
  cl["idle_pull_interval_ms"] = p.ChangeLogSyncConfig.IdlePullIntervalMilliseconds;
  cl["pull_changes_limit"] = p.ChangeLogSyncConfig.PullChangesLimit;
  cl["pull_min_interval_ms"] = p.ChangeLogSyncConfig.PullMinIntervalMilliseconds;
  j["change_log_sync_config"] = std::move(cl);
  j["heartbeat_volume_stats_limit"] = p.HeartbeatVolumeStatsLimit;
  ordered_json px;
  px["head_timeout_seconds"] = p.ProxyRequestConfig.HeadTimeoutSeconds;
  px["flat_list_enabled"] = p.ProxyRequestConfig.FlatTreeListEnabled;
  px["tree_list_page_size"] = p.ProxyRequestConfig.TreeListPageSize;
  j["proxy_request_config"] = std::move(px);
  j["sqlite_config"] = ordered_json{{"max_read_connections", p.SQLiteConfig.MaxReadConnections}};
  const auto& s = p.DiagnosticSampling;
  if (s.ExpiresAtMs >= 1) {
    ordered_json ds;
    ds["expires_at_ms"] = Dec(s.ExpiresAtMs);
    if (s.IntervalSeconds != 0) ds["interval_seconds"] = s.IntervalSeconds;
    ordered_json ids = ordered_json::array();
    for (int i = 0; i < std::clamp(s.TargetVolumeCount, 0, runtimepolicy::kMaxDiagnosticTargets); ++i) {
      ids.push_back(Dec(s.TargetVolumeIDs[i]));
    }
    if (!ids.empty()) ds["target_volume_ids"] = std::move(ids);
    j["diagnostic_sampling"] = std::move(ds);
  }
  return j;
}

std::string EncodeRequest(const Request& r) {
  ordered_json j;
  j["device_id"] = r.DeviceID;
  j["client_version"] = r.ClientVersion;
  j["os"] = backendreq::kWireOS;
  j["arch"] = backendreq::kWireArch;
  j["started_at_ms"] = Dec(r.StartedAtMs);
  j["reported_at_ms"] = Dec(r.ReportedAtMs);
  j["stats"] = StatsJSON(r.Stats);
  j["effective_policy"] = PolicyJSON(r.EffectivePolicy);
  if (r.UserID != 0) j["user_id"] = Dec(r.UserID);
  j["account_id"] = Dec(r.AccountID);
  if (r.Volumes.empty()) {
    j["volume_stats"] = nullptr;
  } else {
    ordered_json rows = ordered_json::array();
    for (const VolumeStats& v : r.Volumes) rows.push_back(VolumeJSON(v));
    j["volume_stats"] = std::move(rows);
  }
  j["volume_stats_truncated"] = r.VolumeStatsTruncated;
  ordered_json cov;
  cov["volume_stats_limit"] = r.Coverage.VolumeStatsLimit;
  cov["omitted_volume_count"] = r.Coverage.OmittedVolumeCount;
  cov["omitted_unhealthy_volume_count"] = r.Coverage.OmittedUnhealthyVolumeCount;
  cov["omitted_error_file_count"] = Dec(r.Coverage.OmittedErrorFileCount);
  j["volume_stats_coverage"] = std::move(cov);
  PutText(j, "sync_root_status", r.SyncRootStatus);
  PutText(j, "sync_root_error_code", r.SyncRootErrorCode);
  if (r.AffectedVolumeCount != 0) j["affected_volume_count"] = r.AffectedVolumeCount;
  if (!r.StuckChanges.empty()) {
    ordered_json list = ordered_json::array();
    for (const StuckChange& c : r.StuckChanges) {
      ordered_json e;
      e["volume_id"] = c.VolumeID;
      e["seq"] = Dec(c.Seq);
      e["object_key"] = c.ObjectKey;
      e["event_type"] = c.EventType;
      e["error_code"] = c.ErrorCode;
      e["first_seen_at_ms"] = Dec(c.FirstSeenAtMs);
      list.push_back(std::move(e));
    }
    j["stuck_changes"] = std::move(list);
  }
  if (r.StuckChangesTruncated) j["stuck_changes_truncated"] = true;
  PutText(j, "boot_id", r.BootID);
  if (r.RequestMetrics) j["request_metrics"] = *r.RequestMetrics;
  if (r.ProcessResourceWindow) j["process_resource_window"] = *r.ProcessResourceWindow;
  if (r.SQLiteMetrics) j["sqlite_metrics"] = *r.SQLiteMetrics;
  if (!r.CommandResults.empty()) {
    ordered_json list = ordered_json::array();
    for (const devicecommand::Result& x : r.CommandResults) list.push_back(devicecommand::ToJSON(x));
    j["command_results"] = std::move(list);
  }
  return base::MarshalJSON(j);
}

base::Result<int32_t> CheckedInt32(int64_t v, std::string_view field) {
  if (v < 0 || v > std::numeric_limits<int32_t>::max()) {
    return base::Errorf("heartbeat {} out of int32 range: {}", field, v);
  }
  return static_cast<int32_t>(v);
}

base::Result<runtimepolicy::DiagnosticSamplingConfig> DiagnosticSamplingFromResponse(const ordered_json* block) {
  runtimepolicy::DiagnosticSamplingConfig out;
  if (block == nullptr || !block->is_object()) return out;
  FlexInt64 expiry;
  std::optional<int32_t> interval;
  if (wire::ReadFlex(*block, "expires_at_ms", expiry)) return base::NewError("missing or invalid expiry/interval");
  if (!expiry.Set) return out;
  if (expiry.Value < 0 || wire::ReadInt32(*block, "interval_seconds", interval) || !interval) {
    return base::NewError("missing or invalid expiry/interval");
  }
  const ordered_json* ids = wire::Present(*block, "target_volume_ids");
  const size_t n = ids != nullptr && ids->is_array() ? ids->size() : 0;
  if (n > size_t(runtimepolicy::kMaxDiagnosticTargets)) return base::Errorf("too many target volumes: {}", n);
  for (size_t i = 0; i < n; ++i) {
    auto id = backendreq::JSONInt64((*ids)[i].dump());
    if (!id.ok() || !id->Set || id->Value < 1) return base::Errorf("invalid target volume at index {}", i);
    for (size_t k = 0; k < i; ++k) {
      if (out.TargetVolumeIDs[k] == id->Value) return base::NewError("duplicate target volume");
    }
    out.TargetVolumeIDs[i] = id->Value;
  }
  out.ExpiresAtMs = expiry.Value;
  out.IntervalSeconds = *interval;
  out.TargetVolumeCount = static_cast<int32_t>(n);
  return out;
}

DecodedAnswer DecodeAnswer(std::string_view body, std::string_view log_id) {
  DecodedAnswer out;
  const std::string suffix = backendreq::LogIDSuffix(log_id);
  auto fail = [&](AnswerFault f, base::Error err) {
    out.fault = f;
    out.error = std::move(err);
    out.answer = {};
    return std::move(out);
  };
  auto doc = base::ParseOrderedJSON(body);
  if (!doc.ok()) return fail(AnswerFault::kDecode, base::Errorf("decode heartbeat response{}: {}", suffix, doc.error()));
  PolicyWire pw;
  wire::Envelope env;
  bool has_policy = false;
  auto read = [&]() -> base::Error {
    if (doc->is_null()) return {};
    if (!doc->is_object()) return wire::Mismatch(*doc, "", "object");
    BASE_TRY(const ordered_json* policy, wire::ReadObject(*doc, "policy"));
    if (policy != nullptr) {
      has_policy = true;
      BASE_RETURN_IF_ERROR(ReadPolicy(*policy, pw));
    }
    if (const ordered_json* cmds = wire::Present(*doc, "commands")) {
      if (!cmds->is_array()) return wire::Mismatch(*cmds, "commands", "array");
      out.answer.Commands.reserve(cmds->size());
      for (const ordered_json& c : *cmds) {
        BASE_TRY(devicecommand::Command cmd, devicecommand::CommandFromJSON(c));
        out.answer.Commands.push_back(std::move(cmd));
      }
    }
    return wire::ReadEnvelope(*doc, env);
  };
  if (base::Error err = read()) {
    return fail(AnswerFault::kDecode, base::Errorf("decode heartbeat response{}: {}", suffix, err));
  }
  if (auto [code, msg] = env.Business(); code != 0) {
    out.code = code;
    return fail(AnswerFault::kBusiness, base::Errorf("heartbeat code={} msg={}{}", code, msg, suffix));
  }
  if (!has_policy || !pw.config_version.Set || !pw.client_enabled || !pw.max_upload_file_size_bytes.Set ||
      !pw.max_upload_concurrency || !pw.max_download_concurrency || !pw.max_tree_scan_concurrency ||
      !pw.heartbeat_interval_seconds) {
    return fail(AnswerFault::kIncomplete, base::Errorf("heartbeat incomplete policy{}", suffix));
  }
  out.answer.Policy = Assemble(pw, suffix);
  return out;
}

}  // namespace orveldrive::heartbeat
