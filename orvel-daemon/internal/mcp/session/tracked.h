// Tracked calls: one call of the MCP client library over a tracking
// connection (pending.h) whose physical request the caller can follow and
// stop, and which can be cancelled at the server without ever sending a
// cancellation for a request that was never written or already answered.
//
// `StartTracked` runs `invoke` (exactly one library call over the
// registry's connection) in a task of its own and returns as soon as the
// request has been registered and is about to be written. From then on:
//
// - `AwaitWrite` tells whether the request reached the server's stream
//   (committed), did not (pre-write) or may have in part (uncertain);
// - the claim moves once from open to the first of: response (the answer
//   was read), cancel (`TryCancel`), abandon (`TryAbandon`) or local-done
//   (the write was not committed, or the call ended while open);
// - `TryCancel` and `TryAbandon` stop only a physical write still running:
//   the logical call goes on waiting for its answer, and ends with it, with
//   the connection's end, or with the write's failure;
// - `Cancellation::Send` writes one "notifications/cancelled" at most, only
//   after a committed write and while no answer has arrived; a later Send
//   waits for the first one's result.
//
// The library's own automatic cancellation notice never reaches the wire
// for a tracked call. `PendingMiddleware` must be on the library client's
// sending chain (above every other middleware) for calls to be tracked.
//
// `StartTracked`'s physical write is also bounded by the caller's context;
// `StartTrackedUntilPublished`'s only until the request is published, and
// it delivers an answer claimed before a failed write's outcome.
// `RunTrackedUntilPublishedHere` is that call run on the caller's own
// thread, for a caller that would only wait for it: the handle comes to a
// callback at the moment the other form would have returned it.
//
// Errors a call reports are the causes this layer set (for example "mcp
// session: physical call was not committed"), never a bare cancellation.
//
// Locks: a call's own lock before the registry's; no lock is held while
// cancel functions run or while waiting.
//
// Thread safety: every type here is safe for concurrent use; handles are
// cheap copies sharing one call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "orvel-daemon/internal/mcp/sdk/client.h"
#include "orvel-daemon/internal/mcp/session/pending.h"

namespace orveldaemon::mcp::session {

// "mcp session: pending invocation made no physical call"
extern const base::Error ErrNoPhysicalCall;
// "mcp session: pending invocation made multiple physical calls"
extern const base::Error ErrMultiplePhysicalCalls;
// "mcp session: pending call canceled"
extern const base::Error ErrPendingCanceled;
// "mcp session: pending call abandoned"
extern const base::Error ErrPendingAbandoned;
// "mcp session: pending invocation completed without a response"
extern const base::Error ErrCompletedWithoutResponse;
// "mcp session: physical call was not committed"
extern const base::Error ErrNotCommitted;
// "mcp session: cancellation middleware did not write a notification"
extern const base::Error ErrCancellationNotWritten;
// "mcp session: cancellation must write notifications/cancelled"
extern const base::Error ErrCancellationBadMessage;

// The request's id and the outcome of its one physical write.
struct PhysicalWrite {
  sdk::ID id;
  transport::WriteResult result;
};

struct CancellationSendResult {
  bool attempted = false;  // a notification was handed to the connection
  transport::WriteResult write;
};

class CallState;

// The invoking task's end.
class Invocation {
 public:
  Invocation() = default;
  explicit Invocation(std::shared_ptr<base::DoneSignal> done) : done_(std::move(done)) {}
  // Already fired for a missing invocation.
  const base::DoneSignal& Done() const;

 private:
  std::shared_ptr<base::DoneSignal> done_;
};

// One explicit cancellation of a call whose claim moved to cancel.
class Cancellation {
 public:
  struct Impl;
  Cancellation() = default;
  explicit Cancellation(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The first Send starts the one sending task with its context; every
  // Send waits for its result or its own context.
  std::pair<CancellationSendResult, base::Error> Send(const base::Context& ctx) const;

 private:
  std::shared_ptr<Impl> impl_;
};

// The handle of a started call, without its result. A default-made handle
// stands for a missing call: its signals are fired, its id empty, its
// operations refuse or do nothing.
class PendingCall {
 public:
  PendingCall() = default;
  explicit PendingCall(std::shared_ptr<CallState> state) : state_(std::move(state)) {}

  sdk::ID ID() const;
  const base::DoneSignal& Done() const;
  const base::DoneSignal& ResponseReady() const;
  bool ResponseClaimed() const;
  base::Result<PhysicalWrite> AwaitWrite(const base::Context& ctx) const;
  // Once the call is done: nil if an answer was claimed or has arrived,
  // else the call's error, else ErrCompletedWithoutResponse.
  base::Error Drain(const base::Context& ctx) const;
  // Stops a physical write still running with cause; true only if the
  // claim is response.
  bool StopPhysicalWrite(base::Error cause) const;
  std::pair<Cancellation, bool> TryCancel(std::string reason) const;
  bool TryAbandon() const;

 protected:
  // Waits for the call's end; then its error (nil on success).
  base::Error AwaitError(const base::Context& ctx) const;

