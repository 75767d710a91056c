// A 64 MiB response body in 16 KiB chunks read through the fetch stack's
// body wrappers (whole-exchange and idle time-outs, trace), next to the
// reference: the same body read bare. Compare the two MiB/s figures.
#include <benchmark/benchmark.h>

#include <string>

#include "kivo_net/fetch/trace.h"

namespace {

constexpr size_t kChunk = 16 * 1024;
constexpr size_t kChunks = 64 * 1024 * 1024 / kChunk;
const fetch::Waker kNoWake = [] {};

class Chunks : public fetch::BodySource {
 public:
  explicit Chunks(const std::string& chunk) : chunk_(chunk) {}
  fetch::Frame Poll(const fetch::Waker&) override {
    if (left_ == 0) return fetch::Frame::End();
    --left_;
    return fetch::Frame::Data(chunk_);
  }

 private:
  const std::string& chunk_;
  size_t left_ = kChunks;
};

const std::string& ChunkData() {
  static const std::string c(kChunk, 'x');
  return c;
}

size_t Drain(fetch::Body& body) {
  size_t n = 0;
  for (;;) {
    fetch::Frame f = body.PollFrame(kNoWake);
    if (f.kind != fetch::Frame::kData) return n;
    n += f.data.size();
    benchmark::DoNotOptimize(f.data.data());
  }
}

void BM_BareBody(benchmark::State& state) {
  for (auto _ : state) {
    fetch::Body body = fetch::Body::WrapStream(std::make_unique<Chunks>(ChunkData()), false, 0);
    benchmark::DoNotOptimize(Drain(body));
  }
  state.SetBytesProcessed(state.iterations() * kChunk * kChunks);
}
BENCHMARK(BM_BareBody)->Unit(benchmark::kMillisecond);

void BM_WrappedBody(benchmark::State& state) {
  base::Clock& clock = base::SystemClock();
  fetch::Service inner = [](fetch::Request) {
    fetch::Response resp;
    resp.body = fetch::Body::WrapStream(std::make_unique<Chunks>(ChunkData()), false, 0);
    return fetch::Ready(std::move(resp));
  };
  fetch::Service svc = fetch::TraceLayer(fetch::CustomTimeoutLayer(fetch::DynamicTimeoutLayer(inner, clock), clock), clock);
  for (auto _ : state) {
    fetch::Request req;
    req.url = boost::urls::url("http://bench.example/");
    auto f = svc(std::move(req));
    auto r = f->Poll(kNoWake);
    if (!r || !r->ok()) {
      state.SkipWithError("no response");
      return;
    }
    benchmark::DoNotOptimize(Drain(r->value().body));
  }
  state.SetBytesProcessed(state.iterations() * kChunk * kChunks);
}
BENCHMARK(BM_WrappedBody)->Unit(benchmark::kMillisecond);

}  // namespace
