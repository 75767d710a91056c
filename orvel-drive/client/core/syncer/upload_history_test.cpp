// Failed attempts, history and failure rows of the upload stage, on a real
// migrated ledger.
#include <gtest/gtest.h>

#include "base/io.h"
#include "orvel-drive/client/core/syncer/ledger_queue.h"
#include "orvel-drive/client/core/syncerror/syncerror.h"
#include "orvel-drive/client/core/syncer/syncer_test_util.h"
#include "orvel-drive/client/core/syncer/upload.h"
#include "orvel-drive/client/internal/store/dao/dao_test_util.h"

namespace orveldrive::syncer {
namespace {

using namespace std::chrono_literals;
using dao::testing::MustExec;
using dao::testing::QueryInt;
using dao::testing::QueryText;
using testing::ScopedLogCapture;

// The fixture drives the adapter's bookkeeping methods directly against real ledger sinks; no test
// here starts a transfer.
class UploadHistoryTest : public dao::testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    queue_ = std::make_shared<LedgerUploadQueue>(*db_);
    history_ = std::make_shared<LedgerHistorySink>(*db_);
    failures_ = std::make_shared<LedgerFailureSink>(*db_);
  }

  // The null arguments are collaborators that the methods under test do not use. Jitter defaults
  // to 0 so that retry times can be compared exactly, and with_failures=false leaves the failure
  // sink unset.
  std::unique_ptr<UploadAdapter> Adapter(double jitter = 0, bool with_failures = true) {
    auto a = std::make_unique<UploadAdapter>(UploadAdapterConfig{"v1", "Docs", 0, jitter, nullptr, nullptr}, queue_,
                                             db_.get(), std::make_shared<NotReadyUploader>(), nullptr, nullptr,
                                             nullptr, history_, clock_);
    if (with_failures) a->WithFailures(failures_);
    return a;
  }

  // An intent of the volume as the detector queues it; its "queued"
  // history row comes from the ledger's trigger.
  model::PendingUpload Queue(const std::string& op_id, const std::string& path, const std::string& op = "upsert",
                             const std::string& kind = "file", int64_t retry_count = 0, int64_t size = 2048,
                             const std::string& from = "") {
    auto pool = sql();
    const std::string state = op == "delete" ? "deleted_local" : "dirty";
    const std::string client_op_id = "c-" + op_id;
    // Inserted by SQL so that a test can start at a chosen retry_count, for example 7 for an
    // intent on its last attempt.
    MustExec(pool,
             "INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, size, state, "
             "retry_count, created_at, updated_at) VALUES (?, ?, 'v1', ?, ?, ?, ?, ?, ?, ?, ?)",
             {op_id, client_op_id, op, kind, path, size, state, retry_count, now(), now()});
    // The column stays NULL unless a source is given, as for any intent that is not a move.
    if (!from.empty()) {
      MustExec(pool, "UPDATE pending_uploads SET from_logical_path = ? WHERE op_id = ?", {from, op_id});
    }
    // Read back through the queue so that the caller holds the row as stored, including the
    // updated_at that DeferUpload later relies on to spot changes.
    auto u = queue_->Get(op_id);
    EXPECT_TRUE(u.ok());
    // ASSERT_ macros cannot be used in a function that returns a value, so a failed read is
    // reported by EXPECT_ and yields an empty intent.
    return u.ok() ? *u : model::PendingUpload{};
  }
  // Seeds a failure row as an earlier failed upload would have left it.
  void Fail(const std::string& task, const std::string& path, const std::string& code = "upload_failed") {
    model::SyncFailure f = Failure(task, "v1", path, code, now());
    ASSERT_FALSE(failures_->UpsertFailed(f));
  }
  int64_t FailureCount(const std::string& task) {
    auto pool = sql();
    return QueryInt(pool, "SELECT COUNT(*) FROM sync_failures WHERE task_id = ?", {task});
  }
  // Just the key is bound; the other parts are pasted into the SQL. That lets tests pass a whole
  // expression as the column, such as two columns joined by a separator.
  std::string Column(const std::string& table, const std::string& column, const std::string& key_col,
                     const std::string& key) {
    auto pool = sql();
    return QueryText(pool, "SELECT " + column + " FROM " + table + " WHERE " + key_col + " = ?", {key});
  }
  // Reads the fake clock, which stands still within these tests, so expected times can be checked
  // for equality.
  int64_t now() const { return base::UnixMillis(clock_.Now()); }

