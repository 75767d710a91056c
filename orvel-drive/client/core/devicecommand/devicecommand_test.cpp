/*
 * Drives the command manager through a real ledger database and a fake clock, and checks the
 * receipts in the stored row as well as those handed out by `Results`. The fixture opens a fresh
 * ledger for a test and builds managers whose handlers append to a shared list, so a test sees
 * what ran and in which order. `Receive` runs the batch in the calling thread, so a test can read
 * the outcome as soon as it returns. Restarts are played by building a second manager over the
 * same ledger, and ledger faults by renaming the table. The last tests cover the JSON forms,
 * concurrent reading and generated fuzz inputs.
 */
#include "orvel-drive/client/core/devicecommand/devicecommand.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "orvel-drive/client/internal/store/test_util.h"

// Defined in devicecommand_fuzz.cpp, which has to be linked into this test; the declaration must
// keep C linkage to match it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace orveldrive::devicecommand {
namespace {

using backendreq::kApplyLatencyProfileKind;
using backendreq::kRuntimeSnapshotKind;
using backendreq::kSyncPipelineProfileKind;
using backendreq::kTaskStackProfileKind;
using std::chrono::milliseconds;

// Also passed on through `.data()` as a C string, which works because the view covers a whole
// literal and the terminator follows it.
constexpr std::string_view kSnapshotPayload = R"({"schema_version":1})";
// The 5 seconds lie within the 1 to 60 a profile accepts; the snapshot kind refuses the same text
// because of its duration.
constexpr std::string_view kProfilePayload = R"({"schema_version":1,"duration_seconds":5})";

class DeviceCommandTest : public ::testing::Test {
 protected:
  // The log is redirected before the database is opened. A failed ASSERT here makes gtest skip the
  // test body, so tests may use `dao_` unchecked.
  void SetUp() override {
    logs::SetOutput(log_);
    db_ = store::testutil::MustOpen(dir_.File("ledger.db"));
    ASSERT_NE(db_, nullptr);
    dao_ = std::make_unique<dao::DeviceConfigDAO>(db_.get());
  }
  // The log output outlives the fixture object, so it is reset here and later tests do not write
  // into this test's `log_`.
  void TearDown() override { logs::SetOutput(nullptr); }

  int64_t Now() const { return base::UnixMillis(clock_.Now()); }
  // Milliseconds as decimal text, the form commands carry. It reads the clock at each call:
  // `At(60'000)` is "1765000060000" at first, and a later value once a test has advanced the
  // clock.
  std::string At(int64_t delta_ms) const { return std::to_string(Now() + delta_ms); }

  // A manager over the ledger whose handlers record what they ran; the
  // snapshot answers summary_.
  std::unique_ptr<Manager> NewManager(bool with_stack = false) {
    // The callbacks capture the fixture by pointer, so the manager must not be used after the
    // fixture is gone.
    auto m = std::make_unique<Manager>(
        dao_.get(),
        [this](const std::vector<int64_t>& targets) -> base::Result<Summary> {
          std::lock_guard lock(mu_);
          // The snapshot callback is not given the command id, so it records the number of
          // targets: a command without targets shows up as "snapshot:0".
          ran_.push_back("snapshot:" + std::to_string(targets.size()));
          if (fail_snapshot_) return base::NewError("boom");
          return summary_;
        },
        clock_);
    // Handlers do receive the command and record its id. The fixed summary appears in the receipt
    // as {"n":1}.
    auto record = [this](const base::Context&, const Command& c, const std::vector<int64_t>&) -> base::Result<Summary> {
      std::lock_guard lock(mu_);
      ran_.push_back(c.CommandID);
      return Summary{{"n", 1}};
    };
    m->Register(kApplyLatencyProfileKind, record);
    m->Register(kSyncPipelineProfileKind, record);
    // Left out by default, which is what makes the stack kind "unsupported" in the validation
    // table.
    if (with_stack) m->Register(kTaskStackProfileKind, record);
    return m;
  }

