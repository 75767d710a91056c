// Window metrics: counts of the drive core's requests and local operations
// in time windows, by target, operation and outcome, with latency and byte
// totals.
//
// Components call `Observe` after each operation, from any thread; it takes
// no lock and does not allocate (a few atomic additions into a fixed table
// of 594 cells). The heartbeat takes the finished window with `TakeAt`,
// reports it and calls `Ack` once the backend accepted it. Until then the
// window stays in flight and `TakeAt` refuses to start another, so a window
// that failed to go out is sent again and none of its counts is lost. Every
// snapshot handed out must be acknowledged, also an empty one.
//
// Consecutive windows cover the time without gaps: each starts where the
// previous one ended.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace orveldrive::windowmetrics {

enum class Target : uint8_t { kServer = 1, kProxy = 2, kLocal = 3 };

enum class Operation : uint8_t {
  kHeartbeat = 1,
  kSubscription = 2,
  kPull = 3,
  kAck = 4,
  kTreeList = 5,
  kDownload = 6,
  kUpload = 7,
  kApply = 8,
  kSqliteCommit = 9,
  kScanConsume = 10,
  kScanEnqueueWatcher = 11,
  kScanEnqueueReconcile = 12,
  kScanEnqueueRecursive = 13,
  kScanDefer = 14,
  kReconcile = 15,
  kWatcherAdd = 16,
  kWatcherHandoffReplay = 17,
  kWatcherLossRecovery = 18,
};

enum class Outcome : uint8_t {
  kSuccess = 1,
  kTimeout = 2,
  kNetwork = 3,
  kAuth = 4,
  kRemote4xx = 5,
  kRemote5xx = 6,
  kPermission = 7,
  kDiskFull = 8,
  kSqliteBusy = 9,
  kLocalIO = 10,
  kUnknown = 11,  // an error that no rule recognises
};

// The wire texts; "unknown" for values outside the tables.
std::string_view String(Target t);
std::string_view String(Operation op);
std::string_view String(Outcome o);

inline constexpr int kTargets = 3;
inline constexpr int kOperations = 18;
inline constexpr int kOutcomes = 11;
inline constexpr int kCells = kTargets * kOperations * kOutcomes;

struct Key {
  windowmetrics::Target Target{};
  windowmetrics::Operation Operation{};
  windowmetrics::Outcome Outcome{};

  bool valid() const;
  // The cell number of a valid key.
  int index() const;
  friend bool operator==(const Key&, const Key&) = default;
};

struct Entry {
  windowmetrics::Key Key;
  int64_t RequestCount = 0;
  int64_t ErrorCount = 0;
  int64_t LatencySumMs = 0;
  int64_t LatencyMaxMs = 0;
  int64_t TransferredBytes = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Snapshot {
  int64_t StartedAtMs = 0;
  int64_t EndedAtMs = 0;
  std::vector<Entry> Entries;  // cells with requests, in key order
  int64_t DroppedObservations = 0;

 private:
  friend class Collector;
  uint64_t window_ = 0;  // 0: not handed out by a collector
};

// "window metrics snapshot still in flight"
extern const base::Error ErrSnapshotInFlight;
// "window metrics snapshot is not current"
extern const base::Error ErrSnapshotNotCurrent;

// The outcome of an operation's error (nil: success).
Outcome Classify(const base::Error& err);

class Collector {
 public:
  explicit Collector(base::Clock& clock = base::SystemClock());
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Records one operation. Negative latency counts as 0 ms, bytes only when
  // above 0; an invalid key is counted as a dropped observation.
  void Observe(Target target, Operation op, Outcome outcome, base::Duration latency, int64_t bytes);

  // Ends the current window at now_ms (the clock's now when now_ms <= 0) and
  // hands it out. ErrSnapshotInFlight while the previous one is not
  // acknowledged.
  base::Result<Snapshot> TakeAt(int64_t now_ms);

  // Marks the handed-out snapshot as delivered; ErrSnapshotNotCurrent for
  // any other snapshot. A snapshot from no collector is accepted.
  base::Error Ack(const Snapshot& s);

 private:
  struct Bucket;
  void ResetBucket(Bucket& b, int64_t started_at_ms, uint64_t window);

  base::Clock& clock_;
  // Two buckets take turns: one being filled, one handed out (or spare).
  std::unique_ptr<Bucket> buckets_[2];
  std::atomic<Bucket*> active_;
  std::mutex mu_;
  Bucket* inflight_ = nullptr;
  uint64_t next_window_ = 1;
};

// Forms that accept a missing collector: Observe ignores, TakeAt gives an
// empty snapshot, Ack accepts.
void Observe(Collector* c, Target target, Operation op, Outcome outcome, base::Duration latency, int64_t bytes);
base::Result<Snapshot> TakeAt(Collector* c, int64_t now_ms);
base::Error Ack(Collector* c, const Snapshot& s);

}  // namespace orveldrive::windowmetrics
