/*
 * Runs the syncer on a tracking clock that the tests advance by hand and compares the virtual
 * times of its stage calls with exact schedules. The fixture starts Run on a thread of its own,
 * and scripts shared by the fake stages hold the answers to give and the calls seen. A test
 * usually builds a script, passes it to Start, then calls Drive, which moves the clock to each
 * expected call and lets hooks post wakes in between. Time may advance only while the watched loop
 * sleeps, because a timer armed after the jump would count from the later time. The last tests
 * need no running loop and check the poll schedule, the defaults of New and the no-op stages
 * directly.
 */
#include "orvel-drive/client/core/syncer/syncer.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/panic.h"
#include "orvel-drive/client/core/syncer/syncer_test_util.h"

namespace orveldrive::syncer {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::PlainStage;
using testing::ReportingStage;
using testing::Script;
using testing::ScriptedPuller;
using testing::ScopedLogCapture;
using testing::TrackingClock;

// Shared by all failing answers; its text reappears in the WARN line that the pull backoff test
// counts.
const base::Error kBoom = base::NewError("boom");
// The pull time limit of these tests: no wait of a loop lasts this long.
constexpr base::Duration kPullTimeout = 33s;

std::vector<base::Duration> Ms(const std::vector<int64_t>& ms) {
  std::vector<base::Duration> out;
  for (int64_t m : ms) out.push_back(std::chrono::milliseconds(m));
  return out;
}

// Owns one syncer, its clock and the thread inside Run. A test calls Start at most once; Stop may
// be called again, since the destructor always does.
class SyncerTest : public ::testing::Test {
 protected:
  // The pull time limit is armed on the same clock as the loop waits, so it is set apart here. The
  // value must differ from every delay a test waits for or counts; the nearest is the 30 s tick of
  // the connectivity test.
  SyncerTest() { clock_.Ignore(kPullTimeout); }
  // Joins the thread before any member goes away: destroying a joinable std::thread terminates the
  // process, and Run still uses the clock and the syncer.
  ~SyncerTest() override { Stop(); }

  // Starts a syncer whose stages are idle unless given.
  void Start(Stages stages, Config cfg = {}) {
    // The fallback stages report through scripts held by the fixture, so a test can still count
    // the passes of loops it did not configure. An absent puller stays null and becomes the no-op
    // puller in New.
    if (!stages.Apply) stages.Apply = std::make_shared<ReportingStage>(idle_apply_);
    if (!stages.Detect) stages.Detect = std::make_shared<ReportingStage>(idle_detect_);
    if (!stages.Upload) stages.Upload = std::make_shared<ReportingStage>(idle_upload_);
    if (cfg.VolumeID.empty()) cfg.VolumeID = "v1";
    // Overrides whatever the test put in cfg, because the clock was told to ignore exactly this
    // duration.
    cfg.PullTimeout = kPullTimeout;
    auto s = Syncer::New(std::move(cfg), std::move(stages), nullptr, &clock_);
    // A failed assertion leaves only Start, not the test. The thread is then never created, and
    // Stop returns the empty error.
    ASSERT_TRUE(s.ok()) << s.error().text();
    syncer_ = std::move(*s);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The context is copied into the closure because the local one ends with Start while Run goes
    // on.
    runner_ = std::thread([this, ctx = ctx] {
      run_err_ = syncer_->Run(ctx);
      // Fires after run_err_ is stored, so a test can wait for Run to return by itself before it
      // calls Stop.
      done_.Fire();
    });
  }
  // Cancels and joins on the first call, and later calls return the stored error. Reading run_err_
  // is sound only after the join, which orders it after the write on the runner thread. If Run has
  // already crashed, the cancel changes nothing and the crash error is returned.
  base::Error Stop() {
    if (!runner_.joinable()) return run_err_;
    cancel_();
    runner_.join();
    return run_err_;
  }

