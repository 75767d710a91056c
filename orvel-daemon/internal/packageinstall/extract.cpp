/*
 * Unpacks a ZIP archive into an open content folder, or reports that the file is no archive.
 * ExtractIfArchive opens it with libzip and runs one Extractor, which walks the entries in archive
 * order: a name is validated, typed, compared with earlier names, and then created as a folder or
 * file. The first error ends the run and leaves what was already extracted, so the caller has to
 * discard the folder. Byte and entry limits apply to the whole archive, and the lock around
 * libzip's opens is shared by all calls in the process.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "orvel-daemon/internal/packageinstall/internal.h"
#include "orvel-daemon/internal/pathguard/pathguard.h"
#include "platform/fsops/fsops.h"

namespace orveldaemon::packageinstall::internal {
namespace {

constexpr mode_t kDirMode = 0755;

enum class EntryKind { kFile, kDir, kSpecial };

// The entry's type from its external attributes, as the system that made
// it wrote them: a Unix mode in the upper half for Unix and macOS, MS-DOS
// attributes for the FAT family; a trailing "/" always means a folder.
struct EntryType {
  EntryKind kind = EntryKind::kFile;
  bool executable = false;
};

EntryType TypeOf(zip_t* za, zip_uint64_t i, std::string_view name) {
  EntryType t;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) == 0) {
    if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
      // An attribute value of 0x81ED0000 gives mode 0100755: a regular file with execute bits.
      const mode_t mode = attr >> 16;
      switch (mode & S_IFMT) {
        // No type bits are taken as a regular file; a symbolic link falls to the default case and
        // is refused later by One.
        case 0:
        case S_IFREG: break;
        case S_IFDIR: t.kind = EntryKind::kDir; break;
        default: t.kind = EntryKind::kSpecial; break;
      }
      t.executable = (mode & 0111) != 0;
    } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
      if (attr & 0x10) t.kind = EntryKind::kDir;
    }
  }
  // Only a plain file is turned into a folder by the slash; a special entry stays special and is
  // still refused.
  if (!name.empty() && name.back() == '/' && t.kind == EntryKind::kFile) t.kind = EntryKind::kDir;
  return t;
}

std::string LowerKey(std::string_view safe) {
  // Lower case per character: ASCII letters only change; other bytes are
  // compared as they are.
  return base::LowerASCII(safe);
}

// The folders above a path: "a", "a/b" for "a/b/c".
std::vector<std::string> Ancestors(const std::string& path) {
  std::vector<std::string> out;
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    out.push_back(path.substr(0, slash));
  }
  return out;
}

// libzip converts an entry's time (mktime) when it opens the entry; with TZ
// unset, every such call reloads the C library's zone name under a lock of
// the C library that the thread sanitizer cannot see. One lock of ours
// around the opens keeps concurrent installs visibly apart; reading the
// entries runs in parallel.
std::mutex& TimeZoneMutex() {
  static std::mutex mu;
  return mu;
}

base::Error ZipError(zip_error_t* e) { return base::NewError(zip_error_strerror(e)); }

class Extractor {
 public:
  Extractor(const base::Context& ctx, zip_t* za, int content_dir, const ExtractLimits& limits)
      : ctx_(ctx), za_(za), content_(content_dir), limits_(limits) {}

  base::Error Run() {
    const zip_int64_t n = zip_get_num_entries(za_, 0);
    if (n < 0) return base::NewError("packageinstall: archive has no readable directory");
    if (n > limits_.max_entries) return TooManyEntries();
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
      if (base::Error err = ctx_.Err()) return err;
      if (base::Error err = One(i)) return err;
    }
    return {};
  }

 private:
  base::Error TooManyEntries() const {
    return base::Errorf("packageinstall: archive has more than {} entries", limits_.max_entries);
  }

  base::Error One(zip_uint64_t i) {
    const char* raw = zip_get_name(za_, i, ZIP_FL_ENC_GUESS);
    // An unreadable name becomes empty, which SafeArchivePath refuses.
    const std::string name = raw ? raw : "";
    auto safe = SafeArchivePath(name);
    if (!safe) return base::Errorf("packageinstall: unsafe archive path {}", base::Quote(name));
    // Skipped before the name is recorded, so these entries can neither conflict nor create
    // anything; they still count toward max_entries.
    if (*safe == "__MACOSX" || safe->starts_with("__MACOSX/")) return {};
    const EntryType type = TypeOf(za_, i, name);
    const std::string key = LowerKey(*safe);

    // keys_ holds only entries named in the archive: "A.txt" after "a.txt" is refused, while a
    // folder "a/" after "a/x" passes, as "a" was only implied.
    if (keys_.contains(key)) return base::Errorf("packageinstall: duplicate archive path {}", base::Quote(*safe));
    // A file "a" after "a/b" would need the name of an existing folder.
    if (type.kind != EntryKind::kDir && dirs_.contains(key)) {
      return base::Errorf("packageinstall: archive path conflicts with directory {}", base::Quote(*safe));
    }
    const std::vector<std::string> ancestors = Ancestors(key);
    // The opposite order: "a/b" after a file "a" would need that file to be a folder.
    for (const std::string& a : ancestors) {
      if (auto it = files_.find(a); it != files_.end()) {
        return base::Errorf("packageinstall: archive path conflicts with file {}", base::Quote(it->second));
      }
    }
    keys_.insert(key);
    dirs_.insert(ancestors.begin(), ancestors.end());

    if (type.kind == EntryKind::kDir) {
      dirs_.insert(key);
      auto dir = platform::fsops::MkdirAllNoFollow(content_, *safe, kDirMode);
      if (!dir.ok()) return base::Errorf("packageinstall: create archive directory: {}", dir.error());
      return {};
    }
    if (type.kind == EntryKind::kSpecial) {
      return base::Errorf("packageinstall: unsupported archive entry {}", base::Quote(name));
    }
    files_.emplace(key, *safe);
    return ExtractFile(i, *safe, type.executable);
  }

  base::Error ExtractFile(zip_uint64_t i, const std::string& safe, bool executable) {
    const size_t slash = safe.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : safe.substr(0, slash);
    const std::string base_name = slash == std::string::npos ? safe : safe.substr(slash + 1);
    // Entries come grouped by folder: the last parent stays open.
    if (!parent_fd_.valid() || parent != parent_path_) {
      // parent_path_ changes only after the new folder is open. If opening fails, parent_fd_ stays
      // invalid and the old path cannot be reused by mistake.
      parent_fd_.Reset();
      auto dir = platform::fsops::MkdirAllNoFollow(content_, parent, kDirMode);
      if (!dir.ok()) return base::Errorf("packageinstall: create archive parent: {}", dir.error());
      parent_fd_ = std::move(*dir);
      parent_path_ = parent;
    }

    zip_file_t* zf = nullptr;
    {
      std::lock_guard lock(TimeZoneMutex());
      zf = zip_fopen_index(za_, i, 0);
    }
    if (!zf) return base::Errorf("packageinstall: open archive entry: {}", ZipError(zip_get_error(za_)));
    // Closes the entry on each early return; cleared before the explicit zip_fclose below, which
    // would otherwise be followed by a second close.
    struct Closer {
      zip_file_t* zf;
      ~Closer() {
        if (zf) zip_fclose(zf);
      }
    } closer{zf};

    const mode_t mode = executable ? 0755 : 0644;
    // Relative to the parent descriptor, with O_EXCL and O_NOFOLLOW, so an existing name or link
    // is an error and is not written through. The umask still applies to mode.
    int fd = ::openat(parent_fd_.get(), base_name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      return base::Errorf("packageinstall: create archive file: {}", base::ErrnoError("open " + safe, errno));
    }
    platform::fsops::Fd out(fd);
    // Read to the end of the entry: libzip checks the CRC there.
    char buf[1 << 16];
    for (;;) {
      if (base::Error err = ctx_.Err()) return base::Errorf("packageinstall: extract archive entry: {}", err);
      const zip_int64_t got = zip_fread(zf, buf, sizeof buf);
      if (got < 0) {
        return base::Errorf("packageinstall: extract archive entry: {}", ZipError(zip_file_get_error(zf)));
      }
      if (got == 0) break;
      // written_ runs over all entries and the test precedes the write: with a limit of 100 and 90
      // written, a block of 20 fails with none of it stored.
      if (written_ + got > limits_.max_bytes) {
        return base::Errorf("packageinstall: archive expands beyond {} bytes", limits_.max_bytes);
      }
      for (zip_int64_t off = 0; off < got;) {
        ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(got - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          return base::Errorf("packageinstall: extract archive entry: {}", base::ErrnoError("write " + safe, errno));
        }
        off += w;
      }
      written_ += got;
    }
    if (out.Close() != 0) {
      return base::Errorf("packageinstall: close archive file: {}", base::ErrnoError("close " + safe, errno));
    }
    closer.zf = nullptr;
    if (int rc = zip_fclose(zf); rc != 0) {
      zip_error_t e;
      zip_error_init_with_code(&e, rc);
      base::Error err = ZipError(&e);
      zip_error_fini(&e);
      return base::Errorf("packageinstall: verify archive entry: {}", err);
    }
    return {};
  }

  const base::Context& ctx_;
  zip_t* za_;
  int content_;
  ExtractLimits limits_;
  int64_t written_ = 0;
  std::set<std::string> keys_;
  std::set<std::string> dirs_;                 // keys of folders, named or implied
  std::map<std::string, std::string> files_;  // key -> safe path of file entries
  platform::fsops::Fd parent_fd_;
  std::string parent_path_;
};

}  // namespace

std::optional<std::string> SafeArchivePath(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.front() == '/') {
    return std::nullopt;
  }
  // Drops one folder slash: "a/b/" becomes "a/b". A second slash would leave an empty last part.
  if (name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  // The bound includes name.size() so that an empty part after a final slash is also handed to the
  // check.
  for (size_t pos = 0; pos <= name.size();) {
    size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    if (!pathguard::IsPortablePathPart(name.substr(pos, slash - pos))) return std::nullopt;
    pos = slash + 1;
  }
  return std::string(name);
}

std::pair<bool, base::Error> ExtractIfArchive(const base::Context& ctx, int archive_fd, int content_dir,
                                              const ExtractLimits& limits) {
  // libzip takes over the descriptor it opens, so it gets a duplicate and the caller's stays open.
  // The two share one file offset, so the rewind below moves both.
  int fd = ::fcntl(archive_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return {false, base::ErrnoError("dup", errno)};
  ::lseek(fd, 0, SEEK_SET);
  int zerr = 0;
  zip_t* za = nullptr;
  {
    std::lock_guard lock(TimeZoneMutex());
    za = zip_fdopen(fd, ZIP_RDONLY, &zerr);
  }
  // An open failure is taken to mean that the file is not an archive, with no error; libzip has
  // not taken the descriptor then, hence the close.
  if (!za) {
    ::close(fd);
    return {false, {}};
  }
  base::Error err = Extractor(ctx, za, content_dir, limits).Run();
  zip_discard(za);
  // True even with an error, so the caller can tell a bad archive from a file that is none.
  return {true, err};
}

}  // namespace orveldaemon::packageinstall::internal
