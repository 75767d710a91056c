/*
 * Runs the SQL behind the small device and per-volume tables, binding model structs as parameters
 * and reading result rows back into them. Apart from SetAll and ListAll, a method returns
 * Unavailable without a database handle, runs one statement and wraps a failure with the table
 * name and, where it has one, the key. Single-row reads turn ErrNoRows into ErrNotFound, while
 * list reads step until the statement reports no further row. What a repeated key does is decided
 * by the ON CONFLICT clause of each insert: replace the row, keep part of it, or leave it alone.
 */
#include "orvel-drive/client/internal/store/dao/device.h"

#include "base/failpoint.h"
#include "base/text.h"
#include "orvel-drive/client/internal/store/dao/dao.h"

namespace orveldrive::dao {

using base::Error;
using base::Errorf;
using base::Quote;
using base::Result;

namespace {
using detail::Unavailable;
}  // namespace

namespace {
// In the conflict branch, excluded names the row that could not be inserted, so the new value and
// time replace the stored ones. There is no comparison of updated_at: the last write wins even if
// it carries an older time.
constexpr std::string_view kSetConfig =
    "INSERT INTO device_config(key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE SET "
    "value = excluded.value, updated_at = excluded.updated_at";
}  // namespace

// Taking a queryer instead of a database handle lets Set pass a pool and SetAll pass its
// transaction, so both write the same statement and report the same error text.
Error SetDeviceConfig(store::SQLiteQueryer& q, const model::DeviceConfig& c) {
  auto r = q.Exec(kSetConfig, {c.Key, c.Value, c.UpdatedAt});
  if (!r.ok()) return Errorf("dao: device_config set {}: {}", Quote(c.Key), r.error());
  return {};
}

// Deleting a key that is not there succeeds, since the number of affected rows is not looked at.
Error DeleteDeviceConfig(store::SQLiteQueryer& q, std::string_view key) {
  auto r = q.Exec("DELETE FROM device_config WHERE key = ?", {key});
  if (!r.ok()) return Errorf("dao: device_config delete {}: {}", Quote(key), r.error());
  return {};
}

Error DeviceConfigDAO::Set(const model::DeviceConfig& c) {
  if (db_ == nullptr) return Unavailable();
  store::Pool w = db_->SQL();
  return SetDeviceConfig(w, c);
}

// Stops at the first row that fails and hands its error to WithTx, which undoes the rows before
// it. A key that occurs twice in rows ends with the later value, because the rows are written in
// order.
Error DeviceConfigDAO::SetAll(const std::vector<model::DeviceConfig>& rows, size_t* failed) {
  // Preset before the first return, so the index is defined on each path. With three rows it
  // starts as 2 and still reads 2 after success, so a caller should look at it only when an error
  // came back.
  if (failed) *failed = rows.empty() ? 0 : rows.size() - 1;
  if (db_ == nullptr) return Unavailable();
  if (rows.empty()) return {};
  // Starting from the last index covers an error that comes from WithTx after the loop has
  // finished; a failing row overwrites it. For rows a, b, c, a refusal of b gives 1 and a failed
  // commit gives 2.
  size_t at = rows.size() - 1;
  Error err = db_->WithTx([&](store::Tx& tx) -> Error {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (Error e = SetDeviceConfig(tx, rows[i])) {
        at = i;
        return e;
      }
      ORVEL_FAILPOINT("dao.device_config.row_written");
    }
    return {};
  });
  if (err && failed) *failed = at;
  return err;
}

Result<model::DeviceConfig> DeviceConfigDAO::Get(std::string_view key) {
  if (db_ == nullptr) return Unavailable();
  store::Pool w = db_->SQL();
  auto st = w.QueryRow("SELECT key, value, updated_at FROM device_config WHERE key = ?", {key});
  if (!st.ok()) {
    // A missing key becomes the sentinel itself, without added text, so that callers can compare
    // against ErrNotFound. Other errors are wrapped with the key.
    if (base::Is(st.error(), store::ErrNoRows)) return ErrNotFound;
    return Errorf("dao: device_config get {}: {}", Quote(key), st.error());
  }
  return model::DeviceConfig{st->Text(0), st->Text(1), st->Int64(2)};
}

// The row mirrors its input in full: a conflict on device, user and account replaces the other
// columns, created_at_ms included. An unset optional therefore clears the stored value instead of
// keeping it.
Error DeviceSubscriptionDAO::Upsert(const model::DeviceSubscription& s) {
  if (db_ == nullptr) return Unavailable();
  store::Pool w = db_->SQL();
  auto r = w.Exec(
      "INSERT INTO device_subscription(device_id, user_id, account_id, enabled, device_name, device_kind, "
      "created_at_ms, updated_at_ms, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(device_id, user_id, account_id) DO UPDATE SET enabled = excluded.enabled, "
      "device_name = excluded.device_name, device_kind = excluded.device_kind, "
      "created_at_ms = excluded.created_at_ms, updated_at_ms = excluded.updated_at_ms, "
      "synced_at = excluded.synced_at",
      {s.DeviceID, s.UserID, s.AccountID, s.Enabled, s.DeviceName, s.DeviceKind, s.CreatedAtMs, s.UpdatedAtMs,
       s.SyncedAt});
  if (!r.ok()) return Errorf("dao: device_subscription upsert {}: {}", Quote(s.DeviceID), r.error());
  return {};
}

