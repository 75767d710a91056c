/*
 * Turns a stdio launch into a running MCP server with a loaded tool profile, wrapped in a
 * Connection. New builds one client and one runtime, which all later starts share. Start then
 * makes the process plan, starts it, loads the profile and ends the policy's start-up phase, in
 * that order. Once the process runs, every failure goes through Rollback, so the caller gets
 * either a connection or an error, not both.
 */
#include "orvel-daemon/internal/sandboxruntime/sandboxruntime.h"
#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"

namespace orveldaemon::plugin::requestpool {

namespace {

constexpr int64_t kMaxLineBytes = 11'534'336;
const mcp::profile::Limits kProfileLimits{100, 11'534'336, 23'068'672};

// Stops a started process that is never handed out: the cause joined with
// what its wait reports.
base::Error Rollback(const std::shared_ptr<mcp::stdioclient::Process>& p, const base::Error& primary) {
  // Abort comes first so that the wait has an end to see; the wait takes the background context
  // because the start's own may already be over.
  p->Abort(primary);
  return base::Join({primary, p->Wait(base::Context::Background()).second});
}

}  // namespace

base::Result<std::shared_ptr<StdioBackend>> StdioBackend::New(StdioBackendOptions options) {
  mcp::sdk::Implementation info = options.ClientInfo;
  if (info.name.empty()) info.name = options.ClientName;
  if (info.version.empty()) info.version = options.ClientVersion;
  if (info.name.empty() || info.version.empty()) {
    return base::NewError("plugin request backend: client name and version are required");
  }
  std::shared_ptr<StdioBackend> b(new StdioBackend());
  b->client_ = std::make_unique<mcp::sdk::Client>(std::move(info));
  mcp::stdioclient::Options ro;
  // The runtime gets a bare pointer, so client_ must outlive it: it is declared before runtime_
  // and therefore destroyed after it.
  ro.client = b->client_.get();
  ro.transport.MaxMessageBytes = kMaxLineBytes;
  ro.transport.batch_policy = mcp::transport::BatchPolicy::kRejectBatches;
  ro.probe_timeout = options.probe_timeout;
  auto runtime = mcp::stdioclient::Runtime::New(std::move(ro));
  if (!runtime.ok()) return runtime.error();
  b->runtime_ = *runtime;
  b->options_ = std::move(options);
  if (!b->options_.start) b->options_.start = sandboxruntime::StartProcess;
  return b;
}

std::pair<StartResult, base::Error> StdioBackend::Start(const base::Context& ctx, const StdioLaunch& launch) {
  if (!runtime_) return {{}, base::NewError("plugin request backend: backend is nil or uninitialized")};
  auto plan = launch.ProcessPlan();
  if (!plan.ok()) return {{}, plan.error()};
  auto policy = std::make_shared<IncomingPolicy>();

  mcp::stdioclient::Spec spec;
  spec.argv = plan->target.argv;
  spec.env = plan->target.env;
  spec.dir = plan->dir;
  spec.stderr_file = options_.Stderr;
  // The runtime prepares the child's streams; the captured plan (with its
  // sandbox policy) is what starts.
  spec.start = [plan = *plan, starter = options_.start](const base::Context& c, const subprocess::ManagedSpec& ms)
      -> std::pair<std::shared_ptr<stdioproc::ManagedProcess>, base::Error> {
    // Only the three stream files are taken from the runtime's spec; what runs comes from the
    // captured plan.
    auto p = starter(c, {ms.stdin_file, ms.stdout_file, ms.stderr_file}, plan);
    if (!p.ok()) return {nullptr, p.error()};
    return {*p, {}};
  };
  spec.validate_incoming = [policy](const mcp::session::IncomingMessage& m) { return policy->Validate(m); };
  auto proc = runtime_->Start(ctx, spec);
  if (!proc.ok()) return {{}, proc.error()};

  auto profile = mcp::profile::Load(ctx, (*proc)->Session(), kProfileLimits);
  if (!profile.ok()) return {{}, Rollback(*proc, profile.error())};
  if (ctx.Done()) return {{}, Rollback(*proc, ctx.Cause())};
  if (options_.after_profile) options_.after_profile(**proc);
  if ((*proc)->Exited().Fired()) return {{}, Rollback(*proc, ErrProcessExitedDuringStart)};
  // The same policy object judged the start-up messages and goes on into the connection.
  if (base::Error err = policy->FinishStartup()) return {{}, Rollback(*proc, err)};
  return {{Connection::New(*proc, policy), *profile}, {}};
}

}  // namespace orveldaemon::plugin::requestpool
