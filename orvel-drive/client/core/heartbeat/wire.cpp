/*
 * Encodes heartbeat requests as JSON text and decodes the answers into a policy and commands.
 * Encoding appends to one string through nested scoped writers, so the order of calls is the order
 * of keys. Decoding runs in stages: parse the body, check types while noting which fields are
 * present, look at the business code, require the mandatory policy fields, then lay the values
 * over the defaults. A failed stage yields a fault kind and an empty answer. Well-typed but
 * unusable sampling or SQLite settings are only logged and do not fail the answer.
 */
#include "orvel-drive/client/core/heartbeat/wire.h"

#include <algorithm>
#include <charconv>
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


// Writes one JSON object member by member: keys are fixed ASCII names,
// strings are escaped as MarshalJSON escapes them, 64-bit values go as
// decimal strings.
class ObjectWriter {
 public:
  // The constructor opens the object and the destructor closes it, so the text is complete only
  // when the writer's scope ends. A nested writer shares the buffer and must be gone before its
  // parent writes the next key, which is why callers put nested writers in their own block or
  // function.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  // A copy would add a second closing brace to the same buffer.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Puts a comma before every key but the first and returns the buffer. The caller must append
  // exactly one JSON value to it before the next key. The key is not escaped.
  std::string& Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return out_;
  }
  void Str(std::string_view key, std::string_view v) { AppendString(Key(key), v); }
  // An empty string drops the key altogether, while Str would write "".
  void StrIfSet(std::string_view key, std::string_view v) {
    if (!v.empty()) Str(key, v);
  }
  // Readers that hold numbers as doubles lose precision above 2^53; quoting the digits avoids
  // that. 42 becomes "42".
  void Dec(std::string_view key, int64_t v) {
    std::string& out = Key(key);
    out += '"';
    AppendInt(out, v);
    out += '"';
  }
  // Only zero counts as unset here; a negative value is written.
  void DecIfSet(std::string_view key, int64_t v) {
    if (v != 0) Dec(key, v);
  }
  // Writes a bare number, for fields that are 32 bits wide on the wire.
  void Num(std::string_view key, int64_t v) { AppendInt(Key(key), v); }
  void Bool(std::string_view key, bool v) { Key(key) += v ? "true" : "false"; }
  // The text goes in as it is, so it must already be one valid JSON value.
  void Raw(std::string_view key, std::string_view json) { Key(key) += json; }

  static void AppendInt(std::string& out, int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and ec needs no check.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
  }
  // Plain printable ASCII is copied directly. Nothing is appended during the scan, so one special
  // character can hand the whole string to MarshalJSON without leaving a half-written value
  // behind. Bytes of 0x80 and above are caught whether char is signed (below 0x20) or unsigned
  // (above 0x7e).
  static void AppendString(std::string& out, std::string_view v) {
    for (char c : v) {
      // Anything MarshalJSON would escape or replace takes its path.
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        out += base::MarshalJSON(base::json(std::string(v)));
        return;
      }
    }
    out += '"';
    out += v;
    out += '"';
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Every key is written, even at zero, so a zero count can be told from a missing one.
void WriteStats(std::string& out, const RuntimeStats& s) {
  ObjectWriter w(out);
  w.Num("volume_count", s.VolumeCount);
  w.Num("active_volume_count", s.ActiveVolumeCount);
  w.Num("paused_volume_count", s.PausedVolumeCount);
  w.Dec("pending_scan_count", s.PendingScanCount);
  w.Dec("pending_upload_count", s.PendingUploadCount);
  w.Dec("pending_apply_count", s.PendingApplyCount);
  w.Dec("file_too_large_count", s.FileTooLargeCount);
  w.Dec("error_file_count", s.ErrorFileCount);
  w.Num("upload_inflight", s.UploadInflight);
  w.Num("upload_waiting", s.UploadWaiting);
  w.Num("download_inflight", s.DownloadInflight);
  w.Num("download_waiting", s.DownloadWaiting);
  w.Num("tree_scan_inflight", s.TreeScanInflight);
  w.Num("tree_scan_waiting", s.TreeScanWaiting);
  w.Num("upload_concurrency_limit", s.UploadConcurrencyLimit);
  w.Num("download_concurrency_limit", s.DownloadConcurrencyLimit);
  w.Num("tree_scan_concurrency_limit", s.TreeScanConcurrencyLimit);
  w.Bool("device_sync_enabled", s.DeviceSyncEnabled);
}

