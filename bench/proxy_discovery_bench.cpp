// A discovery refresh that changes nothing over 1,000 listed volumes
// against the bare volume listing it makes, on the same fake gateway, in
// the same run: the counter ratio_refresh_over_list is what the refresh
// adds on top of the listing (diff, snapshot copy).
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/context.h"
#include "base/io.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/proxy/apiclient/client.h"
#include "orvel-drive/client/proxy/proxy.h"
#include "testing/fake_backend/fake_backend.h"
#include "testing/fake_backend/proxy_routes.h"

namespace {

using namespace orveldrive;
using Clock = std::chrono::steady_clock;

void BM_RefreshWithoutChangeVsListVolumes(benchmark::State& state) {
  logs::SetOutput(std::make_shared<base::MemoryWriter>());  // 2,000 mount lines kept out of the output
  fake_backend::Server backend;
  for (int64_t id = 1; id <= 1000; ++id) {
    fake_backend::FakeVolume v;
    v.volume_id = id;
    v.name = "volume " + std::to_string(id);
    v.account_id = 5;
    v.prefix_path = "p" + std::to_string(id);
    v.readable_prefixes = {"a", "b"};
    backend.proxy().AddVolume(v);
  }
  const base::Context& ctx = base::Context::Background();
  proxy::Config cfg;
  cfg.DeviceID = "bench";
  cfg.AccountID = 5;
  cfg.OrvelDriveBaseURL = backend.BaseURL();
  auto p = proxy::Proxy::New(ctx, cfg);
  if (!p.ok()) {
    state.SkipWithError(p.error().text().c_str());
    return;
  }
  auto client = apiclient::New(apiclient::Config{.BaseURL = backend.BaseURL(), .CallerAccountID = 5});

  double t_refresh = 0, t_list = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto listed = client->ListVolumes(ctx, false);
    t_list += std::chrono::duration<double>(Clock::now() - start).count();
    if (!listed.ok() || listed->Owned.size() != 1000) state.SkipWithError("listing failed");

    start = Clock::now();
    base::Error err = (*p)->RefreshDiscovery(ctx);
    t_refresh += std::chrono::duration<double>(Clock::now() - start).count();
    if (err) state.SkipWithError(err.text().c_str());
    backend.ClearRequests();
  }
  logs::SetOutput(nullptr);
  state.counters["list_ms"] = t_list / state.iterations() * 1e3;
  state.counters["refresh_ms"] = t_refresh / state.iterations() * 1e3;
  state.counters["ratio_refresh_over_list"] = t_refresh / t_list;
}
BENCHMARK(BM_RefreshWithoutChangeVsListVolumes)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

