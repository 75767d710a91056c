/*
 * Tests the two device command handlers without real waiting. The snapshot test fills a temporary
 * ledger with a few queue rows and compares whole summaries for several target lists. The profile
 * test runs the handler on a second thread against a fake clock, so the test decides when the
 * window ends or is cancelled.
 */
#include "orvel-drive/client/cmd/orveldrive-core/device_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::corecmd {
namespace {

using store::testutil::MustExec;

// Volume 12 holds two pending scans and one failed apply, volume 13 one pending upload. No count
// is the same for both, so a row credited to the wrong volume shows up.
class RuntimeSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = store::testutil::MustOpen(dir_.File("ledger.db"));
    ASSERT_NE(db_, nullptr);
    auto w = db_->SQL();
    for (const char* v : {"12", "13"}) {
      MustExec(w,
               "INSERT INTO volume_bindings(volume_id, volume_name, local_root, enabled, status, created_at, "
               "updated_at) VALUES (?, ?, '/r', 1, 'active', 1, 1)",
               {v, v});
    }
    for (const char* path : {"/r/a", "/r/b"}) {
      MustExec(w,
               "INSERT INTO pending_scans(volume_id, local_path, reason, status, first_seen_at, last_seen_at, "
               "scan_after_at) VALUES ('12', ?, 'fs_event', 'pending', 1, 1, 0)",
               {path});
    }
    MustExec(w,
             "INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, state, retry_count, "
             "created_at, updated_at) VALUES ('u1', 'u1', '13', 'create', 'file', 'x', 'pending', 0, 1, 1)");
    // In state 'error' the row counts as an error file and not as a pending apply, hence 0 and 1
    // in the first case below.
    MustExec(w,
             "INSERT INTO pending_applies(apply_id, volume_id, seq, op, kind, logical_path, state, retry_count, "
             "created_at, updated_at) VALUES ('a1', '12', 1, 'create', 'file', 'y', 'error', 0, 1, 1)");
  }

  // Declared before db_ so that the database is closed before its directory goes away.
  store::testutil::TempDir dir_;
  std::unique_ptr<store::DB> db_;
};

TEST_F(RuntimeSnapshotTest, SumsOverTheTargets) {
  dao::RuntimeStatsDAO stats(db_.get());
  struct Case {
    std::vector<int64_t> targets;
    devicecommand::Summary want;
  } cases[] = {
      {{},
       {{"volume_count", 2}, {"pending_scan_count", 2}, {"pending_upload_count", 1}, {"pending_apply_count", 0},
        {"error_file_count", 1}}},
      {{13, 99},
       {{"volume_count", 1}, {"pending_scan_count", 0}, {"pending_upload_count", 1}, {"pending_apply_count", 0},
        {"error_file_count", 0}}},
      {{99}, {}},
  };
  // Targets {13, 99} give one volume, since 99 has no binding, and keep the zero counts of volume
  // 13. Targets {99} alone give a summary without keys.
  for (const Case& c : cases) {
    auto got = CollectRuntimeSnapshotSummary(stats, c.targets);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // A DAO without a database has to give an error, not an empty summary that would look like no
  // matching volume.
  dao::RuntimeStatsDAO closed(nullptr);
  EXPECT_FALSE(CollectRuntimeSnapshotSummary(closed, {}).ok());
}

TEST(ApplyLatencyProfileTest, WaitsTheDurationAndClosesOnShutdown) {
  applyprofile::Collector profile;
  base::FakeClock clock;
  devicecommand::Command cmd;
  cmd.PayloadJSON = R"({"schema_version":1,"duration_seconds":5})";

  // Two targets are refused when the window is opened, before the sleep, so the call can run on
  // the test's own thread without hanging.
  EXPECT_EQ(CollectApplyLatencyProfile(&profile, base::Context::Background(), cmd, {1, 2}, clock).error().text(),
            "apply profile requires exactly one target volume");
  devicecommand::Command bad = cmd;
  bad.PayloadJSON = R"({"schema_version":1})";
  EXPECT_EQ(CollectApplyLatencyProfile(&profile, base::Context::Background(), bad, {1}, clock).error().text(),
            "invalid apply profile payload");

  // Starts as an error, so the ok() check below cannot pass unless the thread has stored its
  // result.
  base::Result<devicecommand::Summary> got = base::NewError("not run");
  std::thread t([&] { got = CollectApplyLatencyProfile(&profile, base::Context::Background(), cmd, {1}, clock); });
  // The handler opens its window before it sleeps, so once a timer is waiting the observation
  // below is sure to fall inside. Advancing the clock any earlier could pass unseen by the
  // handler.
  clock.WaitForTimers(1);
  profile.Observe("1", applyprofile::Stage::kApplyTotal, std::chrono::milliseconds(7));
  // Exactly the duration_seconds of the payload, which ends the sleep.
  clock.Advance(std::chrono::seconds(5));
  // The join also makes it valid to read got without a lock.
  t.join();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->at("apply_profile_apply_total_count"), 1);
  EXPECT_EQ(got->at("apply_profile_apply_total_max_ms"), 7);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init-capture gives the thread its own copy of the context; before C++20 a structured
  // binding cannot be captured by name.
  std::thread u([&, ctx = ctx] { got = CollectApplyLatencyProfile(&profile, ctx, cmd, {1}, clock); });
  clock.WaitForTimers(1);
  // The clock does not move in this round, so only the cancellation can end the sleep.
  cancel();
  u.join();
  EXPECT_TRUE(base::Is(got.error(), base::Canceled)) << got.error().text();
  // The window was closed: a new one opens.
  auto finish = profile.Begin({1}, std::chrono::seconds(1));
  ASSERT_TRUE(finish.ok()) << finish.error().text();
  (void)(*finish)();
}

}  // namespace
}  // namespace orveldrive::corecmd
