// Descriptor-relative file operations confined beneath a directory handle.
//
// Resolution uses openat2(2) with RESOLVE_BENEATH: the kernel walks every
// component and refuses, with EXDEV, a ".." above the starting directory, an
// absolute symbolic link or a symbolic link whose target leads outside it.
// Symbolic links that stay inside are followed. Because the check happens
// during the one walk that also opens the result, a component swapped for a
// link between an earlier check and this call cannot lead outside.
//
// Callers then act on the last component relative to the opened parent
// (mkdirat, unlinkat, renameat2, linkat, fstatat without following), so a
// final symbolic link is acted on itself.
//
// All functions are thread-safe; they hold no state besides the handles
// they return.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/file_identity.h"

namespace platform::fsops {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the close error (errno), 0 on success.
  int Close();
  void Reset();
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens the directory at path (absolute or relative to the working
// directory; symbolic links in it are followed) as the handle that later
// calls resolve beneath. flags are added to O_DIRECTORY (O_PATH when 0).
base::Result<Fd> OpenDir(const std::string& path, int flags = 0);

// Opens rel (a relative path; "" or "." is dirfd's directory itself)
// beneath dirfd. flags are open(2) flags (O_CLOEXEC is always added); mode
// applies with O_CREAT. Errors carry the errno (base::ErrnoOf): EXDEV for a
// path that resolves outside dirfd, ENOENT, ENOTDIR, ELOOP and the like.
// With Links::kRefuse no symbolic link is followed in any component, also
// one that stays inside (ELOOP).
enum class Links { kFollowInside, kRefuse };
base::Result<Fd> OpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode = 0,
                             Links links = Links::kFollowInside);

// The parent directory of rel opened beneath dirfd (O_PATH unless
// readable is set, then O_RDONLY so it can be flushed) and the last
// element's name. rel must be a cleaned relative path naming an entry below
// dirfd (not "." and not climbing with "..").
struct ParentHandle {
  Fd dir;
  std::string name;
};
base::Result<ParentHandle> OpenParentBeneath(int dirfd, const std::string& rel, bool readable = false);

// Opens the absolute path with the kernel refusing every symbolic link on
// the way, the last component included (openat2 RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS): a path whose links were resolved beforehand opens
// only while it still holds none, so a link swapped in after the check
// fails the open (ELOOP) instead of being followed. flags as open(2)
// (O_CLOEXEC is always added). Errors carry the errno.
base::Result<Fd> OpenNoSymlinks(const std::string& path, int flags, mode_t mode = 0);

// The parent directory of the absolute path opened the same way (O_RDONLY,
// so it can be flushed) and the last element's name.
base::Result<ParentHandle> OpenParentNoSymlinks(const std::string& path);

// Creates a new file "<prefix><random><suffix>" in dir (O_CREAT | O_EXCL |
// O_NOFOLLOW, write-only, mode before the umask): the open file and its
// name.
struct TempFile {
  Fd fd;
  std::string name;
};
base::Result<TempFile> CreateTempAt(int dir, std::string_view prefix, std::string_view suffix, mode_t mode);

// Renames old_name in dir over new_name in the same dir (renameat; an
// existing new_name is replaced in one step).
base::Error RenameAt(int dir, const std::string& old_name, const std::string& new_name);

// lstat of name inside dir (a final symbolic link is not followed); name ""
// is dir itself. Error text "lstat <display>: <strerror>".
base::Result<struct stat> StatAt(int dir, const std::string& name, const std::string& display);

// Renames old_name in old_dir to new_name in new_dir only when new_name does
// not exist (renameat2 RENAME_NOREPLACE): the move happens in one step or
// fails without effect, with EEXIST when the destination is taken. A file
// system that cannot rename without replacing fails with EINVAL; nothing
// falls back to a check-then-rename.
base::Error RenameNoReplace(int old_dir, const std::string& old_name, int new_dir, const std::string& new_name);

// Swaps two existing names in one step (renameat2 RENAME_EXCHANGE; on macOS
// renameatx_np RENAME_SWAP): each name then holds what the other held. A
// missing name fails with ENOENT and changes nothing.
base::Error Exchange(int a_dir, const std::string& a_name, int b_dir, const std::string& b_name);

// Creates rel (a cleaned relative path; "" or "." is dirfd itself) and its
// missing parents beneath dirfd with mode (before the umask). An existing
// directory is no error; a non-directory in the way is (ENOTDIR, EEXIST).
base::Error MkdirAllBeneath(int dirfd, const std::string& rel, mode_t mode);

// Makes rel (a relative path; empty components are skipped) exist beneath
// dirfd without ever following a symbolic link: each component is looked
// at with fstatat(AT_SYMLINK_NOFOLLOW), created with mkdirat(mode) when
// missing (EEXIST from a racing creator tolerated) and then opened with
// O_NOFOLLOW|O_DIRECTORY, and the walk goes on from that descriptor, so a
// link swapped in after the look is refused, never followed. A component
// that is a symbolic link or not a directory gives an UnsafeComponentError
// naming rel up to and including it; a status, creation or open failure is
// returned as the errno error itself. The last directory's handle
// (O_PATH) on success.
class UnsafeComponentError : public base::ErrorNode {
 public:
  explicit UnsafeComponentError(std::string prefix);
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
};
base::Result<Fd> MkdirAllNoFollow(int dirfd, std::string_view rel, mode_t mode);

// Starts writing the dirty pages of [offset, offset+len) of a file to the
// disk (sync_file_range) so that a later FullSync of a file written as a
// stream has little left to do. It may wait for the disk's queue: call it
// off the path that writes. Best effort: nothing is reported.
void StartWriteback(int fd, int64_t offset, int64_t len);

// Flushes a file or directory to stable storage (fsync; Linux has no
// stronger flush). The descriptor must not be an O_PATH handle.
base::Error FullSync(int fd);

// Flushes the directory rel (a cleaned relative path; "." is dirfd's own)
// beneath dirfd: after a rename, link or unlink in it, this makes the
// change itself survive a power loss.
base::Error SyncDirBeneath(int dirfd, const std::string& rel);

// Tests: called with every descriptor FullSync is about to flush (nullptr
// removes it). The observer must be safe to call from any thread.
using SyncObserver = void (*)(int fd);
void SetSyncObserverForTest(SyncObserver observer);

// The stable identity of the object an open descriptor refers to (O_PATH
// descriptors included): the same text platform::IdentifyFile gives for its
// path. Fails when the object has no reachable path (deleted) or moved
// while being identified.
base::Result<FileIdentity> IdentifyFd(int fd);

// Creates the directory at path (absolute or relative to the working
// directory) and its missing parents with mode (before the umask); an
// existing directory is no error, an existing entry of another kind is
// ENOTDIR. Errors carry the errno (base::ErrnoOf).
base::Error MkdirAll(const std::string& path, mode_t mode = 0755);

// Renames the path from to the path to only when to does not exist
// (renameat2 RENAME_NOREPLACE on the two paths; a final symbolic link is
// moved itself), in one step or not at all: EEXIST when to is taken, a
// directory included, even an empty one; EINVAL where the file system
// cannot rename without replacing. Error text "rename <from> <to>: ...".
base::Error RenamePathNoReplace(const std::string& from, const std::string& to);

// Creates the file name in dir holding content, durably and never replacing
// an existing entry. The bytes go to an unnamed temporary file in dir
// (O_TMPFILE, mode before the umask), are flushed, and the file is then
// linked under name (EEXIST when the name is taken), after which dir is
// flushed. A crash at any point leaves either no file or the whole one.
// Where the file system has no unnamed temporary files, a named one
// (".<name>.tmp-<random>") is linked instead and removed again; a crash
// can then leave that temporary behind. dir must be open for reading (not
// O_PATH) so that it can be flushed.
base::Error CreateFileNoReplace(int dir, const std::string& name, std::string_view content, mode_t mode);

// Removes name inside dir and, when it is a directory, everything below it,
// without ever following a symbolic link: each directory is opened relative
// to its parent with O_NOFOLLOW and its entries are removed with unlinkat,
// so a link anywhere in the tree is removed itself and what it points to is
// left alone. A missing name is success. The walk goes on past a failure
// and returns the first error; it holds one descriptor per level.
base::Error RemoveAllAt(int dir, const std::string& name);

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  mode_t type = 0;  // S_IFDIR, S_IFREG, S_IFLNK...: the entry itself, a link not followed
};
// Whether the directory at path (links in it followed) has no entry but
// "." and ".."; reads at most one more name.
base::Result<bool> IsEmptyDir(const std::string& path);

