// The sandboxed runner against its references, measured in the same run
// and alternating in chunks so that load changes meet both alike:
//
// - BM_SandboxedTrueVsBareBwrap: Run of /usr/bin/true under workspace-write
//   (validation, profile, sandbox-exec, bwrap, capture, cleanup) next to
//   bwrap started directly with the same mounts. Counter ratio =
//   bare seconds / Run seconds (1.0: no overhead).
// - BM_Capture200MVsPipeToCat: Run capturing `head -c 200M /dev/zero`
//   next to `sh -c 'head -c 200M /dev/zero | cat >/dev/null'`. Counter
//   ratio = pipe seconds / capture seconds. The pipe to cat keeps nothing;
//   a capture must hold the 200 MiB in fresh memory the kernel first
//   zeroes, asks for it in 2 MiB pages and has a second thread fault them
//   in ahead of its reads. Counter floor = pipe seconds / seconds of head's
//   output read in this process into one fresh buffer of 4 KiB pages (no
//   huge-page hint, no faulting ahead, no sandbox, no threads): the bound a
//   capture with neither could reach on this machine.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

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

// Reads `head -c 200M /dev/zero` into one fresh buffer.
void ReadIntoFreshBuffer() {
  int fds[2];
  if (::pipe(fds) != 0) abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  const char* argv[] = {"/usr/bin/head", "-c", "200M", "/dev/zero", nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  (void)::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  const size_t size = (200u << 20) + 1;
  std::unique_ptr<char[]> buf(new char[size]);
  size_t n = 0;
  for (ssize_t k; (k = ::read(fds[0], buf.get() + n, std::min<size_t>(size - n, 1 << 20))) > 0;) n += k;
  ::close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || status != 0 || n != 200u << 20) abort();
  benchmark::DoNotOptimize(buf.get());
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
  Clock::duration pipe_t{}, run_t{}, floor_t{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    SpawnWait({"/bin/sh", "-c", "head -c 200M /dev/zero | cat >/dev/null"});
    auto t1 = Clock::now();
    sr::Result r = MustRun(plan);
    auto t2 = Clock::now();
    if (r.stdout_text.size() != 200u << 20) abort();
    auto t3 = Clock::now();
    ReadIntoFreshBuffer();
    auto t4 = Clock::now();
    pipe_t += t1 - t0;
    run_t += t2 - t1;
    floor_t += t4 - t3;
  }
  state.counters["ratio"] = std::chrono::duration<double>(pipe_t) / std::chrono::duration<double>(run_t);
  state.counters["floor"] = std::chrono::duration<double>(pipe_t) / std::chrono::duration<double>(floor_t);
}

BENCHMARK(BM_SandboxedTrueVsBareBwrap)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Capture200MVsPipeToCat)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
