// One pooled "tools/call" on a server connection: the connection's one
// worker slot, the tracked request of the MCP session, a watch task that
// waits for the request's end and decides whether the connection is still
// trustworthy, and the cancellation of the running request.
//
// A connection is kept only when every request written to it was answered
// and the answer consumed, and the server said nothing unexpected; every
// other outcome aborts it (its process is killed) before anybody learns the
// outcome.
//
// The tracked call is seen through `TrackedToolCall`, so tests can script
// its write outcome, response and drain.
//
// Thread safety: every type here is safe for concurrent use.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/signal.h"
#include "orvel-daemon/internal/mcp/sdk/protocol.h"
#include "orvel-daemon/internal/mcp/session/tracked.h"
#include "orvel-daemon/internal/plugin/requestpool/incoming.h"

namespace orveldaemon::plugin::requestpool {

class Connection;
class ConnectionWorker;

extern const base::Error ErrToolCallUninitialized;    // "plugin request backend: tool call is nil or uninitialized"
extern const base::Error ErrToolCallNilResult;        // "plugin request backend: tools/call returned no result"
extern const base::Error ErrToolCallInvalidWrite;     // "plugin request backend: tools/call has an invalid physical write outcome"
extern const base::Error ErrMultiRoundTripUnsupported;  // "plugin request backend: MCP multi-round-trip calls are unsupported"
extern const base::Error ErrCancellationUninitialized;  // "plugin request backend: tool cancellation is nil or uninitialized"

// The parameters of one "tools/call" as raw JSON parts.
struct ToolCallParams {
  std::string name;
  std::string arguments;                     // raw JSON; empty: left out
  std::map<std::string, std::string> meta;   // "_meta" members as raw JSON
  std::optional<std::string> input_responses;  // raw JSON; must be absent
  std::string request_state;                 // must be empty
};

// A progress-token value of a JSON value: null is none, a text a text, an
// integer in the int64 range an integer; anything else is refused later.
ProgressTokenValue ProgressTokenValueFromJSON(const base::json& v);

// The reserved protocol keys are dropped from caller metadata.
bool ReservedMetaKey(const std::string& key);

// Sends the notice of a cancelled request (the session's cancellation).
class CancellationSender {
 public:
  virtual ~CancellationSender() = default;
  virtual std::pair<mcp::session::CancellationSendResult, base::Error> Send(const base::Context& ctx) = 0;
};

// What a ToolCall needs of its tracked call.
class TrackedToolCall {
 public:
  virtual ~TrackedToolCall() = default;
  virtual base::Result<mcp::sdk::CallToolResult> Await(const base::Context& ctx) const = 0;
  virtual base::Result<mcp::session::PhysicalWrite> AwaitWrite(const base::Context& ctx) const = 0;
  virtual base::Error Drain(const base::Context& ctx) const = 0;
  virtual bool TryAbandon() const = 0;
  virtual bool ResponseClaimed() const = 0;
  virtual bool StopPhysicalWrite(base::Error cause) const = 0;
  virtual std::pair<std::shared_ptr<CancellationSender>, bool> TryCancel(std::string reason) const = 0;
  virtual mcp::sdk::ID ID() const = 0;
  // Fires when the response to the request has been read.
  virtual const base::DoneSignal& ResponseReady() const = 0;
};

struct TrackedToolStart {
  std::shared_ptr<TrackedToolCall> pending;  // absent when err is set
  mcp::session::Invocation invocation;
  base::Error err;
};
using ToolInvoke = std::function<base::Result<mcp::sdk::CallToolResult>(const base::Context&)>;
// Starts one tracked call over a session's table of calls.
using PendingToolCallStarter = std::function<TrackedToolStart(
    const base::Context&, const std::shared_ptr<mcp::session::Calls>&, ToolInvoke)>;
// The session's two forms.
TrackedToolStart StartTrackedToolCall(const base::Context& ctx, const std::shared_ptr<mcp::session::Calls>& calls,
                                      ToolInvoke invoke);
TrackedToolStart StartTrackedToolCallUntilPublished(const base::Context& ctx,
                                                    const std::shared_ptr<mcp::session::Calls>& calls,
                                                    ToolInvoke invoke);

// Runs one tracked call on this thread and returns once its invocation has
// returned: started runs once, on this thread, with the start a starter
// would have returned (before the request is written); on a failed start
// it never runs and the start's error is returned.
using ToolCallStarted = std::function<void(const TrackedToolStart&)>;
using PendingToolCallRunner = std::function<TrackedToolStart(
    const base::Context&, const std::shared_ptr<mcp::session::Calls>&, ToolInvoke, const ToolCallStarted&)>;
// The session's form, as StartTrackedToolCallUntilPublished.
TrackedToolStart RunTrackedToolCallUntilPublishedHere(const base::Context& ctx,
                                                      const std::shared_ptr<mcp::session::Calls>& calls,
                                                      ToolInvoke invoke, const ToolCallStarted& started);
// A runner over a starter whose call runs in a task of its own: started
// runs once the starter has returned, then the wait for the invocation.
PendingToolCallRunner RunnerOverStarter(PendingToolCallStarter starter);

class ToolCall;

// The cancellation of one running ToolCall; its send begins once.
class ToolCancellation : public CancellationSender, public std::enable_shared_from_this<ToolCancellation> {
 public:
  ToolCancellation(std::shared_ptr<ToolCall> call, std::shared_ptr<CancellationSender> delegate)
      : call_(std::move(call)), delegate_(std::move(delegate)) {}
  std::pair<mcp::session::CancellationSendResult, base::Error> Send(const base::Context& ctx) override;
  base::Error TerminalErr() const;
  const base::OneShot& Done() const { return done_; }

