// Inspect of a modified 1 GiB file (stat, ledger row, SHA-256 of the whole
// content, intent and mark) against `sha256sum` of the same file, timed in
// the same iteration with the file in the page cache.
//
// Counters:
//   inspect_s, sha256sum_s    seconds of each, summed over the iterations;
//   throughput_vs_sha256sum   sha256sum's time over Inspect's (1.0: as fast;
//                             above: faster).

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/clock.h"
#include "base/crypto.h"
#include "bench/bench_util.h"
#include "orvel-drive/client/core/detector/detector.h"
#include "orvel-drive/client/core/detector/ledger.h"
#include "orvel-drive/client/core/detector/osfs.h"

namespace {

using namespace orveldrive;
using Steady = std::chrono::steady_clock;

constexpr int64_t kFileSize = int64_t{1} << 30;  // exactly the default upload limit

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// The first word of cmd's output.
std::string Output(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) bench::Check(base::NewError("popen " + cmd));
  char buf[128] = {};
  std::string out = fgets(buf, sizeof buf, p) ? std::string(buf) : "";
  if (::pclose(p) != 0) bench::Check(base::NewError("failed: " + cmd));
  return out.substr(0, out.find(' '));
}

void BM_InspectModifiedFile(benchmark::State& state) {
  bench::TempLedger ledger("detector-bench");
  std::string root = ledger.dir.File("vol");
  std::string file = root + "/big.bin";
  std::filesystem::create_directories(root);
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 131) ^ (i >> 9));
    for (int64_t written = 0; written < kFileSize; written += int64_t(block.size())) {
      block[0] = char(written >> 20);
      out.write(block.data(), std::streamsize(block.size()));
    }
  }
  // The ledger knows an older, smaller version of the file.
  auto pool = ledger.db->SQL();
  auto r = pool.Exec(
      "INSERT INTO file_index(volume_id, logical_path, local_path, kind, size, local_mtime_ns, local_hash, state, "
      "remote_version_id, updated_at) VALUES ('vol', 'big.bin', ?, 'file', 1, 1, 'old', 'clean', 'v1', 1)",
      {file});
  bench::Check(r.error());

  detector::OSFS osfs;
  auto mapper = pathmap::NewMapper("vol", root);
  detector::MapperPaths paths(mapper);
  detector::LedgerFileIndex index{dao::FileIndexDAO(*ledger.db)};
  detector::LedgerUploads uploads{dao::PendingUploadDAO(*ledger.db)};
  detector::LedgerMoveSources moves{dao::PendingMoveSourceDAO(*ledger.db)};
  detector::LedgerApplies applies{dao::PendingApplyDAO(*ledger.db)};
  detector::UUIDGen ids;
  auto det = detector::Detector::NewWithMoves("vol", osfs, index, uploads, moves, paths, &applies, ids, nullptr);
  model::PendingScan scan;
  scan.VolumeID = "vol";
  scan.LocalPath = file;

  std::string sha = "sha256sum " + file;
  const std::string want = Output(sha);  // also fills the page cache
  double inspect_s = 0, reference_s = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    detector::InspectResult got = det->Inspect(scan, base::UnixMillis(base::SystemClock().Now()));
    auto t1 = Steady::now();
    bench::Check(got.err);
    if (got.kind != detector::ChangeKind::kModified) bench::Check(base::NewError("not classified as modified"));
    benchmark::DoNotOptimize(Output(sha));
    auto t2 = Steady::now();
    inspect_s += Seconds(t1 - t0);
    reference_s += Seconds(t2 - t1);
  }
  auto hash = pool.QueryRow("SELECT local_hash FROM pending_uploads WHERE logical_path = 'big.bin'");
  bench::Check(hash.error());
  if (hash->Text(0) != want) bench::Check(base::NewError("hash differs from sha256sum's"));
  state.counters["inspect_s"] = inspect_s;
  state.counters["sha256sum_s"] = reference_s;
  state.counters["throughput_vs_sha256sum"] = reference_s / inspect_s;
}
BENCHMARK(BM_InspectModifiedFile)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
