/*
 * Compares the remote tree of a volume with the local index and repairs or records the
 * differences. A pass takes a scan slot, collects a snapshot, retries rows stuck in certain
 * failures, queues downloads for remote entries that are missing locally or differ in kind, and
 * stores findings for clean local rows that the remote lacks. Paths with pending work or recent
 * changes are left for a later pass. The snapshot ages while the pass runs, so both repair steps
 * read the index row again under the path's lock. Run and RunWithPolicy repeat the pass on a
 * timer; RunOnce makes a single one.
 */
#include "orvel-drive/client/core/syncer/auditor.h"

#include <algorithm>
#include <chrono>

#include "base/task.h"
#include "base/text.h"
#include "orvel-drive/client/core/observability/syncwork/syncwork.h"
#include "orvel-drive/client/core/ratelimit/ratelimit.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/core/syncer/apply_stage.h"
#include "orvel-drive/client/core/syncer/pull_adapter.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/dao.h"

namespace orveldrive::syncer {

namespace {

constexpr std::string_view kDirKind = "directory";
// Recovery stops at this number of rows or at the time budget below, whichever comes first, so
// that a long list of failures cannot hold up the rest of the pass.
constexpr int kRecoveryVisits = 200;
constexpr auto kRecoveryBudget = std::chrono::seconds(2);

// Keeps "unknown" apart from an empty value in the queued row.
std::optional<std::string> TextOrNone(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::string KindOrFile(const std::string& k) { return k.empty() ? "file" : k; }

}  // namespace

// Adds the directories that a listing only implies: from "a/b/c.txt" alone it adds "a/b" and "a".
// The paths are gathered first and written afterwards, so the map does not change while it is
// being walked.
void NormalizeDirectories(std::map<std::string, TreeEntry>& remote) {
  std::set<std::string> dirs;
  for (const auto& [path, e] : remote) {
    if (e.Kind == kDirKind) dirs.insert(path);
    std::string_view p = path;
    for (size_t slash = p.rfind('/'); slash != std::string_view::npos; slash = p.rfind('/')) {
      p = p.substr(0, slash);
      if (!dirs.emplace(p).second) break;  // its ancestors are in already
    }
  }
  for (const std::string& d : dirs) {
    auto it = remote.find(d);
    // A listed directory keeps its own entry with its version and marker. An entry of another kind
    // that has children is replaced: with "a" listed as a file beside "a/b.txt", "a" becomes a
    // directory.
    if (it != remote.end() && it->second.Kind == kDirKind) continue;
    TreeEntry bare;
    bare.LogicalPath = d;
    bare.Kind = std::string(kDirKind);
    bare.Size = 0;
    remote[d] = std::move(bare);
  }
}

// The stores and the lister are plain pointers, which the auditor does not own, so they must
// outlive it. A new locker made in place of a null one is known only to this auditor and holds off
// no one else; pass the shared one where other stages work on the same paths.
ConsistencyAuditor::ConsistencyAuditor(AuditConfig cfg, TreeLister* lister, AuditIndexLister* index,
                                       AuditApplyStore* applies, AuditUploadLister* uploads,
                                       AuditFindingStore* findings, std::shared_ptr<PathLocker> locker,
                                       base::Clock& clock)
    : cfg_(std::move(cfg)),
      lister_(lister),
      index_(index),
      applies_(applies),
      uploads_(uploads),
      findings_(findings),
      locker_(locker ? std::move(locker) : NewPathLocker()),
      clock_(&clock) {
  // A duration below one tick counts as not set. For the cooldown this includes zero, which
  // Normalize accepts from a schedule.
  if (cfg_.Interval < base::Duration(1)) cfg_.Interval = std::chrono::minutes(30);
  if (cfg_.Cooldown < base::Duration(1)) cfg_.Cooldown = std::chrono::minutes(15);
  if (cfg_.PageLimit < 1) cfg_.PageLimit = 200;
}

// The three recovery hooks are optional, and a failure whose hook is not set is passed over. They
// are read without a lock, so set them before a run starts.
ConsistencyAuditor& ConsistencyAuditor::WithAncestorRecovery(RecoverHook h) {
  recover_ancestor_ = std::move(h);
  return *this;
}
ConsistencyAuditor& ConsistencyAuditor::WithFileDirectoryRecovery(RecoverWithBaselineHook h) {
  recover_file_dir_ = std::move(h);
  return *this;
}
ConsistencyAuditor& ConsistencyAuditor::WithFileDirectoryResume(RecoverWithBaselineHook h) {
  resume_file_dir_ = std::move(h);
  return *this;
}
// Called after each row that a pass has queued and after each recovery that reports a change, in
// the thread of the pass.
ConsistencyAuditor& ConsistencyAuditor::SetOnDownlinkEnqueued(std::function<void()> h) {
  on_downlink_ = std::move(h);
  return *this;
}
ConsistencyAuditor& ConsistencyAuditor::WithExcludedPath(ExcludedTest t) {
  excluded_ = std::move(t);
  return *this;
}
ConsistencyAuditor& ConsistencyAuditor::WithSyncWorkMetrics(syncwork::Tracker* t) {
  sync_work_ = t;
  return *this;
}

// Makes sure that the interval is above zero, which RunWithPolicy needs when it divides by it. A
// cooldown of zero is kept as a real choice.
AuditSchedule ConsistencyAuditor::Normalize(AuditSchedule s) const {
  if (s.Interval < base::Duration(1)) s.Interval = cfg_.Interval;
  if (s.Cooldown < base::Duration::zero()) s.Cooldown = cfg_.Cooldown;
  return s;
}

void ConsistencyAuditor::LogFailedPass(const base::Context& ctx, const base::Error& err) const {
  // An error after the context has ended is a result of stopping and is not worth a warning.
  if (err && !ctx.Done()) {
    logs::Warnf("[audit] run once volume={} name={}: {}", cfg_.VolumeID, base::Quote(cfg_.VolumeName), err);
  }
}

base::Error ConsistencyAuditor::RunWithPolicy(const base::Context& ctx, runtimepolicy::Store* policy,
                                              ScheduleFunc schedule) {
  // Without a policy, a private store takes its place, so that the loop below has a single form.
  std::unique_ptr<runtimepolicy::Store> own;
  if (!policy) {
    own = std::make_unique<runtimepolicy::Store>(*clock_);
    policy = own.get();
  }
  if (!schedule) {
    schedule = [this](const runtimepolicy::Policy&) { return AuditSchedule{cfg_.Interval, cfg_.Cooldown}; };
  }
  // Subscribed before the first Get, so that a change between the two still wakes the loop.
  auto [changed, unsubscribe] = policy->Subscribe();
  struct Unsubscribe {
    std::function<void()>& fn;
    ~Unsubscribe() {
      if (fn) fn();
    }
  } unsub{unsubscribe};

  AuditSchedule cur = Normalize(schedule(policy->Get()));
  base::Time due = clock_->Now() + (cfg_.InitialDelay > base::Duration::zero() ? cfg_.InitialDelay : cur.Interval);
  while (true) {
    const base::Duration left = due - clock_->Now();
    // A pass that is already due starts without a wait; otherwise the wait ends at the due time or
    // at a policy change.
    const auto wake = left > base::Duration::zero() ? changed.WaitFor(ctx, left, *clock_)
                                                    : base::WakeSignal::Wake::kTimeout;
    if (ctx.Done()) return ctx.Err();
    if (wake == base::WakeSignal::Wake::kWoken) {
      cur = Normalize(schedule(policy->Get()));
      base::Duration next = cur.Interval;
      if (cfg_.InitialDelay > base::Duration::zero()) {
        // Keeps the offset that the initial delay gives this auditor: with a delay of 45 min and a
        // new interval of 30 min, the next pass comes in 15 min. A delay of 60 min leaves no
        // remainder, so a full interval is used.
        if (auto rem = cfg_.InitialDelay % cur.Interval; rem > base::Duration::zero()) next = rem;
      }
      due = clock_->Now() + next;
      logs::Infof("[audit] schedule updated volume={} name={} interval={} cooldown={}", cfg_.VolumeID,
                  base::Quote(cfg_.VolumeName), base::FormatDuration(cur.Interval),
                  base::FormatDuration(cur.Cooldown));
      // A policy change only sets a new due time and does not start a pass.
      continue;
    }
    LogFailedPass(ctx, RunPass(ctx, cur.Cooldown));
    if (ctx.Done()) return ctx.Err();
    cur = Normalize(schedule(policy->Get()));
    // Counted from the end of the pass, so passes do not overlap and a slow one pushes the next
    // back.
    due = clock_->Now() + cur.Interval;
  }
}

base::Error ConsistencyAuditor::Run(const base::Context& ctx) {
  base::Duration next = cfg_.InitialDelay > base::Duration::zero() ? cfg_.InitialDelay : cfg_.Interval;
  while (true) {
    // Ends when the context does. A failed pass is logged and the loop goes on.
    if (auto err = base::Sleep(ctx, next, *clock_)) return err;
    LogFailedPass(ctx, RunPass(ctx, cfg_.Cooldown));
    if (ctx.Done()) return ctx.Err();
    next = cfg_.Interval;
  }
}

base::Error ConsistencyAuditor::RunOnce(const base::Context& ctx) { return RunPass(ctx, cfg_.Cooldown); }

base::Error ConsistencyAuditor::Collect(const base::Context& ctx, Snapshot& s) {
  // The baseline is read before the tree. The repairs hand it back to the store, which can then
  // judge the snapshot by a point no later than the listing. A store without this interface leaves
  // it at its default.
  if (auto* ev = dynamic_cast<AuditEvidenceStore*>(applies_)) {
    auto b = ev->AuditBaseline(ctx, cfg_.VolumeID);
    if (!b.ok()) return b.error();
    s.baseline = *b;
  }
  const bool flat = cfg_.Policy && cfg_.Policy->Get().ProxyRequestConfig.FlatTreeListEnabled;
  std::string cursor;
  while (true) {
    if (auto err = ctx.Err()) return err;
    // A flat listing is asked for with a limit of 0, a paged one with the configured page size.
    auto page = lister_->ListEffectiveTree(ctx, {cfg_.VolumeID, cursor, flat ? 0 : cfg_.PageLimit,
                                                 TreeListMode::kAdaptive});
    if (!page.ok()) return page.error();
    for (TreeEntry& e : page->Entries) {
      if (excluded_ && excluded_(e.LogicalPath)) continue;
      auto [it, inserted] = s.remote.try_emplace(e.LogicalPath, e);
      if (inserted) continue;
      TreeEntry& kept = it->second;
      const bool dir = e.Kind == kDirKind;
      // A path may be listed twice. A directory wins over another kind, and a directory with a
      // marker over one without; in the other cases the first entry stays.
      if ((dir && kept.Kind != kDirKind) || (dir && e.DirectoryMarker && !kept.DirectoryMarker)) kept = e;
    }
    if (!page->HasMore) break;
    // A cursor that does not move on would hold the tree-scan slot for ever.
    if (page->NextCursor.empty() || page->NextCursor == cursor) {
      return base::Errorf("audit: tree list returned invalid continuation cursor {}", base::Quote(page->NextCursor));
    }
    cursor = page->NextCursor;
  }
  // Has to wait for the last page, since children and their directory may be on different pages.
  NormalizeDirectories(s.remote);

  auto rows = index_->ListByVolume(cfg_.VolumeID);
  if (!rows.ok()) return rows.error();
  for (model::FileIndex& r : *rows) {
    if (excluded_ && excluded_(r.LogicalPath)) continue;
    std::string key = r.LogicalPath;
    s.index.emplace(std::move(key), std::move(r));
  }
  auto applies = applies_->ListByVolume(cfg_.VolumeID);
  if (!applies.ok()) return applies.error();
  for (model::PendingApply& a : *applies) {
    // Comes before the next line, which may move the row away.
    s.apply_pending.insert(a.LogicalPath);
    if (a.State == "error" && (AncestorFailure(a) || FileDirectoryFailure(a))) s.failures.push_back(std::move(a));
  }
  auto uploads = uploads_->ListByVolume(cfg_.VolumeID);
  if (!uploads.ok()) return uploads.error();
  for (const model::PendingUpload& u : *uploads) s.upload_pending.insert(u.LogicalPath);
  // Taken after the reads, so that ages are measured from the end of the collection.
  s.now_ms = base::UnixMillis(clock_->Now());
  return {};
}

// Offers failed rows to the hook that fits the failure, provided that the remote tree still bears
// the row out. Errors are gathered and returned together, so one bad row does not stop the others.
base::Error ConsistencyAuditor::Recover(const base::Context& parent, const Snapshot& s) {
  if ((!recover_ancestor_ && !recover_file_dir_ && !resume_file_dir_) || s.failures.empty()) return {};
  auto [ctx, cancel] = base::WithTimeout(parent, kRecoveryBudget, *clock_);
  std::vector<const model::PendingApply*> order;
  for (const auto& f : s.failures) order.push_back(&f);
  // The order must be the same in each pass, because ancestor_after_ remembers by id where the
  // last one stopped. With ids a, b, c and "b" remembered, this pass visits c, a, b.
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->ApplyID < b->ApplyID; });
  size_t start = 0;
  while (start < order.size() && order[start]->ApplyID <= ancestor_after_) ++start;
  if (start == order.size()) start = 0;
  std::vector<base::Error> kept;
  const size_t visits = std::min<size_t>(kRecoveryVisits, order.size());
  for (size_t i = 0; i < visits; ++i) {
    if (ctx.Done()) break;
    const model::PendingApply& row = *order[(start + i) % order.size()];
    auto it = s.remote.find(row.LogicalPath);
    const TreeEntry* remote = it == s.remote.end() ? nullptr : &it->second;
    const bool del = row.Op == "delete";
    std::optional<base::Result<bool>> out;
    if (FileDirectoryFailure(row)) {
      // The failed row is given up when the remote has a directory at the path, or has nothing
      // there and the row is a delete. It is resumed when the remote has a file and the row is not
      // a delete.
      if (recover_file_dir_ && ((remote && remote->Kind == kDirKind) || (!remote && del))) {
        out = recover_file_dir_(ctx, row, s.baseline);
      } else if (remote && KindOrFile(remote->Kind) == "file" && !del && resume_file_dir_) {
        out = resume_file_dir_(ctx, row, s.baseline);
      }
    } else if (remote && KindOrFile(remote->Kind) == KindOrFile(row.Kind) && recover_ancestor_) {
      out = recover_ancestor_(ctx, row);
    }
    if (out) {
      const base::Error err = out->ok() ? base::Error() : out->error();
      // The budget ran out in the middle of this row. Leaving before ancestor_after_ moves makes
      // it the first one next time.
      if (ctx.Done() && (base::Is(err, base::DeadlineExceeded) || base::Is(err, base::Canceled))) break;
      // A superseded path means that newer work has taken over, so it is not reported as an error.
      if (err && !base::Is(err, ErrPathSuperseded)) kept.push_back(err);
      if (out->ok() && **out && on_downlink_) on_downlink_();
    }
    // Moves on after a failed or skipped row too, so that such a row cannot keep the later ones
    // from their turn.
    ancestor_after_ = row.ApplyID;
  }
  cancel();
  // The end of the caller's context is an error, but running out of the recovery budget is not.
  if (auto err = parent.Err()) kept.push_back(err);
  return base::Join(std::move(kept));
}

