/*
 * Runs Reporter against a fake backend, a fake clock and a captured log. A typical test calls
 * Make, Start and Report, lets Settle run out the debounce, and then reads the recorded requests
 * or waits for a log line. Run works on its own thread, so the tests wait for timers, requests or
 * log lines before they check. Tests that need a fixed queue report before Start or never start
 * the loop.
 */
#include "orvel-drive/client/core/coreevent/coreevent.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "orvel-drive/client/internal/backendreq/wire_constants.h"
#include "orvel-drive/client/internal/logs/logs.h"
#include "re2/re2.h"
#include "testing/fake_heartbeat/fake_heartbeat.h"

namespace orveldrive::coreevent {
namespace {

using namespace std::chrono_literals;
using base::json;
using fake_backend::Answer;
using fake_heartbeat::kEventsReportPath;

// Valid for any positive time; passing 0 gives a diagnostic that is refused for its time alone.
WorkerExitDiagnostic Exit(int64_t at = 5) { return {"worker_panic", "syncer", at}; }

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { logs::SetOutput(log_); }
  void TearDown() override {
    // The loop thread logs and uses reporter_, so it must have ended before the log output is
    // reset and the members are destroyed.
    Stop();
    logs::SetOutput(nullptr);
  }
  Reporter& Make(std::string cookie = "sid=1", Identity id = {"dev-1", "0.2.13", "boot-1"}) {
    // The extra slashes put the constructor's trimming to use in every test that sends.
    reporter_ = std::make_unique<Reporter>(server_.BaseURL() + "//", std::move(cookie), [id] { return id; }, nullptr,
                                           clock_);
    return *reporter_;
  }
  void Start() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The thread gets its own copy of the context, because the local one is gone when Start
    // returns.
    loop_ = std::thread([this, ctx = ctx] { reporter_->Run(ctx); });
  }
  void Stop() {
    if (cancel_) (*cancel_)();
    // A test may call Stop before TearDown does; the thread is then no longer joinable and the
    // second join is skipped.
    if (loop_.joinable()) loop_.join();
  }
  // Lets the debounce of a burst run out once the loop sleeps on it.
  void Settle() {
    clock_.WaitForTimers(1);
    // The clock has not moved since the last report, so one step of kDebounce lands exactly on its
    // deadline.
    clock_.Advance(kDebounce);
  }
  std::vector<fake_backend::Recorded> Requests(size_t n) {
    // A time-out is a non-fatal failure and the list comes back short, so tests that index into it
    // mostly assert its size first.
    EXPECT_TRUE(server_.backend().WaitForRequests(kEventsReportPath, n, 60s));
    return server_.backend().Requests(kEventsReportPath);
  }
  static std::vector<std::string> VolumeIDs(const fake_backend::Recorded& r) {
    std::vector<std::string> out;
    // An event without a volume id appears as an empty string, so positions still match the events
    // sent.
    for (const json& e : r.json->at("events")) out.push_back(e.value("volume_id", ""));
    return out;
  }

  std::shared_ptr<base::MemoryWriter> log_ = std::make_shared<base::MemoryWriter>();
  base::FakeClock clock_;
  fake_heartbeat::Server server_;
  // Declared after the clock and the server, so it is destroyed before them; it keeps a reference
  // to the clock.
  std::unique_ptr<Reporter> reporter_;
  std::optional<base::CancelFunc> cancel_;
  // Must be joined before the fixture goes away, as destroying a joinable std::thread ends the
  // process.
  std::thread loop_;
};

TEST_F(ReporterTest, OverflowKeepsTheNewestAndIsLoggedAfterTheBatch) {
  Reporter& r = Make();
  // The loop is not running yet, so nothing leaves the queue and exactly the first of the 201
  // events is pushed out.
  for (int i = 1; i <= 201; ++i) r.Report(kWorkerUnexpectedExit, std::to_string(i), i, Exit());
  EXPECT_EQ(r.Queued(), 200u);
  Start();
  Settle();
  // The 200 remaining events make four batches of 50.
  auto reqs = Requests(4);
  ASSERT_TRUE(log_->WaitFor("[coreevent] queue overflow dropped=1"));
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(VolumeIDs(reqs[0]).front(), "2");   // "1" was dropped
  EXPECT_EQ(VolumeIDs(reqs[3]).back(), "201");
  EXPECT_EQ(log_->Count("queue overflow"), 1u);  // the count went with the first batch
}

