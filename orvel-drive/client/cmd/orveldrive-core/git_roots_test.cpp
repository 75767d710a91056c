/*
 * Runs the git-root refresh against a real ledger database with a fake root source, checking which
 * rows go, which stay and what is logged. The fixture connects registry, queued downloads and
 * history writer to the same database, so a test seeds rows, sets the fake's roots, calls Refresh
 * and reads the tables back. The failure tests break one store at a time, and the loop test uses a
 * fake clock in place of real waiting.
 */
#include "orvel-drive/client/cmd/orveldrive-core/git_roots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "orvel-drive/client/core/coordinator/coordinator_fakes.h"
#include "orvel-drive/client/internal/store/dao/dao_test_util.h"

namespace orveldrive::corecmd {
namespace {

using dao::testing::QueryInt;
using dao::testing::QueryText;

// The loop test reads this source from a second thread, so the counter is atomic and the roots are
// copied out under the mutex.
class FakeGitRoots final : public GitRootSource {
 public:
  base::Duration GitRootsRefreshInterval() const override { return interval; }
  std::vector<resolver::GitRoot> GitRootsSnapshot() const override {
    ++snapshots;
    std::lock_guard lock(mu);
    return roots;
  }
  void Set(std::vector<resolver::GitRoot> r) {
    std::lock_guard lock(mu);
    roots = std::move(r);
  }

  // Left at zero, which makes the loop use its own 600 s default.
  base::Duration interval{};
  mutable std::atomic<int> snapshots{0};
  mutable std::mutex mu;
  std::vector<resolver::GitRoot> roots;
};

// Passes registry rows to the real table, with a switch that makes inserts fail.
class LedgerRoots final : public syncexclude::Store {
 public:
  explicit LedgerRoots(store::DB& db) : dao_(&db) {}
  base::Result<std::vector<syncexclude::SyncExcludedRoot>> List() override { return dao_.List(); }
  base::Error InsertIgnore(const syncexclude::SyncExcludedRoot& row) override {
    // Fails before the DAO is reached, so nothing is written to the table.
    if (fail) return base::NewError("disk gone");
    return dao_.InsertIgnore(row);
  }
  bool fail = false;

 private:
  dao::SyncExcludedRootDAO dao_;
};

class GitRootsTest : public dao::testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    store_ = std::make_shared<LedgerRoots>(*db_);
    // The registry shares store_ with the fixture, so a test can set fail after the registry has
    // been built.
    auto r = syncexclude::Registry::New(store_);
    ASSERT_TRUE(r.ok()) << r.error().text();
    registry_ = *r;
    writer_ = std::make_shared<dao::BufferedSyncHistoryWriter>(dao::SyncHistoryDAO(*db_));
    applies_.emplace(*db_);
  }
  int64_t Count(const std::string& sql) {
    // The this-> is needed because the parameter sql hides the member function of the same name.
    auto pool = this->sql();
    return QueryInt(pool, sql);
  }
  std::string Applies() {
    auto pool = sql();
    // The ordered subquery is there to give a stable text to compare, and COALESCE turns the NULL
    // that group_concat yields for no rows into "".
    return QueryText(pool,
                     "SELECT COALESCE(group_concat(volume_id || ':' || logical_path, ' '), '') FROM "
                     "(SELECT volume_id, logical_path FROM pending_applies ORDER BY volume_id, logical_path)");
  }
  // A history row as the stages left it.
  void StoredHistory(const std::string& task, const std::string& vol, const std::string& path,
                     const std::string& status) {
    // Inserts directly with SQL, which allows any status, including finished ones. The task ID
    // doubles as the history ID.
    auto pool = sql();
    dao::testing::MustExec(pool,
                           "INSERT INTO sync_history(history_id, task_id, volume_id, logical_path, kind, op, "
                           "direction, source, status, started_at, created_at, updated_at) "
                           "VALUES (?, ?, ?, ?, 'file', 'upsert', 'download', 'remote', ?, 1, 1, 1)",
                           {task, task, vol, path, status});
  }
  void Refresh() { RefreshGitRoots(source_, *registry_, GitRootCleanup{&*applies_, writer_}, 1000); }

  coordinator::testutil::ScopedLogCapture log_;
  std::shared_ptr<LedgerRoots> store_;
  std::shared_ptr<syncexclude::Registry> registry_;
  std::shared_ptr<dao::BufferedSyncHistoryWriter> writer_;
  std::optional<dao::PendingApplyDAO> applies_;
  FakeGitRoots source_;
};

