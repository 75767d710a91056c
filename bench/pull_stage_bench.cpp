// Persisting one pulled page of 1,000 changes through the pull stage (progress
// read, conversion and prefix build, the batch's path fence, the transaction,
// the acknowledgement to an in-memory feed) against a bare PersistPullBatch
// of the same rows, in the same iteration, each on a ledger of its own.
// Every page replaces the rows of the previous one (newer seqs, same paths).
//
// Counters:
//   pull_s, bare_s   seconds of each, summed over the iterations;
//   pull_vs_bare     pull_s / bare_s (the stage's overhead; at most 2 wanted).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "orvel-drive/client/core/syncer/pull_adapter.h"
#include "orvel-drive/client/core/syncer/pull_stores.h"

namespace {

using namespace orveldrive;
using Steady = std::chrono::steady_clock;

constexpr int kPage = 1000;

// Answers the page it holds; acknowledgements succeed.
class MemoryFeed final : public syncer::PullClient {
 public:
  base::Result<syncer::PullChangesResult> PullChanges(const base::Context&, const syncer::PullChangesInput&) override {
    return page;
  }
  base::Error AckCursor(const base::Context&, const syncer::AckCursorInput&) override { return {}; }
  syncer::PullChangesResult page;
};

syncer::PullChangesResult Page(int64_t first_seq) {
  syncer::PullChangesResult p;
  for (int i = 0; i < kPage; ++i) {
    syncer::ObjectState s;
    s.ObjectKey = "vol/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt";
    s.UpdatedSeq = first_seq + i;
    s.EventTimeMs = 1;
    s.VersionID = "ver" + std::to_string(first_seq + i);
    s.ETag = "etag";
    s.Size = 4096;
    s.SourceDeviceID = "other";
    p.States.push_back(std::move(s));
  }
  p.NextCursor = first_seq + kPage - 1;
  return p;
}

void BM_PersistPulledPage(benchmark::State& state) {
  bench::TempLedger staged("pull-stage-bench"), bare("pull-bare-bench");
  syncer::LedgerPullProgress progress(*staged.db);
  syncer::LedgerPendingApplies applies(*staged.db);
  syncer::LedgerPullBatches batches(*staged.db);
  dao::PullPersistDAO bare_dao(*bare.db);
  MemoryFeed feed;
  syncer::PullAdapter adapter({.VolumeID = "7", .DeviceID = "dev", .VolumePrefixPath = "vol", .Limit = kPage}, &feed,
                              &progress, &applies);
  adapter.WithPathLocker(syncer::NewPathLocker()).WithPullBatchStore(&batches);

  int64_t seq = 1;
  double pull_s = 0, bare_s = 0;
  for (auto _ : state) {
    feed.page = Page(seq);
    std::vector<model::PendingApply> rows;
    for (const auto& s : feed.page.States) rows.push_back(*adapter.ToPendingApply(s, 1)->intent);
    model::SyncProgress p;
    p.VolumeID = "7";
    p.LastSyncedSeq = feed.page.NextCursor;
    p.LastPullAt = 1;
    seq += kPage;

    auto t0 = Steady::now();
    auto [progressed, err] = adapter.Pull(base::Context::Background());
    auto t1 = Steady::now();
    bench::Check(err);
    bench::Check(bare_dao.PersistPullBatch(base::Context::Background(), p, rows));
    auto t2 = Steady::now();
    pull_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["pull_s"] = pull_s;
  state.counters["bare_s"] = bare_s;
  state.counters["pull_vs_bare"] = pull_s / bare_s;
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_PersistPulledPage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
