/*
 * Stores and loads three SQLite tables with one row per volume: bindings, root states and sync
 * progress. The SELECTs and the row scanners share column lists, so positions in the list, the
 * scanner and the bound values must agree. Writes and binding reads go through SQL(), while root
 * state and progress reads use ReadSQL(). Root state lookups and progress writes are first offered
 * to a caller profile of the volume and run directly when it does not handle them. The public
 * methods return Unavailable() when there is no ledger handle, and a missing row comes back from
 * the Get methods as ErrNotFound.
 */
#include "orvel-drive/client/internal/store/dao/volume_binding.h"

#include "base/text.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/read_snapshot.h"

namespace orveldrive::dao {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;

namespace {

// The order is a contract: both scanners read these eleven columns by index 0 to 10, and the
// upsert binds its values in the same order. A new column has to be added to all of them, to the
// placeholders and to the conflict clause.
constexpr std::string_view kBindingColumns =
    "volume_id, volume_name, local_root, enabled, status, volume_prefix_path, business_line, rule_version, "
    "tenant_id, created_at, updated_at";

// Overwrites every field of b, reusing the room its texts already have.
void ScanBindingInto(const store::Stmt& st, model::VolumeBinding& b) {
  // A reused binding may still hold another volume's values, so a field skipped here would leak
  // into the wrong row. assign() copies the view into the existing buffer, so nothing in b refers
  // to the statement once it steps on.
  b.VolumeID.assign(st.TextView(0));
  b.VolumeName.assign(st.TextView(1));
  b.LocalRoot.assign(st.TextView(2));
  b.Enabled = st.Bool(3);
  b.Status.assign(st.TextView(4));
  b.VolumePrefixPath.assign(st.TextView(5));
  b.BusinessLine.assign(st.TextView(6));
  b.RuleVersion = static_cast<int32_t>(st.Int64(7));
  b.TenantID.assign(st.TextView(8));
  b.CreatedAt = st.Int64(9);
  b.UpdatedAt = st.Int64(10);
}

// Builds a fresh binding for a single-row read; it must stay in step with ScanBindingInto, which
// reads the same columns.
model::VolumeBinding ScanBinding(const store::Stmt& st) {
  model::VolumeBinding b;
  b.VolumeID = st.Text(0);
  b.VolumeName = st.Text(1);
  b.LocalRoot = st.Text(2);
  b.Enabled = st.Bool(3);
  b.Status = st.Text(4);
  b.VolumePrefixPath = st.Text(5);
  b.BusinessLine = st.Text(6);
  b.RuleVersion = static_cast<int32_t>(st.Int64(7));
  b.TenantID = st.Text(8);
  b.CreatedAt = st.Int64(9);
  b.UpdatedAt = st.Int64(10);
  return b;
}

// ScanRoot reads these by index 0 to 5, and the root state upsert binds six values in this order.
constexpr std::string_view kRootColumns = "volume_id, root_file_id, root_status, error_code, error_message, updated_at";

model::VolumeRootState ScanRoot(const store::Stmt& st) {
  model::VolumeRootState s;
  s.VolumeID = st.Text(0);
  s.RootFileID = st.Text(1);
  s.RootStatus = st.Text(2);
  s.ErrorCode = st.Text(3);
  s.ErrorMessage = st.Text(4);
  s.UpdatedAt = st.Int64(5);
  return s;
}

using detail::Unavailable;

}  // namespace

Error VolumeBindingDAO::Upsert(const model::VolumeBinding& b) {
  if (db_ == nullptr) return Unavailable();
  store::Pool w = db_->SQL();
  return UpsertVolumeBinding(w, b);
}

namespace {

// created_at is inserted but left out of the conflict clause, which is how the first value
// survives. A row created at 100 and upserted again with created_at 900 and updated_at 901 ends up
// with 100 and 901.
std::string UpsertBindingSQL() {
  return "INSERT INTO volume_bindings(" + std::string(kBindingColumns) +
         ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(volume_id) DO UPDATE SET "
         "volume_name = excluded.volume_name, local_root = excluded.local_root, enabled = excluded.enabled, "
         "status = excluded.status, volume_prefix_path = excluded.volume_prefix_path, "
         "business_line = excluded.business_line, rule_version = excluded.rule_version, "
         "tenant_id = excluded.tenant_id, updated_at = excluded.updated_at";
}

// The texts stay b's: the caller keeps b alive and unchanged until the
// statement is bound again or destroyed.
Error BindBinding(store::Stmt& st, const model::VolumeBinding& b) {
  return st.BindAllUncopied({b.VolumeID, b.VolumeName, b.LocalRoot, b.Enabled, b.Status, b.VolumePrefixPath, b.BusinessLine,
                     static_cast<int>(b.RuleVersion), b.TenantID, b.CreatedAt, b.UpdatedAt});
}

}  // namespace

// An empty list returns before a transaction is opened, and a single binding takes the plain
// Upsert, where one statement needs no explicit transaction.
Error VolumeBindingDAO::UpsertAll(const std::vector<model::VolumeBinding>& bindings) {
  if (db_ == nullptr) return Unavailable();
  if (bindings.empty()) return {};
  if (bindings.size() == 1) return Upsert(bindings.front());
  auto txr = db_->SQL().Begin(Context::Background());
  if (!txr.ok()) return Errorf("dao: begin volume_bindings upsert: {}", txr.error());
  store::Tx tx = std::move(*txr);
  // A row failure is kept here instead of being returned at once, because the commit below must
  // still run to keep the earlier rows. The inner block also ends the statement before that
  // commit.
  Error failed;
  {
    // One statement for every row, rebound per row.
    auto st = tx.Prepare(UpsertBindingSQL());
    // No row has run yet at this point, so nothing is lost by leaving without a commit; the first
    // binding only gives the message a volume to name.
    if (!st.ok()) {
      return Errorf("dao: volume_bindings upsert {}: {}", base::Quote(bindings.front().VolumeID), st.error());
    }
    for (const model::VolumeBinding& b : bindings) {
      // Each step runs only if the one before it succeeded. The reset has to come before the next
      // bind, since SQLite refuses to bind a statement that has been stepped and not reset. With
      // rows 3, bad and 4, a failure on bad leaves 3 in the transaction and never tries 4.
      Error err = BindBinding(*st, b);
      if (!err) err = st->Run().error();
      if (!err) err = st->Reset();
      if (err) {
        failed = Errorf("dao: volume_bindings upsert {}: {}", base::Quote(b.VolumeID), err);
        break;
      }
    }
  }
  // When both a row and the commit fail, the row's error is reported, as it came first and names
  // the volume.
  if (Error err = tx.Commit()) {
    return failed ? failed : Errorf("dao: commit volume_bindings upsert: {}", err);
  }
  return failed;
}

// Neither begins nor commits anything: whether the row is kept depends on the transaction, if
// there is one, that q runs in.
Error UpsertVolumeBinding(store::SQLiteQueryer& q, const model::VolumeBinding& b) {
  auto r = q.Exec(
      UpsertBindingSQL(),
      {b.VolumeID, b.VolumeName, b.LocalRoot, b.Enabled, b.Status, b.VolumePrefixPath, b.BusinessLine,
       static_cast<int>(b.RuleVersion), b.TenantID, b.CreatedAt, b.UpdatedAt});
  if (!r.ok()) return Errorf("dao: volume_bindings upsert {}: {}", base::Quote(b.VolumeID), r.error());
  return {};
}

Result<model::VolumeBinding> VolumeBindingDAO::Get(std::string_view volumeID) {
  if (db_ == nullptr) return Unavailable();
  store::Pool w = db_->SQL();
  auto st = w.QueryRow("SELECT " + std::string(kBindingColumns) + " FROM volume_bindings WHERE volume_id = ?",
                       {volumeID});
  if (!st.ok()) {
    // Turning the driver's no-row error into ErrNotFound lets callers tell an unknown volume from
    // a failed read.
    if (base::Is(st.error(), store::ErrNoRows)) return ErrNotFound;
    return Errorf("dao: volume_bindings get {}: {}", base::Quote(volumeID), st.error());
  }
  return ScanBinding(*st);
}

Result<std::vector<model::VolumeBinding>> VolumeBindingDAO::List() {
  std::vector<model::VolumeBinding> out;
  // On a failure the rows already read are dropped with out, so the caller gets either the whole
  // list or an error.
  BASE_RETURN_IF_ERROR(ListInto(out));
  return out;
}

Error VolumeBindingDAO::ListInto(std::vector<model::VolumeBinding>& out) {
  if (db_ == nullptr) return Unavailable();
  store::Pool w = db_->SQL();
  auto st = w.Query("SELECT " + std::string(kBindingColumns) + " FROM volume_bindings ORDER BY created_at ASC");
  if (!st.ok()) return Errorf("dao: volume_bindings list: {}", st.error());
  // n counts the rows written so far and is also the next slot to fill. With five bindings held
  // and two rows in the table, slots 0 and 1 are overwritten and the final resize drops three;
  // with one held and three rows, two are appended.
  size_t n = 0;
  while (true) {
    auto row = st->Step();
    if (!row.ok()) {
      // Cuts off old bindings beyond the rows just read, so stale entries cannot pass for results.
      out.resize(n);
      return Errorf("dao: volume_bindings scan: {}", row.error());
    }
    if (!*row) break;
    if (n == out.size()) out.emplace_back();
    ScanBindingInto(*st, out[n++]);
  }
  out.resize(n);
  return {};
}

Error VolumeBindingDAO::Delete(std::string_view volumeID) {
  if (db_ == nullptr) return Unavailable();
  store::Pool w = db_->SQL();
  // Deleting a volume without a row matches nothing and still counts as success.
  auto r = w.Exec("DELETE FROM volume_bindings WHERE volume_id = ?", {volumeID});
  if (!r.ok()) return Errorf("dao: volume_bindings delete {}: {}", base::Quote(volumeID), r.error());
  return {};
}

// The error columns are replaced along with the rest, so writing a healthy state with empty texts
// clears an earlier error.
Error VolumeRootStateDAO::Upsert(const model::VolumeRootState& s) {
  if (db_ == nullptr) return Unavailable();
  store::Pool w = db_->SQL();
  auto r = w.Exec("INSERT INTO volume_root_states(" + std::string(kRootColumns) +
                      ") VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(volume_id) DO UPDATE SET "
                      "root_file_id = excluded.root_file_id, root_status = excluded.root_status, "
                      "error_code = excluded.error_code, error_message = excluded.error_message, "
                      "updated_at = excluded.updated_at",
                  {s.VolumeID, s.RootFileID, s.RootStatus, s.ErrorCode, s.ErrorMessage, s.UpdatedAt});
  if (!r.ok()) return Errorf("dao: volume_root_states upsert {}: {}", base::Quote(s.VolumeID), r.error());
  return {};
}

Result<model::VolumeRootState> VolumeRootStateDAO::Get(std::string_view volumeID) {
  if (db_ == nullptr) return Unavailable();
  const std::string sql = "SELECT " + std::string(kRootColumns) + " FROM volume_root_states WHERE volume_id = ?";
  std::optional<model::VolumeRootState> found;
  // The query is a callback so that the same code can run on the profile's connection or on the
  // plain read side. It fills found just before reporting success, so a run without error leaves a
  // value to return.
  auto read = [&](const Context& ctx, store::SQLiteQueryer& q) -> Error {
    auto st = q.QueryRow(ctx, sql, {volumeID});
    if (!st.ok()) return st.error();
    found = ScanRoot(*st);
    return {};
  };
  Error err;
  auto profiled = db_->WithSQLiteCallerProfile(volumeID, store::SQLiteCaller::kVolumeRootGet, read);
  // A handled call already has its final outcome, a missing row included; running read again would
  // repeat the query.
  if (profiled.handled) {
    err = profiled.err;
  } else {
    store::Pool r = db_->ReadSQL();
    err = read(Context::Background(), r);
  }
  if (err) {
    if (base::Is(err, store::ErrNoRows)) return ErrNotFound;
    return Errorf("dao: volume_root_states get {}: {}", base::Quote(volumeID), err);
  }
  return *found;
}

Result<std::vector<model::VolumeRootState>> VolumeRootStateDAO::List() {
  if (db_ == nullptr) return Unavailable();
  store::Pool r = db_->ReadSQL();
  auto st = r.Query("SELECT " + std::string(kRootColumns) + " FROM volume_root_states ORDER BY volume_id ASC");
  if (!st.ok()) return Errorf("dao: volume_root_states list: {}", st.error());
  std::vector<model::VolumeRootState> out;
  while (true) {
    auto row = st->Step();
    if (!row.ok()) return Errorf("dao: volume_root_states rows: {}", row.error());
    if (!*row) break;
    out.push_back(ScanRoot(*st));
  }
  return out;
}

Error VolumeRootStateDAO::Delete(std::string_view volumeID) {
  if (db_ == nullptr) return Unavailable();
  store::Pool w = db_->SQL();
  auto r = w.Exec("DELETE FROM volume_root_states WHERE volume_id = ?", {volumeID});
  if (!r.ok()) return Errorf("dao: volume_root_states delete {}: {}", base::Quote(volumeID), r.error());
  return {};
}

// Returns the bare error and leaves the wording to the caller. On conflict last_synced_seq is
// simply replaced and may fall, while last_acked_seq takes the larger value: a row at 40 and 25
// upserted with 20 and 10 becomes 20 and 25.
Error UpsertSyncProgress(const Context& ctx, store::SQLiteQueryer& q, const model::SyncProgress& p) {
  return q
      .Exec(ctx,
            "INSERT INTO sync_progress(volume_id, last_synced_seq, last_acked_seq, last_pull_at, last_apply_at, "
            "need_full_sync, full_sync_requested_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(volume_id) DO UPDATE "
            "SET last_synced_seq = excluded.last_synced_seq, "
            "last_acked_seq = max(sync_progress.last_acked_seq, excluded.last_acked_seq), "
            "last_pull_at = excluded.last_pull_at, last_apply_at = excluded.last_apply_at, "
            "need_full_sync = excluded.need_full_sync, full_sync_requested_at = excluded.full_sync_requested_at",
            {p.VolumeID, p.LastSyncedSeq, p.LastAckedSeq, p.LastPullAt, p.LastApplyAt, p.NeedFullSync,
             p.FullSyncRequestedAt})
      .error();
}

// Runs fn under the volume's write profile, or directly on SQL() when no profile handles it. Both
// routes are observed once, failures included, with the start time taken before either. It uses
// db_ unchecked, so callers must test it first.
Error SyncProgressDAO::Write(std::string_view volumeID, const store::SQLiteProfiledFunc& fn) {
  base::Time started = db_->clock().Now();
  Error err;
  auto profiled = db_->WithSQLiteWriteCallerProfile(volumeID, store::SQLiteCaller::kSyncProgressWrite, fn);
  if (profiled.handled) {
    err = profiled.err;
  } else {
    store::Pool w = db_->SQL();
    err = fn(Context::Background(), w);
  }
  db_->ObserveSQLite(store::SQLiteOperation::kSyncProgressWrite, started, err);
  return err;
}

Error SyncProgressDAO::Upsert(const model::SyncProgress& p) {
  if (db_ == nullptr) return Unavailable();
  Error err = Write(p.VolumeID, [&](const Context& ctx, store::SQLiteQueryer& q) {
    return UpsertSyncProgress(ctx, q, p);
  });
  if (err) return Errorf("dao: sync_progress upsert {}: {}", base::Quote(p.VolumeID), err);
  return {};
}

Error SyncProgressDAO::MarkAcked(std::string_view volumeID, int64_t ackedSeq) {
  if (db_ == nullptr) return Unavailable();
  Error err = Write(volumeID, [&](const Context& ctx, store::SQLiteQueryer& q) {
    // The comparison happens inside the UPDATE, so no other writer can slip in between a read and
    // a write of the position.
    return q
        .Exec(ctx, "UPDATE sync_progress SET last_acked_seq = max(last_acked_seq, ?) WHERE volume_id = ?",
              {ackedSeq, volumeID})
        .error();
  });
  if (err) return Errorf("dao: sync_progress mark acked {}: {}", base::Quote(volumeID), err);
  return {};
}

Result<model::SyncProgress> SyncProgressDAO::Get(std::string_view volumeID) {
  if (db_ == nullptr) return Unavailable();
  // dl owns the context that the query and the error normalisation use, so it has to live until
  // the end of the read.
  ReadDeadline dl(db_->clock());
  store::Pool r = db_->ReadSQL();
  auto st = r.QueryRow(dl.ctx,
                       "SELECT volume_id, last_synced_seq, last_acked_seq, last_pull_at, last_apply_at, "
                       "need_full_sync, full_sync_requested_at FROM sync_progress WHERE volume_id = ?",
                       {volumeID});
  if (!st.ok()) {
    // A missing row noticed only after the deadline is the deadline error.
    if (base::Is(st.error(), store::ErrNoRows)) return NormalizeReadSnapshotError(dl.ctx, ErrNotFound);
    return NormalizeReadSnapshotError(
        dl.ctx, Errorf("dao: sync_progress get {}: {}", base::Quote(volumeID), st.error()));
  }
  model::SyncProgress p;
  p.VolumeID = st->Text(0);
  p.LastSyncedSeq = st->Int64(1);
  p.LastAckedSeq = st->Int64(2);
  // These times may be NULL, which stays an empty optional and is not confused with time zero.
  p.LastPullAt = st->OptInt64(3);
  p.LastApplyAt = st->OptInt64(4);
  // Nonzero values other than 1 count as true as well.
  p.NeedFullSync = st->Int64(5) != 0;
  p.FullSyncRequestedAt = st->OptInt64(6);
  return p;
}

}  // namespace orveldrive::dao
