// The status and history query service of the loopback endpoint.
//
// `Service` answers what state volumes, files and folders are in: a volume's
// status and queue sizes, the derived status of given files, a paged listing
// of every path that is not plainly in sync, and paged history and failure
// listings that stay stable while the core keeps writing (each first page
// freezes its rows into a ledger page snapshot; cursors name the snapshot).
//
// It only reads the ledger and keeps no state between calls, so calls may
// run in parallel. Parameter problems come back as `rpc::ParamError`; every
// other error is a ledger error returned unchanged.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/rpc/methods.h"
#include "orvel-drive/client/internal/query/status.h"
#include "orvel-drive/client/internal/store/dao/file_index.h"
#include "orvel-drive/client/internal/store/dao/pending_apply.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"
#include "orvel-drive/client/internal/store/dao/sync_failure.h"
#include "orvel-drive/client/internal/store/dao/sync_history.h"
#include "orvel-drive/client/internal/store/dao/volume_binding.h"
#include "orvel-drive/client/internal/store/db.h"

namespace orveldrive::query {

// What a query is about, once resolved: a volume (empty for all volumes), a
// path scope inside it, whether the query named a scope explicitly, and the
// local path key of a query by local path.
struct ResolvedScope {
  std::string VolumeID;
  dao::PathScope Scope;
  bool Explicit = false;
  std::string LocalPathKey;
};

// The lower-case hex SHA-256 of the case-fold key of the cleaned local path.
std::string LocalPathKey(std::string_view localPath);

// A volume's runtime status as the sync control sees it.
using VolumeRuntimeFunc = std::function<base::Result<rpc::VolumeSyncStatusResult>(std::string_view volumeID)>;

class Service final : public rpc::BusinessService {
 public:
  explicit Service(store::DB& db);

  // Installs the volume runtime source of the sync status listing.
  void SetVolumeRuntimeProvider(VolumeRuntimeFunc fn);

  base::Result<rpc::VolumeStatusResult> VolumeStatus(std::string_view volumeID) override;
  base::Result<rpc::FileSyncStatusItem> FileSyncStatus(std::string_view volumeID,
                                                       std::string_view logicalPath) override;
  base::Result<std::vector<rpc::FileSyncStatusItem>> ListFileSyncStatus(
      std::string_view volumeID, const std::vector<std::string>& logicalPaths) override;
  base::Result<rpc::HistoryResult> ListHistory(const rpc::HistoryQuery& q) override;
  base::Result<rpc::FailureResult> ListFailures(const rpc::FailureQuery& q) override;
  base::Result<rpc::SyncStatusResult> ListSyncStatus(const rpc::SyncStatusQuery& q) override;

  // Scope resolution shared by the listings. With tombstones, a local path
  // also resolves through locally deleted file index rows.
  base::Result<ResolvedScope> ResolveQueryScope(std::string_view volumeID, std::string_view logicalPath,
                                                std::string_view localPath, std::optional<bool> recursive,
                                                bool tombstones) const;

 private:
  struct PendingMaps;
  base::Result<PendingMaps> LoadPendingMaps(std::string_view volumeID) const;
  rpc::FileSyncStatusItem DeriveOne(const PendingMaps& maps, std::string_view volumeID,
                                    std::string_view logicalPath) const;
  base::Result<ResolvedScope> ResolveByPath(std::string_view volumeID, std::string_view logicalPath,
                                            std::optional<bool> recursive) const;
  base::Result<ResolvedScope> ResolveByLocalPath(std::string_view localPath, std::optional<bool> recursive,
                                                 bool tombstones) const;
  base::Error CanonicalScope(std::string_view volumeID, dao::PathScope& scope) const;
  base::Error FillVolumeStatus(std::string_view volumeID, rpc::SyncStatusResult& out) const;
  VolumeRuntimeFunc volumeRuntime() const;

  mutable dao::VolumeBindingDAO bindings_;
  dao::FileIndexDAO fileIdx_;
  dao::PendingUploadDAO uploads_;
  dao::PendingApplyDAO applies_;
  dao::SyncHistoryDAO history_;
  dao::SyncFailureDAO failures_;
  mutable dao::VolumeRootStateDAO roots_;

  mutable std::mutex mu_;
  VolumeRuntimeFunc volumeRuntime_;
};

// Builds the service over the ledger's tables.
std::shared_ptr<Service> New(store::DB& db);

}  // namespace orveldrive::query
