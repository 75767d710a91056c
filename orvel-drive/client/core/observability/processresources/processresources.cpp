/*
 * Samples the process and accumulates the differences between samples until a report is
 * acknowledged. TakeAt reads the system, compares the result with last_, adds the differences to
 * carry_ and publishes the totals as latest_ under a new generation. Ack clears carry_ only when
 * the generation it is given is still the latest, so unreported work stays in later snapshots. mu_
 * guards the sampling state and latest_mu_ the published snapshot; code that needs both takes mu_
 * first.
 */
#include "orvel-drive/client/core/observability/processresources/processresources.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "base/task.h"
#include "base/taskstacks.h"

namespace orveldrive::processresources {
namespace {

// Drops the part below a millisecond: 1 s and 234500 us give 1234.
int64_t TimevalMs(const timeval& tv) {
  return static_cast<int64_t>(tv.tv_sec) * 1000 + static_cast<int64_t>(tv.tv_usec) / 1000;
}

class LinuxReader final : public SystemReader {
 public:
  SystemSample Read(const std::string& root) override {
    // A reading that fails keeps its default, so one failed call does not spoil the rest of the
    // sample.
    SystemSample s;
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) == 0) s.cpu_ms = TimevalMs(ru.ru_utime) + TimevalMs(ru.ru_stime);
    struct mallinfo2 mi = mallinfo2();
    // Bytes handed out (small chunks plus mapped blocks), and bytes the
    // allocator holds from the system for them.
    s.heap_alloc_bytes = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
    s.heap_inuse_bytes = static_cast<int64_t>(mi.arena + mi.hblkhd);
    s.tasks = base::ProcessThreadCount();
    if (!root.empty()) {
      struct statvfs st{};
      if (statvfs(root.c_str(), &st) == 0) {
        // f_bavail is counted in fragments; the block size stands in when the fragment size is
        // reported as 0.
        unsigned long unit = st.f_frsize ? st.f_frsize : st.f_bsize;
        // The product is formed in 128 bits so that it cannot wrap. A result beyond int64_t leaves
        // the figure unset.
        unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * unit;
        if (bytes <= static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
          s.root_available_bytes = static_cast<int64_t>(bytes);
        }
      }
    }
    return s;
  }

  int32_t LogicalCPUCount() override {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs the affinity mask allows, which can be fewer than the machine has.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown.
    return n ? static_cast<int32_t>(n) : 1;
  }
};

int64_t NonNegative(int64_t v) { return v < 0 ? 0 : v; }

}  // namespace

SystemReader& LinuxSystemReader() {
  static LinuxReader reader;
  return reader;
}

// The clock and the reader are held by reference and must outlive the collector. The CPU count is
// read once here, so later affinity changes do not show.
Collector::Collector(std::string root, WatcherStatsReader watchers, base::Clock& clock, SystemReader& reader)
    : root_(std::move(root)),
      watchers_(std::move(watchers)),
      clock_(clock),
      reader_(reader),
      logical_cpus_(reader.LogicalCPUCount()) {}

Snapshot Collector::Take() { return TakeAt(0); }

