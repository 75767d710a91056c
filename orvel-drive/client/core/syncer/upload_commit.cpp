// The commits of a carried-out upsert or delete, the follow-ups for a file
// that vanished or changed while it was being uploaded, the receipt marker
// and the discard of a conflicted intent.
//
// Every statement that deletes or rewrites an intent names the op id that
// was read, so a newer intent of the same path (which takes over the row
// with a new op id) is never touched. The ledger's triggers write the
// "queued" history rows and the queue counters that follow these
// statements.
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/failpoint.h"
#include "base/text.h"
#include "orvel-drive/client/core/syncer/upload.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "orvel-drive/client/internal/store/dao/pending_apply.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"
#include "orvel-drive/client/core/syncer/upload_commit_sql.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"

namespace orveldrive::syncer {

using commitsql::DirectoryMarker;
using commitsql::EtagOf;

namespace {

constexpr std::string_view kFileKind = "file";

// Insert or update of the file index row after a committed upsert. An
// existing row keeps its last_seq when the result carries none, and its
// delete base, conflict copy and alias.
constexpr std::string_view kUpsertFileIndexSQL =
    "INSERT INTO file_index(volume_id, logical_path, local_path, kind, directory_marker, platform_volume_id, "
    "platform_file_id, remote_version_id, remote_etag, size, local_mtime_ns, local_hash, state, last_seq, "
    "dirty_base_version_id, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'clean', ?, NULL, ?) "
    "ON CONFLICT(volume_id, logical_path) DO UPDATE SET local_path = excluded.local_path, kind = excluded.kind, "
    "directory_marker = excluded.directory_marker, platform_volume_id = excluded.platform_volume_id, "
    "platform_file_id = excluded.platform_file_id, remote_version_id = excluded.remote_version_id, "
    "remote_etag = excluded.remote_etag, size = excluded.size, local_mtime_ns = excluded.local_mtime_ns, "
    "local_hash = excluded.local_hash, state = excluded.state, "
    "last_seq = COALESCE(excluded.last_seq, file_index.last_seq), dirty_base_version_id = NULL, "
    "updated_at = excluded.updated_at";

// The delete intent that replaces a vanished file's upsert: inserted, or
// written over the path's row only while that row still has the uploaded
// intent's op id (?29). created_at and the earlier upsert time stay.
const std::string& VanishedDeleteSQL() {
  static const std::string sql = std::string("INSERT INTO pending_uploads(") + dao::kPendingUploadColumns +
                                 ") VALUES (" + commitsql::kPendingUploadPlaceholders +
                                 ") ON CONFLICT(volume_id, logical_path) DO UPDATE SET op_id = excluded.op_id, "
                                 "client_op_id = excluded.client_op_id, op = excluded.op, kind = excluded.kind, "
                                 "from_logical_path = NULL, base_version_id = excluded.base_version_id, "
                                 "base_etag = excluded.base_etag, target_base_etag = NULL, "
                                 "target_platform_file_id = NULL, target_must_not_exist = 0, move_followup = NULL, "
                                 "local_platform_file_id = NULL, local_hash = NULL, size = NULL, "
                                 "local_mtime_ns = NULL, platform_volume_id = excluded.platform_volume_id, "
                                 "platform_file_id = excluded.platform_file_id, upload_fingerprint = NULL, "
                                 "uploaded_zorb_version_id = NULL, state = excluded.state, retry_count = 0, "
                                 "next_retry_at = NULL, error = NULL, updated_at = excluded.updated_at "
                                 "WHERE pending_uploads.op_id = ?29";
  return sql;
}

// The tombstone of a vanished file; size, mtime, hash and last_seq of an
// existing row are kept.
constexpr std::string_view kVanishedTombstoneSQL =
    "INSERT INTO file_index(volume_id, logical_path, local_path, kind, directory_marker, platform_volume_id, "
    "platform_file_id, remote_version_id, remote_etag, state, delete_base_version_id, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'deleted_local', ?, ?) "
    "ON CONFLICT(volume_id, logical_path) DO UPDATE SET local_path = excluded.local_path, kind = excluded.kind, "
    "directory_marker = excluded.directory_marker, platform_volume_id = excluded.platform_volume_id, "
    "platform_file_id = excluded.platform_file_id, remote_version_id = excluded.remote_version_id, "
    "remote_etag = excluded.remote_etag, state = excluded.state, "
    "delete_base_version_id = excluded.delete_base_version_id, dirty_base_version_id = NULL, "
    "conflict_copy_path = NULL, path_alias = NULL, updated_at = excluded.updated_at";

constexpr std::string_view kSupersededRebaseSQL =
    "UPDATE pending_uploads SET op_id = ?, client_op_id = ?, op = 'upsert', kind = ?, base_version_id = ?, "
    "base_etag = ?, local_hash = ?, size = ?, local_mtime_ns = ?, platform_volume_id = ?, platform_file_id = ?, "
    "from_logical_path = NULL, target_base_etag = NULL, target_platform_file_id = NULL, move_followup = NULL, "
    "local_platform_file_id = NULL, upload_fingerprint = NULL, uploaded_zorb_version_id = NULL, "
    "next_retry_at = NULL, error = NULL, target_must_not_exist = 0, retry_count = 0, state = 'dirty', "
    "updated_at = ? WHERE volume_id = ? AND logical_path = ? AND op_id = ?";

constexpr std::string_view kNewerUpsertRebaseSQL =
    "UPDATE pending_uploads SET base_version_id = ?, base_etag = ?, target_base_etag = NULL, "
    "target_platform_file_id = NULL, target_must_not_exist = 0, updated_at = ? "
    "WHERE volume_id = ? AND logical_path = ? AND op_id = ? AND op = 'upsert'";

constexpr std::string_view kSupersededBaselineSQL =
    "INSERT INTO file_index(volume_id, logical_path, local_path, kind, directory_marker, platform_volume_id, "
    "platform_file_id, remote_version_id, remote_etag, size, local_mtime_ns, local_hash, state, "
    "dirty_base_version_id, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'dirty', ?, ?) "
    "ON CONFLICT(volume_id, logical_path) DO UPDATE SET local_path = excluded.local_path, kind = excluded.kind, "
    "directory_marker = excluded.directory_marker, platform_volume_id = excluded.platform_volume_id, "
    "platform_file_id = excluded.platform_file_id, remote_version_id = excluded.remote_version_id, "
    "remote_etag = excluded.remote_etag, size = excluded.size, local_mtime_ns = excluded.local_mtime_ns, "
    "local_hash = excluded.local_hash, state = excluded.state, "
    "dirty_base_version_id = excluded.dirty_base_version_id, delete_base_version_id = NULL, "
    "conflict_copy_path = NULL, path_alias = NULL, updated_at = excluded.updated_at";

}  // namespace

base::Error RequireUploadReceiptETag(const UploadResult& r) {
  if (base::TrimSpace(r.Hash).empty()) return ErrUploadReceiptMissingETag;
  return {};
}

base::Error CommitUploadedFileIndex(store::Tx& tx, const model::PendingUpload& u, const UploadResult& r,
                                    const std::string& local) {
  std::optional<int64_t> seq;
  if (r.Seq > 0) seq = r.Seq;
  auto up = tx.Exec(kUpsertFileIndexSQL,
                    {u.VolumeID, u.LogicalPath, local, u.Kind, DirectoryMarker(u.Kind), u.PlatformVolumeID,
                     u.PlatformFileID, r.ZorbVersionID, EtagOf(r), u.Size, u.LocalMtimeNS, u.LocalHash, seq,
                     u.UpdatedAt});
  if (!up.ok()) return base::Errorf("upsert file_index: {}", up.error());
  auto del = tx.Exec("DELETE FROM pending_uploads WHERE op_id = ?", {u.OpID});
  if (!del.ok()) return base::Errorf("del pending_upload: {}", del.error());
  return {};
}

base::Error WriteSupersededUploadBaseline(store::Tx& tx, const model::PendingUpload& u, const UploadResult& r,
                                          const std::string& local, const detector::StatResult& st,
                                          const std::optional<std::string>& hash,
                                          const std::optional<std::string>& platform_file_id, int64_t now_ms) {
  auto res = tx.Exec(kSupersededBaselineSQL,
                     {u.VolumeID, u.LogicalPath, local, u.Kind, DirectoryMarker(u.Kind), u.PlatformVolumeID,
                      platform_file_id, r.ZorbVersionID, EtagOf(r), st.Size, st.MtimeNs, hash, r.ZorbVersionID,
                      now_ms});
  if (!res.ok()) return base::Errorf("write superseded upload baseline {}: {}", base::Quote(u.LogicalPath), res.error());
  return {};
}

base::Error UploadAdapter::CommitUpsert(const model::PendingUpload& u, const UploadResult& r) {
  const std::string local = mapper_->ToLocal(u.LogicalPath);
  if (u.Kind != commitsql::kKindDirectory) {
    auto st = fs_->Stat(local);
    if (!st.ok()) {
      Backoff(u, base::Errorf("post-upload stat: {}", st.error()));
      return st.error();
    }
    const std::string path = base::Quote(u.LogicalPath);
    const std::string name = base::Quote(volume_name_);
    auto vanished = [&]() -> base::Error {
      if (RequireUploadReceiptETag(r)) return DeferUploadReceiptRecovery(u, r, ErrUploadReceiptMissingETag);
      auto queued = QueueDeleteAfterVanishedUpsert(u, r, local);
      if (!queued.ok()) {
        Backoff(u, base::Errorf("queue delete for vanished uploaded file: {}", queued.error()));
        return queued.error();
      }
      if (*queued) {
        logs::Infof("[syncer] uploaded file vanished before commit; queued remote delete volume={} name={} path={}",
                    volume_id_, name, path);
      }
      DeleteHistory(u);
      return {};
    };
    if (!st->Exists) return vanished();
    const bool fingerprint_changed = u.Size.value_or(0) != st->Size || u.LocalMtimeNS.value_or(0) != st->MtimeNs;
    if (fingerprint_changed || u.UploadFingerprint == dao::kUploadReceiptEtagPending) {
      auto hash = fs_->HashFile(local);
      if (!hash.ok()) {
        // Gone between the look and the read (moved away or deleted): what
        // went up is still known only to this answer, so it is handled as
        // for a file found gone, not retried without it.
        if (auto again = fs_->Stat(local); again.ok() && !again->Exists) return vanished();
        // Changed since it was read for the upload, the file supersedes it
        // whatever it holds now, and the guarded update reads it once it
        // can. Retried without the answer, the upload would leave this
        // device's write in the store unknown to the ledger, to be met by
        // the path's next change as a newer write of another device.
        if (!fingerprint_changed) {
          Backoff(u, base::Errorf("post-upload hash changed source: {}", hash.error()));
          return hash.error();
        }
      }
      const std::optional<std::string> now_hash = hash.ok() ? std::optional<std::string>(*hash) : std::nullopt;
      if (fingerprint_changed || !u.LocalHash || *now_hash != *u.LocalHash) {
        if (RequireUploadReceiptETag(r)) return DeferUploadReceiptRecovery(u, r, ErrUploadReceiptMissingETag);
        auto queued = QueueUpsertAfterSupersededUpload(u, r, local, *st, now_hash);
        if (!queued.ok()) {
          Backoff(u, base::Errorf("queue update for superseded upload: {}", queued.error()));
          return queued.error();
        }
        logs::Infof("[syncer] upload superseded volume={} name={} path={} reason=local_changed_in_window", volume_id_,
                    name, path);
        if (*queued) {
          logs::Infof("[syncer] uploaded file changed before commit; queued guarded update volume={} name={} path={}",
                      volume_id_, name, path);
        }
        DeleteHistory(u);
        return {};
      }
    }
  }
  base::Error err = db_->WithTx([&](store::Tx& tx) {
    base::Error written = CommitUploadedFileIndex(tx, u, r, local);
    ORVEL_FAILPOINT("syncer.upload.commit_tx");
    return written;
  });
  if (err) {
    Backoff(u, base::Errorf("commit ledger: {}", err));
    return err;
  }
  RecordHistory(u, r, commitsql::kHistorySuccess, {});
  return {};
}

base::Error UploadAdapter::CommitDelete(const model::PendingUpload& u, const UploadResult& r, int64_t asked_at_ms) {
  bool folder_taken = false;
  bool emptied_implicit_folder = false;
  if (u.Kind == commitsql::kKindDirectory) {
    auto at = fs_->Stat(mapper_->ToLocal(u.LogicalPath));
    folder_taken = at.ok() && at->Exists && at->IsDir;
  }
  base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
    auto fi = tx.Exec("DELETE FROM file_index WHERE volume_id = ? AND logical_path = ?", {u.VolumeID, u.LogicalPath});
    if (!fi.ok()) return base::Errorf("del file_index: {}", fi.error());
    auto pu = tx.Exec("DELETE FROM pending_uploads WHERE op_id = ?", {u.OpID});
    if (!pu.ok()) return base::Errorf("del pending_upload: {}", pu.error());
    if (u.Kind == kFileKind) {
      auto emptied = EmptiedImplicitFolderTx(tx, u.VolumeID, u.LogicalPath);
      if (!emptied.ok()) return emptied.error();
      emptied_implicit_folder = *emptied;
    }
    if (asked_at_ms > 0) {
      // What the store's delete took with it: the remote changes of the
      // path, and of what lay below a folder, that came here before the
      // delete was asked for. Applied after it, they would bring back here
      // alone what the store no longer holds; an apply in flight finds its
      // change gone and drops what it fetched.
      auto dropped = dao::DeletePendingAppliesAtOrBelowBeforeTx(tx, u.VolumeID, u.LogicalPath, asked_at_ms);
      if (!dropped.ok()) return base::Errorf("del pending_applies taken by the delete: {}", dropped.error());
      if (*dropped > 0) {
        logs::Infof("[syncer] remote changes taken by the delete dropped volume={} path={} count={}", volume_id_,
                    base::Quote(u.LogicalPath), *dropped);
      }
      // A folder made here again at the path holds entries the ledger took
      // for synced (files that came down into it since, say), which the
      // store's delete took as well: their rows go, so that the look at the
      // folder below sends them up again. Rows written after the ask speak
      // of what the store got since.
      if (folder_taken) {
        auto rows = dao::DeleteFileIndexBelowBeforeTx(tx, u.VolumeID, u.LogicalPath, asked_at_ms);
        if (!rows.ok()) return base::Errorf("del file_index below the taken folder: {}", rows.error());
        if (*rows > 0) {
          logs::Infof("[syncer] entries of a deleted folder made here again go up again volume={} path={} count={}",
                      volume_id_, base::Quote(u.LogicalPath), *rows);
        }
      }
    }
    return {};
  });
  if (err) {
    Backoff(u, base::Errorf("commit ledger: {}", err));
    return err;
  }
  RecordHistory(u, r, commitsql::kHistorySuccess, {});
  RescanTakenPath(u.LogicalPath, {}, folder_taken);
  if (emptied_implicit_folder) RescanEmptiedFolder(u.LogicalPath);
  return {};
}

