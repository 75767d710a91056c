// The Linux mount table and bind mounts.
//
// `ParseMountInfo` reads /proc/<pid>/mountinfo field for field (octal
// escapes in paths undone). A mountinfo line names the device, not the
// directory a bind mount shows, so `BindSource` derives that directory
// from the entry's root within its file system and another mount of the
// same device.
//
// The operations act on the calling process's mount namespace; they need
// the right to mount there (root, or a user namespace of one's own).
// Everything here is safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace platform::mounts {

// One line of mountinfo.
struct MountInfo {
  int64_t id = 0;
  int64_t parent_id = 0;
  std::string device;  // "major:minor"
  std::string root;    // the directory of the file system mounted here
  std::string target;  // the mount point
  std::string options;
  std::vector<std::string> optional_fields;
  std::string fs_type;
  std::string source;  // the mount source field (a device or a name)
  std::string super_options;
};

base::Result<std::vector<MountInfo>> ParseMountInfo(std::string_view text);
// The calling process's table.
base::Result<std::vector<MountInfo>> ReadMountInfo();

// The directory a mount shows: for an entry whose root is not "/" (a bind
// mount), the mount point of the other mount of the same device whose root
// is the closest parent of (or equal to) the entry's root (the earliest of
// equals), joined with the rest of the root; otherwise, or with no such
// mount, the mount source field.
std::string BindSource(const std::vector<MountInfo>& table, const MountInfo& entry);

// mount(source, target, MS_BIND).
base::Error Bind(const std::string& source, const std::string& target);
// umount2(target, UMOUNT_NOFOLLOW).
base::Error Unmount(const std::string& target);
// Whether the two paths (links followed) name one file: same st_dev and st_ino.
base::Result<bool> SameFile(const std::string& first, const std::string& second);

}  // namespace platform::mounts
