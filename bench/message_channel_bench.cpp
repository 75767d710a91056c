// The message channel end to end: a 16 MiB message from a Sender through
// a Receiver (fragments handed straight across), against the work no
// implementation can avoid, measured in the same iteration: two SHA-256
// passes over the representation (sender and receiver), and for
// compressible data a bare libzstd level-1 compression and decompression.
// The counter "ratio" is loopback time over that work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "base/crypto.h"
#include "orvel-daemon/internal/messagechannel/receiver.h"
#include "orvel-daemon/internal/messagechannel/sender.h"
#include "orvel-daemon/internal/messagechannel/test_util.h"

namespace {

using namespace orveldaemon::messagechannel;
using Clock = std::chrono::steady_clock;

void Check(const base::Error& err) {
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    std::abort();
  }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The bare work: digests, and compress plus decompress when it pays.
size_t Unavoidable(ZSTD_CCtx* cctx, ZSTD_DCtx* dctx, const std::string& raw, bool compress, std::string& frame,
                   std::string& out) {
  if (!compress) {
    benchmark::DoNotOptimize(base::Sha256(raw));
    benchmark::DoNotOptimize(base::Sha256(raw));
    return raw.size();
  }
  frame.resize(ZSTD_compressBound(raw.size()));
  frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), raw.data(), raw.size()));
  benchmark::DoNotOptimize(base::Sha256(frame));
  benchmark::DoNotOptimize(base::Sha256(frame));
  out.resize(raw.size());
  return ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
}

void BM_Loopback16MiB(benchmark::State& state) {
  const bool json = state.range(0) == 1;
  const std::string raw = json ? testutil::JsonText(16 << 20) : testutil::RandomBytes(16 << 20);
  auto codec = *NewCompressionCodec({16 << 20, 2, 2, 32 << 20});
  auto send_limiter = *NewSendWorkLimiter(1, 33552416);
  auto reassembly = *NewReassemblyLimiter(64, 64 << 20);
  auto store = *NewMemoryStore(std::chrono::seconds(300), reassembly, nullptr);
  size_t delivered = 0;
  auto receiver = *NewReceiver<int>(
      ReceiveLimits{kDefaultLimits}, store,
      [&](const base::Context&, const int&, std::string_view m) {
        delivered += m.size();
        return base::Error();
      },
      nullptr, {WithCompression(codec)});
  const base::Context ctx = base::Context::Background();
  auto sender = *NewSender(
      SendLimits{kDefaultLimits}, send_limiter,
      [&](const base::Context& c, std::string f) { return receiver.Receive(c, "bench", 0, f); }, nullptr,
      {WithCompression(codec)});

  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 22);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::string frame, out;
  Clock::duration loop{}, reference{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(Unavoidable(cctx, dctx, raw, json, frame, out));
    auto t1 = Clock::now();
    Check(sender.Send(ctx, raw));
    auto t2 = Clock::now();
    reference += t1 - t0;
    loop += t2 - t1;
  }
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
  if (delivered != raw.size() * state.iterations()) {
    std::fprintf(stderr, "delivered %zu bytes\n", delivered);
    std::abort();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["loopback_ms"] = Seconds(loop) * 1000 / n;
  state.counters["reference_ms"] = Seconds(reference) * 1000 / n;
  state.counters["ratio"] = Seconds(loop) / Seconds(reference);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_Loopback16MiB)->Arg(0)->Arg(1)->ArgNames({"json"})->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
