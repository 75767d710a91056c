/*
 * Carries out file operations beneath one local root directory: renames, swaps, removal, hashing,
 * backup copies and the choice of a directory for conflict copies. A caller's path is first made
 * relative to the root and refused if it escapes; then the root is opened afresh and the entry is
 * reached through descriptors beneath it. The class therefore shares nothing between calls except
 * the root string. Renames flush the changed directories before they report success, while the
 * whole-directory move flushes only as a best effort. Backup copies are written to a temporary
 * file beside their target and get their final name last, and an existing conflict directory is
 * reused only if it holds a well-formed marker.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/failpoint.h"
#include "base/io.h"
#include "base/text.h"
#include "orvel-drive/client/core/applier/localfs.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"

namespace orveldrive::applier {

namespace fp = platform::filepath;
using platform::fsops::Fd;

namespace {

// Sits directly inside a conflict root and holds the marker file, so the marker's relative path is
// the root's name, then this directory, then kMarkerName.
constexpr std::string_view kReservedDir = ".orvel-drive";
constexpr std::string_view kMarkerName = "conflict-root-owner";
constexpr std::string_view kConflictTempPrefix = ".conflict-";
// Bounds the retries on name collisions; other open errors end the loop at once.
constexpr int kTempAttempts = 100;
constexpr size_t kCopyBuffer = 64 * 1024;
// Largest marker accepted, in bytes. ConflictRootOwned reads one byte more than this to tell a
// full-size marker from an oversized one.
constexpr size_t kMarkerLimit = 512;

std::string Q(std::string_view s) { return base::Quote(s); }

// Only ENOENT counts as absent. A path that runs through a regular file gives ENOTDIR, which
// callers using this test report as an error.
bool NotExist(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }

// Pipes, sockets and devices match no branch, so their kind stays at the default of FileInfo.
FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  if (S_ISREG(st.st_mode)) {
    fi.kind = FileKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    fi.kind = FileKind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    fi.kind = FileKind::kSymlink;
  }
  // Drops the file type bits but keeps set-user-ID, set-group-ID and sticky: mode 0100644 becomes
  // 0644, and 0104755 becomes 04755.
  fi.perm = st.st_mode & 07777;
  fi.size = st.st_size;
  // The seconds are widened to 64 bits before the multiplication, so the product is not computed
  // in a narrower time_t. 2 s and 5 ns give 2000000005.
  fi.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  return fi;
}

// Loops because write may accept only part of the data; the accepted prefix is cut off and the
// rest tried again. Empty input succeeds without a system call.
base::Error WriteAll(int fd, std::string_view p, std::string_view what) {
  while (!p.empty()) {
    ssize_t n = ::write(fd, p.data(), p.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError(std::string("write ") + std::string(what), errno);
    }
    p.remove_prefix(size_t(n));
  }
  return {};
}

// Copies from the current offset of one descriptor to that of the other until end of file. A
// 100000-byte file takes reads of 65536 and 34464 bytes, then a read of 0 that ends the loop. On
// error the target keeps whatever was already written, so the caller has to discard it.
base::Error CopyContent(int from, int to, std::string_view what) {
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError(std::string("read ") + std::string(what), errno);
    }
    if (n == 0) return {};
    BASE_RETURN_IF_ERROR(WriteAll(to, std::string_view(buf.data(), size_t(n)), what));
    ORVEL_FAILPOINT("applier.copy.chunk_written");
  }
}

// ErrConflictSourceChanged when the file open at fd changed since it
// looked like seen: a copy read across such a change may mix the two
// versions or stop short.
base::Error UnchangedSince(int fd, const struct stat& seen, const std::string& display) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return base::ErrnoError("fstat " + display, errno);
  // The change time is compared as well as size and modification time, because a program can set
  // the modification time back after a write of equal length, but that very call moves the change
  // time.
  const bool same = now.st_size == seen.st_size && now.st_mtim.tv_sec == seen.st_mtim.tv_sec &&
                    now.st_mtim.tv_nsec == seen.st_mtim.tv_nsec && now.st_ctim.tv_sec == seen.st_ctim.tv_sec &&
                    now.st_ctim.tv_nsec == seen.st_ctim.tv_nsec;
  return same ? base::Error() : ErrConflictSourceChanged;
}

// Opens a file for reading beneath the root, following a final link inside
// it, and insists on a regular file so that a pipe or device put in a file's
// place can neither block nor feed endless data. What the open file looked
// like goes to st_out when given.
base::Result<Fd> OpenRegularBeneath(int root, const std::string& rel, const std::string& display,
                                    struct stat* st_out = nullptr) {
  BASE_TRY(Fd fd, platform::fsops::OpenBeneath(root, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoError("fstat " + display, errno);
  // The type is checked on the open descriptor, not on the path, so a swap of the name after the
  // open cannot alter the answer.
  if (!S_ISREG(st.st_mode)) {
    return base::ErrnoError("open " + display + ": not a regular file", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  // Non-blocking mode was needed only to keep the open from waiting on a pipe, so it is taken off
  // again before anyone reads.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (st_out != nullptr) *st_out = st;
  return fd;
}

// lstat of a root-relative path, reported with the caller's display path.
base::Result<struct stat> LstatRel(int root, const std::string& rel, const std::string& display) {
  // The root has no parent within reach to look it up in, so it is examined through its own
  // descriptor.
  if (rel == ".") return platform::fsops::StatAt(root, "", display);
  auto parent = platform::fsops::OpenParentBeneath(root, rel);
  if (!parent) {
    int e = base::ErrnoOf(parent.error());
    // The error number survives the change of text, so NotExist still recognises a missing parent
    // as a missing entry.
    if (e == ENOENT || e == ENOTDIR) return base::ErrnoError("lstat " + display, e);
    return parent.error();
  }
  return platform::fsops::StatAt(parent->dir.get(), parent->name, display);
}

base::Error MkdirAllRel(int root, const std::string& rel, mode_t mode) {
  return platform::fsops::MkdirAllBeneath(root, rel, mode);
}

// MkdirAllRel, then flushes every directory that gained an entry, so the
// new chain survives a power loss together with what is put into it.
base::Error MkdirAllDurable(int root, const std::string& rel, mode_t mode) {
  // Collected before anything is created, since afterwards new and old directories look alike.
  // With only "a" present, "a/b/c" gives the list "a/b/c", "a/b".
  std::vector<std::string> missing;
  for (std::string d = rel; !d.empty() && d != "."; d = fp::Dir(d)) {
    // Stops at the deepest directory that already exists; its own entry in its parent is not new
    // and needs no flush.
    if (platform::fsops::OpenBeneath(root, d, O_PATH | O_DIRECTORY)) break;
    missing.push_back(d);
  }
  BASE_RETURN_IF_ERROR(MkdirAllRel(root, rel, mode));
  // A new entry is stored in its parent, so the parent is what gets flushed: for the list "a/b/c",
  // "a/b" that means "a/b" and then "a".
  for (const std::string& d : missing) BASE_RETURN_IF_ERROR(platform::fsops::SyncDirBeneath(root, fp::Dir(d)));
  return {};
}

// Replaces an existing target, as renameat does, and flushes nothing; ReplaceRename adds the
// flushes. Both parents are opened before the rename, so a failure to reach either one leaves the
// tree untouched.
base::Error RenameRel(int root, const std::string& from, const std::string& to) {
  BASE_TRY(auto src, platform::fsops::OpenParentBeneath(root, from));
  BASE_TRY(auto dst, platform::fsops::OpenParentBeneath(root, to));
  if (::renameat(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str()) != 0) {
    return base::ErrnoError("rename " + from + " " + to, errno);
  }
  return {};
}

// Hashes from the descriptor's current offset, so it must be freshly opened for the digest to
// cover the whole file. The result is the SHA-256 in hex, 64 characters long.
base::Result<std::string> DigestOf(int fd, const std::string& display) {
  base::Sha256Hasher h;
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read " + display, errno);
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), size_t(n)));
  }
  return base::HexEncode(h.Finish());
}

// Leaving scope does not remove the file from its directory; whoever holds this must unlink the
// name or hand it to a function that does.
struct TempFile {
  Fd fd;
  std::string name;
};

// An exclusively created read-write file of prefix + 16 hex digits in dir.
base::Result<TempFile> CreateRootTemp(int dir, std::string_view prefix) {
  for (int i = 0; i < kTempAttempts; ++i) {
    BASE_TRY(std::string suffix, base::RandomHex(8));
    std::string name = std::string(prefix) + suffix;
    // O_EXCL makes the name check and the creation one step, so a file that already has this name
    // is neither opened nor truncated. Mode 0600 keeps the copied content from other users,
    // whatever the mode of the source.
    int fd = ::openat(dir, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile{Fd(fd), std::move(name)};
    if (errno != EEXIST) return base::ErrnoError("open " + name, errno);
  }
  return base::NewError("exhausted temporary file name attempts");
}

// Puts the closed temporary file tmp of dir at name without replacing.
base::Error PublishConflictTempNoReplace(int dir, const std::string& tmp, const std::string& name) {
  auto drop_tmp = [&] { ::unlinkat(dir, tmp.c_str(), 0); };
  ORVEL_FAILPOINT("applier.copy_file.publish");
  // A hard link fails with EEXIST when the name is taken, whereas a rename would overwrite it. It
  // also makes the finished content appear under the final name in one step.
  if (::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) == 0) {
    drop_tmp();
    return platform::fsops::FullSync(dir);
  }
  if (errno == EEXIST) {
    drop_tmp();
    return ErrConflictBackupExists;
  }
  // No hard links here: exclusive create and copy.
  int d = ::openat(dir, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The name may have been taken since the link attempt, so EEXIST is handled here too. In that
  // case only the temporary file is dropped, because the existing file is not from this call.
  if (d < 0) {
    int e = errno;
    drop_tmp();
    if (e == EEXIST) return ErrConflictBackupExists;
    return base::Errorf("applier: create conflict backup without hard link: {}", base::ErrnoError("open " + name, e));
  }
  Fd dst(d);
  // A backup that is not whole must not stay at its final name, where it
  // would later pass for a preserved copy: this call created it, so it goes.
  auto fail = [&](base::Error err) {
    dst.Reset();
    ::unlinkat(dir, name.c_str(), 0);
    drop_tmp();
    return err;
  };
  int t = ::openat(dir, tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (t < 0) return fail(base::Errorf("applier: reopen conflict temp: {}", base::ErrnoError("open " + tmp, errno)));
  Fd src(t);
  base::Error copy_err = CopyContent(src.get(), dst.get(), name);
  // The content must reach the disk before the temporary file is dropped, or a power loss could
  // leave a backup name with no data behind it.
  if (!copy_err) copy_err = platform::fsops::FullSync(dst.get());
  // Both results are kept and judged later, so that a copy error is reported ahead of a close
  // error.
  int src_close = src.Close();
  int dst_close = dst.Close();
  if (copy_err) return fail(base::Errorf("applier: publish conflict backup without hard link: {}", copy_err));
  // Some filesystems report a failed write only at close, so a failure here counts as an
  // incomplete backup and removes it.
  if (dst_close != 0) {
    return fail(base::Errorf("applier: close conflict backup: {}", base::ErrnoError("close", dst_close)));
  }
  drop_tmp();
  if (src_close != 0) return base::Errorf("applier: close conflict temp: {}", base::ErrnoError("close", src_close));
  return platform::fsops::FullSync(dir);
}

// Implements the base interface and the optional abilities on one object, which lets callers find
// an ability by a cast, as the free PrepareConflictRoot does. No descriptor is held between calls,
// and no method changes the root string.
class OSLocalFS final : public LocalFS,
                        public NoReplaceInstaller,
                        public DirectoryMover,
                        public NoReplaceRenamer,
                        public Exchanger,
                        public PermissionSetter,
                        public ConflictRootPreparer {
 public:
  explicit OSLocalFS(std::string root) : root_(std::move(root)) {}

  // Differs from Rename only in the text put before errors; both replace an existing target.
  base::Error AtomicReplace(const std::string& tmp_path, const std::string& dst_path) override {
    return ReplaceRename(tmp_path, dst_path, "applier: atomic rename");
  }

  base::Error Rename(const std::string& old_path, const std::string& new_path) override {
    return ReplaceRename(old_path, new_path, "applier: move rename");
  }

  // Creates and flushes the missing parents of the new path first, because BetweenParents needs
  // both parents to exist.
  base::Error RenameNoReplace(const std::string& old_path, const std::string& new_path) override {
    BASE_TRY(auto opened, OpenRootPath(old_path));
    BASE_TRY(std::string to_rel, Rel(new_path));
    const int root = opened.root.get();
    if (base::Error err = MkdirAllDurable(root, fp::Dir(to_rel), 0755)) {
      return base::Errorf("applier: mkdir parent {}: {}", Q(fp::Join({root_, fp::Dir(to_rel)})), err);
    }
    return BetweenParents(root, opened.rel, to_rel, platform::fsops::RenameNoReplace,
                          fmt::format("applier: move rename {} -> {}", Q(old_path), Q(new_path)));
  }

  // Creates no directories, unlike RenameNoReplace, since both sides are expected to be there
  // already.
  base::Error Exchange(const std::string& a, const std::string& b) override {
    BASE_TRY(auto opened, OpenRootPath(a));
    BASE_TRY(std::string b_rel, Rel(b));
    return BetweenParents(opened.root.get(), opened.rel, b_rel, platform::fsops::Exchange,
                          fmt::format("applier: exchange {} <-> {}", Q(a), Q(b)));
  }

  // Changes the mode through the open descriptor, so it applies to the very file whose type was
  // checked. Directories are refused with EISDIR.
  base::Error SetPermissions(const std::string& path, uint32_t perm) override {
    BASE_TRY(auto opened, OpenRootPath(path));
    BASE_TRY(Fd fd, OpenRegularBeneath(opened.root.get(), opened.rel, path));
    if (::fchmod(fd.get(), static_cast<mode_t>(perm)) != 0) return base::ErrnoError("chmod " + path, errno);
    return {};
  }

  // Makes a backup in a fixed order: open and record the source, copy to a temporary file, check
  // that the source stayed the same, flush, close, publish. Until the last step nothing exists
  // under the target name, so a failed copy leaves at most new parent directories.
  base::Error CopyFile(const std::string& src, const std::string& dst) override {
    BASE_TRY(auto opened, OpenRootPath(src));
    BASE_TRY(std::string dst_rel, Rel(dst));
    struct stat seen {};
    auto in = OpenRegularBeneath(opened.root.get(), opened.rel, src, &seen);
    if (!in) return base::Errorf("applier: open conflict src {}: {}", Q(src), in.error());
    const std::string dir_rel = fp::Dir(dst_rel);
    if (base::Error err = MkdirAllDurable(opened.root.get(), dir_rel, 0755)) {
      return base::Errorf("applier: mkdir conflict dir: {}", err);
    }
    // The descriptor must allow flushing as well as lookups, because the publishing step syncs
    // this same directory. Having the temporary file here also keeps the later hard link within
    // one directory.
    auto parent = platform::fsops::OpenParentBeneath(opened.root.get(), dst_rel, /*readable=*/true);
    if (!parent) return base::Errorf("applier: create conflict temp: {}", parent.error());
    const int dir = parent->dir.get();
    auto tmp = CreateRootTemp(dir, kConflictTempPrefix);
    if (!tmp) return base::Errorf("applier: create conflict temp: {}", tmp.error());
    base::Error copy_err = CopyContent(in->get(), tmp->fd.get(), dst);
    // A save while the copy read the file (an editor rewriting it in
    // place) would leave a copy of neither version.
    if (!copy_err) copy_err = UnchangedSince(in->get(), seen, src);
    if (!copy_err) copy_err = platform::fsops::FullSync(tmp->fd.get());
    if (copy_err) {
      tmp->fd.Reset();
      ::unlinkat(dir, tmp->name.c_str(), 0);
      // Returned without a prefix, so the caller gets the same error value it can compare with, as
      // this line does.
      if (copy_err == ErrConflictSourceChanged) return copy_err;
      return base::Errorf("applier: copy conflict content: {}", copy_err);
    }
    if (int e = tmp->fd.Close(); e != 0) {
      ::unlinkat(dir, tmp->name.c_str(), 0);
      return base::Errorf("applier: close conflict temp: {}", base::ErrnoError("close " + tmp->name, e));
    }
    return PublishConflictTempNoReplace(dir, tmp->name, parent->name);
  }

  // A missing entry is a normal result, the default value, and not an error. A directory reports
  // that it exists, with size 0 and an empty digest, and is never opened for reading.
  base::Result<LocalFingerprintResult> LocalFingerprint(const std::string& path) override {
    BASE_TRY(auto opened, OpenRootPath(path));
    auto st = LstatRel(opened.root.get(), opened.rel, path);
    if (!st) {
      if (NotExist(st.error())) return LocalFingerprintResult{};
      return st.error();
    }
    if (S_ISDIR(st->st_mode)) return LocalFingerprintResult{true, 0, ""};
    BASE_TRY(Fd fd, OpenRegularBeneath(opened.root.get(), opened.rel, path));
    BASE_TRY(std::string digest, DigestOf(fd.get(), path));
    return LocalFingerprintResult{true, int64_t(st->st_size), std::move(digest)};
  }

  // Returns 0 for every failure, including a missing file, so 0 cannot be told apart from a real
  // time stamp at the epoch.
  int64_t LocalMtimeNs(const std::string& path) override {
    auto opened = OpenRootPath(path);
    if (!opened) return 0;
    auto st = LstatRel(opened->root.get(), opened->rel, path);
    if (!st) return 0;
    return InfoOf(*st).mtime_ns;
  }

  base::Result<FileInfo> Lstat(const std::string& path) override {
    BASE_TRY(auto opened, OpenRootPath(path));
    BASE_TRY(auto st, LstatRel(opened.root.get(), opened.rel, path));
    return InfoOf(st);
  }

  base::Error MkdirAll(const std::string& path) override {
    BASE_TRY(auto opened, OpenRootPath(path));
    if (base::Error err = MkdirAllRel(opened.root.get(), opened.rel, 0755)) {
      return base::Errorf("applier: mkdir directory {}: {}", Q(path), err);
    }
    return {};
  }

  std::string PlatformFileID(const std::string& path) override {
    auto opened = OpenRootPath(path);
    if (!opened) return "";
    return IdentityRel(opened->root.get(), opened->rel, path);
  }

  // Removing something that is already gone succeeds, whether the entry or its parent is missing,
  // so a repeated call does no harm. Directories are removed only when empty, and a final symbolic
  // link is removed itself, not its target.
  base::Error Remove(const std::string& path) override {
    BASE_TRY(auto opened, OpenRootPath(path));
    if (opened.rel == ".") return base::ErrnoError("remove " + path + ": the local fs root", EBUSY);
    auto parent = platform::fsops::OpenParentBeneath(opened.root.get(), opened.rel, /*readable=*/true);
    if (!parent) {
      if (NotExist(parent.error())) return {};
      return parent.error();
    }
    const int dir = parent->dir.get();
    const char* name = parent->name.c_str();
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return base::ErrnoError("remove " + path, errno);
    }
    // unlinkat needs AT_REMOVEDIR for a directory and rejects it for anything else, which is why
    // the type was looked up first.
    int rc = ::unlinkat(dir, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    if (rc != 0 && (errno == EISDIR || errno == ENOTDIR)) {
      // The entry changed its type since the lstat.
      rc = ::unlinkat(dir, name, errno == EISDIR ? AT_REMOVEDIR : 0);
    }
    if (rc == 0) return platform::fsops::FullSync(dir);
    int e = errno;
    if (e == ENOENT) return {};
    base::Error plat = base::ErrnoError("remove " + path, e);
    // POSIX lets a system report a non-empty directory with either number.
    if (e == ENOTEMPTY || e == EEXIST) {
      return base::WrapWithText("applier: directory not empty: " + plat.text(), {ErrDirectoryNotEmpty, plat});
    }
    return plat;
  }

  // Links the file to its new name and then removes the old one, so an existing target makes the
  // call fail and not be overwritten. Both parents must exist already.
  base::Error InstallFileNoReplace(const std::string& src, const std::string& dst) override {
    BASE_TRY(auto opened, OpenRootPath(src));
    BASE_TRY(std::string dst_rel, Rel(dst));
    auto from = platform::fsops::OpenParentBeneath(opened.root.get(), opened.rel, /*readable=*/true);
    if (!from) return base::Errorf("applier: publish converted file: {}", from.error());
    auto to = platform::fsops::OpenParentBeneath(opened.root.get(), dst_rel, /*readable=*/true);
    if (!to) return base::Errorf("applier: publish converted file: {}", to.error());
    if (::linkat(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str(), 0) != 0) {
      return base::Errorf("applier: publish converted file: {}", base::ErrnoError("link " + src + " " + dst, errno));
    }
    // The new name is flushed before the old one is removed. A crash in between can leave the file
    // under both names, but not under neither.
    BASE_RETURN_IF_ERROR(platform::fsops::FullSync(to->dir.get()));
    if (::unlinkat(from->dir.get(), from->name.c_str(), 0) != 0) return base::ErrnoError("remove " + src, errno);
    return platform::fsops::FullSync(from->dir.get());
  }

  base::Error MoveDirectoryNoReplace(const std::string& src, const std::string& dst,
                                     const std::string& expected_identity) override {
    BASE_TRY(auto opened, OpenRootPath(src));
    BASE_TRY(std::string dst_rel, Rel(dst));
    const int root = opened.root.get();
    BASE_RETURN_IF_ERROR(MkdirAllRel(root, fp::Dir(dst_rel), 0700));
    BASE_TRY(auto from, platform::fsops::OpenParentBeneath(root, opened.rel, /*readable=*/true));
    BASE_TRY(auto to, platform::fsops::OpenParentBeneath(root, dst_rel, /*readable=*/true));
    BASE_TRY(auto st, platform::fsops::StatAt(from.dir.get(), from.name, src));
    // An empty expected identity skips the comparison, but the source must still be a directory.
    // The check stands directly before the rename to keep the time for a swap short.
    if (!S_ISDIR(st.st_mode) ||
        (!expected_identity.empty() && IdentityRel(root, opened.rel, src) != expected_identity)) {
      return base::NewError("applier: directory identity changed before backup");
    }
    if (base::Error err = platform::fsops::RenameNoReplace(from.dir.get(), from.name, to.dir.get(), to.name)) {
      return base::Errorf("applier: move directory to Conflict: {}", err);
    }
    // Best effort: the move should survive a crash, but a failed flush
    // does not undo it.
    (void)platform::fsops::FullSync(from.dir.get());
    (void)platform::fsops::FullSync(to.dir.get());
    return {};
  }

  // Tries the candidates in order and returns the first usable one exactly as the caller wrote it.
  // A candidate that fails is passed over without an error; only running out of them is one.
  base::Result<std::string> PrepareConflictRoot(const std::vector<std::string>& candidates) override {
    BASE_TRY(Fd root, OpenRoot());
    for (const auto& candidate : candidates) {
      auto rel = Rel(candidate);
      // Accepts direct children of the root only: "Conflict" has the parent ".", while
      // "a/Conflict" has the parent "a" and is skipped, as is the root itself.
      if (!rel || *rel == "." || fp::Dir(*rel) != ".") continue;
      struct stat st {};
      if (::fstatat(root.get(), rel->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) continue;
        // mkdirat fails if someone else made the directory after the lookup, so a claim is made
        // only on a directory created by this call.
        if (::mkdirat(root.get(), rel->c_str(), 0755) != 0) continue;
        std::string id = RootFileID(root.get(), *rel, candidate);
        if (id.empty()) continue;
        if (ClaimConflictRoot(root.get(), *rel, id)) continue;
        return candidate;
      }
      // The lookup did not follow links, so a symbolic link to a directory is turned down here
      // too.
      if (!S_ISDIR(st.st_mode)) continue;
      auto owned = ConflictRootOwned(root.get(), *rel);
      if (owned.ok() && *owned) return candidate;
    }
    return base::NewError("no safe conflict backup directory available");
  }

  const std::string& root() const { return root_; }

 private:
  // op (a rename of two names, each given by its parent and name) between
  // two paths beneath root, then both parents flushed; errors are prefixed
  // with `what`.
  static base::Error BetweenParents(int root, const std::string& a_rel, const std::string& b_rel,
                                    base::Error (*op)(int, const std::string&, int, const std::string&),
                                    const std::string& what) {
    BASE_TRY(auto from, platform::fsops::OpenParentBeneath(root, a_rel, /*readable=*/true));
    BASE_TRY(auto to, platform::fsops::OpenParentBeneath(root, b_rel, /*readable=*/true));
    if (base::Error err = op(from.dir.get(), from.name, to.dir.get(), to.name)) return base::Errorf("{}: {}", what, err);
    base::Error err = platform::fsops::FullSync(to.dir.get());
    // With a shared parent the first flush covers both names. An error from either flush is
    // returned although the operation has already taken effect, so failure does not mean that the
    // names are unchanged.
    if (!err && fp::Dir(a_rel) != fp::Dir(b_rel)) err = platform::fsops::FullSync(from.dir.get());
    if (err) return base::Errorf("{}: {}", what, err);
    return {};
  }

  // Pairs the root descriptor with a path that has passed the checks in Rel; the path has meaning
  // only relative to that descriptor.
  struct Opened {
    Fd root;
    std::string rel;
  };

  base::Result<std::string> Rel(const std::string& path) const {
    if (root_.empty()) return base::NewError("applier: empty local fs root");
    // System calls take C strings that end at the first NUL, so a name with one inside would act
    // on a different, shorter path.
    if (path.find('\0') != std::string::npos) {
      return base::Errorf("applier: resolve path {}: {}", Q(path), base::ErrnoError("abs", EINVAL));
    }
    auto abs = fp::Abs(path);
    if (!abs) return base::Errorf("applier: resolve path {}: {}", Q(path), abs.error());
    auto rel = fp::Rel(root_, *abs);
    if (!rel) {
      return base::Errorf("applier: relate path {} to root {}: {}", Q(path), Q(root_),
                          base::NewError("Rel: can't make " + *abs + " relative to " + root_));
    }
    // With the root "/r", the path "/r/a/b" becomes "a/b" and "/r" becomes ".", while "/x" lies
    // outside and is refused.
    if (fp::EscapesBase(*rel)) {
      return base::NewError("applier: path " + Q(path) + " escapes local fs root " + Q(root_));
    }
    return *rel;
  }

  base::Result<Fd> OpenRoot() const {
    if (root_.empty()) return base::NewError("applier: empty local fs root");
    auto fd = platform::fsops::OpenDir(root_);
    if (!fd) return base::Errorf("applier: open local fs root {}: {}", Q(root_), fd.error());
    return fd;
  }

  // The path is checked before the root is opened, so a bad path fails without touching the disk.
  base::Result<Opened> OpenRootPath(const std::string& path) const {
    BASE_TRY(std::string rel, Rel(path));
    BASE_TRY(Fd root, OpenRoot());
    return Opened{std::move(root), std::move(rel)};
  }

  base::Error ReplaceRename(const std::string& from, const std::string& to, std::string_view what) {
    BASE_TRY(auto opened, OpenRootPath(from));
    BASE_TRY(std::string to_rel, Rel(to));
    if (base::Error err = MkdirAllDurable(opened.root.get(), fp::Dir(to_rel), 0755)) {
      return base::Errorf("applier: mkdir parent {}: {}", Q(fp::Join({root_, fp::Dir(to_rel)})), err);
    }
    if (base::Error err = RenameRel(opened.root.get(), opened.rel, to_rel)) {
      return base::Errorf("{} {} -> {}: {}", what, Q(from), Q(to), err);
    }
    // The ledger records the rename right after: it must be on the disk first.
    base::Error err = platform::fsops::SyncDirBeneath(opened.root.get(), fp::Dir(to_rel));
    // Moving "a/x" to "a/y" needs one flush of "a"; moving it to "b/y" flushes "b" and then "a",
    // so the new name is secured before the loss of the old one. A failed flush is reported, but
    // the rename stays in place.
    if (!err && fp::Dir(opened.rel) != fp::Dir(to_rel)) {
      err = platform::fsops::SyncDirBeneath(opened.root.get(), fp::Dir(opened.rel));
    }
    if (err) return base::Errorf("{} {} -> {}: {}", what, Q(from), Q(to), err);
    return {};
  }

  // The identity of what rel names (a final link followed inside the
  // root); empty when the entry or its identity cannot be read.
  static std::string IdentityRel(int root, const std::string& rel, const std::string& display) {
    if (!LstatRel(root, rel, display)) return "";
    auto fd = platform::fsops::OpenBeneath(root, rel, O_PATH);
    if (!fd) return "";
    auto id = platform::fsops::IdentifyFd(fd->get());
    if (!id) return "";
    return id->String();
  }

  // Adds a check that the entry itself is a directory, because IdentityRel alone would follow a
  // final link.
  static std::string RootFileID(int root, const std::string& rel, const std::string& display) {
    auto st = LstatRel(root, rel, display);
    if (!st || !S_ISDIR(st->st_mode)) return "";
    return IdentityRel(root, rel, display);
  }

  // Writes the marker that lets later calls recognise the directory as their own. Each step
  // insists on creating something new, so an existing reserved directory or marker makes the claim
  // fail.
  static base::Error ClaimConflictRoot(int root, const std::string& rel, const std::string& id) {
    const std::string reserved_rel = rel + "/" + std::string(kReservedDir);
    auto cand = platform::fsops::OpenBeneath(root, rel, O_PATH | O_DIRECTORY);
    if (!cand) return base::Errorf("create conflict root marker dir: {}", cand.error());
    if (::mkdirat(cand->get(), std::string(kReservedDir).c_str(), 0700) != 0) {
      return base::Errorf("create conflict root marker dir: {}", base::ErrnoError("mkdir " + reserved_rel, errno));
    }
    auto dir = platform::fsops::OpenBeneath(root, reserved_rel, O_PATH | O_DIRECTORY);
    if (!dir) return base::Errorf("create conflict root marker: {}", dir.error());
    int fd = ::openat(dir->get(), std::string(kMarkerName).c_str(),
                      O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      return base::Errorf("create conflict root marker: {}", base::ErrnoError("open " + std::string(kMarkerName), errno));
    }
    Fd marker(fd);
    const std::string content = std::string(kConflictRootMarkerHeader) + "\n" + id + "\n";
    ssize_t n = ::write(marker.get(), content.data(), content.size());
    // A short write counts as failure and is not continued. The cause is taken before the marker
    // is closed, because closing could change errno.
    if (n < 0 || size_t(n) != content.size()) {
      base::Error cause = n < 0 ? base::ErrnoError("write", errno) : base::ErrShortWrite;
      marker.Reset();
      return base::Errorf("write conflict root marker: {}", cause);
    }
    if (int e = marker.Close(); e != 0) {
      return base::Errorf("close conflict root marker: {}", base::ErrnoError("close", e));
    }
    return {};
  }

  static base::Result<bool> ConflictRootOwned(int root, const std::string& rel) {
    const std::string reserved_rel = rel + "/" + std::string(kReservedDir);
    auto st = LstatRel(root, reserved_rel, reserved_rel);
    if (!st) {
      if (NotExist(st.error())) return false;
      return st.error();
    }
    if (!S_ISDIR(st->st_mode)) return false;
    auto fd = platform::fsops::OpenBeneath(root, reserved_rel + "/" + std::string(kMarkerName),
                                           O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
      if (NotExist(fd.error())) return false;
      return fd.error();
    }
    // The extra byte reveals an oversized file without reading all of it: 512 bytes read is still
    // allowed, 513 is too long.
    std::string content(kMarkerLimit + 1, '\0');
    size_t got = 0;
    while (got < content.size()) {
      ssize_t n = ::read(fd->get(), content.data() + got, content.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("read conflict root marker", errno);
      }
      if (n == 0) break;
      got += size_t(n);
    }
    if (got > kMarkerLimit) return false;
    content.resize(got);
    return ConflictRootMarkerValid(content);
  }

  std::string root_;
};

}  // namespace

