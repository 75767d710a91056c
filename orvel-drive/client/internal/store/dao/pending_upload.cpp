/*
 * Stores the queue of local changes waiting to be sent, one row per volume and logical path in
 * pending_uploads, and answers questions about it. Upsert merges a new intent into the row of its
 * path, ListDue hands out the rows that are ready, and the update methods record progress under
 * the op id. Rows are removed through DiscardPendingUploadsTx, which deals with their active
 * history in the same transaction. Functions ending in Tx work inside the caller's transaction,
 * while the class methods open their own or run a single statement. One column order is shared by
 * the select list, the row reader and the binder.
 */
#include "orvel-drive/client/internal/store/dao/pending_upload.h"

#include <chrono>

#include "base/context.h"
#include "base/crypto.h"
#include "base/text.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/read_side.h"
#include "orvel-drive/client/internal/store/dao/sync_history.h"

namespace orveldrive::dao {

using base::Error;
using base::Errorf;
using base::Quote;
using base::Result;
using model::PendingUpload;
using store::Stmt;

// The order is a contract: ScanPendingUpload reads by offset in this order and BindPendingUpload
// fills the placeholders of kUpsertSQL in it. A new column has to be added at the same position in
// each of them, together with a placeholder.
const char* const kPendingUploadColumns =
    "op_id, client_op_id, volume_id, op, kind, logical_path, from_logical_path, base_version_id, base_etag, "
    "target_base_etag, target_platform_file_id, target_must_not_exist, move_followup, local_platform_file_id, "
    "local_hash, size, local_mtime_ns, platform_volume_id, platform_file_id, upload_fingerprint, "
    "uploaded_zorb_version_id, state, retry_count, next_retry_at, error, created_at, updated_at, "
    "earlier_upsert_queued_at";

// c is the index at which the upload's columns start, so a query that selects other columns first
// can still use this reader. With c = 2, State is read from column 23 instead of 21. The Opt
// getters keep NULL distinct from an actual value.
PendingUpload ScanPendingUpload(const Stmt& st, int c) {
  PendingUpload r;
  r.OpID = st.Text(c + 0);
  r.ClientOpID = st.Text(c + 1);
  r.VolumeID = st.Text(c + 2);
  r.Op = st.Text(c + 3);
  r.Kind = st.Text(c + 4);
  r.LogicalPath = st.Text(c + 5);
  r.FromLogicalPath = st.OptText(c + 6);
  r.BaseVersionID = st.OptText(c + 7);
  r.BaseEtag = st.OptText(c + 8);
  r.TargetBaseEtag = st.OptText(c + 9);
  r.TargetPlatformFileID = st.OptText(c + 10);
  r.TargetMustNotExist = st.Bool(c + 11);
  r.MoveFollowup = st.OptText(c + 12);
  r.LocalPlatformFileID = st.OptText(c + 13);
  r.LocalHash = st.OptText(c + 14);
  r.Size = st.OptInt64(c + 15);
  r.LocalMtimeNS = st.OptInt64(c + 16);
  r.PlatformVolumeID = st.OptText(c + 17);
  r.PlatformFileID = st.OptText(c + 18);
  r.UploadFingerprint = st.OptText(c + 19);
  r.UploadedZorbVersionID = st.OptText(c + 20);
  r.State = st.Text(c + 21);
  r.RetryCount = st.Int64(c + 22);
  r.NextRetryAt = st.OptInt64(c + 23);
  r.Error = st.OptText(c + 24);
  r.CreatedAt = st.Int64(c + 25);
  r.UpdatedAt = st.Int64(c + 26);
  r.EarlierUpsertQueuedAt = st.OptInt64(c + 27);
  return r;
}

namespace {

// Upper bound on how long DeferUnchanged may take.
constexpr auto kDeferTimeout = std::chrono::seconds(2);

// The text is appended right after the table name, so it can start with INDEXED BY as well as
// WHERE. It is pasted into the SQL unchanged; values belong in bound arguments.
std::string SelectUploads(std::string_view where) {
  return std::string("SELECT ") + kPendingUploadColumns + " FROM pending_uploads " + std::string(where);
}

// The merge of an intent into the row of its path. `same` is the same-intent
// test against the stored row; SET expressions all see the stored values.
#define ORVEL_SAME_INTENT                                                                                   \
  "(pending_uploads.op = excluded.op AND pending_uploads.local_hash IS excluded.local_hash "                \
  "AND pending_uploads.from_logical_path IS excluded.from_logical_path "                                   \
  "AND pending_uploads.platform_file_id IS excluded.platform_file_id)"
// Expands to text ending in a comma, so uses can be written one after another; ORVEL_NEW has none
// and needs separators between its uses. The same-intent test compares nullable columns with IS,
// because with "=" two NULL hashes would not count as equal and a repeated delete would look like
// a new intent.
#define ORVEL_KEEP_IF_SAME(col) #col " = CASE WHEN " ORVEL_SAME_INTENT " THEN pending_uploads." #col " ELSE excluded." #col " END, "
#define ORVEL_NEW(col) #col " = excluded." #col

// A repeated intent keeps its op ids, retry state and error: a stored upsert of hash A with
// retry_count 3 stays at 3 when A is queued again, while hash B brings its own ids and count.
// created_at is not in the SET list, so a merged row keeps its place in the queue. SQLite's
// two-argument MIN is NULL if either side is, hence the COALESCE: 30 and 40 give 30, NULL and 40
// give 40. The final WHERE leaves a row waiting for its receipt untouched unless it is in error.
const std::string kUpsertSQL =
    std::string("INSERT INTO pending_uploads(") + kPendingUploadColumns +
    ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT(volume_id, logical_path) DO UPDATE SET " ORVEL_KEEP_IF_SAME(op_id) ORVEL_KEEP_IF_SAME(client_op_id)
        ORVEL_KEEP_IF_SAME(upload_fingerprint) ORVEL_KEEP_IF_SAME(uploaded_zorb_version_id)
            ORVEL_KEEP_IF_SAME(retry_count) ORVEL_KEEP_IF_SAME(next_retry_at) ORVEL_KEEP_IF_SAME(error)
    "state = CASE WHEN " ORVEL_SAME_INTENT " AND pending_uploads.state = 'error' THEN 'error' ELSE excluded.state END, "
    ORVEL_NEW(op) ", " ORVEL_NEW(kind) ", " ORVEL_NEW(from_logical_path) ", " ORVEL_NEW(base_version_id) ", "
    ORVEL_NEW(base_etag) ", " ORVEL_NEW(target_base_etag) ", " ORVEL_NEW(target_platform_file_id) ", "
    ORVEL_NEW(target_must_not_exist) ", " ORVEL_NEW(move_followup) ", " ORVEL_NEW(local_platform_file_id) ", "
    ORVEL_NEW(local_hash) ", " ORVEL_NEW(size) ", " ORVEL_NEW(local_mtime_ns) ", " ORVEL_NEW(platform_volume_id) ", "
    ORVEL_NEW(platform_file_id) ", " ORVEL_NEW(updated_at) ", "
    "earlier_upsert_queued_at = COALESCE(MIN(pending_uploads.earlier_upsert_queued_at, "
    "excluded.earlier_upsert_queued_at), pending_uploads.earlier_upsert_queued_at, excluded.earlier_upsert_queued_at) "
    "WHERE NOT (pending_uploads.upload_fingerprint IS 'receipt_etag_pending' AND pending_uploads.state != 'error')";

#undef ORVEL_NEW
#undef ORVEL_KEEP_IF_SAME
#undef ORVEL_SAME_INTENT

}  // namespace

// Must list the fields in the order of kPendingUploadColumns. Binding goes by position alone, so
// two swapped text fields would compile and end up in each other's columns.
Error BindPendingUpload(Stmt& st, const PendingUpload& r) {
  // SQLite numbers its parameters from 1.
  int i = 1;
  for (const store::Arg& a :
       {store::Arg(r.OpID), store::Arg(r.ClientOpID), store::Arg(r.VolumeID), store::Arg(r.Op), store::Arg(r.Kind),
        store::Arg(r.LogicalPath), store::Arg(r.FromLogicalPath), store::Arg(r.BaseVersionID),
        store::Arg(r.BaseEtag), store::Arg(r.TargetBaseEtag), store::Arg(r.TargetPlatformFileID),
        store::Arg(r.TargetMustNotExist), store::Arg(r.MoveFollowup), store::Arg(r.LocalPlatformFileID),
        store::Arg(r.LocalHash), store::Arg(r.Size), store::Arg(r.LocalMtimeNS), store::Arg(r.PlatformVolumeID),
        store::Arg(r.PlatformFileID), store::Arg(r.UploadFingerprint), store::Arg(r.UploadedZorbVersionID),
        store::Arg(r.State), store::Arg(r.RetryCount), store::Arg(r.NextRetryAt), store::Arg(r.Error),
        store::Arg(r.CreatedAt), store::Arg(r.UpdatedAt), store::Arg(r.EarlierUpsertQueuedAt)}) {
    // Stops at the first failure and leaves the rest unbound, so the caller must not run the
    // statement after an error.
    BASE_RETURN_IF_ERROR(st.Bind(i++, a));
  }
  return {};
}

namespace {

// Reads every row of st.
Error CollectUploads(Stmt& st, std::vector<PendingUpload>& out) {
  // Appends to out without emptying it, which is why the list methods clear their vector first.
  // After a failed step the rows read so far remain in out, and the callers then return the error
  // instead of them.
  while (true) {
    BASE_TRY(bool row, st.Step());
    if (!row) return {};
    out.push_back(ScanPendingUpload(st));
  }
}

// Go's %v of a list of texts: "[a b]".
std::string KeyList(const std::vector<std::string>& keys) {
  // For example, the keys "v" and "a" give "[v a]", and no keys give "[]". Used for error texts.
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); i++) {
    if (i > 0) out += ' ';
    out += keys[i];
  }
  return out + "]";
}

