// tools/call round trips through the MCP client library's session over the
// single-use line transport (alone, and under the tracking connection), next
// to the JSON-RPC engine with the strict line framer, each against its own
// in-process echo peer over a pipe pair, in the same run. The two alternate
// in chunks of 1000 calls, so a change of machine load meets both alike.
// Counters: engine_calls_per_s, library_calls_per_s and their ratio.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "orvel-daemon/internal/jsonrpc2/conn.h"
#include "orvel-daemon/internal/jsonrpc2ext/jsonrpc2ext.h"
#include "orvel-daemon/internal/jsonrpc2line/jsonrpc2line.h"
#include "orvel-daemon/internal/mcp/sdk/client.h"
#include "orvel-daemon/internal/mcp/session/pending.h"
#include "orvel-daemon/internal/mcp/transport/transport.h"
#include "platform/pipe.h"

namespace {

namespace jsonrpc2 = orveldaemon::jsonrpc2;
namespace jsonrpc2ext = orveldaemon::jsonrpc2ext;
namespace sdk = orveldaemon::mcp::sdk;
namespace transport = orveldaemon::mcp::transport;
namespace session = orveldaemon::mcp::session;

const base::Context kBg = base::Context::Background();
constexpr std::string_view kArguments = R"({"message":"ping"})";

void Check(const base::Error& err) {
  if (err) {
    fprintf(stderr, "%s\n", err.text().c_str());
    abort();
  }
}

// Answers every line that carries an id: discovery with the modern
// revision, anything else with a small tool result; until its input ends.
void EchoPeer(std::shared_ptr<platform::FdStream> in, std::shared_ptr<platform::FdStream> out) {
  orveldaemon::jsonrpc2line::Reader lines(in, {});
  for (;;) {
    auto line = lines.Read(kBg);
    if (!line.ok()) break;
    size_t at = line->find("\"id\":");
    if (at == std::string::npos) continue;
    size_t end = line->find(',', at);
    std::string id = line->substr(at + 5, end - at - 5);
    std::string result = line->find("\"server/discover\"") != std::string::npos
                             ? R"({"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}}})"
                             : R"({"content":[{"type":"text","text":"ping"}]})";
    if (out->Write(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}\n").err) break;
  }
  out->Close();
}

struct PipePair {
  PipePair() {
    auto a = platform::NewPipe();
    auto b = platform::NewPipe();
    if (!a.ok() || !b.ok()) abort();
    to_peer = *a;
    from_peer = *b;
    peer = std::thread(EchoPeer, to_peer.read, from_peer.write);
  }
  ~PipePair() {
    to_peer.write->Close();
    peer.join();
  }
  base::Error CloseOurs() {
    to_peer.write->Close();
    return from_peer.read->Close();
  }
  platform::Pipe to_peer, from_peer;
  std::thread peer;
};

double PerSecond(int64_t n, std::chrono::steady_clock::duration d) {
  return double(n) / std::chrono::duration<double>(d).count();
}

void RunLibraryVsEngine(benchmark::State& state, bool tracked) {
  constexpr int kChunk = 1000;
  PipePair engine_pipes, library_pipes;

  auto framer = jsonrpc2ext::LineFramer({jsonrpc2ext::WithNoBatch(), jsonrpc2ext::WithStrictMessages(),
                                         jsonrpc2ext::WithRequiredLineDelimiter(), jsonrpc2ext::WithStrictUTF8(),
                                         jsonrpc2ext::WithRejectEmbeddedCarriageReturns(),
                                         jsonrpc2ext::WithWriteOutcomeUncertain()});
  jsonrpc2::ConnectionConfig config;
  config.reader = framer->NewReader(engine_pipes.from_peer.read);
  config.writer = framer->NewWriter(engine_pipes.to_peer.write);
  config.closer = [&] { return engine_pipes.CloseOurs(); };
  config.on_internal_error = [](const base::Error&) {};
  auto engine = jsonrpc2::Connection::New(kBg, std::move(config));
  const jsonrpc2::RawJSON params{R"({"name":"echo","arguments":)" + std::string(kArguments) + "}"};

  transport::Stream stream{library_pipes.from_peer.read, library_pipes.to_peer.write,
                           [&] { return library_pipes.CloseOurs(); }};
  auto line = transport::Transport::New(std::move(stream), {11534336});
  Check(line.error());
  std::shared_ptr<sdk::OwnedTransport> over = *line;
  if (tracked) over = *session::PendingTransport::New(*line);
  sdk::Client client(sdk::Implementation{"orvel-daemon", "", "", "1"});
  auto s = sdk::Connect(kBg, client, *over, "2026-07-28");
  Check(s.error());
  const sdk::CallToolParams call{"echo", std::string(kArguments)};

  int64_t library_calls = 0, engine_calls = 0;
  std::chrono::steady_clock::duration library_time{}, engine_time{};
  auto chunk_start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = (*s)->CallTool(kBg, call);
    Check(r.error());
    benchmark::DoNotOptimize(r);
    if (++library_calls % kChunk != 0) continue;
    auto now = std::chrono::steady_clock::now();
    library_time += now - chunk_start;
    state.PauseTiming();
    for (int i = 0; i < kChunk; ++i) {
      std::string result;
      Check(engine->Call(kBg, "tools/call", params)->Await(kBg, &result));
      benchmark::DoNotOptimize(result);
      ++engine_calls;
    }
    chunk_start = std::chrono::steady_clock::now();
    engine_time += chunk_start - now;
    state.ResumeTiming();
  }
  library_time += std::chrono::steady_clock::now() - chunk_start;
  double library = PerSecond(library_calls, library_time);
  double eng = PerSecond(engine_calls, engine_time);
  state.counters["engine_calls_per_s"] = eng;
  state.counters["library_calls_per_s"] = library;
  state.counters["ratio"] = library / eng;
  state.SetItemsProcessed(library_calls);
  (void)(*s)->Close();
  (void)engine->Close();
}

void BM_LibraryToolCallsVsEngine(benchmark::State& state) { RunLibraryVsEngine(state, false); }
void BM_TrackedLibraryToolCallsVsEngine(benchmark::State& state) { RunLibraryVsEngine(state, true); }
BENCHMARK(BM_LibraryToolCallsVsEngine)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackedLibraryToolCallsVsEngine)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
