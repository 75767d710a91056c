/*
 * Carries out read, write and edit commands on files, each confined to the allowed roots. A
 * command first passes through PreparePath, which validates the request and yields a normalized
 * path or a failure; only then is the file opened, its size and type checked, and the work done.
 * Write and Edit never change the target in place: both build the new content in a temporary file
 * and hand it to AtomicReplace, and Edit adds a check that the file is still the one it read.
 * Failures go through Fail, which tells the observer the details and gives the caller a code and a
 * message.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>
#include <utility>

#include "base/failpoint.h"
#include "base/io.h"
#include "base/sentinel.h"
#include "fmt/format.h"
#include "orvel-daemon/internal/fsops/fsops.h"
#include "orvel-daemon/internal/fsops/reader.h"
#include "orvel-daemon/internal/sandboxruntime/sandboxruntime.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"

namespace orveldaemon::fsops {

namespace fp = platform::filepath;
using platform::fsops::Fd;

namespace {

// AtomicReplace applies this with fchmod, so the process umask does not narrow it.
constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kDirMode = 0755;

// The file changed between the look that planned an edit and its rename.
const base::Error ErrChangedDuringEdit = base::NewSentinel("fsops: file changed during edit");

// Any context error other than a passed deadline is worded as a cancellation.
std::string ContextMessage(const base::Error& err) {
  return base::Is(err, base::DeadlineExceeded) ? "operation deadline exceeded" : "operation canceled";
}

// What an edit saw of its file when it opened it.
struct Snapshot {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  // Not part of the SameFile comparison; it is kept so that the replacement can be given the
  // permission bits of the file it replaces.
  mode_t mode = 0;
};

Snapshot SnapshotOf(const struct stat& st) {
  return Snapshot{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_mode};
}

// Device and inode tell whether it is the same file, size and modification time whether its
// content was touched. A change of mode alone does not count as a change.
bool SameFile(const Snapshot& a, const struct stat& b) {
  return a.dev == b.st_dev && a.ino == b.st_ino && a.size == b.st_size && a.mtime.tv_sec == b.st_mtim.tv_sec &&
         a.mtime.tv_nsec == b.st_mtim.tv_nsec;
}

// pread until n bytes or the end of the file.
base::Result<size_t> PreadFull(int fd, char* buf, size_t n, off_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::ErrnoError("read", errno);
    // End of file is not an error here: the caller gets a count below n and has to compare it with
    // what it expected.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// One write may take only part of the data, so the loop drops what was taken and goes on with the
// rest. Empty data succeeds without a call to write.
base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("write", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The file at a resolved path, opened for reading without following any
// link and without blocking on a FIFO, with its status.
struct OpenedFile {
  Fd fd;
  struct stat st {};
};

// nullopt with errno_out set when the path cannot be opened; a path that
// exists but cannot be opened for reading (a socket) is looked at through
// a path-only descriptor so that its type still decides.
base::Result<OpenedFile> OpenForRead(const std::string& path) {
  auto fd = platform::fsops::OpenNoSymlinks(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.ok()) {
    int err = base::ErrnoOf(fd.error());
    // ENOENT is handed back unchanged because callers turn it into "File not found", apart from
    // other open failures.
    if (err == ENOENT) return fd.error();
    auto probe = platform::fsops::OpenNoSymlinks(path, O_PATH);
    struct stat st {};
    // Only a non-regular file is returned through the probe. Its descriptor cannot be read from,
    // so callers must test S_ISREG before reading. A regular file that may not be opened for
    // reading falls through and reports the first error.
    if (probe.ok() && ::fstat(probe->get(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return OpenedFile{std::move(*probe), st};
    }
    return fd.error();
  }
  OpenedFile out{std::move(*fd), {}};
  if (::fstat(out.fd.get(), &out.st) != 0) return base::ErrnoError("fstat " + path, errno);
  return out;
}

// Replaces the file at path with what write puts into a new temporary file
// beside it: the temporary gets perm explicitly, is flushed, closed, then
// check runs (when given) and the temporary is renamed over the target
// through the directory's descriptor, which is flushed last. Every failure
// before the rename removes the temporary.
base::Error AtomicReplace(const base::Context& ctx, const std::string& path, std::optional<mode_t> perm,
                          const std::function<base::Error(int fd)>& write, const std::function<base::Error()>& check) {
  if (base::Error err = ctx.Err()) return err;
  BASE_TRY(platform::fsops::ParentHandle parent, platform::fsops::OpenParentNoSymlinks(path));
  const int dir = parent.dir.get();
  if (!perm) {
    struct stat st {};
    perm = ::fstatat(dir, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
               ? st.st_mode & 0777
               : kNewFileMode;
  }
  // The temporary is created in the target's own directory, so the later rename stays within one
  // directory and swaps the name in a single step.
  BASE_TRY(platform::fsops::TempFile tmp, platform::fsops::CreateTempAt(dir, ".fsops-", ".tmp", 0600));
  auto discard = [&](base::Error err) {
    tmp.fd.Reset();
    ::unlinkat(dir, tmp.name.c_str(), 0);
    return err;
  };
  // The umask applies at creation but not to fchmod, so the file ends up with exactly the
  // requested bits.
  if (::fchmod(tmp.fd.get(), *perm) != 0) return discard(base::ErrnoError("chmod " + tmp.name, errno));
  base::Error err = ctx.Err();
  if (!err) err = write(tmp.fd.get());
  if (!err) err = ctx.Err();
  if (!err) err = platform::fsops::FullSync(tmp.fd.get());
  // The close runs whether or not an earlier step failed, but its error is kept only when there is
  // none yet, so the first cause is the one reported.
  if (int close_err = tmp.fd.Close(); close_err != 0 && !err) err = base::ErrnoError("close " + tmp.name, close_err);
  if (!err && check) err = check();
  if (err) return discard(err);
  ORVEL_FAILPOINT("fsops.replace.before_rename");
  if (base::Error rename_err = platform::fsops::RenameAt(dir, tmp.name, parent.name)) return discard(rename_err);
  ORVEL_FAILPOINT("fsops.replace.renamed");
  // Flushing the directory makes the rename itself durable. An error from this step is returned
  // when the new content already stands under the target name, so there is no temporary left to
  // discard.
  return platform::fsops::FullSync(dir);
}

// The check before an edit's rename: the file still is the one the edit
// read, with the size and modification time it had then.
std::function<base::Error()> UnchangedSince(int fd, const std::string& path, const Snapshot& seen) {
  // The lambda holds the bare descriptor number and does not own it, so the OpenedFile it came
  // from must stay alive until the check has run.
  return [fd, path, seen]() -> base::Error {
    ORVEL_FAILPOINT("fsops.edit.before_check");
    struct stat now {};
    // The first look goes through the open descriptor and finds writes made to the file that was
    // read. The second, below, goes through the name and finds another file put in its place,
    // which the descriptor alone would not show.
    if (::fstat(fd, &now) != 0 || !SameFile(seen, now)) return ErrChangedDuringEdit;
    auto parent = platform::fsops::OpenParentNoSymlinks(path);
    if (!parent.ok()) return ErrChangedDuringEdit;
    struct stat named {};
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(seen, named)) {
      return ErrChangedDuringEdit;
    }
    return {};
  };
}

// The length of the UTF-8 sequence starting at s[i], or 0 when none
// validly starts there.
size_t UTF8SequenceLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  unsigned min;
  unsigned cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Characters of s: valid UTF-8 sequences, else single bytes.
template <class F>
void ForEachCharacter(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    // A length of 0 becomes 1, so the loop moves on over invalid bytes. The pieces joined together
    // give back s exactly; "a", 0xFF, "b" counts as three characters.
    size_t n = std::max<size_t>(UTF8SequenceLength(s, i), 1);
    f(s.substr(i, n));
    i += n;
  }
}

// a + b, saturated at cap + 1.
int64_t SaturatingSize(int64_t a, int64_t b, int64_t cap) {
  if (b > cap + 1 - a) return cap + 1;
  return a + b;
}

}  // namespace

// Everything known about one failed command. The code and message reach the caller; the operation,
// path and cause go to the observer only.
struct Commands::Failure {
  int code = 0;
  std::string msg;
  std::string operation;
  std::string path;
  base::Error cause;
};

// Either failure is set and path is empty, or path holds the normalized target. Commands must test
// failure before they use path.
struct Commands::Prepared {
  std::optional<Failure> failure;
  std::string path;
};

namespace {

// The home directory's secret entries and its ".orvel", each also in its
// link-resolved form.
struct HomePaths {
  std::vector<std::string> secret;
  std::vector<std::string> protected_paths;
};

HomePaths PathsOfHome(const std::string& protected_home) {
  HomePaths out;
  // An empty or relative home yields empty lists, and then no path counts as secret or protected.
  if (protected_home.empty() || !fp::IsAbs(protected_home)) return out;
  std::vector<std::string> homes = {fp::Clean(protected_home)};
  if (auto [resolved, ok] = pathguard::ResolvePathLinks(protected_home); ok && resolved != homes[0]) {
    homes.push_back(resolved);
  }
  auto add = [](std::vector<std::string>& list, const std::string& path) {
    list.push_back(path);
    if (auto [resolved, ok] = pathguard::ResolvePathLinks(path); ok && resolved != path) list.push_back(resolved);
  };
  // Both forms of the home are combined with every entry, and each result is resolved again,
  // because an entry can be a link even when the home is not. A path is thus matched whichever
  // spelling it arrives in.
  for (const std::string& home : homes) {
    for (const std::string& rel : sandboxruntime::HomeSecretPaths()) add(out.secret, fp::Join({home, rel}));
    add(out.protected_paths, fp::Join({home, ".orvel"}));
  }
  return out;
}

bool UnderAny(const std::vector<std::string>& list, const std::string& path) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& p) { return pathguard::PathWithinRoot(path, p); });
}

}  // namespace

bool IsHomeSecretPath(const std::string& home, const std::string& path) {
  return UnderAny(PathsOfHome(home).secret, path);
}

Commands::Commands(pathguard::Resolver resolver, std::function<std::vector<std::string>()> allowed_roots,
                   CommandsOptions options)
    : resolver_(std::move(resolver)),
      allowed_roots_(std::move(allowed_roots)),
      failure_observer_(std::move(options.failure_observer)) {
  HomePaths paths = PathsOfHome(options.protected_home);
  secret_paths_ = std::move(paths.secret);
  protected_paths_ = std::move(paths.protected_paths);
}

// Runs the observer synchronously on the failing command's thread, one call at a time under the
// lock, so a slow observer delays the results of failing commands. An empty operation is reported
// as the command's name.
void Commands::Report(const char* command, const Failure& f) {
  if (!failure_observer_) return;
  CommandDiagnostic d{command, f.operation.empty() ? command : f.operation, f.path, f.code, f.msg, f.cause};
  std::lock_guard lock(observer_mu_);
  failure_observer_(d);
}

template <class R>
R Commands::Fail(const char* command, const Failure& f) {
  Report(command, f);
  R r;
  r.err_code = f.code;
  r.err_msg = f.msg;
  return r;
}

// Turns the request's path into the one a command may use. The context is looked at first, so a
// canceled command reports that before any fault in its arguments. Failures carry generic_code,
// except a refused path, which has kCodeOutsideRoots.
Commands::Prepared Commands::PreparePath(const base::Context& ctx, const char* command, int generic_code,
                                         const std::string& file_path, const std::string& cwd,
                                         const std::string& validation, bool writes) {
  auto fail = [&](std::string msg, std::string operation, std::string path = {}, base::Error cause = {}) {
    return Prepared{Failure{generic_code, std::move(msg), std::move(operation), std::move(path), std::move(cause)}, {}};
  };
  auto context_failure = [&](const std::string& path) -> std::optional<Prepared> {
    if (base::Error err = ctx.Err()) return fail(ContextMessage(err), "context", path, err);
    return std::nullopt;
  };
  if (auto f = context_failure("")) return *f;
  if (file_path.empty()) return fail("File path is empty", "validate");
  if (!validation.empty()) return fail(validation, "validate", file_path);
  if (auto f = context_failure("")) return *f;

  // The roots are asked for anew on each command, so a change in what allowed_roots_ returns takes
  // effect with the next one.
  std::vector<std::string> roots = allowed_roots_ ? allowed_roots_() : std::vector<std::string>{};
  const std::string resolved = resolver_.ResolveFilePath(file_path, cwd);
  const std::string workspace = resolver_.default_workspace.empty() ? "" : pathguard::CleanAbs(resolver_.default_workspace);
  auto make_workspace = [&]() -> std::optional<Prepared> {
    if (workspace.empty()) return std::nullopt;
    if (base::Error err = platform::fsops::MkdirAll(workspace, kDirMode)) {
      return fail("workspace unavailable", "mkdir", workspace, err);
    }
    return std::nullopt;
  };
  bool workspace_made = false;
  // For a target inside an allowed workspace the directory is made before the target is checked,
  // so that check runs with the workspace in place. In other cases it is made only after the
  // target has passed, and a refused path creates nothing.
  if (!workspace.empty() && pathguard::PathWithinRoot(resolved, workspace) &&
      pathguard::AssertWithinRoots(workspace, roots).second) {
    if (auto f = make_workspace()) return *f;
    workspace_made = true;
  }
  auto [normalized, within] = pathguard::AssertWithinRoots(resolved, roots);
  // Secret entries are refused for reading and writing, protected ones for writing only. Either
  // refusal looks to the caller just like a path outside the roots.
  if (within && (UnderAny(secret_paths_, normalized) || (writes && UnderAny(protected_paths_, normalized)))) {
    within = false;
  }
  if (!within) return Prepared{Failure{kCodeOutsideRoots, "path outside allowed roots", "path_guard", normalized, {}}, {}};
  if (auto f = context_failure(normalized)) return *f;
  if (!workspace_made) {
    if (auto f = make_workspace()) return *f;
  }
  return Prepared{std::nullopt, normalized};
}

ReadResult Commands::Read(const base::Context& ctx, const ReadRequest& req) {
  constexpr const char* kCommand = "read";
  std::string validation;
  if (req.offset < 0 || !req.limit || *req.limit <= 0) validation = "Invalid offset or limit";
  Prepared prep = PreparePath(ctx, kCommand, kCodeReadFailed, req.file_path, req.cwd, validation, false);
  if (prep.failure) return Fail<ReadResult>(kCommand, *prep.failure);
  const std::string& path = prep.path;
  auto fail = [&](int code, std::string msg, std::string operation, base::Error cause = {}) {
    return Fail<ReadResult>(kCommand, Failure{code, std::move(msg), std::move(operation), path, std::move(cause)});
  };

  auto opened = OpenForRead(path);
  if (!opened.ok()) {
    if (base::ErrnoOf(opened.error()) == ENOENT) return fail(kCodeFileNotFound, "File not found", "stat", opened.error());
    return fail(kCodeReadFailed, "failed to stat file", "stat", opened.error());
  }
  const struct stat& st = opened->st;
  if (st.st_size > max_file_bytes_) {
    return fail(kCodeReadFailed, fmt::format("File too large: {} bytes (max {} bytes)", st.st_size, max_file_bytes_),
                "stat");
  }
  if (!S_ISREG(st.st_mode)) return fail(kCodeReadFailed, "path is not a regular file", "stat");

  const int64_t end =
      *req.limit > std::numeric_limits<int64_t>::max() - req.offset ? std::numeric_limits<int64_t>::max()
                                                                    : req.offset + *req.limit;
  const internal::ReadConfig cfg = internal::EffectiveReadConfig(read_tuning_);
  auto data = internal::UseStreaming(cfg, st.st_size, end - req.offset)
                  ? internal::ReadStreamed(ctx, opened->fd.get(), st.st_size, req.offset, end, cfg)
                  : internal::ReadWhole(ctx, opened->fd.get(), st.st_size, req.offset, end, cfg);
  if (!data.ok()) {
    // A context that has ended takes precedence, so a read cut short by it is reported as canceled
    // or timed out, with the read's own error kept as the cause.
    if (base::Error err = ctx.Err()) return fail(kCodeReadFailed, ContextMessage(err), "context", data.error());
    return fail(kCodeReadFailed, "failed to read file", "read", data.error());
  }
  // Offsets count from 0, so with 3 lines the last valid offset is 2 and offset 3 fails. The
  // failed result still carries total_line, from which the caller can choose a valid offset.
  if (req.offset >= data->total) {
    ReadResult r = fail(kCodeOffsetBeyondEnd, fmt::format("Offset {} exceeds max line {}", req.offset, data->total),
                        "read");
    r.total_line = data->total;
    return r;
  }
  ReadResult r;
  r.content = std::move(data->content);
  r.start_line = req.offset;
  r.end_line = req.offset + data->lines - 1;
  r.total_line = data->total;
  return r;
}

WriteResult Commands::Write(const base::Context& ctx, const WriteRequest& req) {
  constexpr const char* kCommand = "write";
  // Content that is absent is an error, but an empty string is accepted and leaves an empty file.
  Prepared prep = PreparePath(ctx, kCommand, kCodeWriteFailed, req.file_path, req.cwd,
                              req.content ? "" : "content is required", true);
  if (prep.failure) return Fail<WriteResult>(kCommand, *prep.failure);
  const std::string& path = prep.path;
  auto fail = [&](std::string msg, std::string operation, base::Error cause = {}, std::string at = {}) {
    return Fail<WriteResult>(kCommand, Failure{kCodeWriteFailed, std::move(msg), std::move(operation),
                                               at.empty() ? path : std::move(at), std::move(cause)});
  };
  const std::string& content = *req.content;
  if (static_cast<int64_t>(content.size()) > max_file_bytes_) {
    return fail(fmt::format("Content too large: {} bytes (max {} bytes)", content.size(), max_file_bytes_), "validate");
  }
  const std::string parent = fp::Dir(path);
  {
    auto root = platform::fsops::OpenDir("/");
    base::Error err = root.error();
    if (root.ok()) {
      auto made = platform::fsops::MkdirAllNoFollow(root->get(), parent, kDirMode);
      if (!made.ok()) err = made.error();
    }
    if (err) return fail("failed to create parent directory", "mkdir", err, parent);
  }
  std::optional<mode_t> perm;
  // A path-only look needs no read permission on the file, so an unreadable one can still be
  // replaced with its permission bits kept. Only ENOENT means a new file; other errors stop the
  // write.
  if (auto existing = platform::fsops::OpenNoSymlinks(path, O_PATH); existing.ok()) {
    struct stat st {};
    if (::fstat(existing->get(), &st) != 0) return fail("failed to stat file", "stat", base::ErrnoError("fstat", errno));
    if (!S_ISREG(st.st_mode)) return fail("path is not a regular file", "stat");
    perm = st.st_mode & 0777;
  } else if (base::ErrnoOf(existing.error()) != ENOENT) {
    return fail("failed to stat file", "stat", existing.error());
  } else {
    perm = kNewFileMode;
  }
  // No check is passed: a write does not depend on the earlier content, so a change made meanwhile
  // is simply replaced.
  base::Error err = AtomicReplace(
      ctx, path, perm, [&](int fd) { return WriteAll(fd, content); }, nullptr);
  if (err) {
    if (base::Error cerr = ctx.Err()) return fail(ContextMessage(cerr), "context", err);
    return fail("failed to write file", "write", err);
  }
  return {};
}

EditResult Commands::Edit(const base::Context& ctx, const EditRequest& req) {
  constexpr const char* kCommand = "edit";
  Prepared prep =
      PreparePath(ctx, kCommand, kCodeEditFailed, req.file_path, req.cwd, req.mode.empty() ? "mode is required" : "", true);
  if (prep.failure) return Fail<EditResult>(kCommand, *prep.failure);
  const std::string& path = prep.path;
  auto fail = [&](std::string msg, std::string operation, base::Error cause = {}) {
    return Fail<EditResult>(kCommand, Failure{kCodeEditFailed, std::move(msg), std::move(operation), path, std::move(cause)});
  };
  auto opened = OpenForRead(path);
  if (!opened.ok()) {
    if (base::ErrnoOf(opened.error()) == ENOENT) return fail("File not found", "stat", opened.error());
    return fail("failed to stat file", "stat", opened.error());
  }
  const struct stat& st = opened->st;
  if (st.st_size > max_file_bytes_) {
    return fail(fmt::format("File too large: {} bytes (max {} bytes)", st.st_size, max_file_bytes_), "stat");
  }
  if (!S_ISREG(st.st_mode)) return fail("path is not a regular file", "stat");

  // Taken from the status read before any content, so a later change to size or modification time
  // shows up against it in UnchangedSince.
  const Snapshot seen = SnapshotOf(st);
  const int fd = opened->fd.get();
  // The outcome of an edit's atomic replacement as a result.
  auto finish = [&](const base::Error& err, const char* failed_msg) -> EditResult {
    if (!err) return {};
    if (base::Error cerr = ctx.Err()) return fail(ContextMessage(cerr), "context", err);
    if (base::Is(err, ErrChangedDuringEdit)) return fail("file changed during edit", "write", err);
    return fail(failed_msg, "write", err);
  };

  if (req.mode == "replace_one" || req.mode == "replace_all") {
    const bool all = req.mode == "replace_all";
    if (!req.old_string || !req.new_string) return fail("old_string and new_string are required", "validate");
    const std::string& old_s = *req.old_string;
    const std::string& new_s = *req.new_string;
    // Nothing to find and nothing to insert is a success that leaves the file alone. It also
    // guarantees that new_s is not empty in the branch below that divides by its length.
    if (all && old_s.empty() && new_s.empty()) return {};

    // The whole file through the one descriptor, to its end: a file that
    // changed since it was looked at is not edited.
    std::string content(static_cast<size_t>(st.st_size) + 1, '\0');
    auto got = PreadFull(fd, content.data(), content.size(), 0);
    if (!got.ok()) {
      if (base::Error cerr = ctx.Err()) return fail(ContextMessage(cerr), "context", got.error());
      return fail("failed to read file", "read", got.error());
    }
    // The buffer is one byte larger than the size seen: for a 10-byte file a read of 11 means it
    // grew, and one below 10 means it shrank.
    if (*got != static_cast<size_t>(st.st_size)) return fail("file changed during edit", "read", ErrChangedDuringEdit);
    content.resize(*got);
    const int64_t size = static_cast<int64_t>(content.size());

    std::string out;
    // Replacing every empty string puts new_s between neighbouring characters but not at the ends:
    // "abc" with "-" becomes "a-b-c". An empty or one-character file has no gaps and keeps its
    // content.
    if (all && old_s.empty()) {
      int64_t chars = 0;
      ForEachCharacter(content, [&](std::string_view) { ++chars; });
      const int64_t gaps = std::max<int64_t>(chars - 1, 0);
      const int64_t n = static_cast<int64_t>(new_s.size());
      // The division comes first so that gaps * n is computed only once it is known to fit. The
      // size is already within the maximum, so the room left is not negative.
      if (gaps > 0 && (gaps > (max_file_bytes_ - size) / n || size + gaps * n > max_file_bytes_)) {
        return fail(fmt::format("Edited content too large: exceeds max {} bytes", max_file_bytes_), "validate");
      }
      out.reserve(static_cast<size_t>(size + gaps * n));
      bool first = true;
      ForEachCharacter(content, [&](std::string_view c) {
        if (!first) out += new_s;
        first = false;
        out.append(c);
      });
    } else {
      std::vector<size_t> hits;
      // The search resumes after the whole match, so hits do not overlap: "aa" in "aaa" is found
      // once, at 0. In replace_one an empty old_string matches at 0, which inserts new_s at the
      // front.
      for (size_t at = content.find(old_s); at != std::string::npos;
           at = content.find(old_s, at + std::max<size_t>(old_s.size(), 1))) {
        hits.push_back(at);
        if (!all || old_s.empty()) break;
      }
      if (hits.empty()) {
        return Fail<EditResult>(kCommand, Failure{kCodeOldStringNotFound, "old_string not found", "validate", path, {}});
      }
      const int64_t delta = static_cast<int64_t>(new_s.size()) - static_cast<int64_t>(old_s.size());
      int64_t new_size = size;
      // Growth is capped before multiplying. With a maximum of 100, size 95, 3 hits and delta 4,
      // the 12 added bytes exceed the 6 left, so new_size becomes 101, and the message shows that
      // capped figure.
      if (delta > 0) {
        const int64_t count = static_cast<int64_t>(hits.size());
        new_size = count > (max_file_bytes_ + 1) / delta ? max_file_bytes_ + 1
                                                          : SaturatingSize(size, count * delta, max_file_bytes_);
      } else {
        new_size = size + static_cast<int64_t>(hits.size()) * delta;
      }
      if (new_size > max_file_bytes_) {
        return fail(fmt::format("Edited content too large: {} bytes (max {} bytes)", new_size, max_file_bytes_),
                    "validate");
      }
      // Placed after the search, so identical strings still report a missing old_string, yet a
      // match leaves the file untouched.
      if (old_s == new_s) return {};
      out.reserve(static_cast<size_t>(new_size));
      size_t from = 0;
      // Hits are positions in the original content, and from marks the end of the last one
      // replaced. Inserted text is never searched, even when new_s contains old_s.
      for (size_t at : hits) {
        out.append(content, from, at - from);
        out += new_s;
        from = at + old_s.size();
      }
      out.append(content, from, std::string::npos);
    }
    base::Error err = AtomicReplace(
        ctx, path, seen.mode & 0777, [&](int tmp) { return WriteAll(tmp, out); }, UnchangedSince(fd, path, seen));
    return finish(err, "failed to write file");
  }

  if (req.mode == "append" || req.mode == "append_newline") {
    if (!req.append_content) return fail("append_content is required", "validate");
    std::string addition;
    // A newline is put in only when the file has content not already ending in one: "a" plus "b"
    // gives "a", newline, "b", while an empty file gets just "b". It counts towards the size limit
    // below.
    if (req.mode == "append_newline" && st.st_size > 0) {
      char last = 0;
      auto got = PreadFull(fd, &last, 1, st.st_size - 1);
      if (!got.ok() || *got != 1) {
        return fail("failed to read file", "read", got.ok() ? ErrChangedDuringEdit : got.error());
      }
      if (last != '\n') addition.push_back('\n');
    }
    addition += *req.append_content;
    const int64_t added = static_cast<int64_t>(addition.size());
    if (SaturatingSize(st.st_size, added, max_file_bytes_) > max_file_bytes_) {
      return fail(fmt::format("Edited content too large: {} bytes (max {} bytes)", max_file_bytes_ + 1, max_file_bytes_),
                  "validate");
    }
    // Copies the old content into the temporary in 1 MiB pieces before adding the new, so memory
    // use does not grow with the file and the context is checked between pieces.
    auto copy_then_add = [&](int tmp) -> base::Error {
      std::string buf(1 << 20, '\0');
      int64_t copied = 0;
      for (;;) {
        if (base::Error err = ctx.Err()) return err;
        BASE_TRY(size_t n, PreadFull(fd, buf.data(), buf.size(), copied));
        if (n == 0) break;
        BASE_RETURN_IF_ERROR(WriteAll(tmp, std::string_view(buf.data(), n)));
        copied += static_cast<int64_t>(n);
        ORVEL_FAILPOINT("fsops.append.copied_chunk");
      }
      // The copy runs to the real end of the file, so any difference from the size seen at opening
      // means it was changed meanwhile.
      if (copied != st.st_size) return ErrChangedDuringEdit;
      if (SaturatingSize(copied, added, max_file_bytes_) > max_file_bytes_) {
        return base::NewError(fmt::format("file grew beyond expected size: {} bytes (max {} bytes)",
                                          SaturatingSize(copied, added, max_file_bytes_), max_file_bytes_));
      }
      return WriteAll(tmp, addition);
    };
    base::Error err = AtomicReplace(ctx, path, seen.mode & 0777, copy_then_add, UnchangedSince(fd, path, seen));
    return finish(err, "failed to edit file");
  }

  // Reached only after the file was opened and checked, so for a missing file an unknown mode is
  // reported as "File not found".
  return fail("Unsupported mode: " + req.mode, "validate");
}

}  // namespace orveldaemon::fsops
