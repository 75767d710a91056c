/*
 * Ties a local folder to a volume through a one-line marker file in the folder's reserved
 * directory, and builds and compares the strings that identify a root directory. Reads check the
 * directories, load the marker and pass its text to ParseVolumeOwnerValue; the IsManaged functions
 * then compare the parsed volume ID with the one asked for. Writes go through
 * WriteVolumeOwnerValue, which never replaces a marker, so RepairVolumeOwner removes the old one
 * before it calls its writer. No state is kept between calls: the answers come from the file
 * system each time.
 */
#include "orvel-drive/client/core/coordinator/owner_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "platform/file_identity.h"
#include "platform/fsops/fsops.h"

namespace orveldrive::coordinator {
namespace {

namespace fsops = platform::fsops;

std::string ReservedDirOf(const std::string& folder) { return folder + "/" + std::string(kReservedDir); }
std::string MarkerPathOf(const std::string& folder) {
  return ReservedDirOf(folder) + "/" + std::string(kOwnerMarkerFile);
}

bool IsPlainDirectory(const struct stat& st) { return S_ISDIR(st.st_mode); }

// Empty pieces are kept, so "v__1" gives "v", "" and "1", and the parser can reject a missing
// field instead of shifting the next one into its place.
std::vector<std::string_view> SplitUnderscore(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t us = s.find('_', start);
    out.push_back(s.substr(start, us == std::string_view::npos ? std::string_view::npos : us - start));
    if (us == std::string_view::npos) return out;
    start = us + 1;
  }
}

// The rest of the open file fd; path names it in errors.
base::Result<std::string> ReadOpenFile(int fd, const std::string& path) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A FIFO that has a writer but no data yet answers EAGAIN on a non-blocking descriptor; this
    // counts as the end of the content, not as a failure.
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return base::ErrnoError("read " + path, errno);
    out.append(buf, static_cast<size_t>(n));
    // A file reads short only at its end: a one-line marker takes one read.
    if (static_cast<size_t>(n) < sizeof buf) break;
  }
  return out;
}

// Non-blocking, so that a FIFO in the marker's place reads as empty
// instead of holding the caller.
constexpr int kMarkerOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

base::Result<std::string> ReadWholeFile(const std::string& path) {
  fsops::Fd fd(::open(path.c_str(), kMarkerOpenFlags));
  if (!fd.valid()) return base::ErrnoError("open " + path, errno);
  return ReadOpenFile(fd.get(), path);
}

// The reserved directory of folder, opened for reading without following a
// link at either level.
base::Result<fsops::Fd> OpenReservedDir(const std::string& folder) {
  // The reserved directory is opened relative to this descriptor, so both steps concern the same
  // folder even if its path is renamed in between.
  fsops::Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) {
    int err = errno;
    // With these flags a link or a non-directory in the last position fails with ELOOP or ENOTDIR.
    // Both become ErrRootNotNormal, while a missing folder keeps its ENOENT for IsNotExist.
    if (err == ELOOP || err == ENOTDIR) return ErrRootNotNormal;
    return base::ErrnoError("open " + folder, err);
  }
  const std::string reserved(kReservedDir);
  fsops::Fd dir(::openat(root.get(), reserved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) return ErrRootNotNormal;
    return base::ErrnoError("open " + ReservedDirOf(folder), err);
  }
  return dir;
}

}  // namespace

base::Result<struct stat> LstatPath(const std::string& path) {
  // The system calls stop at the first NUL, so a path with one inside would be looked up as a
  // shorter, different path.
  if (path.find('\0') != std::string::npos) return base::ErrnoError("lstat " + path, EINVAL);
  return fsops::StatAt(AT_FDCWD, path, path);
}

// Only ENOENT counts as absent. ENOTDIR, for example from a file in the middle of the path, stays
// an error.
bool IsNotExist(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }

base::Error ValidateNormalDirectory(const std::string& path, const struct stat& info) {
  if (!IsPlainDirectory(info)) return ErrRootNotNormal;
  return {};
}

