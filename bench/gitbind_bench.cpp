// Wall time of one reconcile pass over 100 new local git roots at
// concurrency 10 (each root: created, probed, initialised, origin added,
// code-host credentials configured: nine git runs) next to the same git
// command lines per root run by `xargs -P 10 sh -c`, in the same run. The
// two alternate every iteration on fresh folders, so a change of machine
// load meets both alike. Counters: pass_ms, xargs_ms and their ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "bench/bench_util.h"
#include "orvel-drive/client/proxy/gitbind/initializer.h"
#include "orvel-drive/client/proxy/gitbind/reconciler.h"
#include "platform/process/process.h"

namespace {

namespace gitbind = orveldrive::gitbind;
using Clock = std::chrono::steady_clock;

constexpr int kRoots = 100;
constexpr int kConcurrency = 10;
constexpr char kHost[] = "code.orvel.test";

// One root's git command lines, as the initializer runs them.
constexpr char kScript[] = R"sh(set -e
r="$1"; u="$2"
export GIT_CEILING_DIRECTORIES="$(dirname "$r")"
mkdir -p "$r"
git -C "$r" rev-parse --is-inside-work-tree >/dev/null 2>&1 || git -C "$r" init >/dev/null 2>&1
git -C "$r" remote >/dev/null 2>&1
git -C "$r" remote add origin "$u" >/dev/null 2>&1
git -C "$r" config --local --unset-all "http.$u.extraHeader" >/dev/null 2>&1 || true
git -C "$r" config --local "credential.$u.username" git
git -C "$r" config --local "credential.$u.helper" "$3"
git -C "$r" config --local credential.interactive false
)sh";

void BM_ReconcilePassVsXargs(benchmark::State& state) {
  orveldrive::bench::TempDir dir("orvel-gitbind-bench");
  auto init = gitbind::NewGitInitializerWithRoutingHeaders(nullptr);
  init->code_host = kHost;
  gitbind::Reconciler rec(nullptr, "dev", nullptr, init, kConcurrency);
  std::string url = std::string("https://") + kHost + "/team/repo.git";
  Clock::duration pass{}, xargs{};
  int round = 0;
  for (auto _ : state) {
    ++round;
    std::vector<gitbind::Root> roots;
    std::string list = dir.path() + "/list-" + std::to_string(round);
    {
      std::ofstream out(list);
      for (int i = 0; i < kRoots; ++i) {
        gitbind::Root r;
        r.VolumeID = 1;
        r.LogicalPath = "n" + std::to_string(i);
        r.DeviceID = "dev";
        r.BindTarget = dir.path() + "/pass-" + std::to_string(round) + "/" + r.LogicalPath;
        r.RemoteURL = url;
        roots.push_back(r);
        out << dir.path() << "/xargs-" << round << "/" << r.LogicalPath << '\0' << url << '\0'
            << gitbind::kCredentialHelper << '\0';
      }
    }
    auto t0 = Clock::now();
    orveldrive::bench::Check(rec.ReconcileSnapshotsWithHolds(base::Context::Background(), roots, {}));
    auto t1 = Clock::now();
    auto ran = platform::process::CombinedOutput(
        base::Context::Background(),
        {.argv = {"sh", "-c",
                  "xargs -0 -n 3 -P " + std::to_string(kConcurrency) + " sh -c \"$0\" sh < \"$1\"", kScript,
                  list}});
    auto t2 = Clock::now();
    if (!ran.ok()) {
      fprintf(stderr, "xargs: %s\n", ran.error().text().c_str());
      abort();
    }
    pass += t1 - t0;
    xargs += t2 - t1;
  }
  double pass_ms = std::chrono::duration<double, std::milli>(pass).count() / round;
  double xargs_ms = std::chrono::duration<double, std::milli>(xargs).count() / round;
  state.counters["pass_ms"] = pass_ms;
  state.counters["xargs_ms"] = xargs_ms;
  state.counters["ratio"] = pass_ms / xargs_ms;
}

BENCHMARK(BM_ReconcilePassVsXargs)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
