// One reconciliation pass over 1,000 unchanged volumes against the 1,000
// binding upserts it writes, timed alone in the same run. The pass lists
// the volumes through the remote source (which re-reads the bindings and
// upserts every binding; the folders keep their names, so no owner marker is
// read there) and checks every switched-on folder: one read of its stored
// row, its identity and its marker. The counter "ratio" is pass time over upsert time.
//
//   BM_PassOverUnchangedVolumes/0: listed volumes, switched off
//   BM_PassOverUnchangedVolumes/1: switched on, each with a running worker

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/bench_util.h"
#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/coordinator/coordinator_test_peer.h"
#include "orvel-drive/client/core/coordinator/volume_source.h"
#include "orvel-drive/client/internal/store/dao/volume_binding.h"

namespace {

using namespace orveldrive;
using bench::Check;
constexpr int kVolumes = 1000;

class ListClient final : public coordinator::VolumeClient {
 public:
  std::vector<coordinator::RemoteVolume> volumes;
  base::Result<std::vector<coordinator::RemoteVolume>> ListVolumes(const base::Context&,
                                                                   const coordinator::Identity&) override {
    return volumes;
  }
};

class BlockingRunner final : public coordinator::VolumeRunner {
 public:
  base::Error Run(const base::Context& ctx) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, ctx.stop_token(), [] { return false; });
    return ctx.Err();
  }
};

struct World {
  bench::TempLedger ledger{"coordinator-bench"};
  std::string sync_root = ledger.dir.File("Drive");
  std::shared_ptr<coordinator::LedgerVolumeBindings> bindings =
      std::make_shared<coordinator::LedgerVolumeBindings>(ledger.db.get());
  std::shared_ptr<ListClient> client = std::make_shared<ListClient>();
  std::unique_ptr<coordinator::Coordinator> coord;
  std::vector<model::VolumeBinding> rows;

  explicit World(bool switched_on) {
    std::filesystem::create_directories(sync_root);
    std::vector<std::string> ids;
    for (int i = 1; i <= kVolumes; ++i) {
      coordinator::RemoteVolume v;
      v.VolumeID = i;
      v.Name = "Volume " + std::to_string(i);
      v.PrefixPath = "p/" + std::to_string(i);
      v.TenantID = "t";
      v.BusinessLine = "drive";
      v.RuleVersion = 1;
      v.CreatedAtMs = 1000 + i;
      client->volumes.push_back(v);
      ids.push_back(std::to_string(i));
    }
    auto cfg = coordinator::NewLedgerConfigStore(ledger.db.get());
    if (switched_on) Check(cfg->Set({"sync.volume_enabled", base::MarshalJSON(base::json(ids)), 1}));
    auto source = std::make_shared<coordinator::RemoteVolumeSource>(client, coordinator::Identity{}, bindings,
                                                                     sync_root, [] { return int64_t{5000}; });
    coord = std::make_unique<coordinator::Coordinator>(
        cfg, source,
        [](const coordinator::VolumeInfo&, const std::string&) -> base::Result<std::shared_ptr<coordinator::VolumeRunner>> {
          return std::shared_ptr<coordinator::VolumeRunner>(std::make_shared<BlockingRunner>());
        },
        "dev");
    coord->SetSyncRootGuard(sync_root);
    coord->SetVolumeRootPreparer(coordinator::NewVolumeRootPreparer(
        sync_root, coordinator::NewLedgerBindingStore(ledger.db.get()),
        coordinator::NewLedgerRootStateStore(ledger.db.get())));
    // The first pass writes the bindings and, switched on, claims the folders.
    Check(coord->Start(base::Context::Background()));
    rows = *bindings->List();
  }
  ~World() { coord->Stop(); }

  void Pass() { Check(coordinator::CoordinatorTestPeer(*coord).Reconcile(base::Context::Background())); }
  void Upserts() {
    dao::VolumeBindingDAO dao(ledger.db.get());
    for (const model::VolumeBinding& b : rows) Check(dao.Upsert(b));
  }
};

void BM_PassOverUnchangedVolumes(benchmark::State& state) {
  World world(state.range(0) != 0);
  using Clock = std::chrono::steady_clock;
  Clock::duration pass{}, upserts{};
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    world.Pass();
    Clock::time_point t1 = Clock::now();
    world.Upserts();
    Clock::time_point t2 = Clock::now();
    pass += t1 - t0;
    upserts += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pass_ms"] = std::chrono::duration<double, std::milli>(pass).count() / n;
  state.counters["upserts_ms"] = std::chrono::duration<double, std::milli>(upserts).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(pass).count() / std::chrono::duration<double>(upserts).count();
}
BENCHMARK(BM_PassOverUnchangedVolumes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