TEST_F(ReporterTest, BatchesOfFiftyInOrder) {
  Reporter& r = Make();
  for (int i = 1; i <= 120; ++i) r.Report("core_recovered", std::to_string(i), i, std::nullopt);
  Start();
  // One step of the clock is enough for all three batches, since the debounce applies once and
  // Flush then empties the queue.
  Settle();
  auto reqs = Requests(3);
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<std::string> all;
  std::vector<size_t> sizes;
  for (const auto& q : reqs) {
    auto ids = VolumeIDs(q);
    sizes.push_back(ids.size());
    all.insert(all.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
  // Joined in order of arrival, the batches must give 1 to 120 without a gap or a swap.
  for (int i = 1; i <= 120; ++i) EXPECT_EQ(all[i - 1], std::to_string(i));
  EXPECT_EQ(log_->Count("queue overflow"), 0u);
}

// Reports fall at 0, 50, 100 and 150 ms, so the deadline moves from 100 to 250 ms. The test looks
// at 249 ms, when nothing may have been sent, and then steps past 250 ms.
TEST_F(ReporterTest, EveryReportPostponesTheSend) {
  Reporter& r = Make();
  Start();
  const base::Time t0 = clock_.Now();
  r.Report("core_recovered", "1", 0, std::nullopt);
  // Makes sure the loop has taken up the first report and sleeps before the clock starts to move.
  clock_.WaitForTimers(1);
  for (int i = 2; i <= 4; ++i) {
    clock_.Advance(50ms);
    r.Report("core_recovered", std::to_string(i), 0, std::nullopt);
  }
  // Past the first report's deadline, short of the last one's: the loop
  // sleeps again without sending.
  clock_.Advance(50ms);
  clock_.WaitForTimers(1);
  clock_.Advance(49ms);
  clock_.WaitForTimers(1);
  EXPECT_TRUE(server_.backend().Requests(kEventsReportPath).empty());
  // The last report's deadline. A timer the loop armed while the clock
  // moved on in between fires up to one step later: step on past it.
  clock_.Advance(1ms);
  clock_.Advance(100ms);
  auto reqs = Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(VolumeIDs(reqs[0]), (std::vector<std::string>{"1", "2", "3", "4"}));
  // Time 0 is replaced by the time of the report.
  EXPECT_EQ(reqs[0].json->at("events")[0].at("occurred_at_ms"), std::to_string(base::UnixMillis(t0)));
  // The fourth report came after three steps of 50 ms, so its time shows that each event is
  // stamped when reported, not when sent.
  EXPECT_EQ(reqs[0].json->at("events")[3].at("occurred_at_ms"), std::to_string(base::UnixMillis(t0 + 150ms)));
}

TEST_F(ReporterTest, ValidationTable) {
  struct Case {
    std::string name, type, volume;
    std::optional<WorkerExitDiagnostic> diag;
    bool kept;
  };
  // The two lengths on either side of kMaxVolumeIDBytes.
  const std::string v32(32, '7'), v33(33, '7');
  // The rejected exits each break one condition and keep the rest valid, so a failing row points
  // at its own check. The id beyond int64 is the largest value, 9223372036854775807, plus one.
  const std::vector<Case> cases = {
      {"exit ok", "worker_unexpected_exit", "42", Exit(), true},
      {"exit signed id", "worker_unexpected_exit", "-7", Exit(), true},
      {"exit empty id", "worker_unexpected_exit", "", Exit(), false},
      {"exit non-decimal id", "worker_unexpected_exit", "4x2", Exit(), false},
      {"exit id beyond int64", "worker_unexpected_exit", "9223372036854775808", Exit(), false},
      {"exit without diagnostic", "worker_unexpected_exit", "42", std::nullopt, false},
      {"exit time 0", "worker_unexpected_exit", "42", Exit(0), false},
      {"exit code off the list", "worker_unexpected_exit", "42", WorkerExitDiagnostic{"boom", "syncer", 5}, false},
      {"exit stage off the list", "worker_unexpected_exit", "42", WorkerExitDiagnostic{"unknown", "nap", 5}, false},
      {"every listed code", "worker_unexpected_exit", "1", WorkerExitDiagnostic{"local_permission_denied", "reconcile", 1}, true},
      {"recovered 32 bytes", "core_recovered", v32, std::nullopt, true},
      {"recovered 33 bytes", "core_recovered", v33, std::nullopt, false},
      {"recovered empty id", "core_recovered", "", std::nullopt, true},
      {"storage with any diagnostic", "core_storage_unavailable", "x", WorkerExitDiagnostic{"a", "b", 0}, true},
      {"unknown type", "core_exploded", "1", std::nullopt, false},
  };
  for (const Case& c : cases) {
    Event e{c.type, c.volume, 1, c.diag};
    EXPECT_EQ(ValidEvent(e), c.kept) << c.name;
  }
  // Sends the same table through Report. No loop runs, so the queue length is the number of
  // accepted events, 6 of the 15.
  Reporter& r = Make();
  for (const Case& c : cases) r.Report(c.type, c.volume, 1, c.diag);
  size_t kept = 0;
  for (const Case& c : cases) kept += c.kept;
  EXPECT_EQ(r.Queued(), kept);
}

TEST_F(ReporterTest, GoldenBodyAndHeaders) {
  Reporter& r = Make("sid=abc");
  r.Report(kWorkerUnexpectedExit, "42", 1700000000123, WorkerExitDiagnostic{"remote_timeout", "pull", 1700000000100});
  r.Report("core_recovered", "", 1700000000200, std::nullopt);
  Start();
  Settle();
  auto reqs = Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  // Compares the exact bytes, so it fixes the key order, times written as strings, and the absence
  // of volume_id and diagnostic in the second event. The architecture comes from the build's
  // constant, while the system name is literal.
  EXPECT_EQ(reqs[0].body,
            R"({"device_id":"dev-1","client_version":"0.2.13","os":"darwin","arch":")" + std::string(backendreq::kWireArch) +
            R"(","boot_id":"boot-1",)"
            R"("events":[{"event_type":"worker_unexpected_exit","volume_id":"42","occurred_at_ms":"1700000000123",)"
            R"("diagnostic":{"worker_exit_code":"remote_timeout","worker_exit_stage":"pull",)"
            R"("worker_exited_at_ms":"1700000000100"}},)"
            R"({"event_type":"core_recovered","occurred_at_ms":"1700000000200"}]})");
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, kEventsReportPath);  // trailing "/" of the base URL cut
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Quon-Js-Conv"), "str");
  EXPECT_EQ(reqs[0].Header("Cookie"), "sid=abc");
  // Only the presence of the log id is checked, not its value.
  EXPECT_FALSE(reqs[0].Header("X-Kelvo-Logid").empty());
}

