// Ledger throughput: inserts through WithTx with the queue triggers firing,
// and the cost of opening a ledger that holds 1M file index rows.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_util.h"
#include "orvel-drive/client/internal/store/db.h"

namespace {

using orveldrive::store::DB;
using orveldrive::store::Tx;

using orveldrive::bench::OpenLedger;
using orveldrive::bench::TempDir;
using orveldrive::bench::TempLedger;

// Each iteration commits one transaction of `rows` pending uploads; every
// insert fires the counter, history and failure triggers.
void BM_WithTxUploadInserts(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  TempLedger ledger("ledger-bench");
  DB* db = ledger.db.get();
  int64_t next = 0;
  for (auto _ : state) {
    base::Error err = db->WithTx([&](Tx& tx) -> base::Error {
      BASE_TRY(auto st, tx.Prepare(
                            "INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, size, "
                            "state, retry_count, created_at, updated_at) "
                            "VALUES (?1, ?1, '1', 'upsert', 'file', ?1, 10, ?2, 0, 1, 1)"));
      for (int i = 0; i < rows; ++i, ++next) {
        std::string id = std::to_string(next);
        BASE_RETURN_IF_ERROR(st.Bind(1, id));
        BASE_RETURN_IF_ERROR(st.Bind(2, next % 10 == 0 ? "file_too_large" : "dirty"));
        BASE_RETURN_IF_ERROR(st.Run().error());
        BASE_RETURN_IF_ERROR(st.Reset());
      }
      return {};
    });
    if (err) state.SkipWithError(err.text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_WithTxUploadInserts)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

// Open (schema script, upgrade checks, trigger refresh, counters) and close
// of a ledger with 1M file index rows.
void BM_OpenLargeLedger(benchmark::State& state) {
  TempDir dir("ledger-bench");
  std::string path = dir.File("core.db");
  {
    auto db = OpenLedger(path);
    base::Error err = db->WithTx([&](Tx& tx) -> base::Error {
      BASE_TRY(auto st, tx.Prepare("INSERT INTO file_index(volume_id, logical_path, local_path, kind, "
                                   "platform_file_id, size, state, updated_at) "
                                   "VALUES (?1, ?2, '/root/' || ?2, 'file', ?3, 100, 'synced', ?4)"));
      for (int64_t i = 0; i < 1000000; ++i) {
        std::string p = "dir" + std::to_string(i % 1000) + "/file" + std::to_string(i);
        BASE_RETURN_IF_ERROR(st.Bind(1, std::to_string(1 + i % 4)));
        BASE_RETURN_IF_ERROR(st.Bind(2, p));
        BASE_RETURN_IF_ERROR(st.Bind(3, "0102030405060708090a0b0c0d0e0f10:" + std::to_string(i)));
        BASE_RETURN_IF_ERROR(st.Bind(4, i));
        BASE_RETURN_IF_ERROR(st.Run().error());
        BASE_RETURN_IF_ERROR(st.Reset());
      }
      return {};
    });
    if (err) {
      state.SkipWithError(err.text().c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto db = OpenLedger(path);
    benchmark::DoNotOptimize(db.get());
    if (base::Error err = db->Close()) state.SkipWithError(err.text().c_str());
  }
}
BENCHMARK(BM_OpenLargeLedger)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
