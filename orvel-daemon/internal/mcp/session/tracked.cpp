/*
 * Runs an invocation that makes one outgoing request and tracks it from registration through write
 * and answer to its end. Start uses a separate task, RunHere the caller's thread; the middleware
 * binds method, session and next handler to the CallState, BeginPhysicalCall registers the request
 * and FinishPhysicalWrite records its outcome. An atomic claim decides whether answer,
 * cancellation, abandonment or local end settles the call, and one-shot signals wake waiters on
 * the handles. Bind has to precede BeginPhysicalCall, or the start is refused. A cancellation
 * waits for the write's outcome before sending its notice.
 */
#include "orvel-daemon/internal/mcp/session/tracked.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "base/jsontoken.h"
#include "base/panic.h"
#include "base/sentinel.h"
#include "base/spin.h"
#include "base/text.h"
#include "orvel-daemon/internal/mcp/sdk/value.h"

namespace orveldaemon::mcp::session {

// Joined with the invocation's own error in Complete, when the invocation returned before its
// start was resolved.
const base::Error ErrNoPhysicalCall = base::NewSentinel("mcp session: pending invocation made no physical call");
// Reported both by a second Bind and by a second BeginPhysicalCall on a call that has started.
const base::Error ErrMultiplePhysicalCalls =
    base::NewSentinel("mcp session: pending invocation made multiple physical calls");
const base::Error ErrPendingCanceled = base::NewSentinel("mcp session: pending call canceled");
const base::Error ErrPendingAbandoned = base::NewSentinel("mcp session: pending call abandoned");
// Drain's result when the invocation ended without an error and yet no answer was seen.
const base::Error ErrCompletedWithoutResponse =
    base::NewSentinel("mcp session: pending invocation completed without a response");
// Stands in as the cause when the transport reports a write that was not committed but gives no
// error with it.
const base::Error ErrNotCommitted = base::NewSentinel("mcp session: physical call was not committed");
// Covers a handler chain that returned without a recorded write, and a session that was gone
// before the notice could be sent.
const base::Error ErrCancellationNotWritten =
    base::NewSentinel("mcp session: cancellation middleware did not write a notification");
const base::Error ErrCancellationBadMessage =
    base::NewSentinel("mcp session: cancellation must write notifications/cancelled");

namespace {

const base::Error kPendingNil = base::NewSentinel("mcp session: pending is nil");
const base::Error kPendingCallsNil = base::NewSentinel("mcp session: pending calls is nil");
const base::Error kPendingInvokeNil = base::NewSentinel("mcp session: pending invocation is nil");
const base::Error kPendingMiddleware = base::NewSentinel("mcp session: pending middleware did not bind the invocation");
const base::Error kPendingWrongTransport = base::NewSentinel("mcp session: pending invocation used a different transport");
const base::Error kNilNextHandler = base::NewSentinel("mcp session: pending middleware has a nil next handler");
const base::Error kNilSession = base::NewSentinel("mcp session: pending invocation has a nil SDK session");
const base::Error kCancellationNil = base::NewSentinel("mcp session: cancellation is nil");
const base::Error kCancellationNotCommitted = base::NewSentinel("mcp session: cancellation was not committed");

constexpr std::string_view kCancelledMethod = "notifications/cancelled";

// Stands for the end of an empty handle, so that waiting on one returns at once. The signal is
// allocated once and never deleted, which keeps the returned reference valid even during static
// destruction.
const base::DoneSignal& FiredSignal() {
  static const base::DoneSignal* fired = [] {
    auto* s = new base::DoneSignal();
    s->Fire();
    return s;
  }();
  return *fired;
}

// Waits for a signal or the context: nil once fired, else ctx's error.
base::Error WaitSignal(const base::Context& ctx, const base::DoneSignal& signal) {
  // Looked at before the context, so that a signal that has fired wins over a context that has
  // ended. The second look after the wait settles a tie the same way.
  if (signal.Fired()) return {};
  if (signal.Wait(ctx) && !signal.Fired()) return ctx.Err();
  return {};
}

// The "requestId" of a cancellation notice's parameters, or the decode
// failure.
base::Result<sdk::Value> CancelledRequestID(const sdk::Request& note) {
  // Absent params are parsed as JSON null, so they fail the object check below instead of failing
  // to parse. An object without requestId yields a null value and no error; CancellationIDMatches
  // then refuses it.
  BASE_TRY(sdk::Value params, sdk::Value::Parse(note.params.empty() ? "null" : note.params));
  if (!params.is_object()) return base::NewError("notifications/cancelled params are not an object");
  const sdk::Value* id = params.Find("requestId");
  return id ? *id : sdk::Value();
}

// Compares by JSON type as well as by value: a request with the integer ID 7 is matched by 7 but
// not by "7", and a string ID is matched by a string alone. An invalid expected ID matches
// nothing, so a call that has no ID yet cannot be taken for the target.
bool CancellationIDMatches(const sdk::Value& raw, const sdk::ID& expected) {
  if (!expected.IsValid() || raw.is_null()) return false;
  if (const int64_t* n = expected.AsInt64()) {
    if (!raw.is_number()) return false;
    std::optional<int64_t> got = base::jsontoken::ParseInt64(raw.text());
    return got && *got == *n;
  }
  if (const std::string* s = expected.AsString()) return raw.is_string() && raw.text() == *s;
  return false;
}

// Null for a response or for a request that carries a valid ID. The pointer leads into msg and
// lives no longer than it.
const sdk::Request* AsNotification(const sdk::Message& msg) {
  const auto* req = std::get_if<sdk::Request>(&msg);
  return req && !req->id.IsValid() ? req : nullptr;
}

// String IDs are written as JSON strings, quotes and escapes included; other IDs go in as their
// bare text, so the notice keeps the type that the request was sent with.
void AppendID(std::string& out, const sdk::ID& id) {
  if (const std::string* s = id.AsString()) {
    base::jsontoken::AppendString(out, *s);
  } else {
    out += id.Text();
  }
}

// Who settled the call. The claim leaves kClaimOpen at most once, and the first mover wins: if an
// answer has set it to 1, a later TryCancel or TryAbandon finds it no longer 0 and returns false.
enum Claim : uint32_t { kClaimOpen = 0, kClaimResponse = 1, kClaimCancel = 2, kClaimAbandon = 3, kClaimLocalDone = 4 };

}  // namespace

// The record of one tracked call, shared by the invoking task, the
// middleware, the tracking connection's writer and reader, the handles and
// a cancellation's sending task.
class CallState final : public TrackedCall, public std::enable_shared_from_this<CallState> {
 public:
  // The logical context is cut off from the caller's cancellation, so the invocation is ended
  // through cancel_logical_ instead. The physical context follows the caller unless
  // until_published is set; then the caller's end can refuse the start but no longer stops the
  // write of a registered request.
  CallState(std::shared_ptr<Calls> calls, const base::Context& caller, bool until_published)
      : calls_(std::move(calls)), publication_ctx_(caller), preserve_claimed_response_(until_published) {
    std::tie(logical_ctx_, cancel_logical_) = base::WithCancelCause(base::WithoutCancel(caller));
    std::tie(physical_ctx_, cancel_physical_) =
        base::WithCancelCause(until_published ? base::WithoutCancel(caller) : caller);
  }

