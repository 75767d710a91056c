// Queueing request records in the metric reporter from 8 threads at once,
// next to the same records pushed onto one mutex-guarded deque (the least
// a shared queue costs). Counters: records per second of both and their
// ratio, without a sender (the bounded queue dropping its oldest) and with
// the sender loop draining batches to a sender that does nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/parallel_timing.h"
#include "orvel-drive/client/proxy/metricreporter/reporter.h"

namespace {

namespace mr = orveldrive::metricreporter;

constexpr int kThreads = 8;
constexpr int kPerThread = 20000;

mr::Record Sample() {
  mr::Record r;
  r.InterfaceName = "put_object";
  r.Method = "LOCAL";
  r.UserID = 77;
  r.AccountID = 9;
  r.DeviceID = "device-0123456789";
  r.VolumeID = 42;
  r.StartedAtMs = 1700000000000;
  r.FinishedAtMs = 1700000000123;
  r.Success = true;
  r.StatusCode = 200;
  r.ErrorType = "none";
  r.RequestBytes = 4096;
  r.ZORBCalls.push_back({.InterfaceName = "PutObject", .Method = "PUT", .VolumeID = 42, .Success = true,
                         .ErrorType = "none"});
  return r;
}

template <class F>
double Timed(F fn) {
  return bench::TimedOnThreads(kThreads, kPerThread, fn);
}

struct NoopSender final : mr::Sender {
  base::Result<mr::ReportResult> ReportProxyMetrics(const base::Context&, const std::vector<mr::Record>&,
                                                    const std::vector<mr::LifecycleEvent>&, int64_t, int64_t,
                                                    int64_t) override {
    return mr::ReportResult{};
  }
};

void Compare(benchmark::State& state, bool with_sender) {
  const mr::Record record = Sample();
  double reporter_s = 0, deque_s = 0;
  for (auto _ : state) {
    NoopSender sender;
    mr::Reporter reporter(with_sender ? &sender : nullptr, mr::Config{});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread run;
    if (with_sender) run = std::thread([&, ctx = ctx] { reporter.Run(ctx); });
    reporter_s += Timed([&] { reporter.Report(record); });
    cancel();
    if (run.joinable()) run.join();

    std::mutex mu;
    std::deque<mr::Record> queue;
    deque_s += Timed([&] {
      mr::Record copy = record;
      std::lock_guard lock(mu);
      queue.push_back(std::move(copy));
    });
  }
  const double n = static_cast<double>(state.iterations()) * kThreads * kPerThread;
  state.counters["reporter_per_s"] = n / reporter_s;
  state.counters["deque_per_s"] = n / deque_s;
  state.counters["ratio"] = deque_s / reporter_s;
}

void BM_Report8ThreadsNoSender(benchmark::State& state) { Compare(state, false); }
void BM_Report8ThreadsWithSender(benchmark::State& state) { Compare(state, true); }
BENCHMARK(BM_Report8ThreadsNoSender)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Report8ThreadsWithSender)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
