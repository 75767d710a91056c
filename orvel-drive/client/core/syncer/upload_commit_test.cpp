// Commits of carried-out intents on a real migrated ledger and real files:
// what each outcome leaves of the intent, the file index row, the history
// and the queue counters (the last two written by the ledger's triggers).
#include <gtest/gtest.h>

#include <algorithm>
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

// The answer most rows commit with. Its third field is stored as the remote ETag and its last is
// the sequence number, where 0 means the answer named none: a row that had last_seq 5 keeps 5,
// while an answer carrying 17 replaces it.
const UploadResult kUploaded{"v2", 5, "etag2", 0, 0};

// An intent expected at path afterwards. op_id empty: a fresh one.
struct WantIntent {
  std::string path;
  // An id given here must match exactly, which tells an intent that was kept ("newer") from one
  // that the commit created or re-keyed.
  std::string op_id;
  std::string op;
  std::string state;
  // The remote state the next request builds on. After a follow-up to a successful upload this is
  // the version just stored, "v2"; it is absent for a file that goes up as new, as the target of a
  // refused move does.
  std::optional<std::string> base_version;
  std::optional<std::string> base_etag;
};
// The file index row expected at path; state empty: no row.
struct WantIndex {
  std::string path;
  // A vanished row has to be listed with an empty state to be checked at all, because ExpectIndex
  // looks only at the paths it is given.
  std::string state;
  // The defaults from here on are expectations too, not wildcards. A WantIndex of path, state,
  // version and ETag alone also demands that dirty_base, delete_base and last_seq are null and
  // that the marker is 0.
  std::optional<std::string> remote_version = std::nullopt;
  std::optional<std::string> remote_etag = std::nullopt;
  std::optional<std::string> dirty_base = std::nullopt;
  std::optional<std::string> delete_base = std::nullopt;
  std::optional<int64_t> last_seq = std::nullopt;
  int64_t directory_marker = 0;
};

