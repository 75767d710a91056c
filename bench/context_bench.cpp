// Cancelling a context that has children and cancel hooks.
//
// BM_CancelWithHooks/N: a context with N children and N OnCancel hooks is
// made and cancelled; the counter x_stop_source is the cost over the same
// work done by a bare std::stop_source with 2N std::stop_callbacks (made,
// then requested to stop), measured in the same run. Both run in a process
// that has started a thread, as every program of ours has: the standard
// library takes a cheaper path while a process has a single thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/context.h"

namespace {

using Clock = std::chrono::steady_clock;

double NanosPerCancel(int n, int rounds) {
  auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
    std::vector<std::pair<base::Context, base::CancelCauseFunc>> children;
    std::vector<std::unique_ptr<base::CancelHook>> hooks;
    for (int i = 0; i < n; ++i) {
      children.push_back(base::WithCancelCause(ctx));
      hooks.push_back(std::make_unique<base::CancelHook>(ctx.OnCancel([] {})));
    }
    cancel(base::Error());
    benchmark::DoNotOptimize(children.back().first.Done());
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
}

double NanosPerStopSource(int n, int rounds) {
  using Callback = std::stop_callback<std::function<void()>>;
  auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    std::stop_source src;
    std::vector<std::unique_ptr<Callback>> callbacks;
    for (int i = 0; i < 2 * n; ++i) {
      callbacks.push_back(std::make_unique<Callback>(src.get_token(), std::function<void()>([] {})));
    }
    src.request_stop();
    benchmark::DoNotOptimize(src.stop_requested());
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
}

void BM_CancelWithHooks(benchmark::State& state) {
  std::thread([] {}).join();
  const int n = static_cast<int>(state.range(0));
  constexpr int kRounds = 20'000;
  double ours = 0, reference = 0;
  for (auto _ : state) {
    ours += NanosPerCancel(n, kRounds);
    reference += NanosPerStopSource(n, kRounds);
  }
  state.counters["ns_per_cancel"] = ours / state.iterations();
  state.counters["stop_source_ns"] = reference / state.iterations();
  state.counters["x_stop_source"] = ours / reference;
}
BENCHMARK(BM_CancelWithHooks)->Arg(1)->Arg(4)->Arg(16)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
