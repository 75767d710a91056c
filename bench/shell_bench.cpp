// The shell executor and the path guard against references measured in
// the same run, alternating in chunks so that load changes meet both alike:
//
// - BM_ExecTrueVsSandboxExec: Exec of "true" (shell resolution, working
//   directory, environment, plan, sandbox-exec, capture) next to the same
//   sandbox-exec command line started directly. Counter ratio = direct
//   seconds / Exec seconds (1.0: no overhead).
// - BM_AssertWithinRootsVsRealpath: AssertWithinRoots of paths ten parts
//   deep next to realpath(3) of the same paths. Counter ratio = realpath
//   seconds / AssertWithinRoots seconds.

#include <benchmark/benchmark.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "orvel-daemon/internal/pathguard/pathguard.h"
#include "orvel-daemon/internal/sandboxruntime/internal.h"
#include "orvel-daemon/internal/shellexec/shellexec.h"

namespace {

namespace sr = orveldaemon::sandboxruntime;
namespace se = orveldaemon::shellexec;
using Clock = std::chrono::steady_clock;

// Runs one child to its end. argv[0] must be a path, since posix_spawn does not search PATH, and
// env is the child's entire environment: nothing is inherited from this process.
void SpawnWait(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> cargv, cenv;
  // The pointers borrow from the strings in argv, which stay alive until the child has been waited
  // for.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, cargv.data(), cenv.data()) != 0) abort();
  int status = 0;
  // This is the raw wait status, zero just for a normal exit with code 0, so death by a signal
  // aborts the run too.
  if (waitpid(pid, &status, 0) != pid || status != 0) {
    fprintf(stderr, "%s failed: %d\n", argv[0].c_str(), status);
    abort();
  }
}

struct Workspace {
  Workspace() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/orvel-shell-bench-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Workspace() { std::filesystem::remove_all(dir); }
  std::string dir;
};

// Gives a constant answer, so the shell does not depend on the account that runs the benchmark.
class FixedShell final : public orveldaemon::shellenv::ShellResolver {
 public:
  base::Result<orveldaemon::shellenv::Shell> Resolve() override {
    return orveldaemon::shellenv::Shell{"sh", "/bin/sh"};
  }
};

class StaticSource final : public se::MonitorSource {
 public:
  // The direct plan in BM_ExecTrueVsSandboxExec repeats these two variables; a change here must be
  // made there as well, or the two sides start different environments.
  std::vector<std::string> CurrentEnv() override { return {"PATH=/usr/bin:/bin", "HOME=/nonexistent"}; }
};

void BM_ExecTrueVsSandboxExec(benchmark::State& state) {
  Workspace ws;
  se::SandboxExecutor exec({.shell_resolver = std::make_shared<FixedShell>(),
                            .env_provider = std::make_shared<se::MonitorEnvProvider>(std::make_shared<StaticSource>())});
  se::ExecRequest req;
  req.command = "true";
  req.cwd = ws.dir;
  req.writable_roots = {ws.dir};

  sr::Plan plan;
  plan.target.argv = {"/bin/sh", "-lc", "true"};
  // PWD is added by hand because StaticSource does not supply it.
  plan.target.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/nonexistent", "PWD=" + ws.dir};
  plan.dir = ws.dir;
  plan.timeout = std::chrono::seconds(60);
  plan.policy.filesystem.writable_roots = {ws.dir};
  // The direct side's command line is built once, before any timing, so SpawnWait is charged for
  // nothing but starting the child and waiting for it.
  auto prepared = sr::internal::PrepareForPlatform("darwin", plan);
  auto cmd = sr::internal::CommandForSandbox(prepared.value());
  if (!cmd.ok()) abort();
  // With the 10 iterations registered below, each side makes 100 starts.
  constexpr int kChunk = 10;
  Clock::duration direct_t{}, exec_t{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kChunk; ++i) SpawnWait(cmd.value().argv, *plan.target.env);
    auto t1 = Clock::now();
    for (int i = 0; i < kChunk; ++i) {
      auto r = exec.Exec(base::Context::Background(), req);
      // The exit code is a string here, so it is compared with "0" and not with a number.
      if (r.exit_code != "0") {
        fprintf(stderr, "exec failed: %s %s\n", r.system_error.c_str(), r.stderr_text.c_str());
        abort();
      }
    }
    auto t2 = Clock::now();
    direct_t += t1 - t0;
    exec_t += t2 - t1;
  }
  // Dividing two durations gives a plain number: 2.0 s direct against 2.5 s through Exec is 0.8.
  state.counters["ratio"] = std::chrono::duration<double>(direct_t) / std::chrono::duration<double>(exec_t);
}

void BM_AssertWithinRootsVsRealpath(benchmark::State& state) {
  Workspace ws;
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) {
    std::string p = ws.dir;
    // Nine folders, d0 to d8, and the file name make the ten parts below the workspace. The 50
    // files share one parent folder.
    for (int d = 0; d < 9; ++d) p += "/d" + std::to_string(d);
    p += "/f" + std::to_string(i);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The file has to exist, since realpath fails on a missing last part and the loop below would
    // abort.
    fclose(fopen(p.c_str(), "w"));
    paths.push_back(p);
  }
  std::vector<std::string> roots = {ws.dir};
  Clock::duration real_t{}, guard_t{};
  // With a buffer from the caller, realpath does not allocate its result; it requires room for
  // PATH_MAX bytes.
  char buf[PATH_MAX];
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const auto& p : paths) {
      if (realpath(p.c_str(), buf) == nullptr) abort();
      benchmark::DoNotOptimize(buf);
    }
    auto t1 = Clock::now();
    for (const auto& p : paths) {
      auto r = orveldaemon::pathguard::AssertWithinRoots(p, roots);
      // The second member must test true for a path inside the roots, which all of these are.
      if (!r.second) abort();
      benchmark::DoNotOptimize(r);
    }
    auto t2 = Clock::now();
    real_t += t1 - t0;
    guard_t += t2 - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(real_t) / std::chrono::duration<double>(guard_t);
}

// The time reported per iteration covers both halves, so the sides can be compared through the
// ratio counter but not through that time.
BENCHMARK(BM_ExecTrueVsSandboxExec)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
// 2000 iterations over 50 paths make 100,000 calls on each side.
BENCHMARK(BM_AssertWithinRootsVsRealpath)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
