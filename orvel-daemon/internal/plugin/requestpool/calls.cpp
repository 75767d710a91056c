// Tool calls of the pool: admission, the queue of waiting calls, the
// execution of a call on its instance, its outcome and its cancellation.
#include "base/sentinel.h"
#include "orvel-daemon/internal/jsonx/jsonx.h"
#include "orvel-daemon/internal/mcp/transport/transport.h"
#include "orvel-daemon/internal/plugin/requestpool/manager_impl.h"

namespace orveldaemon::plugin::requestpool {

const base::Error ErrCallBusy = base::NewSentinel("plugin request pool: tool call target is busy");
const base::Error ErrCallQueueFull =
    base::KeepSentinel(base::Errorf("{}: tool call wait queue is full", ErrResourceExhausted));
const base::Error& ErrCallTimeout = plugin::ErrRequestTimeout;
const base::Error& ErrMessageTooLarge = mcp::transport::ErrMessageTooLarge;
const base::Error ErrCallUncertainOutcome = base::NewSentinel("plugin request pool: tool call outcome is uncertain");
const base::Error ErrCallCancellationGrace = base::NewSentinel("plugin request pool: cancellation grace expired");
const base::Error ErrCallCancellationMissing =
    base::NewSentinel("plugin request pool: accepted cancellation has no sender");
const base::Error ErrCallCancellationSend = base::NewSentinel("plugin request pool: cancellation notification failed");
const base::Error ErrManagerCallUninitialized =
    base::NewSentinel("plugin request pool: tool call is nil or uninitialized");

namespace {

using mcp::transport::WriteOutcome;

const base::Error kErrInvalidTargetKind = base::NewSentinel("requestpool: admitted call with invalid target kind");

// ErrCallUncertainOutcome first, then the errors given.
base::Error Uncertain(std::vector<base::Error> errs) {
  errs.insert(errs.begin(), ErrCallUncertainOutcome);
  return base::Join(std::move(errs));
}

base::Error Invalid(const base::Error& detail) { return base::Errorf("{}: {}", ErrCallInvalid, detail); }

// The response-write failure of an answered request.
base::Error ResponseWriteFailure(const mcp::session::PhysicalWrite& w, const base::Error& write_err) {
  switch (w.result.Outcome) {
    case WriteOutcome::kCommitted:
      if (!w.result.Err && !write_err) return {};
      return Uncertain({ErrToolCallInvalidWrite, w.result.Err, write_err});
    case WriteOutcome::kUncertain:
      return Uncertain({mcp::transport::ErrWriteOutcomeUncertain, w.result.Err, write_err});
    default:
      return Uncertain({ErrToolCallInvalidWrite, w.result.Err, write_err});
  }
}

// A text that the daemon's encoding writes as it is, between quotes.
bool PlainText(std::string_view t) {
  for (unsigned char ch : t) {
    if (ch < 0x20 || ch > 0x7e || ch == '"' || ch == '\\') return false;
  }
  return true;
}

// jsonx::Encode of v, directly when EncodePlainJSON can write it.
base::Result<std::string> EncodeParamsJSON(const base::json& v) {
  std::string out;
  if (EncodePlainJSON(v, out)) return out;
  return jsonx::Encode(v);
}

base::Result<std::string> EncodeParamsText(const std::string& t) {
  if (PlainText(t)) {
    std::string out;
    out.reserve(t.size() + 2);
    out += '"';
    out += t;
    out += '"';
    return out;
  }
  return jsonx::Encode(base::json(t));
}

base::Result<CallSnapshot> AdmitCallParams(const CallParams& p, size_t max_bytes) {
  if (p.InputResponses || !p.RequestState.empty()) return Invalid(ErrMultiRoundTripUnsupported);
  CallSnapshot snap;
  snap.name = p.Name;
  const base::json* token = nullptr;
  for (const auto& [k, v] : p.Meta) {
    if (ReservedMetaKey(k)) continue;
    if (k == "progressToken") token = &v;
  }
  if (token) {
    auto t = ProgressTokenFromValue(ProgressTokenValueFromJSON(*token));
    if (!t.ok()) {
      if (!token->is_number() && !token->is_boolean() && !token->is_null() && !token->is_string()) {
        return Invalid(base::Errorf("{}: {}", ErrUnsupportedProgressToken, token->type_name()));
      }
      return Invalid(t.error());
    }
  }
  // One encoding: each part once, composed in the order _meta, name,
  // arguments; the snapshot keeps the parts.
  std::string meta;
  for (const auto& [k, v] : p.Meta) {
    if (ReservedMetaKey(k)) continue;
    auto enc = EncodeParamsJSON(v);
    if (!enc.ok()) return Invalid(base::Errorf("encode params: {}", enc.error().text()));
    auto key = EncodeParamsText(k);
    if (!key.ok()) return Invalid(base::Errorf("encode params: {}", key.error().text()));
    meta += meta.empty() ? "{" : ",";
    meta += *key + ":" + *enc;
    if (k == "progressToken") {
      snap.progress_token = std::move(*enc);
      snap.has_progress_token = true;
    } else {
      snap.meta.emplace(k, std::move(*enc));
    }
  }
  auto name = EncodeParamsText(p.Name);
  if (!name.ok()) return Invalid(base::Errorf("encode params: {}", name.error().text()));
  if (p.Arguments) {
    auto args = EncodeParamsJSON(*p.Arguments);
    if (!args.ok()) return Invalid(base::Errorf("encode params: {}", args.error().text()));
    snap.arguments = std::move(*args);
  } else {
    snap.arguments = "{}";
  }
  size_t size = 1 + (meta.empty() ? 0 : 8 + meta.size() + 2) + 7 + name->size() + 13 + snap.arguments.size() + 1;
  if (size > max_bytes) return ErrMessageTooLarge;
  return snap;
}

// The callers' claim on the execution of a call admitted with RunInAwait:
// it lasts while a handle of the call lives and the call context has not
// ended. Whichever ends it first starts the execution that no caller's
// Await has taken, so a call whose caller never waits for it still runs.
struct CallerClaim {
  std::shared_ptr<Call::State> c;
  std::optional<base::CancelHook> on_end;
  ~CallerClaim() {
    on_end.reset();  // a hook still running is waited for
    c->manager->StartQueuedExecution(c);
  }
};

std::shared_ptr<void> ClaimForCaller(const std::shared_ptr<Call::State>& c) {
  auto claim = std::make_shared<CallerClaim>();
  claim->c = c;
  // The claim outlives its hook, which only starts a task.
  CallerClaim* raw = claim.get();
  claim->on_end.emplace(c->ctx.OnCancel([raw] { raw->c->manager->StartQueuedExecution(raw->c); }));
  return claim;
}

ToolCallParams CallToolParamsOf(const CallSnapshot& s) {
  ToolCallParams p;
  p.name = s.name;
  p.arguments = s.arguments;
  p.meta = s.meta;
  if (s.has_progress_token) p.meta["progressToken"] = s.progress_token;
  return p;
}

}  // namespace

bool EncodePlainJSON(const base::json& v, std::string& out, int depth) {
  using T = base::json::value_t;
  switch (v.type()) {
    case T::null:
      out += "null";
      return true;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case T::number_integer:
      out += std::to_string(v.get<int64_t>());
      return true;
    case T::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return true;
    case T::string: {
      const auto& t = v.get_ref<const std::string&>();
      if (!PlainText(t)) return false;
      out += '"';
      out += t;
      out += '"';
      return true;
    }
    case T::array: {
      if (depth >= 64) return false;
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!EncodePlainJSON(e, out, depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    case T::object: {
      if (depth >= 64) return false;
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!PlainText(it.key())) return false;
        if (!first) out += ',';
        first = false;
        out += '"';
        out += it.key();
        out += "\":";
        if (!EncodePlainJSON(it.value(), out, depth + 1)) return false;
      }
      out += '}';
      return true;
    }
    default:  // floating-point numbers, binary values, discarded values
      return false;
  }
}

// --- CallResult ---

base::Result<daemonprotocol::MCPCallToolResult> CallResult::WireResult() const {
  if (InstanceID.empty()) return base::NewError("request pool returned no instance id");
  bool has_result = Result.has_value() || !RawResult.empty();
  bool has_error = MCPError.has_value() || WireError.has_value();
  if (has_result == has_error) return base::NewError("request pool returned an invalid tool call outcome");
  daemonprotocol::MCPCallToolResult w;
  w.instance_id = InstanceID;
  w.created = Created;
  if (has_result) {
    w.result = RawResult.empty() ? Result->raw : RawResult;
  } else {
    w.mcp_error = WireError ? *WireError : *MCPError;
  }
  return w;
}

// --- Call ---

std::pair<CallResult, base::Error> Call::Await(const base::Context& ctx) const {
  if (!s_ || !s_->manager) return {{}, ErrManagerCallUninitialized};
  // A wait that nothing can end lasts until the outcome: the execution
  // task, when no pooled thread has begun it yet, runs here meanwhile.
  // Any other wait hands a call left to its caller to a task of its own.
  if (!s_->done.IsFired()) {
    if (!ctx.CanEnd()) {
      s_->manager->ExecuteQueuedCallHere(s_);
    } else {
      s_->manager->StartQueuedExecution(s_);
    }
  }
  if (!s_->done.IsFired() && base::WaitAny(ctx, {s_->done}) < 0) return {{}, ctx.Err()};
  // Written before done fired and never again.
  if (s_->err) return {{}, s_->err};
  return {s_->result, {}};
}

base::OneShot Call::Done() const {
  if (!s_ || !s_->manager) return base::OneShot::Fired();
  // Whoever waits on the signal does not run the call.
  s_->manager->StartQueuedExecution(s_);
  return s_->done;
}

bool Call::TryCancel(std::string reason) const {
  if (!s_ || !s_->manager) return false;
  return s_->manager->TryCancelCall(s_, std::move(reason));
}

// --- admission ---

base::Result<Call> Manager::StartCallTool(const base::Context& ctx, const CallTarget& target, const CallParams& params,
                                          const CallOptions& options) {
  if (!impl_) return kErrUninitialized;
  Impl& m = *impl_;
  auto c = std::make_shared<Call::State>();
  c->manager = impl_;
  std::tie(c->ctx, c->cancel) = base::WithCancelCause(ctx);
  auto fail = [&](base::Error err) -> base::Result<Call> {
    c->calls_node.clear();
    if (c->deadline_timer) c->deadline_timer->Stop();
    c->cancel(base::Canceled);
    return err;
  };
  c->deadline = options.Deadline;
  c->run_in_await = options.RunInAwait;
  if (options.Deadline) {
    auto cancel = c->cancel;
    base::Duration left = *options.Deadline - m.clock->Now();
    if (left <= base::Duration::zero()) {
      cancel(ErrCallTimeout);
    } else {
      c->deadline_timer = m.clock->AfterFunc(left, [cancel] { cancel(ErrCallTimeout); });
    }
  }
  if (base::Error err = m.CallContextError(*c)) return fail(err);
  if (static_cast<uint8_t>(options.Policy) > 2) return fail(Invalid(base::NewError("unknown busy policy")));
  if (target.InstanceID.empty() == !target.Launch.has_value()) {
    return fail(Invalid(base::NewError("exactly one instance ID or launch is required")));
  }
  if (target.Launch) {
    // The pool itself, with its copy of the launch, is made only when the
    // call starts the pool's first instance.
    auto key = PoolKeyForLaunch(*target.Launch);
    if (!key.ok()) return fail(key.error());
    c->kind = TargetKind::kPool;
    c->key = std::move(*key);
  } else {
    c->kind = TargetKind::kBound;
    c->instance_id = target.InstanceID;
  }
  auto snap = AdmitCallParams(params, kMaxCallBytes);
  if (!snap.ok()) return fail(snap.error());
  c->params = std::move(*snap);
  c->calls_node.push_back(c);  // cleared again by fail, spliced into calls below

  std::shared_ptr<Start> start;
  {
    std::lock_guard<PoolMutex> lock(m.mu);
    if (m.closed) return fail(ErrManagerClosed);
    auto admitted = m.AdmitCallLocked(c, options.Policy, target.Launch ? &*target.Launch : nullptr);
    if (!admitted.ok()) {
      m.CheckLocked();
      return fail(admitted.error());
    }
    start = *admitted;
    m.calls.splice(m.calls.end(), c->calls_node);
    c->calls_pos = std::prev(m.calls.end());
    c->in_calls = true;
    m.CheckLocked();
  }
  if (c->execution_queued.load() && !c->run_in_await) m.StartExecutionTask(c);
  if (start) {
    auto self = impl_;
    Go([self, start] { self->RunStart(start); });
  }
  if (c->run_in_await) return Call(c, ClaimForCaller(c));
  return Call(c);
}

base::Error Manager::Impl::CallContextError(const Call::State& c) const {
  if (!c.ctx.Done()) return {};
  base::Error cause = c.ctx.Cause();
  if (!cause) cause = c.ctx.Err();
  if (base::Is(cause, ErrCallTimeout)) return cause;
  return base::Join({ErrCallTimeout, cause});
}

base::Result<std::shared_ptr<Start>> Manager::Impl::AdmitCallLocked(const std::shared_ptr<Call::State>& c,
                                                                    BusyPolicy policy, const StdioLaunch* launch) {
  if (base::Error err = CallContextError(*c)) return err;
  ReconcileWaitingLocked();
  if (c->kind == TargetKind::kPool) {
    auto pool = LookupLocked(c->key);
    if (auto idle = MostRecentlyIdleInstance(pool)) {
      AssignCallLocked(c, idle, /*start_task=*/false);
      return std::shared_ptr<Start>();
    }
    if (policy == BusyPolicy::kDefault) return StartCallInstanceLocked(c, *launch);
    if (!PoolHasCallCandidate(pool)) return ErrCallTargetNotFound;
    if (policy == BusyPolicy::kFail) return ErrCallBusy;
    if (base::Error err = QueueCallLocked(c)) return err;
    return std::shared_ptr<Start>();
  }
  if (c->kind != TargetKind::kBound) return kErrInvalidTargetKind;
  auto it = instances.find(c->instance_id);
  if (it == instances.end() || it->second->state == InstanceState::kClosing ||
      it->second->state == InstanceState::kRemoved) {
    return ErrCallTargetNotFound;
  }
  c->bound = it->second;
  if (c->bound->state == InstanceState::kBusy) {
    if (policy == BusyPolicy::kFail) return ErrCallBusy;
    if (base::Error err = QueueCallLocked(c)) return err;
    return std::shared_ptr<Start>();
  }
  AssignCallLocked(c, c->bound, /*start_task=*/false);
  return std::shared_ptr<Start>();
}

base::Error Manager::Impl::QueueCallLocked(const std::shared_ptr<Call::State>& c) {
  if (base::Error err = CallContextError(*c)) return err;
  if (static_cast<int>(waiting.size()) >= kMaxWaiting) return ErrCallQueueFull;
  c->phase = CallPhase::kWaiting;
  waiting.push_back(c);
  // The hook only starts a task: the cancelling thread may hold mu (a
  // completion cancels the call context under it).
  std::weak_ptr<Impl> weak = weak_from_this();
  std::weak_ptr<Call::State> wc = c;
  c->wait_hook.reset(new WaitHook{c->ctx.OnCancel([weak, wc] {
    Go([weak, wc] {
      auto self = weak.lock();
      auto call = wc.lock();
      if (self && call) self->CancelWaitingCall(call);
    });
  })});
  return {};
}

base::Result<std::shared_ptr<Start>> Manager::Impl::StartCallInstanceLocked(const std::shared_ptr<Call::State>& c,
                                                                            const StdioLaunch& launch) {
  auto pool = LookupLocked(c->key);
  std::shared_ptr<Pool> fresh;
  if (!pool) {
    auto made = NewPool(launch);  // validated at admission: cannot fail
    if (!made.ok()) return made.error();
    fresh = *made;
  }
  auto r = ReserveInstanceLocked(c->key.root);
  if (!r.ok()) return r.error();
  if (fresh) {
    pool = fresh;
    pools[c->key] = pool;
  }
  auto s = NewStartLocked(pool, c->ctx, std::nullopt, *r);
  s->owner = c;
  c->phase = CallPhase::kStarting;
  c->start = s;
  pool->changed.Fire();
  return s;
}

void Manager::Impl::AssignCallLocked(const std::shared_ptr<Call::State>& c, const std::shared_ptr<Instance>& inst,
                                     bool start_task) {
  if (c->phase == CallPhase::kWaiting) RemoveWaitingCallLocked(c);
  c->wait_hook.reset();
  c->phase = CallPhase::kAssigned;
  c->instance = inst;
  inst->state = InstanceState::kBusy;
  inst->active = c;
  c->execution_queued.store(true);
  if (start_task) StartExecutionTask(c);
}

void Manager::Impl::StartExecutionTask(const std::shared_ptr<Call::State>& c) {
  auto self = shared_from_this();
  Go([self, c] {
    if (c->execution_queued.exchange(false)) self->ExecuteAssignedCall(c);
  });
}

void Manager::Impl::StartQueuedExecution(const std::shared_ptr<Call::State>& c) {
  if (!c->run_in_await || !c->execution_queued.exchange(false)) return;
  auto self = shared_from_this();
  Go([self, c] { self->ExecuteAssignedCall(c); });
}

void Manager::Impl::RemoveWaitingCallLocked(const std::shared_ptr<Call::State>& c) {
  auto it = std::find(waiting.begin(), waiting.end(), c);
  if (it != waiting.end()) waiting.erase(it);
}

void Manager::Impl::ReconcileWaitingLocked() {
  for (const auto& [key, p] : pools) MarkExitedInstancesLocked(p);
  bool again = true;
  while (again && !waiting.empty()) {
    again = false;
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      auto c = *it;
      base::Error fail;
      std::shared_ptr<Instance> assign;
      if (closed) {
        fail = ErrManagerClosed;
      } else if (base::Error err = CallContextError(*c)) {
        fail = err;
      } else if (c->kind == TargetKind::kPool) {
        auto pool = LookupLocked(c->key);
        assign = MostRecentlyIdleInstance(pool);
        if (!assign && !PoolHasCallCandidate(pool)) fail = ErrCallTargetNotFound;
      } else {
        auto found = instances.find(c->instance_id);
        bool same = found != instances.end() && found->second == c->bound;
        if (same && c->bound->state == InstanceState::kIdle) {
          assign = c->bound;
        } else if (!(same && c->bound->state == InstanceState::kBusy)) {
          fail = ErrCallTargetNotFound;
        }
      }
      if (!assign && !fail) continue;
      if (assign) {
        AssignCallLocked(c, assign);
      } else {
        waiting.erase(it);
        CompleteCallLocked(c, fail, {});
      }
      again = true;
      break;
    }
  }
}

