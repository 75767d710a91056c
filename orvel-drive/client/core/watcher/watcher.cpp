/*
 * Turns file system events into rows of the scan queue. Run takes events from the source, and
 * HandleNormalizedEvent makes their paths canonical, drops those that do not concern the volume,
 * extends watches to new directories and gives the rest to the coalescer. FlushDue later takes the
 * rows that are due, removes the program's own writes and excluded paths, and enqueues them. Event
 * handling uses canonical paths, while queued rows carry the path below the configured root. Own
 * writes are announced with BeginOwnWrite and settled by a commit or an abort, sharing their
 * records with the flush under owned_mu_.
 */
#include "orvel-drive/client/core/watcher/watcher.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/io.h"
#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/syncpath/syncpath.h"
#include "platform/filepath/filepath.h"
#include "platform/fsops/fsops.h"
#include "base/sentinel.h"

namespace orveldrive::watcher {

namespace fp = platform::filepath;
using windowmetrics::Operation;
using windowmetrics::Outcome;
using windowmetrics::Target;

// Returned by Run when the volume's root is removed, renamed or unmounted, so that callers can
// tell this from other errors.
const base::Error ErrRootChanged = base::NewSentinel("watcher: volume root changed");

namespace {

// Read at every call, so tracing can be switched on in a running process.
bool TraceEnabled() {
  const char* v = ::getenv("ORVEL_DRIVE_WATCHER_TRACE");
  if (v == nullptr) return false;
  // Spaces and case do not matter: " ON " is taken as "on". Any other text leaves tracing off.
  std::string t(base::TrimSpace(v));
  // The unsigned char parameter matters, as tolower is undefined for the negative values a plain
  // char can have.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

template <class... Args>
void Trace(fmt::format_string<Args...> f, Args&&... args) {
  // Saves only the formatting: the arguments, such as quoted paths, are evaluated by the caller
  // even with tracing off.
  if (!TraceEnabled()) return;
  logs::Infof("[watcher trace] {}", fmt::format(f, std::forward<Args>(args)...));
}

// The relative form of canonical below canonical_root; nullopt outside it.
std::optional<std::string> RelativeInside(const std::string& canonical_root, const std::string& canonical) {
  auto rel = fp::Rel(canonical_root, canonical);
  // Below /r, the path /r/a/b gives "a/b" and /r itself gives ".", while /x would need ".." and is
  // refused.
  if (!rel || fp::EscapesBase(*rel)) return std::nullopt;
  return rel;
}

// The root itself and paths outside it are never reserved.
bool ReservedRel(const std::optional<std::string>& rel) {
  return rel && *rel != "." && syncpath::IsReserved(*rel);
}

// Whether the directory at path holds an entry. One that cannot be read
// for another reason than being gone counts as holding one.
bool HoldsEntries(const std::string& path) {
  // One entry is enough for the answer, so a large directory is not read through. A read that
  // fails also counts as holding entries, which leads to a scan rather than a missed change.
  auto dir = platform::fsops::DirStream::Open(path);
  if (!dir.ok()) {
    const int e = base::ErrnoOf(dir.error());
    return e != ENOENT && e != ENOTDIR;
  }
  auto first = dir->Read(1);
  return !first.ok() || !first->empty();
}

}  // namespace

// Falls back from the resolved path to the absolute one and then to the cleaned one, so a root
// that does not exist still gets a usable form. An empty root stays empty, where Clean would make
// it ".".
std::string Watcher::ResolvedRoot(const std::string& root) {
  if (root.empty()) return root;
  auto resolved = fp::EvalSymlinks(root);
  if (resolved.ok()) return fp::Clean(*resolved);
  auto abs = fp::Abs(root);
  return abs.ok() ? *abs : fp::Clean(root);
}

base::Result<std::unique_ptr<Watcher>> Watcher::New(Config cfg, ScanQueue& queue, base::Clock* clock) {
  auto source = NewEventSource(ResolvedRoot(cfg.Root));
  if (!source.ok()) return base::Errorf("watcher: new event source: {}", source.error());
  return NewWithSource(std::move(cfg), queue, clock, std::move(*source));
}

// Keeps two forms of the root: local_root, absolute with its links, for the rows handed out, and
// cfg.Root, resolved, for watching and comparing. A debounce or flush interval of zero or less is
// replaced by the default, and a null clock by the system clock.
std::unique_ptr<Watcher> Watcher::NewWithSource(Config cfg, ScanQueue& queue, base::Clock* clock,
                                                std::unique_ptr<EventSource> source) {
  std::string local_root;
  if (!cfg.Root.empty()) {
    auto abs = fp::Abs(cfg.Root);
    local_root = abs.ok() ? *abs : fp::Clean(cfg.Root);
    cfg.Root = ResolvedRoot(local_root);
  }
  if (cfg.DebounceMs <= 0) cfg.DebounceMs = kDefaultDebounceMs;
  if (cfg.FlushIntervalMs <= 0) cfg.FlushIntervalMs = kDefaultFlushIntervalMs;
  base::Clock& c = clock != nullptr ? *clock : base::SystemClock();
  return std::unique_ptr<Watcher>(new Watcher(std::move(cfg), std::move(local_root), queue, c, std::move(source)));
}

// canonical_root_ and coal_ are built from cfg_, and members are initialized in the order of their
// declaration, so cfg_ must be declared before them. batch_queue_ is null when the queue offers no
// batches, and FlushDue then enqueues row by row.
Watcher::Watcher(Config cfg, std::string local_root, ScanQueue& queue, base::Clock& clock,
                 std::unique_ptr<EventSource> source)
    : cfg_(std::move(cfg)),
      local_root_(std::move(local_root)),
      canonical_root_(CanonicalEventPath(cfg_.Root)),
      queue_(queue),
      batch_queue_(dynamic_cast<BatchScanQueue*>(&queue)),
      clock_(clock),
      source_(std::move(source)),
      coal_(cfg_.VolumeID, cfg_.DebounceMs, clock) {}

Watcher::~Watcher() { (void)Close(); }

base::Error Watcher::Close() { return source_->Close(); }

// Runs on the calling thread until the context ends, the root changes or a step fails. Each turn
// of the loop does one piece of work and starts over, so replays, ticks, errors and single events
// are weighed anew each time; it sleeps only when none is waiting.
base::Error Watcher::Run(const base::Context& ctx) {
  if (base::Error err = source_->Start()) return base::Errorf("watcher: start event source: {}", err);
  // Closes the source on every return below, also when the initial watch fails.
  struct CloseSource {
    EventSource* source;
    ~CloseSource() { (void)source->Close(); }
  } close_source{source_.get()};
  if (base::Error err = source_->AddRecursive(cfg_.Root)) {
    return base::Errorf("watcher: initial add {}: {}", base::Quote(cfg_.Root), err);
  }
  // Computed again now that the root is known to be there; the value from the constructor may date
  // from before it existed.
  canonical_root_ = CanonicalEventPath(cfg_.Root);
  logs::Infof("[watcher] watching volume={} root={}", cfg_.VolumeID, cfg_.Root);
  // Fired only once the initial watches are in place, so whoever waits for it can rely on later
  // changes being watched.
  watching_.Fire();

  const base::Duration period = std::chrono::milliseconds(cfg_.FlushIntervalMs);
  base::WakeSignal arrivals = source_->Arrivals();
  base::Time next_tick = clock_.Now() + period;
  int replays_since_flush = 0;
  for (;;) {
    // Overflow batches go before single events, but only kReplayBatchesPerFlush of them in a row.
    // Then a flush is forced, so that a steady overflow cannot hold back rows that are due.
    if (replays_since_flush < kReplayBatchesPerFlush && source_->TakeOverflowSignal()) {
      if (base::Error err = HandleOverflow()) return err;
      ++replays_since_flush;
      continue;
    }
    if (replays_since_flush >= kReplayBatchesPerFlush) {
      FlushDue();
      replays_since_flush = 0;
    }
    if (ctx.Done()) {
      // Rows already due are still enqueued on shutdown; those whose debounce has not passed are
      // not.
      FlushDue();
      return ctx.Err();
    }
    base::Time now = clock_.Now();
    if (now >= next_tick) {
      FlushDue();
      replays_since_flush = 0;
      next_tick += period;
      // With a period of 100 and a tick due at 1000, waking at 1350 moves the next one to 1100,
      // which has passed, and so to 1450. One flush stands for all the missed ones.
      if (next_tick <= now) next_tick = now + period;  // missed ticks are dropped
      continue;
    }
    if (base::Error err = source_->TakeError()) {
      logs::Warnf("[watcher] event source error volume={}: {}", cfg_.VolumeID, err.text());
      continue;
    }
    // Reached with a signal waiting when the replay limit was just hit and the first check was
    // skipped, or when the signal came during this turn.
    if (source_->TakeOverflowSignal()) {
      if (base::Error err = HandleOverflow()) return err;
      ++replays_since_flush;
      continue;
    }
    if (auto ev = source_->TakeEvent()) {
      Trace("raw volume={} path={} mask={} recursive={}", cfg_.VolumeID, base::Quote(ev->AbsPath), ev->Mask,
            ev->Recursive);
      if (base::Error err = HandleNormalizedEvent(std::move(*ev))) return err;
      continue;
    }
    (void)arrivals.WaitFor(ctx, next_tick - now, clock_);
  }
}

// A complete batch is replayed event by event, as if each had come through the queue. Otherwise
// the paths are unknown, and the volume is recovered by the callback or by a scan of the whole
// root.
base::Error Watcher::HandleOverflow() {
  auto [events, complete] = source_->TakeOverflowEvents();
  if (complete) {
    logs::Infof("[watcher] handoff backpressure volume={} channel_capacity=1024; replay exact batch events={}",
                cfg_.VolumeID, events.size());
    if (cfg_.Metrics) cfg_.Metrics->Observe(Target::kLocal, Operation::kWatcherHandoffReplay, Outcome::kSuccess, {}, 0);
    for (NormalizedEvent& ev : events) {
      // An error such as ErrRootChanged abandons the rest of the batch, and Run ends with it.
      if (base::Error err = HandleNormalizedEvent(std::move(ev))) return err;
    }
    return {};
  }
  logs::Warnf("[watcher] event detail lost volume={}; schedule bounded local recovery", cfg_.VolumeID);
  if (cfg_.Metrics) cfg_.Metrics->Observe(Target::kLocal, Operation::kWatcherLossRecovery, Outcome::kSuccess, {}, 0);
  if (on_event_detail_lost_) return on_event_detail_lost_();
  // The mask must not be a remove or rename: at the root, that would be taken for the loss of the
  // volume.
  return HandleNormalizedEvent(NormalizedEvent{cfg_.Root, kMaskWrite, true, false});
}

// Decides what one event means for the volume, and returns an error only when Run has to stop. The
// order of the checks matters: outside, link and reserved events are dropped before the
// destructive callback can fire, and a change of the root returns before anything reaches the
// coalescer.
base::Error Watcher::HandleNormalizedEvent(NormalizedEvent ev) {
  // From here on the event is known by its canonical path: a symbolic link
  // is reported as its target.
  const bool absolute = fp::IsAbs(ev.AbsPath);
  std::string named;  // the path the event came with, cleaned
  if (absolute) {
    named = fp::Clean(ev.AbsPath);
    ev.AbsPath = CanonicalEventPath(named);
  }
  const std::string& canonical = ev.AbsPath;
  std::optional<std::string> rel;
  // A relative path leaves rel empty and is ignored below like one outside the root.
  if (absolute) rel = RelativeInside(canonical_root_, canonical);
  if (!rel) {
    logs::Warnf("[watcher] ignore event outside volume root volume={} root={} path={}", cfg_.VolumeID,
                base::Quote(cfg_.Root), base::Quote(ev.AbsPath));
    return {};
  }
  // A link below the root that leads back to it ("ln -s .. up"): its events
  // are the link's, never the root's. Taken for the root, the removal of
  // such a link, or one made again at its place, would stop the volume as
  // if its folder were gone, and its creation would rescan the volume.
  if (*rel == "." && named != canonical_root_ && named != fp::Clean(cfg_.Root)) {
    Trace("ignored event of a link to the root volume={} path={}", cfg_.VolumeID, base::Quote(named));
    return {};
  }
  if (ReservedRel(rel)) {
    Trace("ignored reserved event volume={} path={}", cfg_.VolumeID, base::Quote(ev.AbsPath));
    return {};
  }
  const bool destructive = (ev.Mask & (kMaskRemove | kMaskRename)) != 0;
  // Called before the event is coalesced, so the listener hears of a removal or rename ahead of
  // the scan it causes.
  if (destructive && on_destructive_event_) on_destructive_event_();
  if (*rel == "." && destructive) {
    if (on_root_changed_) on_root_changed_();
    logs::Warnf("[watcher] volume={} root changed, stop before detector: {}", cfg_.VolumeID, base::Quote(cfg_.Root));
    return ErrRootChanged;
  }
  // Applies to sources that report changes below a watched directory by themselves. For them a
  // recursive event means that detail is missing; for the others it is an ordinary request for a
  // full rescan.
  if (ev.Recursive && source_->DeliversDescendantEvents() && on_event_detail_lost_) {
    logs::Warnf("[watcher] native event detail lost volume={}; schedule bounded local recovery", cfg_.VolumeID);
    return on_event_detail_lost_();
  }
  // Permissions changed at the path: a directory at or below it whose
  // watch they refused may be open now. Each is tried again and rescanned
  // whole, as one that arrived, for what came into it meanwhile.
  bool reopened = false;
  if (!source_->DeliversDescendantEvents() && (ev.Mask & kMaskAttribute) != 0) {
    for (const std::string& dir : source_->TakeRefusedAtOrBelow(canonical)) {
      // The path itself is left to the block below, which checks with lstat that it is a directory
      // before it is watched.
      if (dir == canonical) {
        reopened = true;
        continue;
      }
      // A failure does not stop the event: the directory is rescanned anyway.
      if (base::Error err = source_->AddRecursive(dir)) {
        Trace("refused directory still unwatched volume={} path={}: {}", cfg_.VolumeID, base::Quote(dir), err.text());
      }
      Trace("coalesce volume={} path={} mask={} recursive=true", cfg_.VolumeID, base::Quote(dir), kMaskAttribute);
      coal_.Add(NormalizedEvent{dir, kMaskAttribute, true, false});
    }
  }
  const bool arrived = (ev.Mask & (kMaskCreate | kMaskRename)) != 0;
  if (!source_->DeliversDescendantEvents() && (arrived || reopened)) {
    // The directory may have filled before its watch existed: watch it now
    // and rescan it whole.
    struct stat st;
    if (::lstat(canonical.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        // The watch must come before the rescan. What is created after it has an event and what
        // was there before is found by the scan; in the other order, an entry made in between
        // would be missed.
        if (base::Error err = source_->AddRecursive(canonical)) {
          int e = base::ErrnoOf(err);
          if (e != ENOENT && e != ENOTDIR) logs::Warnf("[watcher] add new dir {}: {}", base::Quote(canonical), err.text());
        }
        // Set even if the watch failed, so what is in the directory now is still scanned.
        ev.Recursive = true;
      }
    } else if (errno == EACCES || errno == EPERM) {
      // In a folder that cannot be searched, the entry may be a directory
      // too: it is tried once permissions change above it.
      source_->KeepRefused(canonical);
    }
  }
  // Moves the flag into the mask, which is what the coalesced row keeps; FlushDue reads it there
  // to delay the scan.
  if ((ev.Mask & (kMaskCreate | kMaskRename)) != 0 && ev.DirectoryCandidate) ev.Mask |= kMaskDirectoryCandidate;
  Trace("coalesce volume={} path={} mask={} recursive={}", cfg_.VolumeID, base::Quote(ev.AbsPath), ev.Mask,
        ev.Recursive);
  coal_.Add(ev);
  return {};
}

// Without the callback nothing counts as recorded. It is asked by local path, the form rows are
// queued in.
bool Watcher::RecordedBelow(const std::string& canonical) const {
  return cfg_.LedgerHoldsBelow && cfg_.LedgerHoldsBelow(LocalPathForEvent(canonical));
}

// Maps a canonical path back to the configured spelling. If the root /home/link resolves to
// /data/real, then /data/real/a/b becomes /home/link/a/b. Paths outside the root, or any path when
// no root was set, come back as they are.
std::string Watcher::LocalPathForEvent(const std::string& canonical) const {
  if (local_root_.empty()) return canonical;
  auto rel = RelativeInside(canonical_root_, canonical);
  if (!rel) return canonical;
  if (*rel == ".") return local_root_;
  return fp::Join({local_root_, *rel});
}

// Adds one observation per row, each with the latency of the whole call: a batch of 50 rows taking
// 8 ms counts as 50 times 8 ms.
void Watcher::Observe(const base::Error& err, base::Time started, size_t rows) {
  if (cfg_.Metrics == nullptr) return;
  const Outcome outcome = windowmetrics::Classify(err);
  const base::Duration latency = clock_.Since(started);
  for (size_t i = 0; i < rows; ++i) {
    cfg_.Metrics->Observe(Target::kLocal, Operation::kScanEnqueueWatcher, outcome, latency, 0);
  }
}

// Takes the due rows, filters and completes them, and enqueues them in batches where possible. A
// row that cannot be enqueued returns to the coalescer, so a failing queue delays a change instead
// of dropping it.
void Watcher::FlushDue() {
  DropExpiredOwnWrites();
  // Row paths are the canonical event paths the Coalescer was given.
  std::vector<model::PendingScan> due =
      coal_.DueScansWhenLimit([this](const std::string& path) { return !OwnWritePending(path); }, kFlushLimit);
  std::vector<model::PendingScan> kept;
  // Runs parallel to kept, so both must grow together. It is needed because LocalPath is rewritten
  // below, while a failed row has to be added again under its canonical path.
  std::vector<std::string> canonical_of;  // the event path of each kept row
  kept.reserve(due.size());
  canonical_of.reserve(due.size());
  for (model::PendingScan& row : due) {
    const std::string canonical = row.LocalPath;
    if (ConsumeOwnedWrite(canonical)) {
      // A folder the applier made vouches for itself only: what was made in
      // it before its watch existed has no event of its own, nor has what
      // the applier put there and the user took out again by then (the
      // ledger records it below the folder), and only the rescan of the
      // folder finds them.
      if (!row.Recursive || (!HoldsEntries(canonical) && !RecordedBelow(canonical))) {
        Trace("suppressed own write volume={} path={}", cfg_.VolumeID, base::Quote(canonical));
        continue;
      }
      Trace("own folder write kept for its entries volume={} path={}", cfg_.VolumeID, base::Quote(canonical));
    }
    const std::optional<std::string> rel = RelativeInside(canonical_root_, canonical);
    const bool reserved = ReservedRel(rel);
    // A possible directory is scanned no sooner than this delay after its last event; a later
    // event of the same row moves the time on.
    if (row.EventMask & kMaskDirectoryCandidate) row.ScanAfterAt = row.LastSeenAt + kDirectoryCandidateDelayMs;
    row.LocalPath = LocalPathForEvent(canonical);
    // Reserved paths and the root are queued without a hint and are not tested for exclusion.
    if (!reserved && rel && *rel != ".") {
      std::string hint = *rel;
      if (cfg_.ResolveLogicalPath) {
        // The resolver's answer replaces the relative path if it has one, and the exclusion test
        // then sees that name.
        if (auto logical = cfg_.ResolveLogicalPath(row.LocalPath)) hint = std::move(*logical);
      }
      if (cfg_.ExcludedLogicalPath && cfg_.ExcludedLogicalPath(hint)) {
        logs::Debugf("[sync-exclude] skip watcher event volume={} path={} reason=git_dir", cfg_.VolumeID,
                     base::Quote(row.LocalPath));
        continue;
      }
      row.LogicalPathHint = std::move(hint);
    }
    kept.push_back(std::move(row));
    canonical_of.push_back(canonical);
  }
  // A single row gains nothing from a batch, and an empty list passes through EnqueueSingles
  // without effect.
  if (kept.size() < 2 || batch_queue_ == nullptr) {
    EnqueueSingles(kept, canonical_of);
    return;
  }
  for (size_t start = 0; start < kept.size(); start += kEnqueueBatchSize) {
    // The last chunk may be shorter: with a batch size of 100, 250 rows go out as 0-99, 100-199
    // and 200-249.
    const size_t end = std::min(kept.size(), start + kEnqueueBatchSize);
    std::vector<model::PendingScan> chunk(kept.begin() + start, kept.begin() + end);
    const base::Time started = clock_.Now();
    base::Error err = batch_queue_->EnqueueBatch(chunk);
    Observe(err, started, chunk.size());
    if (err) {
      logs::Errorf("[watcher] enqueue scan batch volume={} count={}: {}", cfg_.VolumeID, chunk.size(), err.text());
      // Retried one by one, so that a row the queue refuses does not hold back the others. The
      // canonical paths are cut at the same start, since index 0 of the chunk is index start of
      // the full list.
      EnqueueSingles(chunk, std::span(canonical_of).subspan(start, end - start));
      continue;
    }
    for (size_t i = 0; i < chunk.size(); ++i) {
      syncwork::Enqueued(cfg_.SyncWorkMetrics, {syncwork::Kind::kScan, syncwork::Source::kWatcher});
    }
    Trace("enqueued volume={} scan_batch_count={}", cfg_.VolumeID, chunk.size());
    // Called once per chunk here, but once per row in EnqueueSingles, so it cannot serve to count
    // rows.
    if (on_scan_enqueued_) on_scan_enqueued_();
  }
}

// Both spans must have the same length and order, as canonical[i] is the event path of rows[i].
void Watcher::EnqueueSingles(std::span<const model::PendingScan> rows, std::span<const std::string> canonical) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const model::PendingScan& row = rows[i];
    const base::Time started = clock_.Now();
    auto id = queue_.Enqueue(row);
    Observe(id.ok() ? base::Error() : id.error(), started, 1);
    if (!id.ok()) {
      logs::Errorf("[watcher] enqueue scan {}: {}", base::Quote(row.LocalPath), id.error().text());
      // The event stays with the coalescer and is offered again once it
      // is due: dropped, the change would wait for the next reconcile (a
      // file) or never be seen at all (a new folder, which no reconcile
      // looks for), as when the ledger's disk is full for a moment.
      coal_.Add(NormalizedEvent{canonical[i], row.EventMask, row.Recursive});
      continue;
    }
    syncwork::Enqueued(cfg_.SyncWorkMetrics, {syncwork::Kind::kScan, syncwork::Source::kWatcher});
    Trace("enqueued volume={} scan_id={} path={} mask={}", cfg_.VolumeID, *id, base::Quote(row.LocalPath),
          row.EventMask);
    if (on_scan_enqueued_) on_scan_enqueued_();
  }
}

