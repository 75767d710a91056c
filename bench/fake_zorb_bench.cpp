// The fake object storage moving one 256 MiB object with the curl program,
// against nginx moving the same bytes in the same run: a GET of the file,
// and a PUT that nginx reads and drops. The counter "vs_nginx" is nginx's
// time over the fake's (1 = as fast as nginx); later benchmarks of our
// client against the fake need the fake well above half of nginx's rate.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "bench/curl_util.h"
#include "base/text.h"
#include "testing/fake_zorb/fake_zorb.h"
#include "testing/fakehttp/process.h"
#include "testing/loopback_http/nginx.h"

namespace {

constexpr uint64_t kSize = uint64_t(256) << 20;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "fake_zorb_bench: %s\n", why.c_str());
  std::abort();
}

struct World {
  std::string dir;
  std::string file;
  std::unique_ptr<loopback_http::Nginx> nginx;
  std::unique_ptr<fake_zorb::Server> fake;

  World() {
    dir = (std::filesystem::temp_directory_path() / "fake-zorb-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) Fail("mkdtemp");
    file = dir + "/object.bin";
    std::string data(kSize, '\0');
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    std::ofstream(file, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    std::string why;
    nginx = loopback_http::Nginx::Start(&why, {true, {{"object.bin", file}}});
    if (!nginx) Fail(why);
    fake_zorb::Options o;
    o.buckets = {"b"};
    auto s = fake_zorb::Server::Start(std::move(o));
    if (!s.ok()) Fail(s.error().text());
    fake = std::move(*s);
    if (!fake->Seed("b", "object.bin", std::move(data)).ok()) Fail("seed");
  }
  ~World() {
    fake.reset();
    nginx.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string Presign(const std::string& method, const std::string& key) const {
    return fake->Presign(method, "b", key);
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

double Curl(std::vector<std::string> args, const char* size_field) {
  return orveldrive::bench::CurlSeconds(std::move(args), size_field, kSize);
}

void Run(benchmark::State& state, bool put) {
  World& w = TheWorld();
  std::string nginx = "http://127.0.0.1:" + std::to_string(w.nginx->plain_port());
  double fake_total = 0, nginx_total = 0;
  for (auto _ : state) {
    double f, n;
    if (put) {
      f = Curl({"-T", w.file, w.Presign("PUT", "upload.bin")}, "size_upload");
      n = Curl({"-T", w.file, nginx + "/discard"}, "size_upload");
      // Drop what was stored, so that the runs do not pile up in memory.
      auto del = fakehttp::RunProgram({"curl", "-s", "-X", "DELETE", w.Presign("DELETE", "upload.bin")});
      if (!del.ok() || del->exit_code != 0 || !w.fake->Versions("b", "upload.bin").empty()) Fail("delete failed");
    } else {
      f = Curl({w.Presign("GET", "object.bin")}, "size_download");
      n = Curl({nginx + "/object.bin"}, "size_download");
    }
    state.SetIterationTime(f);
    fake_total += f;
    nginx_total += n;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kSize));
  state.counters["vs_nginx"] = nginx_total / fake_total;
  state.counters["nginx_MiB/s"] = double(state.iterations() * (kSize >> 20)) / nginx_total;
}

void BM_FakeZorbGet256MiB(benchmark::State& state) { Run(state, false); }
void BM_FakeZorbPut256MiB(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_FakeZorbGet256MiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FakeZorbPut256MiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
