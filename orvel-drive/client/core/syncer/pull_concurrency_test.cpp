// The pull stage against a busy ledger writer and against applies that hold
// locks on the same paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "orvel-drive/client/core/syncer/pull_adapter.h"
#include "orvel-drive/client/core/syncer/pull_stores.h"
#include "orvel-drive/client/core/syncer/pull_test_util.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::syncer {
namespace {

using namespace std::chrono_literals;

// Runs the pull adapter over a real ledger and a fake change feed while another thread competes
// for the ledger's writer or for path locks. The fixture opens one ledger and one path locker,
// which the adapters it builds share with the tests' own threads, so that pulls and applies really
// contend. Tests put changes into the feed, pull, and then check the ledger's rows and cursor.
// Promises order the threads wherever a test depends on who comes first.
constexpr int64_t kVolume = 42;

class PullConcurrencyTest : public testing::FeedTest {
 protected:
  // The stores are built from *db_, so the open is asserted first; a fatal failure here also makes
  // GoogleTest skip the test body.
  void SetUp() override {
    FeedTest::SetUp();
    db_ = store::testutil::MustOpen(dir_.File("core.db"), 2);
    ASSERT_TRUE(db_);
    progress_ = std::make_unique<LedgerPullProgress>(*db_);
    applies_ = std::make_unique<LedgerPendingApplies>(*db_);
    batches_ = std::make_unique<LedgerPullBatches>(*db_);
    client_ = MakeClient();
  }
  // Null batches gives an adapter that persists change by change. The adapter holds raw pointers
  // to the fixture's stores and client, so it must not outlive the fixture.
  std::unique_ptr<PullAdapter> Make(PullBatchStore* batches, int32_t limit = 1000) {
    auto a = std::make_unique<PullAdapter>(
        PullAdapterConfig{.VolumeID = "42", .DeviceID = "dev", .VolumePrefixPath = "vol42", .Limit = limit},
        client_.get(), progress_.get(), applies_.get());
    a->WithPathLocker(locker_).WithPullBatchStore(batches);
    return a;
  }

  // Members are destroyed in reverse order: the client and stores go before the ledger they were
  // built on, and the directory holding core.db goes last.
  store::testutil::TempDir dir_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<LedgerPullProgress> progress_;
  std::unique_ptr<LedgerPendingApplies> applies_;
  std::unique_ptr<LedgerPullBatches> batches_;
  std::unique_ptr<HTTPPullClient> client_;
  std::shared_ptr<PathLocker> locker_ = NewPathLocker();
};

// Records every batch; the first one meets the ledger's writer held by
// another transaction until that batch has given up.
class BusyFirstBatch final : public PullBatchStore {
 public:
  BusyFirstBatch(store::DB& db, PullBatchStore& real) : db_(db), real_(real) {}
  base::Error PersistPullBatch(const base::Context& ctx, const model::SyncProgress& p,
                               const std::vector<model::PendingApply>& rows) override {
    std::promise<void> held, release;
    std::thread holder;
    // sizes_ is filled only at the end of a call, so it is empty during the first call alone and
    // later batches meet no holder.
    if (sizes_.empty()) {
      holder = std::thread([&] {
        auto tx = db_.SQL().Begin(base::Context::Background());
        // Set whether or not Begin succeeded; otherwise the wait below would never return.
        held.set_value();
        release.get_future().wait();
        if (tx.ok()) (void)tx->Rollback();
      });
      // Without this wait the batch could reach the writer before the holder does and succeed.
      held.get_future().wait();
    }
    base::Error err = real_.PersistPullBatch(ctx, p, rows);
    // Release comes only after the real store has returned, so the first batch cannot succeed by
    // outwaiting the holder. It must precede the join, because the holder blocks on it.
    if (holder.joinable()) {
      release.set_value();
      holder.join();
    }
    sizes_.push_back(rows.size());
    failed_.push_back(bool(err));
    return err;
  }
  std::vector<size_t> sizes_;
  std::vector<bool> failed_;

