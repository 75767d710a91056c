/*
 * Checks that heartbeat reporting windows neither lose nor double their counts. Observations go
 * into the rig's metrics, the collector turns them into request windows, the runner sends these
 * through a real client, and a fake backend records what arrives. A hand-driven clock makes window
 * bounds exact numbers; only the sampler thread in the last test runs on the system clock. The
 * WindowJSONTest cases need no fixture: they feed filled snapshots to the JSON helpers and check
 * the output.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "orvel-drive/client/core/heartbeat/collector.h"
#include "orvel-drive/client/core/heartbeat/collector_test_util.h"
#include "orvel-drive/client/core/heartbeat/heartbeat_test_util.h"
#include "orvel-drive/client/core/heartbeat/runner.h"

namespace orveldrive::heartbeat {
namespace {

using testing::CollectorRig;
using windowmetrics::Operation;
using windowmetrics::Outcome;
using windowmetrics::Target;

// The client and the runner keep pointers into rig_, so rig_ is declared first and destroyed last.
class WindowsTest : public testing::HeartbeatTest {
 protected:
  void SetUp() override {
    HeartbeatTest::SetUp();
    ClientConfig cfg;
    cfg.Metrics = &rig_.metrics;
    // The limit is far below the 3 s stall used in FailedBeatsResendTheSameWindow, so a stalled
    // answer fails the beat after about 300 ms.
    cfg.HTTPClient = std::make_shared<httpclient::Client>(httpclient::Options{.timeout = std::chrono::milliseconds(300)});
    client_ = MakeClient(std::move(cfg));
    runner_.Collector = &rig_.collector;
    // The lambda looks up client_ on each call, so a test may replace client_ after SetUp and the
    // runner uses the new one.
    runner_.Client = [this](const base::Context& ctx, const Request& r) { return client_->Heartbeat(ctx, r); };
    runner_.Policy = &rig_.policy;
    runner_.Limits = rig_.limits;
    runner_.Clock = &rig_.clock;
  }
  // The request_metrics objects the fake received, in order.
  std::vector<base::json> SentWindows() {
    std::vector<base::json> out;
    for (const fake_backend::Recorded& r : backend().Requests(fake_heartbeat::kHeartbeatPath)) {
      // A request without request_metrics adds a null entry instead of being skipped, so index i
      // still means the i-th recorded request.
      out.push_back(r.json && r.json->contains("request_metrics") ? (*r.json)["request_metrics"] : base::json());
    }
    return out;
  }

  CollectorRig rig_;
  std::unique_ptr<Client> client_;
  Runner runner_;
};

// With T as the starting time, the beats run at T+30 s (answered 500), T+60 s (stalled), T+90 s
// (accepted) and T+120 s. The first three carry one and the same window.
TEST_F(WindowsTest, FailedBeatsResendTheSameWindow) {
  rig_.metrics.Observe(Target::kLocal, Operation::kPull, Outcome::kSuccess, std::chrono::milliseconds(4), 0);
  rig_.clock.Advance(std::chrono::seconds(30));
  backend().Script(fake_heartbeat::kHeartbeatPath, fake_backend::Answer::Status(500));
  fakehttp::Rule stall;
  // The scripted 500 uses up the first request, so the stall begins with the second.
  stall.from = 2;
  stall.before_headers = fakehttp::Delay::For(std::chrono::seconds(3));
  backend().Fault(fake_heartbeat::kHeartbeatPath, stall);

  for (int i = 0; i < 3; ++i) {
    runner_.Beat(base::Context::Background());
    rig_.clock.Advance(std::chrono::seconds(30));
  }
  runner_.Beat(base::Context::Background());
  // The stalled request never reached the handler: three were recorded.
  std::vector<base::json> sent = SentWindows();
  ASSERT_EQ(sent.size(), 3u);
  // The clock now stands at T+120 s, so 120'000 ms back is T and 90'000 ms back is T+30 s, the
  // moment of the first beat.
  EXPECT_EQ(sent[0]["window_started_at_ms"], std::to_string(rig_.NowMs() - 120'000));
  EXPECT_EQ(sent[0]["window_ended_at_ms"], std::to_string(rig_.NowMs() - 90'000));
  // Entry 1 comes from the third beat. Its end is still T+30 s although a minute has passed: a
  // window is frozen once built and does not grow while it is retried.
  EXPECT_EQ(sent[1], sent[0]);
  // The third beat succeeded: the next window starts where that one ended.
  EXPECT_EQ(sent[2]["window_started_at_ms"], sent[0]["window_ended_at_ms"]);
  EXPECT_EQ(sent[2]["window_ended_at_ms"], std::to_string(rig_.NowMs()));
  // One failure is the 500, the other the timeout.
  EXPECT_EQ(log_->Count("[heartbeat] failed, retain current policy"), 2u);
}

// Windows without observations must not pile up or be sent. After three idle periods the request
// has no metrics, and Observed has no window waiting for an acknowledgement.
TEST_F(WindowsTest, EmptyWindowIsAcknowledgedAtOnce) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(rig_.collector.RefreshObservabilitySnapshot(rig_.NowMs())) << i;
    rig_.clock.Advance(std::chrono::seconds(30));
  }
  base::Result<BuiltRequest> b = rig_.collector.Request(1, 2);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_FALSE(b->Request.RequestMetrics);
  EXPECT_FALSE(b->Observed.RequestWindow);
}

TEST_F(WindowsTest, DroppedObservationsAloneMakeAWindow) {
  for (int i = 0; i < 3; ++i) {
    // An observation with a value-initialized Target gets no metrics entry; it only raises the
    // dropped count.
    rig_.metrics.Observe(Target{}, Operation::kPull, Outcome::kSuccess, std::chrono::milliseconds(1), 0);
  }
  rig_.clock.Advance(std::chrono::seconds(30));
  base::Result<BuiltRequest> b = rig_.collector.Request(1, 2);
  ASSERT_TRUE(b.ok()) << b.error().text();
  ASSERT_TRUE(b->Request.RequestMetrics);
  const std::string end = std::to_string(rig_.NowMs());
  const std::string start = std::to_string(rig_.NowMs() - 30'000);
  // The metrics list is empty, yet the window is sent, because otherwise the three dropped
  // observations would go unreported.
  EXPECT_EQ(base::MarshalJSON(*b->Request.RequestMetrics),
            R"({"window_started_at_ms":")" + start + R"(","window_ended_at_ms":")" + end +
                R"(","metrics":[],"dropped_observations":"3"})");
}

// The request has room for 200 of the 300 volumes. Taking a volume's window empties it, so the 100
// volumes left out must get theirs back or their counts would be lost.
TEST_F(WindowsTest, WindowsOfOmittedVolumesAreHandedBack) {
  const syncwork::Key key{syncwork::Kind::kUpload, syncwork::Source::kDetector};
  for (int i = 1; i <= 300; ++i) {
    const std::string id = std::to_string(i);
    rig_.Running(id);
    rig_.sync_work.For(id)->Enqueued(key);
  }
  rig_.clock.Advance(std::chrono::seconds(30));
  base::Result<BuiltRequest> b = rig_.collector.Request(1, 2);
  ASSERT_TRUE(b.ok()) << b.error().text();
  ASSERT_EQ(b->Request.Volumes.size(), 200u);
  EXPECT_EQ(b->Observed.SyncWork.size(), 200u);
  for (const VolumeStats& v : b->Request.Volumes) ASSERT_TRUE(v.SyncWorkMetrics) << v.VolumeID;
  std::set<std::string> sent;
  // VolumeStats holds the id as an integer while the rig uses strings, so ids are compared in
  // decimal form.
  for (const VolumeStats& v : b->Request.Volumes) sent.insert(std::to_string(v.VolumeID));
  int handed_back = 0;
  for (int i = 1; i <= 300; ++i) {
    const std::string id = std::to_string(i);
    // Taking the window again shows who holds the count: 0 for a sent volume, 1 for one that was
    // handed back.
    syncwork::Snapshot now = rig_.sync_work.TakeVolume(id, rig_.NowMs());
    int64_t enqueued = 0;
    for (const syncwork::Work& w : now.Works) enqueued += w.Enqueued;
    // Sent windows stay with the collector; omitted ones went back with their counts.
    EXPECT_EQ(enqueued, sent.count(id) ? 0 : 1) << id;
    if (!sent.count(id)) ++handed_back;
  }
  EXPECT_EQ(handed_back, 100);
}

// With no SQLite window to report, the WAL snapshot alone still produces metrics. Both window
// bounds take its observation time, 1234, and the counters are zero.
TEST_F(WindowsTest, LedgerWithoutWindowReportsItsWALState) {
  store::SQLiteWALSnapshot wal;
  wal.ObservedAtMs = 1234;
  wal.ConfiguredMaxReadConnections = 2;
  wal.ReadPoolTarget = 2;
  wal.ReadPoolRouted = 1;
  wal.WALBytes = 4096;
  wal.GuardState = "normal";
  rig_.ledger.db()->RecordSQLiteWAL(wal);
  base::Result<BuiltRequest> b = rig_.collector.Request(1, 2);
  ASSERT_TRUE(b.ok()) << b.error().text();
  ASSERT_TRUE(b->Request.SQLiteMetrics);
  EXPECT_FALSE(b->SQLiteWindow);
  EXPECT_EQ(base::MarshalJSON(*b->Request.SQLiteMetrics),
            R"({"window_started_at_ms":"1234","window_ended_at_ms":"1234","pool_wait_count":"0","pool_wait_ms":"0",)"
            R"("operations":[],"runtime":{"observed_at_ms":"1234","configured_max_read_connections":2,)"
            R"("target_read_connections":2,"active_read_connections":1,"wal_bytes":"4096","checkpoint_busy":"0",)"
            R"("log_frames":"0","checkpointed_frames":"0","uncheckpointed_frames":"0","guard_state":"normal"}})");
}

TEST(WindowJSONTest, ProcessResourceWindowLeavesUnknownFreeSpaceOut) {
  processresources::Snapshot s;
  s.PeriodStartedAtMs = 1000;
  s.PeriodEndedAtMs = 31000;
  s.ProcessCPUTimeDeltaMs = 120;
  s.WallTimeDeltaMs = 30000;
  s.LogicalCPUCount = 8;
  s.TaskCount = 12;
  s.HeapAllocBytes = 1 << 20;
  s.HeapInuseBytes = 2 << 20;
  s.WatcherRegisteredCount = 40;
  s.WatcherAddFailuresDelta = 1;
  // The closing brace is left off so that the optional last key can be appended for the second
  // comparison.
  const std::string want_head =
      R"({"window_started_at_ms":"1000","window_ended_at_ms":"31000","process_cpu_time_delta_ms":"120",)"
      R"("wall_time_delta_ms":"30000","logical_cpu_count":8,"running_task_count":12,"heap_alloc_bytes":"1048576",)"
      R"("heap_inuse_bytes":"2097152","gc_pause_delta_ms":"0","gc_cycles_delta":"0","watcher_registered_count":"40",)"
      R"("watcher_add_failures_delta":"1")";
  EXPECT_EQ(base::MarshalJSON(*ProcessResourceWindowJSON(s)), want_head + "}");
  s.SyncRootAvailableBytes = 77;
  EXPECT_EQ(base::MarshalJSON(*ProcessResourceWindowJSON(s)), want_head + R"(,"sync_root_available_bytes":"77"})");
  // A period that starts at 0 counts as no window, so the helper returns nothing at all.
  s.PeriodStartedAtMs = 0;
  EXPECT_FALSE(ProcessResourceWindowJSON(s));
}

TEST(WindowJSONTest, RequestAndSyncWorkWindows) {
  windowmetrics::Snapshot w;
  w.StartedAtMs = 1;
  w.EndedAtMs = 2;
  // After the key come request count 3, error count 2, latency sum 40, latency maximum 30 and 900
  // bytes.
  w.Entries.push_back({{Target::kProxy, Operation::kUpload, Outcome::kRemote5xx}, 3, 2, 40, 30, 900});
  EXPECT_EQ(base::MarshalJSON(RequestMetricsJSON(w)),
            R"({"window_started_at_ms":"1","window_ended_at_ms":"2","metrics":[{"target":"proxy","operation":"upload",)"
            R"("outcome":"remote_5xx","request_count":"3","error_count":"2","latency_sum_ms":"40",)"
            R"("latency_max_ms":"30","transferred_bytes":"900"}]})");
  syncwork::Snapshot s;
  EXPECT_FALSE(SyncWorkMetricsJSON(s));
  s.PeriodStartedAtMs = 5;
  s.PeriodEndedAtMs = 9;
  // A period without work is still reported, with works as null rather than an empty list.
  EXPECT_EQ(base::MarshalJSON(*SyncWorkMetricsJSON(s)),
            R"({"period_started_at_ms":"5","period_ended_at_ms":"9","works":null})");
  s.Works.push_back({syncwork::Kind::kUpload, syncwork::Source::kDetector, 1, 1, 1, 0, 0, 0, 7, 7, 0});
  s.Works.push_back({syncwork::Kind::kScan, syncwork::Source::kWatcher, 2, 0, 0, 0, 0, 0, 0, 0, 1});
  base::ordered_json j = *SyncWorkMetricsJSON(s);
  ASSERT_EQ(j["works"].size(), 2u);
  // The rows come out in another order than they were pushed: the scan row is first with kind 1
  // and active 1, the upload row second with kind 3 and latency sum 7.
  EXPECT_EQ(j["works"][0]["kind"], 1);
  EXPECT_EQ(j["works"][0]["active"], 1);
  EXPECT_EQ(j["works"][1]["kind"], 3);
  EXPECT_EQ(j["works"][1]["latency_sum_ms"], "7");
}

// Sampler, runner and observers race while every third beat fails: the
// successful reports add up to exactly what was observed.
TEST_F(WindowsTest, SuccessfulReportsCountEveryObservationOnce) {
  std::atomic<int> seen{0};
  std::atomic<int64_t> reported{0};
  backend().Handle(std::string(fake_heartbeat::kHeartbeatPath), [&](const fake_backend::Recorded& req) {
    // Requests 3, 6, 9 and so on are refused before their counts are added, so a window that is
    // sent again is counted only when it is accepted.
    if (++seen % 3 == 0) return fake_backend::Answer::Status(500);
    if (req.json && req.json->contains("request_metrics")) {
      for (const auto& m : (*req.json)["request_metrics"]["metrics"]) {
        if (m["operation"] == "pull") reported += std::stoll(m["request_count"].get<std::string>());
      }
    }
    return server_.heartbeat().Heartbeat(req);
  });
  // A report the fake counted must reach the runner: no short time limit.
  ClientConfig cfg;
  cfg.Metrics = &rig_.metrics;
  client_ = MakeClient(std::move(cfg));
  rig_.Running("1");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread sampler([&, ctx = ctx] {
    // Sampling every millisecond makes the sampler compete with the beats for the same collector
    // state.
    RunRuntimeSnapshotSampler(ctx, &rig_.collector, std::chrono::milliseconds(1), base::SystemClock());
  });
  std::atomic<bool> observing{true};
  constexpr int kObservers = 8, kEach = 500;
  std::vector<std::thread> observers;
  for (int i = 0; i < kObservers; ++i) {
    observers.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) {
        rig_.metrics.Observe(Target::kLocal, Operation::kPull, Outcome::kSuccess, std::chrono::milliseconds(1), 0);
        if (n % 50 == 0) std::this_thread::yield();
      }
    });
  }
  std::thread beats([&] {
    while (observing.load()) runner_.Beat(base::Context::Background());
  });
  // The order matters: beats keep running until the last observer is done, and the sampler is
  // joined before the drain, which then has the collector to itself.
  for (std::thread& t : observers) t.join();
  observing = false;
  beats.join();
  cancel();
  sampler.join();
  // Drain: beat until a successful report carried no more pull counts.
  for (int i = 0; i < 20 && reported.load() < kObservers * kEach; ++i) {
    rig_.clock.Advance(std::chrono::seconds(30));
    ASSERT_FALSE(rig_.collector.RefreshObservabilitySnapshot(rig_.NowMs()));  // the sampler has stopped
    runner_.Beat(base::Context::Background());
  }
  // 8 observers with 500 observations each make 4000. A smaller sum means a lost window, a larger
  // one a window counted twice.
  EXPECT_EQ(reported.load(), kObservers * kEach);
}

}  // namespace
}  // namespace orveldrive::heartbeat
