/*
 * Turns Linux descriptor-based system calls into functions that hand back an owned Fd, a value or
 * an error built from errno. Confined opens go through openat2 or a component-by-component
 * O_NOFOLLOW walk, and later steps act on a single name relative to the parent descriptor so
 * obtained. Durable creation keeps a fixed order: write, flush the file, link the name, flush the
 * directory. ReadEntries lists a whole directory for ReadDir, ReadDirAt and RemoveTree, while
 * DirStream keeps a buffer and position between reads. The only process-wide state is the atomic
 * observer that FullSync calls before flushing.
 */
#include "platform/fsops/fsops.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>
#include <string_view>

#include "base/crypto.h"
#include "base/failpoint.h"
#include "base/io.h"

namespace platform::fsops {

// The number is forgotten even when close fails, because Linux has usually released it by then and
// a second close could hit a descriptor another thread has just opened. Calling this again returns
// 0.
int Fd::Close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

// Drops any close error, and the destructor and move assignment come through here. A caller that
// must learn of a late write error calls Close first.
void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<Fd> OpenDir(const std::string& path, int flags) {
  // O_RDONLY is 0 on Linux, so passing it alone also selects O_PATH. O_RDONLY | O_DIRECTORY is
  // nonzero and yields a handle that can be listed or flushed.
  int fd = ::open(path.c_str(), (flags == 0 ? O_PATH : flags) | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  return Fd(fd);
}

base::Result<Fd> OpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode, Links links) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 answers EINVAL to a nonzero mode when nothing is to be created, where open would
  // ignore it. A plain O_RDONLY open therefore sends 0.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // Magic links, such as those under /proc/self/fd, jump straight to an object instead of being
  // walked as a path, so they are refused separately.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (links == Links::kRefuse) how.resolve |= RESOLVE_NO_SYMLINKS;
  // An empty path would fail with ENOENT, so it is turned into "." to mean dirfd itself.
  const char* p = rel.empty() ? "." : rel.c_str();
  // Attempts 0 to 31 may be repeated, which bounds the loop at 33 calls before EAGAIN or EINTR is
  // returned as an error.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, p, &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    int err = errno;
    // EAGAIN: a concurrent rename raced the ".." check; the walk is safe to
    // repeat. EINTR: interrupted.
    if ((err == EAGAIN || err == EINTR) && attempt < 32) continue;
    // The errno node stays underneath as the cause, so the clearer text does not cost callers the
    // EXDEV code.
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
  // Splitting at the last slash gives "a/b" and "c" for "a/b/c", and "." and "c" for plain "c". A
  // trailing slash leaves an empty name. Such a name, "." or ".." is refused because callers pass
  // the name to calls that act on an entry of the parent.
  if (name.empty() || name == "." || name == "..") {
    return base::ErrnoError("open parent of " + rel, EINVAL);
  }
  BASE_TRY(Fd dir, OpenBeneath(dirfd, parent, (readable ? O_RDONLY : O_PATH) | O_DIRECTORY));
  return ParentHandle{std::move(dir), std::move(name)};
}

base::Result<Fd> OpenNoSymlinks(const std::string& path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // There is no RESOLVE_BENEATH here, since the path starts at the root or working directory and
  // has no handle to stay under. Only links are refused.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    int err = errno;
    if ((err == EAGAIN || err == EINTR) && attempt < 32) continue;
    return base::ErrnoError("open " + path, err);
  }
}

base::Result<ParentHandle> OpenParentNoSymlinks(const std::string& path) {
  size_t i = path.rfind('/');
  if (path.empty() || path[0] != '/' || i == std::string::npos) {
    return base::ErrnoError("open parent of " + path, EINVAL);
  }
  std::string name = path.substr(i + 1);
  if (name.empty() || name == "." || name == "..") return base::ErrnoError("open parent of " + path, EINVAL);
  // For "/a" the slash is at index 0 and the text before it is empty, so the root is named
  // explicitly. "/a/b" gives "/a" and "b".
  std::string parent = i == 0 ? "/" : path.substr(0, i);
  BASE_TRY(Fd dir, OpenNoSymlinks(parent, O_RDONLY | O_DIRECTORY));
  return ParentHandle{std::move(dir), std::move(name)};
}

