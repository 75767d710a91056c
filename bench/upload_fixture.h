// A ledger and a folder of files with upsert intents whose fingerprints
// match the files on disk, for the upload benchmarks: queued again under
// fresh op ids for every phase, so each commit is a task of its own in the
// history.
#pragma once

#include <filesystem>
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

namespace orveldrive::bench {

// Prepares files on disk with matching upload intents and offers two ways to commit them, through
// an UploadAdapter or with the bare index statements. The constructor writes the files once and
// keeps one intent per file in memory. QueueAll stamps new ids on those intents and inserts them
// into the ledger, and CommitBare then works from the ids of the latest round. QueueAll therefore
// has to run before each commit phase.
struct UploadFixture {
  // Declared before root, whose initializer reads the ledger's directory; members are initialized
  // in declaration order.
  TempLedger ledger;
  std::string root = ledger.dir.File("root");
  std::vector<orveldrive::model::PendingUpload> intents;
  int64_t round = 0;

  // rows files of file_size bytes, 500 to a directory.
  UploadFixture(const char* name, int rows, size_t file_size) : ledger(name) {
    using namespace orveldrive;
    detector::OSFS fs;
    for (int i = 0; i < rows; ++i) {
      // Integer division groups the files: 0 to 499 go to "d0", and file 500 starts "d1".
      const std::string dir = "d" + std::to_string(i / 500);
      const std::string logical = dir + "/f" + std::to_string(i);
      std::filesystem::create_directories(root + "/" + dir);
      std::string content(file_size, static_cast<char>('a' + i % 26));
      // Each file starts with its own path, so files that share a fill letter, such as 1 and 27,
      // still hash differently. Both lengths are cut to the content's size, so the file keeps
      // exactly file_size bytes; a size shorter than the path keeps only the start of the path.
      content.replace(0, std::min(logical.size(), content.size()), logical.substr(0, content.size()));
      // The temporary stream closes at the end of this statement, so Stat and HashFile below see
      // the whole file.
      std::ofstream(root + "/" + logical, std::ios::binary) << content;
      auto st = fs.Stat(root + "/" + logical);
      auto hash = fs.HashFile(root + "/" + logical);
      if (!st.ok() || !hash.ok()) Check(st.ok() ? hash.error() : st.error());
      model::PendingUpload u;
      u.VolumeID = "v1";
      u.Op = "upsert";
      u.Kind = "file";
      u.LogicalPath = logical;
      // Hash, size, mtime and file id come from the file just written. Changing a file after this
      // point would break the match with its intent.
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
    using namespace orveldrive;
    ++round;
    for (size_t i = 0; i < intents.size(); ++i) {
      // The round number keeps ids distinct between phases: intent 5 gets "op1-5" in the first
      // round and "op2-5" in the second.
      intents[i].OpID = intents[i].ClientOpID = "op" + std::to_string(round) + "-" + std::to_string(i);
    }
    // The number of placeholders must match kPendingUploadColumns, and the column order must match
    // what BindPendingUpload binds.
    static const std::string sql = std::string("INSERT INTO pending_uploads(") + dao::kPendingUploadColumns +
                                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                   "?, ?, ?, ?)";
    // The whole round goes in as one transaction, unlike CommitBare, which opens one per intent.
    Check(ledger.db->WithTx([&](store::Tx& tx) -> base::Error {
      BASE_TRY(auto st, tx.Prepare(sql));
      for (const model::PendingUpload& u : intents) {
        // One prepared statement serves all rows, so it is reset before the next row is bound.
        BASE_RETURN_IF_ERROR(st.Reset());
        BASE_RETURN_IF_ERROR(dao::BindPendingUpload(st, u));
        BASE_RETURN_IF_ERROR(st.Run().error());
      }
      return {};
    }));
  }

  // An upload adapter of volume "v1" over the ledger and the folder.
  std::unique_ptr<orveldrive::syncer::UploadAdapter> Adapter(
      orveldrive::syncer::UploadAdapterConfig cfg, std::shared_ptr<orveldrive::syncer::Uploader> uploader,
      std::shared_ptr<orveldrive::syncer::PathLocker> locks,
      const std::shared_ptr<orveldrive::dao::BufferedSyncHistoryWriter>& writer) {
    using namespace orveldrive;
    // The queue, the adapter and the failure sink all work on the fixture's database, so the
    // adapter must not be used after the fixture is gone.
    store::DB& db = *ledger.db;
    auto adapter = std::make_unique<syncer::UploadAdapter>(
        std::move(cfg), std::make_shared<syncer::LedgerUploadQueue>(db), &db, std::move(uploader),
        std::make_shared<detector::OSFS>(), std::make_shared<syncer::MapperUploadPaths>(pathmap::NewMapper("v1", root)),
        std::move(locks), std::make_shared<syncer::BufferedHistorySink>(writer), base::SystemClock());
    adapter->WithFailures(std::make_shared<syncer::LedgerFailureSink>(db));
    return adapter;
  }

  // The commit's statements bare, one transaction per intent.
  void CommitBare(const orveldrive::syncer::UploadResult* fixed) {
    using namespace orveldrive;
    for (const model::PendingUpload& u : intents) {
      const std::string local = root + "/" + u.LogicalPath;
      // With fixed set, every intent commits the same result. With null, the result is derived
      // from the intent: "op2-5" gives "v-op2-5" with the intent's own size and hash. LocalHash
      // must be set, as the constructor ensures.
      const syncer::UploadResult r =
          fixed ? *fixed : syncer::UploadResult{"v-" + u.OpID, u.Size.value_or(0), *u.LocalHash, 0, 0};
      Check(ledger.db->WithTx([&](store::Tx& tx) { return syncer::CommitUploadedFileIndex(tx, u, r, local); }));
    }
  }
};

}  // namespace orveldrive::bench
