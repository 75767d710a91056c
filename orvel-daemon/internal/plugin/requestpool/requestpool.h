// The plugin request pool: warm plugin MCP server processes kept between
// single tool calls.
//
// A Manager groups running servers (instances) into pools, one pool per
// launch (plugin root, data directory, server name and launch
// fingerprint). Each pool fixes the canonical tool profile that every one
// of its instances must reproduce byte for byte. Instances are started by
// starts, in tasks of their own, through a Backend; each start holds one
// instance slot (100 over all pools) and a reservation of the shared
// per-root quota, and runs under one of the quota's start permits.
// Instances idle for an hour are closed by the sweeper; exited ones are
// noticed and removed. A cleanup that cannot prove its process gone
// leaves a poisoned slot behind for the manager's life.
//
// Locking: one mutex guards every record; it is taken before the quota's
// lock and never held while a process is started, closed or waited for.
// Records live in shared_ptrs so the tasks that work on them keep them.
//
// Thread safety: every public operation may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/task.h"
#include "orvel-daemon/internal/mcp/profile/profile.h"
#include "orvel-daemon/internal/mcp/stdioclient/stdioclient.h"
#include "orvel-daemon/internal/plugin/plugin.h"
#include "orvel-daemon/internal/daemonprotocol/methods.h"
#include "orvel-daemon/internal/plugin/requestpool/incoming.h"
#include "orvel-daemon/internal/plugin/requestpool/toolcall.h"
#include "orvel-daemon/internal/sandboxruntime/sandboxruntime.h"

namespace orveldaemon::plugin::requestpool {

extern const base::Error ErrResourceExhausted;   // "plugin request pool: resource capacity is exhausted"
extern const base::Error ErrInstanceCapacity;    // ErrResourceExhausted + ": instance capacity is full"
extern const base::Error ErrProfileCapacity;     // ErrResourceExhausted + ": profile cache capacity is full"
extern const base::Error ErrManagerClosed;       // "plugin request pool: manager is closed"
extern const base::Error ErrStartupTimeout;      // "plugin request pool: startup timed out"
extern const base::Error ErrInvalidStartResult;  // "plugin request pool: backend returned an invalid start result"
extern const base::Error ErrInstanceIdleTimeout; // "plugin request pool: instance idle timeout"
extern const base::Error ErrCallTargetNotFound;  // "plugin request pool: tool call target not found"
extern const base::Error ErrCallInvalid;         // "plugin request pool: tool call is invalid"
extern const base::Error ErrCallCanceled;        // "plugin request pool: tool call was canceled"
extern const base::Error ErrCallBusy;            // "plugin request pool: tool call target is busy"
extern const base::Error ErrCallQueueFull;       // ErrResourceExhausted + ": tool call wait queue is full"
extern const base::Error& ErrCallTimeout;        // the plugin package's request time-out
extern const base::Error& ErrMessageTooLarge;    // the transport's line-too-long
extern const base::Error ErrCallUncertainOutcome;  // "plugin request pool: tool call outcome is uncertain"
extern const base::Error ErrCallCancellationGrace;    // "plugin request pool: cancellation grace expired"
extern const base::Error ErrCallCancellationMissing;  // "plugin request pool: accepted cancellation has no sender"
extern const base::Error ErrCallCancellationSend;     // "plugin request pool: cancellation notification failed"
extern const base::Error ErrManagerCallUninitialized; // "plugin request pool: tool call is nil or uninitialized"
extern const base::Error ErrProcessExitedDuringStart;  // "plugin request backend: server exited during startup"
extern const base::Error ErrConnectionUninitialized;   // "plugin request backend: connection is nil or uninitialized"
extern const base::Error ErrConnectionWorkerActive;    // "plugin request backend: connection already has an active worker"

inline constexpr int kMaxInstances = 100;
inline constexpr int64_t kMaxProfileBytes = 134'217'728;
inline constexpr base::Duration kDefaultCloseTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kSweepInterval = std::chrono::seconds(60);
inline constexpr base::Duration kIdleTimeout = std::chrono::hours(1);
inline constexpr int kMaxWaiting = 100;
inline constexpr size_t kMaxCallBytes = 11'534'336;
inline constexpr base::Duration kCallCancelGrace = std::chrono::seconds(5);

// Whether a first profile of candidate bytes fits beside used bytes.
inline bool ProfileFits(int64_t used, int64_t candidate, int64_t max = kMaxProfileBytes) {
  return candidate <= max && used <= max - candidate;
}

// The shared per-root instance quota and its start permits, as the pool
// uses them.
class StartPermit {
 public:
  virtual ~StartPermit() = default;
  virtual void Release() = 0;  // once
};
class InstanceReservation {
 public:
  virtual ~InstanceReservation() = default;
  // Waits for a start slot or the end of ctx (its error).
  virtual base::Result<std::shared_ptr<StartPermit>> AcquireStart(const base::Context& ctx) = 0;
  // Once: the root's slot is given back unless cleanup_err carries the
  // process cleanup barrier failure.
  virtual void Finish(base::Error cleanup_err) = 0;
};
class InstanceQuota {
 public:
  virtual ~InstanceQuota() = default;
  virtual base::Result<std::shared_ptr<InstanceReservation>> Reserve(const std::string& plugin_root) = 0;
};

}  // namespace orveldaemon::plugin::requestpool