  std::shared_ptr<LedgerUploadQueue> queue_;
  std::shared_ptr<LedgerHistorySink> history_;
  std::shared_ptr<LedgerFailureSink> failures_;
};

TEST_F(UploadHistoryTest, BackoffTableForEveryAttempt) {
  struct Row {
    int64_t retry_count;
    int64_t delay_ms;
  };
  // Delays double from 2 s until 64 s would pass the cap at count 5. Count 7 is the eighth and
  // last attempt.
  const Row rows[] = {{0, 2000}, {1, 4000}, {2, 8000}, {3, 16000}, {4, 32000}, {5, 60000}, {6, 60000}, {7, 60000}};
  auto adapter = Adapter();
  for (const Row& r : rows) {
    SCOPED_TRACE("retry_count " + std::to_string(r.retry_count));
    // A new capture for each row, so that the check for exactly one line below does not see lines
    // of earlier rows.
    ScopedLogCapture log;
    const std::string op = "op" + std::to_string(r.retry_count);
    model::PendingUpload u = Queue(op, "dir/f" + std::to_string(r.retry_count), "upsert", "file", r.retry_count);
    adapter->Backoff(u, base::Errorf("put: {}", base::NewError("connection lost")));

    auto after = queue_->Get(op);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->RetryCount, r.retry_count + 1);
    // Holds for the terminal row as well: its next retry time is stored although its state is now
    // "error".
    EXPECT_EQ(after->NextRetryAt, now() + r.delay_ms);
    EXPECT_EQ(after->Error, "put: connection lost");
    const bool terminal = r.retry_count == 7;
    EXPECT_EQ(after->State, terminal ? "error" : "dirty");
    EXPECT_EQ(Status("upload:" + op), terminal ? "failed" : "queued");
    // Attempts that will be repeated must not show up in the failure list.
    EXPECT_EQ(FailureCount("upload:" + op), terminal ? 1 : 0);
    const std::string attempt = "retry=" + std::to_string(r.retry_count + 1) + "/8";
    // The path is quoted by the adapter and that quoted text is escaped again in the log line,
    // hence a backslash before each quote.
    const std::string path = "path=\\\"dir/f" + std::to_string(r.retry_count) + "\\\"";
    if (terminal) {
      auto lines = log->Lines("[syncer] upload failed volume=v1 name=\\\"Docs\\\" op=upsert kind=file " + path + " " +
                              attempt + " error=put: connection lost");
      ASSERT_EQ(lines.size(), 1u) << log->Text();
      EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos) << lines[0];
      EXPECT_EQ(Column("sync_history", "error_code", "task_id", "upload:" + op), "upload_failed");
      EXPECT_EQ(Column("sync_failures", "state", "task_id", "upload:" + op), "failed");
    } else {
      auto lines = log->Lines("[syncer] upload retry scheduled volume=v1 name=\\\"Docs\\\" op=upsert kind=file " +
                              path + " " + attempt + " next_retry_at_ms=" + std::to_string(now() + r.delay_ms) +
                              " error=put: connection lost");
      ASSERT_EQ(lines.size(), 1u) << log->Text();
      EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
    }
  }
}