void Manager::Impl::CompleteCallLocked(const std::shared_ptr<Call::State>& c, base::Error err, CallResult result,
                                       bool signal) {
  if (c->phase == CallPhase::kCompleted) return;
  if (c->cancellation && !c->cancellation->settled) RejectCancellationLocked(c);
  c->wait_hook.reset();
  c->phase = CallPhase::kCompleted;
  c->result = std::move(result);
  c->err = std::move(err);
  if (c->in_calls) {
    c->in_calls = false;
    calls.erase(c->calls_pos);
  }
  if (signal) SignalCompletedCall(c);
}

void Manager::Impl::SignalCompletedCall(const std::shared_ptr<Call::State>& c) {
  c->done.Fire();
  if (c->deadline_timer) c->deadline_timer->Stop();
  c->cancel(base::Canceled);
}

void Manager::Impl::CancelWaitingCall(const std::shared_ptr<Call::State>& c) {
  std::lock_guard<PoolMutex> lock(mu);
  if (c->phase != CallPhase::kWaiting) return;
  RemoveWaitingCallLocked(c);
  c->wait_hook.reset();
  CompleteCallLocked(c, CallContextError(*c), {});
  ReconcileWaitingLocked();
  CheckLocked();
}

void Manager::Impl::MarkInstanceIdleLocked(const std::shared_ptr<Instance>& inst) {
  inst->state = InstanceState::kIdle;
  inst->active = nullptr;
  inst->idle_since = clock->Now();
}