// Runs a volume read on a profiled connection when a caller profile targets
// the volume, else on the read pool; records its duration under op.
Error VolumeRead(store::DB& db, std::string_view volumeID, store::SQLiteCaller caller, store::SQLiteOperation op,
                 const store::SQLiteProfiledFunc& body) {
  // Taken before the profile is tried, so the recorded duration covers the choice of connection as
  // well as the read.
  base::Time start = db.clock().Now();
  auto prof = db.WithSQLiteCallerProfile(volumeID, caller, body);
  Error err;
  // When the profile handled the read, its error is the result and the pool is not tried again,
  // even if the read failed. Otherwise the same body runs on the read pool with a background
  // context.
  if (prof.handled) {
    err = prof.err;
  } else {
    auto pool = db.ReadSQL();
    err = body(base::Context::Background(), pool);
  }
  // Failed reads are recorded too, together with their error.
  detail::ObserveOperation(db, op, start, err);
  return err;
}

}  // namespace

// The condition is put into two statements with the same arguments, so its placeholders must mean
// the same in both. The history step has to come first: it finds its task ids, such as "upload:"
// plus the op id, through the rows that the DELETE then removes. Returns the number of uploads
// deleted; matching none is no error.
Result<int64_t> DiscardPendingUploadsTx(store::Tx& tx, std::string_view condition, store::Args args) {
  std::string where(condition);
  BASE_RETURN_IF_ERROR(
      DiscardActiveHistoryTx(tx, "SELECT 'upload:' || op_id FROM pending_uploads WHERE " + where, args));
  BASE_TRY(auto res, tx.Exec("DELETE FROM pending_uploads WHERE " + where, args));
  return res.rows_affected;
}