  // Drives the clock until script has seen one call per expected offset:
  // never past an expected call, and just short of it first, so that a call
  // made too early shows in its recorded time. after[i] runs once call i
  // has been made and its loop sleeps again. Checks that no further call
  // follows before the loop sleeps again.
  // loop names the loop's thread before the script has seen a call.
  void Drive(Script& s, const std::vector<int64_t>& expect_ms,
             const std::map<size_t, std::function<void(std::thread::id)>>& after = {},
             std::thread::id loop = {}) {
    // The script knows its thread only once it has been called. A loop whose first call comes
    // after a wait, such as the pull loop, must therefore be named by the caller; batch loops call
    // their stage at 0 ms and need no name.
    auto thread = [&] { return s.Calls() > 0 ? s.Thread() : loop; };
    for (size_t i = 1; i <= expect_ms.size(); ++i) {
      const base::Duration target = std::chrono::milliseconds(expect_ms[i - 1]);
      while (s.Calls() < i) {
        // Once the clock stands at the target, no further advance is allowed and the call must
        // come by itself. This also covers several calls at one offset, as in 0, 0, 0, 1000.
        if (clock_.Elapsed() >= target) {
          ASSERT_TRUE(s.WaitCalls(i)) << "call " << i << " due at " << expect_ms[i - 1] << " ms never came; now "
                                      << clock_.Elapsed().count() / 1000000 << " ms; timers armed by the loop: "
                                      << DescribeTimers(s.Thread());
          break;
        }
        // Waits until the loop has armed its timer, or until the call has come after all.
        // Advancing earlier would make the loop arm its timer from the later time and shift every
        // following call.
        ASSERT_TRUE(clock_.WaitAsleep(thread(), [&] { return s.Calls() >= i; }));
        if (s.Calls() >= i) break;
        // With the clock at 0 and a call due at 1000 ms, the first jump goes to 999 ms and the
        // second adds 1 ms. A timer that fires at 600 ms is thus recorded at 999 ms at the latest
        // and fails the comparison, where a single jump would have recorded 1000 ms and hidden it.
        base::Duration left = target - clock_.Elapsed();
        clock_.Advance(left > 1ms ? left - 1ms : left);
      }
      // Hooks are keyed by the number of the call, counted from 1. The clock stands still while a
      // hook runs, so wakes posted there carry the time of that call.
      if (auto it = after.find(i); it != after.end()) {
        ASSERT_TRUE(clock_.WaitAsleep(s.Thread(), [] { return false; }));
        it->second(s.Thread());
      }
    }
    // Lets the loop settle before the comparison, so that an extra pass run without a wait appears
    // in the list and fails it.
    ASSERT_TRUE(clock_.WaitAsleep(s.Thread(), [] { return false; }));
    EXPECT_EQ(s.CallTimes(), Ms(expect_ms));
  }

  // Lists the delays the loop armed, for the failure message of Drive. The counts are in
  // nanoseconds, hence the division.
  std::string DescribeTimers(std::thread::id thread) {
    std::string out;
    for (base::Duration d : clock_.Delays(thread)) out += std::to_string(d.count() / 1000000) + "ms ";
    return out;
  }

