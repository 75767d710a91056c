// An upload batch killed after a transfer, inside its commit or after it:
// a file index row is "clean" only for content the remote side holds as
// its current version, every local change is committed or still queued,
// and a restarted stage runs to the same end as an uninterrupted one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/failpoint.h"
#include "orvel-drive/client/core/detector/osfs.h"
#include "orvel-drive/client/core/pathmap/pathmap.h"
#include "orvel-drive/client/core/syncer/ledger_queue.h"
#include "orvel-drive/client/core/syncer/upload.h"
#include "orvel-drive/client/internal/store/dao/pending_upload.h"
#include "orvel-drive/client/internal/store/test_util.h"
#include "testing/fake_uploader/fake_uploader.h"

namespace orveldrive::syncer {
namespace {

constexpr int kFiles = 12;

// The failpoint to die at and how many hits to let pass first.
std::atomic<const char*> g_kill_at{nullptr};
std::atomic<int> g_kill_after{0};

// SIGKILL cannot be caught, so no destructor, rollback or flush runs in the dying process, and its
// successor finds just what had already reached the files.
void KillAtChosenPoint(std::string_view name) {
  const char* at = g_kill_at.load();
  // The name is compared first, so hits at other failpoints do not use up the count. fetch_sub
  // returns the old value: with g_kill_after at 4, the first four hits see 4, 3, 2 and 1 and pass,
  // and the fifth sees 0 and dies.
  if (at != nullptr && name == at && g_kill_after.fetch_sub(1) <= 0) raise(SIGKILL);
}

std::string Logical(int i) { return "docs/f" + std::to_string(i) + ".txt"; }

// Parameterised by failpoint name. The killed child and the surviving parent share state through
// the files under dir_: the ledger core.db, the local root and the remote folder.
class UploadCrashTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    root_ = dir_.File("root");
    remote_ = dir_.File("remote");
    std::filesystem::create_directories(root_ + "/docs");
    // The connection is local to SetUp and closes before the test forks; an SQLite connection must
    // not be carried across fork().
    auto db = store::testutil::MustOpen(dir_.File("core.db"), 1);
    ASSERT_TRUE(db);
    dao::PendingUploadDAO dao(*db);
    detector::OSFS fs;
    for (int i = 0; i < kFiles; ++i) {
      const std::string local = root_ + "/" + Logical(i);
      // The temporary stream closes at the end of the statement, so the Stat and HashFile below
      // see the full content. File 0 has 12 bytes and file 11 has 1113, so no two files share a
      // hash.
      std::ofstream(local, std::ios::binary) << "content of " << i << std::string(i * 100, '.');
      auto st = fs.Stat(local);
      auto hash = fs.HashFile(local);
      ASSERT_TRUE(st.ok() && hash.ok());
      model::PendingUpload u;
      u.OpID = "op" + std::to_string(i);
      u.ClientOpID = "c" + std::to_string(i);
      u.VolumeID = "v1";
      u.Op = "upsert";
      u.Kind = "file";
      u.LogicalPath = Logical(i);
      u.LocalHash = *hash;
      u.Size = st->Size;
      u.LocalMtimeNS = st->MtimeNs;
      u.PlatformFileID = st->PlatformFileID;
      u.State = "dirty";
      u.CreatedAt = u.UpdatedAt = i + 1;
      ASSERT_FALSE(dao.Upsert(u));
    }
  }

  // One process's stage over the ledger, uploading into the remote folder.
  struct Stage {
    // The adapter holds a raw pointer to this database. Members are destroyed in reverse order, so
    // declaring db first makes it outlive the adapter.
    std::unique_ptr<store::DB> db;
    std::unique_ptr<UploadAdapter> adapter;
  };
  // When the ledger cannot be opened the adapter stays null, which callers must check before they
  // use the stage.
  Stage Open() {
    Stage s;
    s.db = store::testutil::MustOpen(dir_.File("core.db"), 1);
    if (!s.db) return s;
    UploadAdapterConfig cfg{"v1", "Docs"};
    cfg.Limiter = ratelimit::New(3);
    s.adapter = std::make_unique<UploadAdapter>(
        std::move(cfg), std::make_shared<LedgerUploadQueue>(*s.db), s.db.get(),
        std::make_shared<fake_uploader::FolderUploader>(remote_), std::make_shared<detector::OSFS>(),
        std::make_shared<MapperUploadPaths>(pathmap::NewMapper("v1", root_)), NewPathLocker(),
        std::make_shared<LedgerHistorySink>(*s.db), clock_);
    s.adapter->WithFailures(std::make_shared<LedgerFailureSink>(*s.db));
    return s;
  }