TEST_F(GitRootsTest, ARootIsExcludedAndClearedOnEveryRefreshButActivatedOnce) {
  // Rows at and below the root go; a sibling with the same prefix, the
  // same path in another volume and finished history stay.
  Apply("7", "repo", "pull:7:repo", 5, 1);
  Apply("7", "repo/src/a.c", "pull:7:repo/src/a.c", 6, 1);
  Apply("7", "repository/b", "pull:7:repository/b", 7, 1);
  Apply("8", "repo/src/a.c", "pull:8:repo/src/a.c", 8, 1);
  StoredHistory("h1", "7", "repo/x", "syncing");
  StoredHistory("h2", "7", "repo/y", "success");
  StoredHistory("h3", "7", "repository/z", "queued");
  // The slashes are deliberate: the stored root must come out as "repo", or the lookups below
  // would not match.
  source_.Set({{7, "/repo/"}});

  Refresh();
  EXPECT_TRUE(registry_->Excluded("7", "repo/src"));
  EXPECT_FALSE(registry_->Excluded("8", "repo/src"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_excluded_roots WHERE volume_id = '7' AND logical_path = 'repo' AND "
                  "reason = 'git_dir'"),
            1);
  // "repository/b" shares the letters of "repo" but is not below it, so matching has to respect
  // the path separator.
  EXPECT_EQ(Applies(), "7:repository/b 8:repo/src/a.c");
  // h1 was still syncing and is deleted. h2 lies below the root too but has finished, and h3 is
  // outside it.
  EXPECT_EQ(Status("h1"), "<none>");
  EXPECT_EQ(Status("h2"), "success");
  EXPECT_EQ(Status("h3"), "queued");
  // The logger quotes the whole message, so the quotes around the path appear with a backslash in
  // the captured text.
  EXPECT_EQ(log_->Count("[git-exclude] activated volume=7 root=\\\"repo\\\" reason=git_dir"), 1) << log_->Text();

  // Work queued below the root later is cleared by the next refresh; the
  // root is not announced again.
  Apply("7", "repo/late", "pull:7:repo/late", 9, 2);
  Refresh();
  EXPECT_EQ(Applies(), "7:repository/b 8:repo/src/a.c");
  EXPECT_EQ(log_->Count("[git-exclude] activated"), 1) << log_->Text();
}

// The insert fails, so the queued row must survive, the path must not count as excluded and no
// activation may be logged.
TEST_F(GitRootsTest, APersistenceFailureEndsTheRefreshBeforeAnyCleanup) {
  Apply("7", "repo/a", "pull:7:repo/a", 5, 1);
  store_->fail = true;
  source_.Set({{7, "repo"}});
  Refresh();
  EXPECT_TRUE(log_->Has("[git-exclude] persist proxy snapshot failed: disk gone")) << log_->Text();
  EXPECT_EQ(Applies(), "7:repo/a");
  EXPECT_FALSE(registry_->Excluded("7", "repo/a"));
  EXPECT_FALSE(log_->Has("activated"));
}

TEST_F(GitRootsTest, ACleanupFailureIsLoggedPerRootAndTheNextRootFollows) {
  Apply("8", "b/x", "pull:8:b/x", 5, 1);
  source_.Set({{7, "a"}, {8, "b"}});
  // The history of volume 7 cannot be deleted: its table is gone.
  auto pool = sql();
  // Dropping the table makes the history delete fail for both volumes, not only for volume 7.
  dao::testing::MustExec(pool, "DROP TABLE sync_history");
  // With no applies DAO that step is skipped, so the failure can come only from the history
  // delete.
  RefreshGitRoots(source_, *registry_, GitRootCleanup{nullptr, writer_}, 1000);
  EXPECT_EQ(log_->Count("[git-exclude] cleanup activation state volume=7 root=\\\"a\\\": "), 1) << log_->Text();
  EXPECT_EQ(log_->Count("[git-exclude] cleanup activation state volume=8 root=\\\"b\\\": "), 1) << log_->Text();
  // Both roots still count as activated, because the registry stored them before cleanup began.
  EXPECT_EQ(log_->Count("[git-exclude] activated"), 2) << log_->Text();
}

TEST_F(GitRootsTest, TheLoopWaitsTheSourceIntervalAndEndsWithItsScope) {
  // Without a source or a registry there is nothing to do.
  RunGitRootLoop(base::Context::Background(), nullptr, registry_.get(), {});
  RunGitRootLoop(base::Context::Background(), &source_, nullptr, {});
  // Neither early return may touch the source, so the count stays at zero.
  EXPECT_EQ(source_.snapshots.load(), 0);

  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  source_.Set({{7, "repo"}});
  // The init-capture copies ctx because a structured binding cannot be captured by reference in
  // C++17. The empty cleanup leaves just the registry update.
  std::thread loop([&, ctx = ctx] { RunGitRootLoop(ctx, &source_, registry_.get(), {}, clock); });
  // Waits until the loop is asleep on the fake clock. Advancing earlier could move time before its
  // timer exists, and the wait would then start late.
  clock.WaitForTimers(1);
  // One snapshot already, since the loop refreshes before its first wait.
  EXPECT_EQ(source_.snapshots.load(), 1);
  clock.Advance(std::chrono::seconds(599));  // an interval of 0 means 600 s
  EXPECT_EQ(source_.snapshots.load(), 1);
  clock.Advance(std::chrono::seconds(1));
  // A new timer means the second refresh has finished, so the checks below do not race with the
  // loop.
  clock.WaitForTimers(1);
  EXPECT_EQ(source_.snapshots.load(), 2);
  EXPECT_TRUE(registry_->Excluded("7", "repo"));
  // Ends the loop during its wait; without it join would block. The join must come before the
  // clock goes out of scope, as the thread holds a reference to it.
  cancel();
  loop.join();
}

}  // namespace
}  // namespace orveldrive::corecmd