  // Declared before the scripts and the syncer so that it is destroyed after them; the syncer
  // keeps only a reference to its clock.
  TrackingClock clock_;
  std::shared_ptr<Script> idle_apply_ = std::make_shared<Script>(clock_);
  std::shared_ptr<Script> idle_detect_ = std::make_shared<Script>(clock_);
  std::shared_ptr<Script> idle_upload_ = std::make_shared<Script>(clock_);
  std::unique_ptr<Syncer> syncer_;
  base::CancelFunc cancel_;
  std::thread runner_;
  base::Error run_err_;
  base::DoneSignal done_;
};

// The order must match the name table in LoopCaseName, which is indexed by the numeric value.
enum class LoopKind { kApply, kDetect, kUpload };

// What the test does once the loop sleeps after a given call.
enum class Act { kNotify, kNotifyTaken, kNotify1000 };

// One behaviour, run against each of the three batch loops. The two offset lists differ only where
// a wake cuts a wait short, because then the upload loop still has to fill its 100 ms.
struct LoopCase {
  const char* name;
  std::vector<Answer> answers;
  bool plain;  // the stage has no reporting operation
  std::map<size_t, std::vector<Act>> after;
  std::vector<int64_t> batch_ms;   // call offsets of the downlink and scan loops
  std::vector<int64_t> upload_ms;  // the same for the upload loop and its 100 ms floor
};

const BatchResult kMoreProgress{true, true};

// Calls beyond the listed answers get an empty result, so the loop then waits its second. Example
// for a wake after an error: the pass at 0 fails and the wake posted during the error wait is not
// heard, so the next pass comes at 1000. That pass succeeds, the pending wake ends the following
// wait at once, and the batch loops run again at 1000 and the upload loop at 1100. With no wake
// left, the last pass follows 1 s later, at 2000 or 2100.
const LoopCase kLoopCases[] = {
    {"more and progress run the next batch at once", {{kMoreProgress}, {kMoreProgress}}, false, {}, {0, 0, 0, 1000},
     {0, 0, 0, 1000}},
    {"more without progress waits", {{{true, false}}}, false, {}, {0, 1000}, {0, 1000}},
    {"progress without more waits", {{{false, true}}}, false, {}, {0, 1000}, {0, 1000}},
    {"an error waits although more and progress", {{kMoreProgress, kBoom}}, false, {}, {0, 1000}, {0, 1000}},
    {"a wake ends the idle wait", {}, false, {{1, {Act::kNotifyTaken}}}, {0, 0, 1000}, {0, 100, 1100}},
    {"a wake after an error waits the full second and stays pending",
     {{{}, kBoom}},
     false,
     {{1, {Act::kNotify}}},
     {0, 1000, 1000, 2000},
     {0, 1000, 1100, 2100}},
    {"1000 notifications between two passes give one extra pass",
     {{{}, kBoom}},
     false,
     {{1, {Act::kNotify1000}}},
     {0, 1000, 1000, 2000},
     {0, 1000, 1100, 2100}},
    {"a stage without the reporting operation runs once per wake or second",
     {{kMoreProgress}, {kMoreProgress}},
     true,
     {{1, {Act::kNotifyTaken}}},
     {0, 0, 1000, 2000},
     {0, 100, 1100, 2100}},
    {"the upload floor ignores wakes but keeps them",
     {},
     false,
     {{1, {Act::kNotifyTaken, Act::kNotify}}},
     {0, 0, 0, 1000},
     {0, 100, 200, 1200}},
};

class LoopTableTest : public SyncerTest, public ::testing::WithParamInterface<std::tuple<size_t, LoopKind>> {};

TEST_P(LoopTableTest, Passes) {
  const LoopCase& c = kLoopCases[std::get<0>(GetParam())];
  const LoopKind kind = std::get<1>(GetParam());
  SCOPED_TRACE(c.name);
  auto script = std::make_shared<Script>(clock_, c.answers);
  // Both wrappers share the script and only one is handed over. The plain one lacks the reporting
  // operation, so the more and progress flags in its answers never reach the loop.
  std::shared_ptr<ReportingStage> reporting = std::make_shared<ReportingStage>(script);
  std::shared_ptr<PlainStage> plain = std::make_shared<PlainStage>(script);
  Stages stages;
  switch (kind) {
    case LoopKind::kApply:
      stages.Apply = c.plain ? std::shared_ptr<RemoteApplyStep>(plain) : reporting;
      break;
    case LoopKind::kDetect:
      stages.Detect = c.plain ? std::shared_ptr<LocalDetectStep>(plain) : reporting;
      break;
    case LoopKind::kUpload:
      stages.Upload = c.plain ? std::shared_ptr<UploadStep>(plain) : reporting;
      break;
  }
  Start(stages);
  // Posts the wake that belongs to the loop under test; a wake for another loop would leave the
  // schedule unchanged.
  auto notify = [&] {
    switch (kind) {
      case LoopKind::kApply:
        return syncer_->NotifyRemoteChange();
      case LoopKind::kDetect:
        return syncer_->NotifyLocalChange();
      case LoopKind::kUpload:
        return syncer_->NotifyUploadReady();
    }
  };
  std::map<size_t, std::function<void(std::thread::id)>> after;
  for (const auto& [call, acts] : c.after) {
    // The actions are copied into the hook, while the notify function and the clock are captured
    // by reference and outlive Drive.
    after[call] = [&, acts = acts](std::thread::id thread) {
      for (Act act : acts) {
        switch (act) {
          case Act::kNotify:
            notify();
            break;
          case Act::kNotify1000:
            // All of these fall into the single slot while the loop waits out its error second, so
            // the expected offsets equal those of one notification.
            for (int i = 0; i < 1000; ++i) notify();
            break;
          case Act::kNotifyTaken: {
            // Posted while the loop listens; taken once it armed its next timer.
            size_t armed = clock_.RegistrationCount(thread);
            // The count must be read before the wake is posted. Read afterwards, it could already
            // include the new timer, and the wait would ask for one timer too many. For the upload
            // loop the new timer is the 100 ms floor, so a second notification posted next falls
            // inside the floor and stays pending: passes at 100 and 200.
            notify();
            ASSERT_TRUE(clock_.WaitRegistrations(thread, armed + 1));
            break;
          }
        }
      }
    };
  }
  // The hooks start acting only here, after Start, when the syncer they notify exists.
  Drive(*script, kind == LoopKind::kUpload ? c.upload_ms : c.batch_ms, after);
  EXPECT_TRUE(base::Is(Stop(), base::Canceled));
}

// Test names may hold only letters, digits and underscores, so the index stands in for the
// descriptive text, which SCOPED_TRACE prints on failure. Index 4 with the upload loop gives
// Case4Upload.
std::string LoopCaseName(const ::testing::TestParamInfo<std::tuple<size_t, LoopKind>>& info) {
  static const char* const kLoops[] = {"Downlink", "Scan", "Upload"};
  return "Case" + std::to_string(std::get<0>(info.param)) + kLoops[static_cast<int>(std::get<1>(info.param))];
}

// Combines every table row with every loop: nine rows give 27 tests, and a new row is picked up
// through std::size.
INSTANTIATE_TEST_SUITE_P(Loops, LoopTableTest,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kLoopCases)),
                                            ::testing::Values(LoopKind::kApply, LoopKind::kDetect,
                                                              LoopKind::kUpload)),
                         LoopCaseName);