// Success does not mean that the intent was stored. If the row of the path waits for its receipt
// and is not in error, the WHERE at the end of kUpsertSQL skips the update without raising
// anything.
Error PendingUploadDAO::Upsert(const PendingUpload& row) const {
  auto pool = db_->SQL();
  auto st = pool.Prepare(kUpsertSQL);
  // Preparing, binding and running form a chain in which the first failure is kept and the later
  // steps are skipped.
  Error err = st.ok() ? BindPendingUpload(*st, row) : st.error();
  if (!err) err = st->Run().error();
  if (err) return Errorf("dao: pending_uploads upsert {}: {}", Quote(row.OpID), err);
  return {};
}

Result<PendingUpload> PendingUploadDAO::Get(std::string_view opID) const {
  auto st = db_->SQL().QueryRow(SelectUploads("WHERE op_id = ?"), {opID});
  if (!st.ok()) {
    // Returned as it is, without added text, so that a missing row stays distinct from a failed
    // query.
    if (base::Is(st.error(), store::ErrNoRows)) return ErrNotFound;
    return Errorf("dao: pending_uploads get {}: {}", Quote(opID), st.error());
  }
  return ScanPendingUpload(*st);
}

Result<bool> PendingUploadDAO::Exists(std::string_view opID) const {
  // SELECT EXISTS yields one row whatever the table holds, so a missing upload shows up as false
  // and not as ErrNoRows. The other EXISTS lookups below rely on the same.
  auto st = db_->SQL().QueryRow("SELECT EXISTS (SELECT 1 FROM pending_uploads WHERE op_id = ?)", {opID});
  if (!st.ok()) return Errorf("dao: pending_uploads exists {}: {}", Quote(opID), st.error());
  return st->Bool(0);
}

// Lists rows in whatever state, including those in error or waiting for a retry time; ListDue is
// the filtered counterpart.
Result<std::vector<PendingUpload>> PendingUploadDAO::ListByVolume(std::string_view volumeID) const {
  std::vector<PendingUpload> out;
  Error err = VolumeRead(*db_, volumeID, store::SQLiteCaller::kPendingUploadListByVolume,
                         store::SQLiteOperation::kUploadVolumeRead,
                         [&](const base::Context& ctx, store::SQLiteQueryer& q) -> Error {
                           // Emptied inside the body, so that running the body more than once for
                           // a read cannot list rows twice.
                           out.clear();
                           auto st =
                               q.Query(ctx, SelectUploads("WHERE volume_id = ? ORDER BY created_at ASC"), {volumeID});
                           Error e = st.ok() ? CollectUploads(*st, out) : st.error();
                           if (e) return Errorf("dao: pending_uploads list {}: {}", Quote(volumeID), e);
                           return {};
                         });
  if (err) return err;
  return out;
}

Result<std::vector<PendingUpload>> PendingUploadDAO::ListDue(std::string_view volumeID, int64_t nowMs,
                                                             int limit) const {
  std::vector<PendingUpload> out;
  // Needed because SQLite takes a negative LIMIT to mean no limit.
  if (limit <= 0) return out;
  Error err = VolumeRead(
      *db_, volumeID, store::SQLiteCaller::kUploadListDue, store::SQLiteOperation::kUploadQueueRead,
      [&](const base::Context& ctx, store::SQLiteQueryer& q) -> Error {
        out.clear();
        // A NULL retry time means ready now. With nowMs = 100, rows with NULL or 100 are taken and
        // one with 101 waits. Rows in "error" or "file_too_large" stay out whatever their retry
        // time. INDEXED BY turns a missing index into an error instead of a slow scan.
        auto st = q.Query(ctx,
                          SelectUploads("INDEXED BY idx_pending_uploads_volume_ready_created WHERE volume_id = ? "
                                 "AND state NOT IN ('file_too_large', 'error') "
                                 "AND (next_retry_at IS NULL OR next_retry_at <= ?) ORDER BY created_at ASC LIMIT ?"),
                          {volumeID, nowMs, limit});
        Error e = st.ok() ? CollectUploads(*st, out) : st.error();
        if (e) return Errorf("dao: pending_uploads list due {}: {}", Quote(volumeID), e);
        return {};
      });
  if (err) return err;
  return out;
}

