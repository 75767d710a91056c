// Queueing change events in the change reporter from 8 threads at once,
// next to the same events appended to one mutex-guarded vector (the least
// a shared queue costs). Counters: events per second of both and their
// ratio (vector time / reporter time), with the send loop draining full
// batches to a sender that does nothing.
#include <benchmark/benchmark.h>

#include <mutex>
#include <thread>
#include <vector>

#include "bench/parallel_timing.h"
#include "orvel-drive/client/proxy/reporter/reporter.h"

namespace {

namespace rp = orveldrive::reporter;

constexpr int kThreads = 8;
constexpr int kPerThread = 20000;

rp::ChangeEvent Sample() {
  rp::ChangeEvent e;
  e.ObjectKey = "vol42/docs/report-2026.pdf";
  e.EventType = 1;
  e.EventTimeMs = 1700000000123;
  e.ETag = "\"9b2cf535f27731c974343645a3985328\"";
  e.Size = 4096;
  e.VolumeID = 42;
  e.RequestID = "req-0123456789abcdef";
  e.SourceDeviceID = "device-0123456789";
  e.VolumePrefix = "vol42";
  return e;
}

struct NoopSender final : rp::EventSender {
  base::Result<std::vector<int32_t>> ReportChangeEvents(const base::Context&,
                                                        const std::vector<rp::ChangeEvent>&) override {
    return std::vector<int32_t>{};
  }
};

void BM_ChangeReport8Threads(benchmark::State& state) {
  const rp::ChangeEvent event = Sample();
  const base::Context bg = base::Context::Background();
  double reporter_s = 0, vector_s = 0;
  for (auto _ : state) {
    rp::Reporter reporter(std::make_shared<NoopSender>(), rp::Config{});
    auto [ctx, cancel] = base::WithCancel(bg);
    std::thread run([&, ctx = ctx] { reporter.Run(ctx); });
    reporter_s += bench::TimedOnThreads(kThreads, kPerThread, [&] { reporter.Report(bg, event); });
    cancel();
    run.join();

    std::mutex mu;
    std::vector<rp::ChangeEvent> queue;
    vector_s += bench::TimedOnThreads(kThreads, kPerThread, [&] {
      rp::ChangeEvent copy = event;
      std::lock_guard lock(mu);
      queue.push_back(std::move(copy));
    });
  }
  const double n = static_cast<double>(state.iterations()) * kThreads * kPerThread;
  state.counters["reporter_per_s"] = n / reporter_s;
  state.counters["vector_per_s"] = n / vector_s;
  state.counters["ratio"] = vector_s / reporter_s;
}
BENCHMARK(BM_ChangeReport8Threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
