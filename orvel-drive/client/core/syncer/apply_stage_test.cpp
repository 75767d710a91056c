/*
 * Checks what a batch of the apply stage leaves behind: the pending row's state and retry time,
 * its history and failure records, the log lines and the files in the sync root. The stage cases
 * queue a row through the fixture, use Fail to make its fetch fail, run Batch and then read the
 * ledger with plain SQL. A retry becomes due when a case advances the fake clock, not by waiting.
 * A fresh fixture keeps the tables down to the rows a case put there, so many queries need no
 * WHERE. Delay, truncation, log limiting and failure texts are also checked by direct calls.
 */
#include "orvel-drive/client/core/syncer/apply_stage.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "orvel-drive/client/core/syncerror/syncerror.h"
#include "orvel-drive/client/internal/store/dao/initial_sync_run.h"
#include "orvel-drive/client/core/syncer/apply_stage_test_util.h"
#include "orvel-drive/client/core/syncer/syncer_test_util.h"

namespace orveldrive::syncer {
namespace {

using testing::ScopedLogCapture;
using testing::StageFixture;
using namespace std::chrono_literals;

// The wait doubles from 2 s up to a cap of 60 s: with five failures behind it a row would get 2 s
// * 2^5 = 64 s, and gets 60 s. The eighth failure, where retry_count is 7 before the batch, turns
// the row to "error" and its history to "failed"; before that both stay open for another try.
TEST(ApplyBackoffTest, ScheduleStateHistoryAndFailure) {
  struct Case {
    int64_t retry_count;
    std::string want_state;
    int64_t want_delay_ms;
    std::string want_history;
  };
  for (const Case& c : std::vector<Case>{
           {0, "pending", 2000, "queued"},
           {1, "pending", 4000, "queued"},
           {2, "pending", 8000, "queued"},
           {3, "pending", 16000, "queued"},
           {4, "pending", 32000, "queued"},
           {5, "pending", 60000, "queued"},
           {6, "pending", 60000, "queued"},
           {7, "error", 60000, "failed"},
       }) {
    SCOPED_TRACE(c.retry_count);
    // Made anew for each case, so that the counts below cover this case's lines.
    ScopedLogCapture logs;
    StageFixture f;
    auto row = f.Upsert("f.txt", 3);
    f.objects->Fail("f.txt", base::NewError("storage says no"));
    // Sets the number of earlier failures directly, in place of running that many batches first.
    ASSERT_TRUE(f.v.db().SQL().Exec("UPDATE pending_applies SET retry_count = ?", {c.retry_count}).ok());
    // A failure the user retried by hand.
    row.RetryCount = c.retry_count;
    model::SyncFailure manual;
    // The seeded failure carries the task id that the history check below also uses for this row,
    // so the batch's outcome has to land on this record and not beside it.
    manual.HistoryID = manual.TaskID = ApplyHistoryTaskID(row);
    manual.VolumeID = "7";
    manual.LogicalPath = "f.txt";
    manual.Kind = "file";
    manual.Op = "upsert";
    manual.Direction = "download";
    manual.Source = "remote";
    manual.ErrorCode = "download_failed";
    manual.ErrorMessage = "old";
    manual.State = "failed";
    manual.FirstFailedAt = manual.UpdatedAt = 1;
    {
      base::Error uerr = f.failures->UpsertFailed(manual);
      ASSERT_FALSE(uerr) << uerr.text();
    }
    // Puts the record into the state of a retry under way, so that finding "failed" after the
    // batch proves that the batch wrote it.
    ASSERT_TRUE(f.v.db().SQL().Exec("UPDATE sync_failures SET state = 'retrying'").ok());

    // Read before the batch. The fake clock does not move by itself, so next_retry_at minus this
    // value is the exact delay.
    const int64_t now = NowMs(f.clock);
    BatchOutcome out = f.Batch();
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_TRUE(out.result.Progressed);
    EXPECT_EQ(f.Str("SELECT state FROM pending_applies"), c.want_state);
    EXPECT_EQ(f.Int("SELECT next_retry_at FROM pending_applies") - now, c.want_delay_ms);
    EXPECT_EQ(f.Int("SELECT retry_count FROM pending_applies"), c.retry_count + 1);
    EXPECT_EQ(f.Str("SELECT status FROM sync_history WHERE task_id = ?", {ApplyHistoryTaskID(row)}), c.want_history);
    // Whether final or not, the failure is "failed" again: a final one is
    // written as such, a manual retry that failed is closed.
    EXPECT_EQ(f.Str("SELECT state FROM sync_failures"), "failed");
    EXPECT_EQ(f.Str("SELECT error_code FROM sync_failures"), "download_failed");
    // The text for the user has replaced "old". The raw cause, "storage says no", belongs in the
    // log line and not in this column.
    EXPECT_EQ(f.Str("SELECT error_message FROM sync_failures"), "下载失败，请检查网络和本机磁盘空间后重试");
    if (c.want_state == "error") {
      // Seven earlier failures and this one give 8/8. The final line names the cause with the
      // applier's prefix.
      EXPECT_EQ(logs->Count("[syncer] downlink failed volume=7 name=\\\"Docs\\\" op=upsert kind=file path=\\\"f.txt\\\" "
                            "retry=8/8 error=applier: fetch f.txt: storage says no"),
                1u)
          << logs->Text();
    } else {
      // The pattern stops right after next_retry_at_ms=, since the number that follows depends on
      // where the clock stands.
      EXPECT_EQ(logs->Count("[syncer] downlink retry scheduled volume=7 name=\\\"Docs\\\" op=upsert kind=file "
                            "path=\\\"f.txt\\\" retry=" +
                            std::to_string(c.retry_count + 1) + "/8 next_retry_at_ms="),
                1u)
          << logs->Text();
    }
  }
}

TEST(ApplyBackoffTest, NextRetryDelay) {
  // A count below zero gets the first delay. At the other end, 100 must reach the cap without the
  // doubling overflowing on the way.
  EXPECT_EQ(NextRetryDelay(-3), 2s);
  EXPECT_EQ(NextRetryDelay(0), 2s);
  EXPECT_EQ(NextRetryDelay(4), 32s);
  EXPECT_EQ(NextRetryDelay(5), 60s);
  EXPECT_EQ(NextRetryDelay(100), 60s);
}

// Stored texts are cut at 1024 bytes, never inside a character: the status
// queries put them into JSON, which must stay valid UTF-8.
TEST(ApplyBackoffTest, StoredErrorIsCutAtACharacterBoundary) {
  // Grows by 12 bytes a turn, so it ends at 417 * 12 = 5004 bytes, far beyond the limit.
  std::string chinese;
  while (chinese.size() < 5000) chinese += "同步目录";  // three bytes a character
  struct Case {
    std::string in;
    size_t want_size;
  };
  // The bytes in front shift the character boundaries. With none, 341 characters end at 1023 and
  // the next would end at 1026. With "ab", 340 characters end at 2 + 1020 = 1022.
  for (const Case& c : std::vector<Case>{
           {std::string(5000, 'x'), 1024},
           {"short", 5},
           {"e" + chinese, 1024},   // 1 + 341*3 = 1024
           {"ab" + chinese, 1022},  // a character would end at 1025
           {chinese, 1023},
       }) {
    const std::string got = TruncateErr(c.in);
    EXPECT_EQ(got.size(), c.want_size);
    EXPECT_TRUE(base::ValidUTF8(got));
    // The cut may only drop the tail: no ellipsis or other mark is put in its place.
    EXPECT_TRUE(c.in.starts_with(got));
  }
  // Through the stage, with a reason that the log lines carry whole.
  ScopedLogCapture logs;
  StageFixture f;
  f.Upsert("报告.txt", 1);
  f.objects->Fail("报告.txt", base::NewError("ab" + chinese));
  ASSERT_FALSE(f.Batch().err);
  // The stage may put its own words and the file name before the reason, which moves the cut, so a
  // range is checked here and not one size. A cut inside a three-byte character gives up at most
  // two bytes, which the lower bound leaves room for.
  const std::string stored = f.Str("SELECT error FROM pending_applies");
  EXPECT_LE(stored.size(), 1024u);
  EXPECT_GE(stored.size(), 1021u);
  EXPECT_TRUE(base::ValidUTF8(stored)) << stored.size();
  auto lines = logs->Lines("[syncer] downlink retry scheduled");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].find(chinese) != std::string::npos);
}

