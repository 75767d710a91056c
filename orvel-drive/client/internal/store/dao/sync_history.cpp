/*
 * Stores one sync_history row per task and keeps the table bounded. Writes share one generated
 * upsert, in a plain form or in a guarded form that needs a live queue row, and BindHistory must
 * supply values in the column order of that SQL. Trim removes old and surplus rows in small steps
 * under the process-wide retention setting. Idle cleanup works in two stages: CleanupPage lists
 * candidates from the read pool, and DeleteIdleHistory checks each again before deleting.
 */
#include "orvel-drive/client/internal/store/dao/sync_history.h"

#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/text.h"
#include "orvel-drive/client/internal/store/dao/read_side.h"
#include "base/sentinel.h"

namespace orveldrive::dao {

using base::Error;
using base::Errorf;
using base::Quote;
using base::Result;
using model::SyncHistory;

namespace {

// Guards g_retention, so readers get the cap and the age from the same configuration call.
std::shared_mutex g_retention_mu;
HistoryRetention g_retention;

// The order is a contract with BindHistory and with the numbered parameters: direction is the
// eighth column, which is why the guarded condition tests ?8. A new column needs changes here, in
// kUpdate, in both parameter lists and in BindHistory.
constexpr const char* kCols =
    "history_id, task_id, volume_id, logical_path, from_logical_path, kind, op, direction, source, status, "
    "client_op_id, seq, zorb_version_id, bytes_total, bytes_done, error_code, error_message, started_at, "
    "finished_at, created_at, updated_at";

// history_id and created_at are absent, so a stored row keeps its first values. started_at is
// replaced only when a queued row leaves the queue: queued at 100, then syncing with 250 stores
// 250, and a later success with 400 still leaves 250. The CASE sees the stored status, since
// SQLite evaluates SET expressions against the row before the update.
constexpr std::string_view kUpdate =
    "volume_id = excluded.volume_id, logical_path = excluded.logical_path, "
    "from_logical_path = excluded.from_logical_path, kind = excluded.kind, op = excluded.op, "
    "direction = excluded.direction, source = excluded.source, status = excluded.status, "
    "client_op_id = excluded.client_op_id, seq = excluded.seq, zorb_version_id = excluded.zorb_version_id, "
    "bytes_total = excluded.bytes_total, bytes_done = excluded.bytes_done, error_code = excluded.error_code, "
    "error_message = excluded.error_message, "
    "started_at = CASE WHEN sync_history.status = 'queued' AND excluded.status IN ('syncing', 'success', 'failed') "
    "THEN excluded.started_at ELSE sync_history.started_at END, "
    "finished_at = excluded.finished_at, updated_at = excluded.updated_at";

// The upsert of one row: its 21 values are ?1..?21 in column order. With a
// condition the row is inserted or merged only while the condition holds;
// with a conflict condition a stored row is updated only while that holds.
std::string UpsertSQL(std::string_view condition, std::string_view conflictCondition) {
  std::string sql = std::string("INSERT INTO sync_history(") + kCols + ") ";
  if (condition.empty()) {
    sql += "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  } else {
    // Explicit numbers let a condition reuse the row's own values and put its extra ones at ?22
    // and up. When the condition is false the SELECT yields no row, so neither the insert nor the
    // conflict update happens and the affected count is 0.
    sql += "SELECT ?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21 WHERE ";
    sql += condition;
  }
  // The merge is keyed on task_id, so a second write for a task updates its row even if it brings
  // another history_id.
  sql += " ON CONFLICT(task_id) DO UPDATE SET ";
  sql += kUpdate;
  if (!conflictCondition.empty()) {
    sql += " WHERE ";
    sql += conflictCondition;
  }
  return sql;
}

// Built once at start-up and reused by each prepare. UpsertSQL reads only constexpr text, so it
// can run during static initialization.
const std::string kPlainUpsert = UpsertSQL("", "");

// Written only while the task's queue row is active (?22..?24: volume,
// logical path, task id), never over "success".
const std::string kGuardedUpsert = UpsertSQL(
    "CASE WHEN ?8 = 'upload' THEN EXISTS (SELECT 1 FROM pending_uploads AS pu WHERE pu.volume_id = ?22 "
    "AND pu.logical_path = ?23 AND 'upload:' || pu.op_id = ?24 AND pu.state NOT IN ('error', 'file_too_large')) "
    "ELSE EXISTS (SELECT 1 FROM pending_applies AS pa WHERE pa.volume_id = ?22 AND pa.logical_path = ?23 "
    "AND 'apply:' || pa.apply_id || ':' || pa.seq || ':' || pa.created_at = ?24 AND pa.state != 'error' "
    "AND pa.superseded_by_seq <= pa.seq) END",
    "sync_history.status != 'success'");

// Only "queued" and "syncing" need a live queue row. A final status takes the plain upsert, so an
// outcome can still be recorded after the queue row has gone.
bool Guarded(const SyncHistory& r, bool requirePending) {
  return requirePending && (r.Status == "queued" || r.Status == "syncing");
}

// Binds the row's values to ?1..?21 and extra to ?22 on.
Error BindHistory(store::Stmt& st, const SyncHistory& r, store::Args extra = {}) {
  int i = 1;
  // SQLite parameters count from 1, and these 21 values must follow kCols exactly; a swap would
  // put values into the wrong columns without an SQL error.
  for (const store::Arg& a :
       {store::Arg(r.HistoryID), store::Arg(r.TaskID), store::Arg(r.VolumeID), store::Arg(r.LogicalPath),
        store::Arg(r.FromLogicalPath), store::Arg(r.Kind), store::Arg(r.Op), store::Arg(r.Direction),
        store::Arg(r.Source), store::Arg(r.Status), store::Arg(r.ClientOpID), store::Arg(r.Seq),
        store::Arg(r.ZorbVersionID), store::Arg(r.BytesTotal), store::Arg(r.BytesDone), store::Arg(r.ErrorCode),
        store::Arg(r.ErrorMessage), store::Arg(r.StartedAt), store::Arg(r.FinishedAt), store::Arg(r.CreatedAt),
        store::Arg(r.UpdatedAt)}) {
    BASE_RETURN_IF_ERROR(st.Bind(i++, a));
  }
  for (const store::Arg& a : extra) BASE_RETURN_IF_ERROR(st.Bind(i++, a));
  return {};
}

// Binds a row to kPlainUpsert, or to kGuardedUpsert when guarded.
Error BindUpsert(store::Stmt& st, const SyncHistory& r, bool guarded) {
  // The flag must match the prepared statement. The plain one has no ?22 to bind, while a guarded
  // one given 21 values would compare its queue row with NULL and never write.
  if (!guarded) return BindHistory(st, r);
  return BindHistory(st, r, {r.VolumeID, r.LogicalPath, r.TaskID});
}

const Error kTaskIDRequired = base::NewSentinel("dao: sync_history task_id required");

}  // namespace

// A cap of zero or less becomes 1000. The age is stored as given, and Trim skips its age pass when
// it is zero or negative.
void ConfigureHistoryRetention(int64_t maxPerVolume, base::Duration maxAge) {
  std::unique_lock lock(g_retention_mu);
  g_retention = HistoryRetention{maxPerVolume <= 0 ? 1000 : maxPerVolume, maxAge};
}

// Returns a copy, so the caller works on one consistent setting without holding the lock.
HistoryRetention CurrentHistoryRetention() {
  std::shared_lock lock(g_retention_mu);
  return g_retention;
}

// Writes the setting to the database only; the in-memory one changes through
// ConfigureHistoryRetention, whose default of 1000 is repeated here so both agree. The row with id
// 1 must already exist, as an UPDATE adds none. Parts of a millisecond are cut off.
Error PersistHistoryRetentionConfig(store::DB& db, int64_t maxPerVolume, base::Duration maxAge) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(maxAge).count();
  auto r = db.SQL().Exec("UPDATE sync_history_retention_config SET max_per_volume = ?, max_age_ms = ? WHERE id = 1",
                         {maxPerVolume <= 0 ? int64_t{1000} : maxPerVolume, ms});
  if (!r.ok()) return Errorf("dao: persist sync history retention config: {}", r.error());
  return {};
}

