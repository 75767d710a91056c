// Apply queue costs: persisting one pulled page of 1,000 rows, with every
// ledger trigger of the queue firing (fence, history retire and insert,
// counter moves), and a page of new paths.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "orvel-drive/client/internal/store/dao/pull_persist.h"
#include "orvel-drive/client/internal/store/db.h"

namespace {

using namespace orveldrive;

using bench::Check;
using bench::TempLedger;

model::PendingApply Row(const std::string& path, int64_t seq, const std::string& state) {
  model::PendingApply r;
  r.ApplyID = "pull:v:" + path;
  r.VolumeID = "v";
  r.Seq = seq;
  r.Op = "upsert";
  r.Kind = "file";
  r.LogicalPath = path;
  r.ZorbVersionID = "ver" + std::to_string(seq);
  r.Size = 1024;
  r.InitialSyncRunID = "run";
  r.State = state;
  r.CreatedAt = r.UpdatedAt = seq;
  return r;
}

std::vector<model::PendingApply> Page(int rows, int64_t firstSeq, const std::string& state,
                                      const std::string& prefix) {
  std::vector<model::PendingApply> page;
  page.reserve(rows);
  for (int i = 0; i < rows; i++) {
    page.push_back(Row(prefix + std::to_string(i % 100) + "/f" + std::to_string(i), firstSeq + i, state));
  }
  return page;
}

model::SyncProgress Progress(int64_t seq) {
  model::SyncProgress p;
  p.VolumeID = "v";
  p.LastSyncedSeq = seq;
  p.LastPullAt = seq;
  return p;
}

// Every row replaces a stored one of its path: the fence rises, the old
// task's history is retired, the new one queued, and the state moves between
// the ready and error counters.
void BM_PersistPullBatchReplacing(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  TempLedger ledger("apply-queue-bench");
  store::DB* owned = ledger.db.get();
  dao::PullPersistDAO dao(*owned);
  Check(owned->SQL()
            .Exec("INSERT INTO initial_sync_runs(run_id, volume_id, enqueue_seq, state, created_at) "
                  "VALUES ('run', 'v', 1, 'running', 1)")
            .error());
  int64_t seq = 1;
  Check(dao.PersistPullBatch(base::Context::Background(), Progress(seq + rows), Page(rows, seq, "error", "d")));
  seq += rows;
  bool error = false;
  for (auto _ : state) {
    state.PauseTiming();
    auto page = Page(rows, seq, error ? "error" : "pending", "d");
    seq += rows;
    error = !error;
    state.ResumeTiming();
    Check(dao.PersistPullBatch(base::Context::Background(), Progress(seq), page));
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_PersistPullBatchReplacing)->Arg(1000)->Unit(benchmark::kMillisecond);

// Every row is a new path: insert history and counter triggers only.
void BM_PersistPullBatchNewPaths(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  TempLedger ledger("apply-queue-bench");
  store::DB* owned = ledger.db.get();
  dao::PullPersistDAO dao(*owned);
  int64_t seq = 1;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto page = Page(rows, seq, "pending", "r" + std::to_string(round++) + "/");
    seq += rows;
    state.ResumeTiming();
    Check(dao.PersistPullBatch(base::Context::Background(), Progress(seq), page));
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_PersistPullBatchNewPaths)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
