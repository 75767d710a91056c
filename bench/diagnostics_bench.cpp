// The runtime snapshot against the same statements through the bare SQLite
// API on the same file, timed in the same run while a writer commits in a
// loop: 200 abnormal volumes, each with all 12 diagnostic queries at 20
// rows. The counter "ratio" is the snapshot's time over the bare reads';
// "commits" and "writer_busy" count the writer's commits and its refusals.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bench/bench_util.h"
#include "orvel-drive/client/core/diagnostics/diagnostics.h"
#include "orvel-drive/client/internal/store/dao/runtime_stats.h"

namespace {

using namespace orveldrive;
using bench::Check;

// Has to agree with the literal LIMIT 200 that BareReads puts on its counter query; with more
// volumes, that query would stop short of the full set.
constexpr int kVolumes = 200;
// Serves twice: rows seeded per volume in each detail table, and the limit bound to each bare
// query.
constexpr int kRows = 20;

// Seeds everything in one transaction, so the rows cost one commit instead of one each: 3 single
// rows plus 7 tables of 20 for each volume, 200 * (3 + 140) = 28,600 inserts. The first failing
// insert ends the lambda with its error, which the caller checks.
base::Error Fill(store::DB& db) {
  return db.WithTx([](store::Tx& tx) -> base::Error {
    auto exec = [&](std::string_view sql, store::Args args) { return tx.Exec(sql, args).error(); };
    for (int v = 1; v <= kVolumes; ++v) {
      // Ids run from "1001" to "1200". BareReads::Run rebuilds them with the same formula, so the
      // two must change together.
      const std::string id = std::to_string(1000 + v);
      BASE_RETURN_IF_ERROR(exec(
          "INSERT INTO volume_bindings(volume_id, volume_name, local_root, enabled, status, created_at, updated_at) "
          "VALUES (?, ?, '/r', 1, 'active', 1, 1)",
          {id, "vol" + id}));
      BASE_RETURN_IF_ERROR(
          exec("INSERT INTO volume_root_states(volume_id, root_status, updated_at) VALUES (?, 'healthy', 1)", {id}));
      BASE_RETURN_IF_ERROR(exec("INSERT INTO sync_progress(volume_id, last_synced_seq) VALUES (?, 5)", {id}));
      for (int r = 0; r < kRows; ++r) {
        const std::string n = std::to_string(r);
        const std::string path = "/dir/file-" + n;
        // The times are r + 1, giving 1 to 20, so rows of one volume differ in age and none
        // carries a zero time.
        BASE_RETURN_IF_ERROR(exec(
            "INSERT INTO pending_scans(volume_id, local_path, reason, status, first_seen_at, last_seen_at, "
            "scan_after_at, error) VALUES (?, ?, 'fs_event', 'error', ?, ?, 0, 'scan_diagnostic_v1 stat failed')",
            {id, "/r" + path, r + 1, r + 1}));
        // The volume id leads each op id, as in "1001-u0", because r starts again at 0 for every
        // volume.
        BASE_RETURN_IF_ERROR(exec(
            "INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, state, "
            "retry_count, created_at, updated_at) VALUES (?, ?, ?, 'create', 'file', ?, 'pending', 0, 1, 1)",
            {id + "-u" + n, id + "-u" + n, id, path}));
        BASE_RETURN_IF_ERROR(exec(
            "INSERT INTO pending_applies(apply_id, volume_id, seq, op, kind, logical_path, state, retry_count, "
            "created_at, updated_at) VALUES (?, ?, ?, 'create', 'file', ?, 'pending', 0, 1, 1)",
            {id + "-a" + n, id, r + 1, path + ".a"}));
        BASE_RETURN_IF_ERROR(exec(
            "INSERT INTO file_index(volume_id, logical_path, local_path, kind, state, updated_at) "
            "VALUES (?, ?, ?, 'file', 'synced', ?)",
            {id, path, "/r" + path, r}));
        BASE_RETURN_IF_ERROR(exec(
            "INSERT INTO sync_failures(task_id, history_id, volume_id, logical_path, kind, op, direction, source, "
            "error_code, error_message, state, first_failed_at, updated_at) VALUES (?, ?, ?, ?, 'file', 'create', "
            "'upload', 'local', 'E', 'm', 'retrying', 1, ?)",
            {id + "-f" + n, id + "-hf" + n, id, path, r}));
        BASE_RETURN_IF_ERROR(exec(
            "INSERT INTO stuck_changes(volume_id, seq, object_key, event_type, error_code, first_seen_at) "
            "VALUES (?, ?, 'k', 1, 'E', ?)",
            {id, r + 1, r + 1}));
        BASE_RETURN_IF_ERROR(exec(
            "INSERT INTO audit_findings(volume_id, logical_path, kind, classification, first_seen_at, last_seen_at) "
            "VALUES (?, ?, 'file', 'missing', ?, ?)",
            {id, path, r, r}));
      }
    }
    return {};
  });
}

// The same statements through the bare API: the per-volume counters, then
// the 12 queries of every volume, every value read by its storage class.
class BareReads {
 public:
  // Prepares every statement once, so the timed runs pay for binding, stepping and reading but not
  // for parsing SQL. The schema must already exist in the file at path, or preparing fails.
  explicit BareReads(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      Check(base::NewError("open the bare connection"));
    }
    const std::string counts = std::string(dao::kVolumeRuntimeCountsSQL) + " LIMIT 200";
    if (sqlite3_prepare_v2(db_, counts.c_str(), -1, &counts_, nullptr) != SQLITE_OK) {
      Check(base::NewError(std::string("prepare ") + sqlite3_errmsg(db_)));
    }
    for (const diagnostics::Query& q : diagnostics::Queries()) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db_, q.sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        Check(base::NewError(std::string("prepare ") + sqlite3_errmsg(db_)));
      }
      stmts_.push_back(st);
    }
  }
  // Statements go before the connection: sqlite3_close refuses with SQLITE_BUSY while any prepared
  // statement is left.
  ~BareReads() {
    for (sqlite3_stmt* st : stmts_) sqlite3_finalize(st);
    sqlite3_finalize(counts_);
    sqlite3_close(db_);
  }
  // Returns the number of rows from the per-volume queries only; the counter rows are read but not
  // counted. No transaction spans the statements, so each one reads the database as it stands when
  // it starts, commits of a concurrent writer included.
  int64_t Run() {
    int64_t rows = 0;
    sqlite3_reset(counts_);
    while (sqlite3_step(counts_) == SQLITE_ROW) ReadRow(counts_);
    for (int v = 1; v <= kVolumes; ++v) {
      const std::string id = std::to_string(1000 + v);
      for (sqlite3_stmt* st : stmts_) {
        // A statement that has been stepped must be reset before it takes new bindings. Reset
        // keeps the old ones, so both parameters are overwritten for each volume.
        sqlite3_reset(st);
        // SQLITE_TRANSIENT makes SQLite copy the id, since the binding stays on the statement
        // after this string is gone.
        sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 2, kRows);
        while (sqlite3_step(st) == SQLITE_ROW) {
          ++rows;
          ReadRow(st);
        }
      }
    }
    return rows;
  }

 private:
  static void ReadRow(sqlite3_stmt* st) {
    for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
      // SQLite types values, not columns, so the class is asked for each value, and before any
      // read that could convert it.
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER:
          benchmark::DoNotOptimize(sqlite3_column_int64(st, c));
          break;
        case SQLITE_FLOAT:
          benchmark::DoNotOptimize(sqlite3_column_double(st, c));
          break;
        case SQLITE_NULL:
          break;
        default:
          // The copy is part of the measured work: SQLite's own buffer is valid only until the
          // next step or reset. The explicit length keeps text with embedded zero bytes whole.
          benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                               sqlite3_column_bytes(st, c)));
      }
    }
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* counts_ = nullptr;
  std::vector<sqlite3_stmt*> stmts_;
};