// Splits from the right because the apply id may contain colons: "apply:pull:v:dir/a:b:42:1700"
// gives applyID "pull:v:dir/a:b", seq 42 and createdAt 1700. Use out only after a true result,
// since a failed parse may have filled part of it.
bool ParseApplyTaskID(std::string_view id, ApplyTaskID& out) {
  constexpr std::string_view kPrefix = "apply:";
  if (id.substr(0, kPrefix.size()) != kPrefix) return false;
  id.remove_prefix(kPrefix.size());
  auto num = [](std::string_view s, int64_t& v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a number that fits: "42x" stops early and a value beyond int64
    // reports an error, so both are refused.
    return ec == std::errc() && p == s.data() + s.size();
  };
  size_t last = id.rfind(':');
  if (last == std::string_view::npos) return false;
  // With the last colon at index 0, last - 1 would wrap round and search the whole text. Searching
  // from 0 finds the same colon instead, and the mid >= last test then refuses an id such as ":5".
  size_t mid = id.rfind(':', last == 0 ? 0 : last - 1);
  if (mid == std::string_view::npos || mid >= last) return false;
  out.applyID = std::string(id.substr(0, mid));
  if (out.applyID.empty()) return false;
  return num(id.substr(mid + 1, last - mid - 1), out.seq) && num(id.substr(last + 1), out.createdAt);
}

