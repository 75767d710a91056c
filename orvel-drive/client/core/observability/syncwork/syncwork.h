// Sync work counters: per volume, the work items flowing through the scan,
// apply and upload queues: how many were queued and from where, started,
// how each ended, how long they took and how many run now.
//
// Two readers: the heartbeat takes each volume's counts for the period
// since its last report (`Take`) and puts them back when the report fails
// (`Retry`), so the next report covers both periods; the diagnostics read
// the totals since start (`Cumulative`).
//
// Only ten (kind, source) keys are tracked; events for others are ignored.
// Counting takes no lock. `Take` exchanges counters one by one, so an item
// finishing during a take may have its start in one period and its outcome
// in the next; no count is lost or counted twice.
//
// Thread safety: `Tracker` and `Registry` are safe for concurrent use.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace orveldrive::syncwork {

enum class Kind : int32_t { kScan = 1, kApply = 2, kUpload = 3 };
// "scan", "apply", "upload"; "unknown" otherwise.
std::string_view Word(Kind k);

enum class Source : int32_t {
  kConsumer = 1,       // the stage consuming the queue (also its own re-queues)
  kWatcher = 2,        // the file system watcher queuing scans
  kReconciler = 3,     // the local reconciler queuing scans
  kRecursiveScan = 4,  // a recursive directory scan expanded into entries
  kPull = 5,           // the change-feed pull queuing applies
  kBootstrap = 6,      // the bootstrap queuing a page of the remote tree
  kAudit = 7,          // the consistency audit queuing applies
  kDetector = 8,       // the detector queuing uploads
};

struct Key {
  syncwork::Kind Kind{};
  syncwork::Source Source{};
  friend bool operator==(const Key&, const Key&) = default;
};

// The tracked keys, in snapshot order.
inline constexpr std::array<Key, 10> kTrackedKeys = {{
    {Kind::kScan, Source::kConsumer},
    {Kind::kScan, Source::kWatcher},
    {Kind::kScan, Source::kReconciler},
    {Kind::kScan, Source::kRecursiveScan},
    {Kind::kApply, Source::kConsumer},
    {Kind::kApply, Source::kPull},
    {Kind::kApply, Source::kBootstrap},
    {Kind::kApply, Source::kAudit},
    {Kind::kUpload, Source::kConsumer},
    {Kind::kUpload, Source::kDetector},
}};

// How a started item ended.
enum class Outcome : int32_t { kSucceeded = 1, kDeferred = 2, kRetryableFailure = 3, kTerminalFailure = 4 };

struct Work {
  syncwork::Kind Kind{};
  syncwork::Source Source{};
  int64_t Enqueued = 0;
  int64_t Started = 0;
  int64_t Succeeded = 0;
  int64_t Deferred = 0;
  int64_t RetryableFailed = 0;
  int64_t TerminalFailed = 0;
  int64_t LatencySumMs = 0;
  int64_t LatencyMaxMs = 0;
  int32_t Active = 0;
  friend bool operator==(const Work&, const Work&) = default;
};

struct Snapshot {
  int64_t PeriodStartedAtMs = 0;
  int64_t PeriodEndedAtMs = 0;
  std::vector<Work> Works;

  // A copy of Works ordered by kind, then source.
  std::vector<Work> SortedWorks() const;
};

// Ends one started item; only the first call counts. Any outcome other
// than the four counts the latency only.
using Finish = std::function<void(Outcome)>;

class Tracker {
 public:
  explicit Tracker(base::Clock& clock = base::SystemClock());
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  void Enqueued(Key key);
  // Counts one started item. The returned finish must not outlive the
  // tracker; for an untracked key it does nothing.
  Finish Start(Kind kind, Source source);
  // Ends the period at now_ms (the clock's now when <= 0) and returns its
  // counts for all ten keys; Active is not reset.
  Snapshot Take(int64_t now_ms);
  // The totals since start (period start 0, no maximum latency).
  Snapshot Cumulative(int64_t now_ms) const;
  // Adds a taken snapshot back into the current period and moves the
  // period start back to the snapshot's. An empty snapshot changes nothing.
  void Retry(const Snapshot& s);

 private:
  struct Metric {
    std::atomic<int64_t> enqueued{0}, started{0}, succeeded{0}, deferred{0}, retryable{0}, terminal{0};
    std::atomic<int64_t> latency_sum{0}, latency_max{0};
    std::atomic<int64_t> total_enqueued{0}, total_started{0}, total_succeeded{0}, total_deferred{0},
        total_retryable{0}, total_terminal{0}, total_latency_sum{0};
    std::atomic<int32_t> active{0};
  };
  Metric* Find(Kind kind, Source source);
  int64_t NowOr(int64_t now_ms) const;

  base::Clock& clock_;
  std::atomic<int64_t> started_at_ms_;
  std::array<Metric, kTrackedKeys.size()> metrics_;
};

class Registry {
 public:
  explicit Registry(base::Clock& clock = base::SystemClock());

  // The volume's tracker, created on first use; null for an empty id.
  // Trackers stay for the life of the registry.
  std::shared_ptr<Tracker> For(std::string_view volume_id);
  // Take / Cumulative of an existing tracker; an empty snapshot when the
  // volume has none (none is created).
  Snapshot TakeVolume(std::string_view volume_id, int64_t now_ms);
  Snapshot CumulativeVolume(std::string_view volume_id, int64_t now_ms) const;
  // Retry on the volume's tracker, created if needed.
  void RetryVolume(std::string_view volume_id, const Snapshot& s);

 private:
  std::shared_ptr<Tracker> Existing(std::string_view volume_id) const;

  base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Tracker>, std::less<>> volumes_;
};

// Forms that accept a missing tracker or registry: nothing happens, a
// finish that does nothing, empty snapshots.
void Enqueued(Tracker* t, Key key);
Finish Start(Tracker* t, Kind kind, Source source);
Snapshot Take(Tracker* t, int64_t now_ms);
Snapshot Cumulative(const Tracker* t, int64_t now_ms);
void Retry(Tracker* t, const Snapshot& s);
std::shared_ptr<Tracker> For(Registry* r, std::string_view volume_id);

}  // namespace orveldrive::syncwork
