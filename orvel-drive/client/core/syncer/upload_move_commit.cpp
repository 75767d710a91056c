// The commit of a carried-out move, and the degrade of a move whose rename
// was refused.
//
// The moved file index row is written only while both ledger identities
// still hold: the source row still names the file that was moved, and the
// target row is the one the move was planned against (or none). Every
// rewrite or delete of the intent names its op id and op "move".
#include <string>

#include "base/text.h"
#include "orvel-drive/client/core/syncer/upload.h"
#include "orvel-drive/client/core/syncer/upload_commit_sql.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"

namespace orveldrive::syncer {

using commitsql::DirectoryMarker;
using commitsql::EtagOf;

namespace {

constexpr std::string_view kFollowupDelete = "delete";
constexpr std::string_view kFollowupUpsert = "upsert";
constexpr std::string_view kFollowupFileTooLarge = "file_too_large";

constexpr std::string_view kInsertMovedTargetSQL =
    "INSERT INTO file_index(volume_id, logical_path, local_path, kind, directory_marker, platform_volume_id, "
    "platform_file_id, remote_version_id, remote_etag, size, local_mtime_ns, local_hash, state, last_seq, "
    "dirty_base_version_id, delete_base_version_id, conflict_copy_path, path_alias, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL, NULL, NULL, ?)";

constexpr std::string_view kMoveFollowupSQL =
    "UPDATE pending_uploads SET op_id = ?, client_op_id = ?, op = ?, from_logical_path = NULL, "
    "target_base_etag = NULL, target_platform_file_id = NULL, move_followup = NULL, target_must_not_exist = 0, "
    "base_version_id = ?, base_etag = ?, platform_file_id = local_platform_file_id, local_hash = ?, size = ?, "
    "local_mtime_ns = ?, state = ?, retry_count = 0, next_retry_at = NULL, error = NULL, updated_at = ? "
    "WHERE op_id = ? AND op = 'move'";

constexpr std::string_view kDeleteSourceRowSQL =
    "DELETE FROM file_index WHERE volume_id = ? AND logical_path = ? AND platform_file_id IS ?";

// The intent state of a follow-up.
std::string_view FollowupIntentState(std::string_view followup) {
  if (followup == kFollowupDelete) return dao::kUploadStateDeletedLocal;
  if (followup == kFollowupFileTooLarge) return dao::kUploadStateFileTooLarge;
  return dao::kUploadStateDirty;
}

// Whether the target's row, which appeared after the move was planned,
// stands for the moved directory itself: a remote change written below the
// target once the folder was there records it (as the container of what it
// wrote) with the folder's identity: the one it has now, or the one the
// move was planned with, when a folder made again at the target has
// replaced it since. The move replaces that row like any planned one; a
// row of another entry, or of a file whose freed identity the folder took
// over, still stops the commit.
base::Result<bool> IsMovedDirectory(store::Tx& tx, const model::PendingUpload& u) {
  if (u.Kind != commitsql::kKindDirectory) return false;
  auto row = tx.QueryRow("SELECT kind, platform_file_id FROM file_index WHERE volume_id = ? AND logical_path = ?",
                         {u.VolumeID, u.LogicalPath});
  if (!row.ok()) return row.error();
  const std::optional<std::string> recorded = row->OptText(1);
  if (row->Text(0) != commitsql::kKindDirectory || !recorded || recorded->empty()) return false;
  return recorded == u.LocalPlatformFileID || recorded == u.PlatformFileID;
}

}  // namespace

base::Result<std::optional<std::string>> LedgerIdentity(store::Tx& tx, std::string_view volume_id,
                                                        std::string_view logical_path) {
  auto row = tx.QueryRow("SELECT platform_file_id FROM file_index WHERE volume_id = ? AND logical_path = ?",
                         {volume_id, logical_path});
  if (!row.ok()) return row.error();
  return row->OptText(0);
}

std::string_view MoveLedgerState(const std::optional<std::string>& followup) {
  if (!followup) return "clean";
  if (*followup == kFollowupDelete) return "deleted_local";
  if (*followup == kFollowupFileTooLarge) return "file_too_large";
  return "dirty";
}

base::Error CommitMovedFileIndex(store::Tx& tx, const model::PendingUpload& u, const UploadResult& r,
                                 const std::string& local) {
  if (!u.FromLogicalPath || u.FromLogicalPath->empty()) return base::NewError("move missing source path");
  const std::string& from = *u.FromLogicalPath;

  auto source = LedgerIdentity(tx, u.VolumeID, from);
  if (!source.ok()) return base::Errorf("read move source ledger: {}", source.error());
  if (u.PlatformFileID && *source != u.PlatformFileID) return base::NewError("move source ledger identity changed");

  auto target = LedgerIdentity(tx, u.VolumeID, u.LogicalPath);
  if (u.TargetPlatformFileID) {
    if (!target.ok() && !base::Is(target.error(), store::ErrNoRows)) return target.error();
    if (!target.ok()) {
      // A directory's planned row that went since leaves no entry there;
      // the store has the moved marker, which the ledger records.
      if (u.Kind != commitsql::kKindDirectory) return base::NewError("move target ledger identity changed");
    } else if (*target != u.TargetPlatformFileID) {
      // The row there since may be the moved folder itself, recorded under
      // its new name by remote changes applied into it: no other entry.
      auto moved = IsMovedDirectory(tx, u);
      if (!moved.ok()) return moved.error();
      if (!*moved) return base::NewError("move target ledger identity changed");
    }
  } else if (target.ok()) {
    auto same = IsMovedDirectory(tx, u);
    if (!same.ok()) return same.error();
    if (!*same) return base::NewError("move target ledger appeared");
  } else if (!base::Is(target.error(), store::ErrNoRows)) {
    return target.error();
  }

  auto del_target =
      tx.Exec("DELETE FROM file_index WHERE volume_id = ? AND logical_path = ?", {u.VolumeID, u.LogicalPath});
  if (!del_target.ok()) return del_target.error();
  auto del_source = tx.Exec(kDeleteSourceRowSQL, {u.VolumeID, from, u.PlatformFileID});
  if (!del_source.ok()) return del_source.error();

  auto ins = tx.Exec(kInsertMovedTargetSQL,
                     {u.VolumeID, u.LogicalPath, local, u.Kind, DirectoryMarker(u.Kind), u.PlatformVolumeID,
                      u.LocalPlatformFileID, r.ZorbVersionID, EtagOf(r), u.Size, u.LocalMtimeNS, u.LocalHash,
                      MoveLedgerState(u.MoveFollowup), u.UpdatedAt});
  if (!ins.ok()) return base::Errorf("insert move target ledger: {}", ins.error());

  if (!u.MoveFollowup) {
    auto del = tx.Exec("DELETE FROM pending_uploads WHERE op_id = ?", {u.OpID});
    return del.ok() ? base::Error() : del.error();
  }
  auto ids = commitsql::FreshIDs();
  if (!ids.ok()) return ids.error();
  const std::string_view followup = *u.MoveFollowup;
  const std::string_view op = followup == kFollowupFileTooLarge ? dao::kUploadOpUpsert : followup;
  auto rewrite = tx.Exec(kMoveFollowupSQL, {ids->op_id, ids->client_op_id, op, r.ZorbVersionID, EtagOf(r),
                                            u.LocalHash, u.Size, u.LocalMtimeNS, FollowupIntentState(followup),
                                            u.UpdatedAt, u.OpID});
  return rewrite.ok() ? base::Error() : rewrite.error();
}

base::Error UploadAdapter::CommitMove(const model::PendingUpload& intent, const UploadResult& r) {
  model::PendingUpload u = intent;
  const std::string local = mapper_->ToLocal(u.LogicalPath);
  auto st = fs_->Stat(local);
  if (!st.ok()) {
    Backoff(u, base::Errorf("post-move stat: {}", st.error()));
    return st.error();
  }
  if (u.Kind == commitsql::kKindDirectory && st->Exists && st->IsDir) {
    u.MoveFollowup.reset();
    if (!st->PlatformFileID.empty()) u.LocalPlatformFileID = st->PlatformFileID;
  } else if (!st->Exists || st->IsDir) {
    u.MoveFollowup = std::string(kFollowupDelete);
  } else {
    const bool identity_changed = u.LocalPlatformFileID && !st->PlatformFileID.empty() &&
                                  *u.LocalPlatformFileID != st->PlatformFileID;
    const bool fingerprint_changed =
        identity_changed || u.Size.value_or(0) != st->Size || u.LocalMtimeNS.value_or(0) != st->MtimeNs;
    // An unchanged file that was too large stays so without being read.
    if (u.MoveFollowup != kFollowupFileTooLarge || fingerprint_changed) {
      auto hash = fs_->HashFile(local);
      if (!hash.ok()) {
        // The store has made the move: backed off without its answer, the
        // move would stand there unknown to the ledger. A file gone
        // between the look and the read is deleted after the move; one
        // changed since the move was read goes up after it whatever it
        // holds now, its upsert hashed when it is sent. Only an unchanged
        // file, which needs the hash to tell, waits for it.
        if (auto again = fs_->Stat(local); again.ok() && !again->Exists) {
          u.MoveFollowup = std::string(kFollowupDelete);
        } else if (fingerprint_changed) {
          u.MoveFollowup = std::string(kFollowupUpsert);
          u.LocalHash.reset();
          u.Size = st->Size;
          u.LocalMtimeNS = st->MtimeNs;
          if (!st->PlatformFileID.empty()) u.LocalPlatformFileID = st->PlatformFileID;
        } else {
          Backoff(u, base::Errorf("post-move hash: {}", hash.error()));
          return hash.error();
        }
      } else if (fingerprint_changed || !u.LocalHash || *hash != *u.LocalHash) {
        u.MoveFollowup = std::string(kFollowupUpsert);
        u.LocalHash = *hash;
        u.Size = st->Size;
        u.LocalMtimeNS = st->MtimeNs;
        if (!st->PlatformFileID.empty()) u.LocalPlatformFileID = st->PlatformFileID;
      }
    }
  }
  if (base::Error err = db_->WithTx([&](store::Tx& tx) { return CommitMovedFileIndex(tx, u, r, local); })) {
    Backoff(u, base::Errorf("commit move ledger: {}", err));
    return err;
  }
  RecordHistory(u, r, commitsql::kHistorySuccess, {});
  RescanTakenSource(u, *st);
  return {};
}

// Looked at once the source's row is gone, so that a scan of the source
// that ran before the commit, and found the row matching, is made up for.
// The target itself, under a name that differs only in letter case, is no
// file taken there.
void UploadAdapter::RescanTakenSource(const model::PendingUpload& u, const detector::StatResult& target) {
  if (!u.FromLogicalPath || u.FromLogicalPath->empty()) return;
  RescanTakenPath(*u.FromLogicalPath, target.PlatformFileID);
}

base::Result<model::PendingUpload> FreshIntentOf(const model::PendingUpload& u, std::string_view op,
                                                 const std::string& logical_path, int64_t now) {
  auto ids = commitsql::FreshIDs();
  if (!ids.ok()) return ids.error();
  model::PendingUpload t;
  t.OpID = std::move(ids->op_id);
  t.ClientOpID = std::move(ids->client_op_id);
  t.VolumeID = u.VolumeID;
  t.Op = std::string(op);
  t.Kind = u.Kind;
  t.LogicalPath = logical_path;
  t.PlatformVolumeID = u.PlatformVolumeID;
  t.CreatedAt = t.UpdatedAt = now;
  return t;
}

base::Error UploadAdapter::DegradeConflictedMove(const model::PendingUpload& u, bool source_missing) {
  if (!u.FromLogicalPath || u.FromLogicalPath->empty()) return DiscardConflictedUpload(u);
  const std::string& from = *u.FromLogicalPath;
  const int64_t now = NowMs();
  base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
    if (source_missing) {
      auto fi = tx.Exec(kDeleteSourceRowSQL, {u.VolumeID, from, u.PlatformFileID});
      if (!fi.ok()) return fi.error();
      auto pu = tx.Exec("DELETE FROM pending_uploads WHERE op_id = ? AND op = 'move'", {u.OpID});
      if (!pu.ok()) return pu.error();
    } else {
      BASE_TRY(bool kept, dao::MoveIntentToSourceDeleteTx(tx, u.OpID, u.VolumeID, from, u.PlatformFileID, now));
      if (!kept) {
        // Another intent stands at the source (a file made there since,
        // say) and speaks for that path: the move leaves only its target's
        // upload. A move no longer queued under its op id was replaced.
        auto pu = tx.Exec("DELETE FROM pending_uploads WHERE op_id = ? AND op = 'move'", {u.OpID});
        if (!pu.ok()) return pu.error();
        if (pu->rows_affected == 0) return base::NewError("move conflict intent was replaced");
      }
    }
    auto t = dao::MoveTargetUpsert(u, now);
    if (!t.ok()) return t.error();
    // An attempt of the move by an earlier run may have made its copy at the
    // target before the run ended: the new entry there looks for that write
    // as it looks for one of an upsert it replaced.
    if (u.CreatedAt < started_ms_ && (!t->EarlierUpsertQueuedAt || u.CreatedAt < *t->EarlierUpsertQueuedAt)) {
      t->EarlierUpsertQueuedAt = u.CreatedAt;
    }
    if (base::Error ins = commitsql::InsertPendingUpload(tx, *t)) {
      return base::Errorf("preserve move target upsert: {}", ins);
    }
    return {};
  });
  if (err) {
    Backoff(u, base::Errorf("degrade conflicted move: {}", err));
    return err;
  }
  RecordHistory(u, UploadResult{}, commitsql::kHistoryFailed, ErrUploadVersionConflict);
  logs::Warnf("[syncer] upload move conflict volume={} name={} from={} target={} source_missing={}; remote change "
              "wins",
              volume_id_, base::Quote(volume_name_), base::Quote(from), base::Quote(u.LogicalPath), source_missing);
  // The source's row went with it (otherwise its delete is queued and its
  // commit looks).
  if (source_missing) RescanTakenPath(from);
  return {};
}

}  // namespace orveldrive::syncer