std::shared_ptr<Instance> Manager::Impl::MostRecentlyIdleInstance(const std::shared_ptr<Pool>& pool) {
  if (!pool) return nullptr;
  std::shared_ptr<Instance> best;
  for (const auto& i : pool->instances) {
    if (i->state == InstanceState::kIdle && (!best || i->idle_since > best->idle_since)) best = i;
  }
  return best;
}

bool Manager::Impl::PoolHasCallCandidate(const std::shared_ptr<Pool>& pool) {
  if (!pool) return false;
  for (const auto& s : pool->starts) {
    if (s->phase == StartPhase::kActive) return true;
  }
  return pool->Usable() > 0;
}

bool Manager::Impl::ClaimExitedInstancesLocked(const std::shared_ptr<Pool>& pool) {
  bool any = MarkExitedInstancesLocked(pool);
  if (any) ReconcileWaitingLocked();
  return any;
}

base::Error Manager::Impl::OwnerCallContextErrorLocked(const Start& s) const {
  if (!s.owner || !s.owner->ctx.Done() || !s.ctx.Done()) return {};
  if (s.ctx.Cause() != s.owner->ctx.Cause()) return {};
  return CallContextError(*s.owner);
}

bool Manager::Impl::OwnerCancelAcceptedLocked(const Start& s) const {
  return s.owner && s.owner->cancellation && s.owner->cancellation->accepted;
}

