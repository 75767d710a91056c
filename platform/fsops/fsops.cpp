#include "platform/fsops/fsops.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string_view>

#include "base/io.h"

namespace platform::fsops {

int Fd::Close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<Fd> OpenDir(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), (flags == 0 ? O_PATH : flags) | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  return Fd(fd);
}

base::Result<Fd> OpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* p = rel.empty() ? "." : rel.c_str();
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, p, &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    int err = errno;
    // EAGAIN: a concurrent rename raced the ".." check; the walk is safe to
    // repeat. EINTR: interrupted.
    if ((err == EAGAIN || err == EINTR) && attempt < 32) continue;
    if (err == EXDEV) {
      return base::WrapWithText("open " + rel + ": path resolves outside its root",
                                {base::ErrnoError("openat2", err)});
    }
    return base::ErrnoError("open " + rel, err);
  }
}

base::Result<ParentHandle> OpenParentBeneath(int dirfd, const std::string& rel, bool readable) {
  std::string parent = ".";
  std::string name = rel;
  if (size_t i = rel.rfind('/'); i != std::string::npos) {
    parent = rel.substr(0, i);
    name = rel.substr(i + 1);
  }
  if (name.empty() || name == "." || name == "..") {
    return base::ErrnoError("open parent of " + rel, EINVAL);
  }
  BASE_TRY(Fd dir, OpenBeneath(dirfd, parent, (readable ? O_RDONLY : O_PATH) | O_DIRECTORY));
  return ParentHandle{std::move(dir), std::move(name)};
}

base::Result<struct stat> StatAt(int dir, const std::string& name, const std::string& display) {
  struct stat st {};
  int rc = name.empty() ? ::fstat(dir, &st) : ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return base::ErrnoError("lstat " + display, errno);
  return st;
}

base::Error RenameNoReplace(int old_dir, const std::string& old_name, int new_dir, const std::string& new_name) {
  if (::renameat2(old_dir, old_name.c_str(), new_dir, new_name.c_str(), RENAME_NOREPLACE) != 0) {
    return base::ErrnoError("rename " + old_name + " " + new_name, errno);
  }
  return {};
}

base::Error FullSync(int fd) {
  if (::fsync(fd) != 0) return base::ErrnoError("fsync", errno);
  return {};
}

base::Result<FileIdentity> IdentifyFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::ErrnoError("fstat", errno);
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(link, buf, PATH_MAX);
  if (n < 0) return base::ErrnoError("readlink " + std::string(link), errno);
  std::string path(buf, static_cast<size_t>(n));
  if (path.empty() || path[0] != '/') return base::ErrnoError("identify descriptor: no path", ENOENT);
  // The path is only a way to the platform's volume rules; the object
  // behind it must still be the descriptor's.
  struct stat at {};
  if (::lstat(path.c_str(), &at) != 0) return base::ErrnoError("lstat " + path, errno);
  if (at.st_dev != st.st_dev || at.st_ino != st.st_ino) {
    return base::ErrnoError("identify descriptor: " + path + " moved", ESTALE);
  }
  BASE_TRY(FileIdentity id, IdentifyFile(path));
  if (id.file_id != st.st_ino) return base::ErrnoError("identify descriptor: " + path + " moved", ESTALE);
  return id;
}

base::Error MkdirAll(const std::string& path, mode_t mode) {
  std::string prefix;
  for (std::string_view rest = path; !rest.empty();) {
    size_t slash = rest.find('/', 1);
    prefix += rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (prefix == "/") continue;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return base::ErrnoError("mkdir " + prefix, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::ErrnoError("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return base::ErrnoError("mkdir " + path, ENOTDIR);
  return {};
}

}  // namespace platform::fsops