namespace {
// Looks up name relative to dir; root is the full path used in errors and for the volume lookup.
// The result is the volume UUID, a colon and the inode number, such as "ab-12:77".
base::Result<std::string> RootIdentityOf(int dir, const char* name, const std::string& root) {
  // One statx without following gives both the type and the file number;
  // the health check of every running volume comes here.
  if (root.find('\0') != std::string::npos) return base::ErrnoError("lstat " + root, EINVAL);
  struct statx sx {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &sx) != 0) {
    return base::ErrnoError("lstat " + root, errno);
  }
  if (!S_ISDIR(sx.stx_mode)) return ErrRootNotNormal;
  base::Result<std::string> uuid = platform::VolumeUUIDOfDevice(sx.stx_dev_major, sx.stx_dev_minor, root);
  // A volume without a usable UUID gives an empty string as a success, so callers have to tell an
  // empty identity from a failed lookup.
  if (!uuid.ok() || uuid->empty()) return std::string();
  return *uuid + ":" + std::to_string(sx.stx_ino);
}
}  // namespace

base::Result<std::string> RootIdentity(const std::string& root) { return RootIdentityOf(AT_FDCWD, root.c_str(), root); }

base::Result<std::string> RootIdentityAt(int dir, const std::string& name, const std::string& root) {
  if (name.find('\0') != std::string::npos) return base::ErrnoError("lstat " + root, EINVAL);
  return RootIdentityOf(dir, name.c_str(), root);
}

// Unlike RootIdentity, turns every failure into an empty string, so a missing path and a volume
// without a UUID look the same to the caller.
std::string PlatformRootFileID(const std::string& path) {
  if (path.find('\0') != std::string::npos) return "";
  base::Result<platform::FileIdentity> id = platform::IdentifyFile(path);
  if (!id.ok() || id->volume_uuid.empty()) return "";
  return id->String();
}

// Accepts three stored forms. Against a current "ab-12:77", the stored values "ab-12:77", "77" and
// "5-77" match, while "x-77" does not because its prefix is no number.
bool PlatformRootIdentityMatches(std::string_view stored, std::string_view current) {
  if (stored == current) return true;
  size_t colon = current.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view file_id = current.substr(colon + 1);
  if (!base::ParseUint64(file_id)) return false;
  // The numbers are compared as text, so a stored "077" does not match "77".
  if (base::ParseUint64(stored)) return stored == file_id;
  size_t hyphen = stored.rfind('-');
  if (hyphen == std::string_view::npos || hyphen == 0) return false;
  // The prefix only has to be a number; it is not compared with the volume part of current.
  return stored.substr(hyphen + 1) == file_id && base::ParseUint64(stored.substr(0, hyphen)).has_value();
}

// Takes a bare volume ID, or ID, user and account joined by underscores. "vol1_56_0" gives volume
// vol1, user 56 and account 0; "vol1" gives zeros for both and sets the last field. "vol1_56" and
// "vol1_0_0" are refused, the first for its two pieces, the second because a user must be above
// zero. Trimming drops the line break that the writer appends.
std::optional<VolumeOwnerMarker> ParseVolumeOwnerValue(std::string_view content) {
  std::string_view value = base::TrimUnicodeSpace(content);
  if (value.empty()) return std::nullopt;
  std::vector<std::string_view> parts = SplitUnderscore(value);
  if (parts.size() == 1) return VolumeOwnerMarker{std::string(value), 0, 0, true};
  if (parts.size() != 3 || parts[0].empty()) return std::nullopt;
  std::optional<int64_t> user = base::ParseInt64(parts[1]);
  std::optional<int64_t> account = base::ParseInt64(parts[2]);
  if (!user || !account || *user <= 0 || *account < 0) return std::nullopt;
  return VolumeOwnerMarker{std::string(parts[0]), *user, *account, false};
}

base::Result<std::optional<VolumeOwnerMarker>> ReadVolumeOwner(const std::string& folder) {
  BASE_TRY(struct stat info, LstatPath(folder));
  BASE_RETURN_IF_ERROR(ValidateNormalDirectory(folder, info));
  return ReadVolumeOwnerOfDirectory(folder);
}

