// Child starts per second: StartManaged + Wait of /bin/true (new session,
// clean signal state, exit seen through a pidfd on the shared observer
// thread, group kill, reap of that pid) next to a bare posix_spawn +
// waitpid of /bin/true, in the same run. The two alternate in chunks of 50
// starts, so a change of machine load meets both alike. Counters:
// bare_starts_per_s, managed_starts_per_s and their ratio.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "orvel-daemon/internal/subprocess/managed.h"

extern char** environ;

namespace {

namespace subprocess = orveldaemon::subprocess;
using Clock = std::chrono::steady_clock;

void BareStart() {
  pid_t pid = 0;
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) abort();
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || status != 0) abort();
}

void ManagedStart(const subprocess::ManagedSpec& spec) {
  auto p = subprocess::StartManaged(base::Context::Background(), spec);
  if (!p) {
    fprintf(stderr, "%s\n", p.error().text().c_str());
    abort();
  }
  auto [status, err] = p->Wait();
  if (err || status.code != 0) abort();
}

void BM_StartManagedVsBareSpawn(benchmark::State& state) {
  subprocess::ManagedSpec spec;
  spec.argv = {"/bin/true"};
  spec.stdin_file = subprocess::File::Std(0);
  spec.stdout_file = subprocess::File::Std(1);
  spec.stderr_file = subprocess::File::Std(2);
  constexpr int kChunk = 50;
  Clock::duration bare{}, managed{};
  int64_t starts = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kChunk; ++i) BareStart();
    auto t1 = Clock::now();
    for (int i = 0; i < kChunk; ++i) ManagedStart(spec);
    auto t2 = Clock::now();
    bare += t1 - t0;
    managed += t2 - t1;
    starts += kChunk;
  }
  double bare_rate = double(starts) / std::chrono::duration<double>(bare).count();
  double managed_rate = double(starts) / std::chrono::duration<double>(managed).count();
  state.counters["bare_starts_per_s"] = bare_rate;
  state.counters["managed_starts_per_s"] = managed_rate;
  state.counters["ratio"] = managed_rate / bare_rate;
  state.SetItemsProcessed(starts * 2);
}

BENCHMARK(BM_StartManagedVsBareSpawn)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
