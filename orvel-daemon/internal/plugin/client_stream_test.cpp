/*
 * Drives the client stream manager from both ends: a test writes JSON-RPC messages into a stream
 * and reads what reaches a recording sink. Some tests script a fake backend's answers and gates,
 * while the server tests put real processes behind a backend that counts starts. The shared
 * fixture owns the sink, the quota and the manager; Make wires them together, and TearDown closes
 * the manager and then requires that nothing is still charged to the quota. Answers arrive
 * asynchronously, so a test waits on the sink or polls the connection before it asserts.
 */
#include "orvel-daemon/internal/plugin/client_stream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "orvel-daemon/internal/plugin/hosting_test_util.h"
#include "orvel-daemon/internal/plugin/stdio_backend.h"
#include "testing/fake_plugin_backend/fake_plugin_backend.h"
#include "testing/fake_stream_sink/fake_stream_sink.h"
#include "testing/mcp_peers/peer.h"

namespace orveldaemon::plugin {
namespace {

using fake_plugin_backend::FakeBackend;
using fake_plugin_backend::FakeConnection;
using fake_plugin_backend::StartScript;
using fake_stream_sink::Event;
using fake_stream_sink::RecordingSink;
using sandboxruntime::testutil::Tree;
using testutil::Eventually;
using testutil::kBg;

// Exactly 11 MiB (11 x 1,048,576). Make puts it in when a test names no limit, and
// AnswersAndTheSizeLimit fills an answer up to its last byte.
constexpr int64_t kMaxMessage = 11'534'336;

jsonrpc2::Message Call(jsonrpc2::ID id, std::string method, std::string params = "{}") {
  return jsonrpc2::Request{std::move(id), std::move(method), std::move(params)};
}
// The empty ID is what makes this request a notification, so a test must not wait for an answer to
// it.
jsonrpc2::Message Note(std::string method, std::string params = "{}") {
  return jsonrpc2::Request{jsonrpc2::ID(), std::move(method), std::move(params)};
}

// Streams opened with the same launch and the same reuse_id share one instance; another reuse_id
// is enough to force a separate one.
StreamOpenOptions Identity(std::string reuse_id = "sess-1") {
  return {.target_device_id = "dev-1", .reuse_kind = "session", .reuse_id = std::move(reuse_id)};
}

// GoogleTest builds a new fixture for each test, so the sink's events, the fake's start count and
// the quota begin fresh. A test that closes the manager and resets m_ itself leaves TearDown with
// only the quota checks.
class ClientStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launch_ = testutil::PrepareScriptLaunch(t_, {.command = "/bin/cat"}, &root_);
    quota_ = *InstanceQuota::New(0);
  }
  void TearDown() override {
    if (m_) {
      EXPECT_FALSE(m_->Close(kBg));
    }
    // Close has returned without error by now, so a count above 0 means that a start or an
    // instance kept its permit.
    EXPECT_EQ(quota_->Count(root_), 0);
    EXPECT_EQ(quota_->StartsInProgress(), 0);
  }
  // Replaces backend, sink and quota whatever o holds, and turns a limit of 0 into kMaxMessage.
  // The manager is kept in m_ for TearDown; a second call in one test would leave the first
  // manager out of that final close.
  std::shared_ptr<ClientStreamManager> Make(std::shared_ptr<Backend> backend, ClientStreamManagerOptions o = {}) {
    o.backend = std::move(backend);
    o.sink = sink_;
    o.quota = quota_;
    if (o.max_message_bytes == 0) o.max_message_bytes = kMaxMessage;
    auto m = ClientStreamManager::New(std::move(o));
    EXPECT_TRUE(m.ok()) << m.error().text();
    m_ = m.ok() ? *m : nullptr;
    return m_;
  }
  // Scripts every connection of the fake with handler.
  void Handle(FakeConnection::Handler handler) {
    // The handler is captured by value because the setup function runs at a later start, after
    // Handle has returned.
    fake_->Script({StartScript{.setup = [handler](FakeConnection& c) { c.SetHandler(handler); }}});
  }

