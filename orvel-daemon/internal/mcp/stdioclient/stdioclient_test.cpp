/*
 * Drives the stdio runtime end to end with real child processes: a scripted fixture server for
 * most tests and an npm server in the last one. A test passes method replies as JSON in the
 * child's argument, starts the child through a Runtime, and checks the negotiated revision, the
 * returned errors and the record the child wrote. The fixture class owns what the tests share: the
 * temporary directory, the record paths, the null device and the process audit. Teardown feeds the
 * recorded process ids to the audit before it deletes the directory, so a child must have been
 * closed, aborted or refused by the end of its test.
 */
#include "orvel-daemon/internal/mcp/stdioclient/stdioclient.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "orvel-daemon/internal/jsonrpc2/messages.h"
#include "orvel-daemon/internal/mcp/session/tracked.h"
#include "orvel-daemon/internal/sandboxruntime/sandboxruntime.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"
#include "testing/mcp_fixture_server/record.h"
#include "testing/mcp_peers/peer.h"
#include "testing/proc_audit/proc_audit.h"

namespace orveldaemon::mcp::stdioclient {
namespace {

const base::Context kBg = base::Context::Background();

// The text must begin with its opening brace: the delayed cases of ProbeTable skip that one
// character with "+ 1" and put {"delayMs":3000, in front, which gives one object holding both the
// delay and the result.
constexpr const char* kModernDiscover =
    R"({"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}},
                  "_meta":{"io.modelcontextprotocol/serverInfo":{"name":"fixture","version":"1"}}}})";
constexpr const char* kLegacyInitialize = R"({"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}}}})";

// Each test checks at its end that no process of its children's groups,
// no zombie and no extra descriptor is left.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/mcp-stdioclient-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto null = platform::process::OpenFile("/dev/null", O_WRONLY);
    ASSERT_TRUE(null.ok());
    devnull_ = *null;
    auto program = mcp_peers::FixtureProgram();
    ASSERT_TRUE(program.ok()) << program.error().text();
    fixture_ = *program;
    // The audit begins after the null device is opened, because devnull_ is a member and stays
    // open while TearDown does its check.
    audit_.emplace();
  }
  void TearDown() override {
    for (const auto& path : records_) {
      // Process ids come from what each fixture child wrote about its own starts, so both children
      // of a probe and restart are tracked, not just the one a test holds.
      for (const auto& s : mcp_fixture::Record::Read(path).starts) audit_->TrackGroup(std::stoi(s.pid));
    }
    EXPECT_EQ(audit_->Leftovers(), "");
    // Passing an error code keeps a failed removal from throwing out of teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A zero probe time selects the runtime's default. The runtime is built on the shared client_,
  // so a test calls this once; tests that need several runtimes make a client for each.
  std::shared_ptr<Runtime> NewRuntime(base::Duration probe = base::Duration::zero()) {
    Options o;
    o.client = &client_;
    o.transport.MaxMessageBytes = 11534336;
    o.probe_timeout = probe;
    auto r = Runtime::New(std::move(o));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : nullptr;
  }

  // The fixture server with these method replies (a JSON object's members)
  // and a record of its own.
  Spec FixtureSpec(const std::string& replies) {
    // The number is taken before the path is appended, so the first spec of a test gets record0,
    // the next record1, and no two children of different specs write to one file.
    std::string record = dir_ + "/record" + std::to_string(records_.size());
    records_.push_back(record);
    Spec spec;
    // The argument is assembled as text: replies of "ping":[] become
    // {"ping":[],"record":"<dir>/record0"}. The replies therefore must not be empty or end in a
    // comma, since a comma follows them.
    spec.argv = {fixture_, "{" + replies + R"(,"record":")" + record + "\"}"};
    spec.stderr_file = devnull_;
    return spec;
  }
  // Reads the file anew on each call, so the result shows only what was written by then. At least
  // one FixtureSpec call must come first.
  mcp_fixture::Record LastRecord() const { return mcp_fixture::Record::Read(records_.back()); }

  // A runtime keeps a plain pointer to its client. As a fixture member this one outlives the
  // runtimes that are local to a test body.
  sdk::Client client_{sdk::Implementation{"orvel-daemon", "", "", "1"}};
  std::string dir_;
  std::string fixture_;
  subprocess::FileRef devnull_;
  std::vector<std::string> records_;
  std::optional<proc_audit::Audit> audit_;
};