  // TrackedCall
  bool ShouldSuppressAutoCancellation(const sdk::Message& msg) override;
  base::Error BeginPhysicalCall(Calls& calls, const sdk::Message& msg) override;
  base::Context PhysicalContext() override { return physical_ctx_; }
  bool FinishPhysicalWrite(const transport::WriteResult& result) override;
  // The arrival is recorded even when the claim is lost. If a cancellation claimed the call first,
  // the claim stays kClaimCancel, and Drain and a pending notice still learn from the flag that
  // the server has answered.
  void ClaimByResponse() override {
    MoveClaim(kClaimResponse);
    response_arrived_.store(true);
  }
  void ObserveResponse() override;
  void ResponseHandedOver() override { answered_or_done_.Fire(); }

  base::Error Bind(const std::string& method, const sdk::OutgoingRequest& req, const sdk::MethodHandler& next);
  void RejectBeforeStart(base::Error err);
  base::Error FailPhysicalStart(base::Error err);
  base::Error AwaitStart(const base::Context& caller);
  void Complete(base::Error call_err);
  // Ends the call after its invocation crashed with what.
  void CompleteCrashed(const std::string& what);
  // The context the invocation runs under: the logical one, naming this call.
  base::Context InvokeContext() {
    return base::WithValue(logical_ctx_, kPendingCallContextKey, std::shared_ptr<TrackedCall>(shared_from_this()));
  }
  // Runs the invocation under invoke_ctx and ends the call with its outcome.
  void Invoke(const std::function<base::Error(const base::Context&)>& invoke, const base::Context& invoke_ctx) {
    // The cause has to be restored before Complete, which cancels the logical context itself:
    // after that a Canceled error could no longer be told from one that had an earlier, more
    // telling cause.
    base::Error err = RestoreLogicalCause(invoke(invoke_ctx));
    RemoveStartWatch();
    Complete(err);
  }
  base::Error RestoreLogicalCause(base::Error err) const;
  void RemoveStartWatch();
  void InstallStartWatch();
  // Waits for done_: nil once fired, else ctx's error.
  base::Error WaitDone(const base::Context& ctx);

  // True for the one caller that moved the claim off kClaimOpen. A failed exchange leaves the
  // claim as it was.
  bool MoveClaim(uint32_t to) {
    uint32_t open = kClaimOpen;
    return claim_.compare_exchange_strong(open, to);
  }
  uint32_t claim() const { return claim_.load(); }
  bool response_arrived() const { return response_arrived_.load(); }