// --- execution ---

namespace {
// Set while a caller of Await runs a call's execution task.
thread_local bool running_for_awaiting_caller = false;

// One Background shared by the finishing steps: a copy of it per wait
// bumps a count that every thread of the process shares.
const base::Context& Bg() {
  static const base::Context bg = base::Context::Background();
  return bg;
}
}  // namespace

void Manager::Impl::ExecuteQueuedCallHere(const std::shared_ptr<Call::State>& c) {
  if (!c->execution_queued.exchange(false)) return;
  running_for_awaiting_caller = true;
  if (auto crash = base::RunRecovering([&] { ExecuteAssignedCall(c); })) LogPanic(*crash);
  running_for_awaiting_caller = false;
}

void Manager::Impl::ExecuteAssignedCall(const std::shared_ptr<Call::State>& c) {
  if (before_dispatch) before_dispatch();
  std::shared_ptr<Connection> conn;
  ToolCallParams params;
  // Made before the lock is taken, which the pool's other calls need: the
  // parameters and the call context are the call's own from admission on.
  // Named pairs, not structured bindings: the lambdas below refer to
  // them, which clang before 16 refuses for bindings.
  std::pair<base::Context, base::CancelCauseFunc> dispatch = base::WithCancelCause(c->ctx);
  std::pair<base::Context, base::CancelCauseFunc> outcome = base::WithCancelCause(c->ctx);
  const base::Context& dispatch_ctx = dispatch.first;
  const base::CancelCauseFunc& dispatch_cancel = dispatch.second;
  const base::Context& outcome_wait = outcome.first;
  const base::CancelCauseFunc& outcome_wait_cancel = outcome.second;
  // The call's copies of the cancel functions, made here too: a copy
  // allocates, and only the move into the call needs the lock.
  base::CancelCauseFunc call_dispatch_cancel = dispatch_cancel;
  base::CancelCauseFunc call_outcome_wait_cancel = outcome_wait_cancel;
  {
    std::lock_guard<PoolMutex> lock(mu);
    if (c->phase != CallPhase::kAssigned) return;
    Instance* inst = c->instance.get();
    if (closed || !inst || inst->active != c || inst->state != InstanceState::kBusy) {
      if (inst && inst->active == c) inst->active = nullptr;
      CompleteCallLocked(c, closed ? ErrManagerClosed : ErrCallTargetNotFound, {});
      CheckLocked();
      return;
    }
    c->phase = CallPhase::kActive;
    conn = inst->connection;
    c->dispatch_cancel = std::move(call_dispatch_cancel);
    c->outcome_wait_cancel = std::move(call_outcome_wait_cancel);
  }
  params = CallToolParamsOf(c->params);
  if (base::Error err = CallContextError(*c)) {
    dispatch_cancel(err);
    {
      std::lock_guard<PoolMutex> lock(mu);
      c->dispatch_cancel = nullptr;
    }
    return FinishUndispatchedCall(c, err);
  }
  // What this execution shares with its publication function and its
  // hand-off hook. Both are done with it before this function goes on
  // (the publication runs within the start, and dropping the hook waits
  // for a run of it), so they refer to it instead of holding copies of the
  // manager and the call, whose counts every caller would otherwise bump.
  struct Shared {
    Impl* self;
    const std::shared_ptr<Call::State>* c;
    bool published = false;
    std::atomic<bool> handed_off{false};
    const base::Context* outcome_wait;
    const base::CancelCauseFunc* outcome_wait_cancel;
    std::shared_ptr<ToolCall> op;
  } shared{this, &c};
  shared.outcome_wait = &outcome_wait;
  shared.outcome_wait_cancel = &outcome_wait_cancel;
  // The publication (at most once, under mu) also ends the window in
  // which a cancellation stops the dispatch: once the operation is
  // published, a cancellation claims it instead.
  auto publish = [sh = &shared](std::shared_ptr<ToolCall> op) {
    sh->published = true;
    sh->self->PublishCallOperation(*sh->c, std::move(op));
  };
  // A caller waiting in Await runs the library call itself, on its own
  // thread: no hand-off to an invoking task and back. Whatever would have
  // ended this task's wait for the outcome while the call runs (the call
  // context's end, an accepted cancellation) then hands the rest of the
  // execution to a task of its own; whichever of that and the caller's
  // return takes the claim first goes on with it.
  const bool here = running_for_awaiting_caller;
  std::optional<base::CancelHook> watch;
  auto hand_off_on_end = [&](const std::shared_ptr<ToolCall>& op) {
    shared.op = op;
    // The hook may run under mu: it only starts a task, which takes its
    // own copies.
    watch.emplace(outcome_wait.OnCancel([sh = &shared] {
      if (sh->handed_off.exchange(true)) return;
      Go([self = sh->self->shared_from_this(), c = *sh->c, op = sh->op, outcome_wait = *sh->outcome_wait,
          outcome_wait_cancel = *sh->outcome_wait_cancel] {
        self->ContinueExecution(c, op, outcome_wait, outcome_wait_cancel);
      });
    }));
  };
  auto started = here ? ToolCall::Run(conn, dispatch_ctx, params, pending_runner, /*preserve=*/true, publish,
                                      hand_off_on_end)
                      : ToolCall::Start(conn, dispatch_ctx, params, pending_starter, /*preserve=*/true, publish,
                                        /*owned_watch=*/true,
                                        [outcome_wait_cancel] { outcome_wait_cancel(base::Error()); });
  // Gone before the claim is looked at: a hook still running is waited for.
  watch.reset();
  if (!shared.published) PublishCallOperation(c, started.ok() ? *started : nullptr);
  bool reusable = false;
  if (!started.ok()) reusable = ReusableFailedCallStart(dispatch_ctx, started.error());
  dispatch_cancel(base::Error());
  if (!started.ok()) {
    const base::Error& start_err = started.error();
    if (AcceptedCallCancellation(c)) {
      if (reusable) return FinishExecutedCall(c, std::nullopt, ErrCallCanceled, true, false);
      return FinishCanceledTerminal(c, nullptr, base::Join({ErrCallCanceled, start_err}));
    }
    base::Error err = start_err;
    if (reusable) {
      if (base::Error ctx_err = CallContextError(*c)) err = base::Join({ctx_err, start_err});
    }
    return FinishExecutedCall(c, std::nullopt, err, reusable, false);
  }
  auto op = *started;
  if (here && shared.handed_off.exchange(true)) return;  // a task of its own goes on with it
  ContinueExecution(c, op, outcome_wait, outcome_wait_cancel);
}

