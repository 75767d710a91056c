/*
 * Stores the progress of a volume's recovery job, which walks a directory tree and then goes
 * through a missing phase, so that work can resume from the ledger. Request opens a new generation
 * and seeds the frontier with the root; TakeFrontier and AdvanceFrontier then work through
 * directories until none is left. CompleteWalk moves the job to the missing phase,
 * AdvanceMissingCursor records the position there, and Complete closes the generation. Writes
 * after Request carry the generation they belong to, so a worker still busy with an older one
 * changes nothing once a newer request has been made.
 */
#include "orvel-drive/client/internal/store/dao/local_recovery.h"

#include "base/text.h"
#include "orvel-drive/client/internal/store/dao/dao.h"

namespace orveldrive::dao {

using base::Error;
using base::Errorf;
using base::Quote;
using base::Result;

namespace {

constexpr const char* kSelectJob =
    "SELECT volume_id, root_path, generation, completed_generation, phase, missing_cursor, updated_at "
    "FROM local_recovery_jobs WHERE volume_id = ?";

LocalRecoveryJob ScanJob(const store::Stmt& st) {
  LocalRecoveryJob j;
  j.VolumeID = st.Text(0);
  j.RootPath = st.Text(1);
  j.Generation = st.Int64(2);
  j.CompletedGeneration = st.Int64(3);
  j.Phase = st.Text(4);
  j.MissingCursor = st.Text(5);
  j.UpdatedAt = st.Int64(6);
  return j;
}

}  // namespace

Result<LocalRecoveryJob> LocalRecoveryDAO::Request(std::string_view volumeID, std::string_view rootPath,
                                                   int64_t nowMs) const {
  LocalRecoveryJob job;
  Error err = db_->WithTx([&](store::Tx& tx) -> Error {
    int64_t generation = 0, completed = 0;
    auto cur =
        tx.QueryRow("SELECT generation, completed_generation FROM local_recovery_jobs WHERE volume_id = ?", {volumeID});
    // No row leaves both counters at 0, so a first request gets generation 1; a job at generation
    // 4 goes to 5.
    if (cur.ok()) {
      generation = cur->Int64(0);
      completed = cur->Int64(1);
    } else if (!base::Is(cur.error(), store::ErrNoRows)) {
      return Errorf("dao: read local recovery job {}: {}", Quote(volumeID), cur.error());
    }
    generation++;
    // The update part leaves completed_generation alone, so a job that had finished 4 and is now
    // at 5 still shows 4 and counts as unfinished. Phase and cursor start over, because they
    // describe the previous pass.
    auto up = tx.Exec(
        "INSERT INTO local_recovery_jobs(volume_id, root_path, generation, completed_generation, phase, "
        "missing_cursor, updated_at) VALUES (?1, ?2, ?3, 0, 'walk', '', ?4) "
        "ON CONFLICT(volume_id) DO UPDATE SET root_path = excluded.root_path, generation = excluded.generation, "
        "phase = 'walk', missing_cursor = '', updated_at = excluded.updated_at",
        {volumeID, rootPath, generation, nowMs});
    if (!up.ok()) return Errorf("dao: upsert local recovery job {}: {}", Quote(volumeID), up.error());
    // Removes the volume's directories of every generation, so the root seeded next is the only
    // one left to walk.
    auto clear = tx.Exec("DELETE FROM local_recovery_frontier WHERE volume_id = ?", {volumeID});
    if (!clear.ok()) return Errorf("dao: clear local recovery frontier {}: {}", Quote(volumeID), clear.error());
    auto seed = tx.Exec(
        "INSERT INTO local_recovery_frontier(volume_id, generation, local_path, next_offset) VALUES (?, ?, ?, 0)",
        {volumeID, generation, rootPath});
    if (!seed.ok()) return Errorf("dao: seed local recovery frontier {}: {}", Quote(volumeID), seed.error());
    job = LocalRecoveryJob{std::string(volumeID), std::string(rootPath), generation, completed, "walk", "", nowMs};
    return {};
  });
  if (err) return err;
  return job;
}

Result<LocalRecoveryJob> LocalRecoveryDAO::Get(std::string_view volumeID) const {
  auto st = db_->SQL().QueryRow(kSelectJob, {volumeID});
  if (!st.ok()) {
    if (base::Is(st.error(), store::ErrNoRows)) return ErrNotFound;
    return Errorf("dao: get local recovery job {}: {}", Quote(volumeID), st.error());
  }
  return ScanJob(*st);
}

Result<LocalRecoveryTake> LocalRecoveryDAO::TakeFrontier(std::string_view volumeID) const {
  LocalRecoveryTake out;
  Error err = db_->WithTx([&](store::Tx& tx) -> Error {
    out = LocalRecoveryTake{};
    auto st = tx.QueryRow(kSelectJob, {volumeID});
    if (!st.ok()) {
      // No job is an ordinary answer here: the caller gets an empty take, not ErrNotFound as from
      // Get.
      if (base::Is(st.error(), store::ErrNoRows)) return {};
      return Errorf("dao: get local recovery job {}: {}", Quote(volumeID), st.error());
    }
    out.Job = ScanJob(*st);
    // A finished generation, such as 3 completed of 3, or a job past its walk has no directory to
    // hand out. Job is filled in all the same, so the caller can see the phase.
    if (out.Job.CompletedGeneration >= out.Job.Generation || out.Job.Phase != "walk") return {};
    // The row is only read, not removed: the same directory can come back until AdvanceFrontier
    // deletes it, which lets an interrupted walk go on from next_offset.
    auto fr = tx.QueryRow(
        "SELECT local_path, next_offset FROM local_recovery_frontier WHERE volume_id = ? AND generation = ? "
        "ORDER BY local_path ASC LIMIT 1",
        {volumeID, out.Job.Generation});
    if (!fr.ok()) {
      if (base::Is(fr.error(), store::ErrNoRows)) return {};
      return Errorf("dao: take local recovery frontier {}: {}", Quote(volumeID), fr.error());
    }
    out.Frontier = LocalRecoveryFrontier{fr->Text(0), fr->Int64(1)};
    out.Found = true;
    return {};
  });
  if (err) return err;
  return out;
}

Error LocalRecoveryDAO::AdvanceFrontier(const LocalRecoveryJob& job, const LocalRecoveryFrontier& dir,
                                        int64_t nextOffset, const std::vector<std::string>& children, bool done,
                                        int64_t nowMs) const {
  return db_->WithTx([&](store::Tx& tx) -> Error {
    BASE_TRY(auto cur, tx.QueryRow("SELECT generation FROM local_recovery_jobs WHERE volume_id = ?", {job.VolumeID}));
    // A newer request has replaced this generation, so the late result is dropped without an
    // error.
    if (cur.Int64(0) != job.Generation) return {};
    // A finished directory leaves the frontier; otherwise the offset is saved for the next take.
    // Children are added in the same transaction, so a directory is not removed without the
    // children passed with it being queued.
    if (done) {
      BASE_RETURN_IF_ERROR(tx.Exec("DELETE FROM local_recovery_frontier WHERE volume_id = ? AND generation = ? "
                                   "AND local_path = ?",
                                   {job.VolumeID, job.Generation, dir.LocalPath})
                               .error());
    } else {
      BASE_RETURN_IF_ERROR(tx.Exec("UPDATE local_recovery_frontier SET next_offset = ? WHERE volume_id = ? "
                                   "AND generation = ? AND local_path = ?",
                                   {nextOffset, job.VolumeID, job.Generation, dir.LocalPath})
                               .error());
    }
    if (!children.empty()) {
      // A child that is already queued keeps its offset instead of going back to 0.
      BASE_TRY(auto st, tx.Prepare("INSERT INTO local_recovery_frontier(volume_id, generation, local_path, "
                                   "next_offset) VALUES (?, ?, ?, 0) ON CONFLICT DO NOTHING"));
      for (const std::string& child : children) {
        BASE_RETURN_IF_ERROR(st.Reset());
        BASE_RETURN_IF_ERROR(st.BindAll({job.VolumeID, job.Generation, child}));
        BASE_RETURN_IF_ERROR(st.Run().error());
      }
    }
    return tx
        .Exec("UPDATE local_recovery_jobs SET updated_at = ? WHERE volume_id = ? AND generation = ?",
              {nowMs, job.VolumeID, job.Generation})
        .error();
  });
}

// A repeated call matches no row, because the phase has moved on, and still succeeds. The frontier
// is not consulted, so the caller has to know that no directory is left.
Error LocalRecoveryDAO::CompleteWalk(std::string_view volumeID, int64_t generation, int64_t nowMs) const {
  return db_->SQL()
      .Exec(
          "UPDATE local_recovery_jobs SET phase = 'missing', updated_at = ? "
          "WHERE volume_id = ? AND generation = ? AND phase = 'walk'",
          {nowMs, volumeID, generation})
      .error();
}

// A cursor for an older generation, or one sent outside the missing phase, matches no row and is
// dropped without an error.
Error LocalRecoveryDAO::AdvanceMissingCursor(std::string_view volumeID, int64_t generation, std::string_view cursor,
                                             int64_t nowMs) const {
  auto r = db_->SQL().Exec(
      "UPDATE local_recovery_jobs SET missing_cursor = ?, updated_at = ? "
      "WHERE volume_id = ? AND generation = ? AND phase = 'missing'",
      {cursor, nowMs, volumeID, generation});
  if (!r.ok()) return Errorf("dao: advance local recovery missing cursor {}: {}", Quote(volumeID), r.error());
  return {};
}

Error LocalRecoveryDAO::Complete(std::string_view volumeID, int64_t generation, int64_t nowMs) const {
  return db_->WithTx([&](store::Tx& tx) -> Error {
    BASE_RETURN_IF_ERROR(
        tx.Exec("DELETE FROM local_recovery_frontier WHERE volume_id = ? AND generation = ?", {volumeID, generation})
            .error());
    // With completed_generation equal to generation, TakeFrontier hands out nothing more until the
    // next Request raises generation.
    return tx
        .Exec(
            "UPDATE local_recovery_jobs SET completed_generation = generation, phase = 'done', updated_at = ? "
            "WHERE volume_id = ? AND generation = ?",
            {nowMs, volumeID, generation})
        .error();
  });
}

}  // namespace orveldrive::dao