Result<int64_t> PendingUploadDAO::ReactivateFileTooLarge(int64_t maxSize, int64_t nowMs) const {
  // With no positive limit there is nothing to compare sizes with, so no row is let go.
  if (maxSize <= 0) return int64_t{0};
  int64_t changed = 0;
  // Both tables change in one transaction, so the ledger and the queue cannot disagree about which
  // files are blocked.
  Error err = db_->WithTx([&](store::Tx& tx) -> Error {
    // The ledger rows of the files let go say so too: a row still marked
    // "file_too_large" holds back a remote version of the path (the one
    // that the upload, once sent, may meet) as if the file were blocked.
    auto rows = tx.Exec(
        "UPDATE file_index SET state = 'dirty', updated_at = ? WHERE state = 'file_too_large' AND EXISTS ("
        "SELECT 1 FROM pending_uploads pu WHERE pu.volume_id = file_index.volume_id AND "
        "pu.logical_path = file_index.logical_path AND pu.state = 'file_too_large' AND pu.size IS NOT NULL AND "
        "pu.size <= ?)",
        {nowMs, maxSize});
    if (!rows.ok()) return rows.error();
    // Has to come after the ledger update, which finds its rows through uploads still in
    // "file_too_large"; the other way round it would match nothing. The limit is inclusive, so a
    // size of 10 passes a limit of 10, and rows without a known size stay blocked. Clearing the
    // hash, error and retry fields makes the row start over as a dirty one.
    auto r = tx.Exec(
        "UPDATE pending_uploads SET state = 'dirty', local_hash = NULL, next_retry_at = NULL, error = NULL, "
        "retry_count = 0, updated_at = ? WHERE state = 'file_too_large' AND size IS NOT NULL AND size <= ?",
        {nowMs, maxSize});
    if (!r.ok()) return r.error();
    // Counts the uploads let go, not the ledger rows.
    changed = r->rows_affected;
    return {};
  });
  if (err) return Errorf("dao: reactivate file_too_large: {}", err);
  return changed;
}

// Leaves the retry count and retry time alone. The op id guards against late results: when a
// different intent has been merged into the row, its op id has changed and an update under the old
// one finds nothing.
Result<bool> PendingUploadDAO::UpdateValidation(std::string_view opID, std::string_view state,
                                                const std::optional<std::string>& localHash, int64_t size,
                                                int64_t mtimeNS, int64_t nowMs) const {
  auto r = db_->SQL().Exec(
      "UPDATE pending_uploads SET state = ?, local_hash = ?, size = ?, local_mtime_ns = ?, updated_at = ? "
      "WHERE op_id = ?",
      {state, localHash, size, mtimeNS, nowMs, opID});
  if (!r.ok()) return Errorf("dao: pending_uploads update validation {}: {}", Quote(opID), r.error());
  // False tells the caller that the upload it was working on is no longer queued under that id.
  return r->rows_affected == 1;
}

// The move counterpart of UpdateValidation. The state is not touched, and the op test makes the
// call return false if the row is not a move.
Result<bool> PendingUploadDAO::UpdateMoveValidation(std::string_view opID,
                                                    const std::optional<std::string>& moveFollowup,
                                                    const std::optional<std::string>& localPlatformFileID,
                                                    const std::optional<std::string>& localHash, int64_t size,
                                                    int64_t mtimeNS, int64_t nowMs) const {
  auto r = db_->SQL().Exec(
      "UPDATE pending_uploads SET move_followup = ?, local_platform_file_id = ?, local_hash = ?, size = ?, "
      "local_mtime_ns = ?, updated_at = ? WHERE op_id = ? AND op = 'move'",
      {moveFollowup, localPlatformFileID, localHash, size, mtimeNS, nowMs, opID});
  if (!r.ok()) return Errorf("dao: pending_uploads update move validation {}: {}", opID, r.error());
  return r->rows_affected == 1;
}

// The marker goes into upload_fingerprint. With the value 'receipt_etag_pending' it shields the
// row: Upsert then does not merge over it unless it is in error, and DeleteUpsertByLogicalPath
// passes it by. Returns false if no upsert has this id.
Result<bool> PendingUploadDAO::MarkUploadReceiptPending(std::string_view opID, std::string_view marker,
                                                        std::string_view remoteVersionID, int64_t nowMs) const {
  auto r = db_->SQL().Exec(
      "UPDATE pending_uploads SET upload_fingerprint = ?, uploaded_zorb_version_id = ?, updated_at = ? "
      "WHERE op_id = ? AND op = 'upsert'",
      {marker, remoteVersionID, nowMs, opID});
  if (!r.ok()) return Errorf("dao: mark upload receipt pending {}: {}", Quote(opID), r.error());
  return r->rows_affected == 1;
}

Error PendingUploadDAO::MarkRetry(std::string_view opID, std::string_view state, int64_t nextRetryAt,
                                  std::string_view errorText, int64_t nowMs) const {
  // The count is raised inside the statement, so no earlier read of it is needed. A count above 0
  // also has a meaning elsewhere: it makes HasAttemptedUpsert true and keeps
  // DeleteUnattemptedUpsertByLogicalPath from dropping the row. An unknown op id changes nothing
  // and is no error.
  auto r = db_->SQL().Exec(
      "UPDATE pending_uploads SET retry_count = retry_count + 1, state = ?, next_retry_at = ?, error = ?, "
      "updated_at = ? WHERE op_id = ?",
      {state, nextRetryAt, errorText, nowMs, opID});
  if (!r.ok()) return Errorf("dao: pending_uploads mark retry {}: {}", Quote(opID), r.error());
  return {};
}

