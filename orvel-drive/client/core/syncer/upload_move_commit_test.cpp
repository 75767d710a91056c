// The move commit's identity checks, the degrade of a refused rename and
// the second look at a moved directory, on a real ledger and real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "orvel-drive/client/core/syncer/upload_commit_test_util.h"

namespace orveldrive::syncer {
namespace {

using dao::testing::MustExec;
using testing::CommitTest;

const UploadResult kMoved{"v2", 5, "etag2", 0, 0};

class UploadMoveCommitTest : public CommitTest {
 protected:
  // The move of the folder "old" (identity `id`) to "new", as the detector
  // queues it while a folder stands at "new".
  model::PendingUpload DirectoryMove(const std::string& id, const std::string& local_id) {
    model::PendingUpload u = FileIntent("op1", "new");
    u.Op = "move";
    u.Kind = "directory";
    u.FromLogicalPath = "old";
    u.PlatformFileID = id;
    u.LocalPlatformFileID = local_id;
    return u;
  }
};

TEST_F(UploadMoveCommitTest, IdentityChecksLeaveTheLedgerAsItWas) {
  struct Row {
    const char* name;
    std::function<model::PendingUpload(model::PendingUpload)> arrange;
    std::string error;
  };
  const Row rows[] = {
      {"source row names another file",
       [&](model::PendingUpload u) {
         auto pool = sql();
         MustExec(pool, "UPDATE file_index SET platform_file_id = 'other' WHERE logical_path = 'old.txt'");
         return u;
       },
       "move source ledger identity changed"},
      {"source row gone",
       [&](model::PendingUpload u) {
         auto pool = sql();
         MustExec(pool, "DELETE FROM file_index WHERE logical_path = 'old.txt'");
         return u;
       },
       "read move source ledger: store: no rows in result set"},
      {"target row names another file",
       [&](model::PendingUpload u) {
         u.TargetPlatformFileID = "planned";
         FileRow("new.txt", "other");
         return u;
       },
       "move target ledger identity changed"},
      {"target row planned against is gone",
       [&](model::PendingUpload u) {
         u.TargetPlatformFileID = "planned";
         return u;
       },
       "move target ledger identity changed"},
      {"target row appeared",
       [&](model::PendingUpload u) {
         FileRow("new.txt", "someone");
         return u;
       },
       "move target ledger appeared"},
      {"no source path",
       [&](model::PendingUpload u) {
         u.FromLogicalPath = "";
         return u;
       },
       "move missing source path"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    model::PendingUpload u = row.arrange(Queue(MoveIntent("op1")));
    auto source_before = Index("old.txt");
    auto target_before = Index("new.txt");
    base::Error err = adapter_->CommitMove(u, kMoved);
    EXPECT_EQ(err.text(), row.error);

    auto source_after = Index("old.txt");
    auto target_after = Index("new.txt");
    ASSERT_EQ(source_after.has_value(), source_before.has_value());
    if (source_before) {
      EXPECT_EQ(source_after->platform_file_id, source_before->platform_file_id);
    }
    ASSERT_EQ(target_after.has_value(), target_before.has_value());
    if (target_before) {
      EXPECT_EQ(target_after->platform_file_id, target_before->platform_file_id);
      EXPECT_EQ(target_after->remote_version, target_before->remote_version);
    }
    auto intent = IntentAt("new.txt");
    ASSERT_TRUE(intent.has_value());
    EXPECT_EQ(intent->OpID, "op1");
    EXPECT_EQ(intent->Op, "move");
    EXPECT_EQ(intent->RetryCount, 1);
    EXPECT_EQ(intent->Error, "commit move ledger: " + row.error);
    EXPECT_EQ(Status("upload:op1"), "queued");
  }
}

// A queued move whose source the ledger no longer records as the moved
// file (another entry was moved or written to that name since, or the row
// went) could never commit, and sent it would move in the store whatever
// stands at the source now: it is not sent, and the file at its new name
// goes up as a new one under the move's guard of its target.
TEST_F(UploadMoveCommitTest, AMoveWhoseSourceTheLedgerNoLongerRecordsIsNotSent) {
  struct Row {
    const char* name;
    const char* since;  // what became of the source's row after the move was queued
    bool dropped;
    const char* target_row = "";  // what the ledger records at the target since
  };
  const Row rows[] = {
      {"the source row names another entry",
       "UPDATE file_index SET platform_file_id = 'other' WHERE logical_path = 'old.txt'", true},
      {"the source row is gone", "DELETE FROM file_index WHERE logical_path = 'old.txt'", true},
      {"the source row still names the moved file", "", false},
      {"the same move came down from the other device", "DELETE FROM file_index WHERE logical_path = 'old.txt'",
       true,
       "INSERT INTO file_index(volume_id, logical_path, local_path, kind, remote_version_id, remote_etag, state, "
       "updated_at) VALUES ('v1', 'new.txt', 'n', 'file', 'v-there', 'e-there', 'clean', 1)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    model::PendingUpload u = MoveIntent("op1");
    u.TargetMustNotExist = true;
    u = Queue(u);
    if (*row.since) {
      auto pool = sql();
      MustExec(pool, row.since);
      if (*row.target_row) MustExec(pool, row.target_row);
    }
    ASSERT_FALSE(adapter_->RunUploads(base::Context::Background()));
    EXPECT_EQ(IntentCount(), 1);
    auto target = IntentAt("new.txt");
    ASSERT_TRUE(target.has_value());
    if (!row.dropped) {
      EXPECT_EQ(target->OpID, "op1");
      EXPECT_EQ(target->Op, "move") << "only the uploader, not ready here, held it back";
      continue;
    }
    EXPECT_NE(target->OpID, "op1");
    EXPECT_EQ(target->Op, "upsert");
    if (*row.target_row) {
      // Over the entry the ledger knows there, not as a new one.
      EXPECT_FALSE(target->TargetMustNotExist);
      EXPECT_EQ(target->BaseVersionID, "v-there");
      EXPECT_EQ(target->BaseEtag, "e-there");
    } else {
      EXPECT_TRUE(target->TargetMustNotExist);
    }
    EXPECT_EQ(target->LocalHash, u.LocalHash);
    EXPECT_EQ(target->LocalPlatformFileID, u.LocalPlatformFileID);
    EXPECT_EQ(Status("upload:op1"), "<none>");
    EXPECT_EQ(Status("upload:" + target->OpID), "queued");
  }
}

// The same, when the other device's file came down at the target after the
// moved file was gone from there: the target holds the version the ledger
// records, and nothing goes up. Changed since, it goes up over that entry.
TEST_F(UploadMoveCommitTest, ASupersededMoveWhoseTargetHoldsTheRecordedVersionSendsNothing) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed since" : "as recorded");
    Reset();
    model::PendingUpload u = MoveIntent("op1");
    u.TargetMustNotExist = true;
    u = Queue(u);
    // The file came down from the other device: a clean row of what is
    // on disk now.
    Write("new.txt", "theirs");
    const detector::StatResult st = StatOf("new.txt");
    {
      auto pool = sql();
      MustExec(pool, "DELETE FROM file_index WHERE logical_path = 'old.txt'");
      MustExec(pool,
               "INSERT INTO file_index(volume_id, logical_path, local_path, kind, platform_file_id, "
               "remote_version_id, remote_etag, local_hash, size, local_mtime_ns, state, updated_at) VALUES ('v1', "
               "'new.txt', ?, 'file', ?, 'v-there', 'e-there', ?, ?, ?, 'clean', 1)",
               {Local("new.txt"), st.PlatformFileID, HashOf("new.txt"), st.Size, st.MtimeNs});
    }
    if (changed) Write("new.txt", "theirs, then mine");
    ASSERT_FALSE(adapter_->RunUploads(base::Context::Background()));
    EXPECT_EQ(Status("upload:op1"), "<none>");
    auto target = IntentAt("new.txt");
    if (!changed) {
      EXPECT_EQ(IntentCount(), 0);
      continue;
    }
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->Op, "upsert");
    EXPECT_EQ(target->BaseEtag, "e-there");
    EXPECT_FALSE(target->TargetMustNotExist);
  }
}

// The file went back to its old name before the move was sent: the store
// still holds it there. A sent move would move it, then delete it at the
// gone target.
TEST_F(UploadMoveCommitTest, AMoveUndoneBeforeItIsSentIsDropped) {
  struct Row {
    const char* name;
    std::function<void()> since;
    const char* left;  // the intent left: "none", "move" (op1, untouched) or "upsert" (of old.txt)
  };
  const Row rows[] = {
      {"moved back unchanged", [this] { std::filesystem::rename(Local("new.txt"), Local("old.txt")); },
       "none"},
      {"moved back and changed",
       [this] {
         std::filesystem::rename(Local("new.txt"), Local("old.txt"));
         Write("old.txt", "hello again");
       },
       "upsert"},
      {"another file at the old name",
       [this] {
         Write("old.txt", "another file");
         std::filesystem::remove(Local("new.txt"));
       },
       "move"},
      {"gone from both names", [this] { std::filesystem::remove(Local("new.txt")); }, "move"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    model::PendingUpload u = Queue(MoveIntent("op1"));
    {
      auto pool = sql();
      MustExec(pool, "UPDATE file_index SET size = ?, local_mtime_ns = ? WHERE logical_path = 'old.txt'",
               {*u.Size, *u.LocalMtimeNS});
    }
    row.since();
    ASSERT_FALSE(adapter_->RunUploads(base::Context::Background()));
    const std::string left = row.left;
    EXPECT_EQ(IntentCount(), left == "none" ? 0 : 1);
    if (left == "move") {
      auto move = IntentAt("new.txt");
      ASSERT_TRUE(move.has_value());
      EXPECT_EQ(move->OpID, "op1");
      continue;
    }
    EXPECT_EQ(Status("upload:op1"), "<none>");
    auto source = Index("old.txt");
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->state, "clean");
    if (left == "upsert") {
      auto upsert = IntentAt("old.txt");
      ASSERT_TRUE(upsert.has_value());
      EXPECT_EQ(upsert->Op, "upsert");
      EXPECT_EQ(upsert->BaseEtag, u.BaseEtag);
      EXPECT_EQ(upsert->PlatformFileID, u.PlatformFileID);
    }
  }
}

// The file moved back after the move was validated, and another file made
// under the new name: the move's commit drops the source's row, so the file
// standing at the source is handed to the detector again. Nothing there, or
// the moved file itself, asks for nothing.
TEST_F(UploadMoveCommitTest, ACommittedMoveWhoseSourceIsTakenAgainRescansIt) {
  struct Row {
    const char* name;
    std::function<void()> since;
    bool rescan;
  };
  const Row rows[] = {
      {"moved back, another file at the new name",
       [this] {
         std::filesystem::rename(Local("new.txt"), Local("old.txt"));
         Write("new.txt", "another file");
       },
       true},
      {"a folder made at the old name", [this] { std::filesystem::create_directory(Local("old.txt")); }, true},
      {"nothing at the old name", [] {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    auto rescans = RecordRescans();
    model::PendingUpload u = Queue(MoveIntent("op1"));
    row.since();
    ASSERT_FALSE(adapter_->CommitMove(u, kMoved));
    EXPECT_FALSE(Index("old.txt").has_value());
    const Rescans want = row.rescan ? Rescans{{"old.txt", Local("old.txt"), false}} : Rescans{};
    EXPECT_EQ(*rescans, want);
  }
}

// A move whose remote source is gone gives the source up with its row: a
// file made at the source since, with the moved file's content, was found
// matching that row, so it goes to the detector again.
TEST_F(UploadMoveCommitTest, AMoveGivenUpWhoseSourceIsTakenAgainRescansIt) {
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "a file of the same content at the source" : "nothing at the source");
    Reset();
    auto rescans = RecordRescans();
    model::PendingUpload u = Queue(MoveIntent("op1"));
    if (taken) Write("old.txt", "hello");
    ASSERT_FALSE(adapter_->DegradeConflictedMove(u, true));
    EXPECT_FALSE(Index("old.txt").has_value());
    const Rescans want = taken ? Rescans{{"old.txt", Local("old.txt"), false}} : Rescans{};
    EXPECT_EQ(*rescans, want);
  }
}

TEST_F(UploadMoveCommitTest, AMoveOverThePlannedTargetReplacesItsRow) {
  model::PendingUpload u = MoveIntent("op1");
  u.TargetPlatformFileID = "planned";
  u = Queue(u);
  FileRow("new.txt", "planned", "clean", 9);
  ASSERT_FALSE(adapter_->CommitMove(u, kMoved));
  auto target = Index("new.txt");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->state, "clean");
  EXPECT_EQ(target->platform_file_id, u.LocalPlatformFileID);
  EXPECT_EQ(target->remote_version, "v2");
  EXPECT_EQ(target->last_seq, std::nullopt) << "a moved row starts without a feed position";
  EXPECT_FALSE(Index("old.txt").has_value());
  EXPECT_EQ(IntentCount(), 0);
}

