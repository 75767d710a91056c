// Fakes of the pool's tests: server processes, a scripted backend, a
// plugin package with servers a … e, and scripted tracked tool calls.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"
#include "orvel-daemon/internal/plugin/requestpool/test_support.h"
#include "orvel-daemon/internal/mcp/transport/transport.h"
#include "orvel-daemon/internal/sandboxruntime/test_util.h"

namespace orveldaemon::plugin::requestpool {

// A server process that exits when told, closed or aborted; its wait
// then gives `cleanup` (the barrier failure, say).
class FakeProcess final : public mcp::stdioclient::ServerProcess {
 public:
  explicit FakeProcess(base::Error cleanup = {}) : cleanup_(std::move(cleanup)) {}
  const std::shared_ptr<mcp::sdk::ClientSession>& Session() const override { return session_; }
  const std::shared_ptr<mcp::session::Calls>& Calls() const override { return calls_; }
  const base::DoneSignal& Exited() const override { return exited_; }
  const base::DoneSignal& Done() const override { return done_; }
  std::pair<mcp::stdioclient::ExitStatus, base::Error> Wait(const base::Context& ctx) const override {
    if (base::Error err = done_.Wait(ctx)) return {{}, err};
    std::lock_guard<std::mutex> lock(mu_);
    return {{}, wait_err_};
  }
  base::Error Close(const base::Context&) override {
    if (ignore_close) return {};  // the orderly close is ignored; only Abort ends it
    Exit(cleanup_);
    return Wait(kBg).second;
  }
  void Abort(base::Error) override {
    aborts++;
    Exit(cleanup_);
  }
  // The process dies on its own (kill -9).
  void Exit(base::Error wait_err) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (exited_.Fired()) return;
      wait_err_ = std::move(wait_err);
    }
    exited_.Fire();
    exited_shot_.Fire();
    done_.Fire();
  }
  // Fires with Exited, for waits on several signals.
  const base::OneShot& ExitedShot() const { return exited_shot_; }
  std::atomic<bool> ignore_close{false};
  std::atomic<int> aborts{0};

 private:
  std::shared_ptr<mcp::sdk::ClientSession> session_;
  std::shared_ptr<mcp::session::Calls> calls_ = std::make_shared<mcp::session::Calls>();
  base::OneShot exited_shot_;
  base::Error cleanup_;
  mutable std::mutex mu_;
  base::Error wait_err_;
  base::DoneSignal exited_, done_;
};

class FixedSource final : public mcp::profile::Source {
 public:
  FixedSource(std::string tag, size_t pad) {
    init_.protocol_version = "2025-11-25";
    init_.capabilities = mcp::sdk::ServerCapabilities{};
    init_.capabilities->tools = mcp::sdk::ListChangedCapability{};
    init_.server_info = mcp::sdk::Implementation{std::move(tag), "", "", "1", "", {}};
    init_.instructions = std::string(pad, 'x');
  }
  const mcp::sdk::InitializeResult* initialize_result() override { return &init_; }
  base::Result<mcp::sdk::ListToolsResult> ListTools(const base::Context&, const mcp::sdk::ListToolsParams&) override {
    return mcp::sdk::ListToolsResult{std::vector<std::optional<mcp::sdk::Tool>>{}, std::nullopt};
  }

 private:
  mcp::sdk::InitializeResult init_;
};

inline mcp::profile::Profile MakeProfile(const std::string& tag, size_t pad = 0) {
  FixedSource src(tag, pad);
  auto p = mcp::profile::Load(kBg, &src, {100, 11534336, 23068672});
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? *p : mcp::profile::Profile();
}

// What one backend start does.
struct Behaviour {
  base::Error err;           // fail the start (a connection is still handed back)
  bool hang = false;         // wait for Release() or the start's context
  base::Error cleanup;       // what the process's wait gives after its end
  std::string tag = "p";     // the profile's server name
  size_t pad = 0;            // extra profile bytes
  bool exit_early = false;   // the process exits before the start returns
};

class FakeBackend final : public Backend {
 public:
  std::function<Behaviour(const StdioLaunch&, int)> plan = [](const StdioLaunch&, int) { return Behaviour{}; };

  std::pair<StartResult, base::Error> Start(const base::Context& ctx, const StdioLaunch& launch) override {
    int n = calls++;
    Behaviour b = plan(launch, n);
    if (b.hang) {
      hanging++;
      (void)base::WaitAny(ctx, {release_});
      if (ctx.Done()) saw_cancel++;
      hanging--;
    }
    auto proc = std::make_shared<FakeProcess>(b.cleanup);
    auto policy = std::make_shared<IncomingPolicy>();
    (void)policy->FinishStartup();
    auto conn = Connection::New(proc, policy);
    {
      std::lock_guard<std::mutex> lock(mu_);
      procs_.push_back(proc);
    }
    if (b.exit_early) proc->Exit({});
    if (b.err) return {{conn, {}}, b.err};
    return {{conn, MakeProfile(b.tag, b.pad)}, {}};
  }
  void Release() { release_.Fire(); }
  std::vector<std::shared_ptr<FakeProcess>> Procs() {
    std::lock_guard<std::mutex> lock(mu_);
    return procs_;
  }
  // The process whose table of calls this is.
  std::shared_ptr<FakeProcess> ByCalls(const std::shared_ptr<mcp::session::Calls>& calls) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& p : procs_) {
      if (p->Calls() == calls) return p;
    }
    return nullptr;
  }

  std::atomic<int> calls{0}, hanging{0}, saw_cancel{0};

 private:
  base::OneShot release_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeProcess>> procs_;
};