// Each member is optional; a diagnostic with nothing set comes out as {}.
void WriteDiagnostic(std::string& out, const VolumeDiagnostic& d) {
  ObjectWriter w(out);
  w.StrIfSet("last_failure_code", d.LastFailureCode);
  w.StrIfSet("last_failure_stage", d.LastFailureStage);
  w.DecIfSet("last_failure_at_ms", d.LastFailureAtMs);
  w.DecIfSet("failure_since_at_ms", d.FailureSinceAtMs);
  w.DecIfSet("new_error_file_count", d.NewErrorFileCount);
  w.DecIfSet("last_progress_at_ms", d.LastProgressAtMs);
  w.StrIfSet("last_progress_kind", d.LastProgressKind);
  w.StrIfSet("retry_state", d.RetryState);
  w.StrIfSet("worker_exit_code", d.WorkerExitCode);
  w.StrIfSet("worker_exit_stage", d.WorkerExitStage);
  w.DecIfSet("worker_exited_at_ms", d.WorkerExitedAtMs);
}

void WriteVolume(std::string& out, const VolumeStats& v) {
  ObjectWriter w(out);
  w.Dec("volume_id", v.VolumeID);
  w.Num("state", static_cast<int32_t>(v.State));
  w.Dec("pending_scan_count", v.PendingScanCount);
  w.Dec("pending_upload_count", v.PendingUploadCount);
  w.Dec("pending_apply_count", v.PendingApplyCount);
  w.Dec("file_too_large_count", v.FileTooLargeCount);
  w.Dec("error_file_count", v.ErrorFileCount);
  w.Dec("stuck_change_count", v.StuckChangeCount);
  // The reason code decides for all three keys. With a reason, the stage and the age are written
  // even if empty or 0; without one, they are left out whatever they hold.
  if (!v.ReasonCode.empty()) {
    w.Str("reason_code", v.ReasonCode);
    w.Str("blocked_stage", v.BlockedStage);
    w.Dec("oldest_pending_age_seconds", v.OldestPendingAgeSeconds);
  }
  // Key leaves the buffer right after the colon, so the nested object becomes this key's value,
  // and its writer has closed it by the time the call returns.
  if (v.Diagnostic) WriteDiagnostic(w.Key("diagnostic"), *v.Diagnostic);
  if (v.SyncWorkMetrics) w.Raw("sync_work_metrics", base::MarshalJSON(*v.SyncWorkMetrics));
}