  Tree t_;
  std::string root_;
  StdioLaunch launch_;
  std::shared_ptr<InstanceQuota> quota_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeBackend> fake_ = std::make_shared<FakeBackend>();
  std::shared_ptr<ClientStreamManager> m_;
};

TEST_F(ClientStreamTest, OptionsAndOpenRefusals) {
  // Each case leaves out one required option and fills in the others, so the text shows which
  // check refused it.
  struct Case {
    ClientStreamManagerOptions o;
    const char* text;
  } cases[] = {
      {{.sink = sink_, .quota = quota_, .max_message_bytes = 1}, "plugin: invalid stream options: backend is required"},
      {{.backend = fake_, .quota = quota_, .max_message_bytes = 1}, "plugin: invalid stream options: sink is required"},
      {{.backend = fake_, .sink = sink_, .max_message_bytes = 1}, "plugin: invalid stream options: quota is required"},
      {{.backend = fake_, .sink = sink_, .quota = quota_},
       "plugin: invalid stream options: max message bytes must be positive"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientStreamManager::New(c.o).error().text(), c.text);

  auto m = Make(fake_);
  // The refusals come before the first good open. None of them may reach the backend, which the
  // start count of 1 at the end confirms.
  StreamOpenOptions incomplete = Identity();
  incomplete.reuse_kind.clear();
  EXPECT_EQ(m->OpenShared(kBg, "s", launch_, incomplete).error().text(),
            "plugin: invalid stream options: session reuse identity is incomplete");
  StreamOpenOptions short_idle = Identity();
  // One millisecond short of a full second, and refused as an option error.
  short_idle.inactivity_timeout = std::chrono::milliseconds(999);
  EXPECT_TRUE(base::Is(m->OpenShared(kBg, "s", launch_, short_idle).error(), ErrInvalidStreamOptions));
  EXPECT_TRUE(base::Is(m->OpenShared(kBg, "", launch_, Identity()).error(), ErrInvalidInstanceKey));
  ASSERT_FALSE(m->Open(kBg, "s", launch_, Identity()));
  EXPECT_EQ(m->Open(kBg, "s", launch_, Identity()), ErrInstanceConflict);
  EXPECT_EQ(m->WriteMessage(kBg, "nope", Call(jsonrpc2::Int64ID(1), "ping")), ErrStreamNotFound);
  // WriteMessage takes requests and notifications; a response from the remote side has no call to
  // belong to and is refused without ending the stream.
  EXPECT_TRUE(base::Is(m->WriteMessage(kBg, "s", jsonrpc2::Response{"{}", {}, jsonrpc2::Int64ID(1)}),
                       ErrInvalidStreamMessage));
  EXPECT_EQ(m->CloseStream(kBg, "nope"), ErrStreamNotFound);
  EXPECT_FALSE(m->Close(kBg));
  EXPECT_EQ(m->Open(kBg, "t", launch_, Identity()), ErrStreamManagerClosed);
  // Close has ended every stream, so a write finds no stream "s", while an open in the same state
  // reports the closed manager.
  EXPECT_EQ(m->WriteMessage(kBg, "s", Call(jsonrpc2::Int64ID(1), "ping")), ErrStreamNotFound);
  EXPECT_EQ(fake_->starts(), 1);
}

// Cancellations by logical identifier: the integer 7 matches 7, the string
// "7" does not, 7.0 is refused; a cancelled call answers nothing.
TEST_F(ClientStreamTest, CancellationMatchesLogicalIdentifiers) {
  Handle([](const base::Context& ctx, const std::string& method, const std::string& params) -> base::Result<MessageResult> {
    if (params.find("block") != std::string::npos) {
      // Nothing fires this signal, so Wait can return only when the call's context ends. A blocked
      // call therefore leaves the handler through cancellation alone.
      base::DoneSignal never;
      if (never.Wait(ctx)) return ctx.Err();
    }
    return MessageResult{R"({"method":")" + method + "\"}", std::nullopt};
  });
  auto m = Make(fake_);
  ASSERT_FALSE(m->Open(kBg, "s", launch_, Identity()));
  const std::string block = R"({"name":"block"})";
  ASSERT_FALSE(m->WriteMessage(kBg, "s", Call(jsonrpc2::Int64ID(7), "tools/call", block)));
  ASSERT_FALSE(m->WriteMessage(kBg, "s", Call(jsonrpc2::StringID("7"), "tools/call", block)));
  // Both calls must be inside the backend before anything is cancelled; otherwise the in_message()
  // counts below could be met by a call that had not arrived yet.
  ASSERT_TRUE(Eventually([&] { return fake_->connections().size() == 1 && fake_->connections()[0]->in_message() == 2; }));
  // The integer 7 is still in use by the first call. The string "7" was accepted beside it because
  // the two have different logical identifiers, "n:7" and "s:7".
  EXPECT_EQ(m->WriteMessage(kBg, "s", Call(jsonrpc2::Int64ID(7), "tools/call", block)), ErrRequestConflict);

  struct Case {
    const char* params;
    bool refused;
    // Calls still blocked after this step. The steps build on each other: 2 stay through the
    // refused 7.0 and the unmatched "7x", then 7 leaves 1 and "7" leaves 0, so the order of the
    // cases matters.
    int still_running;
  } cases[] = {
      {R"({"requestId":7.0})", true, 2},
      {R"({"requestId":"7x"})", false, 2},
      {R"({"requestId":7})", false, 1},   // the integer call ends
      {R"({"requestId":"7"})", false, 0},  // then the string one
  };
  auto conn = fake_->connections()[0];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    base::Error err = m->WriteMessage(kBg, "s", Note("notifications/cancelled", c.params));
    // An identifier that matches no call, such as "7x", is not an error; only one that cannot be
    // an identifier is refused.
    EXPECT_EQ(base::Is(err, ErrInvalidStreamMessage), c.refused) << err.text();
    ASSERT_TRUE(Eventually([&] { return conn->in_message() == c.still_running; }));
  }
  EXPECT_FALSE(m->WriteMessage(kBg, "s", Note("notifications/initialized")));
  // The stream stays: a later call is answered, and only that one.
  ASSERT_FALSE(m->WriteMessage(kBg, "s", Call(jsonrpc2::Int64ID(7), "ping")));
  // The ping is the third call on this stream but its answer is the first event: had either
  // cancelled call answered, the size check below would see more than one.
  ASSERT_TRUE(sink_->WaitForCount("s", 1));
  auto events = sink_->EventsOf("s");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, R"({"jsonrpc":"2.0","id":7,"result":{"method":"ping"}})");
  // The duplicate 7 and both kinds of notification are absent, so none of them was forwarded to
  // the server as a message.
  EXPECT_EQ(conn->methods(), (std::vector<std::string>{"tools/call", "tools/call", "ping"}));
}