// Queues one download and returns true only if a row was really inserted. False without an error
// means that the path is excluded, the context ended, the index changed since the snapshot, or the
// store declined.
base::Result<bool> ConsistencyAuditor::RepairDownlink(const base::Context& ctx, const DownCandidate& c) {
  const std::string& path = c.entry.LogicalPath;
  if (excluded_ && excluded_(path)) return false;
  bool inserted = false;
  base::Error err = locker_->WithTaskLocksContext(ctx, {path}, [&]() -> base::Error {
    if (ctx.Done()) return {};
    auto row = index_->Get(cfg_.VolumeID, path);
    if (!row.ok() && !base::Is(row.error(), dao::ErrNotFound)) return row.error();
    // The index must still be as the snapshot saw it: no row where there was none, or else the
    // same kind, state and update time. Otherwise someone has worked on the path since, and a
    // repair would act on old facts.
    if (!c.previous) {
      if (row.ok()) return {};
    } else if (!row.ok() || row->Kind != c.previous->Kind || row->State != c.previous->State ||
               row->UpdatedAt != c.previous->UpdatedAt) {
      return {};
    }
    const int64_t now = base::UnixMillis(clock_->Now());
    model::PendingApply a;
    a.ApplyID = "pull:" + cfg_.VolumeID + ":" + path;
    a.VolumeID = cfg_.VolumeID;
    a.Op = "upsert";
    a.Kind = KindOrFile(c.entry.Kind);
    a.DirectoryMarker = c.entry.DirectoryMarker;
    a.LogicalPath = path;
    a.ZorbVersionID = TextOrNone(c.entry.ZorbVersionID);
    a.ContentHash = TextOrNone(c.entry.ContentHash);
    a.RemoteEtag = TextOrNone(c.entry.Etag);
    // A negative size stands for unknown and leaves the field unset.
    if (c.entry.Size >= 0) a.Size = c.entry.Size;
    a.State = "pending";
    a.CreatedAt = now;
    a.UpdatedAt = now;
    base::Result<bool> ins = false;
    // Replacing an entry of another kind needs a store that takes the old row and the baseline
    // along. With a store that lacks this, nothing is queued.
    if (c.previous) {
      auto* tm = dynamic_cast<AuditTypeMismatchStore*>(applies_);
      if (!tm) return {};
      ins = tm->InsertAuditTypeMismatch(ctx, a, *c.previous, c.baseline);
    } else if (auto* ev = dynamic_cast<AuditEvidenceStore*>(applies_)) {
      ins = ev->InsertAuditIfAbsent(a, c.baseline);
    } else {
      ins = applies_->InsertIfAbsent(a);
    }
    if (!ins.ok()) return ins.error();
    if (*ins) {
      // Counted only on a real insert, so that the metrics do not include declined rows.
      syncwork::Enqueued(sync_work_, {syncwork::Kind::kApply, syncwork::Source::kAudit});
      inserted = true;
    }
    return {};
  });
  if (err) return err;
  return inserted;
}

