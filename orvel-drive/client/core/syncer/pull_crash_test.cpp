// A pull killed after its ledger commit and before the acknowledgement
// leaves the rows and their cursor together; the next pull acknowledges.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/failpoint.h"
#include "orvel-drive/client/core/syncer/pull_adapter.h"
#include "orvel-drive/client/core/syncer/pull_stores.h"
#include "orvel-drive/client/core/syncer/pull_test_util.h"
#include "orvel-drive/client/internal/store/test_util.h"
#include "testing/selfexec/selfexec.h"

namespace orveldrive::syncer {
namespace {

void KillAtCommit(std::string_view name) {
  if (name == "syncer.pull.committed") raise(SIGKILL);
}

class PullCrashTest : public testing::FeedTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Paths, PullCrashTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Batched" : "PerChange"; });

TEST_P(PullCrashTest, KilledBetweenCommitAndAck) {
  auto run = [&](const std::string& path, const std::string& base_url, bool child) {
    auto db = store::testutil::MustOpen(path, 1);
    if (!db) return PullOutcome{false, base::NewError("open")};
    LedgerPullProgress progress(*db);
    LedgerPendingApplies applies(*db);
    LedgerPullBatches batches(*db);
    auto client = MakeClient({.BaseURL = base_url});
    PullAdapter a({.VolumeID = "42", .DeviceID = "dev", .VolumePrefixPath = "vol42", .Limit = 1000}, client.get(),
                  &progress, &applies);
    a.WithPathLocker(NewPathLocker());
    if (GetParam()) a.WithPullBatchStore(&batches);
    if (child) base::SetFailpointHook(&KillAtCommit);
    return a.Pull(base::Context::Background());
  };
  // The child pulls from the parent's feed into the parent's ledger and is
  // killed at the failpoint. It is this binary started again, not a fork:
  // a fork would copy the feed server's threads' locks.
  if (auto db = selfexec::ChildValue("PULL_CRASH_DB")) {
    run(*db, *selfexec::ChildValue("PULL_CRASH_FEED"), true);
    _exit(3);  // the failpoint was not reached
  }

  store::testutil::TempDir dir;
  const std::string path = dir.File("core.db");
  for (int i = 0; i < 25; ++i) feed().Append(42, {.object_key = "vol42/f" + std::to_string(i)});
  auto pid = selfexec::SpawnCurrentTest({{"PULL_CRASH_DB", path}, {"PULL_CRASH_FEED", server_.BaseURL()}});
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  int status = 0;
  ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  {
    auto db = store::testutil::MustOpen(path, 1);
    ASSERT_TRUE(db);
    auto q = db->SQL();
    EXPECT_EQ(store::testutil::QueryInt(q, "SELECT COUNT(*) FROM pending_applies WHERE volume_id = '42'"), 25);
    EXPECT_EQ(store::testutil::QueryInt(q, "SELECT last_synced_seq FROM sync_progress WHERE volume_id = '42'"), 25);
    EXPECT_EQ(store::testutil::QueryInt(q, "SELECT last_acked_seq FROM sync_progress WHERE volume_id = '42'"), 0);
  }
  EXPECT_TRUE(feed().AckedCursors(42).empty());

  auto [progressed, err] = run(path, server_.BaseURL(), false);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(feed().AckedCursors(42), std::vector<int64_t>{25});
  auto db = store::testutil::MustOpen(path, 1);
  auto q = db->SQL();
  EXPECT_EQ(store::testutil::QueryInt(q, "SELECT last_acked_seq FROM sync_progress WHERE volume_id = '42'"), 25);
}

}  // namespace
}  // namespace orveldrive::syncer
