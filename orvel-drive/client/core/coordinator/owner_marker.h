// The two facts on disk that tie a folder under the sync root to a volume.
//
// The owner marker is the one-line file ".orvel-drive/volume-owner" inside
// the folder: the volume id alone (legacy form, "1234") or the volume id,
// user id and account id joined by underscores (identity form,
// "1234_56_0"). A folder whose marker names a volume is managed by it.
//
// The root identity is "<32 hex volume UUID>:<file id>" of the folder itself
// (a final symbolic link is not followed), kept per volume in the ledger so
// that a folder deleted and re-created, or replaced by another one of the
// same name, is noticed although its path is unchanged. Two older stored
// forms still compare equal to it: the file id alone, and "<device>-<file
// id>".
//
// Markers are written durably and never over an existing one: the line goes
// into an unnamed temporary file in ".orvel-drive", is flushed, and is then
// linked as "volume-owner", so a crash leaves no marker or a whole one, and
// of two writers one gets ErrLocalRootOccupied.
//
// Nothing here logs, retries or keeps state; every function is safe to call
// from any thread. Callers decide what a failure means.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/sentinel.h"

namespace orveldrive::coordinator {

// The folder or its reserved directory is a file or a symbolic link.
inline const base::Error ErrRootNotNormal = base::NewSentinel("local root is not a normal directory");
// A malformed marker, a marker already there when one is to be created, or
// a reserved path of the wrong type during repair.
inline const base::Error ErrLocalRootOccupied = base::NewSentinel("local sync directory is occupied");

inline constexpr std::string_view kReservedDir = ".orvel-drive";
inline constexpr std::string_view kOwnerMarkerFile = "volume-owner";

// The owner written into identity-form markers.
struct VolumeOwnerIdentity {
  int64_t UserID = 0;
  int64_t AccountID = 0;
};

// A parsed marker. UserID and AccountID are 0 for the legacy form.
struct VolumeOwnerMarker {
  std::string VolumeID;
  int64_t UserID = 0;
  int64_t AccountID = 0;
  bool Legacy = false;
  friend bool operator==(const VolumeOwnerMarker&, const VolumeOwnerMarker&) = default;
};

// Writes a marker for a volume into a folder (the legacy form by default).
using VolumeOwnerWriter = std::function<base::Error(std::string_view volume_id, const std::string& folder)>;

// lstat of path: the entry itself, a final link not followed. A missing
// path gives an error with errno ENOENT (see IsNotExist).
base::Result<struct stat> LstatPath(const std::string& path);
// Whether err is, through its chain, the not-exist error of a file call.
bool IsNotExist(const base::Error& err);

// nil when info (taken without following links) is a directory, else
// ErrRootNotNormal.
base::Error ValidateNormalDirectory(const std::string& path, const struct stat& info);

// The identity of a plain-directory root: the lstat error unchanged (a
// missing root gives the not-exist error), ErrRootNotNormal, or the
// platform identity, which is empty (no error) when it cannot be read.
base::Result<std::string> RootIdentity(const std::string& root);
// The same for the folder name directly in the open directory dir (an
// O_PATH handle will do), root being its path for the texts of errors.
base::Result<std::string> RootIdentityAt(int dir, const std::string& name, const std::string& root);
// "<uuid>:<file id>" of path itself; empty on any failure.
std::string PlatformRootFileID(const std::string& path);
// Whether a stored identity names the folder whose identity is current:
// equal texts, or a stored older form (file id alone, "<dev>-<file id>")
// with the current file id, compared as text (0123 is not 123).
bool PlatformRootIdentityMatches(std::string_view stored, std::string_view current);
inline bool RootIdentityMatches(std::string_view stored, std::string_view current) {
  return PlatformRootIdentityMatches(stored, current);
}

// The marker value as read from the file; nullopt when it is malformed.
// White space around the value is ignored.
std::optional<VolumeOwnerMarker> ParseVolumeOwnerValue(std::string_view content);

// The folder's marker; nullopt when the folder has no reserved directory or
// no marker. Errors: the folder's lstat error unchanged (a missing folder is
// the not-exist error), ErrRootNotNormal for a folder or reserved directory
// that is not a plain directory, ErrLocalRootOccupied for a malformed
// marker, a read error.
base::Result<std::optional<VolumeOwnerMarker>> ReadVolumeOwner(const std::string& folder);
// Whether the folder's marker names volume_id (user, account and form are
// not compared). A missing folder is not managed and no error.
base::Result<bool> IsManagedVolumeRoot(std::string_view volume_id, const std::string& folder);
// The two above for a caller that has just seen folder to be a plain
// directory (RootIdentity): the folder itself is not looked at again.
base::Result<std::optional<VolumeOwnerMarker>> ReadVolumeOwnerOfDirectory(const std::string& folder);
base::Result<bool> IsManagedDirectory(std::string_view volume_id, const std::string& folder);
// IsManagedDirectory for the folder name directly in the open directory dir
// (folder its path), with the same answers and errors: the usual marker is
// read with one open beneath dir that follows no link.
base::Result<bool> IsManagedDirectoryAt(int dir, const std::string& name, std::string_view volume_id,
                                        const std::string& folder);

// Writes the marker value (plus a line feed) into the folder, creating
// ".orvel-drive" (0700) when needed; the marker file has mode 0600. An
// existing marker gives ErrLocalRootOccupied and is left unchanged.
base::Error WriteVolumeOwnerValue(std::string_view value, const std::string& folder);
// The legacy form.
base::Error WriteVolumeOwnerFile(std::string_view volume_id, const std::string& folder);
// The identity form; "invalid volume owner identity" for a user id below 1
// or a negative account id.
base::Error WriteVolumeOwnerIdentity(std::string_view volume_id, const VolumeOwnerIdentity& owner,
                                     const std::string& folder);
// Replaces a missing or foreign marker of a folder known by its recorded
// identity: removes the marker file (a marker or reserved directory of the
// wrong type gives ErrLocalRootOccupied and nothing is removed), then calls
// write.
base::Error RepairVolumeOwner(std::string_view volume_id, const std::string& folder, const VolumeOwnerWriter& write);

// Whether the directory at path has no entry; reads at most one name.
base::Result<bool> IsEmptyDir(const std::string& path);
// A plain directory without entries.
bool IsPlainEmptyDir(const struct stat& info, const std::string& path);
bool IsPlainEmptyDirFromPath(const std::string& path);
// True only when the folder holds nothing but ".orvel-drive" (a directory)
// holding nothing but "volume-owner" (not a directory), naming volume_id.
bool HasOnlyOwnerMarker(std::string_view volume_id, const std::string& folder);

}  // namespace orveldrive::coordinator
