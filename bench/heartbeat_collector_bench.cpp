// One heartbeat request built from the collector's cached snapshot and
// encoded (1,000 volume counter rows, 10,000 stuck changes, row limit 200)
// against one refresh of that snapshot from the same ledger, in the same
// iteration.
//
// Counters:
//   request_s, refresh_s     seconds of each, summed over the iterations;
//   request_vs_refresh       request_s / refresh_s (at most 0.25 wanted).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "orvel-drive/client/core/heartbeat/collector.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace {

using namespace orveldrive;
using Steady = std::chrono::steady_clock;

// Every volume running and switched on.
class AllRunning final : public heartbeat::CoordinatorView {
 public:
  explicit AllRunning(int volumes) {
    s_.DeviceSyncEnabled = true;
    for (int i = 1; i <= volumes; ++i) {
      s_.States[std::to_string(i)] = "running";
      s_.UserEnabled.insert(std::to_string(i));
    }
  }
  SyncState SyncStateSnapshot() const override { return s_; }
  RootStatus SyncRootStatus() const override { return {}; }
  std::map<std::string, WorkerExit> WorkerExits() const override { return {}; }
  int64_t EnabledVolumeCount() const override { return static_cast<int64_t>(s_.States.size()); }

 private:
  SyncState s_;
};

void Fill(store::DB& db) {
  store::Pool w = db.SQL();
  auto exec = [&](std::string_view sql) { bench::Check(w.ExecScript(sql)); };
  exec("BEGIN;"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
       "INSERT INTO volume_bindings(volume_id, volume_name, local_root, enabled, status, created_at, updated_at) "
       "SELECT i, 'v' || i, '/r', 1, 'active', 1, 1 FROM n;"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
       "INSERT INTO volume_queue_stats(volume_id, upload_error_count) SELECT i, i % 4 FROM n "
       "WHERE true ON CONFLICT(volume_id) DO UPDATE SET upload_error_count = excluded.upload_error_count;"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
       "INSERT INTO stuck_changes(volume_id, seq, object_key, event_type, error_code, first_seen_at) "
       "SELECT 1 + i % 1000, i, 'key-' || i, 1, 'E', 1000 + i FROM n;"
       "COMMIT;");
}

void BM_HeartbeatCollector(benchmark::State& state) {
  logs::SetOutput(std::make_shared<base::MemoryWriter>());
  bench::TempLedger ledger("heartbeat-collector-bench");
  Fill(*ledger.db);
  AllRunning coord(1000);
  runtimepolicy::Store policy;
  heartbeat::Collector c;
  c.Stats.emplace(ledger.db.get());
  c.Stuck.emplace(ledger.db.get());
  c.Roots.emplace(ledger.db.get());
  c.Coord = &coord;
  c.Limits = {ratelimit::New(3), ratelimit::New(3), ratelimit::New(1)};
  c.Policy = &policy;
  c.SQLite = ledger.db.get();
  c.UseRuntimeSnapshot();
  bench::Check(c.RefreshRuntimeSnapshot());

  double request_s = 0, refresh_s = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    base::Result<heartbeat::BuiltRequest> b = c.Request(1, 2);
    bench::Check(b.ok() ? base::Error() : b.error());
    std::string body = heartbeat::EncodeRequest(b->Request);
    auto t1 = Steady::now();
    bench::Check(c.RefreshRuntimeSnapshot());
    auto t2 = Steady::now();
    bytes = body.size();
    benchmark::DoNotOptimize(body);
    request_s += std::chrono::duration<double>(t1 - t0).count();
    refresh_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["request_s"] = request_s;
  state.counters["refresh_s"] = refresh_s;
  state.counters["request_vs_refresh"] = request_s / refresh_s;
  state.counters["request_bytes"] = static_cast<double>(bytes);
  logs::SetOutput(nullptr);
}
BENCHMARK(BM_HeartbeatCollector)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
