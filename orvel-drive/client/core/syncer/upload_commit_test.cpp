// Commits of carried-out intents on a real migrated ledger and real files:
// what each outcome leaves of the intent, the file index row, the history
// and the queue counters (the last two written by the ledger's triggers).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "orvel-drive/client/core/syncer/syncer_test_util.h"
#include "orvel-drive/client/core/syncer/upload_commit_test_util.h"

namespace orveldrive::syncer {
namespace {

using dao::testing::MustExec;
using testing::CommitTest;
using testing::ScopedLogCapture;

const UploadResult kUploaded{"v2", 5, "etag2", 0, 0};

// An intent expected at path afterwards. op_id empty: a fresh one.
struct WantIntent {
  std::string path;
  std::string op_id;
  std::string op;
  std::string state;
  std::optional<std::string> base_version;
  std::optional<std::string> base_etag;
};
// The file index row expected at path; state empty: no row.
struct WantIndex {
  std::string path;
  std::string state;
  std::optional<std::string> remote_version = std::nullopt;
  std::optional<std::string> remote_etag = std::nullopt;
  std::optional<std::string> dirty_base = std::nullopt;
  std::optional<std::string> delete_base = std::nullopt;
  std::optional<int64_t> last_seq = std::nullopt;
  int64_t directory_marker = 0;
};

class UploadCommitTest : public CommitTest {
 protected:
  // Empties the ledger tables and the volume root between rows.
  void Reset() {
    auto pool = sql();
    MustExec(pool, "DROP TRIGGER IF EXISTS test_abort");
    MustExec(pool, "DELETE FROM pending_uploads");
    MustExec(pool, "DELETE FROM file_index");
    MustExec(pool, "DELETE FROM sync_history");
    MustExec(pool, "DELETE FROM sync_failures");
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    fs_->stats = 0;
    fs_->hashes = 0;
  }
  // The op id of a newer local intent taking over the row of op_id.
  void TakeOver(const std::string& op_id, const std::string& op = "upsert") {
    auto pool = sql();
    MustExec(pool,
             "UPDATE pending_uploads SET op_id = 'newer', client_op_id = 'c-newer', op = ?, state = ? "
             "WHERE op_id = ?",
             {op, op == "delete" ? "deleted_local" : "dirty", op_id});
  }
  model::PendingUpload MoveIntent(const std::string& op_id) {
    Write("new.txt", "hello");
    const std::string pfid = StatOf("new.txt").PlatformFileID;
    FileRow("old.txt", pfid);
    model::PendingUpload u = FileIntent(op_id, "new.txt");
    u.Op = "move";
    u.FromLogicalPath = "old.txt";
    u.LocalPlatformFileID = pfid;
    return u;
  }
  void ExpectIntents(const model::PendingUpload& u, const std::vector<WantIntent>& want) {
    EXPECT_EQ(IntentCount(), static_cast<int64_t>(want.size()));
    for (const WantIntent& w : want) {
      SCOPED_TRACE("intent at " + w.path);
      auto got = IntentAt(w.path);
      ASSERT_TRUE(got.has_value());
      if (w.op_id.empty()) {
        EXPECT_NE(got->OpID, u.OpID);
        EXPECT_NE(got->OpID, "newer");
        EXPECT_EQ(got->OpID.size(), 36u) << got->OpID;
        EXPECT_NE(got->ClientOpID, u.ClientOpID);
        EXPECT_NE(got->ClientOpID, got->OpID);
      } else {
        EXPECT_EQ(got->OpID, w.op_id);
      }
      EXPECT_EQ(got->Op, w.op);
      EXPECT_EQ(got->State, w.state);
      EXPECT_EQ(got->BaseVersionID, w.base_version);
      EXPECT_EQ(got->BaseEtag, w.base_etag);
      EXPECT_EQ(got->FromLogicalPath, std::nullopt);
      EXPECT_EQ(got->MoveFollowup, std::nullopt);
      EXPECT_EQ(got->RetryCount, 0);
      EXPECT_EQ(got->NextRetryAt, std::nullopt);
      EXPECT_EQ(got->Error, std::nullopt);
      EXPECT_FALSE(got->TargetMustNotExist);
    }
  }
  void ExpectIndex(const std::vector<WantIndex>& want) {
    for (const WantIndex& w : want) {
      SCOPED_TRACE("file index at " + w.path);
      auto got = Index(w.path);
      if (w.state.empty()) {
        EXPECT_FALSE(got.has_value());
        continue;
      }
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->state, w.state);
      EXPECT_EQ(got->remote_version, w.remote_version);
      EXPECT_EQ(got->remote_etag, w.remote_etag);
      EXPECT_EQ(got->dirty_base, w.dirty_base);
      EXPECT_EQ(got->delete_base, w.delete_base);
      EXPECT_EQ(got->last_seq, w.last_seq);
      EXPECT_EQ(got->directory_marker, w.directory_marker);
    }
  }
};

TEST_F(UploadCommitTest, EveryOutcomeOfACommit) {
  struct Row {
    const char* name;
    std::function<model::PendingUpload()> setup;
    std::function<base::Error(const model::PendingUpload&)> call;
    std::vector<WantIntent> intents;
    std::vector<WantIndex> index;
    std::string history;  // of the carried-out task
    std::string stats;
  };
  auto upsert = [this](const model::PendingUpload& u) { return adapter_->CommitUpsert(u, kUploaded); };
  auto queued_file = [this](std::optional<int64_t> last_seq = std::nullopt) {
    Write("a.txt", "hello");
    model::PendingUpload u = FileIntent("op1", "a.txt");
    FileRow("a.txt", u.PlatformFileID, "dirty", last_seq);
    return Queue(u);
  };
  auto queued_delete = [this] {
    FileRow("a.txt", "pf");
    model::PendingUpload u;
    u.OpID = "op1";
    u.ClientOpID = "c-op1";
    u.VolumeID = "v1";
    u.Op = "delete";
    u.Kind = "file";
    u.LogicalPath = "a.txt";
    u.BaseVersionID = "v1-old";
    u.State = "deleted_local";
    u.CreatedAt = u.UpdatedAt = now();
    return Queue(u);
  };
  const WantIndex untouched{"a.txt", "dirty", "v1-old", "etag-old"};
  const Row rows[] = {
      {"upsert of an unchanged file, no seq", [&] { return queued_file(5); }, upsert, {},
       {{"a.txt", "clean", "v2", "etag2", std::nullopt, std::nullopt, 5}}, "success", "0/0/0"},
      {"upsert of an unchanged file, seq 17", [&] { return queued_file(5); },
       [this](const model::PendingUpload& u) { return adapter_->CommitUpsert(u, UploadResult{"v2", 5, "etag2", 0, 17}); },
       {}, {{"a.txt", "clean", "v2", "etag2", std::nullopt, std::nullopt, 17}}, "success", "0/0/0"},
      {"directory upsert",
       [&] {
         std::filesystem::create_directories(Local("d"));
         model::PendingUpload u = FileIntent("op1", "d");
         u.Kind = "directory";
         return Queue(u);
       },
       upsert, {}, {{"d", "clean", "v2", "etag2", std::nullopt, std::nullopt, std::nullopt, 1}}, "success", "0/0/0"},
      {"file vanished during the upload",
       [&] {
         model::PendingUpload u = queued_file();
         std::filesystem::remove(Local("a.txt"));
         return u;
       },
       upsert, {{"a.txt", "", "delete", "deleted_local", "v2", "etag2"}},
       {{"a.txt", "deleted_local", "v2", "etag2", std::nullopt, "v2"}}, "<none>", "1/0/0"},
      {"file vanished, a newer intent holds the path",
       [&] {
         Write("a.txt", "hello");
         model::PendingUpload u = Queue(FileIntent("op1", "a.txt"));
         TakeOver("op1");
         std::filesystem::remove(Local("a.txt"));
         return u;
       },
       upsert, {{"a.txt", "newer", "upsert", "dirty", "v1-old", "etag-old"}}, {{"a.txt", ""}}, "<none>", "1/0/0"},
      {"file vanished, no intent left",
       [&] {
         model::PendingUpload u = queued_file();
         auto pool = sql();
         MustExec(pool, "DELETE FROM pending_uploads");
         std::filesystem::remove(Local("a.txt"));
         return u;
       },
       upsert, {{"a.txt", "", "delete", "deleted_local", "v2", "etag2"}},
       {{"a.txt", "deleted_local", "v2", "etag2", std::nullopt, "v2"}}, "<none>", "1/0/0"},
      {"file rewritten during the upload",
       [&] {
         model::PendingUpload u = queued_file();
         Write("a.txt", "hello, again");
         return u;
       },
       upsert, {{"a.txt", "", "upsert", "dirty", "v2", "etag2"}}, {{"a.txt", "dirty", "v2", "etag2", "v2"}}, "<none>",
       "1/0/0"},
      {"file touched during the upload, same content",
       [&] {
         model::PendingUpload u = queued_file();
         Touch("a.txt", 1'000'000'000);
         return u;
       },
       upsert, {{"a.txt", "", "upsert", "dirty", "v2", "etag2"}}, {{"a.txt", "dirty", "v2", "etag2", "v2"}}, "<none>",
       "1/0/0"},
      {"file rewritten, a newer upsert holds the path",
       [&] {
         model::PendingUpload u = queued_file();
         TakeOver("op1");
         Write("a.txt", "hello, again");
         return u;
       },
       upsert, {{"a.txt", "newer", "upsert", "dirty", "v2", "etag2"}}, {{"a.txt", "dirty", "v2", "etag2", "v2"}},
       "<none>", "1/0/0"},
      {"file rewritten, a newer delete holds the path",
       [&] {
         model::PendingUpload u = queued_file();
         TakeOver("op1", "delete");
         Write("a.txt", "hello, again");
         return u;
       },
       upsert, {{"a.txt", "newer", "delete", "deleted_local", "v1-old", "etag-old"}}, {untouched}, "<none>", "1/0/0"},
      {"upsert refused by a remote change", [&] { return queued_file(); },
       [this](const model::PendingUpload& u) { return adapter_->DiscardConflictedUpload(u); }, {}, {untouched},
       "failed", "0/0/0"},
      {"delete committed", queued_delete,
       [this](const model::PendingUpload& u) { return adapter_->CommitDelete(u, kUploaded); }, {}, {{"a.txt", ""}},
       "success", "0/0/0"},
      {"delete already absent remotely", queued_delete,
       [this](const model::PendingUpload& u) { return adapter_->CommitDelete(u, UploadResult{}); }, {},
       {{"a.txt", ""}}, "success", "0/0/0"},
      {"delete refused by a remote change", queued_delete,
       [this](const model::PendingUpload& u) { return adapter_->DiscardConflictedUpload(u); }, {},
       {{"a.txt", "clean", "v1-old", "etag-old"}}, "failed", "0/0/0"},
      {"move committed", [&] { return Queue(MoveIntent("op1")); },
       [this](const model::PendingUpload& u) { return adapter_->CommitMove(u, kUploaded); }, {},
       {{"old.txt", ""}, {"new.txt", "clean", "v2", "etag2"}}, "success", "0/0/0"},
      {"move, target rewritten after the rename",
       [&] {
         model::PendingUpload u = Queue(MoveIntent("op1"));
         Write("new.txt", "hello, again");
         return u;
       },
       [this](const model::PendingUpload& u) { return adapter_->CommitMove(u, kUploaded); },
       {{"new.txt", "", "upsert", "dirty", "v2", "etag2"}}, {{"old.txt", ""}, {"new.txt", "dirty", "v2", "etag2"}},
       "success", "1/0/0"},
      {"move, target gone after the rename",
       [&] {
         model::PendingUpload u = Queue(MoveIntent("op1"));
         std::filesystem::remove(Local("new.txt"));
         return u;
       },
       [this](const model::PendingUpload& u) { return adapter_->CommitMove(u, kUploaded); },
       {{"new.txt", "", "delete", "deleted_local", "v2", "etag2"}},
       {{"old.txt", ""}, {"new.txt", "deleted_local", "v2", "etag2"}}, "success", "1/0/0"},
      {"move of a file too large, target unchanged",
       [&] {
         model::PendingUpload u = MoveIntent("op1");
         u.MoveFollowup = "file_too_large";
         return Queue(u);
       },
       [this](const model::PendingUpload& u) { return adapter_->CommitMove(u, kUploaded); },
       {{"new.txt", "", "upsert", "file_too_large", "v2", "etag2"}},
       {{"old.txt", ""}, {"new.txt", "file_too_large", "v2", "etag2"}}, "success", "0/1/0"},
      {"move refused by a remote change", [&] { return Queue(MoveIntent("op1")); },
       [this](const model::PendingUpload& u) { return adapter_->DegradeConflictedMove(u, false); },
       {{"old.txt", "", "delete", "deleted_local", "v1-old", "etag-old"},
        {"new.txt", "", "upsert", "dirty", std::nullopt, std::nullopt}},
       {{"old.txt", "deleted_local", "v1-old", "etag-old", std::nullopt, "v1-old"}, {"new.txt", ""}}, "failed",
       "2/0/0"},
      {"move whose remote source is gone", [&] { return Queue(MoveIntent("op1")); },
       [this](const model::PendingUpload& u) { return adapter_->DegradeConflictedMove(u, true); },
       {{"new.txt", "", "upsert", "dirty", std::nullopt, std::nullopt}}, {{"old.txt", ""}, {"new.txt", ""}}, "failed",
       "1/0/0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    model::PendingUpload u = row.setup();
    base::Error err = row.call(u);
    ASSERT_FALSE(err) << err.text();
    ExpectIntents(u, row.intents);
    ExpectIndex(row.index);
    EXPECT_EQ(Status("upload:op1"), row.history);
    EXPECT_EQ(Stats(), row.stats);
  }
}

}  // namespace
}  // namespace orveldrive::syncer
