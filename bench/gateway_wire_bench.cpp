// Gateway wire formats: fragment encoding against a memcpy of the same
// bytes into a fresh buffer, frame and fragment decoding of 1 MiB against
// that memcpy, and strict message decoding against nlohmann::json::parse.
// A counting allocator reports allocations per operation ("allocs").
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/internal/messagechannel/fragment.h"
#include "orvel-daemon/internal/velmora/frame.h"

namespace {
std::atomic<int64_t> g_allocs{0};
}  // namespace

// The replacement pair below allocates with malloc and frees with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace orveldaemon;

void CountAllocs(benchmark::State& state, int64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}

messagechannel::Fragment MakeFragment(const std::string& data) {
  messagechannel::Fragment f;
  f.index = 3;
  f.count = 32;
  f.total_bytes = data.size() * 32;
  f.sha256 = base::Sha256(data);
  f.message_bytes = f.total_bytes;
  f.data = data;
  f.return_kind = 1;
  f.return_key = "request-42";
  f.has_return_kind = f.has_return_key = true;
  return f;
}

void BM_MemcpyFresh(benchmark::State& state) {
  const std::string src(static_cast<size_t>(state.range(0)), 'x');
  const int64_t before = g_allocs.load();
  for (auto _ : state) {
    std::string dst;
    dst.resize(src.size());
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  CountAllocs(state, before);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MemcpyFresh)->Arg(512 << 10)->Arg(1 << 20);

void BM_EncodeFragment(benchmark::State& state) {
  const std::string data(512 << 10, 'd');
  const messagechannel::Fragment f = MakeFragment(data);
  const int64_t before = g_allocs.load();
  for (auto _ : state) {
    std::string enc = messagechannel::EncodeFragment(f);
    benchmark::DoNotOptimize(enc.data());
  }
  CountAllocs(state, before);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_EncodeFragment);

void BM_DecodeFragment(benchmark::State& state) {
  const std::string data((1 << 20) - 200, 'd');
  const std::string enc = messagechannel::EncodeFragment(MakeFragment(data));
  const int64_t before = g_allocs.load();
  for (auto _ : state) {
    auto f = messagechannel::DecodeFragment(enc);
    benchmark::DoNotOptimize(f);
  }
  CountAllocs(state, before);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(enc.size()));
}
BENCHMARK(BM_DecodeFragment);

void BM_DecodeFrame(benchmark::State& state) {
  const std::string payload((1 << 20) - 200, 'p');
  velmora::Frame f;
  const velmora::Envelope env = velmora::DaemonEnvelope();
  f.seq_id = 12345;
  f.log_id = 1700000000000000000;
  f.service = env.service;
  f.method = env.method;
  f.payload_type = env.payload_type;
  f.payload_encoding = env.payload_encoding;
  f.has_payload = true;
  f.payload = payload;
  const std::string enc = velmora::Marshal(f);
  velmora::Frame out;
  // Reserve the strings once: the decoder's copies of the short envelope
  // texts then fit in place.
  (void)velmora::Unmarshal(enc, &out);
  const int64_t before = g_allocs.load();
  for (auto _ : state) {
    base::Error err = velmora::Unmarshal(enc, &out);
    benchmark::DoNotOptimize(err);
  }
  CountAllocs(state, before);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(enc.size()));
}
BENCHMARK(BM_DecodeFrame);

std::string MessageText() {
  std::string s = R"({"jsonrpc":"2.0","id":"r-1","method":"fs/write","params":{"items":[)";
  for (int i = 0; s.size() < (1 << 20); ++i) {
    if (i) s += ',';
    s += R"({"path":"/Users/a/project/src/file)" + std::to_string(i) + R"(.txt","size":)" + std::to_string(i * 37) +
         R"(,"mode":420,"ok":true,"note":"caf\u00e9 \"q\""})";
  }
  s += "]}}";
  return s;
}

void BM_DecodeMessage(benchmark::State& state) {
  const std::string text = MessageText();
  for (auto _ : state) {
    auto m = jsonrpc::DecodeMessage(text);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeMessage);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = MessageText();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace
