// Cost of committing an uploaded upsert of an unchanged file.
//
// BM_CommitUnchangedUpsert: each iteration queues kPhase intents of files
// on disk (untimed), commits them with CommitUpsert (the second look at the
// file, the ledger transaction and the history), then queues them again and
// runs the commit's two statements bare, one WithTx each. The phases take
// turns, so both see the same load of the machine. items_per_second counts
// commits; ratio_vs_bare is the commit rate over the bare rate (1.0: the
// stage adds nothing to its statements).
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

constexpr int kPhase = 200;

struct Fixture {
  bench::TempLedger ledger{"upload-commit-bench"};
  std::string root = ledger.dir.File("root");
  std::vector<model::PendingUpload> intents;
  int64_t round = 0;

  Fixture() {
    std::filesystem::create_directories(root);
    detector::OSFS fs;
    for (int i = 0; i < kPhase; ++i) {
      const std::string logical = "d/f" + std::to_string(i);
      std::filesystem::create_directories(root + "/d");
      std::ofstream(root + "/" + logical) << "content of " << logical;
      auto st = fs.Stat(root + "/" + logical);
      auto hash = fs.HashFile(root + "/" + logical);
      if (!st.ok() || !hash.ok()) Check(st.ok() ? hash.error() : st.error());
      model::PendingUpload u;
      u.OpID = u.ClientOpID = "op" + std::to_string(i);
      u.VolumeID = "v1";
      u.Op = "upsert";
      u.Kind = "file";
      u.LogicalPath = logical;
      u.LocalHash = *hash;
      u.Size = st->Size;
      u.LocalMtimeNS = st->MtimeNs;
      u.PlatformFileID = st->PlatformFileID;
      u.State = "dirty";
      u.CreatedAt = u.UpdatedAt = 1;
      intents.push_back(u);
    }
  }

  // Queues every intent under fresh op ids (each commit is a task of its
  // own in the history).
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

void BM_CommitUnchangedUpsert(benchmark::State& state) {
  Fixture f;
  store::DB& db = *f.ledger.db;
  auto writer = std::make_shared<dao::BufferedSyncHistoryWriter>(dao::SyncHistoryDAO(db));
  syncer::UploadAdapter adapter(
      syncer::UploadAdapterConfig{"v1", "Bench"}, std::make_shared<syncer::LedgerUploadQueue>(db), &db,
      std::make_shared<syncer::NotReadyUploader>(), std::make_shared<detector::OSFS>(),
      std::make_shared<syncer::MapperUploadPaths>(pathmap::NewMapper("v1", f.root)), nullptr,
      std::make_shared<syncer::BufferedHistorySink>(writer), base::SystemClock());
  adapter.WithFailures(std::make_shared<syncer::LedgerFailureSink>(db));
  const syncer::UploadResult r{"v2", 10, "etag2", 0, 0};

  Clock::duration commit_time{}, bare_time{};
  int64_t commits = 0;
  for (auto _ : state) {
    f.QueueAll();
    auto t0 = Clock::now();
    for (const model::PendingUpload& u : f.intents) Check(adapter.CommitUpsert(u, r));
    auto t1 = Clock::now();
    f.QueueAll();
    auto t2 = Clock::now();
    for (const model::PendingUpload& u : f.intents) {
      const std::string local = f.root + "/" + u.LogicalPath;
      Check(db.WithTx([&](store::Tx& tx) { return syncer::CommitUploadedFileIndex(tx, u, r, local); }));
    }
    auto t3 = Clock::now();
    commit_time += t1 - t0;
    bare_time += t3 - t2;
    commits += kPhase;
  }
  Check(writer->Flush(base::Context::Background()));
  state.SetItemsProcessed(commits);
  state.counters["ratio_vs_bare"] =
      std::chrono::duration<double>(bare_time).count() / std::chrono::duration<double>(commit_time).count();
}
BENCHMARK(BM_CommitUnchangedUpsert)->UseRealTime()->MinTime(2.0);

}  // namespace