// A plugin package with servers a … e, and the launches of its servers.
class Fixture {
 public:
  Fixture() {
    std::string servers = "{";
    for (const char* s : {"a", "b", "c", "d", "e"}) {
      servers += std::string(servers.size() > 1 ? "," : "") + "\"" + s + R"(":{"type":"stdio","command":"./bin/srv"})";
    }
    servers += "}";
    t_.File("pkg/plugin.json",
            R"({"$schema":")" + spec::ManifestSchemaURL() + R"(","name":"notes","version":"1.0"})");
    t_.File("pkg/mcp.json", R"({"$schema":")" + spec::MCPSchemaURL() + R"(","mcpServers":)" + servers + "}");
    std::string bin = t_.File("pkg/bin/srv", "#!/bin/sh\n");
    ::chmod(bin.c_str(), 0755);
    auto pkg = plugin::Load(t_.root() + "/pkg");
    EXPECT_TRUE(pkg.ok()) << pkg.error().text();
    if (pkg.ok()) pkg_ = *pkg;
  }
  StdioLaunch Launch(const std::string& server) {
    auto l = pkg_.PrepareStdio(
        OfficialStdioPrepareOptionsWithHostEnv(server, t_.root() + "/data", FSMode::kFullAccess, {"PATH=/usr/bin:/bin"}));
    EXPECT_TRUE(l.ok()) << l.error().text();
    return l.ok() ? *l : StdioLaunch();
  }
  std::string Root() const { return Launch0().PluginRoot(); }

 private:
  StdioLaunch Launch0() const {
    auto l = pkg_.PrepareStdio(
        OfficialStdioPrepareOptionsWithHostEnv("a", t_.root() + "/data", FSMode::kFullAccess, {"PATH=/usr/bin:/bin"}));
    return l.ok() ? *l : StdioLaunch();
  }
  sandboxruntime::testutil::Tree t_;
  plugin::Package pkg_;
};


// What one scripted tracked tool call does.
struct PendingScript {
  mcp::transport::WriteOutcome outcome = mcp::transport::WriteOutcome::kCommitted;
  base::Error write_err;   // the write's own Err
  bool respond = true;     // a response arrives (and is claimed if still open)
  std::optional<mcp::sdk::CallToolResult> result = mcp::sdk::CallToolResult{R"({"content":[]})", false};
  base::Error call_err;    // the invocation's error (a server error, a decode error)
  base::Error drain_err;   // what Drain gives instead of its own rule
  bool hold = false;       // stays open until Release() or the process exits
};

// A tracked call that follows a script. Claims move once, as the
// session's: a response, a cancel, an abandon; a held call ends on
// Release() (with its response) or when its process exits.
class FakePending final : public TrackedToolCall, public std::enable_shared_from_this<FakePending> {
 public:
  class Sender final : public CancellationSender {
   public:
    explicit Sender(std::shared_ptr<FakePending> p) : p_(std::move(p)) {}
    std::pair<mcp::session::CancellationSendResult, base::Error> Send(const base::Context&) override {
      std::lock_guard<std::mutex> lock(p_->mu_);
      if (!sent_) p_->notices_++;
      sent_ = true;
      return {{true, {mcp::transport::WriteOutcome::kCommitted, {}}}, {}};
    }

   private:
    std::shared_ptr<FakePending> p_;
    bool sent_ = false;
  };

  FakePending(PendingScript script, base::OneShot exited, ToolInvoke invoke = nullptr)
      : script_(std::move(script)), exited_(std::move(exited)), invoke_(std::move(invoke)) {}

  // Starts the script: the write outcome is known at once.
  void Run() {
    if (!script_.hold) return End(false);
    auto self = shared_from_this();
    std::thread([self] {
      int which = base::WaitAny(kBg, {self->release_, self->exited_});
      self->End(which == 1);
    }).detach();
  }
  void Release() { release_.Fire(); }
  int Notices() {
    std::lock_guard<std::mutex> lock(mu_);
    return notices_;
  }
  const base::OneShot& Ended() const { return done_; }
  std::string Reason() {
    std::lock_guard<std::mutex> lock(mu_);
    return reason_;
  }

