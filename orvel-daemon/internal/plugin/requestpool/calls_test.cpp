// Tool calls over the fake backend and scripted tracked calls: admission,
// the busy policies, the order of service, outcomes and cancellation.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "orvel-daemon/internal/jsonrpc2/messages.h"
#include "orvel-daemon/internal/jsonx/jsonx.h"
#include "orvel-daemon/internal/plugin/requestpool/manager_impl.h"
#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"
#include "orvel-daemon/internal/plugin/requestpool/test_fakes.h"
#include "orvel-daemon/internal/plugin/requestpool/test_support.h"

namespace orveldaemon::plugin::requestpool {
namespace {

using mcp::transport::WriteOutcome;

// Scripts a tracked call that stays unfinished until the test calls Release on it. The tests use
// it to keep an instance busy for as long as they need.
PendingScript Held() {
  PendingScript s;
  s.hold = true;
  return s;
}

// Fixture holding one manager at a time over fake backend, quota, starter and clock. A test calls
// Build first. Table tests call it once per row and end the row with TearDown and m_.reset(), so
// the framework's own TearDown then finds no manager and returns.
class CallTest : public ::testing::Test {
 protected:
  // Overwrites the backend, quota, clock, invariant checking and starter in the given options;
  // other fields, such as before_dispatch, pass through to the manager. A failed ASSERT here
  // returns from Build alone, not from the test that called it.
  void Build(ManagerOptions o = {}) {
    backend_ = std::make_shared<FakeBackend>();
    quota_ = std::make_shared<FakeQuota>();
    starter_ = std::make_unique<FakeStarter>(backend_);
    o.backend = backend_;
    o.quota = quota_;
    o.check_invariants = true;
    // Deadlines and the cancellation grace are driven through this clock by Advance. Build does
    // not reset it, so rows of a table share its time and compute their deadlines from
    // clock_.Now().
    o.clock = &clock_;
    o.pending_starter = starter_->Starter();
    auto m = Manager::New(std::move(o));
    ASSERT_TRUE(m.ok()) << m.error().text();
    m_ = *m;
  }
  void TearDown() override {
    if (!m_) return;
    // Held calls and hanging starts are let go before Close, since Close waits for calls that
    // still run and a held one ends only when released.
    ReleaseAll();
    backend_->Release();
    (void)m_->Close(kBg);
    EXPECT_EQ(m_->InvariantViolation(), "");
    Stats s = m_->GetStats();
    // One sum stands for five checks: no count may be left over from a start, an instance or a
    // waiting call once the manager is closed.
    EXPECT_EQ(s.Starting + s.Idle + s.Busy + s.Closing + s.Waiting, 0);
  }
  // Reaches only the calls that have started by now. A held call that starts later stays held, so
  // a test that can race with the start has to wait for it and release again.
  void ReleaseAll() {
    for (auto& p : starter_->Started()) p->Release();
  }
  // A manager whose executions run before_dispatch first, with one warm
  // instance of "a": its id.
  std::string BuildWarm(decltype(ManagerOptions::before_dispatch) before_dispatch) {
    ManagerOptions o;
    o.before_dispatch = std::move(before_dispatch);
    Build(std::move(o));
    return Warm("a", 1)[0];
  }
  // Has the pool ready n instances for the server and gives their IDs in the order Ensure lists
  // them, which the tie test relies on as the order of publication.
  std::vector<std::string> Warm(const std::string& server, int n) {
    auto [r, err] = m_->Ensure(kBg, fx_.Launch(server), {n, base::SystemClock().Now() + std::chrono::hours(1)});
    EXPECT_FALSE(err) << err.text();
    std::vector<std::string> ids;
    for (const auto& i : r.Instances) ids.push_back(i.InstanceID);
    EXPECT_EQ(static_cast<int>(ids.size()), n);
    return ids;
  }
  // A target names either an instance or a launch, never both and never neither; these two helpers
  // each fill one side and leave the other empty.
  CallTarget ByID(const std::string& id) { return {id, std::nullopt}; }
  CallTarget ByLaunch(const std::string& server) { return {"", fx_.Launch(server)}; }
  CallParams Echo() {
    CallParams p;
    p.Name = "echo";
    return p;
  }
  // Returns once the call is admitted, which may be long before it runs. On a refusal it records a
  // failure and gives an empty Call, whose Await returns ErrManagerCallUninitialized, so the test
  // goes on to fail instead of hanging.
  Call MustStart(const CallTarget& t, CallOptions o = {}, CallParams p = {}) {
    // An empty name replaces the whole parameter set with Echo, so a test that sets arguments or
    // metadata must set a name too.
    if (p.Name.empty()) p = Echo();
    auto c = m_->StartCallTool(kBg, t, p, o);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? *c : Call();
  }
  // Waits for the pool to reach a state seen through Stats.
  bool StatsReach(const std::function<bool(const Stats&)>& pred) {
    // Polling is needed because calls may be run by tasks on other threads, so a count can change
    // a little after the step that caused it.
    return Eventually([&] { return pred(m_->GetStats()); });
  }

