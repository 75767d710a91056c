// Calls per second through the JSON-RPC engine with the strict line framer
// (every option the plugin client uses), against an in-process echo peer
// over a pipe pair, next to a bare loop that writes the same request lines
// and reads the same answer lines over a twin pipe pair with its own echo
// peer, in the same run. The two alternate in chunks of 1000 calls, so a
// change of machine load meets both alike. Counters: bare_calls_per_s,
// engine_calls_per_s and their ratio.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "orvel-daemon/internal/jsonrpc2/conn.h"
#include "orvel-daemon/internal/jsonrpc2ext/jsonrpc2ext.h"
#include "orvel-daemon/internal/jsonrpc2line/jsonrpc2line.h"
#include "platform/pipe.h"

namespace {

namespace jsonrpc2 = orveldaemon::jsonrpc2;
namespace jsonrpc2ext = orveldaemon::jsonrpc2ext;

const base::Context kBg = base::Context::Background();
constexpr std::string_view kParams = R"({"name":"echo","arguments":{"message":"ping"}})";

std::string RequestLine(int64_t id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":)" +
         std::string(kParams) + "\n";
}

// Answers every line that carries an id with a small result, until its
// input ends.
void EchoPeer(std::shared_ptr<platform::FdStream> in, std::shared_ptr<platform::FdStream> out) {
  orveldaemon::jsonrpc2line::Reader lines(in, {});
  for (;;) {
    auto line = lines.Read(kBg);
    if (!line.ok()) break;
    size_t at = line->find("\"id\":");
    if (at == std::string::npos) continue;
    size_t end = line->find(',', at);
    std::string reply = R"({"jsonrpc":"2.0","id":)" + line->substr(at + 5, end - at - 5) +
                        R"(,"result":{"content":[{"type":"text","text":"ping"}]}})" + "\n";
    if (out->Write(reply).err) break;
  }
  out->Close();
}

// The bare loop's reader: bytes up to the next line feed.
class LineIn {
 public:
  explicit LineIn(std::shared_ptr<platform::FdStream> s) : s_(std::move(s)) {}
  bool Next(std::string& line) {
    for (;;) {
      if (const char* nl = static_cast<const char*>(std::memchr(buf_ + r_, '\n', w_ - r_))) {
        line.assign(buf_ + r_, size_t(nl - (buf_ + r_)));
        r_ = nl - buf_ + 1;
        return true;
      }
      std::memmove(buf_, buf_ + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
      base::IOResult got = s_->Read(buf_ + w_, sizeof buf_ - w_);
      if (got.err) return false;
      w_ += got.n;
    }
  }

 private:
  std::shared_ptr<platform::FdStream> s_;
  char buf_[65536];
  size_t r_ = 0, w_ = 0;
};

double PerSecond(int64_t n, std::chrono::steady_clock::duration d) {
  return double(n) / std::chrono::duration<double>(d).count();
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
  platform::Pipe to_peer, from_peer;
  std::thread peer;
};

void BM_EngineStrictCallsVsBareLoop(benchmark::State& state) {
  constexpr int kChunk = 1000;
  PipePair bare_pipes, engine_pipes;
  LineIn bare_in(bare_pipes.from_peer.read);
  int64_t bare_id = 0;
  std::chrono::steady_clock::duration bare_time{}, engine_time{};

  auto framer = jsonrpc2ext::LineFramer({jsonrpc2ext::WithNoBatch(), jsonrpc2ext::WithStrictMessages(),
                                         jsonrpc2ext::WithRequiredLineDelimiter(), jsonrpc2ext::WithStrictUTF8(),
                                         jsonrpc2ext::WithRejectEmbeddedCarriageReturns(),
                                         jsonrpc2ext::WithWriteOutcomeUncertain()});
  jsonrpc2::ConnectionConfig config;
  config.reader = framer->NewReader(engine_pipes.from_peer.read);
  config.writer = framer->NewWriter(engine_pipes.to_peer.write);
  config.closer = [&] {
    engine_pipes.to_peer.write->Close();
    return engine_pipes.from_peer.read->Close();
  };
  config.on_internal_error = [](const base::Error&) {};
  auto conn = jsonrpc2::Connection::New(kBg, std::move(config));
  const jsonrpc2::RawJSON params{std::string(kParams)};

  int64_t calls = 0;
  auto chunk_start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string result;
    if (base::Error err = conn->Call(kBg, "tools/call", params)->Await(kBg, &result)) {
      fprintf(stderr, "%s\n", err.text().c_str());
      abort();
    }
    benchmark::DoNotOptimize(result);
    if (++calls % kChunk != 0) continue;
    auto now = std::chrono::steady_clock::now();
    engine_time += now - chunk_start;
    state.PauseTiming();
    // The reference: as many of the same lines, written and read by hand.
    std::string line;
    for (int i = 0; i < kChunk; ++i) {
      if (bare_pipes.to_peer.write->Write(RequestLine(++bare_id)).err || !bare_in.Next(line)) abort();
      benchmark::DoNotOptimize(line);
    }
    chunk_start = std::chrono::steady_clock::now();
    bare_time += chunk_start - now;
    state.ResumeTiming();
  }
  engine_time += std::chrono::steady_clock::now() - chunk_start;
  double engine = PerSecond(calls, engine_time);
  double bare = PerSecond(bare_id, bare_time);
  state.counters["bare_calls_per_s"] = bare;
  state.counters["engine_calls_per_s"] = engine;
  state.counters["ratio"] = engine / bare;
  state.SetItemsProcessed(calls);
  (void)conn->Close();
}
BENCHMARK(BM_EngineStrictCallsVsBareLoop)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