  base::Result<mcp::sdk::CallToolResult> Await(const base::Context& ctx) const override {
    if (base::Error err = done_.Wait(ctx)) return err;
    std::lock_guard<std::mutex> lock(mu_);
    if (err_) return err_;
    if (!script_.result) return mcp::session::ErrCompletedWithoutResponse;
    return *script_.result;
  }
  base::Result<mcp::session::PhysicalWrite> AwaitWrite(const base::Context&) const override {
    mcp::session::PhysicalWrite w;
    if (script_.outcome != mcp::transport::WriteOutcome::kPreWrite) w.id = mcp::sdk::ID::Int64(7);
    w.result = {script_.outcome, script_.write_err};
    return w;
  }
  base::Error Drain(const base::Context& ctx) const override {
    if (base::Error err = done_.Wait(ctx)) return err;
    std::lock_guard<std::mutex> lock(mu_);
    if (script_.drain_err) return script_.drain_err;
    if (arrived_) return {};
    return err_ ? err_ : mcp::session::ErrCompletedWithoutResponse;
  }
  bool TryAbandon() const override { return Claim(kAbandon); }
  bool ResponseClaimed() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return claim_ == kResponse;
  }
  bool StopPhysicalWrite(base::Error) const override { return ResponseClaimed(); }
  std::pair<std::shared_ptr<CancellationSender>, bool> TryCancel(std::string reason) const override {
    if (!Claim(kCancel)) return {nullptr, false};
    auto self = std::const_pointer_cast<FakePending>(shared_from_this());
    {
      std::lock_guard<std::mutex> lock(mu_);
      self->reason_ = std::move(reason);
    }
    return {std::make_shared<Sender>(self), true};
  }
  mcp::sdk::ID ID() const override { return mcp::sdk::ID::Int64(7); }
  const base::DoneSignal& ResponseReady() const override { return response_ready_; }

  std::shared_ptr<base::DoneSignal> invocation_done = std::make_shared<base::DoneSignal>();

 private:
  enum ClaimKind { kOpen, kResponse, kCancel, kAbandon, kLocal };
  bool Claim(ClaimKind k) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (claim_ != kOpen) return false;
    claim_ = k;
    return true;
  }
  void End(bool exited) {
    // The pool's invocation runs without a session: it only tells that the
    // library call has returned.
    if (invoke_) (void)invoke_(kBg);
    {
      std::lock_guard<std::mutex> lock(mu_);
      bool respond = script_.respond && !exited;
      if (respond) {
        arrived_ = true;
        response_ready_.Fire();
        if (claim_ == kOpen) claim_ = kResponse;
        err_ = script_.call_err;
      } else {
        if (claim_ == kOpen) claim_ = kLocal;
        err_ = exited ? mcp::sdk::ErrConnectionClosed : (script_.call_err ? script_.call_err : mcp::session::ErrCompletedWithoutResponse);
        script_.result.reset();
      }
    }
    done_.Fire();
    invocation_done->Fire();
  }

  PendingScript script_;
  base::OneShot exited_, release_, done_;
  ToolInvoke invoke_;
  base::DoneSignal response_ready_;
  mutable std::mutex mu_;
  mutable ClaimKind claim_ = kOpen;
  bool arrived_ = false;
  base::Error err_;
  int notices_ = 0;
  std::string reason_;
};

// Starts FakePendings on the processes of a FakeBackend, one script per
// call in order (the last one again and again).
class FakeStarter {
 public:
  explicit FakeStarter(std::shared_ptr<FakeBackend> backend) : backend_(std::move(backend)) {}
  void Script(std::vector<PendingScript> scripts) {
    std::lock_guard<std::mutex> lock(mu_);
    scripts_ = std::move(scripts);
    next_ = 0;
  }
  // Dispatch waits for this (or its context) when set.
  void HoldDispatch(base::OneShot hold) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = std::move(hold);
  }
  PendingToolCallStarter Starter() {
    return [this](const base::Context& ctx, const std::shared_ptr<mcp::session::Calls>& calls,
                  ToolInvoke invoke) -> TrackedToolStart {
      std::optional<base::OneShot> hold;
      PendingScript script;
      {
        std::lock_guard<std::mutex> lock(mu_);
        hold = hold_;
        if (!scripts_.empty()) script = scripts_[std::min(next_, scripts_.size() - 1)];
        next_++;
      }
      if (hold) holding++;
      if (hold && base::WaitAny(ctx, {*hold}) < 0) {
        auto done = std::make_shared<base::DoneSignal>();
        done->Fire();
        return {nullptr, mcp::session::Invocation(done), ctx.Cause()};
      }
      auto proc = backend_->ByCalls(calls);
      auto p = std::make_shared<FakePending>(script, proc ? proc->ExitedShot() : base::OneShot(), std::move(invoke));
      {
        std::lock_guard<std::mutex> lock(mu_);
        started_.push_back(p);
      }
      p->Run();
      return {p, mcp::session::Invocation(p->invocation_done), {}};
    };
  }
  std::atomic<int> holding{0};
  std::vector<std::shared_ptr<FakePending>> Started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }

 private:
  std::shared_ptr<FakeBackend> backend_;
  std::mutex mu_;
  std::vector<PendingScript> scripts_;
  size_t next_ = 0;
  std::optional<base::OneShot> hold_;
  std::vector<std::shared_ptr<FakePending>> started_;
};

}  // namespace orveldaemon::plugin::requestpool
