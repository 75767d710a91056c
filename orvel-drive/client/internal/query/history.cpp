// History and failure listings over ledger page snapshots.
#include <map>

#include "orvel-drive/client/internal/query/cursor.h"
#include "orvel-drive/client/internal/query/internal.h"
#include "orvel-drive/client/internal/query/query.h"

namespace orveldrive::query {

using internal::ParamErr;

namespace {

constexpr int kPageMaxLimit = 200;

// A limit out of range becomes the maximum, not the nearest bound: 0, -5 and 201 all give 200,
// while 50 stays 50. The check precedes the cast, so a huge value cannot be truncated into a small
// one.
int PageLimit(int64_t limit) {
  if (limit < 1 || limit > kPageMaxLimit) return kPageMaxLimit;
  return static_cast<int>(limit);
}

// Folds the ledger's statuses into four. A superseded row counts as success, and an unknown status
// falls through to "syncing". ListHistory picks its counters by these exact strings.
std::string_view MapHistoryStatus(std::string_view s) {
  if (s == "error" || s == "failed" || s == "conflict" || s == "conflicted") return "failed";
  if (s == "queued") return "queued";
  if (s == "skipped" || s == "success" || s == "succeeded" || s == "superseded") return "success";
  return "syncing";
}

using VolumeNames = std::map<std::string, std::string, std::less<>>;

// With the name "Docs", "/d/f" becomes "Docs/d/f", and an empty path or "/" becomes just "Docs". A
// volume with no binding, or with an empty name, shows its ID instead.
std::string DisplayPath(const VolumeNames& names, const std::string& volumeID, std::string_view logicalPath) {
  auto it = names.find(volumeID);
  std::string name = (it == names.end() || it->second.empty()) ? volumeID : it->second;
  while (!logicalPath.empty() && logicalPath.front() == '/') logicalPath.remove_prefix(1);
  if (logicalPath.empty()) return name;
  return name + "/" + std::string(logicalPath);
}

// The fields history and failure rows share.
template <class Row>
void FillCommon(const Row& row, const VolumeNames& names, rpc::HistoryItem& item) {
  item.HistoryID = row.HistoryID;
  item.VolumeID = row.VolumeID;
  item.LogicalPath = row.LogicalPath;
  // Null columns are flattened to an empty string or 0, so the client cannot tell an unknown size
  // from a size of zero.
  item.FromLogicalPath = row.FromLogicalPath.value_or("");
  item.DisplayPath = DisplayPath(names, row.VolumeID, row.LogicalPath);
  item.Kind = row.Kind;
  // Moves and deletes are named by the operation whatever their direction; for the rest the
  // direction decides, and a value other than "upload" counts as a download.
  if (row.Op == "move") {
    item.Operation = "rename";
  } else if (row.Op == "delete") {
    item.Operation = "delete";
  } else {
    item.Operation = row.Direction == "upload" ? "upload" : "download";
  }
  item.Direction = row.Direction == "upload" ? "local_to_cloud" : "cloud_to_local";
  item.BytesTotal = row.BytesTotal.value_or(0);
  item.BytesDone = row.BytesDone.value_or(0);
  item.UpdatedAtMs = row.UpdatedAt;
}

rpc::HistoryItem ToHistoryItem(const model::SyncHistory& row, const VolumeNames& names) {
  rpc::HistoryItem item;
  FillCommon(row, names, item);
  item.Status = std::string(MapHistoryStatus(row.Status));
  item.ErrorCode = row.ErrorCode.value_or("");
  item.ErrorMessage = row.ErrorMessage.value_or("");
  item.StartedAtMs = row.StartedAt;
  item.FinishedAtMs = row.FinishedAt.value_or(0);
  return item;
}

rpc::FailureItem ToFailureItem(const model::SyncFailure& row, const VolumeNames& names) {
  rpc::FailureItem item;
  FillCommon(row, names, item);
  item.Status = "failed";
  item.ErrorCode = row.ErrorCode;
  item.ErrorMessage = row.ErrorMessage;
  // A failure has no start and finish of its own, so the span runs from the first failure to the
  // latest update.
  item.StartedAtMs = row.FirstFailedAt;
  item.FinishedAtMs = row.UpdatedAt;
  // Only a row at rest in "failed" can be retried, and not for the two version conflict codes. A
  // row in "retrying" is therefore reported as Retrying but not Retryable.
  item.Retryable =
      row.State == "failed" && row.ErrorCode != "version_conflict" && row.ErrorCode != "local_version_conflict";
  item.Retrying = row.State == "retrying";
  return item;
}

// Whether a query's resolved scope may read a snapshot recorded for `rec`.
bool MatchesRecorded(const ResolvedScope& q, const dao::PageSnapshotScope& rec) {
  if (q.VolumeID != rec.VolumeID) return false;
  // For a query by local path the key decides and the logical paths are not compared. The other
  // way round, a snapshot recorded with a local path key is refused to a query without one, even
  // if both name the same folder.
  if (!q.LocalPathKey.empty()) {
    if (rec.LocalPathKey != q.LocalPathKey) return false;
  } else if (!rec.LocalPathKey.empty() || rec.Scope.LogicalPath != q.Scope.LogicalPath) {
    return false;
  }
  // For a snapshot of one exact path the recursive flag makes no difference, so it is not
  // compared.
  return rec.Scope.Exact || rec.Scope.Recursive == q.Scope.Recursive;
}

PageCursor NextCursor(const std::string& snapshotID, int64_t offset, const dao::PageSnapshotScope& scope) {
  return PageCursor{snapshotID, offset, scope.VolumeID, scope.Scope, scope.LocalPathKey};
}

}  // namespace

base::Result<rpc::HistoryResult> Service::ListHistory(const rpc::HistoryQuery& q) {
  BASE_TRY(ResolvedScope rs, ResolveQueryScope(q.VolumeID, q.LogicalPath, q.LocalPath, q.Recursive, true));
  const int limit = PageLimit(q.Limit);

  std::string snapshotID;
  int64_t offset = 0;
  // Holds the freshly resolved scope for a first page; with a cursor it is replaced by the
  // recorded one, so that the next cursor repeats the scope the snapshot was made for.
  dao::PageSnapshotScope scope{rs.VolumeID, rs.Scope, rs.LocalPathKey};
  if (q.Cursor.empty()) {
    BASE_TRY(snapshotID, history_.CreateScopedPageSnapshot(scope));
  } else {
    auto c = DecodeHistoryCursor(q.Cursor);
    if (!c.ok()) return ParamErr(internal::kInvalidHistoryCursor);
    BASE_TRY(auto recorded, history_.PageSnapshotScopeOf(c->SnapshotID));
    // The flag must be tested before the scope is compared, as the recorded scope means something
    // only when the snapshot was found.
    if (!recorded.second) return ParamErr(internal::kHistoryCursorExpired);
    if (!MatchesRecorded(rs, recorded.first)) return ParamErr(internal::kHistoryCursorMismatch);
    scope = recorded.first;
    snapshotID = c->SnapshotID;
    offset = c->Offset;
  }
  // One row more than the limit is read to learn whether another page follows. With 5 rows and
  // limit 2, the reads at offsets 0, 2 and 4 return 3, 3 and 1 rows; the last has no extra row and
  // so gives no cursor.
  BASE_TRY(auto page, history_.ListSnapshotPage(snapshotID, offset, limit + 1));
  // Tested again because the rows are read in a separate call, after the scope lookup.
  if (!page.Found) return ParamErr(internal::kHistoryCursorExpired);

  VolumeNames names;
  BASE_TRY(auto bindings, bindings_.List());
  // Loads the names of all bindings, since a listing without a volume can mix rows of several.
  for (auto& b : bindings) names[b.VolumeID] = b.VolumeName;

  rpc::HistoryResult out;
  size_t shown = std::min(page.Rows.size(), static_cast<size_t>(limit));
  out.Items.reserve(shown);
  for (size_t i = 0; i < shown; i++) {
    rpc::HistoryItem item = ToHistoryItem(page.Rows[i], names);
    // The counts cover the rows shown on this page, not the whole snapshot and not the extra row.
    if (item.Status == "queued") {
      out.StatusCounts.Queued++;
    } else if (item.Status == "success") {
      out.StatusCounts.Success++;
    } else if (item.Status == "failed") {
      out.StatusCounts.Failed++;
    } else {
      out.StatusCounts.Syncing++;
    }
    out.Items.push_back(std::move(item));
  }
  if (page.Rows.size() > shown) {
    // The offset advances by the rows shown, so the extra row read here becomes the first one of
    // the next page.
    out.NextCursor = EncodePageCursor(NextCursor(snapshotID, offset + static_cast<int64_t>(shown), scope));
  }
  return out;
}

base::Result<rpc::FailureResult> Service::ListFailures(const rpc::FailureQuery& q) {
  BASE_TRY(ResolvedScope rs, ResolveQueryScope(q.VolumeID, q.LogicalPath, q.LocalPath, q.Recursive, true));
  const int limit = PageLimit(q.Limit);

  std::string snapshotID;
  int64_t offset = 0;
  dao::PageSnapshotScope scope{rs.VolumeID, rs.Scope, rs.LocalPathKey};
  if (q.Cursor.empty()) {
    BASE_TRY(snapshotID, failures_.CreatePageSnapshot({scope}));
  } else {
    auto c = DecodeFailureCursor(q.Cursor);
    if (!c.ok()) return ParamErr(internal::kInvalidFailureCursor);
    BASE_TRY(auto recorded, failures_.PageSnapshotScopeOf(c->SnapshotID));
    if (!recorded.second) return ParamErr(internal::kFailureCursorExpired);
    if (!MatchesRecorded(rs, recorded.first)) return ParamErr(internal::kFailureCursorMismatch);
    scope = recorded.first;
    snapshotID = c->SnapshotID;
    offset = c->Offset;
  }
  // Pages with one extra row as ListHistory does, and also fetches the total.
  BASE_TRY(auto page, failures_.ListSnapshotPageAndCount(snapshotID, offset, limit + 1));
  if (!page.Found) return ParamErr(internal::kFailureCursorExpired);

  VolumeNames names;
  BASE_TRY(auto bindings, bindings_.List());
  for (auto& b : bindings) names[b.VolumeID] = b.VolumeName;

  rpc::FailureResult out;
  // Comes from the ledger read and not from this page's rows, so it can exceed the number of
  // items.
  out.TotalCount = page.Total;
  size_t shown = std::min(page.Rows.size(), static_cast<size_t>(limit));
  out.Items.reserve(shown);
  for (size_t i = 0; i < shown; i++) out.Items.push_back(ToFailureItem(page.Rows[i], names));
  if (page.Rows.size() > shown) {
    out.NextCursor = EncodePageCursor(NextCursor(snapshotID, offset + static_cast<int64_t>(shown), scope));
  }
  return out;
}

}  // namespace orveldrive::query