  // The invariant after any crash: clean rows match the remote's current
  // version, and every local file is committed as it is or still queued.
  void CheckLedgerAgainstRemote(bool expect_all_committed) {
    // Opens its own connection and its own uploader over the same folder, so it judges what is on
    // disk and not what a stage holds in memory.
    auto db = store::testutil::MustOpen(dir_.File("core.db"), 1);
    ASSERT_TRUE(db);
    auto q = db->SQL();
    fake_uploader::FolderUploader remote(remote_);
    detector::OSFS fs;
    for (int i = 0; i < kFiles; ++i) {
      SCOPED_TRACE(Logical(i));
      const std::string local_hash = *fs.HashFile(root_ + "/" + Logical(i));
      // A path without an index row yields an empty state, which counts as not clean and so must
      // still be queued.
      const std::string state = store::testutil::QueryText(
          q, "SELECT COALESCE((SELECT state FROM file_index WHERE volume_id = 'v1' AND logical_path = ?), '')",
          {Logical(i)});
      const int64_t queued = store::testutil::QueryInt(
          q, "SELECT COUNT(*) FROM pending_uploads WHERE volume_id = 'v1' AND logical_path = ?", {Logical(i)});
      if (state == "clean") {
        const std::string version = store::testutil::QueryText(
            q, "SELECT remote_version_id FROM file_index WHERE volume_id = 'v1' AND logical_path = ?", {Logical(i)});
        const std::string hash = store::testutil::QueryText(
            q, "SELECT local_hash FROM file_index WHERE volume_id = 'v1' AND logical_path = ?", {Logical(i)});
        auto current = remote.CurrentOf(Logical(i));
        ASSERT_TRUE(current) << "clean without a remote version";
        EXPECT_EQ(current->version, version);
        EXPECT_EQ(base::Sha256Hex(current->content), hash);
        EXPECT_EQ(hash, local_hash);
        // Clean and queued exclude each other: the index row and the removal of the intent have to
        // appear together.
        EXPECT_EQ(queued, 0);
      } else {
        // SetUp queued one intent per file, so an uncommitted file has that one left. A file that
        // was transferred but not committed also lands here, as the remote may be ahead of the
        // ledger.
        EXPECT_EQ(queued, 1) << "a local change neither committed nor queued";
        EXPECT_FALSE(expect_all_committed);
      }
    }
  }

  store::testutil::TempDir dir_;
  std::string root_, remote_;
  base::FakeClock clock_;
};

INSTANTIATE_TEST_SUITE_P(KillPoints, UploadCrashTest,
                         ::testing::Values("syncer.upload.transferred", "syncer.upload.commit_tx",
                                           "syncer.upload.committed"),
                         [](const auto& info) {
                           // Test names may not contain dots, so just the last part is kept:
                           // "syncer.upload.commit_tx" becomes "commit_tx".
                           std::string name = info.param;
                           return name.substr(name.rfind('.') + 1);
                         });

TEST_P(UploadCrashTest, KilledDuringABatchThenRestartedToQuiescence) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child must leave through the signal or _exit. Returning would run the fixture's teardown
  // and the remaining tests a second time, in a copy of the parent.
  if (pid == 0) {
    g_kill_at = GetParam();
    g_kill_after = 4;  // a few files land first
    base::SetFailpointHook(&KillAtChosenPoint);
    Stage s = Open();
    if (!s.adapter) _exit(4);
    for (int i = 0; i < 5; ++i) s.adapter->RunUploadsWithResult(base::Context::Background());
    _exit(3);  // the failpoint was not reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Exit code 3 or 4 in the message tells a failpoint that was not reached from a ledger that did
  // not open.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  CheckLedgerAgainstRemote(false);

  {
    Stage s = Open();
    ASSERT_TRUE(s.adapter);
    for (int i = 0; i < 20; ++i) {
      BatchOutcome out = s.adapter->RunUploadsWithResult(base::Context::Background());
      ASSERT_FALSE(out.err) << out.err.text();
      if (!out.result.More && !out.result.Progressed) break;
      // Moves past the first retry delay of two seconds, so an intent that was put off can be due
      // in the next round.
      clock_.Advance(std::chrono::seconds(5));
    }
    auto q = s.db->SQL();
    // Also catches a loop that used up its 20 rounds without coming to rest.
    EXPECT_EQ(store::testutil::QueryInt(q, "SELECT COUNT(*) FROM pending_uploads"), 0);
  }
  CheckLedgerAgainstRemote(true);
}

}  // namespace
}  // namespace orveldrive::syncer
