/*
 * Answers MCP requests to call a tool, cancel a running call or list tools, checking their params
 * and handing the work to a request pool. A tool call is validated, registered under its
 * connection source and request id, started while the registry mutex is held, then awaited and
 * finished; listing tools uses the pool without registering anything. A plugin target first goes
 * through a background preparation whose result becomes the launch given to the pool. The
 * registry's maps and closed flag share mu_, which settles the order between a start, a cancel, a
 * detach and a close. A source has to be attached before its requests are accepted, and detaching
 * it waits for its registered calls to finish.
 */
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/request_service.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/sentinel.h"
#include "base/task.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/config/environment.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/logging.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/request_common.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/request_internal.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/wire_errors.h"
#include "orvel-daemon/internal/jsonx/jsonx.h"
#include "orvel-daemon/internal/mcp/manager.h"
#include "orvel-daemon/internal/pathguard/pathguard.h"
#include "platform/process/process.h"

namespace orveldaemon::mcpservice {

// These four are told apart with base::Is in RegistryCallError, which picks the wire code from
// them. A new registry error needs a branch there, or it falls through to RequestError.
const base::Error ErrRequestCallCanceled = base::NewSentinel("mcp: request call was explicitly canceled");
const base::Error ErrRequestGenerationGone = base::NewSentinel("mcp: request generation is detached");
const base::Error ErrRequestRegistryClosed = base::NewSentinel("mcp: request registry is closed");
const base::Error ErrRequestCallDuplicate = base::NewSentinel("mcp: request id is already active");

using namespace internal;
using Value = dispatch::Value;
using Kind = dispatch::Value::Kind;

namespace {

// The limits count bytes, not characters, because they are compared with std::string::size(). A
// name of 1024 ASCII letters passes, while 1024 two-byte UTF-8 letters make 2048 bytes and are
// refused.
constexpr size_t kMaxInstanceIDBytes = 128;
constexpr size_t kMaxToolNameBytes = 1024;
constexpr size_t kMaxCancelReasonBytes = 1024;

// --- the pool manager ---

class ManagerCall final : public PoolCall {
 public:
  explicit ManagerCall(rp::Call call) : call_(std::move(call)) {}
  std::pair<rp::CallResult, base::Error> Await(const base::Context& ctx) override { return call_.Await(ctx); }
  base::OneShot Done() override { return call_.Done(); }
  bool TryCancel(const std::string& reason) override { return call_.TryCancel(reason); }

 private:
  rp::Call call_;
};

class ManagerPool final : public RequestPool {
 public:
  explicit ManagerPool(std::shared_ptr<rp::Manager> m) : m_(std::move(m)) {}
  base::Error Close(const base::Context& ctx) override { return m_->Close(ctx); }
  std::pair<rp::EnsureResult, base::Error> Ensure(const base::Context& ctx, const plugin::StdioLaunch& launch,
                                                  const rp::EnsureOptions& options) override {
    return m_->Ensure(ctx, launch, options);
  }
  base::Result<rp::ProfileSelection> SelectProfile(const base::Context& ctx, const rp::CallTarget& target,
                                                   const rp::ProfileOptions& options) override {
    BASE_TRY(rp::ProfileSelection s, m_->SelectProfile(ctx, target, options));
    // ListTools reads the profile and the instance id without testing them, so an incomplete
    // selection is turned into an error here.
    if (!s.Profile.present() || s.InstanceID.empty()) {
      return base::NewError("mcp: request pool returned no profile selection");
    }
    return s;
  }
  base::Result<std::shared_ptr<PoolCall>> StartCallTool(const base::Context& ctx, const rp::CallTarget& target,
                                                        const rp::CallParams& params,
                                                        const rp::CallOptions& options) override {
    BASE_TRY(rp::Call call, m_->StartCallTool(ctx, target, params, options));
    // The handle is never null on success. StartCall still tests for null, since it accepts
    // whatever a RequestPool implementation returns.
    return std::shared_ptr<PoolCall>(std::make_shared<ManagerCall>(std::move(call)));
  }
  rp::Stats GetStats() override { return m_->GetStats(); }

 private:
  std::shared_ptr<rp::Manager> m_;
};

// Keeps the loaded package by value, so the package lives as long as the preparer that
// StartPreparation holds.
class LoadedPackage final : public PackagePreparer {
 public:
  explicit LoadedPackage(plugin::Package p) : p_(std::move(p)) {}
  base::Result<plugin::StdioLaunch> PrepareStdio(const plugin::PrepareOptions& options) const override {
    return p_.PrepareStdio(options);
  }

 private:
  plugin::Package p_;
};

// --- params ---

base::Error InvalidParams(const base::Error& err) { return RequestInvalidParamsError(err); }

// A JSON value of the params as the pool takes it (integers exact).
base::Result<base::json> PoolJSON(const Value& v) {
  // The direct conversion avoids a round trip through text. A value it does not take is encoded
  // and parsed again, and only that second path can report an error.
  if (auto direct = jsonrpc::DirectJSON(v)) return std::move(*direct);
  base::json out;
  if (base::Error err = jsonx::Unmarshal(jsonrpc::Encode(v), out)) return err;
  return out;
}

// The word for a value's type in an error text, spelled as Go spells it. ProgressToken uses it, so
// a token of true gives "token must be a string or integer, got bool".
std::string_view TypeWord(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      return "bool";
    case Kind::kArray:
      return "[]interface {}";
    case Kind::kObject:
      return "map[string]interface {}";
    case Kind::kNumber:
      return "json.Number";
    case Kind::kString:
      return "string";
    default:
      return "<nil>";
  }
}

// One JSON object; null is "value must be an object".
base::Error RequireObject(const Value& v) {
  // Null is tested ahead of the general kind check because it has its own message. An array
  // instead gives "json: cannot unmarshal array into Go value of type map[string]interface {}";
  // the doubled braces in the format stand for single ones.
  if (v.is_null()) return base::NewError("value must be an object");
  if (v.kind() != Kind::kObject) {
    return base::NewError(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                                      v.kind() == Kind::kArray ? "array"
                                      : v.kind() == Kind::kString ? "string"
                                      : v.kind() == Kind::kNumber ? "number"
                                                                  : "bool"));
  }
  return {};
}

base::Result<base::json> ProgressToken(const Value& v) {
  if (v.kind() == Kind::kString) return base::json(v.text());
  if (v.kind() == Kind::kNumber) {
    // The length is checked before the number is parsed, so an overlong literal is refused without
    // any work on its digits.
    if (v.text().size() > rp::kMaxNumericProgressTokenBytes) return base::NewError("numeric token is too large");
    auto t = rp::ProgressTokenFromJSON(v.text());
    // Number text that does not parse, or that comes back as a text token, gets the same message
    // as a wrong type.
    if (!t.ok() || t->is_text) return base::NewError("token must be a string or integer");
    return base::json(t->number);
  }
  if (v.is_null()) return base::NewError("token must be a string or integer");
  return base::NewError(fmt::format("token must be a string or integer, got {}", TypeWord(v)));
}

// Builds the metadata map for the pool. An absent member gives an empty map, but an explicit null
// is an error, unlike in DecodeArguments, where null counts as no arguments. Errors already carry
// the "request params: _meta" prefix, so ValidateCallInput passes them on unchanged.
base::Result<std::map<std::string, base::json>> DecodeMeta(const Value* v) {
  std::map<std::string, base::json> out;
  if (!v) return out;
  if (base::Error err = RequireObject(*v)) return base::Errorf("request params: _meta: {}", err.text());
  for (const auto& [k, member] : v->members()) {
    // The progress token is the one member with a restricted type, so it skips the general
    // conversion; other members may hold any JSON value that PoolJSON can convert.
    if (k == "progressToken") {
      auto token = ProgressToken(member);
      if (!token.ok()) return base::Errorf("request params: _meta.progressToken: {}", token.error().text());
      out[k] = std::move(*token);
      continue;
    }
    auto j = PoolJSON(member);
    if (!j.ok()) return base::Errorf("request params: _meta: {}", j.error().text());
    out[k] = std::move(*j);
  }
  return out;
}

base::Result<base::json> DecodeArguments(const Value* v) {
  // Absent and null both become an empty object, so the pool gets an object whenever this
  // succeeds.
  if (!v || v->is_null()) return base::json::object();
  if (base::Error err = RequireObject(*v)) return err;
  return PoolJSON(*v);
}

base::Error ValidateTarget(const std::string& instance_id, const std::optional<daemonprotocol::MCPPluginRuntime>& plugin,
                           const std::string& mode) {
  // Both sides are equal exactly when neither or both targets are given. With no id and no plugin
  // it compares true with true, with both it compares false with false, and either way the request
  // is refused. An id alone compares false with true and goes on.
  if (instance_id.empty() == !plugin.has_value()) return base::NewError("exactly one of instanceId or plugin is required");
  if (instance_id.size() > kMaxInstanceIDBytes) return base::NewError("instanceId is invalid");
  // Reached with an instance id only when there is no plugin. The mode is an input to launch
  // preparation, which an existing instance does not go through.
  if (!instance_id.empty() && !mode.empty()) return base::NewError("filesystemMode requires a plugin target");
  if (plugin) return ValidatePluginRuntime(*plugin);
  return {};
}

bool ValidID(const std::string& s) { return !s.empty() && s.size() <= kMaxIDBytes; }

// A call_tool request after validation. ValidateTarget has made sure that exactly one of
// instance_id and runtime is set, and CallTool chooses between preparing a launch and using an
// instance by testing runtime alone.
struct CallInput {
  std::string instance_id;
  std::optional<daemonprotocol::MCPPluginRuntime> runtime;
  std::string filesystem_mode;
  rp::BusyPolicy busy = rp::BusyPolicy::kDefault;
  base::Duration timeout{0};
  rp::CallParams params;
};

