/*
 * Merges sync history reports in memory and writes them to the ledger in batches, while deletions
 * made at the same time keep their effect. Reports, deletions and queued writes take rising
 * numbers from nextGen_ under mu_, which tell which of two events came later. Flush swaps pending_
 * out, skips rows that SupersededLocked finds outdated, writes the rest, and puts the snapshot
 * back through RestoreLocked if the write fails. Ledger writes hold writeMu_, so only
 * DeleteByTask, which records its mark before asking for that lock, can leave a mark while a flush
 * runs. Run drives both Flush and the cleanup.
 */
#include "orvel-drive/client/internal/store/dao/history_writer.h"

#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/dao/read_snapshot.h"

namespace orveldrive::dao {

using base::Error;
using base::Result;
using model::SyncHistory;

namespace {

bool Active(const std::string& status) { return status == "queued" || status == "syncing"; }

// The slash check keeps siblings out: root "a/b" covers "a/b/x", where p[3] is '/', but not
// "a/bc", where p[3] is 'c'. An empty root matches only an empty path. Finished rows are never
// covered, so a range deletion leaves them alone.
bool RangeCovers(std::string_view volume, std::string_view root, const SyncHistory& row) {
  if (row.VolumeID != volume || !Active(row.Status)) return false;
  const std::string& p = row.LogicalPath;
  if (p == root) return true;
  return !root.empty() && p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/';
}

}  // namespace

BufferedSyncHistoryWriter::BufferedSyncHistoryWriter(SyncHistoryDAO history, size_t maxRows, base::Duration interval)
    : history_(std::move(history)), maxRows_(maxRows), interval_(interval) {}

bool BufferedSyncHistoryWriter::SupersededLocked(const std::string& task, const Buffered& b, bool checkPending) const {
  if (auto it = deleted_.find(task); it != deleted_.end() && it->second > b.gen) return true;
  for (const auto& r : deletedRanges_) {
    if (r.gen > b.gen && RangeCovers(r.volumeID, r.logicalRoot, b.row)) return true;
  }
  if (checkPending) {
    // A report that arrived after the snapshot makes the snapshot's row outdated, so Flush skips
    // it and RestoreLocked does not put it back over the newer one.
    if (auto it = pending_.find(task); it != pending_.end() && it->second.gen >= b.gen) return true;
  }
  return false;
}

void BufferedSyncHistoryWriter::PruneLocked() {
  // A mark or range decides only about reports older than itself, and every
  // such report left pending_ when it was recorded; only a snapshot taken
  // before it can still hold one.
  uint64_t oldest = inFlight_.empty() ? nextGen_ : *inFlight_.begin();
  // With a snapshot taken at 5, a mark at 6 stays and one at 5 goes. With no flush running, oldest
  // equals nextGen_ and everything goes.
  for (auto it = deleted_.begin(); it != deleted_.end();) {
    it = it->second <= oldest ? deleted_.erase(it) : std::next(it);
  }
  std::erase_if(deletedRanges_, [&](const DeletedRange& r) { return r.gen <= oldest; });
}

Error BufferedSyncHistoryWriter::Upsert(const SyncHistory& in) {
  if (in.TaskID.empty()) return base::NewError("dao: sync_history task_id required");
  if (in.Status == "queued") return UpsertQueued(in);
  size_t count;
  {
    std::lock_guard lock(mu_);
    SyncHistory row = in;
    uint64_t gen = ++nextGen_;
    auto it = pending_.find(row.TaskID);
    // A finished report inherits the start time of the buffered syncing report it replaces. Once a
    // flush has taken that report, pending_ no longer holds it and the finished one keeps its own
    // StartedAt.
    if (it != pending_.end() && it->second.row.Status == "syncing" &&
        (row.Status == "success" || row.Status == "failed")) {
      row.StartedAt = it->second.row.StartedAt;
    }
    // The mark is no longer needed: a snapshot still holding an earlier report for this task now
    // loses to the newer pending_ entry.
    deleted_.erase(row.TaskID);
    std::string task = row.TaskID;
    pending_[task] = Buffered{std::move(row), gen};
    count = pending_.size();
  }
  if (count >= maxRows_) wake_.Notify();
  return {};
}

Error BufferedSyncHistoryWriter::UpsertQueued(const SyncHistory& row) {
  std::lock_guard wlock(writeMu_);
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    // Numbered before the write because mu_ is free during it: a report arriving meanwhile gets a
    // higher number and survives the erase below, while older ones are dropped.
    gen = ++nextGen_;
  }
  BASE_TRY(bool applied, history_.UpsertActive(row));
  // If the row was not applied, buffered reports for the task stay as they were.
  if (!applied) return {};
  std::lock_guard lock(mu_);
  auto& mark = deleted_[row.TaskID];
  mark = std::max(mark, gen);
  if (auto it = pending_.find(row.TaskID); it != pending_.end() && it->second.gen <= gen) pending_.erase(it);
  PruneLocked();
  return {};
}