TEST_F(ReporterTest, CookieUpdatesAndEmptyCookie) {
  Reporter& r = Make("");
  Start();
  r.Report("core_recovered", "1", 1, std::nullopt);
  Settle();
  auto reqs = Requests(1);
  // An empty cookie must leave the header out altogether, not send it with an empty value.
  EXPECT_FALSE(reqs[0].HasHeader("Cookie"));
  // Updated before the second report, so the batch that carries that report must already use it.
  r.UpdateCookie("sid=new");
  r.Report("core_recovered", "2", 1, std::nullopt);
  Settle();
  reqs = Requests(2);
  EXPECT_EQ(reqs[1].Header("Cookie"), "sid=new");
}

TEST_F(ReporterTest, FailedBatchesAreLoggedAndLost) {
  // The answers cover the ways a reply can fail: a refusal inside a normal answer, an HTTP error
  // with and without a body, and a body that cannot be decoded. Each has its own log id, which
  // must turn up in the warning.
  struct Case {
    std::string name;
    Answer answer;
    std::string want;  // RE2 over the warning's error text
  };
  std::vector<Case> cases = {
      {"status code 5", Answer::BaseResp(5, "bad").WithHeader("X-Kelvo-Logid", "L1"),
       R"(err=core event rejected logid=L1"$)"},
      {"business code", Answer::Code(7, "no").WithHeader("X-Kelvo-Logid", "L2"), R"(err=core event rejected logid=L2"$)"},
      {"502 with 17 bytes", Answer::Raw("upstream is down!", 502).WithHeader("X-Kelvo-Logid", "L3"),
       R"(err=core event http 502 Bad Gateway logid=L3: response_body_bytes=17"$)"},
      {"503 without a body", Answer::Status(503).WithHeader("X-Kelvo-Logid", "L4"),
       R"(err=core event http 503 Service Unavailable logid=L4"$)"},
      {"empty 200 body", Answer::Raw("", 200).WithHeader("X-Kelvo-Logid", "L5"),
       R"(err=decode core event response logid=L5: .+")"},
  };
  Reporter& r = Make();
  Start();
  size_t n = 0;
  for (Case& c : cases) {
    server_.backend().Script(kEventsReportPath, std::move(c.answer));
    r.Report("core_recovered", "1", 1, std::nullopt);
    Settle();
    // Raised before the wait, so that WaitFor looks for the nth warning and is not satisfied by
    // one from an earlier case.
    ++n;
    ASSERT_TRUE(log_->WaitFor("[coreevent] dropped events count=1", n)) << c.name;
    std::vector<std::string> lines = log_->Lines("[coreevent] dropped events");
    ASSERT_EQ(lines.size(), n);
    EXPECT_TRUE(RE2::PartialMatch(lines.back(), c.want)) << c.name << ": " << lines.back();
  }
  // Failed events were not put back in the queue.
  EXPECT_EQ(r.Queued(), 0u);
  // A plain success afterwards logs nothing.
  r.Report("core_recovered", "1", 1, std::nullopt);
  Settle();
  // After five failed batches this waits for the sixth request, which has no scripted failure; the
  // number of warnings must stay at five.
  Requests(n + 1);
  EXPECT_EQ(log_->Count("[coreevent] dropped events"), n);
}