// Serves both PolicyJSON and the effective_policy member of a request, so a key added or renamed
// here changes both.
void WritePolicy(std::string& out, const runtimepolicy::Policy& p) {
  ObjectWriter w(out);
  w.Dec("config_version", p.ConfigVersion);
  w.Bool("client_enabled", p.ClientEnabled);
  w.Dec("max_upload_file_size_bytes", p.MaxUploadFileSizeBytes);
  w.Num("max_upload_concurrency", p.MaxUploadConcurrency);
  w.Num("max_download_concurrency", p.MaxDownloadConcurrency);
  w.Num("max_tree_scan_concurrency", p.MaxTreeScanConcurrency);
  {
    // The enclosing block ends this writer, and so closes its object, before the next key of the
    // outer policy object is written.
    ObjectWriter scan(w.Key("local_scan_config"));
    scan.Num("rate_limit_per_second", p.LocalScanConfig.RateLimitPerSecond);
  }
  w.Num("heartbeat_interval_seconds", p.HeartbeatIntervalSeconds);
  w.Num("audit_interval_seconds", p.AuditIntervalSeconds);
  w.Num("audit_cooldown_seconds", p.AuditCooldownSeconds);
  w.Num("local_reconcile_interval_seconds", p.LocalReconcileIntervalSeconds);
  w.Num("volume_refresh_interval_seconds", p.VolumeRefreshIntervalSeconds);
  w.Num("device_subscription_poll_interval_seconds", p.DeviceSubscriptionPollIntervalSeconds);
  w.Num("runtime_snapshot_interval_seconds", p.RuntimeSnapshotIntervalSeconds);
  w.Num("diagnostic_snapshot_row_limit", p.DiagnosticSnapshotRowLimit);
  w.Num("exception_heartbeat_min_interval_seconds", p.ExceptionHeartbeatMinIntervalSeconds);
  w.Num("upload_apply_backlog_threshold_seconds", p.UploadApplyBacklogThresholdSeconds);
  w.Num("scan_backlog_threshold_seconds", p.ScanBacklogThresholdSeconds);
  w.Num("continuous_failure_threshold", p.ContinuousFailureThreshold);
  w.Num("pull_changes_limit", p.PullChangesLimit);
  w.Num("pull_min_interval_ms", p.PullMinIntervalMilliseconds);
  {
    ObjectWriter cl(w.Key("change_log_sync_config"));
    // The two pull settings appear at the top level and again in this block. Assemble keeps both
    // copies equal for a policy taken from an answer.
    cl.Num("idle_pull_interval_ms", p.ChangeLogSyncConfig.IdlePullIntervalMilliseconds);
    cl.Num("pull_changes_limit", p.ChangeLogSyncConfig.PullChangesLimit);
    cl.Num("pull_min_interval_ms", p.ChangeLogSyncConfig.PullMinIntervalMilliseconds);
  }
  w.Num("heartbeat_volume_stats_limit", p.HeartbeatVolumeStatsLimit);
  {
    ObjectWriter px(w.Key("proxy_request_config"));
    px.Num("head_timeout_seconds", p.ProxyRequestConfig.HeadTimeoutSeconds);
    px.Bool("flat_list_enabled", p.ProxyRequestConfig.FlatTreeListEnabled);
    px.Num("tree_list_page_size", p.ProxyRequestConfig.TreeListPageSize);
  }
  {
    ObjectWriter sq(w.Key("sqlite_config"));
    sq.Num("max_read_connections", p.SQLiteConfig.MaxReadConnections);
  }
  const auto& s = p.DiagnosticSampling;
  // An expiry of 0 or below means no sampling, and the block is left out.
  if (s.ExpiresAtMs >= 1) {
    ObjectWriter ds(w.Key("diagnostic_sampling"));
    ds.Dec("expires_at_ms", s.ExpiresAtMs);
    if (s.IntervalSeconds != 0) ds.Num("interval_seconds", s.IntervalSeconds);
    // The count is a separate field from the id array, so it is clamped to keep the loop below
    // from indexing past kMaxDiagnosticTargets. With no targets the key is omitted.
    const int n = std::clamp(s.TargetVolumeCount, 0, runtimepolicy::kMaxDiagnosticTargets);
    if (n > 0) {
      std::string& out = ds.Key("target_volume_ids");
      out += '[';
      for (int i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        out += '"';
        ObjectWriter::AppendInt(out, s.TargetVolumeIDs[i]);
        out += '"';
      }
      out += ']';
    }
  }
}

// The policy as the answer states it: what is there and what is not.
struct PolicyWire {
  // Presence is kept apart from value: FlexInt64 has its own Set flag and the rest are optionals.
  // An explicit 0 or false can thus be told from a missing field, which the completeness check and
  // the fallbacks depend on.
  FlexInt64 config_version, max_upload_file_size_bytes;
  std::optional<bool> client_enabled;
  std::optional<int32_t> max_upload_concurrency, max_download_concurrency, max_tree_scan_concurrency;
  std::optional<int32_t> heartbeat_interval_seconds;
  // The optional fields replacing defaults, in the order of `kOptional`.
  std::optional<int32_t> optional[15];
  // This and the other block pointers refer into the parsed document, which must outlive this
  // struct; null means the block is absent.
  const ordered_json* change_log = nullptr;
  // The block_ values come from inside change_log_sync_config and win over the top-level fields of
  // the same name.
  std::optional<int32_t> idle_pull, block_pull_limit, block_pull_min;
  const ordered_json* proxy = nullptr;
  std::optional<int32_t> head_timeout, page_size;
  std::optional<bool> flat_list;
  const ordered_json* sqlite = nullptr;
  std::optional<int32_t> max_read_connections;
  // Kept as raw JSON because DiagnosticSamplingFromResponse judges its values later.
  const ordered_json* sampling = nullptr;
};

using runtimepolicy::Policy;

