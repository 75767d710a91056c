// The drive.* methods of the loopback endpoint: their parameter and result
// records, the service interfaces that answer them, and the registration of
// each method group on a `Server`.
//
// The endpoint layer only decodes and checks parameters, calls one service
// and maps the outcome (a `ParamError` from a service is -32602 with its
// text, any other error -32000 with the error's full text). The services are
// implemented elsewhere and bound by the entry point; every registration
// runs before the server starts, and the handlers may then run on several
// request threads at once, so each service locks for itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace orveldrive::rpc {

class Server;

// ---- Query records -------------------------------------------------------

// The scope and page of a status, history or failure listing. Every member
// may be absent; `Recursive` tells absent apart from false.
struct ScopeQuery {
  std::string LocalPath;
  std::string VolumeID;
  std::string LogicalPath;
  std::optional<bool> Recursive;
  int64_t Limit = 0;
  std::string Cursor;
};
struct SyncStatusQuery : ScopeQuery {};
struct HistoryQuery : ScopeQuery {};
struct FailureQuery : ScopeQuery {};

struct VolumeStatusResult {
  std::string VolumeID;
  std::string Status;
  int64_t PendingUploads = 0;
  int64_t PendingApplies = 0;
};

struct FileSyncStatusItem {
  std::string LogicalPath;
  std::string Status;
  friend bool operator==(const FileSyncStatusItem&, const FileSyncStatusItem&) = default;
};

// Optional members are left out of the JSON form when empty or zero.
struct HistoryItem {
  std::string HistoryID;
  std::string VolumeID;
  std::string LogicalPath;
  std::string FromLogicalPath;
  std::string DisplayPath;
  std::string Kind;
  std::string Operation;
  std::string Direction;
  std::string Status;
  int64_t BytesTotal = 0;
  int64_t BytesDone = 0;
  std::string ErrorCode;
  std::string ErrorMessage;
  int64_t StartedAtMs = 0;
  int64_t FinishedAtMs = 0;
  int64_t UpdatedAtMs = 0;
};

struct HistoryStatusCounts {
  int64_t Queued = 0;
  int64_t Syncing = 0;
  int64_t Success = 0;
  int64_t Failed = 0;
  friend bool operator==(const HistoryStatusCounts&, const HistoryStatusCounts&) = default;
};

// `Items` is always written as a list, [] when empty.
struct HistoryResult {
  std::vector<HistoryItem> Items;
  HistoryStatusCounts StatusCounts;
  std::string NextCursor;
};

struct FailureItem : HistoryItem {
  bool Retryable = false;
  bool Retrying = false;
};

// `Items` is always written as a list, [] when empty.
struct FailureResult {
  std::vector<FailureItem> Items;
  int64_t TotalCount = 0;
  std::string NextCursor;
};

struct SyncStatusItem {
  std::string VolumeID;
  std::string LogicalPath;
  std::string LocalPath;
  std::string Kind;
  std::string Status;
  int64_t UpdatedAtMs = 0;
};

struct SyncStatusCounts {
  int64_t Syncing = 0;
  int64_t Failed = 0;
  int64_t Conflict = 0;
  int64_t Synced = 0;
  friend bool operator==(const SyncStatusCounts&, const SyncStatusCounts&) = default;
};

// `Items` absent is written as null (an empty page), present as a list.
struct SyncStatusResult {
  std::string VolumeStatus;
  std::string RootStatus;
  std::string ErrorCode;
  std::string ErrorMessage;
  std::optional<std::vector<SyncStatusItem>> Items;
  SyncStatusCounts Counts;
  std::string NextCursor;
};

// ---- Sync control, retry, archive and session records --------------------

// Occupied ids are written as decimal text and left out when 0.
struct DeviceSyncStatusResult {
  bool Enabled = false;
  std::string Status;
  std::string OccupancyStatus;
  int64_t OccupiedUserID = 0;
  int64_t OccupiedAccountID = 0;
  std::string OccupiedOrganizationName;
  std::string RootStatus;
  std::string ErrorCode;
  std::string ErrorMessage;
};