// Writes without looking at the queue tables and may replace any stored status, "success"
// included. Prepare, bind and run failures all come back in one message that names the task.
Error SyncHistoryDAO::Upsert(const SyncHistory& row) const {
  if (row.TaskID.empty()) return kTaskIDRequired;
  auto pool = db_->SQL();
  auto st = pool.Prepare(kPlainUpsert);
  Error err = st.ok() ? BindUpsert(*st, row, false) : st.error();
  if (!err) err = st->Run().error();
  if (err) return Errorf("dao: sync_history upsert task {}: {}", Quote(row.TaskID), err);
  return {};
}

// False is a normal answer for a queued or syncing row: the task's queue row is gone, in error or
// superseded, or the history already says "success". A final status skips those checks.
Result<bool> SyncHistoryDAO::UpsertActive(const SyncHistory& row) const {
  if (row.TaskID.empty()) return kTaskIDRequired;
  bool guarded = Guarded(row, true);
  auto pool = db_->SQL();
  auto st = pool.Prepare(guarded ? kGuardedUpsert : kPlainUpsert);
  Error err = st.ok() ? BindUpsert(*st, row, guarded) : st.error();
  Result<store::ExecResult> res = err ? Result<store::ExecResult>(err) : st->Run();
  if (!res.ok()) return Errorf("dao: upsert active sync history: {}", res.error());
  return res->rows_affected > 0;
}

Error SyncHistoryDAO::UpsertBatch(const std::vector<SyncHistory>& rows, bool requirePending) const {
  if (rows.empty()) return {};
  // A batch for one volume runs in a transaction profiled under that volume; a mixed batch has no
  // single volume to name and uses the plain one.
  bool oneVolume = true;
  for (const auto& r : rows) oneVolume = oneVolume && r.VolumeID == rows[0].VolumeID;
  auto body = [&](store::Tx& tx) -> Error {
    // Holds at most two statements, keyed by the guarded flag and prepared on first use, so a long
    // batch does not prepare once per row. It lives inside the body, so the statements are gone
    // before the transaction function regains control.
    std::map<bool, store::Stmt> prepared;
    for (const auto& r : rows) {
      // One row without a task id ends the batch with an error. A guarded row whose condition
      // fails is skipped silently, because the affected count is not looked at.
      if (r.TaskID.empty()) return kTaskIDRequired;
      bool guarded = Guarded(r, requirePending);
      auto it = prepared.find(guarded);
      if (it == prepared.end()) {
        auto st = tx.Prepare(guarded ? kGuardedUpsert : kPlainUpsert);
        if (!st.ok()) return Errorf("dao: prepare sync_history batch upsert: {}", st.error());
        it = prepared.emplace(guarded, std::move(*st)).first;
      }
      store::Stmt& st = it->second;
      // SQLite refuses new bindings on a stepped statement until it is reset. Clearing them as
      // well keeps values of the previous row from carrying over.
      Error err = st.Reset();
      if (!err) err = st.ClearBindings();
      if (!err) err = BindUpsert(st, r, guarded);
      if (!err) err = st.Run().error();
      if (err) return Errorf("dao: sync_history batch upsert task {}: {}", Quote(r.TaskID), err);
    }
    return {};
  };
  if (oneVolume) return db_->WithTxProfiledForVolume(store::SQLiteCaller::kHistoryUpsertBatch, rows[0].VolumeID, body);
  return db_->WithTx(body);
}