// Top-level optional fields; rate_limit_per_second (inside
// "local_scan_config") is read separately into slot kRateLimitSlot.
struct OptionalField {
  const char* key;
  // The member pointer lets a single loop assign all table fields, with no branch per key.
  int32_t Policy::*field;
};
// The last of the 15 slots in PolicyWire::optional; slots 0 to 13 follow the table below.
constexpr int kRateLimitSlot = 14;
// ReadPolicy stores the value for row i in slot i and Assemble reads it back by the same index. A
// new row therefore also needs a larger slot array, a new kRateLimitSlot and new bounds in both
// loops.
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
  // The values read here are thrown away; only the errors count. A wrong type in this block fails
  // the whole answer, whereas a well-typed but unusable value merely costs the sampling settings.
  FlexInt64 expiry;
  std::optional<int32_t> n;
  BASE_RETURN_IF_ERROR(wire::ReadFlex(s, "expires_at_ms", expiry));
  BASE_RETURN_IF_ERROR(wire::ReadInt32(s, "interval_seconds", n));
  if (const ordered_json* ids = wire::Present(s, "target_volume_ids")) {
    if (!ids->is_array()) return wire::Mismatch(*ids, "target_volume_ids", "array");
    for (const ordered_json& id : *ids) {
      // JSONInt64 works on JSON text, so each element is turned back into text first.
      auto parsed = backendreq::JSONInt64(id.dump());
      if (!parsed.ok()) return base::Errorf("field target_volume_ids: {}", parsed.error());
    }
  }
  return {};
}

// Only types are checked here, and the first error ends the read. A missing field is no error: it
// stays unset, and DecodeAnswer or Assemble decides what that means.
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
  // Without local_scan_config the slot stays empty, which Assemble treats like any other missing
  // optional field.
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
  // This runs while the answer is still being decoded, so a type error here ends up as kDecode.
  if (w.sampling != nullptr) BASE_RETURN_IF_ERROR(CheckSamplingTypes(*w.sampling));
  return {};
}

// Lays the answer over the defaults. The mandatory fields are dereferenced without a check, so the
// caller must have made sure they are set, as DecodeAnswer does.
Policy Assemble(const PolicyWire& w, const std::string& suffix) {
  Policy p = runtimepolicy::Default();
  // Collects all missing optional fields into one flag, so the log gets one line per answer
  // however many are absent.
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
  // The top-level values are copied into the block first, then the block's own values overwrite
  // both places. With a top-level limit of 500 and 200 in the block, both end up 200; without the
  // block both are 500. Doing this before the loop above would copy the defaults instead.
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
    // If the block is there but the timeout is not, 0 goes through the normalizer; if the whole
    // block is missing, the default stays untouched.
    p.ProxyRequestConfig.HeadTimeoutSeconds = runtimepolicy::NormalizeHeadTimeoutSeconds(w.head_timeout.value_or(0));
    if (w.flat_list) p.ProxyRequestConfig.FlatTreeListEnabled = *w.flat_list;
    if (w.page_size) p.ProxyRequestConfig.TreeListPageSize = *w.page_size;
  }
  if (w.sqlite != nullptr) {
    // Zero is accepted. A block whose number is missing or negative keeps the default and is
    // logged.
    if (w.max_read_connections && *w.max_read_connections >= 0) {
      p.SQLiteConfig.MaxReadConnections = *w.max_read_connections;
    } else {
      logs::Warnf("[heartbeat] ignore invalid sqlite_config{}", suffix);
    }
  }
  // Sampling is an extra: if its values are unusable, the default sampling stays and the rest of
  // the policy still applies.
  auto sampling = DiagnosticSamplingFromResponse(w.sampling);
  if (sampling.ok()) {
    p.DiagnosticSampling = *sampling;
  } else {
    logs::Warnf("[heartbeat] ignore invalid diagnostic sampling{}: {}", suffix, sampling.error());
  }
  if (lacks) logs::Infof("[heartbeat] server policy lacks schedule/observability fields; using client fallbacks{}", suffix);

  // These fields have no fallback; DecodeAnswer has already turned away answers that lack any of
  // them.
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

// Writes the text and parses it back instead of building the tree separately, so the result cannot
// drift from what a request sends. ordered_json keeps the keys in written order.
ordered_json PolicyJSON(const Policy& p) {
  std::string text;
  WritePolicy(text, p);
  return ordered_json::parse(text);
}

