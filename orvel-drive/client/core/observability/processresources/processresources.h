// Process resources: the process samples itself (CPU time, wall time,
// heap, running threads, file watcher registrations and failures, free
// space of the sync root's volume) and keeps the deltas since the last
// sample that the heartbeat acknowledged, so a report that did not go out
// is covered by the next one.
//
// On Linux: CPU time from getrusage, heap from the allocator's statistics
// (glibc mallinfo2), free space from statvfs, threads from /proc. There is
// no garbage collector, so the collection pause and cycle counts stay 0.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"

namespace orveldrive::processresources {

struct Snapshot {
  int64_t PeriodStartedAtMs = 0;
  int64_t PeriodEndedAtMs = 0;
  int64_t ProcessCPUTimeDeltaMs = 0;
  int64_t WallTimeDeltaMs = 0;
  int32_t LogicalCPUCount = 0;
  int32_t TaskCount = 0;
  int64_t HeapAllocBytes = 0;
  int64_t HeapInuseBytes = 0;
  int64_t GCPauseDeltaMs = 0;
  int64_t GCCyclesDelta = 0;
  int64_t WatcherRegisteredCount = 0;
  int64_t WatcherAddFailuresDelta = 0;
  std::optional<int64_t> SyncRootAvailableBytes;

  // 0 for a snapshot that cannot be acknowledged (the first sample).
  uint64_t generation() const { return generation_; }

 private:
  friend class Collector;
  uint64_t generation_ = 0;
};

// (registered watches, watch add failures so far).
using WatcherStatsReader = std::function<std::pair<int64_t, int64_t>()>;

// What one sample reads from the system.
struct SystemSample {
  int64_t cpu_ms = 0;  // user + system time; 0 when unreadable
  int64_t heap_alloc_bytes = 0;
  int64_t heap_inuse_bytes = 0;
  int64_t gc_pause_ns = 0;  // totals so far
  int64_t gc_cycles = 0;
  int32_t tasks = 1;
  std::optional<int64_t> root_available_bytes;
};

// Reads the system; tests hand in their own.
class SystemReader {
 public:
  virtual ~SystemReader() = default;
  virtual SystemSample Read(const std::string& root) = 0;
  virtual int32_t LogicalCPUCount() = 0;
};

// The Linux reader (getrusage, mallinfo2, statvfs, /proc/self/status).
SystemReader& LinuxSystemReader();

class Collector {
 public:
  // root: the sync root path (empty: no free-space figure); watchers may be
  // empty.
  Collector(std::string root, WatcherStatsReader watchers, base::Clock& clock = base::SystemClock(),
            SystemReader& reader = LinuxSystemReader());
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // TakeAt with the clock's now.
  processresources::Snapshot Take();
  // Takes a sample at now_ms (the clock's now when <= 0) and returns the
  // snapshot covering everything since the last acknowledged one.
  processresources::Snapshot TakeAt(int64_t now_ms);
  // A copy of the latest snapshot, if any.
  std::optional<processresources::Snapshot> Snapshot() const;
  // Acknowledges a reported snapshot: when it is still the latest, the
  // carried deltas start again from zero. Older snapshots change nothing.
  void Ack(const processresources::Snapshot& s);
  // Samples at once and then every interval (30 s when <= 0) until ctx
  // ends.
  void Run(const base::Context& ctx, base::Duration interval);

 private:
  struct Sample {
    int64_t at_ms = 0, cpu_ms = 0, gc_pause_ns = 0, gc_cycles = 0, watch_add_failures = 0;
  };
  struct Carry {
    int64_t start_ms = 0, cpu_ms = 0, wall_ms = 0, gc_pause_ms = 0, gc_cycles = 0, watch_add_failures = 0;
  };

  std::string root_;
  WatcherStatsReader watchers_;
  base::Clock& clock_;
  SystemReader& reader_;
  int32_t logical_cpus_;

  std::mutex mu_;
  Sample last_;
  Carry carry_;
  uint64_t next_gen_ = 0;

  mutable std::mutex latest_mu_;
  std::shared_ptr<const processresources::Snapshot> latest_;
};

// Forms that accept a missing collector.
std::optional<Snapshot> GetSnapshot(const Collector* c);
void Ack(Collector* c, const Snapshot& s);

}  // namespace orveldrive::processresources