// Whether the file's folder is one the store holds only through its
// entries (no marker), of which the ledger now records none and for which
// nothing is queued: the delete just committed took it from the store.
base::Result<bool> UploadAdapter::EmptiedImplicitFolderTx(store::Tx& tx, const std::string& volume_id,
                                                          const std::string& logical_path) {
  const size_t slash = logical_path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string folder = logical_path.substr(0, slash);
  auto row = tx.QueryRow(
      "SELECT directory_marker = 0 AND state = 'clean' AND "
      "NOT EXISTS (SELECT 1 FROM file_index b WHERE b.volume_id = ?1 AND " ORVEL_BELOW("b", "?2") ") AND "
      "NOT EXISTS (SELECT 1 FROM pending_uploads p WHERE p.volume_id = ?1 AND p.logical_path = ?2) "
      "FROM file_index WHERE volume_id = ?1 AND logical_path = ?2 AND kind = 'directory'",
      {volume_id, folder});
  if (!row.ok()) {
    if (base::Is(row.error(), store::ErrNoRows)) return false;
    return base::Errorf("read the folder of the deleted file {}: {}", base::Quote(folder), row.error());
  }
  return row->Int64(0) != 0;
}

// That folder, still here and empty, would stay here alone: the look at
// the deleted path, which the ledger no longer knows, keeps it as the last
// entry's folder (a marker goes up), as the look at a path that vanished
// here does.
void UploadAdapter::RescanEmptiedFolder(const std::string& logical_path) {
  if (!local_rescan_) return;
  const std::string local = mapper_->ToLocal(logical_path);
  if (auto at = fs_->Stat(local); !at.ok() || at->Exists) return;
  const std::string folder = platform::filepath::Dir(local);
  if (auto st = fs_->Stat(folder); !st.ok() || !st->Exists || !st->IsDir || st->IsSymlink) return;
  auto entries = platform::fsops::ReadDir(folder);
  if (!entries.ok() || !entries->empty()) return;
  logs::Infof("[syncer] folder emptied by a committed delete, looking at it volume={} path={}", volume_id_,
              base::Quote(logical_path));
  local_rescan_(logical_path, local, false);
}