TEST_F(UploadMoveCommitTest, AMovedDirectoryTakesItsObservedIdentity) {
  std::filesystem::create_directories(Local("new"));
  FileRow("old", "dir-id");
  model::PendingUpload u = DirectoryMove("dir-id", "stale");
  u.MoveFollowup = "upsert";
  u = Queue(u);
  ASSERT_FALSE(adapter_->CommitMove(u, kMoved));
  EXPECT_EQ(fs_->hashes, 0);
  auto target = Index("new");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->state, "clean") << "a directory at the target owes nothing";
  EXPECT_EQ(target->directory_marker, 1);
  EXPECT_EQ(target->platform_file_id, StatOf("new").PlatformFileID);
  EXPECT_EQ(IntentCount(), 0);
}

// A directory moved to a name below which a remote change came down after
// the move was planned: that change recorded the moved folder as its
// container. Only that row, the moved folder's own, gives way to the move,
// also when a folder made again there has replaced the moved one since.
TEST_F(UploadMoveCommitTest, AMovedDirectoryReplacesTheRowThatRecordsItUnderItsNewName) {
  struct Row {
    const char* name;
    const char* kind;
    std::string identity;  // "here": the folder at the target now; "moved": the moved one, gone since
    std::string error;
    // The row the move was planned against at the target, since replaced.
    std::optional<std::string> planned = std::nullopt;
  };
  const Row rows[] = {
      {"the moved folder, recorded as the container of a remote change", "directory", "here", ""},
      {"the moved folder, replaced here since by one made again", "directory", "moved", ""},
      {"another folder", "directory", "other-folder", "move target ledger appeared"},
      {"a file whose freed identity the folder took over", "file", "here", "move target ledger appeared"},
      {"the moved folder, recorded since in place of the row planned against", "directory", "here", "", "planned"},
      {"another folder in place of the row planned against", "directory", "other-folder",
       "move target ledger identity changed", "planned"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    std::filesystem::create_directories(Local("new/below"));
    const std::string id = StatOf("new").PlatformFileID;
    const std::string moved = row.identity == "moved" ? "moved-folder" : id;
    FileRow("old", moved);
    auto pool = sql();
    MustExec(pool,
             "INSERT INTO file_index(volume_id, logical_path, local_path, kind, directory_marker, platform_file_id, "
             "state, last_seq, updated_at) VALUES ('v1', 'new', ?, ?, 0, ?, 'clean', 6, 1)",
             {Local("new"), row.kind,
              row.identity == "here" ? id : row.identity == "moved" ? moved : row.identity});
    model::PendingUpload u = DirectoryMove(moved, moved);
    u.TargetPlatformFileID = row.planned;
    u = Queue(u);
    base::Error err = adapter_->CommitMove(u, kMoved);
    EXPECT_EQ(err.text(), row.error);
    auto target = Index("new");
    ASSERT_TRUE(target.has_value());
    if (row.error.empty()) {
      EXPECT_EQ(target->directory_marker, 1);
      EXPECT_EQ(target->remote_version, "v2");
      EXPECT_EQ(target->platform_file_id, id);
      EXPECT_FALSE(Index("old").has_value());
      EXPECT_EQ(IntentCount(), 0);
    } else {
      EXPECT_EQ(target->directory_marker, 0);
      EXPECT_EQ(target->last_seq, 6);
      EXPECT_TRUE(Index("old").has_value());
      EXPECT_EQ(IntentCount(), 1);
    }
  }
}

// The row a directory move was planned against at its target went since
// (the applier removed it with its emptied folder, or a remote delete
// took it): no entry is recorded there for the move to replace. The store
// has the moved marker by now, so the move commits, and what remains here
// decides what follows, instead of the move failing every retry with the
// marker in the store only.
TEST_F(UploadMoveCommitTest, ADirectoryMoveWhosePlannedTargetRowWentCommits) {
  struct Row {
    const char* name;
    bool folder_here;
    std::string state;
    std::optional<std::string> followup;  // the op the intent becomes
  };
  const Row rows[] = {
      {"the folder still here: recorded clean", true, "clean", std::nullopt},
      {"the folder gone here too: its marker goes from the store", false, "deleted_local", "delete"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    std::filesystem::create_directories(Local("new"));
    FileRow("old", "moved-folder");
    model::PendingUpload u = DirectoryMove("moved-folder", "moved-folder");
    if (!row.folder_here) std::filesystem::remove(Local("new"));
    u.TargetPlatformFileID = "planned";
    u = Queue(u);
    ASSERT_FALSE(adapter_->CommitMove(u, kMoved));
    auto target = Index("new");
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->state, row.state);
    EXPECT_EQ(target->remote_version, "v2");
    EXPECT_FALSE(Index("old").has_value());
    auto intent = IntentAt("new");
    ASSERT_EQ(intent.has_value(), row.followup.has_value());
    if (intent) {
      EXPECT_EQ(intent->Op, *row.followup);
      EXPECT_EQ(intent->State, "deleted_local");
    }
  }
}

TEST_F(UploadMoveCommitTest, AMoveReplacedBeforeItsDegradeIsRolledBack) {
  model::PendingUpload u = Queue(MoveIntent("op1"));
  auto pool = sql();
  MustExec(pool, "UPDATE pending_uploads SET op_id = 'newer', client_op_id = 'c-newer' WHERE op_id = 'op1'");
  base::Error err = adapter_->DegradeConflictedMove(u, false);
  EXPECT_EQ(err.text(), "move conflict intent was replaced");
  auto source = Index("old.txt");
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->state, "clean") << "the source row's change was rolled back";
  EXPECT_EQ(source->delete_base, std::nullopt);
  EXPECT_EQ(IntentCount(), 1);
  auto newer = IntentAt("new.txt");
  ASSERT_TRUE(newer.has_value());
  EXPECT_EQ(newer->OpID, "newer");
  EXPECT_EQ(newer->Op, "move");
  EXPECT_EQ(newer->RetryCount, 0) << "the retry update finds no intent under the old op id";
  EXPECT_EQ(newer->Error, std::nullopt);
}

