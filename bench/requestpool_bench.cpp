// Warming a plugin request pool: Ensure of 20 instances of the scripted
// stdio server (sandboxed start, handshake, profile load, publication),
// next to 20 bare stdio-client starts with profile loads, 4 at a time like
// the pool's start permits, in the same run. The two alternate round by
// round; every server is closed outside the timed part.
// Counters: pool_starts_per_s, bare_starts_per_s and their ratio.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"
#include "orvel-daemon/internal/plugin/requestpool/test_support.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"

namespace {

namespace rp = orveldaemon::plugin::requestpool;
namespace plugin = orveldaemon::plugin;
namespace mcp = orveldaemon::mcp;

constexpr int kInstances = 20;

void Check(const base::Error& err) {
  if (err) {
    fprintf(stderr, "%s\n", err.text().c_str());
    abort();
  }
}

struct Package {
  orveldaemon::sandboxruntime::testutil::Tree tree;
  plugin::Package pkg;
  Package() {
    tree.File("pkg/plugin.json", R"({"$schema":")" + plugin::spec::ManifestSchemaURL() + R"(","name":"b","version":"1"})");
    tree.File("pkg/mcp.json", R"({"$schema":")" + plugin::spec::MCPSchemaURL() +
                                  R"(","mcpServers":{"s":{"type":"stdio","command":"./bin/srv.py","args":["${PLUGIN_DATA}",""]}}})");
    tree.Dir("pkg/bin");
    std::filesystem::copy_file(STDIO_SERVER_SCRIPT, tree.root() + "/pkg/bin/srv.py");
    ::chmod((tree.root() + "/pkg/bin/srv.py").c_str(), 0755);
    auto p = plugin::Load(tree.root() + "/pkg");
    Check(p.error());
    pkg = *p;
  }
  plugin::StdioLaunch Launch(int round) {
    auto l = pkg.PrepareStdio(plugin::OfficialStdioPrepareOptionsWithHostEnv(
        "s", tree.root() + "/data" + std::to_string(round), plugin::FSMode::kFullAccess,
        {"PATH=" + std::string(::getenv("PATH"))}));
    Check(l.error());
    return *l;
  }
};

double PoolRound(Package& pkg, int round) {
  auto backend = rp::StdioBackend::New({.ClientName = "orvel-daemon", .ClientVersion = "1"});
  Check(backend.error());
  auto m = rp::Manager::New({*backend, std::make_shared<rp::FakeQuota>()});
  Check(m.error());
  auto launch = pkg.Launch(round);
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
  auto plan = pkg.Launch(round).ProcessPlan();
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

}  // namespace