Result<model::DeviceSubscription> DeviceSubscriptionDAO::Get(std::string_view deviceID, int64_t userID,
                                                             int64_t accountID) {
  if (db_ == nullptr) return Unavailable();
  store::Pool w = db_->SQL();
  auto st = w.QueryRow(
      "SELECT device_id, user_id, account_id, enabled, device_name, device_kind, created_at_ms, updated_at_ms, "
      "synced_at FROM device_subscription WHERE device_id = ? AND user_id = ? AND account_id = ?",
      {deviceID, userID, accountID});
  if (!st.ok()) {
    if (base::Is(st.error(), store::ErrNoRows)) return ErrNotFound;
    return Errorf("dao: device_subscription get {}: {}", Quote(deviceID), st.error());
  }
  model::DeviceSubscription s;
  s.DeviceID = st->Text(0);
  s.UserID = st->Int64(1);
  s.AccountID = st->Int64(2);
  s.Enabled = st->Int64(3) != 0;
  s.DeviceName = st->OptText(4);
  // The narrowing cast runs only for a stored value, so a null column stays an unset DeviceKind
  // and is not mistaken for kind 0.
  if (auto kind = st->OptInt64(5)) s.DeviceKind = static_cast<int32_t>(*kind);
  s.CreatedAtMs = st->OptInt64(6);
  s.UpdatedAtMs = st->OptInt64(7);
  s.SyncedAt = st->Int64(8);
  return s;
}

// The update list leaves out first_seen_at, and that omission alone preserves the first sighting.
// A finding stored with first and last seen 20, then reported with 99 and 30, ends as 20 and 30.
// Adding the column to the list would lose the original time.
Error AuditFindingDAO::Upsert(const model::AuditFinding& f) {
  if (db_ == nullptr) return Unavailable();
  store::Pool w = db_->SQL();
  auto r = w.Exec(
      "INSERT INTO audit_findings(volume_id, logical_path, kind, classification, size, mtime_ns, "
      "file_index_state, first_seen_at, last_seen_at, last_reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(volume_id, logical_path) DO UPDATE SET kind = excluded.kind, "
      "classification = excluded.classification, size = excluded.size, mtime_ns = excluded.mtime_ns, "
      "file_index_state = excluded.file_index_state, last_seen_at = excluded.last_seen_at, "
      "last_reason = excluded.last_reason",
      {f.VolumeID, f.LogicalPath, f.Kind, f.Classification, f.Size, f.MtimeNS, f.FileIndexState, f.FirstSeenAt,
       f.LastSeenAt, f.LastReason});
  if (!r.ok()) {
    return Errorf("dao: audit_findings upsert {}/{}: {}", Quote(f.VolumeID), Quote(f.LogicalPath), r.error());
  }
  return {};
}

Result<std::vector<model::AuditFinding>> AuditFindingDAO::ListByVolume(std::string_view volumeID) {
  if (db_ == nullptr) return Unavailable();
  store::Pool w = db_->SQL();
  // Findings with an equal first_seen_at have no defined order among themselves, because the query
  // names no second sort column.
  auto st = w.Query(
      "SELECT volume_id, logical_path, kind, classification, size, mtime_ns, file_index_state, first_seen_at, "
      "last_seen_at, last_reason FROM audit_findings WHERE volume_id = ? ORDER BY first_seen_at ASC",
      {volumeID});
  if (!st.ok()) return Errorf("dao: audit_findings list {}: {}", Quote(volumeID), st.error());
  std::vector<model::AuditFinding> out;
  while (true) {
    auto row = st->Step();
    // A failed step drops the rows gathered so far and returns the error, so a caller never takes
    // a partial list for the whole volume.
    if (!row.ok()) return Errorf("dao: audit_findings scan: {}", row.error());
    if (!*row) break;
    model::AuditFinding f;
    f.VolumeID = st->Text(0);
    f.LogicalPath = st->Text(1);
    f.Kind = st->Text(2);
    f.Classification = st->Text(3);
    f.Size = st->OptInt64(4);
    f.MtimeNS = st->OptInt64(5);
    f.FileIndexState = st->OptText(6);
    f.FirstSeenAt = st->Int64(7);
    f.LastSeenAt = st->Int64(8);
    f.LastReason = st->OptText(9);
    out.push_back(std::move(f));
  }
  return out;
}

// Succeeds as well when no finding exists for the path, so it can be repeated.
Error AuditFindingDAO::DeleteByLogicalPath(std::string_view volumeID, std::string_view logicalPath) {
  if (db_ == nullptr) return Unavailable();
  store::Pool w = db_->SQL();
  auto r = w.Exec("DELETE FROM audit_findings WHERE volume_id = ? AND logical_path = ?", {volumeID, logicalPath});
  if (!r.ok()) {
    return Errorf("dao: audit_findings delete {}/{}: {}", Quote(volumeID), Quote(logicalPath), r.error());
  }
  return {};
}