// Own writes.

void Watcher::SetOwnedWriteLocked(const std::string& key, OwnedWrite rec) {
  rec.expires_at = NowMs() + kOwnWriteLifetimeMs;
  rec.sequence = ++owned_write_seq_;
  owned_expiries_.push(OwnedExpiry{key, rec.expires_at, rec.sequence});
  owned_writes_[key] = std::move(rec);
}

// To be called before the write touches the path, so that its events find a pending record and
// wait. The key is resolved before the lock is taken, which keeps file system calls out of it.
void Watcher::BeginOwnWrite(const std::string& path) {
  const std::string key = CanonicalEventPath(path);
  std::lock_guard<std::mutex> lock(owned_mu_);
  SetOwnedWriteLocked(key, OwnedWrite{.pending = true, .identity_path = fp::Clean(path)});
}

void Watcher::CommitOwnWrite(const std::string& path, const std::string& file_id, int64_t mtime_ns) {
  // With neither value there is nothing to compare, and the record would match whatever is at the
  // path, hiding changes by the user.
  if (file_id.empty() && mtime_ns == 0) return AbortOwnWrite(path);
  const std::string key = CanonicalEventPath(path);
  std::lock_guard<std::mutex> lock(owned_mu_);
  // Replaces the pending record, so the waiting rows are released and compared with this identity.
  // identity_path keeps the caller's spelling for the lookup, while the key is resolved.
  SetOwnedWriteLocked(key, OwnedWrite{.file_id = file_id, .mtime_ns = mtime_ns, .identity_path = fp::Clean(path)});
}

