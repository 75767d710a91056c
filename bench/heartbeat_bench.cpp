// One heartbeat with 200 volume rows and 20 command receipts against the
// fake gateway (request written, sent, answer decoded and its policy
// assembled, the call logged and observed) against a bare POST of the same
// request bytes through the same HTTP client, in the same iteration.
//
// Counters:
//   heartbeat_s, post_s      seconds of each, summed over the iterations;
//   heartbeat_vs_post        heartbeat_s / post_s (at most 1.5 wanted).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "orvel-drive/client/core/heartbeat/client.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "testing/fake_heartbeat/fake_heartbeat.h"

namespace {

using namespace orveldrive;
using Steady = std::chrono::steady_clock;

heartbeat::Request BigRequest() {
  heartbeat::Request r;
  r.DeviceID = "device-0123456789";
  r.ClientVersion = "1.0.0";
  r.StartedAtMs = 1765000000000;
  r.ReportedAtMs = 1765000030000;
  r.EffectivePolicy = runtimepolicy::Default();
  r.UserID = 42;
  r.AccountID = 7;
  for (int i = 0; i < 200; ++i) {
    heartbeat::VolumeStats v{.VolumeID = 1000 + i, .State = heartbeat::VolumeState::kRunning,
                             .PendingScanCount = i, .PendingUploadCount = 2 * i, .ErrorFileCount = i % 3};
    if (i % 10 == 0) {
      v.ReasonCode = "apply_failed";
      v.BlockedStage = "apply";
      v.OldestPendingAgeSeconds = 60;
      v.Diagnostic = heartbeat::VolumeDiagnostic{.LastFailureCode = "E_IO", .LastFailureAtMs = 1765000000000};
    }
    r.Volumes.push_back(std::move(v));
  }
  r.Coverage.VolumeStatsLimit = 200;
  r.SyncRootStatus = "healthy";
  r.BootID = "boot-1";
  for (int i = 0; i < 20; ++i) {
    r.CommandResults.push_back({"cmd-" + std::to_string(i), "succeeded", "ok", R"({"volume_count":3})",
                                "1765000000000", "1765000001000"});
  }
  return r;
}

void BM_Heartbeat(benchmark::State& state) {
  logs::SetOutput(std::make_shared<base::MemoryWriter>());
  fake_heartbeat::Server server;
  auto http = std::make_shared<httpclient::Client>(httpclient::Options{.timeout = heartbeat::kHTTPTimeout});
  windowmetrics::Collector metrics;
  heartbeat::Client client({.BaseURL = server.BaseURL(), .Cookie = "sid=1", .HTTPClient = http, .Metrics = &metrics});
  const heartbeat::Request req = BigRequest();
  const std::string body = heartbeat::EncodeRequest(req);
  const std::string url = server.BaseURL() + std::string(heartbeat::kHeartbeatPath);

  double hb_s = 0, post_s = 0, encode_s = 0, decode_s = 0;
  const std::string answer = base::MarshalJSON(
      base::json{{"code", 0}, {"policy", fake_heartbeat::HeartbeatRoutes::StandardPolicy(true)}});
  for (auto _ : state) {
    auto t0 = Steady::now();
    auto p = client.Heartbeat(base::Context::Background(), req);
    auto t1 = Steady::now();
    bench::Check(p.ok() ? base::Error() : p.error());
    auto bare = httpclient::NewRequest("POST", url, body);
    bench::Check(bare.ok() ? base::Error() : bare.error());
    bare->header.Set("Content-Type", "application/json");
    bare->header.Set("Quon-Js-Conv", "str");
    bare->header.Set("Cookie", "sid=1");
    auto res = http->Do(base::Context::Background(), *bare);
    auto t2 = Steady::now();
    bench::Check(res.ok() ? base::Error() : res.error());
    hb_s += std::chrono::duration<double>(t1 - t0).count();
    post_s += std::chrono::duration<double>(t2 - t1).count();
    server.backend().ClearRequests();
    auto t3 = Steady::now();
    benchmark::DoNotOptimize(heartbeat::EncodeRequest(req));
    auto t4 = Steady::now();
    benchmark::DoNotOptimize(heartbeat::DecodeAnswer(answer, "L"));
    auto t5 = Steady::now();
    encode_s += std::chrono::duration<double>(t4 - t3).count();
    decode_s += std::chrono::duration<double>(t5 - t4).count();
  }
  state.counters["heartbeat_s"] = hb_s;
  state.counters["post_s"] = post_s;
  state.counters["heartbeat_vs_post"] = hb_s / post_s;
  state.counters["encode_s"] = encode_s;
  state.counters["decode_s"] = decode_s;
  state.counters["request_bytes"] = static_cast<double>(body.size());
  logs::SetOutput(nullptr);
}
BENCHMARK(BM_Heartbeat)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