// Adds two table checkers to the shared fixture. Both take the full expected picture of a row, so
// a commit that fills or clears one column too many fails here even when the state is right.
class UploadCommitTest : public CommitTest {
 protected:
  void ExpectIntents(const model::PendingUpload& u, const std::vector<WantIntent>& want) {
    // The count comes first and covers the whole queue, so an empty list means that no intent is
    // left anywhere, and a leftover at an unlisted path fails too.
    EXPECT_EQ(IntentCount(), static_cast<int64_t>(want.size()));
    for (const WantIntent& w : want) {
      SCOPED_TRACE("intent at " + w.path);
      auto got = IntentAt(w.path);
      // A failed ASSERT leaves only this helper; the test body goes on with its index, history and
      // counter checks.
      ASSERT_TRUE(got.has_value());
      if (w.op_id.empty()) {
        // A fresh intent must share no id with the one carried out nor with the one that took its
        // place. The 36 characters are the text form of a UUID, 32 hex digits and 4 hyphens, and
        // the two ids of one intent must differ as well.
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
      // Nothing of the finished attempt may cling to what stays queued: a follow-up that kept the
      // move source, the retry count or the retry time would run as the wrong operation or too
      // late. The same holds for a newer intent that the commit merely left alone or rebased.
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
    // Returns the intent as the uploader held it when it began; whatever the lambda does to the
    // file or the queue after building it plays the part of a change during the upload.
    std::function<model::PendingUpload()> setup;
    std::function<base::Error(const model::PendingUpload&)> call;
    std::vector<WantIntent> intents;
    std::vector<WantIndex> index;
    std::string history;  // of the carried-out task
    // Counters as text. An intent left in "dirty" or "deleted_local" counts in the first place and
    // one in "file_too_large" in the second, so a degraded move, which leaves a delete and an
    // upsert, gives "2/0/0".
    std::string stats;
  };
  auto upsert = [this](const model::PendingUpload& u) { return adapter_->CommitUpsert(u, kUploaded); };
  // The order is fixed: the file has to exist before the intent describes it, and the index row
  // takes its PlatformFileID from the intent. The optional last_seq lets a row prove that an
  // answer without a sequence number keeps the old one.
  auto queued_file = [this](std::optional<int64_t> last_seq = std::nullopt) {
    Write("a.txt", "hello");
    model::PendingUpload u = FileIntent("op1", "a.txt");
    FileRow("a.txt", u.PlatformFileID, "dirty", last_seq);
    return Queue(u);
  };
  // Built by hand, as there is no local file to describe. It carries the base version "v1-old" but
  // no base ETag, and op1 as its id, since the history is looked up under "upload:op1".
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
  // The index row as queued_file leaves it, for outcomes in which the commit must not write to the
  // index: a refused upsert, and a rewritten file whose path a newer delete already holds.
  const WantIndex untouched{"a.txt", "dirty", "v1-old", "etag-old"};
  const Row rows[] = {
      {"upsert of an unchanged file, no seq", [&] { return queued_file(5); }, upsert, {},
       {{"a.txt", "clean", "v2", "etag2", std::nullopt, std::nullopt, 5}}, "success", "0/0/0"},
      {"upsert of an unchanged file, seq 17", [&] { return queued_file(5); },
       [this](const model::PendingUpload& u) { return adapter_->CommitUpsert(u, UploadResult{"v2", 5, "etag2", 0, 17}); },
       {}, {{"a.txt", "clean", "v2", "etag2", std::nullopt, std::nullopt, 17}}, "success", "0/0/0"},
      {"directory upsert",
       [&] {
         // No index row exists beforehand, so the commit has to create it. The kind "directory"
         // yields marker 1, and last_seq stays null because there was neither an old number nor
         // one in the answer.
         std::filesystem::create_directories(Local("d"));
         model::PendingUpload u = FileIntent("op1", "d");
         u.Kind = "directory";
         return Queue(u);
       },
       upsert, {}, {{"d", "clean", "v2", "etag2", std::nullopt, std::nullopt, std::nullopt, 1}}, "success", "0/0/0"},
      {"file vanished during the upload",
       [&] {
         model::PendingUpload u = queued_file();
         // The store now holds v2 of a file that is gone here, so the upload cannot simply be
         // closed as clean. The commit turns it into a delete based on v2, and the index row keeps
         // v2 as delete_base; a delete based on v1-old would not match what was just stored.
         std::filesystem::remove(Local("a.txt"));
         return u;
       },
       upsert, {{"a.txt", "", "delete", "deleted_local", "v2", "etag2"}},
       {{"a.txt", "deleted_local", "v2", "etag2", std::nullopt, "v2"}}, "<none>", "1/0/0"},
      {"file rewritten, then moved away between the look and the read",
       [&] {
         model::PendingUpload u = queued_file();
         Write("a.txt", "hello, again");
         // The rewrite makes the first look report a change, and the hook then takes the file away
         // just before it is read. A file not found at the read must count as vanished, exactly as
         // if the look had missed it, and must not become an update of a file that no longer
         // exists.
         fs_->before_hash = [this] { std::filesystem::rename(Local("a.txt"), Local("b.txt")); };
         return u;
       },
       upsert, {{"a.txt", "", "delete", "deleted_local", "v2", "etag2"}},
       {{"a.txt", "deleted_local", "v2", "etag2", std::nullopt, "v2"}}, "<none>", "1/0/0"},
      {"file vanished, a newer intent holds the path",
       [&] {
         Write("a.txt", "hello");
         model::PendingUpload u = Queue(FileIntent("op1", "a.txt"));
         // The newer intent owns the path, so the commit queues no delete of its own and leaves
         // its base at v1-old. No index row was arranged, and the empty state below checks that
         // none gets written either.
         TakeOver("op1");
         std::filesystem::remove(Local("a.txt"));
         return u;
       },
       upsert, {{"a.txt", "newer", "upsert", "dirty", "v1-old", "etag-old"}}, {{"a.txt", ""}}, "<none>", "1/0/0"},
      {"file vanished, no intent left",
       [&] {
         model::PendingUpload u = queued_file();
         auto pool = sql();
         // With the queue row gone there is nothing to turn into a delete. The follow-up must
         // still appear, because the store received the file, so the commit has to be able to
         // insert a whole new intent as well as change an existing one.
         MustExec(pool, "DELETE FROM pending_uploads");
         std::filesystem::remove(Local("a.txt"));
         return u;
       },
       upsert, {{"a.txt", "", "delete", "deleted_local", "v2", "etag2"}},
       {{"a.txt", "deleted_local", "v2", "etag2", std::nullopt, "v2"}}, "<none>", "1/0/0"},
      {"file rewritten during the upload",
       [&] {
         model::PendingUpload u = queued_file();
         // The size goes from 5 to 12 bytes, enough for the look to see a change. The new upsert
         // is based on v2, and dirty_base records that same version in the index.
         Write("a.txt", "hello, again");
         return u;
       },
       upsert, {{"a.txt", "", "upsert", "dirty", "v2", "etag2"}}, {{"a.txt", "dirty", "v2", "etag2", "v2"}}, "<none>",
       "1/0/0"},
      // Changed, it supersedes the upload whatever it holds: the answer is
      // the base of the update, which reads the file once it can.
      {"file rewritten during the upload, then unreadable",
       [&] {
         model::PendingUpload u = queued_file();
         Write("a.txt", "hello, again");
         // A failed read does not stop the commit here: unlike a file that is gone, one that
         // cannot be opened still exists and has changed, so the outcome equals that of the plain
         // rewrite.
         fs_->hash_error = base::ErrnoError("open", EACCES);
         return u;
       },
       upsert, {{"a.txt", "", "upsert", "dirty", "v2", "etag2"}}, {{"a.txt", "dirty", "v2", "etag2", "v2"}}, "<none>",
       "1/0/0"},
      {"file touched during the upload, same content",
       [&] {
         model::PendingUpload u = queued_file();
         // Only the file's time differs. The bytes are still "hello", yet an update is queued all
         // the same: a changed look is enough, and equal content does not cancel it.
         Touch("a.txt", 1'000'000'000);
         return u;
       },
       upsert, {{"a.txt", "", "upsert", "dirty", "v2", "etag2"}}, {{"a.txt", "dirty", "v2", "etag2", "v2"}}, "<none>",
       "1/0/0"},
      {"file rewritten, a newer upsert holds the path",
       [&] {
         model::PendingUpload u = queued_file();
         // The newer upsert keeps its id but has its base moved from v1-old to v2. Left on the old
         // base, it would clash with the version this very upload has just created.
         TakeOver("op1");
         Write("a.txt", "hello, again");
         return u;
       },
       upsert, {{"a.txt", "newer", "upsert", "dirty", "v2", "etag2"}}, {{"a.txt", "dirty", "v2", "etag2", "v2"}},
       "<none>", "1/0/0"},
      {"file rewritten, a newer delete holds the path",
       [&] {
         model::PendingUpload u = queued_file();
         // A newer delete is not rebased, in contrast to a newer upsert: it stays on v1-old, and
         // the index row is left as it was.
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
         // The rename succeeded remotely, so the old row goes and the new content follows as an
         // upsert of new.txt based on v2. Here dirty_base stays null, unlike after a rewritten
         // upload.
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
         // The intent already knows that the content cannot follow the rename. The commit
         // therefore queues an upsert in that state even though the target did not change, and the
         // row shows it in place of "clean".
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
    // The rows share op1 and the same paths, so each needs an empty ledger and folder. Setup has
    // to come after the reset, as it writes both.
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


// A delete committed while something stands at its path again: a file made
// there since, with the deleted file's content (as empty files share
// theirs), was found matching the row by a scan before the commit, which
// then queued nothing. Once the row is gone, the path goes to the detector.
TEST_F(UploadCommitTest, ACommittedDeleteWhosePathIsTakenAgainRescansIt) {
  struct Row {
    const char* name;
    // Runs between the queueing of the delete and its commit, the window in which the path can be
    // taken again.
    std::function<void()> since;
    bool rescan;
  };
  const Row rows[] = {
      {"a file of the same content made there", [this] { Write("a.txt", "hello"); }, true},
      {"a folder made there", [this] { std::filesystem::create_directory(Local("a.txt")); }, true},
      {"nothing there", [] {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    auto rescans = RecordRescans();
    model::PendingUpload u = QueuedDelete("a.txt");
    row.since();
    ASSERT_FALSE(adapter_->CommitDelete(u, kUploaded));
    EXPECT_FALSE(Index("a.txt").has_value());
    // The last field asks for the entries below the path as well. It stays false even for the
    // folder, because what was deleted here was a file and there are no old entries to send up
    // again.
    const Rescans want = row.rescan ? Rescans{{"a.txt", Local("a.txt"), false}} : Rescans{};
    EXPECT_EQ(*rescans, want);
  }
}

// A folder's delete committed while a folder stands at its path again,
// with files that came down into it since the user removed the old one: the
// store's delete took those too, so their rows go and the folder is looked
// at with all it holds, which sends them up again. Rows written after the
// ask, and those of other paths, stay; so do all rows when no folder is
// there or no time of the ask is known.
TEST_F(UploadCommitTest, ACommittedDeleteOfAFolderMadeHereAgainSendsItsEntriesUpAgain) {
  const int64_t asked = 5000;
  struct Row {
    const char* name;
    std::function<void()> since;
    // Zero stands for an unknown time. The folder is then still looked at, but no row below it may
    // be dropped, since old rows cannot be told from later ones.
    int64_t asked_at;
    std::vector<std::string> rows_left;
    Rescans rescans;
  };
  // "dirx/c.txt" starts with the same letters as "dir" but does not lie below it; a prefix test
  // without the slash would wrongly take it.
  const std::vector<std::string> all = {"dir/a.txt", "dir/sub/b.txt", "dir/late.txt", "dirx/c.txt"};
  const Row rows[] = {
      {"a folder with files made there",
       [this] { Write("dir/a.txt", "came down"); },
       asked,
       {"dir/late.txt", "dirx/c.txt"},
       {{"dir", Local("dir"), true}}},
      {"no time of the ask", [this] { Write("dir/a.txt", "came down"); }, 0, all, {{"dir", Local("dir"), true}}},
      {"a file made there", [this] { Write("dir", "a file now"); }, asked, all, {{"dir", Local("dir"), false}}},
      {"nothing there", [] {}, asked, all, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    auto rescans = RecordRescans();
    model::PendingUpload u = QueuedDelete("dir", "directory");
    for (const std::string& p : all) FileRow(p, "pf-" + p);
    auto pool = sql();
    // Moves this one row to 5001, just past the ask at 5000. It must survive the commit that drops
    // dir/a.txt and dir/sub/b.txt, as it describes something that came after the delete was asked
    // for.
    dao::testing::MustExec(pool, "UPDATE file_index SET updated_at = ? WHERE logical_path = 'dir/late.txt'",
                           {asked + 1});
    row.since();
    ASSERT_FALSE(adapter_->CommitDelete(u, kUploaded, row.asked_at));
    EXPECT_FALSE(Index("dir").has_value());
    std::vector<std::string> left;
    // Walks the paths in the order of the full list, so what is left can be compared with the
    // expected list without sorting.
    for (const std::string& p : all)
      if (Index(p)) left.push_back(p);
    EXPECT_EQ(left, row.rows_left);
    EXPECT_EQ(*rescans, row.rescans);
  }
}

// The delete of the last file of a folder that the store holds only
// through its entries (no marker) takes the folder from the store. Still
// here and empty, the folder is looked at through the deleted path, which
// the ledger no longer knows (the look keeps it, with a marker). Not when
// it has a marker, holds something, has other entries recorded or is
// queued to go up, nor when it is gone.
TEST_F(UploadCommitTest, ADeleteThatEmptiedAFolderKnownOnlyThroughItsEntriesHasItLookedAt) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    Rescans rescans;
  };
  auto exec = [this](const std::string& q) {
    auto pool = sql();
    dao::testing::MustExec(pool, q);
  };
  // The path asked for is that of the deleted file, not of its folder, and without a look at
  // entries, as the file itself is no longer there.
  const Rescans looked = {{"dir/a.txt", Local("dir/a.txt"), false}};
  const Row rows[] = {
      {"an empty folder without a marker", [] {}, looked},
      {"a folder with a marker",
       [&] { exec("UPDATE file_index SET directory_marker = 1 WHERE logical_path = 'dir'"); },
       {}},
      {"a folder that holds a file", [this] { Write("dir/new.txt", "new"); }, {}},
      {"a folder with another entry recorded", [this] { FileRow("dir/sub/b.txt", "pf-b"); }, {}},
      {"a folder queued to go up",
       [&] {
         // The folder has its own upsert waiting, which will make it known to the store, so a
         // further look would be needless.
         exec("INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, state, "
              "retry_count, created_at, updated_at) VALUES ('op-dir', 'c-op-dir', 'v1', 'upsert', 'directory', "
              "'dir', 'dirty', 0, 1, 1)");
       },
       {}},
      {"a folder gone", [this] { std::filesystem::remove_all(Local("dir")); }, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    auto rescans = RecordRescans();
    // The folder is on disk and in the index with marker 0 before each arrangement, which is the
    // one case that needs the look; every arrangement but the empty one then breaks a single
    // condition of it.
    std::filesystem::create_directories(Local("dir"));
    auto pool = sql();
    dao::testing::MustExec(pool,
                           "INSERT INTO file_index(volume_id, logical_path, local_path, kind, directory_marker, "
                           "state, updated_at) VALUES ('v1', 'dir', ?, 'directory', 0, 'clean', 1)",
                           {Local("dir")});
    model::PendingUpload u = QueuedDelete("dir/a.txt");
    row.arrange();
    // The time of the ask is passed as unknown, which shows that looking at the emptied folder
    // does not depend on it.
    ASSERT_FALSE(adapter_->CommitDelete(u, kUploaded, 0));
    EXPECT_FALSE(Index("dir/a.txt").has_value());
    EXPECT_EQ(*rescans, row.rescans);
  }
}

// A folder's delete takes all that the store holds below it, also files
// of other devices still on their way here. Their changes queued before
// the delete was asked for go with the commit; later ones, and those of
// other paths, stay. Without the time of the ask nothing goes.
TEST_F(UploadCommitTest, ACommittedDeleteDropsTheRemoteChangesItTook) {
  const int64_t asked = 5000;
  struct Apply {
    std::string path;
    int64_t updated_at;
  };
  // The times sit on both sides of the ask at 5000: 4999 goes and 5000 stays, so the comparison is
  // strictly "before". The entry at "dir" itself goes too, while "dirx/sibling.txt" stays despite
  // its early time, because it is not below the folder.
  const std::vector<Apply> applies = {
      {"dir", 4000}, {"dir/on-its-way.txt", 4999}, {"dir/sub/deep.txt", 100}, {"dir/after.txt", 5000},
      {"dirx/sibling.txt", 100}, {"other.txt", 100},
  };
  for (const int64_t at : {asked, int64_t{0}}) {
    SCOPED_TRACE(at ? "asked at 5000" : "no time of the ask");
    Reset();
    auto pool = sql();
    // Empties the table first, so that only the changes listed above can be found or dropped.
    dao::testing::MustExec(pool, "DELETE FROM pending_applies");
    for (const Apply& a : applies) {
      dao::testing::MustExec(pool,
                             "INSERT INTO pending_applies(apply_id, volume_id, seq, op, kind, logical_path, state, "
                             "retry_count, created_at, updated_at) VALUES (?, 'v1', 7, 'upsert', 'file', ?, "
                             "'pending', 0, ?, ?)",
                             {"pull:v1:" + a.path, a.path, a.updated_at, a.updated_at});
    }
    model::PendingUpload u = QueuedDelete("dir", "directory");
    ASSERT_FALSE(adapter_->CommitDelete(u, kUploaded, at));
    std::vector<std::string> left;
    for (const Apply& a : applies) {
      if (dao::testing::QueryInt(pool, "SELECT COUNT(*) FROM pending_applies WHERE logical_path = ?", {a.path})) {
        left.push_back(a.path);
      }
    }
    const std::vector<std::string> want =
        at ? std::vector<std::string>{"dir/after.txt", "dirx/sibling.txt", "other.txt"}
           : std::vector<std::string>{"dir",           "dir/on-its-way.txt", "dir/sub/deep.txt", "dir/after.txt",
                                      "dirx/sibling.txt", "other.txt"};
    EXPECT_EQ(left, want);
  }
}

// Fixes how often a commit may touch the file after the upload. Reading a big file again is
// costly, so it is allowed only where a look at its metadata cannot settle the matter.
TEST_F(UploadCommitTest, TheSecondLookCostsOnlyWhatItMust) {
  struct Row {
    const char* name;
    std::function<model::PendingUpload()> setup;
    bool move;
    int stats;
    int hashes;
    std::string index_state;
  };
  const Row rows[] = {
      {"unchanged upsert",
       [&] {
         Write("a.txt", "hello");
         return Queue(FileIntent("op1", "a.txt"));
       },
       false, 1, 0, "clean"},
      {"unchanged upsert waiting for its receipt",
       [&] {
         Write("a.txt", "hello");
         model::PendingUpload u = FileIntent("op1", "a.txt");
         // With the receipt still open, an unchanged look is not enough and the file is read once;
         // compare the plain upsert above, which reads nothing.
         u.UploadFingerprint = "receipt_etag_pending";
         u.UploadedZorbVersionID = "v2";
         return Queue(u);
       },
       false, 1, 1, "clean"},
      {"directory upsert",
       [&] {
         std::filesystem::create_directories(Local("d"));
         model::PendingUpload u = FileIntent("op1", "d");
         u.Kind = "directory";
         return Queue(u);
       },
       false, 0, 0, "clean"},
      {"move of an unchanged file too large",
       [&] {
         model::PendingUpload u = MoveIntent("op1");
         // This move queues its follow-up whatever the target holds, so one look will do. The
         // ordinary move below has to read the target once before it may call it clean.
         u.MoveFollowup = "file_too_large";
         return Queue(u);
       },
       true, 1, 0, "file_too_large"},
      {"move of an unchanged file", [&] { return Queue(MoveIntent("op1")); }, true, 1, 1, "clean"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    model::PendingUpload u = row.setup();
    base::Error err = row.move ? adapter_->CommitMove(u, kUploaded) : adapter_->CommitUpsert(u, kUploaded);
    ASSERT_FALSE(err) << err.text();
    // Exact counts: a second look or a needless read fails the row just as a skipped one does.
    EXPECT_EQ(fs_->stats, row.stats);
    EXPECT_EQ(fs_->hashes, row.hashes);
    auto index = Index(u.LogicalPath);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->state, row.index_state);
  }
}

// The trigger breaks each commit after it has already written something, so a half-done change
// would show. Afterwards the intent, the index, the counters and the history must stand as before,
// with one exception: a retry is counted, and that has to be written outside the transaction that
// was rolled back.
TEST_F(UploadCommitTest, AFailedStatementLeavesNothingOfItsTransaction) {
  struct Row {
    const char* name;
    std::function<model::PendingUpload()> setup;
    std::string trigger;  // raises ABORT at the second write of the commit
    std::function<base::Error(const model::PendingUpload&)> call;
    std::string cause_prefix;  // of the error stored by the counted retry
    std::string path;          // the intent's path afterwards
  };
  auto file = [&] {
    Write("a.txt", "hello");
    model::PendingUpload u = FileIntent("op1", "a.txt");
    FileRow("a.txt", u.PlatformFileID, "dirty", 5);
    return Queue(u);
  };
  auto upsert = [this](const model::PendingUpload& u) { return adapter_->CommitUpsert(u, kUploaded); };
  const Row rows[] = {
      {"upsert commit", file, "BEFORE DELETE ON pending_uploads FOR EACH ROW", upsert, "commit ledger: del pending_upload: ",
       "a.txt"},
      {"delete commit",
       [&] {
         model::PendingUpload u = file();
         std::filesystem::remove(Local("a.txt"));
         // Changes only the copy handed to the commit; the queued row still says "upsert". That is
         // why the check below compares the stored operation with its own earlier value and not
         // with this intent.
         u.Op = "delete";
         return u;
       },
       "BEFORE DELETE ON pending_uploads FOR EACH ROW",
       [this](const model::PendingUpload& u) { return adapter_->CommitDelete(u, kUploaded); },
       "commit ledger: del pending_upload: ", "a.txt"},
      {"vanished-file follow-up",
       [&] {
         model::PendingUpload u = file();
         // A row for a.txt exists already, so the trigger fires only because the tombstone is
         // written by an INSERT that resolves the conflict. The intent has been turned into a
         // delete by then, and this must be undone.
         std::filesystem::remove(Local("a.txt"));
         return u;
       },
       "BEFORE INSERT ON file_index FOR EACH ROW", upsert,
       "queue delete for vanished uploaded file: write vanished upsert tombstone \"a.txt\": ", "a.txt"},
      {"changed-file follow-up",
       [&] {
         model::PendingUpload u = file();
         Write("a.txt", "hello, again");
         return u;
       },
       "BEFORE INSERT ON file_index FOR EACH ROW", upsert,
       "queue update for superseded upload: write superseded upload baseline \"a.txt\": ", "a.txt"},
      {"move commit",
       [&] {
         Reset();
         return Queue(MoveIntent("op1"));
       },
       "BEFORE DELETE ON file_index FOR EACH ROW WHEN old.logical_path = 'old.txt'",
       [this](const model::PendingUpload& u) { return adapter_->CommitMove(u, kUploaded); }, "commit move ledger: ",
       "new.txt"},
      {"move degrade",
       [&] {
         Reset();
         return Queue(MoveIntent("op1"));
       },
       "BEFORE UPDATE OF op_id ON pending_uploads FOR EACH ROW",
       [this](const model::PendingUpload& u) { return adapter_->DegradeConflictedMove(u, false); },
       "degrade conflicted move: ", "new.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    model::PendingUpload u = row.setup();
    // The rows before and after are compared as optionals, since the upload rows have no old.txt
    // and the move rows no a.txt.
    auto index_before = Index("a.txt");
    auto source_before = Index("old.txt");
    const std::string stats_before = Stats();
    auto intent_before = IntentAt(row.path);
    ASSERT_TRUE(intent_before.has_value());
    // Installed only after setup, which itself writes to the tables the triggers watch. It stays
    // active while the retry is recorded; that works because marking a retry neither deletes the
    // intent nor updates its op_id.
    AbortOn(row.trigger);
    base::Error err = row.call(u);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("injected"), std::string::npos) << err.text();
    // Cuts the prefix at its first colon and tests only the start of the text: "commit ledger: del
    // pending_upload: " becomes "commit ledger". The caller gets the bare database error, whereas
    // the prefixed form goes into the intent.
    EXPECT_EQ(err.text().rfind(row.cause_prefix.substr(0, row.cause_prefix.find(':')), 0), std::string::npos)
        << "the underlying error comes back, not the wrapped cause: " << err.text();

    auto after = IntentAt(row.path);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->OpID, "op1");
    EXPECT_EQ(after->Op, intent_before->Op);
    EXPECT_EQ(after->RetryCount, 1) << "one counted retry";
    ASSERT_TRUE(after->Error.has_value());
    EXPECT_EQ(after->Error->rfind(row.cause_prefix, 0), 0u) << *after->Error;
    EXPECT_EQ(IntentCount(), 1);
    EXPECT_EQ(Stats(), stats_before);
    auto index_after = Index("a.txt");
    ASSERT_EQ(index_after.has_value(), index_before.has_value());
    if (index_before) {
      EXPECT_EQ(index_after->state, index_before->state);
      EXPECT_EQ(index_after->remote_version, index_before->remote_version);
    }
    auto source_after = Index("old.txt");
    ASSERT_EQ(source_after.has_value(), source_before.has_value());
    if (source_before) {
      EXPECT_EQ(source_after->state, source_before->state);
    }
    EXPECT_FALSE(Index("new.txt").has_value());
    EXPECT_EQ(Status("upload:op1"), "queued");
  }
}

// A vanished or changed file needs a follow-up based on the uploaded version, and without an ETag
// that base is incomplete. The commit therefore queues nothing, remembers the version it was given
// and leaves op1 to be tried again. An ETag of blanks counts as absent too.
TEST_F(UploadCommitTest, AMissingReceiptETagMarksTheIntentForRecovery) {
  struct Row {
    const char* name;
    std::function<void()> change;
    std::string hash;
  };
  const Row rows[] = {
      {"vanished, empty ETag", [&] { std::filesystem::remove(Local("a.txt")); }, ""},
      {"vanished, blank ETag", [&] { std::filesystem::remove(Local("a.txt")); }, " \t"},
      {"rewritten, empty ETag", [&] { Write("a.txt", "hello, again"); }, ""},
      {"touched, blank ETag", [&] { Touch("a.txt", 1'000'000'000); }, "  "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    Write("a.txt", "hello");
    model::PendingUpload u = Queue(FileIntent("op1", "a.txt"));
    row.change();
    base::Error err = adapter_->CommitUpsert(u, UploadResult{"v2", 5, row.hash, 0, 0});
    EXPECT_TRUE(base::Is(err, ErrUploadReceiptMissingETag)) << err.text();
    auto after = IntentAt("a.txt");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->OpID, "op1");
    EXPECT_EQ(after->UploadFingerprint, "receipt_etag_pending");
    // Keeps the version from the answer with the intent, so that a later attempt knows which
    // upload it has to find the receipt of.
    EXPECT_EQ(after->UploadedZorbVersionID, "v2");
    EXPECT_EQ(after->RetryCount, 1);
    EXPECT_EQ(after->NextRetryAt, now() + 2000);
    EXPECT_EQ(after->Error, ErrUploadReceiptMissingETag.text());
    EXPECT_FALSE(Index("a.txt").has_value()) << "the file index waits for the receipt";
  }

  // The intent was replaced meanwhile: the error comes back, nothing counted.
  Reset();
  Write("a.txt", "hello");
  model::PendingUpload u = Queue(FileIntent("op1", "a.txt"));
  // op1 no longer exists in the queue, so there is no row to mark. The newer intent must not
  // inherit the pending receipt, the error or the retry time of the upload it replaced.
  TakeOver("op1");
  std::filesystem::remove(Local("a.txt"));
  base::Error err = adapter_->CommitUpsert(u, UploadResult{"v2", 5, "", 0, 0});
  EXPECT_TRUE(base::Is(err, ErrUploadReceiptMissingETag)) << err.text();
  auto newer = IntentAt("a.txt");
  ASSERT_TRUE(newer.has_value());
  EXPECT_EQ(newer->OpID, "newer");
  EXPECT_EQ(newer->UploadFingerprint, std::nullopt);
  EXPECT_EQ(newer->RetryCount, 0);
  EXPECT_EQ(newer->NextRetryAt, std::nullopt);
}

TEST_F(UploadCommitTest, ProbeFailuresAreCountedAndReturned) {
  struct Row {
    const char* name;
    bool stat_fails;
    // Forces the read: a file that looks unchanged is not hashed otherwise, and the injected hash
    // error would never be met.
    bool receipt_pending;  // the answer's ETag came late: the file is read to tell
    std::string cause_prefix;
  };
  const Row rows[] = {
      {"stat", true, false, "post-upload stat: "},
      {"hash of an unchanged file whose answer came without its ETag", false, true,
       "post-upload hash changed source: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    Write("a.txt", "hello");
    model::PendingUpload intent = FileIntent("op1", "a.txt");
    if (row.receipt_pending) intent.UploadFingerprint = dao::kUploadReceiptEtagPending;
    model::PendingUpload u = Queue(intent);
    const base::Error probe = base::ErrnoError("read", EIO);
    (row.stat_fails ? fs_->stat_error : fs_->hash_error) = probe;
    base::Error err = adapter_->CommitUpsert(u, kUploaded);
    // The injected errors would outlast the row, so both are cleared before the next one.
    fs_->stat_error = fs_->hash_error = base::Error();
    EXPECT_EQ(err.text(), probe.text());
    auto after = IntentAt("a.txt");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->OpID, "op1");
    EXPECT_EQ(after->RetryCount, 1);
    // The stored text names the step that failed, while the caller receives the error without that
    // prefix. No index row may appear, because whether the file is clean is still unknown.
    EXPECT_EQ(after->Error, row.cause_prefix + probe.text());
    EXPECT_FALSE(Index("a.txt").has_value());
  }
}

TEST_F(UploadCommitTest, ConflictDiscardWithoutTheQueueCapabilityDeletesAndLogs) {
  // A queue with only the plain operations.
  class PlainQueue final : public UploadQueueSource {
   public:
    explicit PlainQueue(store::DB& db) : inner_(db) {}
    base::Error Delete(std::string_view op_id) override { return inner_.Delete(op_id); }
    base::Result<std::vector<model::PendingUpload>> ListDue(std::string_view v, int64_t n, int l) override {
      return inner_.ListDue(v, n, l);
    }
    base::Error MarkRetry(std::string_view o, std::string_view s, int64_t n, std::string_view e,
                          int64_t now) override {
      return inner_.MarkRetry(o, s, n, e, now);
    }
    base::Result<bool> UpdateValidation(std::string_view o, std::string_view s, const std::optional<std::string>& h,
                                        int64_t size, int64_t m, int64_t now) override {
      return inner_.UpdateValidation(o, s, h, size, m, now);
    }

   private:
    LedgerUploadQueue inner_;
  };
  // Shares the database, history and clock with the fixture, so the helpers for intents and
  // history see what this second adapter does.
  UploadAdapter plain(UploadAdapterConfig{"v1", "Docs"}, std::make_shared<PlainQueue>(*db_), db_.get(),
                      std::make_shared<NotReadyUploader>(), fs_,
                      std::make_shared<MapperUploadPaths>(pathmap::NewMapper("v1", root_)), nullptr, history_, clock_);
  Write("a.txt", "hello");
  model::PendingUpload u = Queue(FileIntent("op1", "a.txt"));
  ScopedLogCapture log;
  ASSERT_FALSE(plain.DiscardConflictedUpload(u));
  EXPECT_EQ(IntentCount(), 0);
  EXPECT_EQ(Status("upload:op1"), "failed");
  // The text searched for holds a backslash before each quote, as the captured log escapes them.
  EXPECT_EQ(log->Lines("[syncer] upload conflict volume=v1 name=\\\"Docs\\\" op=upsert kind=file "
                       "path=\\\"a.txt\\\"; remote change wins and pull will reconcile")
                .size(),
            1u)
      << log->Text();

  // With the capability, an intent already gone writes no history.
  Write("b.txt", "never queued");
  // The discard still reports success for an intent that is not in the queue, but it must not
  // invent a failed task for it.
  model::PendingUpload gone = FileIntent("op2", "b.txt");
  ASSERT_FALSE(adapter_->DiscardConflictedUpload(gone));
  EXPECT_EQ(Status("upload:op2"), "<none>");
}

TEST_F(UploadCommitTest, FollowUpsAreLoggedOnlyWhenQueued) {
  struct Row {
    const char* name;
    std::function<void()> change;
    bool newer_delete;
    std::vector<std::string> lines;
  };
  const std::string where = "volume=v1 name=\\\"Docs\\\" path=\\\"a.txt\\\"";
  const std::string superseded = "[syncer] upload superseded " + where + " reason=local_changed_in_window";
  const std::string guarded = "[syncer] uploaded file changed before commit; queued guarded update " + where;
  const std::string vanished = "[syncer] uploaded file vanished before commit; queued remote delete " + where;
  const Row rows[] = {
      {"vanished", [&] { std::filesystem::remove(Local("a.txt")); }, false, {vanished}},
      {"vanished, newer delete", [&] { std::filesystem::remove(Local("a.txt")); }, true, {}},
      {"changed", [&] { Write("a.txt", "hello, again"); }, false, {superseded, guarded}},
      {"changed, newer delete", [&] { Write("a.txt", "hello, again"); }, true, {superseded}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    Write("a.txt", "hello");
    model::PendingUpload u = Queue(FileIntent("op1", "a.txt"));
    if (row.newer_delete) TakeOver("op1", "delete");
    row.change();
    ScopedLogCapture log;
    ASSERT_FALSE(adapter_->CommitUpsert(u, kUploaded));
    // Looks for all three lines in every row, so a line that should not be there fails as surely
    // as an absent one. For "changed, newer delete" the counts must be 0 for vanished, 1 for
    // superseded and 0 for guarded.
    for (const std::string& line : {vanished, superseded, guarded}) {
      const bool want = std::find(row.lines.begin(), row.lines.end(), line) != row.lines.end();
      EXPECT_EQ(log->Lines(line).size(), want ? 1u : 0u) << line << "\n" << log->Text();
    }
  }
}

}  // namespace
}  // namespace orveldrive::syncer
