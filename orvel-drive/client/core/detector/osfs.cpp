/*
 * Answers questions about single paths with direct system calls: metadata, a content hash, and
 * whether a name is present byte for byte. Stat and HashFile start from the same lstat helper, so
 * a final symbolic link is judged as a link, while the identity that Stat adds belongs to its
 * target. The free ExactPathExists puts the exact-name question to an FS that may not support it.
 */
#include "orvel-drive/client/core/detector/osfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/crypto.h"
#include "base/io.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"

namespace orveldrive::detector {

namespace fp = platform::filepath;

namespace {

// A std::string may hold a NUL, but c_str() ends there for the system: "a\0b" would silently probe
// "a".
bool HasNul(const std::string& p) { return p.find('\0') != std::string::npos; }

base::Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (HasNul(path)) return base::ErrnoError("lstat " + path, EINVAL);
  if (::lstat(path.c_str(), &st) != 0) return base::ErrnoError("lstat " + path, errno);
  return st;
}

}  // namespace

std::string StableFileID(const std::string& path) {
  if (HasNul(path)) return "";
  // O_PATH needs no read permission on the entry and does not wait on a pipe. Without O_NOFOLLOW
  // the final link is followed, so a dangling one yields "".
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return "";
  platform::fsops::Fd owned(fd);
  auto id = platform::fsops::IdentifyFd(owned.get());
  return id ? id->String() : "";
}

base::Result<StatResult> OSFS::Stat(const std::string& abs_path) {
  auto st = Lstat(abs_path);
  if (!st) {
    // Below a file (a folder replaced by a file) nothing can exist either.
    if (const int e = base::ErrnoOf(st.error()); e == ENOENT || e == ENOTDIR) return StatResult{};
    return st.error();
  }
  StatResult r;
  r.Exists = true;
  r.IsDir = S_ISDIR(st->st_mode);
  r.IsSymlink = S_ISLNK(st->st_mode);
  r.Size = st->st_size;
  // Widened before the multiplication; 2 s and 5 ns give 2000000005.
  r.MtimeNs = int64_t(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec;
  r.PlatformFileID = StableFileID(abs_path);
  return r;
}

base::Result<std::string> OSFS::HashFile(const std::string& abs_path) {
  BASE_TRY(auto st, Lstat(abs_path));
  // Refuses a link even when its target is a regular file, since lstat describes the link itself.
  if (!S_ISREG(st.st_mode)) return ErrUnsupportedLocalFileType;
  // Non-blocking open and a second type check: an entry swapped for a pipe
  // after the lstat must not block the detector.
  int fd = ::open(abs_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::ErrnoError("open " + abs_path, errno);
  platform::fsops::Fd file(fd);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return base::ErrnoError("fstat " + abs_path, errno);
  if (!S_ISREG(opened.st_mode)) return ErrUnsupportedLocalFileType;
  base::Sha256Hasher h;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read " + abs_path, errno);
    }
    if (n == 0) break;
    // A read may return less than the buffer holds; only the first n bytes are new.
    h.Update(std::string_view(buf.data(), size_t(n)));
  }
  return base::HexEncode(h.Finish());
}

base::Result<bool> OSFS::ExactPathExists(const std::string& abs_path) {
  if (HasNul(abs_path)) return base::ErrnoError("open " + abs_path, EINVAL);
  std::string p = fp::Clean(abs_path);
  std::vector<std::string> elems;
  for (;;) {
    std::string parent = fp::Dir(p);
    if (parent == p) break;
    // Collected deepest first: "/a/b" gives {"b", "a"} and leaves p at "/", hence the reverse walk
    // below.
    elems.push_back(fp::Base(p));
    p = parent;
  }
  std::string dir = p;  // "/" (or "." for a relative path)
  for (auto it = elems.rbegin(); it != elems.rend(); ++it) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      // ENOTDIR stays an error here, whereas Stat reports such a path as absent.
      if (errno == ENOENT) return false;
      return base::ErrnoError("open " + dir, errno);
    }
    bool found = false;
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      if (*it == e->d_name) {
        found = true;
        break;
      }
    }
    // Saved before closedir, which may overwrite errno.
    int read_err = found ? 0 : errno;
    ::closedir(d);
    if (read_err != 0) return base::ErrnoError("readdirent " + dir, read_err);
    if (!found) return false;
    dir = fp::Join({dir, *it});
  }
  return true;
}

base::Result<bool> FS::IsEmptyDirectory(const std::string& abs_path) {
  auto entries = platform::fsops::ReadDir(abs_path);
  if (!entries.ok()) return entries.error();
  return entries->empty();
}

ExactPathAnswer ExactPathExists(FS& fs, const std::string& abs_path) {
  auto* exact = dynamic_cast<ExactPather*>(&fs);
  if (exact == nullptr) return {};
  auto r = exact->ExactPathExists(abs_path);
  // A failed probe still counts as supported, so the caller can tell it from an FS without the
  // capability.
  if (!r) return {false, true, r.error()};
  return {*r, true, {}};
}

}  // namespace orveldrive::detector