void Manager::Impl::ContinueExecution(const std::shared_ptr<Call::State>& c, const std::shared_ptr<ToolCall>& op,
                                      const base::Context& outcome_wait,
                                      const base::CancelCauseFunc& outcome_wait_cancel) {
  // The operation keeps its outcome once done, so waiting on its signal
  // loses nothing and a late outcome stays there for whoever finishes.
  // Its watch is this task's to start. The wait is first for the end of
  // the tracked call (a wait that the connection's reader wakes once it has
  // handed the response to the library, right after the invoking task, so
  // that this task's wake-up never delays that one's), the return of the
  // library call, the end of the call context or an accepted cancellation;
  // then, briefly, for the end of the invocation. A watch that would then
  // wait for nothing runs here, instead of in a task that this one would
  // wait for.
  (void)op->AwaitTrackedEnd(outcome_wait);
  outcome_wait_cancel(base::Error());
  if (!c->cancel_ready.IsFired()) (void)op->InvocationDone().Wait(c->ctx);
  if (c->cancel_ready.IsFired() || !op->RunWatchIfReady()) op->StartWatch();
  int which = base::WaitAny(c->ctx, {c->cancel_ready, op->Done()});
  if (which < 0) return FinishInterruptedCall(c, op, CallContextError(*c));
  if (which == 0) return FinishCanceledCall(c, op, AcceptedCallCancellation(c));
  base::Result<mcp::sdk::CallToolResult> outcome = op->Await(Bg());
  // An accepted cancellation fires cancel_ready under mu as it is accepted.
  if (c->cancel_ready.IsFired()) {
    if (auto req = AcceptedCallCancellation(c)) return FinishCanceledCall(c, op, req);
  }
  FinishSettledCall(c, op, std::move(outcome));
}

