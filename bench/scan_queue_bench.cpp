// Pending scan queue costs: one watcher batch of 128 scans, and the detect
// stage's due read under a backlog of a million scans.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "orvel-drive/client/internal/store/dao/pending_scan.h"
#include "orvel-drive/client/internal/store/db.h"

namespace {

using namespace orveldrive;

using bench::Check;
using bench::TempLedger;

model::PendingScan Scan(const std::string& path, int64_t at) {
  model::PendingScan s;
  s.VolumeID = "v";
  s.LocalPath = path;
  s.LogicalPathHint = path.substr(1);
  s.EventMask = 2;
  s.Reason = "fs_event";
  s.FirstSeenAt = s.LastSeenAt = s.ScanAfterAt = at;
  return s;
}

// A watcher batch of 128 new paths (range 0) or of 128 paths that are
// already queued and merge (range 1).
void BM_EnqueueBatch128(benchmark::State& state) {
  TempLedger ledger("scan-queue-bench");
  dao::PendingScanDAO dao(*ledger.db);
  const bool merge = state.range(0) == 1;
  int64_t n = 0;
  std::vector<model::PendingScan> batch(128);
  for (auto _ : state) {
    for (int i = 0; i < 128; i++) {
      int64_t k = merge ? i : n * 128 + i;
      batch[i] = Scan("/root/dir" + std::to_string(k % 97) + "/file" + std::to_string(k), n + 1);
    }
    n++;
    Check(dao.EnqueueBatch(batch));
  }
  state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_EnqueueBatch128)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Rows of a backlog: a mix of reasons, every eighth recursive, due times
// spread over the past, one volume among several.
void FillBacklog(store::DB& db, int64_t rows) {
  auto pool = db.SQL();
  Check(pool.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                  "INSERT INTO pending_scans(volume_id, local_path, logical_path_hint, recursive, event_mask, reason, "
                  "first_seen_at, last_seen_at, scan_after_at, retry_count, status) "
                  "SELECT CASE WHEN i % 10 = 0 THEN 'other' ELSE 'v' END, '/root/d' || (i % 1000) || '/f' || i, "
                  "'d' || (i % 1000) || '/f' || i, i % 8 = 0, 2, "
                  "CASE i % 3 WHEN 0 THEN 'fs_event' WHEN 1 THEN 'reconcile' ELSE 'local_recovery' END, "
                  "i, i, (i * 7919) % ?1, 0, 'pending' FROM n",
                  {rows})
            .error());
}

void BM_ListDueBacklog(benchmark::State& state) {
  const int64_t rows = state.range(0);
  // Filled once: the benchmark runs this function more than once.
  static TempLedger* backlog = [&] {
    static TempLedger ledger("scan-queue-bench");
    FillBacklog(*ledger.db, rows);
    return &ledger;
  }();
  dao::PendingScanDAO dao(*backlog->db);
  for (auto _ : state) {
    auto due = dao.ListDue("v", rows, 256);
    if (!due.ok() || due->size() != 256) abort();
    benchmark::DoNotOptimize(due->front().ID);
  }
}
BENCHMARK(BM_ListDueBacklog)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace
