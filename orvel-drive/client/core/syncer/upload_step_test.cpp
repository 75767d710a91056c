// The upload of one intent over real files and a real ledger, and the
// batch step's grouping, deferrals and failure gate.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include "base/crypto.h"
#include "orvel-drive/client/core/syncer/lock_test_util.h"
#include "orvel-drive/client/core/syncer/syncer_test_util.h"
#include "orvel-drive/client/core/syncer/upload_step_test_util.h"

namespace orveldrive::syncer {
namespace {

using dao::testing::MustExec;
using testing::ScopedLogCapture;
using testing::StepTest;

// Runs the upload step in two ways: RunOne puts one given intent through it, and RunBatch lets it
// list the due rows itself. The table tests rebuild their state for each row with Reset, the row's
// settings and Build, then write files and queue intents. After the run they read the outcome from
// the intent left at the path, the file index row, the specs the uploader received and the log.
// The helpers here read those places or build the starting rows, and they all work on the volume
// and sync root held by the base fixture.
class UploadStepTest : public StepTest {
 protected:
  // Gives -1 when no intent is at the path, so a check for 0 also proves that the intent is still
  // queued.
  int64_t RetryCount(const std::string& logical) {
    auto u = IntentAt(logical);
    return u ? u->RetryCount : -1;
  }
  // Gives no value both for a missing intent and for one without a retry time. A test that expects
  // no value has to check separately that the intent exists; a comparison with a time fails in
  // either case.
  std::optional<int64_t> NextRetry(const std::string& logical) {
    auto u = IntentAt(logical);
    return u ? u->NextRetryAt : std::nullopt;
  }
  std::string Followup(const std::string& logical) {
    auto u = IntentAt(logical);
    return u && u->MoveFollowup ? *u->MoveFollowup : "<none>";
  }
  // An upsert of a file new here (no base), queued.
  model::PendingUpload QueuedCreate(const std::string& op_id, const std::string& logical, int64_t created_at = 0) {
    Write(logical, "hello");
    model::PendingUpload u = FileIntent(op_id, logical);
    // The missing base is what makes this a create. It changes the outcome once the file is gone:
    // with a base left in, an earlier run's upsert of a path the ledger does not know is dropped
    // at once, while a create is kept until its late write can no longer land.
    u.BaseVersionID.reset();
    u.BaseEtag.reset();
    // 0 stands for "keep the queue time FileIntent gave". A small value such as 1 makes the intent
    // look queued by an earlier run.
    if (created_at != 0) u.CreatedAt = created_at;
    return Queue(u);
  }
  // The intent the step left at logical after one upload call that was
  // told a write of an earlier attempt may stand there: its delete.
  std::optional<model::PendingUpload> DeleteAfterLookUp(const std::string& logical) {
    const std::vector<UploadSpec> specs = uploader_->Specs();
    // These checks are EXPECT and not ASSERT because a fatal gtest assertion can only be used in a
    // function that returns void. Execution therefore goes on after a failure, and the next line
    // has to guard the index itself.
    EXPECT_EQ(specs.size(), 1u);
    EXPECT_TRUE(!specs.empty() && specs[0].MayHaveLanded);
    auto left = IntentAt(logical);
    EXPECT_TRUE(left && left->Op == "delete");
    return left;
  }
  // A dirty row of the path that records the given fingerprint.
  void ClaimFingerprint(const std::string& logical, std::optional<int64_t> size, std::optional<int64_t> mtime_ns,
                        std::optional<std::string> hash) {
    // The row has to exist before the update below, which changes only the three fingerprint
    // columns and leaves the state and the base version as FileRow wrote them. An empty optional
    // is stored as NULL.
    FileRow(logical, "pf", "dirty");
    auto pool = sql();
    MustExec(pool,
             "UPDATE file_index SET size = ?, local_mtime_ns = ?, local_hash = ? WHERE volume_id = 'v1' AND "
             "logical_path = ?",
             {size, mtime_ns, hash, logical});
  }
  // A clean row recording the file now at the path, as the applier writes
  // it when the store's version comes down.
  void RecordAsStoreVersion(const std::string& logical) {
    FileRow(logical, "pf");
    // The fingerprint is taken from the disk at this moment, so the file must already have its
    // content. A later Recreate makes the file differ from the row again, which one of the cases
    // relies on.
    const detector::StatResult st = StatOf(logical);
    auto pool = sql();
    MustExec(pool,
             "UPDATE file_index SET size = ?, local_mtime_ns = ?, platform_file_id = ?, local_hash = ? WHERE "
             "volume_id = 'v1' AND logical_path = ?",
             {st.Size, st.MtimeNs, st.PlatformFileID, HashOf(logical), logical});
  }
  // A queued move of old.txt (clean in the file index) to new.txt.
  model::PendingUpload QueuedMove() { return Queue(MoveIntent("op1")); }
  // Replaces the file with a new one (a new identity) of the given content.
  void Recreate(const std::string& logical, const std::string& content) {
    // The new file is created while the old one still exists, so the two cannot share an identity.
    // Removing the old file first could let the file system hand the same inode number to the new
    // one.
    const std::string tmp = Local(logical) + ".tmp";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. The rename below therefore moves the complete content into place.
    std::ofstream(tmp, std::ios::binary) << content;
    std::filesystem::rename(tmp, Local(logical));
  }
};

// Each row goes through a single RunOne call, apart from a few that call it again to follow the
// intent further. The number of transfers, the number of hashes and the ledger rows together show
// how far the step went before it stopped.
TEST_F(UploadStepTest, OneIntentFromRevalidationToCommit) {
  // One scenario in three parts: configure replaces parts of the fixture, setup creates files and
  // queues the intent, and check judges the result. Configure may be null; the other two are
  // called for every row.
  struct Row {
    const char* name;
    std::function<void()> configure;  // before Build
    // Returns the intent as it was queued. Many rows change the file after queuing, so the intent
    // then describes an older state of the disk than the one the step finds.
    std::function<model::PendingUpload()> setup;
    // The log holds only what was written during the run, because the capture starts after setup.
    std::function<void(const base::Error&, bool progressed, const std::string& log)> check;
  };
  // Exactly 64 bytes, so that a limit of 64 just admits the file and a limit of 63 just refuses
  // it.
  const std::string big(64, 'x');
  const Row rows[] = {
      {"an upsert of a file deleted after detection is dropped without a transfer", nullptr,
       [&] {
         // The intent is queued while the file exists and the file goes afterwards, so the
         // recorded fingerprint is that of a real file.
         auto u = QueuedFile("op1", "a.txt");
         std::filesystem::remove(Local("a.txt"));
         return u;
       },
       [&](const base::Error& err, bool progressed, const std::string& log) {
         EXPECT_FALSE(err);
         EXPECT_FALSE(progressed);
         EXPECT_EQ(uploader_->Calls(), 0);
         EXPECT_EQ(IntentCount(), 0);
         EXPECT_NE(log.find("[syncer] discarded stale upsert for missing local file: path=a.txt"), std::string::npos);
       }},
      // The guarded update that a rewrite during an upload queued: the row
      // took the rewrite's fingerprint, which never went up. Renamed away
      // and back, the file would pass for the store's if the row kept it.
      {"a dropped upsert's row lets go of the fingerprint it took from the upsert", nullptr,
       [&] {
         auto u = QueuedFile("op1", "a.txt", "rewritten");
         // The row gets the same size, time and hash as the intent. That equality tells the step
         // that the row's fingerprint came from this upsert and was not left by an earlier sync.
         ClaimFingerprint("a.txt", u.Size, u.LocalMtimeNS, u.LocalHash);
         std::filesystem::rename(Local("a.txt"), Local("b.txt"));
         return u;
       },
       [&](const base::Error& err, bool, const std::string& log) {
         EXPECT_FALSE(err);
         EXPECT_EQ(IntentCount(), 0);
         auto fi = Index("a.txt");
         ASSERT_TRUE(fi);
         EXPECT_EQ(fi->state, "dirty");
         // Only the fingerprint is cleared. The base version stays, since it still names the last
         // version known to be in the store.
         EXPECT_EQ(fi->remote_version, "v1-old");
         EXPECT_FALSE(fi->size);
         EXPECT_FALSE(fi->mtime_ns);
         EXPECT_FALSE(fi->local_hash);
         EXPECT_NE(log.find("[syncer] discarded stale upsert for missing local file: path=a.txt"), std::string::npos);
       }},
      {"a dropped upsert's row that records another fingerprint keeps it", nullptr,
       [&] {
         auto u = QueuedFile("op1", "a.txt", "changed");
         // The file holds 7 bytes and the row says 3, so the row's fingerprint did not come from
         // this upsert. Clearing it would throw away the record of what was last synced.
         ClaimFingerprint("a.txt", 3, 7, std::string("synced-hash"));
         std::filesystem::remove(Local("a.txt"));
         return u;
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_EQ(IntentCount(), 0);
         auto fi = Index("a.txt");
         ASSERT_TRUE(fi);
         EXPECT_EQ(fi->size, 3);
         EXPECT_EQ(fi->mtime_ns, 7);
         EXPECT_EQ(fi->local_hash, "synced-hash");
       }},
      // The file the upsert stood for went away, and another device's write
      // of the path came down in its place.
      {"an upsert of a file the store's version replaced since is dropped without a transfer", nullptr,
       [&] {
         auto u = QueuedFile("op1", "a.txt", "mine");
         Recreate("a.txt", "the store's version");
         // Recorded after the replacement, so the row matches the file on disk in size, time,
         // identity and hash. An upload now would send the store's own content back as if it were
         // a local change.
         RecordAsStoreVersion("a.txt");
         return u;
       },
       [&](const base::Error& err, bool progressed, const std::string& log) {
         EXPECT_FALSE(err);
         EXPECT_FALSE(progressed);
         EXPECT_EQ(uploader_->Calls(), 0);
         EXPECT_EQ(IntentCount(), 0);
         auto fi = Index("a.txt");
         ASSERT_TRUE(fi);
         EXPECT_EQ(fi->state, "clean");
         EXPECT_NE(log.find("[syncer] discarded stale upsert of a file the store's version replaced: path=a.txt"),
                   std::string::npos);
       }},
      {"an upsert of a file changed after the store's version came down goes up", nullptr,
       [&] {
         auto u = QueuedFile("op1", "a.txt", "mine");
         Recreate("a.txt", "the store's version");
         RecordAsStoreVersion("a.txt");
         // The row still describes the 19 bytes of the store's version while the file now holds 17
         // other bytes. The mismatch marks a real local edit made later, so the old intent may not
         // be dropped and its file goes up.
         Recreate("a.txt", "mine again, later");
         return u;
       },
       [&](const base::Error& err, bool, const std::string& log) {
         EXPECT_FALSE(err);
         EXPECT_EQ(uploader_->Calls(), 1);
         EXPECT_EQ(log.find("discarded stale upsert"), std::string::npos);
       }},
      // The write of an earlier run's attempt may carry op ids that a later
      // change of the file replaced: the look-up says so.
      {"an earlier run's upsert of a file that went away looks for a write that may have landed",
       [&] { uploader_ = std::make_shared<fake_uploader::RecoveringUploader>(); },
       [&] {
         // The last argument is the queue time. A time of 1 lies before this run began, so the
         // step has to reckon with an attempt whose outcome was not recorded.
         auto u = QueuedFile("op1", "a.txt", "hello", 1);
         std::filesystem::remove(Local("a.txt"));
         return u;
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_FALSE(err);
         DeleteAfterLookUp("a.txt");
       }},
      // Gone while the upsert waited for its slot: the same look-up, not a
      // plain drop, or the write of the earlier attempt stays in the store
      // and the delete that follows is refused on the old base.
      {"an earlier run's upsert of a known file that went away while it waited for its slot looks for its write",
       [&] { uploader_ = std::make_shared<fake_uploader::RecoveringUploader>(); },
       [&] {
         FileRow("a.txt", "pf", "dirty");
         auto u = QueuedFile("op1", "a.txt", "hello", 1);
         // The hook gets the running number of the stat call. The first stat finds the file and
         // lets the intent pass revalidation; the second comes once the upload has its slot, so
         // the file vanishes exactly between the two.
         hook_fs_->before_stat = [this](int n) {
           if (n == 2) std::filesystem::remove(Local("a.txt"));  // the recheck after the slot
         };
         uploader_->Answer("a.txt", UploadResult{"v-written", 5, "etag-written", 0, 0});
         return u;
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_FALSE(err);
         auto left = DeleteAfterLookUp("a.txt");
         ASSERT_TRUE(left);
         // The delete is guarded by the etag of the write that was found, not by the intent's old
         // base. The store holds that newer write, so a delete on the old base would be refused.
         EXPECT_EQ(left->BaseEtag, "etag-written");
         auto fi = Index("a.txt");
         ASSERT_TRUE(fi);
         // The ledger had a row for this path, so the row turns into a tombstone. A path without a
         // row gets none, as a later case shows.
         EXPECT_EQ(fi->state, "deleted_local");
       }},
      // A folder that went away: its marker must not reach the store, and
      // one an earlier attempt left there goes again.
      {"an upsert of a folder that went away is dropped without a transfer", nullptr,
       [&] { return Queue(Intent("op1", "upsert", "directory", "gone")); },
       [&](const base::Error& err, bool progressed, const std::string& log) {
         EXPECT_FALSE(err);
         EXPECT_FALSE(progressed);
         EXPECT_EQ(uploader_->Calls(), 0);
         EXPECT_EQ(IntentCount(), 0);
         EXPECT_NE(log.find("[syncer] discarded stale upsert for missing local folder: path=gone"), std::string::npos);
       }},
      {"an upsert of a folder that went away after an attempt of it landed queues the delete of its marker",
       [&] { uploader_ = std::make_shared<fake_uploader::RecoveringUploader>(); },
       [&] { return Queue(Intent("op1", "upsert", "directory", "gone")); },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_FALSE(err);
         auto left = IntentAt("gone");
         ASSERT_TRUE(left);
         EXPECT_EQ(left->Op, "delete");
         EXPECT_EQ(left->Kind, "directory");
         EXPECT_EQ(uploader_->Specs().size(), 1u);  // the look-up, no transfer
       }},
      {"an upsert of a folder that went away whose marker in the store is another writer's is dropped",
       [&] {
         auto recovering = std::make_shared<fake_uploader::RecoveringUploader>();
         // A conflict as the answer to the look-up means that what stands in the store is not this
         // intent's write. Queuing a delete here would remove another writer's marker.
         recovering->Fail("gone", ErrUploadVersionConflict);
         uploader_ = recovering;
       },
       [&] { return Queue(Intent("op1", "upsert", "directory", "gone")); },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_EQ(IntentCount(), 0);
       }},
      {"a file with a new size is re-hashed, stored and uploaded in the same call", nullptr,
       [&] {
         auto u = QueuedFile("op1", "a.txt", "one");
         // The new size already differs at the first stat, so the step hashes the file, stores the
         // new fingerprint in the intent and carries on instead of waiting for another batch.
         Write("a.txt", "a longer content");
         return u;
       },
       [&](const base::Error& err, bool progressed, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_TRUE(progressed);
         ASSERT_EQ(uploader_->Calls(), 1);
         const UploadSpec spec = uploader_->Specs()[0];
         EXPECT_EQ(spec.LocalHash, HashOf("a.txt"));
         // "a longer content" has 16 bytes, against the 3 bytes of "one" that were queued. The
         // spec therefore carries the refreshed fingerprint and not the one from detection.
         EXPECT_EQ(spec.Size, 16);
         EXPECT_EQ(spec.LocalPath, Local("a.txt"));
         EXPECT_EQ(spec.LocalRoot, root_);
         auto fi = Index("a.txt");
         ASSERT_TRUE(fi);
         EXPECT_EQ(fi->state, "clean");
         EXPECT_EQ(fi->local_hash, HashOf("a.txt"));
         EXPECT_EQ(fs_->hashes, 2);  // before the slot and after it
         EXPECT_EQ(IntentCount(), 0);
       }},
      // A name the user gave that the folder mapping would escape.
      {"a file named with characters the folder mapping escapes is uploaded from that name",
       [&] { keep_local_names_ = true; },
       [&] { return QueuedFile("op1", "times 10:30 at 50%.txt", "colon"); },
       [&](const base::Error& err, bool progressed, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_TRUE(progressed);
         ASSERT_EQ(uploader_->Calls(), 1);
         // The uploader has to be given the literal name, with its colon and percent sign. An
         // escaped form would point at a file that does not exist.
         EXPECT_EQ(uploader_->Specs()[0].LocalPath, Local("times 10:30 at 50%.txt"));
         auto fi = Index("times 10:30 at 50%.txt");
         ASSERT_TRUE(fi);
         EXPECT_EQ(fi->state, "clean");
         store::Pool pool = db_->SQL();
         // The index row has to record the same literal path, or later work that starts from the
         // row would look for the file under another name.
         EXPECT_EQ(store::testutil::QueryText(pool, "SELECT local_path FROM file_index WHERE logical_path = ?",
                                              {"times 10:30 at 50%.txt"}),
                   Local("times 10:30 at 50%.txt"));
         EXPECT_EQ(IntentCount(), 0);
       }},
      {"an unchanged file is hashed once, after the slot", nullptr, [&] { return QueuedFile("op1", "a.txt"); },
       [&](const base::Error& err, bool progressed, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_TRUE(progressed);
         // Size and time still match the intent before the slot, so the first hash is skipped. The
         // one after the slot is still taken, because it is what catches a change that leaves size
         // and time alone.
         EXPECT_EQ(fs_->hashes, 1);
         EXPECT_EQ(Index("a.txt")->state, "clean");
       }},
      {"new content under the same size and mtime after the slot is left for the next batch", nullptr,
       [&] {
         auto u = QueuedFile("op1", "a.txt", "hello");
         // Read before the hook runs, since the rewrite inside the hook changes the file's time
         // and the old one has to be put back afterwards.
         const auto mtime = std::filesystem::last_write_time(Local("a.txt"));
         hook_fs_->before_stat = [this, mtime](int n) {
           if (n != 2) return;  // the recheck after the slot
           // "HELLO" has the same 5 bytes in length as "hello", and the next line restores the
           // time. A comparison of size and time sees no change here; only the hash after the slot
           // does.
           Write("a.txt", "HELLO");
           std::filesystem::last_write_time(Local("a.txt"), mtime);
         };
         return u;
       },
       [&](const base::Error& err, bool progressed, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_FALSE(progressed);
         EXPECT_EQ(uploader_->Calls(), 0);
         auto left = IntentAt("a.txt");
         ASSERT_TRUE(left);
         // The change is not counted as a failure and sets no retry time, so the intent stays due
         // and the next batch can revalidate it against the new content.
         EXPECT_EQ(left->RetryCount, 0);
         EXPECT_EQ(left->NextRetryAt, std::nullopt);
         EXPECT_EQ(left->State, "dirty");
       }},
      {"a changed mtime after the slot leaves the intent untouched", nullptr,
       [&] {
         auto u = QueuedFile("op1", "a.txt", "hello");
         hook_fs_->before_stat = [this](int n) {
           // Moves the file's time by five seconds, given in nanoseconds, just as the recheck
           // after the slot looks at it.
           if (n == 2) Touch("a.txt", 5'000'000'000);
         };
         return u;
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_EQ(uploader_->Calls(), 0);
         auto left = IntentAt("a.txt");
         ASSERT_TRUE(left);
         // The intent still holds the time recorded when it was queued, which is the present time
         // of the file less the five seconds. The step did not write the new fingerprint at this
         // point.
         EXPECT_EQ(left->LocalMtimeNS, StatOf("a.txt").MtimeNs - 5'000'000'000);
         EXPECT_EQ(left->RetryCount, 0);
       }},
      {"a file turned into a symbolic link is dropped as unsafe", nullptr,
       [&] {
         auto u = QueuedFile("op1", "a.txt");
         Write("target.txt", "elsewhere");
         std::filesystem::remove(Local("a.txt"));
         // The link points at an ordinary file inside the sync root, so a check that followed
         // links would see nothing unusual. The drop shows that the path itself is examined and
         // not what it leads to.
         std::filesystem::create_symlink(Local("target.txt"), Local("a.txt"));
         return u;
       },
       [&](const base::Error& err, bool, const std::string& log) {
         EXPECT_FALSE(err);
         EXPECT_EQ(uploader_->Calls(), 0);
         EXPECT_EQ(IntentCount(), 0);
         EXPECT_NE(log.find("reason=unsafe_local_path"), std::string::npos);
       }},
      {"a stat failure before the slot is a counted retry", nullptr,
       [&] {
         auto u = QueuedFile("op1", "a.txt");
         // Set after the file has been queued, so that it is the step's own stat that runs into
         // it.
         fs_->stat_error = base::NewError("io broke");
         return u;
       },
       [&](const base::Error& err, bool, const std::string&) {
         // The injected error stays in force until it is cleared, so it is lifted here before
         // anything else can run into it.
         fs_->stat_error = {};
         EXPECT_EQ(err.text(), "io broke");
         EXPECT_EQ(uploader_->Calls(), 0);
         EXPECT_EQ(RetryCount("a.txt"), 1);
         // The ledger records the stage in front of the error text, while the caller gets the bare
         // error. The two are compared separately for that reason.
         EXPECT_EQ(IntentAt("a.txt")->Error, "pre-upload stat: io broke");
       }},
      {"a file of exactly the size limit is uploaded", [&] { SetSizeLimit(64); },
       [&] { return QueuedFile("op1", "a.txt", big); },
       [&](const base::Error& err, bool progressed, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_TRUE(progressed);
         EXPECT_EQ(uploader_->Calls(), 1);
       }},
      {"one byte over the limit blocks the file without hashing it", [&] { SetSizeLimit(63); },
       [&] {
         auto u = QueuedFile("op1", "a.txt", "small");
         // The file is queued with 5 bytes and then grows to 64. The block therefore has to come
         // from the size found now, and the intent takes over that size, as the check of its Size
         // shows.
         Write("a.txt", big);
         return u;
       },
       [&](const base::Error& err, bool progressed, const std::string& log) {
         EXPECT_FALSE(err);
         EXPECT_FALSE(progressed);
         EXPECT_EQ(uploader_->Calls(), 0);
         // The size alone decides, so a file that is too large costs no read of its content.
         EXPECT_EQ(fs_->hashes, 0);
         EXPECT_EQ(IntentAt("a.txt")->State, "file_too_large");
         EXPECT_EQ(IntentAt("a.txt")->Size, 64);
         EXPECT_EQ(Status("upload:op1"), "failed");
         EXPECT_NE(log.find("reason=file_too_large size_bytes=64 limit_bytes=63"), std::string::npos);
       }},
      {"a limit of 0 blocks every file", [&] { SetSizeLimit(0); }, [&] { return QueuedFile("op1", "a.txt", "x"); },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_EQ(uploader_->Calls(), 0);
         EXPECT_EQ(IntentAt("a.txt")->State, "file_too_large");
       }},
      {"a move whose target vanished is sent with the follow-up delete", nullptr,
       [&] {
         auto u = QueuedMove();
         std::filesystem::remove(Local("new.txt"));
         // Looks at the ledger while the transfer is running. The follow-up has to be stored
         // before the request goes out, so that it is still known if the process stops before the
         // answer arrives.
         uploader_->OnCall([this](const UploadSpec&) { EXPECT_EQ(Followup("new.txt"), "delete"); });
         return u;
       },
       [&](const base::Error& err, bool progressed, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_TRUE(progressed);
         ASSERT_EQ(uploader_->Calls(), 1);
         EXPECT_EQ(uploader_->Specs()[0].Op, "move");
         EXPECT_EQ(uploader_->Specs()[0].FromLogicalPath, "old.txt");
         // Once the move has landed, the store holds a copy at new.txt that has no local file any
         // more. The follow-up takes the move's place in the queue to remove it.
         EXPECT_EQ(IntentAt("new.txt")->Op, "delete");
       }},
      {"a move whose target has a new identity and the same content is sent with the follow-up upsert", nullptr,
       [&] {
         auto u = QueuedMove();
         // The content is the same but the identity is new, so the file now at the target is not
         // the one that was moved. The move still goes out for the old object, and the new file
         // follows as an upsert.
         Recreate("new.txt", "hello");
         uploader_->OnCall([this](const UploadSpec&) { EXPECT_EQ(Followup("new.txt"), "upsert"); });
         return u;
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_EQ(uploader_->Calls(), 1);
         EXPECT_EQ(IntentAt("new.txt")->Op, "upsert");
       }},
      {"a move paired with new content keeps its follow-up upsert when the file is unchanged since", nullptr,
       [&] {
         model::PendingUpload u = MoveIntent("op1");
         // The follow-up is already in the intent when it is queued, and nothing changes on disk.
         // Revalidation finds no difference and must not take that as a reason to clear the
         // follow-up, or the new content would never be sent.
         u.MoveFollowup = "upsert";
         uploader_->OnCall([this](const UploadSpec&) { EXPECT_EQ(Followup("new.txt"), "upsert"); });
         return Queue(u);
       },
       [&](const base::Error& err, bool progressed, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_TRUE(progressed);
         EXPECT_EQ(uploader_->Calls(), 1);
         auto t = IntentAt("new.txt");
         ASSERT_TRUE(t);
         EXPECT_EQ(t->Op, "upsert");
         EXPECT_EQ(t->LocalHash, HashOf("new.txt"));
       }},
      {"a move out of an excluded working copy becomes a create of the target", [&] { exclude_prefix_ = "repo"; },
       [&] {
         Write("x.txt", "hello");
         const std::string pfid = StatOf("x.txt").PlatformFileID;
         // The index row at the old path carries the real identity of the file now at x.txt, which
         // is what a rename out of the excluded folder leaves behind.
         FileRow("repo/x.txt", pfid);
         model::PendingUpload u = FileIntent("op1", "x.txt");
         u.Op = "move";
         u.FromLogicalPath = "repo/x.txt";
         u.LocalPlatformFileID = pfid;
         u.TargetMustNotExist = true;
         return Queue(u);
       },
       [&](const base::Error& err, bool progressed, const std::string& log) {
         EXPECT_FALSE(err);
         // Only the ledger is rewritten in this call. The create that replaces the move is left in
         // the queue for a later run.
         EXPECT_FALSE(progressed);
         EXPECT_EQ(uploader_->Calls(), 0);
         auto t = IntentAt("x.txt");
         ASSERT_TRUE(t);
         EXPECT_EQ(t->Op, "upsert");
         // The replacement is a different operation, so it gets an op id of its own. The condition
         // that the target must not exist is carried over from the move.
         EXPECT_NE(t->OpID, "op1");
         EXPECT_TRUE(t->TargetMustNotExist);
         EXPECT_EQ(t->LocalHash, HashOf("x.txt"));
         EXPECT_FALSE(Index("repo/x.txt"));
         // The captured log has its inner quotes escaped, so the expected text needs a backslash
         // in front of each quote. The same holds for the other log checks with quoted paths.
         EXPECT_NE(log.find("[sync-exclude] split queued move volume=v1 from=\\\"repo/x.txt\\\" target=\\\"x.txt\\\" "
                            "source_excluded=true target_excluded=false"),
                   std::string::npos);
       }},
      {"a move into an excluded working copy becomes a delete of the source", [&] { exclude_prefix_ = "repo"; },
       [&] {
         Write("repo/x.txt", "hello");
         // The source has an index row but no file on disk. For the store this looks like a file
         // that went away, since its new place is not synced.
         FileRow("x.txt", "pf-x");
         model::PendingUpload u = FileIntent("op1", "repo/x.txt");
         u.Op = "move";
         u.FromLogicalPath = "x.txt";
         u.PlatformFileID = "pf-x";
         return Queue(u);
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_EQ(uploader_->Calls(), 0);
         EXPECT_FALSE(IntentAt("repo/x.txt"));
         auto d = IntentAt("x.txt");
         ASSERT_TRUE(d);
         EXPECT_EQ(d->Op, "delete");
         EXPECT_EQ(d->State, "deleted_local");
         // The delete takes its base from the source's index row, so it removes the object only if
         // the store still holds the version this device last knew.
         EXPECT_EQ(d->BaseVersionID, "v1-old");
         auto fi = Index("x.txt");
         ASSERT_TRUE(fi);
         EXPECT_EQ(fi->state, "deleted_local");
         EXPECT_EQ(fi->delete_base, "v1-old");
       }},
      {"a move into an excluded copy whose source path holds another intent only drops the move",
       [&] { exclude_prefix_ = "repo"; },
       [&] {
         Write("repo/x.txt", "hello");
         FileRow("x.txt", "pf-x");
         // The source path already has an intent of its own. The row there is kept as it is,
         // because putting a delete in its place would lose what was queued before.
         Queue(Intent("other", "delete", "file", "x.txt"));
         model::PendingUpload u = FileIntent("op1", "repo/x.txt");
         u.Op = "move";
         u.FromLogicalPath = "x.txt";
         u.PlatformFileID = "pf-x";
         return Queue(u);
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_EQ(IntentCount(), 1);
         EXPECT_EQ(IntentAt("x.txt")->OpID, "other");
         EXPECT_EQ(Index("x.txt")->state, "clean");
       }},
      {"a move inside an excluded working copy is dropped", [&] { exclude_prefix_ = "repo"; },
       [&] {
         Write("repo/b.txt", "hello");
         // Both ends lie in the excluded folder, so no synced path lost a file. The move is
         // dropped without a delete, and the index row of the source stays as it was.
         FileRow("repo/a.txt", "pf");
         model::PendingUpload u = FileIntent("op1", "repo/b.txt");
         u.Op = "move";
         u.FromLogicalPath = "repo/a.txt";
         return Queue(u);
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_EQ(IntentCount(), 0);
         EXPECT_EQ(Index("repo/a.txt")->state, "clean");
       }},
      {"a move into an excluded copy whose source exists again is dropped as source_recreated",
       [&] { exclude_prefix_ = "repo"; },
       [&] {
         Write("repo/x.txt", "hello");
         // The source path holds a file again. Turning the move into a delete of that path would
         // remove from the store a file the user still has here.
         Write("x.txt", "again");
         FileRow("x.txt", "pf-x");
         model::PendingUpload u = FileIntent("op1", "repo/x.txt");
         u.Op = "move";
         u.FromLogicalPath = "x.txt";
         return Queue(u);
       },
       [&](const base::Error& err, bool, const std::string& log) {
         EXPECT_FALSE(err);
         EXPECT_EQ(IntentCount(), 0);
         EXPECT_EQ(Index("x.txt")->state, "clean");
         EXPECT_NE(log.find("[sync-exclude] discard queued move volume=v1 from=\\\"x.txt\\\" target=\\\"repo/x.txt\\\" "
                            "reason=source_recreated"),
                   std::string::npos);
       }},
      {"an excluded upsert is dropped", [&] { exclude_prefix_ = "repo"; },
       [&] { return QueuedFile("op1", "repo/a.txt"); },
       [&](const base::Error& err, bool, const std::string& log) {
         EXPECT_FALSE(err);
         EXPECT_EQ(IntentCount(), 0);
         EXPECT_NE(log.find("[sync-exclude] discard queued upload volume=v1 op=upsert path=\\\"repo/a.txt\\\" "
                            "reason=git_dir"),
                   std::string::npos);
       }},
      {"a directory delete waits while a move out of it is queued", nullptr,
       [&] {
         model::PendingUpload m = Intent("m1", "move", "file", "elsewhere.txt");
         // The move's own path lies outside the folder, so the link to it shows only in the source
         // path. If the delete of d went first, the object the move has to copy from could already
         // be gone.
         m.FromLogicalPath = "d/sub/x.txt";
         Queue(m);
         return Queue(Intent("op1", "delete", "directory", "d"));
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_EQ(uploader_->Calls(), 0);
         EXPECT_EQ(NextRetry("d"), now() + kUploadDeferMs);
         // Waiting for another intent is a deferral: it sets a retry time but leaves the retry
         // count alone, so it brings the intent no closer to a terminal failure.
         EXPECT_EQ(RetryCount("d"), 0);
         EXPECT_EQ(UploadWork().Deferred, 1);
       }},
      {"a receipt-pending upsert is recovered without revalidation",
       [&] { uploader_ = std::make_shared<fake_uploader::RecoveringUploader>(); },
       [&] {
         Write("a.txt", "hello");
         model::PendingUpload u = FileIntent("op1", "a.txt");
         // This marker says that the content was written but its etag was not learned. Together
         // with the version id it lets the step ask for the receipt instead of sending the file
         // again.
         u.UploadFingerprint = std::string(dao::kUploadReceiptEtagPending);
         u.UploadedZorbVersionID = "v-written";
         uploader_->Answer("a.txt", UploadResult{"v-written", 5, "etag-recovered", 0, 0});
         // Runs inside the uploader call and proves that the file was not hashed before it. The
         // write is already in the store, so the present local content has no say in recovering
         // its receipt.
         uploader_->OnCall([this](const UploadSpec&) { EXPECT_EQ(fs_->hashes, 0); });
         return Queue(u);
       },
       [&](const base::Error& err, bool progressed, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_TRUE(progressed);
         auto* rec = dynamic_cast<fake_uploader::RecoveringUploader*>(uploader_.get());
         // The version asked for is the one kept in the intent, not one derived from the file.
         EXPECT_EQ(rec->RecoveredVersions(), std::vector<std::string>{"v-written"});
         auto fi = Index("a.txt");
         ASSERT_TRUE(fi);
         EXPECT_EQ(fi->state, "clean");
         EXPECT_EQ(fi->remote_etag, "etag-recovered");
       }},
      {"an upsert of a vanished new file whose interrupted write is in the store becomes a guarded delete",
       [&] { uploader_ = std::make_shared<fake_uploader::RecoveringUploader>(); },
       [&] {
         auto u = QueuedFile("op1", "a.txt");
         // The intent was queued in this run and has not been attempted, yet the look-up is still
         // made and its answer decides. Here it reports a write, so a plain drop would leave an
         // object in the store without a local file.
         std::filesystem::remove(Local("a.txt"));
         uploader_->Answer("a.txt", UploadResult{"v-written", 5, "etag-written", 0, 0});
         return u;
       },
       [&](const base::Error& err, bool, const std::string& log) {
         EXPECT_FALSE(err);
         auto* rec = dynamic_cast<fake_uploader::RecoveringUploader*>(uploader_.get());
         EXPECT_EQ(rec->RecoveredVersions().size(), 1u);
         auto left = IntentAt("a.txt");
         ASSERT_TRUE(left);
         EXPECT_EQ(left->Op, "delete");
         EXPECT_EQ(left->BaseEtag, "etag-written");
         // The delete is an operation of its own and may not reuse the upsert's op id, which the
         // write in the store may carry.
         EXPECT_NE(left->OpID, "op1");
         // The ledger never knew the path: no tombstone, so that a later
         // write of another device comes down as a plain new file.
         EXPECT_FALSE(Index("a.txt"));
         EXPECT_EQ(log.find("discarded stale upsert"), std::string::npos);
       }},
      {"an upsert of a vanished known file whose interrupted write is in the store leaves a tombstone on that write",
       [&] { uploader_ = std::make_shared<fake_uploader::RecoveringUploader>(); },
       [&] {
         FileRow("a.txt", "pf", "dirty");
         auto u = QueuedFile("op1", "a.txt");
         std::filesystem::remove(Local("a.txt"));
         uploader_->Answer("a.txt", UploadResult{"v-written", 5, "etag-written", 0, 0});
         return u;
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_FALSE(err);
         auto left = IntentAt("a.txt");
         ASSERT_TRUE(left);
         EXPECT_EQ(left->Op, "delete");
         EXPECT_EQ(left->BaseEtag, "etag-written");
         auto fi = Index("a.txt");
         ASSERT_TRUE(fi);
         EXPECT_EQ(fi->state, "deleted_local");
         // The tombstone moves to the etag of the found write, the same one that guards the
         // delete, so the index row and the intent agree on what is being deleted.
         EXPECT_EQ(fi->remote_etag, "etag-written");
       }},
      {"an upsert of a vanished file with nothing of its own in the store is dropped",
       [&] { uploader_ = std::make_shared<fake_uploader::RecoveringUploader>(); },
       [&] {
         auto u = QueuedFile("op1", "a.txt");
         std::filesystem::remove(Local("a.txt"));
         // The conflict says that the store holds nothing of this upsert. With no earlier attempt
         // that could still land and no index row, nothing is left to undo and the intent can go.
         uploader_->Fail("a.txt", ErrUploadVersionConflict);
         return u;
       },
       [&](const base::Error& err, bool, const std::string& log) {
         EXPECT_FALSE(err);
         EXPECT_EQ(IntentCount(), 0);
         EXPECT_FALSE(Index("a.txt"));
         EXPECT_NE(log.find("[syncer] discarded stale upsert for missing local file: path=a.txt"), std::string::npos);
       }},
      // The store may still complete an earlier run's write on the upsert's
      // base: the delete that takes the upsert's place is guarded by that
      // base and keeps the upsert's queue time, so that it is sent as one
      // whose path may hold that write.
      {"an earlier run's upsert of a vanished known file with nothing of it in the store yet becomes a delete on its "
       "base",
       [&] { uploader_ = std::make_shared<fake_uploader::RecoveringUploader>(); },
       [&] {
         FileRow("a.txt", "pf", "dirty");
         // Queue time 1 marks an earlier run, and that alone separates this case from the one
         // further down where an unattempted upsert of a known file is simply dropped.
         auto u = QueuedFile("op1", "a.txt", "hello", 1);
         std::filesystem::remove(Local("a.txt"));
         uploader_->Fail("a.txt", ErrUploadVersionConflict);
         return u;
       },
       [&](const base::Error& err, bool, const std::string& log) {
         EXPECT_FALSE(err);
         auto left = IntentAt("a.txt");
         ASSERT_TRUE(left);
         EXPECT_EQ(left->Op, "delete");
         EXPECT_NE(left->OpID, "op1");
         EXPECT_EQ(left->BaseVersionID, "v1-old");
         EXPECT_EQ(left->BaseEtag, "etag-old");
         EXPECT_EQ(left->CreatedAt, 1);
         auto fi = Index("a.txt");
         ASSERT_TRUE(fi);
         EXPECT_EQ(fi->state, "deleted_local");
         EXPECT_EQ(fi->remote_etag, "etag-old");
         EXPECT_NE(log.find("[syncer] interrupted upload of a vanished file not in the store; queued remote delete on "
                            "its base volume=v1"),
                   std::string::npos)
             << log;
       }},
      {"an earlier run's upsert of a vanished file the ledger does not know, with nothing of it in the store, is "
       "dropped",
       [&] { uploader_ = std::make_shared<fake_uploader::RecoveringUploader>(); },
       [&] {
         // The intent has a base but the ledger has no row for the path. That is enough for a
         // drop, even though the intent comes from an earlier run.
         auto u = QueuedFile("op1", "a.txt", "hello", 1);
         std::filesystem::remove(Local("a.txt"));
         uploader_->Fail("a.txt", ErrUploadVersionConflict);
         return u;
       },
       [&](const base::Error& err, bool, const std::string& log) {
         EXPECT_FALSE(err);
         EXPECT_EQ(IntentCount(), 0);
         EXPECT_NE(log.find("[syncer] discarded stale upsert for missing local file: path=a.txt"), std::string::npos);
       }},
      // No condition can refuse a create at a free path: the create stays
      // while its cut-off write may land, and that write, once there, is
      // deleted in turn.
      {"an earlier run's create of a vanished file with nothing of it in the store stays; its write, once there, "
       "is deleted",
       [&] { uploader_ = std::make_shared<fake_uploader::RecoveringUploader>(); },
       [&] {
         auto u = QueuedCreate("op1", "a.txt", 1);
         std::filesystem::remove(Local("a.txt"));
         uploader_->Fail("a.txt", ErrUploadVersionConflict);
         return u;
       },
       [&](const base::Error& err, bool, const std::string& log) {
         EXPECT_FALSE(err);
         auto kept = IntentAt("a.txt");
         ASSERT_TRUE(kept);
         EXPECT_EQ(kept->OpID, "op1");
         // The kept create is only postponed by the usual deferral time, so the look-up is
         // repeated until the write shows up or the window for it has passed.
         EXPECT_EQ(kept->NextRetryAt, now() + kUploadDeferMs);
         EXPECT_EQ(log.find("discarded stale upsert"), std::string::npos) << log;
         // Replaces the scripted conflict. From now on the look-up finds a write that arrived
         // after the first one had come back empty.
         uploader_->Answer("a.txt", UploadResult{"v-late", 5, "etag-late", 0, 0});
         clock_.Advance(std::chrono::milliseconds(kUploadDeferMs));
         ASSERT_FALSE(RunOne(*kept));
         auto left = IntentAt("a.txt");
         ASSERT_TRUE(left);
         EXPECT_EQ(left->Op, "delete");
         EXPECT_EQ(left->BaseEtag, "etag-late");
       }},
      {"an earlier run's create of a vanished file whose write never showed is dropped once none can land",
       [&] { uploader_ = std::make_shared<fake_uploader::RecoveringUploader>(); },
       [&] {
         auto u = QueuedCreate("op1", "a.txt", 1);
         std::filesystem::remove(Local("a.txt"));
         uploader_->Fail("a.txt", ErrUploadVersionConflict);
         // Stops one millisecond short of the end of the window. The run that follows has to keep
         // the intent, and the check then adds the missing millisecond, so both sides of the limit
         // are covered.
         clock_.Advance(std::chrono::milliseconds(kLateCreateWindowMs - 1));
         return u;
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_FALSE(err);
         ASSERT_TRUE(IntentAt("a.txt"));
         // The text handed to check was taken before the second run, so that run needs a capture
         // of its own.
         ScopedLogCapture later;
         clock_.Advance(std::chrono::milliseconds(1));
         ASSERT_FALSE(RunOne(*IntentAt("a.txt")));
         EXPECT_EQ(IntentCount(), 0);
         EXPECT_NE(later->Text().find("[syncer] discarded stale upsert for missing local file: path=a.txt"),
                   std::string::npos);
       }},
      {"a create of this run cut off after its request went out stays after its file vanished, until none can land",
       [&] { uploader_ = std::make_shared<fake_uploader::RecoveringUploader>(); },
       [&] {
         auto u = QueuedCreate("op1", "a.txt");
         uploader_->Fail("a.txt", base::NewError("connection reset"));
         // The reset connection is returned as an error. It leaves open whether the store took the
         // write, and the step has to remember this for an intent of the current run.
         EXPECT_TRUE(RunOne(u));
         std::filesystem::remove(Local("a.txt"));
         uploader_->Fail("a.txt", ErrUploadVersionConflict);
         clock_.Advance(std::chrono::milliseconds(kLateCreateWindowMs - 1));
         // Read again from the ledger, because the failed attempt changed the row. The copy from
         // before the attempt would not show that a request had gone out.
         return *IntentAt("a.txt");
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_FALSE(err);
         ASSERT_TRUE(IntentAt("a.txt"));
         clock_.Advance(std::chrono::milliseconds(1));
         ASSERT_FALSE(RunOne(*IntentAt("a.txt")));
         EXPECT_EQ(IntentCount(), 0);
       }},
      {"an unattempted upsert of this run of a vanished known file is dropped",
       [&] { uploader_ = std::make_shared<fake_uploader::RecoveringUploader>(); },
       [&] {
         FileRow("a.txt", "pf", "dirty");
         auto u = QueuedFile("op1", "a.txt");
         std::filesystem::remove(Local("a.txt"));
         // Same look-up result as for an upsert of an earlier run, but no attempt of this one can
         // still land. No delete is queued, and the index row stays dirty on its old base.
         uploader_->Fail("a.txt", ErrUploadVersionConflict);
         return u;
       },
       [&](const base::Error& err, bool, const std::string& log) {
         EXPECT_FALSE(err);
         EXPECT_EQ(IntentCount(), 0);
         EXPECT_EQ(Index("a.txt")->state, "dirty");
         EXPECT_NE(log.find("[syncer] discarded stale upsert for missing local file: path=a.txt"), std::string::npos);
       }},
      {"an upsert of a vanished file is kept for a retry when the store cannot be asked",
       [&] { uploader_ = std::make_shared<fake_uploader::RecoveringUploader>(); },
       [&] {
         auto u = QueuedFile("op1", "a.txt");
         std::filesystem::remove(Local("a.txt"));
         // The look-up fails without an answer, so it is unknown whether a write stands in the
         // store. Dropping the upsert could leave that write behind; it stays queued and the
         // failure is counted.
         uploader_->Fail("a.txt", base::NewError("connection reset"));
         return u;
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_TRUE(err);
         auto left = IntentAt("a.txt");
         ASSERT_TRUE(left);
         EXPECT_EQ(left->Op, "upsert");
         EXPECT_EQ(left->OpID, "op1");
         EXPECT_EQ(RetryCount("a.txt"), 1);
       }},
      {"a receipt-pending upsert without receipt recovery is retried", nullptr,
       [&] {
         Write("a.txt", "hello");
         model::PendingUpload u = FileIntent("op1", "a.txt");
         // The plain scripted uploader offers no receipt recovery. The step reports the missing
         // etag and does not fall back to a new transfer, so the number of calls stays 0.
         u.UploadFingerprint = std::string(dao::kUploadReceiptEtagPending);
         return Queue(u);
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_TRUE(base::Is(err, ErrUploadReceiptMissingETag));
         EXPECT_EQ(uploader_->Calls(), 0);
         EXPECT_EQ(RetryCount("a.txt"), 1);
         EXPECT_EQ(UploadWork().RetryableFailed, 1);
       }},
      {"a delete of an object already gone is committed", nullptr,
       [&] {
         FileRow("a.txt", "pf");
         // The uploader reports an error, but the state it describes is the one the delete wanted.
         // The step treats it as success and removes both the intent and the index row.
         uploader_->Fail("a.txt", ErrUploadAlreadyDeleted);
         return Queue(Intent("op1", "delete", "file", "a.txt"));
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_EQ(IntentCount(), 0);
         EXPECT_FALSE(Index("a.txt"));
       }},
      {"a quiet period after a destructive event defers a delete", [&] {
         fence_ = NewDestructiveEventFence(clock_);
         // The fence has just seen an event and the fixture's clock does not move before the run,
         // so the delete falls inside the quiet period.
         fence_->Observe();
       },
       [&] { return Queue(Intent("op1", "delete", "file", "a.txt")); },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_EQ(uploader_->Calls(), 0);
         EXPECT_EQ(NextRetry("a.txt"), now() + kUploadDeferMs);
       }},
      {"a version conflict drops the upsert", nullptr,
       [&] {
         uploader_->Fail("a.txt", ErrUploadVersionConflict);
         return QueuedFile("op1", "a.txt");
       },
       [&](const base::Error& err, bool progressed, const std::string& log) {
         EXPECT_FALSE(err);
         EXPECT_FALSE(progressed);
         // The conflict is final for this intent. Sending it again on the same base would be
         // refused in the same way, so it is removed and not counted as a retry.
         EXPECT_EQ(IntentCount(), 0);
         EXPECT_NE(log.find("outcome=conflict reason_code=version_conflict op_id=op1"), std::string::npos);
       }},
      {"a not-ready uploader defers without a retry", nullptr,
       [&] {
         uploader_->Fail("a.txt", ErrUploaderNotReady);
         return QueuedFile("op1", "a.txt");
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_FALSE(err);
         EXPECT_EQ(RetryCount("a.txt"), 0);
         EXPECT_EQ(NextRetry("a.txt"), now() + kUploadDeferMs);
         // The operation still shows as queued, because an uploader that is not ready says nothing
         // about this file.
         EXPECT_EQ(Status("upload:op1"), "queued");
       }},
      {"a timeout while online is a counted retry", nullptr,
       [&] {
         // The tracker has to be online first: a timeout while offline is a deferral, as a
         // separate test shows, and would leave the retry count at 0.
         tracker_->ObserveSuccess();
         uploader_->Fail("a.txt", fake_uploader::TimeoutError());
         return QueuedFile("op1", "a.txt");
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_TRUE(err);
         EXPECT_EQ(RetryCount("a.txt"), 1);
         EXPECT_FALSE(tracker_->Offline());
       }},
      {"a counted failure at retry count 6 is retryable", nullptr,
       [&] {
         uploader_->Fail("a.txt", base::NewError("boom"));
         Write("a.txt", "hello");
         model::PendingUpload u = FileIntent("op1", "a.txt");
         // The failure takes the count from 6 to 7, which still leaves a further try. Starting
         // from 7, as in the next case, the count reaches 8 and the intent ends in the error
         // state.
         u.RetryCount = 6;
         return Queue(u);
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_EQ(err.text(), "boom");
         EXPECT_EQ(UploadWork().RetryableFailed, 1);
         EXPECT_EQ(UploadWork().TerminalFailed, 0);
         EXPECT_EQ(IntentAt("a.txt")->State, "dirty");
       }},
      {"a counted failure at retry count 7 is terminal", nullptr,
       [&] {
         uploader_->Fail("a.txt", base::NewError("boom"));
         Write("a.txt", "hello");
         model::PendingUpload u = FileIntent("op1", "a.txt");
         u.RetryCount = 7;
         return Queue(u);
       },
       [&](const base::Error& err, bool, const std::string&) {
         EXPECT_TRUE(err);
         EXPECT_EQ(UploadWork().TerminalFailed, 1);
         EXPECT_EQ(IntentAt("a.txt")->State, "error");
         EXPECT_EQ(Status("upload:op1"), "failed");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    // The defaults are set before configure so that a row can override them, and Build comes last
    // so that it finds the final choice. Without the defaults, a setting such as the excluded
    // prefix or the fence would leak from one row into the next.
    uploader_ = std::make_shared<fake_uploader::ScriptedUploader>();
    exclude_prefix_.reset();
    keep_local_names_ = false;
    fence_.reset();
    SetSizeLimit(kDefaultMaxUploadFileSizeBytes);
    work_ = std::make_shared<syncwork::Tracker>(clock_);
    tracker_ = std::make_shared<connectivity::Tracker>(syncerror::CodeOf);
    if (row.configure) row.configure();
    Build();
    model::PendingUpload u = row.setup();
    // Starts after setup, so that lines logged while the files and intents are being prepared
    // cannot satisfy or spoil a check.
    ScopedLogCapture logs;
    bool progressed = false;
    base::Error err = RunOne(u, &progressed);
    row.check(err, progressed, logs->Text());
    // The callbacks belong to this row. The stat hook in particular sits in the fixture and would
    // otherwise still change files when the next row stats its own.
    uploader_->OnCall(nullptr);
    hook_fs_->before_stat = nullptr;
  }
}

// A raised size limit puts a blocked upsert back in the queue with its hash
// cleared: the file is hashed again and goes up, though its size and time
// are the ones recorded when it was blocked.
TEST_F(UploadStepTest, ABlockedFileGoesUpOnceARaisedLimitReactivatesIt) {
  SetSizeLimit(63);
  Build();
  QueuedFile("op1", "a.txt", std::string(64, 'x'));
  // 64 bytes against a limit of 63: the batch itself blocks the intent, so the row starts the
  // second half in the state a real block leaves.
  RunBatch();
  ASSERT_EQ(IntentAt("a.txt")->State, "file_too_large");
  ASSERT_EQ(uploader_->Calls(), 0);

  SetSizeLimit(64);
  // Puts back the blocked rows that fit the new limit and returns how many there were. The 64
  // bytes fit a limit of 64 exactly, hence 1.
  auto reactivated = dao::PendingUploadDAO(*db_).ReactivateFileTooLarge(64, now());
  ASSERT_TRUE(reactivated.ok()) << reactivated.error().text();
  ASSERT_EQ(*reactivated, 1);
  RunBatch();
  ASSERT_EQ(uploader_->Calls(), 1);
  // The expected hash is computed from the known content and not read from the ledger, where it
  // was cleared. The match proves that the file was read again.
  EXPECT_EQ(uploader_->Specs()[0].LocalHash, base::Sha256Hex(std::string(64, 'x')));
  EXPECT_EQ(IntentCount(), 0);
}

// A move refused at its target, where it took the place of an upsert of
// that path: the upsert that takes the move's place there keeps the earlier
// upsert's time (its own place in the queue is new) and, once the file is
// gone, looks for a write of this device under other op ids exactly when
// that earlier upsert was queued by an earlier run, whose attempt may have
// been cut off after the write. The move's own attempt counts the same way:
// queued by an earlier run, or cut off in this one, it may have left its
// copy at the target. The source's delete keeps nothing of it.
TEST_F(UploadStepTest, TheTargetOfARefusedMoveLooksForTheWriteOfTheUpsertTheMoveReplaced) {
  enum Earlier { kNone, kEarlierRun, kThisRun };
  struct Row {
    const char* name;
    // kNone leaves the move without any record of an earlier upsert, which is different from one
    // queued in this run.
    Earlier earlier;      // when the upsert that the move replaced was queued
    bool move_of_earlier_run;
    bool cut_off_attempt;  // an attempt of the move failed without a clear refusal
    bool may_have_landed;
  };
  const Row rows[] = {
      {"the move replaced an upsert of an earlier run", kEarlierRun, false, false, true},
      {"the move replaced an upsert of this run", kThisRun, false, false, false},
      {"the move replaced no upsert", kNone, false, false, false},
      {"the move was queued by an earlier run", kNone, true, false, true},
      {"an attempt of the move was cut off in this run", kNone, false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    auto recovering = std::make_shared<fake_uploader::RecoveringUploader>();
    uploader_ = recovering;
    Build();
    model::PendingUpload m = MoveIntent("op1");
    m.TargetMustNotExist = true;
    // The move carries the queue time of the upsert it replaced. A time of 1 lies before this run,
    // while now() lies within it.
    if (row.earlier == kEarlierRun) m.EarlierUpsertQueuedAt = 1;
    if (row.earlier == kThisRun) m.EarlierUpsertQueuedAt = now();
    // A value other than the 1 used above, so that it is plain from the result whose time was
    // carried over.
    if (row.move_of_earlier_run) m.CreatedAt = 2;
    m = Queue(m);
    if (row.cut_off_attempt) {
      recovering->Fail("new.txt", base::NewError("connection reset by peer"));
      ASSERT_TRUE(RunOne(m));
      // The failed attempt is recorded in the row, so the intent is read again. With the old copy,
      // the next call would not know that a request may have reached the store.
      m = *IntentAt("new.txt");
    }
    // Takes the place of the connection error, if one was scripted. This time the answer is a
    // clear refusal, which splits the move into an upsert at the target and a delete of the
    // source.
    recovering->Fail("new.txt", ErrUploadVersionConflict);
    ASSERT_FALSE(RunOne(m));
    auto target = IntentAt("new.txt");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->Op, "upsert");
    EXPECT_EQ(target->CreatedAt, now());
    // For the five rows in order the expected value is 1, now(), nothing, 2, and whatever the
    // cut-off move had in its row. A move of an earlier run passes on its own queue time; the
    // others pass on what they carried.
    EXPECT_EQ(target->EarlierUpsertQueuedAt, row.move_of_earlier_run ? m.CreatedAt : m.EarlierUpsertQueuedAt);
    auto source = IntentAt("old.txt");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->Op, "delete");
    EXPECT_EQ(source->EarlierUpsertQueuedAt, std::nullopt);

    std::filesystem::remove(Local("new.txt"));
    // Lifts the refusal, so that the look-up for the vanished file gets a normal answer.
    recovering->Clear("new.txt");
    // Earlier attempts of the move have already added specs, and their number differs between
    // rows. Only the growth from here on is judged.
    const size_t before = recovering->Specs().size();
    ASSERT_FALSE(RunOne(*target));
    ASSERT_EQ(recovering->Specs().size(), before + 1);  // the look-up
    EXPECT_EQ(recovering->Specs().back().Op, "upsert");
    // An upsert with a fresh queue time would look as if nothing of it could be in the store. The
    // flag shows that the history of the intents it replaced was taken into account.
    EXPECT_EQ(recovering->Specs().back().MayHaveLanded, row.may_have_landed);
  }
}

// A file whose upload may have landed unrecorded went away here, and the
// delete that took the upsert's place is guarded by the ledger's older base:
// it asks the uploader to take this device's write found there for that
// upload's, exactly when an attempt of the upsert may have reached the store.
TEST_F(UploadStepTest, ADeleteThatReplacedAnUpsertWhoseWriteMayHaveLandedSaysSo) {
  enum Earlier { kEarlierRun, kCutOffThisRun, kThisRun, kNone };
  struct Row {
    const char* name;
    Earlier earlier;
    bool may_have_landed;
  };
  const Row rows[] = {
      {"the upsert was queued by an earlier run", kEarlierRun, true},
      {"an attempt of this run failed without a clear refusal", kCutOffThisRun, true},
      {"the upsert of this run was never attempted", kThisRun, false},
      {"no upsert came before the delete", kNone, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    Build();
    // Gives the ledger an older base for the path, which becomes the guard of the delete.
    FileRow("a.txt", "pf");
    if (row.earlier != kNone) {
      // The queue time is 1 for an upsert of an earlier run; 0 leaves the default, a time in this
      // run.
      auto up = QueuedFile("up", "a.txt", "hello", row.earlier == kEarlierRun ? 1 : 0);
      if (row.earlier == kCutOffThisRun) {
        uploader_->Fail("a.txt", base::NewError("connection reset by peer"));
        ASSERT_TRUE(RunOne(up));
        // The scripted failure would otherwise hit the delete as well, since it is bound to the
        // path and not to the operation.
        uploader_->Clear("a.txt");
      }
      std::filesystem::remove(Local("a.txt"));
    }
    // The detector merges its delete into the row of the path.
    ASSERT_FALSE(dao::PendingUploadDAO(*db_).Upsert(Intent("del", "delete", "file", "a.txt")));
    // Read back after the merge: the row can hold marks of the upsert that the Intent passed in
    // does not have, and those decide the flag checked below.
    auto del = IntentAt("a.txt");
    ASSERT_TRUE(del);
    ASSERT_EQ(del->Op, "delete");
    const size_t before = uploader_->Specs().size();
    ASSERT_FALSE(RunOne(*del));
    ASSERT_EQ(uploader_->Specs().size(), before + 1);
    EXPECT_EQ(uploader_->Specs().back().Op, "delete");
    EXPECT_EQ(uploader_->Specs().back().MayHaveLanded, row.may_have_landed);
  }
}

TEST_F(UploadStepTest, ANetworkFailureTurnsTheStageOfflineUntilASuccessElsewhere) {
  // Starts online, so that the change to offline can only come from this upload.
  tracker_->ObserveSuccess();
  uploader_->Fail("a.txt", fake_uploader::NetworkError());
  QueuedFile("op1", "a.txt");
  ScopedLogCapture logs;
  BatchOutcome first = RunBatch();
  // The batch reports no error although its one transfer failed: the lost network is a matter of
  // connectivity and not a failure of the row or the stage.
  EXPECT_FALSE(first.err);
  EXPECT_TRUE(tracker_->Offline());
  EXPECT_EQ(NextRetry("a.txt"), now() + kUploadDeferMs);
  EXPECT_EQ(RetryCount("a.txt"), 0);
  EXPECT_EQ(Status("upload:op1"), "queued");
  EXPECT_EQ(UploadWork().Deferred, 1);
  EXPECT_EQ(logs->Count("[connectivity] offline after upload failure volume=v1 op=upsert path=\\\"a.txt\\\""), 1u);

  // Offline: nothing is listed, even once the intent is due again.
  clock_.Advance(std::chrono::seconds(10));
  // The number of listing calls is the measure here. An empty result alone could also come from a
  // batch that listed the queue and found nothing due.
  const int listed = counting_->ListDueCalls();
  EXPECT_EQ(RunBatch().result, BatchResult{});
  EXPECT_EQ(counting_->ListDueCalls(), listed);

  // A request elsewhere succeeds; a timeout now is a counted retry.
  tracker_->ObserveSuccess();
  uploader_->Clear("a.txt");
  BatchOutcome after = RunBatch();
  EXPECT_FALSE(after.err);
  EXPECT_TRUE(after.result.Progressed);
  EXPECT_EQ(counting_->ListDueCalls(), listed + 1);
  EXPECT_EQ(Index("a.txt")->state, "clean");
}

TEST_F(UploadStepTest, ATimeoutWhileOfflineIsADeferral) {
  QueuedFile("op1", "a.txt");
  // The intent starts while the tracker is online, and the callback below turns it offline during
  // the transfer. The timeout is thus judged by the state at the time it comes back, not at the
  // start.
  tracker_->ObserveSuccess();
  uploader_->Fail("a.txt", fake_uploader::TimeoutError());
  // The drive core goes offline while the transfer runs.
  uploader_->OnCall([this](const UploadSpec&) { tracker_->ObserveFailure(fake_uploader::NetworkError()); });
  EXPECT_FALSE(RunOne(*IntentAt("a.txt")));
  EXPECT_EQ(RetryCount("a.txt"), 0);
  EXPECT_EQ(NextRetry("a.txt"), now() + kUploadDeferMs);
  EXPECT_EQ(Status("upload:op1"), "queued");
}

// ---- The batch ----

TEST_F(UploadStepTest, BatchGroupingDeferralsAndGate) {
  struct Row {
    const char* name;
    std::function<void()> setup;
    std::function<BatchOutcome()> run;  // null: one batch
    std::function<void(const BatchOutcome&)> check;
  };
  // One second in the past, so that the small offsets added below keep the rows in order and still
  // leave all of them due.
  const int64_t t = now() - 1000;
  const Row rows[] = {
      {"a/b and a/b/c give two runs, one after the other",
       [&] {
         std::filesystem::create_directories(Local("a/b"));
         Write("a/b/c", "c");
         Queue(Intent("op-dir", "upsert", "directory", "a/b", t + 1));
         QueuedFile("op-c", "a/b/c", "c", t + 2);
         // Holding the folder keeps its transfer open. The limit leaves slots free, so the only
         // thing that keeps a/b/c back is that its path lies below a/b.
         uploader_->Hold("a/b");
       },
       [&] {
         auto batch = testutil::Async([&] { return RunBatch(); });
         EXPECT_TRUE(uploader_->WaitInFlight(1, std::chrono::seconds(20)));
         EXPECT_EQ(uploader_->Calls(), 1);  // a/b/c waits for a/b
         uploader_->Release();
         return batch.get();
       },
       [&](const BatchOutcome& out) {
         EXPECT_FALSE(out.err);
         EXPECT_TRUE(out.result.Progressed);
         auto specs = uploader_->Specs();
         ASSERT_EQ(specs.size(), 2u);
         EXPECT_EQ(specs[0].LogicalPath, "a/b");
         EXPECT_EQ(specs[1].LogicalPath, "a/b/c");
         // The two transfers did not overlap at any time, which the order of the specs alone would
         // not prove.
         EXPECT_EQ(uploader_->MaxInFlight(), 1);
         EXPECT_EQ(IntentCount(), 0);
       }},
      {"limit 3 with five independent upserts: three transfers in flight, then two",
       [&] {
         for (int i = 0; i < 5; ++i) {
           QueuedFile("op" + std::to_string(i), "f" + std::to_string(i), "x", t + i);
           uploader_->Hold("f" + std::to_string(i));
         }
       },
       [&] {
         auto batch = testutil::Async([&] { return RunBatch(); });
         EXPECT_TRUE(uploader_->WaitInFlight(3, std::chrono::seconds(20)));
         EXPECT_EQ(uploader_->Calls(), 3);  // the fourth waits for the window
         for (int i = 0; i < 3; ++i) uploader_->Release("f" + std::to_string(i));
         // Three of the five have been released, so once the window has moved on all five have
         // started and two are still held.
         testutil::Eventually([&] { return uploader_->Calls() == 5 && uploader_->InFlight() == 2; });
         uploader_->Release();
         return batch.get();
       },
       [&](const BatchOutcome& out) {
         EXPECT_FALSE(out.err);
         // The peak is 3 over the whole batch, so the window is refilled as transfers finish but
         // not exceeded.
         EXPECT_EQ(uploader_->MaxInFlight(), 3);
         EXPECT_EQ(IntentCount(), 0);
       }},
      {"a move, a delete and a directory upsert each run alone after the rows before them",
       [&] {
         QueuedFile("op1", "f1", "x", t + 1);
         QueuedFile("op2", "f2", "x", t + 2);
         FileRow("gone.txt", "pf");
         Queue(Intent("op3", "delete", "file", "gone.txt", t + 3));
         QueuedFile("op4", "f4", "x", t + 4);
         std::filesystem::create_directories(Local("dir"));
         Queue(Intent("op5", "upsert", "directory", "dir", t + 5));
         model::PendingUpload m = MoveIntent("op6");
         m.CreatedAt = t + 6;
         Queue(m);
         QueuedFile("op7", "f7", "x", t + 7);
         uploader_->Hold("f1");
         uploader_->Hold("f2");
       },
       [&] {
         auto batch = testutil::Async([&] { return RunBatch(); });
         EXPECT_TRUE(uploader_->WaitInFlight(2, std::chrono::seconds(20)));
         // A slot is still free, as the limit is 3 and two are in flight. It is the kind of the
         // next row, a delete, that makes the batch wait.
         EXPECT_EQ(uploader_->Calls(), 2);  // the delete waits for both
         uploader_->Release();
         return batch.get();
       },
       [&](const BatchOutcome& out) {
         EXPECT_FALSE(out.err);
         std::vector<std::string> order;
         for (const UploadSpec& s : uploader_->Specs()) order.push_back(s.LogicalPath);
         ASSERT_EQ(order.size(), 7u);
         // The first two run side by side and may start in either order, so they are compared as a
         // set. From the third on the order is fixed and compared as a list.
         EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 2), std::set<std::string>({"f1", "f2"}));
         EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()),
                   std::vector<std::string>({"gone.txt", "f4", "dir", "new.txt", "f7"}));
         // f1 and f2 are the only pair that overlaps. A further overlap among the later rows would
         // be hidden by this number, but not by the order checked above.
         EXPECT_EQ(uploader_->MaxInFlight(), 2);
       }},
      {"a path held by another task is deferred path_busy, not failed",
       [&] { QueuedFile("op1", "busy.txt", "x", t + 1); },
       [&] {
         testutil::Gate gate;
         auto holder =
             testutil::Async([&] { return locker_->TryWithLocks({"busy.txt"}, [&] { return gate.Hold(); }); });
         // The batch may only start once the other task really holds the lock, or it could win the
         // path itself.
         gate.WaitEntered();
         BatchOutcome out = RunBatch();
         // The gate opens after the batch has returned. A step that waited for the lock instead of
         // giving up at once would hang here.
         gate.Open();
         holder.get();
         return out;
       },
       [&](const BatchOutcome& out) {
         EXPECT_FALSE(out.err);
         EXPECT_EQ(uploader_->Calls(), 0);
         EXPECT_EQ(NextRetry("busy.txt"), now() + kUploadDeferMs);
         EXPECT_EQ(RetryCount("busy.txt"), 0);
         const int listed = counting_->ListDueCalls();
         // A deferral may not close the stage the way a failed row does, so the next batch lists
         // the queue again at once.
         RunBatch();  // no failure gate
         EXPECT_EQ(counting_->ListDueCalls(), listed + 1);
       }},
      {"a failed row closes the stage for one second",
       [&] {
         QueuedFile("op1", "bad.txt", "x", t + 1);
         uploader_->Fail("bad.txt", base::NewError("boom"));
       },
       nullptr,
       [&](const BatchOutcome& out) {
         EXPECT_FALSE(out.err);
         EXPECT_FALSE(out.result.More);
         QueuedFile("op2", "good.txt", "x", now() - 1);
         const int listed = counting_->ListDueCalls();
         // 999 ms after the failure the stage is still closed and the good row is not even listed;
         // one more millisecond makes the full second and it goes up.
         clock_.Advance(std::chrono::milliseconds(999));
         EXPECT_EQ(RunBatch().result, BatchResult{});
         EXPECT_EQ(counting_->ListDueCalls(), listed);
         clock_.Advance(std::chrono::milliseconds(1));
         EXPECT_TRUE(RunBatch().result.Progressed);
         EXPECT_EQ(counting_->ListDueCalls(), listed + 1);
       }},
      {"limit 0 lists nothing",
       [&] {
         QueuedFile("op1", "a.txt", "x", t + 1);
         limiter_->SetLimit(0);
       },
       nullptr,
       [&](const BatchOutcome& out) {
         EXPECT_FALSE(out.err);
         EXPECT_EQ(out.result, BatchResult{});
         EXPECT_EQ(counting_->ListDueCalls(), 0);
         // The loop below does not make a new limiter, so the limit has to be put back for the
         // rows that follow.
         limiter_->SetLimit(3);
       }},
      {"offline lists nothing",
       [&] {
         QueuedFile("op1", "a.txt", "x", t + 1);
         tracker_->ObserveFailure(fake_uploader::NetworkError());
       },
       nullptr,
       [&](const BatchOutcome& out) {
         EXPECT_FALSE(out.err);
         EXPECT_EQ(out.result, BatchResult{});
         EXPECT_EQ(counting_->ListDueCalls(), 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    uploader_ = std::make_shared<fake_uploader::ScriptedUploader>();
    // A new tracker for each row, so that no row starts offline because of what an earlier one
    // observed.
    tracker_ = std::make_shared<connectivity::Tracker>(syncerror::CodeOf);
    Build();
    row.setup();
    // A null run means that the setup needs no second task while the batch works, and one plain
    // batch is enough.
    row.check(row.run ? row.run() : RunBatch());
  }
}

TEST_F(UploadStepTest, AFullBatchAsksForMore) {
  // Five rows against a maximum of four: the first batch takes four and asks for more, the second
  // takes the last one and does not.
  batch_max_ = 4;
  Build();
  for (int i = 0; i < 5; ++i) QueuedFile("op" + std::to_string(i), "f" + std::to_string(i), "x", now() - 10 + i);
  BatchOutcome first = RunBatch();
  EXPECT_FALSE(first.err);
  EXPECT_EQ(first.result, (BatchResult{true, true}));
  EXPECT_EQ(uploader_->Calls(), 4);
  // The first field is More and the second Progressed: something was uploaded, but the batch was
  // not full.
  EXPECT_EQ(RunBatch().result, (BatchResult{false, true}));
  EXPECT_EQ(IntentCount(), 0);
}

TEST_F(UploadStepTest, TheDefaultBatchOf256DueRowsAsksForMore) {
  for (int i = 0; i < 256; ++i) QueuedFile("op" + std::to_string(i), "f" + std::to_string(i), "x", i + 1);
  BatchOutcome out = RunBatch();
  EXPECT_FALSE(out.err);
  // Exactly 256 rows are due and all are gone afterwards, yet the batch asks for more. A full
  // batch is taken as the sign that more may wait, without a second look at the queue, and the
  // cost is at most one empty batch.
  EXPECT_EQ(out.result, (BatchResult{true, true}));
  EXPECT_EQ(uploader_->Calls(), 256);
  EXPECT_EQ(IntentCount(), 0);
}

TEST_F(UploadStepTest, AfterAConversionEpochBumpADeletedRowIsSkipped) {
  // With a single slot the rows run one after the other, so the second is still a listed copy when
  // the first one's upload changes the ledger.
  limiter_ = ratelimit::New(1);
  Build();
  QueuedFile("op1", "a.txt", "x", now() - 2);
  QueuedFile("op2", "b.txt", "x", now() - 1);
  // The first row's upload starts a recovery and deletes the second row,
  // as a conversion would, while the batch holds its listed copy.
  uploader_->OnCall([this](const UploadSpec& spec) {
    if (spec.LogicalPath != "a.txt") return;
    // Switched on and off again for a subtree that holds neither file. No recovery is active when
    // the second row's turn comes, so only the change of the epoch can make the step look at the
    // ledger again.
    locker_->SetSubtreeRecovery("elsewhere", true);
    locker_->SetSubtreeRecovery("elsewhere", false);
    auto pool = sql();
    MustExec(pool, "DELETE FROM pending_uploads WHERE op_id = 'op2'");
  });
  BatchOutcome out = RunBatch();
  EXPECT_FALSE(out.err);
  EXPECT_EQ(uploader_->Calls(), 1);
  // The listed copy alone would still have allowed a transfer. The step has to read the row again
  // after the epoch changed, finds it gone and skips it.
  EXPECT_EQ(uploader_->Calls("b.txt"), 0);
}

TEST_F(UploadStepTest, AfterAConversionEpochBumpARewrittenRowWaitsForTheNextBatch) {
  limiter_ = ratelimit::New(1);
  Build();
  QueuedFile("op1", "a.txt", "x", now() - 2);
  QueuedFile("op2", "b.txt", "x", now() - 1);
  uploader_->OnCall([this](const UploadSpec& spec) {
    if (spec.LogicalPath != "a.txt") return;
    locker_->SetSubtreeRecovery("elsewhere", true);
    locker_->SetSubtreeRecovery("elsewhere", false);
    auto pool = sql();
    // Only the time of the last update changes. The row still exists, but it is no longer the one
    // that was listed, and the copy in hand may not be used any more.
    MustExec(pool, "UPDATE pending_uploads SET updated_at = updated_at + 1 WHERE op_id = 'op2'");
  });
  EXPECT_FALSE(RunBatch().err);
  EXPECT_EQ(uploader_->Calls("b.txt"), 0);
  uploader_->OnCall(nullptr);
  EXPECT_FALSE(RunBatch().err);
  // The skipped row was left in the queue, and the next batch lists it afresh and uploads it once.
  EXPECT_EQ(uploader_->Calls("b.txt"), 1);
}

}  // namespace
}  // namespace orveldrive::syncer
