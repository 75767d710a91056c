// An upsert and the remote changes of its path: one refused because the
// store no longer has what it was based on waits for the change feed, then
// yields to a remote change of the path or goes up as a new file; a new
// file whose earlier attempt may have landed waits for the feed too; any
// upsert waits while a remote change of its path is due to be applied.
#include <gtest/gtest.h>

#include <set>

#include "orvel-drive/client/core/syncer/upload_step_test_util.h"

namespace orveldrive::syncer::testing {
namespace {

using namespace std::chrono_literals;

class RemoteChanges final : public PendingRemoteChangeLookup {
 public:
  base::Result<bool> HasUnappliedTouching(std::string_view volume_id, std::string_view logical_path) override {
    asked.emplace_back(logical_path);
    if (err) return err;
    return touching;
  }
  bool touching = false;
  base::Error err;
  std::vector<std::string> asked;
};

// Remote changes due to be applied at the paths in due (at every path
// with all_due); asked lists the paths looked up.
class DueChanges final : public PendingRemoteChangeLookup {
 public:
  base::Result<bool> HasUnappliedTouching(std::string_view, std::string_view) override { return false; }
  base::Result<bool> HasRetryableTouching(std::string_view, std::string_view logical_path) override {
    asked.emplace_back(logical_path);
    if (err) return err;
    return all_due || due.count(std::string(logical_path)) != 0;
  }
  bool all_due = false;
  std::set<std::string> due;
  base::Error err;
  std::vector<std::string> asked;
};

const base::Error& BaseMissing() {
  static const base::Error err = base::Errorf("{}: {}", ErrUploadVersionConflict, ErrUploadBaseMissing);
  return err;
}

class StageTest : public StepTest {
 protected:
  int64_t RetryCount(const std::string& logical) {
    auto u = IntentAt(logical);
    return u ? u->RetryCount : -1;
  }
  std::optional<int64_t> NextRetry(const std::string& logical) {
    auto u = IntentAt(logical);
    return u ? u->NextRetryAt : std::nullopt;
  }
};

class BaseMissingTest : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    adapter_->WithBaseMissingWait(feed_, remote_);
  }
  // The intent as the ledger holds it now (the next attempt's copy).
  model::PendingUpload Current() {
    auto u = IntentAt("a.txt");
    EXPECT_TRUE(u);
    return u ? *u : model::PendingUpload{};
  }
  // The first attempt, refused with the base missing.
  void Refuse() {
    uploader_->Fail("a.txt", BaseMissing());
    ASSERT_FALSE(RunOne(QueuedFile("op1", "a.txt", "local edit")));
    uploader_->Clear("a.txt");
    ASSERT_EQ(uploader_->Calls(), 1);
  }
  void DrainFeedAfter(base::Duration d) {
    clock_.Advance(d);
    feed_->Drained(now());
  }

  std::shared_ptr<FeedCatchUp> feed_ = std::make_shared<FeedCatchUp>();
  std::shared_ptr<RemoteChanges> remote_ = std::make_shared<RemoteChanges>();
};

TEST_F(BaseMissingTest, TheRefusalKeepsTheIntentWithoutCountingARetry) {
  Refuse();
  auto u = IntentAt("a.txt");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->OpID, "op1");
  EXPECT_EQ(u->BaseEtag, "etag-old");
  EXPECT_EQ(u->RetryCount, 0);
  EXPECT_EQ(u->NextRetryAt, now() + kUploadDeferMs);
  EXPECT_EQ(Status("upload:op1"), "queued");
  EXPECT_EQ(UploadWork().Deferred, 1);
}

TEST_F(BaseMissingTest, TheNextAttemptDependsOnTheFeedAndTheRemoteChangesItBrought) {
  struct Case {
    std::string what;
    std::function<void()> before;  // between the refusal and the next attempt
    bool goes_up;                                  // the next attempt writes as a new file
    bool asks_remote;                              // the pending remote changes are looked up
  };
  const std::vector<Case> cases = {
      {"no pull has read the feed since", [] {}, false, false},
      {"the feed was read to its end by a pull that left in the same millisecond",
       [this] { feed_->Drained(now()); }, false, false},
      {"a later pull read the feed, and it brought a remote change of the path",
       [this] {
         remote_->touching = true;
         DrainFeedAfter(1ms);
       },
       false, true},
      {"a later pull read the feed and nothing remote touches the path", [this] { DrainFeedAfter(1ms); }, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Build();
    feed_ = std::make_shared<FeedCatchUp>();
    remote_ = std::make_shared<RemoteChanges>();
    adapter_->WithBaseMissingWait(feed_, remote_);
    uploader_->ResetCounts();
    Refuse();
    c.before();
    ASSERT_FALSE(RunOne(Current()));
    EXPECT_EQ(!remote_->asked.empty(), c.asks_remote);
    if (c.goes_up) {
      ASSERT_EQ(uploader_->Calls(), 2);
      const UploadSpec spec = uploader_->Specs().back();
      EXPECT_TRUE(spec.TargetMustNotExist);
      EXPECT_EQ(spec.BaseEtag, "");
      EXPECT_EQ(spec.BaseVersionID, "");
      EXPECT_EQ(IntentCount(), 0);
      auto fi = Index("a.txt");
      ASSERT_TRUE(fi);
      EXPECT_EQ(fi->state, "clean");
      EXPECT_EQ(Status("upload:op1"), "success");
    } else {
      EXPECT_EQ(uploader_->Calls(), 1);
      auto u = IntentAt("a.txt");
      ASSERT_TRUE(u);
      EXPECT_EQ(u->BaseEtag, "etag-old");
      EXPECT_FALSE(u->TargetMustNotExist);
      EXPECT_EQ(u->RetryCount, 0);
      EXPECT_EQ(u->NextRetryAt, now() + kUploadDeferMs);
    }
  }
}

TEST_F(BaseMissingTest, AYieldingIntentIsLookedAtAgainOnceTheRemoteChangeIsApplied) {
  Refuse();
  remote_->touching = true;
  DrainFeedAfter(1ms);
  ASSERT_FALSE(RunOne(Current()));
  EXPECT_EQ(uploader_->Calls(), 1);
  // The apply kept the local file and the intent: nothing else follows.
  remote_->touching = false;
  clock_.Advance(std::chrono::milliseconds(kUploadDeferMs));
  ASSERT_FALSE(RunOne(Current()));
  ASSERT_EQ(uploader_->Calls(), 2);
  EXPECT_TRUE(uploader_->Specs().back().TargetMustNotExist);
  EXPECT_EQ(IntentCount(), 0);
}

TEST_F(BaseMissingTest, AnIntentTakenAwayMeanwhileIsNotSent) {
  Refuse();
  DrainFeedAfter(1ms);
  const model::PendingUpload stale = Current();
  // A remote change applied over the path removed the intent.
  auto pool = sql();
  dao::testing::MustExec(pool, "DELETE FROM pending_uploads WHERE op_id = 'op1'");
  ASSERT_FALSE(RunOne(stale));
  EXPECT_EQ(uploader_->Calls(), 1);
  EXPECT_EQ(IntentCount(), 0);
}

TEST_F(BaseMissingTest, ANewerIntentOfThePathIsLeftToItsOwnAttempt) {
  Refuse();
  DrainFeedAfter(1ms);
  model::PendingUpload stale = Current();
  // The user saved again: the detector rewrote the row.
  auto pool = sql();
  dao::testing::MustExec(pool, "UPDATE pending_uploads SET updated_at = updated_at + 5 WHERE op_id = 'op1'");
  ASSERT_FALSE(RunOne(stale));
  EXPECT_EQ(uploader_->Calls(), 1);
  auto u = IntentAt("a.txt");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->BaseEtag, "etag-old") << "the newer row is not rewritten from a stale copy";
}

TEST_F(BaseMissingTest, AFailedLookUpIsACountedRetry) {
  Refuse();
  DrainFeedAfter(1ms);
  remote_->err = base::NewError("ledger busy");
  base::Error err = RunOne(Current());
  EXPECT_TRUE(err);
  EXPECT_EQ(uploader_->Calls(), 1);
  EXPECT_EQ(RetryCount("a.txt"), 1);
}

TEST_F(BaseMissingTest, APlainConflictStillDropsTheUpsert) {
  uploader_->Fail("a.txt", ErrUploadVersionConflict);
  ASSERT_FALSE(RunOne(QueuedFile("op1", "a.txt")));
  EXPECT_EQ(IntentCount(), 0);
}