// The caller must already know that folder is a plain directory, as only the reserved directory is
// checked here. An empty optional means no marker; a marker that does not parse is
// ErrLocalRootOccupied, so unknown content is not mistaken for an unclaimed folder.
base::Result<std::optional<VolumeOwnerMarker>> ReadVolumeOwnerOfDirectory(const std::string& folder) {
  using Found = std::optional<VolumeOwnerMarker>;
  base::Result<struct stat> reserved = LstatPath(ReservedDirOf(folder));
  if (!reserved.ok()) {
    if (IsNotExist(reserved.error())) return Found();
    return reserved.error();
  }
  if (!IsPlainDirectory(*reserved)) return ErrRootNotNormal;
  base::Result<std::string> content = ReadWholeFile(MarkerPathOf(folder));
  if (!content.ok()) {
    if (IsNotExist(content.error())) return Found();
    return content.error();
  }
  std::optional<VolumeOwnerMarker> marker = ParseVolumeOwnerValue(*content);
  if (!marker) return ErrLocalRootOccupied;
  return marker;
}

namespace {
// A missing folder answers false, like a missing marker; other errors are passed on. Only the
// volume ID is compared, not the user or account.
base::Result<bool> MarkerNames(std::string_view volume_id,
                               const base::Result<std::optional<VolumeOwnerMarker>>& marker) {
  if (!marker.ok()) {
    if (IsNotExist(marker.error())) return false;
    return marker.error();
  }
  return marker->has_value() && (*marker)->VolumeID == volume_id;
}
}  // namespace

base::Result<bool> IsManagedVolumeRoot(std::string_view volume_id, const std::string& folder) {
  return MarkerNames(volume_id, ReadVolumeOwner(folder));
}

base::Result<bool> IsManagedDirectory(std::string_view volume_id, const std::string& folder) {
  return MarkerNames(volume_id, ReadVolumeOwnerOfDirectory(folder));
}

// name below dir and folder must denote the same directory: the fast path uses the first, the
// fallback and the error texts the second.
base::Result<bool> IsManagedDirectoryAt(int dir, const std::string& name, std::string_view volume_id,
                                        const std::string& folder) {
  // One open that follows no link takes the usual marker; what it refuses
  // (a link on the way, a reserved path that is no directory, any other
  // failure) is looked at step by step, which tells the cases apart.
  if (name.find('\0') != std::string::npos) return IsManagedDirectory(volume_id, folder);
  const std::string rel = name + "/" + std::string(kReservedDir) + "/" + std::string(kOwnerMarkerFile);
  base::Result<fsops::Fd> fd = fsops::OpenBeneath(dir, rel, kMarkerOpenFlags, 0, fsops::Links::kRefuse);
  if (!fd.ok()) {
    // ENOENT at any level, be it folder, reserved directory or marker, already settles the answer,
    // so the slower path is not needed.
    if (IsNotExist(fd.error())) return false;
    return IsManagedDirectory(volume_id, folder);
  }
  base::Result<std::string> content = ReadOpenFile(fd->get(), MarkerPathOf(folder));
  if (!content.ok()) return content.error();
  std::optional<VolumeOwnerMarker> marker = ParseVolumeOwnerValue(*content);
  if (!marker) return ErrLocalRootOccupied;
  return marker->VolumeID == volume_id;
}

base::Error WriteVolumeOwnerValue(std::string_view value, const std::string& folder) {
  BASE_TRY(struct stat info, LstatPath(folder));
  if (!IsPlainDirectory(info)) return ErrRootNotNormal;
  const std::string reserved = ReservedDirOf(folder);
  // An existing entry is accepted here whatever its type, which is why the lstat after it has to
  // confirm a plain directory.
  if (::mkdir(reserved.c_str(), 0700) != 0 && errno != EEXIST) return base::ErrnoError("mkdir " + reserved, errno);
  BASE_TRY(struct stat reserved_info, LstatPath(reserved));
  if (!IsPlainDirectory(reserved_info)) return ErrRootNotNormal;
  BASE_TRY(fsops::Fd dir, OpenReservedDir(folder));
  std::string line(value);
  line.push_back('\n');
  base::Error err = fsops::CreateFileNoReplace(dir.get(), std::string(kOwnerMarkerFile), line, 0600);
  // An existing marker is refused even when it holds the same value.
  if (base::ErrnoOf(err) == EEXIST) return ErrLocalRootOccupied;
  return err;
}

