/*
 * Drives the Manager and StartRawProcess against real child processes, among them a fixture server
 * scripted by a JSON scenario in its one argument. That server writes a record file, which the
 * tests read back to learn how many children started, which requests arrived and whether an
 * earlier child was still alive. The fixture class holds the scratch directory, the record paths
 * and a process audit that TearDown consults, so a leaked child fails its own test. Tests that
 * need a child in mid-negotiation start it on a second thread and wait for its request to be
 * recorded before acting.
 */
#include "orvel-daemon/internal/mcp/manager.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "orvel-daemon/internal/sandboxruntime/sandboxruntime.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"
#include "testing/mcp_fixture_server/record.h"
#include "testing/mcp_peers/peer.h"
#include "testing/proc_audit/proc_audit.h"

namespace orveldaemon::mcp {
namespace {

const base::Context kBg = base::Context::Background();

using mcp_fixture::Record;

// Each test checks at its end that no process of its children's groups,
// no zombie and no extra descriptor is left.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/mcp-manager-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto null = platform::process::OpenFile("/dev/null", O_WRONLY);
    ASSERT_TRUE(null.ok());
    devnull_ = *null;
    auto program = mcp_peers::FixtureProgram();
    ASSERT_TRUE(program.ok()) << program.error().text();
    fixture_ = *program;
    // Created last, so the /dev/null descriptor opened above, which stays open during the test, is
    // already there when the audit begins.
    audit_.emplace();
  }
  void TearDown() override {
    // Children started without TrackingStarter are known only from the record files, so their
    // groups are added here, before Leftovers is asked and before the directory holding the
    // records is removed.
    for (const auto& path : records_) {
      for (const auto& s : Record::Read(path).starts) audit_->TrackGroup(std::stoi(s.pid));
    }
    EXPECT_EQ(audit_->Leftovers(), "");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A probe of zero means kDefaultProbeTimeout, five seconds. Tests that want only cancellation to
  // end a silent server pass 600 seconds instead. The check is an EXPECT because gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  std::shared_ptr<Manager> NewManager(base::Duration probe = base::Duration::zero()) {
    auto m = Manager::New({protocol::Implementation{"orvel-daemon", "", "", "1", "", {}}, probe});
    EXPECT_TRUE(m.ok());
    return m.ok() ? *m : nullptr;
  }

  // A spec of the fixture server with the scenario's members; its record
  // file is the returned path.
  Spec FixtureSpec(const std::string& id, const std::string& members, std::string* record = nullptr) {
    // Numbered by the count of specs made so far (record-0, then record-1), so specs that reuse an
    // id still get separate files. Both children of one Start run with the same arguments and
    // hence share one file, which is how a record can show two starts.
    std::string path = dir_ + "/record-" + std::to_string(records_.size());
    records_.push_back(path);
    if (record) *record = path;
    Spec s;
    s.id = id;
    s.command = fixture_;
    // The members are pasted in as raw JSON without outer braces: a path P and the members
    // "exitAtStart":true give {"record":"P","exitAtStart":true}. Nothing is escaped, so the caller
    // supplies valid JSON text.
    std::string scenario = R"({"record":")" + path + "\"";
    if (!members.empty()) scenario += "," + members;
    s.args = {scenario + "}"};
    s.stderr_file = devnull_;
    return s;
  }

  // A starter that tracks the groups of the children it starts and counts
  // them; with a failing reap when asked to.
  ProcessStarter TrackingStarter(bool failing_reap = false) {
    // The lambda keeps a pointer to the fixture and so must not outlive the test. It may run on
    // several starting threads at once, which is why starts_ is atomic.
    return [this, failing_reap](const base::Context& ctx,
                                const subprocess::ManagedSpec& ms) -> base::Result<std::shared_ptr<ManagedProcess>> {
      BASE_TRY(subprocess::ManagedProcess p, subprocess::StartManaged(ctx, ms));
      // Tracked as soon as the child exists, so its group is known even if it ends before writing
      // a record, or never writes one, as with cat.
      audit_->TrackGroup(p.PID());
      starts_++;
      return std::shared_ptr<ManagedProcess>(std::make_shared<Tracked>(std::move(p), failing_reap));
    };
  }

  // Forwards each call to the real process and can alter one thing, the error that Wait reports.
  class Tracked final : public ManagedProcess {
   public:
    Tracked(subprocess::ManagedProcess p, bool failing_reap) : p_(std::move(p)), failing_reap_(failing_reap) {}
    base::Error Close() override { return p_.Close(); }
    int PID() override { return p_.PID(); }
    std::pair<ExitStatus, base::Error> Wait() override {
      auto r = p_.Wait();
      // The real wait has already run and its status is kept. Only the reported error changes, so
      // the manager sees an unconfirmed cleanup while the audit should still find nothing left
      // behind.
      if (failing_reap_) r.second = base::NewError("reap could not be confirmed");
      return r;
    }
    base::Error WaitForExit() override { return p_.WaitForExit(); }

   private:
    subprocess::ManagedProcess p_;
    bool failing_reap_;
  };

  std::string dir_;
  std::string fixture_;
  subprocess::FileRef devnull_;
  std::vector<std::string> records_;
  std::atomic<int> starts_{0};
  std::optional<proc_audit::Audit> audit_;
};

