// Launch preparation against a reference measured in the same run,
// alternating in chunks so that load changes meet both alike:
//
// - BM_LoadPrepareVsRealpathStat: Load of a fixture plugin (manifest,
//   skills, mcp.json) and PrepareStdio of its bare-command server in
//   workspace-write mode, the command found at PATH entry 20, next to a
//   loop of realpath(3) and stat(2) over the same paths (root, the two
//   configuration files, skills, data and scratch directories, the 20 PATH
//   candidates). Counter ratio = reference seconds / preparation seconds
//   (the rate of preparation as a fraction of the reference's).
#include <benchmark/benchmark.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "orvel-daemon/internal/plugin/plugin.h"

namespace {

namespace plugin = orveldaemon::plugin;
using Clock = std::chrono::steady_clock;

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/orvel-plugin-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    root = dir + "/pkg";
    std::filesystem::create_directories(root + "/skills/notes");
    std::ofstream(root + "/skills/notes/SKILL.md") << "# notes\n";
    std::ofstream(root + "/plugin.json") << R"({"$schema":")" << orveldaemon::plugin::spec::ManifestSchemaURL()
                                         << R"(","name":"notes","version":"1.0.0","description":"bench"})";
    std::string path;
    for (int i = 1; i <= 20; ++i) {
      std::string entry = dir + "/path" + std::to_string(i);
      std::filesystem::create_directories(entry);
      path += (i > 1 ? ":" : "") + entry;
      candidates.push_back(entry + "/tool");
    }
    std::ofstream(candidates.back()) << "#!/bin/sh\n";
    chmod(candidates.back().c_str(), 0755);
    std::ofstream(root + "/mcp.json") << R"({"$schema":")" << orveldaemon::plugin::spec::MCPSchemaURL()
                                      << R"(","mcpServers":{"tool":{"type":"stdio","command":"tool","args":["--stdio"],)"
                                      << R"("env":{"PATH":")" << path << R"("}}}})";
    data = dir + "/data";
    scratch_root = dir + "/scratch";
    std::filesystem::create_directories(scratch_root);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  std::string dir, root, data, scratch_root;
  std::vector<std::string> candidates;
};

void BM_LoadPrepareVsRealpathStat(benchmark::State& state) {
  Fixture f;
  auto prepare = [&] {
    auto pkg = plugin::Load(f.root);
    if (!pkg.ok()) {
      fprintf(stderr, "%s\n", pkg.error().text().c_str());
      abort();
    }
    plugin::PrepareOptions o =
        plugin::OfficialStdioPrepareOptionsWithHostEnv("tool", f.data, plugin::FSMode::kWorkspaceWrite, {"HOME=/h"});
    o.scratch_root = f.scratch_root;
    auto l = pkg.value().PrepareStdio(o);
    if (!l.ok() || l.value().Command() != f.candidates.back()) {
      fprintf(stderr, "%s\n", l.ok() ? l.value().Command().c_str() : l.error().text().c_str());
      abort();
    }
    return l.value();
  };
  std::vector<std::string> paths = {f.root, f.root + "/plugin.json", f.root + "/mcp.json", f.root + "/skills",
                                    f.data, f.scratch_root, prepare().ScratchDir()};
  paths.insert(paths.end(), f.candidates.begin(), f.candidates.end());
  constexpr int kChunk = 20;
  Clock::duration ref_t{}, prep_t{};
  char buf[PATH_MAX];
  struct stat st;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kChunk; ++i) {
      for (const auto& p : paths) {
        benchmark::DoNotOptimize(realpath(p.c_str(), buf));
        benchmark::DoNotOptimize(stat(p.c_str(), &st));
      }
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kChunk; ++i) benchmark::DoNotOptimize(prepare());
    auto t2 = Clock::now();
    ref_t += t1 - t0;
    prep_t += t2 - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(ref_t) / std::chrono::duration<double>(prep_t);
}

BENCHMARK(BM_LoadPrepareVsRealpathStat)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
