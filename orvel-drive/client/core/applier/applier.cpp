/*
 * Carries one pending row from its first checks to the code that changes the local tree.
 * ApplyContext settles rows that need no local change, has CheckAncestors inspect the path above
 * the target, then dispatches on the row's op. Mutations run through WithCurrentMutation, or
 * WithDownloadedMutation when a temp file is involved; both enter the fence, repeat the currency
 * and exclusion checks there, and then call the given function. Errors travel in an Outcome beside
 * a readable reason. The With* setters fill hooks that the small helpers test before calling, so
 * an unset hook has a defined fallback.
 */
#include "orvel-drive/client/core/applier/applier.h"

#include <cerrno>

#include "base/io.h"
#include "base/text.h"
#include "orvel-drive/client/core/applier/internal.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "platform/filepath/filepath.h"

namespace orveldrive::applier {

namespace {

// Inherits all four interfaces, so a dynamic_cast from PathMapper to a capability succeeds for
// this class. The cast therefore says nothing about the conflict root's state; callers have to ask
// HasSelectedConflictRoot or ConflictRootUnavailable for that.
class MapperAdapter final : public PathMapper,
                            public ConflictRootMapper,
                            public SelectedConflictRootMapper,
                            public UnavailableConflictRootMapper {
 public:
  MapperAdapter(pathmap::Mapper m, pathmap::LocalNames names) : m_(std::move(m)), names_(std::move(names)) {}
  std::string ConflictCopyPath(std::string_view logical_path, std::string_view suffix) const override {
    return m_.ConflictCopyPath(logical_path, suffix);
  }
  std::string ToLocal(std::string_view logical_path) const override {
    return m_.ToLocalKeepingNames(logical_path, names_);
  }
  std::string ConflictCopyPathInRoot(std::string_view logical_path, std::string_view suffix,
                                     std::string_view conflict_root) const override {
    return m_.ConflictCopyPathInRoot(logical_path, suffix, conflict_root);
  }
  std::vector<std::string> ConflictRootCandidates(int max) const override { return m_.ConflictRootCandidates(max); }
  bool HasSelectedConflictRoot() const override { return m_.HasSelectedConflictRoot(); }
  bool ConflictRootUnavailable() const override { return m_.ConflictRootUnavailable(); }

 private:
  pathmap::Mapper m_;
  pathmap::LocalNames names_;
};

}  // namespace

std::shared_ptr<PathMapper> NewPathMapper(pathmap::Mapper mapper, pathmap::LocalNames names) {
  return std::make_shared<MapperAdapter>(std::move(mapper), std::move(names));
}

namespace internal {

Outcome Fail(std::string reason, base::Error err) { return Outcome{Result{.Reason = std::move(reason)}, std::move(err)}; }

// Braced initialisers are evaluated left to right, so err.text() is read for the reason before err
// is moved into the Outcome. Swapping the two members of Outcome would break that.
Outcome Failed(std::string_view prefix, base::Error err) {
  return Outcome{Result{.Reason = std::string(prefix) + err.text()}, std::move(err)};
}

Outcome Ok(Result r) { return Outcome{std::move(r), {}}; }

// ENOTDIR counts as missing too: a lookup below something that is a regular file reports it
// instead of ENOENT, and nothing can exist at such a path.
bool Missing(const base::Error& err) {
  int e = base::ErrnoOf(err);
  return e == ENOENT || e == ENOTDIR;
}

// Renders a type letter and nine permission flags for error texts. A directory with 0755 gives
// "drwxr-xr-x", a regular file with 0644 gives "-rw-r--r--"; the mask starts at the owner's read
// bit (0400) and shifts right once per flag.
std::string ModeText(const FileInfo& fi) {
  std::string out;
  switch (fi.kind) {
    case FileKind::kDirectory: out += 'd'; break;
    case FileKind::kSymlink: out += 'L'; break;
    case FileKind::kOther: out += '?'; break;
    case FileKind::kRegular: break;
  }
  if (out.empty()) out = "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (fi.perm & (0400u >> i)) ? rwx[i] : '-';
  return out;
}

// Lists the folders above a path, outermost first and without the path itself: "/a/b/c.txt" gives
// "a" and "a/b", while "c.txt" gives an empty list. CheckAncestors relies on this order, and
// RepairedAncestor walks it backwards to get the nearest first.
std::vector<std::string> ProperAncestors(std::string_view logical_path) {
  while (!logical_path.empty() && logical_path.front() == '/') logical_path.remove_prefix(1);
  while (!logical_path.empty() && logical_path.back() == '/') logical_path.remove_suffix(1);
  std::vector<std::string> out;
  for (size_t i = logical_path.find('/'); i != std::string_view::npos; i = logical_path.find('/', i + 1)) {
    out.emplace_back(logical_path.substr(0, i));
  }
  return out;
}

std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}
std::optional<int64_t> NullIfZero(int64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}

// Trims blanks and double quotes from both ends so that a quoted and a bare form of one tag
// compare equal: "\"abc\"" becomes "abc". The result is a view into the argument, whose storage
// must outlive it.
std::string_view BareEtag(std::string_view etag) {
  while (!etag.empty() && (etag.front() == ' ' || etag.front() == '\t' || etag.front() == '"')) etag.remove_prefix(1);
  while (!etag.empty() && (etag.back() == ' ' || etag.back() == '\t' || etag.back() == '"')) etag.remove_suffix(1);
  return etag;
}

bool FromChangeFeed(const model::FileIndex& row) { return row.LastSeq.value_or(0) > 0; }

}  // namespace internal