// The condition becomes part of the SQL text, so values belong in extra, bound from ?22 on; ?1 to
// ?21 may refer to the row itself. True means a row was written. There is no conflict condition,
// so a stored "success" can be replaced when the condition holds.
Result<bool> UpsertHistoryWhereTx(store::Tx& tx, const SyncHistory& row, std::string_view condition,
                                  store::Args extra) {
  BASE_TRY(store::Stmt st, tx.Prepare(UpsertSQL(condition, "")));
  BASE_RETURN_IF_ERROR(BindHistory(st, row, extra));
  BASE_TRY(auto res, st.Run());
  return res.rows_affected > 0;
}

// A call does a bounded amount of work: at most 1000 expired rows, then at most 1000 surplus rows
// of a single volume. A larger backlog needs repeated calls. The setting is read once, so a change
// during the run takes effect on the next call.
Error SyncHistoryDAO::Trim(int64_t nowMs) const {
  base::Time start = clock_->Now();
  HistoryRetention ret = CurrentHistoryRetention();
  auto run = [&]() -> Error {
    auto pool = db_->SQL();
    if (ret.MaxAge > base::Duration::zero()) {
      // With nowMs 100000 and an age of 60 seconds the cutoff is 40000: a row updated at 39999
      // goes and one at 40000 stays.
      int64_t cutoff = nowMs - std::chrono::duration_cast<std::chrono::milliseconds>(ret.MaxAge).count();
      auto r = pool.Exec(
          "DELETE FROM sync_history WHERE history_id IN (SELECT history_id FROM sync_history WHERE updated_at < ? "
          "ORDER BY updated_at ASC, history_id ASC LIMIT 1000)",
          {cutoff});
      if (!r.ok()) return Errorf("dao: trim expired sync_history: {}", r.error());
    }
    // Picks the first volume by id that is over the cap; later ones wait until it is back within
    // it.
    auto over = pool.QueryRow(
        "SELECT volume_id FROM sync_history GROUP BY volume_id HAVING COUNT(*) > ? ORDER BY volume_id ASC LIMIT 1",
        {ret.MaxPerVolume});
    if (!over.ok()) {
      // No row means that no volume is over the cap, the normal end of a trim.
      if (base::Is(over.error(), store::ErrNoRows)) return {};
      return Errorf("dao: find over-cap sync_history volume: {}", over.error());
    }
    std::string volume = over->Text(0);
    // The volume id is copied out first; then the stepped query is let go, so it is not still open
    // while the DELETE runs.
    over = store::Stmt();
    // The cutoff row is the oldest one to keep, at offset cap - 1 from the newest. With cap 2 and
    // rows 50/a, 40/c, 40/b and 30/d, offset 1 is 40/c, so 40/b and 30/d go. Comparing history_id
    // on equal times keeps ties from leaving more rows than the cap.
    auto r = pool.Exec(
        "WITH cutoff AS (SELECT updated_at, history_id FROM sync_history WHERE volume_id = ?1 "
        "ORDER BY updated_at DESC, history_id DESC LIMIT 1 OFFSET ?2) "
        "DELETE FROM sync_history WHERE history_id IN (SELECT h.history_id FROM sync_history AS h, cutoff AS c "
        "WHERE h.volume_id = ?1 AND (h.updated_at < c.updated_at OR (h.updated_at = c.updated_at "
        "AND h.history_id < c.history_id)) ORDER BY h.updated_at ASC, h.history_id ASC LIMIT 1000)",
        {volume, ret.MaxPerVolume - 1});
    if (!r.ok()) return Errorf("dao: trim per-volume sync_history: {}", r.error());
    return {};
  };
  // The work sits in a lambda so that its early returns also pass through here and are timed along
  // with their result.
  Error err = run();
  detail::ObserveOperation(*db_, store::SQLiteOperation::kHistoryTrim, start, err);
  return err;
}

