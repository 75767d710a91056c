// Real server starts: the scripted stdio server under the sandbox stand-in,
// through the stdio client runtime, into the pool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "orvel-daemon/internal/plugin/requestpool/test_support.h"
#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"
#include "testing/mcp_peers/peer.h"

namespace orveldaemon::plugin::requestpool {
namespace {



// True once the process has ended, reaped or not. Signal 0 only probes, and a zombie still answers
// it, so the state letter in /proc is read too. The search is for the last ')' because the command
// name may itself hold parentheses: in "12 (a) b) Z 1" the letter sits two places after the last
// one. A stat file that vanished in between reads as empty and counts as gone.
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(stat, all);
  size_t paren = all.rfind(')');
  return paren == std::string::npos || (paren + 2 < all.size() && all[paren + 2] == 'Z');
}

// Runs a real Manager and StdioBackend against a scripted server whose mode is chosen by the
// server name. SetUp only writes and loads the package; a test calls Build itself, with its own
// options. The tests see the server's side through two files in its data directory, pids and
// lines.log.
class StdioPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pairs of server name and script mode. A name added here also belongs in AllPids, or TearDown
    // will not check that its processes ended.
    const char* modes[][2] = {{"ok", ""},
                              {"exit", "exit-after-list"},
                              {"notify", "notify-at-start"},
                              {"ping", "ping-at-start"},
                              {"alt", "alternate"},
                              {"term", "ignore-term"},
                              {"silent", "silent"},
                              {"input", "input-required"},
                              {"progress", "progress"},
                              {"progother", "progress-other"},
                              {"exitcall", "exit-mid-call"},
                              {"jitter", "jitter"},
                              {"drains", "ignore-cancel,slow"}};
    std::string servers = "{";
    for (auto& [name, mode] : modes) {
      // The string starts as "{", so a length above 1 means an entry is already there and a comma
      // is due.
      if (servers.size() > 1) servers += ",";
      servers += "\"" + std::string(name) + R"(":{"type":"stdio","command":"./bin/srv.py","args":["${PLUGIN_DATA}",")" +
                 mode + "\"]}";
    }
    // The npm servers: node (found on the launch PATH) with its script.
    auto fs = mcp_peers::FilesystemCommand();
    auto everything = mcp_peers::EverythingCommand();
    ASSERT_TRUE(fs.ok()) << fs.error().text();
    ASSERT_TRUE(everything.ok()) << everything.error().text();
    servers += R"(,"fs":{"type":"stdio","command":"node","args":[")" + (*fs)[1] +
               R"(","${PLUGIN_DATA}"]})";
    servers += R"(,"everything":{"type":"stdio","command":"node","args":[")" +
               (*everything)[1] + R"(","stdio"]})";
    servers += "}";
    t_.File("pkg/plugin.json", R"({"$schema":")" + spec::ManifestSchemaURL() + R"(","name":"fx","version":"1.0"})");
    t_.File("pkg/mcp.json", R"({"$schema":")" + spec::MCPSchemaURL() + R"(","mcpServers":)" + servers + "}");
    t_.Dir("pkg/bin");
    // The script is copied into the package because the launch command is the relative path
    // ./bin/srv.py; the mode change makes it executable.
    std::filesystem::copy_file(STDIO_SERVER_SCRIPT, t_.root() + "/pkg/bin/srv.py");
    ::chmod((t_.root() + "/pkg/bin/srv.py").c_str(), 0755);
    auto pkg = plugin::Load(t_.root() + "/pkg");
    ASSERT_TRUE(pkg.ok()) << pkg.error().text();
    pkg_ = *pkg;
  }
  // Client name and version are overwritten whatever the caller passes, while a probe limit other
  // than zero is kept.
  void Build(StdioBackendOptions bo = {}, std::function<void()> before_dispatch = nullptr) {
    bo.ClientName = "orvel-daemon";
    // The npm servers are node: under a loaded machine a start can take
    // longer than the default probe limit.
    if (bo.probe_timeout == base::Duration::zero()) bo.probe_timeout = std::chrono::minutes(1);
    bo.ClientVersion = "1.0.0";
    auto backend = StdioBackend::New(std::move(bo));
    ASSERT_TRUE(backend.ok()) << backend.error().text();
    // Filled by position: the empty and zero values leave the close time-out, clock, ID generator
    // and profile limit at their defaults.
    ManagerOptions o{*backend, quota_, {}, nullptr, {}, 0, /*check_invariants=*/true};
    o.before_dispatch = std::move(before_dispatch);
    auto m = Manager::New(std::move(o));
    ASSERT_TRUE(m.ok()) << m.error().text();
    m_ = *m;
  }
  // Every scripted process that ever noted its pid must be gone after Close, including those of
  // failed starts and replaced instances. Without a manager there is nothing to close.
  void TearDown() override {
    if (!m_) return;
    (void)m_->Close(kBg);  // a killed server's wait error stays the manager's cleanup error
    EXPECT_EQ(m_->InvariantViolation(), "");
    for (pid_t pid : AllPids()) EXPECT_TRUE(Eventually([&] { return Gone(pid); })) << "pid " << pid << " left";
  }
  // One directory per server name, so logs of different servers do not mix. Within one test, all
  // instances of a server share it, and their entries pile up.
  std::string Data(const std::string& server) const { return t_.root() + "/data-" + server; }
  // Prepared afresh on each call from the same inputs. PATH is the one host variable passed on,
  // which lets node be found. After a failed preparation the expectation records the error and an
  // empty launch is returned.
  StdioLaunch Launch(const std::string& server) {
    auto l = pkg_.PrepareStdio(OfficialStdioPrepareOptionsWithHostEnv(server, Data(server), FSMode::kFullAccess,
                                                                      {"PATH=" + std::string(::getenv("PATH"))}));
    EXPECT_TRUE(l.ok()) << l.error().text();
    return l.ok() ? *l : StdioLaunch();
  }
  // The error of the pair concerns the whole request; a single instance that fails to start is
  // reported in the result's Errors instead, so the tests check both.
  std::pair<EnsureResult, base::Error> Ensure(const std::string& server, int count) {
    return m_->Ensure(kBg, Launch(server), {count, base::SystemClock().Now() + std::chrono::minutes(2)});
  }
  // Reads until the first thing that is not a number; a missing file gives an empty list. Tests
  // take back() as the process started last.
  std::vector<pid_t> Pids(const std::string& server) const {
    std::vector<pid_t> out;
    std::ifstream in(Data(server) + "/pids");
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  // Covers the scripted servers only; fs and everything are left out.
  std::vector<pid_t> AllPids() const {
    std::vector<pid_t> out;
    for (const char* s : {"ok", "exit", "notify", "ping", "alt", "term", "silent", "input", "progress", "progother",
                          "exitcall", "jitter", "drains"}) {
      for (pid_t p : Pids(s)) out.push_back(p);
    }
    return out;
  }

  // Gives the ID of one ready instance, or an empty string after a recorded failure. An instance
  // that is already warm can be returned again, so repeated calls need not start a new process.
  std::string Warm(const std::string& server) {
    auto [r, err] = Ensure(server, 1);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(r.Instances.size(), 1u) << (r.Errors.empty() ? "" : r.Errors[0].text());
    return r.Instances.empty() ? "" : r.Instances[0].InstanceID;
  }
  // The target names an ID and no launch, so the pool has nothing to start a replacement from:
  // success means that this very instance is still usable.
  bool Alive(const std::string& id) {
    return m_->SelectProfile(kBg, {id, std::nullopt}, {base::SystemClock().Now() + std::chrono::minutes(1)}).ok();
  }
  std::vector<std::string> Lines(const std::string& server) const {
    std::vector<std::string> out;
    std::ifstream in(Data(server) + "/lines.log");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Lines that do not parse, which may include one still being written, and messages without a
  // method, such as responses, are passed over. The object check precedes value(), which needs an
  // object.
  std::vector<base::json> Received(const std::string& server, const std::string& method) const {
    std::vector<base::json> out;
    for (const auto& l : Lines(server)) {
      auto j = base::ParseJSON(l);
      if (j.ok() && j->is_object() && j->value("method", "") == method) out.push_back(*j);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the manager's handle goes first and the file tree
  // last.
  sandboxruntime::testutil::Tree t_;
  plugin::Package pkg_;
  std::shared_ptr<FakeQuota> quota_ = std::make_shared<FakeQuota>();
  std::shared_ptr<Manager> m_;
};

TEST(StdioBackendNewTest, NameAndVersionAreRequired) {
  EXPECT_EQ(StdioBackend::New({}).error().text(), "plugin request backend: client name and version are required");
  // Each field falls back by itself: with a name in ClientInfo and no version anywhere the backend
  // is refused, and a version from ClientVersion then completes the pair.
  StdioBackendOptions o;
  o.ClientInfo.name = "x";
  EXPECT_FALSE(StdioBackend::New(o).ok());
  o.ClientVersion = "1";
  EXPECT_TRUE(StdioBackend::New(o).ok());
}

TEST_F(StdioPoolTest, PublishesWithTheCatalogueAsProfileAndRemovesAKilledServer) {
  Build();
  auto [r, err] = Ensure("ok", 1);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(r.Instances.size(), 1u) << (r.Errors.empty() ? "" : r.Errors[0].text());
  // Compared as text, so key order and spacing count as well as the content.
  EXPECT_EQ(r.Profile.CatalogJSON().value_or(""), R"([{"inputSchema":{"type":"object"},"name":"echo"}])");
  auto pids = Pids("ok");
  ASSERT_FALSE(pids.empty());
  pid_t live = pids.back();
  ASSERT_EQ(::kill(live, SIGKILL), 0);
  // Nobody calls the pool after the kill; it has to notice the exit by itself, and the pool record
  // goes with its only instance.
  ASSERT_TRUE(Eventually([&] { return m_->GetStats().Pools == 0; }));
  EXPECT_EQ(quota_->Used(r.Profile.present() ? Launch("ok").PluginRoot() : ""), 0);
}

TEST_F(StdioPoolTest, ExitAfterTheListingFailsTheStart) {
  // Hold the start until the exit is seen, so the check cannot miss it.
  StdioBackendOptions o;
  o.after_profile = [](mcp::stdioclient::ServerProcess& p) {
    (void)p.Exited().Wait(base::Context::Background());
  };
  Build(std::move(o));
  auto [r, err] = Ensure("exit", 1);
  ASSERT_FALSE(err);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_TRUE(base::Is(r.Errors[0], ErrProcessExitedDuringStart)) << r.Errors[0].text();
  // Only the first 52 characters, the length of the cause's text, are compared: Rollback joins
  // what the process wait reports behind it.
  EXPECT_EQ(r.Errors[0].text().substr(0, 52), "plugin request backend: server exited during startup");
  EXPECT_TRUE(r.Instances.empty());
  EXPECT_EQ(m_->GetStats().Pools, 0);
  EXPECT_EQ(quota_->Used(Launch("exit").PluginRoot()), 0);
}

TEST_F(StdioPoolTest, ServerMessagesDuringStartupAreRefused) {
  Build();
  // One server sends a notification and the other a request; start-up refuses both alike, and
  // neither leaves a pool behind.
  for (const char* server : {"notify", "ping"}) {
    auto [r, err] = Ensure(server, 1);
    ASSERT_FALSE(err);
    ASSERT_EQ(r.Errors.size(), 1u) << server;
    EXPECT_TRUE(r.Instances.empty()) << server;
    EXPECT_TRUE(base::Is(r.Errors[0], ErrUnexpectedIncoming)) << server << ": " << r.Errors[0].text();
  }
  EXPECT_EQ(m_->GetStats().Pools, 0);
}

// Both servers start for real and fail only when their messages or capabilities are looked at, so
// the refusal must also leave no pool.
TEST_F(StdioPoolTest, NpmServers) {
  Build();
  // server-filesystem advertises tools with listChanged, which a pooled
  // profile cannot keep: refused by the profile loader, nothing published.
  auto [fs, fs_err] = Ensure("fs", 1);
  ASSERT_FALSE(fs_err) << fs_err.text();
  EXPECT_TRUE(fs.Instances.empty());
  ASSERT_EQ(fs.Errors.size(), 1u);
  EXPECT_TRUE(base::Is(fs.Errors[0], mcp::profile::ErrIncompatible)) << fs.Errors[0].text();
  EXPECT_EQ(m_->GetStats().Pools, 0);
  // server-everything announces a list change right after initialized and
  // advertises listChanged as well: whichever is seen first refuses it.
  auto [ev, ev_err] = Ensure("everything", 1);
  ASSERT_FALSE(ev_err);
  EXPECT_TRUE(ev.Instances.empty());
  ASSERT_EQ(ev.Errors.size(), 1u);
  EXPECT_TRUE(base::Is(ev.Errors[0], ErrUnexpectedIncoming) || base::Is(ev.Errors[0], mcp::profile::ErrIncompatible))
      << ev.Errors[0].text();
  EXPECT_EQ(m_->GetStats().Pools, 0);
}

TEST_F(StdioPoolTest, AnotherCatalogueIsIncompatibleAndItsProcessStopped) {
  Build();
  auto [first, e1] = Ensure("alt", 1);
  ASSERT_EQ(first.Instances.size(), 1u);
  // The first start fixed the pool's profile. Asking for two reuses that instance and starts one
  // more, whose listing differs: one instance and one error come back, and the newest pid is the
  // rejected process.
  auto [second, e2] = Ensure("alt", 2);
  EXPECT_EQ(second.Instances.size(), 1u);
  ASSERT_EQ(second.Errors.size(), 1u);
  EXPECT_EQ(second.Errors[0].text().substr(0, 62), "mcp profile: incompatible: candidate differs from pool profile");
  auto pids = Pids("alt");
  ASSERT_GE(pids.size(), 2u);
  EXPECT_TRUE(Eventually([&] { return Gone(pids.back()); }));
}

// Close is called here and again by TearDown, so a second Close on the same manager has to work.
TEST_F(StdioPoolTest, CloseStopsAServerThatIgnoresSIGTERM) {
  Build();
  auto [r, err] = Ensure("term", 1);
  ASSERT_EQ(r.Instances.size(), 1u) << (r.Errors.empty() ? "" : r.Errors[0].text());
  auto pids = Pids("term");
  ASSERT_FALSE(pids.empty());
  (void)m_->Close(kBg);
  EXPECT_TRUE(Eventually([&] { return Gone(pids.back()); }));
  EXPECT_EQ(m_->GetStats().Pools, 0);
}


CallParams Echo(std::string name = "echo") {
  CallParams p;
  p.Name = std::move(name);
  return p;
}

TEST_F(StdioPoolTest, ToolCallsReachTheServerAndTheirOutcomesDecideTheInstance) {
  Build();
  // Either mcp_error or ok means that Await returns no error; with neither set the call must fail,
  // matching all of carries and none of not_carries. A zero deadline means none is given. The flag
  // kept says whether the instance survives the call.
  struct Case {
    std::string server;
    CallParams params;
    base::Duration deadline{0};
    bool mcp_error = false, ok = false;
    std::vector<base::Error> carries, not_carries;
    bool kept = false;
  };
  CallParams with_token = Echo();
  // Numeric here and a string below, so both kinds of progress token are sent. In the second case
  // the progress arrives under a token other than the caller's, which costs the instance.
  with_token.Meta["progressToken"] = 5;
  CallParams other_token = Echo();
  other_token.Meta["progressToken"] = "mine";
  const std::vector<Case> cases = {
      {"ok", Echo("nope"), {}, true, false, {}, {}, true},
      {"progress", with_token, {}, false, true, {}, {}, true},
      {"progother", other_token, {}, false, false, {ErrUnexpectedIncoming}, {}, false},
      {"input", Echo(), {}, false, false, {ErrMultiRoundTripUnsupported}, {}, false},
      // The deadline passes after the request was written, before any answer.
      {"silent", Echo(), std::chrono::milliseconds(1500), false, false, {ErrCallUncertainOutcome}, {ErrCallTimeout}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    std::string id = Warm(c.server);
    CallOptions o;
    if (c.deadline.count()) o.Deadline = base::SystemClock().Now() + c.deadline;
    auto call = m_->StartCallTool(kBg, {id, std::nullopt}, c.params, o);
    ASSERT_TRUE(call.ok()) << call.error().text();
    auto [r, err] = call->Await(kBg);
    if (c.mcp_error || c.ok) {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(r.InstanceID, id);
      ASSERT_EQ(r.MCPError.has_value(), c.mcp_error);
      if (c.mcp_error) {
        // The JSON-RPC code for invalid params. The server gave a proper answer, so an unknown
        // tool name fails the request but keeps the instance.
        EXPECT_EQ(r.MCPError->code, -32602);
      }
      if (c.ok) {
        EXPECT_NE(r.Result->raw.find("ok"), std::string::npos);
      }
    } else {
      ASSERT_TRUE(err);
      for (const auto& w : c.carries) EXPECT_TRUE(base::Is(err, w)) << err.text();
      for (const auto& w : c.not_carries) EXPECT_FALSE(base::Is(err, w)) << err.text();
    }
    if (c.kept) {
      // Polled, as the instance may turn idle a little after the outcome is out.
      EXPECT_TRUE(Eventually([&] { return m_->GetStats().Busy == 0; }));
      EXPECT_TRUE(Alive(id));
    } else {
      EXPECT_TRUE(Eventually([&] { return !Alive(id); }));
      // Each case uses a server of its own, so the last pid is the process that served this call.
      auto pids = Pids(c.server);
      EXPECT_TRUE(Eventually([&] { return Gone(pids.back()); }));
    }
  }
}

TEST_F(StdioPoolTest, ParametersReachTheServerWithoutReservedMetadata) {
  Build();
  std::string id = Warm("ok");
  CallParams reserved_only = Echo();
  reserved_only.Meta["io.modelcontextprotocol/clientInfo"] = base::json::object();
  CallParams mixed = Echo();
  mixed.Meta["io.modelcontextprotocol/protocolVersion"] = "x";
  mixed.Meta["trace"] = "t<1>";
  mixed.Arguments = base::json{{"q", "a&b"}};
  // Each call is awaited before the next begins, so the log order matches the order of this list.
  for (const auto& p : {reserved_only, mixed}) {
    auto [r, err] = m_->StartCallTool(kBg, {id, std::nullopt}, p, {})->Await(kBg);
    ASSERT_FALSE(err) << err.text();
  }
  auto calls = Received("ok", "tools/call");
  ASSERT_EQ(calls.size(), 2u);
  // With its one reserved key dropped, the whole _meta member disappears rather than being sent
  // empty; absent arguments, in contrast, are sent as an empty object. In the mixed call only the
  // reserved key goes and "trace" stays.
  EXPECT_FALSE(calls[0]["params"].contains("_meta"));
  EXPECT_EQ(calls[0]["params"]["arguments"], base::json::object());
  EXPECT_EQ(calls[1]["params"]["_meta"], (base::json{{"trace", "t<1>"}}));
  EXPECT_EQ(calls[1]["params"]["arguments"], (base::json{{"q", "a&b"}}));
}

TEST_F(StdioPoolTest, AServerExitingMidCallFailsTheCallWaitingForIt) {
  Build();
  std::string id = Warm("exitcall");
  auto first = m_->StartCallTool(kBg, {id, std::nullopt}, Echo(), {});
  ASSERT_TRUE(first.ok());
  auto second = m_->StartCallTool(kBg, {id, std::nullopt}, Echo(), {BusyPolicy::kWait, {}});
  // The server may exit before or after the second call is admitted. Refused at once or failed
  // while waiting, it must end in the same error.
  base::Error second_err = second.ok() ? second->Await(kBg).second : second.error();
  EXPECT_EQ(second_err, ErrCallTargetNotFound) << second_err.text();
  EXPECT_TRUE(first->Await(kBg).second);
  EXPECT_TRUE(Eventually([&] { return m_->GetStats().Pools == 0; }));
}

TEST_F(StdioPoolTest, CancellingRunningCalls) {
  Build();
  // A server that honours the notice never answers: uncertain, and gone.
  // The fixture logs the call when it reads it, which can be before the
  // pool has seen its write end; a cancellation then stops the write and
  // sends no notice (still uncertain). Such a round is tried again, so the
  // notice itself is checked on a call the pool knew to be running.
  for (std::string reason : {"stop", ""}) {
    SCOPED_TRACE(reason);
    bool noticed = false;
    for (int round = 0; round < 3 && !noticed; ++round) {
      std::string id = Warm("silent");
      const size_t notices_before = Received("silent", "notifications/cancelled").size();
      // The log keeps growing over rounds and reasons, so new entries are found by comparing with
      // counts taken before the call.
      const size_t seen = Received("silent", "tools/call").size();
      auto call = m_->StartCallTool(kBg, {id, std::nullopt}, Echo(), {});
      ASSERT_TRUE(call.ok());
      ASSERT_TRUE(Eventually([&] { return Received("silent", "tools/call").size() > seen; }));
      EXPECT_TRUE(call->TryCancel(reason));
      // The first cancellation already took effect, so a repeated one must report false and, as
      // checked below, cause no second notice.
      EXPECT_FALSE(call->TryCancel(reason));
      auto [r, err] = call->Await(kBg);
      EXPECT_TRUE(base::Is(err, ErrCallUncertainOutcome)) << err.text();
      EXPECT_FALSE(Alive(id));
      auto written = Received("silent", "tools/call");
      auto notices = Received("silent", "notifications/cancelled");
      ASSERT_LE(notices.size(), notices_before + 1);
      if (notices.size() == notices_before) continue;
      noticed = true;
      const auto& n = notices.back()["params"];
      // The notice must name the request just written, which is the last tools/call in the log.
      EXPECT_EQ(n["requestId"], written.back()["id"]);
      if (reason.empty()) {
        // An empty reason is left out of the notice, not sent as an empty string.
        EXPECT_FALSE(n.contains("reason"));
      } else {
        EXPECT_EQ(n["reason"], reason);
      }
    }
    EXPECT_TRUE(noticed) << "no round sent the cancellation notice";
  }
  // A server that answers anyway within the grace: the answer is drained
  // and the instance kept.
  std::string id = Warm("drains");
  auto call = m_->StartCallTool(kBg, {id, std::nullopt}, Echo(), {});
  ASSERT_TRUE(call.ok());
  ASSERT_TRUE(Eventually([&] { return !Received("drains", "tools/call").empty(); }));
  EXPECT_TRUE(call->TryCancel("late"));
  // Tested for equality, not with Is: a drained call ends in the plain cancellation error, with no
  // uncertain outcome attached.
  EXPECT_EQ(call->Await(kBg).second, ErrCallCanceled);
  EXPECT_EQ(m_->GetStats().CancelDrains, 1u);
  EXPECT_TRUE(Alive(id));
}

// A caller waiting in Await runs the library call on its own thread; a
// cancellation from another thread still reaches the server and decides
// the instance.
TEST_F(StdioPoolTest, CancellingACallRunningOnItsCallersThread) {
  // Guards dispatcher, which the hook writes on whichever thread begins the call and the test
  // thread reads.
  std::mutex mu;
  std::thread::id dispatcher;
  Build({}, [&] {
    std::lock_guard<std::mutex> lock(mu);
    dispatcher = std::this_thread::get_id();
  });
  struct Case {
    std::string server;
    bool canceled, kept;  // ErrCallCanceled and the instance kept, else uncertain and gone
  };
  for (const Case& c : {Case{"drains", true, true}, Case{"silent", false, false}}) {
    SCOPED_TRACE(c.server);
    // The caller's Await and the pooled execution task race for the call;
    // a round the task won is tried again.
    bool on_caller = false;
    // The outcome checks below hold on either thread, so they run in every round; only on_caller
    // decides whether another is needed. For "drains" the kept instance can serve again, while
    // "silent" needs a new one each time.
    for (int round = 0; round < 5 && !on_caller; ++round) {
      std::string id = Warm(c.server);
      const size_t seen = Received(c.server, "tools/call").size();
      std::pair<CallResult, base::Error> got;
      std::thread::id caller_id;
      Call call;
      base::OneShot made;
      std::thread caller([&] {
        caller_id = std::this_thread::get_id();
        auto started = m_->StartCallTool(kBg, {id, std::nullopt}, Echo(), {});
        if (started.ok()) call = *started;
        // Fired even when the call was refused, or the test thread would wait for ever. It also
        // orders the write of call before the reads on that thread.
        made.Fire();
        if (started.ok()) got = call.Await(kBg);
      });
      (void)made.Wait(kBg);
      EXPECT_TRUE(Eventually([&] { return Received(c.server, "tools/call").size() > seen; }));
      EXPECT_TRUE(call.TryCancel("stop"));
      // The caller's thread writes got and caller_id, so both are read only after the join.
      caller.join();
      {
        std::lock_guard<std::mutex> lock(mu);
        on_caller = dispatcher == caller_id;
      }
      if (c.canceled) {
        EXPECT_EQ(got.second, ErrCallCanceled) << got.second.text();
      } else {
        EXPECT_TRUE(base::Is(got.second, ErrCallUncertainOutcome)) << got.second.text();
      }
      if (c.kept) {
        EXPECT_TRUE(Alive(id));
      } else {
        EXPECT_TRUE(Eventually([&] { return !Alive(id); }));
      }
    }
    EXPECT_TRUE(on_caller) << "no round ran the call on the caller's thread";
  }
  EXPECT_GE(Received("drains", "notifications/cancelled").size(), 1u);
}

TEST_F(StdioPoolTest, KilledServersEndTheirCallsOnce) {
  Build();
  std::vector<Call> calls;
  auto [warm, warm_err] = Ensure("silent", 3);
  ASSERT_EQ(warm.Instances.size(), 3u);
  // Calls are addressed by instance ID, which puts exactly one on each of the three servers.
  for (const auto& inst : warm.Instances) {
    auto c = m_->StartCallTool(kBg, {inst.InstanceID, std::nullopt}, Echo(), {});
    ASSERT_TRUE(c.ok());
    calls.push_back(*c);
  }
  // Killing starts only when all three requests were read, so each call is cut off with its
  // request already at the server.
  ASSERT_TRUE(Eventually([&] { return Received("silent", "tools/call").size() == 3; }));
  for (pid_t pid : Pids("silent")) ::kill(pid, SIGKILL);
  for (auto& c : calls) {
    auto [r, err] = c.Await(kBg);
    ASSERT_TRUE(err);
    // Which of the two errors appears depends on how far the call had come when its process died,
    // so both are accepted.
    EXPECT_TRUE(base::Is(err, ErrCallUncertainOutcome) || base::Is(err, mcp::sdk::ErrConnectionClosed)) << err.text();
    EXPECT_EQ(c.Await(kBg).second, err);  // the same outcome again
  }
  EXPECT_TRUE(Eventually([&] { return m_->GetStats().Pools == 0; }));
}

// Many calls on ten instances with deadlines, cancellations and kills
// racing each other; every call completes and the records stay sound.
TEST_F(StdioPoolTest, CallsRaceDeadlinesCancelsAndKills) {
  Build();
  auto [r, err] = Ensure("jitter", 10);
  ASSERT_FALSE(err);
  ASSERT_EQ(r.Instances.size(), 10u);
  std::atomic<int> next{0}, completed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 10; ++w) {
    workers.emplace_back([&, w] {
      // Fixed seeds repeat each worker's sequence of random numbers; how the threads interleave
      // still varies from run to run.
      std::mt19937 rng(1000 + w);
      // The shared counter deals out the numbers 0 to 199 once each over all workers; a worker
      // stops at its first number of 200 or more.
      for (int i; (i = next++) < 200;) {
        CallOptions o{BusyPolicy::kWait, {}};
        // About one call in four gets a deadline 1 to 30 ms ahead, short enough to pass while it
        // waits or runs.
        if (rng() % 4 == 0) o.Deadline = base::SystemClock().Now() + std::chrono::milliseconds(1 + rng() % 30);
        // Addressed by launch, not by ID, so calls can go on after the instances of the first
        // Ensure were killed.
        auto c = m_->StartCallTool(kBg, {"", Launch("jitter")}, Echo(), o);
        if (!c.ok()) {
          // A refusal at admission is a valid end as well and must be counted, or the total of 200
          // would not be reached.
          completed++;
          continue;
        }
        if (rng() % 5 == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 10));
          (void)c->TryCancel("race");
        }
        // Picks calls 39, 79, 119, 159 and 199, so at most five kills happen. The pid file also
        // lists processes that have already ended, and the result of the kill is ignored.
        if (i % 40 == 39) {
          auto pids = Pids("jitter");
          ::kill(pids[rng() % pids.size()], SIGKILL);
        }
        (void)c->Await(kBg);
        // Once Await has returned with a context that cannot end, the outcome exists and the
        // signal must have fired.
        EXPECT_TRUE(c->Done().IsFired());
        completed++;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(completed, 200);
  // Looked at while the manager is still open, so the records must be sound after the race itself
  // and not only after Close.
  EXPECT_EQ(m_->InvariantViolation(), "");
  EXPECT_EQ(m_->GetStats().Waiting, 0);
}

}  // namespace
}  // namespace orveldaemon::plugin::requestpool