// Progress without more work is enough to wake the scan loop. The start order of the two loops
// does not matter, since a wake posted before the scan loop first waits stays in its slot.
TEST_F(SyncerTest, ProgressedApplyWakesTheScanLoop) {
  auto apply = std::make_shared<Script>(clock_, std::vector<Answer>{{{false, true}}});
  auto detect = std::make_shared<Script>(clock_);
  Start({nullptr, std::make_shared<ReportingStage>(apply), std::make_shared<ReportingStage>(detect), nullptr});
  // The first detect pass runs at start; the scan wake of the apply gives a second.
  Drive(*detect, {0, 0});
}

// The stage offers no reporting operation, only the wake setter, so the two optional interfaces
// are found independently of each other. The second upload pass comes at 100 ms rather than 0
// because the wake cuts the wait short and the floor applies.
TEST_F(SyncerTest, DetectStageGetsTheUploadWake) {
  struct WakingDetect final : LocalDetectStep, UploadWakeSetter {
    base::Error DetectPending(const base::Context&, int64_t) override { return {}; }
    void SetUploadWake(std::function<void()> fn) override { wake = std::move(fn); }
    std::function<void()> wake;
  };
  auto detect = std::make_shared<WakingDetect>();
  auto upload = std::make_shared<Script>(clock_);
  Start({nullptr, nullptr, detect, std::make_shared<ReportingStage>(upload)});
  // New has already handed the function over, before any loop ran. It calls into the syncer, so it
  // may be used only while the fixture holds one.
  ASSERT_TRUE(detect->wake);
  Drive(*upload, {0, 100}, {{1, [&](std::thread::id) { detect->wake(); }}});
}