Error SyncHistoryDAO::DeleteByTask(std::string_view taskID) const {
  auto r = db_->SQL().Exec("DELETE FROM sync_history WHERE task_id = ?", {taskID});
  if (!r.ok()) return Errorf("dao: sync_history delete task {}: {}", Quote(taskID), r.error());
  return {};
}

// Ends the active history of the chosen tasks: where a failure is stored, the history becomes
// "failed" with that error; otherwise the active row is deleted. taskQuery is SQL text that runs
// again in each of the three statements with the same args, so it must still select the same tasks
// after the earlier ones have changed status or state.
Error DiscardActiveHistoryTx(store::Tx& tx, std::string_view taskQuery, store::Args args) {
  std::string in = "task_id IN (" + std::string(taskQuery) + ")";
  // A finish time already set is kept; otherwise the last update time stands in for it.
  std::string s1 =
      "UPDATE sync_history SET status = 'failed', error_code = f.error_code, error_message = f.error_message, "
      "finished_at = COALESCE(sync_history.finished_at, sync_history.updated_at) FROM sync_failures AS f "
      "WHERE f.task_id = sync_history.task_id AND sync_history.status IN ('queued', 'syncing') AND sync_history." +
      in;
  // Takes the failure out of "retrying", a state in which RetryTask would refuse a new attempt.
  std::string s2 = "UPDATE sync_failures SET state = 'failed' WHERE state = 'retrying' AND " + in;
  std::string s3 =
      "DELETE FROM sync_history WHERE status IN ('queued', 'syncing') AND " + in +
      " AND NOT EXISTS (SELECT 1 FROM sync_failures AS f WHERE f.task_id = sync_history.task_id)";
  for (const std::string& sql : {s1, s2, s3}) {
    auto r = tx.Exec(sql, args);
    if (!r.ok()) return r.error();
  }
  return {};
}

Error SyncHistoryDAO::DiscardActiveByTask(std::string_view taskID) const {
  std::string id(taskID);
  // "SELECT ?" turns the single id into the subquery that the shared helper expects.
  Error err = db_->WithTx([&](store::Tx& tx) { return DiscardActiveHistoryTx(tx, "SELECT ?", {id}); });
  if (err) return Errorf("dao: discard active history {}: {}", Quote(taskID), err);
  return {};
}

// Root "dir" covers "dir" and "dir/a" but not "dir2", because the prefix is compared with its
// slash. Using substr instead of LIKE keeps % and _ in file names from acting as wildcards.
// Finished rows stay.
Result<int64_t> SyncHistoryDAO::DeleteActiveAtOrBelow(std::string_view volumeID, std::string_view root) const {
  auto r = db_->SQL().Exec(
      "DELETE FROM sync_history WHERE volume_id = ?1 AND status IN ('queued', 'syncing') "
      "AND (logical_path = ?2 OR substr(logical_path, 1, length(?2) + 1) = ?2 || '/')",
      {volumeID, root});
  if (!r.ok()) {
    return Errorf("dao: sync_history delete active at or below {}/{}: {}", Quote(volumeID), Quote(root), r.error());
  }
  return r->rows_affected;
}