namespace orveldaemon::plugin {
class InstanceQuota;
}

namespace orveldaemon::plugin::requestpool {

// The pool's view of the daemon-wide quota that stream hosting and the
// tunnels share.
base::Result<std::shared_ptr<InstanceQuota>> SharedInstanceQuota(std::shared_ptr<plugin::InstanceQuota> quota);

// A worker: the one call slot of a connection.
class Connection;
class ConnectionWorker {
 public:
  const base::OneShot& Done() const { return done_; }
  base::Error Err() const;
  // Ends the call once: the policy's verdict goes to publish (if any),
  // then done (if any) and the worker's own signal fire.
  void FinishPublished(const base::OneShot* done, const std::function<void(base::Error)>& publish);

 private:
  friend class Connection;
  std::weak_ptr<Connection> owner_;
  base::OneShot done_;
  // Held while the call ends, so a second FinishPublished returns only
  // once the first has: a once_flag would do the same, but its completion
  // always costs a futex wake-up, once per tool call.
  std::mutex finish_mu_;
  bool finished_ = false;
  mutable std::mutex mu_;
  base::Error err_;
};

// The pool's handle on one running server.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Starts the watcher at once.
  static std::shared_ptr<Connection> New(std::shared_ptr<mcp::stdioclient::ServerProcess> process,
                                         std::shared_ptr<IncomingPolicy> incoming);

  bool Initialized() const { return process_ && incoming_; }
  bool HasExited() const;
  // Waits for the process's exit.
  base::Error WaitExited(const base::Context& ctx) const;
  const base::OneShot& Done() const { return done_; }
  base::Error Wait(const base::Context& ctx) const;
  base::Error Close(const base::Context& ctx);
  void Abort(base::Error cause);

  base::Result<std::shared_ptr<ConnectionWorker>> StartWorker(const ProgressTokenValue& token);
  // One "tools/call" as a plain tracked call.
  base::Result<std::shared_ptr<ToolCall>> StartCallTool(const base::Context& ctx, const ToolCallParams& params);
  void Seal();
  const std::shared_ptr<mcp::stdioclient::ServerProcess>& process() const { return process_; }

 private:
  friend class ConnectionWorker;
  Connection() = default;
  void Watch();

  std::shared_ptr<mcp::stdioclient::ServerProcess> process_;
  std::shared_ptr<IncomingPolicy> incoming_;
  mutable std::mutex mu_;
  bool sealed_ = false;
  std::shared_ptr<ConnectionWorker> active_;
  base::OneShot done_;
};

struct StartResult {
  std::shared_ptr<Connection> connection;
  mcp::profile::Profile profile;
};

// Starts one server of a launch. A failed start may still hand back a
// connection, which the pool then cleans up.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::pair<StartResult, base::Error> Start(const base::Context& ctx, const StdioLaunch& launch) = 0;
};

struct ManagerOptions {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<InstanceQuota> quota;
  base::Duration close_timeout{0};  // 0: 5 s

  // Test hooks.
  base::Clock* clock = nullptr;                 // nullptr: the system clock
  std::function<std::string()> generate_id;     // empty: 26 random base32 characters
  int64_t max_profile_bytes = 0;                // 0: kMaxProfileBytes
  bool check_invariants = false;                // verify the records after every change
  std::function<void()> after_sweep;            // after each idle sweep
  PendingToolCallStarter pending_starter;       // empty: the session's tracked calls
  std::function<void()> before_dispatch;        // as an assigned call's execution begins
};

struct Stats {
  int Starting = 0, Idle = 0, Busy = 0, Closing = 0, Poisoned = 0, Waiting = 0;
  int64_t ProfileBytes = 0;
  int Pools = 0;
  uint64_t IdleGCReclaimed = 0, PoisonEvents = 0, StartSuccesses = 0, StartFailures = 0, CancelDrains = 0;
};

struct EnsureOptions {
  int Count = 0;                        // 1..100
  std::optional<base::Time> StartupDeadline;  // required
};
struct EnsuredInstance {
  std::string InstanceID;
  bool Created = false;
  bool operator==(const EnsuredInstance&) const = default;
};
struct EnsureResult {
  mcp::profile::Profile Profile;
  std::vector<EnsuredInstance> Instances;
  std::vector<base::Error> Errors;
};

struct CallTarget {
  std::string InstanceID;
  std::optional<StdioLaunch> Launch;
};
// The "tools/call" parameters of one pooled call.
struct CallParams {
  std::string Name;
  std::optional<base::json> Arguments;         // absent: an empty object
  std::map<std::string, base::json> Meta;      // "_meta"; may carry "progressToken"
  std::optional<base::json> InputResponses;    // must be absent
  std::string RequestState;                    // must be empty
};

