// A process killed while it persists pulled pages leaves every stored cursor
// with all of its rows.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "orvel-drive/client/internal/store/dao/pending_apply_test_util.h"
#include "orvel-drive/client/internal/store/dao/pull_persist.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::dao {
namespace {

using store::testutil::QueryInt;
using store::testutil::QueryText;

constexpr int kBatch = 50;
constexpr int kPaths = 37;  // fewer paths than rows per batch: rows replace and fence each other
const std::vector<std::string> kVolumes = {"v1", "v2"};

std::string PathOf(int64_t seq) { return "d/" + std::to_string(seq % kPaths) + "/f"; }

// Pages of each volume carry seqs cursor+1 .. cursor+kBatch; the volumes take
// turns. Reports the first committed page on `ready`, then runs until killed.
[[noreturn]] void PersistForever(const std::string& path, int ready) {
  auto opened = store::DB::OpenWithOptions(path, store::OpenOptions{});
  if (!opened.ok()) _exit(2);
  std::unique_ptr<store::DB> db = std::move(*opened);
  PullPersistDAO dao(*db);
  std::map<std::string, int64_t> cursor;
  for (int page = 0;; ++page) {
    const std::string& vol = kVolumes[page % kVolumes.size()];
    int64_t from = cursor[vol];
    std::vector<model::PendingApply> rows;
    for (int64_t seq = from + 1; seq <= from + kBatch; ++seq) {
      rows.push_back(testing::ApplyRow(vol, PathOf(seq), seq, page + 1));
    }
    model::SyncProgress p;
    p.VolumeID = vol;
    p.LastSyncedSeq = from + kBatch;
    p.LastAckedSeq = from;
    p.LastPullAt = page;
    if (dao.PersistPullBatch(base::Context::Background(), p, rows)) _exit(4);
    cursor[vol] = from + kBatch;
    if (page == 1) {
      char c = 'x';
      (void)!write(ready, &c, 1);
    }
  }
}

TEST(PullPersistCrashTest, KilledPersisterLeavesCursorsWithAllTheirRows) {
  store::testutil::TempDir dir;
  const std::string path = dir.File("core.db");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      // Every round starts from an empty queue so the pages' seqs restart.
      {
        auto opened = store::DB::OpenWithOptions(path, store::OpenOptions{});
        if (!opened.ok()) _exit(2);
        auto w = (*opened)->SQL();
        if (w.ExecScript("DELETE FROM pending_applies; DELETE FROM sync_progress; DELETE FROM sync_history;")) {
          _exit(3);
        }
        (void)(*opened)->Close();
      }
      PersistForever(path, ready[1]);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child committed no page";
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 70 * round));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    {
      // The raw file, before the open routine clears any fence: each
      // committed page leaves its replaced rows unfenced.
      auto raw = store::Pool::Open(path);
      ASSERT_TRUE(raw.ok()) << raw.error().text();
      EXPECT_EQ(QueryInt(*raw, "SELECT count(*) FROM pending_applies WHERE superseded_by_seq != 0"), 0);
      ASSERT_FALSE(raw->Close());
    }

    auto db = store::testutil::MustOpen(path);
    ASSERT_TRUE(db);
    auto w = db->SQL();
    EXPECT_EQ(QueryText(w, "PRAGMA integrity_check"), "ok");
    EXPECT_FALSE(w.QueryRow("PRAGMA foreign_key_check").ok());
    for (const std::string& vol : kVolumes) {
      SCOPED_TRACE(vol);
      int64_t cursor =
          QueryInt(w, "SELECT COALESCE((SELECT last_synced_seq FROM sync_progress WHERE volume_id = ?), 0)", {vol});
      EXPECT_EQ(cursor % kBatch, 0) << "a cursor of a partial page";
      // Expected queue: per path the newest seq up to the cursor.
      std::map<std::string, int64_t> want;
      for (int64_t seq = 1; seq <= cursor; ++seq) want[PathOf(seq)] = seq;
      std::map<std::string, int64_t> got;
      auto st = w.Query("SELECT logical_path, seq FROM pending_applies WHERE volume_id = ?", {vol});
      ASSERT_TRUE(st.ok()) << st.error().text();
      while (*st->Step()) got[st->Text(0)] = st->Int64(1);
      st = store::Stmt();  // gives the writer connection back
      EXPECT_EQ(got, want) << "cursor " << cursor;
      if (cursor > 0) {
        EXPECT_EQ(QueryInt(w, "SELECT last_acked_seq FROM sync_progress WHERE volume_id = ?", {vol}),
                  cursor - kBatch);
      }
    }
    EXPECT_GT(QueryInt(w, "SELECT count(*) FROM sync_progress"), 0);
    // Derived rows match the queue: counters and one queued history row per
    // current task.
    EXPECT_EQ(QueryInt(w,
                       "SELECT count(*) FROM (SELECT volume_id, count(*) AS n FROM pending_applies GROUP BY volume_id) "
                       "AS c LEFT JOIN volume_queue_stats AS s USING (volume_id) "
                       "WHERE COALESCE(s.pending_apply_count, -1) != c.n"),
              0);
    EXPECT_EQ(QueryInt(w,
                       "SELECT count(*) FROM pending_applies AS pa WHERE NOT EXISTS (SELECT 1 FROM sync_history AS h "
                       "WHERE h.task_id = 'apply:' || pa.apply_id || ':' || pa.seq || ':' || pa.created_at "
                       "AND h.status = 'queued')"),
              0);
    EXPECT_EQ(QueryInt(w, "SELECT count(*) FROM sync_history"), QueryInt(w, "SELECT count(*) FROM pending_applies"));
    ASSERT_FALSE(db->Close());
  }
}

}  // namespace
}  // namespace orveldrive::dao