Result<std::vector<HistoryCleanupCandidate>> SyncHistoryDAO::CleanupPage(const base::Context& ctx,
                                                                         const HistoryCleanupCursor& after,
                                                                         int64_t cutoffMs) const {
  std::vector<HistoryCleanupCandidate> out;
  store::Pool read = db_->ReadSQL();
  // Without a separate read pool the scan is skipped and the page is empty, which looks the same
  // as having nothing left to clean.
  if (read == db_->SQL()) return out;
  // Continues strictly after the cursor: from (500, "h7") the next may be (500, "h8"), then 501,
  // so equal times are neither skipped nor repeated. The page is cut to 200 rows before the queue
  // checks run on it. Rows that are not idle are returned too, which lets the cursor move past
  // them. INDEXED BY makes the query fail if that index is missing.
  auto st = read.Query(ctx,
                       "WITH page AS MATERIALIZED (SELECT history_id, task_id, volume_id, direction, status, "
                       "updated_at FROM sync_history INDEXED BY idx_sync_history_activity "
                       "WHERE (updated_at, history_id) > (?1, ?2) AND updated_at < ?3 "
                       "ORDER BY updated_at ASC, history_id ASC LIMIT 200) "
                       "SELECT p.history_id, p.task_id, p.volume_id, p.direction, p.status, p.updated_at, "
                       "(p.status IN ('queued', 'syncing') AND NOT EXISTS (SELECT 1 FROM pending_applies AS pa "
                       "WHERE pa.volume_id = p.volume_id) AND NOT EXISTS (SELECT 1 FROM pending_uploads AS pu "
                       "WHERE pu.volume_id = p.volume_id)) FROM page AS p ORDER BY p.updated_at ASC, p.history_id ASC",
                       {after.updatedAt, after.historyID, cutoffMs});
  if (!st.ok()) return st.error();
  while (true) {
    BASE_TRY(bool row, st->Step());
    if (!row) break;
    HistoryCleanupCandidate c;
    c.cursor.historyID = st->Text(0);
    c.taskID = st->Text(1);
    c.volumeID = st->Text(2);
    c.direction = st->Text(3);
    c.status = st->Text(4);
    c.cursor.updatedAt = st->Int64(5);
    c.idle = st->Bool(6);
    out.push_back(std::move(c));
  }
  return out;
}

// The candidates may be out of date by now, so the DELETE tests everything again and does not read
// their idle flag. A row updated since the scan no longer matches its updated_at and stays, as
// does one whose volume has queued work or whose task has a stored failure.
Result<int64_t> SyncHistoryDAO::DeleteIdleHistory(const base::Context& ctx,
                                                  const std::vector<HistoryCleanupCandidate>& candidates,
                                                  int64_t cutoffMs) const {
  if (candidates.empty()) return int64_t{0};
  // Matches the page size of CleanupPage; candidates beyond the first 200 are ignored.
  size_t n = std::min<size_t>(candidates.size(), 200);
  std::string values;
  for (size_t i = 0; i < n; i++) values += i == 0 ? "(?,?,?,?)" : ",(?,?,?,?)";
  std::string sql =
      "WITH c(history_id, task_id, volume_id, updated_at) AS (VALUES " + values +
      ") DELETE FROM sync_history WHERE history_id IN (SELECT h.history_id FROM sync_history AS h JOIN c "
      "ON c.history_id = h.history_id WHERE h.task_id = c.task_id AND h.volume_id = c.volume_id "
      "AND h.updated_at = c.updated_at AND h.updated_at < ? AND h.status IN ('queued', 'syncing') "
      "AND NOT EXISTS (SELECT 1 FROM pending_applies AS pa WHERE pa.volume_id = h.volume_id) "
      "AND NOT EXISTS (SELECT 1 FROM pending_uploads AS pu WHERE pu.volume_id = h.volume_id) "
      "AND NOT EXISTS (SELECT 1 FROM sync_failures AS f WHERE f.task_id = h.task_id))";
  auto pool = db_->SQL();
  BASE_TRY(store::Stmt st, pool.Prepare(ctx, sql));
  int i = 1;
  for (size_t k = 0; k < n; k++) {
    const auto& c = candidates[k];
    BASE_RETURN_IF_ERROR(st.Bind(i++, c.cursor.historyID));
    BASE_RETURN_IF_ERROR(st.Bind(i++, c.taskID));
    BASE_RETURN_IF_ERROR(st.Bind(i++, c.volumeID));
    BASE_RETURN_IF_ERROR(st.Bind(i++, c.cursor.updatedAt));
  }
  // The cutoff's placeholder comes after the VALUES list, so i already points at it: with two
  // candidates, 1 to 8 are taken and this is 9.
  BASE_RETURN_IF_ERROR(st.Bind(i, cutoffMs));
  BASE_TRY(auto res, st.Run());
  return res.rows_affected;
}

}  // namespace orveldrive::dao