struct DeviceSyncResult {
  bool Enabled = false;
};

struct VolumeSyncStatusResult {
  std::string VolumeID;
  std::string LocalPath;
  bool Enabled = false;
  std::string Status;
  std::string RootStatus;
  std::string ErrorCode;
  std::string ErrorMessage;
};

struct VolumeSyncStatusesResult {
  std::vector<VolumeSyncStatusResult> Items;
};

struct VolumeSyncItem {
  std::string VolumeID;
  bool Enabled = false;
  int64_t InitialSyncPriority = 0;
  friend bool operator==(const VolumeSyncItem&, const VolumeSyncItem&) = default;
};

struct VolumeSyncResult {
  std::string VolumeID;
  bool Enabled = false;
};

struct VolumeSyncBatchResult {
  std::vector<VolumeSyncResult> Items;
};

struct RetrySyncFailuresRequest {
  std::vector<std::string> HistoryIDs;
  std::optional<bool> All;
};

struct RetrySyncFailureItem {
  std::string HistoryID;
  bool Accepted = false;
  bool Skipped = false;
  std::string Reason;
};

struct RetrySyncFailuresResult {
  std::vector<RetrySyncFailureItem> Items;
  int64_t AcceptedCount = 0;
  int64_t SkippedCount = 0;
};

// User and account ids are written as decimal text.
struct VolumeArchiveItem {
  std::string ArchiveID;
  std::string VolumeName;
  int64_t UserID = 0;
  int64_t AccountID = 0;
  std::string VolumeID;
};

struct VolumeArchiveListResult {
  std::vector<VolumeArchiveItem> Items;
};

struct VolumeArchiveDeleteResult {
  bool Deleted = false;
};

struct OrvelDriveConfInfo {
  std::string ConflictPath;
};

// A drive.updateSession request after decoding (not a wire record).
struct SessionUpdate {
  std::string Cookie;
  bool HasCookie = false;
  int64_t UserID = 0;
  int64_t AccountID = 0;
  bool HasUserID = false;
  bool HasAccountID = false;
  std::string Reason;
  friend bool operator==(const SessionUpdate&, const SessionUpdate&) = default;
};

struct SessionUpdateResult {
  bool Ok = false;
  bool RestartRequired = false;
  std::string Reason;
};

// ---- Service interfaces ---------------------------------------------------

// The status and history queries over the ledger.
class BusinessService {
 public:
  virtual ~BusinessService() = default;
  virtual base::Result<VolumeStatusResult> VolumeStatus(std::string_view volumeID) = 0;
  virtual base::Result<FileSyncStatusItem> FileSyncStatus(std::string_view volumeID, std::string_view logicalPath) = 0;
  // One item per given path, in the given order.
  virtual base::Result<std::vector<FileSyncStatusItem>> ListFileSyncStatus(
      std::string_view volumeID, const std::vector<std::string>& logicalPaths) = 0;
  virtual base::Result<HistoryResult> ListHistory(const HistoryQuery& q) = 0;
  virtual base::Result<FailureResult> ListFailures(const FailureQuery& q) = 0;
  virtual base::Result<SyncStatusResult> ListSyncStatus(const SyncStatusQuery& q) = 0;
};

// Device and per-volume sync switches and their status.
class SyncControlService {
 public:
  virtual ~SyncControlService() = default;
  virtual base::Result<DeviceSyncStatusResult> DeviceSyncStatus() = 0;
  // The enabled state the coordinator reports after the request.
  virtual base::Result<bool> SetDeviceSync(bool enabled) = 0;
  virtual base::Result<VolumeSyncStatusResult> VolumeSyncStatus(std::string_view volumeID) = 0;
  virtual base::Result<std::vector<VolumeSyncStatusResult>> VolumeSyncStatuses() = 0;
  virtual base::Result<VolumeSyncResult> SetVolumeSync(std::string_view volumeID, bool enabled,
                                                       int64_t initialSyncPriority) = 0;
  virtual base::Result<std::vector<VolumeSyncResult>> SetVolumeSyncBatch(const std::vector<VolumeSyncItem>& items) = 0;
};