// O_EXCL turns a name clash into EEXIST, and each retry draws a new random part, for at most 17
// names. Other errors return at once. The caller owns the file on disk: closing the Fd does not
// remove it.
base::Result<TempFile> CreateTempAt(int dir, std::string_view prefix, std::string_view suffix, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    BASE_TRY(std::string random, base::RandomHex(8));
    std::string name = std::string(prefix) + random + std::string(suffix);
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile{Fd(fd), std::move(name)};
    int err = errno;
    if (err == EEXIST && attempt < 16) continue;
    return base::ErrnoError("create " + name, err);
  }
}

base::Error RenameAt(int dir, const std::string& old_name, const std::string& new_name) {
  if (::renameat(dir, old_name.c_str(), dir, new_name.c_str()) != 0) {
    return base::ErrnoError("rename " + old_name + " " + new_name, errno);
  }
  return {};
}

base::Result<struct stat> StatAt(int dir, const std::string& name, const std::string& display) {
  struct stat st {};
  // fstat serves the empty name because fstatat would reject an empty path without AT_EMPTY_PATH.
  // The display text is used only in the error.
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

base::Error Exchange(int a_dir, const std::string& a_name, int b_dir, const std::string& b_name) {
  if (::renameat2(a_dir, a_name.c_str(), b_dir, b_name.c_str(), RENAME_EXCHANGE) != 0) {
    return base::ErrnoError("exchange " + a_name + " " + b_name, errno);
  }
  return {};
}

// Tries the full path first, so an existing tree costs one open. On ENOENT it recurses on the
// parent and creates while unwinding: with only "a" present, "a/b/c" fails to open, then "a/b",
// then "a" succeeds, and b and c are made in that order.
base::Error MkdirAllBeneath(int dirfd, const std::string& rel, mode_t mode) {
  if (rel.empty() || rel == ".") return {};
  auto existing = OpenBeneath(dirfd, rel, O_PATH | O_DIRECTORY);
  if (existing) return {};
  // Errors such as EXDEV or ENOTDIR stop the descent here, before this call has created a
  // directory, because creation starts only on the way back up.
  if (base::ErrnoOf(existing.error()) != ENOENT) return existing.error();
  if (size_t slash = rel.rfind('/'); slash != std::string::npos) {
    BASE_RETURN_IF_ERROR(MkdirAllBeneath(dirfd, rel.substr(0, slash), mode));
  }
  BASE_TRY(ParentHandle parent, OpenParentBeneath(dirfd, rel));
  if (::mkdirat(parent.dir.get(), parent.name.c_str(), mode) != 0) {
    int e = errno;
    if (e != EEXIST) return base::ErrnoError("mkdir " + rel, e);
    // Raced with another creator, or a non-directory stands there.
    auto again = OpenBeneath(dirfd, rel, O_PATH | O_DIRECTORY);
    // A dangling link ends here too: mkdirat finds the name taken, and the reopen reports ENOENT
    // for the link's target.
    if (!again) return again.error();
  }
  return {};
}

// The base class is initialised before prefix_, so the message is built from prefix before its
// text is moved away.
UnsafeComponentError::UnsafeComponentError(std::string prefix)
    : base::ErrorNode("unsafe path component " + prefix, std::string(), {}), prefix_(std::move(prefix)) {}

base::Result<Fd> MkdirAllNoFollow(int dirfd, std::string_view rel, mode_t mode) {
  // The walk closes each level as it moves on, so it starts from a duplicate and leaves the
  // caller's dirfd open. If rel holds no component, this duplicate is what is returned.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::ErrnoError("dup", errno);
  Fd cur(dup);
  std::string prefix;
  size_t pos = 0;
  // The bound includes rel.size() and the last component sets pos one past it, which ends the
  // loop. In "a//b" the components are "a", an empty one that is skipped, and "b".
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string name(rel.substr(pos, slash - pos));
    pos = slash + 1;
    if (name.empty()) continue;
    if (!prefix.empty()) prefix += '/';
    prefix += name;
    struct stat st {};
    if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      if (e != ENOENT) return base::ErrnoError("lstat " + prefix, e);
      if (::mkdirat(cur.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return base::ErrnoError("mkdir " + prefix, errno);
      }
      // Looks again even after EEXIST, because a racing creator may have put a link or a file
      // there, and the directory test below must judge what really stands at the name.
      if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::ErrnoError("lstat " + prefix, errno);
      }
    }
    if (!S_ISDIR(st.st_mode)) return base::MakeError<UnsafeComponentError>(prefix);
    // O_DIRECTORY is needed beside O_NOFOLLOW: with O_PATH, O_NOFOLLOW alone would open a symbolic
    // link itself instead of failing.
    int next = ::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int e = errno;
      // A link or a file swapped in after the look.
      if (e == ENOTDIR || e == ELOOP) return base::MakeError<UnsafeComponentError>(prefix);
      return base::ErrnoError("open " + prefix, e);
    }
    // Assigned only after openat has used the old handle; the move closes the previous level, so
    // depth does not add open descriptors.
    cur = Fd(next);
    struct stat opened {};
    if (::fstat(cur.get(), &opened) != 0) return base::ErrnoError("fstat " + prefix, errno);
    if (!S_ISDIR(opened.st_mode)) return base::MakeError<UnsafeComponentError>(prefix);
  }
  return cur;
}