TEST_F(ReporterTest, MissingIdentityFailsTheBatch) {
  // The version is left blank: a single missing field has to fail the batch before a request goes
  // out.
  Reporter& r = Make("sid=1", Identity{"dev", "", "boot"});
  Start();
  r.Report("core_recovered", "1", 1, std::nullopt);
  Settle();
  ASSERT_TRUE(log_->WaitFor("[coreevent] dropped events count=1 err=core event identity unavailable"));
  EXPECT_TRUE(server_.backend().Requests(kEventsReportPath).empty());
}

TEST_F(ReporterTest, CancellationSendsNothingQueued) {
  Reporter& r = Make();
  Start();
  for (int i = 0; i < 3; ++i) r.Report("core_recovered", "1", 1, std::nullopt);
  // An armed timer shows that the loop is inside the debounce, so the cancellation hits that wait.
  // Run then returns before it takes a batch, and all three events stay queued.
  clock_.WaitForTimers(1);  // the loop waits out the burst
  Stop();
  EXPECT_EQ(r.Queued(), 3u);
  EXPECT_TRUE(server_.backend().Requests(kEventsReportPath).empty());
}

TEST(ReporterFree, AbsentReporterAndMissingConfiguration) {
  // Neither call has a result to check; the test passes if the null reporter is not dereferenced.
  Report(nullptr, "core_recovered", "", 1, std::nullopt);
  UpdateCookie(nullptr, "x");
  // No identity function, or no base URL: Run returns at once and the
  // events stay queued.
  Reporter no_identity("http://127.0.0.1:1", "", nullptr);
  Reporter no_url("", "", [] { return Identity{"d", "v", "b"}; });
  for (Reporter* r : {&no_identity, &no_url}) {
    r->Report("core_recovered", "", 1, std::nullopt);
    // Called on the test's own thread with a context that is never cancelled, so a Run that
    // entered its loop would hang the test.
    r->Run(base::Context::Background());
    EXPECT_EQ(r->Queued(), 1u);
  }
}

}  // namespace
}  // namespace orveldrive::coreevent
