/*
 * Runs the snapshot logger against a real ledger in a temporary directory, with the log captured
 * in memory and a fake clock standing at kNowMs. The fixture's helpers insert rows by SQL; a test
 * then checks the Snapshot that Build returns or the text that Log writes. The anomaly rules are
 * also tested alone, on counts made by hand. Two tests need a second thread: one holds the
 * database connection past a read deadline, the other runs the periodic loop while the test moves
 * the clock.
 */
#include "orvel-drive/client/core/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/failpoint.h"
#include "base/io.h"
#include "base/json.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/test_util.h"
#include "re2/re2.h"

namespace orveldrive::diagnostics {
namespace {

using namespace std::chrono_literals;
using store::testutil::MustExec;

// Queue ages in the tests are offsets from this instant: a row created at kNowMs - 700'000 is 700
// s old.
constexpr int64_t kNowMs = 1'700'000'000'000;

// The source file's own lookup is local to it and throws; this one gives an empty string for an
// unknown name.
std::string FindSQL(std::string_view name) {
  for (const Query& q : Queries())
    if (q.name == name) return q.sql;
  return "";
}

// Member order matters here: destruction runs in reverse, so the logger goes before the stats,
// database and clock it points at, and the database closes before its directory is removed.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::SetOutput(log_);
    db_ = store::testutil::MustOpen(dir_.File("core.db"));
    ASSERT_TRUE(db_);
    // The logger keeps the address of stats_, so a test can assign a working DAO to stats_
    // afterwards and this logger will use it.
    logger_ = std::make_unique<Logger>(db_.get(), &stats_, "0.2.13", "boot-1", "dev-1", clock_);
    logger_->Trigger = [this] { ++triggers_; };
  }
  // Takes this test's buffer out of the log again, so later output does not land in it.
  void TearDown() override { logs::SetOutput(nullptr); }