// The entries of the directory at path (symbolic links in path are
// followed), without "." and "..", sorted by name. Errors carry the errno.
base::Result<std::vector<DirEntry>> ReadDir(const std::string& path);
// The same for an open directory (not O_PATH), which stays open.
base::Result<std::vector<DirEntry>> ReadDirAt(int dir, const std::string& display);

}  // namespace platform::fsops

namespace platform::fsops {

// An open directory read in the order the file system lists it
// (getdents64), counting the entries it has handed out ("." and ".." not
// counted). The count is the only position: a directory reopened later is
// brought back by skipping that many entries, never by a seek cookie.
// Entries carry their type as listed; an entry whose type the file system
// does not list is looked up without following a link.
//
// Not safe for concurrent use.
class DirStream {
 public:
  // Opens path (symbolic links in path followed, a final link not).
  static base::Result<DirStream> Open(const std::string& path);
  // Opens name below the open directory dir (a final link not followed);
  // display is the path errors name.
  static base::Result<DirStream> OpenAt(int dir, const char* name, std::string display);

  DirStream(DirStream&&) noexcept = default;
  DirStream& operator=(DirStream&&) noexcept = default;

  // Up to max next entries; fewer only at the end of the directory (an
  // empty result: the end). Errors carry the errno.
  base::Result<std::vector<DirEntry>> Read(size_t max);
  // Entries handed out so far.
  int64_t Count() const { return count_; }
  const std::string& path() const { return path_; }
  // The open directory, for lookups relative to it; owned by the stream.
  int fd() const { return fd_.get(); }

 private:
  DirStream(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::Error Fill();

  Fd fd_;
  std::string path_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  int64_t count_ = 0;
};

}  // namespace platform::fsops
