/*
 * Finds archived volume folders under a sync root, and moves, exposes, restores or deletes them.
 * The listing is the base of the rest: it trusts a folder name just when the marker inside agrees,
 * and deletion and preparation both pick their archive from its result. Preparation first checks
 * for conflicts, then makes its moves one at a time and notes them in the RootPreparation, which
 * CleanupPrepared takes to undo them after a failure. No state is kept between calls, so what is
 * on disk decides.
 */
#include "orvel-drive/client/core/coordinator/archives.h"

#include <fcntl.h>

#include <cerrno>
#include <ctime>

#include "base/failpoint.h"
#include "base/io.h"
#include "orvel-drive/client/core/coordinator/owner_marker.h"
#include "orvel-drive/client/core/coordinator/root_preparer.h"
#include "orvel-drive/client/core/pathmap/pathmap.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"

namespace orveldrive::coordinator {
namespace {

namespace fp = platform::filepath;
namespace fsops = platform::fsops;

// The not-exist error of a deletion that finds no archive.
base::Error NoSuchArchive() { return base::MakeError<base::ErrnoErrorNode>("file does not exist", ENOENT); }

// ErrArchivePathOccupied when something is at path; another lstat error as is.
base::Error RequireFree(const std::string& path) {
  // lstat does not follow links, so a dangling link also counts as something at path.
  base::Result<struct stat> info = LstatPath(path);
  if (info.ok()) return ErrArchivePathOccupied;
  if (IsNotExist(info.error())) return {};
  return info.error();
}

// "YYYYMMDD-HHMMSS.nnnnnnnnn" in local time.
std::string LocalStamp(base::Time now) {
  const int64_t ns = base::UnixNanos(now);
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. With ns = -1,
  // secs is 0 and frac is -1; the correction gives secs -1 and frac 999999999, the same instant
  // with a fraction that fits nine digits.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:09d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace

base::Result<std::vector<VolumeArchiveInfo>> ListVolumeArchives(const std::string& sync_root, int64_t user_id,
                                                                int64_t account_id, std::string_view volume_id) {
  std::vector<VolumeArchiveInfo> out;
  base::Result<std::vector<fsops::DirEntry>> entries = fsops::ReadDir(sync_root);
  if (!entries.ok()) {
    // A sync root that was not created yet holds no archives, which is a normal answer and not an
    // error.
    if (IsNotExist(entries.error())) return out;
    return base::Errorf("list local volume archives: {}", entries.error());
  }
  for (const fsops::DirEntry& e : *entries) {
    // The name is parsed and filtered before the folder is touched, so entries that cannot match
    // cost no further file access.
    std::optional<pathmap::VolumeArchive> parsed = pathmap::ParseVolumeArchiveDir(e.name);
    if (!parsed) continue;
    if (user_id >= 0 && parsed->UserID != user_id) continue;
    if (account_id >= 0 && parsed->AccountID != account_id) continue;
    if (!volume_id.empty() && parsed->VolumeID != volume_id) continue;
    const std::string path = fp::Join({sync_root, e.name});
    base::Result<struct stat> info = LstatPath(path);
    // The lstat result describes the entry itself, so a link to a real archive is skipped here
    // although its name and the marker behind it would both pass. Entries that cannot be read are
    // skipped too and do not fail the listing.
    if (!info.ok() || ValidateNormalDirectory(path, *info)) continue;
    base::Result<std::optional<VolumeOwnerMarker>> marker = ReadVolumeOwner(path);
    if (!marker.ok() || !marker->has_value()) continue;
    const VolumeOwnerMarker& m = **marker;
    if (m.VolumeID != parsed->VolumeID) continue;
    // A legacy marker records no user or account, so it confirms just a name with 0 for both:
    // marker "77" fits ".Old_0_0_77.blk" but not ".Bad_5_0_77.blk".
    const bool owner_matches = m.Legacy ? parsed->UserID == 0 && parsed->AccountID == 0
                                        : m.UserID == parsed->UserID && m.AccountID == parsed->AccountID;
    if (!owner_matches) continue;
    out.push_back(VolumeArchiveInfo{parsed->Name, parsed->UserID, parsed->AccountID, parsed->VolumeID, path});
  }
  return out;
}

base::Result<std::string> ExposeVolumeArchive(const VolumeArchiveInfo& archive, base::Time now) {
  // The visible name lies in the archive's own directory, so the move is a plain rename. An
  // archive named "Docs" becomes, for example, "Docs.20250131-235959.123456789".
  const std::string visible = fp::Join({fp::Dir(archive.Path), archive.Name + "." + LocalStamp(now)});
  base::Result<struct stat> info = LstatPath(visible);
  if (info.ok()) return ErrArchivePathOccupied;
  if (!IsNotExist(info.error())) return base::Errorf("check visible archive path: {}", info.error());
  // The check above gives a taken name its own error. The no-replace rename still covers a name
  // that is taken between the two steps.
  if (base::Error err = fsops::RenamePathNoReplace(archive.Path, visible)) {
    return base::Errorf("expose local volume archive: {}", err);
  }
  return visible;
}

// Works on the listing's result, so an unconfirmed folder cannot be chosen, and a negative id
// matches any here as well. More than one match is refused instead of picking one.
base::Error DeleteVolumeArchive(const std::string& sync_root, int64_t user_id, int64_t account_id,
                                std::string_view volume_id) {
  BASE_TRY(std::vector<VolumeArchiveInfo> archives, ListVolumeArchives(sync_root, user_id, account_id, volume_id));
  if (archives.empty()) return NoSuchArchive();
  if (archives.size() > 1) return ErrArchiveAmbiguous;
  const VolumeArchiveInfo& archive = archives.front();
  base::Result<bool> managed = IsManagedVolumeRoot(volume_id, archive.Path);
  if (!managed.ok() || !*managed) return ErrLocalRootOccupied;
  // The suffixed name no longer parses as an archive. Once the rename is done the folder is out of
  // the listings, even if the removal below stops halfway.
  const std::string deleting = archive.Path + std::string(kDeletingSuffix);
  BASE_RETURN_IF_ERROR(RequireFree(deleting));
  BASE_RETURN_IF_ERROR(fsops::RenamePathNoReplace(archive.Path, deleting));
  ORVEL_FAILPOINT("coordinator.archive_delete.renamed");
  // The removal starts from an open descriptor of the parent directory and the last name part, not
  // from the full path.
  BASE_TRY(fsops::Fd parent, fsops::OpenDir(fp::Dir(deleting), O_RDONLY));
  if (base::Error err = fsops::RemoveAllAt(parent.get(), fp::Base(deleting))) {
    return base::Errorf("delete local volume archive: {}", err);
  }
  return {};
}

base::Result<std::vector<rpc::VolumeArchiveItem>> ArchiveService::ListVolumeArchives(std::optional<int64_t> user_id,
                                                                                     std::optional<int64_t> account_id,
                                                                                     std::string_view volume_id) {
  BASE_TRY(std::vector<VolumeArchiveInfo> archives,
           coordinator::ListVolumeArchives(sync_root_, user_id.value_or(-1), account_id.value_or(-1), volume_id));
  std::vector<rpc::VolumeArchiveItem> items;
  for (const VolumeArchiveInfo& a : archives) {
    items.push_back(rpc::VolumeArchiveItem{fmt::format("{}:{}:{}", a.UserID, a.AccountID, a.VolumeID), a.Name, a.UserID,
                                           a.AccountID, a.VolumeID});
  }
  return items;
}

base::Error ArchiveService::DeleteVolumeArchive(int64_t user_id, int64_t account_id, std::string_view volume_id) {
  return coordinator::DeleteVolumeArchive(sync_root_, user_id, account_id, volume_id);
}

std::shared_ptr<ArchiveService> NewArchiveService(std::string sync_root) {
  return std::make_shared<ArchiveService>(std::move(sync_root));
}

// ---- The preparer's archive-aware paths ------------------------------------

base::Error VolumeRootPreparerImpl::CheckArchivingAvailable(std::string_view volume_id, const std::string& root) {
  BASE_TRY(std::vector<VolumeArchiveInfo> archives, ListVolumeArchives(sync_root_, -1, -1, volume_id));
  if (archives.size() > 1) return ErrArchiveAmbiguous;
  base::Result<std::optional<VolumeOwnerMarker>> marker = ReadVolumeOwner(root);
  if (!marker.ok()) return IsNotExist(marker.error()) ? base::Error() : ErrLocalRootOccupied;
  if (marker->has_value() && (*marker)->VolumeID != volume_id) {
    const VolumeOwnerMarker& m = **marker;
    // The archive name comes from the folder's recorded owner, not from the requested volume:
    // "Docs" with marker 1234_56_0 needs ".Docs_56_0_1234.blk" to be free.
    BASE_TRY(std::string name,
             pathmap::VolumeArchiveDirFromLocalName(fp::Base(root), m.UserID, m.AccountID, m.VolumeID));
    BASE_RETURN_IF_ERROR(RequireFree(fp::Join({sync_root_, name})));
  }
  return {};
}

// Brings root into a state where it belongs to volume_id. The steps run in a fixed order: expose
// the own archive if an unmarked folder is in place, move a foreign folder out, then restore the
// own archive or create a folder, and last write the marker and record the root. A move is entered
// in prep right after it succeeds, so prep describes what really happened if a later step fails.
base::Result<RootPreparation> VolumeRootPreparerImpl::PrepareWithArchives(std::string_view volume_id,
                                                                          const std::string& root,
                                                                          RootPreparation prep) {
  BASE_RETURN_IF_ERROR(Validate(volume_id, root));
  BASE_RETURN_IF_ERROR(CheckArchivingAvailable(volume_id, root));
  // More than one archive was refused just above, so the branches below deal with none or one.
  BASE_TRY(std::vector<VolumeArchiveInfo> archives, ListVolumeArchives(sync_root_, -1, -1, volume_id));
  std::optional<VolumeOwnerMarker> marker;
  bool missing = false;
  // Three outcomes matter here: a marker, an existing folder without one (ok but empty), and no
  // folder at all. Other errors end the call before anything has moved.
  if (base::Result<std::optional<VolumeOwnerMarker>> read = ReadVolumeOwner(root); read.ok()) {
    marker = std::move(*read);
  } else if (IsNotExist(read.error())) {
    missing = true;
  } else {
    return read.error();
  }
  // An unmarked folder is adopted below; this volume's archive would then
  // stay hidden, so it gets a visible name.
  if (!missing && !marker && archives.size() == 1) {
    BASE_TRY(std::string visible, ExposeVolumeArchive(archives.front(), clock_->Now()));
    prep.ExposedArchiveFrom = archives.front().Path;
    prep.ExposedArchiveTo = visible;
    archives.clear();
    ORVEL_FAILPOINT("coordinator.prepare.exposed");
  }
  if (marker && marker->VolumeID != volume_id) {
    BASE_TRY(std::string name, pathmap::VolumeArchiveDirFromLocalName(fp::Base(root), marker->UserID, marker->AccountID,
                                                                      marker->VolumeID));
    const std::string archived = fp::Join({sync_root_, name});
    if (base::Error err = fsops::RenamePathNoReplace(root, archived)) {
      return base::Errorf("archive local volume directory: {}", err);
    }
    prep.ArchivedFrom = root;
    prep.ArchivedTo = archived;
    // The place is now empty. Dropping the foreign marker and setting missing sends the flow into
    // the branch for a missing folder, which restores or creates.
    marker.reset();
    missing = true;
    ORVEL_FAILPOINT("coordinator.prepare.archived");
  }
  if (missing) {
    if (archives.size() == 1) {
      if (base::Error err = fsops::RenamePathNoReplace(archives.front().Path, root)) {
        CleanupPrepared(volume_id, root, prep);
        return base::Errorf("restore local volume archive: {}", err);
      }
      // A restored folder returns from this branch and keeps the marker it has. One marked
      // 1234_56_3 is not rewritten with the current identity.
      prep.RestoredFrom = archives.front().Path;
      prep.RestoredTo = root;
      ORVEL_FAILPOINT("coordinator.prepare.restored");
      if (base::Error err = RecordHealthy(volume_id, root)) {
        CleanupPrepared(volume_id, root, prep);
        return err;
      }
      return prep;
    }
    BASE_RETURN_IF_ERROR(fsops::MkdirAll(sync_root_, 0755));
    // Plain mkdir fails when something already exists at root, so CreatedRoot is set just for a
    // folder made by this call.
    if (::mkdir(root.c_str(), 0755) != 0) {
      base::Error err = base::ErrnoError("mkdir " + root, errno);
      CleanupPrepared(volume_id, root, prep);
      return err;
    }
    prep.CreatedRoot = true;
    ORVEL_FAILPOINT("coordinator.prepare.created_root");
  }
  // The folder already belongs to the volume. Nothing moved before this point, so there is nothing
  // to undo if recording fails.
  if (marker && marker->VolumeID == volume_id) {
    BASE_RETURN_IF_ERROR(RecordHealthy(volume_id, root));
    return prep;
  }
  if (base::Error err = WriteVolumeOwnerIdentity(volume_id, identity_, root)) {
    CleanupPrepared(volume_id, root, prep);
    return base::Errorf("mark local sync directory: {}", err);
  }
  // Exactly one of CreatedRoot and MarkedExisting holds from here on, which separates a new folder
  // from an adopted one.
  prep.MarkedExisting = !prep.CreatedRoot;
  ORVEL_FAILPOINT("coordinator.prepare.marked");
  if (base::Error err = RecordHealthy(volume_id, root)) {
    CleanupPrepared(volume_id, root, prep);
    return err;
  }
  return prep;
}

}  // namespace orveldrive::coordinator
