// Watcher: turns file system activity below one volume root into rows of
// the pending scan queue.
//
// `Run` starts the event source on the root, debounces events per path
// (500 ms by default), and every flush interval (100 ms) stores the due
// paths in the queue, at most 1024 per flush, in transactions of 128 when
// the queue can take batches. On the way it drops events outside the root
// and inside the reserved state directory ".orvel-drive" (any case), calls
// the destructive-event hook for every remove or rename, stops with
// `ErrRootChanged` when the root itself is removed or moved, asks for a
// bounded re-walk when event detail was lost, adds created and moved-in
// directories to the watch (their rows are recursive), attaches the
// logical path hint, skips excluded git roots and wakes the detect loop
// after each stored batch. Rows carry the paths under the root as it was
// configured, also when that is a symbolic link.
//
// Own writes: the applier announces each write to the local tree with
// BeginOwnWrite and confirms it with the written entry's identity
// (CommitOwnWrite, CommitOwnDirectoryWrite) or withdraws it
// (AbortOwnWrite). Every record lasts 10 s from the call that stored it.
// What the applier may rely on:
//   1. From Begin until the matching commit or abort (at most 10 s) no row
//      is stored for the path: its events wait in the watcher.
//   2. After a commit, every row released for the path within 10 s is
//      dropped while the entry there still has the committed file id (when
//      one was given) and modification time (when not 0); the first
//      mismatch ends the record and that row and later ones pass. A
//      recursive row (a folder that appeared) passes all the same while the
//      folder holds an entry: the entries may be the user's, made before
//      the folder's watch existed.
//   3. After an abort, or once the record expired, rows pass normally.
//   4. Paths may be given under the configured root or its resolved form.
//
// Time comes from the given clock (debounce, flush period, record
// expiry), so tests run on base::FakeClock.
//
// Thread safety: the setters run before Run; Run runs once, on one task;
// the own-write operations may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-drive/client/core/observability/syncwork/syncwork.h"
#include "orvel-drive/client/core/observability/windowmetrics/windowmetrics.h"
#include "orvel-drive/client/core/watcher/coalescer.h"
#include "orvel-drive/client/core/watcher/event_source.h"
#include "orvel-drive/client/internal/model/model.h"

namespace orveldrive::watcher {

// "watcher: volume root changed"
extern const base::Error ErrRootChanged;

inline constexpr int kFlushLimit = 1024;
inline constexpr size_t kEnqueueBatchSize = 128;
inline constexpr int kReplayBatchesPerFlush = 4;
inline constexpr int64_t kDirectoryCandidateDelayMs = 1000;
inline constexpr int64_t kDefaultDebounceMs = 500;
inline constexpr int64_t kDefaultFlushIntervalMs = 100;
inline constexpr int64_t kOwnWriteLifetimeMs = 10000;

// Where rows go. The pending scan store implements both.
class ScanQueue {
 public:
  virtual ~ScanQueue() = default;
  // The row's id.
  virtual base::Result<int64_t> Enqueue(const model::PendingScan& scan) = 0;
};
// A queue that stores several rows in one transaction.
class BatchScanQueue : public ScanQueue {
 public:
  virtual base::Error EnqueueBatch(const std::vector<model::PendingScan>& scans) = 0;
};

// What is at a local path now: the stable file identity ("" when none) and
// the modification time in ns (0 when none).
struct Identity {
  std::string FileID;
  int64_t MtimeNs = 0;
};

struct Config {
  std::string VolumeID;
  std::string Root;
  // The ledger's logical path of an existing local entry.
  std::function<std::optional<std::string>(const std::string& local_path)> ResolveLogicalPath;
  // Whether a logical path lies in an excluded root.
  std::function<bool(const std::string& logical_path)> ExcludedLogicalPath;
  int64_t DebounceMs = 0;       // kDefaultDebounceMs when 0 or less
  int64_t FlushIntervalMs = 0;  // kDefaultFlushIntervalMs when 0 or less
  // Without it confirmed own writes suppress nothing.
  std::function<Identity(const std::string& local_path)> CurrentIdentity;
  // Whether the ledger records an entry below a local folder; without it,
  // none is taken to be.
  std::function<bool(const std::string& local_path)> LedgerHoldsBelow;
  windowmetrics::Collector* Metrics = nullptr;     // optional; must outlive the watcher
  syncwork::Tracker* SyncWorkMetrics = nullptr;    // optional; must outlive the watcher
};

class Watcher {
 public:
  // Builds the watcher and its event source on the resolved root (counted
  // as a registered watch; nothing is watched before Run). queue and clock
  // (the system clock when null) must outlive it. Failure:
  // "watcher: new event source: %w".
  static base::Result<std::unique_ptr<Watcher>> New(Config cfg, ScanQueue& queue, base::Clock* clock = nullptr);
  // The same with a source of the caller's, built on ResolvedRoot(cfg.Root).
  static std::unique_ptr<Watcher> NewWithSource(Config cfg, ScanQueue& queue, base::Clock* clock,
                                                std::unique_ptr<EventSource> source);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void SetOnScanEnqueued(std::function<void()> fn) { on_scan_enqueued_ = std::move(fn); }
  void SetOnDestructiveEvent(std::function<void()> fn) { on_destructive_event_ = std::move(fn); }
  void SetOnRootChanged(std::function<void()> fn) { on_root_changed_ = std::move(fn); }
  void SetOnEventDetailLost(std::function<base::Error()> fn) { on_event_detail_lost_ = std::move(fn); }