// Records a suspicion and does not touch the user's file or the index. A finding that no longer
// holds is deleted on the same occasion.
base::Error ConsistencyAuditor::CheckUplink(const base::Context& ctx, const model::FileIndex& cand,
                                            const std::string& classification, const Snapshot& s) {
  const std::string& path = cand.LogicalPath;
  if (excluded_ && excluded_(path)) return {};
  return locker_->WithTaskLocksContext(ctx, {path}, [&]() -> base::Error {
    if (ctx.Done()) return {};
    auto row = index_->Get(cfg_.VolumeID, path);
    if (!row.ok()) {
      if (base::Is(row.error(), dao::ErrNotFound)) return findings_->DeleteByLogicalPath(cfg_.VolumeID, path);
      return row.error();
    }
    auto retryable = applies_->HasRetryable(cfg_.VolumeID, path);
    if (!retryable.ok()) return retryable.error();
    // State and retryable downloads are read afresh under the lock, while uploads come from the
    // snapshot.
    if (row->State == "clean" && !*retryable && !s.upload_pending.contains(path)) {
      model::AuditFinding f;
      f.VolumeID = cfg_.VolumeID;
      f.LogicalPath = path;
      f.Kind = KindOrFile(row->Kind);
      f.Classification = classification;
      f.Size = row->Size;
      f.MtimeNS = row->LocalMtimeNS;
      if (!row->State.empty()) f.FileIndexState = row->State;
      f.FirstSeenAt = s.now_ms;
      f.LastSeenAt = s.now_ms;
      f.LastReason = "audit: local clean but absent on remote";
      return findings_->Upsert(f);
    }
    return findings_->DeleteByLogicalPath(cfg_.VolumeID, path);
  });
}

