// Tracked tool calls next to plain library calls: tools/call round trips
// on one fixture server process started by the MCP stdio client runtime,
// as tracked calls (StartTracked, then Await) and as plain CallTool calls
// of the same session, in the same run. The two alternate in chunks of 10
// calls, so a change of machine load meets both alike.
// Counters: tracked_calls_per_s, plain_calls_per_s and their ratio.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvel-daemon/internal/mcp/session/tracked.h"
#include "orvel-daemon/internal/mcp/stdioclient/stdioclient.h"
#include "testing/mcp_peers/peer.h"

namespace {

namespace mcp = orveldaemon::mcp;

const base::Context kBg = base::Context::Background();
const std::string kScenario =
    R"({"server/discover":[{"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}}}}],)"
    R"("tools/call":[{"result":{"content":[{"type":"text","text":"pong"}]}}]})";

void Check(const base::Error& err) {
  if (err) {
    fprintf(stderr, "%s\n", err.text().c_str());
    abort();
  }
}

double PerSecond(int64_t n, std::chrono::steady_clock::duration d) {
  return double(n) / std::chrono::duration<double>(d).count();
}

void BM_TrackedVsPlainToolCalls(benchmark::State& state) {
  constexpr int kChunk = 10;
  auto program = mcp_peers::FixtureProgram();
  Check(program.error());
  auto null = platform::process::OpenFile("/dev/null", O_WRONLY);
  Check(null.error());
  mcp::sdk::Client client(mcp::sdk::Implementation{"orvel-daemon", "", "", "1"});
  mcp::stdioclient::Options options;
  options.client = &client;
  options.transport.MaxMessageBytes = 11534336;
  auto runtime = mcp::stdioclient::Runtime::New(std::move(options));
  Check(runtime.error());
  mcp::stdioclient::Spec spec;
  spec.argv = {*program, kScenario};
  spec.stderr_file = *null;
  auto process = (*runtime)->Start(kBg, spec);
  Check(process.error());
  const auto& session = (*process)->Session();
  const mcp::sdk::CallToolParams params{"echo", R"({"message":"ping"})"};
  std::function<base::Result<mcp::sdk::CallToolResult>(const base::Context&)> invoke =
      [&](const base::Context& ctx) { return session->CallTool(ctx, params); };

  int64_t tracked = 0, plain = 0;
  std::chrono::steady_clock::duration tracked_time{}, plain_time{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto call = mcp::session::StartTracked<mcp::sdk::CallToolResult>(kBg, (*process)->Calls(), invoke);
    Check(call.err);
    Check(call.pending.Await(kBg).error());
    tracked_time += std::chrono::steady_clock::now() - t0;
    ++tracked;
    if (tracked % kChunk == 0) {
      state.PauseTiming();
      for (int i = 0; i < kChunk; ++i) {
        auto t1 = std::chrono::steady_clock::now();
        Check(session->CallTool(kBg, params).error());
        plain_time += std::chrono::steady_clock::now() - t1;
        ++plain;
      }
      state.ResumeTiming();
    }
  }
  double t = PerSecond(tracked, tracked_time);
  double p = PerSecond(plain, plain_time);
  state.counters["tracked_calls_per_s"] = t;
  state.counters["plain_calls_per_s"] = p;
  state.counters["ratio"] = t / p;
  state.SetItemsProcessed(tracked);
  Check((*process)->Close(kBg));
}

BENCHMARK(BM_TrackedVsPlainToolCalls)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