TEST_F(UploadHistoryTest, JitterStaysWithinItsFraction) {
  struct Row {
    double frac;
    double r;
    int64_t retry_count;
    int64_t delay_ms;
  };
  // The result is delay * (1 - frac + 2 * frac * r), cut to whole milliseconds. For 0.2 and
  // 0.999999 at count 0 that is 2000 * 1.1999996 = 2399.9992, stored as 2399. At count 5 the 60 s
  // cap comes before the jitter, so 71999 is allowed. With 1.5 taken as 1, a draw of 0.75 gives
  // 2000 * 1.5 = 3000.
  const Row rows[] = {
      {0.2, 0.0, 0, 1600},          {0.2, 0.5, 0, 2000}, {0.2, 0.999999, 0, 2399},
      {0.2, 0.0, 5, 48000},         {0.2, 0.999999, 5, 71999},
      {1.5, 0.0, 0, 0},             {1.5, 0.75, 0, 3000},  // a fraction above 1 acts as 1
      {1.5, 0.999999, 0, 3999},     {0.0, 0.9, 0, 2000},   {-1.0, 0.9, 0, 2000},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE("frac " + std::to_string(row.frac) + " r " + std::to_string(row.r));
    auto adapter = Adapter(row.frac);
    adapter->WithRandomSource([r = row.r] { return r; });
    // Each row needs its own op id, as all of them go into one ledger.
    const std::string op = "j" + std::to_string(n++);
    adapter->Backoff(Queue(op, "j/" + op, "upsert", "file", row.retry_count), base::NewError("x"));
    EXPECT_EQ(queue_->Get(op)->NextRetryAt, now() + row.delay_ms);
  }
  // The default source of a jittered stage stays in its bounds.
  auto adapter = Adapter(0.2);
  for (int i = 0; i < 20; ++i) {
    const std::string op = "d" + std::to_string(i);
    adapter->Backoff(Queue(op, "d/" + op), base::NewError("x"));
    int64_t delay = *queue_->Get(op)->NextRetryAt - now();
    // The bounds are 2000 ms less and plus 20 percent. The upper one is exclusive because the
    // source does not reach 1.
    EXPECT_GE(delay, 1600);
    EXPECT_LT(delay, 2400);
  }
}

TEST_F(UploadHistoryTest, ErrorTextIsCutToWholeCharactersWithin1024Bytes) {
  auto adapter = Adapter();
  adapter->Backoff(Queue("long", "long"), base::NewError(std::string(3000, 'e')));
  EXPECT_EQ(queue_->Get("long")->Error, std::string(1024, 'e'));
  // A character across the limit is left out whole, so the text stays valid.
  adapter->Backoff(Queue("utf8", "utf8"), base::NewError(std::string(1023, 'e') + "é and more"));
  EXPECT_EQ(queue_->Get("utf8")->Error, std::string(1023, 'e'));
}

TEST_F(UploadHistoryTest, WrappedConflictIsAVersionConflict) {
  auto adapter = Adapter();
  // Two layers of wrapping, to show that the conflict is found by identity and not by the text or
  // the outermost error.
  base::Error cause = base::Errorf("upload: {}", base::Errorf("put \"a\": {}", ErrUploadVersionConflict));
  // A count of 7 makes this attempt terminal; just then are an error code and a failure row
  // written.
  adapter->Backoff(Queue("c", "a", "upsert", "file", 7), cause);
  EXPECT_EQ(Column("sync_history", "error_code", "task_id", "upload:c"), "version_conflict");
  EXPECT_EQ(Column("sync_failures", "error_code", "task_id", "upload:c"), "version_conflict");
  EXPECT_EQ(Column("sync_failures", "error_message", "task_id", "upload:c"),
            "文件已在云端更新，无法覆盖，请确认后重新保存");
}