using namespace internal;

// The database is held by pointer and not owned, so db must outlive the Applier. The downloader,
// file system and mapper are shared.
Applier::Applier(std::string volume_id, std::string device_id, store::DB& db, std::shared_ptr<Downloader> dl,
                 std::shared_ptr<LocalFS> fs, std::shared_ptr<PathMapper> mapper)
    : volume_id_(std::move(volume_id)),
      device_id_(std::move(device_id)),
      db_(&db),
      index_(db),
      applies_(db),
      dl_(std::move(dl)),
      fs_(std::move(fs)),
      mapper_(std::move(mapper)),
      started_ms_(base::UnixMillis(base::SystemClock().Now())) {}

// Needs WithMutationFence as well: with the guard set and no fence, mutations are refused with
// ErrPendingCurrentGuardUnfenced.
Applier& Applier::WithPendingCurrentGuard() {
  check_pending_current_ = true;
  return *this;
}
Applier& Applier::WithApplyProfile(applyprofile::Collector* profile) {
  profile_ = profile;
  return *this;
}
Applier& Applier::WithLocalWriteObserver(std::function<void(const std::string&)> begin,
                                         std::function<void(const std::string&, const std::string&, int64_t)> commit,
                                         std::function<void(const std::string&)> abort) {
  begin_local_write_ = std::move(begin);
  commit_local_write_ = std::move(commit);
  abort_local_write_ = std::move(abort);
  return *this;
}
Applier& Applier::WithDirectoryLocalWriteObserver(std::function<void(const std::string&, const std::string&)> commit) {
  commit_dir_write_ = std::move(commit);
  return *this;
}
Applier& Applier::WithRootHealthGuard(RootHealthFunc guard) {
  root_health_ = std::move(guard);
  return *this;
}
Applier& Applier::WithFreshRootHealthGuard(RootHealthFunc guard) {
  fresh_root_health_ = std::move(guard);
  return *this;
}
Applier& Applier::WithExcludedPath(std::function<bool(const std::string&)> excluded) {
  excluded_path_ = std::move(excluded);
  return *this;
}
Applier& Applier::WithMutationFence(MutationFence fence) {
  mutation_fence_ = std::move(fence);
  return *this;
}

namespace {
// Wraps the sentinel and the cause together, so a caller can recognise an unavailable root and
// still reach the underlying error.
base::Error RootError(const base::Error& cause) {
  return base::WrapWithText(ErrVolumeRootUnavailable.text() + ": " + cause.text(), {ErrVolumeRootUnavailable, cause});
}
}  // namespace

base::Error Applier::RequireHealthyRoot() {
  if (!root_health_) return {};
  base::Error cause = root_health_();
  return cause ? RootError(cause) : base::Error();
}

// Without a fresh guard this falls back to the ordinary one, and with neither hook set the root
// counts as healthy.
base::Error Applier::RequireFreshHealthyRoot() {
  if (!fresh_root_health_) return RequireHealthyRoot();
  base::Error cause = fresh_root_health_();
  return cause ? RootError(cause) : base::Error();
}

bool Applier::Excluded(const std::string& logical_path) const {
  return excluded_path_ && excluded_path_(logical_path);
}