// Answers: the server's own errors, -32601 and -32602 keep the stream; an
// answer above the size limit ends it.
TEST_F(ClientStreamTest, AnswersAndTheSizeLimit) {
  // Measures the envelope around an empty string result. For id 1 it is
  // {"jsonrpc":"2.0","id":1,"result":""}, 36 bytes, so a string of kMaxMessage - 36 characters
  // makes an answer of exactly the limit.
  auto overhead = jsonrpc2::EncodeMessage(jsonrpc2::Response{R"("")", {}, jsonrpc2::Int64ID(1)});
  ASSERT_TRUE(overhead.ok());
  const size_t frame = overhead->size();  // an empty string result
  Handle([&](const base::Context&, const std::string& method, const std::string& params) -> base::Result<MessageResult> {
    if (method == "initialize") return ErrUnsupportedMethod;
    // The sentinel is wrapped with more text on purpose of the check: the answer must still be the
    // fixed -32602 "Invalid params", without the word "bad" in it.
    if (params.find("bad") != std::string::npos) return base::Errorf("{}: bad", ErrInvalidRequest);
    if (params.find("server-error") != std::string::npos) return MessageResult{std::nullopt, MessageError{-32000, "busy", R"({"k":1})"}};
    // 11,534,300 characters reach the limit exactly and 11,534,301 pass it by one byte. The sum
    // holds only while the calls use a one-digit integer id, as the measured envelope does.
    size_t n = params.find("at-limit") != std::string::npos ? kMaxMessage - frame : kMaxMessage - frame + 1;
    return MessageResult{"\"" + std::string(n, 'x') + "\"", std::nullopt};
  });
  auto m = Make(fake_);
  ASSERT_FALSE(m->Open(kBg, "s", launch_, Identity()));
  struct Case {
    const char* method;
    const char* params;
    std::string want;  // the answer; "" for a size-only check
  } cases[] = {
      {"initialize", "{}", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"},
      {"tools/call", R"({"k":"bad"})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params"}})"},
      {"tools/call", R"({"k":"server-error"})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"busy","data":{"k":1}}})"},
      {"tools/call", R"({"k":"at-limit"})", ""},
  };
  // Events pile up in the sink over all the cases, so each step waits for one more than the last
  // and then looks at the newest.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // The id 1 can be used again each time because the previous answer has already been seen,
    // which means its call has given the identifier back.
    ASSERT_FALSE(m->WriteMessage(kBg, "s", Call(jsonrpc2::Int64ID(1), c.method, c.params)));
    ASSERT_TRUE(sink_->WaitForCount("s", ++seen)) << sink_->Events().size();
    Event e = sink_->EventsOf("s").back();
    ASSERT_FALSE(e.terminal) << e.cause.text();
    if (!c.want.empty()) {
      EXPECT_EQ(e.message, c.want);
    } else {
      EXPECT_EQ(e.message.size(), static_cast<size_t>(kMaxMessage));
    }
  }
  // One byte over: the stream gets a terminal event in place of the answer.
  ASSERT_FALSE(m->WriteMessage(kBg, "s", Call(jsonrpc2::Int64ID(1), "tools/call", R"({"k":"over"})")));
  ASSERT_TRUE(sink_->WaitForCount("s", ++seen));
  Event end = sink_->EventsOf("s").back();
  ASSERT_TRUE(end.terminal);
  EXPECT_TRUE(base::Is(end.cause, ErrStreamDeliveryFailed)) << end.cause.text();
  // After the terminal event the manager no longer knows the stream, so even a harmless call is
  // refused.
  EXPECT_EQ(m->WriteMessage(kBg, "s", Call(jsonrpc2::Int64ID(2), "ping")), ErrStreamNotFound);
}

