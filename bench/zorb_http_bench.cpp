// The object storage client's HTTP/1.1 client (zorb/http) fetching one
// 256 MiB file from nginx over TLS, against the curl program fetching the
// same URL over HTTP/1.1 in the same run. The counter "vs_curl" is curl's
// time over ours (1 = as fast as curl); both discard the bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "base/crypto.h"
#include "testing/fakehttp/process.h"
#include "testing/loopback_http/nginx.h"
#include "zorb/http/client.h"

namespace {

constexpr uint64_t kSize = uint64_t(256) << 20;
using Steady = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "zorb_http_bench: %s\n", why.c_str());
  std::abort();
}

std::string Pem(const std::string& der) {
  std::string b64 = base::Base64Encode(der), pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

struct World {
  std::string dir, file, ca_file, ca_pem, url;
  std::unique_ptr<loopback_http::Nginx> nginx;

  World() {
    dir = (std::filesystem::temp_directory_path() / "zorb-http-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) Fail("mkdtemp");
    file = dir + "/big.bin";
    std::string data(kSize, '\0');
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    std::ofstream(file, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    std::string why;
    nginx = loopback_http::Nginx::Start(&why, {false, {{"big256.bin", file}}});
    if (!nginx) Fail(why);
    ca_pem = Pem(nginx->cert_der());
    ca_file = dir + "/ca.pem";
    std::ofstream(ca_file) << ca_pem;
    url = "https://127.0.0.1:" + std::to_string(nginx->h1_port()) + "/big256.bin";
  }
  ~World() {
    nginx.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

double CurlSeconds(const World& w) {
  auto r = fakehttp::RunProgram({"curl", "-s", "--http1.1", "--cacert", w.ca_file, "-o", "/dev/null", "-w",
                                 "%{http_code} %{time_total} %{size_download}", w.url});
  if (!r.ok() || r->exit_code != 0) Fail("curl failed: " + (r.ok() ? r->err : r.error().text()));
  int code = 0;
  double seconds = 0;
  unsigned long long bytes = 0;
  if (std::sscanf(r->out.c_str(), "%d %lf %llu", &code, &seconds, &bytes) != 3 || code != 200 || bytes != kSize)
    Fail("unexpected curl result: " + r->out);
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
  if (!resp) Fail(resp.error().text());
  std::vector<char> buf(256 << 10);
  uint64_t total = 0;
  for (;;) {
    base::IOResult r = resp->body->Read(buf.data(), buf.size());
    total += r.n;
    if (r.err) {
      if (!base::Is(r.err, base::ErrEOF)) Fail(r.err.text());
      break;
    }
  }
  if (resp->status_code != 200 || total != kSize) Fail("short answer");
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
  state.SetBytesProcessed(int64_t(state.iterations() * kSize));
  state.counters["vs_curl"] = curl / ours;
  state.counters["curl_MiB/s"] = double(state.iterations() * (kSize >> 20)) / curl;
}
BENCHMARK(BM_HttpClientGet256MiBOverTLS)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