  const std::shared_ptr<Calls> calls_;
  // The caller's own context, kept to refuse a start after the caller has ended, even when the
  // physical context is detached from it.
  const base::Context publication_ctx_;
  base::Context logical_ctx_ = base::Context::Background();
  base::Context physical_ctx_ = base::Context::Background();
  base::CancelCauseFunc cancel_logical_, cancel_physical_;
  // Lets an answer that already holds the claim outlive a write that is reported as not committed;
  // see FinishPhysicalWrite.
  const bool preserve_claimed_response_;
  base::DoneSignal start_ready_, write_ready_, response_ready_, done_;
  // Fired once the answer has been handed to the library or the call is
  // done. The end follows the answer by moments (the invoking task wakes,
  // decodes it and returns), so a waiter for the end that slept is woken by
  // the reader right after the invoking task and looks for the end from
  // there, rather than being woken by the invoking task only once it is
  // done.
  base::DoneSignal answered_or_done_;

  // Guards the start, write and binding state below, and on_started_. The claim and the arrival
  // flag are atomics, so they can be read without it.
  std::mutex mu_;
  // Set once, together with start_ready_, whether the start succeeded or not. Once it is set,
  // started_ and start_err_ keep their values.
  bool start_resolved_ = false;
  bool started_ = false;
  base::Error start_err_;
  sdk::ID id_;
  PhysicalWrite write_;
  bool write_set_ = false;
  bool bound_ = false;
  std::string method_;
  // Weak, so that a tracked call does not keep its session alive; a cancellation has to lock it
  // and cope with its being gone.
  std::weak_ptr<sdk::ClientSession> session_;
  sdk::MethodHandler next_;
  // Set when the start is refused, the write is not committed or a second physical call is made.
  // From then on an automatic cancellation notice naming auto_cancel_id_ is suppressed.
  bool suppress_auto_ = false;
  sdk::ID auto_cancel_id_;
  bool response_seen_ = false;
  // The call's error; written before done_ fires.
  base::Error err_;

  // A call run on its caller's thread: told there once the request is
  // registered, before it is written.
  std::function<void()> on_started_;

  // Separate from mu_, which the watch's callback takes through RejectBeforeStart.
  std::mutex watch_mu_;
  std::unique_ptr<base::CancelHook> start_watch_;