  Fixture fx_;
  base::FakeClock clock_;
  std::shared_ptr<FakeBackend> backend_;
  std::shared_ptr<FakeQuota> quota_;
  std::unique_ptr<FakeStarter> starter_;
  // Declared last and therefore destroyed first: the manager holds a plain pointer to clock_ and a
  // starter taken from starter_. For the same reason a row resets it before the next Build
  // replaces starter_. Null means there is nothing to tear down.
  std::shared_ptr<Manager> m_;
};

// Each row takes a valid call by launch, spoils one thing in it and expects StartCallTool itself
// to refuse it. All rows share one manager, which works only because a refused call leaves no
// pool, quota or backend start behind.
TEST_F(CallTest, AdmissionFailuresInCheckOrderLeaveNothingBehind) {
  Build();
  auto [cancelled, cancel] = base::WithCancel(kBg);
  cancel();
  struct Case {
    std::string name;
    std::function<void(base::Context&, CallTarget&, CallParams&, CallOptions&)> set;
    std::function<void(const base::Error&)> check;
  };
  // Two kinds of check: text wants the exact message, while carries looks through wrapped errors
  // with Is and can also demand that an error is absent.
  auto text = [](std::string want) { return [want](const base::Error& e) { EXPECT_EQ(e.text(), want); }; };
  auto carries = [](std::vector<base::Error> want, std::vector<base::Error> not_want = {}) {
    return [want, not_want](const base::Error& e) {
      for (const auto& w : want) EXPECT_TRUE(base::Is(e, w)) << e.text() << " lacks " << w.text();
      for (const auto& w : not_want) EXPECT_FALSE(base::Is(e, w)) << e.text() << " has " << w.text();
    };
  };
  const std::string big(kMaxCallBytes - 27 + 1, 'x');  // {"name":"echo"...} one byte over
  // The last two rows show that a call by launch with kWait or kFail never creates a pool: with
  // none there, the target counts as not found. An invalid launch gives the launch's own error
  // unchanged, and an oversized call must not be reported as ErrCallInvalid, since the two are
  // told apart by callers using Is.
  std::vector<Case> cases = {
      {"deadline passed", [&](auto&, auto&, auto&, CallOptions& o) { o.Deadline = clock_.Now() - std::chrono::seconds(1); },
       [](const base::Error& e) { EXPECT_EQ(e, ErrCallTimeout) << e.text(); }},
      {"caller context ended", [&, &cancelled = cancelled](base::Context& c, auto&, auto&, auto&) { c = cancelled; },
       [](const base::Error& e) {
         // An ended context gives a wrapped error that matches both ErrCallTimeout and the
         // context's Canceled. The passed deadline in the row before gives the bare
         // ErrCallTimeout, which is why this row also checks inequality.
         EXPECT_TRUE(base::Is(e, ErrCallTimeout) && base::Is(e, base::Canceled)) << e.text();
         EXPECT_NE(e, ErrCallTimeout);
       }},
      {"busy policy 3", [](auto&, auto&, auto&, CallOptions& o) { o.Policy = static_cast<BusyPolicy>(3); },
       text("plugin request pool: tool call is invalid: unknown busy policy")},
      {"both targets", [&](auto&, CallTarget& t, auto&, auto&) { t.InstanceID = "X"; },
       text("plugin request pool: tool call is invalid: exactly one instance ID or launch is required")},
      {"no target", [](auto&, CallTarget& t, auto&, auto&) { t.Launch.reset(); },
       text("plugin request pool: tool call is invalid: exactly one instance ID or launch is required")},
      {"invalid launch", [](auto&, CallTarget& t, auto&, auto&) { t.Launch = StdioLaunch(); },
       text(StdioLaunch().ProcessPlan().error().text())},
      {"input responses", [](auto&, auto&, CallParams& p, auto&) { p.InputResponses = base::json::array(); },
       carries({ErrCallInvalid, ErrMultiRoundTripUnsupported})},
      {"request state", [](auto&, auto&, CallParams& p, auto&) { p.RequestState = "s"; },
       carries({ErrCallInvalid, ErrMultiRoundTripUnsupported})},
      {"float progress token", [](auto&, auto&, CallParams& p, auto&) { p.Meta["progressToken"] = 1.5; },
       carries({ErrCallInvalid, ErrUnsupportedProgressToken})},
      {"object progress token", [](auto&, auto&, CallParams& p, auto&) { p.Meta["progressToken"] = base::json::object(); },
       carries({ErrCallInvalid, ErrUnsupportedProgressToken})},
      {"one byte too large", [&](auto&, auto&, CallParams& p, auto&) { p.Arguments = big; },
       carries({ErrMessageTooLarge}, {ErrCallInvalid})},
      {"unknown instance", [](auto&, CallTarget& t, auto&, auto&) { t = {"NOPE", std::nullopt}; },
       [](const base::Error& e) { EXPECT_EQ(e, ErrCallTargetNotFound) << e.text(); }},
      {"wait without pool", [](auto&, auto&, auto&, CallOptions& o) { o.Policy = BusyPolicy::kWait; },
       [](const base::Error& e) { EXPECT_EQ(e, ErrCallTargetNotFound) << e.text(); }},
      {"fail without pool", [](auto&, auto&, auto&, CallOptions& o) { o.Policy = BusyPolicy::kFail; },
       [](const base::Error& e) { EXPECT_EQ(e, ErrCallTargetNotFound) << e.text(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each row, so that what one row spoils does not reach the next.
    base::Context ctx = kBg;
    CallTarget t = ByLaunch("a");
    CallParams p = Echo();
    CallOptions o;
    c.set(ctx, t, p, o);
    auto got = m_->StartCallTool(ctx, t, p, o);
    ASSERT_FALSE(got.ok());
    c.check(got.error());
    Stats s = m_->GetStats();
    // Pools is part of the sum because even an empty pool would be a leftover. The counts are read
    // at once, without polling: the refusal must be complete when StartCallTool returns.
    EXPECT_EQ(s.Pools + s.Starting + s.Idle + s.Busy + s.Waiting, 0);
    EXPECT_EQ(quota_->Used(fx_.Launch("a").PluginRoot()), 0);
    // The backend's count runs on over all rows, so zero here also covers the rows before.
    EXPECT_EQ(backend_->calls, 0);
  }
  // The same call that was valid in the table is refused once the manager is closed. TearDown will
  // close it a second time and ignores what that returns.
  ASSERT_FALSE(m_->Close(kBg));
  auto closed = m_->StartCallTool(kBg, ByLaunch("a"), Echo(), {});
  EXPECT_EQ(closed.error(), ErrManagerClosed);
}

TEST_F(CallTest, ParametersOfExactlyTheLimitAreAdmitted) {
  Build();
  CallParams p = Echo();
  p.Name = "t";
  // The wrapping takes 27 bytes: 11 for {"name":"t", 13 for ,"arguments":, two quotes and the
  // closing brace. Each x is one byte with no escaping, so the encoded parameters come to exactly
  // kMaxCallBytes. A longer name would push them over.
  p.Arguments = std::string(kMaxCallBytes - 27, 'x');  // {"name":"t","arguments":"x…"}
  auto [r, err] = MustStart(ByLaunch("a"), {}, p).Await(kBg);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(r.Created);
}

// Covers all 18 combinations of three policies, two kinds of target and three states. An idle
// instance runs the call under every policy. On a busy one, kWait queues and kFail gives
// ErrCallBusy, while kDefault queues for a call by ID but starts a new instance for a call by
// launch. With no instance, only kDefault by launch succeeds.
TEST_F(CallTest, BusyPolicyMatrix) {
  enum Target { kByID, kByLaunch };
  enum State { kIdle, kBusy, kNone };
  enum Want { kRuns, kStartsNew, kWaits, kBusyErr, kNotFound };
  struct Case {
    BusyPolicy policy;
    Target target;
    State state;
    Want want;
  };
  const std::vector<Case> cases = {
      {BusyPolicy::kDefault, kByID, kIdle, kRuns},      {BusyPolicy::kWait, kByID, kIdle, kRuns},
      {BusyPolicy::kFail, kByID, kIdle, kRuns},         {BusyPolicy::kDefault, kByID, kBusy, kWaits},
      {BusyPolicy::kWait, kByID, kBusy, kWaits},        {BusyPolicy::kFail, kByID, kBusy, kBusyErr},
      {BusyPolicy::kDefault, kByID, kNone, kNotFound},  {BusyPolicy::kWait, kByID, kNone, kNotFound},
      {BusyPolicy::kFail, kByID, kNone, kNotFound},     {BusyPolicy::kDefault, kByLaunch, kIdle, kRuns},
      {BusyPolicy::kWait, kByLaunch, kIdle, kRuns},     {BusyPolicy::kFail, kByLaunch, kIdle, kRuns},
      {BusyPolicy::kDefault, kByLaunch, kBusy, kStartsNew}, {BusyPolicy::kWait, kByLaunch, kBusy, kWaits},
      {BusyPolicy::kFail, kByLaunch, kBusy, kBusyErr},  {BusyPolicy::kDefault, kByLaunch, kNone, kStartsNew},
      {BusyPolicy::kWait, kByLaunch, kNone, kNotFound}, {BusyPolicy::kFail, kByLaunch, kNone, kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "policy " << int(c.policy) << " target " << c.target << " state " << c.state);
    Build();
    // The first script goes to the holder and keeps the instance busy; the second goes to the call
    // under test and finishes by itself.
    starter_->Script({Held(), PendingScript{}});
    std::string id = "NOPE";
    Call holder;
    if (c.state != kNone) id = Warm("a", 1)[0];
    if (c.state == kBusy) {
      holder = MustStart(ByID(id));
      // Only once the held call has started is the first script used up, so the call under test is
      // sure to get the one that finishes.
      ASSERT_TRUE(Eventually([&] { return starter_->Started().size() == 1; }));  // the held call runs
    } else {
      // Without a holder the call under test is the first to run, so a held script in front would
      // leave its Await waiting for ever.
      starter_->Script({PendingScript{}});
    }
    // Taken after the warm start, so that the difference counts only what the call under test
    // started.
    int starts = backend_->calls;
    auto got = m_->StartCallTool(kBg, c.target == kByID ? ByID(id) : ByLaunch("a"), Echo(), {c.policy, {}});
    switch (c.want) {
      case kBusyErr: EXPECT_EQ(got.error(), ErrCallBusy); break;
      case kNotFound: EXPECT_EQ(got.error(), ErrCallTargetNotFound); break;
      case kWaits:
        ASSERT_TRUE(got.ok());
        // Read without polling: the call is already in the queue when StartCallTool returns.
        EXPECT_EQ(m_->GetStats().Waiting, 1);
        // Frees the instance the queued call waits for. From there it must look just like a call
        // that ran at once, so the case falls through to the same checks.
        ReleaseAll();
        [[fallthrough]];
      case kRuns: {
        ASSERT_TRUE(got.ok()) << got.error().text();
        auto [r, err] = got->Await(kBg);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(r.InstanceID, id);
        EXPECT_FALSE(r.Created);
        break;
      }
      case kStartsNew: {
        ASSERT_TRUE(got.ok()) << got.error().text();
        auto [r, err] = got->Await(kBg);
        ASSERT_FALSE(err) << err.text();
        EXPECT_TRUE(r.Created);
        // Matters in the busy row, where id is the held instance; with no instance id is still
        // NOPE.
        EXPECT_NE(r.InstanceID, id);
        EXPECT_EQ(backend_->calls, starts + 1);
        break;
      }
    }
    // Ends the row by hand, with the invariant and leftover checks, and clears m_ so that the
    // fixture's own TearDown does not repeat them on a closed manager.
    TearDown();
    m_.reset();
  }
}

TEST_F(CallTest, TheMostRecentlyIdleInstanceServesAndTiesGoToTheEarlierPublished) {
  Build();
  auto ids = Warm("a", 2);  // published in this order, idle since the same moment
  auto [first, e1] = MustStart(ByLaunch("a")).Await(kBg);
  ASSERT_FALSE(e1) << e1.text();
  EXPECT_EQ(first.InstanceID, ids[0]);
  // Makes the idle times differ. The first call left ids[0] idle at the starting time T; the next
  // one leaves ids[1] idle at T+1s, so the third call by launch takes ids[1]. Without the step the
  // times would tie and ids[0] would win again.
  clock_.Advance(std::chrono::seconds(1));
  auto [second, e2] = MustStart(ByID(ids[1])).Await(kBg);
  ASSERT_FALSE(e2);
  EXPECT_EQ(second.InstanceID, ids[1]);
  auto [third, e3] = MustStart(ByLaunch("a")).Await(kBg);
  ASSERT_FALSE(e3);
  EXPECT_EQ(third.InstanceID, ids[1]);
}

// Waiting calls are served by age across both kinds of target: being bound to the instance by ID
// gives a younger call no precedence over an older one that would take any instance of the launch.
TEST_F(CallTest, AnOlderCallByLaunchTakesTheInstanceAYoungerCallByIDWaitsFor) {
  Build();
  auto x = Warm("a", 1)[0];
  // In order of execution: the holder, then a, then b. Holding a as well gives the test time to
  // see that b is still queued.
  starter_->Script({Held(), Held(), PendingScript{}});
  Call holder = MustStart(ByID(x));
  ASSERT_TRUE(Eventually([&] { return starter_->Started().size() == 1; }));  // the held call runs
  Call a = MustStart(ByLaunch("a"), {BusyPolicy::kWait, {}});
  Call b = MustStart(ByID(x), {BusyPolicy::kWait, {}});
  EXPECT_EQ(m_->GetStats().Waiting, 2);
  // Started lists calls in the order they began, so index 0 is the holder and index 1 below is a.
  starter_->Started()[0]->Release();
  ASSERT_TRUE(Eventually([&] { return starter_->Started().size() == 2; }));
  EXPECT_EQ(m_->GetStats().Waiting, 1);  // b still waits while a runs on x
  EXPECT_FALSE(b.Done().IsFired());
  starter_->Started()[1]->Release();
  auto [ra, ea] = a.Await(kBg);
  auto [rb, eb] = b.Await(kBg);
  ASSERT_FALSE(ea || eb);
  EXPECT_EQ(ra.InstanceID, x);
  EXPECT_EQ(rb.InstanceID, x);
}

TEST_F(CallTest, WaitingQueueLimitDeadlineAndLostTarget) {
  Build();
  auto x = Warm("a", 1)[0];
  starter_->Script({Held(), PendingScript{}});
  Call holder = MustStart(ByID(x));
  ASSERT_TRUE(Eventually([&] { return starter_->Started().size() == 1; }));  // the held call runs
  // A waiting call whose deadline passes leaves at once; the others stay.
  Call timed = MustStart(ByID(x), {BusyPolicy::kWait, clock_.Now() + std::chrono::seconds(1)});
  std::vector<Call> waiting;
  // With the timed call these make 100 waiting calls, which fills the queue; the next one that
  // would have to wait is refused with ErrCallQueueFull.
  for (int i = 0; i < 99; ++i) waiting.push_back(MustStart(ByID(x), {BusyPolicy::kWait, {}}));
  auto full = m_->StartCallTool(kBg, ByID(x), Echo(), {BusyPolicy::kWait, {}});
  EXPECT_EQ(full.error(), ErrCallQueueFull);
  // A call that starts its own instance is still admitted.
  auto [fresh, fresh_err] = MustStart(ByLaunch("a")).Await(kBg);
  ASSERT_FALSE(fresh_err) << fresh_err.text();
  EXPECT_TRUE(fresh.Created);

  clock_.Advance(std::chrono::seconds(1));
  auto [r, err] = timed.Await(kBg);
  EXPECT_TRUE(base::Is(err, ErrCallTimeout)) << err.text();
  // The timed call has already left the queue when its outcome is given, so 100 has become 99 with
  // no polling.
  EXPECT_EQ(m_->GetStats().Waiting, 99);

  // The instance's process exits: every call bound to it by id fails.
  backend_->Procs()[0]->Exit({});
  for (auto& w : waiting) EXPECT_EQ(w.Await(kBg).second, ErrCallTargetNotFound);
  // The holder was running on the lost process, so it fails as well; which error it gets is left
  // open here.
  EXPECT_TRUE(holder.Await(kBg).second);
}

TEST_F(CallTest, AwaitWithAnEndedContextLeavesTheCallRunning) {
  Build();
  // Held, so the call cannot finish before the ended context is tried.
  starter_->Script({Held()});
  Call c = MustStart(ByLaunch("a"));
  auto [ended, cancel] = base::WithCancel(kBg);
  cancel();
  // The ended context stops this wait only. It gives plain Canceled, not the call's outcome, and
  // the call can be awaited again.
  EXPECT_EQ(c.Await(ended).second, base::Canceled);
  ReleaseAll();
  // The call has to start an instance first, so the release above may have found nothing to
  // release. Waiting for the start and releasing again makes sure the held call can end.
  ASSERT_TRUE(Eventually([&] { return !starter_->Started().empty(); }));
  ReleaseAll();
  EXPECT_FALSE(c.Await(kBg).second);
  // An empty handle must not block anyone: Await gives an error, Done has already fired and
  // TryCancel refuses.
  EXPECT_EQ(Call().Await(kBg).second, ErrManagerCallUninitialized);
  EXPECT_TRUE(Call().Done().IsFired());
  EXPECT_FALSE(Call().TryCancel("x"));
}

// What the server and the session did (the script) against what the call
// gives and what becomes of the instance.
TEST_F(CallTest, OutcomesOfScriptedCalls) {
  // A wire error is the server's own JSON-RPC answer, so it comes back as MCPError in a successful
  // Await. The decode error below is a plain error: an answer came but could not be read, and the
  // call fails.
  const base::Error server_err = jsonrpc2::NewWireError(-32602, "Unknown tool", R"({"name":"x"})");
  const base::Error decode_err = base::NewError("json: cannot unmarshal string into CallToolResult.isError");
  auto input_required = mcp::sdk::CallToolResult{R"({"resultType":"input_required"})", false, "input_required"};
  struct Case {
    std::string name;
    PendingScript script;
    bool result;               // Await gives a Result
    bool mcp_error;            // Await gives the server's error
    std::vector<base::Error> carries;  // else: the error carries these
    // True when the request may have reached the server and no answer came, so the caller cannot
    // know whether the tool ran.
    bool uncertain;
    bool kept;                 // the instance is idle again
  };
  // Describes a call by how far the write got and whether a response arrived, together with the
  // errors that the call and the write report.
  auto script = [](WriteOutcome o, bool respond, base::Error call_err = {}, base::Error write_err = {}) {
    PendingScript s;
    s.outcome = o;
    s.respond = respond;
    s.call_err = std::move(call_err);
    s.write_err = std::move(write_err);
    return s;
  };
  // The server answered, but asks for more input in another round trip, which the pool does not
  // support; the call fails and the instance is not used again.
  PendingScript multi = script(WriteOutcome::kCommitted, true);
  multi.result = input_required;
  const auto& uncertain_write = mcp::transport::ErrWriteOutcomeUncertain;
  // The instance is kept in just three rows: a clean write with a result, a clean write with a
  // server error, and a request never written with an error that leaves the connection open. Any
  // doubt about the session removes it, even where the caller still gets a result, as with a late
  // write error or an answer to a request reported as never written.
  const std::vector<Case> cases = {
      {"written, answered", script(WriteOutcome::kCommitted, true), true, false, {}, false, true},
      {"written, server error", script(WriteOutcome::kCommitted, true, server_err), false, true, {}, false, true},
      {"written, another round trip", multi, false, false, {ErrMultiRoundTripUnsupported}, false, false},
      {"written, no answer", script(WriteOutcome::kCommitted, false, base::NewError("gone")), false, false, {}, true, false},
      {"written, undecodable answer", script(WriteOutcome::kCommitted, true, decode_err), false, false, {decode_err}, false, false},
      {"written with an error, answered", script(WriteOutcome::kCommitted, true, {}, base::NewError("late write error")),
       true, false, {}, false, false},
      {"possibly written, answered", script(WriteOutcome::kUncertain, true, {}, uncertain_write), true, false, {}, false, false},
      {"possibly written, no answer", script(WriteOutcome::kUncertain, false, base::NewError("x"), uncertain_write), false,
       false, {uncertain_write}, true, false},
      {"never written, not terminal", script(WriteOutcome::kPreWrite, false, base::NewError("not sent")), false, false,
       {}, false, true},
      {"never written, connection closed", script(WriteOutcome::kPreWrite, false, mcp::sdk::ErrConnectionClosed), false,
       false, {mcp::sdk::ErrConnectionClosed}, false, false},
      {"never written, yet answered", script(WriteOutcome::kPreWrite, true), true, false, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    auto x = Warm("a", 1)[0];
    starter_->Script({c.script});
    auto [r, err] = MustStart(ByID(x)).Await(kBg);
    // A server error is not an error of Await: err stays empty, and exactly one of Result and
    // MCPError is set.
    if (c.result || c.mcp_error) {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(r.InstanceID, x);
      EXPECT_EQ(r.Result.has_value(), c.result);
      ASSERT_EQ(r.MCPError.has_value(), c.mcp_error);
      if (c.mcp_error) {
        EXPECT_EQ(r.MCPError->code, -32602);
        EXPECT_EQ(r.MCPError->message, "Unknown tool");
        EXPECT_EQ(r.MCPError->data.text, R"({"name":"x"})");
      }
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(base::Is(err, ErrCallUncertainOutcome), c.uncertain) << err.text();
      if (c.uncertain) {
        // The uncertain outcome must lead the message as well as match Is, so that someone who
        // sees only the text learns it first.
        EXPECT_TRUE(err.text().starts_with(ErrCallUncertainOutcome.text())) << err.text();
      }
      for (const auto& want : c.carries) EXPECT_TRUE(base::Is(err, want)) << err.text();
    }
    // A kept instance goes back to idle with its process never aborted. Otherwise the process is
    // aborted, perhaps more than once, and the pool goes with its only instance.
    if (c.kept) {
      EXPECT_TRUE(StatsReach([](const Stats& s) { return s.Idle == 1 && s.Busy == 0; }));
      EXPECT_EQ(backend_->Procs()[0]->aborts, 0);
    } else {
      EXPECT_TRUE(StatsReach([](const Stats& s) { return s.Pools == 0; }));
      EXPECT_GE(backend_->Procs()[0]->aborts, 1);
    }
    TearDown();
    m_.reset();
  }
}

// A wire result needs an instance ID and exactly one of result and server error; otherwise the
// conversion fails. Forms already in wire shape win: the raw text {"raw":1} replaces the result's
// own {"content":[]}, and a wire error with message "wire" replaces the one with message "bad".
TEST(WireResultTest, Rows) {
  mcp::sdk::CallToolResult ok{R"({"content":[]})", false};
  daemonprotocol::RPCError rpc{-32602, "bad", R"({"k":1})"};
  struct Case {
    std::string name;
    CallResult in;
    // Empty means that the conversion must succeed.
    std::string err;     // or
    std::string result;  // the result's raw JSON
    bool mcp_error = false;
  };
  const std::vector<Case> cases = {
      {"no instance id", {"", false, ok}, "request pool returned no instance id"},
      {"both", {"i", false, ok, rpc}, "request pool returned an invalid tool call outcome"},
      {"neither", {"i", true}, "request pool returned an invalid tool call outcome"},
      {"result", {"i", true, ok}, "", R"({"content":[]})"},
      {"raw result preferred", {"i", false, ok, std::nullopt, R"({"raw":1})"}, "", R"({"raw":1})"},
      {"server error", {"i", false, std::nullopt, rpc}, "", "", true},
      {"wire error preferred", {"i", false, std::nullopt, rpc, "", daemonprotocol::RPCError{1, "wire", ""}}, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = c.in.WireResult();
    if (!c.err.empty()) {
      EXPECT_EQ(w.error().text(), c.err);
      // A failed conversion has no value, so the checks below must not touch it.
      continue;
    }
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->instance_id, "i");
    EXPECT_EQ(w->created, c.in.Created);
    EXPECT_EQ(w->result.text, c.result);
    ASSERT_EQ(w->mcp_error.has_value(), c.mcp_error);
    if (c.mcp_error) {
      EXPECT_EQ(w->mcp_error->message, c.in.WireError ? "wire" : "bad");
    }
  }
}

// Cancellation in every phase of a call.
TEST_F(CallTest, CancellationByPhase) {
  // In order of progress: queued, instance still starting, instance assigned but execution held
  // before dispatch, held inside dispatch, and three ways for a running call to end. Up to
  // dispatch nothing has been sent, so cancelling is final at once; after that the server gets a
  // grace to answer.
  enum Phase { kWaiting, kStarting, kAssigned, kDispatching, kRunningDrained, kRunningSilent, kDeadlineGrace };
  struct Case {
    std::string name;
    Phase phase;
  };
  const std::vector<Case> cases = {{"waiting", kWaiting},         {"starting", kStarting},
                                   {"assigned", kAssigned},       {"dispatching", kDispatching},
                                   {"running, answer drained", kRunningDrained},
                                   {"running, silent server", kRunningSilent},
                                   {"running, deadline before the grace", kDeadlineGrace}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Already fired, so that firing it later does nothing in most phases. Only kAssigned swaps in
    // an unfired gate, whose copy in the hook is released by the Fire below.
    base::OneShot dispatch_gate = base::OneShot::Fired();
    ManagerOptions o;
    if (c.phase == kAssigned) {
      dispatch_gate = base::OneShot();
      o.before_dispatch = [gate = dispatch_gate] { (void)gate.Wait(kBg); };
    }
    Build(std::move(o));
    // Set after Build, which makes a new backend. No warm instance is made in this phase because
    // its start would hang as well.
    if (c.phase == kStarting) backend_->plan = [](const StdioLaunch&, int) { return Behaviour{.hang = true}; };
    std::string x = c.phase == kStarting ? "" : Warm("a", 1)[0];
    // Goes to whichever call runs first: the holder in the waiting phase, the call under test in
    // the running phases.
    starter_->Script({Held()});
    Call holder;
    if (c.phase == kWaiting) {
      holder = MustStart(ByID(x));
      ASSERT_TRUE(Eventually([&] { return starter_->Started().size() == 1; }));  // the held call runs
    }
    // This gate is never fired, so only the cancellation can get the call out of dispatch.
    if (c.phase == kDispatching) starter_->HoldDispatch(base::OneShot());
    CallOptions opts;
    if (c.phase == kDeadlineGrace) opts.Deadline = clock_.Now() + std::chrono::seconds(2);
    if (c.phase == kWaiting) opts.Policy = BusyPolicy::kWait;
    Call call = MustStart(c.phase == kStarting ? ByLaunch("a") : ByID(x), opts);
    if (c.phase == kStarting) {
      ASSERT_TRUE(Eventually([&] { return backend_->hanging == 1; }));
    }
    if (c.phase == kDispatching) {
      ASSERT_TRUE(Eventually([&] { return starter_->holding == 1; }));
    }
    bool running = c.phase == kRunningDrained || c.phase == kRunningSilent || c.phase == kDeadlineGrace;
    if (running) {
      ASSERT_TRUE(Eventually([&] { return starter_->Started().size() == 1; }));
    }
    // Counted once the phase is reached, so a timer for the call's deadline is already included
    // and any increase after the cancellation is the grace timer.
    size_t timers = clock_.PendingTimers();

    EXPECT_TRUE(call.TryCancel(c.phase == kRunningDrained ? "stop now" : ""));
    // The first cancellation wins. A second is refused and must not replace the reason, which the
    // drained phase checks by expecting "stop now".
    EXPECT_FALSE(call.TryCancel("again"));

    switch (c.phase) {
      case kWaiting:
      case kAssigned:
      case kDispatching: {
        auto [r, err] = call.Await(kBg);
        // Compared for equality: the request was never sent, so nothing uncertain may be attached
        // to the error.
        EXPECT_EQ(err, ErrCallCanceled) << err.text();
        if (c.phase == kWaiting) {
          EXPECT_EQ(m_->GetStats().Busy, 1);  // the holder keeps its instance
        } else {
          EXPECT_TRUE(StatsReach([](const Stats& s) { return s.Idle == 1; }));
        }
        // In the assigned phase the call has already ended while its execution is still blocked in
        // the hook. Letting it continue must not start the cancelled call; in the waiting phase
        // the one started call is the holder's.
        dispatch_gate.Fire();
        EXPECT_TRUE(starter_->Started().empty() || c.phase == kWaiting);
        break;
      }
      case kStarting: {
        auto [r, err] = call.Await(kBg);
        EXPECT_TRUE(base::Is(err, ErrCallCanceled)) << err.text();
        // The start was made for this call alone, so cancelling the call gives up the start too.
        EXPECT_TRUE(StatsReach([](const Stats& s) { return s.Starting == 0; }));
        break;
      }
      case kRunningDrained: {
        auto p = starter_->Started()[0];
        // The server is told of the cancellation once, with the caller's reason.
        ASSERT_TRUE(Eventually([&] { return p->Notices() == 1; }));
        EXPECT_EQ(p->Reason(), "stop now");
        p->Release();  // the server answers within the grace
        auto [r, err] = call.Await(kBg);
        // The answer that arrived within the grace is dropped and the caller still gets a plain
        // cancellation. Its arrival shows that the session is in order, so the instance is kept
        // and CancelDrains counts it.
        EXPECT_EQ(err, ErrCallCanceled) << err.text();
        EXPECT_TRUE(StatsReach([](const Stats& s) { return s.Idle == 1 && s.CancelDrains == 1; }));
        break;
      }
      case kRunningSilent:
      case kDeadlineGrace: {
        // The clock may move only after the grace timer is set; moved earlier, the grace would be
        // measured from the later time and never run out.
        ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() > timers; }));  // the grace began
        // Two seconds reach the call's own deadline, which cuts the grace short and must give the
        // same errors as a grace that ran its full length.
        clock_.Advance(c.phase == kDeadlineGrace ? std::chrono::seconds(2) : kCallCancelGrace);
        auto [r, err] = call.Await(kBg);
        EXPECT_TRUE(base::Is(err, ErrCallUncertainOutcome)) << err.text();
        EXPECT_TRUE(base::Is(err, ErrCallCancellationGrace)) << err.text();
        EXPECT_EQ(m_->GetStats().Pools, 0);  // removed before the call completed
        EXPECT_EQ(m_->GetStats().CancelDrains, 0u);
        break;
      }
    }
    EXPECT_FALSE(call.TryCancel("after the end"));
    TearDown();
    m_.reset();
  }
}

// The thread that begins a call's execution, as before_dispatch sees it.
class DispatchThread {
 public:
  // The hook captures this, so the object must outlive every execution of the manager it is given
  // to. Tests declare it before Build and tear the manager down before it goes out of scope.
  std::function<void()> Hook() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu_);
      id_ = std::this_thread::get_id();
    };
  }
  // Gives the default ID as long as no execution has begun; a later execution overwrites an
  // earlier one.
  std::thread::id Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return id_;
  }

 private:
  std::mutex mu_;
  std::thread::id id_;
};

