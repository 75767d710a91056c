// A remote change of a 1 GiB file applied end to end: fetched from the
// loopback HTTP peer through the whole download chain (connectivity gate,
// priority gate, proxy downloader with SHA-256 and a flushed temporary),
// moved into place and committed to the ledger, against `curl -o` of the
// same URL onto the same disk in the same iteration.
//
// Counters:
//   vs_curl   curl's time divided by the chain's (1.0: as fast as curl;
//             the chain also hashes and flushes what it writes);
//   chain_s, curl_s  the two times of the last iteration in seconds.

#include <benchmark/benchmark.h>

#include <chrono>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "bench/bench_util.h"
#include "orvel-drive/client/core/applier/applier.h"
#include "orvel-drive/client/core/syncer/pathlock.h"
#include "testing/fake_objects/fake_objects.h"
#include "testing/loopback_http/server.h"

namespace {

using namespace orveldrive;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int64_t kSize = int64_t(1) << 30;

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ApplyDownloadVsCurl(benchmark::State& state) {
  loopback_http::Server server;
  const std::string url = server.Url("/bytes?n=" + std::to_string(kSize));
  bench::TempDir dir("download-bench");
  const std::string sync_root = dir.File("root");
  const std::string vol_root = sync_root + "/Docs";
  fs::create_directories(vol_root);
  auto db = bench::OpenLedger(dir.File("core.db"));

  auto fetcher = std::make_shared<fake_objects::HttpFetcher>([&](const applier::FetchSpec&) { return url; });
  auto proxy = std::make_shared<applier::ProxyDownloader>(fetcher, vol_root + "/.orvel-drive/tmp/downloads", sync_root);
  auto limit = ratelimit::New(3);
  applier::PriorityDownloadGate gate(limit, nullptr);
  auto tracker = std::make_shared<connectivity::Tracker>();
  auto chain = std::make_shared<applier::ConnectivityDownloader>(gate.Wrap(proxy), tracker);
  syncer::PathLocker locker;
  applier::Applier a("7", "device-1", *db, chain, applier::NewOSLocalFS(sync_root),
                     applier::NewPathMapper(pathmap::NewMapper("7", vol_root)));
  a.WithPendingCurrentGuard().WithMutationFence(
      [&](const model::PendingApply& pa, const std::function<base::Error()>& fn) {
        return locker.WithMutationFence({pa.LogicalPath}, fn);
      });
  dao::PendingApplyDAO applies(*db);

  const std::string curl_out = dir.File("curl.bin");
  const std::string curl_cmd = "curl -s -f -o '" + curl_out + "' '" + url + "'";
  int64_t seq = 0;
  double chain_s = 0, curl_s = 0, ratio_sum = 0;
  for (auto _ : state) {
    // Both write a new file: the previous iteration's files go first,
    // outside the timing.
    fs::remove(curl_out);
    fs::remove(vol_root + "/big.bin");
    ::sync();
    auto t0 = Steady::now();
    if (std::system(curl_cmd.c_str()) != 0) {
      state.SkipWithError("curl failed (is Debian's curl installed?)");
      return;
    }
    curl_s = Seconds(Steady::now() - t0);

    model::PendingApply row;
    row.ApplyID = "pull:7:big.bin";
    row.VolumeID = "7";
    row.Seq = ++seq;
    row.Op = "upsert";
    row.Kind = "file";
    row.LogicalPath = "big.bin";
    row.ZorbVersionID = "v" + std::to_string(seq);
    row.Size = kSize;
    row.State = "pending";
    bench::Check(applies.Upsert(row));
    t0 = Steady::now();
    applier::Outcome out = a.ApplyContext(base::Context::Background(), row);
    chain_s = Seconds(Steady::now() - t0);
    bench::Check(out.err);
    if (!out.result.Done) {
      state.SkipWithError(out.result.Reason.c_str());
      return;
    }
    state.SetIterationTime(chain_s);
    ratio_sum += curl_s / chain_s;
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["vs_curl"] = ratio_sum / double(state.iterations());
  state.counters["chain_s"] = chain_s;
  state.counters["curl_s"] = curl_s;
}
BENCHMARK(BM_ApplyDownloadVsCurl)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