namespace {
std::atomic<SyncObserver> g_sync_observer{nullptr};
}  // namespace

void SetSyncObserverForTest(SyncObserver observer) { g_sync_observer.store(observer); }

// This starts data writeback only and does not make file metadata durable, so FullSync is still
// required. A len of 0 means through the end of the file.
void StartWriteback(int fd, int64_t offset, int64_t len) {
  (void)::sync_file_range(fd, offset, len, SYNC_FILE_RANGE_WRITE);
}

base::Error FullSync(int fd) {
  // Runs before fsync, so the observer also sees descriptors whose flush then fails. The pointer
  // is loaded once, so a concurrent reset cannot make it null between test and call.
  if (SyncObserver o = g_sync_observer.load()) o(fd);
  if (::fsync(fd) != 0) return base::ErrnoError("fsync", errno);
  return {};
}

base::Error SyncDirBeneath(int dirfd, const std::string& rel) {
  // Opened O_RDONLY because fsync on an O_PATH descriptor fails with EBADF.
  BASE_TRY(Fd dir, OpenBeneath(dirfd, rel.empty() ? "." : rel, O_RDONLY | O_DIRECTORY));
  if (base::Error err = FullSync(dir.get())) return base::Errorf("sync directory {}: {}", rel, err);
  return {};
}

