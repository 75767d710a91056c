// Result and argument records of the backend API operations.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace orveldrive::apiclient {

struct ProxyConfig {
  base::Duration FlushInterval{};
  base::Duration RuleRefreshInterval{};
  base::Duration StsRefreshInterval{};
  base::Duration PolicyRefreshInterval{};
  base::Duration DiscoveryRefreshInterval{};
  bool RawHTTPRead = false;
  int APIMaxRetries = 0;
  base::Duration APIRetryBase{};
  base::Duration ChangeLogFlushInterval{};
  int ChangeLogBatchSize = 0;
  int LogMaxTotalMB = 0;
  int GitInitConcurrency = 0;
  int64_t LargeFilePutThresholdBytes = 0;
  int64_t StsTokenRefreshGeneration = 0;
};

// One volume of the volume list.
struct Volume {
  int64_t VolumeID = 0;
  std::string Name;
  std::string TenantID;
  int64_t OwnerUserID = 0;
  int64_t AccountID = 0;
  std::string PrefixPath;    // the volume's key prefix in the object store
  std::string BusinessLine;  // selects the view-rule set
  int32_t RuleVersion = 0;
  int64_t CreatedAtMs = 0;
  std::vector<std::string> ReadablePrefixes;
  std::string ZORBEndpoint;
  std::string ZORBRegion;
};

struct VolumeList {
  std::vector<Volume> Owned;
  std::vector<Volume> Subscribed;
};

// The mounted part of a volume (kept in its route; no operation sends it).
struct SubRef {
  int32_t SourceType = 0;
  int64_t SourceID = 0;
  int64_t VolumeID = 0;
  std::string PrefixPath;
};

struct ViewRuleMatch {
  std::string PhysicalPath;
  std::string LogicalPath;
  std::vector<std::string> FileNameIn;
  std::vector<std::string> DirNameIn;
  std::vector<std::string> ExtIn;
};

struct ViewRuleAction {
  std::optional<bool> Visible;
  std::string From;
  std::string To;
  std::string Mode;
};

// One view rule as the server sends it.
struct ViewRuleDTO {
  std::string ID;
  bool Enabled = false;
  int32_t Priority = 0;
  int32_t Type = 0;  // 1 hide, 2 include, 3 hide file name, 4 prefix rewrite, 5 readonly
  ViewRuleMatch Match;
  ViewRuleAction Action;
  std::vector<int32_t> ExcludeScopes;  // 1 cloud, 2 web, 3 local
};

struct RuleSetResult {
  std::string BusinessLine;
  int32_t RuleVersion = 0;
  std::vector<ViewRuleDTO> Rules;
};

struct ListUserNodeAttrSnapshotsArgs {
  bool IncludeSubscribed = false;
};

// volume id -> logical path -> attribute key -> value.
struct ListUserNodeAttrSnapshotsResult {
  std::map<int64_t, std::map<std::string, std::map<std::string, std::string>>> AttributesByVolume;
};

// Short-lived object-store keys. Secret-bearing: never logged.
struct StsCredential {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  int64_t ExpireAtMs = 0;
  std::string Bucket;
  std::string Prefix;
};

struct IssueUserStsArgs {
  int32_t Scene = 0;   // non-zero
  std::string Author;  // non-empty
  int32_t TTLSeconds = 0;  // 0: the server's default
};

struct DeviceDeleteNodeArgs {
  std::string DeviceID;
  int64_t VolumeID = 0;
  std::string ObjectKey;
  int32_t NodeType = 0;
  int32_t DeleteMode = 0;
  int32_t DeleteFrom = 0;
  std::string LogicalPath;
  std::string Author;
};

struct DeviceDeleteNodeResult {
  int64_t TrashID = 0;
  int32_t Status = 0;
  int64_t SuccessCount = 0;
  int64_t FailedCount = 0;
};

using ChangeEventType = int32_t;
inline constexpr ChangeEventType kEventObjectWritten = 1;
inline constexpr ChangeEventType kEventObjectCopied = 3;
inline constexpr ChangeEventType kEventMultipartCompleted = 4;
inline constexpr ChangeEventType kEventRenamed = 8;

// A change of one object, queued by the object service and sent by the
// change reporter.
struct ChangeEvent {
  std::string ObjectKey;
  std::string OriginKey;       // source of a rename
  int64_t OriginVolumeID = 0;  // volume of the rename source
  ChangeEventType EventType = 0;
  int64_t EventTimeMs = 0;
  std::string ETag;
  std::string VersionID;
  int64_t Size = 0;
  int64_t VolumeID = 0;
  std::string RequestID;
  std::string SourceDeviceID;
  std::string VolumePrefix;
};

}  // namespace orveldrive::apiclient
