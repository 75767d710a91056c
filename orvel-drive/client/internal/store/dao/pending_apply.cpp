/*
 * Keeps the pending_applies rows of a SQLite ledger, where a row's seq decides which remote change
 * to a path counts. The SQL texts, the scan and the bind helpers share one 21-column order, so
 * they have to change together. Rows enter through upserts guarded by seq or through inserts that
 * yield to existing rows, and the list queries hand them out in seq order. After an attempt a row
 * gets a new state and retry time, or leaves through a delete. A fence stored in superseded_by_seq
 * marks rows that a newer change has overtaken, and IsCurrent weighs it against the seq.
 */
#include "orvel-drive/client/internal/store/dao/pending_apply.h"

#include <algorithm>

#include "base/text.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/read_side.h"
#include "orvel-drive/client/internal/store/dao/sync_history.h"

namespace orveldrive::dao {

using base::Context;
using base::Error;
using base::Errorf;
using base::Quote;
using base::Result;
using model::PendingApply;
using store::SQLiteCaller;
using store::SQLiteOperation;

namespace detail {

// The position in this list is the contract: ScanPendingApply reads by offset and BindPendingApply
// binds in the same order. A new column also needs a further "?" in each INSERT text, including
// the one InsertIfAbsent builds, and a new assignment in the upsert.
const char* const kPendingApplyColumns =
    "apply_id, volume_id, seq, op, kind, directory_marker, logical_path, from_logical_path, zorb_version_id, size, "
    "content_hash, remote_etag, source_reporter_id, initial_sync_run_id, superseded_by_seq, state, retry_count, "
    "next_retry_at, error, created_at, updated_at";

// A replacement keeps apply_id, volume_id, created_at and audit_observed_seq,
// resets the fence, and keeps the row in an initial-sync run that is still
// pending or running.
const char* const kPendingApplyUpsertSQL =
    "INSERT INTO pending_applies(apply_id, volume_id, seq, op, kind, directory_marker, logical_path, "
    "from_logical_path, zorb_version_id, size, content_hash, remote_etag, source_reporter_id, initial_sync_run_id, "
    "superseded_by_seq, state, retry_count, next_retry_at, error, created_at, updated_at) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT(apply_id) DO UPDATE SET seq = excluded.seq, op = excluded.op, kind = excluded.kind, "
    "directory_marker = excluded.directory_marker, logical_path = excluded.logical_path, "
    "from_logical_path = excluded.from_logical_path, zorb_version_id = excluded.zorb_version_id, "
    "size = excluded.size, content_hash = excluded.content_hash, remote_etag = excluded.remote_etag, "
    "source_reporter_id = excluded.source_reporter_id, "
    "initial_sync_run_id = CASE "
    "WHEN excluded.initial_sync_run_id IS NULL THEN pending_applies.initial_sync_run_id "
    "WHEN pending_applies.initial_sync_run_id IS NULL THEN excluded.initial_sync_run_id "
    "WHEN EXISTS (SELECT 1 FROM initial_sync_runs AS r WHERE r.run_id = pending_applies.initial_sync_run_id "
    "AND r.state IN ('pending', 'running')) THEN pending_applies.initial_sync_run_id "
    "ELSE excluded.initial_sync_run_id END, "
    "superseded_by_seq = 0, state = excluded.state, retry_count = excluded.retry_count, "
    "next_retry_at = excluded.next_retry_at, error = excluded.error, updated_at = excluded.updated_at "
    "WHERE excluded.seq > pending_applies.seq";

// BindPendingApply fills parameters 1 to 21 only, so whoever runs this statement must bind
// audit_observed_seq as number 22 itself.
const char* const kPendingApplyInsertObservedSQL =
    "INSERT INTO pending_applies(apply_id, volume_id, seq, op, kind, directory_marker, logical_path, "
    "from_logical_path, zorb_version_id, size, content_hash, remote_etag, source_reporter_id, initial_sync_run_id, "
    "superseded_by_seq, state, retry_count, next_retry_at, error, created_at, updated_at, audit_observed_seq) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT DO NOTHING";

// The seq test keeps the replacement itself and anything newer unfenced, and the last test lets
// the fence only rise. A row with seq 5 and fence 0 gets fence 9 from replacement 9; a late call
// with replacement 7 then changes nothing, because 9 < 7 is false.
const char* const kPendingApplyFenceSQL =
    "UPDATE pending_applies SET superseded_by_seq = ?3 WHERE volume_id = ?1 AND logical_path = ?2 AND seq < ?3 "
    "AND superseded_by_seq < ?3";

// DeleteWithHistory builds the same text in SQL, so both must change together. Apply id
// "pull:v1:a", seq 7 and created_at 1000 give "apply:pull:v1:a:7:1000". An upsert keeps created_at
// but raises seq, so each stored version of a row gets its own id.
std::string ApplyHistoryTaskID(std::string_view applyID, int64_t seq, int64_t createdAt) {
  return "apply:" + std::string(applyID) + ":" + std::to_string(seq) + ":" + std::to_string(createdAt);
}

// Reads by position, with c as the offset of apply_id, so a query may put other columns in front.
// The Opt readers are used for the columns that may be NULL, which keeps "no value" apart from an
// empty text or a zero.
PendingApply ScanPendingApply(const store::Stmt& st, int c) {
  PendingApply r;
  r.ApplyID = st.Text(c + 0);
  r.VolumeID = st.Text(c + 1);
  r.Seq = st.Int64(c + 2);
  r.Op = st.Text(c + 3);
  r.Kind = st.Text(c + 4);
  r.DirectoryMarker = st.Bool(c + 5);
  r.LogicalPath = st.Text(c + 6);
  r.FromLogicalPath = st.OptText(c + 7);
  r.ZorbVersionID = st.OptText(c + 8);
  r.Size = st.OptInt64(c + 9);
  r.ContentHash = st.OptText(c + 10);
  r.RemoteEtag = st.OptText(c + 11);
  r.SourceReporterID = st.OptText(c + 12);
  r.InitialSyncRunID = st.OptText(c + 13);
  r.SupersededBySeq = st.Int64(c + 14);
  r.State = st.Text(c + 15);
  r.RetryCount = st.Int64(c + 16);
  r.NextRetryAt = st.OptInt64(c + 17);
  r.Error = st.OptText(c + 18);
  r.CreatedAt = st.Int64(c + 19);
  r.UpdatedAt = st.Int64(c + 20);
  return r;
}

// Binds in the order of kPendingApplyColumns; swapping two entries here would store values in the
// wrong columns without an error wherever SQLite accepts the type. The first failing bind ends the
// loop and leaves the earlier parameters bound.
Error BindPendingApply(store::Stmt& st, const PendingApply& r, int first) {
  int i = first;
  for (const store::Arg& a :
       {store::Arg(r.ApplyID), store::Arg(r.VolumeID), store::Arg(r.Seq), store::Arg(r.Op), store::Arg(r.Kind),
        store::Arg(r.DirectoryMarker), store::Arg(r.LogicalPath), store::Arg(r.FromLogicalPath),
        store::Arg(r.ZorbVersionID), store::Arg(r.Size), store::Arg(r.ContentHash), store::Arg(r.RemoteEtag),
        store::Arg(r.SourceReporterID), store::Arg(r.InitialSyncRunID), store::Arg(r.SupersededBySeq),
        store::Arg(r.State), store::Arg(r.RetryCount), store::Arg(r.NextRetryAt), store::Arg(r.Error),
        store::Arg(r.CreatedAt), store::Arg(r.UpdatedAt)}) {
    BASE_RETURN_IF_ERROR(st.Bind(i++, a));
  }
  return {};
}

}  // namespace detail

namespace {

// The text in rest follows directly after the table name, so it may start with an alias or INDEXED
// BY as well as with WHERE. Values belong in bound parameters, since rest becomes part of the SQL.
std::string SelectApplies(std::string_view rest) {
  return std::string("SELECT ") + detail::kPendingApplyColumns + " FROM pending_applies " + std::string(rest);
}

// Runs body under the caller profile when one targets the volume, else on
// `fallback` with no deadline.
Error RunProfiled(store::DB& db, std::string_view volumeID, SQLiteCaller caller, bool write, store::Pool fallback,
                  const store::SQLiteProfiledFunc& body) {
  auto prof = write ? db.WithSQLiteWriteCallerProfile(volumeID, caller, body)
                    : db.WithSQLiteCallerProfile(volumeID, caller, body);
  // A handled call is final even when it failed: its error goes back as it is and the body is not
  // tried again on the fallback, so a failed write is not repeated here.
  if (prof.handled) return prof.err;
  return body(Context::Background(), fallback);
}

// Steps st to its end, appending every row.
Error CollectApplies(store::Stmt& st, std::vector<PendingApply>& out) {
  while (true) {
    BASE_TRY(bool row, st.Step());
    // The end of the rows is the only successful exit. When a step fails, out keeps the rows read
    // so far, so callers must check the error before they use it.
    if (!row) return {};
    out.push_back(detail::ScanPendingApply(st));
  }
}

// A row that loses the seq comparison is a successful run that changes no rows. The row count is
// dropped here, so callers cannot tell a stale row from a stored one.
Error ExecUpsert(const Context& ctx, store::SQLiteQueryer& q, const PendingApply& row) {
  BASE_TRY(store::Stmt st, q.Prepare(ctx, detail::kPendingApplyUpsertSQL));
  BASE_RETURN_IF_ERROR(detail::BindPendingApply(st, row));
  return st.Run().error();
}

}  // namespace

Error PendingApplyDAO::Upsert(const PendingApply& row) const {
  base::Time start = db_->clock().Now();
  Error err = RunProfiled(*db_, row.VolumeID, SQLiteCaller::kPendingApplyWrite, true, db_->SQL(),
                          [&](const Context& ctx, store::SQLiteQueryer& q) { return ExecUpsert(ctx, q, row); });
  // Recorded before the error check, so that failed writes are observed along with their duration.
  detail::ObserveOperation(*db_, SQLiteOperation::kPendingApplyWrite, start, err);
  if (err) return Errorf("dao: pending_applies upsert {}: {}", Quote(row.ApplyID), err);
  return {};
}

// Does not compare seq: a stored row wins even against a newer incoming one, which is the
// difference from Upsert. It runs directly on the SQL() handle, without a caller profile or an
// observation.
Result<bool> PendingApplyDAO::InsertIfAbsent(const PendingApply& row) const {
  auto pool = db_->SQL();
  auto st = pool.Prepare(std::string("INSERT INTO pending_applies(") + detail::kPendingApplyColumns +
                         ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT DO NOTHING");
  // Binds only if the prepare succeeded, because the statement does not exist otherwise. Either
  // failure ends up in err and gets the same wrapper.
  Error err = st.ok() ? detail::BindPendingApply(*st, row) : st.error();
  if (err) return Errorf("dao: pending_applies insert absent {}: {}", Quote(row.ApplyID), err);
  auto res = st->Run();
  if (!res.ok()) return Errorf("dao: pending_applies insert absent {}: {}", Quote(row.ApplyID), res.error());
  // A conflict is not an error under DO NOTHING; it shows up as zero affected rows and becomes
  // false.
  return res->rows_affected > 0;
}

// Prepares the upsert once and reuses it for each row. The seq guard applies between rows of the
// batch too: the same apply id with seq 5 and then 3 ends at 5, and with 3 and then 5 it also ends
// at 5.
Error PendingApplyDAO::UpsertBatch(const std::vector<PendingApply>& rows) const {
  // Needed before the code below, which reads rows[0] to name the volume.
  if (rows.empty()) return {};
  base::Time start = db_->clock().Now();
  // The profiled transaction is tied to a single volume, so a batch that mixes volumes takes the
  // plain transaction instead.
  bool oneVolume = std::all_of(rows.begin(), rows.end(), [&](const auto& r) { return r.VolumeID == rows[0].VolumeID; });
  auto body = [&](store::Tx& tx) -> Error {
    auto st = tx.Prepare(detail::kPendingApplyUpsertSQL);
    if (!st.ok()) return Errorf("dao: pending_applies prepare batch upsert: {}", st.error());
    for (const auto& r : rows) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset must come first. Clearing the bindings then makes sure that no value of the previous
      // row can carry over.
      Error err = st->Reset();
      if (!err) err = st->ClearBindings();
      if (!err) err = detail::BindPendingApply(*st, r);
      if (!err) err = st->Run().error();
      if (err) return Errorf("dao: pending_applies batch upsert {}: {}", Quote(r.ApplyID), err);
    }
    return {};
  };
  Error err = oneVolume ? db_->WithTxProfiledForVolume(SQLiteCaller::kApplyUpsertBatch, rows[0].VolumeID, body)
                        : db_->WithTx(body);
  detail::ObserveOperation(*db_, SQLiteOperation::kApplyQueueBatchWrite, start, err);
  // Returned without another wrapper, because errors from the body already name the operation and,
  // past the prepare, the apply id.
  return err;
}

Result<PendingApply> PendingApplyDAO::Get(std::string_view applyID) const {
  auto st = db_->SQL().QueryRow(SelectApplies("WHERE apply_id = ?"), {applyID});
  if (!st.ok()) {
    // Tested before the general wrapper so that a missing row comes back as plain ErrNotFound,
    // which callers can tell apart from a database failure.
    if (base::Is(st.error(), store::ErrNoRows)) return ErrNotFound;
    return Errorf("dao: pending_applies get {}: {}", Quote(applyID), st.error());
  }
  return detail::ScanPendingApply(*st);
}

Result<std::vector<PendingApply>> PendingApplyDAO::ListByVolume(std::string_view volumeID) const {
  base::Time start = db_->clock().Now();
  std::vector<PendingApply> out;
  Error err = RunProfiled(*db_, volumeID, SQLiteCaller::kPendingApplyListByVolume, false, db_->ReadSQL(),
                          [&](const Context& ctx, store::SQLiteQueryer& q) -> Error {
                            // Empties the list at the start of each run of the body, so a repeated
                            // run cannot return rows twice.
                            out.clear();
                            BASE_TRY(auto st, q.Query(ctx, SelectApplies("WHERE volume_id = ? ORDER BY seq ASC"),
                                                      {volumeID}));
                            return CollectApplies(st, out);
                          });
  detail::ObserveOperation(*db_, SQLiteOperation::kApplyVolumeRead, start, err);
  if (err) return Errorf("dao: pending_applies list {}: {}", Quote(volumeID), err);
  return out;
}

// SELECT EXISTS yields exactly one row holding 0 or 1, so a volume without rows gives false and
// not a "no rows" error.
Result<bool> PendingApplyDAO::HasPendingByVolume(std::string_view volumeID) const {
  auto st = db_->SQL().QueryRow("SELECT EXISTS (SELECT 1 FROM pending_applies WHERE volume_id = ?)", {volumeID});
  if (!st.ok()) return Errorf("dao: pending_applies has pending {}: {}", Quote(volumeID), st.error());
  return st->Bool(0);
}

Result<bool> PendingApplyDAO::HasActiveByVolume(std::string_view volumeID) const {
  auto st = db_->SQL().QueryRow(
      "SELECT EXISTS (SELECT 1 FROM pending_applies WHERE volume_id = ? AND state != 'error')", {volumeID});
  if (!st.ok()) return Errorf("dao: pending_applies has active {}: {}", Quote(volumeID), st.error());
  return st->Bool(0);
}

Result<bool> PendingApplyDAO::IsCurrent(std::string_view applyID, int64_t seq) const {
  auto st = db_->SQL().QueryRow("SELECT seq, superseded_by_seq FROM pending_applies WHERE apply_id = ?", {applyID});
  if (!st.ok()) {
    if (base::Is(st.error(), store::ErrNoRows)) return false;
    return Errorf("dao: pending_applies current {}: {}", Quote(applyID), st.error());
  }
  // The fence may equal seq but not pass it. For seq 5, a row with seq 5 and fence 5 is current;
  // fence 6 means a newer change has overtaken it, and a stored seq of 6 means the row was
  // replaced.
  return st->Int64(0) == seq && st->Int64(1) <= seq;
}

Error PendingApplyDAO::FenceSuperseded(std::string_view volumeID, std::string_view logicalPath,
                                       int64_t replacementSeq) const {
  // Rows with seq 0 do not take part in superseding others, so a replacement without a positive
  // seq is a successful no-op that reaches neither the database nor the observation.
  if (replacementSeq <= 0) return {};
  base::Time start = db_->clock().Now();
  Error err = RunProfiled(*db_, volumeID, SQLiteCaller::kPendingApplyWrite, true, db_->SQL(),
                          [&](const Context& ctx, store::SQLiteQueryer& q) {
                            return q.Exec(ctx, detail::kPendingApplyFenceSQL, {volumeID, logicalPath, replacementSeq})
                                .error();
                          });
  detail::ObserveOperation(*db_, SQLiteOperation::kPendingApplyWrite, start, err);
  if (err) return Errorf("dao: pending_applies fence superseded {}/{}: {}", Quote(volumeID), Quote(logicalPath), err);
  return {};
}

Error PendingApplyDAO::ClearSupersededFence(std::string_view volumeID, std::string_view logicalPath,
                                            int64_t replacementSeq) const {
  // Fence 0 means "not fenced", so there is nothing to lift for it.
  if (replacementSeq <= 0) return {};
  base::Time start = db_->clock().Now();
  Error err = RunProfiled(*db_, volumeID, SQLiteCaller::kPendingApplyWrite, true, db_->SQL(),
                          [&](const Context& ctx, store::SQLiteQueryer& q) {
                            // Matching the exact fence protects a later one. If replacement 9 set
                            // the fence and replacement 12 then raised it, clearing 9 finds no row
                            // and the fence stays at 12.
                            return q
                                .Exec(ctx,
                                      "UPDATE pending_applies SET superseded_by_seq = 0 WHERE volume_id = ? "
                                      "AND logical_path = ? AND superseded_by_seq = ?",
                                      {volumeID, logicalPath, replacementSeq})
                                .error();
                          });
  detail::ObserveOperation(*db_, SQLiteOperation::kPendingApplyWrite, start, err);
  if (err) {
    return Errorf("dao: pending_applies clear superseded fence {}/{}: {}", Quote(volumeID), Quote(logicalPath), err);
  }
  return {};
}

Result<bool> PendingApplyDAO::HasRetryable(std::string_view volumeID, std::string_view logicalPath) const {
  bool found = false;
  Error err = RunProfiled(*db_, volumeID, SQLiteCaller::kPendingApplyHasRetryable, false, db_->SQL(),
                          [&](const Context& ctx, store::SQLiteQueryer& q) -> Error {
                            BASE_TRY(auto st, q.QueryRow(ctx,
                                                         "SELECT EXISTS (SELECT 1 FROM pending_applies WHERE "
                                                         "volume_id = ? AND logical_path = ? AND state != 'error')",
                                                         {volumeID, logicalPath}));
                            // The profiled body can return only an Error, so the answer leaves
                            // through the captured variable.
                            found = st.Bool(0);
                            return {};
                          });
  if (err) return Errorf("dao: pending_applies has retryable {}/{}: {}", Quote(volumeID), Quote(logicalPath), err);
  return found;
}

// Paths below p are exactly those in [p + "/", p + "0"): "0" follows "/".
Result<bool> PendingApplyDAO::HasRetryableAtOrBelow(std::string_view volumeID, std::string_view logicalPath) const {
  // In SQLite || binds tighter than the comparisons, so the bounds are built first. For "a" they
  // are "a/" and "a0": "a/b" lies between them, "ab" sorts after and "a-b" before. Unlike LIKE, a
  // range needs no escaping of "%" or "_" in path names.
  auto st = db_->SQL().QueryRow(
      "SELECT EXISTS (SELECT 1 FROM pending_applies WHERE volume_id = ?1 AND state != 'error' AND "
      "(logical_path = ?2 OR (logical_path >= ?2 || '/' AND logical_path < ?2 || '0')))",
      {volumeID, logicalPath});
  if (!st.ok()) {
    return Errorf("dao: pending_applies has retryable at or below {}/{}: {}", Quote(volumeID), Quote(logicalPath),
                  st.error());
  }
  return st->Bool(0);
}

Result<bool> PendingApplyDAO::HasUnappliedTouching(std::string_view volumeID, std::string_view logicalPath,
                                                   std::string_view ownReporter) const {
  return Touching(volumeID, logicalPath, false, ownReporter);
}

Result<bool> PendingApplyDAO::HasRetryableTouching(std::string_view volumeID, std::string_view logicalPath,
                                                   std::string_view ownReporter) const {
  return Touching(volumeID, logicalPath, true, ownReporter);
}

// Builds the query for both public variants with numbered parameters: ?1 is the volume, ?2 the
// path, then the reporter if given, then one per ancestor folder. For "a/b/c" with a reporter, ?3
// is the reporter, ?4 is "a" and ?5 is "a/b"; without one the ancestors start at ?3.
Result<bool> PendingApplyDAO::Touching(std::string_view volumeID, std::string_view logicalPath, bool retryable_only,
                                       std::string_view ownReporter) const {
  std::vector<store::Arg> args{volumeID, logicalPath};
  std::string others;
  if (!ownReporter.empty()) {
    args.emplace_back(ownReporter);
    // IS NOT treats NULL as an ordinary value, so rows without a reporter stay in the result. With
    // != the comparison would be NULL for them and they would drop out.
    others = "source_reporter_id IS NOT ?" + std::to_string(args.size()) + " AND ";
  }
  std::string ancestors;
  // Cuts the path before each slash, which gives the folders above it but not the path itself. A
  // name without a slash has none, and the IN test is then left out.
  for (size_t slash = logicalPath.find('/'); slash != std::string_view::npos;
       slash = logicalPath.find('/', slash + 1)) {
    args.emplace_back(logicalPath.substr(0, slash));
    // The argument is appended first, so the new size of args is its 1-based parameter number.
    ancestors += (ancestors.empty() ? "?" : ", ?") + std::to_string(args.size());
  }
  // Both columns reuse the same parameters, so nothing is bound twice. Where from_logical_path is
  // NULL its tests yield NULL, which cannot make the surrounding OR true.
  auto touches = [&](std::string_view column) {
    std::string c(column);
    std::string cond = c + " = ?2 OR (" + c + " >= ?2 || '/' AND " + c + " < ?2 || '0')";
    if (!ancestors.empty()) cond += " OR " + c + " IN (" + ancestors + ")";
    return cond;
  };
  // The outer parentheses hold the two column tests together. AND binds tighter than OR, so
  // without them a match on from_logical_path would bypass the volume, state and reporter filters.
  std::string sql = "SELECT EXISTS (SELECT 1 FROM pending_applies WHERE volume_id = ?1 AND " +
                    std::string(retryable_only ? "state != 'error' AND " : "") + others + "(" + touches("logical_path") +
                    " OR " + touches("from_logical_path") + "))";
  auto fail = [&](const Error& err) -> Result<bool> {
    return Errorf("dao: pending_applies unapplied touching {}/{}: {}", Quote(volumeID), Quote(logicalPath), err);
  };
  auto st = db_->SQL().Prepare(sql);
  if (!st.ok()) return fail(st.error());
  for (size_t i = 0; i < args.size(); ++i) {
    if (Error err = st->Bind(static_cast<int>(i + 1), args[i])) return fail(err);
  }
  auto row = st->Step();
  if (!row.ok()) return fail(row.error());
  return *row && st->Bool(0);
}

Result<std::vector<PendingApply>> PendingApplyDAO::ListDue(std::string_view volumeID, int64_t nowMs,
                                                           int limit) const {
  // SQLite reads a negative LIMIT as "no limit" and 0 as "no rows"; raising both to 1 avoids
  // either outcome.
  if (limit < 1) limit = 1;
  base::Time start = db_->clock().Now();
  std::vector<PendingApply> out;
  Error err = RunProfiled(
      *db_, volumeID, SQLiteCaller::kPendingApplyListDue, false, db_->ReadSQL(),
      [&](const Context& ctx, store::SQLiteQueryer& q) -> Error {
        out.clear();
        // Caps only the memory taken up front, so that a huge limit does not allocate for rows
        // that may not exist. The vector still grows past 4096 if needed.
        out.reserve(static_cast<size_t>(std::min(limit, 4096)));
        // INDEXED BY makes SQLite fail to prepare the statement if that index is missing or
        // unusable, so renaming or dropping it breaks this query. A retry time equal to nowMs
        // counts as due: at 1000, a row set to 1000 is returned and one set to 1001 is not.
        BASE_TRY(auto st, q.Query(ctx,
                                  SelectApplies("INDEXED BY idx_pending_applies_volume_seq WHERE volume_id = ? "
                                                "AND state != 'error' AND (next_retry_at IS NULL OR "
                                                "next_retry_at <= ?) ORDER BY seq ASC LIMIT ?"),
                                  {volumeID, nowMs, limit}));
        return CollectApplies(st, out);
      });
  detail::ObserveOperation(*db_, SQLiteOperation::kApplyQueueRead, start, err);
  if (err) return Errorf("dao: pending_applies list due {}: {}", Quote(volumeID), err);
  return out;
}

// Complements ListDue: for the same nowMs a row cannot match both, since this one needs a retry
// time later than nowMs and a NULL time fails that test. The bounds on seq leave out the seq 0
// rows and beforeSeq itself, so with beforeSeq 10 the last candidate is 9.
Result<std::vector<PendingApply>> PendingApplyDAO::ListWaitingForRetry(std::string_view volumeID, int64_t nowMs,
                                                                       int64_t beforeSeq, int limit) const {
  if (limit < 1) limit = 1;
  auto st = db_->ReadSQL().Query(
      SelectApplies("INDEXED BY idx_pending_applies_volume_seq WHERE volume_id = ? AND seq > 0 AND seq < ? AND "
                    "state != 'error' AND retry_count > 0 AND next_retry_at > ? ORDER BY seq ASC LIMIT ?"),
      {volumeID, beforeSeq, nowMs, limit});
  if (!st.ok()) return Errorf("dao: pending_applies list waiting {}: {}", Quote(volumeID), st.error());
  std::vector<PendingApply> out;
  BASE_RETURN_IF_ERROR(CollectApplies(*st, out));
  return out;
}

// Decides from the ledger alone whether a row can go ahead without a download. A file upsert to
// version v2 qualifies if the index row of its path is clean at v2, but not if it is at v1. The
// lower bound is inclusive, so passing the last returned seq again yields that row again while it
// still matches.
Result<std::vector<PendingApply>> PendingApplyDAO::ListLocalOnlyDueAfter(std::string_view volumeID, int64_t nowMs,
                                                                         int64_t afterSeq, int limit) const {
  if (limit < 1) limit = 1;
  // The numbered parameters take afterSeq as ?2 and nowMs as ?3, the reverse of the order in the
  // method's signature. Both are int64_t, so the compiler would not notice a swap.
  auto st = db_->SQL().Query(
      SelectApplies("AS pa WHERE pa.volume_id = ?1 AND pa.seq >= ?2 AND pa.state != 'error' AND "
                    "(pa.next_retry_at IS NULL OR pa.next_retry_at <= ?3) AND ("
                    "pa.op = 'delete' OR (pa.kind = 'directory' AND pa.op IN ('upsert', 'restore')) OR "
                    "(pa.op IN ('upsert', 'restore') AND pa.zorb_version_id IS NOT NULL AND EXISTS ("
                    "SELECT 1 FROM file_index AS fi WHERE fi.volume_id = pa.volume_id AND "
                    "fi.logical_path = pa.logical_path AND fi.state = 'clean' AND "
                    "fi.remote_version_id = pa.zorb_version_id))) ORDER BY pa.seq ASC LIMIT ?4"),
      {volumeID, afterSeq, nowMs, limit});
  if (!st.ok()) return Errorf("dao: pending_applies list local-only due {}: {}", Quote(volumeID), st.error());
  std::vector<PendingApply> out;
  BASE_RETURN_IF_ERROR(CollectApplies(*st, out));
  return out;
}

// With the retry time cleared, the row matches ListDue at once, because only the "error" state is
// excluded there. An apply id without a row changes nothing and still succeeds.
Error PendingApplyDAO::MarkDeferred(std::string_view applyID, int64_t nowMs) const {
  auto r = db_->SQL().Exec(
      "UPDATE pending_applies SET state = 'deferred', next_retry_at = NULL, error = NULL, updated_at = ? "
      "WHERE apply_id = ?",
      {nowMs, applyID});
  if (!r.ok()) return Errorf("dao: pending_applies defer {}: {}", Quote(applyID), r.error());
  return {};
}

// The count is raised inside the UPDATE, so no earlier read of the row is needed. Without
// nextRetryAt the column becomes NULL and the row is due immediately, unless state is "error",
// which takes it out of ListDue and the retryable checks. The argument list follows the order of
// the placeholders, not that of the signature.
Error PendingApplyDAO::MarkRetry(std::string_view applyID, std::string_view state,
                                 std::optional<int64_t> nextRetryAt, std::string_view errorText,
                                 int64_t nowMs) const {
  auto r = db_->SQL().Exec(
      "UPDATE pending_applies SET retry_count = retry_count + 1, next_retry_at = ?, error = ?, state = ?, "
      "updated_at = ? WHERE apply_id = ?",
      {nextRetryAt, std::string(errorText), state, nowMs, applyID});
  if (!r.ok()) return Errorf("dao: pending_applies mark retry {}: {}", Quote(applyID), r.error());
  return {};
}

namespace {

// Discards the active history of the rows that `where` selects and
// deletes them, in one transaction.
Error DeleteWithHistory(store::DB& db, std::string_view where, const store::Args& args) {
  // The where text is appended to two statements that share args, so it must start with a space
  // and suit both.
  return db.WithTx([&](store::Tx& tx) -> Error {
    // Has to run before the DELETE, because the history ids are computed from the rows about to
    // go; afterwards the SELECT would find none. The expression must give the same text as
    // ApplyHistoryTaskID.
    BASE_RETURN_IF_ERROR(DiscardActiveHistoryTx(
        tx, "SELECT 'apply:' || apply_id || ':' || seq || ':' || created_at FROM pending_applies" + std::string(where),
        args));
    return tx.Exec("DELETE FROM pending_applies" + std::string(where), args).error();
  });
}

}  // namespace

Error PendingApplyDAO::Delete(std::string_view applyID) const {
  if (Error err = DeleteWithHistory(*db_, " WHERE apply_id = ?", {std::string(applyID)})) {
    return Errorf("dao: pending_applies delete {}: {}", Quote(applyID), err);
  }
  return {};
}

Error PendingApplyDAO::DeleteApplied(std::string_view applyID, int64_t seq) const {
  // The seq condition guards the history as well as the row. If seq 8 replaced seq 7 while 7 was
  // being applied, nothing matches, so the row and the active history of 8 both stay and the call
  // succeeds.
  if (Error err = DeleteWithHistory(*db_, " WHERE apply_id = ? AND seq = ?", {std::string(applyID), seq})) {
    return Errorf("dao: pending_applies delete {} seq={}: {}", Quote(applyID), seq, err);
  }
  return {};
}

// The rows of volume ?1 at path ?2 and below it.
constexpr const char* kDeleteAtOrBelow =
    "DELETE FROM pending_applies WHERE volume_id = ?1 AND " ORVEL_AT_OR_BELOW("pending_applies", "?2");

// Returns how many rows went; zero is a normal result when nothing is queued there.
Result<int64_t> PendingApplyDAO::DeleteAtOrBelow(std::string_view volumeID, std::string_view logicalRoot) const {
  auto r = db_->SQL().Exec(kDeleteAtOrBelow, {volumeID, logicalRoot});
  if (!r.ok()) {
    return Errorf("dao: pending_applies delete at or below {}/{}: {}", Quote(volumeID), Quote(logicalRoot),
                  r.error());
  }
  return r->rows_affected;
}

Result<int64_t> DeletePendingAppliesAtOrBelowBeforeTx(store::Tx& tx, std::string_view volumeID,
                                                      std::string_view logicalRoot, int64_t beforeMs) {
  // The time limit is strict: with beforeMs 1000, a row last updated at 999 is deleted and one
  // updated at 1000 stays. The parameter is ?3 because the shared statement already uses ?1 and
  // ?2.
  auto r = tx.Exec(std::string(kDeleteAtOrBelow) + " AND updated_at < ?3", {volumeID, logicalRoot, beforeMs});
  if (!r.ok()) {
    return Errorf("dao: pending_applies delete at or below {}/{} before {}: {}", Quote(volumeID), Quote(logicalRoot),
                  beforeMs, r.error());
  }
  return r->rows_affected;
}

}  // namespace orveldrive::dao
