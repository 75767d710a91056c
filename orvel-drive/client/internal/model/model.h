// Row types of the ledger, one per table, fields in column order.
//
// TEXT columns are std::string, INTEGER columns int64_t, boolean columns
// bool; a nullable column is a std::optional (empty = NULL). Times are Unix
// epoch milliseconds; fields ending in NS are local file-system times in
// nanoseconds. Deviations from the tables are noted at the type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orveldrive::model {

struct DeviceConfig {
  std::string Key;
  std::string Value;
  int64_t UpdatedAt = 0;
};

struct VolumeBinding {
  std::string VolumeID;
  std::string VolumeName;
  std::string LocalRoot;
  bool Enabled = false;
  std::string Status;
  std::string VolumePrefixPath;
  std::string BusinessLine;
  int32_t RuleVersion = 0;
  std::string TenantID;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

struct VolumeRootState {
  std::string VolumeID;
  std::string RootFileID;
  std::string RootStatus = "healthy";
  std::string ErrorCode;
  std::string ErrorMessage;
  int64_t UpdatedAt = 0;
};

struct SyncProgress {
  std::string VolumeID;
  int64_t LastSyncedSeq = 0;
  int64_t LastAckedSeq = 0;
  std::optional<int64_t> LastPullAt;
  std::optional<int64_t> LastApplyAt;
  bool NeedFullSync = false;
  std::optional<int64_t> FullSyncRequestedAt;
};

struct FileIndex {
  std::string VolumeID;
  std::string LogicalPath;
  std::string LocalPath;
  std::string Kind;
  bool DirectoryMarker = false;
  std::optional<std::string> PlatformVolumeID;
  std::optional<std::string> PlatformFileID;
  std::optional<std::string> RemoteVersionID;
  std::optional<std::string> RemoteEtag;
  std::optional<int64_t> Size;
  std::optional<int64_t> LocalMtimeNS;
  std::optional<std::string> LocalHash;
  std::string State;
  std::optional<int64_t> LastSeq;
  std::optional<std::string> DirtyBaseVersionID;
  std::optional<std::string> DeleteBaseVersionID;
  std::optional<std::string> ConflictCopyPath;
  std::optional<std::string> PathAlias;
  int64_t UpdatedAt = 0;
};

// Whether the file at a path now is another one than a ledger row records:
// both identities known and different (a restore or an archive unpacked
// again puts another file there, even with the very size and time).
inline bool OtherFileThanRecorded(const std::optional<std::string>& recorded, std::string_view now) {
  return recorded && !recorded->empty() && !now.empty() && *recorded != now;
}

// Whether what stands at a path now has the fingerprint a ledger row
// records: its size and modification time, and no other file in its place.
// Such a file is taken as unchanged without reading it.
inline bool MatchesRecordedFingerprint(const std::optional<int64_t>& size, const std::optional<int64_t>& mtime_ns,
                                       const std::optional<std::string>& id, int64_t now_size, int64_t now_mtime_ns,
                                       std::string_view now_id) {
  return size && mtime_ns && *size == now_size && *mtime_ns == now_mtime_ns && !OtherFileThanRecorded(id, now_id);
}

struct SyncExcludedRoot {
  std::string VolumeID;
  std::string LogicalPath;
  std::string Reason;
  int64_t FirstSeenAt = 0;
};

// The columns up to platform_event_id; `error` and `failure_fingerprint`
// are read by the scan failure statements directly.
struct PendingScan {
  int64_t ID = 0;
  std::string VolumeID;
  std::string LocalPath;
  std::optional<std::string> LogicalPathHint;
  bool Recursive = false;
  int64_t EventMask = 0;
  std::string Reason;
  int64_t FirstSeenAt = 0;
  int64_t LastSeenAt = 0;
  int64_t ScanAfterAt = 0;
  int64_t RetryCount = 0;
  std::string Status = "pending";
  std::optional<std::string> LeaseOwner;
  std::optional<int64_t> LeaseUntil;
  std::optional<std::string> PlatformEventID;
};

struct PendingUpload {
  std::string OpID;
  std::string ClientOpID;
  std::string VolumeID;
  std::string Op;
  std::string Kind;
  std::string LogicalPath;
  std::optional<std::string> FromLogicalPath;
  std::optional<std::string> BaseVersionID;
  std::optional<std::string> BaseEtag;
  std::optional<std::string> TargetBaseEtag;
  std::optional<std::string> TargetPlatformFileID;
  bool TargetMustNotExist = false;
  std::optional<std::string> MoveFollowup;
  std::optional<std::string> LocalPlatformFileID;
  std::optional<std::string> LocalHash;
  std::optional<int64_t> Size;
  std::optional<int64_t> LocalMtimeNS;
  std::optional<std::string> PlatformVolumeID;
  std::optional<std::string> PlatformFileID;
  std::optional<std::string> UploadFingerprint;
  std::optional<std::string> UploadedZorbVersionID;
  std::string State;
  int64_t RetryCount = 0;
  std::optional<int64_t> NextRetryAt;
  std::optional<std::string> Error;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  // An intent that took the place of another at its path with a queue time
  // of its own (a move onto a queued upsert, the upsert at the target of a
  // refused move) keeps here when the earliest upsert it replaced there was
  // queued: an attempt of that upsert may have left a write in the store
  // that the ledger never recorded.
  std::optional<int64_t> EarlierUpsertQueuedAt;
};

struct PendingMoveSource {
  std::string Generation;
  std::string VolumeID;
  std::string LogicalPath;
  std::string LocalPath;
  std::string Kind;
  bool DirectoryMarker = false;
  std::optional<std::string> PlatformVolumeID;
  std::string PlatformFileID;
  std::optional<std::string> RemoteVersionID;
  std::optional<std::string> RemoteEtag;
  std::optional<int64_t> Size;
  std::optional<int64_t> LocalMtimeNS;
  std::optional<std::string> LocalHash;
  int64_t DetectedAt = 0;
  int64_t ExpiresAt = 0;
};

// The columns up to superseded_by_seq, then AncestorRepairSource (filled by
// the apply stage, never stored), then state to updated_at;
// audit_observed_seq has no field.
struct PendingApply {
  std::string ApplyID;
  std::string VolumeID;
  int64_t Seq = 0;
  std::string Op;
  std::string Kind;
  bool DirectoryMarker = false;
  std::string LogicalPath;
  std::optional<std::string> FromLogicalPath;
  std::optional<std::string> ZorbVersionID;
  std::optional<int64_t> Size;
  std::optional<std::string> ContentHash;
  std::optional<std::string> RemoteEtag;
  std::optional<std::string> SourceReporterID;
  std::optional<std::string> InitialSyncRunID;
  int64_t SupersededBySeq = 0;
  std::string AncestorRepairSource;
  std::string State;
  int64_t RetryCount = 0;
  std::optional<int64_t> NextRetryAt;
  std::optional<std::string> Error;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

struct InitialSyncRun {
  std::string RunID;
  std::string VolumeID;
  int64_t Priority = 0;
  std::string PriorityGeneration;
  int64_t EnqueueSeq = 0;
  std::string State;
  int64_t CreatedAt = 0;
  std::optional<int64_t> CompletedAt;
};

struct SyncHistory {
  std::string HistoryID;
  std::string TaskID;
  std::string VolumeID;
  std::string LogicalPath;
  std::optional<std::string> FromLogicalPath;
  std::string Kind;
  std::string Op;
  std::string Direction;
  std::string Source;
  std::string Status;
  std::optional<std::string> ClientOpID;
  std::optional<int64_t> Seq;
  std::optional<std::string> ZorbVersionID;
  std::optional<int64_t> BytesTotal;
  std::optional<int64_t> BytesDone;
  std::optional<std::string> ErrorCode;
  std::optional<std::string> ErrorMessage;
  int64_t StartedAt = 0;
  std::optional<int64_t> FinishedAt;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

// HistoryID comes first and TaskID second, the reverse of the columns.
struct SyncFailure {
  std::string HistoryID;
  std::string TaskID;
  std::string VolumeID;
  std::string LogicalPath;
  std::optional<std::string> FromLogicalPath;
  std::string Kind;
  std::string Op;
  std::string Direction;
  std::string Source;
  std::optional<std::string> ClientOpID;
  std::optional<int64_t> Seq;
  std::optional<std::string> ZorbVersionID;
  std::optional<int64_t> BytesTotal;
  std::optional<int64_t> BytesDone;
  std::string ErrorCode;
  std::string ErrorMessage;
  std::string State;
  int64_t FirstFailedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t ManualRetryCount = 0;
};

struct DeviceSubscription {
  std::string DeviceID;
  int64_t UserID = 0;
  int64_t AccountID = 0;
  bool Enabled = false;
  std::optional<std::string> DeviceName;
  std::optional<int32_t> DeviceKind;
  std::optional<int64_t> CreatedAtMs;
  std::optional<int64_t> UpdatedAtMs;
  int64_t SyncedAt = 0;
};

struct AuditFinding {
  std::string VolumeID;
  std::string LogicalPath;
  std::string Kind;
  std::string Classification;
  std::optional<int64_t> Size;
  std::optional<int64_t> MtimeNS;
  std::optional<std::string> FileIndexState;
  int64_t FirstSeenAt = 0;
  int64_t LastSeenAt = 0;
  std::optional<std::string> LastReason;
};

struct StuckChange {
  std::string VolumeID;
  int64_t Seq = 0;
  std::string ObjectKey;
  int32_t EventType = 0;
  std::string ErrorCode;
  std::optional<std::string> ErrorMessage;
  int64_t FirstSeenAt = 0;
};

}  // namespace orveldrive::model