 private:
  store::DB& db_;
  PullBatchStore& real_;
};

TEST_F(PullConcurrencyTest, BatchThatMissesItsDeadlineIsHalvedThenGrows) {
  base::json states = base::json::array();
  for (int i = 1; i <= 2000; ++i) {
    // The file name carries i, so all 2000 paths differ although they share 97 folders, and the
    // row count below can be exact.
    states.push_back({{"objectKey", "vol42/d" + std::to_string(i % 97) + "/f" + std::to_string(i)},
                      {"updatedSeq", i},
                      {"eventTimeMs", 1}});
  }
  feed().ScriptPage(kVolume, {{"nextCursor", 2000}, {"states", states}});
  BusyFirstBatch busy(*db_, *batches_);
  auto a = Make(&busy);
  auto [progressed, err] = a->Pull(base::Context::Background());
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(progressed);
  // Unloaded, the batches are 1000 (missed), 500, 501, 502 and 497. A later
  // batch may miss its deadline too on a loaded machine: each batch follows
  // from the one before by the rule, and every row lands once.
  ASSERT_GE(busy.sizes_.size(), 3u);
  EXPECT_EQ(busy.sizes_[0], 1000u);
  EXPECT_TRUE(busy.failed_[0]);
  size_t persisted = 0;
  for (size_t i = 0; i < busy.sizes_.size(); ++i) {
    if (!busy.failed_[i]) persisted += busy.sizes_[i];
    if (i + 1 == busy.sizes_.size()) break;
    const size_t left = 2000 - persisted;
    // A missed batch of 1000 is followed by 1001 / 2 = 500, a stored one of 500 by 501. After 500
    // + 501 + 502 = 1503 rows, 503 would be wanted but 497 are left, so 497 is expected.
    const size_t want = busy.failed_[i] ? (busy.sizes_[i] + 1) / 2 : busy.sizes_[i] + 1;
    EXPECT_EQ(busy.sizes_[i + 1], std::min(want, left)) << "batch " << i + 1;
  }
  EXPECT_EQ(persisted, 2000u);
  EXPECT_FALSE(busy.failed_.back());
  // Growth starts from the rows last sent, not from the size wanted: a final batch of 497 leaves
  // 498.
  EXPECT_EQ(a->PersistBatchSize(), static_cast<int32_t>(busy.sizes_.back() + 1));
  auto q = db_->SQL();
  EXPECT_EQ(store::testutil::QueryInt(q, "SELECT COUNT(*) FROM pending_applies"), 2000);
  EXPECT_EQ(store::testutil::QueryInt(q, "SELECT last_synced_seq FROM sync_progress"), 2000);
  // However many ledger batches the page took, it is acknowledged once, at its own cursor.
  EXPECT_EQ(feed().AckedCursors(kVolume), std::vector<int64_t>{2000});
}

TEST_F(PullConcurrencyTest, RunningOlderApplyEndsSuperseded) {
  feed().Append(kVolume, {.object_key = "vol42/p", .updated_seq = 1});
  auto a = Make(batches_.get());
  ASSERT_FALSE(a->Pull(base::Context::Background()).err);

  std::promise<void> running;
  auto apply = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    // The lock is on the path below the volume prefix: the change to vol42/p contends for p.
    return locker_->WithLocksContext(ctx, {"p"}, [&](const base::Context& c) {
      running.set_value();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate never holds, so only the end of the context stops the wait. If the pull did
      // not supersede this apply, the 60 s deadline would end it with another error and the check
      // below would fail.
      base::WaitUntil(c, cv, lock, [] { return false; });
      return c.Err();
    });
  });
  // The second change must arrive while the apply already holds its lock; otherwise there would be
  // nothing running to supersede.
  running.get_future().wait();
  feed().Append(kVolume, {.object_key = "vol42/p", .updated_seq = 2});
  ASSERT_FALSE(a->Pull(base::Context::Background()).err);
  ASSERT_EQ(apply.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(base::Is(apply.get(), ErrPathSuperseded));
  EXPECT_EQ(dao::PendingApplyDAO(*db_).Get("pull:42:p")->Seq, 2);
}

// Applies that take the task locks and the mutation fence of the paths the
// pulls write, in both the batch and the per-change forms: everything ends,
// and the queue holds the newest state of every path.
TEST_F(PullConcurrencyTest, PullsAgainstAppliesOnTheSamePaths) {
  constexpr int kPaths = 8;
  constexpr int kRounds = 12;
  auto batched = Make(batches_.get(), 5);
  auto per_change = Make(nullptr, 5);
  std::atomic<bool> done{false};
  std::atomic<int> superseded{0}, applied{0};
  std::vector<std::thread> appliers;
  for (int t = 0; t < 3; ++t) {
    appliers.emplace_back([&, t] {
      dao::PendingApplyDAO dao(*db_);
      // The appliers start on p0, p1 and p2 and then cycle through all eight paths.
      for (int i = t; !done.load(); ++i) {
        std::string path = "p" + std::to_string(i % kPaths);
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
        base::Error err = locker_->WithLocksContext(ctx, {path}, [&](const base::Context& c) {
          return locker_->WithMutationFence({path}, [&]() -> base::Error {
            // The apply may be superseded while it waits for the fence, so the context is checked
            // again once the fence is held and before the ledger is read.
            if (c.Err()) return c.Err();
            (void)dao.IsCurrent("pull:42:" + path, 0);
            return {};
          });
        });
        if (base::Is(err, ErrPathSuperseded)) {
          superseded.fetch_add(1);
        } else if (!err) {
          applied.fetch_add(1);
        } else {
          ADD_FAILURE() << err.text();
          return;
        }
      }
    });
  }
  int64_t seq = 0;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    for (int i = 0; i < kPaths; ++i) {
      feed().Append(kVolume, {.object_key = "vol42/p" + std::to_string(i), .updated_seq = ++seq});
    }
    PullAdapter& a = round % 2 ? *per_change : *batched;
    // The limit of 5 is below a round's 8 changes, so one pull is not relied on to drain the feed:
    // up to four are made, ending at the first without progress.
    for (int page = 0; page < 4; ++page) {
      auto [progressed, err] = a.Pull(base::Context::Background());
      // Not an ASSERT: returning here would destroy joinable threads, which terminates the
      // process, before done is set.
      EXPECT_FALSE(err) << err.text();
      if (err || !progressed) break;
    }
  }
  done.store(true);
  for (auto& t : appliers) t.join();
  EXPECT_GT(applied.load(), 0);
  auto rows = dao::PendingApplyDAO(*db_).ListByVolume("42");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), size_t(kPaths));
  // After all 12 rounds seq is 96, so each row must be above 88: the last round wrote 89 to 96,
  // one per path.
  for (const auto& r : *rows) EXPECT_GT(r.Seq, seq - kPaths) << r.LogicalPath;
  auto q = db_->SQL();
  EXPECT_EQ(store::testutil::QueryInt(q, "SELECT last_synced_seq FROM sync_progress"), seq);
}

}  // namespace
}  // namespace orveldrive::syncer