enum class BusyPolicy : uint8_t { kDefault = 0, kWait = 1, kFail = 2 };

struct CallOptions {
  BusyPolicy Policy = BusyPolicy::kDefault;  // other values are refused
  std::optional<base::Time> Deadline;
  // The caller waits for the outcome in Await with a wait that nothing can
  // end: a call given an instance at admission then begins there, on the
  // caller's thread, and no task is started for it meanwhile. Such a call
  // still begins in a task of its own once it is waited for in any other
  // way (Await with a context that can end, Done), its call context ends,
  // the last handle of it goes or the manager closes.
  bool RunInAwait = false;
};

struct CallResult {
  std::string InstanceID;
  bool Created = false;
  std::optional<mcp::sdk::CallToolResult> Result;
  std::optional<daemonprotocol::RPCError> MCPError;  // the server answered with a JSON-RPC error
  std::string RawResult;                             // preferred over Result
  std::optional<daemonprotocol::RPCError> WireError; // preferred over MCPError
  // The wire form; errors carry no pool prefix.
  base::Result<daemonprotocol::MCPCallToolResult> WireResult() const;
};

// One admitted tool call. Every operation may be called from any thread; a
// default-made Call stands for none.
class Call {
 public:
  struct State;
  Call() = default;
  explicit Call(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // hold lives as long as the last copy of this handle.
  Call(std::shared_ptr<State> s, std::shared_ptr<void> hold) : s_(std::move(s)), hold_(std::move(hold)) {}

  // Waits for the outcome or ctx (its error; the call goes on). A wait
  // that nothing can end runs the call on this thread when no pooled
  // thread has begun it.
  std::pair<CallResult, base::Error> Await(const base::Context& ctx) const;
  // Fires with the outcome; asking for it begins a call admitted with
  // RunInAwait that has begun nowhere yet.
  base::OneShot Done() const;
  // True when the cancellation took effect.
  bool TryCancel(std::string reason) const;

 private:
  std::shared_ptr<State> s_;
  std::shared_ptr<void> hold_;
};

struct ProfileOptions {
  std::optional<base::Time> StartupDeadline;  // required
};
struct ProfileSelection {
  mcp::profile::Profile Profile;
  std::string InstanceID;
  bool Created = false;
};

class Manager {
 public:
  static base::Result<std::shared_ptr<Manager>> New(ManagerOptions options);
  // Closes and waits when Close was never called.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Error Close(const base::Context& ctx);
  Stats GetStats() const;
  std::pair<EnsureResult, base::Error> Ensure(const base::Context& ctx, const StdioLaunch& launch,
                                              const EnsureOptions& options);
  base::Result<ProfileSelection> SelectProfile(const base::Context& ctx, const CallTarget& target,
                                               const ProfileOptions& options);
  // Admits one tool call: it holds an instance, waits for one, or waits for
  // one started for it; the outcome comes through the Call.
  base::Result<Call> StartCallTool(const base::Context& ctx, const CallTarget& target, const CallParams& params,
                                   const CallOptions& options = {});

  // The first broken record invariant seen (check_invariants), or empty.
  std::string InvariantViolation() const;

  struct Impl;

 private:
  explicit Manager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace orveldaemon::plugin::requestpool

namespace orveldaemon::plugin::requestpool {

// Starts a process plan under the sandbox with the given standard streams.
using SandboxStarter = std::function<base::Result<std::shared_ptr<sandboxruntime::Process>>(
    const base::Context&, const sandboxruntime::ProcessFiles&, const sandboxruntime::ProcessPlan&)>;

struct StdioBackendOptions {
  mcp::sdk::Implementation ClientInfo;
  std::string ClientName;     // when ClientInfo has no name
  std::string ClientVersion;  // when ClientInfo has no version
  std::optional<subprocess::FileRef> Stderr;  // nullopt: the daemon's own

  // Test hooks.
  SandboxStarter start;  // empty: sandboxruntime::StartProcess
  // The stdio client's start-up probe limit; 0: its default. Tests of
  // servers slow to start (node under a loaded machine) give more.
  base::Duration probe_timeout{0};
  // Runs after the profile was loaded, before the exit check.
  std::function<void(mcp::stdioclient::ServerProcess&)> after_profile;
};

// Starts plugin stdio MCP servers under the sandbox, speaks MCP to them
// through the stdio client runtime and loads their tool profile.
class StdioBackend final : public Backend {
 public:
  static base::Result<std::shared_ptr<StdioBackend>> New(StdioBackendOptions options);
  std::pair<StartResult, base::Error> Start(const base::Context& ctx, const StdioLaunch& launch) override;

 private:
  StdioBackend() = default;
  std::unique_ptr<mcp::sdk::Client> client_;
  std::shared_ptr<mcp::stdioclient::Runtime> runtime_;
  StdioBackendOptions options_;
};

}  // namespace orveldaemon::plugin::requestpool