// Goes from descriptor to path through /proc, checks that the path still leads to the same device
// and inode, then asks IdentifyFile for the identity. A mismatch gives ESTALE.
base::Result<FileIdentity> IdentifyFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::ErrnoError("fstat", errno);
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(link, buf, PATH_MAX);
  if (n < 0) return base::ErrnoError("readlink " + std::string(link), errno);
  // readlink writes no terminating zero, so the string is cut by the returned length.
  std::string path(buf, static_cast<size_t>(n));
  // Pipes and sockets read back as text like "pipe:[123]", which is no path and is reported as
  // ENOENT.
  if (path.empty() || path[0] != '/') return base::ErrnoError("identify descriptor: no path", ENOENT);
  // The path is only a way to the platform's volume rules; the object
  // behind it must still be the descriptor's.
  struct stat at {};
  if (::lstat(path.c_str(), &at) != 0) return base::ErrnoError("lstat " + path, errno);
  if (at.st_dev != st.st_dev || at.st_ino != st.st_ino) {
    return base::ErrnoError("identify descriptor: " + path + " moved", ESTALE);
  }
  BASE_TRY(FileIdentity id, IdentifyFile(path));
  // IdentifyFile takes the path, not the descriptor, so the name could have changed hands since
  // lstat. The inode in its answer is compared once more.
  if (InodeOfFileID(id.file_id) != st.st_ino) return base::ErrnoError("identify descriptor: " + path + " moved", ESTALE);
  return id;
}

base::Error MkdirAll(const std::string& path, mode_t mode) {
  std::string prefix;
  for (std::string_view rest = path; !rest.empty();) {
    // The search starts at 1 to step over the slash that leads rest, so "/a/b" grows prefix as
    // "/a", then "/a/b", and "a/b" as "a", then "a/b".
    size_t slash = rest.find('/', 1);
    prefix += rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (prefix == "/") continue;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return base::ErrnoError("mkdir " + prefix, errno);
  }
  struct stat st {};
  // EEXIST only says that a name is taken. This stat follows links, so a link to a directory is
  // accepted and a file becomes ENOTDIR. An empty path skips the loop and fails here with ENOENT.
  if (::stat(path.c_str(), &st) != 0) return base::ErrnoError("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return base::ErrnoError("mkdir " + path, ENOTDIR);
  return {};
}

base::Error RenamePathNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return base::ErrnoError("rename " + from + " " + to, errno);
  }
  return {};
}

namespace {

// A short write continues with the rest: if 4 of 10 bytes go out, the next call gets the remaining
// 6. Empty content makes no call at all.
base::Error WriteAll(int fd, std::string_view content, const std::string& display) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("write " + display, errno);
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Flushes the new file's directory: the link itself must reach the disk.
base::Error SyncDir(int dir, const std::string& name) {
  // Calls fsync directly, so the sync observer is told of the new file's flush but not of this
  // one.
  if (::fsync(dir) != 0) return base::ErrnoError("fsync directory of " + name, errno);
  return {};
}

// The fallback of CreateFileNoReplace: a named temporary linked to name.
base::Error CreateFileThroughNamedTemp(int dir, const std::string& name, std::string_view content, mode_t mode) {
  BASE_TRY(std::string suffix, base::RandomHex(8));
  const std::string tmp = "." + name + ".tmp-" + suffix;
  Fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return base::ErrnoError("create " + tmp, errno);
  // Failures are kept in err instead of returned, so that the unlinkat below also removes the
  // temporary after a failed write, flush or link.
  base::Error err = WriteAll(fd.get(), content, tmp);
  if (!err) err = FullSync(fd.get());
  ORVEL_FAILPOINT("fsops.create_file.written");
  // linkat fails with EEXIST when the name is taken, where a rename would replace the entry. Once
  // linked, the file keeps its new name when the temporary one is removed.
  if (!err && ::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) != 0) err = base::ErrnoError("link " + name, errno);
  ::unlinkat(dir, tmp.c_str(), 0);
  if (err) return err;
  ORVEL_FAILPOINT("fsops.create_file.linked");
  return SyncDir(dir, name);
}

}  // namespace

