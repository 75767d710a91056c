/*
 * Tests the collectors against a real ledger in a temporary directory, with the log captured in
 * memory and time driven by a fake clock. The pure helpers are checked through tables of input and
 * expected output. For the pipeline profile, a second thread runs the collector until it sleeps;
 * the test then changes the ledger or the registry inside the window and advances the clock.
 * Returned summaries and log lines are checked separately, since the log carries many keys that
 * the receipt leaves out.
 */
#include "orvel-drive/client/cmd/orveldrive-core/diagnostic_collectors.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/io.h"
#include "orvel-drive/client/internal/backendreq/wire_constants.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/test_util.h"

namespace orveldrive::corecmd {
namespace {

using namespace std::chrono_literals;
using store::testutil::MustExec;
using Summary = devicecommand::Summary;

const std::string kCount(backendreq::kTaskStackCountKey);
const std::string kBytes(backendreq::kTaskStackBytesKey);
const std::string kTruncated(backendreq::kTaskStackTruncatedKey);

// Points the log output at a fresh in-memory writer for each test and detaches it afterwards, so
// that one test does not read another's lines.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { logs::SetOutput(log_); }
  void TearDown() override { logs::SetOutput(nullptr); }
  std::shared_ptr<base::MemoryWriter> log_ = std::make_shared<base::MemoryWriter>();
};

TEST(BoundedProfileWriterTest, KeepsTheFirst512KiBAndTakesEverything) {
  BoundedProfileWriter w;
  const std::string chunk(100'000, 'a');
  // Five pieces make 500,000 bytes and leave room for 24,288; the sixth is cut there, giving
  // 524,288.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(w.Write(chunk));
  EXPECT_TRUE(w.truncated());
  EXPECT_EQ(w.text().size(), 524'288u);
  EXPECT_FALSE(w.Write("more"));  // nothing left: still no error
  EXPECT_EQ(w.text().size(), 524'288u);

  BoundedProfileWriter exact;
  EXPECT_FALSE(exact.Write(std::string(524'288, 'b')));
  EXPECT_FALSE(exact.truncated());
  // An empty write into a full buffer loses nothing, so it must not set the flag.
  EXPECT_FALSE(exact.Write(""));
  EXPECT_FALSE(exact.truncated());
}

TEST(MarshalDiagnosticSummaryTest, Table) {
  struct Case {
    Summary in;
    std::string want;
  };
  // The cases cover the empty map, keys given out of order, and a key that needs escaping together
  // with the largest 64-bit value, which a conversion to floating point would round.
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{{"b", 2}, {"a", -1}}, R"({"a":-1,"b":2})"},
      {{{"say \"hi\"", 9'223'372'036'854'775'807}}, R"({"say \"hi\"":9223372036854775807})"},
  };
  for (const Case& c : cases) EXPECT_EQ(MarshalDiagnosticSummary(c.in), c.want);
}

using TaskStackTest = LogTest;

TEST_F(TaskStackTest, ALargeDumpIsCutWithoutError) {
  auto dump = [](base::Writer& out) -> base::Error {
    // 700 pieces of 1 KiB are offered. The first 512 fill the buffer exactly and the 513th is the
    // one that marks the cut. Each write must still report success, or this loop would stop early
    // and never reach the late failure.
    for (int i = 0; i < 700; ++i) BASE_RETURN_IF_ERROR(out.Write(std::string(1024, 'x')));
    return base::NewError("late failure");  // after the cut: not reported
  };
  auto got = CollectTaskStackProfile(dump, [] { return 42; });
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (Summary{{kCount, 42}, {kBytes, 524'288}, {kTruncated, 1}}));
  std::vector<std::string> lines = log_->Lines("[device-command-task-stack-profile] ");
  ASSERT_EQ(lines.size(), 1u);
  // The log tag contains no x, so the count measures kept dump text and shows that the line was
  // not shortened again by logging.
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), 'x'), 524'288);
}

TEST_F(TaskStackTest, AnUncutDumpErrorFailsTheCommand) {
  // Some text arrives before the failure, yet nothing is cut, so the error must win over the
  // partial summary.
  auto dump = [](base::Writer& out) -> base::Error {
    (void)out.Write("partial\n");
    return base::NewError("no thread list");
  };
  auto got = CollectTaskStackProfile(dump, [] { return 3; });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "no thread list");
}

// Runs with both defaults: this process is captured and its threads are counted. The calling
// thread is inside the collector during the capture, so the function's own name must appear in the
// dump.
TEST_F(TaskStackTest, TheRealDumpOfThisProcess) {
  auto got = CollectTaskStackProfile();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_GE(got->at(kCount), 1);
  EXPECT_GT(got->at(kBytes), 0);
  EXPECT_FALSE(got->contains(kTruncated));
  std::vector<std::string> lines = log_->Lines("[device-command-task-stack-profile] tasks: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("CollectTaskStackProfile"), std::string::npos);
}

TEST(SQLiteTopTest, OrderTiesAndCandidates) {
  struct Case {
    std::string name;
    Summary profile;
    Summary want;
  };
  // Writes the three keys that the ranking reads for one caller.
  auto caller = [](Summary& s, const std::string& name, int64_t count, int64_t wait, int64_t exec) {
    s["sqlite_profile_" + name + "_count"] = count;
    s["sqlite_profile_" + name + "_pool_wait_p95_ms"] = wait;
    s["sqlite_profile_" + name + "_execute_p95_ms"] = exec;
  };
  std::vector<Case> cases;
  {
    // history_trim leads on wait (50) despite a single call. The other three tie on wait 10 and
    // execution 5; count 9 puts two of them ahead of transaction with 4, which falls to fourth
    // place and out of the result.
    Case c{"wait, then execution, then count, then name"};
    caller(c.profile, "transaction", 4, 10, 5);
    caller(c.profile, "scan_list_due", 9, 10, 5);   // same wait and time, higher count
    caller(c.profile, "history_trim", 1, 50, 1);    // highest wait
    caller(c.profile, "upload_list_due", 9, 10, 5);  // ties scan_list_due: later name
    c.want = {{"sqlite_profile_top1_caller", 8},  {"sqlite_profile_top1_wait_p95_ms", 50},
              {"sqlite_profile_top1_execute_p95_ms", 1}, {"sqlite_profile_top1_count", 1},
              {"sqlite_profile_top2_caller", 9},  {"sqlite_profile_top2_wait_p95_ms", 10},
              {"sqlite_profile_top2_execute_p95_ms", 5}, {"sqlite_profile_top2_count", 9},
              {"sqlite_profile_top3_caller", 10}, {"sqlite_profile_top3_wait_p95_ms", 10},
              {"sqlite_profile_top3_execute_p95_ms", 5}, {"sqlite_profile_top3_count", 9}};
    cases.push_back(c);
  }
  {
    // volume_root_get has the longest times but a count of 0, and the error key is no caller, so
    // two candidates remain. An unknown name keeps its place in the ranking and merely reports
    // code 0.
    Case c{"two callers: no third place; errors and idle callers are no candidates"};
    caller(c.profile, "transaction", 2, 1, 1);
    caller(c.profile, "some_new_caller", 1, 0, 0);  // an unknown name has code 0
    caller(c.profile, "volume_root_get", 0, 99, 99);
    c.profile["sqlite_profile_scan_list_due_error_count"] = 7;
    c.want = {{"sqlite_profile_top1_caller", 16}, {"sqlite_profile_top1_wait_p95_ms", 1},
              {"sqlite_profile_top1_execute_p95_ms", 1}, {"sqlite_profile_top1_count", 2},
              {"sqlite_profile_top2_caller", 0}, {"sqlite_profile_top2_wait_p95_ms", 0},
              {"sqlite_profile_top2_execute_p95_ms", 0}, {"sqlite_profile_top2_count", 1}};
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    Summary out;
    AppendPipelineProfileSQLiteTop(out, c.profile);
    EXPECT_EQ(out, c.want) << c.name;
  }
  // The first and last table entries pin the numbering at both ends, so an insertion or removal
  // shows up here.
  EXPECT_EQ(SQLiteCallerCode("pull_persist_batch"), 1);
  EXPECT_EQ(SQLiteCallerCode("volume_root_get"), 23);
  EXPECT_EQ(SQLiteCallerCode("unknown"), 0);
}

// Opens a ledger with volumes 7 and 8, each bound and holding one pending scan. With 7 as the
// target, the rows of 8 show whether the filter works.
class PipelineProfileTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    db_ = store::testutil::MustOpen(dir_.File("ledger.db"));
    ASSERT_NE(db_, nullptr);
    for (const char* v : {"7", "8"}) {
      Exec(
          "INSERT INTO volume_bindings(volume_id, volume_name, local_root, enabled, status, created_at, updated_at) "
          "VALUES (?, ?, '/r', 1, 'active', 1, 1)",
          {v, v});
    }
    Scan("7", "/r/a");
    Scan("8", "/r/b");  // not a target
  }
  void Exec(std::string_view sql, store::Args args = {}) {
    store::Pool w = db_->SQL();
    MustExec(w, sql, args);
  }
  // Adds one pending row, which raises the volume's scan queue count by one. Paths differ between
  // calls so that each stands for a separate scan.
  void Scan(const std::string& v, const std::string& path) {
    Exec(
        "INSERT INTO pending_scans(volume_id, local_path, reason, status, first_seen_at, last_seen_at, scan_after_at) "
        "VALUES (?, ?, 'fs_event', 'pending', 1, 1, 0)",
        {v, path});
  }
  // Runs the profile of targets over 1 s; during runs inside the window.
  base::Result<Summary> Profile(const std::vector<int64_t>& targets, const std::function<void()>& during = nullptr) {
    std::optional<base::Result<Summary>> got;
    // The collector blocks in its sleep until the fake clock moves, so it needs a thread of its
    // own.
    std::thread t([&] {
      got = CollectSyncPipelineProfile(db_.get(), &registry_, base::Context::Background(), "cmd-1", targets, 1s,
                                       clock_);
    });
    // A waiting timer proves that the first readings are taken and the caller profile is open.
    // Without this wait, during could run too early and its changes would land in the "before"
    // figures.
    clock_.WaitForTimers(1);
    if (during) during();
    clock_.Advance(1s);
    t.join();
    return *got;
  }

  // Members are destroyed in reverse order: the registry goes before the clock it was built with,
  // and the database before its directory.
  store::testutil::TempDir dir_;
  std::unique_ptr<store::DB> db_;
  base::FakeClock clock_;
  syncwork::Registry registry_{clock_};
};

TEST_F(PipelineProfileTest, InvalidRequestsFailBeforeAnythingIsMeasured) {
  struct Case {
    std::string name;
    bool db, registry;
    std::vector<int64_t> targets;
    base::Duration d;
  };
  // One more than the limit of 20. In each case below a single argument is invalid and the rest
  // would pass, so the refusal can be put down to that argument.
  std::vector<int64_t> many(21);
  for (int i = 0; i < 21; ++i) many[i] = i + 1;
  const std::vector<Case> cases = {
      {"no targets", true, true, {}, 1s},   {"21 targets", true, true, many, 1s},
      {"0 s", true, true, {7}, 0s},         {"61 s", true, true, {7}, 61s},
      {"no ledger", false, true, {7}, 1s},  {"no registry", true, false, {7}, 1s},
  };
  for (const Case& c : cases) {
    auto got = CollectSyncPipelineProfile(c.db ? db_.get() : nullptr, c.registry ? &registry_ : nullptr,
                                          base::Context::Background(), "c", c.targets, c.d, clock_);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), "invalid sync pipeline profile request") << c.name;
  }
  // No timer was created, so none of the calls got as far as the sleep.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  // No caller profile was left open.
  auto finish = db_->BeginSQLiteCallerProfile({7});
  ASSERT_TRUE(finish.ok()) << finish.error().text();
  (void)(*finish)();
  EXPECT_EQ(log_->Count("[device-command-sync-pipeline-profile]"), 0u);
}

// The open profile covers volume 8 and the request asks for 7, which shows that the ledger allows
// one caller profile at a time whatever its volumes.
TEST_F(PipelineProfileTest, AnotherActiveProfileEndsItBeforeTheWait) {
  auto other = db_->BeginSQLiteCallerProfile({8});
  ASSERT_TRUE(other.ok());
  auto got = CollectSyncPipelineProfile(db_.get(), &registry_, base::Context::Background(), "c", {7}, 1s, clock_);
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  (void)(*other)();
}

TEST_F(PipelineProfileTest, TheWindowsSummaryAndItsLogLine) {
  // State before the window: two uploads running and one scan already finished. The scan's success
  // must cancel out in the difference.
  std::shared_ptr<syncwork::Tracker> t7 = registry_.For("7");
  syncwork::Finish a = t7->Start(syncwork::Kind::kUpload, syncwork::Source::kConsumer);
  syncwork::Finish b = t7->Start(syncwork::Kind::kUpload, syncwork::Source::kConsumer);
  syncwork::Finish s = t7->Start(syncwork::Kind::kScan, syncwork::Source::kWatcher);
  s(syncwork::Outcome::kSucceeded);
  auto got = Profile({7}, [&] {
    a(syncwork::Outcome::kSucceeded);  // one of the two active uploads ends in the window
    // A second pending scan for volume 7 moves its queue from 1 to 2 between the two readings.
    Scan("7", "/r/c");
    base::Error err = db_->WithTxProfiledForVolume(store::SQLiteCaller::kTransaction, "7", [](store::Tx& tx) {
      return tx.Exec("UPDATE volume_bindings SET updated_at = 5 WHERE volume_id = '7'").error();
    });
    EXPECT_FALSE(err) << err.text();
  });
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->size(), 10u);
  EXPECT_EQ(got->at("pipeline_target_volume_count"), 1);
  EXPECT_EQ(got->at("pipeline_scan_queue_before"), 1);  // volume 8 is not counted
  EXPECT_EQ(got->at("pipeline_scan_queue_after"), 2);
  EXPECT_EQ(got->at("pipeline_upload_queue_before"), 0);
  EXPECT_EQ(got->at("pipeline_apply_queue_after"), 0);
  EXPECT_EQ(got->at("sqlite_profile_transaction_count"), 1);
  EXPECT_TRUE(got->contains("sqlite_profile_transaction_wait_ms"));
  EXPECT_TRUE(got->contains("sqlite_profile_transaction_hold_ms"));

