// Cost of committing an uploaded upsert of an unchanged file.
//
// BM_CommitUnchangedUpsert: each iteration queues kPhase intents of files
// on disk (untimed), commits them with CommitUpsert (the second look at the
// file, the ledger transaction and the history), then queues them again and
// runs the commit's two statements bare, one WithTx each. The phases take
// turns, so both see the same load of the machine. items_per_second counts
// commits; ratio_vs_bare is the commit rate over the bare rate (1.0: the
// stage adds nothing to its statements).
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/upload_fixture.h"

namespace {

using namespace orveldrive;
using bench::Check;
using Clock = std::chrono::steady_clock;

constexpr int kPhase = 200;

void BM_CommitUnchangedUpsert(benchmark::State& state) {
  bench::UploadFixture f("upload-commit-bench", kPhase, 64);
  auto writer = std::make_shared<dao::BufferedSyncHistoryWriter>(dao::SyncHistoryDAO(*f.ledger.db));
  auto adapter = f.Adapter(syncer::UploadAdapterConfig{"v1", "Bench"}, std::make_shared<syncer::NotReadyUploader>(),
                           nullptr, writer);
  const syncer::UploadResult r{"v2", 10, "etag2", 0, 0};

  Clock::duration commit_time{}, bare_time{};
  int64_t commits = 0;
  for (auto _ : state) {
    f.QueueAll();
    auto t0 = Clock::now();
    for (const model::PendingUpload& u : f.intents) Check(adapter->CommitUpsert(u, r));
    auto t1 = Clock::now();
    f.QueueAll();
    auto t2 = Clock::now();
    f.CommitBare(&r);
    auto t3 = Clock::now();
    commit_time += t1 - t0;
    bare_time += t3 - t2;
    commits += kPhase;
  }
  Check(writer->Flush(base::Context::Background()));
  state.SetItemsProcessed(commits);
  state.counters["ratio_vs_bare"] =
      std::chrono::duration<double>(bare_time).count() / std::chrono::duration<double>(commit_time).count();
}
BENCHMARK(BM_CommitUnchangedUpsert)->UseRealTime()->MinTime(2.0);

}  // namespace
