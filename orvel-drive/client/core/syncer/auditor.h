// ConsistencyAuditor: the slow safety net of one volume. A pass lists the
// whole remote tree, reads the volume's ledger rows, pending applies and
// pending uploads, and compares them:
// - a remote entry the ledger does not know (or knows with the other kind)
//   and that has been still for longer than the cooldown gets a pending
//   apply;
// - a clean ledger row that is absent remotely and has been still for
//   longer than the cooldown is recorded as a finding (an observation only;
//   findings that no longer hold are deleted);
// - failed applies blocked by a file ancestor or a file/directory clash are
//   handed, at most 200 and 2 s per pass and in turns across passes, to the
//   apply stage's recovery.
// Every write re-reads the ledger under the path's task lock, so a change
// that lands during a pass wins over the pass's older view.
//
// Thread safety: one task runs the passes; they never overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "orvel-drive/client/core/syncer/pathlock.h"
#include "orvel-drive/client/core/syncer/tree_lister.h"
#include "orvel-drive/client/internal/model/model.h"

namespace orveldrive::ratelimit {
class Limiter;
}
namespace orveldrive::runtimepolicy {
class Store;
struct Policy;
}
namespace orveldrive::syncwork {
class Tracker;
}

namespace orveldrive::syncer {

class AuditIndexLister {
 public:
  virtual ~AuditIndexLister() = default;
  // dao::ErrNotFound when absent.
  virtual base::Result<model::FileIndex> Get(std::string_view volumeID, std::string_view logicalPath) = 0;
  virtual base::Result<std::vector<model::FileIndex>> ListByVolume(std::string_view volumeID) = 0;
};

class AuditApplyStore {
 public:
  virtual ~AuditApplyStore() = default;
  // A pending apply of the path in any state but "error".
  virtual base::Result<bool> HasRetryable(std::string_view volumeID, std::string_view logicalPath) = 0;
  virtual base::Result<bool> InsertIfAbsent(const model::PendingApply& row) = 0;
  virtual base::Result<std::vector<model::PendingApply>> ListByVolume(std::string_view volumeID) = 0;
};
// Optional: the pull cursor the pass observed, recorded on its rows.
class AuditEvidenceStore {
 public:
  virtual ~AuditEvidenceStore() = default;
  virtual base::Result<int64_t> AuditBaseline(const base::Context& ctx, std::string_view volumeID) = 0;
  virtual base::Result<bool> InsertAuditIfAbsent(const model::PendingApply& row, int64_t baseline) = 0;
};
// Optional: the insert of a kind mismatch, only while the observed ledger
// row and the pull cursor are unchanged.
class AuditTypeMismatchStore {
 public:
  virtual ~AuditTypeMismatchStore() = default;
  virtual base::Result<bool> InsertAuditTypeMismatch(const base::Context& ctx, const model::PendingApply& row,
                                                     const model::FileIndex& observed, int64_t baseline) = 0;
};

class AuditUploadLister {
 public:
  virtual ~AuditUploadLister() = default;
  virtual base::Result<std::vector<model::PendingUpload>> ListByVolume(std::string_view volumeID) = 0;
};

class AuditFindingStore {
 public:
  virtual ~AuditFindingStore() = default;
  // Keeps FirstSeenAt of an existing row.
  virtual base::Error Upsert(const model::AuditFinding& f) = 0;
  virtual base::Result<std::vector<model::AuditFinding>> ListByVolume(std::string_view volumeID) = 0;
  virtual base::Error DeleteByLogicalPath(std::string_view volumeID, std::string_view logicalPath) = 0;
};

struct AuditConfig {
  std::string VolumeID;
  std::string VolumeName;
  base::Duration Interval{};  // 30 min when below 1 ns
  base::Duration Cooldown{};  // 15 min when below 1 ns
  int32_t PageLimit = 0;      // 200 when below 1
  const runtimepolicy::Store* Policy = nullptr;
  base::Duration InitialDelay{};
  ratelimit::Limiter* Limiter = nullptr;
};

struct AuditSchedule {
  base::Duration Interval{};
  base::Duration Cooldown{};
};

class ConsistencyAuditor {
 public:
  using ScheduleFunc = std::function<AuditSchedule(const runtimepolicy::Policy&)>;
  using RecoverHook = std::function<base::Result<bool>(const base::Context&, const model::PendingApply&)>;
  using RecoverWithBaselineHook =
      std::function<base::Result<bool>(const base::Context&, const model::PendingApply&, int64_t baseline)>;
  using ExcludedTest = std::function<bool(std::string_view logicalPath)>;