 private:
  friend class ToolCall;
  void Run(const base::Context& ctx);
  void Refuse(base::Error err);

  std::shared_ptr<ToolCall> call_;
  std::shared_ptr<CancellationSender> delegate_;
  base::OneShot done_;
  std::once_flag once_;
  mutable std::mutex mu_;
  mcp::session::CancellationSendResult result_;
  base::Error err_, terminal_err_;
};

// The terminal error of a cancellation send, or nil.
base::Error ClassifyToolCancellation(const mcp::session::CancellationSendResult& result, const base::Error& err);

class ToolCall : public std::enable_shared_from_this<ToolCall> {
 public:
  using Publish = std::function<void(std::shared_ptr<ToolCall>)>;

  // A call through starter on conn. publish (optional) runs exactly once:
  // with the call before its watch starts, or with nothing on failure.
  // With owned_watch the caller starts the watch: RunWatchIfReady or
  // StartWatch, one of them at least once; otherwise it starts at once.
  // returned (optional) runs in the invoking task as soon as the library
  // call has returned, before the tracked call settles.
  static base::Result<std::shared_ptr<ToolCall>> Start(const std::shared_ptr<Connection>& conn, const base::Context& ctx,
                                                       const ToolCallParams& params,
                                                       const PendingToolCallStarter& starter, bool preserve,
                                                       const Publish& publish, bool owned_watch = false,
                                                       std::function<void()> returned = nullptr);

  // As Start with owned_watch, but the tracked call runs on this thread
  // (runner) and this returns once its invocation has returned. started
  // (optional) runs on this thread right after publish, with the call,
  // while the library call is still running; on failure it never runs.
  static base::Result<std::shared_ptr<ToolCall>> Run(const std::shared_ptr<Connection>& conn, const base::Context& ctx,
                                                     const ToolCallParams& params, const PendingToolCallRunner& runner,
                                                     bool preserve, const Publish& publish,
                                                     const std::function<void(const std::shared_ptr<ToolCall>&)>& started);

