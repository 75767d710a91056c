// History and failure page snapshots.

#include "orvel-drive/client/internal/store/dao/page_snapshot.h"

#include "base/crypto.h"
#include "orvel-drive/client/internal/store/dao/read_side.h"
#include "orvel-drive/client/internal/store/dao/read_snapshot.h"
#include "orvel-drive/client/internal/store/dao/sync_failure.h"
#include "orvel-drive/client/internal/store/dao/sync_history.h"

namespace orveldrive::dao {

using base::Error;
using base::Errorf;
using base::Result;

namespace {

// One column list serves the copy into the snapshot table, the read back from it and ScanHistory,
// which reads by position. A change in order or number here needs the same change there.
constexpr const char* kHistoryCols =
    "history_id, task_id, volume_id, logical_path, from_logical_path, kind, op, direction, source, status, "
    "client_op_id, seq, zorb_version_id, bytes_total, bytes_done, error_code, error_message, started_at, "
    "finished_at, created_at, updated_at";

// Index n is the nth name in kHistoryCols, counted from 0. The Opt readers are for columns that
// may be NULL, so that NULL stays distinct from an empty text or a zero.
model::SyncHistory ScanHistory(const store::Stmt& st) {
  model::SyncHistory h;
  h.HistoryID = st.Text(0);
  h.TaskID = st.Text(1);
  h.VolumeID = st.Text(2);
  h.LogicalPath = st.Text(3);
  h.FromLogicalPath = st.OptText(4);
  h.Kind = st.Text(5);
  h.Op = st.Text(6);
  h.Direction = st.Text(7);
  h.Source = st.Text(8);
  h.Status = st.Text(9);
  h.ClientOpID = st.OptText(10);
  h.Seq = st.OptInt64(11);
  h.ZorbVersionID = st.OptText(12);
  h.BytesTotal = st.OptInt64(13);
  h.BytesDone = st.OptInt64(14);
  h.ErrorCode = st.OptText(15);
  h.ErrorMessage = st.OptText(16);
  h.StartedAt = st.Int64(17);
  h.FinishedAt = st.OptInt64(18);
  h.CreatedAt = st.Int64(19);
  h.UpdatedAt = st.Int64(20);
  return h;
}

// Rows of `table` matching the scope: ?1 volume ('' all), ?2 path, ?3 recursive, ?4 exact.
constexpr const char* kScopeMatch =
    "(?1 = '' OR volume_id = ?1) AND (orvel_path_scope_match(logical_path, ?2, ?3, ?4) = 1 OR "
    "(from_logical_path IS NOT NULL AND orvel_path_scope_match(from_logical_path, ?2, ?3, ?4) = 1))";

}  // namespace

// Trims old snapshots, then copies the matching history rows into the snapshot table with fixed
// positions, all in one transaction. Later changes to sync_history therefore do not shift the
// pages that ListSnapshotPage reads. Returns the new snapshot's id.
Result<std::string> SyncHistoryDAO::CreateScopedPageSnapshot(const PageSnapshotScope& scope) const {
  base::Time start = db_->clock().Now();
  auto id = base::RandomHex(16);
  if (!id.ok()) return Errorf("dao: generate sync history snapshot id: {}", id.error());
  int64_t now = base::UnixMillis(clock_->Now());
  // Rows strictly older than this are expired. A snapshot made at 0 still counts at 600000, where
  // expiry is 0, and is gone at 600001. The readers test with >=, so both sides agree on the
  // boundary.
  int64_t expiry = now - kPageSnapshotLifetimeMs;
  auto body = [&](store::Tx& tx) -> Error {
    auto r = tx.Exec("DELETE FROM sync_history_page_snapshots WHERE snapshot_created_at < ?", {expiry});
    if (!r.ok()) return Errorf("dao: trim sync history snapshots: {}", r.error());
    r = tx.Exec("DELETE FROM sync_history_page_snapshot_meta WHERE snapshot_created_at < ?", {expiry});
    if (!r.ok()) return Errorf("dao: trim sync history snapshot metadata: {}", r.error());
    // Picks every snapshot after the newest 19; SQLite needs a LIMIT before OFFSET, and -1 means
    // no limit. With 20 stored, the oldest one is picked, and the one created below brings the
    // number back to 20. The id breaks ties between equal times.
    constexpr const char* kOld =
        "SELECT snapshot_id FROM sync_history_page_snapshot_meta ORDER BY snapshot_created_at DESC, "
        "snapshot_id DESC LIMIT -1 OFFSET ?";
    // The rows must go before the metadata: the subquery finds the surplus ids in the metadata
    // table, and once those entries are deleted it would no longer name them.
    r = tx.Exec(std::string("DELETE FROM sync_history_page_snapshots WHERE snapshot_id IN (") + kOld + ")",
                {kPageSnapshotsKeptBeforeCreate});
    if (!r.ok()) return Errorf("dao: cap sync history snapshots: {}", r.error());
    r = tx.Exec(std::string("DELETE FROM sync_history_page_snapshot_meta WHERE snapshot_id IN (") + kOld + ")",
                {kPageSnapshotsKeptBeforeCreate});
    if (!r.ok()) return Errorf("dao: cap sync history snapshot metadata: {}", r.error());
    // The metadata row is what makes a snapshot exist. It is written even if no history row
    // matches, so an empty result can be told from an unknown or expired id. LocalPathKey is
    // stored for the caller to read back and takes no part in the row match.
    r = tx.Exec(
        "INSERT INTO sync_history_page_snapshot_meta(snapshot_id, snapshot_created_at, volume_id, logical_path, "
        "recursive, exact, local_path_key, scope_version) VALUES (?, ?, ?, ?, ?, ?, ?, 1)",
        {*id, now, scope.VolumeID, scope.Scope.LogicalPath, scope.Scope.Recursive, scope.Scope.Exact,
         scope.LocalPathKey});
    if (!r.ok()) return Errorf("dao: create sync history snapshot metadata: {}", r.error());
    // ROW_NUMBER starts at 1, so subtracting 1 gives positions from 0, newest update first and the
    // larger history_id first on a tie. The bound values must keep this order: kScopeMatch uses ?1
    // to ?4, and the id and creation time are ?5 and ?6.
    r = tx.Exec(std::string("INSERT INTO sync_history_page_snapshots(snapshot_id, position, ") + kHistoryCols +
                    ", snapshot_created_at) SELECT ?5, ROW_NUMBER() OVER (ORDER BY updated_at DESC, history_id "
                    "DESC) - 1, " +
                    kHistoryCols + ", ?6 FROM sync_history WHERE " + kScopeMatch,
                {scope.VolumeID, scope.Scope.LogicalPath, scope.Scope.Recursive, scope.Scope.Exact, *id, now});
    if (!r.ok()) return Errorf("dao: create sync history snapshot: {}", r.error());
    return {};
  };
  // Both branches run the same body; a snapshot limited to one volume goes through the profiled
  // variant, which needs a volume id.
  Error err = scope.VolumeID.empty()
                  ? db_->WithTx(body)
                  : db_->WithTxProfiledForVolume(store::SQLiteCaller::kHistorySnapshot, scope.VolumeID, body);
  // Reported before the error check, so failed creations are observed as well as successful ones.
  detail::ObserveOperation(*db_, store::SQLiteOperation::kHistorySnapshot, start, err);
  if (err) return err;
  return *id;
}

// Returns up to limit rows from position offset on. Found tells a live snapshot with no rows at
// that offset from an id that is unknown or expired. Total is left at 0 here.
Result<SnapshotPage<model::SyncHistory>> SyncHistoryDAO::ListSnapshotPage(std::string_view snapshotID,
                                                                          int64_t offset, int limit) const {
  if (offset < 0) return base::NewError("dao: negative sync history snapshot offset");
  if (limit <= 0) limit = kPageSnapshotDefaultLimit;
  // One deadline covers both queries, so the page read gets just the time the check has left.
  ReadDeadline dl(*clock_);
  auto norm = [&](const Error& e) { return NormalizeReadSnapshotError(dl.ctx, e); };
  int64_t expiry = base::UnixMillis(clock_->Now()) - kPageSnapshotLifetimeMs;
  auto pool = db_->ReadSQL();
  SnapshotPage<model::SyncHistory> out;
  {
    // Checked apart from the rows, because an empty page alone could not tell whether the snapshot
    // is gone. Snapshots stored with another scope_version count as absent.
    auto st = pool.QueryRow(dl.ctx,
                            "SELECT 1 FROM sync_history_page_snapshot_meta WHERE snapshot_id = ? "
                            "AND snapshot_created_at >= ? AND scope_version = 1",
                            {snapshotID, expiry});
    if (!st.ok()) {
      // No row means not found only while the context is still live. After a timeout or
      // cancellation an error is returned instead, so that a slow read is not taken for an expired
      // snapshot.
      if (base::Is(st.error(), store::ErrNoRows) && !dl.ctx.Err()) return out;
      return Errorf("dao: inspect sync history snapshot: {}", norm(st.error()));
    }
  }
  // Positions are stored without gaps, so offset 200 with limit 200 reads positions 200 to 399
  // without first stepping over the earlier rows.
  auto st = pool.Query(dl.ctx,
                       std::string("SELECT ") + kHistoryCols +
                           " FROM sync_history_page_snapshots WHERE snapshot_id = ? AND position >= ? "
                           "ORDER BY position ASC LIMIT ?",
                       {snapshotID, offset, limit});
  if (!st.ok()) return Errorf("dao: sync history snapshot page: {}", norm(st.error()));
  while (true) {
    auto row = st->Step();
    if (!row.ok()) return norm(row.error());
    if (!*row) break;
    out.Rows.push_back(ScanHistory(*st));
  }
  // Set after the rows are read, and also when there are none, as for an offset past the end.
  out.Found = true;
  return out;
}

// Gives back the scope stored at creation, letting a caller compare it with the scope of a later
// page request. The bool is false for an unknown or expired id, with an empty scope beside it.
Result<std::pair<PageSnapshotScope, bool>> SyncHistoryDAO::PageSnapshotScopeOf(std::string_view snapshotID) const {
  ReadDeadline dl(*clock_);
  int64_t expiry = base::UnixMillis(clock_->Now()) - kPageSnapshotLifetimeMs;
  auto st = db_->ReadSQL().QueryRow(dl.ctx,
                                    "SELECT volume_id, logical_path, recursive, exact, local_path_key FROM "
                                    "sync_history_page_snapshot_meta WHERE snapshot_id = ? AND snapshot_created_at "
                                    ">= ? AND scope_version = 1",
                                    {snapshotID, expiry});
  if (!st.ok()) {
    if (base::Is(st.error(), store::ErrNoRows) && !dl.ctx.Err()) return std::pair{PageSnapshotScope{}, false};
    return Errorf("dao: inspect sync history snapshot scope: {}",
                  NormalizeReadSnapshotError(dl.ctx, st.error()));
  }
  // The column numbers follow the SELECT above: volume, then path, recursive and exact for the
  // PathScope, then the local path key.
  PageSnapshotScope s{st->Text(0), PathScope{st->Text(1), st->Bool(2), st->Bool(3)}, st->Text(4)};
  return std::pair{s, true};
}

// Failure counterpart of the history snapshot, with the scope kept in a table of its own. The
// steps share one transaction, and an early return leaves it uncommitted, so a half-built snapshot
// is never published.
Result<std::string> SyncFailureDAO::CreatePageSnapshot(const std::vector<FailureFilter>& filters) const {
  // Without a filter the scope is every volume, recursive from the empty path. With several, the
  // first one alone decides.
  FailureFilter f = filters.empty() ? FailureFilter{"", PathScope{"", true, false}, ""} : filters.front();
  auto id = base::RandomHex(16);
  if (!id.ok()) return Errorf("dao: generate sync failure snapshot id: {}", id.error());
  auto txr = db_->SQL().Begin(base::Context::Background());
  if (!txr.ok()) return Errorf("dao: begin sync failure snapshot: {}", txr.error());
  store::Tx tx = std::move(*txr);
  int64_t now = base::UnixMillis(db_->clock().Now());
  int64_t expiry = now - kPageSnapshotLifetimeMs;
  // Both tables carry the creation time, so expiry can delete from each on its own, in either
  // order. The cap below can't, since it works from the metadata.
  auto r = tx.Exec("DELETE FROM sync_failure_page_snapshot_meta WHERE snapshot_created_at < ?", {expiry});
  if (!r.ok()) return Errorf("dao: expire sync failure snapshot metadata: {}", r.error());
  r = tx.Exec("DELETE FROM sync_failure_page_snapshots WHERE snapshot_created_at < ?", {expiry});
  if (!r.ok()) return Errorf("dao: expire sync failure snapshots: {}", r.error());
  constexpr const char* kOld =
      "SELECT snapshot_id FROM sync_failure_page_snapshot_meta ORDER BY snapshot_created_at DESC, "
      "snapshot_id DESC LIMIT -1 OFFSET ?";
  // Snapshot rows first, while the metadata still lists the surplus ids.
  r = tx.Exec(std::string("DELETE FROM sync_failure_page_snapshots WHERE snapshot_id IN (") + kOld + ")",
              {kPageSnapshotsKeptBeforeCreate});
  if (!r.ok()) return Errorf("dao: trim sync failure snapshots: {}", r.error());
  r = tx.Exec(std::string("DELETE FROM sync_failure_page_snapshot_meta WHERE snapshot_id IN (") + kOld + ")",
              {kPageSnapshotsKeptBeforeCreate});
  if (!r.ok()) return Errorf("dao: trim sync failure snapshot metadata: {}", r.error());
  // Scope rows are matched by id alone, so they are cleared once the metadata is final. This one
  // statement covers both expired and surplus snapshots; run before the new metadata is inserted,
  // it leaves the new scope row to be added afterwards.
  r = tx.Exec(
      "DELETE FROM sync_failure_page_snapshot_scopes WHERE snapshot_id NOT IN "
      "(SELECT snapshot_id FROM sync_failure_page_snapshot_meta)");
  if (!r.ok()) return Errorf("dao: trim expired sync failure snapshot scopes: {}", r.error());
  r = tx.Exec(
      "INSERT INTO sync_failure_page_snapshot_meta(snapshot_id, snapshot_created_at, scope_version) VALUES (?, ?, 1)",
      {*id, now});
  if (!r.ok()) return Errorf("dao: create sync failure snapshot metadata: {}", r.error());
  r = tx.Exec(
      "INSERT INTO sync_failure_page_snapshot_scopes(snapshot_id, volume_id, logical_path, recursive, exact, "
      "local_path_key, scope_version) VALUES (?, ?, ?, ?, ?, ?, 1)",
      {*id, f.VolumeID, f.Scope.LogicalPath, f.Scope.Recursive, f.Scope.Exact, f.LocalPathKey});
  if (!r.ok()) return Errorf("dao: create sync failure snapshot scope: {}", r.error());
  // Copies the failures in page order, with task_id settling equal update times. As in the history
  // copy, the first four values feed kScopeMatch, and ?5 and ?6 are the id and time.
  r = tx.Exec(std::string("INSERT INTO sync_failure_page_snapshots(snapshot_id, position, ") + kSyncFailureColumns +
                  ", snapshot_created_at) SELECT ?5, ROW_NUMBER() OVER (ORDER BY updated_at DESC, task_id DESC) - 1, " +
                  kSyncFailureColumns + ", ?6 FROM sync_failures WHERE " + kScopeMatch,
              {f.VolumeID, f.Scope.LogicalPath, f.Scope.Recursive, f.Scope.Exact, *id, now});
  if (!r.ok()) return Errorf("dao: create sync failure snapshot: {}", r.error());
  if (Error e = tx.Commit()) return Errorf("dao: commit sync failure snapshot: {}", e);
  return *id;
}

// Reads one page together with the snapshot's full row count. Total does not depend on offset or
// limit: with 450 rows, offset 400 and limit 200 give 50 rows and a Total of 450.
Result<SnapshotPage<model::SyncFailure>> SyncFailureDAO::ListSnapshotPageAndCount(std::string_view snapshotID,
                                                                                  int64_t offset, int limit) const {
  if (offset < 0) return base::NewError("dao: negative sync failure snapshot offset");
  if (limit < 1) limit = kPageSnapshotDefaultLimit;
  // The check, the count and the page run in one read transaction, so a snapshot trimmed by a
  // creation in between can't yield a Total that disagrees with the rows.
  auto snap = BeginReadOnlySnapshot(*db_);
  if (!snap.ok()) return Errorf("dao: begin sync failure snapshot read: {}", snap.error());
  const base::Context& ctx = snap->ctx;
  auto norm = [&](const Error& e) { return NormalizeReadSnapshotError(ctx, e); };
  store::Tx& tx = *snap->tx;
  int64_t expiry = base::UnixMillis(db_->clock().Now()) - kPageSnapshotLifetimeMs;
  SnapshotPage<model::SyncFailure> out;
  {
    // Needs the scope row as well as the metadata, so a snapshot that has lost either is reported
    // as not found.
    auto st = tx.QueryRow(ctx,
                          "SELECT 1 FROM sync_failure_page_snapshot_meta AS m JOIN sync_failure_page_snapshot_scopes "
                          "AS s ON s.snapshot_id = m.snapshot_id WHERE m.snapshot_id = ? AND m.snapshot_created_at "
                          ">= ? AND m.scope_version = 1 AND s.scope_version = 1",
                          {snapshotID, expiry});
    if (!st.ok()) {
      // As in the history read, an ended context turns a missing row into an error rather than
      // Found false.
      if (base::Is(st.error(), store::ErrNoRows) && !ctx.Err()) return out;
      return Errorf("dao: inspect sync failure snapshot: {}", norm(st.error()));
    }
  }
  {
    auto st = tx.QueryRow(ctx, "SELECT COUNT(*) FROM sync_failure_page_snapshots WHERE snapshot_id = ?", {snapshotID});
    if (!st.ok()) return Errorf("dao: count sync failure snapshot: {}", norm(st.error()));
    out.Total = st->Int64(0);
  }
  {
    // The block ends the statement's lifetime before the commit that follows it.
    auto st = tx.Query(ctx,
                       std::string("SELECT ") + kSyncFailureColumns +
                           " FROM sync_failure_page_snapshots WHERE snapshot_id = ? AND position >= ? "
                           "ORDER BY position ASC LIMIT ?",
                       {snapshotID, offset, limit});
    if (!st.ok()) return Errorf("dao: sync failure snapshot page: {}", norm(st.error()));
    while (true) {
      auto row = st->Step();
      // A failure while stepping drops the rows gathered so far; a partial page is never returned.
      if (!row.ok()) return norm(row.error());
      if (!*row) break;
      out.Rows.push_back(ScanSyncFailure(*st));
    }
  }
  if (Error e = tx.Commit()) return Errorf("dao: commit sync failure snapshot read: {}", norm(e));
  out.Found = true;
  return out;
}

// Starts from the scope table but takes age and version from the metadata too, so it accepts an id
// on the same terms as ListSnapshotPageAndCount.
Result<std::pair<PageSnapshotScope, bool>> SyncFailureDAO::PageSnapshotScopeOf(std::string_view snapshotID) const {
  ReadDeadline dl(db_->clock());
  int64_t expiry = base::UnixMillis(db_->clock().Now()) - kPageSnapshotLifetimeMs;
  auto st = db_->ReadSQL().QueryRow(
      dl.ctx,
      "SELECT s.volume_id, s.logical_path, s.recursive, s.exact, s.local_path_key FROM "
      "sync_failure_page_snapshot_scopes AS s JOIN sync_failure_page_snapshot_meta AS m ON m.snapshot_id = "
      "s.snapshot_id WHERE s.snapshot_id = ? AND m.snapshot_created_at >= ? AND m.scope_version = 1 "
      "AND s.scope_version = 1",
      {snapshotID, expiry});
  if (!st.ok()) {
    if (base::Is(st.error(), store::ErrNoRows) && !dl.ctx.Err()) return std::pair{PageSnapshotScope{}, false};
    return Errorf("dao: inspect sync failure snapshot scope: {}",
                  NormalizeReadSnapshotError(dl.ctx, st.error()));
  }
  PageSnapshotScope s{st->Text(0), PathScope{st->Text(1), st->Bool(2), st->Bool(3)}, st->Text(4)};
  return std::pair{s, true};
}

}  // namespace orveldrive::dao
