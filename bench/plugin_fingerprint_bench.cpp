// The request fingerprint of the instance coordinator against a reference
// measured in the same run, alternating so that load changes meet both:
//
// - BM_FingerprintVsJsonParseDump: RequestFingerprint of 1 MiB of tools/call
//   params (nested objects, arrays, numbers and escaped strings, members out
//   of order) next to nlohmann::json::parse plus dump() of the same text.
//   Counter ratio = reference seconds / fingerprint seconds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "orvel-daemon/internal/plugin/hosting.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Params(size_t bytes) {
  std::string s = R"({"name":"search","arguments":{"rows":[)";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i) s += ',';
    s += R"({"zeta":)" + std::to_string(i) + R"(,"alpha":"row <)" + std::to_string(i) +
         R"(> & \"quoted\" \u00e9","mid":[1.5,-2e3,true,null],"beta":{"y":)" + std::to_string(i * 7) +
         R"(,"x":"text"}})";
  }
  s += "]}}";
  return s;
}

void BM_FingerprintVsJsonParseDump(benchmark::State& state) {
  const std::string params = Params(1 << 20);
  Clock::duration ref_t{}, fp_t{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(base::json::parse(params).dump());
    auto t1 = Clock::now();
    auto fp = orveldaemon::plugin::RequestFingerprint("tools/call", params);
    if (!fp.ok()) {
      fprintf(stderr, "%s\n", fp.error().text().c_str());
      abort();
    }
    benchmark::DoNotOptimize(*fp);
    auto t2 = Clock::now();
    ref_t += t1 - t0;
    fp_t += t2 - t1;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(params.size()));
  state.counters["ratio"] = std::chrono::duration<double>(ref_t) / std::chrono::duration<double>(fp_t);
}

BENCHMARK(BM_FingerprintVsJsonParseDump)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