// A writer committing in a loop for as long as it lives. A commit refused
// as busy is counted and the loop goes on: SQLite lets a reader of this
// process that reads the log's header while it changes take the write lock
// for a moment, and the writer sets no busy handler.
class BusyWriter {
 public:
  // The thread starts inside the constructor and uses db until the destructor has joined it, so db
  // must outlive this object.
  explicit BusyWriter(store::DB& db) : thread_([this, &db] {
      for (int64_t i = 0; !stop_.load(); ++i) {
        base::Error err = db.WithTx([i](store::Tx& tx) {
          // A single row is rewritten with a new value each time, so every commit changes a page
          // while the table stays at one extra row.
          return tx.Exec("INSERT INTO device_config(key, value, updated_at) VALUES ('bench', ?, ?) "
                         "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                         {std::to_string(i), i})
              .error();
        });
        if (err && store::IsBusy(err)) {
          busy_.fetch_add(1);
          // Still advances i, so a refused value is dropped and the next attempt writes the
          // following one.
          continue;
        }
        Check(err);
        commits_.fetch_add(1);
      }
    }) {}
  // Waits for the transaction in progress to finish, so no write is running once this returns.
  ~BusyWriter() {
    stop_ = true;
    thread_.join();
  }
  int64_t commits() const { return commits_.load(); }
  int64_t busy() const { return busy_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> commits_{0};
  std::atomic<int64_t> busy_{0};
  // Declared last because members are initialized in order: the flag and counters must exist
  // before the thread reads them.
  std::thread thread_;
};

void BM_SnapshotOverBareReads(benchmark::State& state) {
  bench::TempLedger ledger("diagnostics-bench");
  Check(Fill(*ledger.db));
  dao::RuntimeStatsDAO stats(ledger.db.get());
  diagnostics::Logger logger(ledger.db.get(), &stats, "v", "b", "d");
  BareReads bare(ledger.dir.File("core.db"));
  const runtimepolicy::Policy policy = runtimepolicy::Default();
  {
    // An untimed trial of both sides before the writer starts, so that neither is timed over
    // missing data.
    auto snap = logger.Build(policy);
    if (!snap.ok() || snap->AbnormalVolumes.size() != kVolumes) Check(base::NewError("not every volume is abnormal"));
    // A floor of 7,200 rows, an average of 3 per query; full results would give 200 * 12 * 20 =
    // 48,000.
    if (bare.Run() < kVolumes * 12 * 3) Check(base::NewError("too few rows"));
  }
  // Declared after the ledger, so it is destroyed, and its thread joined, before the database goes
  // away.
  BusyWriter writer(*ledger.db);
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, raw{};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    auto snap = logger.Build(policy);
    Clock::time_point t1 = Clock::now();
    benchmark::DoNotOptimize(bare.Run());
    Clock::time_point t2 = Clock::now();
    // Checked after t2, which keeps the check out of both timings.
    if (!snap.ok()) Check(snap.error());
    ours += t1 - t0;
    raw += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["build_ms"] = std::chrono::duration<double, std::milli>(ours).count() / n;
  state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(raw).count() / n;
  // A ratio of totals, so long iterations weigh more: 30 ms and 50 ms against 20 ms and 20 ms give
  // 80 / 40 = 2.0.
  state.counters["ratio"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(raw).count();
  // Totals since the writer started, not per iteration; it is still committing while they are
  // read.
  state.counters["commits"] = static_cast<double>(writer.commits());
  state.counters["writer_busy"] = static_cast<double>(writer.busy());
}
// The time the library reports covers snapshot and bare reads together; only the counters separate
// them.
BENCHMARK(BM_SnapshotOverBareReads)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
