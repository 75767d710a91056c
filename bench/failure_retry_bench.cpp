// drive.retrySyncFailures with "all" over 1,000 failures of 10 volumes
// against what it cannot avoid, timed alone in the same run: the 1,000
// re-queues (RetryTask) of the ledger. The request also lists the failed
// rows, asks the gate once per volume and wakes the workers. The counter
// "ratio" is request time over reference time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "orvel-drive/client/core/synccontrol/synccontrol.h"
#include "orvel-drive/client/internal/store/dao/sync_failure.h"

namespace {

using namespace orveldrive;
using bench::Check;
// Row i goes to volume i % kVolumes, so each volume holds 100 of the failures.
constexpr int kFailures = 1000;
constexpr int kVolumes = 10;

// Every volume listed, switched on and running.
class OpenGate final : public synccontrol::FailureRetryCoordinator {
 public:
  base::Result<coordinator::FailureRetryGate> RetryFailureGate(const base::Context&, std::string_view) override {
    return coordinator::FailureRetryGate{true, true, true, true, true};
  }
  bool WakeFailureRetry(std::string_view, std::string_view) override { return true; }
};

// A ledger with one failed upload per index, as a pair of rows: the upload "opN" in
// pending_uploads and its failure "upload:opN" in sync_failures. For i = 123 that is op123 in
// volume 3 with the path d/f123. The task ids are kept for the reference loop, which retries them
// one by one.
struct World {
  bench::TempLedger ledger{"failure-retry-bench"};
  std::vector<std::string> tasks;

  World() {
    // One transaction holds all 2,000 inserts, so the setup pays for a single commit.
    auto tx = ledger.db->SQL().Begin(base::Context::Background());
    Check(tx.ok() ? base::Error{} : tx.error());
    for (int i = 0; i < kFailures; ++i) {
      const std::string op = "op" + std::to_string(i), vol = std::to_string(i % kVolumes);
      const std::string path = "d/f" + std::to_string(i);
      Check(tx->Exec("INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, size, "
                     "state, retry_count, created_at, updated_at) VALUES (?1, ?1, ?2, 'upsert', 'file', ?3, 10, "
                     "'error', 0, 1, 1)",
                     {op, vol, path})
                .error());
      // The index is bound to updated_at, so the failures carry the distinct values 0 to 999.
      Check(tx->Exec("INSERT INTO sync_failures(task_id, history_id, volume_id, logical_path, kind, op, direction, "
                     "source, error_code, error_message, state, first_failed_at, updated_at) VALUES (?1, ?1, ?2, ?3, "
                     "'file', 'upsert', 'upload', 'local', 'e', 'boom', 'failed', 1, ?4)",
                     {"upload:" + op, vol, path, i})
                .error());
      tasks.push_back("upload:" + op);
    }
    Check(tx->Commit());
  }
  // Puts both rows of each pair back to their failed states; no other column is restored.
  void Reset() {
    auto pool = ledger.db->SQL();
    Check(pool.Exec("UPDATE sync_failures SET state = 'failed'").error());
    Check(pool.Exec("UPDATE pending_uploads SET state = 'error'").error());
  }
};

void BM_RetryAllThousandFailures(benchmark::State& state) {
  World world;
  synccontrol::FailureRetryController ctl(world.ledger.db.get(), [] { return int64_t{2}; });
  ctl.Bind(std::make_shared<OpenGate>());
  dao::SyncFailureDAO failures(*world.ledger.db);
  rpc::RetrySyncFailuresRequest all;
  all.All = true;
  using Clock = std::chrono::steady_clock;
  Clock::duration request{}, reference{};
  // The benchmark's own time covers the whole body, resets and reference included, so the counters
  // rest on the four clock readings instead.
  for (auto _ : state) {
    world.Reset();
    Clock::time_point t0 = Clock::now();
    auto r = ctl.RetrySyncFailures(all);
    Clock::time_point t1 = Clock::now();
    Check(r.ok() ? base::Error{} : r.error());
    if (r->AcceptedCount != kFailures) Check(base::NewError("not every failure was accepted"));
    // The request has just re-queued these rows; without a second reset the reference would not
    // start from the same failed rows.
    world.Reset();
    Clock::time_point t2 = Clock::now();
    for (const std::string& task : world.tasks) {
      auto ok = failures.RetryTask(task, 2);
      // A retry can fail with an error or return false; either one ends the run, so the reference
      // time stands for 1,000 accepted retries.
      if (!ok.ok() || !*ok) Check(base::NewError("reference retry refused"));
    }
    Clock::time_point t3 = Clock::now();
    request += t1 - t0;
    reference += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["request_ms"] = std::chrono::duration<double, std::milli>(request).count() / n;
  state.counters["reference_ms"] = std::chrono::duration<double, std::milli>(reference).count() / n;
  // The iteration count cancels out here: 120 ms of requests over 80 ms of reference gives 1.5,
  // however many passes ran.
  state.counters["ratio"] =
      std::chrono::duration<double>(request).count() / std::chrono::duration<double>(reference).count();
}
BENCHMARK(BM_RetryAllThousandFailures)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