TEST_F(ClientStreamTest, SinkRefusalEndsTheStream) {
  Handle([](const base::Context&, const std::string&, const std::string&) -> base::Result<MessageResult> {
    return MessageResult{"{}", std::nullopt};
  });
  auto m = Make(fake_);
  ASSERT_FALSE(m->Open(kBg, "s", launch_, Identity()));
  const base::Error gone = base::NewError("gateway connection lost");
  sink_->FailMessages(gone);
  ASSERT_FALSE(m->WriteMessage(kBg, "s", Call(jsonrpc2::Int64ID(1), "ping")));
  // The refused answer is not expected among the events; the first one recorded is the terminal
  // event.
  ASSERT_TRUE(sink_->WaitForCount("s", 1));
  Event e = sink_->EventsOf("s")[0];
  ASSERT_TRUE(e.terminal);
  EXPECT_TRUE(base::Is(e.cause, ErrStreamDeliveryFailed));
  // The cause has to match both errors, the general delivery failure and the sink's own, so that a
  // reader of the event can still tell why delivery failed.
  EXPECT_TRUE(base::Is(e.cause, gone));
}

TEST_F(ClientStreamTest, CloseStreamKeepsTheSharedInstance) {
  Handle([](const base::Context&, const std::string&, const std::string&) -> base::Result<MessageResult> {
    return MessageResult{"{}", std::nullopt};
  });
  auto m = Make(fake_);
  auto first = m->OpenShared(kBg, "a", launch_, Identity());
  ASSERT_TRUE(first.ok());
  // False means that this open had to start the instance; the second open below gets true from the
  // one left running.
  EXPECT_FALSE(*first);
  ASSERT_FALSE(m->WriteMessage(kBg, "a", Call(jsonrpc2::Int64ID(1), "tools/call", R"({"name":"x"})")));
  ASSERT_TRUE(sink_->WaitForCount("a", 1));
  EXPECT_FALSE(m->CloseStream(kBg, "a"));
  auto again = m->OpenShared(kBg, "b", launch_, Identity());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
  EXPECT_EQ(fake_->starts(), 1);
  EXPECT_EQ(sink_->EventsOf("a").size(), 1u);  // no terminal
  // The instance keeps its quota permit although no stream uses it at first; it is given back when
  // the instance itself closes.
  EXPECT_EQ(quota_->Count(root_), 1);

  // The first forwarded call used "mcp-client/1": the coordinator still
  // holds its completion under that identifier and answers a repeat from it.
  auto session = ClientSessionID(launch_, Identity());
  // These calls go past the manager, straight to the coordinator, under the session name the
  // manager uses. "mcp-client/1" with the same method and params finds the stored result, so the
  // connection stays at 1 message; "mcp-client/2" is unknown there and makes it 2.
  auto conn = fake_->connections()[0];
  ASSERT_EQ(conn->messages(), 1);
  ASSERT_TRUE(m->Coordinator()->MessageConcurrent(kBg, *session, "mcp-client/1", "tools/call", R"({"name":"x"})").ok());
  EXPECT_EQ(conn->messages(), 1);
  ASSERT_TRUE(m->Coordinator()->MessageConcurrent(kBg, *session, "mcp-client/2", "tools/call", R"({"name":"x"})").ok());
  EXPECT_EQ(conn->messages(), 2);
}