// A caller that never waits in Await still has its call run, by a task of
// its own, to the same outcome.
TEST_F(CallTest, ACallerThatNeverAwaitsHasItsCallRun) {
  DispatchThread dispatcher;
  std::string x = BuildWarm(dispatcher.Hook());
  Call call = MustStart(ByID(x));
  // Waits on Done alone, so no Await is there to run the call.
  EXPECT_GE(base::WaitAny(kBg, {call.Done()}), 0);
  EXPECT_NE(dispatcher.Get(), std::this_thread::get_id());
  // Without this the check above would also pass if the hook had never run, since the default ID
  // differs from every thread's.
  EXPECT_NE(dispatcher.Get(), std::thread::id());
  EXPECT_TRUE(StatsReach([](const Stats& s) { return s.Idle == 1 && s.Busy == 0; }));
  auto [r, err] = call.Await(kBg);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(r.InstanceID, x);
  ASSERT_TRUE(r.Result.has_value());
  EXPECT_EQ(r.Result->raw, R"({"content":[]})");
}

// A call admitted with RunInAwait starts no task of its own: its caller's
// wait runs it, and whatever gives up that wait (another kind of wait, the
// handle's release, the end of the call context, a cancellation, the
// manager's close) still has it run or ended, to the outcome it would have
// had otherwise.
TEST_F(CallTest, ACallLeftToItsCallerRunsOrEndsWhateverTheCallerDoes) {
  // kAwait uses a context that never ends and kAwaitCancellable one that can; kDropped gives up
  // the handle and kNone leaves the call alone.
  enum Wait { kAwait, kAwaitCancellable, kDone, kDropped, kNone };
  enum Before { kNothing, kDeadline, kCallerCancels, kTryCancel, kClose, kExit };
  struct Case {
    std::string name;
    Before before;  // happens after admission, before any wait
    Wait wait;
    // True for a single row: Await with a context that cannot end. A wait that may have to return
    // early leaves the execution to another thread.
    bool on_caller;  // the execution runs on the caller's thread
    std::function<void(const std::pair<CallResult, base::Error>&)> check;
  };
  auto ok = [](const std::pair<CallResult, base::Error>& got) {
    ASSERT_FALSE(got.second) << got.second.text();
    ASSERT_TRUE(got.first.Result.has_value());
    EXPECT_EQ(got.first.Result->raw, R"({"content":[]})");
  };
  auto is = [](std::vector<base::Error> want) {
    return [want](const std::pair<CallResult, base::Error>& got) {
      for (const auto& w : want) EXPECT_TRUE(base::Is(got.second, w)) << got.second.text() << " lacks " << w.text();
    };
  };
  auto failed = [](const std::pair<CallResult, base::Error>& got) { EXPECT_TRUE(got.second); };
  // In the rows with something before the wait, the call ends unsent with the error of whatever
  // ended it. The dropped handle has no check because nobody is left to ask for the outcome; the
  // counts below show that it ran.
  const std::vector<Case> cases = {
      {"awaited", kNothing, kAwait, true, ok},
      {"awaited with a context that can end", kNothing, kAwaitCancellable, false, ok},
      {"waited for on Done", kNothing, kDone, false, ok},
      {"handle dropped", kNothing, kDropped, false, nullptr},
      {"deadline before any wait", kDeadline, kNone, false, is({ErrCallTimeout})},
      {"caller context ends before any wait", kCallerCancels, kNone, false, is({ErrCallTimeout, base::Canceled})},
      {"cancelled before any wait", kTryCancel, kAwait, false, is({ErrCallCanceled})},
      {"manager closes before any wait", kClose, kNone, false, is({ErrManagerClosed})},
      {"instance exits before any wait", kExit, kAwait, false, failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchThread dispatcher;
    std::string x = BuildWarm(dispatcher.Hook());
    CallOptions opts;
    opts.RunInAwait = true;
    if (c.before == kDeadline) opts.Deadline = clock_.Now() + std::chrono::seconds(1);
    auto [caller_ctx, caller_cancel] = base::WithCancel(kBg);
    auto started = m_->StartCallTool(caller_ctx, ByID(x), Echo(), opts);
    ASSERT_TRUE(started.ok()) << started.error().text();
    std::optional<Call> call = *started;
    // The Result would keep a second handle alive, and dropping call below would then not be the
    // last release.
    started = base::Result<Call>(Call());  // call is the one handle
    switch (c.before) {
      case kNothing:
        break;
      case kDeadline:
        clock_.Advance(std::chrono::seconds(1));
        break;
      case kCallerCancels:
        caller_cancel();
        break;
      case kTryCancel:
        EXPECT_TRUE(call->TryCancel("stop"));
        break;
      case kClose:
        EXPECT_FALSE(m_->Close(kBg));
        break;
      case kExit:
        backend_->Procs()[0]->Exit({});
        break;
    }
    std::pair<CallResult, base::Error> got;
    switch (c.wait) {
      case kAwait:
        got = call->Await(kBg);
        break;
      case kAwaitCancellable: {
        auto [ctx, cancel] = base::WithCancel(kBg);
        got = call->Await(ctx);
        // The context only had to be able to end; it is ended after the outcome is in.
        cancel();
        break;
      }
      case kDone:
        EXPECT_GE(base::WaitAny(kBg, {call->Done()}), 0);
        got = call->Await(kBg);
        break;
      case kDropped:
        call.reset();
        break;
      case kNone:
        break;
    }
    // Whatever the caller did, the call ends without a further wait and
    // gives its instance back (a closing manager has waited for it).
    if (c.before != kClose && c.before != kExit) {
      EXPECT_TRUE(StatsReach([](const Stats& s) { return s.Idle == 1 && s.Busy == 0; }));
    }
    if (call && c.wait == kNone) {
      // Done must have fired without any wait by the caller; the Await that follows only fetches
      // the outcome.
      EXPECT_TRUE(call->Done().IsFired());
      got = call->Await(kBg);
    }
    if (c.check) c.check(got);
    // If anything ended the call before a wait, it must never reach the starter.
    const bool dispatched = c.before == kNothing;
    EXPECT_EQ(starter_->Started().size(), dispatched ? 1u : 0u);
    if (dispatched) {
      EXPECT_EQ(dispatcher.Get() == std::this_thread::get_id(), c.on_caller);
    }
    caller_cancel();
    call.reset();
    TearDown();
    m_.reset();
  }
}

// A caller that waits in Await for a call left to it runs the call itself;
// a cancellation (the answer drained, or a silent server past the grace),
// the deadline or the instance's exit while it runs ends it as it would end
// a call run by a task.
TEST_F(CallTest, EndingACallLeftToItsCallerWhileItRuns) {
  // Cancellation leads to the grace, where the server may still answer; the deadline and the exit
  // end the call without one.
  enum End { kCancelDrained, kCancelSilent, kDeadline, kExit };
  struct Case {
    std::string name;
    End end;
  };
  const std::vector<Case> cases = {{"cancelled, answer drained", kCancelDrained},
                                   {"cancelled, silent server", kCancelSilent},
                                   {"deadline", kDeadline},
                                   {"instance exits", kExit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchThread dispatcher;
    std::string x = BuildWarm(dispatcher.Hook());
    starter_->Script({Held()});
    CallOptions opts;
    opts.RunInAwait = true;
    if (c.end == kDeadline) opts.Deadline = clock_.Now() + std::chrono::seconds(2);
    Call call = MustStart(ByID(x), opts);
    std::pair<CallResult, base::Error> got;
    std::thread::id caller_id;
    // A second thread is needed because Await runs the call and blocks until it ends, while this
    // thread brings about the ending. got and caller_id are read only after the join, so they need
    // no lock.
    std::thread caller([&] {
      caller_id = std::this_thread::get_id();
      got = call.Await(kBg);
    });
    ASSERT_TRUE(Eventually([&] { return starter_->Started().size() == 1; }));
    auto p = starter_->Started()[0];
    // Baseline taken while the call runs, so that a new timer after the cancellation can only be
    // the grace's.
    const size_t timers = clock_.PendingTimers();
    switch (c.end) {
      case kCancelDrained:
        EXPECT_TRUE(call.TryCancel("stop now"));
        ASSERT_TRUE(Eventually([&] { return p->Notices() == 1; }));
        EXPECT_EQ(p->Reason(), "stop now");
        p->Release();  // the server answers within the grace
        break;
      case kCancelSilent:
        EXPECT_TRUE(call.TryCancel(""));
        ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() > timers; }));  // the grace began
        clock_.Advance(kCallCancelGrace);
        break;
      case kDeadline:
        clock_.Advance(std::chrono::seconds(2));
        break;
      case kExit:
        backend_->Procs()[0]->Exit({});
        break;
    }
    caller.join();
    EXPECT_EQ(dispatcher.Get(), caller_id) << "the call ran on another thread than its caller's";
    switch (c.end) {
      case kCancelDrained:
        EXPECT_EQ(got.second, ErrCallCanceled) << got.second.text();
        EXPECT_TRUE(StatsReach([](const Stats& s) { return s.Idle == 1 && s.CancelDrains == 1; }));
        break;
      case kCancelSilent:
        EXPECT_TRUE(base::Is(got.second, ErrCallUncertainOutcome)) << got.second.text();
        EXPECT_TRUE(base::Is(got.second, ErrCallCancellationGrace)) << got.second.text();
        EXPECT_TRUE(StatsReach([](const Stats& s) { return s.Pools == 0; }));
        break;
      case kDeadline:
        EXPECT_TRUE(base::Is(got.second, ErrCallUncertainOutcome)) << got.second.text();
        // A deadline sends the server no cancellation and grants no grace. The request was already
        // out, so the outcome is uncertain and the instance is removed.
        EXPECT_EQ(p->Notices(), 0);
        EXPECT_TRUE(StatsReach([](const Stats& s) { return s.Pools == 0; }));
        break;
      case kExit:
        EXPECT_TRUE(got.second);
        EXPECT_TRUE(StatsReach([](const Stats& s) { return s.Pools == 0; }));
        break;
    }
    EXPECT_TRUE(call.Done().IsFired());
    EXPECT_EQ(call.Await(kBg).second, got.second);  // the same outcome again
    EXPECT_FALSE(call.TryCancel("after the end"));
    TearDown();
    m_.reset();
  }
}

