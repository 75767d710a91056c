// Random sequences of apply queue operations keep the per-volume queue
// counters equal to a recount of the queue.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "orvel-drive/client/internal/store/dao/dao_test_util.h"
#include "orvel-drive/client/internal/store/dao/pending_apply.h"
#include "orvel-drive/client/internal/store/dao/pending_apply_test_util.h"
#include "orvel-drive/client/internal/store/dao/pull_persist.h"

namespace orveldrive::dao {
namespace {

using base::Context;
using model::PendingApply;
using testing::ApplyRow;

// Runs 250 random queue operations per seed and, after each one, compares the stored per-volume
// counters with counts taken from pending_applies itself. Read() turns both queries into the same
// map, so a plain equality check is enough. Volumes with two zero counts are dropped, because a
// counter row can outlive its last apply while GROUP BY returns no row for an empty volume.
// Pending and deferred rows both count as ready.
class ApplyQueueCountersTest : public testing::LedgerTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // volume -> (ready, error), from the counters and from the queue.
  using Counts = std::map<std::string, std::pair<int64_t, int64_t>>;
  // The parameter hides the fixture's sql() method, hence this->sql() below. Queries must return
  // volume, ready and error in that order.
  Counts Read(const char* sql) {
    Counts out;
    auto pool = this->sql();
    auto st = pool.Query(sql);
    EXPECT_TRUE(st.ok()) << st.error().text();
    while (st.ok() && *st->Step()) {
      if (st->Int64(1) != 0 || st->Int64(2) != 0) out[st->Text(0)] = {st->Int64(1), st->Int64(2)};
    }
    return out;
  }
};

TEST_P(ApplyQueueCountersTest, CountersMatchARecount) {
  std::mt19937 rng(GetParam());
  // Returns 0 to n - 1, so n must be above zero. The plain modulo avoids the standard
  // distributions, whose results differ between libraries.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  const std::vector<std::string> volumes = {"v1", "v2", "v3"};
  // Holds nested paths for the subtree operations, plus "ab", which starts like "a" but is not
  // below it.
  const std::vector<std::string> paths = {"a", "a/b", "a/b/c", "a/d", "ab", "e", "e/f"};
  const std::vector<std::string> states = {"pending", "deferred", "error"};
  PendingApplyDAO dao(*db_);
  PullPersistDAO pull(*db_);
  int64_t clock = 1;
  auto row = [&](const std::string& vol) {
    // About a quarter of the rows get seq 0 and the rest 1 to 30, so older, equal and newer
    // versions meet at the same path.
    PendingApply r = ApplyRow(vol, paths[pick(paths.size())], pick(4) == 0 ? 0 : pick(30) + 1, ++clock);
    r.State = states[pick(states.size())];
    if (pick(3) == 0) r.Kind = "directory";
    return r;
  };
  // Picks its own volume, independent of vol. If that one is empty the step does nothing and
  // counts as a success.
  auto stored = [&]() -> std::optional<PendingApply> {
    auto rows = dao.ListByVolume(volumes[pick(volumes.size())]);
    if (!rows.ok() || rows->empty()) return std::nullopt;
    return (*rows)[pick(rows->size())];
  };

  int failures = 0;
  for (int step = 0; step < 250; ++step) {
    const std::string& vol = volumes[pick(volumes.size())];
    int op = pick(11);
    base::Error err;
    switch (op) {
      case 0:
        err = dao.Upsert(row(vol));
        break;
      case 1:
        err = dao.InsertIfAbsent(row(vol)).error();
        break;
      case 2: {
        std::vector<PendingApply> batch;
        // About a third of the rows draw their volume anew, so some batches mix volumes.
        for (int i = pick(4) + 1; i > 0; --i) batch.push_back(row(pick(3) == 0 ? volumes[pick(3)] : vol));
        err = dao.UpsertBatch(batch);
        break;
      }
      case 3: {
        std::vector<PendingApply> batch;
        for (int i = pick(5); i > 0; --i) batch.push_back(row(pick(8) == 0 ? volumes[pick(3)] : vol));
        model::SyncProgress p;
        p.VolumeID = vol;
        p.LastSyncedSeq = step;
        err = pull.PersistPullBatch(Context::Background(), p, batch);
        break;
      }
      case 4:
        // The new state is random, so rows move between ready and error in both directions.
        if (auto r = stored()) err = dao.MarkRetry(r->ApplyID, states[pick(3)], std::nullopt, "x", ++clock);
        break;
      case 5:
        if (auto r = stored()) err = dao.MarkDeferred(r->ApplyID, ++clock);
        break;
      case 6:
        if (auto r = stored()) err = dao.Delete(r->ApplyID);
        break;
      case 7:
        err = dao.DeleteAtOrBelow(vol, paths[pick(paths.size())]).error();
        break;
      case 8:
        if (auto r = stored()) err = dao.ResumeAfterAncestorRepair(Context::Background(), *r, ++clock).error();
        break;
      case 9:
        if (auto r = stored()) {
          // Just three parent paths exist, so later repairs often meet a parent that is already
          // queued.
          PendingApply parent = ApplyRow(r->VolumeID, "p" + std::to_string(pick(3)), 0, ++clock);
          parent.Kind = "directory";
          err = dao.EnqueueAncestorRepair(Context::Background(), *r, parent).error();
        }
        break;
      case 10:
        err = dao.InsertAuditIfAbsent(row(vol), step).error();
        break;
    }
    if (err) ++failures;  // mixed volumes and id clashes fail whole; counters must hold all the same
    // Checked after failed steps too, since a write that fails halfway must not leave the counters
    // changed.
    ASSERT_EQ(Read("SELECT volume_id, pending_apply_count, apply_error_count FROM volume_queue_stats"),
              Read("SELECT volume_id, SUM(state != 'error'), SUM(state = 'error') FROM pending_applies "
                   "GROUP BY volume_id"))
        << "step " << step << " op " << op;
  }
  EXPECT_GT(failures, 0) << "failed whole writes are part of the mix";
  EXPECT_LT(failures, 125) << "most operations should succeed";
}

INSTANTIATE_TEST_SUITE_P(Seeds, ApplyQueueCountersTest, ::testing::Values(1u, 7u, 2024u));

}  // namespace
}  // namespace orveldrive::dao