// Looked at once the path's row is gone: a file made at the path since its
// delete was queued, that a scan found matching the row (the same content,
// as empty files are), was taken for the deleted one, and nothing was
// queued for it.
void UploadAdapter::RescanTakenPath(const std::string& logical_path, std::string_view except_platform_id,
                                    bool below) {
  if (!local_rescan_) return;
  const std::string local = mapper_->ToLocal(logical_path);
  auto at = fs_->Stat(local);
  if (!at.ok() || !at->Exists) return;
  if (!except_platform_id.empty() && at->PlatformFileID == except_platform_id) return;
  logs::Infof("[syncer] path taken again, rescanning volume={} path={}", volume_id_, base::Quote(logical_path));
  local_rescan_(logical_path, local, below && at->IsDir);
}

base::Result<bool> UploadAdapter::RemoveInterruptedUpload(const base::Context& ctx, const model::PendingUpload& u,
                                                          const std::string& local) {
  if (!receipt_recoverer_ || u.ClientOpID.empty()) return false;
  UploadSpec spec = BuildSpec(u);
  // An attempt cut off by an earlier run may have written under op ids
  // that a later change of the file replaced.
  spec.MayHaveLanded = MayHaveLanded(u);
  auto stored = receipt_recoverer_->RecoverUploadReceipt(ctx, spec, u.UploadedZorbVersionID.value_or(""));
  if (!stored.ok()) {
    const base::Error& err = stored.error();
    // Absent, another writer's, or ours without an ETag to delete on.
    if (base::Is(err, ErrUploadVersionConflict) || base::Is(err, ErrUploadReceiptMissingETag)) return false;
    if (ctx.Done()) return ctx.Err();
    if (base::Is(err, ErrUploaderNotReady)) {
      if (base::Error deferred = DeferUpload(u, "proxy_not_ready")) return deferred;
      return true;
    }
    Backoff(u, base::Errorf("look up interrupted upload: {}", err));
    return err;
  }
  auto queued = QueueDeleteAfterVanishedUpsert(u, *stored, local, VanishedRow::kKnownPath);
  if (!queued.ok()) {
    Backoff(u, base::Errorf("queue delete for interrupted upload: {}", queued.error()));
    return queued.error();
  }
  if (*queued) {
    logs::Infof("[syncer] interrupted upload of a vanished file found in the store; queued remote delete volume={} "
                "name={} path={}",
                volume_id_, base::Quote(volume_name_), base::Quote(u.LogicalPath));
  }
  DeleteHistory(u);
  return true;
}

