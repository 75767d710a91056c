/*
 * Drives a Collector over a real ledger and a fake coordinator and compares the heartbeat requests
 * it builds with worked-out numbers. The tests write queue rows and coordinator states through a
 * CollectorRig, build a request and read its rows, totals and coverage counts. Order matters:
 * unless UseRuntimeSnapshot was called, a request reads the ledger at the moment it is built, and
 * it also moves state inside the collector, such as the baseline for new error files. Time comes
 * from a fake clock, so ages come out exact.
 */
#include "orvel-drive/client/core/heartbeat/collector.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/io.h"
#include "orvel-drive/client/core/heartbeat/collector_test_util.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::heartbeat {
namespace {

using testing::CollectorRig;

// GoogleTest builds a new fixture for each test, so the log buffer starts empty and exact line
// counts hold whatever ran before.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { logs::SetOutput(log_); }
  void TearDown() override { logs::SetOutput(nullptr); }

  // A fatal ASSERT needs a function that returns void, so this one uses EXPECT. After an error the
  // caller goes on with an empty request, in which Volumes[0] does not exist.
  static BuiltRequest MustRequest(Collector& c) {
    base::Result<BuiltRequest> r = c.Request(7, 9);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? std::move(*r) : BuiltRequest{};
  }
  // Keeps the order of the rows, so comparing the result checks the sorting as well as the
  // selection.
  static std::vector<int64_t> Ids(const Request& r) {
    std::vector<int64_t> ids;
    for (const VolumeStats& v : r.Volumes) ids.push_back(v.VolumeID);
    return ids;
  }

  std::shared_ptr<base::MemoryWriter> log_ = std::make_shared<base::MemoryWriter>();
};

