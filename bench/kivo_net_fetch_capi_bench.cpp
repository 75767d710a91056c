// Fetches through the library's C interface (KivoNet_fetch, the whole layer
// chain and the engine backend) next to the reference measured in the same
// run against the same nginx: the engine binding's SendRaw alone, and the
// curl tool. Small GETs with 16 in flight (compare items_per_second: 16
// threads each waiting for one SendRaw at a time, a window of 16 fetches
// refilled from on_complete) and one 64 MiB download (compare
// bytes_per_second). Run with --benchmark_repetitions on a loaded machine.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "kivo_net/engine/client.h"
#include "kivo_net/kivo_net.h"
#include "testing/loopback_http/nginx.h"

namespace {

constexpr int kInFlight = 16;
constexpr int kPerThread = 25;
constexpr size_t kBig = 64u << 20;

struct Setup {
  std::unique_ptr<loopback_http::Nginx> nginx;
  std::string small_url, big_url;
};

Setup& Peers() {
  static Setup* s = [] {
    auto* out = new Setup;
    auto dir = std::filesystem::temp_directory_path() / ("kivo-fetch-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string big = (dir / "big64.bin").string();
    {
      std::ofstream f(big, std::ios::binary);
      std::string block(1 << 20, 'x');
      for (size_t i = 0; i < kBig / block.size(); ++i) f << block;
    }
    loopback_http::NginxOptions o;
    o.plain = true;
    o.files = {{"big64.bin", big}};
    std::string why;
    out->nginx = loopback_http::Nginx::Start(&why, o);
    if (!out->nginx) {
      std::fprintf(stderr, "nginx: %s\n", why.c_str());
      std::abort();
    }
    std::string base = "http://127.0.0.1:" + std::to_string(out->nginx->plain_port());
    out->small_url = base + "/hello.txt";
    out->big_url = base + "/big64.bin";
    InitConfig c{};
    c.tarvex_params.domain_httpdns = "dns.invalid";
    c.tarvex_params.domain_netlog = "log.invalid";
    c.tarvex_params.app_id = "0";
    c.tarvex_params.device_id = "bench";
    c.tarvex_params.zelk_host_first = "";
    std::string storage = (dir / "store").string();
    c.storage_path = storage.c_str();
    c.enable_http2 = true;
    char* err = KivoNet_init(nullptr, &c);
    if (err) std::abort();
    return out;
  }();
  return *s;
}

// ---- the reference: SendRaw of the engine binding ----

size_t SendRawGet(const std::string& url) {
  namespace eng = kivo_net::engine;
  eng::RequestHead head;
  head.url = url;
  auto f = eng::GlobalClient::Get().SendRaw(url.c_str(), eng::RequestParams::FromHead(head), false,
                                            eng::Body::Full(std::nullopt), std::nullopt);
  if (!f.ok()) std::abort();
  auto resp = f->Wait(base::Context::Background());
  if (!resp.ok()) std::abort();
  size_t n = 0;
  for (;;) {
    auto fr = resp->body.NextFrame(base::Context::Background());
    if (fr.kind != eng::Body::FrameKind::kData) break;
    n += fr.data.size();
  }
  return n;
}

// ---- the library: one KivoNet_fetch, waited for ----

struct Wait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  size_t bytes = 0;
  int32_t code = 0;
  static void OnData(void* ud, const uint8_t*, uint32_t n) { static_cast<Wait*>(ud)->bytes += n; }
  static void OnComplete(void* ud, const FetchResult* r) {
    auto* w = static_cast<Wait*>(ud);
    std::lock_guard l(w->mu);
    w->code = r->code;
    w->done = true;
    w->cv.notify_all();
  }
};

size_t FetchGet(const std::string& url) {
  Wait w;
  FetchRequest r{};
  r.method = "GET";
  r.url = url.c_str();
  r.on_data = &Wait::OnData;
  r.on_complete = &Wait::OnComplete;
  r.user_data = &w;
  r.follow_redirect = 1;
  if (KivoNet_fetch(&r) != nullptr) std::abort();
  std::unique_lock l(w.mu);
  w.cv.wait(l, [&] { return w.done; });
  if (w.code != 0) std::abort();
  return w.bytes;
}

// kTotal small GETs with kInFlight outstanding: each completion starts the
// next fetch from its callback, the way an asynchronous host keeps a window
// open.
struct Window {
  std::mutex mu;
  std::condition_variable cv;
  const std::string* url = nullptr;
  int to_start = 0;
  int running = 0;
  bool failed = false;

  void StartOne() {
    FetchRequest r{};
    r.method = "GET";
    r.url = url->c_str();
    r.on_complete = &Window::OnComplete;
    r.user_data = this;
    r.follow_redirect = 1;
    if (KivoNet_fetch(&r) != nullptr) std::abort();
  }
  static void OnComplete(void* ud, const FetchResult* r) {
    auto* w = static_cast<Window*>(ud);
    bool next;
    {
      std::lock_guard l(w->mu);
      if (r->code != 0) w->failed = true;
      next = w->to_start > 0;
      if (next) {
        --w->to_start;
      } else if (--w->running == 0) {
        w->cv.notify_all();
      }
    }
    if (next) w->StartOne();
  }
  void Run(const std::string& u, int total) {
    url = &u;
    {
      std::lock_guard l(mu);
      to_start = total - kInFlight;
      running = kInFlight;
    }
    for (int i = 0; i < kInFlight; ++i) StartOne();
    std::unique_lock l(mu);
    cv.wait(l, [&] { return running == 0; });
    if (failed) std::abort();
  }
};

size_t CurlGet(const std::string& url) {
  std::string cmd = "curl -s -o /dev/null " + url;
  if (std::system(cmd.c_str()) != 0) std::abort();
  return 0;
}

template <size_t (*Get)(const std::string&)>
void SmallGets(benchmark::State& state) {
  const std::string url = Peers().small_url;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kInFlight; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) benchmark::DoNotOptimize(Get(url));
      });
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kInFlight * kPerThread);
}

template <size_t (*Get)(const std::string&)>
void Download(benchmark::State& state) {
  const std::string url = Peers().big_url;
  for (auto _ : state) benchmark::DoNotOptimize(Get(url));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void BM_SendRawSmallGets16(benchmark::State& s) { SmallGets<SendRawGet>(s); }
void BM_FetchSmallGets16(benchmark::State& state) {
  const std::string url = Peers().small_url;
  for (auto _ : state) {
    Window w;
    w.Run(url, kInFlight * kPerThread);
  }
  state.SetItemsProcessed(state.iterations() * kInFlight * kPerThread);
}
void BM_SendRawDownload64MiB(benchmark::State& s) { Download<SendRawGet>(s); }
void BM_FetchDownload64MiB(benchmark::State& s) { Download<FetchGet>(s); }
void BM_CurlDownload64MiB(benchmark::State& s) { Download<CurlGet>(s); }
BENCHMARK(BM_SendRawSmallGets16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FetchSmallGets16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendRawDownload64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FetchDownload64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlDownload64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