base::Error WriteVolumeOwnerFile(std::string_view volume_id, const std::string& folder) {
  return WriteVolumeOwnerValue(volume_id, folder);
}

base::Error WriteVolumeOwnerIdentity(std::string_view volume_id, const VolumeOwnerIdentity& owner,
                                     const std::string& folder) {
  // These are the ranges ParseVolumeOwnerValue accepts, so what is written can be read back.
  // volume_id must hold no underscore, since the parser splits on it.
  if (owner.UserID <= 0 || owner.AccountID < 0) return base::NewError("invalid volume owner identity");
  return WriteVolumeOwnerValue(fmt::format("{}_{}_{}", volume_id, owner.UserID, owner.AccountID), folder);
}

// Clears an old marker of any content, then lets write create the new one. A missing reserved
// directory or marker goes straight to write.
base::Error RepairVolumeOwner(std::string_view volume_id, const std::string& folder, const VolumeOwnerWriter& write) {
  base::Result<struct stat> reserved = LstatPath(ReservedDirOf(folder));
  if (!reserved.ok() && !IsNotExist(reserved.error())) return reserved.error();
  if (reserved.ok()) {
    if (!IsPlainDirectory(*reserved)) return ErrLocalRootOccupied;
    const std::string marker_path = MarkerPathOf(folder);
    base::Result<struct stat> marker = LstatPath(marker_path);
    if (!marker.ok() && !IsNotExist(marker.error())) return marker.error();
    if (marker.ok()) {
      // Directories and links in the marker's place are left untouched and reported as occupied.
      if (S_ISDIR(marker->st_mode) || S_ISLNK(marker->st_mode)) return ErrLocalRootOccupied;
      // The removal comes first because creation refuses an existing marker. If write then fails,
      // the old marker is already gone.
      if (::unlink(marker_path.c_str()) != 0) return base::ErrnoError("remove " + marker_path, errno);
    }
  }
  return write(volume_id, folder);
}

base::Result<bool> IsEmptyDir(const std::string& path) { return fsops::IsEmptyDir(path); }

// info must be the lstat result of path. A directory that cannot be listed counts as not empty.
bool IsPlainEmptyDir(const struct stat& info, const std::string& path) {
  if (ValidateNormalDirectory(path, info)) return false;
  base::Result<bool> empty = IsEmptyDir(path);
  return empty.ok() && *empty;
}

bool IsPlainEmptyDirFromPath(const std::string& path) {
  base::Result<struct stat> info = LstatPath(path);
  return info.ok() && IsPlainEmptyDir(*info, path);
}

// True only for a folder whose sole entry is the reserved directory, which in turn holds just the
// marker naming volume_id. One more file at either level, or a failed read, gives false.
bool HasOnlyOwnerMarker(std::string_view volume_id, const std::string& folder) {
  base::Result<std::vector<fsops::DirEntry>> top = fsops::ReadDir(folder);
  if (!top.ok() || top->size() != 1 || (*top)[0].name != kReservedDir || (*top)[0].type != S_IFDIR) return false;
  base::Result<std::vector<fsops::DirEntry>> inner = fsops::ReadDir(ReservedDirOf(folder));
  if (!inner.ok() || inner->size() != 1 || (*inner)[0].name != kOwnerMarkerFile || (*inner)[0].type == S_IFDIR) {
    return false;
  }
  base::Result<bool> managed = IsManagedVolumeRoot(volume_id, folder);
  return managed.ok() && *managed;
}

}  // namespace orveldrive::coordinator
