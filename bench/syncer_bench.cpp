// Cost of the syncer's loops around a productive stage.
//
// BM_BackToBackPasses/<loop>: a stage whose batch spins about 50 µs and
// always answers (more, progressed) runs in its syncer loop (0 downlink,
// 1 scan, 2 upload). items_per_second counts the loop's batches.
// ratio_vs_plain is the loop's batch rate over the rate of the same stage
// called in a plain loop. The two take turns in phases of 2000 batches
// (the loop is parked in its wait while the plain loop runs, and woken for
// its next phase, the wake counted against it), so both see the same load
// of the machine; 1.0: the loop adds nothing.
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
// 100 ms of work: a parked upload loop has served its 100 ms floor when woken.
constexpr int64_t kPhaseBatches = 2000;

// Spins for kBatchCost per batch while not parked; a parked batch answers
// (false, false), which sends the loop into its wait.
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
    if (parked_.load()) {
      Signal(parked_passes_);
      return {};
    }
    Spin();
    Signal(count_);
    return {{true, true}, {}};
  }
  static void Spin() {
    const auto until = Clock::now() + kBatchCost;
    while (Clock::now() < until) {
    }
  }

  // Lets the loop run until it has done n more batches, then parks it.
  void RunPhase(int64_t n, const std::function<void()>& wake) {
    const int64_t parked_before = parked_passes_.load();
    target_ = count_.load() + n;
    parked_ = false;
    wake();
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return count_.load() >= target_.load(); });
    }
    parked_ = true;
    target_ = parked_before + 1;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return parked_passes_.load() > parked_before; });
  }
  int64_t Batches() const { return count_.load(); }

 private:
  void Signal(std::atomic<int64_t>& counter) {
    if (++counter == target_.load()) {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    }
  }

  std::atomic<bool> parked_{true};
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> parked_passes_{0};
  std::atomic<int64_t> target_{-1};
  std::mutex mu_;
  std::condition_variable cv_;
};

class IdleStage final : public syncer::RemoteApplyStep, public syncer::LocalDetectStep, public syncer::UploadStep {
 public:
  base::Error ApplyPending(const base::Context&) override { return {}; }
  base::Error DetectPending(const base::Context&, int64_t) override { return {}; }
  base::Error RunUploads(const base::Context&) override { return {}; }
};

void BM_BackToBackPasses(benchmark::State& state) {
  auto busy = std::make_shared<BusyStage>();
  auto idle = std::make_shared<IdleStage>();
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
  syncer::Syncer& sy = **s;
  std::function<void()> wake = state.range(0) == 0   ? std::function<void()>([&] { sy.NotifyRemoteChange(); })
                               : state.range(0) == 1 ? std::function<void()>([&] { sy.NotifyLocalChange(); })
                                                     : std::function<void()>([&] { sy.NotifyUploadReady(); });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread runner([&, ctx = ctx] { (void)sy.Run(ctx); });
  busy->RunPhase(kPhaseBatches, wake);  // warm up

  Clock::duration loop_time{}, plain_time{};
  int64_t batches = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    busy->RunPhase(kPhaseBatches, wake);
    auto t1 = Clock::now();
    for (int64_t i = 0; i < kPhaseBatches; ++i) BusyStage::Spin();
    auto t2 = Clock::now();
    loop_time += t1 - t0;
    plain_time += t2 - t1;
    batches += kPhaseBatches;
  }
  cancel();
  runner.join();
  state.SetItemsProcessed(batches);
  state.counters["ratio_vs_plain"] = std::chrono::duration<double>(plain_time).count() /
                                     std::chrono::duration<double>(loop_time).count();
}
BENCHMARK(BM_BackToBackPasses)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MinTime(4.0);

}  // namespace
