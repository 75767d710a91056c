/*
 * Tests the plugin Manager against a fake backend, covering argument checks, shared starts,
 * closing, instance limits, request deduplication, failures, timeouts, idle sweeping and shutdown.
 * A fixture writes a plugin package into a temporary tree, loads it and prepares one launch, which
 * the tests reuse under different stream names. Concurrency is real: a helper thread parks inside
 * a gated backend start or message handler, and the test polls a counter until the thread has
 * arrived. It then checks what other callers see, releases the gate and joins the thread. Idle
 * time runs on a fake clock, while context deadlines use real time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "orvel-daemon/internal/plugin/hosting.h"
#include "orvel-daemon/internal/plugin/hosting_test_util.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"
#include "testing/fake_plugin_backend/fake_plugin_backend.h"

namespace orveldaemon::plugin {
namespace {

using fake_plugin_backend::FakeBackend;
using fake_plugin_backend::FakeConnection;
using fake_plugin_backend::StartScript;
using sandboxruntime::testutil::Tree;

using testutil::Eventually;
using testutil::kBg;


// The text is passed on without validation, so a test can also use this to answer with broken JSON
// such as "{oops".
MessageResult Ok(std::string json) { return MessageResult{std::move(json), std::nullopt}; }

// Members are destroyed in reverse order, so the manager reference goes first, before the clock
// whose address it was given, and the temporary tree goes last.
class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.File("pkg/plugin.json", R"({"$schema":")" + spec::ManifestSchemaURL() + R"(","name":"notes","version":"1.0"})");
    t_.File("pkg/mcp.json", R"({"$schema":")" + spec::MCPSchemaURL() +
                                R"(","mcpServers":{"srv":{"type":"stdio","command":"./bin/srv"}}})");
    std::string bin = t_.File("pkg/bin/srv", "#!/bin/sh\n");
    ::chmod(bin.c_str(), 0755);
    // Ensure compares the plugin root in the key with the one in the launch. Resolving the path
    // before Load lets both come from one spelling, even when the temporary directory sits behind
    // a symlink.
    root_ = std::filesystem::weakly_canonical(t_.root() + "/pkg").string();
    auto pkg = Load(root_);
    ASSERT_TRUE(pkg.ok()) << pkg.error().text();
    // The host environment is a fixed list, so the preparation does not depend on the machine
    // running the tests.
    PrepareOptions o = OfficialStdioPrepareOptionsWithHostEnv("srv", t_.root() + "/data", FSMode::kWorkspaceWrite,
                                                              {"PATH=/usr/bin:/bin", "HOME=/home/me"});
    o.scratch_root = t_.root() + "/scratch";
    auto l = pkg->PrepareStdio(o);
    ASSERT_TRUE(l.ok()) << l.error().text();
    launch_ = *l;
  }
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the close
  // succeeded. A test that expects close errors must reset m_ before it ends.
  void TearDown() override {
    if (m_) EXPECT_FALSE(m_->Close(kBg)) << "close";
  }

  // Uses whatever backend_ holds at the time of the call, so a test that wants a new backend must
  // assign it first. A second call replaces m_, and TearDown then closes only the newest manager;
  // the test has to close the earlier one itself.
  std::shared_ptr<Manager> MakeManager(ManagerOptions o = {}) {
    o.backend = backend_;
    if (!o.clock) o.clock = &clock_;
    auto m = Manager::New(std::move(o));
    EXPECT_TRUE(m.ok()) << m.error().text();
    m_ = *m;
    return m_;
  }
  // Only the stream varies. Root and server stay equal to those in launch_, so the one preparation
  // is valid for every key built here.
  InstanceKey Key(const std::string& stream) { return {stream, root_, "srv"}; }

  Tree t_;
  std::string root_;
  StdioLaunch launch_;
  base::FakeClock clock_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::shared_ptr<Manager> m_;
};

// Bad options fail in Manager::New, bad arguments in the individual calls. No start succeeds in
// this test, so the message checks also show that arguments are examined before the instance is
// looked up: otherwise the error would be ErrInstanceNotFound.
TEST_F(CoordinatorTest, OptionsAndArgumentsAreChecked) {
  struct Case {
    ManagerOptions o;
    bool with_backend;
    const char* text;
  } cases[] = {
      {{}, false, "plugin: backend is required"},
      {{.idle_timeout = std::chrono::seconds(-1)}, true, "plugin: coordinator options must not be negative"},
      {{.recent_results = -1}, true, "plugin: coordinator options must not be negative"},
      {{.max_instances_per_plugin_root = 101}, true, "plugin: max instances per plugin root cannot exceed 100"},
  };
  for (auto& c : cases) {
    // With a backend present, the error must come from the option under test and not from the
    // missing backend.
    if (c.with_backend) c.o.backend = backend_;
    auto m = Manager::New(c.o);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().text(), c.text);
  }
  auto m = MakeManager();
  EXPECT_TRUE(base::Is(m->Ensure(kBg, {"s", "relative", "srv"}, launch_), ErrInvalidInstanceKey));
  base::Error e = m->Ensure(kBg, {"s", root_, "other"}, launch_);
  EXPECT_TRUE(base::Is(e, ErrInvalidPreparation));
  EXPECT_EQ(e.text(), "plugin: invalid stdio preparation: launch server does not match instance key");
  e = m->Ensure(kBg, {"s", "/elsewhere", "srv"}, launch_);
  EXPECT_EQ(e.text(), "plugin: invalid stdio preparation: launch plugin root does not match instance key");
  EXPECT_TRUE(base::Is(m->Ensure(kBg, Key("s"), StdioLaunch()), ErrInvalidPreparation));
  EXPECT_TRUE(base::Is(m->ListInstances("").error(), ErrInvalidInstanceKey));
  EXPECT_TRUE(base::Is(m->MessageConcurrent(kBg, "s", "", "ping", "").error(), ErrInvalidRequest));
  auto unsupported = m->MessageConcurrent(kBg, "s", "1", "resources/list", "");
  EXPECT_EQ(unsupported.error().text(), "plugin: MCP method is unsupported: \"resources/list\"");
  auto bad = m->MessageConcurrent(kBg, "s", "1", "ping", "{} {}");
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidRequest));
  EXPECT_EQ(bad.error().text(), "plugin: invalid message request: params: multiple JSON values");
  // Every rejected Ensure above failed before it reached the backend.
  EXPECT_EQ(backend_->starts(), 0);
}

// One caller starts the instance while a second waits on the same key. Whatever happens to the
// start (success, backend failure, or the first caller being cancelled), both get an equal result
// from a single backend start.
TEST_F(CoordinatorTest, ConcurrentEnsureSharesOneStartAndItsOutcome) {
  const base::Error boom = base::NewError("start failed");
  enum Outcome { kStarted, kFailed, kFirstCallerGone };
  for (Outcome outcome : {kStarted, kFailed, kFirstCallerGone}) {
    SCOPED_TRACE(outcome);
    const bool fail = outcome != kStarted;
    // A new backend for each round makes starts() count from zero again.
    backend_ = std::make_shared<FakeBackend>();
    auto m = MakeManager();
    auto gate = std::make_shared<base::DoneSignal>();
    backend_->Script({StartScript{.gate = gate, .err = outcome == kFailed ? boom : base::Error()}});
    auto [first_ctx, cancel_first] = base::WithCancel(kBg);
    base::Error first, second;
    std::thread a([&, ctx = first_ctx] { first = m->Ensure(ctx, Key("s"), launch_); });
    // The first caller must be inside the backend before the second thread begins, otherwise
    // either of them could become the one that starts.
    ASSERT_TRUE(Eventually([&] { return backend_->starting() == 1; }));
    // An instance that is still starting is not yet visible to requests.
    EXPECT_TRUE(base::Is(m->MessageConcurrent(kBg, "s", "1", "ping", "").error(), ErrInstanceNotFound));
    std::thread b([&] { second = m->Ensure(kBg, Key("s"), launch_); });
    // The second caller has to be waiting before the outcome is decided. If it came later, after a
    // failure, it would begin a start of its own and starts() would be 2.
    ASSERT_TRUE(Eventually([&] { return m->StartWaiters() == 1; }));
    if (outcome == kFirstCallerGone) {
      cancel_first();  // the waiter shares the failure caused by it
    } else {
      gate->Fire();
    }
    a.join();
    b.join();
    EXPECT_EQ(backend_->starts(), 1);
    EXPECT_EQ(first, second);
    // The second caller's own context is never cancelled, yet it receives Canceled in the last
    // round because it shares the first caller's start.
    EXPECT_EQ(first, outcome == kStarted ? base::Error() : outcome == kFailed ? boom : base::Canceled);
    EXPECT_EQ(m->ListInstances("s")->size(), fail ? 0u : 1u);
    EXPECT_FALSE(m->Close(kBg));
  }
  // A backend that answers with neither a connection nor an error.
  backend_ = std::make_shared<FakeBackend>();
  auto m = MakeManager();
  backend_->Script({StartScript{.nil_connection = true}});
  EXPECT_EQ(m->Ensure(kBg, Key("s"), launch_).text(), "plugin: backend returned a nil connection");
  EXPECT_EQ(m->InstanceCount(), 0u);
}

// Blocks a request until its gate opens; the handler ignores its context.
FakeConnection::Handler Blocking(std::shared_ptr<base::DoneSignal> gate, std::string result = "{}") {
  // The gate and the result are captured by value because the handler outlives this call.
  // Cancelling a request does not release it, so a test must fire the gate before it joins the
  // requesting thread.
  return [gate, result](const base::Context&, const std::string&, const std::string&) -> base::Result<MessageResult> {
    (void)gate->Wait(base::Context::Background());
    return Ok(result);
  };
}

// After its process exits, an instance with a request inside is no longer listed but still holds
// its record. Ensure for that key waits for the record to go and only then starts a replacement.
TEST_F(CoordinatorTest, EnsureOnAClosingInstanceWaitsAndStartsFresh) {
  auto m = MakeManager();
  ASSERT_FALSE(m->Ensure(kBg, Key("s"), launch_));
  auto conn = backend_->connections().at(0);
  auto gate = std::make_shared<base::DoneSignal>();
  conn->SetHandler(Blocking(gate));
  base::Result<MessageResult> inflight = base::NewError("unset");
  std::thread req([&] { inflight = m->MessageConcurrent(kBg, "s", "r1", "ping", ""); });
  ASSERT_TRUE(Eventually([&] { return conn->in_message() == 1; }));
  const base::Error killed = base::NewError("signal: killed");
  conn->Exit(killed);
  ASSERT_TRUE(Eventually([&] { return m->ListInstances("s")->empty(); }));
  // The record stays while its request is inside: a new Ensure waits.
  auto [short_ctx, cancel] = base::WithTimeout(kBg, std::chrono::milliseconds(20));
  // The wait ends with the caller's own deadline, and no second instance is started beside the
  // closing one.
  EXPECT_TRUE(base::Is(m->Ensure(short_ctx, Key("s"), launch_), base::DeadlineExceeded));
  EXPECT_EQ(m->InstanceCount(), 1u);
  // New requests get the exit details.
  auto late = m->MessageConcurrent(kBg, "s", "r2", "ping", "");
  EXPECT_TRUE(base::Is(late.error(), ErrInstanceExited));
  EXPECT_TRUE(base::Is(late.error(), killed));
  gate->Fire();
  req.join();
  // The handler answers "{}" once released, but the caller still gets the exit error because the
  // process ended while the request was running.
  EXPECT_TRUE(base::Is(inflight.error(), killed)) << inflight.error().text();
  EXPECT_TRUE(base::Is(inflight.error(), ErrInstanceExited));
  ASSERT_FALSE(m->Ensure(kBg, Key("s"), launch_));
  // One start at the top and one just now; the Ensure that timed out added none.
  EXPECT_EQ(backend_->starts(), 2);
  EXPECT_EQ(m->ListInstances("s")->size(), 1u);
  EXPECT_EQ(conn->closes(), 1);
}

// The default limit is 100 instances per plugin root, and all keys here share one root, so the
// 101st stream is refused.
TEST_F(CoordinatorTest, InstanceLimitCountsClosingRecords) {
  auto m = MakeManager();
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(m->Ensure(kBg, Key("s" + std::to_string(i)), launch_)) << i;
  base::Error over = m->Ensure(kBg, Key("s100"), launch_);
  EXPECT_TRUE(base::Is(over, ErrTooManyInstances));
  EXPECT_EQ(over.text(), "plugin: too many instances: plugin root \"" + root_ + "\"");
  // s0 closes with a request still inside: its place is still taken.
  auto conn = backend_->connections().at(0);
  auto gate = std::make_shared<base::DoneSignal>();
  conn->SetHandler(Blocking(gate));
  std::thread req([&] { (void)m->MessageConcurrent(kBg, "s0", "r", "ping", ""); });
  ASSERT_TRUE(Eventually([&] { return conn->in_message() == 1; }));
  conn->Exit({});
  ASSERT_TRUE(Eventually([&] { return m->ListInstances("s0")->empty(); }));
  EXPECT_TRUE(base::Is(m->Ensure(kBg, Key("s100"), launch_), ErrTooManyInstances));
  gate->Fire();
  req.join();
  // The place is freed when the record is removed, which happens some time after the request
  // leaves. With 99 left, s100 becomes the hundredth.
  ASSERT_TRUE(Eventually([&] { return m->InstanceCount() == 99; }));
  EXPECT_FALSE(m->Ensure(kBg, Key("s100"), launch_));
}

// A request id is bound to its method and its parameters in canonical form. Repeating the same
// request returns the recorded answer, and reusing the id for something else is a conflict.
TEST_F(CoordinatorTest, RequestsAreDeduplicatedByIdAndCanonicalParams) {
  auto m = MakeManager();
  ASSERT_FALSE(m->Ensure(kBg, Key("s"), launch_));
  auto conn = backend_->connections().at(0);
  std::atomic<int> n{0};
  // The counter makes each dispatch answer differently, so equal results prove a replay. Blank
  // parameters are echoed as null to keep the answer valid JSON; an invalid answer would close the
  // instance.
  conn->SetHandler([&](const base::Context&, const std::string&, const std::string& params) -> base::Result<MessageResult> {
    return Ok(R"({"n":)" + std::to_string(++n) + R"(,"params":)" + (params.find_first_not_of(" \n") == std::string::npos ? "null" : params) + "}");
  });
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    bool shared;
  } cases[] = {
      {"member order and white space", R"({"name":"echo","arguments":{"a":1,"b":[1,2]}})",
       " {\n \"arguments\" : { \"b\" : [1, 2], \"a\" : 1 }, \"name\" : \"echo\" } ", true},
      {"escapes of equal strings", R"({"s":"<a>"})", R"({"s":"\u003ca\u003e"})", true},
      {"repeated key keeps the last", R"({"k":1,"k":2})", R"({"k":2})", true},
      {"white space equals absent", "  \n", "", true},
      {"number literals differ", R"({"v":1})", R"({"v":1.0})", false},
      {"different body", R"({"name":"echo"})", R"({"name":"add"})", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "case-" + std::to_string(i++);
    auto a = m->MessageConcurrent(kBg, "s", id, "tools/call", c.first);
    ASSERT_TRUE(a.ok()) << a.error().text();
    // Taken after the first call and compared after the second: neither a replay nor a conflict
    // may reach the connection.
    int dispatched = conn->messages();
    auto b = m->MessageConcurrent(kBg, "s", id, "tools/call", c.second);
    if (c.shared) {
      ASSERT_TRUE(b.ok()) << b.error().text();
      EXPECT_EQ(*a, *b);
    } else {
      // Numbers are compared as written, so 1 and 1.0 count as different parameters.
      EXPECT_EQ(b.error(), ErrRequestConflict);
    }
    EXPECT_EQ(conn->messages(), dispatched);
  }
  // The same id with another method is another request.
  EXPECT_EQ(m->MessageConcurrent(kBg, "s", "case-3", "ping", "").error(), ErrRequestConflict);

  // Two callers of one in-flight id share one dispatch.
  auto gate = std::make_shared<base::DoneSignal>();
  conn->SetHandler(Blocking(gate, R"({"shared":true})"));
  base::Result<MessageResult> first = base::NewError("unset");
  std::thread owner([&] { first = m->MessageConcurrent(kBg, "s", "live", "tools/list", R"({"cursor":"c"})"); });
  ASSERT_TRUE(Eventually([&] { return conn->in_message() == 1; }));
  std::thread dup([&] {
    auto second = m->MessageConcurrent(kBg, "s", "live", "tools/list", R"( { "cursor" : "c" } )");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second->result, R"({"shared":true})");
  });
  EXPECT_EQ(m->MessageConcurrent(kBg, "s", "live", "tools/list", R"({"cursor":"d"})").error(), ErrRequestConflict);
  // The duplicate may arrive before or after the gate opens. It gets the same answer either way,
  // from the running request or from the recorded result.
  gate->Fire();
  owner.join();
  dup.join();
  ASSERT_TRUE(first.ok());
  // Six first calls from the table plus one for "live".
  EXPECT_EQ(conn->messages(), 7);
}

// By default the last 32 completed requests are remembered. Sending r0 with "{}" instead of absent
// parameters is a conflict while r0 is remembered, and an ordinary new request once r32 has pushed
// it out.
TEST_F(CoordinatorTest, The33rdCompletionForgetsTheFirstId) {
  auto m = MakeManager();
  ASSERT_FALSE(m->Ensure(kBg, Key("s"), launch_));
  auto conn = backend_->connections().at(0);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(m->MessageConcurrent(kBg, "s", "r" + std::to_string(i), "ping", "").ok());
  EXPECT_EQ(m->MessageConcurrent(kBg, "s", "r0", "ping", "{}").error(), ErrRequestConflict);
  ASSERT_TRUE(m->MessageConcurrent(kBg, "s", "r32", "ping", "").ok());
  auto reused = m->MessageConcurrent(kBg, "s", "r0", "ping", "{}");
  EXPECT_TRUE(reused.ok());
  // 32 in the loop, then r32, then the reused r0; the conflict was not dispatched.
  EXPECT_EQ(conn->messages(), 34);
}

// An answer must hold exactly one of result and error, and the JSON inside must parse. Breaking
// that, or failing in transport, closes the instance. A well-formed server error or an
// ErrInvalidRequest concerns only the one request and leaves the instance running.
TEST_F(CoordinatorTest, FailedRequestsCloseTheInstance) {
  struct Case {
    const char* name;
    base::Result<MessageResult> answer;
    bool closes;
  } cases[] = {
      {"result not JSON", Ok("{oops"), true},
      {"neither result nor error", MessageResult{}, true},
      {"both result and error", MessageResult{"{}", MessageError{1, "x", std::nullopt}}, true},
      {"error data not JSON", MessageResult{std::nullopt, MessageError{1, "x", "[1,"}}, true},
      {"transport failure", base::NewError("write: broken pipe"), true},
      {"invalid params", base::Errorf("{}: invalid MCP params", ErrInvalidRequest), false},
      {"server error", MessageResult{std::nullopt, MessageError{-32602, "bad", R"({"k":1})"}}, false},
  };
  auto m = MakeManager();
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = "s" + std::to_string(i++);
    ASSERT_FALSE(m->Ensure(kBg, Key(stream), launch_));
    auto conn = backend_->connections().back();
    conn->SetHandler([&](const base::Context&, const std::string&, const std::string&) { return c.answer; });
    auto out = m->MessageConcurrent(kBg, stream, "1", "tools/call", "{}");
    if (!c.closes) {
      if (c.answer.ok()) {
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(*out, *c.answer);
      } else {
        EXPECT_TRUE(base::Is(out.error(), ErrInvalidRequest));
      }
      EXPECT_EQ(m->ListInstances(stream)->size(), 1u);
      continue;
    }
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(base::Is(out.error(), ErrInstanceExited)) << out.error().text();
    // Waits for the connection to be closed, since the caller may get its error before that has
    // happened.
    EXPECT_FALSE(conn->closed().Wait(kBg));
    EXPECT_TRUE(m->ListInstances(stream)->empty());
    // Once cleaned up, the stream is unknown.
    ASSERT_TRUE(Eventually([&] { return m->MessageConcurrent(kBg, stream, "1", "tools/call", "{}").error() == ErrInstanceNotFound; }));
  }
}

TEST_F(CoordinatorTest, DeadlineIsARequestTimeoutAndTheInstanceStays) {
  auto m = MakeManager();
  ASSERT_FALSE(m->Ensure(kBg, Key("s"), launch_));
  auto conn = backend_->connections().at(0);
  // The signal waited on is never fired, so only the end of the request's context releases this
  // handler.
  conn->SetHandler([](const base::Context& ctx, const std::string&, const std::string&) -> base::Result<MessageResult> {
    (void)base::DoneSignal().Wait(ctx);
    return ctx.Err();
  });
  // The deadline runs on the real clock: the handler waits for it.
  auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::milliseconds(10));
  auto out = m->MessageConcurrent(ctx, "s", "1", "ping", "");
  // The error matches both the plugin's timeout and the underlying context error, so callers can
  // test for either one.
  EXPECT_TRUE(base::Is(out.error(), ErrRequestTimeout));
  EXPECT_TRUE(base::Is(out.error(), base::DeadlineExceeded));
  EXPECT_EQ(out.error().text(), "plugin: MCP request timed out: context deadline exceeded");
  EXPECT_EQ(m->ListInstances("s")->size(), 1u);
}

TEST_F(CoordinatorTest, IdleInstancesAreSweptButNeverWithARequestInside) {
  auto m = MakeManager();
  for (const char* s : {"idle", "busy", "used"}) ASSERT_FALSE(m->Ensure(kBg, Key(s), launch_));
  // Connections are in start order: 0 is "idle", 1 is "busy" and 2 is "used".
  auto conns = backend_->connections();
  auto gate = std::make_shared<base::DoneSignal>();
  conns[1]->SetHandler(Blocking(gate));
  std::thread req([&] { EXPECT_TRUE(m->MessageConcurrent(kBg, "busy", "r", "ping", "").ok()); });
  ASSERT_TRUE(Eventually([&] { return conns[1]->in_message() == 1; }));
  clock_.Advance(std::chrono::minutes(10));
  // Restarts the idle time of "used" at minute 10. At minute 31 it has been idle for 21 minutes,
  // below the limit of 30, while "idle" has reached 31.
  ASSERT_TRUE(m->MessageConcurrent(kBg, "used", "r", "ping", "").ok());
  clock_.Advance(std::chrono::minutes(20));
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(conns[0]->closed().Wait(kBg));  // idle 30 minutes: swept at the next tick
  EXPECT_EQ(m->ListInstances("busy")->size(), 1u);
  EXPECT_EQ(m->ListInstances("used")->size(), 1u);
  EXPECT_FALSE(conns[1]->closed().Fired());
  EXPECT_FALSE(conns[2]->closed().Fired());
  gate->Fire();
  req.join();
  // The join above makes sure that the request has left before time moves. At minute 62 "busy" has
  // been idle for 31 minutes and "used" for 52, so both are swept.
  clock_.Advance(std::chrono::minutes(31));
  EXPECT_FALSE(conns[1]->closed().Wait(kBg));
  EXPECT_FALSE(conns[2]->closed().Wait(kBg));
  ASSERT_TRUE(Eventually([&] { return m->InstanceCount() == 0; }));
}

TEST_F(CoordinatorTest, CloseWithAnEndedContextThenTheJoinedErrors) {
  auto m = MakeManager();
  const base::Error e1 = base::NewError("close one"), e2 = base::NewError("close two");
  // Scripts are consumed in start order, so "a" fails to close with e1 and "b" with e2.
  backend_->Script({StartScript{.setup = [&](FakeConnection& c) { c.SetCloseError(e1); }},
                    StartScript{.setup = [&](FakeConnection& c) { c.SetCloseError(e2); }}});
  ASSERT_FALSE(m->Ensure(kBg, Key("a"), launch_));
  ASSERT_FALSE(m->Ensure(kBg, Key("b"), launch_));
  auto conn = backend_->connections().at(0);
  auto gate = std::make_shared<base::DoneSignal>();
  conn->SetHandler(Blocking(gate));
  base::Result<MessageResult> inflight = base::NewError("unset");
  std::thread req([&] { inflight = m->MessageConcurrent(kBg, "a", "r", "ping", ""); });
  ASSERT_TRUE(Eventually([&] { return conn->in_message() == 1; }));

  auto [ended, cancel] = base::WithCancel(kBg);
  cancel();
  // An ended context stops only the waiting. The manager is closed from here on, as the refusals
  // below show, while the blocked request is still inside.
  EXPECT_EQ(m->Close(ended), base::Canceled);
  EXPECT_EQ(m->Ensure(kBg, Key("c"), launch_), ErrCoordinatorClosed);
  EXPECT_EQ(m->ListInstances("a").error(), ErrCoordinatorClosed);
  EXPECT_EQ(m->MessageConcurrent(kBg, "a", "x", "ping", "").error(), ErrCoordinatorClosed);
  gate->Fire();
  req.join();
  EXPECT_EQ(inflight.error(), ErrInstanceExited);  // closed by the coordinator: no exit details
  base::Error joined = m->Close(kBg);
  EXPECT_TRUE(base::Is(joined, e1));
  EXPECT_TRUE(base::Is(joined, e2));
  EXPECT_EQ(joined.text(), "close one\nclose two");
  // The outcome of closing is kept, so a later Close reports the same joined errors again.
  EXPECT_EQ(m->Close(kBg), joined);
  // TearDown expects Close to succeed, but this manager would return the joined errors once more.
  m_.reset();
}

}  // namespace
}  // namespace orveldaemon::plugin