  // The event loop, until ctx ends (due rows are flushed once more, then
  // ctx's error is returned), the root changes (ErrRootChanged) or a hook
  // fails. Starting the source fails with "watcher: start event source: %w",
  // watching the root with "watcher: initial add %q: %w". The source is
  // closed on every way out.
  base::Error Run(const base::Context& ctx);
  // Fired once Run watches the whole root: from then on no change below it
  // goes unseen, so a full comparison of the tree with the ledger that
  // starts later misses nothing.
  const base::DoneSignal& Watching() const { return watching_; }

  void BeginOwnWrite(const std::string& path);
  void CommitOwnWrite(const std::string& path, const std::string& file_id, int64_t mtime_ns);
  void CommitOwnDirectoryWrite(const std::string& path, const std::string& file_id);
  void AbortOwnWrite(const std::string& path);

  // Closes the event source (Run does so itself).
  base::Error Close();

  // The root as events report it: absolute, cleaned, symbolic links
  // resolved (the configured form when it cannot be resolved).
  static std::string ResolvedRoot(const std::string& root);

 private:
  struct OwnedWrite {
    bool pending = false;
    std::string file_id;
    int64_t mtime_ns = 0;
    int64_t expires_at = 0;
    uint64_t sequence = 0;
    std::string identity_path;
  };
  struct OwnedExpiry {
    std::string path;
    int64_t expires_at = 0;
    uint64_t sequence = 0;
    bool operator>(const OwnedExpiry& o) const { return expires_at > o.expires_at; }
  };

  Watcher(Config cfg, std::string local_root, ScanQueue& queue, base::Clock& clock,
          std::unique_ptr<EventSource> source);
  int64_t NowMs() const { return base::UnixMillis(clock_.Now()); }

  base::Error HandleOverflow();
  base::Error HandleNormalizedEvent(NormalizedEvent ev);
  void FlushDue();
  // canonical: the event path of each row (the coalescer's key).
  void EnqueueSingles(std::span<const model::PendingScan> rows, std::span<const std::string> canonical);
  void Observe(const base::Error& err, base::Time started, size_t rows);
  std::string LocalPathForEvent(const std::string& canonical) const;
  // Whether the ledger records an entry below the folder at canonical.
  bool RecordedBelow(const std::string& canonical) const;

  void SetOwnedWriteLocked(const std::string& path, OwnedWrite rec);
  void DropExpiredOwnWrites();
  bool OwnWritePending(const std::string& canonical);
  bool ConsumeOwnedWrite(const std::string& canonical);

  const Config cfg_;
  const std::string local_root_;  // the root as configured, absolute
  std::string canonical_root_;    // the watched root, canonical
  base::DoneSignal watching_;
  ScanQueue& queue_;
  BatchScanQueue* const batch_queue_;  // queue_ when it takes batches
  base::Clock& clock_;
  std::unique_ptr<EventSource> source_;
  Coalescer coal_;

  std::function<void()> on_scan_enqueued_;
  std::function<void()> on_destructive_event_;
  std::function<void()> on_root_changed_;
  std::function<base::Error()> on_event_detail_lost_;

  std::mutex owned_mu_;
  std::unordered_map<std::string, OwnedWrite> owned_writes_;  // by canonical path; guarded by owned_mu_
  std::priority_queue<OwnedExpiry, std::vector<OwnedExpiry>, std::greater<>> owned_expiries_;  // guarded
  uint64_t owned_write_seq_ = 0;                              // guarded by owned_mu_
};

// The pending scan store as a watcher queue.
template <class DAO>
class DAOScanQueue final : public BatchScanQueue {
 public:
  explicit DAOScanQueue(DAO dao) : dao_(std::move(dao)) {}
  base::Result<int64_t> Enqueue(const model::PendingScan& scan) override { return dao_.Enqueue(scan); }
  base::Error EnqueueBatch(const std::vector<model::PendingScan>& scans) override { return dao_.EnqueueBatch(scans); }

 private:
  DAO dao_;
};

}  // namespace orveldrive::watcher