 private:
  std::atomic<uint32_t> claim_{kClaimOpen};
  std::atomic<bool> response_arrived_{false};
};

// Anything that is not a well-formed cancellation notice for this call's recorded ID is let
// through, including one whose params do not decode.
bool CallState::ShouldSuppressAutoCancellation(const sdk::Message& msg) {
  const sdk::Request* note = AsNotification(msg);
  if (!note || note->method != kCancelledMethod) return false;
  auto id = CancelledRequestID(*note);
  if (!id.ok()) return false;
  std::lock_guard lock(mu_);
  return suppress_auto_ && CancellationIDMatches(*id, auto_cancel_id_);
}

// For a failure met while the request is being begun. Unlike RejectBeforeStart it cancels both
// contexts even if the start was resolved already, and it hands the error back for the connection
// to return.
base::Error CallState::FailPhysicalStart(base::Error err) {
  if (!err) err = base::Canceled;
  {
    std::lock_guard lock(mu_);
    if (!start_resolved_) {
      start_resolved_ = true;
      start_err_ = err;
      suppress_auto_ = true;
      start_ready_.Fire();
    }
  }
  cancel_physical_(err);
  cancel_logical_(err);
  return err;
}

// For refusals that may race with the start, such as the caller's end. If the start was resolved
// first, this does nothing, so a late watch cannot cancel a call that has already been registered.
void CallState::RejectBeforeStart(base::Error err) {
  if (!err) err = base::Canceled;
  {
    std::lock_guard lock(mu_);
    if (start_resolved_) return;
    start_resolved_ = true;
    start_err_ = err;
    suppress_auto_ = true;
    start_ready_.Fire();
  }
  // Cancelled after mu_ is released, so that whatever the cancellation sets off does not run under
  // the lock.
  cancel_physical_(err);
  cancel_logical_(err);
}

base::Error CallState::Bind(const std::string& method, const sdk::OutgoingRequest& req,
                            const sdk::MethodHandler& next) {
  base::Error refusal;
  if (!next) {
    refusal = kNilNextHandler;
  } else if (!req.session) {
    refusal = kNilSession;
  }
  // Resolves the start here, because the request will not reach the connection: AwaitStart would
  // otherwise learn of it only when the invocation ends.
  if (refusal) {
    RejectBeforeStart(refusal);
    return refusal;
  }
  std::lock_guard lock(mu_);
  // A second pass through the middleware is refused before it can replace the method, session and
  // handler saved from the first.
  if (bound_) return ErrMultiplePhysicalCalls;
  bound_ = true;
  method_ = method;
  session_ = req.session;
  next_ = next;
  return {};
}

base::Error CallState::BeginPhysicalCall(Calls& calls, const sdk::Message& msg) {
  const auto* req = std::get_if<sdk::Request>(&msg);
  if (!req || !req->id.IsValid()) return FailPhysicalStart(ErrPendingRequiresCall);
  std::unique_lock lock(mu_);
  // Recorded ahead of the checks, so that a refused request's ID is known too and an automatic
  // cancellation for it can be suppressed.
  auto_cancel_id_ = req->id;
  // The start can be resolved by now for two reasons. A call that has started is making a second
  // request: the logical context is cancelled and the invocation ends with
  // ErrMultiplePhysicalCalls. Otherwise the start was rejected earlier, for instance by the
  // caller's end, and that error is returned.
  if (start_resolved_) {
    if (started_) {
      suppress_auto_ = true;
      lock.unlock();
      cancel_logical_(ErrMultiplePhysicalCalls);
      return ErrMultiplePhysicalCalls;
    }
    return start_err_;
  }
  base::Error refusal;
  if (&calls != calls_.get()) {
    refusal = kPendingWrongTransport;
  } else if (!bound_) {
    refusal = kPendingMiddleware;
  } else if (req->method != method_) {
    refusal = base::NewError(
        fmt::format("mcp session: pending method changed from {} to {}", base::Quote(method_), base::Quote(req->method)));
  } else if (publication_ctx_.Done()) {
    refusal = publication_ctx_.Cause();
  } else if (physical_ctx_.Done()) {
    refusal = physical_ctx_.Cause();
  } else if (auto added = calls.Add(req->id, shared_from_this()); !added.ok()) {
    refusal = added.error();
  }
  if (refusal) {
    lock.unlock();
    return FailPhysicalStart(refusal);
  }
  id_ = req->id;
  start_resolved_ = true;
  started_ = true;
  start_ready_.Fire();
  // Moved out under the lock, so it runs at most once, and called after the unlock, because the
  // callback receives this call and may use handle methods that take mu_, such as ID.
  std::function<void()> on_started = std::move(on_started_);
  lock.unlock();
  if (on_started) on_started();
  return {};
}

// Records the first outcome reported. Returns true when the answer had already claimed the call
// and is to be preserved. Example: with until_published set, the answer arrives while the writer
// is still busy and the write then ends as uncertain; the claim is kClaimResponse, the logical
// context is left running, and the invocation can still take the answer.
bool CallState::FinishPhysicalWrite(const transport::WriteResult& result) {
  const bool committed = result.Outcome == transport::WriteOutcomeCommitted;
  bool preserve;
  sdk::ID id;
  {
    std::lock_guard lock(mu_);
    if (!write_set_) {
      write_ = PhysicalWrite{id_, result};
      write_set_ = true;
      // A write that was not committed closes the claim if it is still open, so later attempts to
      // cancel or abandon fail. Where an answer or a cancellation holds the claim, MoveClaim
      // changes nothing.
      if (!committed) {
        suppress_auto_ = true;
        MoveClaim(kClaimLocalDone);
      }
      write_ready_.Fire();
    }
    preserve = claim() == kClaimResponse && preserve_claimed_response_;
    id = id_;
  }
  if (!committed) {
    calls_->Remove(id, this);
    base::Error cause = result.Err;
    if (!cause) {
      cause = ErrNotCommitted;
    } else if (base::Is(cause, base::Canceled) || base::Is(cause, base::DeadlineExceeded)) {
      // Say who stopped the write, when something did.
      base::Error why = physical_ctx_.Cause();
      // Example: TryAbandon cancels the physical context and the write fails with Canceled; the
      // cause becomes Canceled joined with ErrPendingAbandoned, and base::Is can find either.
      if (why && why != base::Canceled && why != base::DeadlineExceeded) cause = base::Join({cause, why});
    }
    if (!preserve) cancel_logical_(cause);
  }
  return preserve;
}

// May be called again for the same call: the claim moves once, and response_seen_ keeps
// response_ready_ from being fired twice.
void CallState::ObserveResponse() {
  ClaimByResponse();
  std::lock_guard lock(mu_);
  if (response_seen_) return;
  response_seen_ = true;
  response_ready_.Fire();
}

base::Error CallState::WaitDone(const base::Context& ctx) {
  // A wait that begins while the request is still being written looks for
  // the write first, so that its look for the answer before it sleeps
  // (base/spin.h) covers the round trip from the write on, as the wait of
  // the invoking task does, rather than running out during the write.
  if (!write_ready_.Fired()) base::SpinFor([&] { return write_ready_.Fired() || done_.Fired() || ctx.Done(); });
  // The first wait can end with the answer handed over while the invocation is still finishing, so
  // the wait on done_ must follow. If the context ends just as done_ fires, the end of the call
  // wins.
  if (!done_.Fired() && WaitSignal(ctx, answered_or_done_) && !done_.Fired()) return ctx.Err();
  return WaitSignal(ctx, done_);
}

// The caller's end and the start can race. RejectBeforeStart settles it under mu_: either it
// refuses the start, or the start was resolved first. In both cases start_ready_ fires, so the
// unbounded second wait is short, and a call that was registered in time is returned as started
// although its caller has ended.
base::Error CallState::AwaitStart(const base::Context& caller) {
  if (!start_ready_.Fired() && start_ready_.Wait(caller)) {
    RejectBeforeStart(caller.Cause());
    (void)start_ready_.Wait(base::Context::Background());
  }
  std::lock_guard lock(mu_);
  return started_ ? base::Error() : start_err_;
}

// Reached when the invocation returns or has crashed. It releases both contexts, resolves a start
// that was never made, so that no one stays blocked in AwaitStart, and closes the claim if nothing
// else took it.
void CallState::Complete(base::Error call_err) {
  cancel_physical_(base::Error());
  cancel_logical_(base::Error());
  bool started;
  sdk::ID id;
  {
    std::lock_guard lock(mu_);
    if (!start_resolved_) {
      start_resolved_ = true;
      start_err_ = base::Join({ErrNoPhysicalCall, call_err});
      start_ready_.Fire();
    }
    MoveClaim(kClaimLocalDone);
    started = started_;
    id = id_;
    // Stored before done_ fires, which is what lets AwaitError and Drain read err_ without the
    // lock after their wait.
    err_ = call_err;
    done_.Fire();
  }
  // Not again once the answer was handed over: firing it again would still
  // wake the waiter's condition, on this task's way back to the pool.
  if (!answered_or_done_.Fired()) answered_or_done_.Fire();
  if (started) calls_->Remove(id, this);
}

void CallState::CompleteCrashed(const std::string& what) {
  base::Error err = base::NewError("mcp session: pending invocation crashed: " + what);
  bool writing;
  {
    std::lock_guard lock(mu_);
    // Read under the lock and acted on after it, because FinishPhysicalWrite takes mu_ itself.
    writing = started_ && !write_set_;
  }
  // A crash between the request's registration and the end of its write:
  // what reached the server is unknown.
  if (writing) {
    (void)FinishPhysicalWrite(
        {transport::WriteOutcomeUncertain, base::Join({transport::ErrWriteOutcomeUncertain, err})});
  }
  RemoveStartWatch();
  Complete(err);
}

// Replaces a bare cancellation by the reason for it. Example: a second physical call cancels the
// logical context with ErrMultiplePhysicalCalls, the invocation returns Canceled, and the call
// ends with ErrMultiplePhysicalCalls. Other errors pass unchanged, as does Canceled when the
// context's cause says no more than that.
base::Error CallState::RestoreLogicalCause(base::Error err) const {
  if (!err || !logical_ctx_.Done() || !base::Is(err, base::Canceled)) return err;
  base::Error cause = logical_ctx_.Cause();
  return cause && cause != base::Canceled ? cause : err;
}

void CallState::InstallStartWatch() {
  base::Context caller = publication_ctx_;
  if (!caller.CanEnd()) return;  // nothing can end it: nothing to watch
  // Weak, because the state owns the hook: a strong reference in the callback would form a cycle
  // and keep the state alive.
  std::weak_ptr<CallState> weak = weak_from_this();
  std::unique_ptr<base::CancelHook> hook(new base::CancelHook(caller.OnCancel([weak, caller] {
    if (auto self = weak.lock()) self->RejectBeforeStart(caller.Cause());
  })));
  std::lock_guard lock(watch_mu_);
  start_watch_ = std::move(hook);
}

void CallState::RemoveStartWatch() {
  std::unique_ptr<base::CancelHook> hook;
  {
    std::lock_guard lock(watch_mu_);
    hook = std::move(start_watch_);
  }
  // Destroyed outside the lock: it waits for a watch running elsewhere.
}

namespace internal {

namespace {

// Why a call cannot start at all, before anything of it exists.
base::Error StartRefusal(const base::Context& ctx, const std::shared_ptr<Calls>& calls,
                         const std::function<base::Error(const base::Context&)>& invoke) {
  // Null arguments are reported ahead of an ended context, and all three before a CallState is
  // built, whose constructor would take over calls.
  if (!calls) return kPendingCallsNil;
  if (!invoke) return kPendingInvokeNil;
  if (ctx.Done()) return ctx.Err();
  return {};
}

// A new call's state with its invocation, whose end fires done; or its
// refusal, with the invocation already ended.
StartOutcome Open(const base::Context& ctx, std::shared_ptr<Calls> calls,
                  const std::function<base::Error(const base::Context&)>& invoke, bool until_published,
                  const std::shared_ptr<base::DoneSignal>& done) {
  Invocation invocation(done);
  if (base::Error refusal = StartRefusal(ctx, calls, invoke)) {
    // No invocation will run, so its end is signalled here; a caller who waits on the returned
    // handle after a refusal would otherwise block.
    done->Fire();
    return {nullptr, invocation, refusal};
  }
  return {std::make_shared<CallState>(std::move(calls), ctx, until_published), invocation, {}};
}

}  // namespace

// Returns once the request is registered or the start has failed, while the invocation goes on in
// its task. The task holds the state, so the call lives until its invocation ends even if the
// caller drops the handles.
StartOutcome Start(const base::Context& ctx, std::shared_ptr<Calls> calls,
                   std::function<base::Error(const base::Context&)> invoke, bool until_published) {
  auto invocation_done = std::make_shared<base::DoneSignal>();
  StartOutcome opened = Open(ctx, std::move(calls), invoke, until_published, invocation_done);
  if (opened.err) return opened;
  const std::shared_ptr<CallState>& state = opened.state;
  base::Context invoke_ctx = state->InvokeContext();
  // Installed before the task is launched: a quick invocation removes the watch at its end, and
  // installing it afterwards would leave it in place.
  state->InstallStartWatch();
  auto run = [state, invoke = std::move(invoke), invoke_ctx, invocation_done] {
    state->Invoke(invoke, invoke_ctx);
    invocation_done->Fire();
  };
  base::GoRecovering(std::move(run), [state, invocation_done](const base::PanicInfo& p) {
    state->CompleteCrashed(p.value);
    invocation_done->Fire();
  });

  // The invocation may still be winding down after a failed start, so its handle is returned along
  // with the error and can be waited on.
  if (base::Error err = state->AwaitStart(ctx)) return {nullptr, opened.invocation, err};
  state->RemoveStartWatch();
  return opened;
}

// Returns after the invocation has ended. An error from a call that did start is not in the
// outcome's err but is kept in the state for AwaitError; err reports a call that never started.
StartOutcome RunHere(const base::Context& ctx, std::shared_ptr<Calls> calls,
                     std::function<base::Error(const base::Context&)> invoke, bool until_published,
                     std::function<void(const std::shared_ptr<CallState>&, const Invocation&)> started) {
  auto invocation_done = std::make_shared<base::DoneSignal>();
  StartOutcome opened = Open(ctx, std::move(calls), invoke, until_published, invocation_done);
  if (opened.err) return opened;
  const std::shared_ptr<CallState>& state = opened.state;
  const Invocation& invocation = opened.invocation;
  base::Context invoke_ctx = state->InvokeContext();
  if (started) {
    // Only a weak reference: the state must not own itself.
    std::weak_ptr<CallState> weak = state;
    // Captures references to this frame's started and invocation, so the callback must not outlive
    // the function. BeginPhysicalCall moves it out when the request is registered, and the reset
    // below drops it when none was.
    state->on_started_ = [weak, &started, &invocation] {
      if (auto self = weak.lock()) started(self, invocation);
    };
  }
  state->InstallStartWatch();
  std::optional<base::PanicInfo> crash = base::RunRecovering([&] { state->Invoke(invoke, invoke_ctx); });
  if (crash) state->CompleteCrashed(crash->value);
  invocation_done->Fire();
  {
    std::lock_guard lock(state->mu_);
    state->on_started_ = nullptr;
    if (!state->started_) return {nullptr, invocation, state->start_err_};
  }
  return {state, invocation, {}};
}

}  // namespace internal

sdk::Middleware PendingMiddleware() {
  return [](sdk::MethodHandler next) -> sdk::MethodHandler {
    return [next](const base::Context& ctx, const std::string& method,
                  const sdk::OutgoingRequest& req) -> base::Result<sdk::MethodResult> {
      // Calls without a tracked record in their context pass straight on to next, as does a record
      // that is not a CallState.
      if (const auto* record = ctx.Value(kPendingCallContextKey); record && *record) {
        if (auto* state = dynamic_cast<CallState*>(record->get())) {
          // Binding comes before next, since BeginPhysicalCall further down refuses a call that is
          // not bound. A failed Bind ends the request here.
          BASE_RETURN_IF_ERROR(state->Bind(method, req, next));
        }
      }
      if (!next) return kNilNextHandler;
      return next(ctx, method, req);
    };
  };
}

// ---------------------------------------------------------------------------
// Handles

const base::DoneSignal& Invocation::Done() const { return done_ ? *done_ : FiredSignal(); }

// Empty until the request is registered. The lock is needed because BeginPhysicalCall writes the
// ID from the invoking side.
sdk::ID PendingCall::ID() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu_);
  return state_->id_;
}

