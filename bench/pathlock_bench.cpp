// Cost of the path locks of a volume.
//
// BM_WithLocksContext3Keys: one uncontended apply lock over three keys; the
// counter x_mutex is its cost over a bare std::mutex lock and unlock
// measured in the same run.
//
// BM_DisjointScaling: threads (8, or fewer on a smaller machine) each lock
// keys of their own around a 20 µs body. scaling_pct is the throughput over
// the threads' count times the throughput of one thread doing the same;
// body_scaling_pct is the same figure for the bare body without locks, the
// machine's own limit in this run. Each is the best of the rounds run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvel-drive/client/core/syncer/pathlock.h"

namespace syncer = orveldrive::syncer;
using Clock = std::chrono::steady_clock;

namespace {

const base::Context kBackground = base::Context::Background();

double NanosPerMutexLockUnlock() {
  std::mutex mu;
  constexpr int kRounds = 2'000'000;
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    mu.lock();
    benchmark::DoNotOptimize(&mu);
    mu.unlock();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
}

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex mu;
  for (auto _ : state) {
    mu.lock();
    benchmark::DoNotOptimize(&mu);
    mu.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);

void BM_WithLocksContext3Keys(benchmark::State& state) {
  const double mutex_ns = NanosPerMutexLockUnlock();
  syncer::PathLocker l;
  const std::vector<std::string> keys{"docs/report.txt", "docs", "photos/2024/a.jpg"};
  auto start = Clock::now();
  for (auto _ : state) {
    base::Error err = l.WithLocksContext(kBackground, keys, [](const base::Context&) { return base::Error(); });
    benchmark::DoNotOptimize(err);
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.counters["mutex_ns"] = mutex_ns;
  state.counters["x_mutex"] = ns / mutex_ns;
}
BENCHMARK(BM_WithLocksContext3Keys);

void Spin(std::chrono::microseconds d) {
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
  }
}

// Wall time of `threads` threads each running `ops` bodies.
double RunPhase(int threads, int ops, const std::function<void(int)>& op) {
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < ops; ++i) op(t);
    });
  }
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Scaling(int threads, int ops, const std::function<void(int)>& op) {
  const double one = RunPhase(1, ops, op);
  const double many = RunPhase(threads, ops, op);
  return 100.0 * (static_cast<double>(threads) * ops / many) / (ops / one) / threads;
}

void BM_DisjointScaling(benchmark::State& state) {
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  constexpr int kOps = 5000;
  constexpr auto kBody = std::chrono::microseconds(20);
  syncer::PathLocker l;
  std::vector<std::vector<std::string>> keys;
  for (int t = 0; t < threads; ++t) {
    const std::string root = "volume-part-" + std::to_string(t);
    keys.push_back({root + "/a", root + "/b/c", root});
  }
  auto locked = [&](int t) {
    (void)l.WithLocksContext(kBackground, keys[t], [&](const base::Context&) {
      Spin(kBody);
      return base::Error();
    });
  };
  auto bare = [&](int) { Spin(kBody); };
  // The best of the rounds, for each: other load on the machine only ever
  // lowers a figure.
  double scaling = 0, body_scaling = 0;
  for (auto _ : state) {
    scaling = std::max(scaling, Scaling(threads, kOps, locked));
    body_scaling = std::max(body_scaling, Scaling(threads, kOps, bare));
  }
  state.counters["threads"] = threads;
  state.counters["scaling_pct"] = scaling;
  state.counters["body_scaling_pct"] = body_scaling;
}
BENCHMARK(BM_DisjointScaling)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