// Records the file id without a modification time, because a directory's time changes whenever an
// entry is added to it or removed.
void Watcher::CommitOwnDirectoryWrite(const std::string& path, const std::string& file_id) {
  if (file_id.empty()) return AbortOwnWrite(path);
  const std::string key = CanonicalEventPath(path);
  std::lock_guard<std::mutex> lock(owned_mu_);
  SetOwnedWriteLocked(key, OwnedWrite{.file_id = file_id, .identity_path = fp::Clean(path)});
}

// Waiting events of the path are then treated as changes by others. The expiry entry remains and
// is dropped when its time comes.
void Watcher::AbortOwnWrite(const std::string& path) {
  const std::string key = CanonicalEventPath(path);
  std::lock_guard<std::mutex> lock(owned_mu_);
  owned_writes_.erase(key);
}

void Watcher::DropExpiredOwnWrites() {
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(owned_mu_);
  // Relies on the earliest expiry being on top, so it can stop at the first one still valid. A
  // record expiring exactly now is kept.
  while (!owned_expiries_.empty() && owned_expiries_.top().expires_at < now) {
    const OwnedExpiry& item = owned_expiries_.top();
    auto it = owned_writes_.find(item.path);
    // If Begin stored sequence 5 and Commit replaced it with 6, the expiry of 5 finds 6 in the map
    // and leaves it alone.
    if (it != owned_writes_.end() && it->second.sequence == item.sequence) owned_writes_.erase(it);
    // item refers to the top element, so the pop has to come last.
    owned_expiries_.pop();
  }
}