  std::shared_ptr<CallState> state_;
};

template <class T>
class Pending : public PendingCall {
 public:
  Pending() = default;
  Pending(std::shared_ptr<CallState> state, std::shared_ptr<std::optional<T>> result)
      : PendingCall(std::move(state)), result_(std::move(result)) {}

  // The call's result or error, once it is done.
  base::Result<T> Await(const base::Context& ctx) const {
    BASE_RETURN_IF_ERROR(AwaitError(ctx));
    if (!result_ || !*result_) return ErrCompletedWithoutResponse;
    return **result_;
  }

 private:
  std::shared_ptr<std::optional<T>> result_;
};

template <class T>
struct TrackedStart {
  Pending<T> pending;  // missing when err is set
  Invocation invocation;
  base::Error err;
};

namespace internal {

struct StartOutcome {
  std::shared_ptr<CallState> state;
  Invocation invocation;
  base::Error err;
};

StartOutcome Start(const base::Context& ctx, std::shared_ptr<Calls> calls,
                   std::function<base::Error(const base::Context&)> invoke, bool until_published);

// The invocation with its value put into slot: empty for an empty one.
template <class T>
std::function<base::Error(const base::Context&)> IntoSlot(std::function<base::Result<T>(const base::Context&)> invoke,
                                                          const std::shared_ptr<std::optional<T>>& slot) {
  if (!invoke) return nullptr;
  return [invoke = std::move(invoke), slot](const base::Context& c) -> base::Error {
    base::Result<T> got = invoke(c);
    if (!got.ok()) return got.error();
    *slot = std::move(*got);
    return {};
  };
}

template <class T>
TrackedStart<T> StartTyped(const base::Context& ctx, std::shared_ptr<Calls> calls,
                           std::function<base::Result<T>(const base::Context&)> invoke, bool until_published) {
  auto slot = std::make_shared<std::optional<T>>();
  std::function<base::Error(const base::Context&)> erased = IntoSlot(std::move(invoke), slot);
  StartOutcome out = Start(ctx, std::move(calls), std::move(erased), until_published);
  if (out.err) return {Pending<T>(), std::move(out.invocation), std::move(out.err)};
  return {Pending<T>(std::move(out.state), std::move(slot)), std::move(out.invocation), {}};
}

StartOutcome RunHere(const base::Context& ctx, std::shared_ptr<Calls> calls,
                     std::function<base::Error(const base::Context&)> invoke, bool until_published,
                     std::function<void(const std::shared_ptr<CallState>&, const Invocation&)> started);

template <class T>
TrackedStart<T> RunTyped(const base::Context& ctx, std::shared_ptr<Calls> calls,
                         std::function<base::Result<T>(const base::Context&)> invoke, bool until_published,
                         const std::function<void(const TrackedStart<T>&)>& started) {
  auto slot = std::make_shared<std::optional<T>>();
  std::function<base::Error(const base::Context&)> erased = IntoSlot(std::move(invoke), slot);
  std::function<void(const std::shared_ptr<CallState>&, const Invocation&)> told;
  if (started) {
    told = [&started, slot](const std::shared_ptr<CallState>& state, const Invocation& invocation) {
      started(TrackedStart<T>{Pending<T>(state, slot), invocation, {}});
    };
  }
  StartOutcome out = RunHere(ctx, std::move(calls), std::move(erased), until_published, std::move(told));
  if (out.err) return {Pending<T>(), std::move(out.invocation), std::move(out.err)};
  return {Pending<T>(std::move(out.state), std::move(slot)), std::move(out.invocation), {}};
}

}  // namespace internal

// Runs invoke as a tracked call over calls' connection. On an error no
// handle is given; wait for the invocation before settling the failure.
template <class T>
TrackedStart<T> StartTracked(const base::Context& ctx, std::shared_ptr<Calls> calls,
                             std::function<base::Result<T>(const base::Context&)> invoke) {
  return internal::StartTyped<T>(ctx, std::move(calls), std::move(invoke), false);
}

// As StartTracked, but the caller's context governs the call only until
// the request is published.
template <class T>
TrackedStart<T> StartTrackedUntilPublished(const base::Context& ctx, std::shared_ptr<Calls> calls,
                                           std::function<base::Result<T>(const base::Context&)> invoke) {
  return internal::StartTyped<T>(ctx, std::move(calls), std::move(invoke), true);
}

// As StartTrackedUntilPublished, but invoke runs on this thread and the
// call returns once invoke has returned, with the call done (or the
// start's error). started runs on this thread, within invoke, once the
// request has been registered and before it is written, with the handle a
// StartTrackedUntilPublished would have returned; it must not wait for the
// call. On a failed start it never runs.
template <class T>
TrackedStart<T> RunTrackedUntilPublishedHere(const base::Context& ctx, std::shared_ptr<Calls> calls,
                                             std::function<base::Result<T>(const base::Context&)> invoke,
                                             const std::function<void(const TrackedStart<T>&)>& started) {
  return internal::RunTyped<T>(ctx, std::move(calls), std::move(invoke), true, started);
}

// Binds a tracked call to the method, session and next handler it is sent
// with; a call found in the context that is already bound fails with
// ErrMultiplePhysicalCalls.
sdk::Middleware PendingMiddleware();

}  // namespace orveldaemon::mcp::session