const base::DoneSignal& PendingCall::Done() const { return state_ ? state_->done_ : FiredSignal(); }

const base::DoneSignal& PendingCall::ResponseReady() const {
  return state_ ? state_->response_ready_ : FiredSignal();
}

bool PendingCall::ResponseClaimed() const { return state_ && state_->claim() == kClaimResponse; }

// The error tells about the wait alone. A write that failed is returned as a PhysicalWrite with
// its outcome and error inside, and has to be looked at by the caller.
base::Result<PhysicalWrite> PendingCall::AwaitWrite(const base::Context& ctx) const {
  if (!state_) return kPendingNil;
  BASE_RETURN_IF_ERROR(WaitSignal(ctx, state_->write_ready_));
  std::lock_guard lock(state_->mu_);
  return state_->write_;
}

base::Error PendingCall::AwaitError(const base::Context& ctx) const {
  if (!state_) return kPendingNil;
  BASE_RETURN_IF_ERROR(state_->WaitDone(ctx));
  return state_->err_;
}

// Asks whether the server answered, not whether the call succeeded: with an answer seen, the
// result is nil even if the invocation returned an error, or if a cancellation had claimed the
// call before the answer came.
base::Error PendingCall::Drain(const base::Context& ctx) const {
  if (!state_) return kPendingNil;
  BASE_RETURN_IF_ERROR(state_->WaitDone(ctx));
  if (state_->claim() == kClaimResponse || state_->response_arrived()) return {};
  if (state_->err_) return state_->err_;
  return ErrCompletedWithoutResponse;
}

