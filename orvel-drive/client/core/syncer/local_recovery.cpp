/*
 * Walks a subtree on disk page by page and queues a pending scan where disk and file index
 * disagree. Request only writes a job. Step takes frontier directories from the ledger and hands
 * them to WalkPage; once none is left it completes the walk, and MissingPage then looks for
 * indexed paths that are gone. Both return the running count of queued scans, which Step passes to
 * the next page. Progress is stored after the scans are queued, so a page that fails in between is
 * repeated, not skipped.
 */
#include "orvel-drive/client/core/syncer/local_recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/failpoint.h"
#include "base/io.h"
#include "orvel-drive/client/core/syncer/reconciler.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/local_path.h"
#include "platform/filepath/filepath.h"

namespace orveldrive::syncer {

namespace {

// ENOTDIR counts too: a parent of the path is no longer a directory.
bool Gone(int e) { return e == ENOENT || e == ENOTDIR; }

// A directory that this user may not read.
bool Unreadable(int e) { return e == EACCES || e == EPERM; }

// Directories are compared by state and kind only, as the walk visits their contents anyway. A
// file row without a size or time counts as different.
bool RecoveryDiffers(const model::FileIndex* row, const struct stat& st) {
  if (row == nullptr || row->State != "clean") return true;
  bool is_dir = S_ISDIR(st.st_mode);
  if (is_dir != (row->Kind == "directory")) return true;
  if (is_dir) return false;
  if (!row->Size || !row->LocalMtimeNS) return true;
  // In nanoseconds, to match LocalMtimeNS: 2 s and 5 ns give 2'000'000'005.
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return st.st_size != *row->Size || mtime != *row->LocalMtimeNS;
}

}  // namespace

LocalRecovery::LocalRecovery(std::string volume_id, std::string volume_root, dao::LocalRecoveryDAO jobs,
                             std::shared_ptr<RecoveryScanQueue> scans, std::shared_ptr<RecoveryIndex> index)
    : volume_id_(std::move(volume_id)),
      volume_root_(std::move(volume_root)),
      jobs_(jobs),
      scans_(std::move(scans)),
      index_(std::move(index)) {}

base::Error LocalRecovery::Request(const std::string& root, int64_t now_ms) {
  if (root.empty()) return base::NewError("local recovery: empty root");
  auto job = jobs_.Request(volume_id_, root, now_ms);
  return job.ok() ? base::Error() : job.error();
}

// Drops only the open handle. The offset stays in the ledger, and the next WalkPage reopens the
// directory and skips to it.
void LocalRecovery::Close() {
  active_dir_.reset();
  active_path_.clear();
  active_generation_ = 0;
}

base::Error LocalRecovery::Enqueue(const std::string& local_path, int64_t now_ms) {
  model::PendingScan s;
  s.VolumeID = volume_id_;
  s.LocalPath = local_path;
  s.Reason = "local_recovery";
  s.FirstSeenAt = s.LastSeenAt = s.ScanAfterAt = now_ms;
  auto id = scans_->Enqueue(s);
  return id.ok() ? base::Error() : id.error();
}

base::Error LocalRecovery::Step(const base::Context& ctx, int64_t now_ms) {
  auto count = scans_->CountPendingByVolume(volume_id_);
  if (!count.ok()) return count.error();
  if (*count > kRecoveryStartMax) return {};
  // Counted once, then raised for each scan queued here; scans finished meanwhile make room only
  // for a later step.
  int queued = *count;
  for (int page = 0; page < kRecoveryPagesPerStep; ++page) {
    if (base::Error err = ctx.Err()) return err;
    if (queued >= kRecoveryQueueMax) break;
    auto take = jobs_.TakeFrontier(volume_id_);
    if (!take.ok()) return take.error();
    if (take->Found) {
      PageResult r = WalkPage(ctx, take->Job, take->Frontier, queued, now_ms);
      if (r.err) return r.err;
      queued = r.queued;
      continue;
    }
    const dao::LocalRecoveryJob& job = take->Job;
    // Stops without a job or once its generation is done: with Generation 3, a CompletedGeneration
    // of 2 goes on and 3 stops.
    if (job.VolumeID.empty() || job.CompletedGeneration >= job.Generation) break;
    if (job.Phase == "walk") {
      // The next pass reads the job from the ledger again, so it acts on the stored phase.
      if (base::Error err = jobs_.CompleteWalk(volume_id_, job.Generation, now_ms)) return err;
    } else if (job.Phase == "missing") {
      PageResult r = MissingPage(ctx, job, queued, now_ms);
      if (r.err) return r.err;
      queued = r.queued;
    } else {
      break;
    }
  }
  return {};
}

LocalRecovery::PageResult LocalRecovery::WalkPage(const base::Context& ctx, const dao::LocalRecoveryJob& job,
                                                  const dao::LocalRecoveryFrontier& dir, int queued,
                                                  int64_t now_ms) {
  // Finishes the directory without adding children, passing true where an ordinary page passes
  // false.
  auto drop = [&](int64_t offset) {
    Close();
    return PageResult{queued, jobs_.AdvanceFrontier(job, dir, offset, {}, true, now_ms)};
  };
  if (PathInReservedDir(volume_root_, dir.LocalPath)) return drop(dir.NextOffset);

  // The open handle serves only where it stopped: same generation and
  // directory, and as many entries read as the row has handled.
  if (!active_dir_ || active_generation_ != job.Generation || active_path_ != dir.LocalPath ||
      active_dir_->Count() != dir.NextOffset) {
    Close();
    auto opened = platform::fsops::DirStream::Open(dir.LocalPath);
    if (!opened.ok()) {
      const int e = base::ErrnoOf(opened.error());
      if (Gone(e)) return drop(dir.NextOffset);
      // Passed over like an entry whose information cannot be read:
      // returning the error would stop every later step at this row, and
      // the directories after it would never be walked.
      if (Unreadable(e)) {
        logs::Warnf("[syncer] local recovery passed over volume={} dir={}: {}", volume_id_, base::Quote(dir.LocalPath),
                    opened.error());
        return drop(dir.NextOffset);
      }
      return {queued, opened.error()};
    }
    active_dir_.emplace(std::move(*opened));
    active_generation_ = job.Generation;
    active_path_ = dir.LocalPath;
  }
  // A reopened handle starts at entry 0. For a NextOffset of 300, full reads ask for 128, 128 and
  // 44 entries.
  while (active_dir_->Count() < dir.NextOffset) {
    size_t want = static_cast<size_t>(std::min<int64_t>(kRecoveryPageEntries, dir.NextOffset - active_dir_->Count()));
    auto skipped = active_dir_->Read(want);
    if (!skipped.ok()) {
      Close();
      return {queued, base::Errorf("local recovery: skip {}: {}", dir.LocalPath, skipped.error())};
    }
    // The directory now has fewer entries than were handled before, so nothing is left to read.
    if (skipped->empty()) return drop(active_dir_->Count());
  }

  size_t want = std::min<size_t>(kRecoveryPageEntries, static_cast<size_t>(kRecoveryQueueMax - queued));
  auto entries = active_dir_->Read(want);
  if (!entries.ok()) {
    Close();
    return {queued, base::Errorf("local recovery: read {}: {}", dir.LocalPath, entries.error())};
  }
  // Only an empty read ends a directory; a short page just moves the offset.
  if (entries->empty()) return drop(dir.NextOffset);

  std::vector<std::string> paths;
  paths.reserve(entries->size());
  for (const auto& e : *entries) paths.push_back(platform::filepath::Join({dir.LocalPath, e.name}));
  auto rows = index_->GetByLocalPaths(volume_id_, paths);
  // A page that fails from here on has read entries that the row has not
  // handled: the handle is dropped so the next step reopens and skips.
  if (!rows.ok()) {
    Close();
    return {queued, rows.error()};
  }

  std::vector<std::string> children;
  int64_t handled = 0;
  for (const std::string& path : paths) {
    if (base::Error err = ctx.Err()) {
      Close();
      return {queued, err};
    }
    if (queued >= kRecoveryQueueMax) break;
    // Counted before the checks below, so entries passed over still move the offset.
    ++handled;
    if (PathInReservedDir(volume_root_, path)) continue;
    struct stat st;
    // lstat does not follow symbolic links, so a link to a directory is not walked as a child.
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Added even when its own row is clean, since that row says nothing about what lies below.
    if (S_ISDIR(st.st_mode)) children.push_back(path);
    // The rows are keyed by fold key; a lookup by the raw path could miss a row that exists.
    auto it = rows->find(store::LocalPathIdentityKey(path));
    if (RecoveryDiffers(it == rows->end() ? nullptr : &it->second, st)) {
      if (base::Error err = Enqueue(path, now_ms)) {
        Close();
        return {queued, err};
      }
      ++queued;
    }
  }
  int64_t next = dir.NextOffset + handled;
  base::Error err = jobs_.AdvanceFrontier(job, dir, next, children, false, now_ms);
  ORVEL_FAILPOINT("syncer.recovery.page_advanced");
  // The handle may stay open only if its position equals the stored offset: 256 plus 128 handled
  // entries must leave both at 384.
  if (err || handled != static_cast<int64_t>(paths.size())) Close();
  return {queued, err};
}

LocalRecovery::PageResult LocalRecovery::MissingPage(const base::Context& ctx, const dao::LocalRecoveryJob& job,
                                                     int queued, int64_t now_ms) {
  auto paths = index_->ListLocalPathsPageUnderRoot(volume_id_, job.RootPath, job.MissingCursor, kRecoveryMissingPage);
  if (!paths.ok()) return {queued, paths.error()};
  if (paths->empty()) return {queued, jobs_.Complete(volume_id_, job.Generation, now_ms)};
  std::string cursor = job.MissingCursor;
  for (const std::string& path : *paths) {
    if (base::Error err = ctx.Err()) return {queued, err};
    if (queued >= kRecoveryQueueMax) break;
    // Moves past present and reserved paths too, so they are not listed again.
    cursor = path;
    if (PathInReservedDir(volume_root_, path)) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) continue;
    // A path that cannot be looked at (below a folder without search
    // permission, longer than the system's path limit) is passed over, as
    // the walk passes over entries it cannot read: returning the error would
    // stop the page at it on every step, and the job would never finish.
    if (!Gone(errno)) continue;
    if (base::Error err = Enqueue(path, now_ms)) return {queued, err};
    ++queued;
  }
  // A full page may have more behind it, and a full queue may have cut this one short. With 990
  // queued, the tenth gone path fills the queue and the cursor stays there for a later step.
  if (static_cast<int>(paths->size()) == kRecoveryMissingPage || queued >= kRecoveryQueueMax) {
    return {queued, jobs_.AdvanceMissingCursor(volume_id_, job.Generation, cursor, now_ms)};
  }
  return {queued, jobs_.Complete(volume_id_, job.Generation, now_ms)};
}

}  // namespace orveldrive::syncer