  // Writes through SQL(), while the logger reads through ReadSQL(), so rows have to be committed
  // before a snapshot can see them.
  void Exec(std::string_view sql, store::Args args) {
    store::Pool w = db_->SQL();
    MustExec(w, sql, args);
  }
  // The fixed times 1 and 2, the root /r and the name built from the id all reappear in
  // GoldenLine's expected text.
  void Bind(const std::string& v) {
    Exec(             "INSERT INTO volume_bindings(volume_id, volume_name, local_root, enabled, status, created_at, updated_at) "
             "VALUES (?, ?, '/r', 1, 'active', 1, 2)",
             {v, "vol" + v});
  }
  // first sets both seen times and thereby the row's place in the oldest-first results.
  // logical_path_hint is not set, so it reads back as null.
  void FailedScan(const std::string& v, const std::string& path, int64_t first, const std::string& error) {
    Exec(             "INSERT INTO pending_scans(volume_id, local_path, reason, status, first_seen_at, last_seen_at, "
             "scan_after_at, retry_count, error) VALUES (?, ?, 'fs_event', 'error', ?, ?, 0, 1, ?)",
             {v, path, first, first, error});
  }
  // id serves as both operation ids and as the path, and created as both times. The tests pass
  // 'pending' for a queued upload and 'error' for a failed one.
  void Upload(const std::string& v, const std::string& id, const std::string& state, int64_t created) {
    Exec(             "INSERT INTO pending_uploads(op_id, client_op_id, volume_id, op, kind, logical_path, state, "
             "retry_count, created_at, updated_at) VALUES (?, ?, ?, 'create', 'file', ?, ?, 0, ?, ?)",
             {id, id, v, "/" + id, state, created, created});
  }
  // The constants E_STUCK, k, 1 and 8 are matched literally in the expected row texts.
  void Stuck(const std::string& v, int64_t seq) {
    Exec(             "INSERT INTO stuck_changes(volume_id, seq, object_key, event_type, error_code, first_seen_at) "
             "VALUES (?, ?, 'k', 1, 'E_STUCK', 8)",
             {v, seq});
  }
  // The small ledger: failed scans only; a stuck change with scan errors;
  // an old pending upload; and a healthy volume whose upload is dated in
  // the future.
  void ThreeVolumes() {
    // Four volumes are bound; the three in the name are those that come out abnormal.
    for (const char* v : {"11", "22", "33", "44"}) Bind(v);
    // The marker's 19 characters and 2000 more make 2019, well past the cut at 1024. Its time,
    // 200, puts it after the next row's 100 although it is inserted first.
    FailedScan("11", "/r/a", 200, "scan_diagnostic_v1 " + std::string(2000, 'x'));
    FailedScan("11", "/r/b", 100, "open failed: permission denied");
    Stuck("22", 9);
    FailedScan("22", "/r/c", 50, "legacy");
    Upload("33", "u1", "pending", kNowMs - 700'000);
    Upload("44", "u2", "pending", kNowMs + 60'000);
  }
  // The result points into s and is valid only while s is alive and unchanged; null means the
  // volume was not reported.
  const VolumeSnapshot* Find(const Snapshot& s, const std::string& id) {
    for (const auto& v : s.AbnormalVolumes)
      if (v.VolumeID == id) return &v;
    return nullptr;
  }
  static std::set<std::string> Names(const VolumeSnapshot& v) {
    std::set<std::string> out;
    for (const auto& [k, _] : v.SQLiteRows) out.insert(k);
    return out;
  }

  std::shared_ptr<base::MemoryWriter> log_ = std::make_shared<base::MemoryWriter>();
  store::testutil::TempDir dir_;
  base::FakeClock clock_{base::FromUnixMillis(kNowMs)};
  std::unique_ptr<store::DB> db_;
  // Starts without a database; tests that read the ledger through logger_ assign a real DAO first.
  dao::RuntimeStatsDAO stats_{nullptr};
  std::unique_ptr<Logger> logger_;
  int triggers_ = 0;
};

// Opening a statement makes SQLite resolve its tables and columns, so a schema change that removes
// one of them fails here under the query's name.
TEST_F(SnapshotTest, EveryQueryPreparesAgainstTheSchema) {
  ASSERT_EQ(Queries().size(), 12u);
  std::set<std::string_view> names;
  for (const Query& q : Queries()) {
    names.insert(q.name);
    auto st = db_->ReadSQL().Query(q.sql, {"1", 20});
    EXPECT_TRUE(st.ok()) << q.name << ": " << (st.ok() ? "" : st.error().text());
  }
  EXPECT_EQ(names.size(), 12u);
  // The failed scans are read through their index.
  auto plan = db_->ReadSQL().Query("EXPLAIN QUERY PLAN " + FindSQL("failed_scans"), {"1", 20});
  ASSERT_TRUE(plan.ok());
  // Column 3 of a query plan row is its detail text, where SQLite names the index it uses.
  std::string details;
  while (plan->Step().value_or(false)) details += plan->Text(3) + "\n";
  EXPECT_NE(details.find("idx_pending_scans_volume_status_first_seen"), std::string::npos) << details;
}

TEST_F(SnapshotTest, ReasonsRowsAndOneTrigger) {
  stats_ = dao::RuntimeStatsDAO(db_.get());
  ThreeVolumes();
  auto snap = logger_->Build(runtimepolicy::Default());
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  EXPECT_EQ(snap->GeneratedAtMs, kNowMs);
  EXPECT_EQ(snap->Counts.VolumeCount, 4);
  ASSERT_EQ(snap->AbnormalVolumes.size(), 3u);

  const VolumeSnapshot* v11 = Find(*snap, "11");
  ASSERT_TRUE(v11);
  EXPECT_EQ(v11->ReasonCode, "scan_failed");
  EXPECT_EQ(Names(*v11), (std::set<std::string>{"failed_scans"}));
  const Rows& scans = *v11->SQLiteRows.at("failed_scans");
  ASSERT_EQ(scans.size(), 2u);  // oldest first
  // The row first seen at 100 comes first. Its text lacks the marker, so the fixed notice must
  // stand in for it.
  const base::json older = base::json::parse(scans[0]), newer = base::json::parse(scans[1]);
  EXPECT_EQ(older.at("error"), "[legacy diagnostic unavailable]");
  const std::string cut = newer.at("error");
  EXPECT_EQ(cut.size(), 1024u);
  EXPECT_EQ(cut.substr(0, 19), "scan_diagnostic_v1 ");
  EXPECT_EQ(newer.at("retry_count"), 1);
  EXPECT_EQ(newer.at("status"), "error");

  const VolumeSnapshot* v22 = Find(*snap, "22");
  ASSERT_TRUE(v22);
  // Volume 22 has a scan error too, but the stuck rule comes first. The nonzero scan error count
  // still brings in failed_scans, and the same row shows up under pending_scans, which does not
  // filter by status.
  EXPECT_EQ(v22->ReasonCode, "pull_stuck");
  // All 12 ran; the empty ones are left out.
  EXPECT_EQ(Names(*v22),
            (std::set<std::string>{"failed_scans", "pending_scans", "stuck_changes", "volume_bindings"}));
  const Rows& stuck = *v22->SQLiteRows.at("stuck_changes");
  // The SELECT lists seq first; the row has it last because members are sorted by name.
  EXPECT_EQ(stuck[0], R"({"error_code":"E_STUCK","event_type":1,"first_seen_at":8,"object_key":"k","seq":9})");
  EXPECT_EQ(base::json::parse(v22->SQLiteRows.at("pending_scans")->at(0)).at("logical_path_hint"), nullptr);

  const VolumeSnapshot* v33 = Find(*snap, "33");
  ASSERT_TRUE(v33);
  // The pending upload is 700 s old, past the default backlog threshold of 600 s.
  EXPECT_EQ(v33->ReasonCode, "queue_backlogged");
  // (a queued upload is also a history row)
  EXPECT_EQ(Names(*v33), (std::set<std::string>{"pending_uploads", "sync_history", "volume_bindings"}));

  EXPECT_FALSE(Find(*snap, "44"));  // an upload dated in the future has age 0

  // Build alone does not call Trigger, so the count comes from this call. Volumes 22 and 33 both
  // qualify, yet it must be called once.
  logger_->Log(runtimepolicy::Default());
  EXPECT_EQ(triggers_, 1);
  EXPECT_EQ(log_->Count("[core_runtime_snapshot] {"), 1u);
}

TEST_F(SnapshotTest, ScanFailuresAloneDoNotTrigger) {
  stats_ = dao::RuntimeStatsDAO(db_.get());
  Bind("11");
  FailedScan("11", "/r/a", 1, "x");
  logger_->Log(runtimepolicy::Default());
  EXPECT_EQ(triggers_, 0);
  // The log quotes its message, so each quote of the JSON appears with a backslash before it.
  EXPECT_EQ(log_->Count("\\\"reason_code\\\":\\\"scan_failed\\\""), 1u);
}

// Compares the whole line, so the order of members is checked along with the values. Volume 8 is
// healthy and shows only in the VolumeCount of 2.
TEST_F(SnapshotTest, GoldenLine) {
  stats_ = dao::RuntimeStatsDAO(db_.get());
  Bind("7");
  Stuck("7", 3);
  Bind("8");  // healthy
  logger_->Log(runtimepolicy::Default());
  std::vector<std::string> lines = log_->Lines("[core_runtime_snapshot]");
  ASSERT_EQ(lines.size(), 1u);
  std::string line = lines[0];
  // The time is replaced by a constant so that the rest can be compared exactly.
  RE2::GlobalReplace(&line, R"(^time=\S+ )", "time=T ");
  std::string json =
      R"({"core_version":"0.2.13","boot_id":"boot-1","device_id":"dev-1","generated_at_ms":1700000000000,)"
      R"("counts":{"VolumeCount":2,"PendingScanCount":0,"PendingUploadCount":0,"PendingApplyCount":0,)"
      R"("FileTooLargeCount":0,"ErrorFileCount":0},"abnormal_volumes":[{"volume_id":"7","reason_code":"pull_stuck",)"
      R"("sqlite_rows":{"stuck_changes":[{"error_code":"E_STUCK","event_type":1,"first_seen_at":8,"object_key":"k",)"
      R"("seq":3}],"volume_bindings":[{"created_at":1,"enabled":1,"local_root":"/r","rule_version":0,)"
      R"("status":"active","updated_at":2,"volume_id":"7","volume_name":"vol7","volume_prefix_path":""}]}}]})";
  std::string escaped;
  // Repeats the log's quoting of the message. The expected JSON has no backslashes or control
  // characters, so only quotes need it.
  for (char c : json) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  EXPECT_EQ(line, "time=T level=INFO msg=\"[core_runtime_snapshot] " + escaped + "\"");
  EXPECT_EQ(triggers_, 1);
}

TEST_F(SnapshotTest, NoAbnormalVolumeHasNoListAndNoTrigger) {
  stats_ = dao::RuntimeStatsDAO(db_.get());
  Bind("1");
  auto snap = logger_->Build(runtimepolicy::Default());
  ASSERT_TRUE(snap.ok());
  // Looks for the key itself, since an empty list would also be wrong here.
  EXPECT_EQ(Marshal(*snap).find("abnormal_volumes"), std::string::npos);
  logger_->Log(runtimepolicy::Default());
  EXPECT_EQ(triggers_, 0);
}

TEST_F(SnapshotTest, RowLimitAndRuleOrder) {
  stats_ = dao::RuntimeStatsDAO(db_.get());
  Bind("55");
  // 30 failed uploads exceed the failure threshold of 3, and together with the pending one they
  // exceed the largest row limit of 20, so the number of rows returned is the limit itself.
  for (int i = 0; i < 30; ++i) Upload("55", "e" + std::to_string(100 + i), "error", 1000 + i);
  Upload("55", "old", "pending", 1);  // old queues too: the failure rule comes first
  runtimepolicy::Policy p = runtimepolicy::Default();
  struct Case {
    int32_t limit;
    size_t rows;
  };
  for (Case c : {Case{0, 1}, Case{-5, 1}, Case{7, 7}, Case{20, 20}, Case{50, 20}}) {
    p.DiagnosticSnapshotRowLimit = c.limit;
    EXPECT_EQ(RowLimit(p), static_cast<int>(c.rows));
    auto snap = logger_->Build(p);
    ASSERT_TRUE(snap.ok()) << snap.error().text();
    ASSERT_EQ(snap->AbnormalVolumes.size(), 1u);
    EXPECT_EQ(snap->AbnormalVolumes[0].ReasonCode, "continuous_failure");
    // Counting the returned rows shows that the clamped value, and not the policy's raw one,
    // reached the SQL.
    EXPECT_EQ(snap->AbnormalVolumes[0].SQLiteRows.at("pending_uploads")->size(), c.rows) << c.limit;
  }
}

TEST(AnomalyReasonTest, Table) {
  runtimepolicy::Policy p = runtimepolicy::Default();  // backlog 600 s, scans 1800 s, failures 3
  const int64_t now = kNowMs;
  struct Case {
    std::string name;
    dao::VolumeRuntimeCounts v;
    std::string want;
  };
  // Starts from default counts and lets a case set only the fields it is about.
  auto counts = [](auto edit) {
    dao::VolumeRuntimeCounts v;
    edit(v);
    return v;
  };
  // Several cases sit right at an edge: 600'000 ms is 600 s and meets the threshold, while 599'999
  // ms rounds down to 599 s and does not. A scan waiting 900 s would be late by the upload rule
  // but is under its own 1800 s. An old time with a count of 0 must not matter.
  std::vector<Case> cases = {
      {"healthy", {}, ""},
      {"stuck", counts([](auto& v) { v.StuckChangeCount = 1; v.ErrorFileCount = 30; }), "pull_stuck"},
      {"failures at threshold", counts([](auto& v) { v.ErrorFileCount = 3; }), "continuous_failure"},
      {"failures below", counts([](auto& v) { v.ErrorFileCount = 2; }), ""},
      {"apply at threshold", counts([&](auto& v) { v.PendingApplyCount = 1; v.OldestApplyAtMs = now - 600'000; }),
       "queue_backlogged"},
      {"apply just below", counts([&](auto& v) { v.PendingApplyCount = 1; v.OldestApplyAtMs = now - 599'999; }), ""},
      {"upload old", counts([&](auto& v) { v.PendingUploadCount = 2; v.OldestUploadAtMs = now - 3'600'000; }),
       "queue_backlogged"},
      {"upload time 0", counts([&](auto& v) { v.PendingUploadCount = 2; v.OldestUploadAtMs = 0; }), ""},
      {"upload in the future", counts([&](auto& v) { v.PendingUploadCount = 2; v.OldestUploadAtMs = now + 1; }), ""},
      {"old time, empty queue", counts([&](auto& v) { v.OldestUploadAtMs = 1; }), ""},
      {"scan old", counts([&](auto& v) { v.PendingScanCount = 1; v.OldestScanAtMs = now - 1'800'000; }),
       "queue_backlogged"},
      {"scan under its own threshold", counts([&](auto& v) { v.PendingScanCount = 1; v.OldestScanAtMs = now - 900'000; }),
       ""},
      {"scan errors", counts([](auto& v) { v.ScanErrorCount = 1; v.ErrorFileCount = 1; }), "scan_failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnomalyReason(c.v, p, now), c.want) << c.name;
}

// The read deadline: a query that cannot get a connection before its
// deadline fails the snapshot with the deadline's error.
std::function<void()>* g_on_query = nullptr;
// A plain function cannot capture, so it reaches the test's lambda through the global pointer,
// which is null outside the test that sets it. Other failpoints are ignored.
void QueryHook(std::string_view name) {
  if (name == "diagnostics.query" && g_on_query) (*g_on_query)();
}

TEST_F(SnapshotTest, ReadPastTheDeadlineFailsWithTheTimeout) {
  stats_ = dao::RuntimeStatsDAO(db_.get());
  Bind("9");
  Stuck("9", 1);
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder;
  std::function<void()> on_query = [&] {
    // The hook runs at every query, but only the first one may start the holder; assigning over a
    // joinable std::thread would terminate the process.
    if (holder.joinable()) return;
    // Another task takes the only connection of the read side and keeps it.
    holder = std::thread([&] {
      auto tx = db_->SQL().Begin(base::Context::Background());
      ASSERT_TRUE(tx.ok());
      std::unique_lock lock(mu);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
    std::unique_lock lock(mu);
    // The query may go on only once the connection is taken, or it could get there first and
    // succeed.
    cv.wait(lock, [&] { return held; });
  };
  g_on_query = &on_query;
  base::SetFailpointHook(QueryHook);
  // The deadline runs on the logger's clock: a real one here.
  Logger real(db_.get(), &stats_, "0.2.13", "boot-1", "dev-1");
  // Short, so the test does not sit out the default 2 s.
  real.queryTimeout = 100ms;
  real.Log(runtimepolicy::Default());
  // Both are cleared before on_query goes out of scope, so no later query can call a dead lambda.
  base::SetFailpointHook(nullptr);
  g_on_query = nullptr;
  {
    // Log has returned by now, so the connection was held for the whole of its wait.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Joined before the assertions below, which can leave the test early: destroying a joinable
  // std::thread terminates the process, and the holder still uses mu and cv.
  if (holder.joinable()) holder.join();
  std::vector<std::string> lines = log_->Lines("[core_runtime_snapshot] build failed");
  ASSERT_EQ(lines.size(), 1u) << log_->Text();
  // A stuck volume's first query by name is audit_findings, so its name follows this prefix; the
  // deadline's text is checked separately below.
  EXPECT_NE(lines[0].find("core_version=0.2.13 boot_id=boot-1 device_id=dev-1 err=runtime snapshot "), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(": context deadline exceeded"), std::string::npos) << lines[0];
  EXPECT_EQ(log_->Count("[core_runtime_snapshot] {"), 0u);  // nothing partial
}

TEST_F(SnapshotTest, UnconfiguredAndNil) {
  // With both pointers null Build has to stop before it uses either of them.
  Logger bare(nullptr, nullptr, "v", "b", "d", clock_);
  auto snap = bare.Build(runtimepolicy::Default());
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error().text(), "runtime snapshot logger not configured");
  Log(nullptr, runtimepolicy::Default());
  EXPECT_EQ(log_->Count("[core_runtime_snapshot] logger is nil"), 1u);
  // The background context is never cancelled, so this returns only because the missing store is
  // checked before the loop.
  base::Error err = bare.Run(base::Context::Background(), nullptr);
  EXPECT_EQ(err.text(), "runtime snapshot policy store not configured");
}

TEST_F(SnapshotTest, RunLogsAtOnceOnEveryIntervalAndOnAPolicyChange) {
  stats_ = dao::RuntimeStatsDAO(db_.get());
  auto store = runtimepolicy::NewStore();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  // ctx comes from a structured binding, which lambdas could not capture directly before C++20,
  // hence the copy under the same name.
  std::thread loop([&, ctx = ctx] { result = logger_->Run(ctx, store.get()); });
  ASSERT_TRUE(log_->WaitFor("[core_runtime_snapshot] {", 1));
  // Run must be waiting on its timer before the clock moves. Advancing earlier would start the
  // interval from the new time, and the second line would not come.
  clock_.WaitForTimers(1);
  clock_.Advance(std::chrono::seconds(600));  // the default interval
  ASSERT_TRUE(log_->WaitFor("[core_runtime_snapshot] {", 2));
  clock_.WaitForTimers(1);
  runtimepolicy::Policy p = store->Get();
  p.ConfigVersion += 1;
  p.RuntimeSnapshotIntervalSeconds = 60;
  store->Set(p);
  ASSERT_TRUE(log_->WaitFor("[core_runtime_snapshot] {", 3));  // at once, no time passed
  clock_.WaitForTimers(1);
  // 60 s is enough only if Run read the policy again; with the old interval of 600 s the fourth
  // line would be missing.
  clock_.Advance(std::chrono::seconds(60));  // the new interval
  ASSERT_TRUE(log_->WaitFor("[core_runtime_snapshot] {", 4));
  cancel();
  // The join makes the loop thread's write to result visible here, so result must not be read
  // earlier.
  loop.join();
  EXPECT_TRUE(base::Is(result, base::Canceled)) << result.text();
}

}  // namespace
}  // namespace orveldrive::diagnostics