TEST_F(RuntimeTest, OptionsAndSpecRefusals) {
  // Each row spoils one option and leaves the others acceptable, so the message can be compared
  // whole. In the last row the empty braces keep the probe time at zero, leaving only the grace
  // negative.
  struct Case {
    const char* name;
    Options options;
    std::string want;
  } cases[] = {
      {"no client", {nullptr, {1, transport::BatchPolicy::kRejectBatches, nullptr}}, "mcp stdio client: client is nil"},
      {"no size", {&client_, {0, transport::BatchPolicy::kRejectBatches, nullptr}},
       "mcp stdio client: max message bytes must be positive"},
      {"batches", {&client_, {1, transport::BatchPolicy(7), nullptr}}, "mcp stdio client: unsupported batch policy 7"},
      {"probe", {&client_, {1, transport::BatchPolicy::kRejectBatches, nullptr}, std::chrono::seconds(-1)},
       "mcp stdio client: probe timeout must not be negative"},
      {"grace",
       {&client_, {1, transport::BatchPolicy::kRejectBatches, nullptr}, {}, std::chrono::seconds(-1)},
       "mcp stdio client: close grace must not be negative"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::Client fresh(sdk::Implementation{"x", "", "", "1"});
    // The pointer in the table only says whether a client is given. It is swapped for a new one so
    // that client_ is untouched when NewRuntime uses it below.
    if (c.options.client) c.options.client = &fresh;
    auto r = Runtime::New(c.options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
  auto runtime = NewRuntime();
  EXPECT_EQ(runtime->Start(kBg, Spec{}).error().text(), "mcp stdio client: argv[0] is required");
  // The spec passed with this context is complete, so the refusal can only come from the context
  // having ended.
  auto [ended, cancel] = base::WithCancel(kBg);
  cancel();
  EXPECT_EQ(runtime->Start(ended, FixtureSpec(R"("ping":[])")).error().text(),
            "mcp stdio client: start canceled: context canceled");
}

// The start-up probe against the fixture server program. Where a second
// process is started, the first one is gone by then.
TEST_F(RuntimeTest, ProbeTable) {
  // The rows differ in what the server answers to discovery; without a "server/discover" entry the
  // method is unknown to it. The two -32022 rows carry the same code and supported list, and only
  // "requested" decides: naming 2026-07-28 fails the start, naming 2025-01-01 leads to a second
  // process.
  const base::Error reject = base::NewError("answer from an unexpected server");
  struct Case {
    const char* name;
    std::string replies;
    // Number of child starts expected in the record; only an upper limit when the row sets its own
    // probe time.
    size_t processes;
    std::string version;      // negotiated; empty: the start fails
    std::string want_prefix;  // of the error
    // Left nil where the prefix of the text is all that is checked.
    base::Error want_is;
    bool validate = false;
    base::Duration probe{0};
  } cases[] = {
      {"modern", std::string(R"("server/discover":[)") + kModernDiscover + "]", 1, "2026-07-28", "", {}},
      {"method not found", std::string(R"("initialize":[)") + kLegacyInitialize + "]", 2, "2025-11-25", "", {}},
      {"legacy versions only",
       std::string(R"("server/discover":[{"result":{"supportedVersions":["2025-11-25","2025-06-18"]}}],"initialize":[)") +
           kLegacyInitialize + "]",
       2, "2025-11-25", "", {}},
      {"unknown versions only", R"("server/discover":[{"result":{"supportedVersions":["2030-01-01"]}}])", 1, "",
       "mcp stdio client: current negotiation: ", ErrNoModernVersion},
      {"-32022 naming the modern revision",
       R"("server/discover":[{"error":{"code":-32022,"message":"unsupported",
            "data":{"supported":["2025-06-18"],"requested":"2026-07-28"}}}])",
       1, "", "mcp stdio client: current negotiation: ", {}},
      {"-32022 naming another revision",
       std::string(R"("server/discover":[{"error":{"code":-32022,"message":"unsupported",
            "data":{"supported":["2025-06-18"],"requested":"2025-01-01"}}}],"initialize":[)") +
           kLegacyInitialize + "]",
       2, "2025-11-25", "", {}},
      {"-32021 missing capabilities",
       R"("server/discover":[{"error":{"code":-32021,"message":"needs more","data":{"requiredCapabilities":{"x":{}}}}}])",
       1, "", "mcp stdio client: current negotiation: ", {}},
      {"answer after the probe time",
       std::string(R"("server/discover":[{"delayMs":3000,)") + (kModernDiscover + 1) + "]", 1, "",
       "mcp stdio client: current negotiation: ", base::DeadlineExceeded, false, std::chrono::milliseconds(200)},
      // The default probe time is 5 s: an answer after it comes too late.
      {"answer after the default probe time",
       std::string(R"("server/discover":[{"delayMs":6000,)") + (kModernDiscover + 1) + "]", 1, "",
       "mcp stdio client: current negotiation: ", base::DeadlineExceeded},
      {"validator rejection", std::string(R"("server/discover":[)") + kModernDiscover + "]", 1, "",
       "mcp stdio client: current negotiation: ", session::ErrIncomingRejected, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New adds middlewares to the client it is given, so each row needs a client of its own.
    sdk::Client client(sdk::Implementation{"orvel-daemon", "", "", "1"});
    Options o;
    o.client = &client;
    o.transport.MaxMessageBytes = 1 << 20;
    o.probe_timeout = c.probe;
    auto runtime = Runtime::New(o);
    ASSERT_TRUE(runtime.ok());
    Spec spec = FixtureSpec(c.replies);
    if (c.validate) {
      spec.validate_incoming = [&](const session::IncomingMessage& m) {
        // Only responses are refused; a nil error lets other messages through. The discovery
        // answer is a response, so the otherwise good modern reply fails the start.
        return std::holds_alternative<sdk::Response>(m.message) ? reject : base::Error();
      };
    }
    auto p = (*runtime)->Start(kBg, spec);
    // Read before the result is looked at, so that the number of processes is checked for failed
    // starts as well.
    mcp_fixture::Record record = LastRecord();
    if (c.probe.count() > 0) {
      // A short probe time may end before a loaded machine has let the
      // server write down its start.
      ASSERT_LE(record.starts.size(), c.processes);
    } else {
      ASSERT_EQ(record.starts.size(), c.processes);
    }
    // Indexing the second start is sound here: the rows expecting two processes set no probe time,
    // so the exact count was asserted just above.
    if (c.processes == 2) {
      EXPECT_EQ(record.starts[1].alive, "");
    }
    if (c.version.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_TRUE(p.error().text().starts_with(c.want_prefix)) << p.error().text();
      if (c.want_is) {
        EXPECT_TRUE(base::Is(p.error(), c.want_is)) << p.error().text();
      }
      // A failed start must also not have tried the legacy handshake on the child it had, so no
      // line the server received may mention it.
      for (const auto& l : record.lines) EXPECT_EQ(l.find("\"initialize\""), std::string::npos) << l;
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ((*p)->Session()->initialize_result().protocol_version, c.version);
    // A nil error tests as false, so this expects a graceful close without error, which also ends
    // the child before the next row.
    EXPECT_FALSE((*p)->Close(kBg));
  }
}

