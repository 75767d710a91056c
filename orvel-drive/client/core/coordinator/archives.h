// Volume archives: foreign folders moved aside from a volume's place.
//
// Volume folders are named after their volumes, so a volume's place can
// already hold another volume's folder (a renamed or replaced volume, or
// another account of the same user on this device). With archiving on, the
// preparer moves such a folder into a hidden archive directly under the sync
// root, ".<folder name>_<user>_<account>_<volume>.blk", named after the
// owner its marker records (a legacy marker: user and account 0), and
// brings this volume's own single archive back into place. A folder counts
// as an archive only when its name parses and its own marker confirms it.
//
// An archive made visible for the user gets the name
// "<folder name>.YYYYMMDD-HHMMSS.nnnnnnnnn" (local time); one being deleted
// is first renamed to "<archive>.deleting", which takes it out of every
// listing at once, and then removed without following any link in it.
//
// Each move is one exclusive rename, so an interrupted operation leaves the
// folder whole under one of its names. Nothing here logs or locks; callers
// meet only on the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/rpc/methods.h"
#include "base/sentinel.h"

namespace orveldrive::coordinator {

inline const base::Error ErrArchiveAmbiguous = base::NewSentinel("multiple local archives match volume");
inline const base::Error ErrArchivePathOccupied = base::NewSentinel("local archive path is occupied");

inline constexpr std::string_view kDeletingSuffix = ".deleting";

struct VolumeArchiveInfo {
  std::string Name;  // the volume folder's name
  int64_t UserID = 0;
  int64_t AccountID = 0;
  std::string VolumeID;
  std::string Path;  // the archive folder
  friend bool operator==(const VolumeArchiveInfo&, const VolumeArchiveInfo&) = default;
};

// The archives directly under sync_root in name order; a negative user or
// account id and an empty volume id match any. A missing sync root lists
// as empty.
base::Result<std::vector<VolumeArchiveInfo>> ListVolumeArchives(const std::string& sync_root, int64_t user_id,
                                                                int64_t account_id, std::string_view volume_id);
// Deletes the one archive matching all three ids: the not-exist error when
// none does, ErrArchiveAmbiguous for several, ErrLocalRootOccupied unless
// its marker names the volume, ErrArchivePathOccupied when its deletion
// name is taken.
base::Error DeleteVolumeArchive(const std::string& sync_root, int64_t user_id, int64_t account_id,
                                std::string_view volume_id);
// Moves an archive to its visible name for the local time now and returns
// that path; ErrArchivePathOccupied when the name is taken.
base::Result<std::string> ExposeVolumeArchive(const VolumeArchiveInfo& archive, base::Time now);

// The endpoint's drive.listVolumeArchives and drive.deleteVolumeArchive
// over one sync root. Safe for concurrent use.
class ArchiveService final : public rpc::VolumeArchiveService {
 public:
  explicit ArchiveService(std::string sync_root) : sync_root_(std::move(sync_root)) {}
  // Absent ids match any; the archive id is "<user>:<account>:<volume>".
  base::Result<std::vector<rpc::VolumeArchiveItem>> ListVolumeArchives(std::optional<int64_t> user_id,
                                                                       std::optional<int64_t> account_id,
                                                                       std::string_view volume_id) override;
  base::Error DeleteVolumeArchive(int64_t user_id, int64_t account_id, std::string_view volume_id) override;

 private:
  std::string sync_root_;
};

std::shared_ptr<ArchiveService> NewArchiveService(std::string sync_root);

}  // namespace orveldrive::coordinator
