// The object storage client's HTTP/1.1 client (zorb/http) fetching one
// 256 MiB file from nginx over TLS, against the curl program fetching the
// same URL over HTTP/1.1 in the same run. The counter "vs_curl" is curl's
// time over ours (1 = as fast as curl); both discard the bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "bench/tls_download_fixture.h"
#include "testing/fakehttp/process.h"
#include "zorb/http/client.h"

namespace {

using Steady = std::chrono::steady_clock;
using bench::FailDownload;
using bench::kDownloadSize;

struct World : bench::TlsDownloadWorld {
  std::string url;
  World() : TlsDownloadWorld("big256.bin"), url(Origin() + "/big256.bin") {}
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

double CurlSeconds(const World& w) {
  auto r = fakehttp::RunProgram({"curl", "-s", "--http1.1", "--cacert", w.ca_file, "-o", "/dev/null", "-w",
                                 "%{http_code} %{time_total} %{size_download}", w.url});
  if (!r.ok() || r->exit_code != 0) FailDownload("curl failed: " + (r.ok() ? r->err : r.error().text()));
  int code = 0;
  double seconds = 0;
  unsigned long long bytes = 0;
  if (std::sscanf(r->out.c_str(), "%d %lf %llu", &code, &seconds, &bytes) != 3 || code != 200 ||
      bytes != kDownloadSize)
    FailDownload("unexpected curl result: " + r->out);
  return seconds;
}

// One fetch on a fresh client (a new connection and handshake, as curl's).
double ClientSeconds(const World& w) {
  auto t0 = Steady::now();
  zorb::http::Options o;
  o.tls.root_cas = {w.ca_pem};
  zorb::http::Client client(o);
  zorb::http::Request req;
  req.url = w.url;
  auto resp = client.Do(base::Context::Background(), req);
  if (!resp) FailDownload(resp.error().text());
  if (resp->status_code != 200) FailDownload("status " + std::to_string(resp->status_code));
  bench::DrainDownload(*resp->body);
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

void BM_HttpClientGet256MiBOverTLS(benchmark::State& state) {
  World& w = TheWorld();
  double ours = 0, curl = 0;
  for (auto _ : state) {
    double o = ClientSeconds(w);
    double c = CurlSeconds(w);
    state.SetIterationTime(o);
    ours += o;
    curl += c;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kDownloadSize));
  state.counters["vs_curl"] = curl / ours;
  state.counters["curl_MiB/s"] = double(state.iterations() * (kDownloadSize >> 20)) / curl;
}
BENCHMARK(BM_HttpClientGet256MiBOverTLS)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
