/*
 * Turns "where does this volume start syncing?" into a saved sequence number plus a queue of
 * pending applies. Bootstrap reads the progress row and either hands over to a short path that
 * only settles a leftover run, or goes through a fixed order: attach a run, resolve S0, list the
 * tree, save progress, try to complete the run. Both listing modes feed the same page routine,
 * which filters entries, compares them with the file index and writes the applies. The run id and
 * priority held on the runner link these steps: they are set before listing, stamped on each apply
 * and cleared once the run is done.
 */
#include "orvel-drive/client/core/syncer/bootstrap.h"

#include <chrono>

#include "base/crypto.h"
#include "base/text.h"
#include "orvel-drive/client/core/ignore/ignore.h"
#include "orvel-drive/client/core/observability/syncwork/syncwork.h"
#include "orvel-drive/client/core/ratelimit/ratelimit.h"
#include "orvel-drive/client/core/runtimepolicy/runtimepolicy.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/dao.h"
#include "base/sentinel.h"

namespace orveldrive::syncer {

using base::Errorf;

namespace {

constexpr int32_t kDefaultPageLimit = 200;
constexpr int32_t kDefaultPullLimit = 1000;
// Upper bound on rows per batch write, so one transaction stays small however large a page is.
// With the default page limit of 200, a page of that size fits in one chunk.
constexpr size_t kWriteChunk = 500;
// Used both for taking directories to expand and for reading staged rows back.
constexpr int kStagingPage = 500;

constexpr std::string_view kFile = "file";
constexpr std::string_view kDirectory = "directory";

// Returned unwrapped by ListFlat, so a caller can test for it by identity.
const base::Error ErrStagingRequired = base::NewSentinel("bootstrap: flat tree list requires staging");

// Measured on the steady clock, so wall clock changes do not bend the logged durations. Fractions
// of a millisecond are dropped.
int64_t SinceMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// "a/b/c" gives "a/b", while a top-level "a" gives an empty view, which callers read as no parent.
// The result points into the argument, so it must be copied before that string is moved or
// destroyed.
std::string_view ParentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Maps an empty remote field to no value, so an apply does not carry an empty id, hash or etag as
// if the server had sent one.
std::optional<std::string> Present(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// A cursor that does not move on would list the same page for ever.
bool CursorStuck(const std::string& next, const std::string& sent) { return next.empty() || next == sent; }

}  // namespace

// Spreads the first audit of different volumes over the interval with a 32-bit FNV-1a hash of the
// volume id. The delay depends only on the id and the interval, so it is the same after a restart,
// and it lies in [0, interval). For an empty id and a 60000 ms interval the hash stays at its
// start value: 2166136261 % 60000 gives 16261 ms.
base::Duration AuditInitialDelay(std::string_view volumeID, base::Duration interval) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
  // Also keeps the modulo below from dividing by zero when the interval is shorter than one
  // millisecond.
  if (ms < 1) return base::Duration::zero();
  uint32_t h = 2166136261u;
  for (unsigned char c : volumeID) {
    h ^= c;
    h *= 16777619u;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(h) % ms);
}

bool TreeEntryInSync(const TreeEntry& e, const model::FileIndex& row) {
  if (row.State != "clean") return false;
  // Empty ids and etags do not count as a match, so an entry with neither is queued even if the
  // row is clean. A differing version id is not final: the etag comparison below can still report
  // the entry as in sync.
  if (!e.ZorbVersionID.empty() && row.RemoteVersionID && e.ZorbVersionID == *row.RemoteVersionID) return true;
  return !e.Etag.empty() && row.RemoteEtag && e.Etag == *row.RemoteEtag;
}

// The priority is read from cfg_, because cfg has been moved from by then. This relies on cfg_
// being declared before priority_ in the class. The collaborators are plain pointers that the
// runner does not delete, so they must outlive it.
BootstrapRunner::BootstrapRunner(BootstrapConfig cfg, TreeLister* lister, PullClient* feed,
                                 PullProgressStore* progress, PendingApplySink* applies, FileIndexReader* index,
                                 std::function<int64_t()> nowMs)
    : cfg_(std::move(cfg)),
      lister_(lister),
      feed_(feed),
      progress_(progress),
      applies_(applies),
      index_(index),
      now_ms_(std::move(nowMs)),
      priority_(cfg_.InitialSyncPriority) {
  if (cfg_.PageLimit <= 0) cfg_.PageLimit = kDefaultPageLimit;
  if (cfg_.PullChangesLimit <= 0) cfg_.PullChangesLimit = kDefaultPullLimit;
  if (!now_ms_) now_ms_ = [] { return base::UnixMillis(base::SystemClock().Now()); };
}

// Ignores a report for another run, such as one that has since been replaced. The empty check
// matters because a run without an id would otherwise match a runner that has none attached.
// Zeroing the priority also stops a later Bootstrap from attaching a new run.
void BootstrapRunner::ConsumeInitialSyncRun(const model::InitialSyncRun& run) {
  if (run.RunID.empty() || run.RunID != run_id_) return;
  run_id_.clear();
  priority_ = 0;
}

base::Result<bool> BootstrapRunner::Bootstrap(const base::Context& ctx) {
  auto prog = progress_->Get(cfg_.VolumeID);
  bool needed;
  // A missing row means a volume that has not been bootstrapped. Other read errors stop here,
  // since treating them as missing would start a full listing on a mere storage failure.
  if (prog.ok()) {
    needed = prog->NeedFullSync;
  } else if (base::Is(prog.error(), dao::ErrNotFound)) {
    needed = true;
  } else {
    return Errorf("bootstrap: read progress: {}", prog.error());
  }
  if (!needed) return NothingToBootstrap();

  // Must come before the listing, because ApplyFor stamps run_id_ on each apply it builds. Without
  // a priority or a run store, the applies carry no run id.
  if (priority_ > 0 && runs_) {
    if (auto err = AttachRun()) return err;
  }
  logs::Infof("[bootstrap] start volume={}", cfg_.VolumeID);
  logs::Infof("[bootstrap] resolve s0 volume={}", cfg_.VolumeID);
  // S0 is taken before the tree is listed. A change that lands during the listing then has a later
  // sequence, so a pull continuing from S0 still meets it; the other order could lose it.
  auto s0 = ResolveS0(ctx);
  if (!s0.ok()) return s0.error();
  logs::Infof("[bootstrap] resolved s0 volume={} s0={}", cfg_.VolumeID, *s0);

  {
    ratelimit::Release release;
    // The slot is held through listing, the progress write and run completion, but not while S0 is
    // resolved. Without a limiter, release stays empty.
    if (cfg_.Limiter) {
      auto slot = cfg_.Limiter->Acquire(ctx);
      if (!slot.ok()) return slot.error();
      release = std::move(*slot);
    }
    // Gives the slot back on each way out of this block, including the early error returns. The
    // test covers the case where no slot was taken.
    struct Releaser {
      ratelimit::Release& r;
      ~Releaser() {
        if (r) r();
      }
    } releaser{release};

    logs::Infof("[bootstrap] list effective tree volume={}", cfg_.VolumeID);
    if (auto err = ListAndEnqueue(ctx, *s0)) return err;

    const int64_t now = now_ms_();
    model::SyncProgress p;
    p.VolumeID = cfg_.VolumeID;
    // Changes up to S0 are covered by the listing, so pulling goes on from here.
    p.LastSyncedSeq = *s0;
    p.LastAckedSeq = 0;
    p.LastPullAt = now;
    if (auto err = progress_->Upsert(p)) return Errorf("bootstrap: init progress: {}", err);
    // Has to follow the listing, as a new run has no applies before it and would look drained. If
    // completion fails here, the progress row is already stored, and a later call that finds no
    // full sync needed retries it through NothingToBootstrap.
    if (!run_id_.empty() && runs_) {
      if (auto err = CompleteRun("bootstrap: complete empty initial sync run")) return err;
    }
  }
  logs::Infof("[bootstrap] done volume={} s0={}", cfg_.VolumeID, *s0);
  return true;
}

// Asks the store to close the attached run if nothing is left in it. When it is not drained this
// is still a success: the run stays attached, and ConsumeInitialSyncRun can release it later. The
// runner's state is cleared before the hook is called, so a hook that reads RunID or Priority sees
// an empty id and 0.
base::Error BootstrapRunner::CompleteRun(std::string_view errPrefix) {
  auto done = runs_->CompleteIfDrained(run_id_, now_ms_());
  if (!done.ok()) return Errorf("{}: {}", errPrefix, done.error());
  if (done->second) {
    model::InitialSyncRun run = done->first;
    ConsumeInitialSyncRun(run);
    if (on_completed_) on_completed_(run);
  }
  return {};
}

// Settles initial-sync state when no listing is needed. An active run in the store is adopted and
// its completion tried again, which picks up a run whose earlier completion failed. With no active
// run, a priority still held is dropped and reported through the hook. The result is false on
// success, as no bootstrap ran.
base::Result<bool> BootstrapRunner::NothingToBootstrap() {
  if (runs_) {
    auto active = runs_->ActiveForVolume(cfg_.VolumeID);
    if (active.ok()) {
      run_id_ = active->RunID;
      if (auto err = CompleteRun("bootstrap: retry drained initial sync run completion")) return err;
      return false;
    }
    if (!base::Is(active.error(), dao::ErrNotFound)) {
      return Errorf("bootstrap: load active initial sync run: {}", active.error());
    }
  }
  if (priority_ > 0) {
    // The old value is kept for the hook, and clearing the field first means a second call does
    // not report it again.
    const int64_t old = priority_;
    priority_ = 0;
    run_id_.clear();
    if (on_not_needed_) on_not_needed_(cfg_.VolumeID, old, cfg_.InitialSyncGeneration);
  }
  return false;
}

// Leaves run_id_ naming the run that the coming applies belong to. With no active run it creates
// one. An active run with no generation is bound to the configured one, an equal generation is
// adopted as it is, and a different one is replaced. For example, stored "g1" with configured "g2"
// is replaced, and so is stored "g1" with an empty configured value, while two empty values count
// as equal.
base::Error BootstrapRunner::AttachRun() {
  auto makeRun = [&]() -> base::Result<model::InitialSyncRun> {
    auto id = base::NewUUIDv4();
    if (!id.ok()) return id.error();
    const int64_t now = now_ms_();
    model::InitialSyncRun run;
    run.RunID = *id;
    run.VolumeID = cfg_.VolumeID;
    run.Priority = priority_;
    run.PriorityGeneration = cfg_.InitialSyncGeneration;
    // A clock value in milliseconds, not a change-feed sequence like S0.
    run.EnqueueSeq = now;
    run.CreatedAt = now;
    run.State = "running";
    return run;
  };
  auto active = runs_->ActiveForVolume(cfg_.VolumeID);
  if (!active.ok()) {
    if (!base::Is(active.error(), dao::ErrNotFound)) {
      return Errorf("bootstrap: load initial sync run: {}", active.error());
    }
    auto run = makeRun();
    if (!run.ok()) return Errorf("bootstrap: create initial sync run: {}", run.error());
    if (auto err = runs_->Create(*run)) return Errorf("bootstrap: create initial sync run: {}", err);
    run_id_ = run->RunID;
    return {};
  }
  const std::string& gen = cfg_.InitialSyncGeneration;
  // Binding keeps the run's id, so applies already queued under it still belong to it.
  if (active->PriorityGeneration.empty() && !gen.empty()) {
    if (auto err = runs_->BindGenerationIfEmpty(active->RunID, gen)) {
      return Errorf("bootstrap: bind initial sync run generation: {}", err);
    }
    run_id_ = active->RunID;
    return {};
  }
  if (active->PriorityGeneration == gen) {
    run_id_ = active->RunID;
    return {};
  }
  auto run = makeRun();
  if (!run.ok()) return Errorf("bootstrap: replace initial sync run: {}", run.error());
  if (auto err = runs_->ReplaceActiveRun(active->RunID, *run, now_ms_())) {
    return Errorf("bootstrap: replace initial sync run: {}", err);
  }
  // Set only after the store has accepted the replacement, so a failure does not leave the runner
  // pointing at a run that was not stored.
  run_id_ = run->RunID;
  return {};
}

// Walks the change feed from 0 to its end and keeps only the cursor; the changes themselves are
// dropped, since the tree listing supplies the state. If the first page returns cursor 1000 with
// more to come and the second returns 1340 with no more, S0 is 1340.
base::Result<int64_t> BootstrapRunner::ResolveS0(const base::Context& ctx) {
  int64_t after = 0;
  while (true) {
    if (auto err = ctx.Err()) return err;
    PullChangesInput in;
    in.DeviceID = cfg_.DeviceID;
    in.VolumeID = cfg_.VolumeID;
    in.AfterSeq = after;
    // Read again for each page, so a policy change takes effect in the middle of the walk.
    in.Limit = cfg_.Policy ? cfg_.Policy->Get().PullChangesLimit : cfg_.PullChangesLimit;
    auto page = feed_->PullChanges(ctx, in);
    if (!page.ok()) return Errorf("bootstrap: resolve s0: {}", page.error());
    if (!page->HasMore) return page->NextCursor;
    // Without this check a feed that claims more pages but stands still would loop until the
    // context is cancelled. The last page is exempt, because it has already returned above.
    if (page->NextCursor <= after) {
      return Errorf("bootstrap: resolve s0: change feed cursor did not advance past {}", after);
    }
    after = page->NextCursor;
  }
}

base::Error BootstrapRunner::ListAndEnqueue(const base::Context& ctx, int64_t s0) {
  // Flat mode is chosen only when a policy exists, which is why ListFlatStaged can use the policy
  // pointer without testing it.
  const bool flat = cfg_.Policy && cfg_.Policy->Get().ProxyRequestConfig.FlatTreeListEnabled;
  return flat ? ListFlat(ctx, s0) : ListBFS(ctx, s0);
}

// Lists and queues page by page, so only one page of entries is held in memory. An error midway
// leaves the earlier applies queued but no progress written by this run. The next run starts again
// at the first page and builds the same apply ids for the same paths.
base::Error BootstrapRunner::ListBFS(const base::Context& ctx, int64_t s0) {
  std::string cursor;
  int64_t pages = 0, entries = 0, queued = 0, skipped = 0;
  int64_t total_list = 0, total_enqueue = 0, lookup = 0, transform = 0, write = 0;
  while (true) {
    if (auto err = ctx.Err()) return err;
    const auto start = std::chrono::steady_clock::now();
    auto page = lister_->ListEffectiveTree(ctx, {cfg_.VolumeID, cursor, cfg_.PageLimit, TreeListMode::kBFS});
    if (!page.ok()) return page.error();
    const int64_t list_only = SinceMs(start);
    const auto enq_start = std::chrono::steady_clock::now();
    auto st = EnqueuePage(ctx, page->Entries, s0);
    if (!st.ok()) return st.error();
    const int64_t enq = SinceMs(enq_start);
    ++pages;
    entries += static_cast<int64_t>(page->Entries.size());
    queued += st->queued;
    skipped += st->skipped;
    total_list += list_only;
    total_enqueue += enq;
    lookup += st->lookup_ms;
    transform += st->transform_ms;
    write += st->write_ms;
    logs::Infof(
        "[bootstrap] tree page volume={} page={} entries={} page_queued={} page_skipped={} total_queued={} "
        "total_skipped={} list_ms={} enqueue_ms={} index_lookup_ms={} transform_ms={} write_ms={} "
        "total_list_ms={} total_enqueue_ms={}",
        cfg_.VolumeID, pages, page->Entries.size(), st->queued, st->skipped, queued, skipped, SinceMs(start), enq,
        st->lookup_ms, st->transform_ms, st->write_ms, total_list, total_enqueue);
    // Tested before the cursor, as the last page may come with an empty one.
    if (!page->HasMore) {
      logs::Infof(
          "[bootstrap] tree enqueue summary volume={} pages={} entries={} queued={} skipped={} list_ms={} "
          "enqueue_ms={} index_lookup_ms={} transform_ms={} write_ms={}",
          cfg_.VolumeID, pages, entries, queued, skipped, total_list, total_enqueue, lookup, transform, write);
      return {};
    }
    if (CursorStuck(page->NextCursor, cursor)) {
      return Errorf("bootstrap: tree list returned invalid continuation cursor {}", base::Quote(page->NextCursor));
    }
    cursor = page->NextCursor;
  }
}

base::Error BootstrapRunner::ListFlat(const base::Context& ctx, int64_t s0) {
  if (!cfg_.Staging) return ErrStagingRequired;
  auto id = base::NewUUIDv4();
  if (!id.ok()) return Errorf("bootstrap: begin flat tree staging: {}", id.error());
  if (auto err = cfg_.Staging->Begin(cfg_.VolumeID)) return Errorf("bootstrap: begin flat tree staging: {}", err);
  // The result is held rather than returned at once, so that Clear runs after a failed listing
  // too. A listing error takes precedence over a clearing error. A clearing error alone still
  // fails the bootstrap, and progress is then not written.
  base::Error err = ListFlatStaged(ctx, s0, *id);
  if (auto cerr = cfg_.Staging->Clear(*id); cerr && !err) err = Errorf("bootstrap: clear flat tree staging: {}", cerr);
  return err;
}

// Works in three passes over the staging store: store each listed page, add the missing ancestor
// directories, then read the rows back and queue them. Nothing is queued until the listing is
// complete, so a failed listing leaves no applies from this scan.
base::Error BootstrapRunner::ListFlatStaged(const base::Context& ctx, int64_t s0, const std::string& scanID) {
  TreeScanStaging& st = *cfg_.Staging;
  const int32_t limit = cfg_.Policy->Get().ProxyRequestConfig.TreeListPageSize;
  std::string cursor;
  int64_t pages = 0, entries = 0, staged = 0, skipped = 0, total_list = 0, total_stage = 0;
  while (true) {
    if (auto err = ctx.Err()) return err;
    const auto start = std::chrono::steady_clock::now();
    auto page = lister_->ListEffectiveTree(ctx, {cfg_.VolumeID, cursor, limit, TreeListMode::kFlat});
    if (!page.ok()) return page.error();
    const int64_t list_ms = SinceMs(start);
    const auto stage_start = std::chrono::steady_clock::now();
    std::vector<dao::TreeScanEntry> rows;
    std::vector<std::string> dirs;
    rows.reserve(page->Entries.size());
    for (const TreeEntry& e : page->Entries) {
      if (auto err = ctx.Err()) return err;
      const bool is_dir = e.Kind == kDirectory;
      // The excluded_ test is not made here. EnqueuePage passes each row read back through Keep,
      // so that test also reaches directories added by the second pass.
      if (auto [rule, matched] = ignore::MatchCloudDriveExclusion(e.LogicalPath, is_dir); matched) {
        logs::Infof("[cloud-drive-exclude] skipped direction=download entry=bootstrap-flat volume={} rule={}",
                    cfg_.VolumeID, rule);
        ++skipped;
        continue;
      }
      auto path = ValidateLogicalPath(e.LogicalPath);
      if (!path.ok()) {
        ++skipped;
        continue;
      }
      dao::TreeScanEntry row;
      row.LogicalPath = *path;
      row.Kind = e.Kind.empty() ? std::string(kFile) : e.Kind;
      row.DirectoryMarker = e.DirectoryMarker;
      row.ZorbVersionID = e.ZorbVersionID;
      row.Size = e.Size;
      row.ContentHash = e.ContentHash;
      row.RemoteEtag = e.Etag;
      row.ModifiedAtMs = e.ModifiedAtMs;
      // Only the direct parent is recorded: "a/b/c.txt" adds "a/b", and the second pass derives
      // "a" from it. Both pushes copy their text, and must do so before the row is moved into
      // rows.
      if (auto parent = ParentOf(row.LogicalPath); !parent.empty()) dirs.emplace_back(parent);
      if (is_dir) dirs.push_back(row.LogicalPath);
      rows.push_back(std::move(row));
    }
    if (auto err = st.UpsertBatch(scanID, cfg_.VolumeID, rows)) return Errorf("bootstrap: stage flat tree page: {}", err);
    if (auto err = st.AddDirectoryFrontier(scanID, dirs)) {
      return Errorf("bootstrap: stage flat tree directories: {}", err);
    }
    const int64_t stage_ms = SinceMs(stage_start);
    ++pages;
    entries += static_cast<int64_t>(page->Entries.size());
    staged += static_cast<int64_t>(rows.size());
    total_list += list_ms;
    total_stage += stage_ms;
    logs::Infof(
        "[bootstrap] flat tree page volume={} page={} entries={} staged={} skipped={} total_staged={} list_ms={} "
        "stage_ms={} total_list_ms={} total_stage_ms={}",
        cfg_.VolumeID, pages, page->Entries.size(), rows.size(), skipped, staged, list_ms, stage_ms, total_list,
        total_stage);
    if (!page->HasMore) break;
    if (CursorStuck(page->NextCursor, cursor)) {
      return Errorf("bootstrap: flat tree list returned invalid continuation cursor {}",
                    base::Quote(page->NextCursor));
    }
    cursor = page->NextCursor;
  }

  // Every ancestor of a staged entry becomes a staged directory.
  while (true) {
    if (auto err = ctx.Err()) return err;
    // For "a/b/c.txt" the first round stages "a/b" and adds "a", the second stages "a", which has
    // no parent, and the third finds nothing. Parents get shorter each time, but the loop also
    // relies on a directory not being handed out again once taken.
    auto taken = st.TakeUnexpandedDirectories(scanID, kStagingPage);
    if (!taken.ok()) return Errorf("bootstrap: take flat tree directories: {}", taken.error());
    if (taken->empty()) break;
    std::vector<dao::TreeScanEntry> rows;
    std::vector<std::string> parents;
    rows.reserve(taken->size());
    for (const std::string& p : *taken) {
      dao::TreeScanEntry row;
      row.LogicalPath = p;
      row.Kind = std::string(kDirectory);
      rows.push_back(std::move(row));
      if (auto parent = ParentOf(p); !parent.empty()) parents.emplace_back(parent);
    }
    if (auto err = st.UpsertBatch(scanID, cfg_.VolumeID, rows)) {
      return Errorf("bootstrap: normalize flat tree directories: {}", err);
    }
    if (auto err = st.AddDirectoryFrontier(scanID, parents)) {
      return Errorf("bootstrap: extend flat tree directory frontier: {}", err);
    }
  }

  std::string after;
  int64_t queued = 0, qskipped = 0;
  while (true) {
    if (auto err = ctx.Err()) return err;
    // Pages by path instead of by offset, each read continuing after the last path seen. With 1200
    // staged rows the reads return 500, 500, 200 and then none, which ends the loop.
    auto rows = st.ListPage(scanID, after, kStagingPage);
    if (!rows.ok()) return Errorf("bootstrap: read flat tree staging: {}", rows.error());
    if (rows->empty()) break;
    std::vector<TreeEntry> page;
    page.reserve(rows->size());
    for (dao::TreeScanEntry& r : *rows) {
      // Filled by position, so the order here must follow the field order of TreeEntry.
      page.push_back(TreeEntry{std::move(r.LogicalPath), std::move(r.Kind), r.DirectoryMarker, r.Size,
                               std::move(r.ContentHash), std::move(r.RemoteEtag), std::move(r.ZorbVersionID),
                               r.ModifiedAtMs});
    }
    // Taken from page, since the paths have been moved out of rows. The page cannot be empty,
    // because an empty read has already left the loop.
    after = page.back().LogicalPath;
    auto stats = EnqueuePage(ctx, page, s0);
    if (!stats.ok()) return stats.error();
    queued += stats->queued;
    qskipped += stats->skipped;
  }
  logs::Infof("[bootstrap] flat tree enqueue summary volume={} queued={} skipped={}", cfg_.VolumeID, queued, qskipped);
  logs::Infof(
      "[bootstrap] flat tree staging summary volume={} pages={} entries={} staged={} skipped={} list_ms={} "
      "stage_ms={}",
      cfg_.VolumeID, pages, entries, staged, skipped, total_list, total_stage);
  return {};
}

// The tests run in order and stop at the first hit, so an entry that fails several of them gets a
// single log line.
bool BootstrapRunner::Keep(const TreeEntry& e) const {
  if (auto [rule, matched] = ignore::MatchCloudDriveExclusion(e.LogicalPath, e.Kind == kDirectory); matched) {
    logs::Infof("[cloud-drive-exclude] skipped direction=download entry=bootstrap volume={} rule={}", cfg_.VolumeID,
                rule);
    return false;
  }
  // The test is optional, and calling an empty std::function would throw.
  if (excluded_ && excluded_(e.LogicalPath)) {
    logs::Infof("[git-exclude] skipped direction=download entry=bootstrap volume={} path={}", cfg_.VolumeID,
                base::Quote(e.LogicalPath));
    return false;
  }
  if (auto p = ValidateLogicalPath(e.LogicalPath); !p.ok()) {
    logs::Warnf("[bootstrap] skip invalid tree entry volume={} path={}: {}", cfg_.VolumeID,
                base::Quote(e.LogicalPath), p.error());
    return false;
  }
  return true;
}

model::PendingApply BootstrapRunner::ApplyFor(const TreeEntry& e, int64_t s0, int64_t now) const {
  model::PendingApply a;
  // Built from volume and path alone, so the same path gets the same id on a rerun: volume "v1"
  // and "docs/a.txt" give "pull:v1:docs/a.txt".
  a.ApplyID = "pull:" + cfg_.VolumeID + ":" + e.LogicalPath;
  a.VolumeID = cfg_.VolumeID;
  // All entries of one bootstrap share S0, as the listing gives no sequence per entry.
  a.Seq = s0;
  a.Op = "upsert";
  a.Kind = e.Kind.empty() ? std::string(kFile) : e.Kind;
  a.DirectoryMarker = e.DirectoryMarker;
  a.LogicalPath = e.LogicalPath;
  a.ZorbVersionID = Present(e.ZorbVersionID);
  a.ContentHash = Present(e.ContentHash);
  a.RemoteEtag = Present(e.Etag);
  // A negative size is left unset, while 0 is kept as the real size of an empty file.
  if (e.Size >= 0) a.Size = e.Size;
  if (!run_id_.empty()) a.InitialSyncRunID = run_id_;
  a.State = "pending";
  a.CreatedAt = now;
  a.UpdatedAt = now;
  return a;
}

// Queues the entries of one page that are not in sync and counts the rest as skipped. The batch
// path needs both optional interfaces; if either is absent, entries are looked up and written one
// at a time. In that case write_ms covers the whole loop and the lookup and transform times stay
// 0.
base::Result<BootstrapRunner::PageStats> BootstrapRunner::EnqueuePage(const base::Context& ctx,
                                                                      const std::vector<TreeEntry>& entries,
                                                                      int64_t s0) {
  PageStats st;
  // The batch interfaces are not related to the pointer types held here, so this asks at run time
  // whether the same object implements both.
  auto* batch_index = dynamic_cast<BootstrapIndexBatchReader*>(index_);
  auto* batch_sink = dynamic_cast<BootstrapApplyBatchSink*>(applies_);
  if (!batch_index || !batch_sink) {
    const auto start = std::chrono::steady_clock::now();
    for (const TreeEntry& e : entries) {
      if (auto err = ctx.Err()) return err;
      if (!Keep(e)) {
        ++st.skipped;
        continue;
      }
      auto row = index_->Get(cfg_.VolumeID, e.LogicalPath);
      // A missing row or a failed lookup counts as not in sync, so the entry is queued rather than
      // dropped.
      if (row.ok() && TreeEntryInSync(e, *row)) {
        ++st.skipped;
        continue;
      }
      model::PendingApply a = ApplyFor(e, s0, now_ms_());
      if (auto err = applies_->Upsert(a)) return Errorf("bootstrap: enqueue apply {}: {}", base::Quote(e.LogicalPath), err);
      syncwork::Enqueued(sync_work_, {syncwork::Kind::kApply, syncwork::Source::kBootstrap});
      ++st.queued;
    }
    st.write_ms = SinceMs(start);
    return st;
  }

  // Points into entries, which outlives this function, so the page is not copied.
  std::vector<const TreeEntry*> kept;
  kept.reserve(entries.size());
  for (const TreeEntry& e : entries) {
    if (auto err = ctx.Err()) return err;
    if (Keep(e)) {
      kept.push_back(&e);
    } else {
      ++st.skipped;
    }
  }
  auto t = std::chrono::steady_clock::now();
  std::vector<std::string> paths;
  paths.reserve(kept.size());
  for (const TreeEntry* e : kept) paths.push_back(e->LogicalPath);
  auto rows = batch_index->GetByPaths(cfg_.VolumeID, paths);
  if (!rows.ok()) return Errorf("bootstrap: batch lookup file index: {}", rows.error());
  st.lookup_ms = SinceMs(t);

  t = std::chrono::steady_clock::now();
  // One timestamp for the whole page, whereas the path above takes one per entry.
  const int64_t now = now_ms_();
  std::vector<model::PendingApply> out;
  out.reserve(kept.size());
  for (const TreeEntry* e : kept) {
    if (auto err = ctx.Err()) return err;
    if (auto it = rows->find(e->LogicalPath); it != rows->end() && TreeEntryInSync(*e, it->second)) {
      ++st.skipped;
      continue;
    }
    out.push_back(ApplyFor(*e, s0, now));
  }
  st.transform_ms = SinceMs(t);

  t = std::chrono::steady_clock::now();
  // For 1200 applies the chunks are 0-500, 500-1000 and 1000-1200. If a later chunk fails, the
  // earlier ones have already been written, and the whole page returns an error, so the progress
  // row is not reached.
  for (size_t i = 0; i < out.size(); i += kWriteChunk) {
    if (auto err = ctx.Err()) return err;
    const size_t end = std::min(out.size(), i + kWriteChunk);
    std::vector<model::PendingApply> chunk(std::make_move_iterator(out.begin() + static_cast<ptrdiff_t>(i)),
                                           std::make_move_iterator(out.begin() + static_cast<ptrdiff_t>(end)));
    if (auto err = batch_sink->UpsertBatch(chunk)) {
      return Errorf("bootstrap: batch enqueue applies {}-{}: {}", i, end, err);
    }
    // Counted only after the chunk is stored, so a failed write does not show up as queued work.
    for (size_t k = i; k < end; ++k) {
      syncwork::Enqueued(sync_work_, {syncwork::Kind::kApply, syncwork::Source::kBootstrap});
    }
    st.queued += static_cast<int64_t>(end - i);
  }
  st.write_ms = SinceMs(t);
  return st;
}

}  // namespace orveldrive::syncer