// Waits until the fixture server has recorded a line holding needle.
void WaitRecorded(const std::string& record, const std::string& needle) {
  // Polls with no time limit of its own, so the needle must be something that the scenario is
  // certain to make the server record.
  for (;;) {
    for (const auto& l : Record::Read(record).lines) {
      if (l.find(needle) != std::string::npos) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Members for FixtureSpec: a method name maps to a list of scripted replies. Discovery succeeds
// here, so one child is enough.
const char* kModern = R"("server/discover":[{"result":{"supportedVersions":["2026-07-28"],"capabilities":{"tools":{}}}}])";
// Has no reply for discovery, so the first child's handshake fails and initialize is answered by a
// second child.
const char* kLegacy = R"("initialize":[{"result":{"protocolVersion":"2025-11-25","capabilities":{}}}])";

TEST_F(ManagerTest, Handshakes) {
  struct Case {
    const char* name;
    std::string members;
    std::string error;  // a prefix of the start's error text; "" for success
    // Compared only when the start succeeds; in the failing cases it is just a filler.
    bool modern;
    // Children started in total: 1 when the first attempt settles the outcome, 2 when a legacy
    // attempt follows on a fresh child.
    size_t processes;
  } cases[] = {
      {"modern among others",
       R"("server/discover":[{"result":{"supportedVersions":["2025-06-18","2026-07-28"]}}])", "", true, 1},
      {"legacy only listed", R"("server/discover":[{"result":{"supportedVersions":["2025-11-25"]}}],)" +
                                 std::string(kLegacy),
       "", false, 2},
      {"none of ours", R"("server/discover":[{"result":{"supportedVersions":["1999-01-01"]}}])",
       "mcp: start \"p\": negotiate MCP session: mcp: server advertises no mutually supported protocol version",
       false, 1},
      {"empty discovery", R"("server/discover":[{"result":{}}])",
       "mcp: start \"p\": negotiate MCP session: mcp: server advertises no mutually supported protocol version",
       false, 1},
      {"refused modern request",
       R"("server/discover":[{"error":{"code":-32022,"message":"Unsupported protocol version",)"
       R"("data":{"supported":["2026-07-28"],"requested":"2026-07-28"}}}],)" + std::string(kLegacy),
       "mcp: start \"p\": negotiate MCP session: Unsupported protocol version", false, 1},
      {"refused other request",
       R"("server/discover":[{"error":{"code":-32022,"message":"Unsupported protocol version",)"
       R"("data":{"supported":[],"requested":"2025-11-25"}}}],)" + std::string(kLegacy),
       "", false, 2},
      {"discover unknown", kLegacy, "", false, 2},
      {"silent discovery", R"("server/discover":[{"silent":true}],)" + std::string(kLegacy), "", false, 2},
      {"legacy server names the modern revision",
       R"("initialize":[{"result":{"protocolVersion":"2026-07-28","capabilities":{}}}])",
       "mcp: start \"p\": legacy fallback: negotiate MCP session: mcp: legacy handshake required", false, 2},
      {"exits at once", R"("exitAtStart":true)",
       "mcp: start \"p\": legacy fallback: negotiate MCP session: mcp: legacy handshake required", false, 2},
  };
  // One manager and one id serve all cases, so each case also depends on the one before having
  // freed "p", whether by Close or by a failed start. With the default probe time-out, the silent
  // discovery case takes about five seconds.
  auto manager = NewManager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string record;
    auto p = manager->Start(kBg, FixtureSpec("p", c.members, &record));
    if (c.error.empty()) {
      ASSERT_TRUE(p.ok()) << p.error().text();
      EXPECT_EQ((*p)->Session()->modern(), c.modern);
      // A base::Error tests true when it holds an error, so EXPECT_FALSE on a Close means that it
      // succeeded.
      EXPECT_FALSE((*p)->Close(kBg));
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_TRUE(p.error().text().starts_with(c.error)) << p.error().text();
    }
    Record r = Record::Read(record);
    // Must be fatal, since starts[1] is read next.
    ASSERT_EQ(r.starts.size(), c.processes);
    // A second child starts only once the first is gone.
    if (c.processes == 2) EXPECT_EQ(r.starts[1].alive, "");
  }
  EXPECT_FALSE(manager->Close());
}

TEST_F(ManagerTest, RefusedLegacyRevisionIsReportedAfterBothAttempts) {
  auto manager = NewManager();
  // Discovery is unknown to this server, and its initialize reply names a revision that the legacy
  // handshake does not accept. The two checks below look for both causes in one error: the first
  // attempt's by identity, the second's by its text.
  auto p = manager->Start(kBg, FixtureSpec("p", R"("initialize":[{"result":{"protocolVersion":"2026-07-28"}}])"));
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(base::Is(p.error(), protocol::ErrLegacyHandshakeRequired));
  EXPECT_NE(p.error().text().find("mcp: server requires unsupported protocol version \"2026-07-28\""),
            std::string::npos)
      << p.error().text();
}

TEST_F(ManagerTest, CallerContextBoundsTheAttempts) {
  // The probe bound is put far out of reach, so only the caller's cancel can end these starts in
  // reasonable time.
  auto manager = NewManager(std::chrono::seconds(600));
  struct Case {
    const char* name;
    std::string members;
    bool legacy_attempted;
  } cases[] = {
      {"during discovery", R"("server/discover":[{"silent":true}])", false},
      {"during the legacy attempt", R"("initialize":[{"silent":true}])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string record;
    auto [ctx, cancel] = base::WithCancel(kBg);
    // Holds an error until the thread overwrites it, so a result that was never assigned cannot
    // pass for a success.
    base::Result<std::shared_ptr<Process>> p = base::NewError("not started");
    Spec spec = FixtureSpec("p", c.members, &record);
    // ctx is a structured binding and is copied into the lambda by an init-capture. p is written
    // through a reference, so it may be read only after the join.
    std::thread starter([&, ctx = ctx] { p = manager->Start(ctx, spec); });
    // Cancel once the server has seen the request that it leaves unanswered.
    const std::string method = c.legacy_attempted ? "\"initialize\"" : "\"server/discover\"";
    // The needle includes the quotes, so "initialize" does not match a longer method name such as
    // notifications/initialized.
    WaitRecorded(record, method);
    cancel();
    starter.join();
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(base::Is(p.error(), base::Canceled)) << p.error().text();
    EXPECT_EQ(p.error().text().find("legacy fallback") != std::string::npos, c.legacy_attempted) << p.error().text();
    // A cancel during discovery must end the start there. Were it treated like a probe time-out, a
    // second child would appear in the record.
    EXPECT_EQ(Record::Read(record).starts.size(), c.legacy_attempted ? 2u : 1u);
  }
  EXPECT_FALSE(manager->Close());
}

TEST_F(ManagerTest, IdsAreReservedWhileStartingAndRunning) {
  auto manager = NewManager(std::chrono::seconds(600));
  std::string record;
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::Result<std::shared_ptr<Process>> first = base::NewError("not started");
  Spec silent = FixtureSpec("a", R"("server/discover":[{"silent":true}])", &record);
  std::thread starter([&, ctx = ctx] { first = manager->Start(ctx, silent); });
  WaitRecorded(record, "server/discover");
  // The first start is still negotiating and has no Process yet, but its id is already taken, so
  // this one is refused at once and does not wait for the outcome.
  auto again = manager->Start(kBg, FixtureSpec("a", kModern));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "mcp: process already exists: \"a\"");
  EXPECT_TRUE(base::Is(again.error(), ErrProcessExists));
  cancel();
  starter.join();
  ASSERT_FALSE(first.ok());

  // Succeeds only if the cancelled start has given the id back by the time it returned.
  auto running = manager->Start(kBg, FixtureSpec("a", kModern));
  ASSERT_TRUE(running.ok()) << running.error().text();
  EXPECT_EQ(manager->Start(kBg, FixtureSpec("a", kModern)).error().text(), "mcp: process already exists: \"a\"");
  // Closing the session leaves the child; closing the process stops it.
  EXPECT_FALSE((*running)->Session()->Close());
  // Signal 0 delivers nothing and only tests that the pid exists. An unreaped zombie would pass as
  // well, hence the check of Done that follows.
  EXPECT_EQ(::kill((*running)->PID(), 0), 0);
  EXPECT_FALSE((*running)->Done().Fired());
  EXPECT_FALSE((*running)->Close(kBg));
  EXPECT_TRUE((*running)->Exited().Fired());
  auto [status, err] = (*running)->Wait(kBg);
  // Exit code 0 shows that the server ended by itself once its stdin was closed and did not have
  // to be killed.
  EXPECT_EQ(status.code, 0);
  EXPECT_FALSE(err) << err.text();
  // A clean exit frees the id.
  auto reused = manager->Start(kBg, FixtureSpec("a", kModern));
  ASSERT_TRUE(reused.ok()) << reused.error().text();
  // The reused process is still running, so the manager has to stop it and wait for it before
  // Close returns.
  EXPECT_FALSE(manager->Close());
  EXPECT_TRUE((*reused)->Done().Fired());
}

TEST_F(ManagerTest, CloseIsFinal) {
  auto manager = NewManager();
  auto p = manager->Start(kBg, FixtureSpec("a", kModern));
  ASSERT_TRUE(p.ok()) << p.error().text();
  base::Error first = manager->Close();
  EXPECT_FALSE(first) << first.text();
  EXPECT_TRUE((*p)->Done().Fired());
  EXPECT_EQ(manager->Close().text(), first.text());
  auto after = manager->Start(kBg, FixtureSpec("b", kModern));
  ASSERT_FALSE(after.ok());
  // Compared directly with ==, where a wrapped error would call for base::Is.
  EXPECT_TRUE(after.error() == ErrManagerClosed) << after.error().text();
}

TEST_F(ManagerTest, UnconfirmedCleanupKeepsTheIdReserved) {
  struct Case {
    const char* name;
    std::string members;
  } cases[] = {
      {"failed start", R"("exitAtStart":true)"},
      {"published process", kModern},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new manager, because the id "a" stays reserved in the old one for good.
    auto manager = NewManager();
    Spec spec = FixtureSpec("a", c.members);
    spec.start_process = TrackingStarter(true);
    // The counter belongs to the fixture and would otherwise carry over from the case before.
    starts_ = 0;
    auto p = manager->Start(kBg, spec);
    if (p.ok()) {
      base::Error closed = (*p)->Close(kBg);
      EXPECT_TRUE(base::Is(closed, ErrCleanupBarrierFailed)) << closed.text();
    } else {
      EXPECT_TRUE(base::Is(p.error(), ErrCleanupBarrierFailed)) << p.error().text();
      // No second attempt after a cleanup that could not be confirmed.
      EXPECT_EQ(starts_.load(), 1);
    }
    // This starter's reap works, so the refusal can only come from the id still being held and not
    // from a new failing child.
    spec.start_process = TrackingStarter();
    EXPECT_TRUE(base::Is(manager->Start(kBg, spec).error(), ErrProcessExists));
    // The manager's close reports it too.
    base::Error closed = manager->Close();
    EXPECT_TRUE(base::Is(closed, ErrCleanupBarrierFailed)) << closed.text();
  }
}

TEST_F(ManagerTest, RawProcesses) {
  Spec spec;
  spec.id = "raw";
  spec.command = "cat";
  spec.start_process = TrackingStarter();
  spec.on_notification = [](const std::string&) {};
  EXPECT_EQ(StartRawProcess(kBg, spec, {}).error().text(), "mcp: raw process does not accept OnNotification");
  // The refusal has to come before the starter is called, so no child may have been counted.
  EXPECT_EQ(starts_.load(), 0);
  spec.on_notification = nullptr;
  EXPECT_EQ(StartRawProcess(kBg, spec, {std::chrono::seconds(-1)}).error().text(),
            "mcp: raw process close grace must not be negative");
  // Cancelled before the call, so the start is refused on entry with the context's error inside
  // its own message.
  auto [done_ctx, cancel] = base::WithCancel(kBg);
  cancel();
  EXPECT_EQ(StartRawProcess(done_ctx, spec, {}).error().text(), "mcp: raw process start canceled: context canceled");

  auto raw = StartRawProcess(kBg, spec, {});
  ASSERT_TRUE(raw.ok()) << raw.error().text();
  ASSERT_FALSE((*raw)->Stdin()->Write("bytes\n").err);
  std::string got;
  char buf[16];
  // A pipe may hand over the six bytes in pieces, for example two and then four. Bytes are
  // appended before the error is looked at, so data arriving together with an error is kept, and
  // an early end shows up as a mismatch below.
  while (got.size() < 6) {
    auto r = (*raw)->Stdout()->Read(buf, sizeof buf);
    got.append(buf, r.n);
    if (r.err) break;
  }
  EXPECT_EQ(got, "bytes\n");
  (*raw)->Abort();
  // Abort was given no cause, so the wait error must be the default ErrRawProcessClosed. With its
  // stdin still open, cat would not have ended by itself.
  auto [status, err] = (*raw)->Wait(kBg);
  EXPECT_TRUE(base::Is(err, ErrRawProcessClosed)) << err.text();
}

TEST_F(ManagerTest, Refusals) {
  // In the inner braces the first value is the client name and the fourth its version; the empty
  // second member leaves the probe time-out at zero.
  EXPECT_EQ(Manager::New({{"", "", "", "1", "", {}}, {}}).error().text(), "mcp: client name is required");
  EXPECT_EQ(Manager::New({{"c", "", "", "", "", {}}, {}}).error().text(), "mcp: client version is required");
  EXPECT_EQ(Manager::New({{"c", "", "", "1", "", {}}, std::chrono::seconds(-1)}).error().text(),
            "mcp: probe timeout must not be negative");
  auto manager = NewManager();
  Spec spec = FixtureSpec("", kModern);
  EXPECT_EQ(manager->Start(kBg, spec).error().text(), "mcp: process ID is required");
  spec.id = "a";
  spec.command.clear();
  EXPECT_EQ(manager->Start(kBg, spec).error().text(), "mcp: process command is required");
  // Nothing creates this path, so the failure comes from spawning. The expected text has no
  // "legacy fallback" in it: a child that could not be spawned is no reason for a second attempt.
  spec.command = dir_ + "/missing";
  auto p = manager->Start(kBg, spec);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().text().starts_with("mcp: start \"a\": spawn process: ")) << p.error().text();
  EXPECT_FALSE(manager->Close());
}

// Starts, closes and children that exit on their own, all at once.
TEST_F(ManagerTest, StartsRaceCloseAndExits) {
  auto manager = NewManager();
  constexpr int kStarts = 6;
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  base::DoneSignal one_started;
  std::vector<Spec> specs;
  for (int i = 0; i < kStarts; ++i) {
    // Specs are built here on one thread because FixtureSpec appends to records_ and takes the
    // file number from its size, without a lock. The vector is complete before any thread refers
    // into it. The scripted ping makes the server exit instead of answering.
    specs.push_back(FixtureSpec("p" + std::to_string(i), std::string(kModern) + R"(,"ping":[{"exit":true}])"));
    specs.back().start_process = TrackingStarter();
  }
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back([&, i] {
      const Spec& spec = specs[i];
      auto p = manager->Start(kBg, spec);
      if (!p.ok()) {
        // Whether Close came before the start or cut it off during negotiation, the caller must
        // see ErrManagerClosed.
        EXPECT_TRUE(base::Is(p.error(), ErrManagerClosed)) << p.error().text();
        return;
      }
      started++;
      one_started.Fire();
      // Even ones end by themselves.
      if (i % 2 == 0) (void)(*p)->Session()->Ping(kBg);
    });
  }
  (void)one_started.Wait(kBg);
  // Runs once one start has succeeded, so there is at least one process to close or one just
  // ending, while other starts may still be under way.
  base::Error closed = manager->Close();
  for (auto& t : threads) t.join();
  // Children that ended by themselves must not turn the manager's close into a failure.
  EXPECT_FALSE(closed) << closed.text();
  EXPECT_GE(started.load(), 1);
}