// The first pull comes after the configured 100 ms, not the policy's 250. The two pulls with
// changes at 100 and 350 are each followed by 250 ms. The empty pulls run from 600 to 1000, and
// the fifth raises the delay to 7 s, giving 8000 and 15000.
TEST_F(SyncerTest, PullScheduleFollowsChangesIdlenessAndPolicy) {
  auto policy = runtimepolicy::NewStore(clock_);
  runtimepolicy::Policy p = policy->Get();
  p.PullMinIntervalMilliseconds = 250;
  p.ChangeLogSyncConfig.IdlePullIntervalMilliseconds = 7000;
  policy->Set(p);
  auto puller = std::make_shared<ScriptedPuller>(clock_, std::vector<PullOutcome>{{true, {}}, {true, {}}});
  Start({puller}, {"", policy, {}, {}, {100ms, 10s, 5, 60s}});
  // With changes max(100 ms, the policy's 250 ms); then empty pulls at the
  // active pace; after the 5th the policy's idle interval, not the config's.
  Drive(puller->script(), {100, 350, 600, 700, 800, 900, 1000, 8000, 15000}, {}, clock_.WaitFirstTimerOf(100ms));
}

// The script has no listed answers, so each pull gets the fallback outcome, an error. The empty
// streak does not grow on errors, so the 10 s idle pace never enters the schedule.
TEST_F(SyncerTest, PullErrorsBackOffDoublingToSixtySeconds) {
  ScopedLogCapture log;
  auto puller = std::make_shared<ScriptedPuller>(clock_, std::vector<PullOutcome>{}, PullOutcome{false, kBoom});
  Start({puller}, {"", runtimepolicy::NewStore(clock_), {}, {}, {100ms, 10s, 5, 60s}});
  std::thread::id pull = clock_.WaitFirstTimerOf(100ms);
  std::vector<int64_t> expect;
  int64_t at = 100, delay = 100;
  // Builds the expected offsets: pulls at 100, 200, 400, 800 and so on up to 102400 ms. The next
  // delay would double to 102400 ms and is cut to 60000, so the last two pulls fall at 162400 and
  // 222400.
  for (int i = 0; i < 13; ++i) {
    expect.push_back(at);
    at += delay;
    delay = std::min<int64_t>(delay * 2, 60000);
  }
  // 100, 200, 400 ... 51200 ms, then 60 s apart.
  ASSERT_EQ(expect[10] - expect[9], 51200);
  ASSERT_EQ(expect[11] - expect[10], 60000);
  Drive(puller->script(), expect, {}, pull);
  EXPECT_GE(log->Count("level=WARN msg=\"[syncer] P1 pull volume=v1: boom\""), 13u) << log->Text();
}

// An outcome may carry changes and an error together: the changes must still reach the apply
// stage, while the error alone decides the delay.
TEST_F(SyncerTest, PullWithChangesAndErrorWakesDownlinkAndBacksOff) {
  auto puller = std::make_shared<ScriptedPuller>(
      clock_, std::vector<PullOutcome>{{false, kBoom}, {true, kBoom}, {false, {}}});
  auto apply = std::make_shared<Script>(clock_);
  Start({puller, std::make_shared<ReportingStage>(apply)}, {"", nullptr, {}, {}, {100ms, 10s, 5, 60s}});
  // The changes do not reset the backoff: 200 ms after the second error.
  // The apply loop ran at start and runs on the downlink wake of the second pull.
  Drive(puller->script(), {100, 200, 400}, {{2, [&](std::thread::id) { ASSERT_TRUE(apply->WaitCalls(2)); }}},
        clock_.WaitFirstTimerOf(100ms));
  // The hook held the clock at 200 ms until the second apply pass came, so this time proves the
  // wake; the idle second alone would have given 1000 ms.
  EXPECT_EQ(apply->CallTimes()[1], 200ms);
}

