// One volume's pipeline: its assembly on a volume of 100,000 directories
// against the same on an empty one (nothing may walk the tree while the
// coordinator holds its locks), and 1,000 uploads of 64 KiB through the
// drive adapter against the same Put calls made directly on the object
// service. Both pairs are timed in the same run; the counters report the
// ratios.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/io.h"
#include "bench/bench_util.h"
#include "orvel-drive/client/core/wiring/drive_adapter.h"
#include "orvel-drive/client/core/wiring/pipeline.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "testing/fake_object_service/fake_object_service.h"

namespace {

using namespace orveldrive;
using bench::Check;
using Clock = std::chrono::steady_clock;

// Times a layer of the volume pipeline next to a cheaper reference, once for building a runner and
// once for uploading. BoundDrive connects a drive client to a fake object service, and both
// benchmarks use it. The first calls Volume::Build on an empty and on a large tree, each with its
// own ledger; the second compares DriveUploader with plain Put calls. The id 42 and the name "vol"
// recur in the resolver, the bucket, the volume info and the uploader, and have to agree.
class OneMount final : public driveapi::VolumeNameResolver {
 public:
  // The flag tells whether the id is known; ids other than 42 give an empty name and false.
  std::pair<std::string, bool> VolumeName(int64_t id) override {
    if (id == 42) return {"vol", true};
    return {"", false};
  }
};

std::shared_ptr<driveapi::Client> BoundDrive(std::shared_ptr<fake_object_service::FakeObjectService> svc) {
  // The bucket is added first because svc is moved into the client below and is empty afterwards.
  svc->AddBucket("vol");
  auto drive = driveapi::New();
  drive->BindVolumeNameResolver(std::make_shared<OneMount>());
  drive->Bind(std::move(svc));
  return drive;
}

struct Volume {
  bench::TempLedger ledger{"volume-pipeline-bench"};
  // The tree lies inside the ledger's temporary directory, so ledger has to be declared first.
  std::string root = ledger.dir.File("sync/vol");
  explicit Volume(int dirs) {
    std::filesystem::create_directories(root);
    for (int i = 0; i < dirs; ++i) {
      // Puts 1,000 directories under each parent: number 1500 becomes "d1/s1500". 100,000 of them
      // need 100 parents, which this call creates as well.
      std::filesystem::create_directories(root + "/d" + std::to_string(i / 1000) + "/s" + std::to_string(i));
    }
  }
  double Build(const wiring::Deps& base) {
    // Works on a copy, so each volume sets its own database without changing the dependencies both
    // volumes share. The pointer does not own the database; the ledger does.
    wiring::Deps d = base;
    d.DB = ledger.db.get();
    coordinator::VolumeInfo info;
    info.VolumeID = "42";
    info.VolumeName = "vol";
    info.LocalRoot = root;
    info.VolumePrefixPath = "vol42/";
    const auto start = Clock::now();
    auto r = wiring::NewVolumeRunner(info, root, d);
    // The clock stops before the result is checked, and the runner is destroyed only on return, so
    // neither counts.
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r.ok()) Check(r.error());
    return s;
  }
};

void BM_NewVolumeRunner100kDirsVsEmpty(benchmark::State& state) {
  // Log lines go to memory during the run, which keeps the cost of real output out of the times.
  logs::SetOutput(std::make_shared<base::MemoryWriter>());
  // Both trees exist before the loop starts, so creating the directories is not part of the build
  // times.
  Volume empty(0), large(100'000);
  wiring::Deps deps;
  deps.Drive = BoundDrive(std::make_shared<fake_object_service::FakeObjectService>());
  deps.Policy = runtimepolicy::NewStore();
  double t_empty = 0, t_large = 0;
  for (auto _ : state) {
    t_empty += empty.Build(deps);
    t_large += large.Build(deps);
  }
  logs::SetOutput(nullptr);
  // Mean seconds per build, turned into microseconds: 0.004 s over 20 iterations is 200. The ratio
  // below needs no such division, as both sides ran equally often.
  state.counters["empty_us"] = t_empty / state.iterations() * 1e6;
  state.counters["100k_us"] = t_large / state.iterations() * 1e6;
  state.counters["ratio_100k_over_empty"] = t_large / t_empty;
}
BENCHMARK(BM_NewVolumeRunner100kDirsVsEmpty)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Upload1000x64KiBAdapterVsDirectPut(benchmark::State& state) {
  constexpr int kUploads = 1000;
  constexpr size_t kSize = 64 * 1024;
  bench::TempDir dir("volume-upload-bench");
  const std::string data(kSize, 'x');
  // The temporary stream closes here, so the file is complete before the first upload.
  std::ofstream(dir.File("f.bin"), std::ios::binary) << data;
  double t_adapter = 0, t_direct = 0;
  for (auto _ : state) {
    // Each iteration starts with a new service, as the direct side does below, so no upload meets
    // objects from an earlier iteration.
    auto svc = std::make_shared<fake_object_service::FakeObjectService>();
    auto drive = BoundDrive(svc);
    wiring::DriveUploader up(drive, 42, nullptr);
    auto start = Clock::now();
    for (int i = 0; i < kUploads; ++i) {
      // All specs name the same local file, but path and op id differ, so "a/0" to "a/999" are
      // separate uploads. Building the spec is timed, as is building the Put input on the direct
      // side.
      syncer::UploadSpec spec{.Op = "upsert",
                              .Kind = "file",
                              .LogicalPath = "a/" + std::to_string(i),
                              .LocalPath = dir.File("f.bin"),
                              .LocalRoot = dir.path(),
                              .ClientOpID = "op-" + std::to_string(i),
                              .Size = static_cast<int64_t>(kSize)};
      auto r = up.Upload(base::Context::Background(), spec);
      if (!r.ok()) Check(r.error());
    }
    t_adapter += std::chrono::duration<double>(Clock::now() - start).count();

    auto direct = std::make_shared<fake_object_service::FakeObjectService>();
    direct->AddBucket("vol");
    start = Clock::now();
    for (int i = 0; i < kUploads; ++i) {
      // A new body for every Put; the input holds only its address, so it must outlive the call.
      base::StringBody body(data);
      auto r = direct->Put(base::Context::Background(), {.Bucket = "vol",
                                                         .Key = "a/" + std::to_string(i),
                                                         .Body = &body,
                                                         .Size = static_cast<int64_t>(kSize),
                                                         .Meta = {{"client-op-id", "op-" + std::to_string(i)}}});
      if (!r.ok()) Check(r.error());
    }
    t_direct += std::chrono::duration<double>(Clock::now() - start).count();
  }
  // An iteration moves 1,000 times 64 KiB, or 62.5 MiB. Five iterations move 312.5 MiB, so a total
  // of 2.5 s gives 125.
  state.counters["adapter_MiBps"] = kUploads * double(kSize) * state.iterations() / t_adapter / (1 << 20);
  state.counters["direct_MiBps"] = kUploads * double(kSize) * state.iterations() / t_direct / (1 << 20);
  // Both sides move the same bytes, so the times divide the other way round: 1 s direct against 2
  // s through the adapter gives 0.5.
  state.counters["adapter_over_direct_throughput"] = t_direct / t_adapter;
}
BENCHMARK(BM_Upload1000x64KiBAdapterVsDirectPut)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