base::Result<bool> UploadAdapter::DeleteOnBaseOfInterruptedUpload(const model::PendingUpload& u,
                                                                  const std::string& local) {
  if (u.Kind != kFileKind || !u.BaseEtag || u.BaseEtag->empty() || !MayHaveLanded(u)) return false;
  auto queued = QueueDeleteAfterVanishedUpsert(
      u, UploadResult{.ZorbVersionID = u.BaseVersionID.value_or(""), .Hash = *u.BaseEtag}, local,
      VanishedRow::kKnownFile);
  if (!queued.ok()) {
    Backoff(u, base::Errorf("queue delete on the base of an interrupted upload: {}", queued.error()));
    return queued.error();
  }
  if (*queued) {
    logs::Infof("[syncer] interrupted upload of a vanished file not in the store; queued remote delete on its base "
                "volume={} name={} path={}",
                volume_id_, base::Quote(volume_name_), base::Quote(u.LogicalPath));
    DeleteHistory(u);
  }
  return queued;
}

base::Result<bool> UploadAdapter::QueueDeleteAfterVanishedUpsert(const model::PendingUpload& u,
                                                                 const UploadResult& r, const std::string& local,
                                                                 VanishedRow rows) {
  if (base::Error err = RequireUploadReceiptETag(r)) return err;
  const int64_t now = NowMs();
  bool queued = false;
  base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
    queued = false;
    const std::string path = base::Quote(u.LogicalPath);
    // The kind of the ledger's row at the path; none when it has no row.
    std::optional<std::string> kind;
    if (rows != VanishedRow::kAny) {
      auto row = tx.QueryRow("SELECT kind FROM file_index WHERE volume_id = ? AND logical_path = ?",
                             {u.VolumeID, u.LogicalPath});
      if (row.ok()) {
        kind = row->Text(0);
      } else if (!base::Is(row.error(), store::ErrNoRows)) {
        return base::Errorf("read vanished upsert row {}: {}", path, row.error());
      }
    }
    if (rows == VanishedRow::kKnownFile && kind != kFileKind) return {};
    auto ids = commitsql::FreshIDs();
    if (!ids.ok()) return ids.error();
    model::PendingUpload d;
    d.OpID = ids->op_id;
    d.ClientOpID = ids->client_op_id;
    d.VolumeID = u.VolumeID;
    d.Op = std::string(dao::kUploadOpDelete);
    d.Kind = u.Kind;
    d.LogicalPath = u.LogicalPath;
    d.BaseVersionID = r.ZorbVersionID;
    d.BaseEtag = EtagOf(r);
    d.PlatformVolumeID = u.PlatformVolumeID;
    d.PlatformFileID = u.PlatformFileID;
    d.State = std::string(dao::kUploadStateDeletedLocal);
    d.CreatedAt = d.UpdatedAt = now;
    auto st = tx.Prepare(VanishedDeleteSQL());
    base::Error bind = st.ok() ? dao::BindPendingUpload(*st, d) : st.error();
    if (!bind) bind = st->Bind(29, u.OpID);
    if (bind) return base::Errorf("replace vanished upsert {}: {}", path, bind);
    auto ran = st->Run();
    if (!ran.ok()) return base::Errorf("replace vanished upsert {}: {}", path, ran.error());
    if (ran->rows_affected == 0) return {};
    queued = true;
    if (rows != VanishedRow::kAny && !kind) return {};
    auto tomb = tx.Exec(kVanishedTombstoneSQL, {u.VolumeID, u.LogicalPath, local, u.Kind, DirectoryMarker(u.Kind),
                                                u.PlatformVolumeID, u.PlatformFileID, r.ZorbVersionID, EtagOf(r),
                                                r.ZorbVersionID, now});
    if (!tomb.ok()) return base::Errorf("write vanished upsert tombstone {}: {}", path, tomb.error());
    return {};
  });
  if (err) return err;
  return queued;
}