void Manager::Impl::FinishUndispatchedCall(const std::shared_ptr<Call::State>& c, base::Error err) {
  PublishCallOperation(c, nullptr);
  if (AcceptedCallCancellation(c)) err = ErrCallCanceled;
  FinishExecutedCall(c, std::nullopt, err, true, false);
}

void Manager::Impl::FinishInterruptedCall(const std::shared_ptr<Call::State>& c, const std::shared_ptr<ToolCall>& op,
                                          base::Error timeout_err) {
  const base::Context& bg = Bg();
  if (op->TryAbandon()) {
    auto w = op->AwaitWrite(bg);
    mcp::session::PhysicalWrite pw = w.ok() ? *w : mcp::session::PhysicalWrite{};
    base::Error write_err = w.ok() ? base::Error() : w.error();
    switch (pw.result.Outcome) {
      case WriteOutcome::kPreWrite: {
        auto awaited = op->Await(bg);
        base::Error await_err = awaited.ok() ? base::Error() : awaited.error();
        bool reusable = !TerminalPreWriteError({await_err, write_err});
        return FinishExecutedCall(c, std::nullopt, base::Join({timeout_err, await_err, write_err}), reusable, false);
      }
      case WriteOutcome::kCommitted:
        return FinishPostWriteTimeout(c, op, Uncertain({pw.result.Err, write_err}));
      case WriteOutcome::kUncertain:
        return FinishPostWriteTimeout(c, op,
                                      Uncertain({mcp::transport::ErrWriteOutcomeUncertain, pw.result.Err, write_err}));
      default:
        return FinishPostWriteTimeout(c, op, Uncertain({ErrToolCallInvalidWrite, pw.result.Err, write_err}));
    }
  }
  if (auto req = AcceptedCallCancellation(c)) return FinishCanceledCall(c, op, req);
  (void)op->StopPhysicalWrite(ErrCallUncertainOutcome);
  FinishSettledCall(c, op, op->Await(bg));
}

void Manager::Impl::FinishPostWriteTimeout(const std::shared_ptr<Call::State>& c, const std::shared_ptr<ToolCall>& op,
                                           base::Error err) {
  base::Error close_err = CloseCallInstance(c, err);
  auto awaited = op->Await(Bg());
  base::Error await_err = awaited.ok() ? base::Error() : awaited.error();
  FinishExecutedCall(c, std::nullopt, base::Join({err, await_err, close_err}), false, false);
}

void Manager::Impl::FinishSettledCall(const std::shared_ptr<Call::State>& c, const std::shared_ptr<ToolCall>& op,
                                      base::Result<mcp::sdk::CallToolResult> outcome) {
  auto w = op->AwaitWrite(Bg());
  mcp::session::PhysicalWrite pw = w.ok() ? *w : mcp::session::PhysicalWrite{};
  base::Error write_err = w.ok() ? base::Error() : w.error();
  base::Error failure = ResponseWriteFailure(pw, write_err);
  std::optional<mcp::sdk::CallToolResult> result;
  base::Error call_err;
  if (outcome.ok()) {
    result = std::move(*outcome);
  } else {
    call_err = outcome.error();
  }
  if (!call_err || SoleJSONRPCError(call_err)) {
    if (!failure) return FinishExecutedCall(c, std::move(result), call_err, true, false);
    (void)CloseCallInstance(c, failure);
    return FinishExecutedCall(c, std::move(result), call_err, false, false);
  }
  if (!op->ResponseClaimed()) {
    switch (pw.result.Outcome) {
      case WriteOutcome::kPreWrite: {
        base::Error err = base::Join({call_err, pw.result.Err, write_err});
        return FinishExecutedCall(c, std::move(result), err, !TerminalPreWriteError({err}), false);
      }
      case WriteOutcome::kCommitted:
        return FinishExecutedCall(c, std::move(result), Uncertain({call_err, pw.result.Err, write_err}), false, false);
      case WriteOutcome::kUncertain:
        return FinishExecutedCall(
            c, std::move(result),
            Uncertain({call_err, mcp::transport::ErrWriteOutcomeUncertain, pw.result.Err, write_err}), false, false);
      default:
        return FinishExecutedCall(c, std::move(result),
                                  Uncertain({call_err, ErrToolCallInvalidWrite, pw.result.Err, write_err}), false,
                                  false);
    }
  }
  if (failure) (void)CloseCallInstance(c, failure);
  FinishExecutedCall(c, std::move(result), call_err, false, false);
}

base::Error Manager::Impl::CloseCallInstance(const std::shared_ptr<Call::State>& c, base::Error cause) {
  std::shared_ptr<Instance> inst;
  bool claimed = false;
  {
    std::lock_guard<PoolMutex> lock(mu);
    inst = c->instance;
    if (inst) {
      claimed = BeginInstanceCloseLocked(inst, cause);
      if (claimed) ReconcileWaitingLocked();
    }
    CheckLocked();
  }
  if (!inst) return {};
  if (claimed) {
    inst->connection->Abort(cause);
    FinishExitedInstance(inst);
  } else {
    (void)inst->done.Wait(base::Context::Background());
  }
  std::lock_guard<PoolMutex> lock(mu);
  return inst->cleanup_err;
}