Error BufferedSyncHistoryWriter::DeleteByTask(std::string_view taskID) {
  {
    std::lock_guard lock(mu_);
    std::string task(taskID);
    // Marked before waiting for writeMu_, so a flush already running sees the deletion when it
    // picks its rows or restores them after a failure.
    deleted_[task] = ++nextGen_;
    pending_.erase(task);
    PruneLocked();
  }
  // Waiting here puts the ledger delete after any running flush, so it also removes a row that
  // flush has just written.
  std::lock_guard wlock(writeMu_);
  return history_.DeleteByTask(taskID);
}

Error BufferedSyncHistoryWriter::DiscardActiveByTask(std::string_view taskID) {
  // Holding writeMu_ first means no flush has a snapshot out, so clearing pending_ is enough and
  // no mark is needed.
  std::lock_guard wlock(writeMu_);
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(std::string(taskID));
    if (it != pending_.end() && Active(it->second.row.Status)) pending_.erase(it);
  }
  return history_.DiscardActiveByTask(taskID);
}

Result<int64_t> BufferedSyncHistoryWriter::DeleteActiveAtOrBelow(std::string_view volumeID,
                                                                 std::string_view logicalRoot) {
  std::lock_guard wlock(writeMu_);
  {
    std::lock_guard lock(mu_);
    uint64_t gen = ++nextGen_;
    bool found = false;
    // Repeating a range deletion moves the existing entry's number forward, so the list holds one
    // entry per volume and root.
    for (auto& r : deletedRanges_) {
      if (r.volumeID == volumeID && r.logicalRoot == logicalRoot) {
        r.gen = gen;
        found = true;
      }
    }
    if (!found) deletedRanges_.push_back({std::string(volumeID), std::string(logicalRoot), gen});
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (RangeCovers(volumeID, logicalRoot, it->second.row)) {
        deleted_[it->first] = gen;
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    PruneLocked();
  }
  return history_.DeleteActiveAtOrBelow(volumeID, logicalRoot);
}

Error BufferedSyncHistoryWriter::Flush(const base::Context& ctx) {
  // The context is checked only here; the batch write does not take it, so a later cancel does not
  // stop a flush halfway.
  if (Error err = ctx.Err()) return err;
  std::lock_guard wlock(writeMu_);
  std::unordered_map<std::string, Buffered> snapshot;
  uint64_t snapGen;
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return {};
    // The swap lets reporters go on filling pending_ during the write. Registering snapGen under
    // the same lock keeps PruneLocked from dropping marks this snapshot still needs.
    snapshot.swap(pending_);
    snapGen = nextGen_;
    inFlight_.insert(snapGen);
  }
  std::vector<SyncHistory> rows;
  {
    std::lock_guard lock(mu_);
    for (const auto& [task, b] : snapshot) {
      // Copied, not moved, because RestoreLocked needs the snapshot intact if the batch fails.
      if (!SupersededLocked(task, b, true)) rows.push_back(b.row);
    }
  }
  Error err;
  if (!rows.empty()) err = history_.UpsertBatch(rows, true);
  std::lock_guard lock(mu_);
  // Must come before the prune. With a snapshot at 5 and a deletion marked 6 during a failed
  // write, pruning first would drop the mark and the deleted report would return to pending_.
  if (err) RestoreLocked(snapshot);
  inFlight_.erase(inFlight_.find(snapGen));
  PruneLocked();
  return err;
}

void BufferedSyncHistoryWriter::RestoreLocked(std::unordered_map<std::string, Buffered>& snapshot) {
  for (auto& [task, b] : snapshot) {
    if (SupersededLocked(task, b, true)) continue;
    // The entry keeps its original number, so it still ranks below anything recorded since.
    pending_[task] = std::move(b);
  }
}