// Asked for each candidate row. Expired records are removed here too, so a write that was never
// settled cannot hold its path back forever.
bool Watcher::OwnWritePending(const std::string& canonical) {
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(owned_mu_);
  auto it = owned_writes_.find(canonical);
  if (it == owned_writes_.end()) return false;
  if (it->second.expires_at < now) {
    owned_writes_.erase(it);
    return false;
  }
  return it->second.pending;
}

// Tells whether the event at canonical is explained by an own write, by comparing the recorded
// identity with what is there now. After a match the record stays until it expires, since one
// write can cause several events; after a mismatch it is removed, and the row is scanned.
bool Watcher::ConsumeOwnedWrite(const std::string& canonical) {
  if (!cfg_.CurrentIdentity) return false;
  const int64_t now = NowMs();
  OwnedWrite rec;
  {
    std::lock_guard<std::mutex> lock(owned_mu_);
    auto it = owned_writes_.find(canonical);
    if (it == owned_writes_.end()) return false;
    if (it->second.expires_at < now || it->second.pending) {
      owned_writes_.erase(it);
      return false;
    }
    // Copied, so that the identity callback below runs without the lock.
    rec = it->second;
  }
  const Identity current = cfg_.CurrentIdentity(rec.identity_path.empty() ? canonical : rec.identity_path);
  // An empty file id or a zero time is not compared. With id "7" and time 0, any file with id "7"
  // matches.
  const bool matches = (rec.file_id.empty() || rec.file_id == current.FileID) &&
                       (rec.mtime_ns == 0 || rec.mtime_ns == current.MtimeNs);
  if (matches) return true;
  std::lock_guard<std::mutex> lock(owned_mu_);
  auto it = owned_writes_.find(canonical);
  // A new own write may have been recorded while the lock was free; its sequence differs, and it
  // must survive.
  if (it != owned_writes_.end() && it->second.sequence == rec.sequence) owned_writes_.erase(it);
  return false;
}

}  // namespace orveldrive::watcher