// Each case starts from one running volume with an old stuck change, adds its own inputs and names
// the one reason that must win. The table follows the precedence of the rules, so a new case
// belongs at the place of its rule.
TEST_F(CollectorTest, DiagnosisRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(CollectorRig&)> setup;
    std::string reason, stage;
    // In whole seconds; 0 where the expected reason does not come from the age of a queue.
    int64_t age;
  };
  const int64_t s = 1000;
  // Every case also has what later rules look at, to show the first match wins.
  const std::vector<Case> cases = {
      {"sync root missing", [](CollectorRig& r) { r.coord.SetRoot("missing"); }, "sync_root_missing", "reconcile", 0},
      {"sync root unavailable", [](CollectorRig& r) { r.coord.SetRoot("unavailable"); }, "sync_root_unavailable",
       "reconcile", 0},
      {"volume root missing",
       [](CollectorRig& r) {
         // The root state outranks the coordinator: "paused" alone would give sync_disabled.
         r.ledger.Root("1", "missing", "local_volume_root_missing");
         r.coord.Set("1", "paused");
       },
       "local_volume_root_missing", "reconcile", 0},
      {"volume root tampered",
       [](CollectorRig& r) {
         // Likewise, "error" alone would give worker_stopped.
         r.ledger.Root("1", "tampered", "local_volume_root_tampered");
         r.coord.Set("1", "error");
       },
       "local_volume_root_tampered", "reconcile", 0},
      {"user switch off", [](CollectorRig& r) { r.coord.Set("1", "running", false); }, "sync_disabled", "reconcile",
       0},
      {"device switch off", [](CollectorRig& r) { r.coord.SetDeviceEnabled(false); }, "sync_disabled", "reconcile",
       0},
      {"client disabled",
       [](CollectorRig& r) {
         // The coordinator still reports a running volume and an enabled device here, so the
         // policy alone must be enough to give sync_disabled.
         runtimepolicy::Policy p = runtimepolicy::Default();
         p.ClientEnabled = false;
         r.policy.Set(p);
       },
       "sync_disabled", "reconcile", 0},
      {"paused", [](CollectorRig& r) { r.coord.Set("1", "paused"); }, "sync_disabled", "reconcile", 0},
      {"worker error", [](CollectorRig& r) { r.coord.Set("1", "error"); }, "worker_stopped", "reconcile", 0},
      {"stopped", [](CollectorRig& r) { r.coord.Set("1", "stopped"); }, "", "", 0},
      {"stuck", [&](CollectorRig& r) { r.ledger.Stuck("1", 4, r.NowMs() - 90 * s); }, "pull_stuck", "pull", 5000},
      {"continuous failure with applies",
       [&](CollectorRig& r) {
         // Three error files make a continuous failure, while two do not (see the upload backlog
         // case). The apply is only 50 s old, too young for a backlog, so it just supplies the
         // stage and the age.
         r.ledger.ErrorFiles("1", 3);
         r.ledger.Apply("1", r.NowMs() - 50 * s);
       },
       "continuous_failure", "apply", 50},
      {"continuous failure with uploads",
       [&](CollectorRig& r) {
         r.ledger.ErrorFiles("1", 3);
         r.ledger.Upload("1", r.NowMs() - 40 * s);
       },
       "continuous_failure", "upload", 40},
      {"apply backlog",
       [&](CollectorRig& r) {
         // The upload is older (900 s against 700 s), yet the apply is reported: the queues are
         // tried in a fixed order, not by age.
         r.ledger.Apply("1", r.NowMs() - 700 * s);
         r.ledger.Upload("1", r.NowMs() - 900 * s);
       },
       "queue_backlogged", "apply", 700},
      {"upload backlog under the failure threshold",
       [&](CollectorRig& r) {
         r.ledger.ErrorFiles("1", 2);
         // The age is 700,999 ms and must come out as 700, so part seconds are cut off, not
         // rounded up.
         r.ledger.Upload("1", r.NowMs() - 700 * s - 999);
       },
       "queue_backlogged", "upload", 700},
      {"scan backlog", [&](CollectorRig& r) { r.ledger.Scan("1", r.NowMs() - 1900 * s); }, "queue_backlogged", "scan",
       1900},
      {"young queues", [&](CollectorRig& r) {
         // Just-too-young rows: an upload of 599 s passes where 700 s was a backlog, and a scan,
         // which is given longer, passes at 1799 s but not at 1900 s.
         r.ledger.Upload("1", r.NowMs() - 599 * s);
         r.ledger.Scan("1", r.NowMs() - 1799 * s);
       }, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectorRig rig;
    rig.Running("1");
    rig.ledger.Stuck("1", 1, rig.NowMs() - 5000 * s);  // noticed only from rule 7 on
    // The stuck change would win over the failure and backlog rules, so it is removed for the
    // cases that test those. They are picked by name: renaming a case can bring the row back and
    // turn its result into pull_stuck.
    if (std::string(c.name).rfind("continuous", 0) == 0 || std::string(c.name).find("backlog") != std::string::npos ||
        std::string(c.name) == "young queues") {
      rig.ledger.Exec("DELETE FROM stuck_changes");
    }
    // Runs after the delete, so rows written by the case itself are kept.
    c.setup(rig);
    BuiltRequest b = MustRequest(rig.collector);
    ASSERT_EQ(b.Request.Volumes.size(), 1u);
    const VolumeStats& v = b.Request.Volumes[0];
    EXPECT_EQ(v.ReasonCode, c.reason);
    EXPECT_EQ(v.BlockedStage, c.stage);
    EXPECT_EQ(v.OldestPendingAgeSeconds, c.age);
  }
}