  std::vector<std::string> lines = log_->Lines("[device-command-sync-pipeline-profile] ");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // The expected text has backslashes before its quotes because the captured line holds the
  // message in escaped form.
  EXPECT_NE(line.find(R"(command_id=\"cmd-1\" duration_ms=1000 summary={)"), std::string::npos) << line;
  // Uploads started stay at 2, so the growth is 0; one success gives 1 - 0 = 1; one upload is
  // still active. The finished scan gives 1 - 1 = 0. Code 16 is the transaction made inside the
  // window.
  for (const char* want : {R"(\"pipeline_upload_active\":1,)", R"(\"pipeline_upload_succeeded\":1,)",
                           R"(\"pipeline_upload_started\":0,)", R"(\"pipeline_scan_succeeded\":0,)",
                           R"(\"sqlite_profile_transaction_count\":1,)", R"(\"sqlite_profile_top1_caller\":16,)",
                           R"(\"sqlite_pool_read_target\":0,)"}) {
    EXPECT_NE(line.find(want), std::string::npos) << want << " in " << line;
  }
  // No log observation before the window: no log deltas.
  EXPECT_EQ(line.find("sqlite_wal_bytes_delta"), std::string::npos);
  // The second upload is held open until here so that the active level reads 1 at the end of the
  // window.
  b(syncwork::Outcome::kSucceeded);
}