class SyncFailureRetryService {
 public:
  virtual ~SyncFailureRetryService() = default;
  virtual base::Result<RetrySyncFailuresResult> RetrySyncFailures(const RetrySyncFailuresRequest& req) = 0;
};

class VolumeArchiveService {
 public:
  virtual ~VolumeArchiveService() = default;
  virtual base::Result<std::vector<VolumeArchiveItem>> ListVolumeArchives(std::optional<int64_t> userID,
                                                                          std::optional<int64_t> accountID,
                                                                          std::string_view volumeID) = 0;
  virtual base::Error DeleteVolumeArchive(int64_t userID, int64_t accountID, std::string_view volumeID) = 0;
};

class ConflictInfoService {
 public:
  virtual ~ConflictInfoService() = default;
  virtual base::Result<OrvelDriveConfInfo> ConflictInfo() = 0;
};

// A ConflictInfoService that calls a function.
class ConflictInfoFunc final : public ConflictInfoService {
 public:
  using Fn = std::function<base::Result<OrvelDriveConfInfo>()>;
  explicit ConflictInfoFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Result<OrvelDriveConfInfo> ConflictInfo() override { return fn_(); }

 private:
  Fn fn_;
};

// Receives the reason of a drive.shutdown request; must not block.
using ShutdownFunc = std::function<void(std::string reason)>;
using SessionUpdateFunc = std::function<SessionUpdateResult(const SessionUpdate&)>;

// The reason handed to the shutdown function when the request gives none.
inline constexpr std::string_view kDefaultShutdownReason = "kit requested shutdown";

// ---- Registration ---------------------------------------------------------
// Each adds its methods to the server's table; call before Start. The
// server keeps the services alive.

// drive.getVolumeStatus, drive.getFileSyncStatus, drive.listFileSyncStatus,
// drive.listSyncHistory, drive.listSyncFailures, drive.listSyncStatus.
void RegisterBusiness(Server& s, std::shared_ptr<BusinessService> svc);
// drive.getConflictInfo.
void RegisterConflictInfo(Server& s, std::shared_ptr<ConflictInfoService> svc);
// drive.shutdown.
void RegisterLifecycle(Server& s, ShutdownFunc shutdown);
// drive.updateSession; an empty function answers {"ok": true} and changes nothing.
void RegisterSessionUpdater(Server& s, SessionUpdateFunc update);
// drive.getDeviceSyncStatus, drive.setDeviceSync, drive.getVolumeSyncStatus,
// drive.batchGetVolumeSyncStatus, drive.setVolumeSync, drive.batchSetVolumeSync.
void RegisterSyncControl(Server& s, std::shared_ptr<SyncControlService> svc);
// drive.retrySyncFailures.
void RegisterSyncFailureRetry(Server& s, std::shared_ptr<SyncFailureRetryService> svc);
// drive.listVolumeArchives, drive.deleteVolumeArchive.
void RegisterVolumeArchives(Server& s, std::shared_ptr<VolumeArchiveService> svc);

// The services the program binds; each group is registered when present,
// in the order of the program's start-up. drive.updateSession is always
// registered: without a session function it answers {"ok": true}.
struct DriveServices {
  std::shared_ptr<BusinessService> business;
  std::shared_ptr<ConflictInfoService> conflictInfo;
  ShutdownFunc shutdown;
  SessionUpdateFunc sessionUpdate;
  std::shared_ptr<SyncControlService> syncControl;
  std::shared_ptr<SyncFailureRetryService> failureRetry;
  std::shared_ptr<VolumeArchiveService> archives;
};
void RegisterDriveMethods(Server& s, const DriveServices& services);

}  // namespace orveldrive::rpc