// An open waits for another's slow start only within its own context, and
// Close returns while that start is stuck.
TEST_F(ClientStreamTest, StuckStartHoldsNeitherOpensNorClose) {
  fake_->Script({StartScript{.gate = std::make_shared<base::DoneSignal>()}});  // never opens
  auto m = Make(fake_);
  // Written by the thread and read only after join, which is what orders the two accesses.
  base::Error stuck_err;
  std::thread stuck([&] { stuck_err = m->Open(kBg, "stuck", launch_, Identity()); });
  // Until the first start is inside the backend, the second open could get ahead of it and would
  // not have to wait at all.
  ASSERT_TRUE(Eventually([&] { return fake_->starting() == 1; }));
  {
    auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::milliseconds(100));
    // The other reuse id names a different instance, so this open is not waiting for a shared
    // start but for its turn to open.
    EXPECT_EQ(m->Open(ctx, "other", launch_, Identity("sess-2")), base::DeadlineExceeded);
    cancel();
  }
  auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::milliseconds(100));
  base::Error closed = m->Close(ctx);
  cancel();
  // Closing cancels the stuck start, so Close may finish within the 100 ms or run into them; both
  // are correct, and only a hang would be wrong.
  EXPECT_TRUE(!closed || closed == base::DeadlineExceeded) << closed.text();
  stuck.join();
  EXPECT_TRUE(stuck_err) << "the stuck open ends once the manager closes";
  // Without a deadline this second Close waits for the closing that the first one set going, so
  // the quota is settled before TearDown reads it.
  EXPECT_FALSE(m->Close(kBg));
  m_.reset();
}

// Counts the server processes started (one per start with the modern
// handshake).
struct CountingStarts final : Backend {
  CountingStarts(std::shared_ptr<Backend> inner, std::shared_ptr<std::atomic<int>> n)
      : inner(std::move(inner)), n(std::move(n)) {}
  base::Result<std::shared_ptr<Connection>> Start(const base::Context& ctx, const InstanceKey& key,
                                                  const StdioLaunch& launch) override {
    // Counted before the inner start runs, so a start that fails is counted as well.
    ++*n;
    return inner->Start(ctx, key, launch);
  }
  std::shared_ptr<Backend> inner;
  std::shared_ptr<std::atomic<int>> n;
};

