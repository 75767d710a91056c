#include "orvel-drive/client/core/syncer/reconcile_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/io.h"

namespace orveldrive::syncer {

namespace {

ReconcileFileInfo InfoOf(std::string name, const struct stat& st) {
  return {std::move(name), static_cast<int64_t>(st.st_size), st.st_mode,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The names in the directory at path, sorted by bytes. The directory is
// opened without following a final link, so a directory swapped for a link
// after its status was read is not walked into.
base::Error ReadNames(const std::string& path, std::vector<std::string>& names, int& dir_fd) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return base::ErrnoError("readdir " + path, e);
  }
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int e = errno;
  if (e != 0) {
    ::closedir(dir);
    return base::ErrnoError("readdir " + path, e);
  }
  std::sort(names.begin(), names.end());
  dir_fd = ::dup(::dirfd(dir));
  ::closedir(dir);
  if (dir_fd < 0) return base::ErrnoError("readdir " + path, errno);
  return {};
}

base::Error WalkDir(const std::string& path, const ReconcileFS::SkipDirFunc& skip_dir,
                    const ReconcileFS::FileFunc& fn) {
  if (skip_dir && skip_dir(path)) return {};
  std::vector<std::string> names;
  int fd = -1;
  if (base::Error err = ReadNames(path, names, fd)) return err;
  base::Error result;
  for (const std::string& name : names) {
    struct stat st;
    std::string child = Join(path, name);
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = base::ErrnoError("lstat " + child, errno);
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      result = WalkDir(child, skip_dir, fn);
    } else if (S_ISREG(st.st_mode)) {
      result = fn(child, InfoOf(name, st));
    }
    if (result) break;
  }
  ::close(fd);
  return result;
}

}  // namespace

bool OSReconcileFS::Exists(const std::string& abs_path) {
  struct stat st;
  return ::fstatat(AT_FDCWD, abs_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

base::Error OSReconcileFS::WalkFiles(const std::string& root, const SkipDirFunc& skip_dir, const FileFunc& fn) {
  struct stat st;
  if (::fstatat(AT_FDCWD, root.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::ErrnoError("lstat " + root, errno);
  }
  if (S_ISDIR(st.st_mode)) return WalkDir(root, skip_dir, fn);
  if (S_ISREG(st.st_mode)) return fn(root, InfoOf(BaseName(root), st));
  return {};
}

}  // namespace orveldrive::syncer