base::Error CreateFileNoReplace(int dir, const std::string& name, std::string_view content, mode_t mode) {
  // O_EXCL is left out on purpose of the call: with O_TMPFILE it would forbid linking the file
  // into the directory later.
  Fd fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (!fd.valid()) {
    int err = errno;
    // File systems without unnamed temporaries answer one of these.
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
      return CreateFileThroughNamedTemp(dir, name, content, mode);
    }
    return base::ErrnoError("create " + name, err);
  }
  BASE_RETURN_IF_ERROR(WriteAll(fd.get(), content, name));
  // Must come before the link; otherwise a crash could leave the name in place with content that
  // never reached the disk.
  BASE_RETURN_IF_ERROR(FullSync(fd.get()));
  ORVEL_FAILPOINT("fsops.create_file.written");
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd.get());
  // AT_SYMLINK_FOLLOW makes linkat pass through the /proc entry to the open file itself, instead
  // of trying to link the entry.
  if (::linkat(AT_FDCWD, self, dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    int err = errno;
    // Without /proc the unnamed file cannot be linked; the named way works.
    if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
      return CreateFileThroughNamedTemp(dir, name, content, mode);
    }
    return base::ErrnoError("link " + name, err);
  }
  ORVEL_FAILPOINT("fsops.create_file.linked");
  return SyncDir(dir, name);
}

namespace {

// Calls visit with each entry of a directory stream but "." and ".."
// until it answers false; then closes the stream.
base::Error VisitEntries(DIR* d, const std::string& display, const std::function<bool(const struct dirent&)>& visit) {
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each round because visit may have changed it.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (!visit(*e)) break;
  }
  ::closedir(d);
  if (err != 0) return base::ErrnoError("readdir " + display, err);
  return {};
}

// The entries of an open directory, without "." and ".."; the descriptor
// stays open and usable.
base::Result<std::vector<DirEntry>> ReadEntries(int dir, const std::string& display) {
  // closedir will close the descriptor given to the stream, so a duplicate is handed over. Both
  // share one read position, which is why the stream is rewound first; the position of dir itself
  // moves as well.
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return base::ErrnoError("open " + display, errno);
  DIR* d = ::fdopendir(copy);
  // The stream takes ownership only on success, so the duplicate is closed by hand on this path.
  if (d == nullptr) {
    int err = errno;
    ::close(copy);
    return base::ErrnoError("open " + display, err);
  }
  ::rewinddir(d);
  std::vector<DirEntry> out;
  BASE_RETURN_IF_ERROR(VisitEntries(d, display, [&](const struct dirent& e) {
    DirEntry entry{std::string(e.d_name), 0};
    switch (e.d_type) {
      case DT_DIR: entry.type = S_IFDIR; break;
      case DT_REG: entry.type = S_IFREG; break;
      case DT_LNK: entry.type = S_IFLNK; break;
      case DT_FIFO: entry.type = S_IFIFO; break;
      case DT_SOCK: entry.type = S_IFSOCK; break;
      case DT_CHR: entry.type = S_IFCHR; break;
      case DT_BLK: entry.type = S_IFBLK; break;
      default: {
        struct stat st {};
        // An entry that disappears before this lookup stays in the list with type 0.
        if (::fstatat(dir, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.type = st.st_mode & S_IFMT;
      }
    }
    out.push_back(std::move(entry));
    return true;
  }));
  return out;
}

base::Error RemoveTree(int parent, const std::string& name, const std::string& display) {
  ORVEL_FAILPOINT("fsops.remove_all.entry");
  if (::unlinkat(parent, name.c_str(), 0) == 0) return {};
  int err = errno;
  if (err == ENOENT) return {};
  // Linux answers EISDIR for a directory, other systems EPERM.
  if (err != EISDIR && err != EPERM) return base::ErrnoError("remove " + display, err);
  Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    err = errno;
    if (err == ENOENT) return {};
    // Replaced by a file or a link meanwhile: remove that itself.
    if (err == ENOTDIR || err == ELOOP) {
      if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
      return base::ErrnoError("remove " + display, errno);
    }
    return base::ErrnoError("open " + display, err);
  }
  base::Error first;
  // The whole listing is taken before anything is removed, so deletions cannot disturb a directory
  // read in progress.
  base::Result<std::vector<DirEntry>> entries = ReadEntries(dir.get(), display);
  if (!entries.ok()) {
    first = entries.error();
  } else {
    for (const DirEntry& e : *entries) {
      base::Error child = RemoveTree(dir.get(), e.name, display + "/" + e.name);
      if (child && !first) first = child;
    }
  }
  dir.Reset();
  // The directory still holds what could not be removed, so rmdir would only add ENOTEMPTY and
  // hide the real cause.
  if (first) return first;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::ErrnoError("remove " + display, errno);
  }
  return {};
}

}  // namespace

