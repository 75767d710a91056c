// The per-path sync status view: derived on every request from the file
// index and the four queues, paged and counted in one read-only snapshot.

#include "base/text.h"
#include "orvel-drive/client/internal/store/dao/file_index.h"
#include "orvel-drive/client/internal/store/dao/read_side.h"

namespace orveldrive::dao {

using base::Error;
using base::Errorf;
using base::Result;

namespace {

#define ORVEL_LIVE(alias) alias ".state != 'deleted_local'"
#define ORVEL_CR(alias)                                                                                       \
  "(CASE WHEN " alias ".state IN ('conflicted_local', 'delete_conflicted') OR " alias                         \
  ".conflict_copy_path IS NOT NULL THEN 0 ELSE 1 END)"

// The view; ?1 is the volume id or '' for every volume.
constexpr const char* kView =
    "WITH sync_status_sources AS (\n"
    // 1 live index rows
    "SELECT fi.volume_id, fi.logical_path, fi.local_path, fi.kind, fi.state, fi.updated_at, " ORVEL_CR("fi")
    " AS cr, 'index' AS source FROM file_index AS fi WHERE " ORVEL_LIVE("fi") " AND (?1 = '' OR fi.volume_id = ?1)\n"
    // 2 uploads without an index row
    "UNION ALL SELECT pu.volume_id, pu.logical_path, '', pu.kind, pu.state, pu.updated_at, 1, 'upload' "
    "FROM pending_uploads AS pu WHERE (?1 = '' OR pu.volume_id = ?1) AND NOT EXISTS (SELECT 1 FROM file_index AS fi "
    "WHERE fi.volume_id = pu.volume_id AND fi.logical_path = pu.logical_path AND " ORVEL_LIVE("fi") ")\n"
    // 3 uploads paired with their index row
    "UNION ALL SELECT fi.volume_id, fi.logical_path, fi.local_path, fi.kind, pu.state, pu.updated_at, " ORVEL_CR("fi")
    ", 'upload' FROM pending_uploads AS pu JOIN file_index AS fi ON fi.volume_id = pu.volume_id "
    "AND fi.logical_path = pu.logical_path AND " ORVEL_LIVE("fi") " WHERE (?1 = '' OR pu.volume_id = ?1)\n"
    // 4 applies with neither index row nor upload
    "UNION ALL SELECT pa.volume_id, pa.logical_path, '', pa.kind, pa.state, pa.updated_at, 1, 'apply' "
    "FROM pending_applies AS pa WHERE (?1 = '' OR pa.volume_id = ?1) AND NOT EXISTS (SELECT 1 FROM file_index AS fi "
    "WHERE fi.volume_id = pa.volume_id AND fi.logical_path = pa.logical_path AND " ORVEL_LIVE("fi") ") "
    "AND NOT EXISTS (SELECT 1 FROM pending_uploads AS pu WHERE pu.volume_id = pa.volume_id "
    "AND pu.logical_path = pa.logical_path)\n"
    // 5 applies paired with their index row, no upload
    "UNION ALL SELECT fi.volume_id, fi.logical_path, fi.local_path, fi.kind, pa.state, pa.updated_at, " ORVEL_CR("fi")
    ", 'apply' FROM pending_applies AS pa JOIN file_index AS fi ON fi.volume_id = pa.volume_id "
    "AND fi.logical_path = pa.logical_path AND " ORVEL_LIVE("fi") " WHERE (?1 = '' OR pa.volume_id = ?1) "
    "AND NOT EXISTS (SELECT 1 FROM pending_uploads AS pu WHERE pu.volume_id = pa.volume_id "
    "AND pu.logical_path = pa.logical_path)\n"
    // 6 pending scans over the index rows they cover
    "UNION ALL SELECT fi.volume_id, fi.logical_path, fi.local_path, fi.kind, 'pending_scan', ps.last_seen_at, 1, "
    "'scan' FROM pending_scans AS ps JOIN file_index AS fi ON fi.volume_id = ps.volume_id AND " ORVEL_LIVE("fi")
    " AND ((ps.recursive != 0 AND orvel_path_scope_match(fi.logical_path, ps.logical_path_hint, 1, 0) = 1) "
    "OR (ps.recursive = 0 AND fi.logical_path = ps.logical_path_hint)) "
    "WHERE ps.status = 'pending' AND ps.logical_path_hint IS NOT NULL AND (?1 = '' OR ps.volume_id = ?1)\n"
    // 7 pending scans of paths known nowhere else
    "UNION ALL SELECT ps.volume_id, ps.logical_path_hint, '', 'unknown', 'pending_scan', ps.last_seen_at, 1, 'scan' "
    "FROM pending_scans AS ps WHERE ps.status = 'pending' AND ps.logical_path_hint IS NOT NULL "
    "AND (?1 = '' OR ps.volume_id = ?1) "
    "AND NOT EXISTS (SELECT 1 FROM file_index AS fi WHERE fi.volume_id = ps.volume_id "
    "AND fi.logical_path = ps.logical_path_hint AND " ORVEL_LIVE("fi") ") "
    "AND NOT EXISTS (SELECT 1 FROM pending_uploads AS pu WHERE pu.volume_id = ps.volume_id "
    "AND pu.logical_path = ps.logical_path_hint) "
    "AND NOT EXISTS (SELECT 1 FROM pending_applies AS pa WHERE pa.volume_id = ps.volume_id "
    "AND pa.logical_path = ps.logical_path_hint) "
    "AND NOT EXISTS (SELECT 1 FROM pending_move_sources AS pm WHERE pm.volume_id = ps.volume_id "
    "AND pm.logical_path = ps.logical_path_hint)\n"
    // 8 move sources
    "UNION ALL SELECT pm.volume_id, pm.logical_path, pm.local_path, pm.kind, 'pending_move', pm.detected_at, 1, "
    "'move_source' FROM pending_move_sources AS pm WHERE (?1 = '' OR pm.volume_id = ?1)\n"
    // 9 failed scans
    "UNION ALL SELECT ps.volume_id, ps.logical_path_hint, ps.local_path, 'unknown', 'error', ps.last_seen_at, 1, "
    "'scan' FROM pending_scans AS ps WHERE ps.status = 'error' AND ps.logical_path_hint IS NOT NULL "
    "AND (?1 = '' OR ps.volume_id = ?1)\n"
    "), ranked AS (\n"
    "SELECT s.volume_id, s.logical_path, s.local_path, s.kind, s.state, s.updated_at, s.cr, s.source, "
    "ROW_NUMBER() OVER (PARTITION BY s.volume_id, s.logical_path ORDER BY s.cr ASC, "
    "CASE s.source WHEN 'scan' THEN 0 WHEN 'move_source' THEN 1 WHEN 'upload' THEN 2 WHEN 'apply' THEN 3 ELSE 4 END "
    "ASC, s.updated_at DESC) AS row_num FROM sync_status_sources AS s\n"
    "), entries AS (\n"
    "SELECT r.volume_id, r.logical_path, r.local_path, r.kind, r.state, r.updated_at, r.cr, r.source, "
    "(EXISTS (SELECT 1 FROM pending_uploads AS pu WHERE pu.volume_id = r.volume_id "
    "AND pu.logical_path = r.logical_path AND pu.state IN ('error', 'file_too_large')) "
    "OR EXISTS (SELECT 1 FROM pending_applies AS pa WHERE pa.volume_id = r.volume_id "
    "AND pa.logical_path = r.logical_path AND pa.state = 'error') "
    "OR EXISTS (SELECT 1 FROM pending_scans AS ps WHERE ps.volume_id = r.volume_id "
    "AND ps.logical_path_hint = r.logical_path AND ps.status = 'error')) AS failed "
    "FROM ranked AS r WHERE r.row_num = 1 AND orvel_logical_path_visible(r.logical_path) = 1 "
    "AND (?1 = '' OR r.volume_id = ?1) AND orvel_path_scope_match(r.logical_path, ?2, ?3, ?4) = 1\n"
    ")\n";

#undef ORVEL_LIVE
#undef ORVEL_CR

}  // namespace

Result<SyncStatusPage> FileIndexDAO::ListAndCountForSyncStatus(const SyncStatusFilter& filter,
                                                               const std::optional<SyncStatusCursor>& after,
                                                               int limit) const {
  base::Time start = clock_->Now();
  if (limit < 1) limit = 50;
  auto run = [&]() -> Result<SyncStatusPage> {
    auto snap = detail::BeginReadOnlySnapshot(*db_, *clock_);
    if (!snap.ok()) return Errorf("dao: begin sync status read transaction: {}", snap.error());
    const base::Context& ctx = snap->ctx();
    auto norm = [&](const Error& e) { return detail::NormalizeReadSnapshotError(ctx, e); };
    store::Tx& tx = *snap->tx;

    std::string page = std::string(kView) +
                       "SELECT volume_id, logical_path, local_path, kind, state, updated_at, cr, failed, source "
                       "FROM entries";
    if (filter.PathOrder) {
      if (after) {
        page += filter.VolumeID.empty() ? " WHERE (volume_id > ?5 OR (volume_id = ?5 AND logical_path > ?6))"
                                        : " WHERE logical_path > ?6";
      }
      page += " ORDER BY volume_id ASC, logical_path ASC LIMIT ?9";
    } else {
      if (after) {
        page +=
            " WHERE (cr > ?7 OR (cr = ?7 AND updated_at < ?8) OR (cr = ?7 AND updated_at = ?8 AND volume_id > ?5) "
            "OR (cr = ?7 AND updated_at = ?8 AND volume_id = ?5 AND logical_path > ?6))";
      }
      page += " ORDER BY cr ASC, updated_at DESC, volume_id ASC, logical_path ASC LIMIT ?9";
    }
    SyncStatusPage out;
    {
      auto st = tx.Prepare(ctx, page);
      if (!st.ok()) return Errorf("dao: file_index list for sync status: {}", norm(st.error()));
      std::string cv = after ? after->VolumeID : "", cp = after ? after->LogicalPath : "";
      int64_t ccr = after ? after->ConflictRank : 0, cu = after ? after->UpdatedAt : 0;
      int pi = 1;
      for (const store::Arg& a : {store::Arg(filter.VolumeID), store::Arg(filter.Scope.LogicalPath),
                                  store::Arg(filter.Scope.Recursive), store::Arg(filter.Scope.Exact), store::Arg(cv),
                                  store::Arg(cp), store::Arg(ccr), store::Arg(cu), store::Arg(limit)}) {
        if (Error e = st->Bind(pi++, a)) return Errorf("dao: file_index list for sync status: {}", norm(e));
      }
      while (true) {
        auto row = st->Step();
        if (!row.ok()) return norm(row.error());
        if (!*row) break;
        SyncStatusRow r;
        r.VolumeID = st->Text(0);
        r.LogicalPath = st->Text(1);
        r.LocalPath = st->Text(2);
        r.Kind = st->Text(3);
        r.State = st->Text(4);
        r.UpdatedAt = st->Int64(5);
        r.ConflictRank = st->Int(6);
        r.Failed = st->Bool(7);
        r.Source = st->Text(8);
        out.Rows.push_back(std::move(r));
      }
    }
    {
      std::string count = std::string(kView) +
                          "SELECT COALESCE(SUM(CASE WHEN cr = 0 THEN 1 ELSE 0 END), 0), "
                          "COALESCE(SUM(CASE WHEN cr != 0 AND failed THEN 1 ELSE 0 END), 0), "
                          "COALESCE(SUM(CASE WHEN cr != 0 AND NOT failed AND (source != 'index' OR state IN "
                          "('pending_scan', 'pending_move', 'dirty')) THEN 1 ELSE 0 END), 0), "
                          "COUNT(*) FROM entries";
      auto st = tx.QueryRow(ctx, count,
                            {filter.VolumeID, filter.Scope.LogicalPath, filter.Scope.Recursive, filter.Scope.Exact});
      if (!st.ok()) return Errorf("dao: count sync status: {}", norm(st.error()));
      out.Counts.Conflict = st->Int64(0);
      out.Counts.Failed = st->Int64(1);
      out.Counts.Syncing = st->Int64(2);
      out.Counts.Synced = st->Int64(3) - out.Counts.Conflict - out.Counts.Failed - out.Counts.Syncing;
    }
    if (Error e = tx.Commit()) return Errorf("dao: commit sync status read transaction: {}", norm(e));
    return out;
  };
  auto out = run();
  detail::ObserveOperation(*db_, store::SQLiteOperation::kSyncStatusQuery, start, out.ok() ? Error() : out.error());
  return out;
}

}  // namespace orveldrive::dao