// Moves the retry time without counting an attempt, and does so just while the row still matches
// the snapshot. If it was changed or removed meanwhile, nothing is written and the call still
// succeeds.
Error PendingUploadDAO::DeferUnchanged(const PendingUpload& snap, int64_t nextRetryAt) const {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDeferTimeout, db_->clock());
  // next_retry_at is compared with IS so that a snapshot without a retry time matches a stored
  // NULL. updated_at stays as it was; a second call with the same snapshot misses when the first
  // one changed the retry time.
  auto r = db_->SQL().Exec(ctx,
                           "UPDATE pending_uploads SET next_retry_at = ? WHERE op_id = ? AND state = ? "
                           "AND retry_count = ? AND updated_at = ? AND next_retry_at IS ?",
                           {nextRetryAt, snap.OpID, snap.State, snap.RetryCount, snap.UpdatedAt, snap.NextRetryAt});
  // Called before the result is looked at, so the timeout is released on the error path too.
  cancel();
  if (!r.ok()) return Errorf("dao: defer upload {}: {}", Quote(snap.OpID), r.error());
  return {};
}

// Runs one discard in a transaction of its own, so history and uploads change together. The number
// of keys has to equal the number of placeholders in the condition.
Error PendingUploadDAO::DiscardOwnTx(std::string_view condition, const std::vector<std::string>& keys) const {
  Error err = db_->WithTx([&](store::Tx& tx) -> Error {
    // The conditions take one or two keys.
    auto n = keys.size() == 1 ? DiscardPendingUploadsTx(tx, condition, {keys[0]})
                              : DiscardPendingUploadsTx(tx, condition, {keys.at(0), keys.at(1)});
    return n.ok() ? Error() : n.error();
  });
  if (err) return Errorf("dao: pending_uploads discard ({}) keys={}: {}", condition, KeyList(keys), err);
  return {};
}

Error PendingUploadDAO::Delete(std::string_view opID) const {
  // An op id that is not queued is no error.
  return DiscardOwnTx("op_id = ?", {std::string(opID)});
}

Error PendingUploadDAO::DeleteByLogicalPath(std::string_view volumeID, std::string_view logicalPath) const {
  // Removes the row whatever its operation or state, including an upsert that waits for its
  // receipt; the next method is the narrower one.
  return DiscardOwnTx("volume_id = ? AND logical_path = ?", {std::string(volumeID), std::string(logicalPath)});
}

Error PendingUploadDAO::DeleteUpsertByLogicalPath(std::string_view volumeID, std::string_view logicalPath) const {
  // IS NOT matters here: with "!=" a NULL fingerprint would compare as NULL, and ordinary upserts
  // would never be deleted.
  return DiscardOwnTx(
      "volume_id = ? AND logical_path = ? AND op = 'upsert' "
      "AND upload_fingerprint IS NOT 'receipt_etag_pending'",
      {std::string(volumeID), std::string(logicalPath)});
}

Error PendingUploadDAO::DeleteUnattemptedUpsertByLogicalPath(std::string_view volumeID, std::string_view logicalPath,
                                                             int64_t createdSinceMs) const {
  // The parameters are numbered because ?3 is used twice. With createdSinceMs = 100, an upsert
  // created at 120 that was never retried is dropped, but it stays if it took the place of one
  // queued at 80, since that earlier one may have been attempted.
  constexpr std::string_view kCondition =
      "volume_id = ?1 AND logical_path = ?2 AND op = 'upsert' "
      "AND upload_fingerprint IS NOT 'receipt_etag_pending' AND retry_count = 0 AND created_at >= ?3 "
      "AND (earlier_upsert_queued_at IS NULL OR earlier_upsert_queued_at >= ?3)";
  // DiscardOwnTx takes text keys only, and this condition needs a number as well, so the
  // transaction is opened here.
  Error err = db_->WithTx([&](store::Tx& tx) -> Error {
    auto n = DiscardPendingUploadsTx(tx, kCondition, {volumeID, logicalPath, createdSinceMs});
    return n.ok() ? Error() : n.error();
  });
  if (err) return Errorf("dao: pending_uploads discard unattempted upsert {}: {}", Quote(logicalPath), err);
  return {};
}

namespace {

// Of an "upsert" at exactly path ?2 of volume ?1: an attempt of it may have
// taken it to the store (retried, or made before ?3 or in the place of one
// made before then, by a run that may have ended before its record).
constexpr const char* kAttemptMayHaveWritten =
    "(retry_count > 0 OR created_at < ?3 OR earlier_upsert_queued_at < ?3)";

// The condition is joined by AND and can use ?1 to ?3. It must therefore be in parentheses if it
// contains an OR at its top level. The last argument just names the question in error texts.
Result<bool> UpsertAtWhere(const store::DB& db, std::string_view condition, std::string_view volumeID,
                           std::string_view logicalPath, int64_t createdSinceMs, std::string_view what) {
  auto st = db.SQL().QueryRow(
      std::string("SELECT EXISTS (SELECT 1 FROM pending_uploads WHERE volume_id = ?1 AND logical_path = ?2 AND "
                  "op = 'upsert' AND ") +
          std::string(condition) + ")",
      {volumeID, logicalPath, createdSinceMs});
  if (!st.ok()) {
    return Errorf("dao: pending_uploads {} {}/{}: {}", what, Quote(volumeID), Quote(logicalPath), st.error());
  }
  return st->Bool(0);
}

}  // namespace