bool PendingCall::StopPhysicalWrite(base::Error cause) const {
  if (!state_) return false;
  // Read before the cancel, so the result tells whether the answer held the claim when the stop
  // was requested.
  const bool claimed = state_->claim() == kClaimResponse;
  state_->cancel_physical_(std::move(cause));
  return claimed;
}

// Claims first and cancels second: if the answer or another party was quicker, the physical
// context is left alone.
bool PendingCall::TryAbandon() const {
  if (!state_ || !state_->MoveClaim(kClaimAbandon)) return false;
  state_->cancel_physical_(ErrPendingAbandoned);
  return true;
}

// ---------------------------------------------------------------------------
// Cancellation

struct Cancellation::Impl {
  Impl(std::shared_ptr<CallState> state, std::string reason) : state(std::move(state)), reason(std::move(reason)) {}
  void Run(const base::Context& ctx);

  const std::shared_ptr<CallState> state;
  const std::string reason;
  base::DoneSignal done;
  // Makes several Send calls share one notice and one result.
  std::once_flag once;
  // Written before done fires.
  CancellationSendResult result;
  base::Error err;
};

// Claims the call and stops its write, but sends nothing yet; the notice goes out with
// Cancellation::Send. When the claim is lost, the returned cancellation is empty and the flag is
// false.
std::pair<Cancellation, bool> PendingCall::TryCancel(std::string reason) const {
  if (!state_ || !state_->MoveClaim(kClaimCancel)) return {Cancellation(), false};
  state_->cancel_physical_(ErrPendingCanceled);
  return {Cancellation(std::make_shared<Cancellation::Impl>(state_, std::move(reason))), true};
}

