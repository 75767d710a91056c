// The sync root guard: checks every 2 s that the sync root is still a plain
// directory; on a loss it records the switched-on folders as missing,
// stops every worker and recreates the root. Also the per-folder status
// record that wakes the root status observer.
#include <sys/stat.h>

#include <cerrno>

#include "orvel-drive/client/core/coordinator/coordinator_internal.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "platform/fsops/fsops.h"

namespace orveldrive::coordinator {
namespace {

constexpr std::string_view kSyncRootMissing = "missing";
constexpr std::string_view kSyncRootUnavailable = "unavailable";
constexpr std::string_view kCodeSyncRootMissing = "sync_root_missing";
constexpr std::string_view kCodeSyncRootUnavailable = "sync_root_unavailable";
constexpr std::string_view kMessageSyncRootLost = "同步目录不可用，已暂停所有同步";

// 0 when path is a plain directory (a final link not followed), else errno
// (ENOTDIR for an entry of another kind).
int PlainDirectoryError(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

// Replaces the three fields together under mu and reports whether any of them differed. The
// observer is copied inside the lock and called outside it, so an observer that takes mu does not
// deadlock. A repeat of the same status stays silent.
bool Coordinator::Impl::SetSyncRootStatus(std::string status, std::string code, std::string message) {
  std::function<void()> observer;
  bool changed;
  {
    std::lock_guard lock(mu);
    changed = syncRootStatus != status || syncRootErrorCode != code || syncRootErrorMessage != message;
    syncRootStatus = std::move(status);
    syncRootErrorCode = std::move(code);
    syncRootErrorMessage = std::move(message);
    observer = rootStatusObserver;
  }
  if (changed && observer) observer();
  return changed;
}

// True means the recorded status changed in this pass, which is the cue for SyncRootLoop to
// reconcile. syncRootMu is held to the end, so ApplyAutoEnable cannot prepare folders under a root
// that is being checked or recreated.
bool Coordinator::Impl::RefreshSyncRoot() {
  std::lock_guard root_lock(syncRootMu);
  std::string root;
  {
    std::lock_guard lock(mu);
    root = syncRoot;
  }
  if (root.empty()) return false;
  const int err = PlainDirectoryError(root);
  if (err == 0) return SetSyncRootStatus(std::string(kRootHealthy), "", "");

  // Only ENOENT counts as missing. A regular file or a link at the path gives ENOTDIR and is
  // recorded as unavailable.
  const bool missing = err == ENOENT;
  const bool first =
      SetSyncRootStatus(std::string(missing ? kSyncRootMissing : kSyncRootUnavailable),
                        std::string(missing ? kCodeSyncRootMissing : kCodeSyncRootUnavailable),
                        std::string(kMessageSyncRootLost));
  std::map<std::string, bool> enabled;
  std::shared_ptr<VolumeRootPreparer> preparer;
  {
    std::lock_guard lock(mu);
    for (const std::string& id : userEnabled) enabled[id] = true;
    preparer = rootPreparer;
  }
  if (preparer) {
    if (base::Error merr = preparer->MarkKnownRootsMissing(enabled)) {
      logs::Warnf("[coordinator] mark roots missing after sync root loss: {}", merr);
    }
  }
  // Marking and stopping both come before MkdirAll: a worker still running would otherwise meet a
  // fresh, empty root.
  StopAllWorkers(kStateStopped);
  if (platform::fsops::MkdirAll(root, 0755)) return first;
  if (PlainDirectoryError(root) != 0) return first;
  // A root lost and recreated in one pass goes through two changes, lost and then healthy, so the
  // result is true and the folders are reconciled although the final status equals the one before
  // the loss.
  return SetSyncRootStatus(std::string(kRootHealthy), "", "") || first;
}

void Coordinator::Impl::SyncRootLoop(base::Context ctx) {
  base::Duration period;
  {
    std::lock_guard lock(mu);
    period = syncRootCheckInterval > base::Duration::zero() ? syncRootCheckInterval : std::chrono::seconds(2);
  }
  base::Ticker ticker(period, clock);
  while (!ticker.Wait(ctx)) {
    if (!RefreshSyncRoot()) continue;
    std::optional<base::Context> run;
    {
      std::lock_guard lock(mu);
      // The status is kept current even without a live run; only the reconcile needs one.
      run = LiveRunLocked();
    }
    if (!run) continue;
    if (base::Error err = ReconcileVolumes(*run); err && !run->Done()) {
      logs::Warnf("[coordinator] reconcile after sync root change: {}", err);
    }
  }
}

void Coordinator::Impl::ObserveVolumeRootStatus(const std::string& volume_id, const RootHealth& health) {
  if (volume_id.empty()) return;
  const std::string value = health.Status + ":" + health.ErrorCode;
  std::function<void()> observer;
  bool notify;
  {
    std::lock_guard lock(mu);
    auto [it, first] = volumeRootStatuses.try_emplace(volume_id);
    // The first sight of a volume notifies only if it is not healthy, so a normal start is quiet.
    // After that any change of status or error code notifies, including the return to healthy.
    notify = first ? health.Status != kRootHealthy : it->second != value;
    it->second = value;
    if (notify) observer = rootStatusObserver;
  }
  if (notify && observer) observer();
}

}  // namespace orveldrive::coordinator