// Without an active pace the pull loop uses the fixed 30 s tick, so a pull at 0 ms can only come
// from the connectivity wake.
TEST_F(SyncerTest, NotifyRemoteAvailablePullsAtOnceAndWakesEveryLoop) {
  auto puller = std::make_shared<ScriptedPuller>(clock_, std::vector<PullOutcome>{});
  Start({puller}, {"", nullptr, {}, 30s, {}});
  std::thread::id pull = clock_.WaitFirstTimerOf(30s);
  // Waits for the first passes, so that the second ones counted below answer the notification and
  // not the start.
  ASSERT_TRUE(idle_apply_->WaitCalls(1) && idle_detect_->WaitCalls(1) && idle_upload_->WaitCalls(1));
  ASSERT_TRUE(clock_.WaitAsleep(pull, [] { return false; }));
  syncer_->NotifyRemoteAvailable();
  ASSERT_TRUE(puller->script().WaitCalls(1));
  EXPECT_EQ(puller->script().CallTimes()[0], 0ms);
  // The upload loop is left out because its floor holds the second pass until 100 ms, and the
  // clock still stands at 0.
  ASSERT_TRUE(idle_apply_->WaitCalls(2) && idle_detect_->WaitCalls(2));
  EXPECT_EQ(idle_apply_->CallTimes()[1], 0ms);
  EXPECT_EQ(idle_detect_->CallTimes()[1], 0ms);
  // The schedule restarts from that pull.
  Drive(puller->script(), {0, 30000});
}

// A disabled client keeps all its loops and timers running and only skips the stages, so it
// resumes without a restart. With no stage called, the scripts cannot name the loop threads; they
// are found by their first timers instead.
TEST_F(SyncerTest, DisabledClientCallsNoStageAndIdlesThePullSchedule) {
  auto policy = runtimepolicy::NewStore(clock_);
  runtimepolicy::Policy p = policy->Get();
  p.ClientEnabled = false;
  p.ChangeLogSyncConfig.IdlePullIntervalMilliseconds = 7000;
  policy->Set(p);
  auto puller = std::make_shared<ScriptedPuller>(clock_, std::vector<PullOutcome>{});
  Start({puller}, {"", policy, {}, {}, {100ms, 10s, 5, 60s}});
  std::thread::id pull = clock_.WaitFirstTimerOf(100ms);
  // The batch loops, known by their first wait: the idle second, taken
  // before any wake is posted.
  const std::vector<std::thread::id> batch_loops = clock_.WaitFirstTimersOf(1s, 3);
  ASSERT_EQ(batch_loops.size(), 3u);
  // Each skipped pass counts as an empty pull.
  const std::vector<base::Duration> delays = Ms({100, 100, 100, 100, 100, 7000, 7000});
  for (size_t i = 0; i + 1 < delays.size(); ++i) {
    // Each round fires one timer and waits for the next to be armed. Round 0 waits for the second
    // timer, so six rounds leave seven recorded delays: the initial one, four after skipped passes
    // 1 to 4, and 7 s after the fifth and the sixth.
    ASSERT_TRUE(clock_.WaitAsleep(pull, [] { return false; }));
    clock_.Advance(delays[i]);
    ASSERT_TRUE(clock_.WaitRegistrations(pull, i + 2));
  }
  EXPECT_EQ(clock_.Delays(pull), delays);
  syncer_->NotifyLocalChange();
  syncer_->NotifyRemoteChange();
  syncer_->NotifyUploadReady();
  EXPECT_EQ(puller->script().Calls(), 0u);
  EXPECT_EQ(idle_apply_->Calls() + idle_detect_->Calls() + idle_upload_->Calls(), 0u);

  p.ClientEnabled = true;
  policy->Set(p);
  ASSERT_TRUE(clock_.WaitAsleep(pull, [] { return false; }));
  // The new policy does not wake the pull loop; its pending 7 s wait must run out before the first
  // real pull.
  clock_.Advance(7000ms);
  ASSERT_TRUE(puller->script().WaitCalls(1));
  // The other loops resume at their next second.
  auto all_ran = [&] { return idle_apply_->Calls() > 0 && idle_detect_->Calls() > 0 && idle_upload_->Calls() > 0; };
  // Advances one second at a time, and only when all three loops sleep, so that none misses a step
  // by arming its timer late. Three rounds bound the loop if a stage never runs.
  for (int round = 0; round < 3 && !all_ran(); ++round) {
    for (std::thread::id t : batch_loops) ASSERT_TRUE(clock_.WaitAsleep(t, [] { return false; }));
    clock_.Advance(1s);
  }
  ASSERT_TRUE(idle_apply_->WaitCalls(1) && idle_detect_->WaitCalls(1) && idle_upload_->WaitCalls(1));
}

