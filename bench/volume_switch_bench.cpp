// Switching 50 volumes on in one request against what it cannot avoid,
// timed alone in the same run: claiming their 50 folders (one Prepare
// each) and one transaction of the three switch keys. The request also
// validates, checks each folder's health and availability first and ends
// with a pass (here its listing fails at once, so no worker starts and
// the pass costs nothing). The counter "ratio" is request time over
// reference time.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/bench_util.h"
#include "orvel-drive/client/core/coordinator/coordinator.h"
#include "orvel-drive/client/core/coordinator/volume_source.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace {

using namespace orveldrive;
using bench::Check;
constexpr int kVolumes = 50;

// Lists the volumes until told to fail every later listing.
class ListThenFail final : public coordinator::VolumeSource {
 public:
  coordinator::VolumeList list{{}, true};
  std::atomic<bool> off{false};
  base::Result<coordinator::VolumeList> ListVolumes(const base::Context&) override {
    if (off) return base::NewError("bench: listing off");
    return list;
  }
};

class NullWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

struct World {
  bench::TempLedger ledger{"volume-switch-bench"};
  std::string sync_root = ledger.dir.File("Drive");
  std::shared_ptr<ListThenFail> source = std::make_shared<ListThenFail>();
  std::shared_ptr<coordinator::ConfigStore> cfg = coordinator::NewLedgerConfigStore(ledger.db.get());
  std::shared_ptr<coordinator::VolumeRootPreparer> preparer = coordinator::NewVolumeRootPreparer(
      sync_root, coordinator::NewLedgerBindingStore(ledger.db.get()),
      coordinator::NewLedgerRootStateStore(ledger.db.get()));
  std::unique_ptr<coordinator::Coordinator> coord;
  std::vector<rpc::VolumeSyncItem> on, off;

  World() {
    logs::SetOutput(std::make_shared<NullWriter>());
    std::filesystem::create_directories(sync_root);
    for (std::string_view key : {coordinator::kConfigRootOwnerMigrated, coordinator::kConfigRootStateMigrated}) {
      Check(cfg->Set({std::string(key), "1", 1}));
    }
    for (int i = 1; i <= kVolumes; ++i) {
      coordinator::VolumeInfo v;
      v.VolumeID = std::to_string(i);
      v.VolumeName = "Volume " + v.VolumeID;
      v.LocalRoot = Root(i);
      v.Enabled = true;
      source->list.Volumes.push_back(v);
      on.push_back({v.VolumeID, true, 0});
      off.push_back({v.VolumeID, false, 0});
    }
    coord = std::make_unique<coordinator::Coordinator>(
        cfg, source,
        [](const coordinator::VolumeInfo&, const std::string&) -> base::Result<std::shared_ptr<coordinator::VolumeRunner>> {
          return base::NewError("bench: no runner");
        },
        "dev");
    coord->SetSyncRootGuard(sync_root);
    coord->SetVolumeRootPreparer(preparer);
    Check(coord->Start(base::Context::Background()));
    source->off = true;
  }
  ~World() { coord->Stop(); }

  std::string Root(int i) const { return sync_root + "/Volume " + std::to_string(i); }
  // Folders and their rows gone, every volume off: as before the first request.
  void Reset() {
    Check(coord->SetVolumeSyncItems(off));
    for (int i = 1; i <= kVolumes; ++i) std::filesystem::remove_all(Root(i));
    auto r = ledger.db->SQL().Exec("DELETE FROM volume_root_states");
    if (!r.ok()) Check(r.error());
  }
  void Reference() {
    for (int i = 1; i <= kVolumes; ++i) Check(preparer->Prepare(std::to_string(i), Root(i)).error());
    std::vector<std::string> ids;
    for (const auto& it : on) ids.push_back(it.VolumeID);
    size_t failed = 0;
    Check(cfg->SetAll({{std::string(coordinator::kConfigVolumeEnabled), base::MarshalJSON(base::json(ids)), 1},
                       {std::string(coordinator::kConfigInitialPriority), "{}", 1},
                       {std::string(coordinator::kConfigInitialGeneration), "{}", 1}},
                      &failed));
  }
};

void BM_EnableFiftyVolumes(benchmark::State& state) {
  World world;
  using Clock = std::chrono::steady_clock;
  Clock::duration request{}, reference{};
  for (auto _ : state) {
    world.Reset();
    Clock::time_point t0 = Clock::now();
    Check(world.coord->SetVolumeSyncItems(world.on));
    Clock::time_point t1 = Clock::now();
    world.Reset();
    Clock::time_point t2 = Clock::now();
    world.Reference();
    Clock::time_point t3 = Clock::now();
    request += t1 - t0;
    reference += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["request_ms"] = std::chrono::duration<double, std::milli>(request).count() / n;
  state.counters["reference_ms"] = std::chrono::duration<double, std::milli>(reference).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(request).count() / std::chrono::duration<double>(reference).count();
}
BENCHMARK(BM_EnableFiftyVolumes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
