// Warming a plugin request pool: Ensure of 20 instances of the scripted
// stdio server (sandboxed start, handshake, profile load, publication),
// next to 20 bare stdio-client starts with profile loads, 4 at a time like
// the pool's start permits, in the same run. The two alternate round by
// round; every server is closed outside the timed part.
// Counters: pool_starts_per_s, bare_starts_per_s and their ratio.
//
// Tool calls: tools/call through StartCallTool + Await on one warm
// instance of the scripted server, next to tools/call on a bare stdio
// session to the same server; then 10 callers on 10 instances next to 10
// callers on 10 bare sessions. Rounds alternate within one run.
// Counters: pool_calls_per_s, direct_calls_per_s and ratio (pool / direct).
// At ten instances each caller names an instance of its own, as each
// direct caller has a session of its own; by_launch_calls_per_s and
// ratio_by_launch give the same callers calling by launch, where the pool
// hands each call the instance that became idle last, so that instances
// change hands between callers.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"
#include "orvel-daemon/internal/plugin/requestpool/test_support.h"
#include "bench/plugin_package.h"

namespace {

namespace rp = orveldaemon::plugin::requestpool;
namespace plugin = orveldaemon::plugin;
namespace mcp = orveldaemon::mcp;

constexpr int kInstances = 20;

using pluginbench::Check;
using pluginbench::Package;

double PoolRound(Package& pkg, int round) {
  auto backend = rp::StdioBackend::New({.ClientName = "orvel-daemon", .ClientVersion = "1"});
  Check(backend.error());
  auto m = rp::Manager::New({*backend, std::make_shared<rp::FakeQuota>()});
  Check(m.error());
  auto launch = pkg.Launch(std::to_string(round));
  auto start = std::chrono::steady_clock::now();
  auto [r, err] = (*m)->Ensure(rp::kBg, launch, {kInstances, base::SystemClock().Now() + std::chrono::minutes(5)});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Check(err);
  if (r.Instances.size() != kInstances) Check(r.Errors.empty() ? base::NewError("short") : r.Errors[0]);
  (void)(*m)->Close(rp::kBg);
  return secs;
}

double BareRound(Package& pkg, int round) {
  mcp::sdk::Client client(mcp::sdk::Implementation{"orvel-daemon", "", "", "1", "", {}});
  mcp::stdioclient::Options o;
  o.client = &client;
  o.transport.MaxMessageBytes = 11'534'336;
  auto runtime = mcp::stdioclient::Runtime::New(o);
  Check(runtime.error());
  auto plan = pkg.Launch(std::to_string(round)).ProcessPlan();
  Check(plan.error());
  std::vector<std::shared_ptr<mcp::stdioclient::Process>> procs(kInstances);
  std::atomic<int> next{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < kInstances;) {
        mcp::stdioclient::Spec spec;
        spec.argv = plan->target.argv;
        spec.env = plan->target.env;
        spec.dir = plan->dir;
        auto p = (*runtime)->Start(rp::kBg, spec);
        Check(p.error());
        auto prof = mcp::profile::Load(rp::kBg, (*p)->Session(), {100, 11'534'336, 23'068'672});
        Check(prof.error());
        procs[i] = *p;
      }
    });
  }
  for (auto& w : workers) w.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& p : procs) (void)p->Close(rp::kBg);
  return secs;
}