// Turns decoded params into the pool's input. The checks run in a fixed order and the first
// failure is the one reported, so moving them changes which error a request with several mistakes
// gets.
base::Result<CallInput> ValidateCallInput(const dispatch::Message& msg, const daemonprotocol::MCPCallToolParams& p) {
  if (!ValidID(p.target_device_id)) return base::NewError("call_tool targetDeviceId is invalid");
  if (base::Error err = ValidateTarget(p.instance_id, p.plugin, p.filesystem_mode)) {
    return base::NewError("call_tool: " + err.text());
  }
  CallInput in;
  if (p.busy_policy.empty()) {
    in.busy = rp::BusyPolicy::kDefault;
  } else if (p.busy_policy == daemonprotocol::kBusyPolicyWait) {
    in.busy = rp::BusyPolicy::kWait;
  } else if (p.busy_policy == daemonprotocol::kBusyPolicyFail) {
    in.busy = rp::BusyPolicy::kFail;
  } else {
    return base::NewError("call_tool busyPolicy is invalid");
  }
  auto [timeout, ok] = p.Timeout();
  if (!ok) return base::NewError("call_tool timeoutSeconds is out of range");
  if (p.name.empty() || p.name.size() > kMaxToolNameBytes) return base::NewError("call_tool name is invalid");
  // The raw members are looked up in the message and not in p, because DirectCallToolParams leaves
  // them empty in the record. Testing p here would miss a continuation sent by the client.
  const Value* input_responses = ParamsMember(msg, "inputResponses");
  const Value* request_state = ParamsMember(msg, "requestState");
  // An explicit null counts as not sent, so clients that write out every member with null are
  // still accepted.
  if ((input_responses && !input_responses->is_null()) || (request_state && !request_state->is_null())) {
    return base::NewError("call_tool MRTR continuation is unsupported");
  }
  auto args = DecodeArguments(ParamsMember(msg, "arguments"));
  if (!args.ok()) return base::NewError("call_tool arguments: " + args.error().text());
  BASE_TRY(auto meta, DecodeMeta(ParamsMember(msg, "_meta")));
  in.instance_id = p.instance_id;
  in.runtime = p.plugin;
  in.filesystem_mode = p.filesystem_mode;
  in.timeout = timeout;
  in.params.Name = p.name;
  in.params.Arguments = std::move(*args);
  in.params.Meta = std::move(meta);
  return in;
}

// The wire form of a call result, raw members kept as written.
// Members are moved in (a braced list would copy them).
base::Result<Value> CallResultValue(daemonprotocol::MCPCallToolResult&& r) {
  Value::Object o;
  o.emplace("created", Value::Bool(r.created));
  o.emplace("instanceId", Value::String(std::move(r.instance_id)));
  // An empty raw text means the member is left out, not sent as null. RawValue can fail on text
  // that is not JSON, and CallTool then answers with an error.
  if (!r.result.empty()) {
    BASE_TRY(Value v, RawValue(r.result.text));
    o.emplace("result", std::move(v));
  }
  if (r.mcp_error) {
    Value::Object e;
    e.emplace("code", Value::Int(r.mcp_error->code));
    e.emplace("message", Value::String(std::move(r.mcp_error->message)));
    if (!r.mcp_error->data.empty()) {
      BASE_TRY(Value d, RawValue(r.mcp_error->data.text));
      e.emplace("data", std::move(d));
    }
    o.emplace("mcpError", Value::MakeObject(std::move(e)));
  }
  return Value::MakeObject(std::move(o));
}

// Finds the outcome word for the completion log. It is the string "code" in the data of an
// extension error; an error of another type, or one whose data lacks such a string, is logged as
// "internal".
std::string ErrorOutcome(const base::Error& err) {
  if (auto* ext = base::As<dispatch::ExtensionError>(err); ext && ext->data() && ext->data()->kind() == Kind::kObject) {
    auto it = ext->data()->members().find("code");
    if (it != ext->data()->members().end() && it->second.kind() == Kind::kString) return it->second.text();
  }
  return "internal";
}

// The instance id as the completion line names it. Calls come back to the
// few instances of a pool again and again, so each task thread keeps the
// last one it hashed.
std::string InstanceIDHash(const std::string& id) {
  if (id.empty()) return std::string();
  // Each thread has its own pair, so no lock is needed. Ids A, A, B, A on one thread are hashed
  // three times: only the second A matches the one before it.
  thread_local std::string last_id, last_hash;
  if (last_hash.empty() || id != last_id) {
    last_hash = base::Sha256Hex(id);
    last_id = id;
  }
  return last_hash;
}

bool IsCleanupBarrier(const base::Error& err) { return err && base::Is(err, mcp::ErrCleanupBarrierFailed); }

// Maps failures of registration and start to wire errors. Errors from preparation or from the pool
// also arrive here through StartCall, and those that match no registry sentinel go to
// RequestError.
base::Error RegistryCallError(const base::Error& err) {
  if (base::Is(err, ErrRequestCallDuplicate)) return InvalidParams(err);
  if (base::Is(err, ErrRequestCallCanceled)) return RequestWireError("request_cancelled", err);
  if (base::Is(err, ErrRequestRegistryClosed)) return RequestWireError("daemon_closing", err);
  if (base::Is(err, ErrRequestGenerationGone)) return RequestWireError("request_timeout", err);
  return RequestError(err);
}

}  // namespace