std::string EncodeRequest(const Request& r) {
  std::string out;
  // A size estimate to save reallocations, not a limit: 200 volumes without command results
  // reserve 2048 + 200 * 256 = 53248 bytes, and longer text simply grows the string.
  out.reserve(2048 + r.Volumes.size() * 256 + r.CommandResults.size() * 160);
  {
    // The writer sits in its own block so that its destructor adds the final brace before out is
    // returned.
    ObjectWriter w(out);
    w.Str("device_id", r.DeviceID);
    w.Str("client_version", r.ClientVersion);
    w.Str("os", backendreq::kWireOS);
    w.Str("arch", backendreq::kWireArch);
    w.Dec("started_at_ms", r.StartedAtMs);
    w.Dec("reported_at_ms", r.ReportedAtMs);
    WriteStats(w.Key("stats"), r.Stats);
    WritePolicy(w.Key("effective_policy"), r.EffectivePolicy);
    // Left out when 0, whereas account_id is written in either case.
    w.DecIfSet("user_id", r.UserID);
    w.Dec("account_id", r.AccountID);
    // No volumes are sent as null, not as an empty list.
    if (r.Volumes.empty()) {
      w.Raw("volume_stats", "null");
    } else {
      // rows is the same string as out. The reference stays valid while the text grows, because it
      // names the string object and not its characters.
      std::string& rows = w.Key("volume_stats");
      rows += '[';
      for (size_t i = 0; i < r.Volumes.size(); ++i) {
        if (i > 0) rows += ',';
        WriteVolume(rows, r.Volumes[i]);
      }
      rows += ']';
    }
    w.Bool("volume_stats_truncated", r.VolumeStatsTruncated);
    {
      ObjectWriter cov(w.Key("volume_stats_coverage"));
      cov.Num("volume_stats_limit", r.Coverage.VolumeStatsLimit);
      cov.Num("omitted_volume_count", r.Coverage.OmittedVolumeCount);
      cov.Num("omitted_unhealthy_volume_count", r.Coverage.OmittedUnhealthyVolumeCount);
      cov.Dec("omitted_error_file_count", r.Coverage.OmittedErrorFileCount);
    }
    w.StrIfSet("sync_root_status", r.SyncRootStatus);
    w.StrIfSet("sync_root_error_code", r.SyncRootErrorCode);
    if (r.AffectedVolumeCount != 0) w.Num("affected_volume_count", r.AffectedVolumeCount);
    // Unlike volume_stats, an empty list here drops the key.
    if (!r.StuckChanges.empty()) {
      std::string& list = w.Key("stuck_changes");
      list += '[';
      for (size_t i = 0; i < r.StuckChanges.size(); ++i) {
        if (i > 0) list += ',';
        const StuckChange& c = r.StuckChanges[i];
        // The writer ends with each pass of the loop, so the object is closed before the next
        // comma or the closing bracket.
        ObjectWriter e(list);
        // The id is already a string here, while WriteVolume formats an integer; both reach the
        // wire quoted.
        e.Str("volume_id", c.VolumeID);
        e.Dec("seq", c.Seq);
        e.Str("object_key", c.ObjectKey);
        e.Num("event_type", c.EventType);
        e.Str("error_code", c.ErrorCode);
        e.Dec("first_seen_at_ms", c.FirstSeenAtMs);
      }
      list += ']';
    }
    // Written only when true, so a missing key means the list is complete; volume_stats_truncated
    // is always stated.
    if (r.StuckChangesTruncated) w.Bool("stuck_changes_truncated", true);
    w.StrIfSet("boot_id", r.BootID);
    // The three windows are optional, and a missing one leaves no key at all rather than null.
    if (r.RequestMetrics) w.Raw("request_metrics", base::MarshalJSON(*r.RequestMetrics));
    if (r.ProcessResourceWindow) w.Raw("process_resource_window", base::MarshalJSON(*r.ProcessResourceWindow));
    if (r.SQLiteMetrics) w.Raw("sqlite_metrics", base::MarshalJSON(*r.SQLiteMetrics));
    if (!r.CommandResults.empty()) {
      std::string& list = w.Key("command_results");
      list += '[';
      for (size_t i = 0; i < r.CommandResults.size(); ++i) {
        if (i > 0) list += ',';
        list += base::MarshalJSON(devicecommand::ToJSON(r.CommandResults[i]));
      }
      list += ']';
    }
  }
  return out;
}

