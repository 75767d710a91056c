// Racing producers of the apply queue: the seq guard and the fence make the
// order of concurrent writes to one path irrelevant.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "base/context.h"
#include "orvel-drive/client/internal/store/dao/dao_test_util.h"
#include "orvel-drive/client/internal/store/dao/pending_apply.h"
#include "orvel-drive/client/internal/store/dao/pending_apply_test_util.h"
#include "orvel-drive/client/internal/store/dao/pull_persist.h"

namespace orveldrive::dao {
namespace {

using testing::ApplyRow;
using testing::QueryInt;
using testing::QueryText;

class PendingApplyRaceTest : public testing::LedgerTest {};

// Four writers push the seqs 1..120 of three paths in shuffled orders, by
// single upserts, batches and pull pages, each page's fence raised and (for
// a simulated failed write) cleared again by its own seq. The newest state of
// each path wins, unfenced, with one queued history row.
TEST_F(PendingApplyRaceTest, HighestSeqWinsWhateverTheOrder) {
  const std::vector<std::string> paths = {"a", "b", "c"};
  constexpr int kSeqs = 120;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      PendingApplyDAO dao(*db_);
      PullPersistDAO pull(*db_);
      std::vector<int> seqs;
      for (int s = 1 + w; s <= kSeqs; s += 4) seqs.push_back(s);
      std::shuffle(seqs.begin(), seqs.end(), std::mt19937(w));
      for (size_t i = 0; i < seqs.size(); ++i) {
        int seq = seqs[i];
        const std::string& path = paths[seq % paths.size()];
        base::Error err;
        switch (i % 4) {
          case 0:
            err = dao.Upsert(ApplyRow("v", path, seq, 1));
            break;
          case 1:
            err = dao.UpsertBatch({ApplyRow("v", path, seq, 1), ApplyRow("v", path, seq - 1, 1)});
            break;
          case 2: {
            model::SyncProgress p;
            p.VolumeID = "v";
            p.LastSyncedSeq = seq;
            err = pull.PersistPullBatch(base::Context::Background(), p, {ApplyRow("v", path, seq, 1)});
            break;
          }
          case 3:
            // A pull whose write failed: the fence it raised is lifted.
            err = dao.FenceSuperseded("v", path, seq);
            if (!err) err = dao.ClearSupersededFence("v", path, seq);
            break;
        }
        if (err) failures++;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);

  // The case-3 seqs were never written: the highest written seq per path.
  std::map<std::string, int> want;
  for (int w = 0; w < 4; ++w) {
    std::vector<int> seqs;
    for (int s = 1 + w; s <= kSeqs; s += 4) seqs.push_back(s);
    std::shuffle(seqs.begin(), seqs.end(), std::mt19937(w));
    for (size_t i = 0; i < seqs.size(); ++i) {
      if (i % 4 == 3) continue;
      auto& m = want[paths[seqs[i] % paths.size()]];
      m = std::max(m, seqs[i]);
    }
  }
  auto pool = sql();
  for (const auto& [path, seq] : want) {
    SCOPED_TRACE(path);
    EXPECT_EQ(QueryText(pool, "SELECT seq || '/' || superseded_by_seq FROM pending_applies WHERE logical_path = ?",
                        {path}),
              std::to_string(seq) + "/0");
  }
  EXPECT_EQ(QueryInt(pool, "SELECT count(*) FROM sync_history WHERE status = 'queued'"), 3);
  EXPECT_EQ(QueryInt(pool, "SELECT pending_apply_count FROM volume_queue_stats WHERE volume_id = 'v'"), 3);
}

}  // namespace
}  // namespace orveldrive::dao