void Applier::BeginOwnWrite(const std::string& path) {
  if (begin_local_write_) begin_local_write_(path);
}
void Applier::CommitOwnWrite(const std::string& path, const std::string& file_id, int64_t mtime_ns) {
  if (commit_local_write_) commit_local_write_(path, file_id, mtime_ns);
}
void Applier::AbortOwnWrite(const std::string& path) {
  if (abort_local_write_) abort_local_write_(path);
}
// Directories prefer their own hook. Without it the file hook hears of the directory with a
// modification time of 0.
void Applier::CommitOwnDirectoryWrite(const std::string& path, const std::string& file_id) {
  if (commit_dir_write_) {
    commit_dir_write_(path, file_id);
  } else if (commit_local_write_) {
    commit_local_write_(path, file_id, 0);
  }
}

void Applier::Profile(applyprofile::Stage stage, base::Time started) {
  if (profile_) profile_->Observe(volume_id_, stage, base::SystemClock().Now() - started);
}

// A currency check without a fence would prove nothing, since a newer row could be stored between
// the check and the change. That combination is refused before fn runs; with neither guard nor
// fence, fn runs directly.
base::Error Applier::WithinMutationFence(const model::PendingApply& pa, const std::function<base::Error()>& fn) {
  if (mutation_fence_) return mutation_fence_(pa, fn);
  if (check_pending_current_) return ErrPendingCurrentGuardUnfenced;
  return fn();
}

// Runs fn under the fence after the checks. The lambda returns plain errors, so the Outcome leaves
// through the captured out; on failure out is discarded and the reason is rebuilt from the error,
// which drops any prefix or flags fn had set.
Outcome Applier::WithCurrentMutation(const model::PendingApply& pa, const std::function<Outcome()>& fn) {
  Outcome out;
  base::Error err = WithinMutationFence(pa, [&]() -> base::Error {
    if (check_pending_current_) {
      auto current = applies_.IsCurrent(pa.ApplyID, pa.Seq);
      if (!current) return current.error();
      // The row is reported done but not deleted here, because the pending state now stored
      // belongs to a newer change.
      if (!*current) {
        out = Ok({.Done = true, .NoOp = true, .Reason = "apply superseded by newer pending state"});
        return {};
      }
    }
    // ApplyContext asked this earlier, outside the fence; it is asked again here before fn can
    // touch the local tree.
    if (Excluded(pa.LogicalPath)) {
      BASE_RETURN_IF_ERROR(applies_.DeleteApplied(pa));
      out = Ok({.Done = true, .NoOp = true, .Reason = "path excluded from sync"});
      return {};
    }
    out = fn();
    // An obsolete repair authorisation ends the row instead of failing it. Replacing out also
    // clears its error, so the return below reports success to the fence.
    if (out.err && base::Is(out.err, ErrAncestorRepairObsolete)) {
      BASE_RETURN_IF_ERROR(applies_.DeleteApplied(pa));
      out = Ok({.Done = true, .NoOp = true, .Reason = "ancestor repair authorization obsolete"});
    }
    return out.err;
  });
  if (err) return Failed("apply local mutation: ", err);
  return out;
}

// Does nothing for an empty path. A failed removal is logged and not returned, so it can't change
// the outcome of the row. Despite its name, log_format is inserted as plain text and not parsed as
// a format.
void Applier::RemoveTemp(const std::string& tmp_path, std::string_view log_format) {
  if (tmp_path.empty()) return;
  if (base::Error err = fs_->Remove(tmp_path)) {
    logs::Warnf("{} path={}: {}", log_format, tmp_path, err);
  }
}