// A refused move whose source path has a newer intent (a file made there
// since): that intent stays for the source, and the moved file still goes
// up at its new name, instead of the degrade failing on every retry.
TEST_F(UploadMoveCommitTest, ARefusedMoveWhoseSourceHasANewerIntentLeavesItAndQueuesTheTarget) {
  model::PendingUpload u = Queue(MoveIntent("op1"));
  Write("old.txt", "made since");
  Queue(FileIntent("op2", "old.txt"));
  ASSERT_FALSE(adapter_->DegradeConflictedMove(u, false));
  EXPECT_EQ(IntentCount(), 2);
  auto source = IntentAt("old.txt");
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->OpID, "op2");
  EXPECT_EQ(source->Op, "upsert");
  auto target = IntentAt("new.txt");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->Op, "upsert");
  EXPECT_EQ(target->LocalHash, u.LocalHash);
  ASSERT_TRUE(Index("old.txt").has_value());
  EXPECT_EQ(Index("old.txt")->state, "clean");
}

TEST_F(UploadMoveCommitTest, ADegradedMoveKeepsTheTargetAsANewUpload) {
  model::PendingUpload u = MoveIntent("op1");
  u.TargetBaseEtag = "target-etag";
  u = Queue(u);
  ASSERT_FALSE(adapter_->DegradeConflictedMove(u, false));
  auto target = IntentAt("new.txt");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->BaseEtag, "target-etag");
  EXPECT_EQ(target->BaseVersionID, std::nullopt);
  EXPECT_EQ(target->LocalHash, u.LocalHash);
  EXPECT_EQ(target->Size, u.Size);
  EXPECT_EQ(target->LocalMtimeNS, u.LocalMtimeNS);
  EXPECT_EQ(target->PlatformFileID, u.LocalPlatformFileID);
  EXPECT_EQ(target->LocalPlatformFileID, u.LocalPlatformFileID);
  EXPECT_EQ(target->PlatformVolumeID, "pv");
  EXPECT_EQ(target->CreatedAt, now());
  auto source = IntentAt("old.txt");
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->PlatformFileID, u.PlatformFileID);
  EXPECT_EQ(source->LocalHash, std::nullopt);
  EXPECT_EQ(source->Size, std::nullopt);
  EXPECT_EQ(source->CreatedAt, u.CreatedAt);
  EXPECT_EQ(source->TargetBaseEtag, std::nullopt);
  EXPECT_EQ(Status("upload:" + target->OpID), "queued");
  EXPECT_EQ(Status("upload:" + source->OpID), "queued");
}

