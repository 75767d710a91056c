// A 256 MiB GET and a 256 MiB PUT with the curl program through the S3
// front (over the proxy's components, the observed zorb transport and the
// fake object storage) against curl moving the same bytes straight to or
// from the fake storage with a presigned URL, in the same run. The counter
// "vs_direct" is the direct time over the front's (1 = no cost for the
// front).
#include <benchmark/benchmark.h>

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

// Times curl with front_args against curl with direct_args, once each per
// iteration, moving kSize bytes (size_field as CurlSeconds reads it).
void RunAgainstDirect(benchmark::State& state, const std::vector<std::string>& front_args,
                      const std::vector<std::string>& direct_args, const char* size_field) {
  double front_total = 0, direct_total = 0;
  for (auto _ : state) {
    double f = orveldrive::bench::CurlSeconds(front_args, size_field, kSize);
    double d = orveldrive::bench::CurlSeconds(direct_args, size_field, kSize);
    state.SetIterationTime(f);
    front_total += f;
    direct_total += d;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kSize));
  state.counters["vs_direct"] = direct_total / front_total;
  state.counters["direct_MiB/s"] = double(state.iterations() * (kSize >> 20)) / direct_total;
}

void BM_S3FrontGet256MiB(benchmark::State& state) {
  auto& host = TheHost();
  RunAgainstDirect(state, {"http://127.0.0.1:" + std::to_string(host.port()) + "/docs/big.bin"},
                   {host.zorb().Presign("GET", s3_front_host::FrontHost::kBucket, "vol7/big.bin")}, "size_download");
}

BENCHMARK(BM_S3FrontGet256MiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Uploads keep their bytes in files: a host of its own with a folder.
struct PutWorld {
  std::filesystem::path dir;
  std::string file;
  std::unique_ptr<s3_front_host::FrontHost> host;

  PutWorld() {
    dir = std::filesystem::temp_directory_path() / ("s3_front_bench." + std::to_string(getpid()));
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

BENCHMARK(BM_S3FrontPut256MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