namespace {

// One explicit notice through the tracking connection.
class Attempt final : public CancellationAttempt {
 public:
  Attempt(std::shared_ptr<Calls> calls, base::CancelCauseFunc cancel, sdk::ID expected)
      : calls_(std::move(calls)), cancel_(std::move(cancel)), expected_(std::move(expected)) {}

  base::Error Begin(Calls& calls, const sdk::Message& msg) override {
    // Cancels the sending context as well as returning the error, so the send is stopped even if a
    // handler above ignores what Begin returned.
    auto refuse = [&](base::Error detail) {
      cancel_(ErrCancellationBadMessage);
      return detail ? base::Join({ErrCancellationBadMessage, detail}) : ErrCancellationBadMessage;
    };
    const sdk::Request* note = AsNotification(msg);
    // The notice has to travel on the connection that carried the request, use the cancellation
    // method and name the request's ID; a middleware that changed one of these is refused.
    if (&calls != calls_.get() || !note || note->method != kCancelledMethod) return refuse({});
    auto id = CancelledRequestID(*note);
    if (!id.ok()) return refuse(id.error());
    if (!CancellationIDMatches(*id, expected_)) return refuse({});
    std::lock_guard lock(mu_);
    // One notice per attempt: a second one is refused even if it is identical to the first.
    if (begun_) {
      cancel_(ErrCancellationBadMessage);
      return ErrCancellationBadMessage;
    }
    begun_ = true;
    return {};
  }

  void Finish(const transport::WriteResult& result) override {
    {
      std::lock_guard lock(mu_);
      if (!set_) {
        result_ = result;
        set_ = true;
      }
    }
    if (result.Outcome != transport::WriteOutcomeCommitted) cancel_(result.Err ? result.Err : kCancellationNotCommitted);
  }

  // Empty as long as no write has finished, which Run takes to mean that no notice was written.
  std::optional<transport::WriteResult> Recorded() {
    std::lock_guard lock(mu_);
    return set_ ? std::optional(result_) : std::nullopt;
  }

 private:
  const std::shared_ptr<Calls> calls_;
  const base::CancelCauseFunc cancel_;
  const sdk::ID expected_;
  std::mutex mu_;
  bool begun_ = false;
  bool set_ = false;
  transport::WriteResult result_;
};

}  // namespace

void Cancellation::Impl::Run(const base::Context& ctx) {
  CallState& s = *state;
  // The outcome of the original write decides whether a notice makes sense, so it must be known
  // first. If the context ends before that, nothing is sent.
  if (base::Error e = WaitSignal(ctx, s.write_ready_)) {
    err = e;
    return;
  }
  PhysicalWrite written;
  {
    std::lock_guard lock(s.mu_);
    written = s.write_;
  }
  switch (written.result.Outcome) {
    case transport::WriteOutcomePreWrite:
      return;  // nothing reached the server: nothing to cancel
    // Whether the server knows the request is unclear, so no notice is sent and the uncertainty is
    // reported instead.
    case transport::WriteOutcomeUncertain:
      err = written.result.Err ? written.result.Err : transport::ErrWriteOutcomeUncertain;
      return;
    case transport::WriteOutcomeCommitted:
      break;
    default:
      err = base::NewError(fmt::format("mcp session: invalid original write outcome {}", int(written.result.Outcome)));
      return;
  }
  // TryCancel has already taken the claim, so an answer that came later shows in response_arrived:
  // with the claim at kClaimCancel and the flag set, this returns without sending a notice.
  if (s.claim() == kClaimResponse || s.response_arrived()) return;  // answered already
  sdk::MethodHandler next;
  std::weak_ptr<sdk::ClientSession> weak_session;
  bool bound;
  {
    std::lock_guard lock(s.mu_);
    next = s.next_;
    weak_session = s.session_;
    bound = s.bound_;
  }
  if (!bound || !next) {
    err = kPendingMiddleware;
    return;
  }
  std::shared_ptr<sdk::ClientSession> session = weak_session.lock();
  if (!session) {
    err = base::Join({ErrCancellationNotWritten, ErrConnectionClosed});
    return;
  }
  // Builds the JSON by hand. Example: the string ID "a1" with the reason "user" gives
  // {"requestId":"a1","reason":"user"}; with an empty reason the second member is left out.
  std::string params = R"({"requestId":)";
  AppendID(params, written.id);
  if (!reason.empty()) {
    params += R"(,"reason":)";
    base::jsontoken::AppendString(params, reason);
  }
  params += '}';
  // A context of its own, so that the attempt can stop this send without touching the caller's
  // context.
  auto [send_ctx, cancel] = base::WithCancelCause(ctx);
  auto attempt = std::make_shared<Attempt>(s.calls_, cancel, written.id);
  base::Context attempt_ctx =
      base::WithValue(send_ctx, kCancellationContextKey, std::shared_ptr<CancellationAttempt>(attempt));
  // Goes to the handler saved by Bind, so the notice passes through the same handlers below this
  // middleware as the request did, without being bound as a call itself.
  base::Result<sdk::MethodResult> sent =
      next(attempt_ctx, std::string(kCancelledMethod), sdk::OutgoingRequest{std::move(session), std::move(params)});
  cancel(base::Error());
  // A recorded write counts as attempted even if it failed. The handler's error comes before the
  // write's: if the handler returned success but the write carries an error, that error is
  // reported.
  if (std::optional<transport::WriteResult> recorded = attempt->Recorded()) {
    result.attempted = true;
    result.write = *recorded;
    err = sent.ok() ? recorded->Err : sent.error();
  } else {
    err = base::Join({ErrCancellationNotWritten, sent.ok() ? base::Error() : sent.error()});
  }
}

// The first call starts the notice under its own context; later calls wait for the same result,
// and their contexts bound just their own wait. The task holds the Impl, so it can finish after a
// waiter has given up.
std::pair<CancellationSendResult, base::Error> Cancellation::Send(const base::Context& ctx) const {
  if (!impl_ || !impl_->state) return {{}, kCancellationNil};
  std::call_once(impl_->once, [&] {
    base::GoRecovering(
        [impl = impl_, ctx] {
          impl->Run(ctx);
          impl->done.Fire();
        },
        [impl = impl_](const base::PanicInfo& p) {
          impl->err = base::NewError("mcp session: cancellation crashed: " + p.value);
          impl->done.Fire();
        });
  });
  if (base::Error e = WaitSignal(ctx, impl_->done)) return {{}, e};
  return {impl_->result, impl_->err};
}

}  // namespace orveldaemon::mcp::session