// A move refused at a target the ledger knew nothing of: the file at its
// new name still goes up only where nothing stands there, so another
// device's file written there meanwhile is not replaced.
TEST_F(UploadMoveCommitTest, ADegradedMoveOntoANewNameKeepsItsCreateGuard) {
  for (bool must_not_exist : {true, false}) {
    SCOPED_TRACE(must_not_exist ? "no target known" : "a known target");
    Reset();
    model::PendingUpload u = MoveIntent("op1");
    if (must_not_exist) {
      u.TargetMustNotExist = true;
    } else {
      u.TargetBaseEtag = "target-etag";
    }
    u = Queue(u);
    ASSERT_FALSE(adapter_->DegradeConflictedMove(u, false));
    auto target = IntentAt("new.txt");
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->Op, "upsert");
    EXPECT_EQ(target->TargetMustNotExist, must_not_exist);
    EXPECT_EQ(target->BaseEtag, must_not_exist ? std::nullopt : std::optional<std::string>("target-etag"));
  }
}

TEST_F(UploadMoveCommitTest, AConflictedMoveWithoutASourceIsDiscarded) {
  model::PendingUpload u = Queue(MoveIntent("op1"));
  u.FromLogicalPath.reset();
  ASSERT_FALSE(adapter_->DegradeConflictedMove(u, false));
  EXPECT_EQ(IntentCount(), 0);
  EXPECT_EQ(Status("upload:op1"), "failed");
  ASSERT_TRUE(Index("old.txt").has_value());
  EXPECT_EQ(Index("old.txt")->state, "clean");
}