// --- construction ---

std::shared_ptr<RequestPool> PoolOf(std::shared_ptr<rp::Manager> manager) {
  return std::make_shared<ManagerPool>(std::move(manager));
}

PackageLoader DefaultPackageLoader() {
  return [](const std::string& root) -> base::Result<std::shared_ptr<const PackagePreparer>> {
    BASE_TRY(plugin::Package p, plugin::Load(root));
    return std::shared_ptr<const PackagePreparer>(std::make_shared<LoadedPackage>(std::move(p)));
  };
}

// Defaults are filled into the parameter before it is moved into options_, so later code calls
// these functions without testing them. clock_ reads options_, and members are initialized in
// declaration order, so options_ must stay declared before clock_.
RequestService::RequestService(RequestServiceOptions options)
    : options_([&] {
        if (!options.filesystem_mode) options.filesystem_mode = [](const std::string&) { return 1; };
        if (!options.host_env) options.host_env = [] { return platform::process::Environ(); };
        if (!options.load_package) options.load_package = DefaultPackageLoader();
        return std::move(options);
      }()),
      clock_(options_.clock ? *options_.clock : base::SystemClock()) {
  home_dir_ = CleanHomeDir(options_.home_dir);
}

base::Result<std::shared_ptr<RequestService>> RequestService::New(RequestServiceOptions options) {
  if (!options.pool) return base::NewError("mcp: request pool manager is required");
  return std::shared_ptr<RequestService>(new RequestService(std::move(options)));
}

base::Result<std::shared_ptr<RequestService>> RequestService::New(std::shared_ptr<rp::Manager> manager,
                                                                  FilesystemModeFunc filesystem_mode,
                                                                  HostEnvFunc host_env) {
  // This needs its own test: PoolOf would wrap a null manager in a non-null pool, and the check in
  // the other New would then let it through.
  if (!manager) return base::NewError("mcp: request pool manager is required");
  RequestServiceOptions o;
  o.pool = PoolOf(std::move(manager));
  o.filesystem_mode = std::move(filesystem_mode);
  o.host_env = std::move(host_env);
  return New(std::move(o));
}

base::Error RequestService::Register(dispatch::Dispatcher* d) {
  if (!d) return base::NewError("mcp: nil dispatcher");
  dispatch::ExtensionOptions opts;
  opts.response_too_large = std::make_shared<dispatch::ExtensionError>(
      daemonprotocol::kDaemonMCPErrorCode, "request response exceeds the effective logical message limit",
      ErrorData("response_too_large"));
  // The handlers hold only a weak reference, so registering them does not keep the service alive.
  // The service must already be owned by a shared_ptr at this point, or the weak reference is
  // empty and every handler answers with an error.
  std::weak_ptr<RequestService> weak = weak_from_this();
  auto bind = [weak](auto method) {
    return [weak, method](const base::Context& ctx, const dispatch::Message& m) -> base::Result<Value> {
      // The lock keeps the service alive until the handler returns, even if the last outside owner
      // lets go in the meantime.
      auto self = weak.lock();
      if (!self) return base::NewError("mcp: nil request service");
      return ((*self).*method)(ctx, m);
    };
  };
  d->RegisterExtensionWithOptions(std::string(daemonprotocol::kMethodMCPEnsure), bind(&RequestService::Ensure), opts);
  d->RegisterExtensionWithOptions(std::string(daemonprotocol::kMethodMCPCallTool), bind(&RequestService::CallTool), opts);
  d->RegisterExtensionWithOptions(std::string(daemonprotocol::kMethodMCPCancelCall), bind(&RequestService::CancelCall),
                                  opts);
  d->RegisterExtensionWithOptions(std::string(daemonprotocol::kMethodMCPListTools), bind(&RequestService::ListTools),
                                  opts);
  return {};
}

// --- registry ---

base::Error RequestService::AttachGeneration(const std::string& source) {
  if (source.empty()) return base::NewError("mcp: connection generation is required");
  std::lock_guard lock(mu_);
  if (closed_) return ErrRequestRegistryClosed;
  if (generations_.count(source)) return base::NewError("mcp: connection generation is already attached");
  // Indexing creates the empty call map. Its presence is what marks the source as attached for
  // Source and RegisterCall, even while it has no calls.
  generations_[source];
  return {};
}

// Ends a connection's calls and waits for them. An unknown source is a success, so detaching twice
// does no harm, but the second detach finds no entry and returns without waiting for calls the
// first one left running.
base::Error RequestService::DetachGeneration(const base::Context& ctx, const std::string& source) {
  std::vector<std::shared_ptr<Call>> calls;
  {
    std::lock_guard lock(mu_);
    auto it = generations_.find(source);
    if (it == generations_.end()) return {};
    // The calls are copied out because the source's map is erased just below, while the waiting
    // happens after the mutex is released.
    for (auto& [_, call] : it->second) calls.push_back(call);
    generations_.erase(it);
    // Once the registry is closed, the calls are neither marked nor canceled here, only waited
    // for.
    if (!closed_) {
      for (auto& call : calls) {
        call->detached = true;
        call->cancel();
      }
    }
  }
  for (auto& call : calls) {
    // Waits without mu_, because a call needs that mutex in Finish to fire done; holding it here
    // would block both sides. If ctx ends first, its error is returned and the remaining calls are
    // not waited for.
    if (base::Error err = call->done.Wait(ctx)) return err;
  }
  return {};
}

