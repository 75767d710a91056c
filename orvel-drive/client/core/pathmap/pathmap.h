// Logical paths of a volume and the local paths they live at.
//
// A logical path is the "/"-separated path of an entry relative to its
// volume, as the server and the ledger know it ("docs/plan.txt"; the volume
// root is ""). A local path is an absolute path on this machine. Mapper
// turns logical paths into local ones below the volume's root, sanitising
// every segment on its way to disk so that no logical path can leave the
// root, and turns local paths back. The free functions name the folders
// under the sync root: volume folders, conflict roots, hidden archive
// folders, the default root, the per-account ledger.
//
// Everything is lexical: only DefaultRoot (home directory) and
// RootFromWorkspace (working directory) look outside their arguments.
// A Mapper is read-only after construction and safe to share between
// threads; the free functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/sentinel.h"

namespace orveldrive::pathmap {

inline const base::Error ErrNameConflict = base::NewSentinel("pathmap: volume dir name conflict");
inline const base::Error ErrReservedVolumeDir = base::NewSentinel("pathmap: reserved volume dir name");

// The reserved state directory below each volume root (compared ignoring case).
inline constexpr std::string_view kReservedDirName = ".orvel-drive";
inline constexpr std::string_view kConflictRootName = "Conflict";
inline constexpr std::string_view kFallbackVolumeDirName = "volume";
inline constexpr std::string_view kArchiveSuffix = ".blk";

class Mapper;

// What is known of the names that entries already have on disk. A local
// name that the mapping would escape (a user's "10:30.txt") stays as the
// user gave it: the ledger records it, and the disk shows it.
struct LocalNames {
  // The recorded local path of a logical path; nullopt when none is known
  // (or the record cannot be read now).
  std::function<std::optional<std::string>(std::string_view logical_path)> recorded;
  // Whether something exists at a local path (links not followed).
  std::function<bool(const std::string& local_path)> exists;
  // The logical path whose recorded local path is this one; nullopt when
  // none is known (or the record cannot be read now).
  std::function<std::optional<std::string>(const std::string& local_path)> owner;
};
// conflict_root empty: root's parent/Conflict/<root's last element>.
Mapper NewMapper(std::string volume_id, std::string_view root, std::string_view conflict_root = {});
// The conflict root is ConflictVolumeRootInRoot(conflict_root, volume_name).
Mapper NewMapperWithSelectedConflictRoot(std::string volume_id, std::string_view root, std::string_view conflict_root,
                                         std::string_view volume_name);
// A conflict root was configured but is not ready: conflict copies are refused.
Mapper NewMapperWithUnavailableConflictRoot(std::string volume_id, std::string_view root);

class Mapper {
 public:
  const std::string& VolumeID() const { return volume_id_; }
  const std::string& Root() const { return root_; }
  std::string ReservedDir() const;

  // The local path of a logical path; always the root or below it.
  std::string ToLocal(std::string_view logical_path) const;
  // The local path of a logical path where entries keep the names they have
  // on disk. Paths whose every segment maps to itself are ToLocal's. For the
  // others: the recorded local path when something exists there; else the
  // parent resolved alike, joined with the segment as it is when an entry of
  // exactly that name exists there, the name is one a folder can hold
  // ("." and ".." are not) and the entry is not recorded as another logical
  // path's (the escaped form of that path's name, as a remote x?y.txt comes
  // down as x%3Fy.txt), or with the escaped segment. Always the root or
  // below it.
  std::string ToLocalKeepingNames(std::string_view logical_path, const LocalNames& names) const;
  // The logical path of a proper descendant of the root outside the
  // reserved directory; nullopt otherwise. Disk names are returned as they
  // are: escapes made by ToLocal are not undone.
  std::optional<std::string> ToLogical(std::string_view abs_path) const;

  // The conflict copy of a logical path inside this volume's conflict root;
  // suffix (sanitised) goes in brackets before the last extension.
  std::string ConflictCopyPath(std::string_view logical_path, std::string_view suffix) const;
  // The same below another conflict root: the copy lands in
  // conflict_root/<last element of this mapper's conflict root>/...
  std::string ConflictCopyPathInRoot(std::string_view logical_path, std::string_view suffix,
                                     std::string_view conflict_root) const;
  // ConflictRootCandidates of the sync root (the root's parent).
  std::vector<std::string> ConflictRootCandidates(int max) const;
  bool HasSelectedConflictRoot() const { return selected_root_; }
  bool ConflictRootUnavailable() const { return root_unavailable_; }

  const std::string& ConflictRootPath() const { return conflict_root_; }

 private:
  friend Mapper NewMapper(std::string, std::string_view, std::string_view);
  friend Mapper NewMapperWithSelectedConflictRoot(std::string, std::string_view, std::string_view, std::string_view);
  friend Mapper NewMapperWithUnavailableConflictRoot(std::string, std::string_view);

  std::string volume_id_;
  std::string root_;
  std::string conflict_root_;
  bool selected_root_ = false;
  bool root_unavailable_ = false;
};


// One logical segment made safe as a local file name (one-way).
std::string SanitizeSegment(std::string_view segment);

std::string ConflictRoot(std::string_view sync_root);
std::vector<std::string> ConflictRootCandidates(std::string_view sync_root, int max);
std::string ConflictVolumeRootInRoot(std::string_view conflict_root, std::string_view volume_name);
bool IsConflictRootName(std::string_view name);
bool IsConflictPath(std::string_view sync_root, std::string_view local_path);
// IsConflictPath for a sync root already cleaned (platform::filepath::Clean),
// for loops that test many paths against one root.
bool IsConflictPathInCleanRoot(std::string_view clean_sync_root, std::string_view local_path);
// Whether path is a proper descendant of root (lexically).
bool PathWithin(std::string_view root, std::string_view path);

base::Result<std::string> DefaultRoot();
base::Result<std::string> RootFromWorkspace(std::string_view workspace);
std::string AccountDBPath(std::string_view base_dir, int64_t user_id, int64_t account_id);
std::string SharedStatePath(std::string_view base_dir);

struct ExistingVolume {
  std::string VolumeID;
  std::string DirName;
};
// The folder name of a volume under the sync root. Errors: ErrReservedVolumeDir,
// ErrNameConflict (another volume holds the name ignoring case).
base::Result<std::string> VolumeDir(std::string_view volume_id, std::string_view volume_name,
                                    const std::vector<ExistingVolume>& existing);
base::Result<std::string> VolumeRoot(std::string_view sync_root, std::string_view volume_id,
                                     std::string_view volume_name, const std::vector<ExistingVolume>& existing);

struct VolumeArchive {
  std::string Name;
  int64_t UserID = 0;
  int64_t AccountID = 0;
  std::string VolumeID;
  friend bool operator==(const VolumeArchive&, const VolumeArchive&) = default;
};
// ".<name>_<user>_<account>_<volume>.blk"
base::Result<std::string> VolumeArchiveDirFromLocalName(std::string_view local_name, int64_t user_id,
                                                        int64_t account_id, std::string_view volume_id);
std::optional<VolumeArchive> ParseVolumeArchiveDir(std::string_view dir_name);
bool IsVolumeArchiveName(std::string_view name);

}  // namespace orveldrive::pathmap
