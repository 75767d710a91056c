// Cost of the upload step for intents of unchanged files.
//
// BM_UploadStepUnchangedFiles: each iteration queues kRows intents of 4 KiB
// files on disk whose fingerprints match (untimed) and runs upload batches
// until the queue is empty: listing, path locks, re-validation (one hash
// per file), the transfer slot, an in-memory uploader and the commit with
// its history. Then it queues the same rows again and runs the commit's two
// statements bare, one WithTx each, as the reference. The phases take
// turns, so both see the same load of the machine. items_per_second counts
// uploads; ratio_vs_bare is the step's rate over the bare commit rate.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/upload_fixture.h"

namespace {

using namespace orveldrive;
using bench::Check;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 10'000;
constexpr size_t kFileSize = 4096;

void BM_UploadStepUnchangedFiles(benchmark::State& state) {
  bench::UploadFixture f("upload-step-bench", kRows, kFileSize);
  auto writer = std::make_shared<dao::BufferedSyncHistoryWriter>(dao::SyncHistoryDAO(*f.ledger.db));
  syncer::UploadAdapterConfig cfg{"v1", "Bench"};
  cfg.Limiter = ratelimit::New(3);
  auto adapter =
      f.Adapter(std::move(cfg), std::make_shared<syncer::FakeSuccessUploader>(), syncer::NewPathLocker(), writer);

  Clock::duration step_time{}, bare_time{};
  int64_t uploads = 0;
  for (auto _ : state) {
    f.QueueAll();
    auto t0 = Clock::now();
    for (;;) {
      syncer::BatchOutcome out = adapter->RunUploadsWithResult(base::Context::Background());
      Check(out.err);
      if (!out.result.More) break;
    }
    auto t1 = Clock::now();
    f.QueueAll();
    auto t2 = Clock::now();
    f.CommitBare(nullptr);
    auto t3 = Clock::now();
    step_time += t1 - t0;
    bare_time += t3 - t2;
    uploads += kRows;
    Check(writer->Flush(base::Context::Background()));
  }
  state.SetItemsProcessed(uploads);
  state.counters["ratio_vs_bare"] =
      std::chrono::duration<double>(bare_time).count() / std::chrono::duration<double>(step_time).count();
}
BENCHMARK(BM_UploadStepUnchangedFiles)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