TEST_F(UploadHistoryTest, FailureCodesAndMessages) {
  struct Row {
    base::Error cause;
    const char* code;
    const char* message;
  };
  // Covers errors with an explicit code, errors known by their errno and one with neither. A
  // request timeout has a message of its own but shares the general code "upload_failed".
  const Row rows[] = {
      {syncerror::WithCode(base::NewError("x"), syncerror::kLocalDiskFull), "local_disk_full",
       "本机磁盘空间不足，请释放空间后重试"},
      {syncerror::WithCode(base::NewError("x"), syncerror::kRequestTimeout), "upload_failed",
       "请求云端文件信息超时，请稍后重试"},
      {syncerror::WithCode(base::NewError("x"), syncerror::kCloudStorageFull), "cloud_storage_full",
       "云端存储空间不足，请释放空间后重试"},
      {base::ErrnoError("connect", ECONNREFUSED), "network_unavailable", "网络连接异常，请检查网络后重试"},
      {base::ErrnoError("open", EACCES), "local_permission_denied", "没有访问本地文件的权限，请检查权限后重试"},
      {base::NewError("odd"), "upload_failed", "上传失败，请检查网络后重试"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(UploadHistoryError(r.cause), (FailureText{r.code, r.message})) << r.cause.text();
  }
  EXPECT_EQ(FailurePresentation(base::NewError("odd"), "download"),
            (FailureText{"download_failed", "下载失败，请检查网络和本机磁盘空间后重试"}));
  // The general code follows the direction, so the same timeout that is "upload_failed" above is
  // "download_failed" here.
  EXPECT_EQ(FailurePresentation(syncerror::WithCode(base::NewError("x"), syncerror::kRequestTimeout), "download")
                .code,
            "download_failed");
}

TEST_F(UploadHistoryTest, SuccessRowsCarryBytesAndFinishTime) {
  auto adapter = Adapter();
  model::PendingUpload file = Queue("f", "file.bin");
  adapter->RecordHistory(file, UploadResult{"v9", 2048, "etag", 0, 0}, "success", {});
  EXPECT_EQ(Status("upload:f"), "success");
  // In SQL, joining with NULL gives NULL, so one unset column would spoil the whole string; the
  // single comparison proves that all four are filled.
  EXPECT_EQ(Column("sync_history", "bytes_total || '/' || bytes_done || '/' || finished_at || '/' || zorb_version_id",
                   "task_id", "upload:f"),
            "2048/2048/" + std::to_string(now()) + "/v9");
  // Size 0 leaves the total unset and the directory kind leaves the bytes done unset, so both read
  // as none.
  model::PendingUpload dir = Queue("d", "folder", "upsert", "directory", 0, 0);
  adapter->RecordHistory(dir, UploadResult{}, "success", {});
  EXPECT_EQ(Column("sync_history", "COALESCE(bytes_done, 'none') || '/' || COALESCE(bytes_total, 'none')", "task_id",
                   "upload:d"),
            "none/none");
}

TEST_F(UploadHistoryTest, SuccessfulMoveClearsSourceConflictsAndTargetFailures) {
  auto adapter = Adapter();
  model::PendingUpload move = Queue("m", "b/new", "move", "file", 0, 10, "a/old");
  // The first three rows are each removed for a different reason: by the task of the move itself,
  // by its target path, and as a version conflict at its source path.
  Fail("upload:m", "b/new");
  Fail("upload:earlier", "b/new");
  Fail("upload:src-conflict", "a/old", "version_conflict");
  // Same source path but not a conflict. The move does not prove that this failure is settled, so
  // the row has to stay.
  Fail("upload:src-other", "a/old", "upload_failed");
  Fail("upload:elsewhere", "c", "upload_failed");
  adapter->RecordHistory(move, UploadResult{}, "success", {});
  EXPECT_EQ(FailureCount("upload:m"), 0);
  EXPECT_EQ(FailureCount("upload:earlier"), 0);
  EXPECT_EQ(FailureCount("upload:src-conflict"), 0);
  EXPECT_EQ(FailureCount("upload:src-other"), 1) << "only conflicts of the source are resolved";
  EXPECT_EQ(FailureCount("upload:elsewhere"), 1);
}

TEST_F(UploadHistoryTest, DirectoryDeleteKeepsFailuresOfStillQueuedIntents) {
  auto adapter = Adapter();
  model::PendingUpload del = Queue("del", "d", "delete", "directory");
  // Still waiting in pending_uploads, so its failure below has to survive the deletion of the
  // directory. The returned intent is not needed.
  Queue("still", "d/kept");
  Fail("upload:gone", "d/x");
  Fail("upload:still", "d/kept");
  // Shares the letter d with the deleted directory but is not inside it, so matching by bare
  // string prefix would wrongly remove it.
  Fail("upload:outside", "dx");
  adapter->RecordHistory(del, UploadResult{}, "success", {});
  EXPECT_EQ(FailureCount("upload:gone"), 0);
  EXPECT_EQ(FailureCount("upload:still"), 1);
  EXPECT_EQ(FailureCount("upload:outside"), 1);
}

TEST_F(UploadHistoryTest, WithoutAFailureSinkOnlyHistoryIsWritten) {
  auto adapter = Adapter(0, /*with_failures=*/false);
  model::PendingUpload u = Queue("n", "n");
  Fail("upload:older", "n");
  // Terminal, so with a sink present this call would write a failure row.
  adapter->Backoff(Queue("t", "t", "upsert", "file", 7), base::NewError("boom"));
  EXPECT_EQ(Status("upload:t"), "failed");
  EXPECT_EQ(FailureCount("upload:t"), 0);
  adapter->RecordHistory(u, UploadResult{}, "success", {});
  EXPECT_EQ(Status("upload:n"), "success");
  // Success clears old failures through the same sink, so without one the earlier row stays.
  EXPECT_EQ(FailureCount("upload:older"), 1);
}

TEST_F(UploadHistoryTest, DeleteHistoryKeepsFailedTasksVisible) {
  // Runs the same steps with a sink that writes directly and with one that collects rows until
  // Flush, as the outcome must not depend on which is used.
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered writer" : "history table");
    auto adapter = Adapter();
    auto writer = std::make_shared<dao::BufferedSyncHistoryWriter>(dao::SyncHistoryDAO(*db_));
    if (buffered) {
      // Replaces the adapter because the history sink is fixed at construction; the failure sink
      // has to be attached again.
      adapter = std::make_unique<UploadAdapter>(UploadAdapterConfig{"v1", "Docs"}, queue_, db_.get(),
                                                std::make_shared<NotReadyUploader>(), nullptr, nullptr, nullptr,
                                                std::make_shared<BufferedHistorySink>(writer), clock_);
      adapter->WithFailures(failures_);
    }
    // Both rounds share one ledger, so the prefix keeps their op ids and paths apart.
    const std::string p = buffered ? "b" : "t";
    model::PendingUpload failed = Queue(p + "failed", p + "/failed");
    model::PendingUpload plain = Queue(p + "plain", p + "/plain");
    // "syncing" is neither success nor failed, so these calls write history and leave failure rows
    // alone.
    adapter->RecordHistory(failed, UploadResult{}, "syncing", {});
    adapter->RecordHistory(plain, UploadResult{}, "syncing", {});
    // Puts the buffered rows into the table before they are discarded. In the unbuffered round
    // nothing was handed to this writer.
    ASSERT_FALSE(writer->Flush(base::Context::Background()));
    // The one difference between the two tasks: a task with a failure row must remain in the
    // history as failed, while the plain one disappears.
    Fail("upload:" + p + "failed", p + "/failed");
    adapter->DeleteHistory(failed);
    adapter->DeleteHistory(plain);
    ASSERT_FALSE(writer->Flush(base::Context::Background()));
    EXPECT_EQ(Status("upload:" + p + "failed"), "failed");
    EXPECT_EQ(Status("upload:" + p + "plain"), "<none>");
  }
}