Outcome Applier::WithDownloadedMutation(const model::PendingApply& pa, const std::string& tmp_path,
                                        const Result& superseded, const std::function<Outcome()>& fn) {
  // The destructor runs on each way out, including the refusal before the fence, and releases the
  // temp with the downloader after trying to remove it. It holds a reference to the caller's
  // string, which must stay unchanged and alive until this call returns.
  struct Cleanup {
    Applier* a;
    const std::string& tmp;
    ~Cleanup() {
      if (tmp.empty()) return;
      a->RemoveTemp(tmp, "[applier] remove unconsumed download temp");
      ReleaseTempWith(*a->dl_, tmp);
    }
  } cleanup{this, tmp_path};

  if (check_pending_current_ && !mutation_fence_) {
    RemoveTemp(tmp_path, "[applier] remove temp for unfenced current guard");
    return Failed("apply downloaded mutation: ", ErrPendingCurrentGuardUnfenced);
  }
  Outcome out;
  base::Error err = WithinMutationFence(pa, [&]() -> base::Error {
    if (check_pending_current_) {
      auto current = applies_.IsCurrent(pa.ApplyID, pa.Seq);
      if (!current) {
        RemoveTemp(tmp_path, "[applier] remove temp after current-check failure");
        return current.error();
      }
      // The caller supplies the result for a superseded row. As in WithCurrentMutation the row
      // itself stays, but the downloaded file has no further use.
      if (!*current) {
        RemoveTemp(tmp_path, "[applier] remove superseded temp");
        out = Ok(superseded);
        return {};
      }
    }
    if (Excluded(pa.LogicalPath)) {
      RemoveTemp(tmp_path, "[applier] remove temp after path exclusion");
      BASE_RETURN_IF_ERROR(applies_.DeleteApplied(pa));
      out = Ok({.Done = true, .NoOp = true, .Reason = "path excluded from sync"});
      return {};
    }
    out = fn();
    return out.err;
  });
  if (err) return Failed("apply downloaded mutation: ", err);
  return out;
}

Outcome Applier::ApplyContext(const base::Context& ctx, const model::PendingApply& pa) {
  if (base::Error err = ctx.Err()) return Fail("", err);
  // Comes before the root check: dropping an excluded row touches the ledger and not the tree, so
  // it need not wait for a healthy root.
  if (Excluded(pa.LogicalPath)) {
    return WithCurrentMutation(pa, [&]() -> Outcome {
      if (base::Error err = applies_.DeleteApplied(pa)) return Failed("clear excluded pending_apply failed: ", err);
      return Ok({.Done = true, .NoOp = true, .Reason = "path excluded from sync"});
    });
  }
  if (base::Error err = RequireHealthyRoot()) return Failed("volume root unavailable: ", err);
  if (pa.SourceReporterID && *pa.SourceReporterID == device_id_) {
    auto own = OwnFileWrite(ctx, pa);
    if (!own) return Failed("", own.error());
    // Returns without deleting the row, so it remains pending and the question is asked again on a
    // later attempt.
    if (*own == OwnWrite::kUploadQueued) {
      return Ok({.Deferred = true, .Reason = "own write waits for the queued upload of its path"});
    }
    if (*own == OwnWrite::kRecorded) {
      return WithCurrentMutation(pa, [&]() -> Outcome {
        if (base::Error err = applies_.DeleteApplied(pa)) return Failed("clear pending_apply failed: ", err);
        return Ok({.Done = true, .NoOp = true, .Reason = "self-reported change, no-op"});
      });
    }
    // No return here: the row continues through the ancestor check and the dispatch below like a
    // change from another device.
    logs::Infof("[applier] own write the ledger never recorded; applying it as a remote change volume={} path={}",
                volume_id_, base::Quote(pa.LogicalPath));
  }
  // The error is passed on unwrapped and with an empty reason, so a caller can still find the
  // AncestorFileError in it.
  if (base::Error err = CheckAncestors(pa)) return Fail("", err);
  if (pa.Op == "delete") return ApplyDelete(ctx, pa);
  if (pa.Op == "upsert" || pa.Op == "restore") return ApplyUpsert(ctx, pa);
  if (pa.Op == "move") return ApplyMove(ctx, pa);
  return Fail("unknown op: " + pa.Op, base::Errorf("applier: unknown op {}", base::Quote(pa.Op)));
}

