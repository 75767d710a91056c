// Ledger data-access costs: a sync status page with its counts over large
// file indexes, history reports through the buffered writer, and one
// bounded trim of a large history.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "orvel-drive/client/internal/store/dao/file_index.h"
#include "orvel-drive/client/internal/store/dao/history_writer.h"
#include "orvel-drive/client/internal/store/dao/sync_history.h"
#include "orvel-drive/client/internal/store/db.h"

namespace {

using namespace orveldrive;

std::unique_ptr<store::DB> OpenTemp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ledger-dao-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) abort();
  auto db = store::DB::OpenWithOptions(tmpl + "/core.db", store::OpenOptions{1});
  if (!db.ok()) abort();
  return std::move(*db);
}

void Check(const base::Error& err) {
  if (err) {
    fprintf(stderr, "%s\n", err.text().c_str());
    abort();
  }
}

void FillIndex(store::DB& db, int rows) {
  Check(db.WithTx([&](store::Tx& tx) -> base::Error {
    BASE_TRY(auto st, tx.Prepare("INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, updated_at) "
                                 "VALUES ('v', ?1, '/r/' || ?1, 'file', 'synced', ?2)"));
    for (int i = 0; i < rows; i++) {
      BASE_RETURN_IF_ERROR(st.Reset());
      BASE_RETURN_IF_ERROR(st.BindAll({"d" + std::to_string(i % 1000) + "/f" + std::to_string(i), i}));
      BASE_RETURN_IF_ERROR(st.Run().error());
    }
    // A few queue rows so that every source of the view takes part.
    for (int i = 0; i < 100; i++) {
      std::string p = "d1/f" + std::to_string(i * 1000 + 1);
      BASE_RETURN_IF_ERROR(tx.Exec("INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, "
                                   "logical_path, state, retry_count, created_at, updated_at) VALUES (?1, ?1, 'v', "
                                   "'upsert', 'file', ?2, 'dirty', 0, 1, 1)",
                                   {"op" + std::to_string(i), p})
                               .error());
    }
    return {};
  }));
}

void BM_SyncStatusPageAndCounts(benchmark::State& state) {
  auto db = OpenTemp();
  FillIndex(*db, static_cast<int>(state.range(0)));
  dao::FileIndexDAO dao(*db);
  dao::SyncStatusFilter filter{"v", dao::PathScope{"", true, false}, false};
  for (auto _ : state) {
    auto page = dao.ListAndCountForSyncStatus(filter, {}, 51);
    if (!page.ok()) {
      state.SkipWithError(page.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(page->Counts.Synced);
  }
}
BENCHMARK(BM_SyncStatusPageAndCounts)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BufferedHistoryReports(benchmark::State& state) {
  auto db = OpenTemp();
  dao::BufferedSyncHistoryWriter writer{dao::SyncHistoryDAO(*db)};
  int64_t n = 0;
  for (auto _ : state) {
    model::SyncHistory h;
    h.HistoryID = h.TaskID = "upload:" + std::to_string(n % 5000);
    h.VolumeID = "v";
    h.LogicalPath = h.TaskID;
    h.Kind = "file";
    h.Op = "upsert";
    h.Direction = "upload";
    h.Source = "local";
    h.Status = n % 2 ? "success" : "failed";
    h.StartedAt = h.CreatedAt = h.UpdatedAt = n;
    Check(writer.Upsert(h));
    if (++n % 200 == 0) Check(writer.Flush(base::Context::Background()));
  }
  Check(writer.Flush(base::Context::Background()));
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_BufferedHistoryReports);

void BM_TrimLargeHistory(benchmark::State& state) {
  auto db = OpenTemp();
  dao::ConfigureHistoryRetention(10'000, base::Duration(0));
  for (auto _ : state) {
    state.PauseTiming();
    Check(db->WithTx([&](store::Tx& tx) -> base::Error {
      BASE_TRY(auto st, tx.Prepare("INSERT OR IGNORE INTO sync_history(history_id, task_id, volume_id, logical_path, "
                                   "kind, op, direction, source, status, started_at, created_at, updated_at) VALUES "
                                   "(?1, ?1, 'v', ?1, 'file', 'upsert', 'upload', 'local', 'success', ?2, ?2, ?2)"));
      for (int i = 0; i < 200'000; i++) {
        BASE_RETURN_IF_ERROR(st.Reset());
        BASE_RETURN_IF_ERROR(st.BindAll({"h" + std::to_string(i), i}));
        BASE_RETURN_IF_ERROR(st.Run().error());
      }
      return {};
    }));
    state.ResumeTiming();
    Check(dao::SyncHistoryDAO(*db).Trim(0));
  }
}
BENCHMARK(BM_TrimLargeHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
