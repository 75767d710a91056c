// Cost of the syncer's loops around a productive stage.
//
// BM_BackToBackPasses/<loop>: a stage whose batch spins about 50 µs and
// always answers (more, progressed) runs in its syncer loop (0 downlink,
// 1 scan, 2 upload). items_per_second counts batches; ratio_vs_plain is that
// rate over the rate of calling the same stage in a plain loop, measured in
// the same run just before (1.0: the loop adds nothing).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "orvel-drive/client/core/syncer/syncer.h"

namespace syncer = orveldrive::syncer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kBatchCost = std::chrono::microseconds(50);
constexpr int kBatchesPerIteration = 200;

// Spins for kBatchCost per batch; counts batches and wakes a waiter every
// kBatchesPerIteration of them.
class BusyStage final : public syncer::RemoteApplyStep,
                        public syncer::ApplyBatchReporter,
                        public syncer::LocalDetectStep,
                        public syncer::DetectBatchReporter,
                        public syncer::UploadStep,
                        public syncer::UploadBatchReporter {
 public:
  base::Error ApplyPending(const base::Context&) override { return Batch().err; }
  syncer::BatchOutcome ApplyPendingWithResult(const base::Context&) override { return Batch(); }
  base::Error DetectPending(const base::Context&, int64_t) override { return Batch().err; }
  syncer::BatchOutcome DetectPendingWithResult(const base::Context&, int64_t) override { return Batch(); }
  base::Error RunUploads(const base::Context&) override { return Batch().err; }
  syncer::BatchOutcome RunUploadsWithResult(const base::Context&) override { return Batch(); }

  syncer::BatchOutcome Batch() {
    const auto until = Clock::now() + kBatchCost;
    while (Clock::now() < until) {
    }
    if (counting_ && ++count_ % kBatchesPerIteration == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    }
    return {{true, true}, {}};
  }
  void Count(bool on) { counting_ = on; }
  int64_t Batches() const { return count_.load(); }
  void WaitFor(int64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_.load() >= n; });
  }

 private:
  std::atomic<bool> counting_{false};
  std::atomic<int64_t> count_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

class IdleStage final : public syncer::RemoteApplyStep, public syncer::LocalDetectStep, public syncer::UploadStep {
 public:
  base::Error ApplyPending(const base::Context&) override { return {}; }
  base::Error DetectPending(const base::Context&, int64_t) override { return {}; }
  base::Error RunUploads(const base::Context&) override { return {}; }
};

double PlainRate(BusyStage& stage) {
  constexpr int kCalls = 4000;
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(stage.Batch());
  return kCalls / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_BackToBackPasses(benchmark::State& state) {
  auto busy = std::make_shared<BusyStage>();
  auto idle = std::make_shared<IdleStage>();
  const double plain = PlainRate(*busy);
  syncer::Stages stages{nullptr, idle, idle, idle};
  switch (state.range(0)) {
    case 0:
      stages.Apply = busy;
      break;
    case 1:
      stages.Detect = busy;
      break;
    default:
      stages.Upload = busy;
      break;
  }
  auto s = syncer::Syncer::New({"bench"}, stages);
  if (!s.ok()) {
    state.SkipWithError(s.error().text().c_str());
    return;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread runner([&, ctx = ctx] { (void)(*s)->Run(ctx); });
  busy->Count(true);
  busy->WaitFor(kBatchesPerIteration);  // the loop is running
  const int64_t first = busy->Batches();
  const auto start = Clock::now();
  int64_t target = first;
  for (auto _ : state) {
    target += kBatchesPerIteration;
    busy->WaitFor(target);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t done = busy->Batches() - first;
  cancel();
  runner.join();
  state.SetItemsProcessed(done);
  state.counters["ratio_vs_plain"] = (done / seconds) / plain;
}
BENCHMARK(BM_BackToBackPasses)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MinTime(1.0);

}  // namespace