base::Error RemoveAllAt(int dir, const std::string& name) {
  // Accepts a single component only, since a slash or ".." could reach entries that are not
  // directly inside dir.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return base::ErrnoError("remove " + name, EINVAL);
  }
  return RemoveTree(dir, name, name);
}

base::Result<bool> IsEmptyDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return base::ErrnoError("open " + path, errno);
  bool empty = true;
  // The assignment itself yields false, which both records the find and tells VisitEntries to stop
  // at the first entry.
  BASE_RETURN_IF_ERROR(VisitEntries(d, path, [&](const struct dirent&) { return empty = false; }));
  return empty;
}

base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return base::ErrnoError("open " + path, errno);
  BASE_TRY(std::vector<DirEntry> entries, ReadEntries(dir.get(), path));
  // Names compare byte by byte with no locale, so "B" sorts before "a".
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

base::Result<std::vector<DirEntry>> ReadDirAt(int dir, const std::string& display) {
  BASE_TRY(std::vector<DirEntry> entries, ReadEntries(dir, display));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace platform::fsops

namespace platform::fsops {

namespace {

// Mirrors the kernel's getdents64 record. The name begins at offset 19 (8 + 8 + 2 + 1), before the
// padded end of the struct, so records are stepped over by d_reclen and not by sizeof.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

mode_t TypeOfDirent(unsigned char t) {
  switch (t) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    // 0 stands for a type the file system did not list and makes Read look the entry up.
    default: return 0;
  }
}

}  // namespace

base::Result<DirStream> DirStream::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  return DirStream(Fd(fd), path);
}

base::Result<DirStream> DirStream::OpenAt(int dir, const char* name, std::string display) {
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open " + display, errno);
  return DirStream(Fd(fd), std::move(display));
}

// Overwrites the buffer, so it may run only when its records are used up. On failure pos_ and len_
// stay as they were, and the next Read asks the kernel again.
base::Error DirStream::Fill() {
  if (buf_.empty()) buf_.resize(32 * 1024);
  long n = ::syscall(SYS_getdents64, fd_.get(), buf_.data(), buf_.size());
  if (n < 0) return base::ErrnoError("readdir " + path_, errno);
  pos_ = 0;
  len_ = static_cast<size_t>(n);
  if (n == 0) eof_ = true;
  return {};
}

// Records beyond max stay in the buffer for the next call. With max 0 the result is empty without
// reading, so an empty result means the end only for a larger max.
base::Result<std::vector<DirEntry>> DirStream::Read(size_t max) {
  std::vector<DirEntry> out;
  while (out.size() < max) {
    if (pos_ >= len_) {
      if (eof_) break;
      if (base::Error err = Fill()) return err;
      // Checked again because Fill may just have found the end, leaving len_ at 0 and no record to
      // read.
      if (eof_) break;
    }
    auto* d = reinterpret_cast<const LinuxDirent64*>(buf_.data() + pos_);
    // Advances before the name test so that skipped entries are passed too; d stays valid because
    // buf_ is not refilled until the next round.
    pos_ += d->d_reclen;
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e{std::string(name), TypeOfDirent(d->d_type)};
    if (e.type == 0) {
      struct stat st;
      if (::fstatat(fd_.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) e.type = st.st_mode & S_IFMT;
    }
    out.push_back(std::move(e));
    ++count_;
  }
  return out;
}

}  // namespace platform::fsops
