// Ledger data-access costs: a sync status page with its counts over large
// file indexes, history reports through the buffered writer, and one
// bounded trim of a large history.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "orvel-drive/client/internal/store/dao/file_index.h"
#include "orvel-drive/client/internal/store/dao/history_writer.h"
#include "orvel-drive/client/internal/store/dao/sync_history.h"
#include "orvel-drive/client/internal/store/db.h"

namespace {

using namespace orveldrive;

// A ledger in a fresh temporary directory, removed with it when destroyed.
class TempLedger {
 public:
  TempLedger() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ledger-dao-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) abort();
    dir_ = tmpl;
    auto db = store::DB::OpenWithOptions(dir_ + "/core.db", store::OpenOptions{1});
    if (!db.ok()) abort();
    db_ = std::move(*db);
  }
  ~TempLedger() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempLedger(const TempLedger&) = delete;
  TempLedger& operator=(const TempLedger&) = delete;
  store::DB& operator*() { return *db_; }
  store::DB* operator->() { return db_.get(); }

 private:
  std::string dir_;
  std::unique_ptr<store::DB> db_;
};

void Check(const base::Error& err) {
  if (err) {
    fprintf(stderr, "%s\n", err.text().c_str());
    abort();
  }
}

// rows index rows of one volume in 1,000 directories of rows/1000 files,
// one in a thousand in conflict, plus work in every queue: 100 uploads,
// 50 applies, 20 scans of single files and a recursive scan of the
// directory d7.
void FillIndex(store::DB& db, int rows) {
  Check(db.WithTx([&](store::Tx& tx) -> base::Error {
    BASE_TRY(auto st, tx.Prepare("INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, updated_at) "
                                 "VALUES ('v', ?1, '/r/' || ?1, 'file', ?2, ?3)"));
    for (int i = 0; i < rows; i++) {
      BASE_RETURN_IF_ERROR(st.Reset());
      BASE_RETURN_IF_ERROR(st.BindAll({"d" + std::to_string(i % 1000) + "/f" + std::to_string(i),
                                       i % 1000 == 999 ? "conflicted_local" : "synced", i}));
      BASE_RETURN_IF_ERROR(st.Run().error());
    }
    for (int i = 0; i < 100; i++) {
      std::string p = "d1/f" + std::to_string(i * 1000 + 1);
      BASE_RETURN_IF_ERROR(tx.Exec("INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, "
                                   "logical_path, state, retry_count, created_at, updated_at) VALUES (?1, ?1, 'v', "
                                   "'upsert', 'file', ?2, ?3, 0, 1, 1)",
                                   {"op" + std::to_string(i), p, i % 10 == 0 ? "error" : "dirty"})
                               .error());
    }
    for (int i = 0; i < 50; i++) {
      std::string p = "d2/f" + std::to_string(i * 1000 + 2);
      BASE_RETURN_IF_ERROR(tx.Exec("INSERT INTO pending_applies(apply_id, volume_id, seq, op, kind, logical_path, "
                                   "state, retry_count, created_at, updated_at) VALUES (?1, 'v', 1, 'upsert', 'file', "
                                   "?2, 'pending', 0, 1, 1)",
                                   {"pull:v:" + p, p})
                               .error());
    }
    for (int i = 0; i <= 20; i++) {
      std::string p = i == 20 ? "d7" : "d3/f" + std::to_string(i * 1000 + 3);
      BASE_RETURN_IF_ERROR(tx.Exec("INSERT INTO pending_scans(volume_id, local_path, logical_path_hint, recursive, "
                                   "reason, first_seen_at, last_seen_at, scan_after_at) VALUES ('v', '/r/' || ?1, ?1, "
                                   "?2, 'fs_event', 1, 1, 1)",
                                   {p, i == 20})
                               .error());
    }
    return {};
  }));
}

// One ledger per size, filled once and shared by the benchmarks.
store::DB& Ledger(int rows) {
  static std::map<int, std::unique_ptr<TempLedger>> ledgers;
  auto& db = ledgers[rows];
  if (!db) {
    db = std::make_unique<TempLedger>();
    FillIndex(**db, rows);
  }
  return **db;
}

// The first page, which also holds every conflict, with the counts.
void BM_SyncStatusPageAndCounts(benchmark::State& state) {
  dao::FileIndexDAO dao(Ledger(static_cast<int>(state.range(0))));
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

// A page further on, in the default order and in path order, with the counts.
void BM_SyncStatusLaterPageAndCounts(benchmark::State& state) {
  int rows = static_cast<int>(state.range(0));
  dao::FileIndexDAO dao(Ledger(rows));
  dao::SyncStatusFilter filter{"v", dao::PathScope{"", true, false}, state.range(1) != 0};
  dao::SyncStatusCursor after;
  after.ConflictRank = 1;
  after.UpdatedAt = rows / 2;
  after.VolumeID = "v";
  after.LogicalPath = "d500/f" + std::to_string(rows / 2);
  for (auto _ : state) {
    auto page = dao.ListAndCountForSyncStatus(filter, after, 51);
    if (!page.ok()) {
      state.SkipWithError(page.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(page->Counts.Synced);
  }
}
BENCHMARK(BM_SyncStatusLaterPageAndCounts)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1}})
    ->ArgNames({"rows", "path_order"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_BufferedHistoryReports(benchmark::State& state) {
  TempLedger db;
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
  TempLedger db;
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