  // Fires when the invoking task has returned: the tracked call's outcome
  // is then there.
  const base::DoneSignal& InvocationDone() const { return invocation_.Done(); }
  // Starts the watch as a task of its own unless it has started.
  void StartWatch();
  // Runs the watch on this thread when it has not started and would not
  // wait for anything (the invocation has returned and the write's outcome
  // is known); true when the watch has started, here or before.
  bool RunWatchIfReady();

  mcp::sdk::ID ID() const { return pending_->ID(); }
  const base::DoneSignal& ResponseReady() const { return pending_->ResponseReady(); }
  // Waits for the tracked call's end, or ctx's. Unlike a wait for
  // ResponseReady, it is woken only once the response has been handed to
  // the library, after the invoking task.
  base::Error AwaitTrackedEnd(const base::Context& ctx) const { return pending_->Drain(ctx); }
  base::Result<mcp::sdk::CallToolResult> Await(const base::Context& ctx) const;
  base::Result<mcp::session::PhysicalWrite> AwaitWrite(const base::Context& ctx) const { return pending_->AwaitWrite(ctx); }
  base::Error Drain(const base::Context& ctx) const;
  bool TryAbandon() const { return pending_->TryAbandon(); }
  bool ResponseClaimed() const { return pending_->ResponseClaimed(); }
  bool StopPhysicalWrite(base::Error cause) const { return pending_->StopPhysicalWrite(std::move(cause)); }
  std::pair<std::shared_ptr<ToolCancellation>, bool> TryCancel(std::string reason);
  const base::OneShot& Done() const { return done_; }

 private:
  friend class ToolCancellation;
  ToolCall() = default;
  // Start and Run: the call through runner; started as Run's.
  static base::Result<std::shared_ptr<ToolCall>> Launch(
      const std::shared_ptr<Connection>& conn, const base::Context& ctx, const ToolCallParams& params,
      const PendingToolCallRunner& runner, bool preserve, const Publish& publish, std::function<void()> returned,
      const std::function<void(const std::shared_ptr<ToolCall>&)>& started);
  void Watch();
  // Registers a send unless sealed: (error, begun).
  std::pair<base::Error, bool> BeginCancellationSend(const std::shared_ptr<ToolCancellation>& c);
  std::shared_ptr<ToolCancellation> SealCancellation(base::Error late_err);

  std::shared_ptr<TrackedToolCall> pending_;
  mcp::session::Invocation invocation_;
  std::shared_ptr<ConnectionWorker> worker_;
  std::weak_ptr<Connection> conn_;
  bool preserve_ = false;
  std::atomic<bool> watch_started_{false};
  base::OneShot done_;

  std::mutex cancel_mu_;
  bool sealed_ = false;
  std::shared_ptr<ToolCancellation> cancellation_;
  base::Error late_cancel_err_;

  // Written before done_ fires.
  std::optional<mcp::sdk::CallToolResult> result_;
  base::Error err_, drain_err_;
};

// --- outcome rules, shared with the manager ---

// The join carries a sign that the connection is gone or in an unknown
// state.
bool TerminalPreWriteError(std::initializer_list<base::Error> errs);
// The server's own JSON-RPC error when err is exactly one (possibly
// wrapped once or joined alone).
const mcp::sdk::WireError* SoleJSONRPCError(const base::Error& err);
// Whether a failed start of a tracked call leaves the connection usable.
bool ReusableFailedCallStart(const base::Context& ctx, const base::Error& err);

struct ToolCallOutcome {
  base::Error call_err, drain_err, abort_err;
};
// The final errors of a finished call and what aborts its connection.
ToolCallOutcome ApplyToolCallOutcome(const std::optional<mcp::sdk::CallToolResult>& result, base::Error call_err,
                                     const mcp::session::PhysicalWrite& write, bool preserve,
                                     const base::Error& write_err, base::Error drain_err, bool claimed);

}  // namespace orveldaemon::plugin::requestpool