// Accepts exactly a header line followed by one non-empty line. With header H, "H\nabc\n" passes,
// while "H\nabc" (cut short), "H\n\n" (empty second line) and "H\na\nb\n" (extra line) fail.
bool ConflictRootMarkerValid(std::string_view content) {
  const std::string header = std::string(kConflictRootMarkerHeader) + "\n";
  // The size check must come before the subtraction below: content equal to the header also ends
  // in a newline, and its length minus the header minus 1 would wrap around.
  if (!content.starts_with(header) || content.size() <= header.size() || content.back() != '\n') return false;
  std::string_view id = content.substr(header.size(), content.size() - header.size() - 1);
  return !id.empty() && id.find('\n') == std::string_view::npos;
}

// The root is made absolute once, because Rel compares it with absolute paths and a later change
// of working directory should not move it. If that fails, the cleaned path is used as given.
std::shared_ptr<LocalFS> NewOSLocalFS(const std::string& sandbox_root) {
  auto abs = fp::Abs(sandbox_root);
  return std::make_shared<OSLocalFS>(abs ? *abs : fp::Clean(sandbox_root));
}

base::Result<std::string> PrepareConflictRoot(const std::string& sandbox_root,
                                              const std::vector<std::string>& candidates) {
  auto fs = NewOSLocalFS(sandbox_root);
  // The cast to a reference would throw if the object lacked this ability, but NewOSLocalFS
  // creates an OSLocalFS, which has it.
  return dynamic_cast<ConflictRootPreparer&>(*fs).PrepareConflictRoot(candidates);
}

}  // namespace orveldrive::applier
