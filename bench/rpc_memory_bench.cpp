// Memory of the drive endpoint under 64 concurrent hostile 1 MiB bodies
// (nested arrays in a parameter the handler decodes, and in a member no one
// reads): the peak resident size during the burst, and the resident size a
// few seconds after it, against the reference of building each body as a
// JSON document once, 64 of them at the same time (what a decoder that
// builds its input costs at the least; measured on one body of each kind
// and scaled, to spare the machine).
//
// Counters: peak_mib and after_mib (the endpoint, above the resident size
// before the burst), reference_mib, and peak_vs_reference.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "orvel-drive/client/core/rpc/rpc.h"
#include "orvel-drive/client/core/rpc/rpc_test_util.h"

namespace {

namespace rpc = orveldrive::rpc;

constexpr int kClients = 64;
constexpr size_t kBodySize = 1 << 20;

// A kB figure of /proc/self/status ("VmRSS", "VmHWM").
double StatusMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// Starts a new peak for VmHWM.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Arrays nested depth deep, repeated to fill about size bytes, with a
// string element last.
std::string NestedArrays(size_t size, size_t depth) {
  std::string chunk = std::string(depth, '[') + std::string(depth, ']') + ",";
  std::string out = "[";
  while (out.size() + chunk.size() < size) out += chunk;
  return out + "\"x\"]";
}

std::string Body(int i) {
  std::string head = R"({"jsonrpc":"2.0","id":1,"method":"test.paths","params":{)";
  std::string member = i % 2 == 0 ? R"("logicalPaths":)" : R"("pad":)";
  std::string arrays = NestedArrays(kBodySize - head.size() - member.size() - 2, i % 4 < 2 ? 5000 : 1);
  return head + member + arrays + "}}";
}

void BM_HostileBodiesMemory(benchmark::State& state) {
  std::vector<std::string> bodies, requests;
  for (int i = 0; i < kClients; ++i) {
    bodies.push_back(Body(i));
    requests.push_back(rpc::testutil::PostRequest(bodies.back()));
  }
  rpc::Server server(rpc::Config{}, nullptr);
  server.Register("test.paths", [](std::string_view params) -> rpc::HandlerResult {
    std::vector<std::string> paths;
    if (auto err = rpc::UnmarshalParams(params, {rpc::Field("logicalPaths", &paths)})) return *err;
    return base::ordered_json{{"count", paths.size()}};
  });
  if (server.Start()) state.SkipWithError("start failed");
  const int port = std::stoi(server.Addr().substr(server.Addr().rfind(':') + 1));

  double peak = 0, after = 0, reference = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const double before = StatusMiB("VmRSS");
    ResetPeak();
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        if (rpc::testutil::Exchange(port, requests[i]).status != 200) state.SkipWithError("request failed");
      });
    }
    for (std::thread& t : clients) t.join();
    peak = StatusMiB("VmHWM") - before;
    // Given back within a few seconds.
    for (int i = 0; i < 50 && (after = StatusMiB("VmRSS") - before) > 64; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    for (int kind = 0; kind < 4; ++kind) {  // one body of each kind, scaled to the burst
      malloc_trim(0);
      const double ref_before = StatusMiB("VmRSS");
      ResetPeak();
      {
        base::json doc = base::json::parse(bodies[kind]);
        benchmark::DoNotOptimize(doc);
      }
      reference += (StatusMiB("VmHWM") - ref_before) * kClients / 4;
    }
    malloc_trim(0);
  }
  (void)server.Shutdown(base::Context::Background());
  state.counters["peak_mib"] = peak;
  state.counters["after_mib"] = after;
  state.counters["reference_mib"] = reference;
  state.counters["peak_vs_reference"] = reference > 0 ? peak / reference : 0;
}
BENCHMARK(BM_HostileBodiesMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