base::Error RequestService::Close(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // The flag is set before the pool is closed, so no new call can register or start once closing
    // begins. The mutex is released before the pool's Close, so running calls can still finish
    // during it.
    closed_ = true;
  }
  return options_.pool->Close(ctx);
}

size_t RequestService::ActiveCalls() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

base::Result<std::string> RequestService::Source(const base::Context& ctx) {
  auto source = dispatch::FrameSourceFromContext(ctx);
  if (!source || source->empty()) {
    return base::MakeError<dispatch::ExtensionError>(kInvalidParamsCode, "Invalid params", ErrorData("invalid_params"));
  }
  std::lock_guard lock(mu_);
  // A detached source is reported ahead of a closed registry. The answer holds only for this
  // moment, which is why RegisterCall tests both again under its own lock.
  if (!generations_.count(*source)) return RequestWireError("request_timeout", ErrRequestGenerationGone);
  if (closed_) return RequestWireError("daemon_closing", ErrRequestRegistryClosed);
  return *source;
}

base::Result<std::shared_ptr<RequestService::Call>> RequestService::RegisterCall(const base::Context& ctx,
                                                                                const std::string& source,
                                                                                const std::string& id) {
  if (source.empty() || id.empty()) return base::NewError("mcp: request source and id are required");
  std::lock_guard lock(mu_);
  if (closed_) return ErrRequestRegistryClosed;
  auto gen = generations_.find(source);
  if (gen == generations_.end()) return ErrRequestGenerationGone;
  // The key is the pair of source and id, so two connections may use the same request id at once.
  // An id is free again as soon as its earlier call has finished.
  if (calls_.count({source, id})) return ErrRequestCallDuplicate;
  auto call = std::make_shared<Call>();
  call->source = source;
  call->id = id;
  // The call's context is a child of the request's. Canceling the call leaves the request context
  // alone, while the end of the request context also ends the call.
  auto [cctx, cancel] = base::WithCancel(ctx);
  call->ctx = cctx;
  call->cancel = cancel;
  // The call goes into both maps under one lock: generations_ lets a detach find all calls of a
  // source, and calls_ lets a cancel find one by source and id. FinishLocked has to remove it from
  // both.
  gen->second[id] = call;
  calls_[{source, id}] = call;
  return call;
}

// The caller must hold mu_. A second finish does nothing. Entries are erased only if they still
// point to this call, and the source's map may be gone already after a detach. Canceling and
// firing happen under the mutex, so nothing they run synchronously may take it.
void RequestService::FinishLocked(const std::shared_ptr<Call>& call) {
  if (call->finished) return;
  call->finished = true;
  if (auto it = calls_.find({call->source, call->id}); it != calls_.end() && it->second == call) calls_.erase(it);
  if (auto gen = generations_.find(call->source); gen != generations_.end()) {
    if (auto it = gen->second.find(call->id); it != gen->second.end() && it->second == call) gen->second.erase(it);
  }
  call->cancel();
  call->done.Fire();
}

void RequestService::Finish(const std::shared_ptr<Call>& call) {
  std::lock_guard lock(mu_);
  FinishLocked(call);
}

// Starts the pool call in one step with the checks before it. fn runs under mu_, so a cancel comes
// either before the checks and is seen here, or after the handle is stored and goes to the pool.
// fn must therefore not call a method that locks mu_. Every returned error leaves the call
// finished.
base::Result<std::shared_ptr<PoolCall>> RequestService::StartCall(
    const std::shared_ptr<Call>& call, const std::function<base::Result<std::shared_ptr<PoolCall>>()>& fn) {
  std::lock_guard lock(mu_);
  base::Error refused;
  // An explicit cancel is tested first. It also cancels the call's context, so with the context
  // check ahead of it the client would be told the generation is gone and not that its call was
  // canceled.
  if (call->cancel_claimed) {
    refused = ErrRequestCallCanceled;
  } else if (call->detached) {
    refused = ErrRequestGenerationGone;
  } else if (closed_) {
    refused = ErrRequestRegistryClosed;
  } else if (base::Error err = call->ctx.Err()) {
    refused = base::Errorf("{}: {}", ErrRequestGenerationGone, err);
  }
  if (refused) {
    FinishLocked(call);
    return refused;
  }
  auto started = fn();
  if (!started.ok()) {
    FinishLocked(call);
    return started.error();
  }
  if (!*started) {
    FinishLocked(call);
    return base::NewError("mcp: request pool returned no call handle");
  }
  call->pool_call = *started;
  return *started;
}

