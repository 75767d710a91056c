// Header-mode signatures of the object storage client against their bare
// cryptography: one SHA-256 of a text as long as the canonical request and
// five HMAC-SHA256 (four for the key, one over a text as long as the
// string to sign) through base/crypto, measured in the same run. The
// counter "vs_reference" is our rate over the reference's (1 = nothing but
// the hashing); the client must stay at 0.3 or above.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "zorb/signer.h"

namespace {

zorb::Request TypicalPut() {
  zorb::Request r;
  r.method = "PUT";
  r.scheme = "https";
  r.host = "bucket-1.zorb-cn-beijing.orvel-storage.test";
  r.path = "/volumes/42/docs/quarterly report 2026 (final).docx";
  r.header.Set("Content-Type", "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  r.header.Set("User-Agent", "orvel-zorb-sdk-cpp/v2.9.6 (linux/amd64;gcc12.2.0)");
  r.header.Set("Content-Length", "183421");
  r.header.Set("X-Zorb-Forbid-Overwrite", "false");
  r.header.Set("X-Zorb-If-Match", "\"9f2c1a0b3d4e5f60-000000000002cc7d\"");
  r.header.Set("X-Zorb-Meta-Author", "user-1001");
  r.header.Set("X-Zorb-Meta-Client-Op-Id", "3f1c9b2e-7a4d-4e1f-9c0b-5d6e7f8a9b0c");
  return r;
}

template <class F>
double RatePerSecond(F&& f, int n) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return n / d.count();
}

void BM_SignHeader(benchmark::State& state) {
  auto creds = std::make_shared<zorb::StaticCredentials>(
      zorb::Credential{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "session-token-value"});
  base::FakeClock clock;
  zorb::SignV4 signer(creds, "cn-beijing", &clock);
  zorb::Request req = TypicalPut();
  zorb::SignedParts parts;
  signer.SignHeader(req, &parts);
  const std::string canonical(parts.canonical_request.size(), 'c');
  const std::string to_sign(parts.string_to_sign.size(), 's');

  auto ours = [&] { benchmark::DoNotOptimize(signer.SignHeader(req)); };
  auto reference = [&] {
    benchmark::DoNotOptimize(base::Sha256(canonical));
    base::Sha256Digest k = base::HmacSha256("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20261215");
    auto view = [](const base::Sha256Digest& d) { return std::string_view(reinterpret_cast<const char*>(d.data()), 32); };
    k = base::HmacSha256(view(k), "cn-beijing");
    k = base::HmacSha256(view(k), "zorb");
    k = base::HmacSha256(view(k), "request");
    benchmark::DoNotOptimize(base::HmacSha256(view(k), to_sign));
  };
  constexpr int kBatch = 2000;
  double ours_rate = 0, ref_rate = 0;
  for (auto _ : state) {
    ref_rate += RatePerSecond(reference, kBatch);
    ours_rate += RatePerSecond(ours, kBatch);
  }
  state.counters["signatures_per_s"] = ours_rate / double(state.iterations());
  state.counters["reference_per_s"] = ref_rate / double(state.iterations());
  state.counters["vs_reference"] = ours_rate / ref_rate;
}
BENCHMARK(BM_SignHeader)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