  // Valid for 60 seconds from the fake clock's present time. A test that advances the clock can
  // therefore let an already built command expire.
  Command Snap(std::string id) const {
    return Command{std::move(id), std::string(kRuntimeSnapshotKind), {}, At(0), At(60'000), std::string(kSnapshotPayload)};
  }

  // The receipts of the stored row.
  std::map<std::string, State> Stored() {
    // A missing row and a failed read both give an empty map, so a test expecting receipts must
    // check that they are there.
    auto row = dao_->Get(kStatesKey);
    if (!row.ok()) return {};
    auto states = DecodeStates(row->Value);
    // An undecodable row is reported as a failure here, not passed off as an empty ledger.
    EXPECT_TRUE(states.has_value()) << row->Value;
    return states.value_or(std::map<std::string, State>{});
  }
  std::vector<std::string> Ran() {
    // Returns a copy made under the lock that the handlers take when they append.
    std::lock_guard lock(mu_);
    return ran_;
  }
  void Exec(std::string_view sql) {
    auto r = db_->SQL().Exec(sql, {});
    // ASSERT leaves only this helper: the calling test is marked failed but goes on.
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  // A real ledger fault: the table is gone until RestoreTable.
  void BreakTable() { Exec("ALTER TABLE device_config RENAME TO device_config_away"); }
  // Renaming keeps the rows, so receipts stored before `BreakTable` can be read again afterwards.
  void RestoreTable() { Exec("ALTER TABLE device_config_away RENAME TO device_config"); }

  // Members are destroyed in reverse order: `dao_`, which holds a plain pointer to the database,
  // goes before `db_`, and `db_` before the directory with its file.
  store::testutil::TempDir dir_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<dao::DeviceConfigDAO> dao_;
  // Time moves only when a test advances it, so expiries and log times can be compared to the
  // exact millisecond.
  base::FakeClock clock_{base::FromUnixMillis(1'765'000'000'000)};
  std::shared_ptr<base::MemoryWriter> log_ = std::make_shared<base::MemoryWriter>();
  std::mutex mu_;
  std::vector<std::string> ran_;
  Summary summary_{{"volume_count", 2}};
  bool fail_snapshot_ = false;
};

// Sends every case to one manager, one command per batch. The clock stands still, so the times
// built into the table still hold when its last case runs.
TEST_F(DeviceCommandTest, ValidationTable) {
  // A summary with one key and the value 0 adds six bytes: two braces, two quotes, a colon and the
  // digit. 4090 + 6 = 4096 is exactly `kMaxSummaryBytes`; one more key byte gives 4097.
  const std::string k4090(4090, 'k');
  struct Case {
    std::string name;
    Command cmd;
    std::string status, code;
    // When a command is refused before its expiry is read, the receipt carries the receive time
    // instead, hence 0: "issue 1 ms further" has an expiry 400'000 ahead, yet its receipt stores
    // now. An expiry that was read is kept even if it is refused, as with 1'800'001.
    int64_t expiry_delta = 60'000;  // of the stored receipt, from now
    Summary summary = {{"volume_count", 2}};
  };
  // Starts from a valid snapshot command and spoils one part of it; the loop below fills in the
  // id.
  auto snap = [&](auto&& edit) {
    Command c = Snap("");
    edit(c);
    return c;
  };
  auto prof = [&](std::string_view kind, std::vector<std::string> targets, std::string payload = std::string(kProfilePayload)) {
    return Command{"", std::string(kind), std::move(targets), At(0), At(60'000), std::move(payload)};
  };
  // The ids "1" to "21" are valid and distinct, so only their number can be refused. Without the
  // last one they are exactly `kMaxTargets`.
  const std::vector<std::string> t21 = [] {
    std::vector<std::string> v;
    for (int i = 1; i <= 21; ++i) v.push_back(std::to_string(i));
    return v;
  }();
  // Cases at a limit come in pairs: 300'000 ms ahead is accepted as issue time and 300'001 is not.
  // Cases with two faults fix the order of the checks: expiry before an unknown kind, payload
  // before the number of targets, and targets from left to right, so {"5","5","x"} is a duplicate.
  // An expiry equal to now counts as expired.
  std::vector<Case> cases = {
      {"plain", Snap(""), "succeeded", "ok"},
      {"issue 5 min ahead", snap([&](Command& c) { c.IssuedAtMs = At(300'000); c.ExpiresAtMs = At(400'000); }), "succeeded", "ok", 400'000},
      {"issue 1 ms further", snap([&](Command& c) { c.IssuedAtMs = At(300'001); c.ExpiresAtMs = At(400'000); }), "failed", "invalid_issued_at", 0},
      {"issue leading zero", snap([&](Command& c) { c.IssuedAtMs = "0" + At(0); }), "failed", "invalid_issued_at", 0},
      {"issue plus sign", snap([&](Command& c) { c.IssuedAtMs = "+" + At(0); }), "failed", "invalid_issued_at", 0},
      {"issue in the past", snap([&](Command& c) { c.IssuedAtMs = "0"; }), "succeeded", "ok"},
      {"expiry 30 min ahead", snap([&](Command& c) { c.ExpiresAtMs = At(1'800'000); }), "succeeded", "ok", 1'800'000},
      {"expiry 1 ms further", snap([&](Command& c) { c.ExpiresAtMs = At(1'800'001); }), "failed", "invalid_expiry", 1'800'001},
      {"expiry blank", snap([&](Command& c) { c.ExpiresAtMs = At(60'000) + " "; }), "failed", "invalid_expiry", 0},
      {"expiry now", snap([&](Command& c) { c.ExpiresAtMs = At(0); }), "expired", "expired", 0},
      {"expiry before issue", snap([&](Command& c) { c.IssuedAtMs = At(2000); c.ExpiresAtMs = At(1000); }), "failed", "invalid_expiry", 1000},
      {"unknown kind expired", snap([&](Command& c) { c.Kind = "collect_x"; c.ExpiresAtMs = At(-1); }), "expired", "expired", -1},
      {"unknown kind", snap([&](Command& c) { c.Kind = "collect_x"; }), "unsupported", "unsupported_kind"},
      {"no stack handler", snap([&](Command& c) { c.Kind = std::string(kTaskStackProfileKind); }), "unsupported", "unsupported_kind"},
      {"empty id", snap([&](Command& c) { c.CommandID = "-"; }), "failed", "invalid_command", 0},
      {"kind of 65 bytes", snap([&](Command& c) { c.Kind = std::string(65, 'k'); }), "failed", "invalid_command", 0},
      {"payload of 4097 bytes", snap([&](Command& c) { c.PayloadJSON = std::string(4097, ' '); }), "failed", "invalid_command", 0},
      {"empty payload", snap([&](Command& c) { c.PayloadJSON = ""; }), "failed", "invalid_payload"},
      {"empty profile payload", prof(kApplyLatencyProfileKind, {"1"}, ""), "failed", "invalid_payload"},
      {"unknown member", snap([&](Command& c) { c.PayloadJSON = R"({"schema_version":1,"x":0})"; }), "failed", "invalid_payload"},
      {"schema 2", snap([&](Command& c) { c.PayloadJSON = R"({"schema_version":2})"; }), "failed", "invalid_payload"},
      {"schema as text", snap([&](Command& c) { c.PayloadJSON = R"({"schema_version":"1"})"; }), "failed", "invalid_payload"},
      {"second value", snap([&](Command& c) { c.PayloadJSON = R"({"schema_version":1} {})"; }), "failed", "invalid_payload"},
      {"trailing blanks", snap([&](Command& c) { c.PayloadJSON = "{\"schema_version\":1}\n "; }), "succeeded", "ok"},
      {"snapshot with duration", snap([&](Command& c) { c.PayloadJSON = std::string(kProfilePayload); }), "failed", "invalid_payload"},
      {"profile 60 s", prof(kApplyLatencyProfileKind, {"7"}, R"({"schema_version":1,"duration_seconds":60})"), "succeeded", "ok"},
      {"profile 61 s", prof(kApplyLatencyProfileKind, {"7"}, R"({"schema_version":1,"duration_seconds":61})"), "failed", "invalid_payload"},
      {"profile 0 s", prof(kSyncPipelineProfileKind, {"7"}, kSnapshotPayload.data()), "failed", "invalid_payload"},
      {"bad payload, 21 targets", prof(kSyncPipelineProfileKind, t21, R"({"schema_version":3})"), "failed", "invalid_payload"},
      {"21 targets", prof(kSyncPipelineProfileKind, t21), "failed", "too_many_target_volumes"},
      {"20 targets", prof(kSyncPipelineProfileKind, {t21.begin(), t21.end() - 1}), "succeeded", "ok"},
      {"target 0", prof(kSyncPipelineProfileKind, {"3", "0"}), "failed", "invalid_target_volume"},
      {"target leading zero", prof(kSyncPipelineProfileKind, {"042"}), "failed", "invalid_target_volume"},
      {"target not a number", prof(kSyncPipelineProfileKind, {"x"}), "failed", "invalid_target_volume"},
      {"target twice", prof(kSyncPipelineProfileKind, {"5", "5"}), "failed", "duplicate_target_volume"},
      {"duplicate before bad", prof(kSyncPipelineProfileKind, {"5", "5", "x"}), "failed", "duplicate_target_volume"},
      {"apply with two", prof(kApplyLatencyProfileKind, {"5", "6"}), "failed", "invalid_target_volume"},
      {"pipeline with none", prof(kSyncPipelineProfileKind, {}), "failed", "invalid_target_volume"},
      {"summary of 4096 bytes", Snap(""), "succeeded", "ok", 60'000, {{k4090, 0}}},
      {"summary of 4097 bytes", Snap(""), "failed", "summary_invalid", 60'000, {{k4090 + "k", 0}}},
  };
  auto m = NewManager();
  ASSERT_FALSE(m->Load());
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "-" marks the case that wants an empty id. The others each get a new id, because an id with
    // a finished receipt would not run again.
    std::string id = c.cmd.CommandID == "-" ? "" : "c" + std::to_string(++n);
    c.cmd.CommandID = id;
    // Must be set before `Receive`, during which the snapshot callback reads it.
    summary_ = c.summary;
    m->Receive(base::Context::Background(), {c.cmd});
    if (id.empty()) {
      // Stored under the empty id.
    }
    // Reads the stored row because `Results` returns at most 20 receipts and the table has more
    // cases than that.
    auto stored = Stored();
    // Checked first because `stored[id]` would insert an empty receipt for a missing id.
    ASSERT_TRUE(stored.contains(id));
    const State& s = stored[id];
    EXPECT_EQ(s.Result.Status, c.status);
    EXPECT_EQ(s.Result.ResultCode, c.code);
    EXPECT_EQ(s.ExpiresAtMs, Now() + c.expiry_delta);
    // Log times exist only where a run was begun. A refused command has none, while
    // "summary_invalid" has them because its handler ran and only the answer was too long.
    EXPECT_EQ(s.Result.LogSinceMs.empty(), c.status == "failed" && c.code != "summary_invalid" ||
                                               c.status == "unsupported" || c.status == "expired");
  }
}

TEST_F(DeviceCommandTest, RunsAndReportsInOrder) {
  auto m = NewManager();
  ASSERT_FALSE(m->Load());
  std::vector<Command> batch;
  for (int i = 0; i < 25; ++i) {
    // The numbers all have three digits, so the byte order of the ids is also the order of the
    // batch.
    Command c{"p" + std::to_string(100 + i), std::string(kSyncPipelineProfileKind), {"9"}, At(0), At(60'000 + i),
              std::string(kProfilePayload)};
    batch.push_back(c);
  }
  // The repeat takes up one of the 20 places: p100 twice and p101 to p118 fill them, so p119 is
  // entry 21 and is not looked at.
  batch.insert(batch.begin() + 1, batch[0]);  // the same id twice runs once
  m->Receive(base::Context::Background(), batch);
  std::vector<std::string> want;
  for (int i = 0; i < 19; ++i) want.push_back("p" + std::to_string(100 + i));
  EXPECT_EQ(Ran(), want);  // 20 considered, one of them the repeat
  EXPECT_EQ(Stored().size(), 19u);
  EXPECT_EQ(Stored().count("p119"), 0u);

  // Finished receipts of every kind keep their ids from running again.
  m->Receive(base::Context::Background(), batch);
  // Finished commands still count towards the 20, so sending the same batch again does not bring
  // p119 in either.
  EXPECT_EQ(Ran().size(), 19u);

  auto r = m->Results();
  ASSERT_EQ(r.size(), 19u);
  // Start and end of the log window are equal because the clock does not move while the handler
  // runs.
  EXPECT_EQ(r[0], (Result{"p100", "succeeded", "ok", R"({"n":1})", At(0), At(0)}));
  EXPECT_EQ(log_->Lines("[device-command]").size(), 19u);
  // The log text holds the message with its quotes escaped, so a backslash is expected before each
  // of them.
  EXPECT_NE(log_->Text().find("[device-command] command_id=\\\"p100\\\" kind=\\\"collect_sync_pipeline_profile\\\" "
                              "status=\\\"succeeded\\\" result_code=\\\"ok\\\" log_since_ms=" + At(0) +
                              " log_until_ms=" + At(0)),
            std::string::npos)
      << log_->Text();
}

TEST_F(DeviceCommandTest, ResultsHoldTheLatestTwentyByID) {
  std::map<std::string, State> states;
  // Expiries fall as the ids rise; z0 and z1 tie with the 20th.
  for (int i = 0; i < 23; ++i) {
    // r10 expires 100 seconds from now and each later id one second sooner, so r29, the 20th, has
    // 81 seconds left.
    std::string id = "r" + std::to_string(10 + i);
    states[id] = State{Result{id, "succeeded", "ok"}, Now() + 100'000 - i * 1000};
  }
  states["z0"] = State{Result{"z0", "expired", "expired"}, Now() + 100'000 - 19 * 1000};
  // a0, r29 and z0 all have 81 seconds left and compete for the one place after r10 to r28. The
  // smallest id, a0, wins it.
  states["a0"] = State{Result{"a0", "expired", "expired"}, Now() + 100'000 - 19 * 1000};
  ASSERT_FALSE(dao_->Set({std::string(kStatesKey), EncodeStates(states), Now()}));
  auto m = NewManager();
  EXPECT_TRUE(m->Results().empty());  // nothing before the first load
  ASSERT_FALSE(m->Load());
  auto r = m->Results();
  std::vector<std::string> ids;
  for (const Result& x : r) ids.push_back(x.CommandID);
  // The chosen receipts are ordered by id, so a0 comes first although none of the others expires
  // sooner.
  std::vector<std::string> want = {"a0"};
  for (int i = 0; i < 19; ++i) want.push_back("r" + std::to_string(10 + i));
  EXPECT_EQ(ids, want);
}

TEST_F(DeviceCommandTest, AcceptedReceiptSurvivesARestart) {
  Command in_time = Snap("s1");
  Command late = Snap("s2");
  late.ExpiresAtMs = At(10'000);
  {
    auto first = NewManager();
    ASSERT_FALSE(first->Load());
    // The context has ended before `Receive` is called: both receipts are still written, but no
    // handler is started.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();  // the process stops between the receipt and the run
    first->Receive(ctx, {in_time, late});
  }
  EXPECT_TRUE(Ran().empty());
  // The second manager shares nothing with the first but the ledger, so what it reports was read
  // from the stored row.
  auto second = NewManager();
  ASSERT_FALSE(second->Load());
  auto r = second->Results();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Status, "accepted");
  EXPECT_EQ(r[0].ResultCode, "accepted");
  EXPECT_EQ(r[1].Status, "accepted");

  second->Receive(base::Context::Background(), {in_time});
  EXPECT_EQ(Ran(), std::vector<std::string>{"snapshot:0"});
  // Brings the clock exactly to the expiry of s2, which is already too late to run.
  clock_.Advance(milliseconds(10'000));
  second->Receive(base::Context::Background(), {late});
  EXPECT_EQ(Ran().size(), 1u);
  auto stored = Stored();
  EXPECT_EQ(stored["s1"].Result.Status, "succeeded");
  EXPECT_EQ(stored["s1"].Result.SummaryJSON, R"({"volume_count":2})");
  // The stored "accepted" receipt is replaced by an expired one without log times, since no run
  // was begun.
  EXPECT_EQ(stored["s2"], (State{Result{"s2", "expired", "expired"}, Now()}));
}

TEST_F(DeviceCommandTest, SaveFailureRunsNothing) {
  auto m = NewManager();
  ASSERT_FALSE(m->Load());
  BreakTable();
  m->Receive(base::Context::Background(), {Snap("a")});
  // Receipts are saved before anything runs; without a saved receipt a restart could run the
  // command a second time.
  EXPECT_TRUE(Ran().empty());
  // A receipt that could not be saved is not kept in memory either, so the backend is not told of
  // an acceptance the ledger lacks.
  EXPECT_TRUE(m->Results().empty());
  RestoreTable();
  // The failed attempt leaves no trace, and the same id is taken as new.
  m->Receive(base::Context::Background(), {Snap("a")});
  EXPECT_EQ(Ran().size(), 1u);
  EXPECT_EQ(Stored()["a"].Result.Status, "succeeded");
}

// A failed first read must not count as a read: the next batch would run
// finished commands again and its save would drop their receipts.
TEST_F(DeviceCommandTest, FailedLoadIsRetriedAndNeverSavedOver) {
  std::map<std::string, State> states{{"done", State{Result{"done", "succeeded", "ok", "{}"}, Now() + 60'000}}};
  ASSERT_FALSE(dao_->Set({std::string(kStatesKey), EncodeStates(states), Now()}));
  auto m = NewManager();
  BreakTable();
  EXPECT_TRUE(m->Load());
  m->Receive(base::Context::Background(), {Snap("done"), Snap("new")});
  EXPECT_TRUE(Ran().empty());  // the batch is dropped while unread
  RestoreTable();
  // No second `Load` is called here: `Receive` retries the read itself before it looks at the
  // batch.
  m->Receive(base::Context::Background(), {Snap("done"), Snap("new")});
  // One run for two commands; the stored receipts below show that it was "new", with "done" left
  // as it was.
  EXPECT_EQ(Ran(), std::vector<std::string>{"snapshot:0"});
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored["done"], states["done"]);
  EXPECT_EQ(stored["new"].Result.Status, "succeeded");
}

TEST_F(DeviceCommandTest, LoadPrunesAndForgivesABadRow) {
  ASSERT_FALSE(dao_->Set({std::string(kStatesKey), "{not json", Now()}));
  auto m = NewManager();
  // A row that cannot be decoded counts as no receipts and gives no error, unlike a row that
  // cannot be read.
  EXPECT_FALSE(m->Load());
  EXPECT_TRUE(m->Results().empty());

  // Receipts are kept for 3'600'000 ms after expiry, that value included: "edge" stays and "old",
  // one millisecond past it, goes.
  std::map<std::string, State> states{
      {"old", State{Result{"old", "succeeded", "ok"}, Now() - 3'600'001}},
      {"edge", State{Result{"edge", "succeeded", "ok"}, Now() - 3'600'000}},
  };
  ASSERT_FALSE(dao_->Set({std::string(kStatesKey), EncodeStates(states), Now()}));
  auto fresh = NewManager();
  EXPECT_FALSE(fresh->Load());
  // Reading the row itself shows that `Load` also saved the pruned set.
  auto stored = Stored();
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored.contains("edge"));
  // A pruned id is a new command again; by now it has expired.
  Command again = Snap("old");
  // The issue time stays at now and so lies after the expiry, yet the verdict is "expired": a
  // passed expiry is checked before the order of the two times.
  again.ExpiresAtMs = At(-3'600'001);
  fresh->Receive(base::Context::Background(), {again});
  EXPECT_EQ(Stored()["old"].Result.Status, "expired");
}

TEST_F(DeviceCommandTest, ExpiresWhileWaitingAndEndsAtShutdown) {
  auto m = std::make_unique<Manager>(dao_.get(), nullptr, clock_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  m->Register(kApplyLatencyProfileKind,
              [&](const base::Context&, const Command&, const std::vector<int64_t>&) -> base::Result<Summary> {
                // Moves the time past the 20 seconds of "b", which is valid when received but has
                // expired when its turn comes.
                clock_.Advance(milliseconds(30'000));  // a long profile
                return Summary{};
              });
  // `cancel` is a structured binding and is captured by name, as some compilers do not capture
  // those through a plain [&].
  m->Register(kSyncPipelineProfileKind,
              [&, &cancel = cancel](const base::Context& c, const Command&,
                                    const std::vector<int64_t>&) -> base::Result<Summary> {
                cancel();
                // The context has already ended, so the sleep returns its error at once instead of
                // waiting an hour, and the handler passes it on.
                BASE_RETURN_IF_ERROR(base::Sleep(c, std::chrono::hours(1)));
                return Summary{};
              });
  Command first{"a", std::string(kApplyLatencyProfileKind), {"1"}, At(0), At(60'000), std::string(kProfilePayload)};
  Command waits{"b", std::string(kApplyLatencyProfileKind), {"1"}, At(0), At(20'000), std::string(kProfilePayload)};
  Command cut{"c", std::string(kSyncPipelineProfileKind), {"1"}, At(0), At(60'000), std::string(kProfilePayload)};
  Command after{"d", std::string(kApplyLatencyProfileKind), {"1"}, At(0), At(60'000), std::string(kProfilePayload)};
  const std::string start = At(0);
  m->Receive(ctx, {first, waits, cut, after});
  auto stored = Stored();
  EXPECT_EQ(stored["a"].Result.Status, "succeeded");
  // The log times are those of the turn "b" was given, 30 seconds after the batch arrived; a
  // command already expired on arrival has none.
  EXPECT_EQ(stored["b"].Result, (Result{"b", "expired", "expired", "", At(0), At(0)}));
  EXPECT_NE(stored["b"].Result.LogSinceMs, start);
  EXPECT_EQ(stored["c"].Result.Status, "failed");
  EXPECT_EQ(stored["c"].Result.ResultCode, "collection_failed");
  EXPECT_EQ(stored["d"].Result.Status, "accepted");  // not started: runs on redelivery
  // The snapshot kind has no callback here.
  m->Receive(base::Context::Background(), {Snap("s")});
  EXPECT_EQ(Stored()["s"].Result.Status, "unsupported");
  // Redelivered in time, the unfinished one runs now.
  m->Receive(base::Context::Background(), {after});
  // "d" starts 30 seconds into its 60, and its handler moves the clock right to the expiry. It
  // still succeeds, because the expiry limits the start of a run and not its end.
  EXPECT_EQ(Stored()["d"].Result.Status, "succeeded");
}

TEST_F(DeviceCommandTest, MissingManagerAndMemoryOnly) {
  EXPECT_FALSE(Load(nullptr));
  EXPECT_TRUE(Results(nullptr).empty());
  // Without a DAO the receipts live in this manager only and are lost with it.
  Manager m(nullptr, [](const std::vector<int64_t>&) -> base::Result<Summary> { return Summary{}; }, clock_);
  EXPECT_FALSE(m.Load());
  m.Receive(base::Context::Background(), {Snap("x")});
  ASSERT_EQ(m.Results().size(), 1u);
  // An empty summary is still written as an object, so a successful run can be told from a receipt
  // without a summary.
  EXPECT_EQ(m.Results()[0].SummaryJSON, "{}");
}

TEST(DeviceCommandWireTest, JSONForms) {
  // Empty targets and an empty payload are left out of the JSON, while the four other members are
  // written.
  Command c{"id", "k", {}, "1", "2", ""};
  EXPECT_EQ(base::MarshalJSON(ToJSON(c)), R"({"command_id":"id","kind":"k","issued_at_ms":"1","expires_at_ms":"2"})");
  c.TargetVolumeIDs = {"3"};
  c.PayloadJSON = "{}";
  EXPECT_EQ(base::MarshalJSON(ToJSON(c)),
            R"({"command_id":"id","kind":"k","target_volume_ids":["3"],"issued_at_ms":"1","expires_at_ms":"2","payload_json":"{}"})");
  auto back = CommandFromJSON(ToJSON(c));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
  // Times travel as text in a command, so a JSON number is an error and is not converted.
  EXPECT_FALSE(CommandFromJSON(base::ordered_json::parse(R"({"issued_at_ms":1})")).ok());
  EXPECT_EQ(base::MarshalJSON(ToJSON(Result{"id", "accepted"})), R"({"command_id":"id","status":"accepted"})");
  // Listed with b first to show that the stored text follows the byte order of the ids.
  std::map<std::string, State> s{{"b", {Result{"b", "failed", "x"}, 5}}, {"a", {Result{"a", "expired"}, 7}}};
  EXPECT_EQ(EncodeStates(s), R"({"a":{"result":{"command_id":"a","status":"expired"},"expires_at_ms":7},)"
                             R"("b":{"result":{"command_id":"b","status":"failed","result_code":"x"},"expires_at_ms":5}})");
  // In the stored row the expiry is a number, the reverse of the command form, and text in its
  // place makes the whole row undecodable.
  EXPECT_FALSE(DecodeStates(R"({"a":{"expires_at_ms":"7"}})").has_value());
  EXPECT_FALSE(DecodeStates("[]").has_value());
}

// Racing batches and reports on one manager (the heartbeat task reads
// results while a batch runs).
TEST_F(DeviceCommandTest, ResultsWhileABatchRuns) {
  auto m = NewManager();
  ASSERT_FALSE(m->Load());
  std::atomic<bool> done{false};
  // No ASSERT may stand between here and the join: leaving the test with the thread still joinable
  // would end the process.
  std::thread reader([&] {
    while (!done.load()) (void)m->Results();
  });
  std::vector<Command> batch;
  for (int i = 0; i < 20; ++i) batch.push_back(Snap("q" + std::to_string(i)));
  m->Receive(base::Context::Background(), batch);
  done = true;
  reader.join();
  // 20 is both the batch limit and the report limit, so no receipt is missing from either side.
  EXPECT_EQ(m->Results().size(), 20u);
}

TEST(DeviceCommandFuzzTest, GeneratedCorpus) {
  // Fragments of both JSON forms, along with numbers at and beyond their limits and a byte that is
  // not valid UTF-8. The two long times are the fixed present of the fuzz entry point and one
  // minute later, so a command put together from them can pass validation.
  static const std::string pieces[] = {
      "{", "}", "[", "]", ",", ":", "\"", "null", "1", "0", "-1", "01", "9223372036854775807", "1e3", "1.5",
      "\"command_id\"", "\"kind\"", "\"issued_at_ms\"", "\"expires_at_ms\"", "\"payload_json\"",
      "\"target_volume_ids\"", "\"result\"", "\"status\"", "\"collect_runtime_snapshot\"", "\"1700000000000\"",
      "\"1700000060000\"", "\"{\\\"schema_version\\\":1}\"", " ", "\\u0000", "\xC3\xA9", "\xFF"};
  // The fixed seed makes the engine give the same numbers on each run, so a failing input comes up
  // again with the same standard library.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> len(0, 30);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    for (int j = len(rng); j > 0; --j) input += pieces[pick(rng)];
    // A violated check prints the input and aborts the whole test process; it does not show up as
    // an ordinary gtest failure.
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  // Random fragments seldom form a whole document, so a valid command and a stored row with a null
  // member are fed in directly.
  const std::string seeds[] = {
      R"({"command_id":"a","kind":"collect_runtime_snapshot","issued_at_ms":"1700000000000","expires_at_ms":"1700000060000","payload_json":"{\"schema_version\":1}"})",
      R"({"a":{"result":{"command_id":"a","status":"accepted"},"expires_at_ms":1},"b":null})",
  };
  for (const std::string& s : seeds) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace
}  // namespace orveldrive::devicecommand