// Returns whether this request stopped the call. False covers an unknown or finished id, another
// source's call, a detached call, one already canceled, and a pool call that refuses the cancel.
bool RequestService::Cancel(const std::string& source, const std::string& id, const std::string& reason) {
  std::shared_ptr<PoolCall> handle;
  std::shared_ptr<Call> call;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find({source, id});
    if (it == calls_.end()) return false;
    call = it->second;
    if (call->detached || call->cancel_claimed) return false;
    // Without a handle the call has not started yet. Setting the claim under the mutex makes
    // StartCall refuse it, and canceling its context below also wakes CallTool if it is waiting
    // for a preparation.
    if (!call->pool_call) {
      call->cancel_claimed = true;
    } else {
      handle = call->pool_call;
    }
  }
  if (!handle) {
    call->cancel();
    return true;
  }
  // The pool is asked without holding mu_, and the claim is recorded only after it agrees, so a
  // refused attempt does not block a later one.
  if (!handle->TryCancel(reason)) return false;
  std::lock_guard lock(mu_);
  call->cancel_claimed = true;
  return true;
}

// --- preparation ---

int RequestService::DecideMode(const std::string& root, const std::string& requested) const {
  return DecideFilesystemMode(options_.filesystem_mode, home_dir_, root, requested);
}

std::shared_ptr<RequestService::PreparationQueue> RequestService::Prepare(const base::Context& ctx,
                                                                         const std::string& root,
                                                                         const std::string& data,
                                                                         const std::string& server,
                                                                         const std::string& requested,
                                                                         const std::vector<std::string>& host_env) const {
  // The mode is decided on the calling thread before the task starts, so the plugin's mode
  // function runs on the request's path and not in the background.
  return StartPreparation(ctx, options_.load_package, root, data, server,
                          static_cast<plugin::FSMode>(DecideMode(root, requested)), host_env);
}

std::shared_ptr<RequestService::PreparationQueue> StartPreparation(const base::Context& ctx, const PackageLoader& load,
                                                                   const std::string& root, const std::string& data,
                                                                   const std::string& server, plugin::FSMode mode,
                                                                   const std::vector<std::string>& host_env) {
  auto queue = std::make_shared<RequestService::PreparationQueue>();
  base::GoRecovering(
      [queue, ctx, root, data, server, mode, host_env, load] {
        auto pkg = load(root);
        if (!pkg.ok()) return queue->Put({{}, pkg.error()});
        // Loading is not given the context, so the context is tested afterwards; a preparation
        // nobody waits for any more ends here.
        if (base::Error err = ctx.Err()) return queue->Put({{}, err});
        if (!*pkg) return queue->Put({{}, base::NewError("mcp: plugin package is nil")});
        auto launch = (*pkg)->PrepareStdio(plugin::OfficialStdioPrepareOptionsWithHostEnv(server, data, mode, host_env));
        if (!launch.ok()) return queue->Put({{}, launch.error()});
        queue->Put({std::move(*launch), {}});
      },
      [queue](const base::PanicInfo& crash) {
        logging::Log("error", "MCP plugin preparation crashed", {{"stack", crash.stack}});
        // Without a result the waiter would sit until its deadline. If the task had already
        // delivered one, Put keeps the first and ignores this.
        queue->Put({{}, base::NewError("mcp: plugin preparation crashed")});
      });
  return queue;
}

namespace internal {

std::string CleanHomeDir(const std::optional<std::string>& given) {
  std::string home;
  // A given value is final: an empty one is not replaced by the environment's home directory but
  // ends as "".
  if (given) {
    home = *given;
  } else if (auto h = config::ProcessEnvironment().HomeDir(); h.ok()) {
    home = *h;
  }
  if (home.empty() || home.front() != '/') return "";
  // Normalizing works on the text alone and does not resolve links. "/home/a/../b/" becomes
  // "/home/b/", and the loop below drops the last slash to give "/home/b"; a lone "/" is kept.
  home = std::filesystem::path(home).lexically_normal().string();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

// Only the text "full-access" can change the outcome. Any other request, an unknown home directory
// or a root that is not an installed release gives the plugin's own mode.
int DecideFilesystemMode(const FilesystemModeFunc& plugin_mode, const std::string& home, const std::string& root,
                         const std::string& requested) {
  const int own = plugin_mode(root);
  if (requested == "full-access" && !home.empty() && pathguard::PluginIDFromInstalledRoot(home, root).second) {
    // Asking for full access is heard only for an installed plugin
    // release, and never beyond what that plugin is granted here.
    return std::min(static_cast<int>(plugin::FSMode::kFullAccess), own);
  }
  return own;
}

}  // namespace internal

// --- logging ---

void RequestService::LogCompletion(std::string_view method, base::Time start, const base::Result<Value>& answer,
                                   nlohmann::json extra) {
  // The figures are taken when the line is written, after the request's work is done, so they show
  // the pool as the request left it and not as it found it.
  rp::Stats s = options_.pool->GetStats();
  // Member by member into the handler's own extra fields, which keep their
  // values over standard ones of the same name: a brace list builds every
  // pair as a JSON array first, which a log line per request pays for on
  // the answer's path.
  nlohmann::json fields = std::move(extra);
  // Adding a key to a JSON value that is neither null nor an object throws, so other values are
  // replaced by an empty object.
  if (!fields.is_object()) fields = nlohmann::json::object();
  auto set = [&fields](const char* name, auto value) { fields.emplace(name, std::move(value)); };
  set("method", method);
  set("outcome", answer.ok() ? std::string("ok") : ErrorOutcome(answer.error()));
  set("durationMs", std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Since(start)).count());
  set("poolStarting", s.Starting);
  set("poolIdle", s.Idle);
  set("poolBusy", s.Busy);
  set("poolClosing", s.Closing);
  set("poolPoisoned", s.Poisoned);
  set("poolWaiting", s.Waiting);
  set("profileBytes", s.ProfileBytes);
  set("poolCount", s.Pools);
  set("idleGC", s.IdleGCReclaimed);
  set("poisonEvents", s.PoisonEvents);
  set("startSuccess", s.StartSuccesses);
  set("startFailure", s.StartFailures);
  set("cancelDrains", s.CancelDrains);
  logging::Log(answer.ok() ? "info" : "warn", "MCP request completed", std::move(fields));
}