// Asks the ledger first, then the upload queue, and the remote side last, so a remote request is
// made only when local records can't settle the question.
base::Result<Applier::OwnWrite> Applier::OwnFileWrite(const base::Context& ctx, const model::PendingApply& pa) {
  // Rows that can't be judged here, such as directories, moves, deletes or rows lacking a version
  // or ETag, count as recorded and end as a no-op in ApplyContext.
  if (!remote_object_ || (pa.Op != "upsert" && pa.Op != "restore") || pa.Kind == "directory" || pa.DirectoryMarker ||
      !pa.ZorbVersionID || pa.ZorbVersionID->empty() || !pa.RemoteEtag || pa.RemoteEtag->empty()) {
    return OwnWrite::kRecorded;
  }
  auto row = index_.Get(volume_id_, pa.LogicalPath);
  if (!row && row.error() != dao::ErrNotFound) return base::Errorf("applier: read own write ledger: {}", row.error());
  if (row && row->RemoteVersionID && *row->RemoteVersionID == *pa.ZorbVersionID) return OwnWrite::kRecorded;
  // Matching from_logical_path as well catches a queued upload that names this path as its origin
  // while its own target is elsewhere.
  BASE_TRY(auto queued, db_->SQL().QueryRow(
                            "SELECT EXISTS (SELECT 1 FROM pending_uploads WHERE volume_id = ? AND "
                            "(logical_path = ? OR from_logical_path = ?))",
                            {volume_id_, pa.LogicalPath, pa.LogicalPath}));
  if (queued.Int64(0) != 0) return OwnWrite::kUploadQueued;
  BASE_TRY(std::optional<std::string> held, remote_object_(ctx, pa.LogicalPath));
  // No remote file, or one with another ETag, means the store has moved on from this write.
  if (!held || BareEtag(*held) != BareEtag(*pa.RemoteEtag)) return OwnWrite::kRecorded;
  return OwnWrite::kUnrecorded;
}

base::Error Applier::CheckAncestors(const model::PendingApply& pa) {
  if (pa.Op != "upsert" && pa.Op != "restore" && pa.Op != "move") return {};
  if (pa.LogicalPath.find('/') == std::string::npos) return {};
  const std::string local = mapper_->ToLocal(pa.LogicalPath);
  // The common case costs one Lstat: if the immediate parent is a real directory, the folders
  // above it need no inspection.
  if (auto parent = fs_->Lstat(platform::filepath::Dir(local)); parent && parent->IsDir()) return {};
  // An unavailable root could make ancestors look missing, so its health is confirmed before the
  // walk draws conclusions from what it finds.
  BASE_RETURN_IF_ERROR(RequireFreshHealthyRoot());
  // Goes from the outermost folder inwards and stops at the first missing one, below which nothing
  // can block. For "a/b/c.txt" with a file at "a/b", "a" passes as a directory and the error names
  // "a/b".
  for (const std::string& ancestor : ProperAncestors(pa.LogicalPath)) {
    auto fi = fs_->Lstat(mapper_->ToLocal(ancestor));
    if (!fi) {
      if (Missing(fi.error())) return {};
      return base::Errorf("applier: inspect ancestor: {}", fi.error());
    }
    if (fi->IsDir()) continue;
    if (fi->IsRegular()) return base::MakeError<AncestorFileError>(ancestor);
    return base::NewError("applier: ancestor is not a regular file or directory: " + ModeText(*fi));
  }
  return {};
}

// Repeats CheckAncestors against the present tree instead of trusting an earlier finding. False
// means the repair no longer applies: nothing blocks the row, or another ancestor does. Errors
// other than AncestorFileError are returned as they are.
base::Result<bool> Applier::ValidateAncestorRepair(const model::PendingApply& pa, const std::string& parent) {
  // The added slash keeps "ab/c" from counting as a path below "a".
  if (!pa.LogicalPath.starts_with(parent + "/")) return false;
  if (Excluded(parent) || Excluded(pa.LogicalPath)) return false;
  BASE_RETURN_IF_ERROR(RequireFreshHealthyRoot());
  base::Error err = CheckAncestors(pa);
  const auto* blocker = base::As<AncestorFileError>(err);
  if (!blocker) {
    if (err) return err;
    return false;
  }
  return blocker->LogicalPath() == parent;
}

base::Result<std::string> Applier::RepairedAncestor(const base::Context& ctx, const model::PendingApply& pa) {
  BASE_RETURN_IF_ERROR(RequireFreshHealthyRoot());
  std::vector<std::string> ancestors = ProperAncestors(pa.LogicalPath);
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    if (base::Error err = ctx.Err()) return err;
    // An excluded ancestor ends the search with an empty answer; folders further out are not
    // considered.
    if (Excluded(*it)) return std::string();
    BASE_TRY(std::string id, applies_.RepairedDirectory(ctx, volume_id_, *it, pa.UpdatedAt));
    if (id.empty()) continue;
    const std::string local = mapper_->ToLocal(*it);
    auto fi = fs_->Lstat(local);
    // The file ID must match the recorded one, so a different directory that now stands at the
    // same path isn't taken for the repaired one. On a mismatch the search moves on to the next
    // folder out.
    if (fi && fi->IsDir() && fs_->PlatformFileID(local) == id) return *it;
  }
  return std::string();
}

}  // namespace orveldrive::applier