// A change that fails again keeps its first error and time: after E1 at 5, a second insert with E2
// at 9 leaves E1 and 5 in place and still returns no error.
Error StuckChangeDAO::Insert(const model::StuckChange& c) {
  if (db_ == nullptr) return Unavailable();
  store::Pool w = db_->SQL();
  auto r = w.Exec(
      "INSERT INTO stuck_changes(volume_id, seq, object_key, event_type, error_code, error_message, first_seen_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(volume_id, seq) DO NOTHING",
      {c.VolumeID, c.Seq, c.ObjectKey, static_cast<int>(c.EventType), c.ErrorCode, c.ErrorMessage, c.FirstSeenAt});
  if (!r.ok()) return Errorf("dao: stuck_changes insert {}/{}: {}", Quote(c.VolumeID), c.Seq, r.error());
  return {};
}

Error StuckChangeDAO::ClearUpTo(std::string_view volumeID, int64_t seq) {
  if (db_ == nullptr) return Unavailable();
  store::Pool w = db_->SQL();
  // The bound is inclusive and limited to one volume. With seqs 90, 100 and 101 stored, clearing
  // up to 100 leaves 101.
  auto r = w.Exec("DELETE FROM stuck_changes WHERE volume_id = ? AND seq <= ?", {volumeID, seq});
  if (!r.ok()) return Errorf("dao: stuck_changes clear {}<={}: {}", Quote(volumeID), seq, r.error());
  return {};
}

Result<std::pair<std::vector<model::StuckChange>, int64_t>> StuckChangeDAO::ListAll(int limit) {
  // Checked before the handle and before any SQL, because SQLite reads a negative LIMIT as no
  // limit at all.
  if (limit <= 0) return base::NewError("dao: stuck_changes list limit must be positive");
  if (db_ == nullptr) return Unavailable();
  store::Pool r = db_->ReadSQL();
  int64_t total = 0;
  {
    // The count ignores the limit and spans the volumes together, so five stored rows with limit 2
    // return two rows and a total of 5. The enclosing block ends this statement's life before the
    // list query starts.
    auto st = r.QueryRow("SELECT count(*) FROM stuck_changes");
    if (!st.ok()) return Errorf("dao: stuck_changes count: {}", st.error());
    total = st->Int64(0);
  }
  auto st = r.Query(
      "SELECT volume_id, seq, object_key, event_type, error_code, error_message, first_seen_at FROM stuck_changes "
      "ORDER BY volume_id ASC, seq ASC LIMIT ?",
      {limit});
  if (!st.ok()) return Errorf("dao: stuck_changes list: {}", st.error());
  std::vector<model::StuckChange> out;
  while (true) {
    auto row = st->Step();
    if (!row.ok()) return Errorf("dao: stuck_changes rows: {}", row.error());
    if (!*row) break;
    model::StuckChange c;
    c.VolumeID = st->Text(0);
    c.Seq = st->Int64(1);
    c.ObjectKey = st->Text(2);
    c.EventType = static_cast<int32_t>(st->Int64(3));
    c.ErrorCode = st->Text(4);
    c.ErrorMessage = st->OptText(5);
    c.FirstSeenAt = st->Int64(6);
    out.push_back(std::move(c));
  }
  return std::make_pair(std::move(out), total);
}

// The reason is part of the key, so one path may hold a row for each reason. Repeating the same
// three values keeps the stored first_seen_at.
Error SyncExcludedRootDAO::InsertIgnore(const model::SyncExcludedRoot& r) {
  if (db_ == nullptr) return Unavailable();
  store::Pool w = db_->SQL();
  auto res = w.Exec(
      "INSERT INTO sync_excluded_roots(volume_id, logical_path, reason, first_seen_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(volume_id, logical_path, reason) DO NOTHING",
      {r.VolumeID, r.LogicalPath, r.Reason, r.FirstSeenAt});
  if (!res.ok()) {
    return Errorf("dao: insert sync excluded root {}/{}: {}", Quote(r.VolumeID), Quote(r.LogicalPath), res.error());
  }
  return {};
}

Result<std::vector<model::SyncExcludedRoot>> SyncExcludedRootDAO::List() {
  if (db_ == nullptr) return Unavailable();
  store::Pool w = db_->SQL();
  // Sorting by the three key columns gives a fixed order, since no two rows agree in all of them.
  auto st = w.Query(
      "SELECT volume_id, logical_path, reason, first_seen_at FROM sync_excluded_roots "
      "ORDER BY volume_id, logical_path, reason");
  if (!st.ok()) return Errorf("dao: list sync excluded roots: {}", st.error());
  std::vector<model::SyncExcludedRoot> out;
  while (true) {
    auto row = st->Step();
    if (!row.ok()) return Errorf("dao: scan sync excluded root: {}", row.error());
    if (!*row) break;
    out.push_back(model::SyncExcludedRoot{st->Text(0), st->Text(1), st->Text(2), st->Int64(3)});
  }
  return out;
}

}  // namespace orveldrive::dao
