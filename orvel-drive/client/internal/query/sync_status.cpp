// Volume status, derived file status and the sync status listing.
#include <map>

#include "orvel-drive/client/internal/query/cursor.h"
#include "orvel-drive/client/internal/query/internal.h"
#include "orvel-drive/client/internal/query/query.h"
#include "orvel-drive/client/internal/store/dao/dao.h"

namespace orveldrive::query {

using internal::ParamErr;

namespace {

constexpr int kSyncStatusDefaultLimit = 50;
constexpr int kSyncStatusMaxLimit = 200;

std::string_view ListedStatus(const dao::SyncStatusRow& row) {
  if (row.ConflictRank == 0) return "conflict";
  if (row.Failed) return "failed";
  if (row.Source != "index") return "syncing";
  if (row.State == "pending_scan" || row.State == "pending_move" || row.State == "dirty") return "syncing";
  return "synced";
}

}  // namespace

// Path → state of the last queued row of each path.
struct Service::PendingMaps {
  std::map<std::string, std::string, std::less<>> uploads;
  std::map<std::string, std::string, std::less<>> applies;
  int64_t uploadRows = 0;
  int64_t applyRows = 0;
};

Service::Service(store::DB& db)
    : bindings_(&db), fileIdx_(db), uploads_(db), applies_(db), history_(db), failures_(db), roots_(&db) {}

std::shared_ptr<Service> New(store::DB& db) { return std::make_shared<Service>(db); }

void Service::SetVolumeRuntimeProvider(VolumeRuntimeFunc fn) {
  std::lock_guard lock(mu_);
  volumeRuntime_ = std::move(fn);
}

VolumeRuntimeFunc Service::volumeRuntime() const {
  std::lock_guard lock(mu_);
  return volumeRuntime_;
}

base::Result<Service::PendingMaps> Service::LoadPendingMaps(std::string_view volumeID) const {
  PendingMaps m;
  BASE_TRY(auto uploads, uploads_.ListByVolume(volumeID));
  for (auto& u : uploads) m.uploads[u.LogicalPath] = u.State;
  m.uploadRows = static_cast<int64_t>(uploads.size());
  BASE_TRY(auto applies, applies_.ListByVolume(volumeID));
  for (auto& a : applies) m.applies[a.LogicalPath] = a.State;
  m.applyRows = static_cast<int64_t>(applies.size());
  return m;
}

rpc::FileSyncStatusItem Service::DeriveOne(const PendingMaps& maps, std::string_view volumeID,
                                           std::string_view logicalPath) const {
  FileFacts f;
  if (auto row = fileIdx_.Get(volumeID, logicalPath); row.ok()) {
    f.Indexed = true;
    f.State = row->State;
    f.HasConflictCopy = row->ConflictCopyPath.has_value() && !row->ConflictCopyPath->empty();
  }
  if (auto it = maps.uploads.find(logicalPath); it != maps.uploads.end()) {
    f.HasPendingUpload = true;
    f.PendingUploadState = it->second;
    f.UploadExhausted = it->second == "error";
  }
  if (auto it = maps.applies.find(logicalPath); it != maps.applies.end()) {
    f.HasPendingApply = true;
    f.ApplyExhausted = it->second == "error";
  }
  return rpc::FileSyncStatusItem{std::string(logicalPath), std::string(DeriveFile(f))};
}

base::Result<rpc::VolumeStatusResult> Service::VolumeStatus(std::string_view volumeID) {
  rpc::VolumeStatusResult out;
  out.VolumeID = std::string(volumeID);
  auto binding = bindings_.Get(volumeID);
  if (binding.ok()) {
    out.Status = binding->Status;
  } else if (binding.error() == dao::ErrNotFound) {
    out.Status = "not_enabled";
  } else {
    return binding.error();
  }
  BASE_TRY(PendingMaps maps, LoadPendingMaps(volumeID));
  out.PendingUploads = maps.uploadRows;
  out.PendingApplies = maps.applyRows;
  return out;
}

base::Result<rpc::FileSyncStatusItem> Service::FileSyncStatus(std::string_view volumeID, std::string_view logicalPath) {
  BASE_TRY(PendingMaps maps, LoadPendingMaps(volumeID));
  return DeriveOne(maps, volumeID, logicalPath);
}

base::Result<std::vector<rpc::FileSyncStatusItem>> Service::ListFileSyncStatus(
    std::string_view volumeID, const std::vector<std::string>& logicalPaths) {
  BASE_TRY(PendingMaps maps, LoadPendingMaps(volumeID));
  std::vector<rpc::FileSyncStatusItem> out;
  out.reserve(logicalPaths.size());
  for (const auto& p : logicalPaths) out.push_back(DeriveOne(maps, volumeID, p));
  return out;
}

base::Result<rpc::SyncStatusResult> Service::ListSyncStatus(const rpc::SyncStatusQuery& q) {
  BASE_TRY(ResolvedScope rs, ResolveQueryScope(q.VolumeID, q.LogicalPath, q.LocalPath, q.Recursive, false));
  const bool pathOrder = rs.Explicit;
  int limit = q.Limit <= 0 ? kSyncStatusDefaultLimit
                           : (q.Limit > kSyncStatusMaxLimit ? kSyncStatusMaxLimit : static_cast<int>(q.Limit));

  dao::PathScope scope = rs.Scope;
  std::optional<dao::SyncStatusCursor> after;
  if (!q.Cursor.empty()) {
    auto c = DecodeSyncStatusCursor(q.Cursor);
    if (!c.ok()) return ParamErr(internal::kInvalidSyncStatusCursor);
    bool fits;
    if (c->Legacy) {
      fits = rs.VolumeID.empty() && scope.LogicalPath.empty() && scope.Recursive && !pathOrder;
    } else {
      fits = c->PathOrder == pathOrder && c->QueryVolume == rs.VolumeID &&
             (!rs.LocalPathKey.empty() ? c->LocalPathKey == rs.LocalPathKey : c->ScopePath == scope.LogicalPath) &&
             (c->Exact || c->Recursive == scope.Recursive);
    }
    if (!fits) return ParamErr(internal::kSyncStatusCursorMismatch);
    scope.Exact = c->Exact;
    after = std::move(*c);
  }

  dao::SyncStatusFilter filter{rs.VolumeID, scope, pathOrder};
  BASE_TRY(dao::SyncStatusPage page, fileIdx_.ListAndCountForSyncStatus(filter, after, limit + 1));

  rpc::SyncStatusResult out;
  out.Counts = rpc::SyncStatusCounts{page.Counts.Syncing, page.Counts.Failed, page.Counts.Conflict, page.Counts.Synced};
  size_t shown = std::min(page.Rows.size(), static_cast<size_t>(limit));
  if (shown > 0) {
    std::optional<std::map<std::string, std::string, std::less<>>> roots;
    out.Items.emplace();
    out.Items->reserve(shown);
    for (size_t i = 0; i < shown; i++) {
      const auto& row = page.Rows[i];
      rpc::SyncStatusItem item{row.VolumeID, row.LogicalPath, row.LocalPath, row.Kind, std::string(ListedStatus(row)),
                               row.UpdatedAt};
      if (item.LocalPath.empty()) {
        if (!roots) {
          roots.emplace();
          if (auto list = bindings_.List(); list.ok()) {
            for (auto& b : *list) (*roots)[b.VolumeID] = b.LocalRoot;
          }
        }
        auto it = roots->find(row.VolumeID);
        item.LocalPath = (it == roots->end() || it->second.empty())
                             ? row.LogicalPath
                             : dao::CleanLedgerLocalPath(it->second + "/" + row.LogicalPath);
      }
      out.Items->push_back(std::move(item));
    }
  }
  if (page.Rows.size() > static_cast<size_t>(limit) && shown > 0) {
    const auto& last = page.Rows[shown - 1];
    dao::SyncStatusCursor next;
    next.ConflictRank = last.ConflictRank;
    next.UpdatedAt = last.UpdatedAt;
    next.VolumeID = last.VolumeID;
    next.LogicalPath = last.LogicalPath;
    next.ScopePath = scope.LogicalPath;
    next.Recursive = scope.Recursive;
    next.Exact = scope.Exact;
    next.PathOrder = pathOrder;
    next.QueryVolume = rs.VolumeID;
    next.LocalPathKey = rs.LocalPathKey;
    out.NextCursor = EncodeSyncStatusCursor(next);
  }
  if (!rs.VolumeID.empty()) BASE_RETURN_IF_ERROR(FillVolumeStatus(rs.VolumeID, out));
  return out;
}

base::Error Service::FillVolumeStatus(std::string_view volumeID, rpc::SyncStatusResult& out) const {
  if (auto runtime = volumeRuntime()) {
    BASE_TRY(rpc::VolumeSyncStatusResult st, runtime(volumeID));
    out.VolumeStatus = st.Status;
    out.RootStatus = st.RootStatus;
    out.ErrorCode = st.ErrorCode;
    out.ErrorMessage = st.ErrorMessage;
    return {};
  }
  auto binding = bindings_.Get(volumeID);
  if (binding.ok()) {
    out.VolumeStatus = binding->Enabled ? binding->Status : "not_enabled";
  } else if (binding.error() == dao::ErrNotFound) {
    out.VolumeStatus = "not_enabled";
  } else {
    return binding.error();
  }
  auto root = roots_.Get(volumeID);
  if (root.ok()) {
    out.RootStatus = root->RootStatus;
    out.ErrorCode = root->ErrorCode;
    out.ErrorMessage = root->ErrorMessage;
  } else if (root.error() != dao::ErrNotFound) {
    return root.error();
  }
  return {};
}

}  // namespace orveldrive::query
