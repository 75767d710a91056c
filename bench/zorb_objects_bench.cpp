// A whole-object GET of 256 MiB over TLS through the object operations
// (GetObjectV2: signing, the default transport, the answer's metadata and
// the CRC-64 check at the end of the body) against the same download
// through the bare HTTP client (zorb/http) in the same run. nginx serves the
// file under the bucket's path with the object's checksum header. The
// counter "vs_http" is the HTTP client's time over ours (1 = no cost).
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/tls_download_fixture.h"
#include "zorb/client.h"
#include "zorb/http/client.h"
#include "zorb/objects.h"
#include "zorb/signer.h"
#include "zorb/transport.h"

namespace {

using Steady = std::chrono::steady_clock;
using bench::FailDownload;
using bench::kDownloadSize;

struct World : bench::TlsDownloadWorld {
  World() : TlsDownloadWorld("b-1/big256.bin", {{"X-Zorb-Hash-Crc64ecma", "{crc64}"}}) {}
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

// One fetch on a fresh client (a new connection and handshake).
double HttpSeconds(const World& w) {
  auto t0 = Steady::now();
  zorb::http::Options o;
  o.tls.root_cas = {w.ca_pem};
  zorb::http::Client client(o);
  zorb::http::Request req;
  req.url = w.Origin() + "/b-1/big256.bin";
  auto resp = client.Do(base::Context::Background(), req);
  if (!resp) FailDownload(resp.error().text());
  if (resp->status_code != 200) FailDownload("status " + std::to_string(resp->status_code));
  bench::DrainDownload(*resp->body);
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

// The same through a fresh object storage client and its default transport.
double ObjectSeconds(const World& w) {
  auto t0 = Steady::now();
  zorb::TransportConfig config;
  config.root_cas = {w.ca_pem};
  auto c = zorb::NewClientV2(w.Origin(), {zorb::WithRegion("zorb-local"),
                                          zorb::WithCredentials(std::make_shared<zorb::StaticCredentials>(
                                              zorb::Credential{"bench-access-key", "bench-secret-key", ""})),
                                          zorb::WithTransport(zorb::NewDefaultTransport(config))});
  if (!c.ok()) FailDownload(c.error().text());
  zorb::GetObjectV2Input in;
  in.bucket = "b-1";
  in.key = "big256.bin";
  auto g = (*c)->GetObjectV2(base::Context::Background(), in);
  if (!g.ok()) FailDownload(g.error().text());
  if (g->meta.hash_crc64ecma != w.crc64) FailDownload("no checksum in the answer");
  bench::DrainDownload(*g->content);
  (void)g->content->Close();
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

void BM_GetObjectV2Get256MiBOverTLS(benchmark::State& state) {
  World& w = TheWorld();
  double ours = 0, http = 0;
  for (auto _ : state) {
    double o = ObjectSeconds(w);
    double h = HttpSeconds(w);
    state.SetIterationTime(o);
    ours += o;
    http += h;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kDownloadSize));
  state.counters["vs_http"] = http / ours;
  state.counters["http_MiB/s"] = double(state.iterations() * (kDownloadSize >> 20)) / http;
}
BENCHMARK(BM_GetObjectV2Get256MiBOverTLS)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