void Manager::Impl::FinishExecutedCall(const std::shared_ptr<Call::State>& c,
                                       std::optional<mcp::sdk::CallToolResult> result, base::Error call_err,
                                       bool reusable, bool cancel_drained) {
  CallResult out;
  if (const mcp::sdk::WireError* w = SoleJSONRPCError(call_err)) {
    out.MCPError = daemonprotocol::RPCError{w->code(), w->message(), w->data()};
    call_err = {};
  } else {
    out.Result = std::move(result);
  }
  std::shared_ptr<Instance> to_close;
  base::Error claim_cause;
  {
    std::lock_guard<PoolMutex> lock(mu);
    if (c->phase == CallPhase::kCompleted) return;
    out.Created = c->created;
    if (c->instance) out.InstanceID = c->instance->id;
    if (cancel_drained) stats.CancelDrains++;
    // The instance is released before the caller can see the outcome: its
    // idle time is never later than the moment the caller learns of it.
    auto inst = c->instance;
    if (inst && inst->active == c) {
      if (reusable && inst->state == InstanceState::kBusy && !closed) {
        MarkInstanceIdleLocked(inst);
      } else {
        inst->active = nullptr;
        if (inst->state == InstanceState::kBusy) {
          claim_cause = call_err ? call_err : ErrManagerClosed;
          if (BeginInstanceCloseLocked(inst, claim_cause)) to_close = inst;
        }
      }
    }
    // Its signal and the end of its context wait for the lock's release:
    // the other calls of the pool need the lock, not those.
    CompleteCallLocked(c, call_err, call_err ? CallResult{} : std::move(out), /*signal=*/false);
    ReconcileWaitingLocked();
    CheckLocked();
  }
  SignalCompletedCall(c);
  if (to_close) {
    to_close->connection->Abort(claim_cause);
    if (running_for_awaiting_caller) {
      // The caller's Await returns with the outcome, not after the reap.
      auto self = shared_from_this();
      Go([self, to_close] { self->FinishExitedInstance(to_close); });
    } else {
      FinishExitedInstance(to_close);
    }
  }
}

// --- cancellation ---

bool Manager::Impl::TryCancelCall(const std::shared_ptr<Call::State>& c, std::string reason) {
  std::shared_ptr<CallCancellation> req;
  std::shared_ptr<Start> start_to_cancel;
  {
    std::lock_guard<PoolMutex> lock(mu);
    if (closed || c->phase == CallPhase::kCompleted || c->cancellation || CallContextError(*c)) return false;
    req = std::make_shared<CallCancellation>();
    req->reason = std::move(reason);
    c->cancellation = req;
    switch (c->phase) {
      case CallPhase::kWaiting:
        AcceptCancellationLocked(c, nullptr);
        RemoveWaitingCallLocked(c);
        c->wait_hook.reset();
        CompleteCallLocked(c, ErrCallCanceled, {});
        ReconcileWaitingLocked();
        break;
      case CallPhase::kStarting:
        if (auto s = c->start.lock(); s && s->phase == StartPhase::kActive && !s->outcome_at) {
          AcceptCancellationLocked(c, nullptr);
          start_to_cancel = s;
        } else {
          RejectCancellationLocked(c);
        }
        break;
      case CallPhase::kAssigned:
        if (c->instance && c->instance->state == InstanceState::kBusy && c->instance->active == c) {
          AcceptCancellationLocked(c, nullptr);
          MarkInstanceIdleLocked(c->instance);
          CompleteCallLocked(c, ErrCallCanceled, {});
          ReconcileWaitingLocked();
        } else {
          RejectCancellationLocked(c);
        }
        break;
      case CallPhase::kActive:
        if (c->instance && c->instance->state == InstanceState::kBusy && c->instance->active == c) {
          if (!c->operation_published && c->dispatch_cancel) {
            c->dispatch_cancel(ErrCallCanceled);
          } else if (c->operation_published && c->operation) {
            ClaimPublishedCancellationLocked(c);
          } else {
            RejectCancellationLocked(c);
          }
        } else {
          RejectCancellationLocked(c);
        }
        break;
      default:
        RejectCancellationLocked(c);
    }
    CheckLocked();
  }
  if (start_to_cancel) start_to_cancel->cancel(ErrCallCanceled);
  (void)req->resolved.Wait(base::Context::Background());
  std::lock_guard<PoolMutex> lock(mu);
  return req->accepted;
}

void Manager::Impl::AcceptCancellationLocked(const std::shared_ptr<Call::State>& c,
                                             std::shared_ptr<CancellationSender> sender) {
  auto& r = *c->cancellation;
  r.accepted = r.settled = true;
  r.claimed_at = clock->Now();
  r.sender = std::move(sender);
  r.resolved.Fire();
  c->cancel_ready.Fire();
  if (c->outcome_wait_cancel) c->outcome_wait_cancel(ErrCallCanceled);
}

void Manager::Impl::RejectCancellationLocked(const std::shared_ptr<Call::State>& c) {
  auto& r = *c->cancellation;
  if (r.settled) return;
  r.settled = true;
  r.resolved.Fire();
}

void Manager::Impl::ClaimPublishedCancellationLocked(const std::shared_ptr<Call::State>& c) {
  if (!c->operation) return AcceptCancellationLocked(c, nullptr);
  auto [sender, ok] = c->operation->TryCancel(c->cancellation->reason);
  if (ok) return AcceptCancellationLocked(c, std::move(sender));
  RejectCancellationLocked(c);
}

void Manager::Impl::PublishCallOperation(const std::shared_ptr<Call::State>& c, std::shared_ptr<ToolCall> op) {
  base::CancelCauseFunc dropped;  // freed after the lock is released
  std::lock_guard<PoolMutex> lock(mu);
  dropped = std::move(c->dispatch_cancel);
  c->dispatch_cancel = nullptr;
  if (c->operation_published) return;
  c->operation_published = true;
  c->operation = std::move(op);
  if (c->cancellation && !c->cancellation->settled) ClaimPublishedCancellationLocked(c);
}