// server-everything from npm: it does not know discovery, so it gets a
// legacy session on a second process; directly and under the sandbox.
TEST_F(ManagerTest, ServerEverything) {
  auto command = mcp_peers::EverythingCommand();
  ASSERT_TRUE(command.ok()) << command.error().text();
  for (bool sandboxed : {false, true}) {
    SCOPED_TRACE(sandboxed);
    if (sandboxed && !sandboxruntime::testutil::SandboxUnavailable().empty()) {
      // Without a usable sandbox, a CI run fails, while elsewhere only the sandboxed round is
      // skipped; the direct round has run by then.
      if (const char* ci = ::getenv("CI"); ci && std::string(ci) == "true") {
        FAIL() << sandboxruntime::testutil::SandboxUnavailable();
      }
      continue;
    }
    auto manager = NewManager();
    Spec spec;
    spec.id = "everything";
    spec.command = (*command)[0];
    spec.args.assign(command->begin() + 1, command->end());
    spec.dir = mcp_peers::PeersDir();
    spec.stderr_file = devnull_;
    std::vector<int> pids;
    std::vector<bool> earlier_alive;
    std::mutex mu;
    ProcessStarter inner = TrackingStarter();
    if (sandboxed) {
      // Takes the place of TrackingStarter altogether, so it has to register the child's group
      // itself. It carries over the command, environment, directory and standard streams, and
      // names the scratch directory as the only writable root.
      inner = [this, dir = dir_](const base::Context& ctx,
                                 const subprocess::ManagedSpec& ms) -> base::Result<std::shared_ptr<ManagedProcess>> {
        sandboxruntime::ProcessPlan plan;
        plan.target.argv = ms.argv;
        plan.target.env = ms.env;
        plan.dir = ms.dir;
        plan.policy.filesystem.mode = sandboxruntime::FSMode::kWorkspaceWrite;
        plan.policy.filesystem.writable_roots = {dir};
        BASE_TRY(auto p, sandboxruntime::StartProcess(ctx, {ms.stdin_file, ms.stdout_file, ms.stderr_file}, plan));
        audit_->TrackGroup(p->PID());
        return std::shared_ptr<ManagedProcess>(p);
      };
    }
    // Wraps whichever starter was chosen and notes, for each child, whether an earlier one was
    // still present just before it started.
    spec.start_process = [&](const base::Context& ctx,
                             const subprocess::ManagedSpec& ms) -> base::Result<std::shared_ptr<ManagedProcess>> {
      bool alive = false;
      {
        std::lock_guard lock(mu);
        // /proc keeps an entry for a zombie, so the first child must have been reaped and not
        // merely have exited. The lock is released before the start and taken again to store the
        // result.
        for (int pid : pids) alive = alive || std::filesystem::exists("/proc/" + std::to_string(pid));
      }
      BASE_TRY(auto p, inner(ctx, ms));
      std::lock_guard lock(mu);
      earlier_alive.push_back(alive);
      pids.push_back(p->PID());
      return p;
    };
    auto p = manager->Start(kBg, spec);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_FALSE((*p)->Session()->modern());
    EXPECT_EQ((*p)->Session()->initialize_result().protocol_version, "2025-11-25");
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(pids.size(), 2u);
      // The first false is certain, as no pid was known yet; the second one shows that the
      // discovery child was gone before the legacy child started.
      EXPECT_EQ(earlier_alive, (std::vector<bool>{false, false}));
    }
    auto page = (*p)->Session()->ListToolsPage(kBg, nullptr);
    ASSERT_TRUE(page.ok()) << page.error().text();
    std::set<std::string> names;
    for (const auto& t : page->tools.value_or(std::vector<protocol::Tool>{})) names.insert(t.name);
    // Asks for two known tools and not for an exact list, so the server may offer others.
    EXPECT_TRUE(names.count("echo") && names.count("get-sum")) << page->tools->size();
    protocol::CallToolParams call{{}, "echo", R"({"message":"hi"})", {}, std::nullopt};
    auto echoed = (*p)->Session()->CallToolWithParams(kBg, &call);
    ASSERT_TRUE(echoed.ok()) << echoed.error().text();
    ASSERT_TRUE(echoed->content && echoed->content->size() == 1);
    EXPECT_EQ((*echoed->content)[0]["text"], "Echo: hi");
    EXPECT_FALSE(manager->Close());
  }
}

}  // namespace
}  // namespace orveldaemon::mcp
