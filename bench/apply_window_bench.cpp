// 1,000 small remote files applied by the apply stage from a loopback HTTP
// peer that answers each request 20 ms late: with a download window of 3
// (the default download limit) against a window of 1, in the same
// iteration, on the same disk and ledger.
//
// Counters:
//   vs_window1  the window-1 time divided by the window-3 time (3.0 at
//               best; the rows that do not download run alone in both);
//   window3_s, window1_s  the two times of the last iteration in seconds.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "bench/bench_util.h"
#include "orvel-drive/client/core/applier/applier.h"
#include "orvel-drive/client/core/syncer/apply_stage.h"
#include "testing/fake_objects/fake_objects.h"
#include "testing/loopback_http/server.h"

namespace {

using namespace orveldrive;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kFiles = 1000;

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Applies kFiles fresh files below prefix with the given window; seconds.
double ApplyAll(store::DB& db, const std::string& sync_root, const std::string& vol_root,
                const std::shared_ptr<applier::Downloader>& dl, int window, const std::string& prefix, int64_t* seq) {
  auto locker = std::make_shared<syncer::PathLocker>();
  auto ap = std::make_shared<applier::Applier>("7", "device-1", db, dl, applier::NewOSLocalFS(sync_root),
                                               applier::NewPathMapper(pathmap::NewMapper("7", vol_root)));
  ap->WithPendingCurrentGuard().WithMutationFence(
      [locker](const model::PendingApply& pa, const std::function<base::Error()>& fn) {
        return locker->WithMutationFence(syncer::ApplyLockPaths(pa), fn);
      });
  auto queue = std::make_shared<syncer::LedgerApplyQueue>(db);
  syncer::ApplyAdapter stage("7", queue, ap, locker);
  stage.WithTransferLimit(ratelimit::New(window));
  dao::PendingApplyDAO applies(db);
  std::vector<model::PendingApply> rows;
  for (int i = 0; i < kFiles; ++i) {
    model::PendingApply row;
    row.LogicalPath = prefix + "/f" + std::to_string(i) + ".txt";
    row.ApplyID = "pull:7:" + row.LogicalPath;
    row.VolumeID = "7";
    row.Seq = ++*seq;
    row.Op = "upsert";
    row.Kind = "file";
    row.ZorbVersionID = "v1";
    row.State = "pending";
    rows.push_back(row);
  }
  bench::Check(applies.UpsertBatch(rows));
  auto t0 = Steady::now();
  for (;;) {
    syncer::BatchOutcome out = stage.ApplyPendingWithResult(base::Context::Background());
    bench::Check(out.err);
    if (!out.result.More) break;
  }
  const double took = Seconds(Steady::now() - t0);
  auto left = applies.HasPendingByVolume("7");
  bench::Check(left.ok() ? base::Error() : left.error());
  return *left ? -1 : took;
}

void BM_ApplyWindow3VsWindow1(benchmark::State& state) {
  loopback_http::Server server;
  bench::TempDir dir("apply-window-bench");
  const std::string sync_root = dir.File("root");
  const std::string vol_root = sync_root + "/Docs";
  fs::create_directories(vol_root);
  auto db = bench::OpenLedger(dir.File("core.db"));
  auto fetcher = std::make_shared<fake_objects::HttpFetcher>(
      [&](const applier::FetchSpec&) { return server.Url("/bytes?n=2048&delay_ms=20"); });
  auto dl = std::make_shared<applier::ProxyDownloader>(fetcher, vol_root + "/.orvel-drive/tmp/downloads", sync_root);
  int64_t seq = 0;
  int round = 0;
  double w1 = 0, w3 = 0, ratio_sum = 0;
  for (auto _ : state) {
    ++round;
    w1 = ApplyAll(*db, sync_root, vol_root, dl, 1, "w1-" + std::to_string(round), &seq);
    w3 = ApplyAll(*db, sync_root, vol_root, dl, 3, "w3-" + std::to_string(round), &seq);
    if (w1 < 0 || w3 < 0) {
      state.SkipWithError("rows were left unapplied");
      return;
    }
    state.SetIterationTime(w3);
    ratio_sum += w1 / w3;
  }
  state.counters["vs_window1"] = ratio_sum / double(state.iterations());
  state.counters["window3_s"] = w3;
  state.counters["window1_s"] = w1;
}
BENCHMARK(BM_ApplyWindow3VsWindow1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