std::shared_ptr<CallCancellation> Manager::Impl::AcceptedCallCancellation(const std::shared_ptr<Call::State>& c) const {
  std::lock_guard<PoolMutex> lock(mu);
  if (c->cancellation && c->cancellation->accepted) return c->cancellation;
  return nullptr;
}

namespace {

// A context with the call context's values that ends at the earlier of
// claimed_at + grace and the call's deadline, with the grace cause.
struct GraceContext {
  base::Context ctx = base::Context::Background();
  base::CancelCauseFunc cancel;
  std::shared_ptr<base::Timer> timer;
  ~GraceContext() {
    if (timer) timer->Stop();
    if (cancel) cancel(base::Canceled);
  }
};

std::unique_ptr<GraceContext> CallCancellationContext(const base::Context& call_ctx, base::Time claimed_at,
                                                      std::optional<base::Time> deadline, base::Clock& clock) {
  auto g = std::make_unique<GraceContext>();
  std::tie(g->ctx, g->cancel) = base::WithCancelCause(base::WithoutCancel(call_ctx));
  base::Time end = claimed_at + kCallCancelGrace;
  if (deadline && *deadline < end) end = *deadline;
  auto cancel = g->cancel;
  base::Duration left = end - clock.Now();
  if (left <= base::Duration::zero()) {
    cancel(ErrCallCancellationGrace);
  } else {
    g->timer = clock.AfterFunc(left, [cancel] { cancel(ErrCallCancellationGrace); });
  }
  return g;
}

base::Error CancellationSendFailure(const mcp::session::CancellationSendResult& r, const base::Error& err) {
  if (!r.attempted) return err;
  switch (r.write.Outcome) {
    case WriteOutcome::kCommitted:
      if (!r.write.Err && !err) return {};
      return base::Join({ErrCallCancellationSend, ErrToolCallInvalidWrite, r.write.Err, err});
    case WriteOutcome::kUncertain:
      return base::Join({ErrCallCancellationSend, mcp::transport::ErrWriteOutcomeUncertain, r.write.Err, err});
    default:
      return base::Join({ErrCallCancellationSend, r.write.Err, err});
  }
}

}  // namespace

void Manager::Impl::FinishCanceledCall(const std::shared_ptr<Call::State>& c, const std::shared_ptr<ToolCall>& op,
                                       const std::shared_ptr<CallCancellation>& request) {
  std::shared_ptr<CancellationSender> sender;
  base::Time claimed_at{};
  if (request) {
    std::lock_guard<PoolMutex> lock(mu);
    sender = request->sender;
    claimed_at = request->claimed_at;
  }
  if (!request || !sender) return FinishCanceledTerminal(c, op, Uncertain({ErrCallCancellationMissing}));
  std::optional<base::Time> deadline = c->ctx.Deadline();
  if (c->deadline && (!deadline || *c->deadline < *deadline)) deadline = c->deadline;
  auto grace = CallCancellationContext(c->ctx, claimed_at, deadline, *clock);
  auto [send_result, send_err] = sender->Send(grace->ctx);
  auto w = op->AwaitWrite(grace->ctx);
  base::Error write_err = w.ok() ? base::Error() : w.error();
  if (!w.ok() || !w->id.IsValid()) {
    return FinishCanceledTerminal(c, op, Uncertain({grace->ctx.Done() ? grace->ctx.Cause() : base::Error(), write_err, send_err}));
  }
  const auto& pw = *w;
  switch (pw.result.Outcome) {
    case WriteOutcome::kPreWrite: {
      if (send_result.attempted) {
        return FinishCanceledTerminal(c, op, Uncertain({ErrCallCancellationSend, send_result.write.Err, send_err}));
      }
      auto awaited = op->Await(grace->ctx);
      base::Error await_err = awaited.ok() ? base::Error() : awaited.error();
      if (!grace->ctx.Done() && !send_err && !TerminalPreWriteError({await_err, write_err})) {
        return FinishExecutedCall(c, std::nullopt, ErrCallCanceled, true, false);
      }
      return FinishCanceledTerminal(c, op, base::Join({ErrCallCanceled, grace->ctx.Done() ? grace->ctx.Cause() : base::Error(),
                                                       await_err, write_err, send_err}));
    }
    case WriteOutcome::kCommitted: {
      if (pw.result.Err || write_err) {
        return FinishCanceledTerminal(c, op, Uncertain({ErrToolCallInvalidWrite, pw.result.Err, write_err, send_err}));
      }
      if (base::Error failure = CancellationSendFailure(send_result, send_err)) {
        // The grace may have ended while the notification was still on its way.
        return FinishCanceledTerminal(c, op, Uncertain({grace->ctx.Done() ? grace->ctx.Cause() : base::Error(), failure}));
      }
      if (base::Error drain = op->Drain(grace->ctx)) {
        return FinishCanceledTerminal(c, op, Uncertain({grace->ctx.Done() ? grace->ctx.Cause() : base::Error(), drain}));
      }
      return FinishExecutedCall(c, std::nullopt, ErrCallCanceled, true, true);
    }
    case WriteOutcome::kUncertain:
      return FinishCanceledTerminal(
          c, op, Uncertain({mcp::transport::ErrWriteOutcomeUncertain, pw.result.Err, write_err, send_err}));
    default:
      return FinishCanceledTerminal(c, op, Uncertain({ErrToolCallInvalidWrite, pw.result.Err, write_err, send_err}));
  }
}

void Manager::Impl::FinishCanceledTerminal(const std::shared_ptr<Call::State>& c, const std::shared_ptr<ToolCall>& op,
                                           base::Error cause) {
  base::Error close_err = CloseCallInstance(c, cause);
  base::Error drain_err = op ? op->Drain(base::Context::Background()) : base::Error();
  FinishExecutedCall(c, std::nullopt, base::Join({cause, drain_err, close_err}), false, false);
}

}  // namespace orveldaemon::plugin::requestpool