// The store has made the move when its answer comes: a file that cannot be
// read then still takes the answer, unless it is unchanged and only its
// hash can tell (above).
TEST_F(UploadMoveCommitTest, AMovedFileThatCannotBeReadAfterTheRenameKeepsTheAnswer) {
  struct Case {
    const char* name;
    std::function<void()> arrange;  // after the intent is queued
    const char* followup_op;
    const char* row_state;
  };
  const Case cases[] = {
      {"rewritten since the move was read", [&] { Write("new.txt", "rewritten, longer"); }, "upsert", "dirty"},
      {"gone between the look and the read",
       [&] { fs_->before_hash = [&] { std::filesystem::remove(Local("new.txt")); }; }, "delete", "deleted_local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    model::PendingUpload u = Queue(MoveIntent("op1"));
    c.arrange();
    fs_->hash_error = base::ErrnoError("open", EACCES);
    base::Error err = adapter_->CommitMove(u, kMoved);
    fs_->hash_error = base::Error();
    fs_->before_hash = nullptr;
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(Index("old.txt").has_value());
    auto row = Index("new.txt");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->state, c.row_state);
    EXPECT_EQ(row->remote_version, "v2");
    auto next = IntentAt("new.txt");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Op, c.followup_op);
    EXPECT_EQ(next->BaseVersionID, "v2");
    EXPECT_EQ(next->BaseEtag, "etag2");
    EXPECT_EQ(next->RetryCount, 0);
    if (std::string_view(c.followup_op) == "upsert") {
      EXPECT_FALSE(next->LocalHash.has_value());  // hashed when it is sent
      EXPECT_EQ(next->Size, int64_t(std::string("rewritten, longer").size()));
    }
  }
}

TEST_F(UploadMoveCommitTest, ProbeFailuresAfterTheRenameAreCounted) {
  for (bool stat_fails : {true, false}) {
    SCOPED_TRACE(stat_fails ? "stat" : "hash");
    Reset();
    model::PendingUpload u = Queue(MoveIntent("op1"));
    const base::Error probe = base::ErrnoError("read", EIO);
    (stat_fails ? fs_->stat_error : fs_->hash_error) = probe;
    base::Error err = adapter_->CommitMove(u, kMoved);
    fs_->stat_error = fs_->hash_error = base::Error();
    EXPECT_EQ(err.text(), probe.text());
    auto intent = IntentAt("new.txt");
    ASSERT_TRUE(intent.has_value());
    EXPECT_EQ(intent->RetryCount, 1);
    EXPECT_EQ(intent->Error, std::string(stat_fails ? "post-move stat: " : "post-move hash: ") + probe.text());
    EXPECT_FALSE(Index("new.txt").has_value());
  }
}

}  // namespace
}  // namespace orveldrive::syncer