// The direct encoding of plain parameters is the daemon's encoding, and
// everything else is left to it.
TEST(CallParamsEncoding, PlainValuesEncodeAsTheDaemonsEncoding) {
  // Seventy nested arrays are deeper than the direct encoder follows, though each value in them is
  // plain.
  base::json deep = 1;
  for (int i = 0; i < 70; ++i) deep = base::json::array({deep});
  // Plain means null, booleans, integers over the full signed and unsigned 64-bit range, strings
  // of printable ASCII without quote or backslash, and objects and arrays of these, keys included.
  // The tilde, 0x7e, still passes while 0x7f does not. One value that is not plain, such as the
  // 2.5 in an array, makes the whole value fall back.
  const std::vector<std::pair<base::json, bool>> cases = {
      {nullptr, true},
      {true, true},
      {false, true},
      {0, true},
      {-1, true},
      {std::numeric_limits<int64_t>::min(), true},
      {std::numeric_limits<uint64_t>::max(), true},
      {"", true},
      {"hello world ~!#$%^&*()<>", true},
      {base::json::object(), true},
      {base::json::array(), true},
      {base::json{{"text", "hello"}}, true},
      {base::json{{"b", 1}, {"a", base::json::array({1, "x", base::json{{"c", nullptr}}})}, {"", false}}, true},
      {"a\"b", false},
      {"a\\b", false},
      {"tab\there", false},
      {"\x7f", false},
      {"caf\xC3\xA9", false},
      {"\xE2\x80\xA8", false},
      {"\xff", false},
      {1.5, false},
      {base::json{{"k\n", 1}}, false},
      {base::json::array({1, 2.5}), false},
      {base::json::binary({1, 2}), false},
      {deep, false},
  };
  for (const auto& [v, plain] : cases) {
    std::string direct;
    bool wrote = EncodePlainJSON(v, direct);
    EXPECT_EQ(wrote, plain) << v.dump();
    auto daemon = jsonx::Encode(v);
    // Only a direct encoding that was completed is compared, and it must match byte for byte.
    // After false the content of direct is not looked at, so a caller must not use it either.
    if (wrote) {
      ASSERT_TRUE(daemon.ok());
      EXPECT_EQ(direct, *daemon);
    }
  }
}

}  // namespace
}  // namespace orveldaemon::plugin::requestpool
