// The applier's door to the local disk: every file operation that applying
// a remote change performs goes through LocalFS.
//
// NewOSLocalFS builds the one implementation. It is confined to a sandbox
// root (the sync root, which holds every volume folder and the conflict
// area): each call opens a handle of the root and resolves its paths
// beneath it, so no path text, ".." or symbolic link can make it touch
// anything outside. Paths outside the root are refused before any disk
// access; a ".." above the root, an absolute symbolic link or a link whose
// target lies outside fail during resolution. Links that stay inside are
// followed in intermediate components; Lstat, Remove, Rename and the hard
// link act on a final link itself, opening a file follows it.
//
// Nothing is published by overwriting where a call says "no replace":
// exclusive create, hard link and exclusive rename fail when the name is
// taken, so the loser of a race gets an error and nothing is lost.
//
// The object holds no handle, cache or lock; any number of threads may use
// it at once. Mutual exclusion on paths is the callers' business.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/sentinel.h"

namespace orveldrive::applier {

inline const base::Error ErrDirectoryNotEmpty = base::NewSentinel("applier: directory not empty");
inline const base::Error ErrConflictBackupExists = base::NewSentinel("applier: conflict backup already exists");
inline const base::Error ErrConflictSourceChanged =
    base::NewSentinel("applier: local file changed while its conflict copy was made");

enum class FileKind { kRegular, kDirectory, kSymlink, kOther };

// What Lstat reports of a path itself.
struct FileInfo {
  FileKind kind = FileKind::kOther;
  uint32_t perm = 0;  // permission bits
  int64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t dev = 0;  // equal dev and ino: the same file
  uint64_t ino = 0;
  bool IsDir() const { return kind == FileKind::kDirectory; }
  bool IsRegular() const { return kind == FileKind::kRegular; }
  bool IsSymlink() const { return kind == FileKind::kSymlink; }
};

struct LocalFingerprintResult {
  bool exists = false;
  int64_t size = 0;
  std::string hash;  // lower-case hex SHA-256; empty for a directory
};

// All paths are absolute local paths under the sandbox root; anything else
// is refused.
class LocalFS {
 public:
  virtual ~LocalFS() = default;
  // Creates dst's missing parents and renames tmp over dst in one step,
  // replacing a file that stands there.
  virtual base::Error AtomicReplace(const std::string& tmp_path, const std::string& dst_path) = 0;
  // Copies src into a new file at dst, creating missing parents; never
  // replaces: an existing dst gives ErrConflictBackupExists. A src changed
  // while it was read gives ErrConflictSourceChanged and no copy.
  virtual base::Error CopyFile(const std::string& src, const std::string& dst) = 0;
  // Absent: {false, 0, ""}; directory: {true, 0, ""}; file: its size and digest.
  virtual base::Result<LocalFingerprintResult> LocalFingerprint(const std::string& path) = 0;
  // Modification time of the path itself; 0 when it cannot be inspected.
  virtual int64_t LocalMtimeNs(const std::string& path) = 0;
  // The path itself; a missing path gives an error with errno ENOENT.
  virtual base::Result<FileInfo> Lstat(const std::string& path) = 0;
  // Creates the directory and its missing parents (0755).
  virtual base::Error MkdirAll(const std::string& path) = 0;
  // Stable identity text of the path; empty when unknown or absent.
  virtual std::string PlatformFileID(const std::string& path) = 0;
  // Removes a file, a symbolic link or an empty directory; a missing path
  // is success; a non-empty directory gives ErrDirectoryNotEmpty.
  virtual base::Error Remove(const std::string& path) = 0;
  // Moves a path, creating the missing parents of new_path.
  virtual base::Error Rename(const std::string& old_path, const std::string& new_path) = 0;
};

// Optional capabilities; callers discover them with dynamic_cast.

// Publishes a prepared file under a new name without replacing anything.
class NoReplaceInstaller {
 public:
  virtual ~NoReplaceInstaller() = default;
  virtual base::Error InstallFileNoReplace(const std::string& src, const std::string& dst) = 0;
};

// Moves a whole directory to a place that must not exist yet; with a
// non-empty expected identity the source must still carry it.
class DirectoryMover {
 public:
  virtual ~DirectoryMover() = default;
  virtual base::Error MoveDirectoryNoReplace(const std::string& src, const std::string& dst,
                                             const std::string& expected_identity) = 0;
};

// Moves a path to a name that must not exist yet, creating the missing
// parents of new_path; a taken name fails with errno EEXIST.
class NoReplaceRenamer {
 public:
  virtual ~NoReplaceRenamer() = default;
  virtual base::Error RenameNoReplace(const std::string& old_path, const std::string& new_path) = 0;
};

// Swaps two existing files in one step: each path then holds what the
// other held; a missing path fails with errno ENOENT and changes nothing.
class Exchanger {
 public:
  virtual ~Exchanger() = default;
  virtual base::Error Exchange(const std::string& a, const std::string& b) = 0;
};

// Sets the permission bits of a regular file.
class PermissionSetter {
 public:
  virtual ~PermissionSetter() = default;
  virtual base::Error SetPermissions(const std::string& path, uint32_t perm) = 0;
};

// Chooses and claims the conflict root among candidate paths.
class ConflictRootPreparer {
 public:
  virtual ~ConflictRootPreparer() = default;
  virtual base::Result<std::string> PrepareConflictRoot(const std::vector<std::string>& candidates) = 0;
};

// The root-confined file system of a sandbox root (made absolute and
// cleaned). It also offers the five capabilities above.
std::shared_ptr<LocalFS> NewOSLocalFS(const std::string& sandbox_root);

// NewOSLocalFS(sandbox_root) and its PrepareConflictRoot.
base::Result<std::string> PrepareConflictRoot(const std::string& sandbox_root,
                                              const std::vector<std::string>& candidates);

// The first line of the conflict-root owner marker.
inline constexpr std::string_view kConflictRootMarkerHeader = "orvel-drive-conflict-root-v1";
// Whether marker content proves ownership: the header line, one non-empty
// identity line, a final line feed, nothing else.
bool ConflictRootMarkerValid(std::string_view content);

}  // namespace orveldrive::applier
