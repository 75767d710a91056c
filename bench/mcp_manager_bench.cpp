// Starting plugin MCP servers: Manager::Start of the fixture server up to a
// ready modern session, next to spawning the same server under the stdio
// supervisor and exchanging the discover lines by hand, in the same run.
// The two alternate in chunks of 10 starts, so a change of machine load
// meets both alike; each child is closed outside the timed part.
// Counters: manager_starts_per_s, by_hand_starts_per_s and their ratio.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvel-daemon/internal/jsonrpc2line/jsonrpc2line.h"
#include "orvel-daemon/internal/mcp/manager.h"
#include "testing/mcp_peers/peer.h"

namespace {

namespace mcp = orveldaemon::mcp;
namespace stdioproc = orveldaemon::stdioproc;

const base::Context kBg = base::Context::Background();
const std::string kScenario =
    R"({"server/discover":[{"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}}}}]})";
const std::string kDiscover =
    R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{"_meta":{)"
    R"("io.modelcontextprotocol/clientCapabilities":{},)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"orvel-daemon","version":"1"},)"
    R"("io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})"
    "\n";

void Check(const base::Error& err) {
  if (err) {
    fprintf(stderr, "%s\n", err.text().c_str());
    abort();
  }
}

double PerSecond(int64_t n, std::chrono::steady_clock::duration d) {
  return double(n) / std::chrono::duration<double>(d).count();
}

// One spawn and discover exchange by hand; the child, ready.
std::shared_ptr<stdioproc::Process> ByHand(const std::string& program) {
  stdioproc::Spec spec;
  spec.argv = {program, kScenario};
  spec.stdin_stream.mode = orveldaemon::subprocess::StreamMode::kPipe;
  spec.stdout_stream.mode = orveldaemon::subprocess::StreamMode::kPipe;
  spec.stderr_stream.mode = orveldaemon::subprocess::StreamMode::kNull;
  auto p = stdioproc::Process::Start(kBg, spec);
  Check(p.error());
  base::IOResult w = (*p)->Stdin()->Write(kDiscover);
  Check(w.err);
  std::string line;
  char c;
  for (;;) {
    base::IOResult r = (*p)->Stdout()->Read(&c, 1);
    Check(r.err);
    if (c == '\n') break;
    line.push_back(c);
  }
  if (line.find("2026-07-28") == std::string::npos) Check(base::NewError("unexpected answer: " + line));
  return *p;
}

void BM_ManagerStartVsByHand(benchmark::State& state) {
  constexpr int kChunk = 10;
  auto program = mcp_peers::FixtureProgram();
  Check(program.error());
  auto null = platform::process::OpenFile("/dev/null", O_WRONLY);
  Check(null.error());
  auto manager = mcp::Manager::New({{"orvel-daemon", "", "", "1", "", {}}, {}});
  Check(manager.error());
  mcp::Spec spec;
  spec.id = "bench";
  spec.command = *program;
  spec.args = {kScenario};
  spec.stderr_file = *null;

  int64_t manager_starts = 0, by_hand_starts = 0;
  std::chrono::steady_clock::duration manager_time{}, by_hand_time{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto p = (*manager)->Start(kBg, spec);
    manager_time += std::chrono::steady_clock::now() - t0;
    Check(p.error());
    ++manager_starts;
    state.PauseTiming();
    Check((*p)->Close(kBg));
    if (manager_starts % kChunk == 0) {
      for (int i = 0; i < kChunk; ++i) {
        auto t1 = std::chrono::steady_clock::now();
        auto child = ByHand(*program);
        by_hand_time += std::chrono::steady_clock::now() - t1;
        ++by_hand_starts;
        // Its output read to the end, so the supervisor need not wait
        // out its drain grace.
        (void)child->CloseStdin();
        char buf[256];
        while (!child->Stdout()->Read(buf, sizeof buf).err) {
        }
        (void)child->Wait(kBg);
      }
    }
    state.ResumeTiming();
  }
  double managed = PerSecond(manager_starts, manager_time);
  double by_hand = PerSecond(by_hand_starts, by_hand_time);
  state.counters["manager_starts_per_s"] = managed;
  state.counters["by_hand_starts_per_s"] = by_hand;
  state.counters["ratio"] = managed / by_hand;
  state.SetItemsProcessed(manager_starts);
  Check((*manager)->Close());
}

BENCHMARK(BM_ManagerStartVsByHand)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