TEST_F(RuntimeTest, CloseAbortAndWait) {
  auto runtime = NewRuntime();
  // There is no discovery entry, so every start with these replies goes through the failed probe
  // first, and the Process returned is the second child.
  const std::string legacy = std::string(R"("initialize":[)") + kLegacyInitialize + R"(],"ping":[{"result":{}}])";
  {
    SCOPED_TRACE("the owner's close leaves out what only it caused");
    auto p = runtime->Start(kBg, FixtureSpec(legacy));
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_FALSE((*p)->Session()->Ping(kBg));
    // A Wait whose context has ended does not wait.
    auto [ended, cancel] = base::WithCancel(kBg);
    cancel();
    auto [status, err] = (*p)->Wait(ended);
    // The child is still running, so there is no real exit status yet and -1 stands in its place.
    EXPECT_EQ(status.code, -1);
    EXPECT_EQ(err, base::Canceled);
    EXPECT_FALSE((*p)->Close(kBg));
    auto [final_status, final_err] = (*p)->Wait(kBg);
    // The same process now gives its true status: the earlier Wait that gave up has stored
    // nothing.
    EXPECT_EQ(final_status.code, 0);
    EXPECT_FALSE(final_err) << final_err.text();
    EXPECT_TRUE((*p)->Exited().Fired());
  }
  {
    SCOPED_TRACE("a server that ends by itself: the stored error, again and again");
    auto p = runtime->Start(kBg, FixtureSpec(std::string(R"("initialize":[)") + kLegacyInitialize +
                                             R"(],"ping":[{"exit":true}])"));
    ASSERT_TRUE(p.ok()) << p.error().text();
    // The server exits instead of answering, so the ping has to return an error.
    EXPECT_TRUE((*p)->Session()->Ping(kBg));
    auto [status, err] = (*p)->Wait(kBg);
    EXPECT_EQ(status.code, 0);
    // The session ended without the owner asking: that stays in the error.
    EXPECT_TRUE(err) << "the session's end is reported";
    // Closing a process that has already finished neither clears nor replaces the outcome. The
    // comparison is for the same error, not merely one that contains it.
    EXPECT_EQ((*p)->Close(kBg), err);
    EXPECT_EQ((*p)->Wait(kBg).second, err);
  }
  {
    SCOPED_TRACE("abort");
    auto p = runtime->Start(kBg, FixtureSpec(legacy));
    ASSERT_TRUE(p.ok()) << p.error().text();
    const base::Error why = base::NewError("instance retired");
    (*p)->Abort(why);
    // The server may end by itself once its input is cut, before the kill:
    // any exit status, but the cause stays.
    auto [status, err] = (*p)->Wait(kBg);
    (void)status;
    EXPECT_TRUE(base::Is(err, why)) << err.text();
    // The connection does close in an abort, but as a result of the owner's own act, so only the
    // given cause may be reported.
    EXPECT_FALSE(base::Is(err, session::ErrConnectionClosed)) << err.text();
  }
}

