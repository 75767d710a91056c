// Path locks of one volume.
//
// Each volume has one `PathLocker`, shared by the pull, apply, detect and
// upload stages, the auditor, the detector (move sources) and the applier
// (mutation fence). Keys are logical paths compared as exact bytes, with no
// case folding. It hands out three exclusions, always taken in this order
// by a caller that waits:
//   1. the subtree admission of the keys (subtree_admission.h), released
//      last;
//   2. task tokens, one per path, in ascending byte order: one task works
//      on a path at a time;
//   3. mutation tokens, one per path, in ascending byte order: the short
//      fence around the applier's change of the tree and the ledger, which
//      the pull waits for before it stores newer state and supersedes.
// Code running inside a mutation fence takes no task token; TryWithLocks
// never waits and may name its keys in any order. Keeping to this order is
// what keeps every waiting acquisition free of cycles.
//
// A path is tracked while someone holds, waits for or fences it, and
// forgotten with its last reservation: nothing is remembered about an
// untracked path, so superseding or fencing one has no effect.
//
// Every operation runs fn on the calling thread with no locker mutex held
// and gives back all it took on every way out, also when fn throws. No
// thread is started: waits end through the caller's context. Key lists are
// prepared by dropping empty keys and duplicates and sorting (TryWithLocks
// only drops duplicates and keeps the order).
//
// Thread safety: safe for concurrent use. The locker must outlive every call
// into it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "orvel-drive/client/core/syncer/subtree_admission.h"
#include "orvel-drive/client/internal/model/model.h"
#include "base/sentinel.h"

namespace orveldrive::syncer {

// An apply's path was superseded by newer pending state, or lies on, under
// or above a root under conversion recovery.
inline const base::Error ErrPathSuperseded =
    base::NewSentinel("syncer: apply path superseded by newer pending state");

using ContextFunc = std::function<base::Error(const base::Context&)>;
using Func = std::function<base::Error()>;

// The outcome of a non-waiting lock: ran false (and no error) when a path or
// the admission was busy; else fn's error.
struct TryResult {
  bool ran = false;
  base::Error err;
};

class PathLocker {
 public:
  struct Stats {
    size_t paths = 0;             // tracked paths
    size_t task_waiters = 0;      // calls queued for a task token
    size_t mutation_waiters = 0;  // calls queued for a mutation token
    SubtreeAdmission::Stats admission;
  };

  PathLocker();
  ~PathLocker();
  PathLocker(const PathLocker&) = delete;
  PathLocker& operator=(const PathLocker&) = delete;

  // Apply locks: shared admission (ErrPathSuperseded under a root under
  // recovery), then the task tokens of keys, waiting until ctx ends (its
  // error). fn runs under a child of ctx. A Supersede of one of the keys
  // after this call reserved it makes the call return ErrPathSuperseded:
  // without running fn while it waits, or, while fn runs, by cancelling
  // fn's context and replacing fn's result. An empty key list runs fn with
  // ctx itself.
  base::Error WithLocksContext(const base::Context& ctx, const std::vector<std::string>& keys,
                               const ContextFunc& fn);
  // As WithLocksContext after an exclusive admission of keys: for
  // conversions and their recovery.
  base::Error WithSubtreeLocksContext(const base::Context& ctx, const std::vector<std::string>& keys,
                                      const ContextFunc& fn);
  // Task locks: shared admission that recovery does not refuse, then the
  // task tokens of keys, waiting until ctx ends. Not affected by Supersede.
  base::Error WithTaskLocksContext(const base::Context& ctx, const std::vector<std::string>& keys, const Func& fn);
  // Takes the admission and every task token at once or nothing: never
  // waits. Busy, or refused under recovery, is {false, nil}.
  TryResult TryWithLocks(const std::vector<std::string>& keys, const Func& fn);
  TryResult TryWithLock(const std::string& key, const Func& fn);

  // Ends the current generation of each tracked key: the apply locks that
  // reserved it before now end with ErrPathSuperseded. Later callers, task
  // locks and try locks are not affected.
  void Supersede(const std::vector<std::string>& keys);

  // The pull's fence: admission that recovery does not refuse, then the
  // mutation tokens of the tracked mutation_keys (waiting until ctx ends);
  // runs fn; if fn succeeded, supersedes cancel_keys while still fenced.
  // fn's error supersedes nothing.
  base::Error FenceSupersedeContext(const base::Context& ctx, const std::vector<std::string>& mutation_keys,
                                    const std::vector<std::string>& cancel_keys, const Func& fn);
  // The same, for the keys of a whole pulled batch.
  base::Error FenceSupersedeBatchContext(const base::Context& ctx, const std::vector<std::string>& mutation_keys,
                                         const std::vector<std::string>& cancel_keys, const Func& fn);
  // The applier's fence: the mutation tokens of the tracked keys, waiting
  // without a deadline; no admission. Returns fn's error, never fails by
  // itself. Untracked keys are not fenced: nobody holds or waits for them.
  base::Error WithMutationFence(const std::vector<std::string>& keys, const Func& fn);

  // Marks (active) or unmarks the subtree at exactly root as under
  // directory-conversion recovery. Each mark, also of a marked root,
  // increases ConversionEpoch by one.
  void SetSubtreeRecovery(const std::string& root, bool active);
  bool HasSubtreeRecovery(const std::string& root) const;
  // Read without any lock: a changed value tells the upload step that a
  // conversion recovery started since it listed its batch.
  uint64_t ConversionEpoch() const { return conversion_epoch_.load(std::memory_order_acquire); }

  // For tests and diagnostics.
  Stats GetStats() const;

 private:
  struct Table;
  class Hold;

  base::Error LockTasks(const base::Context& ctx, const std::vector<std::string>& keys, SubtreeAdmission::Mode mode,
                        bool supersedable, const ContextFunc& fn);
  base::Error Fence(const base::Context& ctx, const std::vector<std::string>& keys, const Func& fn,
                    const std::vector<std::string>* cancel_keys);

  SubtreeAdmission admission_;
  std::atomic<uint64_t> conversion_epoch_{0};
  std::unique_ptr<Table> table_;
};

std::shared_ptr<PathLocker> NewPathLocker();

// The lock keys of one pending apply: LogicalPath, then AncestorRepairSource
// when set, then FromLogicalPath of a "move" when set.
std::vector<std::string> ApplyLockPaths(const model::PendingApply& row);

}  // namespace orveldrive::syncer