base::Result<bool> UploadAdapter::QueueUpsertAfterSupersededUpload(const model::PendingUpload& u,
                                                                   const UploadResult& r, const std::string& local,
                                                                   const detector::StatResult& st,
                                                                   const std::optional<std::string>& hash) {
  if (base::Error err = RequireUploadReceiptETag(r)) return err;
  const int64_t now = NowMs();
  const std::optional<std::string> platform_file_id =
      st.PlatformFileID.empty() ? u.PlatformFileID : std::optional<std::string>(st.PlatformFileID);
  bool queued = false;
  base::Error err = db_->WithTx([&](store::Tx& tx) -> base::Error {
    queued = false;
    const std::string path = base::Quote(u.LogicalPath);
    std::string op_id, op;
    {
      auto cur = tx.QueryRow("SELECT op_id, op FROM pending_uploads WHERE volume_id = ? AND logical_path = ?",
                             {u.VolumeID, u.LogicalPath});
      if (!cur.ok()) {
        if (base::Is(cur.error(), store::ErrNoRows)) return {};
        return base::Errorf("read superseded upsert {}: {}", path, cur.error());
      }
      op_id = cur->Text(0);
      op = cur->Text(1);
    }
    int64_t changed = 0;
    if (op_id == u.OpID) {
      auto ids = commitsql::FreshIDs();
      if (!ids.ok()) return ids.error();
      auto res = tx.Exec(kSupersededRebaseSQL,
                         {ids->op_id, ids->client_op_id, u.Kind, r.ZorbVersionID, EtagOf(r), hash, st.Size,
                          st.MtimeNs, u.PlatformVolumeID, platform_file_id, now, u.VolumeID, u.LogicalPath, u.OpID});
      if (!res.ok()) return base::Errorf("rebase superseded upsert {}: {}", path, res.error());
      changed = res->rows_affected;
    } else if (op == dao::kUploadOpUpsert) {
      auto res = tx.Exec(kNewerUpsertRebaseSQL,
                         {r.ZorbVersionID, EtagOf(r), now, u.VolumeID, u.LogicalPath, op_id});
      if (!res.ok()) return base::Errorf("rebase newer superseded upsert {}: {}", path, res.error());
      changed = res->rows_affected;
    }
    if (changed == 0) return {};
    queued = true;
    return WriteSupersededUploadBaseline(tx, u, r, local, st, hash, platform_file_id, now);
  });
  if (err) return err;
  return queued;
}

