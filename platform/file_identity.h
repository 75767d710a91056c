// Stable file identity: "<32 hex volume UUID>:<decimal file id>".
//
// The volume UUID names the file system holding the file; the file id is
// a number the file keeps across renames within the volume, and that no
// other file takes after it, as the file ids of the product's own platform
// behave. Linux hands a freed inode number to the next new file at once,
// so where the file system keeps birth times and the inode number fits 32
// bits, the file id carries both: bit 63 set, 31 bits folded from the
// birth time, then the inode number (FileIDOf). Elsewhere it is the inode
// number alone.
//
// On Linux the UUID is the file system's own UUID when the block device is
// listed under /dev/disk/by-uuid; otherwise (tmpfs, overlay, containers) a
// stable UUID is derived from the file system id and device numbers.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

struct FileIdentity {
  std::string volume_uuid;  // 32 lower-case hex digits
  uint64_t file_id = 0;

  // "<volume_uuid>:<file_id>"
  std::string String() const;
};

// The file id of the file a statx call described; it asked for STATX_INO
// and STATX_BTIME.
uint64_t FileIDOf(const struct ::statx& sx);
// The inode number a file id was made from.
uint64_t InodeOfFileID(uint64_t file_id);

// Identity of the file at path; symbolic links are not followed.
base::Result<FileIdentity> IdentifyFile(const std::string& path);

// The volume UUID of the file system holding path.
base::Result<std::string> VolumeUUID(const std::string& path);
// The same for a file already known to be on the device dev_major:dev_minor
// (statx's stx_dev_*), path naming it; kept per device after the first
// call, so it costs no system call after that.
base::Result<std::string> VolumeUUIDOfDevice(uint32_t dev_major, uint32_t dev_minor, const std::string& path);

// Reads the form "<32 hex>:<decimal>"; false when text is not in it.
bool ParseFileIdentity(std::string_view text, FileIdentity* out);

// The calling code's door to identities, so tests can hand in a fake.
class FileIdentifier {
 public:
  virtual ~FileIdentifier() = default;
  virtual base::Result<FileIdentity> Identify(const std::string& path) = 0;
};
// The real file system.
FileIdentifier& SystemFileIdentifier();

}  // namespace platform
