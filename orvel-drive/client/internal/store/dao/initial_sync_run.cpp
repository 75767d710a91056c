/*
 * Runs the SQL for the initial_sync_runs table and keeps a run's state in step with the pending
 * applies tagged with it. Single-row reads go through ReadOne, by way of a caller profile or the
 * read pool, while writes use the main handle, alone or inside WithTx. State changes are guarded
 * in the WHERE clause rather than by a read beforehand, so the affected row count tells whether a
 * run was still in the expected state. Cancelled and completed rows no longer match those guards,
 * so no method here makes one active again.
 */
#include "orvel-drive/client/internal/store/dao/initial_sync_run.h"

#include <set>

#include "base/text.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/read_snapshot.h"
#include "base/sentinel.h"

namespace orveldrive::dao {

using base::Error;
using base::Errorf;
using base::Quote;
using base::Result;
using model::InitialSyncRun;
using store::Stmt;

namespace {

// ScanRun reads these columns by position, so a change of order here has to be made there as well.
constexpr const char* kRunColumns =
    "run_id, volume_id, priority, priority_generation, enqueue_seq, state, created_at, completed_at";
constexpr const char* kInsert =
    "INSERT INTO initial_sync_runs(run_id, volume_id, priority, priority_generation, enqueue_seq, state, "
    "created_at, completed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

const Error kMissingReplaceIDs = base::NewSentinel("dao: replace initial sync run: missing run or volume id");
const Error kEmptyCancelVolume = base::NewSentinel("dao: apply initial sync run changes: empty cancel volume id");
const Error kInvalidPriorityUpdate = base::NewSentinel("dao: apply initial sync run changes: invalid priority update");

// completed_at is the one column read as optional, because a run that is still active has none.
InitialSyncRun ScanRun(const Stmt& st) {
  InitialSyncRun r;
  r.RunID = st.Text(0);
  r.VolumeID = st.Text(1);
  r.Priority = st.Int64(2);
  r.PriorityGeneration = st.Text(3);
  r.EnqueueSeq = st.Int64(4);
  r.State = st.Text(5);
  r.CreatedAt = st.Int64(6);
  r.CompletedAt = st.OptInt64(7);
  return r;
}

// The condition is pasted into the SQL as it stands and may carry ORDER BY and LIMIT too. Callers
// pass fixed text with a ? and hand the value over as a bound argument.
std::string SelectRuns(std::string_view where) {
  return std::string("SELECT ") + kRunColumns + " FROM initial_sync_runs WHERE " + std::string(where);
}

// One row of sql into out; ErrNotFound itself when there is none.
Error ReadOne(const base::Context& ctx, store::SQLiteQueryer& q, std::string_view sql, std::string_view arg,
              InitialSyncRun& out) {
  auto st = q.QueryRow(ctx, sql, {arg});
  if (!st.ok()) {
    // A missing row counts as not found only while the context is live. Once that has been
    // cancelled or has timed out, the failure goes through NormalizeReadSnapshotError, so a read
    // that ran out of time is not mistaken for an absent run.
    if (base::Is(st.error(), store::ErrNoRows) && !ctx.Err()) return ErrNotFound;
    return NormalizeReadSnapshotError(ctx, st.error());
  }
  out = ScanRun(*st);
  return {};
}

// Unlike Create, this insert has no conflict clause: a run id that is already stored fails, which
// makes ReplaceActiveRun give up and roll back.
Error RunArgs(store::Tx& tx, const InitialSyncRun& r) {
  auto res = tx.Exec(kInsert, {r.RunID, r.VolumeID, r.Priority, r.PriorityGeneration, r.EnqueueSeq, r.State,
                               r.CreatedAt, r.CompletedAt});
  return res.ok() ? Error() : res.error();
}

}  // namespace

Error InitialSyncRunDAO::Create(const InitialSyncRun& r) const {
  auto res = db_->SQL().Exec(std::string(kInsert) + " ON CONFLICT(run_id) DO NOTHING",
                             {r.RunID, r.VolumeID, r.Priority, r.PriorityGeneration, r.EnqueueSeq, r.State,
                              r.CreatedAt, r.CompletedAt});
  if (!res.ok()) return Errorf("dao: create initial sync run {}: {}", Quote(r.RunID), res.error());
  return {};
}

Result<InitialSyncRun> InitialSyncRunDAO::ActiveForVolume(std::string_view volumeID) const {
  const std::string sql =
      SelectRuns("volume_id = ? AND state IN ('pending', 'running') ORDER BY enqueue_seq ASC LIMIT 1");
  InitialSyncRun out;
  auto body = [&](const base::Context& ctx, store::SQLiteQueryer& q) { return ReadOne(ctx, q, sql, volumeID, out); };
  auto prof = db_->WithSQLiteCallerProfile(volumeID, store::SQLiteCaller::kInitialSyncActive, body);
  Error err;
  if (prof.handled) {
    err = prof.err;
  } else {
    // When no profile handles the read, it runs on the read pool under its own deadline; dl has to
    // stay in scope until body returns, because body uses its context.
    ReadDeadline dl(db_->clock());
    auto pool = db_->ReadSQL();
    err = body(dl.ctx, pool);
  }
  // ReadOne hands back the sentinel itself, so plain equality is enough here.
  if (err == ErrNotFound) return ErrNotFound;
  if (err) return Errorf("dao: get active initial sync run {}: {}", Quote(volumeID), err);
  return out;
}

Result<InitialSyncRun> InitialSyncRunDAO::Get(std::string_view runID) const {
  InitialSyncRun out;
  ReadDeadline dl(db_->clock());
  auto pool = db_->ReadSQL();
  Error err = ReadOne(dl.ctx, pool, SelectRuns("run_id = ?"), runID, out);
  if (err == ErrNotFound) return ErrNotFound;
  if (err) return Errorf("dao: get initial sync run {}: {}", Quote(runID), err);
  return out;
}

Error InitialSyncRunDAO::BindGenerationIfEmpty(std::string_view runID, std::string_view generation) const {
  if (runID.empty() || generation.empty()) return {};
  auto res = db_->SQL().Exec(
      "UPDATE initial_sync_runs SET priority_generation = ? WHERE run_id = ? AND priority_generation = '' "
      "AND state IN ('pending', 'running')",
      {generation, runID});
  if (!res.ok()) return Errorf("dao: bind initial sync run generation {}: {}", Quote(runID), res.error());
  return {};
}

Error InitialSyncRunDAO::ReplaceActiveRun(std::string_view oldRunID, const InitialSyncRun& repl, int64_t nowMs) const {
  if (oldRunID.empty() || repl.RunID.empty() || repl.VolumeID.empty()) return kMissingReplaceIDs;
  return db_->WithTx([&](store::Tx& tx) -> Error {
    auto res = tx.Exec(
        "UPDATE initial_sync_runs SET state = 'cancelled', completed_at = ? WHERE run_id = ? AND volume_id = ? "
        "AND state IN ('pending', 'running')",
        {nowMs, oldRunID, repl.VolumeID});
    if (!res.ok()) return Errorf("dao: cancel replaced initial sync run {}: {}", Quote(oldRunID), res.error());
    // No row means the old run is absent, already finished or belongs to another volume. Returning
    // an error here stops the replacement from being inserted.
    if (res->rows_affected == 0) return Errorf("dao: replace initial sync run {}: {}", Quote(oldRunID), ErrNotFound);
    if (Error err = RunArgs(tx, repl)) {
      return Errorf("dao: create replacement initial sync run {}: {}", Quote(repl.RunID), err);
    }
    // Runs after the insert, so the new run exists by the time applies name it. The volume
    // condition leaves applies of other volumes on the old run id.
    res = tx.Exec(
        "UPDATE pending_applies SET initial_sync_run_id = ? WHERE volume_id = ? AND initial_sync_run_id = ?",
        {repl.RunID, repl.VolumeID, oldRunID});
    if (!res.ok()) {
      return Errorf("dao: transfer pending applies from initial sync run {}: {}", Quote(oldRunID), res.error());
    }
    return {};
  });
}

Result<std::vector<std::string>> InitialSyncRunDAO::ApplyControlChanges(const std::vector<InitialSyncRun>& updates,
                                                                        const std::vector<std::string>& cancels,
                                                                        int64_t nowMs) const {
  std::vector<std::string> unmatched;
  Error err = db_->WithTx([&](store::Tx& tx) -> Error {
    std::set<std::string> cancelled;
    for (const std::string& vol : cancels) {
      if (vol.empty()) return kEmptyCancelVolume;
      if (!cancelled.insert(vol).second) continue;
      auto res = tx.Exec(
          "UPDATE initial_sync_runs SET state = 'cancelled', completed_at = ? WHERE volume_id = ? "
          "AND state IN ('pending', 'running')",
          {nowMs, vol});
      if (!res.ok()) return Errorf("dao: cancel initial sync runs for {}: {}", Quote(vol), res.error());
    }
    for (const InitialSyncRun& u : updates) {
      // Validation comes before the cancelled check, so a malformed update fails the whole call
      // even when its volume was just cancelled.
      if (u.VolumeID.empty() || u.Priority <= 0 || u.PriorityGeneration.empty()) return kInvalidPriorityUpdate;
      if (cancelled.count(u.VolumeID) > 0) continue;
      auto res = tx.Exec(
          "UPDATE initial_sync_runs SET priority = ?, priority_generation = ? WHERE volume_id = ? "
          "AND state IN ('pending', 'running')",
          {u.Priority, u.PriorityGeneration, u.VolumeID});
      if (!res.ok()) return Errorf("dao: update initial sync run for {}: {}", Quote(u.VolumeID), res.error());
      if (res->rows_affected == 0) unmatched.push_back(u.VolumeID);
    }
    return {};
  });
  if (err) return err;
  return unmatched;
}

Result<std::pair<InitialSyncRun, bool>> InitialSyncRunDAO::CompleteIfDrained(std::string_view runID,
                                                                              int64_t nowMs) const {
  std::pair<InitialSyncRun, bool> out{InitialSyncRun{}, false};
  Error err = db_->WithTx([&](store::Tx& tx) -> Error {
    // The drain test sits in the UPDATE itself, so no apply can be tagged between the check and
    // the state change. A pending run does not match, even with no applies left.
    auto res = tx.Exec(
        "UPDATE initial_sync_runs SET state = 'completed', completed_at = ? WHERE run_id = ? AND state = 'running' "
        "AND NOT EXISTS (SELECT 1 FROM pending_applies WHERE initial_sync_run_id = ?)",
        {nowMs, runID, runID});
    if (!res.ok()) return Errorf("dao: complete initial sync run {}: {}", Quote(runID), res.error());
    if (res->rows_affected == 0) return {};
    // Read back in the same transaction, so the caller gets the row exactly as completed, with the
    // new completed_at.
    auto st = tx.QueryRow(SelectRuns("run_id = ?"), {runID});
    if (!st.ok()) return Errorf("dao: read completed initial sync run {}: {}", Quote(runID), st.error());
    out = {ScanRun(*st), true};
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace orveldrive::dao
