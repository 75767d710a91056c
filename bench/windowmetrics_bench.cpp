// Cost of one window-metrics observation, alone and with 8 threads
// observing at once (same cell, and spread over cells).
#include <benchmark/benchmark.h>

#include "orvel-drive/client/core/observability/windowmetrics/windowmetrics.h"

namespace wm = orveldrive::windowmetrics;

namespace {

// Built once on the first call even when several threads arrive together, as C++ guarantees for a
// local static. The benchmarks here share it, so a later one may find the collector already used.
wm::Collector& Shared() {
  static wm::Collector c;
  return c;
}

void BM_ObserveSameCell(benchmark::State& state) {
  wm::Collector& c = Shared();
  for (auto _ : state) {
    c.Observe(wm::Target::kServer, wm::Operation::kPull, wm::Outcome::kSuccess, std::chrono::milliseconds(3), 128);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObserveSameCell)->Threads(1)->Threads(8)->UseRealTime();

void BM_ObserveSpread(benchmark::State& state) {
  wm::Collector& c = Shared();
  // Threads 0 to 7 get operations 1 to 8, so each observes under its own operation; the modulo
  // would wrap only from thread 18 on.
  auto op = static_cast<wm::Operation>(1 + state.thread_index() % 18);
  for (auto _ : state) {
    c.Observe(wm::Target::kLocal, op, wm::Outcome::kSuccess, std::chrono::milliseconds(3), 128);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObserveSpread)->Threads(1)->Threads(8)->UseRealTime();

// Observations while another thread keeps taking and acknowledging windows.
void BM_ObserveWhileTaking(benchmark::State& state) {
  wm::Collector& c = Shared();
  for (auto _ : state) {
    // Thread 0 alone takes and acknowledges windows while the other seven observe, so no two
    // takers compete.
    if (state.thread_index() == 0) {
      auto s = c.TakeAt(0);
      if (s) (void)c.Ack(*s);
    } else {
      c.Observe(wm::Target::kProxy, wm::Operation::kUpload, wm::Outcome::kNetwork, std::chrono::milliseconds(1), 1);
    }
  }
}
BENCHMARK(BM_ObserveWhileTaking)->Threads(8)->UseRealTime();

}  // namespace