// A zero interval in the policy must not turn the idle pace into a busy loop. With IdleAfter 2,
// the pulls at 100 and 200 complete the streak and the configured 10 s follows.
TEST_F(SyncerTest, IdlePolicyIntervalOfZeroKeepsTheConfiguredIdlePace) {
  auto policy = runtimepolicy::NewStore(clock_);
  runtimepolicy::Policy p = policy->Get();
  p.ChangeLogSyncConfig.IdlePullIntervalMilliseconds = 0;  // stored without normalisation
  policy->Set(p);
  auto puller = std::make_shared<ScriptedPuller>(clock_, std::vector<PullOutcome>{});
  Start({puller}, {"", policy, {}, {}, {100ms, 10s, 2, 60s}});
  Drive(puller->script(), {100, 200, 10200, 20200}, {}, clock_.WaitFirstTimerOf(100ms));
}

// The third field of the answer makes the stage throw on its first call.
TEST_F(SyncerTest, CrashInTheUploadLoopEndsAllLoops) {
  ScopedLogCapture log;
  auto upload = std::make_shared<Script>(clock_, std::vector<Answer>{{{}, {}, true}});
  Start({nullptr, nullptr, nullptr, std::make_shared<ReportingStage>(upload)});
  // Run returns by itself, without a cancel.
  ASSERT_FALSE(done_.Wait(base::WithTimeout(base::Context::Background(), testing::kWaitBound).first));
  base::Error err = Stop();
  ASSERT_TRUE(err);
  EXPECT_NE(base::As<base::PanicError>(err), nullptr) << err.text();
  // Checks only the start of the text, because the stack that follows differs from run to run.
  EXPECT_EQ(err.text().rfind("panic error: scripted stage crash, \nstack: ", 0), 0u) << err.text();
  EXPECT_EQ(log->Count("[catch panic] err = panic error: scripted stage crash"), 1u);
  // The stop line belongs to the end of the context; a crash ends Run without it.
  EXPECT_EQ(log->Count("[syncer] stop"), 0u) << log->Text();
}

TEST_F(SyncerTest, CancelEndsAllLoopsWithOneStopLine) {
  ScopedLogCapture log;
  Start({}, {"v1", nullptr, {}, {}, {100ms, 10s, 5, 60s}});
  ASSERT_TRUE(idle_apply_->WaitCalls(1) && idle_detect_->WaitCalls(1) && idle_upload_->WaitCalls(1));
  base::Error err = Stop();
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.text();
  // The logged tick is the active pace of 100 ms, although the tick interval itself was left at
  // its default of 1 s.
  EXPECT_EQ(log->Count("msg=\"[syncer] start volume=v1 pull_tick=100ms poll_adaptive=true\""), 1u) << log->Text();
  EXPECT_EQ(log->Count("msg=\"[syncer] stop volume=v1: context canceled\""), 1u) << log->Text();
  EXPECT_EQ(log->Count("WARN"), 0u) << "an ended context is no stage failure: " << log->Text();
}