// For an upsert without the receipt marker this is the opposite of the test in
// DeleteUnattemptedUpsertByLogicalPath: what that method leaves in place is what this one reports.
// A NULL earlier_upsert_queued_at does not count as an attempt. The two conditions have to be
// changed together.
Result<bool> PendingUploadDAO::HasAttemptedUpsert(std::string_view volumeID, std::string_view logicalPath,
                                                  int64_t createdSinceMs) const {
  return UpsertAtWhere(*db_,
                       std::string("upload_fingerprint IS NOT 'receipt_etag_pending' AND ") + kAttemptMayHaveWritten,
                       volumeID, logicalPath, createdSinceMs, "attempted upsert");
}

Result<bool> PendingUploadDAO::HasUpsertThatMayHaveLanded(std::string_view volumeID, std::string_view logicalPath,
                                                          int64_t createdSinceMs) const {
  // Also counts an upsert waiting for its receipt, which HasAttemptedUpsert leaves out. The outer
  // parentheses are needed because AND binds tighter than OR; without them a match on the second
  // half would ignore the volume and path.
  return UpsertAtWhere(*db_,
                       std::string("(upload_fingerprint IS 'receipt_etag_pending' OR ") + kAttemptMayHaveWritten + ")",
                       volumeID, logicalPath, createdSinceMs, "upsert that may have landed");
}

// Turns a queued move into the delete of its source, in the same row. For a move from a to b, the
// row at b becomes a delete at a. Returns false if another intent already stands at the source, or
// if no move has this op id.
Result<bool> MoveIntentToSourceDeleteTx(store::Tx& tx, std::string_view opID, std::string_view volumeID,
                                        std::string_view fromLogicalPath,
                                        const std::optional<std::string>& platformFileID, int64_t nowMs) {
  // The queue holds one row per volume and path, so rewriting this row to the source path would
  // collide with a row already there. That other intent is left to decide what happens at the
  // source.
  BASE_TRY(auto other, tx.QueryRow("SELECT EXISTS (SELECT 1 FROM pending_uploads WHERE volume_id = ? AND "
                                   "logical_path = ? AND op_id != ?)",
                                   {volumeID, fromLogicalPath, opID}));
  if (other.Bool(0)) return false;
  // Marks the ledger entry as deleted locally, with its current remote version as the base of the
  // delete. The identity is compared with IS so that NULL matches NULL. An entry with another
  // identity at that path stays as it is, and finding none does not stop the conversion.
  auto marked = tx.Exec(
      "UPDATE file_index SET state = 'deleted_local', delete_base_version_id = remote_version_id, "
      "dirty_base_version_id = NULL, updated_at = ? WHERE volume_id = ? AND logical_path = ? AND platform_file_id IS ?",
      {nowMs, volumeID, fromLogicalPath, platformFileID});
  if (!marked.ok()) return marked.error();
  // New ids cut the row off from work still running for the move: updates made under the old op id
  // no longer find it.
  BASE_TRY(std::string op, base::NewUUIDv4());
  BASE_TRY(std::string client_op, base::NewUUIDv4());
  // Fields that describe the move's target or the local file are cleared, since a delete has
  // neither. created_at, the base version, the base etag and platform_file_id are not in the SET
  // list, so the delete keeps them from the move.
  BASE_TRY(auto res,
           tx.Exec("UPDATE pending_uploads SET op_id = ?, client_op_id = ?, op = 'delete', logical_path = ?, "
                   "from_logical_path = NULL, target_base_etag = NULL, target_platform_file_id = NULL, "
                   "move_followup = NULL, local_hash = NULL, size = NULL, local_mtime_ns = NULL, next_retry_at = NULL, "
                   "error = NULL, target_must_not_exist = 0, retry_count = 0, state = 'deleted_local', "
                   "earlier_upsert_queued_at = NULL, updated_at = ? "
                   "WHERE op_id = ? AND op = 'move'",
                   {op, client_op, fromLogicalPath, nowMs, opID}));
  return res.rows_affected == 1;
}

// Builds the upsert for the place a move was going to, as a new intent with ids of its own.
// Nothing is stored here; the caller has to queue the result.
Result<PendingUpload> MoveTargetUpsert(const PendingUpload& move, int64_t now) {
  PendingUpload t;
  BASE_TRY(t.OpID, base::NewUUIDv4());
  BASE_TRY(t.ClientOpID, base::NewUUIDv4());
  t.VolumeID = move.VolumeID;
  t.Op = std::string(kUploadOpUpsert);
  t.Kind = move.Kind;
  t.LogicalPath = move.LogicalPath;
  t.PlatformVolumeID = move.PlatformVolumeID;
  t.CreatedAt = t.UpdatedAt = now;
  // The entry at the new name keeps the move's guard of its target: the
  // object the ledger knew there, or none at all. Without it the write
  // would replace unseen a file another device put there.
  t.BaseEtag = move.TargetBaseEtag;
  t.TargetMustNotExist = move.TargetMustNotExist;
  // Both identities come from the local file that the move recorded. The move's own PlatformFileID
  // is not carried over.
  t.LocalPlatformFileID = t.PlatformFileID = move.LocalPlatformFileID;
  t.LocalHash = move.LocalHash;
  t.Size = move.Size;
  t.LocalMtimeNS = move.LocalMtimeNS;
  t.State = std::string(kUploadStateDirty);
  // An upsert the move took the place of at its target may have left a
  // write in the store: the new entry there still looks for it.
  t.EarlierUpsertQueuedAt = move.EarlierUpsertQueuedAt;
  return t;
}