void BM_EnsureVersusBareStarts(benchmark::State& state) {
  Package pkg;
  double pool = 0, bare = 0;
  int round = 0;
  for (auto _ : state) {
    pool += PoolRound(pkg, round);
    bare += BareRound(pkg, round);
    ++round;
  }
  double n = double(round) * kInstances;
  state.counters["pool_starts_per_s"] = n / pool;
  state.counters["bare_starts_per_s"] = n / bare;
  state.counters["ratio"] = bare / pool;
}
BENCHMARK(BM_EnsureVersusBareStarts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// --- tool calls ---

constexpr int kCallsPerCaller = 1000;

struct BareSessions {
  mcp::sdk::Client client{mcp::sdk::Implementation{"orvel-daemon", "", "", "1", "", {}}};
  std::shared_ptr<mcp::stdioclient::Runtime> runtime;
  std::vector<std::shared_ptr<mcp::stdioclient::Process>> procs;
  BareSessions(Package& pkg, int round, int n) {
    mcp::stdioclient::Options o;
    o.client = &client;
    o.transport.MaxMessageBytes = 11'534'336;
    auto r = mcp::stdioclient::Runtime::New(o);
    Check(r.error());
    runtime = *r;
    auto plan = pkg.Launch(std::to_string(round)).ProcessPlan();
    Check(plan.error());
    for (int i = 0; i < n; ++i) {
      mcp::stdioclient::Spec spec;
      spec.argv = plan->target.argv;
      spec.env = plan->target.env;
      spec.dir = plan->dir;
      auto p = runtime->Start(rp::kBg, spec);
      Check(p.error());
      procs.push_back(*p);
    }
  }
  ~BareSessions() {
    for (auto& p : procs) (void)p->Close(rp::kBg);
  }
};

// Seconds for callers × kCallsPerCaller calls, each caller on its own
// thread running fn(caller) once per call.
template <class Fn>
double Timed(int callers, Fn fn) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kCallsPerCaller; ++i) fn(c);
    });
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double PoolCalls(Package& pkg, int round, int n, bool by_launch) {
  auto backend = rp::StdioBackend::New({.ClientName = "orvel-daemon", .ClientVersion = "1"});
  Check(backend.error());
  auto m = rp::Manager::New({*backend, std::make_shared<rp::FakeQuota>()});
  Check(m.error());
  auto launch = pkg.Launch(std::to_string(1000 + round));
  auto [r, err] = (*m)->Ensure(rp::kBg, launch, {n, base::SystemClock().Now() + std::chrono::minutes(5)});
  Check(err);
  if (static_cast<int>(r.Instances.size()) != n) Check(r.Errors.empty() ? base::NewError("short") : r.Errors[0]);
  // The target and the parameters are made once, as the direct side
  // makes its parameters once: a per-call copy of the whole launch would
  // be the bench's own work, counted against the pool.
  std::vector<rp::CallTarget> targets;
  for (int c = 0; c < n; ++c) {
    targets.push_back(by_launch ? rp::CallTarget{"", launch} : rp::CallTarget{r.Instances[c].InstanceID, std::nullopt});
  }
  rp::CallParams params;
  params.Name = "echo";
  params.Arguments = base::json{{"text", "hello"}};
  double secs = Timed(n, [&](int caller) {
    auto c = (*m)->StartCallTool(rp::kBg, targets[caller], params, {rp::BusyPolicy::kWait, {}, /*RunInAwait=*/true});
    Check(c.error());
    Check(c->Await(rp::kBg).second);
  });
  (void)(*m)->Close(rp::kBg);
  return secs;
}

double DirectCalls(Package& pkg, int round, int n) {
  BareSessions bare(pkg, 2000 + round, n);
  mcp::sdk::CallToolParams params{"echo", R"({"text":"hello"})", ""};
  return Timed(n, [&](int c) { Check(bare.procs[c]->Session()->CallTool(rp::kBg, params).error()); });
}

void CallRounds(benchmark::State& state, int n) {
  Package pkg;
  double pool = 0, direct = 0, by_launch = 0;
  int round = 0;
  for (auto _ : state) {
    pool += PoolCalls(pkg, round, n, /*by_launch=*/n == 1);
    direct += DirectCalls(pkg, round, n);
    if (n > 1) by_launch += PoolCalls(pkg, 100 + round, n, /*by_launch=*/true);
    ++round;
  }
  double calls = double(round) * n * kCallsPerCaller;
  state.counters["pool_calls_per_s"] = calls / pool;
  state.counters["direct_calls_per_s"] = calls / direct;
  state.counters["ratio"] = direct / pool;
  if (n > 1) {
    state.counters["by_launch_calls_per_s"] = calls / by_launch;
    state.counters["ratio_by_launch"] = direct / by_launch;
  }
}

void BM_CallToolOneInstanceVersusDirect(benchmark::State& state) { CallRounds(state, 1); }
BENCHMARK(BM_CallToolOneInstanceVersusDirect)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CallToolTenInstancesVersusTenSessions(benchmark::State& state) { CallRounds(state, 10); }
BENCHMARK(BM_CallToolTenInstancesVersusTenSessions)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace


