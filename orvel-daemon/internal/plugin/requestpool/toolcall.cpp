/*
 * Carries one tools/call over a pooled connection from start to verdict. Launch checks the
 * parameters, builds the wire request, takes the worker slot and hands the library call to a
 * runner, which may run it on this thread or in a task. Watch later gathers the response, the
 * write outcome and the drain, and the classifying functions turn them into the caller's error,
 * the drain error and the error that aborts the connection. A ToolCancellation may register its
 * send until Watch seals the call; Watch waits for a registered send before it gives the slot
 * back.
 */
#include "orvel-daemon/internal/plugin/requestpool/toolcall.h"

#include <cstdio>
#include <limits>

#include "base/json.h"
#include "base/sentinel.h"
#include "base/task.h"
#include "orvel-daemon/internal/mcp/sdk/jsonrpc.h"
#include "orvel-daemon/internal/mcp/transport/transport.h"
#include "orvel-daemon/internal/plugin/requestpool/requestpool.h"

namespace orveldaemon::plugin::requestpool {

const base::Error ErrToolCallUninitialized = base::NewSentinel("plugin request backend: tool call is nil or uninitialized");
const base::Error ErrToolCallNilResult = base::NewSentinel("plugin request backend: tools/call returned no result");
const base::Error ErrToolCallInvalidWrite =
    base::NewSentinel("plugin request backend: tools/call has an invalid physical write outcome");
const base::Error ErrMultiRoundTripUnsupported =
    base::NewSentinel("plugin request backend: MCP multi-round-trip calls are unsupported");
const base::Error ErrCancellationUninitialized =
    base::NewSentinel("plugin request backend: tool cancellation is nil or uninitialized");

namespace {

using mcp::transport::WriteOutcome;

// Prints a fixed line; the panic's own details are not passed on.
void LogPanic(const base::PanicInfo&) { std::fputs("requestpool: tool call task crashed\n", stderr); }
void GoTask(std::function<void()> fn) { base::GoRecovering(std::move(fn), LogPanic); }

// The session's tracked call behind the pool's interface.
class SessionCancellation final : public CancellationSender {
 public:
  explicit SessionCancellation(mcp::session::Cancellation c) : c_(std::move(c)) {}
  std::pair<mcp::session::CancellationSendResult, base::Error> Send(const base::Context& ctx) override {
    return c_.Send(ctx);
  }

 private:
  mcp::session::Cancellation c_;
};

// Forwards to the session's pending call, so the code below depends on the TrackedToolCall
// interface and not on the session's template type.
class SessionPending final : public TrackedToolCall {
 public:
  explicit SessionPending(mcp::session::Pending<mcp::sdk::CallToolResult> p) : p_(std::move(p)) {}
  base::Result<mcp::sdk::CallToolResult> Await(const base::Context& ctx) const override { return p_.Await(ctx); }
  base::Result<mcp::session::PhysicalWrite> AwaitWrite(const base::Context& ctx) const override {
    return p_.AwaitWrite(ctx);
  }
  base::Error Drain(const base::Context& ctx) const override { return p_.Drain(ctx); }
  bool TryAbandon() const override { return p_.TryAbandon(); }
  bool ResponseClaimed() const override { return p_.ResponseClaimed(); }
  bool StopPhysicalWrite(base::Error cause) const override { return p_.StopPhysicalWrite(std::move(cause)); }
  std::pair<std::shared_ptr<CancellationSender>, bool> TryCancel(std::string reason) const override {
    auto [c, ok] = p_.TryCancel(std::move(reason));
    if (!ok) return {nullptr, false};
    return {std::make_shared<SessionCancellation>(std::move(c)), true};
  }
  mcp::sdk::ID ID() const override { return p_.ID(); }
  const base::DoneSignal& ResponseReady() const override { return p_.ResponseReady(); }

 private:
  mcp::session::Pending<mcp::sdk::CallToolResult> p_;
};

// On an error pending stays null, but the invocation is still handed over: Launch waits for its
// end even after a failed start.
TrackedToolStart Adapt(mcp::session::TrackedStart<mcp::sdk::CallToolResult> s) {
  if (s.err) return {nullptr, std::move(s.invocation), std::move(s.err)};
  return {std::make_shared<SessionPending>(std::move(s.pending)), std::move(s.invocation), {}};
}

const std::string kReservedMeta[] = {
    "io.modelcontextprotocol/protocolVersion",    "io.modelcontextprotocol/clientInfo",
    "io.modelcontextprotocol/serverInfo",         "io.modelcontextprotocol/clientCapabilities",
    "io.modelcontextprotocol/subscriptionId",
};

// The progress token of a raw "_meta.progressToken" value.
ProgressTokenValue TokenValue(const std::string& raw) {
  // Text that does not parse counts as no token, just like null.
  auto v = base::ParseJSON(raw);
  if (!v.ok() || v->is_null()) return std::monostate{};
  return ProgressTokenValueFromJSON(*v);
}

// One of the three signs is enough, so a reply with another result_type but a non-empty
// request_state still counts.
bool MultiRoundTrip(const mcp::sdk::CallToolResult& r) {
  return r.result_type == "input_required" || r.has_input_requests || !r.request_state.empty();
}

// True when the server has answered in full: a result without an error, or an error that is just
// the server's JSON-RPC error. A drain error rules out both, and neither result nor error gives
// false.
bool CompletedToolResponse(const std::optional<mcp::sdk::CallToolResult>& result, const base::Error& call_err,
                           const base::Error& drain_err) {
  if (drain_err) return false;
  if (!result || call_err) return SoleJSONRPCError(call_err) != nullptr;
  return true;
}

// policy_err reaches the caller even when a completed response is preserved; abort_err ends the
// connection and can be withheld from the caller's error.
struct Classified {
  base::Error policy_err, abort_err;
};

Classified ClassifyToolCall(const std::optional<mcp::sdk::CallToolResult>& result, const base::Error& call_err,
                            const mcp::session::PhysicalWrite& write, const base::Error& write_err,
                            const base::Error& drain_err) {
  base::Error policy;
  // With a drain error the reply is not held against the policy: a missing result is then no fault
  // of its own, and the drain error is dealt with further down.
  if (drain_err) {
  } else if (result && MultiRoundTrip(*result)) {
    policy = ErrMultiRoundTripUnsupported;
  } else if (!call_err && !result) {
    policy = ErrToolCallNilResult;
  }
  base::Error abort_part;
  switch (write.result.Outcome) {
    case WriteOutcome::kCommitted:
      // A committed write that also reports an error contradicts itself. The error goes into both
      // parts, so the caller sees it even if the response is preserved.
      if (write_err) {
        abort_part = base::Join({ErrToolCallInvalidWrite, write_err});
        policy = base::Join({policy, ErrToolCallInvalidWrite});
      }
      break;
    case WriteOutcome::kUncertain:
      // The server's own JSON-RPC error is a proper answer and says nothing about the connection,
      // so it is left out of the abort error; a call error of another kind is joined in.
      abort_part = base::Join({CompletedToolResponse(result, call_err, drain_err) ? base::Error() : call_err, write_err,
                               mcp::transport::ErrWriteOutcomeUncertain});
      break;
    case WriteOutcome::kPreWrite:
      // Nothing was written and nothing came back, so the drain error alone does not abort.
      // Example: call_err Canceled and no write_err gives an empty verdict, while
      // ErrConnectionClosed in either of them gives an abort error.
      if (drain_err && !result) {
        if (TerminalPreWriteError({call_err, write_err})) return {{}, base::Join({call_err, write_err})};
        return {};
      }
      // Here a result exists, or the drain ended without error, although the write is reported as
      // not made. policy is left as it is, which is why ApplyToolCallOutcome has a kPreWrite
      // condition of its own.
      abort_part = base::Join({ErrToolCallInvalidWrite, write_err});
      break;
    default:
      abort_part = ErrToolCallInvalidWrite;
      policy = base::Join({policy, ErrToolCallInvalidWrite});
      break;
  }
  if (policy || abort_part) return {policy, base::Join({policy, abort_part})};
  if (drain_err) return {{}, base::Join({call_err, drain_err})};
  // A lone JSON-RPC error keeps the connection: the request was written and answered. Other call
  // errors abort it, even with a committed write and a drain without error.
  if (call_err && !SoleJSONRPCError(call_err)) return {{}, call_err};
  return {};
}

}  // namespace

// Exact, case-sensitive comparison; a key that differs in one letter is passed on to the server.
bool ReservedMetaKey(const std::string& key) {
  for (const auto& k : kReservedMeta) {
    if (k == key) return true;
  }
  return false;
}

ProgressTokenValue ProgressTokenValueFromJSON(const base::json& v) {
  if (v.is_null()) return std::monostate{};
  if (v.is_string()) return v.get<std::string>();
  // An unsigned number also passes the integer test, so it is kept out here and gets the range
  // check below before it becomes an int64.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Example: 7 becomes the int64 7, while 9223372036854775808, one above the int64 maximum,
    // stays a uint64 and so remains distinguishable from a valid integer token.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return u;
  }
  if (v.is_number_float()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>();
  return 0.0;  // objects and arrays: refused like any non-integer number
}

TrackedToolStart StartTrackedToolCall(const base::Context& ctx, const std::shared_ptr<mcp::session::Calls>& calls,
                                      ToolInvoke invoke) {
  return Adapt(mcp::session::StartTracked<mcp::sdk::CallToolResult>(ctx, calls, std::move(invoke)));
}

TrackedToolStart StartTrackedToolCallUntilPublished(const base::Context& ctx,
                                                    const std::shared_ptr<mcp::session::Calls>& calls,
                                                    ToolInvoke invoke) {
  return Adapt(mcp::session::StartTrackedUntilPublished<mcp::sdk::CallToolResult>(ctx, calls, std::move(invoke)));
}

TrackedToolStart RunTrackedToolCallUntilPublishedHere(const base::Context& ctx,
                                                      const std::shared_ptr<mcp::session::Calls>& calls,
                                                      ToolInvoke invoke, const ToolCallStarted& started) {
  // Left empty when there is nobody to tell. Otherwise it refers to started by reference, so it
  // must not be called after this function has returned.
  std::function<void(const mcp::session::TrackedStart<mcp::sdk::CallToolResult>&)> told;
  if (started) {
    told = [&started](const mcp::session::TrackedStart<mcp::sdk::CallToolResult>& s) { started(Adapt(s)); };
  }
  return Adapt(mcp::session::RunTrackedUntilPublishedHere<mcp::sdk::CallToolResult>(ctx, calls, std::move(invoke), told));
}

PendingToolCallRunner RunnerOverStarter(PendingToolCallStarter starter) {
  return [starter = std::move(starter)](const base::Context& ctx, const std::shared_ptr<mcp::session::Calls>& calls,
                                        ToolInvoke invoke, const ToolCallStarted& started) -> TrackedToolStart {
    // The request may already be under way in the starter's task when started runs below, unlike
    // with a runner that calls it before the write.
    TrackedToolStart s = starter(ctx, calls, std::move(invoke));
    if (s.err) return s;
    if (started) started(s);
    (void)s.invocation.Done().Wait(base::Context::Background());
    return s;
  };
}

// Empty errors are skipped, so callers can pass a call error and a write error without checking
// them first. One match anywhere in a chain is enough.
bool TerminalPreWriteError(std::initializer_list<base::Error> errs) {
  for (const auto& e : errs) {
    if (!e) continue;
    if (base::Is(e, mcp::sdk::ErrConnectionClosed) || base::Is(e, mcp::session::ErrIncomingRejected) ||
        base::Is(e, mcp::stdioclient::ErrClosed) || base::Is(e, ErrToolCallInvalidWrite) ||
        base::Is(e, mcp::transport::ErrWriteOutcomeUncertain)) {
      return true;
    }
  }
  return false;
}

// Follows single causes to any depth and stops at a join of two or more, so a JSON-RPC error
// joined with a drain error yields null. The pointer leads into the error's own chain and must not
// outlive it.
const mcp::sdk::WireError* SoleJSONRPCError(const base::Error& err) {
  if (!err) return nullptr;
  if (auto* w = dynamic_cast<const mcp::sdk::WireError*>(err.node())) return w;
  if (err.causes().size() == 1) return SoleJSONRPCError(err.causes()[0]);
  return nullptr;
}

bool ReusableFailedCallStart(const base::Context& ctx, const base::Error& err) {
  // Terminal signs come first: a cancelled context does not make a connection reusable if the
  // error also carries ErrConnectionClosed.
  if (TerminalPreWriteError({err})) return false;
  if (base::Is(err, mcp::session::ErrNoPhysicalCall)) return true;
  if (ctx.Done() && base::Is(err, ctx.Err())) return true;
  // A context cancelled with a custom cause may surface as that cause instead of ctx.Err(), so
  // both are tried. For a running context cause is empty and the answer is false.
  base::Error cause = ctx.Done() ? ctx.Cause() : base::Error();
  return cause && base::Is(err, cause);
}

ToolCallOutcome ApplyToolCallOutcome(const std::optional<mcp::sdk::CallToolResult>& result, base::Error call_err,
                                     const mcp::session::PhysicalWrite& write, bool preserve,
                                     const base::Error& write_err, base::Error drain_err, bool claimed) {
  Classified c = ClassifyToolCall(result, call_err, write, write_err, drain_err);
  // The caller keeps a complete, claimed answer although the connection is aborted. Example: a
  // result with an uncertain write leaves call_err empty when preserve and claimed are true; with
  // preserve false the abort error becomes call_err.
  const bool kept = preserve && claimed && CompletedToolResponse(result, call_err, drain_err);
  if (c.policy_err) {
    call_err = base::Join({call_err, c.policy_err});
    drain_err = base::Join({drain_err, c.policy_err});
  }
  if (c.abort_err && !kept) {
    if (!call_err) {
      call_err = c.abort_err;
    } else if (TerminalPreWriteError({c.abort_err}) && !TerminalPreWriteError({call_err}) &&
               (preserve || (write.result.Outcome == WriteOutcome::kPreWrite &&
                             base::Is(c.abort_err, ErrToolCallInvalidWrite)))) {
      call_err = base::Join({call_err, c.abort_err});
    }
  }
  // Even when the caller's answer is preserved, Drain reports why the connection was aborted.
  if (!drain_err) drain_err = c.abort_err;
  return {call_err, drain_err, c.abort_err};
}

// --- ToolCall ---

base::Result<std::shared_ptr<ToolCall>> Connection::StartCallTool(const base::Context& ctx,
                                                                  const ToolCallParams& params) {
  return ToolCall::Start(shared_from_this(), ctx, params, StartTrackedToolCall, false, nullptr);
}

base::Result<std::shared_ptr<ToolCall>> ToolCall::Start(const std::shared_ptr<Connection>& conn,
                                                        const base::Context& ctx, const ToolCallParams& params,
                                                        const PendingToolCallStarter& starter, bool preserve,
                                                        const Publish& publish, bool owned_watch,
                                                        std::function<void()> returned) {
  // The starter's call goes on in its own task: the start is taken up as
  // the starter returns it.
  PendingToolCallRunner runner = [&starter](const base::Context& c, const std::shared_ptr<mcp::session::Calls>& calls,
                                            ToolInvoke invoke, const ToolCallStarted&) {
    return starter(c, calls, std::move(invoke));
  };
  auto call = Launch(conn, ctx, params, runner, preserve, publish, std::move(returned), nullptr);
  // Launch has published the call by now. With owned_watch the caller must start the watch, since
  // on a successful start Watch is what gives the worker slot back and stores the outcome.
  if (call.ok() && !owned_watch) (*call)->StartWatch();
  return call;
}

// Leaves the watch unstarted on success, so the caller must follow with RunWatchIfReady or
// StartWatch.
base::Result<std::shared_ptr<ToolCall>> ToolCall::Run(const std::shared_ptr<Connection>& conn, const base::Context& ctx,
                                                      const ToolCallParams& params, const PendingToolCallRunner& runner,
                                                      bool preserve, const Publish& publish,
                                                      const std::function<void(const std::shared_ptr<ToolCall>&)>& started) {
  return Launch(conn, ctx, params, runner, preserve, publish, nullptr, started);
}

base::Result<std::shared_ptr<ToolCall>> ToolCall::Launch(
    const std::shared_ptr<Connection>& conn, const base::Context& ctx, const ToolCallParams& params,
    const PendingToolCallRunner& runner, bool preserve, const Publish& publish, std::function<void()> returned,
    const std::function<void(const std::shared_ptr<ToolCall>&)>& started) {
  bool published = false;
  // Ensures a single publish on whichever path gets there first: a failed check, take_up or a
  // failed start.
  auto publish_once = [&](std::shared_ptr<ToolCall> c) {
    if (published) return;
    published = true;
    if (publish) publish(std::move(c));
  };
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<ToolCall>> {
    publish_once(nullptr);
    return err;
  };
  // These checks come before StartWorker, so a failure here has no slot to give back.
  if (!conn || !conn->Initialized()) return fail(ErrConnectionUninitialized);
  if (base::Error err = ctx.Err()) return fail(err);
  if (params.input_responses || !params.request_state.empty()) return fail(ErrMultiRoundTripUnsupported);

  mcp::sdk::CallToolParams wire;
  wire.name = params.name;
  wire.arguments = params.arguments;
  ProgressTokenValue token;
  std::string meta;
  // Keys are escaped, values are pasted as raw JSON. Example: a with 1 and progressToken with "p"
  // give {"a":1,"progressToken":"p"}. If no key is left after the reserved ones are dropped,
  // wire.meta stays unset.
  for (const auto& [k, v] : params.meta) {
    if (ReservedMetaKey(k)) continue;
    if (k == "progressToken") token = TokenValue(v);
    meta += meta.empty() ? "{" : ",";
    meta += base::MarshalJSON(base::json(k), {.escape_html = false});
    meta += ':';
    meta += v;
  }
  if (!meta.empty()) wire.meta = meta + "}";

  // The slot is held from here on, so each later path must end in FinishPublished: the error
  // branch below, or Watch.
  auto worker = conn->StartWorker(token);
  if (!worker.ok()) return fail(worker.error());

  auto session = conn->process()->Session();
  ToolInvoke invoke = [session, wire = std::move(wire),
                       returned = std::move(returned)](const base::Context& c) -> base::Result<mcp::sdk::CallToolResult> {
    // A destructor runs the callback on both returns below and also if CallTool throws. The
    // callback must not throw itself, as destructors are noexcept by default.
    struct OnReturn {
      const std::function<void()>& fn;
      ~OnReturn() {
        if (fn) fn();
      }
    } on_return{returned};
    if (!session) return mcp::sdk::ErrConnectionClosed;
    return session->CallTool(c, wire);
  };
  std::shared_ptr<ToolCall> call;
  auto take_up = [&](const TrackedToolStart& s) {
    // Runs twice with a runner that reports its start: first through started, then at the end of
    // Launch, where it does nothing more. With Start the later run does the work.
    if (call) return;
    // The constructor is private, so make_shared cannot be used. The shared_ptr must own the
    // object before publishing, because StartWatch and TryCancel use shared_from_this.
    call.reset(new ToolCall());
    call->pending_ = s.pending;
    call->invocation_ = s.invocation;
    call->worker_ = *worker;
    call->conn_ = conn;
    call->preserve_ = preserve;
    // The fields are set first, since publish or started may use the call immediately, for example
    // to cancel it.
    publish_once(call);
    if (started) started(call);
  };
  TrackedToolStart outcome = runner(ctx, conn->process()->Calls(), std::move(invoke), take_up);
  if (outcome.err) {
    // Publishing comes before the wait, so whoever waits for the call is not held up by an
    // invocation that is still returning.
    publish_once(nullptr);
    (void)outcome.invocation.Done().Wait(base::Context::Background());
    // Giving the slot back: the incoming policy's verdict joins the error.
    base::Error result = outcome.err, verdict;
    (*worker)->FinishPublished(nullptr, [&](base::Error v) { verdict = std::move(v); });
    if (verdict) result = base::Join({outcome.err, verdict});
    // A verdict from the incoming policy aborts even if the start error alone would leave the
    // connection reusable.
    if (verdict || !ReusableFailedCallStart(ctx, outcome.err)) conn->Abort(result);
    return result;
  }
  take_up(outcome);
  return call;
}

void ToolCall::StartWatch() {
  // The exchange lets one of StartWatch and RunWatchIfReady win; a second Watch would finish the
  // worker twice.
  if (watch_started_.exchange(true)) return;
  auto self = shared_from_this();
  GoTask([self] { self->Watch(); });
}

// False means the watch is still unstarted, and a caller that owns it has to try again or call
// StartWatch.
bool ToolCall::RunWatchIfReady() {
  if (watch_started_.load()) return true;
  if (!invocation_.Done().Fired()) return false;
  // The write's outcome without waiting: a context that has ended.
  static const base::Context ended = [] {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    return ctx;
  }();
  if (!pending_->AwaitWrite(ended).ok()) return false;
  // Another thread may have started the watch since the load above, so the claim is made by the
  // exchange.
  if (watch_started_.exchange(true)) return true;
  Watch();
  return true;
}

void ToolCall::Watch() {
  // One shared Background: a copy per call bumps a count that every
  // thread of the process shares.
  static const base::Context kBg = base::Context::Background();
  const base::Context& bg = kBg;
  auto awaited = pending_->Await(bg);
  
  auto write = pending_->AwaitWrite(bg);
  base::Error drain_err = pending_->Drain(bg);
  (void)invocation_.Done().Wait(bg);

  std::optional<mcp::sdk::CallToolResult> result;
  base::Error call_err;
  if (awaited.ok()) {
    result = std::move(*awaited);
    // A result followed by a drain error is not a completed call: Await will return the error, and
    // the response cannot be preserved.
    if (drain_err) call_err = drain_err;
  } else {
    call_err = awaited.error();
  }
  const bool claimed = pending_->ResponseClaimed();
  mcp::session::PhysicalWrite pw = write.ok() ? *write : mcp::session::PhysicalWrite{};
  base::Error write_err = write.ok() ? base::Error() : write.error();
  ToolCallOutcome out = ApplyToolCallOutcome(result, call_err, pw, preserve_, write_err, drain_err, claimed);

  // Sealing comes before the abort: later sends are refused with this error, while one that has
  // registered is returned and waited for below.
  std::shared_ptr<ToolCancellation> cancellation = SealCancellation(out.abort_err);
  std::shared_ptr<Connection> conn = conn_.lock();
  // Aborting before done_ fires means that whoever sees the call finished cannot take the
  // connection for a usable one. If the connection object is gone there is nothing to abort.
  if (out.abort_err && conn) conn->Abort(out.abort_err);
  if (cancellation) {
    (void)cancellation->Done().Wait(bg);
    // A failed notice makes the outcome an error even for a preserved answer, because the
    // connection went down with it.
    if (base::Error t = cancellation->TerminalErr()) {
      out.call_err = base::Join({out.call_err, t});
      out.drain_err = base::Join({out.drain_err, t});
    }
  }
  // The outcome is stored inside this callback because Await and Drain read it without a lock once
  // done_ has fired; the policy's verdict has to be joined in before that.
  worker_->FinishPublished(&done_, [&](base::Error verdict) {
    if (verdict) {
      if (conn) conn->Abort(verdict);
      out.call_err = base::Join({out.call_err, verdict});
      out.drain_err = base::Join({out.drain_err, verdict});
    }
    result_ = std::move(result);
    err_ = out.call_err;
    drain_err_ = out.drain_err;
  });
}

base::Result<mcp::sdk::CallToolResult> ToolCall::Await(const base::Context& ctx) const {
  // A finished call is checked first, so its outcome is returned even when ctx has already ended.
  if (done_.IsFired() || !done_.Wait(ctx)) {
    // An error hides a result that is also there. The result is returned as a copy, so Await can
    // be called repeatedly.
    if (err_) return err_;
    if (!result_) return ErrToolCallNilResult;
    return *result_;
  }
  return ctx.Err();
}

base::Error ToolCall::Drain(const base::Context& ctx) const {
  if (done_.IsFired() || !done_.Wait(ctx)) return drain_err_;
  return ctx.Err();
}

std::pair<std::shared_ptr<ToolCancellation>, bool> ToolCall::TryCancel(std::string reason) {
  auto [delegate, ok] = pending_->TryCancel(std::move(reason));
  if (!ok) return {nullptr, false};
  // The cancellation keeps the call alive, but the call does not know of it until Send registers
  // it.
  return {std::make_shared<ToolCancellation>(shared_from_this(), std::move(delegate)), true};
}

std::pair<base::Error, bool> ToolCall::BeginCancellationSend(const std::shared_ptr<ToolCancellation>& c) {
  std::lock_guard<std::mutex> lock(cancel_mu_);
  // The error may be empty: after a call that ended without an abort, a late Send reports no error
  // and an empty result.
  if (sealed_) return {late_cancel_err_, false};
  cancellation_ = c;
  return {{}, true};
}

std::shared_ptr<ToolCancellation> ToolCall::SealCancellation(base::Error late_err) {
  std::lock_guard<std::mutex> lock(cancel_mu_);
  sealed_ = true;
  late_cancel_err_ = std::move(late_err);
  // Taking the pointer out also breaks the ownership cycle between the call and its registered
  // cancellation.
  return std::exchange(cancellation_, nullptr);
}

// --- ToolCancellation ---

std::pair<mcp::session::CancellationSendResult, base::Error> ToolCancellation::Send(const base::Context& ctx) {
  if (!call_ || !delegate_) return {{}, ErrCancellationUninitialized};
  // Later callers share the first send. Their own ctx limits how long they wait, not the send
  // itself.
  std::call_once(once_, [&] {
    auto [err, begun] = call_->BeginCancellationSend(shared_from_this());
    if (!begun) {
      Refuse(err);
      return;
    }
    auto self = shared_from_this();
    // The task holds the cancellation, and through it the call, so a caller whose ctx ends can
    // leave while the send goes on.
    GoTask([self, ctx] { self->Run(ctx); });
  });
  if (!done_.IsFired() && base::WaitAny(ctx, {done_}) < 0) return {{}, ctx.Err()};
  std::lock_guard<std::mutex> lock(mu_);
  return {result_, err_};
}

void ToolCancellation::Refuse(base::Error err) {
  {
    // The lock is released before the signal fires, so a woken Send can take mu_ without waiting
    // for this thread.
    std::lock_guard<std::mutex> lock(mu_);
    err_ = std::move(err);
  }
  done_.Fire();
}

void ToolCancellation::Run(const base::Context& ctx) {
  // The session keeps the context of its first send; the wait for its end
  // has no limit, so a late end is still classified.
  (void)delegate_->Send(ctx);
  auto [result, err] = delegate_->Send(base::Context::Background());
  base::Error terminal = ClassifyToolCancellation(result, err);
  {
    std::lock_guard<std::mutex> lock(mu_);
    result_ = result;
    err_ = err;
    terminal_err_ = terminal;
  }
  // Abort and terminal_err_ both come before done_ fires, since Watch wakes on it and then reads
  // TerminalErr.
  if (terminal) {
    if (auto conn = call_->conn_.lock()) conn->Abort(terminal);
  }
  done_.Fire();
}

base::Error ToolCancellation::TerminalErr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return terminal_err_;
}

base::Error ClassifyToolCancellation(const mcp::session::CancellationSendResult& result, const base::Error& err) {
  const base::Error& werr = result.write.Err;
  if (!result.attempted) {
    // An ended context before an attempt leaves the connection untouched. The comparison is by ==,
    // not by a search with base::Is, so a join of Canceled and another error is returned as
    // terminal.
    if (!err || err == base::Canceled || err == base::DeadlineExceeded) return {};
    return err;
  }
  switch (result.write.Outcome) {
    case WriteOutcome::kPreWrite:
      // No part of the notice was written, so an error counts just when it shows the connection
      // itself to be gone or unknown.
      if (TerminalPreWriteError({err, werr})) return base::Join({err, werr});
      return {};
    case WriteOutcome::kCommitted:
      if (err) return base::Join({ErrToolCallInvalidWrite, err});
      return {};
    case WriteOutcome::kUncertain:
      // Terminal even with both errors empty, as the state of the stream is unknown after such a
      // write.
      return base::Join({err, werr, mcp::transport::ErrWriteOutcomeUncertain});
    default:
      return ErrToolCallInvalidWrite;
  }
}

}  // namespace orveldaemon::plugin::requestpool