// Leaves no upload at the path, whatever its operation, but keeps the removal half of a move that
// ended there.
Error DeletePendingUploadByPathTx(store::Tx& tx, std::string_view volumeID, std::string_view logicalPath) {
  // A move into the path also stands for its source's removal, which a
  // remote change of the target does not replace: it stays as the delete
  // of the source, unless another intent stands at the source's path.
  auto move = tx.QueryRow("SELECT op_id, from_logical_path, platform_file_id, updated_at FROM pending_uploads "
                          "WHERE volume_id = ? AND logical_path = ? AND op = 'move'",
                          {volumeID, logicalPath});
  if (move.ok()) {
    // The values are copied out before the statements below rewrite or delete the row they came
    // from.
    const std::string op_id = move->Text(0);
    const std::optional<std::string> from = move->OptText(1);
    const std::optional<std::string> file_id = move->OptText(2);
    const int64_t updated_at = move->Int64(3);
    // A move without a source has nothing to keep. One whose source is the target would become a
    // delete at this same path, and the discard below would remove it again.
    if (from && !from->empty() && *from != logicalPath) {
      // The delete takes over the move's own update time, as no current time is passed in. A false
      // result is no failure: the row then still stands at the target and the discard below
      // removes it.
      auto kept = MoveIntentToSourceDeleteTx(tx, op_id, volumeID, *from, file_id, updated_at);
      if (!kept.ok()) {
        return Errorf("dao: pending_uploads keep the source delete of move {}: {}", Quote(op_id), kept.error());
      }
    }
  } else if (!base::Is(move.error(), store::ErrNoRows)) {
    return Errorf("dao: pending_uploads move into {}/{}: {}", Quote(volumeID), Quote(logicalPath), move.error());
  }
  // Must follow the conversion. A converted row now has the source as its path, so this condition
  // misses it; run earlier, it would delete the move along with the source's removal.
  auto n = DiscardPendingUploadsTx(tx, "volume_id = ? AND logical_path = ?", {volumeID, logicalPath});
  if (!n.ok()) return Errorf("dao: pending_uploads discard {}/{}: {}", Quote(volumeID), Quote(logicalPath), n.error());
  return {};
}

// For a path that was deleted remotely. A queued new file stays, since the deletion concerns an
// object that this upload was not based on; other intents are discarded.
Error DeletePendingUploadAfterRemoteDeleteTx(store::Tx& tx, std::string_view volumeID, std::string_view logicalPath) {
  // An upsert with neither a base etag nor a base version is a create; COALESCE treats NULL and an
  // empty value alike. Creates in "error" or "file_too_large" do not count, so they are dropped
  // with the rest.
  auto create = tx.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM pending_uploads WHERE volume_id = ? AND logical_path = ? AND op = 'upsert' "
      "AND COALESCE(base_etag, '') = '' AND COALESCE(base_version_id, '') = '' "
      "AND state NOT IN ('error', 'file_too_large'))",
      {volumeID, logicalPath});
  if (!create.ok()) {
    return Errorf("dao: pending_uploads create at {}/{}: {}", Quote(volumeID), Quote(logicalPath), create.error());
  }
  if (create->Bool(0)) return {};
  return DeletePendingUploadByPathTx(tx, volumeID, logicalPath);
}

// Deletes the upload just as the caller saw it. The op id alone would not do: merging the same
// intent again keeps the op id but takes the new updated_at, and such a row has to stay queued. No
// match is no error.
Error DeletePendingUploadSnapshotTx(store::Tx& tx, std::string_view volumeID, std::string_view logicalPath,
                                    std::string_view opID, int64_t updatedAt) {
  auto n = DiscardPendingUploadsTx(tx, "volume_id = ? AND logical_path = ? AND op_id = ? AND updated_at = ?",
                                   {volumeID, logicalPath, opID, updatedAt});
  if (!n.ok()) return Errorf("dao: pending_uploads discard snapshot {}: {}", Quote(opID), n.error());
  return {};
}

Result<bool> PendingUploadDAO::DiscardWithHistory(std::string_view opID, const model::SyncHistory& h) const {
  // Accepts just the closing record of this very upload: for op id "x7" the task id must be
  // "upload:x7", with direction "upload" and status "failed". Checked before the transaction, so a
  // wrong record changes nothing.
  if (h.TaskID != "upload:" + std::string(opID) || h.Direction != "upload" || h.Status != "failed") {
    return Errorf("dao: pending_uploads discard {}: invalid terminal history", Quote(opID));
  }
  bool discarded = false;
  // The history write and the discard succeed or fail together. The history goes first because its
  // condition looks for the upload row that the discard removes.
  Error err = db_->WithTx([&](store::Tx& tx) -> Error {
    // Only while this intent is still queued at the history's path.
    BASE_TRY(bool written,
             UpsertHistoryWhereTx(tx, h,
                                  "EXISTS (SELECT 1 FROM pending_uploads WHERE op_id = ?22 AND volume_id = ?3 "
                                  "AND logical_path = ?4)",
                                  {opID}));
    // No history written means that the upload is gone or has moved to another path. Nothing is
    // discarded then, and the caller gets false without an error.
    if (!written) return {};
    BASE_TRY(int64_t n, DiscardPendingUploadsTx(tx, "op_id = ?", {opID}));
    (void)n;
    // Set inside the transaction but returned only after WithTx succeeded, so a failed commit is
    // not reported as a discard.
    discarded = true;
    return {};
  });
  if (err) return Errorf("dao: pending_uploads discard terminal {}: {}", Quote(opID), err);
  return discarded;
}

