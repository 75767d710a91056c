// Fixture helpers of the dao tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "orvel-drive/client/internal/model/model.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::dao::testing {

using store::testutil::MustExec;
using store::testutil::QueryInt;
using store::testutil::QueryText;

// Gives dao tests a ledger in a fresh directory with a fake clock, and shortcuts that insert queue
// rows or build sync records with fixed filler values, so that a test spells out just the fields
// it is about.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database gets a pointer to clock_, so the clock has to stay alive for as long as db_
    // does.
    auto db = store::DB::OpenWithOptions(dir_.File("core.db"), store::OpenOptions{1, &clock_});
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_ = std::move(*db);
  }
  store::Pool sql() { return db_->SQL(); }
  // One op_id fills both op_id and client_op_id, and at fills both timestamps, so two uploads in
  // one test need different ids if those columns are unique.
  void Upload(const std::string& vol, const std::string& path, const std::string& op_id,
              const std::string& state = "dirty", int64_t at = 1, const std::string& op = "upsert") {
    auto pool = sql();
    MustExec(pool,
             "INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, size, state, "
             "retry_count, created_at, updated_at) VALUES (?, ?, ?, ?, 'file', ?, 10, ?, 0, ?, ?)",
             {op_id, op_id, vol, op, path, state, at, at});
  }
  void Apply(const std::string& vol, const std::string& path, const std::string& apply_id, int64_t seq,
             int64_t created, const std::string& state = "pending") {
    auto pool = sql();
    MustExec(pool,
             "INSERT INTO pending_applies(apply_id, volume_id, seq, op, kind, logical_path, state, retry_count, "
             "created_at, updated_at) VALUES (?, ?, ?, 'upsert', 'file', ?, ?, 0, ?, ?)",
             {apply_id, vol, seq, path, state, created, created});
  }
  // Builds the record without writing it; the test passes it to the code under test. HistoryID and
  // TaskID are equal, so Status(task) can find the row later.
  static model::SyncHistory History(const std::string& task, const std::string& vol, const std::string& path,
                                    const std::string& status, int64_t at, const std::string& direction = "upload") {
    model::SyncHistory h;
    h.HistoryID = h.TaskID = task;
    h.VolumeID = vol;
    h.LogicalPath = path;
    h.Kind = "file";
    h.Op = "upsert";
    h.Direction = direction;
    // The source follows the direction: "upload" gives "local", and another value such as
    // "download" gives "remote".
    h.Source = direction == "upload" ? "local" : "remote";
    h.Status = status;
    h.StartedAt = h.CreatedAt = h.UpdatedAt = at;
    return h;
  }
  static model::SyncFailure Failure(const std::string& task, const std::string& vol, const std::string& path,
                                    const std::string& code, int64_t at, const std::string& direction = "upload") {
    model::SyncFailure f;
    f.HistoryID = f.TaskID = task;
    f.VolumeID = vol;
    f.LogicalPath = path;
    f.Kind = "file";
    f.Op = "upsert";
    f.Direction = direction;
    f.Source = "local";
    f.ErrorCode = code;
    f.ErrorMessage = "boom";
    f.UpdatedAt = at;
    return f;
  }
  std::string Status(const std::string& task) {
    auto pool = sql();
    return QueryText(pool, "SELECT COALESCE((SELECT status FROM sync_history WHERE task_id = ?), '<none>')", {task});
  }

  store::testutil::TempDir dir_;
  base::FakeClock clock_;
  // Members are destroyed in reverse order, so the database goes first, while its clock and
  // directory still exist.
  std::unique_ptr<store::DB> db_;
};

}  // namespace orveldrive::dao::testing