// A tracked call on a started process, and the end of its connection while
// it waits.
TEST_F(RuntimeTest, TrackedCallOnAProcess) {
  auto runtime = NewRuntime();
  auto p = runtime->Start(kBg, FixtureSpec(std::string(R"("server/discover":[)") + kModernDiscover +
                                           R"(],"tools/call":[{"result":{"content":[]}},{"silent":true}])"));
  ASSERT_TRUE(p.ok()) << p.error().text();
  // The callable holds its own shared reference to the session and serves both calls. The server
  // takes its replies in order: the first call gets a result, the second gets silence.
  std::function<base::Result<sdk::CallToolResult>(const base::Context&)> call =
      [s = (*p)->Session()](const base::Context& c) { return s->CallTool(c, {"echo", "{}"}); };
  auto answered = session::StartTracked<sdk::CallToolResult>(kBg, (*p)->Calls(), call);
  ASSERT_FALSE(answered.err) << answered.err.text();
  EXPECT_TRUE(answered.pending.Await(kBg).ok());
  EXPECT_TRUE(answered.pending.ResponseClaimed());
  auto waiting = session::StartTracked<sdk::CallToolResult>(kBg, (*p)->Calls(), call);
  ASSERT_FALSE(waiting.err) << waiting.err.text();
  // Waiting for the committed write first makes sure the request has really gone out, so the abort
  // below hits a call that is waiting for its answer and not one still being sent.
  ASSERT_EQ(waiting.pending.AwaitWrite(kBg)->result.Outcome, transport::WriteOutcomeCommitted);
  ASSERT_TRUE(waiting.pending.TryAbandon());
  (*p)->Abort(base::NewError("retired"));
  auto got = waiting.pending.Await(kBg);
  ASSERT_FALSE(got.ok());
  // The call itself does report the closed connection, unlike the process's own Wait after an
  // abort, which leaves that error out.
  EXPECT_TRUE(base::Is(got.error(), session::ErrConnectionClosed)) << got.error().text();
  (void)(*p)->Wait(kBg);
  // Checked only after Wait, when the session has ended too. Neither the answered call nor the
  // abandoned one may leave an entry in the registry.
  EXPECT_EQ((*p)->Calls()->size(), 0u);
}