  // applies may also offer AuditEvidenceStore and AuditTypeMismatchStore.
  // locker null: a fresh one.
  ConsistencyAuditor(AuditConfig cfg, TreeLister* lister, AuditIndexLister* index, AuditApplyStore* applies,
                     AuditUploadLister* uploads, AuditFindingStore* findings, std::shared_ptr<PathLocker> locker,
                     base::Clock& clock);

  ConsistencyAuditor& WithAncestorRecovery(RecoverHook h);
  ConsistencyAuditor& WithFileDirectoryRecovery(RecoverWithBaselineHook h);
  ConsistencyAuditor& WithFileDirectoryResume(RecoverWithBaselineHook h);
  ConsistencyAuditor& SetOnDownlinkEnqueued(std::function<void()> h);
  ConsistencyAuditor& WithExcludedPath(ExcludedTest t);
  ConsistencyAuditor& WithSyncWorkMetrics(syncwork::Tracker* t);

  // Passes on the schedule that schedule derives from the current policy
  // (null store: a default one; null schedule: the configured interval and
  // cooldown), re-armed at InitialDelay modulo the interval when the policy
  // changes. Returns the context's error when it ends.
  base::Error RunWithPolicy(const base::Context& ctx, runtimepolicy::Store* policy, ScheduleFunc schedule);
  // Passes every configured interval with the configured cooldown.
  base::Error Run(const base::Context& ctx);
  // One pass with the configured cooldown.
  base::Error RunOnce(const base::Context& ctx);
  // One pass with cooldown (negative counts as 0).
  base::Error RunPass(const base::Context& ctx, base::Duration cooldown);

 private:
  struct Snapshot {
    int64_t baseline = 0;
    std::vector<model::PendingApply> failures;
    int64_t now_ms = 0;
    int64_t cooldown_ms = 0;
    std::map<std::string, TreeEntry> remote;
    std::map<std::string, model::FileIndex> index;
    std::set<std::string> apply_pending;
    std::set<std::string> upload_pending;
  };
  struct DownCandidate {
    TreeEntry entry;
    int64_t baseline = 0;
    std::optional<model::FileIndex> previous;
  };

  AuditSchedule Normalize(AuditSchedule s) const;
  void LogFailedPass(const base::Context& ctx, const base::Error& err) const;
  base::Error Collect(const base::Context& ctx, Snapshot& s);
  base::Error Recover(const base::Context& parent, const Snapshot& s);
  base::Result<bool> RepairDownlink(const base::Context& ctx, const DownCandidate& c);
  base::Error CheckUplink(const base::Context& ctx, const model::FileIndex& row, const std::string& classification,
                          const Snapshot& s);

  AuditConfig cfg_;
  TreeLister* lister_;
  AuditIndexLister* index_;
  AuditApplyStore* applies_;
  AuditUploadLister* uploads_;
  AuditFindingStore* findings_;
  std::shared_ptr<PathLocker> locker_;
  base::Clock* clock_;
  RecoverHook recover_ancestor_;
  RecoverWithBaselineHook recover_file_dir_;
  RecoverWithBaselineHook resume_file_dir_;
  std::function<void()> on_downlink_;
  ExcludedTest excluded_;
  syncwork::Tracker* sync_work_ = nullptr;
  std::string ancestor_after_;
};

// The bare directory entries that a tree implies: every proper ancestor of
// an entry, and every "directory" entry, becomes a directory (a file entry
// with descendants included).
void NormalizeDirectories(std::map<std::string, TreeEntry>& remote);

}  // namespace orveldrive::syncer
