// Query service costs over a populated ledger: the first page of a history
// listing (which freezes every matching row into a page snapshot) against a
// later page read by cursor, and the derived status of many files at once.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "orvel-drive/client/internal/query/query.h"
#include "orvel-drive/client/internal/store/db.h"

namespace {

using namespace orveldrive;

using bench::Check;
using bench::TempLedger;

// Each benchmark here fills a temporary ledger of its own inside one write transaction, before the
// timing loop starts, and then times one query service call per iteration. The benchmark argument
// sets the number of history rows for the two listing benchmarks and the number of requested paths
// for the status one. Errors while filling go to Check, whereas a failed query in the loop marks
// the run as skipped with its error text and leaves the loop.
void FillHistory(store::DB& db, int rows) {
  Check(db.WithTx([&](store::Tx& tx) -> base::Error {
    BASE_TRY(auto st, tx.Prepare("INSERT INTO sync_history(history_id, task_id, volume_id, logical_path, kind, op, "
                                 "direction, source, status, started_at, created_at, updated_at) VALUES (?1, ?1, "
                                 "'v', ?2, 'file', 'upsert', 'upload', 'local', 'success', ?3, ?3, ?3)"));
    for (int i = 0; i < rows; i++) {
      // The one prepared statement serves all rows, so it has to be reset before new values are
      // bound.
      BASE_RETURN_IF_ERROR(st.Reset());
      // Row 205 gets the id "upload:205", the path "d5/f205" and the time 205: paths spread over
      // 100 directories, and no two rows share a start time.
      BASE_RETURN_IF_ERROR(
          st.BindAll({"upload:" + std::to_string(i), "d" + std::to_string(i % 100) + "/f" + std::to_string(i), i}));
      BASE_RETURN_IF_ERROR(st.Run().error());
    }
    return {};
  }));
}

void BM_HistoryFirstPage(benchmark::State& state) {
  TempLedger l("query-bench");
  FillHistory(*l.db, static_cast<int>(state.range(0)));
  auto svc = query::New(*l.db);
  rpc::HistoryQuery q;
  q.VolumeID = "v";
  q.Limit = 50;
  for (auto _ : state) {
    auto r = svc->ListHistory(q);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->Items.size());
  }
}
BENCHMARK(BM_HistoryFirstPage)->Arg(1'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_HistoryCursorPage(benchmark::State& state) {
  TempLedger l("query-bench");
  FillHistory(*l.db, static_cast<int>(state.range(0)));
  auto svc = query::New(*l.db);
  rpc::HistoryQuery q;
  q.VolumeID = "v";
  q.Limit = 50;
  auto first = svc->ListHistory(q);
  // With an empty cursor the loop would time the first page again, so the run aborts. The smallest
  // ledger has 1,000 rows against a limit of 50, which leaves rows for a second page.
  if (!first.ok() || first->NextCursor.empty()) abort();
  // The cursor is never advanced, so each iteration asks for the same second page.
  q.Cursor = first->NextCursor;
  for (auto _ : state) {
    auto r = svc->ListHistory(q);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->Items.size());
  }
}
BENCHMARK(BM_HistoryCursorPage)->Arg(1'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_ListFileSyncStatus(benchmark::State& state) {
  TempLedger l("query-bench");
  const int queued = 10'000;
  Check(l.db->WithTx([&](store::Tx& tx) -> base::Error {
    for (int i = 0; i < queued; i++) {
      std::string p = "q/f" + std::to_string(i);
      BASE_RETURN_IF_ERROR(tx.Exec("INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, "
                                   "updated_at) VALUES ('v', ?1, '/r/' || ?1, 'file', 'clean', 1)",
                                   {p})
                               .error());
      // Pairs the clean index row with a dirty upload of the same path, so a status has rows in
      // both tables to draw on.
      BASE_RETURN_IF_ERROR(tx.Exec("INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, "
                                   "logical_path, state, retry_count, created_at, updated_at) VALUES (?1, ?1, 'v', "
                                   "'upsert', 'file', ?2, 'dirty', 0, 1, 1)",
                                   {"op" + std::to_string(i), p})
                               .error());
    }
    return {};
  }));
  auto svc = query::New(*l.db);
  std::vector<std::string> paths;
  // Steps of 7 scatter the requested files: 500 paths run from q/f0, q/f7 up to q/f3493, with no
  // duplicates.
  for (int i = 0; i < state.range(0); i++) paths.push_back("q/f" + std::to_string(i * 7 % queued));
  for (auto _ : state) {
    auto r = svc->ListFileSyncStatus("v", paths);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->size());
  }
  // Counts paths, not calls, which makes the rates for 1 and 500 paths comparable.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListFileSyncStatus)->Arg(1)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