// Real servers: the fixture server and server-everything under the
// sandbox stand-in.
class ClientStreamServerTest : public ClientStreamTest {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    ClientStreamTest::SetUp();
    auto b = StdioBackend::New({.client_info = {"orvel-daemon", "", "", "1", "", {}}});
    ASSERT_TRUE(b.ok());
    stdio_ = std::make_shared<CountingStarts>(*b, starts_);
    auto program = mcp_peers::FixtureProgram();
    ASSERT_TRUE(program.ok()) << program.error().text();
    program_ = *program;
    record_ = t_.Dir("data") + "/record";  // writable in the sandbox
    scenario_ = t_.root() + "/scenario.json";
    // The default scenario answers the discovery probe, so a start needs no initialize call, and
    // it offers a single tool.
    Scenario(R"("server/discover":[{"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}}}}],)"
             R"("tools/list":[{"result":{"tools":[{"name":"echo","description":"E"}]}}])");
  }
  void Scenario(const std::string& members) {
    // The temporary stream is flushed and closed at the end of this statement, so a server started
    // afterwards finds the whole file. Calling this again replaces the scenario.
    std::ofstream(scenario_) << R"({"record":")" + record_ + "\"," + members + "}";
  }
  StdioLaunch Fixture(testutil::ScriptLaunch s = {}) {
    s.command = program_;
    s.args = {"@" + scenario_};
    return testutil::PrepareScriptLaunch(t_, s);
  }
  int Spawns() { return starts_->load(); }

  std::shared_ptr<Backend> stdio_;
  std::shared_ptr<std::atomic<int>> starts_ = std::make_shared<std::atomic<int>>(0);
  std::string program_, record_, scenario_;
};

TEST_F(ClientStreamServerTest, ReuseIdentity) {
  auto m = Make(stdio_);
  StdioLaunch base = Fixture();
  auto first = m->OpenShared(kBg, "s0", base, Identity());
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_FALSE(*first);
  // A different stream id with an equal identity: the stream id is no part of what decides
  // sharing.
  auto same = m->OpenShared(kBg, "s1", base, Identity());
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(*same);
  EXPECT_EQ(Spawns(), 1);

  // Builds a default identity with one change applied, so that each case differs from the first
  // open in one respect.
  auto with = [](auto change) {
    StreamOpenOptions o = Identity();
    change(o);
    return o;
  };
  struct Case {
    const char* part;
    StdioLaunch launch;
    StreamOpenOptions options;
  } cases[] = {
      {"target device", base, with([](StreamOpenOptions& o) { o.target_device_id = "dev-2"; })},
      {"plugin root", Fixture({.pkg = "pkg2"}), Identity()},
      {"server", Fixture({.server = "other"}), Identity()},
      {"data dir", Fixture({.data = "data2"}), Identity()},
      {"reuse kind", base, with([](StreamOpenOptions& o) { o.reuse_kind = "plugin_data"; })},
      {"reuse id", base, with([](StreamOpenOptions& o) { o.reuse_id = "sess-2"; })},
      {"filesystem mode", Fixture({.mode = FSMode::kFullAccess}), Identity()},
  };
  // "s0" and "s1" are taken by the opens above, and a repeated stream id would be refused as a
  // conflict.
  int n = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    auto r = m->OpenShared(kBg, "s" + std::to_string(n++), c.launch, c.options);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(*r);
  }
  // One start for the first identity and one for each of the 7 changed ones.
  EXPECT_EQ(Spawns(), 8);
  EXPECT_FALSE(m->Close(kBg));
  m_.reset();
  // The cases use different plugin roots, while TearDown looks at root_ alone, so each root is
  // checked here after the close.
  for (const auto& c : cases) EXPECT_EQ(quota_->Count(c.launch.PluginRoot()), 0);
}