Result<bool> PendingUploadDAO::HasDescendantLogicalPathSince(std::string_view volumeID, std::string_view logicalPath,
                                                             int64_t sinceMs) const {
  // For "a/b" the first four characters must be "a/b/", so "a/b/c" matches while "a/bc" and "a/b"
  // itself do not. Comparing with substr instead of LIKE takes "%" and "_" literally and respects
  // letter case. The time bound is inclusive.
  auto st = db_->SQL().QueryRow(
      "SELECT EXISTS (SELECT 1 FROM pending_uploads WHERE volume_id = ?1 "
      "AND substr(logical_path, 1, length(?2) + 1) = ?2 || '/' AND updated_at >= ?3)",
      {volumeID, logicalPath, sinceMs});
  if (!st.ok()) {
    return Errorf("dao: pending_uploads has logical descendant {}/{}: {}", Quote(volumeID), Quote(logicalPath),
                  st.error());
  }
  return st->Bool(0);
}

// Any state counts, so an upsert in "error" or "file_too_large" gives true as well.
Result<bool> PendingUploadDAO::HasUpsertAt(std::string_view volumeID, std::string_view logicalPath) const {
  auto st = db_->SQL().QueryRow(
      "SELECT EXISTS (SELECT 1 FROM pending_uploads WHERE volume_id = ? AND op = 'upsert' AND logical_path = ?)",
      {volumeID, logicalPath});
  if (!st.ok()) return Errorf("dao: pending_uploads has upsert at {}/{}: {}", volumeID, logicalPath, st.error());
  return st->Bool(0);
}

// The move not in "error" from path ?2 of volume ?1; with a non-empty
// identity ?3, only one of the entry that has it (or of one recorded
// without any).
constexpr const char* kActiveMoveOfEntryFrom =
    "volume_id = ?1 AND op = 'move' AND state != 'error' AND from_logical_path = ?2 "
    "AND (?3 = '' OR COALESCE(platform_file_id, '') IN ('', ?3))";

Result<bool> PendingUploadDAO::HasMoveFrom(std::string_view volumeID, std::string_view fromLogicalPath,
                                          std::string_view platformFileID) const {
  // Shares its condition with MoveTargetFrom, so the two agree on which moves count. For identity
  // "f1" a move recorded with "f1" or with none matches and one with "f2" does not; an empty
  // identity accepts whichever move leaves the path.
  auto st = db_->SQL().QueryRow(
      std::string("SELECT EXISTS (SELECT 1 FROM pending_uploads WHERE ") + kActiveMoveOfEntryFrom + ")",
      {volumeID, fromLogicalPath, platformFileID});
  if (!st.ok()) return Errorf("dao: pending_uploads has move from {}/{}: {}", volumeID, fromLogicalPath, st.error());
  return st->Bool(0);
}

// Stricter about state than HasMoveFrom: a move held back as "file_too_large" does not count
// either. The kind must match, so a move of a different kind into the path gives false.
Result<bool> PendingUploadDAO::HasMoveTo(std::string_view volumeID, std::string_view logicalPath,
                                         std::string_view kind) const {
  auto st = db_->SQL().QueryRow(
      "SELECT EXISTS (SELECT 1 FROM pending_uploads WHERE volume_id = ? AND logical_path = ? AND op = 'move' "
      "AND kind = ? AND state NOT IN ('error', 'file_too_large'))",
      {volumeID, logicalPath, kind});
  if (!st.ok()) return Errorf("dao: pending_uploads has move to {}/{}: {}", volumeID, logicalPath, st.error());
  return st->Bool(0);
}

Result<std::optional<std::string>> PendingUploadDAO::MoveTargetFrom(std::string_view volumeID,
                                                                    std::string_view fromLogicalPath,
                                                                    std::string_view platformFileID) const {
  auto st = db_->SQL().QueryRow(
      std::string("SELECT logical_path FROM pending_uploads WHERE ") + kActiveMoveOfEntryFrom,
      {volumeID, fromLogicalPath, platformFileID});
  if (!st.ok()) {
    // No matching move is a normal answer, returned as a successful result holding an empty
    // optional, apart from a failed query.
    if (base::Is(st.error(), store::ErrNoRows)) return std::optional<std::string>();
    return Errorf("dao: pending_uploads move target from {}/{}: {}", volumeID, fromLogicalPath, st.error());
  }
  return std::optional<std::string>(st->Text(0));
}

// There is no test of the state here, so moves in "error" count too, unlike in HasMoveFrom. For
// "a/b" it finds moves out of "a/b" and "a/b/c" but not out of "a/bc", by the same prefix
// comparison as in HasDescendantLogicalPathSince.
Result<bool> PendingUploadDAO::HasMoveFromAtOrBelow(std::string_view volumeID, std::string_view logicalPath) const {
  auto st = db_->SQL().QueryRow(
      "SELECT EXISTS (SELECT 1 FROM pending_uploads WHERE volume_id = ?1 AND op = 'move' "
      "AND (from_logical_path = ?2 OR substr(from_logical_path, 1, length(?2) + 1) = ?2 || '/'))",
      {volumeID, logicalPath});
  if (!st.ok()) {
    return Errorf("dao: pending_uploads has move from at or below {}/{}: {}", Quote(volumeID), Quote(logicalPath),
                  st.error());
  }
  return st->Bool(0);
}

}  // namespace orveldrive::dao
