#include "orvel-drive/client/core/syncer/reconcile_fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <limits>

#include "base/io.h"
#include "platform/file_identity.h"
#include "platform/fsops/fsops.h"

namespace orveldrive::syncer {

namespace {

// The status of name in the directory dirfd, a final symbolic link not
// followed, with what a file's identity is made of.
int StatAt(int dirfd, const char* name, struct ::statx& sx) {
  return ::statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx);
}

// The volume UUID of the device the walk is on, asked once per walk (a
// mount point below the root changes it).
struct DeviceUUID {
  uint32_t major = 0, minor = 0;
  bool known = false;
  std::string uuid;  // empty when it could not be had

  const std::string& Of(const struct ::statx& sx, const std::string& path) {
    if (!known || sx.stx_dev_major != major || sx.stx_dev_minor != minor) {
      major = sx.stx_dev_major;
      minor = sx.stx_dev_minor;
      known = true;
      auto got = platform::VolumeUUIDOfDevice(major, minor, path);
      uuid = got ? std::move(*got) : std::string();
    }
    return uuid;
  }
};

ReconcileFileInfo InfoOf(std::string name, const struct ::statx& sx, const std::string& path, DeviceUUID& dev) {
  ReconcileFileInfo info{std::move(name), static_cast<int64_t>(sx.stx_size), sx.stx_mode,
                         static_cast<int64_t>(sx.stx_mtime.tv_sec) * 1'000'000'000 + sx.stx_mtime.tv_nsec, {}};
  if (const std::string& uuid = dev.Of(sx, path); !uuid.empty()) {
    char id[24];
    auto [end, ec] = std::to_chars(id, id + sizeof id, platform::FileIDOf(sx));
    info.platform_file_id.reserve(uuid.size() + 1 + static_cast<size_t>(end - id));
    info.platform_file_id.append(uuid).append(1, ':').append(id, end);
  }
  return info;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Walks the open directory dir, whose path is in path. path is the one
// buffer of the whole walk: each entry's name is appended for its visit and
// cut off again, and subdirectories are opened relative to their parent, so
// no entry costs a path resolution from the root.
base::Error WalkOpenDir(platform::fsops::DirStream& dir, std::string& path, const ReconcileFS::SkipDirFunc& skip_dir,
                        const ReconcileFS::FileFunc& fn, const ReconcileFS::DirFunc& dir_fn, DeviceUUID& dev) {
  auto entries = dir.Read(std::numeric_limits<size_t>::max());
  if (!entries.ok()) return entries.error();
  std::sort(entries->begin(), entries->end(),
            [](const platform::fsops::DirEntry& a, const platform::fsops::DirEntry& b) { return a.name < b.name; });
  const size_t base_len = path.size();
  if (path.empty() || path.back() != '/') path.push_back('/');
  const size_t name_at = path.size();
  base::Error result;
  for (const platform::fsops::DirEntry& e : *entries) {
    path.resize(name_at);
    path += e.name;
    mode_t type = e.type;
    struct ::statx sx {};
    bool have_stat = false;
    if (type == 0 || type == S_IFREG) {
      // The listed type may be stale or missing: a regular file's status
      // is read anyway, and decides.
      if (StatAt(dir.fd(), e.name.c_str(), sx) != 0) {
        // Removed since the listing: it is simply not there any more.
        if (errno == ENOENT) continue;
        result = base::ErrnoError("lstat " + path, errno);
        break;
      }
      type = sx.stx_mode & S_IFMT;
      have_stat = true;
    }
    if (type == S_IFDIR) {
      if (skip_dir && skip_dir(path)) continue;
      if (dir_fn) {
        result = dir_fn(path, ReconcileFileInfo{e.name, 0, S_IFDIR, 0, {}});
        if (result) break;
      }
      auto sub = platform::fsops::DirStream::OpenAt(dir.fd(), e.name.c_str(), path);
      if (!sub.ok() && base::ErrnoOf(sub.error()) == ENOENT) continue;  // removed since the listing
      result = sub.ok() ? WalkOpenDir(*sub, path, skip_dir, fn, dir_fn, dev) : sub.error();
    } else if (type == S_IFREG && have_stat) {
      result = fn(path, InfoOf(e.name, sx, path, dev));
    }
    if (result) break;
  }
  path.resize(base_len);
  return result;
}

}  // namespace

bool OSReconcileFS::Exists(const std::string& abs_path) {
  struct stat st;
  return ::fstatat(AT_FDCWD, abs_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

base::Error OSReconcileFS::WalkFiles(const std::string& root, const SkipDirFunc& skip_dir, const FileFunc& fn,
                                     const DirFunc& dir_fn) {
  struct ::statx sx {};
  if (StatAt(AT_FDCWD, root.c_str(), sx) != 0) return base::ErrnoError("lstat " + root, errno);
  if (S_ISDIR(sx.stx_mode)) {
    if (skip_dir && skip_dir(root)) return {};
    auto dir = platform::fsops::DirStream::Open(root);
    if (!dir.ok()) return dir.error();
    std::string path = root;
    DeviceUUID dev;
    return WalkOpenDir(*dir, path, skip_dir, fn, dir_fn, dev);
  }
  if (S_ISREG(sx.stx_mode)) {
    DeviceUUID dev;
    return fn(root, InfoOf(BaseName(root), sx, root, dev));
  }
  return {};
}

}  // namespace orveldrive::syncer