TEST(ApplyDeferTest, WarningsPerReasonAtMostOnceAMinute) {
  // The minute runs from the last warning that was let through. The refused call at 59 s does not
  // restart it, or the call at 60 s would be refused too.
  ApplyDeferLog log;
  EXPECT_TRUE(log.Allow(3, 1'000'000));
  EXPECT_FALSE(log.Allow(3, 1'000'000 + 59'000));
  EXPECT_TRUE(log.Allow(3, 1'000'000 + 60'000));
  EXPECT_TRUE(log.Allow(1, 1'000'000 + 60'000));  // reasons apart
  // Without this rule, a clock set back would silence the reason until it had caught up with the
  // old time.
  EXPECT_TRUE(log.Allow(3, 500'000));             // the clock went back
  // These reason numbers are refused even on first use: they are outside the range the log keeps
  // times for.
  EXPECT_FALSE(log.Allow(4, 1));
  EXPECT_FALSE(log.Allow(-1, 1));
}

TEST(ApplyDeferTest, ProxyNotReady) {
  ScopedLogCapture logs;
  StageFixture f;
  f.Upsert("a.txt", 5);
  // This particular error selects the deferral; the plain error of the backoff cases would use up
  // a retry.
  f.objects->Fail("a.txt", applier::ErrDownloaderNotReady);
  ASSERT_FALSE(f.Batch().err);
  EXPECT_EQ(f.Str("SELECT state FROM pending_applies"), "deferred");
  EXPECT_EQ(f.queue->mark_deferred.load(), 1);
  // Already deferred, no retry time and no error: not marked again; 59 s
  // later the warning is still held back, at 60 s it comes again.
  f.clock.Advance(59s);
  ASSERT_FALSE(f.Batch().err);
  EXPECT_EQ(f.queue->mark_deferred.load(), 1);
  EXPECT_EQ(logs->Count("reason=proxy_not_ready"), 1u);
  f.clock.Advance(1s);
  ASSERT_FALSE(f.Batch().err);
  // One warning from the first batch and one from the batch at 60 s. The batch at 59 s added none.
  EXPECT_EQ(logs->Count("[syncer] apply deferred volume=7 seq=5 op=upsert kind=file reason=proxy_not_ready error="),
            2u);
  // Waiting for the proxy costs no attempt, so a long wait cannot push the row to "error".
  EXPECT_EQ(f.Int("SELECT retry_count FROM pending_applies"), 0);
  EXPECT_EQ(f.Str("SELECT status FROM sync_history"), "queued");
}

TEST(ApplyDeferTest, UnreachableBackendLeavesTheRowAndRunsTheLocalWork) {
  StageFixture f;
  f.Upsert("a.txt", 5);
  // Gives the row values that a fresh one would not have, so that a write by the batch to one of
  // these columns shows up in the comparison below.
  ASSERT_TRUE(f.v.db().SQL().Exec("UPDATE pending_applies SET retry_count = 2, next_retry_at = 10, error = 'x'").ok());
  // The error arrives wrapped, as real callers would pass it on, and must still be recognised as
  // ErrRemoteUnavailable.
  f.objects->Fail("a.txt", base::Errorf("fetch: {}", applier::ErrRemoteUnavailable));
  // Work behind it that needs no download.
  applier::testutil::WriteAll(f.v.Local("gone.txt"), "old");
  // The index row agrees with the file just written, down to its mtime, so the delete finds an
  // unedited file that it may remove.
  f.v.Index("gone.txt", "file", "clean", "old", applier::testutil::MtimeNs(f.v.Local("gone.txt")), "v1");
  f.v.Pending(f.Row("delete", "gone.txt", 9));
  BatchOutcome out = f.Batch();
  ASSERT_FALSE(out.err) << out.err.text();
  EXPECT_EQ(f.Str("SELECT state || ' ' || retry_count || ' ' || next_retry_at || ' ' || error FROM pending_applies "
                  "WHERE logical_path = 'a.txt'"),
            "pending 2 10 x");
  EXPECT_EQ(f.Str("SELECT status FROM sync_history WHERE logical_path = 'a.txt'"), "queued");
  // The search for local work goes on after seq 5, the row that could not be fetched, and so finds
  // the delete at seq 9.
  EXPECT_EQ(f.queue->local_only_after.load(), 5);
  EXPECT_FALSE(applier::testutil::fs::exists(f.v.Local("gone.txt")));
}

TEST(ApplyOutcomeTest, NoOpConflictAndExclusion) {
  {
    SCOPED_TRACE("a no-op leaves no history and no failure");
    StageFixture f;
    applier::testutil::WriteAll(f.v.Local("same.txt"), "same");
    // Upsert below gives seq 4 the version "v4", which the index already holds for this path. That
    // is what leaves nothing to apply.
    f.v.Index("same.txt", "file", "clean", "same", applier::testutil::MtimeNs(f.v.Local("same.txt")), "v4");
    auto row = f.Upsert("same.txt", 4);
    model::SyncHistory h;
    // History and failure are seeded under the row's own task id. The zero counts below then prove
    // that the batch removed them, not just that it wrote none.
    h.HistoryID = h.TaskID = ApplyHistoryTaskID(row);
    h.VolumeID = "7";
    h.LogicalPath = "same.txt";
    h.Kind = "file";
    h.Op = "upsert";
    h.Direction = "download";
    h.Source = "remote";
    h.Status = "queued";
    ASSERT_FALSE(f.history->Upsert(h));
    model::SyncFailure fl;
    fl.HistoryID = fl.TaskID = h.TaskID;
    fl.VolumeID = "7";
    fl.LogicalPath = "same.txt";
    fl.Kind = "file";
    fl.Op = "upsert";
    fl.Direction = "download";
    fl.Source = "remote";
    fl.ErrorCode = "download_failed";
    fl.ErrorMessage = "m";
    fl.State = "failed";
    fl.FirstFailedAt = fl.UpdatedAt = 1;
    {
      base::Error uerr = f.failures->UpsertFailed(fl);
      ASSERT_FALSE(uerr) << uerr.text();
    }
    BatchOutcome out = f.Batch();
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_TRUE(out.result.Progressed);
    EXPECT_EQ(f.Int("SELECT count(*) FROM sync_history"), 0);
    EXPECT_EQ(f.Int("SELECT count(*) FROM sync_failures"), 0);
    EXPECT_EQ(f.Int("SELECT count(*) FROM pending_applies"), 0);
  }
  {
    SCOPED_TRACE("a conflict is recorded as local_version_conflict");
    ScopedLogCapture logs;
    StageFixture f;
    applier::testutil::WriteAll(f.v.Local("mine.txt"), "edited");
    // The index says "dirty" and still holds v1 while v4 comes in, so both sides have moved on
    // from "base".
    f.v.Index("mine.txt", "file", "dirty", "base", 1, "v1");
    f.Upsert("mine.txt", 4);
    BatchOutcome out = f.Batch();
    ASSERT_FALSE(out.err) << out.err.text();
    // A conflict settles the row, so it counts as progress although history and failures record it
    // as failed.
    EXPECT_TRUE(out.result.Progressed);
    EXPECT_EQ(f.Str("SELECT status || ' ' || error_code || ' ' || error_message FROM sync_history"),
              "failed local_version_conflict 本地修改已备份到 Conflict 文件夹，请合并后在同步目录中重新保存");
    EXPECT_EQ(f.Str("SELECT error_code FROM sync_failures"), "local_version_conflict");
    EXPECT_EQ(logs->Count("[file_sync_result]"), 1u);
    EXPECT_EQ(logs->Count("outcome=conflict"), 1u) << logs->Text();
    EXPECT_EQ(logs->Count("[syncer] downlink conflict resolved volume=7 name=\\\"Docs\\\" op=upsert kind=file "
                          "path=\\\"mine.txt\\\" result=local version backed up to Conflict, followed remote"),
              1u);
  }
  {
    SCOPED_TRACE("a row of an excluded path is dropped");
    ScopedLogCapture logs;
    StageFixture f;
    f.stage->WithExcludedPath([](const std::string& p) { return p.starts_with("repo"); });
    f.Upsert("repo/x.txt", 4);
    BatchOutcome out = f.Batch();
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_TRUE(out.result.Progressed);
    EXPECT_EQ(f.Int("SELECT count(*) FROM pending_applies"), 0);
    // The exclusion is tested before the download: nothing was fetched for the dropped row.
    EXPECT_EQ(f.fetcher->Total(), 0);
    EXPECT_EQ(logs->Count("[git-exclude] skipped direction=download entry=apply volume=7 path=\\\"repo/x.txt\\\""), 1u);
  }
  {
    SCOPED_TRACE("a full batch of deferred rows reports More without progress");
    // Pausing the volume makes its rows defer, and 256 of them fill the batch. More says that
    // further rows may wait behind these, while Progressed stays false because none was settled.
    StageFixture f(applier::testutil::Volume::Options{.paused = true});
    for (int i = 1; i <= 256; ++i) f.Upsert("d" + std::to_string(i), i);
    BatchOutcome out = f.Batch();
    ASSERT_FALSE(out.err) << out.err.text();
    EXPECT_TRUE(out.result.More);
    EXPECT_FALSE(out.result.Progressed);
  }
}

TEST(ApplyOutcomeTest, RootUnavailableEndsTheBatch) {
  // Declared before the fixture, whose health check holds a reference to it, so that it is
  // destroyed after the fixture. It starts false to let the fixture be built and the rows be
  // queued with a healthy root.
  std::atomic<bool> gone{false};
  StageFixture f(applier::testutil::Volume::Options{
      .root_health = [&gone]() -> base::Error { return gone ? base::NewError("unmounted") : base::Error(); }});
  f.Upsert("a", 1);
  f.Upsert("b", 2);
  gone = true;
  BatchOutcome out = f.Batch();
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(base::Is(out.err, applier::ErrVolumeRootUnavailable)) << out.err.text();
  // A missing root is no fault of the rows: neither has lost an attempt or changed state.
  EXPECT_EQ(f.Int("SELECT count(*) FROM pending_applies WHERE retry_count = 0 AND state = 'pending'"), 2);
  // Recorded as waiting, not as failed.
  EXPECT_EQ(f.Str("SELECT group_concat(logical_path || ':' || status) FROM sync_history"), "a:queued,b:queued");
}

TEST(FailurePresentationTest, Table) {
  struct Case {
    std::string code;  // of the cause; empty: none
    std::string_view direction;
    FailureText want;
  };
  // Builds the cause: an empty code gives an error that carries no code at all, which selects the
  // general text for the direction.
  auto coded = [](const std::string& code) -> base::Error {
    if (code.empty()) return base::NewError("plain");
    return syncerror::WithCode(base::NewError("coded"), code);
  };
  // A cause may keep its own code in both directions, as local_disk_full does, or lend only its
  // text: request_timeout is stored as download_failed or upload_failed, yet says that the request
  // timed out.
  for (const Case& c : std::vector<Case>{
           {"local_disk_full", "download", {"local_disk_full", "本机磁盘空间不足，请释放空间后重试"}},
           {"local_disk_full", "upload", {"local_disk_full", "本机磁盘空间不足，请释放空间后重试"}},
           {"request_timeout", "download", {"download_failed", "请求云端文件信息超时，请稍后重试"}},
           {"request_timeout", "upload", {"upload_failed", "请求云端文件信息超时，请稍后重试"}},
           {"cloud_storage_full", "download", {"cloud_storage_full", "云端存储空间不足，请释放空间后重试"}},
           {"network_unavailable", "upload", {"network_unavailable", "网络连接异常，请检查网络后重试"}},
           {"local_permission_denied", "download",
            {"local_permission_denied", "没有访问本地文件的权限，请检查权限后重试"}},
           {"", "download", {"download_failed", "下载失败，请检查网络和本机磁盘空间后重试"}},
           {"", "upload", {"upload_failed", "上传失败，请检查网络后重试"}},
       }) {
    SCOPED_TRACE(c.code + " " + std::string(c.direction));
    EXPECT_EQ(FailurePresentation(coded(c.code), c.direction), c.want);
  }
  // With no error at all, the direction alone still decides the code and the text.
  EXPECT_EQ(FailurePresentation({}, "upload"), (FailureText{"upload_failed", "上传失败，请检查网络后重试"}));
}

}  // namespace
}  // namespace orveldrive::syncer

namespace orveldrive::syncer {
namespace {

// A row that failed waits for its retry outside the due list: a later row
// of an overlapping path (here the folder's delete) waits behind it; an
// unrelated one does not.
TEST(ApplyOrderTest, ALaterChangeOfAnOverlappingPathWaitsForAnEarlierRetry) {
  StageFixture f;
  f.Upsert("d/a.txt", 3);
  f.objects->Fail("d/a.txt", base::NewError("storage says no"));
  {
    BatchOutcome out = f.Batch();
    ASSERT_FALSE(out.err) << out.err.text();
  }
  ASSERT_EQ(f.Int("SELECT retry_count FROM pending_applies WHERE seq = 3"), 1);

  // Deleting "d" before "d/a.txt" has been applied would let the file's retry bring the folder
  // back afterwards.
  auto folder_delete = f.Row("delete", "d", 4, "directory");
  f.v.Pending(folder_delete);
  f.Upsert("other.txt", 5);
  {
    BatchOutcome out = f.Batch();
    ASSERT_FALSE(out.err) << out.err.text();
  }
  EXPECT_EQ(f.Int("SELECT COUNT(*) FROM pending_applies WHERE seq = 4"), 1) << "the delete went ahead";
  EXPECT_EQ(f.Int("SELECT COUNT(*) FROM pending_applies WHERE seq = 5"), 0);
  EXPECT_TRUE(std::filesystem::exists(f.v.Local("other.txt")));

  // Storing the object again also ends the failure set by Fail, so the next fetch succeeds.
  f.objects->Put("d/a.txt", {"remote"});
  // 2 s is the first retry delay, so the row at seq 3 is due again. It then goes first and the
  // folder's delete follows in the same batch.
  f.clock.Advance(2s);
  {
    BatchOutcome out = f.Batch();
    ASSERT_FALSE(out.err) << out.err.text();
  }
  // Once the file's retry is due, both go in their order.
  EXPECT_EQ(f.Int("SELECT COUNT(*) FROM pending_applies"), 0);
}

TEST(ApplyInitialRunTest, CompletedOnceNoRowNamesIt) {
  testing::StageFixture f;
  model::InitialSyncRun run;
  run.RunID = "run-1";
  run.VolumeID = "7";
  run.State = "running";
  run.CreatedAt = 1;
  ASSERT_FALSE(dao::InitialSyncRunDAO(f.v.db()).Create(run));
  // The run is put into "running" directly, whatever state Create stored.
  ASSERT_TRUE(f.v.db().SQL().Exec("UPDATE initial_sync_runs SET state = 'running'").ok());
  std::vector<std::string> completed;
  f.stage->WithInitialSyncCompletion(std::make_shared<LedgerInitialRuns>(f.v.db()))
      .SetOnInitialSyncRunCompleted([&](const model::InitialSyncRun& r) { completed.push_back(r.RunID); });
  auto row = f.Row("upsert", "a.txt", 1);
  // Ties the row to the run; the run stays open as long as a pending row names it.
  row.InitialSyncRunID = "run-1";
  f.objects->Put("a.txt", {"x"});
  // Fail has to come after Put, because a later Put clears the failure again.
  f.objects->Fail("a.txt", base::NewError("not yet"));
  f.v.Pending(row);
  ASSERT_FALSE(f.Batch().err);
  EXPECT_TRUE(completed.empty());  // its row is still waiting
  f.objects->Put("a.txt", {"x"});
  f.clock.Advance(2s);
  ASSERT_FALSE(f.Batch().err);
  // Compares the whole list, so a second call of the callback for the same run would fail here.
  EXPECT_EQ(completed, std::vector<std::string>{"run-1"});
  EXPECT_EQ(f.Str("SELECT state FROM initial_sync_runs"), "completed");
}

}  // namespace
}  // namespace orveldrive::syncer