// A start made inside a call is bounded: servers that answer the probe
// with -32601 and then never answer initialize fail their streams at the
// bound and give their start permits back.
TEST_F(ClientStreamServerTest, SilentServerStartedInACallFailsAtTheBound) {
  // An idle time-out of 1 s makes the coordinator sweep every 500 ms, so the instances vanish soon
  // after the opens; 2 s replaces the 60 s bound on a start made in a call.
  auto m = Make(stdio_, {.idle_timeout = std::chrono::seconds(1), .call_start_timeout = std::chrono::seconds(2)});
  StdioLaunch launch = Fixture();
  for (int i = 0; i < kMaxStartsInProgress; ++i) {
    // A reuse id of its own gives each stream its own instance, so the later calls need as many
    // starts at once as there are permits.
    ASSERT_FALSE(m->Open(kBg, "s" + std::to_string(i), launch, Identity("sess-" + std::to_string(i))));
  }
  // The idle sweep takes the instances; the next starts meet a silent server.
  ASSERT_TRUE(Eventually([&] { return m->Coordinator()->InstanceCount() == 0; }));
  Scenario(R"("initialize":[{"silent":true}])");
  for (int i = 0; i < kMaxStartsInProgress; ++i) {
    // Success here only means that the call was taken on; the failed start shows up later as the
    // stream's terminal event.
    ASSERT_FALSE(m->WriteMessage(kBg, "s" + std::to_string(i), Call(jsonrpc2::Int64ID(1), "ping")));
  }
  ASSERT_TRUE(sink_->WaitFor([](const std::vector<Event>& all) {
    return std::count_if(all.begin(), all.end(), [](const Event& e) { return e.terminal; }) == kMaxStartsInProgress;
  }));
  for (const auto& e : sink_->Events()) EXPECT_TRUE(e.terminal) << e.message;
  EXPECT_EQ(quota_->StartsInProgress(), 0);
  // A fifth start gets its permit.
  Scenario(R"("server/discover":[{"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}}}}],)"
           R"("tools/list":[{"result":{"tools":[]}}])");
  // If a permit had been lost, the open would end with an error after 30 s and fail the test
  // instead of blocking it for good.
  auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::seconds(30));
  EXPECT_FALSE(m->Open(ctx, "fifth", launch, Identity("sess-5")));
  cancel();
}

TEST_F(ClientStreamServerTest, ServerEverythingAnswersThroughTheSink) {
  auto command = mcp_peers::EverythingCommand();
  ASSERT_TRUE(command.ok()) << command.error().text();
  StdioLaunch launch = testutil::PrepareScriptLaunch(
      t_, {.command = (*command)[0], .args = {command->begin() + 1, command->end()}, .dir = mcp_peers::PeersDir()});
  auto m = Make(stdio_);
  ASSERT_FALSE(m->Open(kBg, "s", launch, Identity()));
  ASSERT_FALSE(m->WriteMessage(kBg, "s", Note("notifications/initialized")));
  ASSERT_FALSE(m->WriteMessage(kBg, "s", Call(jsonrpc2::StringID("e"), "tools/call",
                                              R"({"name":"echo","arguments":{"message":"hi"}})")));
  ASSERT_FALSE(m->WriteMessage(kBg, "s", Call(jsonrpc2::Int64ID(2), "resources/list")));
  // An array is valid JSON but not acceptable as the params of a tool call, hence the -32602
  // expected for id 3.
  ASSERT_FALSE(m->WriteMessage(kBg, "s", Call(jsonrpc2::Int64ID(3), "tools/call", "[1,2]")));
  // Three calls make three events; the notification adds none.
  ASSERT_TRUE(sink_->WaitForCount("s", 3));
  // The calls run as separate tasks and may answer in any order, so the answers are looked up by
  // id.
  std::map<std::string, std::string> answers;
  for (const auto& e : sink_->EventsOf("s")) {
    ASSERT_FALSE(e.terminal) << e.cause.text();
    // The key is the message up to the comma after its id. The text {"jsonrpc":"2.0", is 17
    // characters long, so searching from 17 skips its comma; for id 2 the next one is at 23 and
    // the key is {"jsonrpc":"2.0","id":2.
    answers[e.message.substr(0, e.message.find(",\"", 17))] = e.message;
  }
  EXPECT_NE(answers[R"({"jsonrpc":"2.0","id":"e")"].find("Echo: hi"), std::string::npos);
  EXPECT_EQ(answers[R"({"jsonrpc":"2.0","id":2)"],
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})");
  EXPECT_EQ(answers[R"({"jsonrpc":"2.0","id":3)"],
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params"}})");
}

}  // namespace
}  // namespace orveldaemon::plugin
