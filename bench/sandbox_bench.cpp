// The sandboxed runner against its references, measured in the same run
// and alternating in chunks so that load changes meet both alike:
//
// - BM_SandboxedTrueVsBareBwrap: Run of /usr/bin/true under workspace-write
//   (validation, profile, sandbox-exec, bwrap, capture, cleanup) next to
//   bwrap started directly with the same mounts. Counter ratio =
//   bare seconds / Run seconds (1.0: no overhead).
// - BM_Capture200MVsPipeToCat: Run capturing `head -c 200M /dev/zero`
//   next to `sh -c 'head -c 200M /dev/zero | cat >/dev/null'`. Counter
//   ratio = pipe seconds / capture seconds.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "orvel-daemon/internal/sandboxruntime/internal.h"
#include "orvel-daemon/internal/sandboxruntime/sandboxruntime.h"
#include "platform/sandbox_exec/sandbox_exec.h"

extern char** environ;

namespace {

namespace sr = orveldaemon::sandboxruntime;
using Clock = std::chrono::steady_clock;

void SpawnWait(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, cargv.data(), environ) != 0) abort();
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || status != 0) {
    fprintf(stderr, "%s failed: %d\n", argv[0].c_str(), status);
    abort();
  }
}

sr::Result MustRun(const sr::Plan& plan) {
  auto out = sr::Run(base::Context::Background(), plan);
  if (out.second || out.first.exit_code != 0) {
    fprintf(stderr, "run failed: %s %s\n", out.second.text().c_str(), out.first.stderr_text.c_str());
    abort();
  }
  return std::move(out.first);
}

struct Workspace {
  Workspace() {
    char tmpl[] = "/tmp/orvel-sandbox-bench-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Workspace() { std::filesystem::remove_all(dir); }
  std::string dir;
};

sr::Plan WorkspacePlan(const std::string& dir, std::vector<std::string> argv) {
  sr::Plan p;
  p.target.argv = std::move(argv);
  p.dir = dir;
  p.timeout = std::chrono::seconds(300);
  p.policy.filesystem.writable_roots = {dir};
  return p;
}

void BM_SandboxedTrueVsBareBwrap(benchmark::State& state) {
  Workspace ws;
  sr::Plan plan = WorkspacePlan(ws.dir, {"/usr/bin/true"});
  auto prepared = sr::internal::PrepareForPlatform("darwin", plan);
  auto cmd = sr::internal::CommandForSandbox(prepared.value());
  auto inv = platform::sandbox_exec::Parse(cmd.value().argv);
  std::vector<std::string> bare = platform::sandbox_exec::BwrapArgs(inv.value(), ws.dir);
  bare.insert(bare.begin(), "/usr/bin/bwrap");
  constexpr int kChunk = 10;
  Clock::duration bare_t{}, run_t{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kChunk; ++i) SpawnWait(bare);
    auto t1 = Clock::now();
    for (int i = 0; i < kChunk; ++i) MustRun(plan);
    auto t2 = Clock::now();
    bare_t += t1 - t0;
    run_t += t2 - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(bare_t) / std::chrono::duration<double>(run_t);
}

void BM_Capture200MVsPipeToCat(benchmark::State& state) {
  Workspace ws;
  sr::Plan plan = WorkspacePlan(ws.dir, {"head", "-c", "200M", "/dev/zero"});
  plan.policy.filesystem.mode = sr::FSMode::kFullAccess;
  Clock::duration pipe_t{}, run_t{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    SpawnWait({"/bin/sh", "-c", "head -c 200M /dev/zero | cat >/dev/null"});
    auto t1 = Clock::now();
    sr::Result r = MustRun(plan);
    auto t2 = Clock::now();
    if (r.stdout_text.size() != 200u << 20) abort();
    pipe_t += t1 - t0;
    run_t += t2 - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(pipe_t) / std::chrono::duration<double>(run_t);
}

BENCHMARK(BM_SandboxedTrueVsBareBwrap)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Capture200MVsPipeToCat)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