// Callers may pass any pool error, since errors other than a failed cleanup barrier are dropped
// here. The line comes in addition to the completion line.
void RequestService::LogCleanupBarrier(std::string_view method, const base::Error& err) {
  if (!IsCleanupBarrier(err)) return;
  logging::Log("error", "MCP request cleanup barrier failed", {{"method", method}, {"outcome", RequestErrorCode(err)}});
}

// --- mcp/call_tool ---

base::Result<Value> RequestService::CallTool(const base::Context& ctx, const dispatch::Message& msg) {
  const base::Time start = clock_.Now();
  nlohmann::json extra = nlohmann::json::object();
  // The work sits in a lambda run at once, so each early return still reaches LogCompletion below.
  // ListTools and CancelCall are built the same way.
  auto answer = [&]() -> base::Result<Value> {
    if (!ValidOuterRequest(msg)) return InvalidParams(base::NewError("call_tool requires a string request id"));
    auto params = DecodeCallToolParams(msg);
    if (!params.ok()) return InvalidParams(params.error());
    auto input = ValidateCallInput(msg, *params);
    if (!input.ok()) return InvalidParams(input.error());
    BASE_TRY(std::string source, Source(ctx));
    // The time limit counts from the arrival of the request, so decoding and preparation use up
    // part of it. With a 30 second timeout and 4 seconds of preparation, 26 seconds are left for
    // the pool.
    const base::Time deadline = start + input->timeout;
    auto registered = RegisterCall(ctx, source, RequestID(msg));
    if (!registered.ok()) return RegistryCallError(registered.error());
    std::shared_ptr<Call> call = *registered;

    Preparation prep;
    if (input->runtime) {
      // The preparation's context ends with the deadline, with a cancel of this call or with a
      // detach, as it derives from call->ctx. Its error is read before pcancel, which would
      // otherwise set one itself.
      auto [pctx, pcancel] = base::WithDeadline(call->ctx, deadline, clock_);
      const auto& rt = *input->runtime;
      auto queue = Prepare(pctx, rt.plugin_root, rt.plugin_data, rt.server_name, input->filesystem_mode,
                           options_.host_env());
      if (base::WaitAny(pctx, {queue->ready}) < 0) {
        prep.err = pctx.Err();
      } else {
        prep = queue->Take();
      }
      pcancel();
    }
    auto started = StartCall(call, [&]() -> base::Result<std::shared_ptr<PoolCall>> {
      // A failed preparation is reported from inside the start, not before it. This way an
      // explicit cancel or a detach takes precedence over the context error it caused, and
      // StartCall finishes the call.
      if (prep.err) return prep.err;
      rp::CallTarget target{input->instance_id, std::nullopt};
      if (input->runtime) target.Launch = prep.launch;
      // The outcome is waited for below, on this thread.
      return options_.pool->StartCallTool(call->ctx, target, input->params,
                                          rp::CallOptions{input->busy, deadline, /*RunInAwait=*/true});
    });
    if (!started.ok()) {
      LogCleanupBarrier("mcp/call_tool", started.error());
      return RegistryCallError(started.error());
    }
    // The wait ignores cancellation, so the call stays registered until the pool gives an outcome.
    // A cancel still reaches the pool through its handle or through call->ctx, which was passed at
    // the start.
    auto [result, err] = (*started)->Await(base::WithoutCancel(call->ctx));
    // Finished before the answer is built, so the request id is free and a waiting detach goes on
    // even if encoding the result fails.
    Finish(call);
    if (err) {
      LogCleanupBarrier("mcp/call_tool", err);
      return RequestError(err);
    }
    auto wire = result.WireResult();
    if (!wire.ok()) return RequestError(wire.error());
    // Read before the record is moved into CallResultValue, which takes the instance id with it.
    const bool created = wire->created;
    std::string instance_hash = InstanceIDHash(wire->instance_id);
    auto value = CallResultValue(std::move(*wire));
    if (!value.ok()) return RequestError(value.error());
    // The tool has already run at this point, so this error concerns only the size of the answer
    // and does not mean the call had no effect.
    if (base::Error too_large = CheckResponseBudget(ctx, RequestID(msg), *value)) return RequestError(too_large);
    extra["created"] = created;
    extra["instanceIdHash"] = std::move(instance_hash);
    return value;
  }();
  LogCompletion("mcp/call_tool", start, answer, std::move(extra));
  return answer;
}

