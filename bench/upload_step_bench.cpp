// Cost of the upload step for intents of unchanged files.
//
// BM_UploadStepUnchangedFiles: each iteration queues kRows intents of 4 KiB
// files on disk whose fingerprints match (untimed) and runs upload batches
// until the queue is empty: listing, path locks, re-validation (one hash
// per file), the transfer slot, an in-memory uploader and the commit with
// its history. Then it queues the same rows again and runs the commit's two
// statements bare, one WithTx each, as the reference. The phases take
// turns, so both see the same load of the machine. items_per_second counts
// uploads; ratio_vs_bare is the step's rate over the bare commit rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "base/clock.h"
#include "orvel-drive/client/core/detector/osfs.h"
#include "orvel-drive/client/core/pathmap/pathmap.h"
#include "orvel-drive/client/core/syncer/ledger_queue.h"
#include "orvel-drive/client/core/syncer/upload.h"
#include "orvel-drive/client/internal/store/dao/history_writer.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"

namespace {

using namespace orveldrive;
using bench::Check;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 10'000;
constexpr size_t kFileSize = 4096;

struct Fixture {
  bench::TempLedger ledger{"upload-step-bench"};
  std::string root = ledger.dir.File("root");
  std::vector<model::PendingUpload> intents;
  int64_t round = 0;

  Fixture() {
    detector::OSFS fs;
    for (int i = 0; i < kRows; ++i) {
      const std::string dir = "d" + std::to_string(i / 500);
      const std::string logical = dir + "/f" + std::to_string(i);
      std::filesystem::create_directories(root + "/" + dir);
      std::string content(kFileSize, static_cast<char>('a' + i % 26));
      content.replace(0, logical.size(), logical);
      std::ofstream(root + "/" + logical, std::ios::binary) << content;
      auto st = fs.Stat(root + "/" + logical);
      auto hash = fs.HashFile(root + "/" + logical);
      if (!st.ok() || !hash.ok()) Check(st.ok() ? hash.error() : st.error());
      model::PendingUpload u;
      u.VolumeID = "v1";
      u.Op = "upsert";
      u.Kind = "file";
      u.LogicalPath = logical;
      u.LocalHash = *hash;
      u.Size = st->Size;
      u.LocalMtimeNS = st->MtimeNs;
      u.PlatformFileID = st->PlatformFileID;
      u.State = "dirty";
      u.CreatedAt = u.UpdatedAt = i + 1;
      intents.push_back(u);
    }
  }

  // Queues every intent under fresh op ids.
  void QueueAll() {
    ++round;
    for (size_t i = 0; i < intents.size(); ++i) {
      intents[i].OpID = intents[i].ClientOpID = "op" + std::to_string(round) + "-" + std::to_string(i);
    }
    static const std::string sql = std::string("INSERT INTO pending_uploads(") + dao::kPendingUploadColumns +
                                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                   "?, ?, ?)";
    Check(ledger.db->WithTx([&](store::Tx& tx) -> base::Error {
      BASE_TRY(auto st, tx.Prepare(sql));
      for (const model::PendingUpload& u : intents) {
        BASE_RETURN_IF_ERROR(st.Reset());
        BASE_RETURN_IF_ERROR(dao::BindPendingUpload(st, u));
        BASE_RETURN_IF_ERROR(st.Run().error());
      }
      return {};
    }));
  }
};

void BM_UploadStepUnchangedFiles(benchmark::State& state) {
  Fixture f;
  store::DB& db = *f.ledger.db;
  auto writer = std::make_shared<dao::BufferedSyncHistoryWriter>(dao::SyncHistoryDAO(db));
  syncer::UploadAdapterConfig cfg{"v1", "Bench"};
  cfg.Limiter = ratelimit::New(3);
  syncer::UploadAdapter adapter(
      std::move(cfg), std::make_shared<syncer::LedgerUploadQueue>(db), &db,
      std::make_shared<syncer::FakeSuccessUploader>(), std::make_shared<detector::OSFS>(),
      std::make_shared<syncer::MapperUploadPaths>(pathmap::NewMapper("v1", f.root)), syncer::NewPathLocker(),
      std::make_shared<syncer::BufferedHistorySink>(writer), base::SystemClock());
  adapter.WithFailures(std::make_shared<syncer::LedgerFailureSink>(db));

  Clock::duration step_time{}, bare_time{};
  int64_t uploads = 0;
  for (auto _ : state) {
    f.QueueAll();
    auto t0 = Clock::now();
    for (;;) {
      syncer::BatchOutcome out = adapter.RunUploadsWithResult(base::Context::Background());
      Check(out.err);
      if (!out.result.More) break;
    }
    auto t1 = Clock::now();
    f.QueueAll();
    auto t2 = Clock::now();
    for (const model::PendingUpload& u : f.intents) {
      const std::string local = f.root + "/" + u.LogicalPath;
      const syncer::UploadResult r{"v-" + u.OpID, u.Size.value_or(0), *u.LocalHash, 0, 0};
      Check(db.WithTx([&](store::Tx& tx) { return syncer::CommitUploadedFileIndex(tx, u, r, local); }));
    }
    auto t3 = Clock::now();
    step_time += t1 - t0;
    bare_time += t3 - t2;
    uploads += kRows;
    Check(writer->Flush(base::Context::Background()));
  }
  state.SetItemsProcessed(uploads);
  state.counters["ratio_vs_bare"] =
      std::chrono::duration<double>(bare_time).count() / std::chrono::duration<double>(step_time).count();
}
BENCHMARK(BM_UploadStepUnchangedFiles)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