// Runs the steps in a fixed order: recovery, downloads, findings, sweep. A failed collection ends
// the pass, because a partial tree would make present files look absent; later errors on single
// paths are kept and joined at the end.
base::Error ConsistencyAuditor::RunPass(const base::Context& ctx, base::Duration cooldown) {
  if (cooldown < base::Duration::zero()) cooldown = base::Duration::zero();
  ratelimit::Release release;
  if (cfg_.Limiter) {
    auto slot = cfg_.Limiter->Acquire(ctx);
    if (!slot.ok()) return slot.error();
    release = std::move(*slot);
  }
  // Gives the slot back on each way out of the pass, the early returns included.
  struct Releaser {
    ratelimit::Release& r;
    ~Releaser() {
      if (r) r();
    }
  } releaser{release};

  Snapshot s;
  s.cooldown_ms = std::chrono::duration_cast<std::chrono::milliseconds>(cooldown).count();
  if (auto err = Collect(ctx, s)) {
    // A lister that is not ready yet is a reason to wait for the next pass, so no error is
    // returned and the stored findings stay as they are.
    if (base::Is(err, ErrTreeListerNotReady)) {
      logs::Warnf("[audit] deferred (proxy tree lister not ready) volume={} name={}", cfg_.VolumeID,
                  base::Quote(cfg_.VolumeName));
      return {};
    }
    return err;
  }
  std::vector<base::Error> kept;
  if (auto err = Recover(ctx, s)) kept.push_back(err);

  // Downlink.
  std::vector<DownCandidate> down;
  for (const auto& [path, e] : s.remote) {
    if (!ValidateLogicalPath(path).ok()) continue;
    auto it = s.index.find(path);
    const model::FileIndex* row = it == s.index.end() ? nullptr : &it->second;
    if (row) {
      // The user has deleted this path here; downloading it would bring it back.
      if (row->State == "deleted_local") continue;
      // Rows of the same kind pass even if their versions differ: this step looks for missing
      // entries and wrong kinds, not for changed content.
      if (row->Kind == KindOrFile(e.Kind)) continue;
      if (row->Kind != "file" && row->Kind != kDirKind) continue;
    }
    if (s.apply_pending.contains(path)) continue;
    // A pending upload blocks the path only where the index has no row; a kind mismatch goes on to
    // the checks below.
    if (!row && s.upload_pending.contains(path)) continue;
    // An entry whose age just equals the cooldown still waits: with 15 min, 900000 ms is too young
    // and 900001 ms is old enough.
    if (e.ModifiedAtMs != 0 && s.cooldown_ms >= s.now_ms - e.ModifiedAtMs) continue;
    // Without a time the age is unknown. The entry is taken only if it is a directory where the
    // index has a row of another kind, which includes directories added by NormalizeDirectories.
    if (e.ModifiedAtMs == 0 && (!row || e.Kind != kDirKind)) continue;
    down.push_back({e, s.baseline, row ? std::optional<model::FileIndex>(*row) : std::nullopt});
  }
  int inserted = 0;
  for (const DownCandidate& c : down) {
    if (auto err = ctx.Err()) return err;
    auto ins = RepairDownlink(ctx, c);
    if (!ins.ok()) {
      logs::Warnf("[audit] downlink path={} volume={} name={}: {}", base::Quote(c.entry.LogicalPath), cfg_.VolumeID,
                  base::Quote(cfg_.VolumeName), ins.error());
      kept.push_back(ins.error());
      continue;
    }
    if (!*ins) continue;
    if (on_downlink_) on_downlink_();
    logs::Infof("[audit] downlink enqueued volume={} name={} path={} kind={} size={} version={}", cfg_.VolumeID,
                base::Quote(cfg_.VolumeName), base::Quote(c.entry.LogicalPath), KindOrFile(c.entry.Kind),
                c.entry.Size, base::Quote(c.entry.ZorbVersionID));
    ++inserted;
  }

  // Uplink.
  std::set<std::string> candidates;
  for (const auto& [path, row] : s.index) {
    if (row.State != "clean" || s.remote.contains(path)) continue;
    if (s.apply_pending.contains(path) || s.upload_pending.contains(path)) continue;
    if (!row.LocalMtimeNS) continue;
    // The index keeps nanoseconds, so the value is divided down to milliseconds. Rows without an
    // mtime were skipped above, as their age cannot be told.
    if (s.cooldown_ms >= s.now_ms - *row.LocalMtimeNS / 1'000'000) continue;
    if (auto err = ctx.Err()) return err;
    // Noted before the check, so that the sweep leaves this path's finding alone even if the check
    // fails.
    candidates.insert(path);
    // A known remote version shows that the remote once had the entry, so it was probably deleted
    // there. Without one, there is no sign that it was ever uploaded.
    const std::string cls =
        row.RemoteVersionID && !row.RemoteVersionID->empty() ? "remote_deleted_suspect" : "orphan_suspect";
    if (auto err = CheckUplink(ctx, row, cls, s)) {
      logs::Warnf("[audit] uplink path={} volume={} name={}: {}", base::Quote(path), cfg_.VolumeID,
                  base::Quote(cfg_.VolumeName), err);
      kept.push_back(err);
    }
  }

  // Sweep.
  std::vector<base::Error> sweep;
  auto stored = findings_->ListByVolume(cfg_.VolumeID);
  if (!stored.ok()) {
    sweep.push_back(stored.error());
  } else {
    for (const model::AuditFinding& f : *stored) {
      // Findings for paths that are no candidates in this pass are out of date, for example
      // because the file is listed remotely again.
      if (candidates.contains(f.LogicalPath)) continue;
      if (auto err = findings_->DeleteByLogicalPath(cfg_.VolumeID, f.LogicalPath)) sweep.push_back(err);
    }
  }
  if (auto err = base::Join(std::move(sweep))) {
    logs::Warnf("[audit] sweep findings volume={} name={}: {}", cfg_.VolumeID, base::Quote(cfg_.VolumeName), err);
    kept.push_back(err);
  }
  // The downlink figure is queued/candidates: 2/5 means that three were declined under the lock or
  // failed.
  logs::Infof("[audit] run volume={} name={} remote={} local={} downlink={}/{} uplink={}", cfg_.VolumeID,
              base::Quote(cfg_.VolumeName), s.remote.size(), s.index.size(), inserted, down.size(),
              candidates.size());
  return base::Join(std::move(kept));
}

}  // namespace orveldrive::syncer