TEST_F(UploadHistoryTest, FileTooLargeHistoryAndFailure) {
  auto adapter = Adapter();
  // 1572864 bytes are 1.5 * 1048576, which gives the 1.5 MiB in the expected text.
  model::PendingUpload u = Queue("big", "big.iso", "upsert", "file", 0, 1572864);
  adapter->RecordFileTooLargeHistory(u, 1572864);
  EXPECT_EQ(Status("upload:big"), "failed");
  EXPECT_EQ(Column("sync_history", "error_code || '|' || error_message || '|' || bytes_total", "task_id", "upload:big"),
            "file_too_large|文件大小为 1.5 MiB，超过允许同步的大小限制|1572864");
  EXPECT_EQ(Column("sync_failures", "error_code || '|' || error_message || '|' || state", "task_id", "upload:big"),
            "file_too_large|文件大小为 1.5 MiB，超过允许同步的大小限制|failed");
  EXPECT_EQ(FileTooLargeMessage(0), "文件大小为 0.0 MiB，超过允许同步的大小限制");
}

TEST_F(UploadHistoryTest, FailedManualRetryWithAttemptsLeftReturnsToFailed) {
  auto adapter = Adapter();
  model::PendingUpload u = Queue("r", "r");
  Fail("upload:r", "r", "upload_failed");
  auto pool = sql();
  // Sets the state of a failure that is being retried by hand; Fail can just create rows that are
  // already failed.
  MustExec(pool, "UPDATE sync_failures SET state = 'retrying' WHERE task_id = 'upload:r'");
  // The first of eight attempts, so no new failure row is written. The existing one returns to
  // failed through CloseManualRetryFailure, which also replaces its old code with that of the new
  // cause.
  adapter->Backoff(u, base::ErrnoError("connect", ECONNRESET));
  EXPECT_EQ(Column("sync_failures", "state || '|' || error_code", "task_id", "upload:r"),
            "failed|network_unavailable");
}

