// The daemon's drive bridge answering one volume status request (runtime
// file read, one loopback JSON-RPC call on a fresh connection, the answer
// checked and shaped) against the curl program posting the same call to the
// same endpoint in the same run. The counter "vs_curl" is curl's time over
// ours (1 = as fast as curl's own transfer time).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "orvel-daemon/cmd/orvel-daemon/internal/drivesync/drivesync.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "testing/fakehttp/process.h"
#include "testing/fakehttp/server.h"

namespace {

using Steady = std::chrono::steady_clock;
namespace drivesync = orveldaemon::drivesync;
namespace jsonrpc = orveldaemon::jsonrpc;

// Curl posts this body straight to the loopback server; the bridge gets the slash-named request
// decoded in World and makes its own call from it.
constexpr const char* kCall = R"({"id":1,"jsonrpc":"2.0","method":"drive.getVolumeSyncStatus","params":{"volumeId":"12"}})";

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "drivesync bench: %s\n", why.c_str());
  std::abort();
}

// One server gives both sides the same fixed result, so the ratio compares the clients. The order
// of the setup counts: the server must be listening before its port can be written to
// runtime.json.
struct World {
  std::unique_ptr<fakehttp::Server> core;
  std::string home;
  std::shared_ptr<drivesync::Service> service;
  jsonrpc::Message request;

  World() {
    auto s = fakehttp::Server::Start({}, [](fakehttp::Request&) {
      fakehttp::Response out;
      out.SetHeader("Content-Type", "application/json");
      out.SetBody(R"({"jsonrpc":"2.0","id":1,"result":{"volumeId":"12","enabled":true,"status":"synced"}})");
      return out;
    });
    if (!s.ok()) Fail(s.error().text());
    core = std::move(*s);
    // mkdtemp overwrites the X's inside tmpl, so home can be taken from it only after the call.
    std::string tmpl = "/tmp/drivesync-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) Fail("mkdtemp");
    home = tmpl;
    std::filesystem::create_directories(home + "/.orvel/desktop");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a request needs the port.
    std::ofstream(home + "/.orvel/desktop/runtime.json") << R"({"drive":{"port":)" << core->port() << "}}";
    auto paths = drivesync::PathsForHome(home);
    if (!paths.ok()) Fail(paths.error().text());
    service = drivesync::NewService(*paths, nullptr, std::chrono::seconds(30));
    auto m = jsonrpc::DecodeMessage(
        R"({"jsonrpc":"2.0","id":1,"method":"drive/getvolumesyncstatus","params":{"volumeId":"12","targetDeviceId":"d"}})");
    if (!m.ok()) Fail(m.error().text());
    request = *m;
    orveldaemon::logging::SetDefaultLogger(nullptr);
  }
  ~World() { std::filesystem::remove_all(home); }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

// The clock stops before the answer is encoded and searched, so checking it adds nothing to the
// returned time.
double BridgeSeconds(World& w) {
  auto t0 = Steady::now();
  auto r = w.service->VolumeSyncStatus(base::Context::Background(), w.request);
  const double s = std::chrono::duration<double>(Steady::now() - t0).count();
  if (!r.ok()) Fail(r.error().text());
  const std::string text = jsonrpc::Encode(*r);
  if (text.find(R"("ok":true)") == std::string::npos) Fail("unexpected answer " + text);
  return s;
}

// Returns the time_total curl measures itself, which leaves out starting the process.
double CurlSeconds(World& w) {
  auto r = fakehttp::RunProgram({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "-H",
                                 "Content-Type: application/json", "--data-binary", kCall,
                                 "http://127.0.0.1:" + std::to_string(w.core->port()) + "/rpc"});
  if (!r.ok() || r->exit_code != 0) Fail("curl failed: " + (r.ok() ? r->err : r.error().text()));
  int code = 0;
  double seconds = 0;
  // Without -f curl exits 0 on an HTTP error too, so the status needs its own test. "200 0.0004"
  // parses as two fields, code 200 and 0.0004 s.
  if (std::sscanf(r->out.c_str(), "%d %lf", &code, &seconds) != 2 || code != 200) Fail("curl: " + r->out);
  return seconds;
}

void BM_DriveBridgeVolumeStatus(benchmark::State& state) {
  World& w = TheWorld();
  double ours = 0, curl = 0;
  for (auto _ : state) {
    const double o = BridgeSeconds(w);
    const double c = CurlSeconds(w);
    state.SetIterationTime(o);
    ours += o;
    curl += c;
  }
  // A ratio of sums: 0.06 s of curl over 0.04 s of ours gives 1.5.
  state.counters["vs_curl"] = curl / ours;
}
BENCHMARK(BM_DriveBridgeVolumeStatus)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
