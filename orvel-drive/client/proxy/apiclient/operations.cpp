// The nine backend operations: request bodies (keys in their fixed order,
// "written only when set" where the wire says so) and their answers.
#include <chrono>

#include "base/json.h"
#include "orvel-drive/client/proxy/apiclient/change_events.h"
#include "orvel-drive/client/proxy/apiclient/client.h"

namespace orveldrive::apiclient {

using wire::Field;

// Answer shapes of the public result records.
static auto WireFields(Volume*) {
  return std::make_tuple(
      Field("volume_id", &Volume::VolumeID), Field("name", &Volume::Name), Field("tenant_id", &Volume::TenantID),
      Field("owner_user_id", &Volume::OwnerUserID), Field("account_id", &Volume::AccountID),
      Field("prefix_path", &Volume::PrefixPath), Field("business_line", &Volume::BusinessLine),
      Field("rule_version", &Volume::RuleVersion), Field("created_at_ms", &Volume::CreatedAtMs),
      Field("readable_prefixes", &Volume::ReadablePrefixes), Field("zorb_endpoint", &Volume::ZORBEndpoint),
      Field("zorb_region", &Volume::ZORBRegion));
}
static auto WireFields(ViewRuleMatch*) {
  return std::make_tuple(Field("physical_path", &ViewRuleMatch::PhysicalPath),
                         Field("logical_path", &ViewRuleMatch::LogicalPath),
                         Field("file_name_in", &ViewRuleMatch::FileNameIn),
                         Field("dir_name_in", &ViewRuleMatch::DirNameIn), Field("ext_in", &ViewRuleMatch::ExtIn));
}
static auto WireFields(ViewRuleAction*) {
  return std::make_tuple(Field("visible", &ViewRuleAction::Visible), Field("from", &ViewRuleAction::From),
                         Field("to", &ViewRuleAction::To), Field("mode", &ViewRuleAction::Mode));
}
static auto WireFields(ViewRuleDTO*) {
  return std::make_tuple(Field("id", &ViewRuleDTO::ID), Field("enabled", &ViewRuleDTO::Enabled),
                         Field("priority", &ViewRuleDTO::Priority), Field("type", &ViewRuleDTO::Type),
                         Field("match", &ViewRuleDTO::Match), Field("action", &ViewRuleDTO::Action),
                         Field("exclude_scopes", &ViewRuleDTO::ExcludeScopes));
}
static auto WireFields(StsCredential*) {
  return std::make_tuple(Field("access_key_id", &StsCredential::AccessKeyID),
                         Field("secret_access_key", &StsCredential::SecretAccessKey),
                         Field("session_token", &StsCredential::SessionToken),
                         Field("expire_at_ms", &StsCredential::ExpireAtMs), Field("bucket", &StsCredential::Bucket),
                         Field("prefix", &StsCredential::Prefix));
}
static auto WireFields(DeviceDeleteNodeResult*) {
  return std::make_tuple(Field("trash_id", &DeviceDeleteNodeResult::TrashID),
                         Field("status", &DeviceDeleteNodeResult::Status),
                         Field("success_count", &DeviceDeleteNodeResult::SuccessCount),
                         Field("failed_count", &DeviceDeleteNodeResult::FailedCount));
}

namespace {

struct ProxyConfigDTO {
  int32_t FlushIntervalMs = 0;
  int32_t RuleRefreshIntervalMs = 0;
  int32_t StsRefreshIntervalMs = 0;
  int32_t PolicyRefreshIntervalMs = 0;
  int32_t DiscoveryRefreshIntervalMs = 0;
  bool RawHTTPRead = false;
  int32_t APIMaxRetries = 0;
  int32_t APIRetryBaseMs = 0;
  int32_t ChangeLogFlushIntervalMs = 0;
  int32_t ChangeLogBatchSize = 0;
  int32_t LogMaxTotalMB = 0;
  int32_t GitInitConcurrency = 0;
  int64_t LargeFilePutThresholdBytes = 0;
};
auto WireFields(ProxyConfigDTO*) {
  using D = ProxyConfigDTO;
  return std::make_tuple(
      Field("flush_interval_ms", &D::FlushIntervalMs), Field("rule_refresh_interval_ms", &D::RuleRefreshIntervalMs),
      Field("sts_refresh_interval_ms", &D::StsRefreshIntervalMs),
      Field("policy_refresh_interval_ms", &D::PolicyRefreshIntervalMs),
      Field("discovery_refresh_interval_ms", &D::DiscoveryRefreshIntervalMs), Field("raw_http_read", &D::RawHTTPRead),
      Field("api_max_retries", &D::APIMaxRetries), Field("api_retry_base_ms", &D::APIRetryBaseMs),
      Field("change_log_flush_interval_ms", &D::ChangeLogFlushIntervalMs),
      Field("change_log_batch_size", &D::ChangeLogBatchSize), Field("log_max_total_mb", &D::LogMaxTotalMB),
      Field("git_init_concurrency", &D::GitInitConcurrency),
      Field("large_file_put_threshold_bytes", &D::LargeFilePutThresholdBytes));
}
struct ProxyConfigAnswer {
  std::optional<ProxyConfigDTO> Config;
  int64_t StsTokenRefreshGeneration = 0;
};
auto WireFields(ProxyConfigAnswer*) {
  return std::make_tuple(Field("config", &ProxyConfigAnswer::Config),
                         Field("sts_token_refresh_generation", &ProxyConfigAnswer::StsTokenRefreshGeneration));
}

struct VolumeListAnswer {
  std::vector<Volume> Owned;
  std::vector<Volume> Subscribed;
};
auto WireFields(VolumeListAnswer*) {
  return std::make_tuple(Field("owned_volumes", &VolumeListAnswer::Owned),
                         Field("subscribed_volumes", &VolumeListAnswer::Subscribed));
}

struct RuleSetDTO {
  std::string BusinessLine;
  int32_t RuleVersion = 0;
  bool Active = false;  // read, not consulted
  std::vector<ViewRuleDTO> Rules;
};
auto WireFields(RuleSetDTO*) {
  return std::make_tuple(Field("business_line", &RuleSetDTO::BusinessLine),
                         Field("rule_version", &RuleSetDTO::RuleVersion), Field("active", &RuleSetDTO::Active),
                         Field("rules", &RuleSetDTO::Rules));
}
struct RuleSetAnswer {
  std::optional<RuleSetDTO> RuleSet;
};
auto WireFields(RuleSetAnswer*) { return std::make_tuple(Field("rule_set", &RuleSetAnswer::RuleSet)); }

struct NodeAttrRow {
  int64_t VolumeID = 0;
  std::string LogicalPath;
  std::string AttrKey;
  std::string AttrValue;
};
auto WireFields(NodeAttrRow*) {
  return std::make_tuple(Field("volume_id", &NodeAttrRow::VolumeID), Field("logical_path", &NodeAttrRow::LogicalPath),
                         Field("attr_key", &NodeAttrRow::AttrKey), Field("attr_value", &NodeAttrRow::AttrValue));
}
struct NodeAttrAnswer {
  std::vector<NodeAttrRow> Attributes;
};
auto WireFields(NodeAttrAnswer*) { return std::make_tuple(Field("attributes", &NodeAttrAnswer::Attributes)); }

struct CredentialAnswer {
  std::optional<StsCredential> Credential;
};
auto WireFields(CredentialAnswer*) { return std::make_tuple(Field("credential", &CredentialAnswer::Credential)); }

struct UsageAnswer {
  std::string UsedBytes;   // read and dropped
  std::string QuotaBytes;  // read and dropped
  bool UploadAllowed = false;
};
auto WireFields(UsageAnswer*) {
  return std::make_tuple(Field("used_bytes", &UsageAnswer::UsedBytes), Field("quota_bytes", &UsageAnswer::QuotaBytes),
                         Field("upload_allowed", &UsageAnswer::UploadAllowed));
}

struct MetricsAnswer {
  int32_t AcceptedCount = 0;
  int32_t InvalidCount = 0;
};
auto WireFields(MetricsAnswer*) {
  return std::make_tuple(Field("accepted_count", &MetricsAnswer::AcceptedCount),
                         Field("invalid_count", &MetricsAnswer::InvalidCount));
}

struct ChangeReportAnswer {
  std::vector<int32_t> FailedIndexes;
};
auto WireFields(ChangeReportAnswer*) {
  return std::make_tuple(Field("failedIndexes", &ChangeReportAnswer::FailedIndexes));
}

base::Duration Millis(int32_t ms) { return std::chrono::milliseconds(ms); }

// An error of a result the backend left out (not classified).
base::Error EmptyResult(std::string message) {
  return MakeError(ErrorInfo{.Code = kCodeLocal, .Message = std::move(message)});
}

template <class T>
void PutIfSet(base::ordered_json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}
void PutStringIfSet(base::ordered_json& j, const char* key, const std::optional<int64_t>& v) {
  if (v) j[key] = base::Int64String(*v);
}

base::ordered_json EncodeZORBCall(const metricreporter::ZORBCall& c) {
  base::ordered_json j = base::ordered_json::object();
  j["interface_name"] = c.InterfaceName;
  j["method"] = c.Method;
  PutStringIfSet(j, "volume_id", c.VolumeID);
  j["started_at_ms"] = base::Int64String(c.StartedAtMs);
  j["finished_at_ms"] = base::Int64String(c.FinishedAtMs);
  j["success"] = c.Success;
  PutIfSet(j, "status_code", c.StatusCode);
  j["error_type"] = c.ErrorType;
  PutStringIfSet(j, "request_bytes", c.RequestBytes);
  PutStringIfSet(j, "response_bytes", c.ResponseBytes);
  return j;
}

base::ordered_json EncodeRecord(const metricreporter::Record& r, int64_t caller_user, int64_t caller_account) {
  base::ordered_json j = base::ordered_json::object();
  j["environment"] = static_cast<int32_t>(r.Environment);
  j["protocol"] = static_cast<int32_t>(r.Protocol);
  j["interface_name"] = r.InterfaceName;
  j["method"] = r.Method;
  PutStringIfSet(j, "user_id", r.UserID ? r.UserID : caller_user != 0 ? std::optional<int64_t>(caller_user) : std::nullopt);
  j["account_id"] = base::Int64String(r.AccountID.value_or(caller_account));
  PutIfSet(j, "device_id", r.DeviceID);
  PutStringIfSet(j, "volume_id", r.VolumeID);
  PutStringIfSet(j, "source_volume_id", r.SourceVolumeID);
  j["started_at_ms"] = base::Int64String(r.StartedAtMs);
  j["finished_at_ms"] = base::Int64String(r.FinishedAtMs);
  j["success"] = r.Success;
  PutIfSet(j, "status_code", r.StatusCode);
  j["error_type"] = r.ErrorType;
  PutStringIfSet(j, "request_bytes", r.RequestBytes);
  PutStringIfSet(j, "response_bytes", r.ResponseBytes);
  base::ordered_json calls = base::ordered_json::array();
  for (const auto& c : r.ZORBCalls) calls.push_back(EncodeZORBCall(c));
  j["zorb_calls"] = std::move(calls);
  return j;
}

base::ordered_json EncodeLifecycle(const metricreporter::LifecycleEvent& e, int64_t caller_user,
                                   int64_t caller_account) {
  base::ordered_json j = base::ordered_json::object();
  j["environment"] = static_cast<int32_t>(e.Environment);
  j["stage"] = static_cast<int32_t>(e.Stage);
  PutStringIfSet(j, "user_id", e.UserID ? e.UserID : caller_user != 0 ? std::optional<int64_t>(caller_user) : std::nullopt);
  j["account_id"] = base::Int64String(e.AccountID.value_or(caller_account));
  PutIfSet(j, "device_id", e.DeviceID);
  PutStringIfSet(j, "volume_id", e.VolumeID);
  j["started_at_ms"] = base::Int64String(e.StartedAtMs);
  j["finished_at_ms"] = base::Int64String(e.FinishedAtMs);
  j["success"] = e.Success;
  j["error_code"] = e.ErrorCode;
  PutIfSet(j, "error_message", e.ErrorMessage);
  return j;
}

}  // namespace

base::ordered_json EncodeProxyMetricsRequest(const std::vector<metricreporter::Record>& records,
                                             const std::vector<metricreporter::LifecycleEvent>& events,
                                             int64_t dropped, int64_t lifecycle_dropped,
                                             int64_t change_log_event_time_fallback, int64_t caller_user_id,
                                             int64_t caller_account_id) {
  base::ordered_json body = base::ordered_json::object();
  base::ordered_json list = base::ordered_json::array();
  for (const auto& r : records) list.push_back(EncodeRecord(r, caller_user_id, caller_account_id));
  body["records"] = std::move(list);
  if (dropped > 0) body["dropped_count"] = base::Int64String(dropped);
  if (lifecycle_dropped > 0) body["lifecycle_dropped_count"] = base::Int64String(lifecycle_dropped);
  if (change_log_event_time_fallback > 0) {
    body["change_log_event_time_fallback_count"] = base::Int64String(change_log_event_time_fallback);
  }
  if (!events.empty()) {
    base::ordered_json evs = base::ordered_json::array();
    for (const auto& e : events) evs.push_back(EncodeLifecycle(e, caller_user_id, caller_account_id));
    body["lifecycle_events"] = std::move(evs);
  }
  return body;
}

base::Result<ProxyConfig> Client::GetProxyConfig(const base::Context& ctx) {
  base::ordered_json body = base::ordered_json::object();
  PutIdentity(body);
  ProxyConfigAnswer answer;
  BASE_RETURN_IF_ERROR(PostJSONInto(ctx, "/v1/drive/proxy/config/get", body, &answer));
  if (!answer.Config) return EmptyResult("empty proxy config");
  const ProxyConfigDTO& c = *answer.Config;
  ProxyConfig out;
  out.FlushInterval = Millis(c.FlushIntervalMs);
  out.RuleRefreshInterval = Millis(c.RuleRefreshIntervalMs);
  out.StsRefreshInterval = Millis(c.StsRefreshIntervalMs);
  out.PolicyRefreshInterval = Millis(c.PolicyRefreshIntervalMs);
  out.DiscoveryRefreshInterval = Millis(c.DiscoveryRefreshIntervalMs);
  out.RawHTTPRead = c.RawHTTPRead;
  out.APIMaxRetries = c.APIMaxRetries;
  out.APIRetryBase = Millis(c.APIRetryBaseMs);
  out.ChangeLogFlushInterval = Millis(c.ChangeLogFlushIntervalMs);
  out.ChangeLogBatchSize = c.ChangeLogBatchSize;
  out.LogMaxTotalMB = c.LogMaxTotalMB;
  out.GitInitConcurrency = c.GitInitConcurrency;
  out.LargeFilePutThresholdBytes = c.LargeFilePutThresholdBytes;
  out.StsTokenRefreshGeneration = answer.StsTokenRefreshGeneration;
  return out;
}

base::Result<VolumeList> Client::ListVolumes(const base::Context& ctx, bool include_subscribed) {
  int32_t platform;
  {
    std::shared_lock lock(cfg_mu_);
    platform = cfg_.ListVolumesPlatform;
  }
  base::ordered_json body = base::ordered_json::object();
  body["include_subscribed"] = include_subscribed;
  PutIdentity(body);
  if (platform != 0) body["client_platform"] = platform;
  VolumeListAnswer answer;
  BASE_RETURN_IF_ERROR(PostJSONInto(ctx, "/v1/drive/volumes/list", body, &answer));
  for (const Volume& v : answer.Owned) {
    if (v.OwnerUserID > 0) {
      LearnCallerUserID(v.OwnerUserID);
      break;
    }
  }
  return VolumeList{std::move(answer.Owned), std::move(answer.Subscribed)};
}

base::Result<RuleSetResult> Client::GetActiveRule(const base::Context& ctx, const std::string& business_line) {
  base::ordered_json body = base::ordered_json::object();
  body["business_line"] = business_line;
  RuleSetAnswer answer;
  BASE_RETURN_IF_ERROR(PostJSONInto(ctx, "/v1/drive/business_lines/rules/get_active", body, &answer));
  if (!answer.RuleSet) return RuleSetResult{business_line, 0, {}};
  return RuleSetResult{std::move(answer.RuleSet->BusinessLine), answer.RuleSet->RuleVersion,
                       std::move(answer.RuleSet->Rules)};
}

base::Result<ListUserNodeAttrSnapshotsResult> Client::ListUserNodeAttrSnapshots(
    const base::Context& ctx, const ListUserNodeAttrSnapshotsArgs& args) {
  base::ordered_json body = base::ordered_json::object();
  body["include_subscribed"] = args.IncludeSubscribed;
  PutIdentity(body);
  NodeAttrAnswer answer;
  BASE_RETURN_IF_ERROR(PostJSONInto(ctx, "/v1/drive/metadata/node_attributes/snapshots/list", body, &answer));
  ListUserNodeAttrSnapshotsResult out;
  for (NodeAttrRow& row : answer.Attributes) {
    out.AttributesByVolume[row.VolumeID][row.LogicalPath][row.AttrKey] = std::move(row.AttrValue);
  }
  return out;
}

base::Result<StsCredential> Client::IssueUserSts(const base::Context& ctx, const IssueUserStsArgs& args) {
  if (args.Author.empty()) return base::NewError("apiclient: STS author required");
  if (args.Scene == 0) return base::NewError("apiclient: STS scene required");
  base::ordered_json body = base::ordered_json::object();
  body["scene"] = args.Scene;
  body["author"] = args.Author;
  if (args.TTLSeconds != 0) body["ttl_seconds"] = args.TTLSeconds;
  PutIdentity(body);
  CredentialAnswer answer;
  BASE_RETURN_IF_ERROR(PostJSONInto(ctx, "/v1/drive/volumes/credentials/issue_user", body, &answer));
  if (!answer.Credential) return EmptyResult("empty user credential");
  return std::move(*answer.Credential);
}

base::Result<bool> Client::CheckUsage(const base::Context& ctx, int64_t volume_id) {
  base::ordered_json body = base::ordered_json::object();
  body["volume_id"] = base::Int64String(volume_id);
  UsageAnswer answer;
  BASE_RETURN_IF_ERROR(PostJSONInto(ctx, "/v1/drive/usage/check", body, &answer));
  return answer.UploadAllowed;
}

base::Result<DeviceDeleteNodeResult> Client::DeviceDeleteNode(const base::Context& ctx,
                                                              const DeviceDeleteNodeArgs& args) {
  base::ordered_json body = base::ordered_json::object();
  body["device_id"] = args.DeviceID;
  body["volume_id"] = args.VolumeID;
  body["object_key"] = args.ObjectKey;
  body["node_type"] = args.NodeType;
  if (args.DeleteMode != 0) body["delete_mode"] = args.DeleteMode;
  body["delete_from"] = args.DeleteFrom;
  if (!args.LogicalPath.empty()) body["logical_path"] = args.LogicalPath;
  if (!args.Author.empty()) body["author"] = args.Author;
  PutIdentity(body);
  DeviceDeleteNodeResult answer;
  BASE_RETURN_IF_ERROR(PostJSONInto(ctx, "/v1/drive/volumes/device/delete", body, &answer));
  return answer;
}

base::Result<metricreporter::ReportResult> Client::ReportProxyMetrics(
    const base::Context& ctx, const std::vector<metricreporter::Record>& records,
    const std::vector<metricreporter::LifecycleEvent>& events, int64_t dropped, int64_t lifecycle_dropped,
    int64_t change_log_event_time_fallback) {
  base::ordered_json body = EncodeProxyMetricsRequest(records, events, dropped, lifecycle_dropped,
                                                      change_log_event_time_fallback, CallerUserID(),
                                                      CallerAccountID());
  MetricsAnswer answer;
  BASE_RETURN_IF_ERROR(PostJSONInto(ctx, "/v1/drive/proxy/metrics/report", body, &answer));
  return metricreporter::ReportResult{answer.AcceptedCount, answer.InvalidCount};
}

base::Result<std::vector<int32_t>> Client::ReportChangeEvents(const base::Context& ctx,
                                                              const std::vector<ChangeEvent>& events) {
  base::ordered_json body = base::ordered_json::object();
  body["events"] = EncodeChangeEvents(events);
  PutIdentity(body);
  ChangeReportAnswer answer;
  BASE_RETURN_IF_ERROR(PostJSONInto(ctx, "/v1/drive/sync/changes/report", body, &answer));
  return std::move(answer.FailedIndexes);
}

}  // namespace orveldrive::apiclient
