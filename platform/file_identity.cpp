/*
 * Turns a path into a volume UUID paired with a file id. IdentifyFile makes one statx call, builds
 * the file id from its inode number and birth time, and passes the device numbers to
 * VolumeUUIDOfDevice. That tries a per-device cache, then the by-uuid listing, and last a hash
 * over the statfs file system id and the device numbers. The cache is shared between threads under
 * a mutex. ParseFileIdentity reads back the text that String writes.
 */
#include "platform/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/crypto.h"
#include "base/io.h"

namespace platform {

namespace {

bool IsHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A dashed UUID of 36 characters becomes 32 hex digits. "1A2B-3C4D" leaves only 8, so it is
// hashed, with its dash and capitals as given; changing the prefix or the cut would give such
// volumes a new identity.
std::string Normalise(std::string uuid) {
  std::string out;
  for (char c : uuid) {
    if (c == '-') continue;
    out.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  }
  if (IsHex32(out)) return out;
  // Short ids (FAT, NTFS) are widened into a stable UUID of their own.
  return base::Sha256Hex("orvel-volume-id:" + uuid).substr(0, 32);
}

// The UUID /dev/disk/by-uuid lists for a device; empty when none.
std::string LookupByUUID(dev_t dev) {
  std::error_code ec;
  // With the error_code overload a missing directory gives an empty loop, not an exception, and
  // the caller falls back to statfs.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/disk/by-uuid", ec)) {
    struct stat st {};
    // stat follows the listed link to the device node, and st_rdev is the device that node stands
    // for; st_dev would be the file system the node itself lives on.
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) {
      return Normalise(entry.path().filename().string());
    }
  }
  return "";
}

}  // namespace

std::string FileIdentity::String() const { return volume_uuid + ":" + std::to_string(file_id); }

base::Result<std::string> VolumeUUIDOfDevice(uint32_t dev_major, uint32_t dev_minor, const std::string& path) {
  // Per device: the by-uuid listing or the derived UUID, both fixed while
  // the file system is mounted.
  static std::mutex mu;
  static std::map<dev_t, std::string> known;
  const dev_t dev = makedev(dev_major, dev_minor);
  {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = known.find(dev); it != known.end()) return it->second;
  }
  std::string uuid = LookupByUUID(dev);
  if (uuid.empty()) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) {
      // A dangling symbolic link cannot be followed by statfs; its directory can.
      std::string dir = std::filesystem::path(path).parent_path().string();
      if (dir.empty() || ::statfs(dir.c_str(), &fs) != 0) return base::ErrnoError("statfs " + path, errno);
    }
    int fsid[2];
    static_assert(sizeof(fs.f_fsid) == sizeof(fsid));
    std::memcpy(fsid, &fs.f_fsid, sizeof(fsid));
    std::string seed = "orvel-fs:" + std::to_string(fsid[0]) + ":" + std::to_string(fsid[1]) + ":" +
                       std::to_string(dev_major) + ":" + std::to_string(dev_minor) + ":" + std::to_string(fs.f_type);
    uuid = base::Sha256Hex(seed).substr(0, 32);
  }
  // The lock was released during the lookup, so two threads may get here for one device; emplace
  // keeps the first entry. Failures return earlier and are not cached, so a later call tries
  // again.
  std::lock_guard<std::mutex> lock(mu);
  known.emplace(dev, uuid);
  return uuid;
}

base::Result<std::string> VolumeUUID(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &sx) != 0) {
    return base::ErrnoError("statx " + path, errno);
  }
  return VolumeUUIDOfDevice(sx.stx_dev_major, sx.stx_dev_minor, path);
}

namespace {
// Marks an id that carries birth time bits, which tells InodeOfFileID to mask them off.
constexpr uint64_t kFoldedFileID = uint64_t{1} << 63;
}  // namespace

uint64_t FileIDOf(const struct ::statx& sx) {
  // The kernel clears STATX_BTIME in stx_mask when it has no birth time. Inode 0xffffffff is still
  // folded; one higher needs a 33rd bit and is returned as it is.
  if ((sx.stx_mask & STATX_BTIME) == 0 || sx.stx_ino > 0xffffffffu) return sx.stx_ino;
  // One round of splitmix64 over the birth time spreads nearby times over
  // the 31 bits kept.
  uint64_t z = static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec;
  z += 0x9e3779b97f4a7c15u;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  z ^= z >> 31;
  // z >> 33 leaves 31 bits, which land in bits 32 to 62, between the mark and the inode number.
  // Other mixing steps would give existing files new ids.
  return kFoldedFileID | ((z >> 33) << 32) | sx.stx_ino;
}

uint64_t InodeOfFileID(uint64_t file_id) {
  return (file_id & kFoldedFileID) != 0 ? (file_id & 0xffffffffu) : file_id;
}

base::Result<FileIdentity> IdentifyFile(const std::string& path) {
  struct statx sx {};
  // One call supplies inode, birth time and device, so they describe the same file even if the
  // path is replaced meanwhile.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0) {
    return base::ErrnoError("statx " + path, errno);
  }
  BASE_TRY(std::string uuid, VolumeUUIDOfDevice(sx.stx_dev_major, sx.stx_dev_minor, path));
  return FileIdentity{std::move(uuid), FileIDOf(sx)};
}

bool ParseFileIdentity(std::string_view text, FileIdentity* out) {
  auto colon = text.find(':');
  // Also rejects a missing colon, and guarantees the 33 characters that substr(33) below relies
  // on.
  if (colon != 32 || !IsHex32(text.substr(0, 32))) return false;
  std::string_view num = text.substr(33);
  if (num.empty()) return false;
  uint64_t id = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), id);
  // from_chars reports overflow in ec and takes no sign for an unsigned type; the pointer check
  // refuses trailing text such as "1x". out is written only after this, so a failed parse leaves
  // it unchanged.
  if (ec != std::errc() || p != num.data() + num.size()) return false;
  out->volume_uuid = std::string(text.substr(0, 32));
  out->file_id = id;
  return true;
}

namespace {
class SystemIdentifier final : public FileIdentifier {
 public:
  base::Result<FileIdentity> Identify(const std::string& path) override { return IdentifyFile(path); }
};
}  // namespace

FileIdentifier& SystemFileIdentifier() {
  // Never deleted, so the reference stays valid while other statics are destroyed at exit.
  static SystemIdentifier* s = new SystemIdentifier();
  return *s;
}

}  // namespace platform