base::Error UploadAdapter::DeferUploadReceiptRecovery(const model::PendingUpload& u, const UploadResult& r,
                                                      const base::Error& cause) {
  if (queue_caps_.receipt) {
    auto updated =
        queue_caps_.receipt->MarkUploadReceiptPending(u.OpID, dao::kUploadReceiptEtagPending, r.ZorbVersionID, NowMs());
    if (!updated.ok()) {
      Backoff(u, base::Errorf("mark missing upload receipt ETag: {}", updated.error()));
      return updated.error();
    }
    if (!*updated) return cause;
  }
  Backoff(u, cause);
  return cause;
}

base::Error UploadAdapter::DiscardConflictedUpload(const model::PendingUpload& u) {
  if (queue_caps_.discard) {
    model::SyncHistory h = UploadHistory(u, UploadResult{}, commitsql::kHistoryFailed, ErrUploadVersionConflict);
    auto written = queue_caps_.discard->DiscardWithHistory(u.OpID, h);
    if (!written.ok()) {
      Backoff(u, written.error());
      return written.error();
    }
    if (*written) RecordHistory(u, UploadResult{}, commitsql::kHistoryFailed, ErrUploadVersionConflict);
    return {};
  }
  if (base::Error err = uploads_->Delete(u.OpID)) {
    Backoff(u, base::Errorf("discard conflicted upload: {}", err));
    return err;
  }
  RecordHistory(u, UploadResult{}, commitsql::kHistoryFailed, ErrUploadVersionConflict);
  logs::Warnf("[syncer] upload conflict volume={} name={} op={} kind={} path={}; remote change wins and pull will "
              "reconcile",
              volume_id_, base::Quote(volume_name_), u.Op, u.Kind, base::Quote(u.LogicalPath));
  return {};
}

}  // namespace orveldrive::syncer