Snapshot Collector::TakeAt(int64_t now_ms) {
  if (now_ms <= 0) now_ms = base::UnixMillis(clock_.Now());
  SystemSample sys = reader_.Read(root_);
  Sample cur{now_ms, sys.cpu_ms, sys.gc_pause_ns, sys.gc_cycles, 0};

  // The qualified name is needed because the member function Snapshot hides the type inside this
  // class.
  processresources::Snapshot snap;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Sample prev = last_;
    // The callback runs with mu_ held, so it must not call TakeAt or Ack on this collector: the
    // mutex is not recursive.
    if (watchers_) cur.watch_add_failures = watchers_().second;
    last_ = cur;

    snap.PeriodStartedAtMs = prev.at_ms;
    snap.PeriodEndedAtMs = now_ms;
    snap.LogicalCPUCount = logical_cpus_;
    snap.TaskCount = sys.tasks < 1 ? 1 : sys.tasks;
    snap.HeapAllocBytes = sys.heap_alloc_bytes;
    snap.HeapInuseBytes = sys.heap_inuse_bytes;
    // A time of 0 marks the initial last_. Without this test the first sample would report the
    // process totals as a delta.
    const bool have_prev = prev.at_ms > 0;
    if (have_prev) {
      snap.WallTimeDeltaMs = NonNegative(now_ms - prev.at_ms);
      snap.ProcessCPUTimeDeltaMs = NonNegative(cur.cpu_ms - prev.cpu_ms);
      snap.GCPauseDeltaMs = NonNegative((cur.gc_pause_ns - prev.gc_pause_ns) / 1'000'000);
      snap.GCCyclesDelta = NonNegative(cur.gc_cycles - prev.gc_cycles);
    }
    if (watchers_) {
      snap.WatcherRegisteredCount = watchers_().first;
      if (have_prev) snap.WatcherAddFailuresDelta = NonNegative(cur.watch_add_failures - prev.watch_add_failures);
    }
    if (have_prev) {
      // A start of 0 means nothing is carried yet. Later samples keep the older start, so the
      // period grows until an Ack.
      if (carry_.start_ms == 0) carry_.start_ms = prev.at_ms;
      // CPU readings of 100, 400 and 450 add 300 and then 50, and the second delta snapshot
      // reports 350.
      carry_.cpu_ms += snap.ProcessCPUTimeDeltaMs;
      carry_.wall_ms += snap.WallTimeDeltaMs;
      carry_.gc_pause_ms += snap.GCPauseDeltaMs;
      carry_.gc_cycles += snap.GCCyclesDelta;
      carry_.watch_add_failures += snap.WatcherAddFailuresDelta;
      snap.PeriodStartedAtMs = carry_.start_ms;
      snap.ProcessCPUTimeDeltaMs = carry_.cpu_ms;
      snap.WallTimeDeltaMs = carry_.wall_ms;
      snap.GCPauseDeltaMs = carry_.gc_pause_ms;
      snap.GCCyclesDelta = carry_.gc_cycles;
      snap.WatcherAddFailuresDelta = carry_.watch_add_failures;
      snap.generation_ = ++next_gen_;
    }
    snap.SyncRootAvailableBytes = sys.root_available_bytes;
    // Readers of the latest snapshot take just this lock, so they do not wait for the watcher
    // callback.
    std::lock_guard<std::mutex> latest_lock(latest_mu_);
    latest_ = std::make_shared<const processresources::Snapshot>(snap);
  }
  return snap;
}

std::optional<Snapshot> Collector::Snapshot() const {
  std::lock_guard<std::mutex> lock(latest_mu_);
  if (!latest_) return std::nullopt;
  return *latest_;
}

void Collector::Ack(const processresources::Snapshot& s) {
  if (s.generation_ == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  std::lock_guard<std::mutex> latest_lock(latest_mu_);
  if (!latest_ || latest_->generation_ != s.generation_) return;
  // last_ stays as it is, so the next delta begins where the acknowledged snapshot ended.
  carry_ = Carry{};
  latest_.reset();
}

void Collector::Run(const base::Context& ctx, base::Duration interval) {
  if (interval <= base::Duration::zero()) interval = base::seconds(30);
  base::Ticker ticker(interval, clock_);
  while (!ctx.Done()) {
    // Sampling before the wait gives the first interval a baseline.
    TakeAt(0);
    if (ticker.Wait(ctx)) return;
  }
}

std::optional<Snapshot> GetSnapshot(const Collector* c) { return c ? c->Snapshot() : std::nullopt; }

void Ack(Collector* c, const Snapshot& s) {
  if (c) c->Ack(s);
}

}  // namespace orveldrive::processresources
