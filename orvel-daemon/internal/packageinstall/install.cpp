/*
 * Installs a package from a URL into a managed folder under ~/Orvel. Install checks the request,
 * locks the target against overlapping installs, downloads into a staging folder beside the
 * target, unpacks or names the file there, and only then merges the result into the target. Until
 * the merge, the target's existing content is not touched, though missing folders are created.
 * Merger records its changes as it goes and undoes them in reverse on failure. Defer objects
 * remove the staging folder and then release the lock, whichever way Install returns. The set of
 * active targets is shared between threads under a mutex.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/io.h"
#include "base/text.h"
#include "orvel-daemon/internal/packageinstall/internal.h"
#include "orvel-daemon/internal/packageinstall/packageinstall.h"
#include "orvel-daemon/internal/pathguard/pathguard.h"
#include "orvel-drive/client/internal/httpclient/httpclient.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"

namespace orveldaemon::packageinstall {
namespace {

namespace fs = platform::fsops;
namespace fp = platform::filepath;
using pathguard::ManagedInstallTargetKind;

constexpr mode_t kDirMode = 0755;

// Attaches the reason that ReasonOf later reads; an error returned without it counts as
// kReasonFilesystem unless it is a cancellation.
base::Error WithReason(std::string_view reason, const base::Error& cause) {
  return base::MakeError<InstallError>(reason, cause);
}

base::Error Errno(std::string_view what, const std::string& path, int e) {
  return base::ErrnoError(std::string(what) + " " + path, e);
}

base::Error TargetDirConflict(const std::string& path) {
  return base::Errorf("packageinstall: target directory {} conflicts with an existing file or symlink",
                      base::Quote(path));
}

// Runs f at the end of the scope unless armed was cleared. Several of them in one scope run in
// reverse order of declaration, which Install relies on for its cleanup.
template <class F>
struct Defer {
  F f;
  bool armed = true;
  ~Defer() {
    if (armed) f();
  }
};
// Needed so that Defer name{lambda} can deduce F, as the struct declares no constructor.
template <class F>
Defer(F) -> Defer<F>;

// Install step "the target is made ready": an existing target must be a
// directory (links followed).
base::Error InspectTarget(const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return base::NewError("packageinstall: target exists and is not a regular directory");
    return {};
  }
  if (errno != ENOENT) return base::Errorf("packageinstall: inspect target: {}", Errno("stat", target, errno));
  return {};
}

// The target and its parent, opened through descriptors from the
// link-resolved ~/Orvel down, each folder below it created when missing and
// never followed when it is a link.
struct TargetHandles {
  fs::Fd parent;
  std::string name;
  fs::Fd dir;
};

// For home /home/u and target /home/u/Orvel/a/b, rel is "Orvel/a/b", below is "a/b", the parent is
// "a" and the name "b". A target outside home, or not below Orvel, is a conflict error.
base::Result<TargetHandles> OpenTarget(const std::string& home, const std::string& target) {
  std::optional<std::string> rel;
  std::string base_dir;
  // The target may be spelled through the home path as given or through its link-resolved form;
  // the first that contains it is used.
  for (const std::string& candidate : {fp::Clean(home), pathguard::ResolvePathLinks(home).first}) {
    if (!candidate.empty() && pathguard::PathWithinRoot(target, candidate)) {
      rel = fp::Rel(candidate, target);
      base_dir = candidate;
      break;
    }
  }
  // The slash is part of the test, so Orvel itself and names such as "Orvel2/x" are refused.
  if (!rel || !rel->starts_with("Orvel/")) return TargetDirConflict(target);
  const std::string orvel_path = fp::Join({base_dir, "Orvel"});
  // A link at ~/Orvel itself is resolved, so the whole folder may live elsewhere; from here down
  // links are refused.
  auto [orvel_resolved, ok] = pathguard::ResolvePathLinks(orvel_path);
  if (!ok) return base::Errorf("packageinstall: create target: {}", base::NewError("cannot resolve " + orvel_path));
  if (base::Error err = fs::MkdirAll(orvel_resolved, kDirMode)) return base::Errorf("packageinstall: create target: {}", err);
  auto orvel = fs::OpenDir(orvel_resolved);
  if (!orvel.ok()) return base::Errorf("packageinstall: create target: {}", orvel.error());

  const std::string below = rel->substr(std::string_view("Orvel/").size());
  const size_t slash = below.rfind('/');
  TargetHandles h;
  h.name = slash == std::string::npos ? below : below.substr(slash + 1);
  const std::string parent_rel = slash == std::string::npos ? "" : below.substr(0, slash);
  auto walk = [&](int from, const std::string& sub, const std::string& from_path) -> base::Result<fs::Fd> {
    auto fd = fs::MkdirAllNoFollow(from, sub, kDirMode);
    if (fd.ok()) return fd;
    // A link or file in the way is told apart from other failures, so the message can name the
    // path where the walk stopped.
    if (const auto* unsafe = base::As<fs::UnsafeComponentError>(fd.error())) {
      return TargetDirConflict(fp::Join({from_path, unsafe->prefix()}));
    }
    return base::Errorf("packageinstall: create target: {}", fd.error());
  };
  BASE_TRY(h.parent, walk(orvel->get(), parent_rel, orvel_path));
  BASE_TRY(h.dir, walk(h.parent.get(), h.name, fp::Join({orvel_path, parent_rel})));
  return h;
}

// A directory opened for listing beneath dir, no link followed.
base::Result<fs::Fd> OpenListable(int dir, const std::string& name, const std::string& display) {
  // Opened with O_RDONLY, as entries cannot be read through an O_PATH descriptor.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errno("open", display, errno);
  return fs::Fd(fd);
}

mode_t TypeAt(int dir, const fs::DirEntry& e) {
  // Type 0 means the listing did not tell, so the entry itself is asked. If that fails too, 0 goes
  // back and Walk refuses the entry as unsupported.
  if (e.type != 0) return e.type;
  struct stat st {};
  if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode & S_IFMT;
}

base::Error CopyFd(int from, int to) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("read", errno);
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::ErrnoError("write", errno);
      off += w;
    }
  }
}

// The merge of a staged tree into the target, with what it changed kept so
// that a failure can be undone: every replaced file is first hard-linked
// into a backup folder of the staging directory.
class Merger {
 public:
  Merger(int stage_dir, int target_dir, std::string target_path)
      : stage_(stage_dir), target_(target_dir), target_path_(std::move(target_path)) {}

  // On failure the undo runs before the return, and if it fails as well both errors are joined, so
  // the caller learns that the target may be only partly restored.
  base::Error Run(int staged_root) {
    base::Error err = Walk(staged_root, target_, {});
    if (!err) return {};
    if (base::Error undo = Undo()) return base::Join({err, base::Errorf("packageinstall: restore target: {}", undo)});
    return err;
  }

 private:
  // Decides the undo: created entries are removed, replaced files are renamed back from the
  // backup.
  enum class Change { kCreatedDir, kCreatedFile, kReplacedFile };
  // One finished change. The folder is kept as path parts and reopened by Undo, so no descriptor
  // stays open per step; backup is empty unless a file was replaced.
  struct Step {
    std::vector<std::string> dir;  // the folder below the target, by parts
    std::string name;
    Change change;
    std::string backup;
  };

  std::string Display(const std::vector<std::string>& parts, const std::string& name) const {
    std::string out = target_path_;
    for (const auto& p : parts) out += "/" + p;
    return out + "/" + name;
  }

  // Recurses through both trees in step: src and dst are the same folder on either side and parts
  // is its path below the target. Stops at the first error and leaves the undo to Run.
  base::Error Walk(int src, int dst, const std::vector<std::string>& parts) {
    std::string staged_display = "content";
    for (const auto& p : parts) staged_display += "/" + p;
    auto entries = fs::ReadDirAt(src, staged_display);
    if (!entries.ok()) return base::Errorf("packageinstall: find staged path: {}", entries.error());
    for (const fs::DirEntry& e : *entries) {
      const mode_t type = TypeAt(src, e);
      const std::string display = Display(parts, e.name);
      if (type == S_IFDIR) {
        // Only a folder made here is recorded. One that already exists is merged into, and Undo
        // must not remove it.
        if (::mkdirat(dst, e.name.c_str(), kDirMode) == 0) {
          steps_.push_back({parts, e.name, Change::kCreatedDir, {}});
        } else if (errno != EEXIST) {
          return base::Errorf("packageinstall: create target directory: {}", Errno("mkdir", display, errno));
        }
        // EEXIST does not say what exists, so the open decides: a file or a link fails with
        // ENOTDIR or ELOOP, which becomes a conflict.
        int sub = ::openat(dst, e.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          if (errno == ENOTDIR || errno == ELOOP) return TargetDirConflict(display);
          return base::Errorf("packageinstall: inspect target directory: {}", Errno("open", display, errno));
        }
        fs::Fd dst_sub(sub);
        BASE_TRY(fs::Fd src_sub, OpenListable(src, e.name, staged_display + "/" + e.name));
        std::vector<std::string> next = parts;
        next.push_back(e.name);
        if (base::Error err = Walk(src_sub.get(), dst_sub.get(), next)) return err;
      } else if (type == S_IFREG) {
        if (base::Error err = CopyFile(src, dst, parts, e.name)) return err;
      } else {
        return base::Errorf("packageinstall: unsupported staged entry {}", base::Quote(staged_display + "/" + e.name));
      }
    }
    return {};
  }

  // A staged file goes into the target by a rename over the target path:
  // the staging directory lies beside the target, so it moves in one step
  // without being copied. Across file systems it is copied into a
  // temporary file beside the target first, which is then renamed.
  base::Error CopyFile(int src, int dst, const std::vector<std::string>& parts, const std::string& name) {
    const std::string display = Display(parts, name);
    struct stat staged {};
    if (::fstatat(src, name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Errorf("packageinstall: inspect staged file: {}", Errno("lstat", name, errno));
    }
    if (!S_ISREG(staged.st_mode)) {
      return base::Errorf("packageinstall: unsupported staged entry {}", base::Quote(name));
    }
    struct stat existing {};
    bool exists = false;
    if (::fstatat(dst, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
      // A plain rename would replace a link silently, so links and folders are refused before this
      // entry changes anything.
      if (S_ISDIR(existing.st_mode) || S_ISLNK(existing.st_mode)) {
        return base::Errorf("packageinstall: target file {} conflicts with an existing directory or symlink",
                            base::Quote(display));
      }
      exists = true;
    } else if (errno != ENOENT) {
      return base::Errorf("packageinstall: inspect target file: {}", Errno("lstat", display, errno));
    }
    std::string backup;
    if (exists) {
      // The old file must have a second name before the rename takes its first one, or there would
      // be nothing to restore.
      if (base::Error err = BackUp(dst, name, display, &backup)) return err;
    }
    const Change change = exists ? Change::kReplacedFile : Change::kCreatedFile;
    if (::renameat(src, name.c_str(), dst, name.c_str()) == 0) {
      // Recorded only after the rename succeeded, so Undo does not act on a change that did not
      // happen.
      steps_.push_back({parts, name, change, backup});
      return {};
    }
    if (errno != EXDEV) {
      // Built before unlinkat, which may overwrite errno.
      base::Error err = base::Errorf("packageinstall: commit target file: {}", Errno("rename", display, errno));
      if (exists) ::unlinkat(backups_.get(), backup.c_str(), 0);
      return err;
    }
    base::Error err = CopyAcross(src, dst, name, staged.st_mode & 0777);
    if (err) {
      if (exists) ::unlinkat(backups_.get(), backup.c_str(), 0);
      return err;
    }
    steps_.push_back({parts, name, change, backup});
    return {};
  }

  base::Error CopyAcross(int src, int dst, const std::string& name, mode_t mode) {
    int in_fd = ::openat(src, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in_fd < 0) return base::Errorf("packageinstall: open staged file: {}", Errno("open", name, errno));
    fs::Fd in(in_fd);
    // Created in dst so that the final rename stays within one file system and replaces the old
    // file in one step.
    auto tmp = fs::CreateTempAt(dst, "." + name + ".install-", "", 0600);
    if (!tmp.ok()) return base::Errorf("packageinstall: create temporary target file: {}", tmp.error());
    Defer remove_tmp{[&] { ::unlinkat(dst, tmp->name.c_str(), 0); }};
    // The temporary file starts as 0600, and fchmod sets the staged mode without the umask.
    if (::fchmod(tmp->fd.get(), mode) != 0) {
      return base::Errorf("packageinstall: set temporary target file permissions: {}",
                          Errno("chmod", tmp->name, errno));
    }
    if (base::Error err = CopyFd(in.get(), tmp->fd.get())) {
      return base::Errorf("packageinstall: copy temporary target file: {}", err);
    }
    // Checked before the rename, since a close can report a failed write and the target must not
    // get a short file.
    if (tmp->fd.Close() != 0) {
      return base::Errorf("packageinstall: close temporary target file: {}", Errno("close", tmp->name, errno));
    }
    if (::renameat(dst, tmp->name.c_str(), dst, name.c_str()) != 0) {
      return base::Errorf("packageinstall: commit target file: {}", Errno("rename", name, errno));
    }
    remove_tmp.armed = false;
    return {};
  }

  base::Error BackUp(int dst, const std::string& name, const std::string& display, std::string* backup) {
    // The folder is made at the first replaced file, so an install that only adds files has none.
    if (!backups_.valid()) {
      if (::mkdirat(stage_, "backup", 0700) != 0 && errno != EEXIST) {
        return base::Errorf("packageinstall: back up target file: {}", Errno("mkdir", "backup", errno));
      }
      int fd = ::openat(stage_, "backup", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return base::Errorf("packageinstall: back up target file: {}", Errno("open", "backup", errno));
      backups_ = fs::Fd(fd);
    }
    *backup = std::to_string(next_backup_++);
    // A hard link keeps the old file itself, with its content, mode and owner, without copying.
    // Backups are named 0, 1, 2 and so on, because equal names from different folders would clash.
    if (::linkat(dst, name.c_str(), backups_.get(), backup->c_str(), 0) != 0) {
      return base::Errorf("packageinstall: back up target file: {}", Errno("link", display, errno));
    }
    return {};
  }

  // Puts every backup back and removes what the merge created, newest
  // first; goes on past a failure and returns the first.
  base::Error Undo() {
    base::Error first;
    // After "create folder a" and "create file a/x", the file goes first; the folder is then empty
    // and AT_REMOVEDIR can succeed.
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      std::string rel;
      for (const auto& p : it->dir) rel += (rel.empty() ? "" : "/") + p;
      // The folder is found again from the target's descriptor, links refused, so a link put there
      // meanwhile cannot lead the undo elsewhere.
      auto dir = rel.empty() ? base::Result<fs::Fd>(fs::Fd(::fcntl(target_, F_DUPFD_CLOEXEC, 0)))
                             : fs::OpenBeneath(target_, rel, O_PATH | O_DIRECTORY, 0, fs::Links::kRefuse);
      base::Error err;
      if (!dir.ok()) {
        err = dir.error();
      } else if (it->change == Change::kReplacedFile) {
        if (::renameat(backups_.get(), it->backup.c_str(), dir->get(), it->name.c_str()) != 0) {
          err = Errno("rename", Display(it->dir, it->name), errno);
        }
      } else if (::unlinkat(dir->get(), it->name.c_str(), it->change == Change::kCreatedDir ? AT_REMOVEDIR : 0) != 0) {
        err = Errno("remove", Display(it->dir, it->name), errno);
      }
      if (err && !first) first = err;
    }
    return first;
  }

  int stage_;
  int target_;
  std::string target_path_;
  fs::Fd backups_;
  int next_backup_ = 0;
  std::vector<Step> steps_;
};

base::Result<std::string> UserHome(const Config& cfg) {
  if (!cfg.home_dir.empty()) return cfg.home_dir;
  auto r = pathguard::NewResolver();
  if (!r.ok()) return r.error();
  return r->home_dir;
}

}  // namespace

// Takes the text of the cause, so the reason shows only through reason().
InstallError::InstallError(std::string_view reason, const base::Error& cause)
    : base::ErrorNode(cause.text(), std::string(), {cause}), reason_(reason) {}

std::string ReasonOf(const base::Error& err) {
  // Tested first: a download cut off by the time-out may carry kReasonDownloadFailed, but counts
  // as canceled if the chain holds the context error.
  if (base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded)) return std::string(kReasonCanceled);
  if (const auto* e = base::As<InstallError>(err)) return e->reason();
  return std::string(kReasonFilesystem);
}

Installer::Installer(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.timeout <= base::Duration::zero()) cfg_.timeout = kDefaultTimeout;
  if (cfg_.max_download_bytes <= 0) cfg_.max_download_bytes = kDefaultMaxDownloadBytes;
  // Uses the limit just settled: a download limit of 100 with no extraction limit allows 400
  // extracted bytes.
  if (cfg_.max_extracted_bytes <= 0) cfg_.max_extracted_bytes = 4 * cfg_.max_download_bytes;
  if (cfg_.max_archive_entries <= 0) cfg_.max_archive_entries = kDefaultMaxArchiveEntries;
  // A client passed in keeps its own settings; the certificate variables are read only for one
  // built here, once, at construction.
  if (!cfg_.http_client) {
    orveldrive::httpclient::Options o;
    o.timeout = base::Duration::zero();  // the install's own time-out bounds it
    if (const char* f = std::getenv("SSL_CERT_FILE")) o.ca_file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR")) o.ca_path = d;
    cfg_.http_client = std::make_shared<orveldrive::httpclient::Client>(std::move(o));
  }
}

Installer::~Installer() = default;

// Refuses a target that equals, contains or lies within one in progress: with /o/a active, both
// /o/a/b and /o fail at once instead of waiting. Unlock needs the returned key, which is resolved
// and lower-cased and so may differ from the target.
base::Result<std::string> Installer::Lock(const std::string& target) {
  auto [resolved, ok] = pathguard::ResolvePathLinks(target);
  if (!ok) {
    return WithReason(kReasonFilesystem, base::NewError("packageinstall: resolve target for active installation lock"));
  }
  // Lower-casing makes names that differ only in ASCII case conflict, as they would name one
  // folder on a case-insensitive file system.
  std::string key = base::LowerASCII(fp::Clean(resolved));
  std::lock_guard lock(mu_);
  for (const std::string& k : active_) {
    if (pathguard::PathWithinRoot(key, k) || pathguard::PathWithinRoot(k, key)) {
      return WithReason(kReasonFilesystem, base::NewError("packageinstall: target conflicts with an active installation"));
    }
  }
  active_.insert(key);
  return key;
}

void Installer::Unlock(const std::string& key) {
  std::lock_guard lock(mu_);
  active_.erase(key);
}

base::Result<Result> Installer::Install(const base::Context& ctx, const Request& req) {
  auto url = internal::CheckPackageURL(req.package_url);
  if (!url.ok()) return WithReason(kReasonInvalidArgument, url.error());
  auto home = UserHome(cfg_);
  if (!home.ok()) return base::Errorf("packageinstall: resolve user home: {}", home.error());

  if (req.target_dir.empty() || req.target_dir[0] != '/') {
    return WithReason(kReasonInvalidArgument, base::NewError("packageinstall: targetDir must be a host-native absolute path"));
  }
  // Cleaned before the tests that follow, so "/x/.." is seen as "/" and refused.
  const std::string target = fp::Clean(req.target_dir);
  if (target == "/") {
    return WithReason(kReasonInvalidArgument, base::NewError("packageinstall: targetDir must not be a filesystem root"));
  }
  const ManagedInstallTargetKind kind = pathguard::ClassifyManagedInstallTarget(*home, target);
  if (kind != ManagedInstallTargetKind::kPluginRelease && kind != ManagedInstallTargetKind::kDriveSkills) {
    return WithReason(kReasonInvalidArgument,
                      base::NewError("packageinstall: targetDir is not a supported plugin release or Drive skills directory"));
  }

  // Taken before the first look at the target and held to the end, so no overlapping install
  // through this Installer changes it meanwhile.
  BASE_TRY(std::string key, Lock(target));
  Defer unlock{[&] { Unlock(key); }};

  if (base::Error err = InspectTarget(target)) return err;
  BASE_TRY(TargetHandles handles, OpenTarget(*home, target));

  auto suffix = base::RandomHex(8);
  if (!suffix.ok()) return base::Errorf("packageinstall: create staging directory: {}", suffix.error());
  const std::string stage_name = "." + handles.name + ".stage-" + *suffix;
  if (::mkdirat(handles.parent.get(), stage_name.c_str(), 0700) != 0) {
    return base::Errorf("packageinstall: create staging directory: {}",
                        Errno("mkdir", fp::Join({fp::Dir(target), stage_name}), errno));
  }
  // Declared after handles and unlock, so it runs while the parent is still open and the lock
  // still held.
  Defer remove_stage{[&] { fs::RemoveAllAt(handles.parent.get(), stage_name); }};
  auto stage = OpenListable(handles.parent.get(), stage_name, stage_name);
  if (!stage.ok()) return base::Errorf("packageinstall: create staging directory: {}", stage.error());

  // A request time-out below one nanosecond, zero and negatives included, falls back to the
  // configured one. It covers the download and the extraction.
  const base::Duration timeout = req.timeout >= std::chrono::nanoseconds(1) ? req.timeout : cfg_.timeout;
  auto [tctx, cancel] = base::WithTimeout(ctx, timeout);
  Defer stop{[&cancel = cancel] { cancel(); }};  // clang 14 cannot capture a binding itself

  auto download = internal::DownloadPackage(tctx, *cfg_.http_client, *url, stage->get(), cfg_.max_download_bytes);
  if (!download.ok()) return WithReason(kReasonDownloadFailed, download.error());

  if (::mkdirat(stage->get(), "content", kDirMode) != 0) {
    return base::Errorf("packageinstall: create staged content: {}", Errno("mkdir", "content", errno));
  }
  BASE_TRY(fs::Fd content, OpenListable(stage->get(), "content", "content"));
  int dl = ::openat(stage->get(), ".download", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (dl < 0) return base::Errorf("packageinstall: open staged download: {}", Errno("open", ".download", errno));
  fs::Fd download_fd(dl);

  // A single file is reported by its full path, an archive by the target folder.
  std::string installed = target;
  fs::Fd merge_root;
  auto [is_archive, extract_err] = internal::ExtractIfArchive(
      tctx, download_fd.get(), content.get(), {cfg_.max_extracted_bytes, cfg_.max_archive_entries});
  if (!is_archive) {
    if (extract_err) return extract_err;
    const std::string name = download->file_name.empty() ? "package.bin" : download->file_name;
    if (::fchmod(download_fd.get(), 0644) != 0) {
      return base::Errorf("packageinstall: set downloaded file permissions: {}", Errno("chmod", ".download", errno));
    }
    if (::renameat(stage->get(), ".download", content.get(), name.c_str()) != 0) {
      return base::Errorf("packageinstall: stage downloaded file: {}", Errno("rename", name, errno));
    }
    installed = fp::Join({target, name});
    merge_root = std::move(content);
  } else {
    if (extract_err) return WithReason(kReasonArchiveInvalid, extract_err);
    auto entries = fs::ReadDirAt(content.get(), "content");
    if (kind == ManagedInstallTargetKind::kDriveSkills) {
      if (!entries.ok()) {
        return WithReason(kReasonArchiveInvalid,
                          base::Errorf("packageinstall: inspect extracted skill: {}", entries.error()));
      }
      if (entries->size() != 1 || TypeAt(content.get(), (*entries)[0]) != S_IFDIR) {
        return WithReason(kReasonArchiveInvalid,
                          base::NewError("packageinstall: skill archive must contain exactly one top-level directory"));
      }
      // A folder "notes" becomes "skill_notes" and content stays the merge root, so it arrives as
      // skill_notes inside the target.
      const std::string& old_name = (*entries)[0].name;
      if (::renameat(content.get(), old_name.c_str(), content.get(), ("skill_" + old_name).c_str()) != 0) {
        return WithReason(kReasonArchiveInvalid, base::Errorf("packageinstall: prefix extracted skill directory: {}",
                                                              Errno("rename", old_name, errno)));
      }
      merge_root = std::move(content);
    } else if (entries.ok() && entries->size() == 1 && TypeAt(content.get(), (*entries)[0]) == S_IFDIR &&
               handles.name != ".skills") {
      // The archive's single top-level folder is dropped.
      BASE_TRY(merge_root, OpenListable(content.get(), (*entries)[0].name, (*entries)[0].name));
    } else {
      // Several top-level entries, a lone file, an unreadable listing or a target named .skills:
      // the content is merged as it is.
      merge_root = std::move(content);
    }
  }
  download_fd.Reset();
  // ENOENT is expected for a single file, whose .download was renamed into content above.
  if (::unlinkat(stage->get(), ".download", 0) != 0 && errno != ENOENT) {
    return base::Errorf("packageinstall: remove staged download: {}", Errno("remove", ".download", errno));
  }
  // Last point at which a cancellation counts: the merge takes no context and runs to its end or
  // its undo.
  if (base::Error err = tctx.Err()) return err;

  // The target is made ready again: it may have changed during the download.
  if (base::Error err = InspectTarget(target)) return err;
  // The merge uses these new handles; the first ones may point to a folder since moved or
  // replaced.
  BASE_TRY(TargetHandles again, OpenTarget(*home, target));
  if (base::Error err = Merger(stage->get(), again.dir.get(), target).Run(merge_root.get())) return err;
  return Result{installed};
}

}  // namespace orveldaemon::packageinstall