TEST_F(UploadHistoryTest, DeferralMovesOnlyTheNextAttemptOfAnUnchangedRow) {
  auto adapter = Adapter();
  model::PendingUpload u = Queue("def", "def", "upsert", "file", 2);
  auto pool = sql();
  MustExec(pool, "UPDATE pending_uploads SET error = 'old' WHERE op_id = 'def'");
  // Read again after the UPDATE, so that the intent passed to DeferUpload matches the stored row.
  u = *queue_->Get("def");
  ASSERT_FALSE(adapter->DeferUpload(u, "path_busy"));
  auto after = *queue_->Get("def");
  // A fixed wait of 3 s. A backoff at count 2 would have given 8 s, raised the count and replaced
  // the error text.
  EXPECT_EQ(after.NextRetryAt, now() + 3000);
  EXPECT_EQ(after.RetryCount, 2);
  EXPECT_EQ(after.State, "dirty");
  EXPECT_EQ(after.Error, "old");

  // A row changed since it was read is left alone, without an error.
  model::PendingUpload stale = Queue("stale", "stale");
  // Stands for a change made by someone else after the intent was read: stale still holds the
  // earlier updated_at.
  MustExec(pool, "UPDATE pending_uploads SET updated_at = updated_at + 1 WHERE op_id = 'stale'");
  ASSERT_FALSE(adapter->DeferUpload(stale, "network"));
  // Never set: the deferral of an outdated intent must not delay the newer change in the row.
  EXPECT_EQ(queue_->Get("stale")->NextRetryAt, std::nullopt);
}

TEST_F(UploadHistoryTest, RetryWriteFailureIsLoggedAndHistoryStillWritten) {
  ScopedLogCapture log;
  auto adapter = Adapter();
  model::PendingUpload u = Queue("gone", "gone");
  auto pool = sql();
  // Aborts any statement that sets retry_count, so MarkRetry fails while reads and history writes
  // go on working.
  MustExec(pool, "CREATE TRIGGER refuse BEFORE UPDATE OF retry_count ON pending_uploads BEGIN SELECT RAISE(ABORT, "
                 "'refused'); END");
  adapter->Backoff(u, base::NewError("boom"));
  // The aborted statement changes nothing, so the count is still that of the insert.
  EXPECT_EQ(queue_->Get("gone")->RetryCount, 0);
  auto lines = log->Lines("[syncer] persist upload retry failed volume=v1 name=\\\"Docs\\\" op=upsert kind=file "
                          "path=\\\"gone\\\" err=");
  ASSERT_EQ(lines.size(), 1u) << log->Text();
  EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos);
  EXPECT_EQ(Status("upload:gone"), "queued");
}

}  // namespace
}  // namespace orveldrive::syncer
