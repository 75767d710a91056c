// A 256 MiB GET and a 256 MiB PUT with the curl program through the S3
// front (over the proxy's components, the observed zorb transport and the
// fake object storage) against curl moving the same bytes straight to or
// from the fake storage with a presigned URL, in the same run. Each
// iteration times one transfer of each kind, in alternating order; the
// counter "vs_direct" is the direct time over the front's summed over the
// iterations (1 = no cost for the front), "vs_direct_median" the median of
// the iterations' ratios, which one transfer disturbed by the rest of a
// loaded machine does not move. With repetitions, the aggregates give the
// mean and median of both across the repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/curl_util.h"
#include "testing/fake_zorb/fake_zorb.h"
#include "testing/s3_front_host/front_host.h"

namespace {

constexpr unsigned long long kSize = 256ull << 20;

s3_front_host::FrontHost& TheHost() {
  static s3_front_host::FrontHost* host = [] {
    base::json state = {{"volumes", {{{"id", 7}, {"name", "docs"}, {"prefix", "vol7"},
                                      {"generated", {{"big.bin", kSize}}}}}}};
    auto h = s3_front_host::FrontHost::Start(state);
    if (!h.ok()) {
      std::fprintf(stderr, "s3_front_bench: %s\n", h.error().text().c_str());
      std::abort();
    }
    return h->release();
  }();
  return *host;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Times curl with front_args against curl with direct_args, once each per
// iteration (the front first in even iterations, the direct transfer
// first in odd ones), moving kSize bytes (size_field as CurlSeconds reads
// it).
void RunAgainstDirect(benchmark::State& state, const std::vector<std::string>& front_args,
                      const std::vector<std::string>& direct_args, const char* size_field) {
  double front_total = 0, direct_total = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    double f = 0, d = 0;
    if (ratios.size() % 2 == 0) {
      f = orveldrive::bench::CurlSeconds(front_args, size_field, kSize);
      d = orveldrive::bench::CurlSeconds(direct_args, size_field, kSize);
    } else {
      d = orveldrive::bench::CurlSeconds(direct_args, size_field, kSize);
      f = orveldrive::bench::CurlSeconds(front_args, size_field, kSize);
    }
    state.SetIterationTime(f);
    front_total += f;
    direct_total += d;
    ratios.push_back(d / f);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kSize));
  state.counters["vs_direct"] = direct_total / front_total;
  state.counters["vs_direct_median"] = Median(ratios);
  state.counters["direct_MiB/s"] = double(state.iterations() * (kSize >> 20)) / direct_total;
}

void BM_S3FrontGet256MiB(benchmark::State& state) {
  auto& host = TheHost();
  RunAgainstDirect(state, {"http://127.0.0.1:" + std::to_string(host.port()) + "/docs/big.bin"},
                   {host.zorb().Presign("GET", s3_front_host::FrontHost::kBucket, "vol7/big.bin")}, "size_download");
}

BENCHMARK(BM_S3FrontGet256MiB)->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);

// Where the upload's source file and the stored objects go: a memory file
// system when there is room for them, so that the page cache's write-back
// to a disk shared with the rest of the machine does not stall either
// transfer at random; else the temporary folder.
std::filesystem::path PutDir() {
  std::error_code ec;
  const std::filesystem::path shm = "/dev/shm";
  auto space = std::filesystem::space(shm, ec);
  const auto base = !ec && space.available >= 4 * kSize ? shm : std::filesystem::temp_directory_path();
  return base / ("s3_front_bench." + std::to_string(getpid()));
}

// Uploads keep their bytes in files: a host of its own with a folder.
struct PutWorld {
  std::filesystem::path dir;
  std::string file;
  std::unique_ptr<s3_front_host::FrontHost> host;

  PutWorld() {
    dir = PutDir();
    std::filesystem::create_directories(dir / "zorb");
    file = (dir / "upload.bin").string();
    std::ofstream out(file, std::ios::binary);
    const std::string chunk(1 << 20, 'x');
    for (unsigned long long i = 0; i < (kSize >> 20); ++i) out.write(chunk.data(), std::streamsize(chunk.size()));
    base::json state = {{"volumes", {{{"id", 7}, {"name", "docs"}, {"prefix", "vol7"}}}}};
    auto h = s3_front_host::FrontHost::Start(state, {.zorb_dir = (dir / "zorb").string()});
    if (!h.ok()) {
      std::fprintf(stderr, "s3_front_bench: %s\n", h.error().text().c_str());
      std::abort();
    }
    host = std::move(*h);
  }
  ~PutWorld() {
    host.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_S3FrontPut256MiB(benchmark::State& state) {
  PutWorld world;
  RunAgainstDirect(
      state, {"-T", world.file, "http://127.0.0.1:" + std::to_string(world.host->port()) + "/docs/up.bin"},
      {"-T", world.file, world.host->zorb().Presign("PUT", s3_front_host::FrontHost::kBucket, "vol7/direct.bin")},
      "size_upload");
}

BENCHMARK(BM_S3FrontPut256MiB)->UseManualTime()->Iterations(7)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