base::Result<int32_t> CheckedInt32(int64_t v, std::string_view field) {
  // 2147483647 passes, while 2147483648 and -1 give an error naming the field, so a value is never
  // silently cut by the cast.
  if (v < 0 || v > std::numeric_limits<int32_t>::max()) {
    return base::Errorf("heartbeat {} out of int32 range: {}", field, v);
  }
  return static_cast<int32_t>(v);
}

// Has three results: a default config when there is no block or no expiry, an error when the
// values are unusable, and a filled config otherwise. It does its own type checks too, so it does
// not depend on CheckSamplingTypes having run.
base::Result<runtimepolicy::DiagnosticSamplingConfig> DiagnosticSamplingFromResponse(const ordered_json* block) {
  runtimepolicy::DiagnosticSamplingConfig out;
  if (block == nullptr || !block->is_object()) return out;
  FlexInt64 expiry;
  std::optional<int32_t> interval;
  if (wire::ReadFlex(*block, "expires_at_ms", expiry)) return base::NewError("missing or invalid expiry/interval");
  // Without an expiry nothing is being asked for, and the other members are not even looked at.
  if (!expiry.Set) return out;
  // An expiry of 0 gets through, but an interval must then be present.
  if (expiry.Value < 0 || wire::ReadInt32(*block, "interval_seconds", interval) || !interval) {
    return base::NewError("missing or invalid expiry/interval");
  }
  const ordered_json* ids = wire::Present(*block, "target_volume_ids");
  // A missing list, or one that is not an array, counts as no targets.
  const size_t n = ids != nullptr && ids->is_array() ? ids->size() : 0;
  // Checked before the loop because the ids are stored by index in an array meant for at most
  // kMaxDiagnosticTargets entries.
  if (n > size_t(runtimepolicy::kMaxDiagnosticTargets)) return base::Errorf("too many target volumes: {}", n);
  for (size_t i = 0; i < n; ++i) {
    auto id = backendreq::JSONInt64((*ids)[i].dump());
    if (!id.ok() || !id->Set || id->Value < 1) return base::Errorf("invalid target volume at index {}", i);
    // Compares with the ids stored so far: for 7, 9, 7 the pass at index 2 matches index 0 and the
    // block is refused. The limit on n keeps this quadratic search small.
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
  // Commands may already have been collected when a later check fails, so the answer is cleared
  // and the caller cannot act on part of it. out is moved from afterwards, hence each use returns
  // at once.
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
  // A lambda of its own because the BASE_ macros return a base::Error, while the outer function
  // returns a DecodedAnswer.
  auto read = [&]() -> base::Error {
    // A null document reads like one without fields. has_policy stays false, so it can never pass
    // as a complete answer.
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
        // One malformed command rejects the entire answer, including a policy that was read
        // without error.
        BASE_TRY(devicecommand::Command cmd, devicecommand::CommandFromJSON(c));
        out.answer.Commands.push_back(std::move(cmd));
      }
    }
    return wire::ReadEnvelope(*doc, env);
  };
  if (base::Error err = read()) {
    return fail(AnswerFault::kDecode, base::Errorf("decode heartbeat response{}: {}", suffix, err));
  }
  // Comes before the completeness check so that a refusal sent without a policy is reported with
  // its code and message, not as an incomplete policy. The code is set on out before fail, which
  // leaves it in place.
  if (auto [code, msg] = env.Business(); code != 0) {
    out.code = code;
    return fail(AnswerFault::kBusiness, base::Errorf("heartbeat code={} msg={}{}", code, msg, suffix));
  }
  // Tests presence only: client_enabled false or a limit of 0 is a valid statement, while a
  // missing field is not replaced by a default.
  if (!has_policy || !pw.config_version.Set || !pw.client_enabled || !pw.max_upload_file_size_bytes.Set ||
      !pw.max_upload_concurrency || !pw.max_download_concurrency || !pw.max_tree_scan_concurrency ||
      !pw.heartbeat_interval_seconds) {
    return fail(AnswerFault::kIncomplete, base::Errorf("heartbeat incomplete policy{}", suffix));
  }
  out.answer.Policy = Assemble(pw, suffix);
  return out;
}

}  // namespace orveldrive::heartbeat