// server-everything from npm does not know discovery: it is connected on a
// second process, the first one gone by then, and answers a tracked echo;
// started directly and inside the sandbox.
TEST_F(RuntimeTest, ServerEverything) {
  auto command = mcp_peers::EverythingCommand();
  ASSERT_TRUE(command.ok()) << command.error().text();
  for (bool sandboxed : {false, true}) {
    SCOPED_TRACE(sandboxed);
    // A machine without a usable sandbox skips the second pass, except where CI is "true": there
    // the missing sandbox fails the test, so that the pass cannot drop out unnoticed.
    if (sandboxed && !sandboxruntime::testutil::SandboxUnavailable().empty()) {
      if (const char* ci = ::getenv("CI"); ci && std::string(ci) == "true") {
        FAIL() << sandboxruntime::testutil::SandboxUnavailable();
      }
      continue;
    }
    sdk::Client client(sdk::Implementation{"orvel-daemon", "", "", "1"});
    Options o;
    o.client = &client;
    o.transport.MaxMessageBytes = 11534336;
    auto runtime = Runtime::New(o);
    ASSERT_TRUE(runtime.ok());
    Spec spec;
    spec.argv = *command;
    spec.dir = mcp_peers::PeersDir();
    spec.stderr_file = devnull_;
    // Guards the two lists below, which the start function fills and the test body reads.
    std::mutex mu;
    std::vector<int> pids;
    std::vector<bool> earlier_alive;
    // Stands in for the supervisor's default start and runs once per child, which lets the test
    // see each start as it happens. It refers to locals of this loop pass, and the process is
    // closed before the pass ends.
    spec.start = [&, sandboxed](const base::Context& ctx, const subprocess::ManagedSpec& ms)
        -> std::pair<std::shared_ptr<stdioproc::ManagedProcess>, base::Error> {
      bool alive = false;
      {
        std::lock_guard lock(mu);
        // An exited child that has not been reaped still has its /proc entry, so this finds the
        // earlier process gone only once it has been waited for. It has to run before the new
        // process is started and added to the list.
        for (int pid : pids) alive = alive || std::filesystem::exists("/proc/" + std::to_string(pid));
      }
      std::pair<std::shared_ptr<stdioproc::ManagedProcess>, base::Error> started;
      if (sandboxed) {
        sandboxruntime::ProcessPlan plan;
        plan.target.argv = ms.argv;
        plan.target.env = ms.env;
        plan.dir = ms.dir;
        plan.policy.filesystem.mode = sandboxruntime::FSMode::kWorkspaceWrite;
        plan.policy.filesystem.writable_roots = {dir_};
        auto p = sandboxruntime::StartProcess(ctx, {ms.stdin_file, ms.stdout_file, ms.stderr_file}, plan);
        if (!p.ok()) return {nullptr, p.error()};
        started.first = *p;
      } else {
        started = stdioproc::StartManagedDefault(ctx, ms);
      }
      if (started.first) {
        std::lock_guard lock(mu);
        // This server writes no fixture record, so its process groups are handed to the audit here
        // and not in TearDown.
        audit_->TrackGroup(started.first->PID());
        pids.push_back(started.first->PID());
        earlier_alive.push_back(alive);
      }
      return started;
    };
    auto p = (*runtime)->Start(kBg, spec);
    ASSERT_TRUE(p.ok()) << p.error().text();
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(pids.size(), 2u);
      // The first value is false simply because no process came before; the second one shows that
      // the probed child was gone when its replacement started.
      EXPECT_EQ(earlier_alive, (std::vector<bool>{false, false}));
    }
    EXPECT_EQ((*p)->Session()->initialize_result().protocol_version, "2025-11-25");
    std::function<base::Result<sdk::CallToolResult>(const base::Context&)> echo =
        [s = (*p)->Session()](const base::Context& c) { return s->CallTool(c, {"echo", R"({"message":"hi"})"}); };
    auto t = session::StartTracked<sdk::CallToolResult>(kBg, (*p)->Calls(), echo);
    ASSERT_FALSE(t.err) << t.err.text();
    auto got = t.pending.Await(kBg);
    ASSERT_TRUE(got.ok()) << got.error().text();
    // The message "hi" must come back as "Echo: hi", which shows that the arguments reached the
    // tool and that the answer was matched to the tracked call.
    EXPECT_NE(got->raw.find("Echo: hi"), std::string::npos) << got->raw;
    EXPECT_TRUE(t.pending.ResponseClaimed());
    EXPECT_FALSE((*p)->Close(kBg));
  }
}

}  // namespace
}  // namespace orveldaemon::mcp::stdioclient
