/*
 * Keeps entries that left their path as rows of pending_move_sources until each is settled as a
 * move or as a removal. Promotion turns a held source into a queued move in pending_uploads or,
 * for a directory without a marker, into a changed file_index ledger. Expiry turns it into a
 * queued delete or, for such a directory, drops its ledger row. Each of these four runs in one
 * transaction and deletes the held row by identity, so callers pass the source back as they read
 * it. HoldForWaitingScans raises deadlines and so has to run before ListExpired to keep a source
 * out of that list.
 */
#include "orvel-drive/client/internal/store/dao/pending_move_source.h"

#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"
#include "base/sentinel.h"

namespace orveldrive::dao {

using base::Error;
using base::Errorf;
using base::Result;
using model::FileIndex;
using model::PendingMoveSource;
using model::PendingUpload;
using store::Stmt;

// The base node is built before the members, so the text is formatted while operation still holds
// its value; only then is the string moved into operation_.
MoveMutationError::MoveMutationError(std::string operation, base::Error cause)
    : base::ErrorNode(fmt::format("dao: operation={}: {}", operation, cause), "", {cause}),
      operation_(std::move(operation)) {}

namespace {

// The order is a contract: ScanSource reads these columns by index, and Put lists its values and
// fifteen placeholders in the same order. A new column has to be added in all three places.
constexpr const char* kMoveSourceColumns =
    "generation, volume_id, logical_path, local_path, kind, directory_marker, platform_volume_id, platform_file_id, "
    "remote_version_id, remote_etag, size, local_mtime_ns, local_hash, detected_at, expires_at";

// The identity of a held source as a WHERE clause with four parameters.
constexpr const char* kIdentity = "generation = ? AND volume_id = ? AND logical_path = ? AND platform_file_id = ?";

// Put refuses a source without a file id because nothing could claim it later:
// FindByPlatformFileID answers an empty id with not found before it queries.
const Error kRequiresFileID = base::NewSentinel("dao: pending move source requires platform_file_id");
const Error kRequiresGeneration = base::NewSentinel("dao: pending move source requires generation");

// Expects a statement standing on a row that was selected with kMoveSourceColumns. The Opt readers
// are used for the columns that may be NULL, so that absent stays distinct from empty or zero.
PendingMoveSource ScanSource(const Stmt& st) {
  PendingMoveSource r;
  r.Generation = st.Text(0);
  r.VolumeID = st.Text(1);
  r.LogicalPath = st.Text(2);
  r.LocalPath = st.Text(3);
  r.Kind = st.Text(4);
  r.DirectoryMarker = st.Bool(5);
  r.PlatformVolumeID = st.OptText(6);
  r.PlatformFileID = st.Text(7);
  r.RemoteVersionID = st.OptText(8);
  r.RemoteEtag = st.OptText(9);
  r.Size = st.OptInt64(10);
  r.LocalMtimeNS = st.OptInt64(11);
  r.LocalHash = st.OptText(12);
  r.DetectedAt = st.Int64(13);
  r.ExpiresAt = st.Int64(14);
  return r;
}

// Wraps the cause with the name of the step that failed, which tells apart the several places of
// one transaction that end in the same ErrNotFound.
Error Step(std::string operation, const Error& cause) {
  return base::MakeError<MoveMutationError>(std::move(operation), cause);
}

// Deletes the held row by identity, with an extra condition; rows deleted.
Result<int64_t> ConsumeSource(store::Tx& tx, const PendingMoveSource& s, std::string_view extra,
                              std::optional<int64_t> at) {
  // The extra condition comes after the four identity parameters, so its placeholder is the fifth.
  // Pass at exactly when extra has a placeholder, or the parameter count does not fit the
  // statement. No matching row gives 0 and not an error; the caller decides what that means.
  std::string sql = std::string("DELETE FROM pending_move_sources WHERE ") + kIdentity + std::string(extra);
  auto r = at ? tx.Exec(sql, {s.Generation, s.VolumeID, s.LogicalPath, s.PlatformFileID, *at})
              : tx.Exec(sql, {s.Generation, s.VolumeID, s.LogicalPath, s.PlatformFileID});
  if (!r.ok()) return r.error();
  return r->rows_affected;
}

// The move already queued from the source to the target with the same
// guards (source identity, version and ETag; the target's ETag, identity or
// absence), not parked in "error": it takes the new look at the file (its
// hash, size, mtime, identity, follow-up and state) and keeps its op ids,
// its place in the queue and its receipts. An attempt of it may have
// reached the store, whose rename recovery knows the copy it made only by
// the client op id; under a fresh id the retry would meet that copy as
// another device's file at the target and be refused. True when it was
// refreshed.
Result<bool> RefreshQueuedMove(store::Tx& tx, const PendingUpload& move) {
  // The nullable guards are compared with IS because = never matches NULL with NULL: a move queued
  // without a target ETag would otherwise not be found by an equal move that has none either. The
  // op ids and created_at are left out of the SET list, which is what keeps them.
  auto r = tx.Exec(
      "UPDATE pending_uploads SET move_followup = ?, local_platform_file_id = ?, local_hash = ?, size = ?, "
      "local_mtime_ns = ?, platform_volume_id = ?, state = ?, retry_count = ?, next_retry_at = ?, error = ?, "
      "updated_at = ? "
      "WHERE volume_id = ? AND logical_path = ? AND op = 'move' AND state != 'error' AND kind = ? "
      "AND from_logical_path IS ? AND platform_file_id IS ? AND base_version_id IS ? AND base_etag IS ? "
      "AND target_base_etag IS ? AND target_platform_file_id IS ? AND target_must_not_exist = ?",
      {move.MoveFollowup, move.LocalPlatformFileID, move.LocalHash, move.Size, move.LocalMtimeNS,
       move.PlatformVolumeID, move.State, move.RetryCount, move.NextRetryAt, move.Error, move.UpdatedAt,
       move.VolumeID, move.LogicalPath, move.Kind, move.FromLogicalPath, move.PlatformFileID, move.BaseVersionID,
       move.BaseEtag, move.TargetBaseEtag, move.TargetPlatformFileID, move.TargetMustNotExist});
  if (!r.ok()) return r.error();
  return r->rows_affected == 1;
}

// When the earliest upsert of the path was queued: the upsert standing
// there, or one that the intent there (of any op) took the place of;
// nullopt when there is none.
Result<std::optional<int64_t>> EarlierUpsertQueuedAt(store::Tx& tx, std::string_view volumeID,
                                                     std::string_view logicalPath) {
  // MIN of two values is NULL in SQLite when either is NULL, hence the COALESCE. An upsert created
  // at 500 gives 300 if it carries an earlier time of 300, and 500 if it carries none. A move or
  // delete created at 500 gives only the time it carries, as its own created_at is not the time of
  // an upsert.
  auto st = tx.QueryRow(
      "SELECT CASE WHEN op = 'upsert' THEN COALESCE(MIN(earlier_upsert_queued_at, created_at), created_at) "
      "ELSE earlier_upsert_queued_at END FROM pending_uploads WHERE volume_id = ? AND logical_path = ?",
      {volumeID, logicalPath});
  if (!st.ok()) {
    // An empty place in the queue is a normal answer here, not a failure.
    if (base::Is(st.error(), store::ErrNoRows)) return std::optional<int64_t>();
    return st.error();
  }
  return st->OptInt64(0);
}

// SELECT EXISTS yields one row whether or not the path is there, so an error from QueryRow is a
// real failure and needs no case for missing rows.
Result<bool> IndexRowExists(store::Tx& tx, std::string_view volumeID, std::string_view logicalPath) {
  auto st = tx.QueryRow("SELECT EXISTS (SELECT 1 FROM file_index WHERE volume_id = ? AND logical_path = ?)",
                        {volumeID, logicalPath});
  if (!st.ok()) return st.error();
  return st->Bool(0);
}

// Inserts the whole intent inside the caller's transaction.
Error InsertIntent(store::Tx& tx, const PendingUpload& row) {
  // There is no conflict clause, so an intent already standing at the path makes the insert fail;
  // callers discard it first. The placeholders have to match the columns in kPendingUploadColumns
  // in number, here and in ExpireToDelete.
  auto st = tx.Prepare(std::string("INSERT INTO pending_uploads(") + kPendingUploadColumns +
                       ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!st.ok()) return st.error();
  BASE_RETURN_IF_ERROR(BindPendingUpload(*st, row));
  return st->Run().error();
}

// A move queued from the source that moves another entry than this one
// (the entry that left before another version came down at the source)
// can no longer go, as the ledger row at the source is not its entry's:
// what it moved stands at its target here and goes up there as a new
// entry, as the upload stage does with such a move. Discarded with the
// moves that this one replaces, it would stay here only.
Result<int> KeepTargetsOfOtherEntriesMoves(store::Tx& tx, const PendingMoveSource& s, const PendingUpload& move) {
  // The rows are copied out first and the query's scope is closed before the loop below changes
  // the same table.
  std::vector<PendingUpload> others;
  {
    // A move without a file id is not taken for another entry's, as nothing shows whose it is; the
    // caller discards it. A move to the new move's own target is left out too, since the new move
    // takes that place.
    BASE_TRY(auto st, tx.Query(std::string("SELECT ") + kPendingUploadColumns +
                                   " FROM pending_uploads WHERE volume_id = ? AND op = 'move' AND "
                                   "from_logical_path = ? AND logical_path != ? AND "
                                   "COALESCE(platform_file_id, '') NOT IN ('', ?)",
                               {s.VolumeID, s.LogicalPath, move.LogicalPath, s.PlatformFileID}));
    for (;;) {
      BASE_TRY(bool row, st.Step());
      if (!row) break;
      others.push_back(ScanPendingUpload(st));
    }
  }
  for (const PendingUpload& other : others) {
    BASE_TRY(PendingUpload upsert, MoveTargetUpsert(other, move.CreatedAt));
    // The old move goes before its upsert comes in, as the upsert is queued for the place the move
    // held and the queue takes one intent for each path.
    BASE_RETURN_IF_ERROR(DiscardPendingUploadsTx(tx, "op_id = ?", {other.OpID}).error());
    BASE_RETURN_IF_ERROR(InsertIntent(tx, upsert));
  }
  return static_cast<int>(others.size());
}

}  // namespace

// Stores a source, or updates the one held for the same volume and path. The earlier of the two
// deadlines wins, so seeing the loss again does not prolong the wait: a source held until 900 and
// put again with 1200 still expires at 900. The detection time likewise stays the earliest one.
Error PendingMoveSourceDAO::Put(const PendingMoveSource& s) const {
  if (s.PlatformFileID.empty()) return kRequiresFileID;
  if (s.Generation.empty()) return kRequiresGeneration;
  auto r = db_->SQL().Exec(
      std::string("INSERT INTO pending_move_sources(") + kMoveSourceColumns +
          ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(volume_id, logical_path) DO UPDATE SET "
          "local_path = excluded.local_path, kind = excluded.kind, directory_marker = excluded.directory_marker, "
          "platform_volume_id = excluded.platform_volume_id, platform_file_id = excluded.platform_file_id, "
          "remote_version_id = excluded.remote_version_id, remote_etag = excluded.remote_etag, "
          "size = excluded.size, local_mtime_ns = excluded.local_mtime_ns, local_hash = excluded.local_hash, "
          "detected_at = MIN(pending_move_sources.detected_at, excluded.detected_at), "
          "expires_at = MIN(pending_move_sources.expires_at, excluded.expires_at)",
      {s.Generation, s.VolumeID, s.LogicalPath, s.LocalPath, s.Kind, s.DirectoryMarker, s.PlatformVolumeID,
       s.PlatformFileID, s.RemoteVersionID, s.RemoteEtag, s.Size, s.LocalMtimeNS, s.LocalHash, s.DetectedAt,
       s.ExpiresAt});
  if (!r.ok()) return Errorf("dao: put pending move source {}/{}: {}", s.VolumeID, s.LogicalPath, r.error());
  return {};
}

// The deadline is not looked at, so an expired source that is still held is returned as well;
// PromoteToMove is the one that refuses it.
Result<PendingMoveSource> PendingMoveSourceDAO::FindByPlatformFileID(std::string_view volumeID,
                                                                     std::string_view fileID) const {
  if (fileID.empty()) return ErrNotFound;
  auto st = db_->SQL().QueryRow(
      std::string("SELECT ") + kMoveSourceColumns +
          " FROM pending_move_sources WHERE volume_id = ? AND platform_file_id = ?",
      {volumeID, fileID});
  if (!st.ok()) {
    if (base::Is(st.error(), store::ErrNoRows)) return ErrNotFound;
    return Errorf("dao: find pending move source {}/{}: {}", volumeID, fileID, st.error());
  }
  return ScanSource(*st);
}

// Succeeds also when no row matches, so a source that was settled meanwhile is no error.
Error PendingMoveSourceDAO::Delete(const PendingMoveSource& s) const {
  auto r = db_->SQL().Exec(std::string("DELETE FROM pending_move_sources WHERE ") + kIdentity,
                           {s.Generation, s.VolumeID, s.LogicalPath, s.PlatformFileID});
  if (!r.ok()) return Errorf("dao: delete pending move source {}/{}: {}", s.VolumeID, s.LogicalPath, r.error());
  return {};
}

// Raises the deadline to untilMs for sources that were still open when the oldest waiting scan was
// first seen, where the scan is due by nowMs. With a scan first seen at 100, now 200 and until
// 500, a source expiring at 180 is held until 500, while those expiring at 90 or 600 stay as they
// are. Returns the number of sources held.
Result<int64_t> PendingMoveSourceDAO::HoldForWaitingScans(std::string_view volumeID, int64_t nowMs,
                                                          int64_t untilMs) const {
  // Most passes hold no source: a read tells without taking the write lock.
  {
    auto any = db_->SQL().QueryRow(
        "SELECT EXISTS (SELECT 1 FROM pending_move_sources WHERE volume_id = ? AND expires_at < ?)",
        {volumeID, untilMs});
    if (!any.ok()) return Errorf("dao: hold pending move sources {} for waiting scans: {}", volumeID, any.error());
    // This only saves work. The update below repeats the deadline condition, so a row that changes
    // in between is still judged by its current values.
    if (!any->Bool(0)) return 0;
  }
  // Without a due pending scan the subquery's MIN is NULL, the comparison is then not true for any
  // row, and nothing is extended.
  auto r = db_->SQL().Exec(
      "UPDATE pending_move_sources SET expires_at = ?3 WHERE volume_id = ?1 AND expires_at < ?3 AND expires_at > "
      "(SELECT MIN(first_seen_at) FROM pending_scans WHERE volume_id = ?1 AND status = 'pending' AND "
      "scan_after_at <= ?2)",
      {volumeID, nowMs, untilMs});
  if (!r.ok()) return Errorf("dao: hold pending move sources {} for waiting scans: {}", volumeID, r.error());
  return r->rows_affected;
}

// Returns sources whose deadline is at or before nowMs, the longest overdue first, so that a full
// batch leaves the newer ones for the next call.
Result<std::vector<PendingMoveSource>> PendingMoveSourceDAO::ListExpired(std::string_view volumeID, int64_t nowMs,
                                                                         int limit) const {
  std::vector<PendingMoveSource> out;
  // SQLite reads a negative LIMIT as no limit at all, so such a value must not reach the query.
  if (limit <= 0) return out;
  auto st = db_->SQL().Query(std::string("SELECT ") + kMoveSourceColumns +
                                 " FROM pending_move_sources WHERE volume_id = ? AND expires_at <= ? "
                                 "ORDER BY expires_at ASC LIMIT ?",
                             {volumeID, nowMs, limit});
  if (!st.ok()) return Errorf("dao: list expired pending move sources {}: {}", volumeID, st.error());
  while (true) {
    auto row = st->Step();
    if (!row.ok()) return Errorf("dao: scan pending move source: {}", row.error());
    if (!*row) break;
    out.push_back(ScanSource(*st));
  }
  return out;
}

// Settles a held source as the given intent. The order of the steps matters: the source is claimed
// first, a matching queued move is refreshed, other entries' moves are rescued, and only then are
// the superseded intents discarded and the new one inserted.
Error PendingMoveSourceDAO::PromoteToMove(const PendingMoveSource& s, const PendingUpload& move) const {
  return db_->WithTx([&](store::Tx& tx) -> Error {
    // The deadline is measured against the creation time of the move, the exact complement of
    // ListExpired: with a deadline of 1000, a move created at 999 goes through and one created at
    // 1000 is refused.
    auto consumed = ConsumeSource(tx, s, " AND expires_at > ?", move.CreatedAt);
    if (!consumed.ok()) return Step("move_source_consume", consumed.error());
    if (*consumed == 0) return Step("move_source_missing_replaced_or_expired", ErrNotFound);

    auto refreshed = move.Op == "move" && move.FromLogicalPath == s.LogicalPath && move.VolumeID == s.VolumeID
                         ? RefreshQueuedMove(tx, move)
                         : Result<bool>(false);
    if (!refreshed.ok()) return Step("move_refresh_queued", refreshed.error());
    // Has to run before the discard below, which removes queued moves from this source whichever
    // entry they belong to.
    auto kept = KeepTargetsOfOtherEntriesMoves(tx, s, move);
    if (!kept.ok()) return Step("move_keep_other_entry_target", kept.error());
    // After a refresh, the move at the target is the refreshed one and must survive. With moves
    // from A to B and from A to C queued and a new look at A to B, only A to C goes; without a
    // refresh both go.
    auto n = DiscardPendingUploadsTx(
        tx, "volume_id = ? AND op = 'move' AND from_logical_path = ? AND NOT (? AND logical_path = ?)",
        {s.VolumeID, s.LogicalPath, *refreshed, move.LogicalPath});
    if (!n.ok()) return Step("move_discard_previous", n.error());
    // A delete queued for the source path is superseded, since the move itself takes the entry
    // away from there.
    n = DiscardPendingUploadsTx(tx, "volume_id = ? AND logical_path = ? AND op = 'delete'",
                                {s.VolumeID, s.LogicalPath});
    if (!n.ok()) return Step("move_discard_source_delete", n.error());
    // The refreshed row already stands at the target with its op ids; going on would discard it
    // and queue the move anew.
    if (*refreshed) return {};
    // The move takes the target's place in the queue under its own time;
    // an upsert it replaces there may have left a write of its attempt in
    // the store, and that stays known with the move.
    auto earlier = EarlierUpsertQueuedAt(tx, move.VolumeID, move.LogicalPath);
    if (!earlier.ok()) return Step("move_read_target", earlier.error());
    PendingUpload row = move;
    // The older time wins: if the move carries 400 and the replaced intent 300, the row is queued
    // with 300. The caller's move is not changed, only the copy.
    if (*earlier && (!row.EarlierUpsertQueuedAt || **earlier < *row.EarlierUpsertQueuedAt)) {
      row.EarlierUpsertQueuedAt = *earlier;
    }
    // Must follow the read above, which takes the time from the very row deleted here, and must
    // precede the insert, which fails on an occupied path.
    n = DiscardPendingUploadsTx(tx, "volume_id = ? AND logical_path = ?", {move.VolumeID, move.LogicalPath});
    if (!n.ok()) return Step("move_discard_target", n.error());

    if (Error err = InsertIntent(tx, row)) return Step("move_enqueue_upload", err);
    return {};
  });
}

// Moves a directory without a marker in the ledger alone; no upload intent is queued. With
// previous, the caller's view of the ledger row at the target, the directory is merged into that
// row; without it, the target path must be free and gets a new row.
Error PendingMoveSourceDAO::PromoteImplicitDirectory(const PendingMoveSource& s, const FileIndex& target,
                                                     const std::optional<FileIndex>& previous) const {
  if (s.Kind != "directory" || s.DirectoryMarker || target.Kind != "directory" || s.VolumeID != target.VolumeID ||
      s.LogicalPath == target.LogicalPath) {
    return ErrInvalidImplicitDirectoryMove;
  }
  return db_->WithTx([&](store::Tx& tx) -> Error {
    if (previous) {
      const FileIndex& p = *previous;
      if (p.VolumeID != target.VolumeID || p.LogicalPath != target.LogicalPath || p.Kind != "directory" ||
          p.State != "clean" || p.ConflictCopyPath) {
        return ErrImplicitMoveTargetNotClean;
      }
      // The row is changed only if it still equals the caller's view of it, field by field, with
      // IS for those that may be NULL. It takes the new local path, file id and time, and keeps
      // its marker, remote version and sequence.
      auto r = tx.Exec(
          "UPDATE file_index SET local_path = ?, platform_file_id = ?, updated_at = ? "
          "WHERE volume_id = ? AND logical_path = ? AND kind = 'directory' AND state = 'clean' "
          "AND conflict_copy_path IS NULL AND updated_at = ? AND platform_file_id IS ? AND last_seq IS ? "
          "AND directory_marker = ? AND remote_version_id IS ? AND remote_etag IS ?",
          {target.LocalPath, target.PlatformFileID, target.UpdatedAt, p.VolumeID, p.LogicalPath, p.UpdatedAt,
           p.PlatformFileID, p.LastSeq, p.DirectoryMarker, p.RemoteVersionID, p.RemoteEtag});
      if (!r.ok()) return Step("implicit_target_merge", r.error());
      if (r->rows_affected == 0) return Step("implicit_target_replaced", ErrNotFound);
    }

    auto consumed = ConsumeSource(tx, s, "", std::nullopt);
    if (!consumed.ok()) return Step("implicit_source_consume", consumed.error());
    if (*consumed == 0) return Step("implicit_source_missing_or_replaced", ErrNotFound);

    // The check shares the transaction with the insert below. A target that has come into the
    // ledger since the caller looked is reported under its own error and not as a failed insert.
    if (!previous) {
      auto exists = IndexRowExists(tx, target.VolumeID, target.LogicalPath);
      if (!exists.ok()) return Step("implicit_target_check", exists.error());
      if (*exists) return Step("implicit_target_appeared", ErrImplicitMoveTargetAppeared);
    }

    auto r = tx.Exec(
        "DELETE FROM file_index WHERE volume_id = ? AND logical_path = ? AND platform_file_id = ? "
        "AND kind = 'directory' AND directory_marker = 0 AND state = 'clean' AND conflict_copy_path IS NULL",
        {s.VolumeID, s.LogicalPath, s.PlatformFileID});
    if (!r.ok()) return Step("implicit_source_index_delete", r.error());
    // Nothing deleted has two meanings. With no row at the source path there is nothing left to
    // clear and the move goes on; a row that is there but did not match is another entry or no
    // longer clean, so the move stops.
    if (r->rows_affected == 0) {
      auto exists = IndexRowExists(tx, s.VolumeID, s.LogicalPath);
      if (!exists.ok()) return Step("implicit_source_index_check", exists.error());
      if (*exists) return Step("implicit_source_index_replaced", ErrNotFound);
    }

    // The merge has already updated the target row; only a target that was absent needs an insert.
    if (previous) return Error();
    r = tx.Exec(
        "INSERT INTO file_index(volume_id, logical_path, local_path, kind, directory_marker, platform_volume_id, "
        "platform_file_id, state, updated_at) VALUES (?, ?, ?, 'directory', 0, ?, ?, ?, ?)",
        {target.VolumeID, target.LogicalPath, target.LocalPath, target.PlatformVolumeID, target.PlatformFileID,
         target.State, target.UpdatedAt});
    if (!r.ok()) return Step("implicit_target_index_insert", r.error());
    return Error();
  });
}

// Settles an expired source as a queued delete. True means that the delete stands in the queue;
// false without an error means that the source was no longer held as given, or that the ledger has
// no row for that entry.
Result<bool> PendingMoveSourceDAO::ExpireToDelete(const PendingMoveSource& s, const PendingUpload& del) const {
  bool written = false;
  Error err = db_->WithTx([&](store::Tx& tx) -> Error {
    // The deadline is compared with the one the caller read, not with the clock. If
    // HoldForWaitingScans raised it from 1000 to 1500 in the meantime, 1500 <= 1000 fails and the
    // source stays held.
    BASE_TRY(int64_t consumed, ConsumeSource(tx, s, " AND expires_at <= ?", s.ExpiresAt));
    if (consumed == 0) return {};

    // The remote version known now becomes the base of the delete. The file id in the condition
    // keeps another entry that has since taken the path from being marked as deleted.
    BASE_TRY(auto marked,
             tx.Exec("UPDATE file_index SET state = 'deleted_local', delete_base_version_id = remote_version_id, "
                     "dirty_base_version_id = NULL, updated_at = ? "
                     "WHERE volume_id = ? AND logical_path = ? AND platform_file_id = ?",
                     {del.UpdatedAt, s.VolumeID, s.LogicalPath, s.PlatformFileID}));
    // The source is used up all the same, as there is no ledger entry left to delete.
    if (marked.rows_affected == 0) return {};

    // A delete already queued at the path is renewed with the new op ids and a cleared retry
    // state. The closing WHERE leaves an intent of any other op untouched, which shows as zero
    // affected rows.
    BASE_TRY(Stmt st,
             tx.Prepare(std::string("INSERT INTO pending_uploads(") + kPendingUploadColumns +
                        ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
                        "ON CONFLICT(volume_id, logical_path) DO UPDATE SET op_id = excluded.op_id, "
                        "client_op_id = excluded.client_op_id, op = excluded.op, "
                        "base_version_id = excluded.base_version_id, base_etag = excluded.base_etag, "
                        "state = excluded.state, updated_at = excluded.updated_at, retry_count = 0, "
                        "next_retry_at = NULL, error = NULL WHERE pending_uploads.op = 'delete'"));
    BASE_RETURN_IF_ERROR(BindPendingUpload(st, del));
    BASE_TRY(auto res, st.Run());
    if (res.rows_affected == 0) return ErrExpireBlockedByNonDelete;
    written = true;
    return {};
  });
  // The error is checked first, so the flag set inside the transaction counts only if the
  // transaction as a whole succeeded.
  if (err) return err;
  return written;
}

// Drops an expired directory without a marker from the ledger and queues no delete for it. A
// directory with a marker, or a file, is refused before the transaction starts.
Result<bool> PendingMoveSourceDAO::ExpireImplicitDirectory(const PendingMoveSource& s) const {
  if (s.Kind != "directory" || s.DirectoryMarker) {
    return Errorf("dao: not an implicit directory source {}", s.LogicalPath);
  }
  bool removed = false;
  Error err = db_->WithTx([&](store::Tx& tx) -> Error {
    BASE_TRY(int64_t consumed, ConsumeSource(tx, s, "", std::nullopt));
    if (consumed != 1) return {};
    BASE_TRY(auto r, tx.Exec("DELETE FROM file_index WHERE volume_id = ? AND logical_path = ? "
                             "AND directory_marker = 0",
                             {s.VolumeID, s.LogicalPath}));
    (void)r;
    // The result tells that the source was consumed; it is true also when the ledger had no row to
    // delete.
    removed = true;
    return {};
  });
  if (err) return Errorf("dao: expire implicit directory {}/{}: {}", s.VolumeID, s.LogicalPath, err);
  return removed;
}

}  // namespace orveldrive::dao