void BufferedSyncHistoryWriter::Run(const base::Context& ctx) {
  base::Clock& clock = history_.clock();
  base::Time nextFlush = clock.Now() + interval_;
  base::Time nextCleanup = clock.Now() + std::chrono::hours(1);
  while (!ctx.Done()) {
    base::Time now = clock.Now();
    base::Time due = std::min(nextFlush, nextCleanup);
    auto woke = wake_.WaitFor(ctx, std::max(due - now, base::Duration::zero()), clock);
    if (woke == base::WakeSignal::Wake::kCanceled || ctx.Done()) break;
    now = clock.Now();
    if (woke == base::WakeSignal::Wake::kTimeout && now >= nextCleanup) {
      // Moved forward before the step runs, so a failed cleanup waits an hour instead of repeating
      // on the next pass.
      nextCleanup = now + std::chrono::hours(1);
      auto n = CleanupIdleHistory(now, std::chrono::milliseconds(100), std::chrono::milliseconds(25));
      if (!n.ok()) {
        if (!ctx.Err()) logs::Warnf("[core] idle sync history cleanup skipped: {}", n.error().text());
      } else if (*n > 0) {
        logs::Infof("[core] removed obsolete active sync history count={}", *n);
      }
      if (now < nextFlush) continue;
    }
    // A wake-up before nextFlush causes an extra flush without shifting the timed one.
    if (now >= nextFlush) nextFlush = now + interval_;
    if (Error err = Flush(ctx); err && !ctx.Err()) logs::Warnf("[core] flush sync history: {}", err.text());
  }
}

Result<int64_t> BufferedSyncHistoryWriter::CleanupIdleHistory(base::Time now, base::Duration readBudget,
                                                              base::Duration writeBudget) {
  std::unique_lock clean(cleanupMu_, std::try_to_lock);
  if (!clean.owns_lock()) return int64_t{0};
  store::DB& db = history_.db();
  if (db.ReadSQL() == db.SQL()) return int64_t{0};
  // Five minutes in milliseconds: now at 1,000,000 gives a cutoff of 700,000.
  int64_t cutoff = base::UnixMillis(now) - 5 * 60 * 1000;
  std::vector<HistoryCleanupCandidate> page;
  {
    ReadDeadline dl(history_.clock(), readBudget);
    auto got = history_.CleanupPage(dl.ctx, cleanupCursor_, cutoff);
    // Returning on an error or a busy writeMu_ leaves cleanupCursor_ unmoved, so the next step
    // starts from the same place.
    if (!got.ok()) return NormalizeReadSnapshotError(dl.ctx, got.error());
    page = std::move(*got);
  }
  if (page.empty()) {
    cleanupCursor_ = {};
    return int64_t{0};
  }
  // Cleanup gives way to other writers instead of waiting. Once taken, the lock is held through
  // the delete, so no flush can write between the pending_ check and the deletion.
  std::unique_lock wlock(writeMu_, std::try_to_lock);
  if (!wlock.owns_lock()) return int64_t{0};
  std::vector<HistoryCleanupCandidate> candidates;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : page) {
      if (!c.idle || pending_.count(c.taskID) || !Active(c.status)) continue;
      bool fits = (c.direction == "download" && c.taskID.rfind("apply:", 0) == 0) ||
                  (c.direction == "upload" && c.taskID.rfind("upload:", 0) == 0);
      if (fits) candidates.push_back(c);
    }
  }
  int64_t deleted = 0;
  if (!candidates.empty()) {
    ReadDeadline dl(history_.clock(), writeBudget);
    auto n = history_.DeleteIdleHistory(dl.ctx, candidates, cutoff);
    if (!n.ok()) return NormalizeReadSnapshotError(dl.ctx, n.error());
    deleted = *n;
  }
  // A page of 199 rows sends the next step back to the start; one of 200 continues from its last
  // row's cursor, whether or not anything was deleted.
  if (page.size() < 200) {
    cleanupCursor_ = {};
  } else {
    cleanupCursor_ = page.back().cursor;
  }
  return deleted;
}

size_t BufferedSyncHistoryWriter::BufferedCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}
size_t BufferedSyncHistoryWriter::DeletionMarkCount() const {
  std::lock_guard lock(mu_);
  return deleted_.size();
}
size_t BufferedSyncHistoryWriter::DeletedRangeCount() const {
  std::lock_guard lock(mu_);
  return deletedRanges_.size();
}
HistoryCleanupCursor BufferedSyncHistoryWriter::CleanupCursor() const {
  // The cursor is guarded by cleanupMu_, not mu_, so this waits for a running cleanup step.
  std::lock_guard lock(const_cast<std::mutex&>(cleanupMu_));
  return cleanupCursor_;
}

}  // namespace orveldrive::dao