// Both volumes have a stuck change of the same age, so the only difference is the pause. The
// paused one must report neither the count nor the age, and its change must be missing from the
// request's list too.
TEST_F(CollectorTest, PausedVolumeHidesItsStuckChanges) {
  CollectorRig rig;
  rig.Running("1");
  rig.ledger.Volume("2");
  rig.coord.Set("2", "paused");
  rig.ledger.Stuck("2", 1, rig.NowMs() - 100'000);
  rig.ledger.Stuck("1", 1, rig.NowMs() - 100'000);
  BuiltRequest b = MustRequest(rig.collector);
  ASSERT_EQ(Ids(b.Request), (std::vector<int64_t>{1, 2}));
  const VolumeStats& paused = b.Request.Volumes[1];
  EXPECT_EQ(paused.State, VolumeState::kPaused);
  EXPECT_EQ(paused.ReasonCode, "sync_disabled");
  EXPECT_EQ(paused.BlockedStage, "reconcile");
  EXPECT_EQ(paused.OldestPendingAgeSeconds, 0);
  EXPECT_EQ(paused.StuckChangeCount, 0);
  EXPECT_EQ(b.Request.Volumes[0].StuckChangeCount, 1);
  ASSERT_EQ(b.Request.StuckChanges.size(), 1u);
  EXPECT_EQ(b.Request.StuckChanges[0].VolumeID, "1");
  EXPECT_EQ(b.Request.Stats.ActiveVolumeCount, 1);
  EXPECT_EQ(b.Request.Stats.PausedVolumeCount, 1);
}

TEST_F(CollectorTest, TiesGoToMoreErrorFilesThenVolumeIdAsText) {
  CollectorRig rig;
  for (const char* id : {"9", "10", "5"}) {
    rig.Running(id);
    rig.ledger.ErrorFiles(id, 1);
  }
  // Replaces the count of 1 set in the loop. Volume 5 then leads with two files, and 9 and 10 tie
  // at one, where "10" sorts before "9" because ids are compared as text.
  rig.ledger.ErrorFiles("5", 2);
  BuiltRequest b = MustRequest(rig.collector);
  EXPECT_EQ(Ids(b.Request), (std::vector<int64_t>{5, 10, 9}));
  EXPECT_FALSE(b.Request.VolumeStatsTruncated);
  EXPECT_EQ(b.Request.Coverage.VolumeStatsLimit, 200);
  EXPECT_EQ(b.Request.Coverage.OmittedVolumeCount, 0);
}

// With the default limit of 200, the 250 volumes leave 50 out. Unhealthy ones come first and fill
// all 200 rows, so 220 - 200 = 20 unhealthy volumes are omitted, with one error file each.
TEST_F(CollectorTest, RowLimitCutsAndCountsTheRest) {
  CollectorRig rig;
  // 220 volumes with one error file each (unhealthy), 30 healthy ones.
  for (int i = 1; i <= 250; ++i) {
    const std::string id = std::to_string(i);
    rig.Running(id);
    if (i <= 220) rig.ledger.ErrorFiles(id, 1);
  }
  BuiltRequest b = MustRequest(rig.collector);
  EXPECT_EQ(b.Request.Volumes.size(), 200u);
  EXPECT_TRUE(b.Request.VolumeStatsTruncated);
  EXPECT_EQ(b.Request.Coverage.VolumeStatsLimit, 200);
  EXPECT_EQ(b.Request.Coverage.OmittedVolumeCount, 50);
  EXPECT_EQ(b.Request.Coverage.OmittedUnhealthyVolumeCount, 20);
  EXPECT_EQ(b.Request.Coverage.OmittedErrorFileCount, 20);
  // The totals are taken over all volumes, not over the rows that fit.
  EXPECT_EQ(b.Request.Stats.VolumeCount, 250);
  EXPECT_EQ(b.Request.Stats.ErrorFileCount, 220);

  runtimepolicy::Policy p = runtimepolicy::Default();
  // A limit that is too large fails the request with an error; it is not lowered to an allowed
  // value.
  p.HeartbeatVolumeStatsLimit = 1001;
  rig.policy.Set(p);
  base::Result<BuiltRequest> bad = rig.collector.Request(7, 9);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "heartbeat volume stats limit out of range: 1001");
}

// Six volumes, of which 1 to 3 are unhealthy and would normally come first. At limit 1 the healthy
// target 7 takes the only row, leaving 3 unhealthy ones out. Three targets do not fit into limit
// 2, so the normal rows 1 and 2 stay and only volume 3 is an omitted unhealthy one.
TEST_F(CollectorTest, DiagnosticTargetsReplaceTheLastRows) {
  struct Case {
    const char* name;
    std::vector<int64_t> targets;
    int32_t limit;
    std::vector<int64_t> want;
    int32_t omitted_unhealthy;
  };
  const std::vector<Case> cases = {
      {"one target at limit 1", {7}, 1, {7}, 3},
      {"more targets than the limit", {7, 8, 9}, 2, {1, 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectorRig rig;
    for (const char* id : {"1", "2", "3"}) {
      rig.Running(id);
      rig.ledger.ErrorFiles(id, 1);
    }
    for (const char* id : {"7", "8", "9"}) rig.Running(id);
    runtimepolicy::Policy p = runtimepolicy::Default();
    p.HeartbeatVolumeStatsLimit = c.limit;
    // Lies ten minutes ahead of the rig's clock, so the sampling has not expired when the request
    // is built.
    p.DiagnosticSampling.ExpiresAtMs = rig.NowMs() + 600'000;
    p.DiagnosticSampling.IntervalSeconds = 10;
    p.DiagnosticSampling.TargetVolumeCount = static_cast<int32_t>(c.targets.size());
    for (size_t i = 0; i < c.targets.size(); ++i) p.DiagnosticSampling.TargetVolumeIDs[i] = c.targets[i];
    rig.policy.Set(p);
    BuiltRequest b = MustRequest(rig.collector);
    EXPECT_EQ(Ids(b.Request), c.want);
    EXPECT_EQ(b.Request.Coverage.VolumeStatsLimit, c.limit);
    EXPECT_EQ(b.Request.Coverage.OmittedVolumeCount, 6 - static_cast<int32_t>(c.want.size()));
    EXPECT_EQ(b.Request.Coverage.OmittedUnhealthyVolumeCount, c.omitted_unhealthy);
    EXPECT_TRUE(b.Request.VolumeStatsTruncated);
  }
}

// 150 changes against a cap of 100: all 80 of volume 1 fill indexes 0 to 79, then the first 20 of
// volume 2 fill 80 to 99.
TEST_F(CollectorTest, StuckChangesAreCappedInVolumeAndSeqOrder) {
  CollectorRig rig;
  rig.Running("1");
  rig.Running("2");
  // Written from high to low, so the expected order cannot come from the order of insertion.
  for (int i = 80; i >= 1; --i) rig.ledger.Stuck("1", i, 1000 + i);
  for (int i = 1; i <= 70; ++i) rig.ledger.Stuck("2", i, 1000 + i);
  BuiltRequest b = MustRequest(rig.collector);
  ASSERT_EQ(b.Request.StuckChanges.size(), 100u);
  EXPECT_TRUE(b.Request.StuckChangesTruncated);
  EXPECT_EQ(b.Request.StuckChanges[0].VolumeID, "1");
  EXPECT_EQ(b.Request.StuckChanges[0].Seq, 1);
  EXPECT_EQ(b.Request.StuckChanges[79].Seq, 80);
  EXPECT_EQ(b.Request.StuckChanges[80].VolumeID, "2");
  EXPECT_EQ(b.Request.StuckChanges[99].Seq, 20);
}

TEST_F(CollectorTest, UnavailableSyncRootMarksEveryRow) {
  CollectorRig rig;
  for (const char* id : {"1", "2", "3"}) rig.Running(id);
  rig.coord.Set("3", "paused");
  rig.coord.SetRoot("unavailable", "sync_root_unreadable");
  // The affected count is what the coordinator reports (2), not the number of marked rows (3, with
  // the paused volume).
  rig.coord.SetEnabledCount(2);
  BuiltRequest b = MustRequest(rig.collector);
  ASSERT_EQ(b.Request.Volumes.size(), 3u);
  for (const VolumeStats& v : b.Request.Volumes) EXPECT_EQ(v.ReasonCode, "sync_root_unavailable");
  EXPECT_EQ(b.Request.SyncRootStatus, "unavailable");
  EXPECT_EQ(b.Request.SyncRootErrorCode, "sync_root_unreadable");
  EXPECT_EQ(b.Request.AffectedVolumeCount, 2);

  // An empty status is sent as "healthy", and the affected count falls to 0 although the
  // coordinator still reports 2 enabled volumes.
  rig.coord.SetRoot("");
  b = MustRequest(rig.collector);
  EXPECT_EQ(b.Request.SyncRootStatus, "healthy");
  EXPECT_EQ(b.Request.AffectedVolumeCount, 0);
}

// The first request has nothing to compare with, so its 2 files count as 0 new ones. The second
// gives 5 - 2 = 3, and the third 5 - 5 = 0, because each request sets the baseline for the next.
TEST_F(CollectorTest, NewErrorFilesCountFromThePreviousRequest) {
  CollectorRig rig;
  rig.Running("1");
  rig.ledger.ErrorFiles("1", 2);
  rig.ledger.Failure("1", rig.NowMs() - 10'000);
  rig.coord.SetExit("1", {"panic", "syncer", rig.NowMs() - 5000});
  BuiltRequest first = MustRequest(rig.collector);
  ASSERT_TRUE(first.Request.Volumes[0].Diagnostic);
  EXPECT_EQ(first.Request.Volumes[0].Diagnostic->NewErrorFileCount, 0);
  EXPECT_EQ(first.Request.Volumes[0].Diagnostic->LastFailureCode, "E_UP");
  EXPECT_EQ(first.Request.Volumes[0].Diagnostic->WorkerExitCode, "panic");

  rig.ledger.ErrorFiles("1", 5);
  BuiltRequest second = MustRequest(rig.collector);
  ASSERT_TRUE(second.Request.Volumes[0].Diagnostic);
  EXPECT_EQ(second.Request.Volumes[0].Diagnostic->NewErrorFileCount, 3);
  // On the wire the count is a quoted string, not a JSON number.
  EXPECT_NE(EncodeRequest(second.Request).find("\"new_error_file_count\":\"3\""), std::string::npos);

  BuiltRequest third = MustRequest(rig.collector);
  EXPECT_EQ(third.Request.Volumes[0].Diagnostic->NewErrorFileCount, 0);
}

// A row whose id is not a positive number stays out of the rows (the
// totals still count it) instead of failing every heartbeat.
TEST_F(CollectorTest, InvalidVolumeIdIsLeftOutAndWarnedOnce) {
  CollectorRig rig;
  rig.Running("1");
  for (const char* bad : {"abc", "0"}) {
    rig.ledger.Volume(bad);
    rig.ledger.ErrorFiles(bad, 4);
  }
  // Two requests, so that the log counts below show one warning per id, not one per heartbeat.
  for (int i = 0; i < 2; ++i) {
    BuiltRequest b = MustRequest(rig.collector);
    EXPECT_EQ(Ids(b.Request), (std::vector<int64_t>{1}));
    EXPECT_EQ(b.Request.Stats.VolumeCount, 3);
    // Four files from each of the two bad ids; volume 1 has none.
    EXPECT_EQ(b.Request.Stats.ErrorFileCount, 8);
  }
  // The log line escapes the quotes of the value.
  EXPECT_EQ(log_->Count(R"([heartbeat] invalid volume_id \"abc\" left out of volume_stats)"), 1u);
  EXPECT_EQ(log_->Count(R"([heartbeat] invalid volume_id \"0\" left out of volume_stats)"), 1u);
}

TEST_F(CollectorTest, SnapshotOnlyRequestsReadTheCache) {
  CollectorRig rig;
  rig.Running("1");
  rig.collector.UseRuntimeSnapshot();
  EXPECT_TRUE(MustRequest(rig.collector).Request.Volumes.empty());  // nothing published yet
  ASSERT_FALSE(rig.collector.RefreshRuntimeSnapshot());
  // Writes to the ledger after the refresh, so the next request must still show volume 1 alone
  // until another refresh publishes the new row.
  rig.Running("2");
  EXPECT_EQ(Ids(MustRequest(rig.collector).Request), (std::vector<int64_t>{1}));
  ASSERT_FALSE(rig.collector.RefreshRuntimeSnapshot());
  EXPECT_EQ(Ids(MustRequest(rig.collector).Request), (std::vector<int64_t>{1, 2}));
}

// The ledger's own operation counters show whether a request ran a
// statement: none in snapshot-only mode, the counter read otherwise.
TEST_F(CollectorTest, SnapshotOnlyRequestsRunNoLedgerStatement) {
  for (bool snapshot_only : {true, false}) {
    SCOPED_TRACE(snapshot_only);
    CollectorRig rig;
    rig.Running("1");
    if (snapshot_only) rig.collector.UseRuntimeSnapshot();
    // Refreshed in both modes and before the acknowledgement below, so the statements run here are
    // not counted against the requests.
    ASSERT_FALSE(rig.collector.RefreshRuntimeSnapshot());
    store::DB& db = *rig.ledger.db();
    rig.clock.Advance(std::chrono::seconds(1));
    db.RefreshSQLiteMetricsSnapshot(rig.NowMs());
    ASSERT_TRUE(db.SQLiteMetricsSnapshot());
    // Drops the window that holds the setup's statements. The window taken after the three
    // requests can then only exist if they ran statements of their own.
    db.AckSQLiteMetricsSnapshot(*db.SQLiteMetricsSnapshot());
    for (int i = 0; i < 3; ++i) MustRequest(rig.collector);
    rig.clock.Advance(std::chrono::seconds(1));
    db.RefreshSQLiteMetricsSnapshot(rig.NowMs());
    EXPECT_EQ(db.SQLiteMetricsSnapshot().has_value(), !snapshot_only);
  }
}

TEST_F(CollectorTest, MissingPartsFailTheRequest) {
  CollectorRig rig;
  // Takes one limiter from an otherwise complete collector, to show that a single missing part is
  // enough for an error.
  rig.collector.Limits.Download = nullptr;
  base::Result<BuiltRequest> r = rig.collector.Request(1, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "heartbeat collector not fully configured");
  Collector bare;
  EXPECT_EQ(bare.RefreshRuntimeSnapshot().text(), "heartbeat runtime snapshot collector not configured");
}

}  // namespace
}  // namespace orveldrive::heartbeat
