// Per-event path rules: mapping, name rules and the excluded-root test run
// for every event, scan, pull row and apply of a volume.
#include <benchmark/benchmark.h>

#include "orvel-drive/client/core/ignore/ignore.h"
#include "orvel-drive/client/core/pathmap/pathmap.h"
#include "orvel-drive/client/core/syncexclude/syncexclude.h"

namespace {

using namespace orveldrive;

// The mapper is built once, on the first call, and shared by both mapping benchmarks, so a loop
// pays for the mapping and not for building a Mapper each time.
const pathmap::Mapper& TestMapper() {
  static const pathmap::Mapper m = pathmap::NewMapper("v1", "/Users/u/Orvel/Drive/Team");
  return m;
}

void BM_ToLocal(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(TestMapper().ToLocal("projects/2026/plan: draft/notes.txt"));
}
BENCHMARK(BM_ToLocal);

// The input has to start with the root given to NewMapper in TestMapper; change both together, or
// this times a path outside the root.
void BM_ToLogical(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(TestMapper().ToLogical("/Users/u/Orvel/Drive/Team/projects/2026/notes.txt"));
  }
}
BENCHMARK(BM_ToLogical);

void BM_MatchCloudDriveExclusion(benchmark::State& state) {
  (void)ignore::Init();
  for (auto _ : state) benchmark::DoNotOptimize(ignore::MatchCloudDriveExclusion("projects/2026/notes.txt", false));
}
BENCHMARK(BM_MatchCloudDriveExclusion);

// The argument is the number of roots: with 8 they are code/repo0 to code/repo7. The path asked
// about lies under none of them, so the figure is for a miss.
void BM_Excluded(benchmark::State& state) {
  auto reg = *syncexclude::Registry::New(nullptr);
  std::vector<syncexclude::Root> roots;
  for (int i = 0; i < state.range(0); ++i) roots.push_back({"v1", "code/repo" + std::to_string(i)});
  (void)reg->ObserveGitRoots(roots, 0);
  for (auto _ : state) benchmark::DoNotOptimize(reg->Excluded("v1", "projects/2026/notes.txt"));
}
BENCHMARK(BM_Excluded)->Arg(1)->Arg(8);

}  // namespace