// Exercises the wakes under real concurrency, so it checks only the number of apply passes and the
// final error; the times depend on how the threads interleave.
TEST_F(SyncerTest, WakesFromEightThreadsWhileLoopsRun) {
  auto apply = std::make_shared<Script>(clock_, std::vector<Answer>(50, Answer{kMoreProgress}));
  Start({std::make_shared<ScriptedPuller>(clock_, std::vector<PullOutcome>(20, PullOutcome{true, {}})),
         std::make_shared<ReportingStage>(apply)},
        {"v1", runtimepolicy::NewStore(clock_), {}, {}, {100ms, 10s, 5, 60s}});
  std::vector<std::thread> threads;
  // Holds the threads back until all eight exist, so that their notifications overlap.
  std::atomic<bool> go{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        syncer_->NotifyLocalChange();
        syncer_->NotifyRemoteChange();
        syncer_->NotifyUploadReady();
        syncer_->NotifyRemoteAvailable();
      }
    });
  }
  go = true;
  // Moves 2.5 s in small steps without waiting for the loops to sleep, so timers fire while the
  // wakes arrive.
  for (int i = 0; i < 50; ++i) clock_.Advance(50ms);
  // The threads use the syncer and the local flag by reference and must end before either goes
  // away.
  for (auto& t : threads) t.join();
  // The 50 productive batches ran back to back, and once more for the wakes.
  EXPECT_TRUE(apply->WaitCalls(51));
  EXPECT_TRUE(base::Is(Stop(), base::Canceled));
}

// The steps share one scheduler and depend on their order. The streak reaches 3 on the ninth step
// although six errors lie between the second and third empty pull. An error also wins over
// changes: the fifth step has both, doubles the delay to 400 ms and leaves the streak at 2.
TEST(PollSchedulerTest, Steps) {
  PollScheduler s({100ms, 10s, 3, 1s}, 5s);
  EXPECT_TRUE(s.Adaptive());
  EXPECT_EQ(s.First(), 100ms);
  struct Step {
    bool active, err;
    base::Duration want;
    int streak;
  };
  const Step steps[] = {
      {false, false, 100ms, 1}, {false, false, 100ms, 2}, {false, true, 100ms, 2},  // error keeps the streak
      {false, true, 200ms, 2},  {true, true, 400ms, 2},   {false, true, 800ms, 2},
      {false, true, 1s, 2},     {false, true, 1s, 2},                               // capped
      {false, false, 10s, 3},   {false, false, 10s, 4},   {true, false, 100ms, 0},  // changes reset
      {false, true, 100ms, 0},                                                      // backoff restarted
  };
  for (const Step& st : steps) {
    EXPECT_EQ(s.Next(st.active, st.err), st.want);
    EXPECT_EQ(s.EmptyStreak(), st.streak);
  }
  // Without a cap the backoff keeps doubling rather than collapsing to 0.
  PollScheduler uncapped({100ms, 10s, 3, 0s}, 5s);
  for (base::Duration want : {100ms, 200ms, 400ms, 800ms}) EXPECT_EQ(uncapped.Next(false, true), want);

  // An active pace of 0 turns the adaptive schedule off: errors and changes alike then give the
  // fixed 5 s.
  PollScheduler fixed({0ms, 10s, 3, 1s}, 5s);
  EXPECT_FALSE(fixed.Adaptive());
  EXPECT_EQ(fixed.First(), 5s);
  EXPECT_EQ(fixed.Next(false, true), 5s);
  EXPECT_EQ(fixed.Next(true, false), 5s);
  EXPECT_EQ(fixed.EmptyStreak(), 0);
}

// One fake serves as both required stages, since it implements each stage interface. The missing
// puller, upload stage, locker and clock are no errors, nor is an empty volume ID.
TEST(SyncerNewTest, RequiresApplyAndDetectAndFillsDefaults) {
  TrackingClock clock;
  auto script = std::make_shared<Script>(clock);
  auto stage = std::make_shared<ReportingStage>(script);
  EXPECT_FALSE(Syncer::New({}, {nullptr, nullptr, stage, nullptr}).ok());
  EXPECT_FALSE(Syncer::New({}, {nullptr, stage, nullptr, nullptr}).ok());
  auto s = Syncer::New({}, {nullptr, stage, stage, nullptr});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->config().PullTimeout, 10s);
  EXPECT_EQ((*s)->config().TickInterval, 1s);
  EXPECT_NE((*s)->locker(), nullptr);
}

TEST(NoopStagesTest, DoNothing) {
  EXPECT_FALSE(NoopPuller().Pull(base::Context::Background()).has_changes);
  EXPECT_FALSE(NoopUploadStep().RunUploads(base::Context::Background()));
}

}  // namespace
}  // namespace orveldrive::syncer