// With two targets, the one pending scan of each volume adds up to 2. The transaction keys must be
// present as zeros, not missing.
TEST_F(PipelineProfileTest, WithoutTransactionsTheThreeKeysAreZero) {
  auto got = Profile({7, 8});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->size(), 10u);
  EXPECT_EQ(got->at("pipeline_target_volume_count"), 2);
  EXPECT_EQ(got->at("pipeline_scan_queue_before"), 2);
  for (const char* k :
       {"sqlite_profile_transaction_count", "sqlite_profile_transaction_wait_ms", "sqlite_profile_transaction_hold_ms"}) {
    EXPECT_EQ(got->at(k), 0) << k;
  }
}

TEST_F(PipelineProfileTest, LogDeltasOnlyBetweenTwoGoodObservations) {
  struct Case {
    std::string name;
    store::SQLiteWALSnapshot before, after;
    bool deltas;
  };
  // Frames are a tenth of the bytes, so going from 100 to 300 bytes gives deltas of 200 and 20.
  auto wal = [](int64_t at, int64_t bytes, std::string reason) {
    store::SQLiteWALSnapshot s;
    s.ObservedAtMs = at;
    s.WALBytes = bytes;
    s.UncheckpointedFrames = bytes / 10;
    s.GuardState = "normal";
    s.GuardReason = std::move(reason);
    return s;
  };
  // Each failing case breaks one condition for the deltas: a failed reading on either side, no
  // observation time before the window, or two readings with the same time.
  const std::vector<Case> cases = {
      {"two good observations", wal(1, 100, ""), wal(2, 300, ""), true},
      {"failed before", wal(1, 100, "observe_failed"), wal(2, 300, ""), false},
      {"failed after", wal(1, 100, ""), wal(2, 300, "observe_failed"), false},
      {"none before", wal(0, 0, ""), wal(2, 300, ""), false},
      {"not later", wal(2, 100, ""), wal(2, 300, ""), false},
  };
  for (const Case& c : cases) {
    // A new writer for each case keeps an earlier case's deltas from matching in the search below.
    log_ = std::make_shared<base::MemoryWriter>();
    logs::SetOutput(log_);
    // The first state is recorded before the collector starts and the second inside its window, so
    // they become its two readings.
    db_->RecordSQLiteWAL(c.before);
    auto got = Profile({7}, [&] { db_->RecordSQLiteWAL(c.after); });
    ASSERT_TRUE(got.ok()) << c.name;
    const std::string line = log_->Text();
    EXPECT_EQ(line.find(R"(\"sqlite_wal_bytes_delta\":200,)") != std::string::npos, c.deltas) << c.name << line;
    // The closing brace belongs to the match: this key is the last in byte order, so nothing
    // follows it in the summary.
    EXPECT_EQ(line.find(R"(\"sqlite_wal_uncheckpointed_frames_delta\":20})") != std::string::npos, c.deltas) << c.name;
    // The guard state is reported from the later reading whether or not deltas are.
    EXPECT_NE(line.find(R"(\"sqlite_wal_guard_state\":1,)"), std::string::npos) << c.name;
  }
}

TEST_F(PipelineProfileTest, CancellationClosesTheProfile) {
  // The clock is never advanced, so cancelling is what ends the 60-second window, itself the
  // longest one allowed.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<Summary>> got;
  std::thread t([&, ctx = ctx] { got = CollectSyncPipelineProfile(db_.get(), &registry_, ctx, "c", {7}, 60s, clock_); });
  clock_.WaitForTimers(1);
  cancel();
  t.join();
  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(base::Is(got->error(), base::Canceled));
  // Since a second open profile would be refused, opening one here proves that the cancelled run
  // closed its own.
  auto again = db_->BeginSQLiteCallerProfile({7});
  EXPECT_TRUE(again.ok());
  if (again.ok()) (void)(*again)();
}

}  // namespace
}  // namespace orveldrive::corecmd