// --- mcp/cancel_call ---

base::Result<Value> RequestService::CancelCall(const base::Context& ctx, const dispatch::Message& msg) {
  const base::Time start = clock_.Now();
  nlohmann::json extra = nlohmann::json::object();
  auto answer = [&]() -> base::Result<Value> {
    if (!ValidOuterRequest(msg)) return InvalidParams(base::NewError("cancel_call requires a string request id"));
    auto p = DecodeParams<daemonprotocol::MCPCancelCallParams>(msg);
    if (!p.ok()) return InvalidParams(p.error());
    if (!ValidID(p->target_device_id)) return InvalidParams(base::NewError("cancel_call targetDeviceId is invalid"));
    if (!ValidID(p->request_id)) return InvalidParams(base::NewError("cancel_call requestId is invalid"));
    if (p->reason.size() > kMaxCancelReasonBytes) return InvalidParams(base::NewError("cancel_call reason is too large"));
    BASE_TRY(std::string source, Source(ctx));
    // The source comes from the connection and not from the params, so a client can cancel only
    // calls made under its own source. A refused cancel is still a successful answer with accepted
    // set to false.
    bool accepted = Cancel(source, p->request_id, p->reason);
    extra["accepted"] = accepted;
    return Value::MakeObject({{"accepted", Value::Bool(accepted)}});
  }();
  LogCompletion("mcp/cancel_call", start, answer, std::move(extra));
  return answer;
}

// --- mcp/list_tools ---

base::Result<Value> RequestService::ListTools(const base::Context& ctx, const dispatch::Message& msg) {
  const base::Time start = clock_.Now();
  nlohmann::json extra = {{"created", false}};
  auto answer = [&]() -> base::Result<Value> {
    if (!ValidOuterRequest(msg)) return InvalidParams(base::NewError("list_tools requires a string request id"));
    auto p = DecodeParams<daemonprotocol::MCPListToolsParams>(msg);
    if (!p.ok()) return InvalidParams(p.error());
    if (!ValidID(p->target_device_id)) return InvalidParams(base::NewError("list_tools targetDeviceId is invalid"));
    if (base::Error err = ValidateTarget(p->instance_id, p->plugin, p->filesystem_mode)) {
      return InvalidParams(base::NewError("list_tools: " + err.text()));
    }
    auto [timeout, ok] = p->StartupTimeout();
    if (!ok) return InvalidParams(base::NewError("list_tools startupTimeoutSeconds is out of range"));
    // Called for its checks alone: a missing or detached source or a closed registry ends the
    // request here. The listing is not registered as a call, so Cancel does not find it.
    BASE_TRY(std::string source, Source(ctx));
    (void)source;
    const base::Time deadline = start + timeout;
    rp::CallTarget target{p->instance_id, std::nullopt};
    if (p->plugin) {
      auto [pctx, pcancel] = base::WithDeadline(ctx, deadline, clock_);
      auto queue = Prepare(pctx, p->plugin->plugin_root, p->plugin->plugin_data, p->plugin->server_name,
                           p->filesystem_mode, options_.host_env());
      Preparation prep;
      if (base::WaitAny(pctx, {queue->ready}) < 0) {
        // The preparation's context ends with the request or at the deadline. If the request's own
        // context is still live, it was the deadline, which is reported as a startup timeout.
        prep.err = ctx.Err() ? ctx.Err() : rp::ErrStartupTimeout;
      } else {
        prep = queue->Take();
      }
      pcancel();
      if (prep.err) return RequestError(prep.err);
      target.Launch = prep.launch;
    }
    // The pool gets the request's context without the deadline and the deadline as an option, so
    // time spent on preparation counts against the same limit.
    auto sel = options_.pool->SelectProfile(ctx, target, rp::ProfileOptions{deadline});
    if (!sel.ok()) {
      LogCleanupBarrier("mcp/list_tools", sel.error());
      return RequestError(sel.error());
    }
    extra["created"] = sel->Created;
    // A profile without a catalog is answered with "tools" set to null, not with an error.
    std::string tools = sel->Profile.CatalogJSON().value_or("null");
    auto tools_value = RawValue(tools);
    if (!tools_value.ok()) return RequestError(tools_value.error());
    Value result = Value::MakeObject({{"instanceId", Value::String(sel->InstanceID)},
                                      {"created", Value::Bool(sel->Created)},
                                      {"tools", std::move(*tools_value)}});
    if (base::Error too_large = CheckResponseBudget(ctx, RequestID(msg), result)) return RequestError(too_large);
    // Set only after the size check, so a line for an oversized answer has no catalog size. It
    // counts the catalog's own text, without the envelope or the other members.
    extra["catalogEncodedBytes"] = tools.size();
    return result;
  }();
  LogCompletion("mcp/list_tools", start, answer, std::move(extra));
  return answer;
}

}  // namespace orveldaemon::mcpservice