// A new file whose earlier write may have reached the store unseen: another
// device may have moved or deleted that object since, and a create-only
// write would find the path free and put it back. It waits until a pull
// that left after the wait began has read the feed to its end.
class UncertainCreateTest : public BaseMissingTest {
 protected:
  // A create-only upsert of path, queued at created_at (0: now).
  model::PendingUpload QueuedNewFile(const std::string& op_id, const std::string& logical, int64_t created_at = 0) {
    Write(logical, "new content");
    model::PendingUpload u = FileIntent(op_id, logical);
    u.BaseVersionID.reset();
    u.BaseEtag.reset();
    u.TargetMustNotExist = true;
    if (created_at != 0) u.CreatedAt = created_at;
    return Queue(u);
  }
};

TEST_F(UncertainCreateTest, WhoWaitsForTheFeed) {
  struct Case {
    std::string what;
    // Queues the intent and makes its attempts before the one looked at.
    std::function<model::PendingUpload()> before;
    bool waits;
    bool may_have_landed;  // told to the uploader
  };
  const std::vector<Case> cases = {
      {"a new file of this run", [this] { return QueuedNewFile("op1", "a.txt"); }, false, false},
      {"a new file queued before this run", [this] { return QueuedNewFile("op1", "a.txt", now() - 60'000); }, true,
       true},
      {"an edit queued before this run (its base guards the write)",
       [this] {
         Write("a.txt", "edit");
         model::PendingUpload u = FileIntent("op1", "a.txt");
         u.CreatedAt = now() - 60'000;
         return Queue(u);
       },
       false, true},
      {"a new file whose last attempt was cut off",
       [this] {
         uploader_->Fail("a.txt", base::NewError("connection reset by peer"));
         EXPECT_TRUE(RunOne(QueuedNewFile("op1", "a.txt")));
         uploader_->Clear("a.txt");
         clock_.Advance(10min);
         return Current();
       },
       true, true},
      {"a new folder queued before this run",
       [this] {
         std::filesystem::create_directories(Local("a.txt"));
         model::PendingUpload u = FileIntent("op1", "a.txt");
         u.Kind = "directory";
         u.BaseVersionID.reset();
         u.BaseEtag.reset();
         u.CreatedAt = now() - 60'000;
         return Queue(u);
       },
       true, true},
      {"a new file whose last attempt never left (uploader not ready)",
       [this] {
         uploader_->Fail("a.txt", ErrUploaderNotReady);
         EXPECT_FALSE(RunOne(QueuedNewFile("op1", "a.txt")));
         uploader_->Clear("a.txt");
         clock_.Advance(10min);
         return Current();
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    clock_.Advance(1h);
    Build();
    feed_ = std::make_shared<FeedCatchUp>();
    adapter_->WithBaseMissingWait(feed_, remote_);
    model::PendingUpload u = c.before();
    const int before = uploader_->Calls();
    const int64_t retries = u.RetryCount;
    ASSERT_FALSE(RunOne(u));
    if (!c.waits) {
      EXPECT_EQ(uploader_->Calls(), before + 1);
      EXPECT_EQ(uploader_->Specs().back().MayHaveLanded, c.may_have_landed);
      EXPECT_EQ(IntentCount(), 0);
      continue;
    }
    EXPECT_EQ(uploader_->Calls(), before);
    EXPECT_EQ(RetryCount("a.txt"), retries) << "waiting counts no retry";
    EXPECT_EQ(NextRetry("a.txt"), now() + kUploadDeferMs);
    // Still waiting at the next attempt, until a pull reads the feed.
    clock_.Advance(std::chrono::milliseconds(kUploadDeferMs));
    ASSERT_FALSE(RunOne(Current()));
    EXPECT_EQ(uploader_->Calls(), before);
    DrainFeedAfter(1ms);
    clock_.Advance(std::chrono::milliseconds(kUploadDeferMs));
    ASSERT_FALSE(RunOne(Current()));
    EXPECT_EQ(uploader_->Calls(), before + 1);
    EXPECT_EQ(uploader_->Specs().back().TargetMustNotExist, u.Kind == "file");
    EXPECT_EQ(uploader_->Specs().back().MayHaveLanded, c.may_have_landed);
    EXPECT_EQ(IntentCount(), 0);
  }
}

// Once its wait is over the intent does not wait again, also when a remote
// change of the path that the feed brought holds it back first.
TEST_F(UncertainCreateTest, AFinishedWaitIsNotStartedAgain) {
  class DueChanges final : public PendingRemoteChangeLookup {
   public:
    base::Result<bool> HasUnappliedTouching(std::string_view, std::string_view) override { return false; }
    base::Result<bool> HasRetryableTouching(std::string_view, std::string_view) override { return due; }
    bool due = true;
  };
  auto due = std::make_shared<DueChanges>();
  adapter_->WithBaseMissingWait(feed_, due);
  clock_.Advance(1h);
  Build();
  adapter_->WithBaseMissingWait(feed_, due);
  ASSERT_FALSE(RunOne(QueuedNewFile("op1", "a.txt", now() - 60'000)));
  DrainFeedAfter(1ms);
  clock_.Advance(std::chrono::milliseconds(kUploadDeferMs));
  ASSERT_FALSE(RunOne(Current()));
  EXPECT_EQ(uploader_->Calls(), 0) << "the remote change goes first";
  due->due = false;
  clock_.Advance(std::chrono::milliseconds(kUploadDeferMs));
  ASSERT_FALSE(RunOne(Current()));
  EXPECT_EQ(uploader_->Calls(), 1);
}

// A conflicted upsert whose guard found the file at the path hands that file
// to the apply queue: the change feed may never report it.
TEST_F(StageTest, AConflictedUpsertHandsTheFileItsGuardFoundToTheApplyQueue) {
  class Queue final : public ConflictApplyQueue {
   public:
    base::Result<bool> InsertIfAbsent(const model::PendingApply& row) override {
      if (err) return err;
      rows.push_back(row);
      return true;
    }
    std::vector<model::PendingApply> rows;
    base::Error err;
  };
  struct Case {
    const char* what;
    base::Error refusal;
    bool directory;
    bool queued;
  };
  const base::Error found = base::MakeError<UploadConflictError>("v-theirs", "\"e-theirs\"", 42);
  const std::vector<Case> cases = {
      {"a file found at the path", found, false, true},
      {"a refusal without the file (a writer after the guard)", ErrUploadVersionConflict, false, false},
      {"a folder's marker", found, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Build();
    auto queue = std::make_shared<Queue>();
    adapter_->WithConflictApplies(queue);
    model::PendingUpload u = QueuedFile("op1", "a.txt");
    if (c.directory) {
      auto pool = sql();
      dao::testing::MustExec(pool, "UPDATE pending_uploads SET kind = 'directory' WHERE op_id = 'op1'");
      u.Kind = "directory";
    }
    uploader_->Fail("a.txt", c.refusal);
    ASSERT_FALSE(RunOne(u));
    uploader_->Clear("a.txt");
    EXPECT_EQ(IntentCount(), 0) << "the conflicted intent is discarded";
    ASSERT_EQ(queue->rows.size(), c.queued ? 1u : 0u);
    if (!c.queued) continue;
    const model::PendingApply& a = queue->rows[0];
    EXPECT_EQ(a.ApplyID, "pull:v1:a.txt");
    EXPECT_EQ(a.Op, "upsert");
    EXPECT_EQ(a.Kind, "file");
    EXPECT_EQ(a.LogicalPath, "a.txt");
    EXPECT_EQ(a.ZorbVersionID, "v-theirs");
    EXPECT_EQ(a.RemoteEtag, "\"e-theirs\"");
    EXPECT_EQ(a.Size, 42);
    EXPECT_FALSE(a.SourceReporterID);
  }
  // A queue that fails keeps the intent for a counted retry.
  Reset();
  Build();
  auto failing = std::make_shared<Queue>();
  failing->err = base::NewError("ledger busy");
  adapter_->WithConflictApplies(failing);
  uploader_->Fail("a.txt", found);
  EXPECT_TRUE(RunOne(QueuedFile("op1", "a.txt")));
  EXPECT_EQ(RetryCount("a.txt"), 1);
}

TEST_F(StageTest, WithoutTheFeedToWaitForAMissingBaseDropsTheUpsert) {
  uploader_->Fail("a.txt", BaseMissing());
  ASSERT_FALSE(RunOne(QueuedFile("op1", "a.txt")));
  EXPECT_EQ(IntentCount(), 0);
}

TEST_F(StageTest, AFileOverAFolderWaitsForMovesOutOfTheFolder) {
  model::PendingUpload m = Intent("m1", "move", "file", "elsewhere.txt");
  m.FromLogicalPath = "a.txt/inner.txt";
  Queue(m);
  ASSERT_FALSE(RunOne(QueuedFile("op1", "a.txt")));
  EXPECT_EQ(uploader_->Calls(), 0);
  EXPECT_EQ(NextRetry("a.txt"), now() + kUploadDeferMs);
  EXPECT_EQ(RetryCount("a.txt"), 0);
}

// The remote change was made before the upload: applied after it, the
// change would be taken for the newer state and undo the upload locally.
TEST_F(StageTest, AnUpsertWaitsWhileARemoteChangeOfItsPathIsDue) {
  auto remote = std::make_shared<DueChanges>();
  remote->all_due = true;
  adapter_->WithBaseMissingWait(std::make_shared<FeedCatchUp>(), remote);
  ASSERT_FALSE(RunOne(QueuedFile("op1", "a.txt")));
  EXPECT_EQ(uploader_->Calls(), 0);
  EXPECT_EQ(remote->asked, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(RetryCount("a.txt"), 0);
  EXPECT_EQ(NextRetry("a.txt"), now() + kUploadDeferMs);
  EXPECT_EQ(UploadWork().Deferred, 1);

  // A look-up that fails is a counted retry, with nothing sent.
  remote->err = base::NewError("ledger busy");
  clock_.Advance(std::chrono::milliseconds(kUploadDeferMs));
  EXPECT_TRUE(RunOne(*IntentAt("a.txt")));
  EXPECT_EQ(uploader_->Calls(), 0);
  EXPECT_EQ(RetryCount("a.txt"), 1);

  // Once the change is applied (the intent still there), the file goes up.
  remote->err = {};
  remote->all_due = false;
  clock_.Advance(std::chrono::minutes(10));
  ASSERT_FALSE(RunOne(*IntentAt("a.txt")));
  EXPECT_EQ(uploader_->Calls(), 1);
  EXPECT_EQ(IntentCount(), 0);
  auto fi = Index("a.txt");
  ASSERT_TRUE(fi);
  EXPECT_EQ(fi->state, "clean");
}

// A file's move sent before a due remote change of its source would take
// what the store holds there; the change, applied after it, would then
// bring that entry back here under a name the store no longer has. It
// waits for a change of either end; a folder's move does not.
TEST_F(StageTest, AFileMoveWaitsWhileARemoteChangeOfItsSourceOrTargetIsDue) {
  struct Row {
    const char* name;
    std::set<std::string> due;
    bool waits;
  };
  const Row rows[] = {
      {"a change of the source is due", {"old.txt"}, true},
      {"a change of the target is due", {"new.txt"}, true},
      {"nothing is due", {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    uploader_ = std::make_shared<fake_uploader::ScriptedUploader>();
    Build();
    auto remote = std::make_shared<DueChanges>();
    remote->due = row.due;
    adapter_->WithBaseMissingWait(std::make_shared<FeedCatchUp>(), remote);
    model::PendingUpload m = Queue(MoveIntent("op1"));
    ASSERT_FALSE(RunOne(m));
    EXPECT_EQ(uploader_->Calls(), row.waits ? 0 : 1);
    if (row.waits) {
      EXPECT_EQ(NextRetry("new.txt"), now() + kUploadDeferMs);
      EXPECT_EQ(RetryCount("new.txt"), 0);
    } else {
      EXPECT_EQ(remote->asked, (std::vector<std::string>{"new.txt", "old.txt"}));
      EXPECT_FALSE(IntentAt("new.txt"));
    }
  }

  // A folder's move goes while a change below its source is due: the
  // folder is gone from there here, and the change would make it again.
  Reset();
  uploader_ = std::make_shared<fake_uploader::ScriptedUploader>();
  Build();
  auto remote = std::make_shared<DueChanges>();
  remote->due = {"old"};
  adapter_->WithBaseMissingWait(std::make_shared<FeedCatchUp>(), remote);
  std::filesystem::create_directories(Local("new"));
  const std::string id = StatOf("new").PlatformFileID;
  FileRow("old", id);
  model::PendingUpload d = FileIntent("op1", "new");
  d.Op = "move";
  d.Kind = "directory";
  d.FromLogicalPath = "old";
  d.LocalPlatformFileID = id;
  ASSERT_FALSE(RunOne(Queue(d)));
  EXPECT_EQ(uploader_->Calls(), 1);
}

}  // namespace
}  // namespace orveldrive::syncer::testing
